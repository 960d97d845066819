#pragma once
// ExecutableInputKey: the key of every executable-cache lookup. Two requests share one executable
// without a second build exactly when their keys are equal field by field.
//
// Fields, in the order equality, hashing and the digest follow: the kind of input, the input
// bytes, the lowering options, the resource budgets (only on the resource road) and two constant
// tags (5, 1). Kinds 0 to 2 hold the key's own copy of the caller's bytes, so a cache never keeps
// caller memory; kind 3 shares the very buffer that becomes the executable's semantic bytes.
//
// The digest. BLAKE3 (unkeyed, 32 bytes) over, little-endian throughout:
//   "velquarix-executable-input-v1" (29) | kind (1) | input length (u64) | input |
//   object_closure (1) | format_assertion (1) | 0, the one unsupported policy (1) |
//   max_diagnostics (u32) | 0 or 1, whether limits follow (1) | [fifteen u64 budgets, then the u32
//   resource depth (124)] | tag_a (u32) | tag_b (u32)
// that is 54 + n bytes for an input of n bytes, 178 + n with limits. It only indexes: entries
// filed under one digest are told apart by the full comparison.
//
// The resource key text (kind 2's input) stands for a schema with its documents:
//   field(schema text) | 0x00, or 0x01 field(retrieval URI) | u64 pair count |
//   for each pair, sorted by URI bytewise (a proper prefix first): field(URI) field(document)
// where field(b) is b's length as u64 then its bytes (`append_exact_key_field`). Sorting makes the
// order the caller listed the documents in irrelevant to the key.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/diagnostics/engine_error.hpp"
#include "core/frontend/resources/resource_limits.hpp"
#include "core/ir/lowering_options.hpp"
#include "core/primitives/blake3_digest.hpp"
#include "core/runtime/schema_executable.hpp"

namespace velquarix {

enum class ExecutableInputKind : std::uint8_t {
  SchemaText = 0,
  IrWire = 1,
  SchemaWithResources = 2,
  Ir = 3,
};

inline constexpr std::string_view kExecutableInputDomain = "velquarix-executable-input-v1";
inline constexpr std::uint32_t kExecutableKeyTagA = 5;
inline constexpr std::uint32_t kExecutableKeyTagB = 1;

struct ExecutableInputKey {
  ExecutableInputKind kind = ExecutableInputKind::SchemaText;
  // Never null in a key made by the cache; a null input reads as empty.
  SharedBytes input;
  LoweringOptions options;
  std::optional<ResourceLimits> resource_limits;
  std::uint32_t tag_a = kExecutableKeyTagA;
  std::uint32_t tag_b = kExecutableKeyTagB;

  [[nodiscard]] std::span<const std::uint8_t> input_bytes() const noexcept {
    if (input == nullptr) return {};
    return *input;
  }

  // Field by field; the inputs by length, then bytes.
  friend bool operator==(const ExecutableInputKey& a, const ExecutableInputKey& b) noexcept;
};

// The options every IrWire key carries: the IR brings its own, so the key fixes them.
[[nodiscard]] constexpr LoweringOptions ir_wire_key_options() noexcept {
  LoweringOptions options;
  options.max_diagnostics = 8192;
  options.object_closure = ObjectClosure::Open;
  options.format_assertion = false;
  return options;
}

// One (URI, document text) pair of the resource road, borrowed for the call.
struct ResourceDocument {
  std::string_view uri;
  std::string_view text;
};

// Appends `bytes`' length as u64 little-endian, then the bytes. Growth is a fallible reservation;
// refused, it fails with InternalLimitExceeded, L1, "schema cache exact-key allocation" and leaves
// `buffer` as it was.
[[nodiscard]] Result<void> append_exact_key_field(std::vector<std::uint8_t>& buffer,
                                                  std::span<const std::uint8_t> bytes);

// The resource key text of a schema, its retrieval URI and its documents (see above), in a new
// shared byte string. The caller's list is not reordered. Fails only as append_exact_key_field.
[[nodiscard]] Result<SharedBytes> resource_key_text(std::string_view schema,
                                                    std::optional<std::string_view> retrieval_uri,
                                                    std::span<const ResourceDocument> documents);

// The key's 32-byte digest (see above). Pure; cannot fail.
[[nodiscard]] Digest32 executable_input_digest(const ExecutableInputKey& key) noexcept;

// The in-flight map's hash of a key, from the key's digest (which covers every field in key order)
// mixed under the process seed: equal keys hash equally, and a request that already has its
// digest pays 32 bytes for it, not another pass over the input.
[[nodiscard]] std::uint64_t hash_executable_input_key(const Digest32& key_digest) noexcept;

}  // namespace velquarix
