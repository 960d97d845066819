#pragma once
// Integer ranges as regex text: the canonical JSON spellings of the integers between an optional
// inclusive minimum and an optional inclusive maximum.
//
// Canonical means an optional minus sign, no leading zeros, no plus sign, no fraction or exponent,
// and never "-0". The construction is purely decimal: a range of magnitudes is split by number of
// digits, and a range of equal length is split recursively on its leading digit, so the text grows
// with the number of digits of the bounds (at most 19 for a signed 64-bit magnitude, roughly
// quadratically in it) and never with the width of the range. Recursion depth is at most that
// number of digits.
//
// Magnitudes are unsigned 64-bit values (the magnitude of the smallest signed 64-bit value, 2^63,
// is one of them) and bounds are compared as signed 128-bit values, so nothing overflows. The
// texts use the byte-mode syntax of the regex road and carry no anchors. The IR lowering writes
// Integer nodes with them, and the multipleOf automaton uses them for its range part; the exact
// texts, alternatives' order included, are part of the output.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace velquarix {

// "(?:" + the alternatives joined with "|" + ")": negative part, "0", positive part, each present
// when the range holds such values. The caller guarantees minimum <= maximum when both are
// present; a range that holds nothing (only possible when that promise is broken) is written as
// the empty language "(?:[^\x00-\xff])" rather than as an empty group, which would match "".
[[nodiscard]] std::string integer_range_regex(std::optional<std::int64_t> minimum,
                                              std::optional<std::int64_t> maximum);

// The spellings without leading zeros of every integer >= a; requires a >= 1.
[[nodiscard]] std::string digits_at_least_regex(std::uint64_t a);

// The spellings without leading zeros of a .. b; requires 1 <= a <= b. Longer spellings first.
[[nodiscard]] std::string digits_range_regex(std::uint64_t a, std::uint64_t b);

// Every len-digit string (leading zeros allowed) whose value lies in a .. b; requires
// a <= b < 10^len and len <= 20.
[[nodiscard]] std::string same_length_digits_regex(std::uint64_t a, std::uint64_t b,
                                                   std::uint32_t len);

// The digit itself when a == b, otherwise "[a-b]"; a and b are digit values with a <= b <= 9.
[[nodiscard]] std::string digit_class(std::uint32_t a, std::uint32_t b);

// The one text itself, or "(?:" + the texts joined with "|" + ")"; requires at least one text.
[[nodiscard]] std::string join_alternatives(std::span<const std::string> texts);

}  // namespace velquarix
