// libFuzzer target for the local schema lowering: untrusted schema text through the reader,
// `lower_local_schema` and the wire form.
//
// The input's length picks the object closure (open, closed, diagnostic), so every closure is
// exercised over the same corpus. Oracles besides the sanitizers:
// - a failure has stage L1 (reader, index, lowering) or L2 (builder caps, finishing, pattern
//   conversion), one of the codes those stages use and a message;
// - a lowered IR has exactly one resource rooted at the IR root, no retrieval URI, and every
//   diagnostic names an Unsupported node; an unknown "$schema" gives that one diagnostic alone;
// - lowering is deterministic: a second lowering gives the same wire bytes;
// - the wire bytes decode to an IR that re-encodes to the same bytes, with the same canonical
//   hash.
//
// Build and run: fuzz/README.md. The front-end unit tests include this file with
// VQ_FUZZ_NO_ENTRY_POINT defined and replay seeds through `lower_schema_fuzz::one_input`.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/frontend/ast.hpp"
#include "core/frontend/json_schema/lower_local_schema.hpp"
#include "core/ir/canonical_hash.hpp"
#include "core/wire/wire_envelope.hpp"

namespace velquarix::lower_schema_fuzz {

using velquarix::ErrorCode;
using velquarix::Stage;

inline void require(bool ok) {
  if (!ok) __builtin_trap();
}

inline void check_error(const velquarix::EngineError& e) {
  require(!e.message.empty());
  require(e.stage == Stage::L1 || e.stage == Stage::L2);
  // The one Unsupported error: a "pattern" the ECMA-262 converter refuses.
  const bool converter_refusal =
      e.code == ErrorCode::Unsupported && e.stage == Stage::L2 && e.keyword == "pattern";
  require(e.code == ErrorCode::Malformed || e.code == ErrorCode::InternalLimitExceeded ||
          e.code == ErrorCode::TooManyDiagnostics || converter_refusal);
}

inline int one_input(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = velquarix::parse_document(text, velquarix::kUnlimitedAstBudget,
                                       velquarix::kUnlimitedAstBudget);
  if (!doc) return 0;  // the reader has a target of its own
  velquarix::LoweringOptions options;
  constexpr velquarix::ObjectClosure kClosures[] = {velquarix::ObjectClosure::Open,
                                                    velquarix::ObjectClosure::Closed,
                                                    velquarix::ObjectClosure::Diagnostic};
  options.object_closure = kClosures[size % 3];

  auto lowered = velquarix::lower_local_schema(doc->root.root(), options);
  if (!lowered) {
    check_error(lowered.error());
    return 0;
  }
  const velquarix::SchemaIR& ir = **lowered;
  require(ir.resources.size() == 1 && ir.resources[0].root == ir.root);
  require(!ir.resources[0].uri && !ir.retrieval_uri);
  require(ir.policy == options);
  for (const auto& d : ir.diagnostics) {
    require(d.node < ir.nodes.size());
    require(ir.nodes[d.node].kind() == velquarix::NodeKind::Unsupported);
  }
  for (const auto& d : ir.diagnostics) {
    if (ir.str_at(d.keyword) != std::string_view("$schema")) continue;
    // The dialect check stops everything else: its diagnostic is the whole IR.
    require(ir.diagnostics.size() == 1 && ir.nodes.size() == 1 && ir.root == d.node);
  }

  const std::vector<std::uint8_t> bytes = velquarix::encode_wire(ir);
  auto again = velquarix::lower_local_schema(doc->root.root(), options);
  require(again.has_value());
  require(velquarix::encode_wire(**again) == bytes);

  auto decoded = velquarix::decode_wire(std::span<const std::uint8_t>(bytes));
  require(decoded.has_value());
  require(velquarix::encode_wire(**decoded) == bytes);
  require(velquarix::compute_canonical_hash(**decoded) == velquarix::compute_canonical_hash(ir));
  return 0;
}

}  // namespace velquarix::lower_schema_fuzz

#ifndef VQ_FUZZ_NO_ENTRY_POINT
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return velquarix::lower_schema_fuzz::one_input(data, size);
}
#endif
