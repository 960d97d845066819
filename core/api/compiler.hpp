#pragma once
// The front half of the compile–bind–session facade: a Compiler turns schema text into a
// SchemaProgram (vocabulary-independent), and bind_program pairs a program with a vocabulary into
// a BoundSchema, from which sessions are opened (core/api/session.hpp).
//
// A Compiler owns two caches: an ExecutableCache, so that equal inputs (and inputs lowering to one
// IR) compile once, and a TrieCache with its own build gate, so that every bind to one vocabulary
// shares one byte trie. Neither is process-wide, and no artifact cache takes part: each bind builds
// a new binding. A program keeps a share of its compiler's trie cache, so it binds after the
// compiler is gone.
//
// Whether a program is served by a byte automaton or by the structured backend is the
// executable's (core/runtime/schema_executable.hpp): a byte-DFA program binds to an IndexArtifact
// in the mode its policy picks; a structured program binds to its plan, the vocabulary and the
// trie.
//
// The bind policy picks the mode of a byte-DFA bind: eager always Packed (a table over the fixed
// budget then fails to bind), lazy always Lazy, adaptive Packed exactly when the packed estimate
// of index_artifact.hpp fits kPackedBindCapBytes and the table has at most 10,000,499 words, so an
// adaptive Packed choice never trips the packed bind's budget refusal.
//
// Records are immutable once made and may be shared between threads; a Compiler's caches
// synchronise concurrent compiles and binds themselves.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "core/diagnostics/engine_error.hpp"
#include "core/frontend/resources/resource_limits.hpp"
#include "core/index/bind_mode.hpp"
#include "core/index/cache.hpp"
#include "core/runtime/executable_cache.hpp"
#include "core/runtime/index_artifact.hpp"
#include "core/runtime/schema_executable.hpp"
#include "core/structured/plan/structured_plan.hpp"
#include "core/vocab/canonical.hpp"

namespace velquarix {

enum class BindPolicy : std::uint8_t { Adaptive = 0, Eager = 1, Lazy = 2 };

// The budgets of a default compiler (256 MiB each).
inline constexpr std::uint64_t kCompilerCacheBytes = 268'435'456ULL;
// The largest packed table the adaptive policy binds, in u32 words.
inline constexpr std::uint64_t kAdaptivePackedWordCap = 10'000'499ULL;

struct Compiler {
  std::shared_ptr<TrieCache> trie_cache;
  std::shared_ptr<ExecutableCache> executable_cache;
  BindPolicy bind_policy = BindPolicy::Adaptive;
};

struct SchemaProgram {
  std::shared_ptr<const SchemaExecutable> executable;
  std::shared_ptr<TrieCache> trie_cache;  // the compiler's
  BindPolicy bind_policy = BindPolicy::Adaptive;
};

// A program bound to a byte automaton's artifact.
struct BoundRegular {
  std::shared_ptr<const IndexArtifact> artifact;
};

// A program bound to the structured backend: the plan, the vocabulary and its trie.
struct BoundStructured {
  std::shared_ptr<const StructuredPlanHandle> plan;
  VocabularyHandle vocabulary;
  std::optional<BoundTrie> trie;  // always present when made by bind_program
};

struct BoundSchema {
  std::variant<BoundRegular, BoundStructured> backend;
  std::uint64_t mask_width = 0;  // the vocabulary's
  std::uint32_t eos_token_id = 0;
};

// A compiler with empty caches of the given budgets (0 keeps nothing) and the policy. Fails only
// when its two cache records cannot be allocated (InternalLimitExceeded, L4Bind, "compiler
// allocation").
[[nodiscard]] Result<Compiler> new_compiler(std::uint64_t executable_cache_bytes,
                                            std::uint64_t trie_cache_bytes, BindPolicy policy);

// The program of a schema text, through the compiler's executable cache, lowered with the default
// options (objects without "additionalProperties" open, at most 8192 diagnostics, no format
// assertion). Errors: get_or_compile_schema's.
[[nodiscard]] Result<SchemaProgram> compile_program(const Compiler& compiler,
                                                    std::string_view schema);

// As compile_program, with caller-supplied documents registered in the order given under `limits`
// (get_or_compile_schema_with_resources).
[[nodiscard]] Result<SchemaProgram> compile_program_with_resources(
    const Compiler& compiler, std::string_view schema,
    std::optional<std::string_view> retrieval_uri, std::span<const ResourceDocument> documents,
    const ResourceLimits& limits);

// Packed when no step of the packed estimate overflows, the estimate is at most
// kPackedBindCapBytes and the table has at most kAdaptivePackedWordCap words; Lazy otherwise.
[[nodiscard]] BindMode adaptive_bind_mode(std::uint64_t state_count, std::uint64_t mask_width,
                                          std::uint64_t max_walk_stack) noexcept;

// The trie from the program's trie cache (keyed by the handle's fingerprint), then the structured
// binding or a new artifact in the policy's mode (provenance: the IR's canonical hash as source,
// no IR hash, not cache-valid, ReferenceBuild). Errors: get_or_build_trie's and bind_executable's,
// unchanged; InternalLimitExceeded (L4Bind) "bound schema allocation" when the shared artifact
// record cannot be allocated.
[[nodiscard]] Result<BoundSchema> bind_program(const SchemaProgram& program,
                                               const VocabularyHandle& handle);

}  // namespace velquarix
