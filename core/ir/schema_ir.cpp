#include "core/ir/schema_ir.hpp"

#include "core/primitives/utf8.hpp"

namespace velquarix {

SchemaIR::SchemaIR(const SchemaIR& o)
    : ir_version(o.ir_version),
      root(o.root),
      nodes(o.nodes),
      strings(o.strings),
      literals(o.literals),
      props(o.props),
      dependent_required(o.dependent_required),
      required_words(o.required_words),
      node_refs(o.node_refs),
      def_targets(o.def_targets),
      retrieval_uri(o.retrieval_uri),
      resources(o.resources),
      anchors(o.anchors),
      node_resources(o.node_resources),
      policy(o.policy),
      diagnostics(o.diagnostics) {}

// Moving leaves the derived cells behind: they are recomputed on demand from the moved fields.
SchemaIR::SchemaIR(SchemaIR&& o) noexcept
    : ir_version(o.ir_version),
      root(o.root),
      nodes(std::move(o.nodes)),
      strings(std::move(o.strings)),
      literals(std::move(o.literals)),
      props(std::move(o.props)),
      dependent_required(std::move(o.dependent_required)),
      required_words(std::move(o.required_words)),
      node_refs(std::move(o.node_refs)),
      def_targets(std::move(o.def_targets)),
      retrieval_uri(o.retrieval_uri),
      resources(std::move(o.resources)),
      anchors(std::move(o.anchors)),
      node_resources(std::move(o.node_resources)),
      policy(o.policy),
      diagnostics(std::move(o.diagnostics)) {}

std::optional<std::string_view> SchemaIR::str_at(std::uint32_t offset,
                                                 std::uint32_t len) const noexcept {
  // 64-bit sum: offset + len cannot wrap.
  if (static_cast<std::uint64_t>(offset) + len > strings.size()) return std::nullopt;
  std::string_view text(strings.data() + offset, len);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::string_view> str_at(const SchemaIR& ir, std::uint32_t offset,
                                       std::uint32_t len) noexcept {
  return ir.str_at(offset, len);
}

bool is_large_string_enum(const SchemaIR& ir, const Node& node) noexcept {
  const auto* e = node.as<node::Enum>();
  if (e == nullptr) return false;
  if (e->literals.count <= kLargeStringEnumThreshold) return false;
  const std::uint64_t end = static_cast<std::uint64_t>(e->literals.start) + e->literals.count;
  if (end > ir.literals.size()) return false;
  for (std::uint64_t i = e->literals.start; i < end; ++i) {
    if (ir.literals[i].kind != ScalarLitKind::Str) return false;
  }
  return true;
}

bool is_required_field(const SchemaIR& ir, RequiredBits bits, std::uint32_t index) noexcept {
  if (index >= bits.bit_count) return false;
  const std::uint64_t word = static_cast<std::uint64_t>(bits.first_word) + index / 64;
  if (word >= ir.required_words.size()) return false;
  return (ir.required_words[word] >> (index % 64)) & 1U;
}

}  // namespace velquarix
