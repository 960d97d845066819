#pragma once
// The ECMA-262 pattern pre-scan: one linear pass over a pattern's bytes that decides whether the
// engine can take it at all, before any conversion is attempted.
//
// It finds the syntax faults that make a pattern unreadable, the constructs outside the engine's
// regular subset (backreferences, look-behind, group kinds other than plain and non-capturing,
// look-ahead anywhere but at the very start), and the one look-ahead form the engine handles: up
// to eight assertions standing directly after a leading "^". Those are split off so a caller can
// build the body and each assertion separately and intersect them.
//
// Every construct looked at is ASCII; bytes of multi-byte characters pass as ordinary bytes. The
// scan is total, pure and allocation-free: verdict texts are static and the split is a fixed
// eight-slot record of borrowed views. Cost: one pass, plus one walk over the leading assertions
// when look-aheads were counted.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velquarix {

// One leading look-ahead group; its text is pattern[start, end).
struct LookaheadAssertion {
  std::uint32_t start = 0;  // first byte after "(?=" or "(?!"
  std::uint32_t end = 0;    // the group's closing ")"
  bool negated = false;     // "(?!"
  friend bool operator==(const LookaheadAssertion&, const LookaheadAssertion&) = default;
};

inline constexpr std::size_t kMaxLeadingLookaheads = 8;

// A pattern taken apart at its leading look-aheads. Only borrows the pattern.
struct LookaheadSplit {
  // Filled from the first slot, in the order the groups stand in the pattern.
  std::array<std::optional<LookaheadAssertion>, kMaxLeadingLookaheads> assertions{};
  std::string_view pattern;  // the whole scanned pattern
  // The rest after the last assertion, without an unescaped trailing "$" and then without a
  // leading "^"; a view into `pattern`.
  std::string_view body;
  std::uint64_t count = 0;    // filled slots, 1 to 8
  bool anchored_end = false;  // the rest ended in an unescaped "$" (no longer in `body`)

  // The text of assertion i (i < count).
  // The text between an assertion's opening group and its closing parenthesis; empty for a slot
  // that holds no assertion or whose positions do not lie within the pattern.
  [[nodiscard]] std::string_view assertion_text(std::size_t i) const noexcept {
    if (i >= assertions.size() || !assertions[i]) return {};
    const auto& a = *assertions[i];
    if (a.start > a.end || a.end > pattern.size()) return {};
    return pattern.substr(a.start, a.end - a.start);
  }
};

enum class EcmaScanKind : std::uint8_t {
  Supported = 0,                // no fault, no unsupported construct, no look-ahead
  SupportedWithLookaheads = 1,  // only leading look-aheads, which `split` took apart
  UnsupportedConstruct = 2,     // `text` names the construct
  MalformedSyntax = 3,          // `text` names the fault
};

// The verdict of the pre-scan.
struct EcmaRegexScan {
  EcmaScanKind kind = EcmaScanKind::Supported;
  std::string_view text;  // static; set for UnsupportedConstruct and MalformedSyntax
  LookaheadSplit split;   // meaningful for SupportedWithLookaheads only
};

// Scans `pattern` (UTF-8 taken as bytes). `allow_dotall_group` admits "(?s:" groups; only the IR
// builder's pattern check passes true.
[[nodiscard]] EcmaRegexScan scan_ecma_regex(std::string_view pattern,
                                            bool allow_dotall_group) noexcept;

// True when `pattern` has a "|" outside every group and class: its alternatives then carry their
// own anchors and look-aheads. Escapes hide the next byte, classes hide "|" and parentheses.
[[nodiscard]] bool has_top_level_alternation(std::string_view pattern) noexcept;

// Splits a pattern of the form "^" + one to eight "(?=…)"/"(?!…)" groups + rest. `expected` is the
// number of look-ahead openings the scan counted (at least 1); the result is empty when the
// leading assertions do not account for all of them, when the pattern has no such form, or when
// the rest has a top-level "|" (the assertions would then lead its first alternative only).
[[nodiscard]] std::optional<LookaheadSplit> split_leading_lookaheads(
    std::string_view pattern, std::uint64_t expected) noexcept;

}  // namespace velquarix
