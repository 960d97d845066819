#pragma once
// Byte classes: the coarsest partition of the 256 byte values such that no transition of the NFA
// tells two bytes of one class apart. Computed from the NFA before determinization, so the DFA's
// rows have one column per class instead of one per byte.
//
// Every class is an interval of byte values, and classes are numbered in ascending order of
// their bytes: class 0 holds byte 0x00, and a class with a smaller id holds smaller bytes.

#include <array>
#include <cstdint>

#include "platform/regex/nfa.hpp"

namespace velquarix::regex::detail {

struct ByteClasses {
  std::array<std::uint8_t, 256> map{};
  std::uint32_t count = 1;
};

[[nodiscard]] ByteClasses compute_byte_classes(const Nfa& nfa);

}  // namespace velquarix::regex::detail
