#pragma once
// The binding's own compile and bind steps, shared by the extension's one-call compile functions,
// its vocabulary-keyed compile functions and its resource-aware lowering. None touches a Python
// object: the extension copies its inputs out and calls these with the interpreter lock released.
//
// compile_and_bind compiles an IR's root to a byte automaton and binds it without any cache;
// bind_with_handle is the build step of a vocabulary's artifact cache, binding an executable that
// cache already holds. A requested Packed bind falls back to Lazy exactly when the adaptive rule
// of the facade declines it (adaptive_bind_mode), so a packed table never trips the packed bind's
// own budget refusal; Lazy is used as requested.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "core/diagnostics/engine_error.hpp"
#include "core/index/bind_mode.hpp"
#include "core/index/cache.hpp"
#include "core/ir/lowering_options.hpp"
#include "core/ir/schema_ir.hpp"
#include "core/runtime/executable_input_key.hpp"
#include "core/runtime/index_artifact.hpp"
#include "core/runtime/schema_executable.hpp"
#include "core/vocab/canonical.hpp"

namespace velquarix {

// The options every schema lowering of the extension passes: at most 8192 diagnostics, objects
// without "additionalProperties" closed when `assume_closed` and open otherwise, no format
// assertion.
[[nodiscard]] constexpr LoweringOptions binding_lowering_options(bool assume_closed) noexcept {
  LoweringOptions options;
  options.max_diagnostics = 8192;
  options.object_closure = assume_closed ? ObjectClosure::Closed : ObjectClosure::Open;
  options.format_assertion = false;
  return options;
}

// compile_regular_ir of the IR (its first diagnostic, Unsupported L2; the structured-backend
// refusal, Unsupported L3; the compiler's errors), the mode rule above with the trie's walk-stack
// depth, then bind_executable with the provenance (the IR's canonical hash as source, no IR hash,
// not cache-valid, ReferenceBuild). `trie` was fetched for this vocabulary by the caller.
[[nodiscard]] Result<IndexArtifact> compile_and_bind(const SchemaIR& ir,
                                                     const VocabularyHandle& vocabulary,
                                                     BindMode mode, const BoundTrie& trie);

// A structured executable is refused (Unsupported, L3, "vocabulary-bound byte artifacts require a
// regular schema executable"); otherwise the vocabulary's trie from the process-wide trie cache
// (its error unchanged), the mode rule above, and bind_executable with the provenance (the
// executable's canonical hash as source and IR hash, cache-valid, CachedArtifact).
[[nodiscard]] Result<IndexArtifact> bind_with_handle(const SchemaExecutable& executable,
                                                     const VocabularyHandle& vocabulary,
                                                     BindMode mode);

// Lowers a root schema with caller-supplied documents: the documents sorted by URI bytewise
// (stably), registered in that order in a new registry under the default resource limits with
// the two byte budgets replaced when given (the first registration failure ends the call), then
// compile_schema_with_resources with binding_lowering_options(assume_closed).
[[nodiscard]] Result<std::shared_ptr<const SchemaIR>> resource_schema_to_ir(
    std::string_view schema, std::optional<std::string_view> retrieval_uri,
    std::span<const ResourceDocument> documents, bool assume_closed,
    std::optional<std::uint64_t> max_document_bytes,
    std::optional<std::uint64_t> max_total_input_bytes);

}  // namespace velquarix
