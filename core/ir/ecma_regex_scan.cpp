/*
 * Decides in one byte-wise pass whether an ECMA pattern is malformed, uses a construct outside the
 * supported subset, or is supported, possibly with leading look-aheads. scan_ecma_regex tracks
 * class state and group depth and tallies each group kind; only after the pass does it rank
 * verdicts. When it counted look-aheads it hands that count to split_leading_lookaheads, which
 * must find every one of them among the groups right after the leading "^". find_group_close and
 * has_top_level_alternation apply the same escape and class rules as the scan, so all three agree
 * on which parentheses and bars are structural.
 */
#include "core/ir/ecma_regex_scan.hpp"

#include <limits>

namespace velquarix {
namespace {

// True when `pattern` holds `prefix` at `pos` (with room for all of it).
constexpr bool has_at(std::string_view pattern, std::size_t pos, std::string_view prefix) noexcept {
  // The length test runs first, so compare is only reached when the whole prefix fits after pos;
  // at pos == size it simply yields false.
  return pattern.size() - pos >= prefix.size() && pattern.compare(pos, prefix.size(), prefix) == 0;
}

constexpr bool is_lookahead_opening(std::string_view pattern, std::size_t pos) noexcept {
  return has_at(pattern, pos, "(?=") || has_at(pattern, pos, "(?!");
}

// Builds a verdict that carries only a kind and a static text; the split keeps its defaults.
EcmaRegexScan verdict(EcmaScanKind kind, std::string_view text) noexcept {
  EcmaRegexScan scan;
  scan.kind = kind;
  scan.text = text;
  return scan;
}

EcmaRegexScan malformed(std::string_view text) noexcept {
  return verdict(EcmaScanKind::MalformedSyntax, text);
}

EcmaRegexScan unsupported(std::string_view text) noexcept {
  return verdict(EcmaScanKind::UnsupportedConstruct, text);
}

// Index of the ")" closing the group opened at `open`, or npos when the pattern ends first or a
// ")" appears with no group open. Escapes skip one byte; classes hide parentheses.
std::size_t find_group_close(std::string_view pattern, std::size_t open) noexcept {
  // `open` holds the "(" itself, so the first byte raises depth to 1 and the matching ")" brings
  // it back to 0.
  std::uint64_t depth = 0;
  bool in_class = false;
  std::size_t p = open;
  while (p < pattern.size()) {
    const char c = pattern[p];
    if (c == '\\') {
      // The escaped byte is skipped unseen, so "\)" never closes a group; a trailing backslash
      // steps past the end and the loop ends with npos.
      p += 2;
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
    } else if (c == '[') {
      in_class = true;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth == 0) return std::string_view::npos;
      if (--depth == 0) return p;
    }
    ++p;
  }
  return std::string_view::npos;
}

}  // namespace

bool has_top_level_alternation(std::string_view pattern) noexcept {
  std::uint64_t depth = 0;
  bool in_class = false;
  for (std::size_t p = 0; p < pattern.size(); ++p) {
    const char c = pattern[p];
    if (c == '\\') {
      // Together with the loop's own ++p this skips the escaped byte, so "\|" is never taken as
      // alternation.
      ++p;
    } else if (in_class) {
      if (c == ']') in_class = false;
    } else if (c == '[') {
      in_class = true;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      // An unmatched ")" leaves depth at 0 instead of wrapping, so a later top-level "|" is still
      // found.
      if (depth > 0) --depth;
    } else if (c == '|' && depth == 0) {
      return true;
    }
  }
  return false;
}

std::optional<LookaheadSplit> split_leading_lookaheads(std::string_view pattern,
                                                       std::uint64_t expected) noexcept {
  // Only patterns anchored at their first byte qualify; "(?=a)b" without "^" returns empty.
  if (pattern.empty() || pattern[0] != '^') return std::nullopt;
  LookaheadSplit split;
  split.pattern = pattern;
  std::size_t p = 1;
  std::uint64_t count = 0;
  // Example "^(?=a)(?!b)c$": the group at 1 closes at 5 and gives [4,5) "a"; the group at 6 closes
  // at 10 and gives [9,10) "b", negated; p ends at 11 with rest "c$".
  while (is_lookahead_opening(pattern, p)) {
    // A ninth leading assertion has no slot, so the whole split is refused.
    if (count == kMaxLeadingLookaheads) return std::nullopt;
    // Reading p + 2 is in range because is_lookahead_opening has just matched three bytes there.
    const bool negated = pattern[p + 2] == '!';
    const std::size_t close = find_group_close(pattern, p);
    if (close == std::string_view::npos) return std::nullopt;
    constexpr std::size_t kU32Max = std::numeric_limits<std::uint32_t>::max();
    // Positions are stored as 32-bit values; a pattern whose offsets do not fit is refused, not
    // truncated.
    if (p + 3 > kU32Max || close > kU32Max) return std::nullopt;
    split.assertions[count] = LookaheadAssertion{static_cast<std::uint32_t>(p + 3),
                                                 static_cast<std::uint32_t>(close), negated};
    ++count;
    p = close + 1;
  }
  // A look-ahead nested in a leading assertion, or one after the body has begun, was counted by
  // the scan but not here.
  if (count != expected) return std::nullopt;
  // "^(?=x)a|b" asserts x before "a" only; the split would wrongly apply it to "b" as well.
  if (has_top_level_alternation(pattern.substr(p))) return std::nullopt;

  std::string_view rest = pattern.substr(p);
  if (!rest.empty() && rest.back() == '$') {
    // Counts the backslashes just before the final "$": an odd count means the "$" is itself
    // escaped ("a\$"), an even count ("a\\$") means it is a real end anchor.
    std::size_t backslashes = 0;
    while (backslashes + 1 < rest.size() && rest[rest.size() - 2 - backslashes] == '\\') {
      ++backslashes;
    }
    if (backslashes % 2 == 0) {
      rest.remove_suffix(1);
      split.anchored_end = true;
    }
  }
  // A second "^" directly after the assertions is redundant with the leading one and is dropped
  // from the body.
  if (!rest.empty() && rest.front() == '^') rest.remove_prefix(1);
  split.body = rest;
  split.count = count;
  return split;
}

// One left-to-right pass that records what it saw without returning early, except for escape
// faults, unmatched ")" and depth overflow; the flags are ranked after the loop.
EcmaRegexScan scan_ecma_regex(std::string_view pattern, bool allow_dotall_group) noexcept {
  bool in_class = false;
  std::uint64_t depth = 0;
  std::uint64_t lookahead = 0;
  std::uint64_t lookbehind = 0;
  bool numeric_backref = false;
  bool named_backref = false;
  bool other_group = false;

  const std::size_t n = pattern.size();
  std::size_t p = 0;
  while (p < n) {
    const char c = pattern[p];
    if (c == '\\') {
      // A backslash as the last byte has nothing to escape.
      if (p + 1 == n) return malformed("trailing regex escape");
      // Inside a class "\1" and "\k<" are not backreferences, so they are only flagged outside
      // one.
      if (!in_class) {
        const char next = pattern[p + 1];
        if (next >= '1' && next <= '9') numeric_backref = true;
        if (next == 'k' && p + 2 < n && pattern[p + 2] == '<') named_backref = true;
      }
      p += 2;
      // The escape consumed the pattern's last byte while a class was open, which the final check
      // would report with the same text.
      if (p >= n && in_class) return malformed("unclosed character class");
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
    } else if (c == '[') {
      in_class = true;
    } else if (c == ')') {
      // A ")" with no open group is a fault here, unlike in has_top_level_alternation, which
      // tolerates it.
      if (depth == 0) return malformed("unmatched closing parenthesis");
      --depth;
    } else if (c == '(') {
      // Guards the increment below so depth never wraps to 0 and hides unclosed groups.
      if (depth == std::numeric_limits<std::uint64_t>::max()) {
        return malformed("regex nesting overflow");
      }
      ++depth;
      // "(?<=" and "(?<!" are matched before the generic "(?" branch; a named group "(?<name>"
      // falls through to other_group.
      if (has_at(pattern, p, "(?<=") || has_at(pattern, p, "(?<!")) {
        ++lookbehind;
      } else if (is_lookahead_opening(pattern, p)) {
        ++lookahead;
      } else if (has_at(pattern, p, "(?:")) {
        // non-capturing group
      } else if (allow_dotall_group && has_at(pattern, p, "(?s:")) {
        // dot-all group, admitted for the builder's own patterns
      } else if (has_at(pattern, p, "(?")) {
        // Plain capturing groups "(" skip every branch and are accepted; any other "(?" form, such
        // as flags or named groups, is unsupported.
        other_group = true;
      }
    }
    ++p;
  }

  // Malformed verdicts outrank unsupported ones; unsupported ones rank by kind, not position.
  if (in_class) return malformed("unclosed character class");
  if (depth != 0) return malformed("unclosed parenthesis");
  if (numeric_backref) return unsupported("numeric backreference");
  if (named_backref) return unsupported("named backreference");
  if (lookbehind > 0) return unsupported("look-behind");
  if (other_group) return unsupported("unsupported ECMA group construct");
  // The counted total goes to the split, which fails if any look-ahead is nested or stands after
  // the body begins.
  if (lookahead > 0) {
    auto split = split_leading_lookaheads(pattern, lookahead);
    if (!split) return unsupported("non-leading or nested look-ahead");
    EcmaRegexScan scan;
    scan.kind = EcmaScanKind::SupportedWithLookaheads;
    scan.split = *split;
    return scan;
  }
  // A default scan is Supported with no text and an empty split.
  return EcmaRegexScan{};
}

}  // namespace velquarix
