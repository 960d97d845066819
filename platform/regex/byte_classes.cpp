/*
 * Marks both edges of every NFA byte range as class boundaries. It then numbers the bytes from 0
 * upward, raising the class id after each boundary byte.
 */
#include "platform/regex/byte_classes.hpp"

namespace velquarix::regex::detail {

ByteClasses compute_byte_classes(const Nfa& nfa) {
  // boundary[b]: a class ends at byte b.
  std::array<bool, 256> boundary{};
  const auto mark = [&](std::uint8_t lo, std::uint8_t hi) {
    // A range starting at lo splits off the bytes below it, so the class before it ends at lo - 1.
    if (lo > 0) boundary[lo - 1] = true;
    boundary[hi] = true;
  };
  for (const NfaState& s : nfa.states) {
    if (s.kind == NfaKind::ByteRange) {
      mark(s.lo, s.hi);
    } else if (s.kind == NfaKind::Sparse) {
      for (std::uint32_t k = 0; k < s.count; ++k) {
        const NfaTransition& t = nfa.transitions[s.first + k];
        mark(t.lo, t.hi);
      }
    }
  }
  ByteClasses classes;
  std::uint32_t id = 0;
  for (std::uint32_t b = 0; b < 255; ++b) {
    classes.map[b] = static_cast<std::uint8_t>(id);
    // The id rises after the byte, so a boundary byte stays in its own class. For example, a lone
    // range 'a'..'z' gives class 0 for 0x00..0x60, class 1 for 'a'..'z' and class 2 for
    // 0x7B..0xFF, with count 3.
    id += boundary[b] ? 1u : 0u;
  }
  classes.map[255] = static_cast<std::uint8_t>(id);  // a boundary at 255 ends the last class
  classes.count = id + 1;
  return classes;
}

}  // namespace velquarix::regex::detail
