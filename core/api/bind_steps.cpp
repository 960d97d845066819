// The binding's compile and bind steps; the essay is in the header.

#include "core/api/bind_steps.hpp"

#include <algorithm>
#include <functional>
#include <new>
#include <utility>
#include <vector>

#include "core/api/compiler.hpp"
#include "core/compile/compile_node.hpp"
#include "core/frontend/resources/resource_limits.hpp"
#include "core/ir/canonical_hash.hpp"
#include "core/runtime/executable_cache.hpp"

namespace velquarix {

namespace {

// Only a Packed request is reconsidered; Lazy or any other mode comes back unchanged. For Packed,
// the adaptive rule weighs the automaton's state count, the vocabulary's mask width and the trie's
// deepest walk stack, and may answer Lazy.
BindMode effective_mode(BindMode requested, const ByteDfa& dfa, const VocabularyHandle& vocabulary,
                        const ByteTrie& trie) noexcept {
  if (requested != BindMode::Packed) return requested;
  return adaptive_bind_mode(dfa.state_count(), vocabulary.canonical->mask_width(),
                            trie.max_walk_stack());
}

}  // namespace

Result<IndexArtifact> compile_and_bind(const SchemaIR& ir, const VocabularyHandle& vocabulary,
                                       BindMode mode, const BoundTrie& trie) {
  auto compiled = compile_regular_ir(ir);
  // Compiler errors pass through unchanged, moved out of the failed result.
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  std::shared_ptr<const ByteDfa> dfa;
  try {
    // The automaton is moved into a shared record so the artifact can hold it. A failed allocation
    // here is returned as InternalLimitExceeded at L4Bind rather than thrown.
    dfa = std::make_shared<const ByteDfa>(std::move(*compiled));
  } catch (const std::bad_alloc&) {
    return fail(ErrorCode::InternalLimitExceeded, Stage::L4Bind, "compiled automaton allocation");
  }
  // With no trie the requested mode is used as is, because the adaptive rule needs the trie's
  // walk-stack depth.
  const BindMode effective =
      trie.trie == nullptr ? mode : effective_mode(mode, *dfa, vocabulary, *trie.trie);
  ArtifactProvenance provenance;
  // Here the source hash is computed from the IR, while bind_with_handle reuses the hash the
  // executable already stores.
  provenance.source_input_hash = compute_canonical_hash(ir);
  provenance.kind = ProvenanceKind::ReferenceBuild;
  return bind_executable(vocabulary, std::move(dfa), provenance, effective, trie);
}

Result<IndexArtifact> bind_with_handle(const SchemaExecutable& executable,
                                       const VocabularyHandle& vocabulary, BindMode mode) {
  // A null backend gives a null pointer, so the check below stops at its first clause and never
  // dereferences the backend.
  const std::shared_ptr<const ByteDfa>* dfa =
      executable.backend == nullptr ? nullptr : executable.backend->dfa();
  if (dfa == nullptr || !executable.backend->is_regular() || *dfa == nullptr) {
    return fail(ErrorCode::Unsupported, Stage::L3,
                "vocabulary-bound byte artifacts require a regular schema executable");
  }
  // The process-wide cache is keyed by fingerprint, so every bind to one vocabulary gets the same
  // trie. The canonical vocabulary is passed through std::cref rather than by value.
  auto trie = get_or_build_trie(shared_trie_cache(),
                                TrieSource(std::cref(*vocabulary.canonical)),
                                vocabulary.fingerprint);
  if (!trie) return std::unexpected(std::move(trie.error()));
  BoundTrie bound{std::move(*trie), vocabulary.fingerprint};
  const BindMode effective = effective_mode(mode, **dfa, vocabulary, *bound.trie);
  ArtifactProvenance provenance;
  provenance.source_input_hash = executable.canonical_hash;
  // Both hashes are the executable's stored canonical hash, so nothing is rehashed on this path.
  provenance.ir_hash = executable.canonical_hash;
  provenance.cache_valid = true;
  provenance.kind = ProvenanceKind::CachedArtifact;
  return bind_executable(vocabulary, *dfa, provenance, effective, bound);
}

Result<std::shared_ptr<const SchemaIR>> resource_schema_to_ir(
    std::string_view schema, std::optional<std::string_view> retrieval_uri,
    std::span<const ResourceDocument> documents, bool assume_closed,
    std::optional<std::uint64_t> max_document_bytes,
    std::optional<std::uint64_t> max_total_input_bytes) {
  // By URI, documents of one URI in the caller's order: their addresses in the span tell it.
  std::vector<const ResourceDocument*> order;
  // Copies of the documents in sorted order; the caller's span is left as it was.
  std::vector<ResourceDocument> sorted;
  try {
    order.reserve(documents.size());
    for (const ResourceDocument& d : documents) order.push_back(&d);
    // URI ties are broken by address. Pointers into one contiguous span compare by position, so
    // documents sharing a URI keep the caller's order. For example, [b, a1, a2], where a1 and a2
    // share URI "a", sorts to a1, a2, b.
    std::sort(order.begin(), order.end(), [](const ResourceDocument* x, const ResourceDocument* y) {
      return x->uri != y->uri ? x->uri < y->uri : std::less<>{}(x, y);
    });
    sorted.reserve(documents.size());
    for (const ResourceDocument* d : order) sorted.push_back(*d);
  } catch (const std::bad_alloc&) {
    // Reserving, pushing and copying can throw bad_alloc; it becomes InternalLimitExceeded at L1.
    return fail(ErrorCode::InternalLimitExceeded, Stage::L1, "schema resource document allocation");
  }
  ResourceLimits limits = default_resource_limits();
  // A budget left as nullopt keeps its default.
  if (max_document_bytes) limits.max_document_bytes = *max_document_bytes;
  if (max_total_input_bytes) limits.max_total_input_bytes = *max_total_input_bytes;
  return lower_schema_with_documents(schema, retrieval_uri, sorted,
                                     binding_lowering_options(assume_closed), limits);
}

}  // namespace velquarix
