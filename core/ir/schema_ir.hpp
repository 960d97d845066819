#pragma once
// The frozen, validated IR of one output constraint: flat arenas addressed by 32-bit ids.
//
// A SchemaIR comes into being only through finishing a builder or decoding wire bytes, both of
// which end in validation; afterwards it is immutable and shared as shared_ptr<const SchemaIR>.
// The field order is also the wire order. Two derived values (canonical hash, route records)
// live in once-only cells and are not part of the identity.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/ir/ids.hpp"
#include "core/ir/ir_caps.hpp"
#include "core/ir/ir_records.hpp"
#include "core/ir/lowering_options.hpp"
#include "core/ir/node.hpp"
#include "core/ir/route_record.hpp"
#include "core/ir/scalar_lit.hpp"
#include "core/primitives/blake3_digest.hpp"
#include "core/primitives/once_cell.hpp"

namespace velquarix {

// The sixteen stored fields of an IR, in wire order. Plain values: copied and moved as a whole,
// so a field added here is carried by every copy and move of a SchemaIR without more code.
struct SchemaIRFields {
  std::uint16_t ir_version = IR_VERSION;
  NodeId root = 0;
  std::vector<Node> nodes;
  std::string strings;  // the string blob
  std::vector<ScalarLit> literals;
  std::vector<PropRecord> props;
  std::vector<DependentRequiredPair> dependent_required;
  std::vector<std::uint64_t> required_words;
  std::vector<NodeId> node_refs;
  std::vector<NodeId> def_targets;
  std::optional<StrRef> retrieval_uri;
  std::vector<IrResource> resources;
  std::vector<IrAnchor> anchors;
  std::vector<std::uint32_t> node_resources;
  LoweringOptions policy;
  std::vector<Diagnostic> diagnostics;

  // Field by field, every field.
  friend bool operator==(const SchemaIRFields&, const SchemaIRFields&) = default;
};
static_assert(std::is_nothrow_move_constructible_v<SchemaIRFields>);

struct SchemaIR : SchemaIRFields {
  // Derived once on first use. A copy or move takes the stored fields only and starts with empty
  // cells; the values are recomputed on demand from the fields.
  OnceCell<Digest32> canonical_hash_cell;
  OnceCell<std::vector<RouteRecord>> routes_cell;

  SchemaIR() = default;
  SchemaIR(const SchemaIR& other) : SchemaIRFields(other) {}
  SchemaIR& operator=(const SchemaIR&) = delete;
  SchemaIR(SchemaIR&& other) noexcept : SchemaIRFields(std::move(other)) {}

  [[nodiscard]] std::size_t node_count() const noexcept { return nodes.size(); }
  // True exactly when the lowering met no unsupported construct.
  [[nodiscard]] bool is_supported() const noexcept { return diagnostics.empty(); }

  // The text of a blob range; absent when the range passes the blob's end or is not UTF-8.
  [[nodiscard]] std::optional<std::string_view> str_at(std::uint32_t offset,
                                                       std::uint32_t len) const noexcept;
  [[nodiscard]] std::optional<std::string_view> str_at(StrRef ref) const noexcept {
    return str_at(ref.offset, ref.len);
  }
};

[[nodiscard]] std::optional<std::string_view> str_at(const SchemaIR& ir, std::uint32_t offset,
                                                     std::uint32_t len) noexcept;

// True when the node is an Enum of more than 128 literals whose run lies within the literal arena
// and holds only strings.
[[nodiscard]] bool is_large_string_enum(const SchemaIR& ir, const Node& node) noexcept;
inline constexpr std::uint32_t kLargeStringEnumThreshold = 128;

// Whether field `index` of a node with these required bits is required. The words must lie in
// the arena (the validator guarantees it).
[[nodiscard]] bool is_required_field(const SchemaIR& ir, RequiredBits bits,
                                     std::uint32_t index) noexcept;

}  // namespace velquarix
