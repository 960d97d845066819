// The pre-scan against a second, deliberately naive reading of its rules (index arithmetic on a
// std::string, no shared helpers), over random patterns from the alphabet the scan looks at.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/ir/ecma_regex_scan.hpp"

namespace velquarix {
namespace {

// The expected split: one slot per leading look-ahead, the body after the slots, and whether an
// unescaped trailing '$' was removed from it.
struct RefSplit {
  std::vector<LookaheadAssertion> slots;
  std::string body;
  bool anchored_end = false;
};

struct RefVerdict {
  EcmaScanKind kind = EcmaScanKind::Supported;
  std::string text;
  RefSplit split;
};

// Bounds-checked prefix test at p; it is false when `what` would run past the end of s.
bool starts(const std::string& s, std::size_t p, std::string_view what) {
  return s.size() >= p + what.size() && s.compare(p, what.size(), what) == 0;
}

// Succeeds only if s starts with '^' and exactly `expected` look-aheads follow it back to back, so
// any look-ahead elsewhere fails the split. Each slot holds the offset just after "(?=" and the
// index of its closing ')'. For "^(?=a(b))c" the slot is {4, 8} (text "a(b)") and the body is "c".
bool ref_split(const std::string& s, std::size_t expected, RefSplit& out) {
  if (s.empty() || s[0] != '^') return false;
  std::size_t p = 1;
  while (starts(s, p, "(?=") || starts(s, p, "(?!")) {
    // A ninth leading assertion fails the split.
    if (out.slots.size() == 8) return false;
    const bool negated = s[p + 2] == '!';
    std::size_t q = p;
    int depth = 0;
    bool in_class = false;
    std::size_t close = std::string::npos;
    while (q < s.size()) {
      const char c = s[q];
      if (c == '\\') {
        q += 2;
        continue;
      }
      if (c == '[' && !in_class) {
        in_class = true;
      } else if (c == ']' && in_class) {
        in_class = false;
      } else if (!in_class && c == '(') {
        ++depth;
      } else if (!in_class && c == ')') {
        if (depth == 0) return false;
        // Only the ')' that brings depth back to zero closes the assertion; parentheses inside a
        // class or after a backslash are not counted.
        if (--depth == 0) {
          close = q;
          break;
        }
      }
      ++q;
    }
    if (close == std::string::npos) return false;
    out.slots.push_back(LookaheadAssertion{static_cast<std::uint32_t>(p + 3),
                                           static_cast<std::uint32_t>(close), negated});
    p = close + 1;
  }
  if (out.slots.size() != expected) return false;
  std::string rest = s.substr(p);
  // The '$' is stripped only when an even number of backslashes precede it: "a\\$" ends with an
  // anchor, while "a\$" is a literal dollar and stays in the body.
  if (!rest.empty() && rest.back() == '$') {
    std::size_t slashes = 0;
    for (std::size_t i = rest.size() - 1; i > 0 && rest[i - 1] == '\\'; --i) ++slashes;
    if (slashes % 2 == 0) {
      rest.pop_back();
      out.anchored_end = true;
    }
  }
  // A second '^' right after the assertions is dropped from the body.
  if (!rest.empty() && rest[0] == '^') rest.erase(0, 1);
  out.body = rest;
  return true;
}

// One left-to-right pass tracks the class state, paren depth and construct flags. The errors are
// then reported in a fixed order: malformed syntax first, then numeric and named backreferences,
// look-behind, other group kinds, and last the look-ahead split. The test compares the message
// text, so this order must match the scanner's.
RefVerdict ref_scan(const std::string& s, bool dotall) {
  RefVerdict v;
  const auto bad = [&](EcmaScanKind k, const char* t) {
    v.kind = k;
    v.text = t;
    return v;
  };
  bool in_class = false;
  std::size_t depth = 0, ahead = 0, behind = 0;
  bool num = false, named = false, other = false;
  std::size_t p = 0;
  while (p < s.size()) {
    const char c = s[p];
    if (c == '\\') {
      // A backslash as the last character returns at once, ahead of every later check.
      if (p + 1 == s.size()) return bad(EcmaScanKind::MalformedSyntax, "trailing regex escape");
      // Inside a class, "\1" and "\k<" do not count as backreferences.
      if (!in_class) {
        if (s[p + 1] >= '1' && s[p + 1] <= '9') num = true;
        if (s[p + 1] == 'k' && p + 2 < s.size() && s[p + 2] == '<') named = true;
      }
      p += 2;
      continue;
    }
    // Inside a class only ']' matters, so parentheses there are literal.
    if (in_class) {
      if (c == ']') in_class = false;
    } else if (c == '[') {
      in_class = true;
    } else if (c == ')') {
      if (depth == 0) return bad(EcmaScanKind::MalformedSyntax, "unmatched closing parenthesis");
      --depth;
    } else if (c == '(') {
      ++depth;
      if (starts(s, p, "(?<=") || starts(s, p, "(?<!")) {
        ++behind;
      } else if (starts(s, p, "(?=") || starts(s, p, "(?!")) {
        ++ahead;
      } else if (starts(s, p, "(?:")) {
      } else if (dotall && starts(s, p, "(?s:")) {
      } else if (starts(s, p, "(?")) {
        other = true;
      }
    }
    ++p;
  }
  if (in_class) return bad(EcmaScanKind::MalformedSyntax, "unclosed character class");
  if (depth != 0) return bad(EcmaScanKind::MalformedSyntax, "unclosed parenthesis");
  if (num) return bad(EcmaScanKind::UnsupportedConstruct, "numeric backreference");
  if (named) return bad(EcmaScanKind::UnsupportedConstruct, "named backreference");
  if (behind > 0) return bad(EcmaScanKind::UnsupportedConstruct, "look-behind");
  if (other) return bad(EcmaScanKind::UnsupportedConstruct, "unsupported ECMA group construct");
  if (ahead > 0) {
    if (!ref_split(s, ahead, v.split)) {
      return bad(EcmaScanKind::UnsupportedConstruct, "non-leading or nested look-ahead");
    }
    v.kind = EcmaScanKind::SupportedWithLookaheads;
  }
  return v;
}

// Random patterns are checked for the same kind and message and, when look-aheads are supported,
// for the same slots, body and end anchor.
TEST(EcmaRegexScanReference, AgreesWithANaiveReading) {
  constexpr char kAlphabet[] = {'(', ')', '[', ']', '\\', '?', '=', '!', '<',
                                ':', 's', 'k', '1', '0',  '^', '$', 'a', '\xc3'};
  // Pieces inject multi-character constructs that single random characters would rarely form.
  constexpr std::string_view kPieces[] = {
      "^(?=", "(?!", "(?<=", "(?s:", "\\k<", "\\\\$", "[)]", "(?:"};
  std::mt19937 rng(777);
  std::size_t with_lookaheads = 0;
  for (int iter = 0; iter < 100000; ++iter) {
    const auto random_text = [&](std::size_t len) {
      std::string t;
      for (std::size_t i = 0; i < len; ++i) {
        if (rng() % 5 == 0) {
          const std::string_view piece = kPieces[rng() % std::size(kPieces)];
          t.append(piece.begin(), piece.end());
        } else {
          t.push_back(kAlphabet[rng() % sizeof(kAlphabet)]);
        }
      }
      return t;
    };
    std::string p;
    if (rng() % 2 == 0) {
      // Mostly well-formed leading assertions, so the split itself is exercised.
      p.push_back('^');
      // Zero to nine well-formed leading assertions, so some patterns pass the eight-slot limit.
      for (std::size_t k = rng() % 10; k > 0; --k) {
        const std::string_view open = rng() % 2 == 0 ? "(?=" : "(?!";
        p.append(open.begin(), open.end());
        const std::string inner = random_text(rng() % 3);
        p.append(inner.begin(), inner.end());
        p.push_back(')');
      }
    }
    // The tail can add look-aheads in other places, unbalanced text or a trailing '$'.
    const std::string tail = random_text(rng() % 10);
    p.append(tail.begin(), tail.end());
    const bool dotall = rng() % 2 == 0;
    const RefVerdict want = ref_scan(p, dotall);
    const EcmaRegexScan got = scan_ecma_regex(p, dotall);
    ASSERT_EQ(got.kind, want.kind) << p;
    ASSERT_EQ(got.text, want.text) << p;
    if (got.kind != EcmaScanKind::SupportedWithLookaheads) continue;
    ++with_lookaheads;
    ASSERT_EQ(got.split.count, want.split.slots.size()) << p;
    // Slots past the expected count must stay empty.
    for (std::size_t i = 0; i < kMaxLeadingLookaheads; ++i) {
      if (i < want.split.slots.size()) {
        ASSERT_EQ(got.split.assertions[i], want.split.slots[i]) << p << " slot " << i;
      } else {
        ASSERT_FALSE(got.split.assertions[i].has_value()) << p << " slot " << i;
      }
    }
    ASSERT_EQ(got.split.body, want.split.body) << p;
    ASSERT_EQ(got.split.anchored_end, want.split.anchored_end) << p;
  }
  // Guards that enough patterns actually reach the split comparison.
  EXPECT_GT(with_lookaheads, 2000u) << "the generator must reach the split";
}

}  // namespace
}  // namespace velquarix

namespace velquarix {
namespace {

// Former fault: an index past the eight slots, or hand-made positions outside the pattern, ended
// the process inside a noexcept accessor.
TEST(LookaheadSplitText, OutOfRangeSlotsAndPositionsAreEmpty) {
  LookaheadSplit split;
  split.pattern = "^(?=ab)c";
  // {4, 6} covers "ab" in "^(?=ab)c".
  split.assertions[0] = LookaheadAssertion{4, 6, false};
  split.count = 1;
  EXPECT_EQ(split.assertion_text(0), "ab");
  EXPECT_EQ(split.assertion_text(1), "");
  EXPECT_EQ(split.assertion_text(8), "");
  EXPECT_EQ(split.assertion_text(1000), "");
  // An end past the pattern's eight characters.
  split.assertions[1] = LookaheadAssertion{6, 40, true};
  EXPECT_EQ(split.assertion_text(1), "");
  // A start after the end.
  split.assertions[2] = LookaheadAssertion{6, 4, true};
  EXPECT_EQ(split.assertion_text(2), "");
}

}  // namespace
}  // namespace velquarix
