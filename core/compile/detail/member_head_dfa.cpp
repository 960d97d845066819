// Object member heads, written directly (see member_head_dfa.hpp for the shape and why it is the
// regex road's own).
//
// States, numbered as the regex road numbers them (breadth-first from the start): 0 dead;
// 1 .. L one per byte of the quoted key, each with one edge on its byte's class; L + 1 before
// the colon, looping on every whitespace class and leaving on the colon's class; L + 2 right
// after the colon and L + 3 after whitespace past it, both accepting, both going to L + 3 on
// every whitespace class. Time and memory are linear in the key plus the 256 byte values.

#include "core/compile/detail/member_head_dfa.hpp"

#include <array>
#include <new>
#include <string>

#include "core/automaton/regex_road.hpp"
#include "core/compile/lower_to_regex.hpp"
#include "core/compile/regex_literal.hpp"
#include "core/gates/process_gates.hpp"
#include "core/primitives/utf8.hpp"

namespace velquarix::detail {
namespace {

// The bytes of W, ascending, and the colon.
constexpr std::array<std::uint8_t, 4> kWhitespaceBytes = {0x09, 0x0A, 0x0D, 0x20};
constexpr std::uint8_t kColon = 0x3A;

Result<ByteDfa> build(std::string_view key) {
  // Byte classes as the engine cuts them: a class ends before and at every byte (or range) some
  // transition names, here each key byte, the whitespace ranges 0x09-0x0A, 0x0D and 0x20, and
  // the colon.
  std::array<bool, 256> boundary{};
  const auto mark = [&](std::uint8_t lo, std::uint8_t hi) {
    if (lo > 0) boundary[lo - 1] = true;
    boundary[hi] = true;
  };
  for (const char ch : key) {
    const auto b = static_cast<std::uint8_t>(ch);
    mark(b, b);
  }
  mark(0x09, 0x0A);
  mark(0x0D, 0x0D);
  mark(0x20, 0x20);
  mark(kColon, kColon);
  ByteDfaTables tables;
  std::uint16_t id = 0;
  for (std::uint32_t b = 0; b < 256; ++b) {
    tables.class_map[b] = id;
    if (boundary[b] && b < 255) ++id;
  }

  // The distinct whitespace classes, ascending (bytes ascending give classes ascending).
  std::array<std::uint16_t, 4> space_classes{};
  std::size_t spaces = 0;
  for (const std::uint8_t b : kWhitespaceBytes) {
    const std::uint16_t c = tables.class_map[b];
    if (spaces == 0 || space_classes[spaces - 1] != c) space_classes[spaces++] = c;
  }

  const auto length = static_cast<std::uint32_t>(key.size());
  const std::uint32_t before_colon = length + 1;
  const std::uint32_t after_colon = length + 2;
  const std::uint32_t trailing = length + 3;
  const std::size_t states = static_cast<std::size_t>(length) + 4;
  tables.row_offsets.reserve(states + 1);
  tables.edges.reserve(length + 3 * spaces + 1);
  tables.accepting.assign(states, 0);
  tables.row_offsets.push_back(0);  // the dead state
  for (std::uint32_t k = 0; k < length; ++k) {
    tables.row_offsets.push_back(static_cast<std::uint32_t>(tables.edges.size()));
    tables.edges.push_back(ByteDfaEdge{tables.class_map[static_cast<std::uint8_t>(key[k])], k + 2});
  }
  const auto whitespace_row = [&](std::uint32_t target) {
    tables.row_offsets.push_back(static_cast<std::uint32_t>(tables.edges.size()));
    for (std::size_t i = 0; i < spaces; ++i) {
      tables.edges.push_back(ByteDfaEdge{space_classes[i], target});
    }
  };
  whitespace_row(before_colon);
  tables.edges.push_back(ByteDfaEdge{tables.class_map[kColon], after_colon});
  whitespace_row(trailing);
  whitespace_row(trailing);
  tables.row_offsets.push_back(static_cast<std::uint32_t>(tables.edges.size()));
  tables.accepting[after_colon] = 1;
  tables.accepting[trailing] = 1;
  tables.start = 1;
  return ByteDfa::from_tables(std::move(tables));
}

}  // namespace

Result<ByteDfa> member_head_dfa_by_regex(std::string_view name) {
  std::string head = quote_regex_literal(escape_json_string(name));
  head.append(kJsonWhitespacePattern).append(":").append(kJsonWhitespacePattern);
  return from_regex(head);
}

Result<ByteDfa> member_head_dfa(std::string_view name) {
  // The regex road refuses a text that is not UTF-8; the escapes change ASCII bytes only, so
  // the name decides.
  if (name.size() + 2 > kMaxDirectHeadBytes || !is_valid_utf8(name)) {
    return member_head_dfa_by_regex(name);
  }
  try {
    std::string key = escape_json_string(name);
    if (key.size() + 2 <= kMaxDirectHeadBytes) {
      key.insert(key.begin(), '"');
      key.push_back('"');
      auto permit = acquire_memory_permit(automaton_build_gate(), kRegexPermitBytes);
      if (!permit) return fail(std::move(permit.error()));
      return build(key);
    }
  } catch (const std::bad_alloc&) {
    // A refused allocation, the permit already returned: the regex road gives its own account.
  }
  return member_head_dfa_by_regex(name);
}

}  // namespace velquarix::detail
