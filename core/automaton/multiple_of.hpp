#pragma once
// multipleOf automata: the canonical JSON integer texts within optional bounds that are
// multiples of a modulus m.
//
// The result is the product, every branch accepting, of two automata. The range automaton (the
// integer range regex text compiled by the regex road) alone decides canonical form and bounds.
// The divisibility automaton reads a superset of decimal texts (an optional minus sign and
// digits, leading zeros allowed) and only decides divisibility; it is one of:
//
//   m                      divisibility automaton
//   0                      none: Malformed at L2, "multipleOf must be a positive integer"
//   1                      an optional minus sign and any run of digits
//   2 .. 4,096             the residue automaton: m + 2 states tracking the value modulo m
//   4,097 .. 1,048,576     m = 2^a * 5^b only: the last k = max(a, b) digits decide, read from
//                          a trie of the 10^k / m endings (at most 65,536), with a permit of
//                          endings * (2k + 48) bytes on the automaton-build gate held meanwhile
//   above 1,048,576        none: "multipleOf cap", observed "multipleOf modulus"
//
// The product is eager: when the two state counts (dead states included) multiply to more than
// 4,096 it is refused with the product's estimate error (ProductEdges, or ProductStates above
// 65,536; L3) before any product state is built. With the unbounded range automaton (8 states)
// that means residue moduli up to 509 only; no modulus from 1,363 on passes whatever the bounds.
// That refusal is a reported error, never a wrong answer.
//
// The errors raised here are all at L2 ("multipleOf cap" with an observed text, or the Malformed
// zero modulus): they are not the L3 limit signal on which an enclosing container falls back to
// the structured backend. Errors of the builders used, and permit refusals, pass through
// unchanged (L3).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/automaton/byte_dfa.hpp"
#include "core/diagnostics/engine_error.hpp"

namespace velquarix {

inline constexpr std::uint64_t kMaxMultipleOf = 1'048'576;
inline constexpr std::uint64_t kMaxResidueModulus = 4'096;
inline constexpr std::uint64_t kMaxMultipleOfEndings = 65'536;
// Per ending, on top of its two texts of k bytes each.
inline constexpr std::uint64_t kMultipleOfEndingOverheadBytes = 48;

// The integers within [minimum, maximum] (each bound optional) that are multiples of `m`, as
// canonical JSON integer texts. The range automaton is built first, so its failures (and the
// regex road's permit refusal) come before any check of `m`.
[[nodiscard]] Result<ByteDfa> multiple_of_automaton(std::optional<std::int64_t> minimum,
                                                    std::optional<std::int64_t> maximum,
                                                    std::uint64_t m);

// An optional minus sign, then either one of `short_endings`, or any run of digits followed by
// one of `padded_endings`.
[[nodiscard]] Result<ByteDfa> multiple_of_suffix_automaton(
    std::span<const std::string> short_endings, std::span<const std::string> padded_endings);

// The empty string and "-".
[[nodiscard]] Result<ByteDfa> sign_automaton();
// Any run of decimal digits, the empty run included.
[[nodiscard]] Result<ByteDfa> digits_automaton();

// The decimal digits of `value`, left-padded with "0" to at least `width` digits (width 0: the
// plain form; the value 0 is "0" repeated max(width, 1) times).
[[nodiscard]] Result<std::string> zero_padded_decimal(std::uint64_t value, std::uint32_t width);

// InternalLimitExceeded at L2, "multipleOf cap", the observed text given, no limit.
[[nodiscard]] EngineError multiple_of_cap_error(std::string_view observed);

namespace detail {

// The sizes of the decimal-suffix road for a modulus above 4,096: the ending width k, the number
// of endings and the bytes charged for them. Fails with "multipleOf modulus needs a factor of 2
// or 5" when m is not 2^a * 5^b, 10^k does not fit 64 bits, or the endings pass their cap.
struct DecimalSuffixPlan {
  std::uint32_t width = 0;
  std::uint64_t endings = 0;
  std::uint64_t permit_bytes = 0;
};
[[nodiscard]] Result<DecimalSuffixPlan> plan_decimal_suffix(std::uint64_t m);

}  // namespace detail

}  // namespace velquarix
