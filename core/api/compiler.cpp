// Compilers, programs and binding; the essay is in the header.

#include "core/api/compiler.hpp"

#include <functional>
#include <new>
#include <utility>

#include "core/ir/lowering_options.hpp"
#include "core/structured/mask/quoted_prefix_road.hpp"

namespace velquarix {

namespace {

// The facade's lowering: the default options (open objects, 8192 diagnostics, no formats).
constexpr LoweringOptions kFacadeLowering{};

SchemaProgram program_of(const Compiler& compiler, ExecutablePtr executable) {
  // The trie-cache pointer is copied, so the program shares ownership of the cache. SchemaProgram
  // has no executable-cache field, so that cache is not carried over.
  return SchemaProgram{std::move(executable), compiler.trie_cache, compiler.bind_policy};
}

BindMode mode_for(BindPolicy policy, const ByteDfa& dfa, std::uint64_t mask_width,
                  const ByteTrie& trie) noexcept {
  // Eager and Lazy ignore the automaton and the trie. Adaptive, and any value outside the enum,
  // falls out of the switch to the estimate.
  switch (policy) {
    case BindPolicy::Eager:
      return BindMode::Packed;
    case BindPolicy::Lazy:
      return BindMode::Lazy;
    case BindPolicy::Adaptive:
      break;
  }
  return adaptive_bind_mode(dfa.state_count(), mask_width, trie.max_walk_stack());
}

}  // namespace

Result<Compiler> new_compiler(std::uint64_t executable_cache_bytes, std::uint64_t trie_cache_bytes,
                              BindPolicy policy) {
  // The two caches are built left to right. If the second allocation throws, the first is released
  // before the error is returned.
  try {
    return Compiler{std::make_shared<TrieCache>(trie_cache_bytes),
                    std::make_shared<ExecutableCache>(executable_cache_bytes), policy};
  } catch (const std::bad_alloc&) {
    return fail(ErrorCode::InternalLimitExceeded, Stage::L4Bind, "compiler allocation");
  }
}

Result<SchemaProgram> compile_program(const Compiler& compiler, std::string_view schema) {
  // Equal schema text, or text lowering to an already-cached IR, returns the cached executable
  // instead of compiling again.
  auto executable = get_or_compile_schema(*compiler.executable_cache, schema, kFacadeLowering);
  if (!executable) return std::unexpected(std::move(executable.error()));
  return program_of(compiler, std::move(*executable));
}

Result<SchemaProgram> compile_program_with_resources(const Compiler& compiler,
                                                     std::string_view schema,
                                                     std::optional<std::string_view> retrieval_uri,
                                                     std::span<const ResourceDocument> documents,
                                                     const ResourceLimits& limits) {
  auto executable = get_or_compile_schema_with_resources(
      *compiler.executable_cache, schema, retrieval_uri, documents, kFacadeLowering, limits);
  if (!executable) return std::unexpected(std::move(executable.error()));
  return program_of(compiler, std::move(*executable));
}

BindMode adaptive_bind_mode(std::uint64_t state_count, std::uint64_t mask_width,
                            std::uint64_t max_walk_stack) noexcept {
  const auto estimate = packed_bind_estimate(state_count, mask_width, max_walk_stack);
  // An overflowing estimate comes back empty and short-circuits to Lazy. Otherwise Packed needs
  // both the byte cap and the word cap to hold.
  const bool packed = estimate && estimate->bytes <= kPackedBindCapBytes &&
                      estimate->words <= kAdaptivePackedWordCap;
  return packed ? BindMode::Packed : BindMode::Lazy;
}

Result<BoundSchema> bind_program(const SchemaProgram& program, const VocabularyHandle& handle) {
  // The trie is fetched before the backend is inspected, because both the structured and the
  // regular path use it.
  auto trie = get_or_build_trie(*program.trie_cache, TrieSource(std::cref(*handle.canonical)),
                                handle.fingerprint);
  if (!trie) return std::unexpected(std::move(trie.error()));
  BoundTrie bound{std::move(*trie), handle.fingerprint};
  const std::uint64_t mask_width = handle.canonical->mask_width();
  const std::uint32_t eos = handle.canonical->eos_token_id();
  const ExecutableBackend& backend = *program.executable->backend;

  // A backend that is not regular but has a plan takes the structured path. Value-start splits are
  // prepared on the vocabulary and its trie before the binding is made.
  if (const auto* plan = backend.plan(); !backend.is_regular() && plan != nullptr) {
    prepare_value_start_splits(handle, *bound.trie);
    return BoundSchema{BoundStructured{*plan, handle, std::move(bound)}, mask_width, eos};
  }
  // Every other backend is treated as a byte automaton. dfa() is dereferenced without a null
  // check, so this path relies on any regular or planless backend supplying one.
  const std::shared_ptr<const ByteDfa>& dfa = *backend.dfa();
  // Unlike adaptive_bind_mode, Eager can pick Packed for a table over budget; bind_executable then
  // refuses it.
  const BindMode mode = mode_for(program.bind_policy, *dfa, mask_width, *bound.trie);
  ArtifactProvenance provenance;
  provenance.source_input_hash = program.executable->canonical_hash;
  provenance.kind = ProvenanceKind::ReferenceBuild;
  auto artifact = bind_executable(handle, dfa, provenance, mode, bound);
  if (!artifact) return std::unexpected(std::move(artifact.error()));
  try {
    // The artifact is moved into a shared record so copies of the BoundSchema share one artifact.
    auto shared = std::make_shared<const IndexArtifact>(std::move(*artifact));
    return BoundSchema{BoundRegular{std::move(shared)}, mask_width, eos};
  } catch (const std::bad_alloc&) {
    return fail(ErrorCode::InternalLimitExceeded, Stage::L4Bind, "bound schema allocation");
  }
}

}  // namespace velquarix
