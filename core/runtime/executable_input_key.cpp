// Executable input keys: the resource key text, the digest and the in-flight hash. The layouts are
// in the header.

#include "core/runtime/executable_input_key.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <memory>
#include <new>

#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/primitives/little_endian.hpp"
#include "core/primitives/seeded_hash.hpp"

namespace velquarix {

namespace {

constexpr std::string_view kExactKeyAllocation = "schema cache exact-key allocation";

// Every refused allocation while building a key reports this one error: InternalLimitExceeded at
// L1 with the exact-key message.
std::unexpected<EngineError> exact_key_error() {
  return fail(ErrorCode::InternalLimitExceeded, Stage::L1, kExactKeyAllocation);
}

// Views the text's own bytes, with no copy, so the span is valid only while the text is.
std::span<const std::uint8_t> bytes_of(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The sixteen budgets as the digest writes them: fifteen u64, then the u32 depth.
constexpr std::size_t kLimitsBytes = 15 * 8 + 4;

// Fixed layout of 124 bytes for the digest. The fifteen u64 budgets take offsets 0 to 119 in the
// order listed. The u32 resource depth takes offsets 120 to 123.
std::array<std::uint8_t, kLimitsBytes> limits_bytes(const ResourceLimits& l) noexcept {
  const std::uint64_t budgets[15] = {
      l.max_documents,        l.max_resources,       l.max_total_input_bytes,
      l.max_document_bytes,   l.max_ast_nodes,       l.max_ast_bytes,
      l.max_uri_bytes,        l.max_total_uri_bytes, l.max_anchors_per_resource,
      l.max_total_anchors,    l.max_references,      l.max_schema_locations,
      l.max_resolution_work,  l.max_graph_bytes,     l.max_build_bytes,
  };
  std::array<std::uint8_t, kLimitsBytes> out{};
  for (std::size_t i = 0; i < 15; ++i) store_le(out.data() + 8 * i, budgets[i], 8);
  store_le(out.data() + 120, l.max_resource_depth, 4);
  return out;
}

}  // namespace

// Comparing the data pointers first lets two keys that share one buffer, as kind 3 keys do, skip
// the bytewise comparison. Inputs of equal length but separate buffers are still compared byte by
// byte.
bool operator==(const ExecutableInputKey& a, const ExecutableInputKey& b) noexcept {
  const auto ia = a.input_bytes();
  const auto ib = b.input_bytes();
  return a.kind == b.kind && ia.size() == ib.size() &&
         (ia.data() == ib.data() || std::equal(ia.begin(), ia.end(), ib.begin())) &&
         a.options.object_closure == b.options.object_closure &&
         a.options.format_assertion == b.options.format_assertion &&
         a.options.max_diagnostics == b.options.max_diagnostics &&
         a.resource_limits == b.resource_limits && a.tag_a == b.tag_a && a.tag_b == b.tag_b;
}

Result<void> append_exact_key_field(std::vector<std::uint8_t>& buffer,
                                    std::span<const std::uint8_t> bytes) {
  // If size plus the 8-byte prefix plus the field overflows, need saturates to the maximum, the
  // reservations are refused and the call fails instead of wrapping.
  const std::size_t need = checked_add<std::size_t>(buffer.size(), 8 + bytes.size())
                               .value_or(std::numeric_limits<std::size_t>::max());
  // Example: size 100, capacity 120 and a 30-byte field give need 138, so grown is max(138, 240) =
  // 240. If 240 is refused, 138 is tried before failing. Either way the buffer is untouched on
  // failure.
  if (need > buffer.capacity()) {
    // Grows geometrically, so a text of many fields reallocates a logarithmic number of times.
    const std::size_t grown = std::max(need, saturating_mul<std::size_t>(buffer.capacity(), 2));
    if (!try_reserve(buffer, grown) && !try_reserve(buffer, need)) return exact_key_error();
  }
  // Capacity now covers the prefix and the bytes, so neither append reallocates.
  append_le(buffer, bytes.size(), 8);
  buffer.insert(buffer.end(), bytes.begin(), bytes.end());
  return {};
}

// The total counts the schema's length prefix, the URI flag byte and the pair count, plus 16 bytes
// of prefixes per document. Example: a 10-byte schema with no URI and one document (URI 5, text
// 20) gives 8+10+1+8+16+5+20 = 68. Saturation makes an oversized total fail the reservation.
Result<SharedBytes> resource_key_text(std::string_view schema,
                                      std::optional<std::string_view> retrieval_uri,
                                      std::span<const ResourceDocument> documents) {
  // Sizing the text first lets one exact reservation serve every field, so the finished buffer
  // becomes the key's input without a second copy or spare capacity.
  std::size_t total = 8 + schema.size() + 1 + 8;
  if (retrieval_uri) total = saturating_add<std::size_t>(total, 8 + retrieval_uri->size());
  for (const ResourceDocument& d : documents) {
    total = saturating_add<std::size_t>(total, 16);
    total = saturating_add<std::size_t>(total, d.uri.size());
    total = saturating_add<std::size_t>(total, d.text.size());
  }
  std::vector<std::uint8_t> buffer;
  if (!try_reserve(buffer, total)) return exact_key_error();
  // With the exact reservation above, these appends find need within capacity and do not grow.
  if (auto r = append_exact_key_field(buffer, bytes_of(schema)); !r) return fail(r.error());
  if (!retrieval_uri) {
    buffer.push_back(0x00);  // the single bytes fall within the reservation above
  } else {
    buffer.push_back(0x01);
    if (auto r = append_exact_key_field(buffer, bytes_of(*retrieval_uri)); !r) {
      return fail(r.error());
    }
  }
  // Only pointers are sorted, so the caller's span keeps its order.
  std::vector<const ResourceDocument*> sorted;
  if (!try_reserve(sorted, documents.size())) return exact_key_error();
  for (const ResourceDocument& d : documents) sorted.push_back(&d);
  // Unsigned bytes, a proper prefix first; documents of one URI in the caller's order, which
  // their addresses in the span tell (std::sort needs no buffer, unlike a stable sort).
  std::sort(sorted.begin(), sorted.end(), [](const ResourceDocument* x, const ResourceDocument* y) {
    const auto a = bytes_of(x->uri);
    const auto b = bytes_of(y->uri);
    if (std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end())) return true;
    if (std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end())) return false;
    // Equal URIs fall back to address order. Because the span is contiguous, this is the caller's
    // order, and the comparator stays a strict total order.
    return std::less<>{}(x, y);
  });
  // The count is every document, so two documents with one URI both appear in the text and both
  // count.
  append_le(buffer, documents.size(), 8);  // within the reservation above
  for (const ResourceDocument* d : sorted) {
    if (auto r = append_exact_key_field(buffer, bytes_of(d->uri)); !r) return fail(r.error());
    if (auto r = append_exact_key_field(buffer, bytes_of(d->text)); !r) return fail(r.error());
  }
  // A bad_alloc from the shared allocation becomes the same exact-key error, so no exception
  // leaves the function.
  try {
    return std::make_shared<const std::vector<std::uint8_t>>(std::move(buffer));
  } catch (const std::bad_alloc&) {
    return exact_key_error();
  }
}

// Example of the hashed length: an n-byte input with no limits feeds 29 + 9 + n + 8 + 8 = 54 + n
// bytes. Limits add 124, for 178 + n.
Digest32 executable_input_digest(const ExecutableInputKey& key) noexcept {
  Blake3Hasher hasher;
  hasher.update(kExecutableInputDomain);
  const auto input = key.input_bytes();
  std::array<std::uint8_t, 9> head{};
  head[0] = static_cast<std::uint8_t>(key.kind);
  store_le(head.data() + 1, input.size(), 8);
  hasher.update(head.data(), head.size());
  hasher.update(input);
  std::array<std::uint8_t, 8> options{};
  options[0] = static_cast<std::uint8_t>(key.options.object_closure);
  options[1] = key.options.format_assertion ? 1 : 0;
  options[2] = static_cast<std::uint8_t>(key.options.unsupported);
  store_le(options.data() + 3, key.options.max_diagnostics, 4);
  // This flag keeps a key without limits from hashing like one whose limit bytes happen to be
  // absent.
  options[7] = key.resource_limits ? 1 : 0;
  hasher.update(options.data(), options.size());
  if (key.resource_limits) {
    const auto limits = limits_bytes(*key.resource_limits);
    hasher.update(limits.data(), limits.size());
  }
  std::array<std::uint8_t, 8> tags{};
  store_le(tags.data(), key.tag_a, 4);
  store_le(tags.data() + 4, key.tag_b, 4);
  hasher.update(tags.data(), tags.size());
  return hasher.finalize();
}

// Only the 32-byte digest is hashed, so callers that already hold the digest make no second pass
// over the input.
std::uint64_t hash_executable_input_key(const Digest32& key_digest) noexcept {
  return SeededDigestHash{}(key_digest);
}

}  // namespace velquarix
