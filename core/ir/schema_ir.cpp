/*
 * Read helpers over a frozen SchemaIR: a blob text lookup, a test for large all-string enums and a
 * required-flag lookup. Each one checks its range against the arena and returns absent or false
 * rather than reading past it.
 */
#include "core/ir/schema_ir.hpp"

#include "core/primitives/utf8.hpp"

namespace velquarix {

std::optional<std::string_view> SchemaIR::str_at(std::uint32_t offset,
                                                 std::uint32_t len) const noexcept {
  // 64-bit sum: offset + len cannot wrap.
  if (static_cast<std::uint64_t>(offset) + len > strings.size()) return std::nullopt;
  std::string_view text(strings.data() + offset, len);
  // The whole range is scanned for UTF-8 on every call; a cut through a multibyte character gives
  // absent.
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
  // The count must exceed the threshold: 128 literals is not large, 129 can be.
  if (e->literals.count <= kLargeStringEnumThreshold) return false;
  const std::uint64_t end = static_cast<std::uint64_t>(e->literals.start) + e->literals.count;
  if (end > ir.literals.size()) return false;
  for (std::uint64_t i = e->literals.start; i < end; ++i) {
    if (ir.literals[i].kind != ScalarLitKind::Str) return false;
  }
  return true;
}

bool is_required_field(const SchemaIR& ir, RequiredBits bits, std::uint32_t index) noexcept {
  // An index at or past bit_count is not required.
  if (index >= bits.bit_count) return false;
  // Index 70 reads bit 6 of word first_word + 1.
  const std::uint64_t word = static_cast<std::uint64_t>(bits.first_word) + index / 64;
  if (word >= ir.required_words.size()) return false;
  return (ir.required_words[word] >> (index % 64)) & 1U;
}

}  // namespace velquarix
