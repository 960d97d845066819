/*
 * Tests scan_ecma_regex, which sorts an ECMA regex into supported, supported with leading
 * look-aheads, unsupported or malformed, together with has_top_level_alternation,
 * split_leading_lookaheads and the pattern_check functions that turn verdicts into L2 errors. A
 * table of patterns checks each verdict's kind and text. Split cases check each assertion slot's
 * offsets, the body view and the end anchor. A seeded random run checks that every verdict stays
 * self-consistent. The last two tests cover check_pattern and scan_explicit_anchors.
 */
#include "core/ir/ecma_regex_scan.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/ir/pattern_check.hpp"

namespace velquarix {
namespace {

using K = EcmaScanKind;

// One table row: the pattern, whether dot-all groups count as supported, the expected kind, and
// the expected text, which is empty for both supported kinds.
struct VerdictCase {
  std::string_view pattern;
  bool allow_dotall;
  EcmaScanKind want;
  std::string_view text;  // verdict text for unsupported/malformed
};

// The rows pin the ranking among problems. Malformed syntax beats any unsupported construct, as
// "(a)\\1\\" shows. Among unsupported constructs, a numeric backreference beats look-behind,
// look-behind beats an unsupported group, and an unsupported group beats a misplaced look-ahead.
// "(?s:a)" passes only with allow_dotall set. Nine leading look-aheads are refused, while eight
// still split in LeadingLookaheadSplits.
constexpr VerdictCase kVerdicts[] = {
    // Supported.
    {"", false, K::Supported, ""},
    {"(a)", false, K::Supported, ""},
    {"(?:a)", false, K::Supported, ""},
    {"[(]", false, K::Supported, ""},
    {"[)]", false, K::Supported, ""},
    {"[]", false, K::Supported, ""},
    {"[]a]", false, K::Supported, ""},  // "]" right after "[" closes the class; the next is plain
    {"a\\0", false, K::Supported, ""},
    {"[\\1]", false, K::Supported, ""},
    {"\\k", false, K::Supported, ""},
    {"\\ka", false, K::Supported, ""},
    {"[\\k<n>]", false, K::Supported, ""},
    {"(?s:a)", true, K::Supported, ""},
    {"\xc3\xa9(\xe2\x82\xac)", false, K::Supported, ""},
    // Malformed.
    {"a\\", false, K::MalformedSyntax, "trailing regex escape"},
    {"[\\", false, K::MalformedSyntax, "trailing regex escape"},
    {"(a)\\1\\", false, K::MalformedSyntax, "trailing regex escape"},
    {"[a\\]", false, K::MalformedSyntax, "unclosed character class"},
    {"[a", false, K::MalformedSyntax, "unclosed character class"},
    {"([)", false, K::MalformedSyntax, "unclosed character class"},
    {")", false, K::MalformedSyntax, "unmatched closing parenthesis"},
    {"(?<=a)b)", false, K::MalformedSyntax, "unmatched closing parenthesis"},
    {"(a", false, K::MalformedSyntax, "unclosed parenthesis"},
    {"(a)\\1(", false, K::MalformedSyntax, "unclosed parenthesis"},
    // Unsupported, ranked by kind.
    {"(a)\\1", false, K::UnsupportedConstruct, "numeric backreference"},
    {"(?<=a)\\9", false, K::UnsupportedConstruct, "numeric backreference"},
    {"(?<n>a)\\k<n>", false, K::UnsupportedConstruct, "named backreference"},
    {"(?<=a)b", false, K::UnsupportedConstruct, "look-behind"},
    {"(?<!a)b", false, K::UnsupportedConstruct, "look-behind"},
    {"(?i:a)(?<=b)", false, K::UnsupportedConstruct, "look-behind"},
    {"(?i:a)", false, K::UnsupportedConstruct, "unsupported ECMA group construct"},
    {"(?<n>a)", false, K::UnsupportedConstruct, "unsupported ECMA group construct"},
    {"(?)", false, K::UnsupportedConstruct, "unsupported ECMA group construct"},
    {"(?s:a)", false, K::UnsupportedConstruct, "unsupported ECMA group construct"},
    {"^(?=a)(?i:b)", false, K::UnsupportedConstruct, "unsupported ECMA group construct"},
    {"(?=a)b", false, K::UnsupportedConstruct, "non-leading or nested look-ahead"},
    {"^a(?=b)", false, K::UnsupportedConstruct, "non-leading or nested look-ahead"},
    {"^(?=(?=a))b", false, K::UnsupportedConstruct, "non-leading or nested look-ahead"},
    {"^(?=a)(?=b)(?=c)(?=d)(?=e)(?=f)(?=g)(?=h)(?=i)j", false, K::UnsupportedConstruct,
     "non-leading or nested look-ahead"},
    // former fault: a top-level "|" after the assertions was split as if the assertions led every
    // alternative ("^(?=x)a|b" asserts x before "a" only).
    {"^(?=x)a|b", false, K::UnsupportedConstruct, "non-leading or nested look-ahead"},
    {"^(?=x)|b", false, K::UnsupportedConstruct, "non-leading or nested look-ahead"},
    {"^(?=x)(?!y)a|b$", false, K::UnsupportedConstruct, "non-leading or nested look-ahead"},
    // A "|" inside a group, a class or an assertion, or escaped, leaves the split sound.
    {"^(?=x|y)(a|b)[|]\\|", false, K::SupportedWithLookaheads, ""},
};

// Each row is scanned on its own; SCOPED_TRACE names the pattern in any failure.
TEST(EcmaRegexScan, Verdicts) {
  for (const auto& c : kVerdicts) {
    SCOPED_TRACE(std::string(c.pattern));
    const EcmaRegexScan got = scan_ecma_regex(c.pattern, c.allow_dotall);
    EXPECT_EQ(got.kind, c.want);
    EXPECT_EQ(got.text, c.text);
  }
}

// Expected assertion slot: start is the offset of the first interior byte and end is the offset of
// the closing ")". In "^(?=a)", "a" sits at 4 and ")" at 5, giving {4, 5}.
struct Slot {
  std::uint32_t start;
  std::uint32_t end;
  bool negated;
};

// Expected split: the slots in order, the body after the assertions with one trailing unescaped
// "$" removed, and whether that "$" was present.
struct SplitCase {
  std::string_view pattern;
  std::vector<Slot> slots;
  std::string_view body;
  bool anchored_end;
};

// Backslashes pair up from the left. In "^(?=a)b\\\\$", the two backslashes escape each other, so
// the "$" is an anchor and the body is b plus both backslashes. A repeated "^" after the
// assertions is dropped from the body.
TEST(EcmaRegexScan, LeadingLookaheadSplits) {
  const SplitCase cases[] = {
      {"^(?=a)(?!b)c$", {{4, 5, false}, {9, 10, true}}, "c", true},
      {"^(?=[)])a", {{4, 7, false}}, "a", false},
      {"^(?=a)b\\$", {{4, 5, false}}, "b\\$", false},    // escaped "$" stays
      {"^(?=a)b\\\\$", {{4, 5, false}}, "b\\\\", true},  // escaped backslash, then an anchor
      {"^(?=a)$", {{4, 5, false}}, "", true},
      {"^(?=a)^b", {{4, 5, false}}, "b", false},
      {"^(?=a)", {{4, 5, false}}, "", false},
      {"^(?=a)^$", {{4, 5, false}}, "", true},
      {"^(?!(a|b)\\))x", {{4, 11, true}}, "x", false},  // groups and an escaped ")" inside
      {"^(?=a)(?=b)(?=c)(?=d)(?=e)(?=f)(?=g)(?=h)i",
       {{4, 5, false},
        {9, 10, false},
        {14, 15, false},
        {19, 20, false},
        {24, 25, false},
        {29, 30, false},
        {34, 35, false},
        {39, 40, false}},
       "i",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern));
    const EcmaRegexScan got = scan_ecma_regex(c.pattern, false);
    ASSERT_EQ(got.kind, EcmaScanKind::SupportedWithLookaheads);
    EXPECT_TRUE(got.text.empty());
    const LookaheadSplit& s = got.split;
    EXPECT_EQ(s.pattern.data(), c.pattern.data());  // borrowed, not copied
    EXPECT_EQ(s.pattern.size(), c.pattern.size());
    ASSERT_EQ(s.count, c.slots.size());
    // Walks every slot up to kMaxLeadingLookaheads, so slots past count must be empty rather than
    // left with stale values.
    for (std::size_t i = 0; i < kMaxLeadingLookaheads; ++i) {
      if (i >= c.slots.size()) {
        EXPECT_FALSE(s.assertions[i].has_value()) << "slot " << i;
        continue;
      }
      ASSERT_TRUE(s.assertions[i].has_value()) << "slot " << i;
      EXPECT_EQ(s.assertions[i]->start, c.slots[i].start) << "slot " << i;
      EXPECT_EQ(s.assertions[i]->end, c.slots[i].end) << "slot " << i;
      EXPECT_EQ(s.assertions[i]->negated, c.slots[i].negated) << "slot " << i;
    }
    EXPECT_EQ(s.body, c.body);
    EXPECT_EQ(s.anchored_end, c.anchored_end);
    // The body is a view into the pattern.
    EXPECT_TRUE(s.body.empty() ||
                (s.body.data() >= c.pattern.data() &&
                 s.body.data() + s.body.size() <= c.pattern.data() + c.pattern.size()));
  }
}

// assertion_text returns the pattern bytes between start and end. In "^(?![x)])", the ")" inside
// the class does not close the group, so the second slot runs from 10 to 14 and gives "[x)]".
TEST(EcmaRegexScan, AssertionTextIsTheGroupInterior) {
  const EcmaRegexScan got = scan_ecma_regex("^(?=ab)(?![x)])c", false);
  ASSERT_EQ(got.kind, EcmaScanKind::SupportedWithLookaheads);
  EXPECT_EQ(got.split.assertion_text(0), "ab");
  EXPECT_EQ(got.split.assertion_text(1), "[x)]");
}

// Only a "|" at group depth zero, outside a class and not escaped, counts. "\\\\|" is true because
// the backslashes escape each other. "[\\]|]" is false because the escaped "]" keeps the class
// open. "a)|b" is true: an extra ")" does not stop a later "|" from counting.
TEST(EcmaRegexScan, TopLevelAlternation) {
  const struct {
    std::string_view pattern;
    bool want;
  } cases[] = {
      {"", false},     {"a|b", true},     {"|", true},      {"(a|b)", false},
      {"(a)|b", true}, {"[|]", false},    {"[(]|", true},   {"\\|", false},
      {"\\\\|", true}, {"[\\]|]", false}, {"((a)|", false}, {"a)|b", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern));
    EXPECT_EQ(has_top_level_alternation(c.pattern), c.want);
  }
}

// The second argument is the number of assertions the caller expects. A count the scan cannot
// match, a missing leading "^", an empty pattern or an unclosed group each give nullopt.
TEST(EcmaRegexScan, SplitRefusesCountsItCannotAccountFor) {
  EXPECT_TRUE(split_leading_lookaheads("^(?=a)b", 1).has_value());
  EXPECT_FALSE(split_leading_lookaheads("^(?=a)b", 2).has_value());
  EXPECT_FALSE(split_leading_lookaheads("(?=a)b", 1).has_value());
  EXPECT_FALSE(split_leading_lookaheads("", 1).has_value());
  EXPECT_FALSE(split_leading_lookaheads("^(?=a", 1).has_value());  // never closed
}

// Random byte strings over the scan's alphabet: every verdict is self-consistent, and every split
// slot points at a real "(?=" / "(?!" group whose ")" lies where the slot says.
TEST(EcmaRegexScan, RandomPatternsGiveConsistentVerdicts) {
  // Holds the bytes the scan treats as syntax, plus both bytes of a two-byte UTF-8 character, so
  // short random strings often hit the scan's branches.
  constexpr char kAlphabet[] = {'(', ')', '[', ']', '\\', '?', '=', '!',    '<',   ':',
                                's', 'k', '1', '0', '^',  '$', 'a', '\xc3', '\xa9'};
  // A fixed seed makes every run draw the same patterns, so a failure can be reproduced.
  std::mt19937 rng(12345);
  std::size_t splits = 0;
  for (int iter = 0; iter < 200000; ++iter) {
    std::string p;
    // One pattern in four starts with "^(?=", because plain random strings would rarely reach the
    // split path.
    const bool lead = rng() % 4 == 0;
    if (lead) p = "^(?=";
    const std::size_t len = rng() % 12;
    for (std::size_t i = 0; i < len; ++i) p.push_back(kAlphabet[rng() % sizeof(kAlphabet)]);
    const EcmaRegexScan got = scan_ecma_regex(p, rng() % 2 == 0);
    switch (got.kind) {
      case EcmaScanKind::Supported:
        ASSERT_TRUE(got.text.empty()) << p;
        break;
      case EcmaScanKind::UnsupportedConstruct:
      case EcmaScanKind::MalformedSyntax:
        ASSERT_FALSE(got.text.empty()) << p;
        break;
      case EcmaScanKind::SupportedWithLookaheads: {
        ++splits;
        const LookaheadSplit& s = got.split;
        ASSERT_GE(s.count, 1u) << p;
        ASSERT_LE(s.count, kMaxLeadingLookaheads) << p;
        for (std::size_t i = 0; i < s.count; ++i) {
          ASSERT_TRUE(s.assertions[i].has_value());
          const auto a = *s.assertions[i];
          // start is at least 3 because "(?=" or "(?!" sits right before it. end below the size
          // keeps p[a.end] in range.
          ASSERT_GE(a.start, 3u);
          ASSERT_LT(a.end, p.size());
          EXPECT_EQ(p[a.end], ')') << p;
          EXPECT_EQ(p.substr(a.start - 3, 3), a.negated ? "(?!" : "(?=") << p;
        }
        break;
      }
    }
  }
  EXPECT_GT(splits, 100u);  // the generator does reach the split
}

// --- the shared regex checks -----------------------------------------------------------------

TEST(PatternCheck, MapsScanVerdictsToErrors) {
  // code absent means check_pattern must accept the regex; otherwise message and observed are the
  // exact error fields expected.
  struct Case {
    std::string_view regex;
    bool allow_lookaheads;
    std::optional<ErrorCode> code;  // absent: accepted
    std::string_view message;
    std::string_view observed;
  };
  // An unsupported verdict maps to Unsupported with the scan text as observed, and a malformed one
  // to Malformed. A valid look-ahead split is refused as "look-ahead" unless allow_lookaheads is
  // set. Dot-all groups pass even with the flag off.
  const Case cases[] = {
      {"[a-z]+", false, std::nullopt, "", ""},
      {"(?s:.)", false, std::nullopt, "", ""},  // dot-all groups are admitted here
      {"^(?=a)b$", true, std::nullopt, "", ""},
      {"^(?=a)b$", false, ErrorCode::Unsupported, "unsupported regex construct", "look-ahead"},
      {"(a)\\1", true, ErrorCode::Unsupported, "unsupported regex construct",
       "numeric backreference"},
      {"a(?=b)", true, ErrorCode::Unsupported, "unsupported regex construct",
       "non-leading or nested look-ahead"},
      {"(a", true, ErrorCode::Malformed, "malformed regex syntax", "unclosed parenthesis"},
      {"a\\", false, ErrorCode::Malformed, "malformed regex syntax", "trailing regex escape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.regex));
    const auto got = check_pattern(c.regex, c.allow_lookaheads);
    if (!c.code) {
      EXPECT_TRUE(got.has_value());
      continue;
    }
    ASSERT_FALSE(got.has_value());
    const EngineError& e = got.error();
    EXPECT_EQ(e.code, *c.code);
    EXPECT_EQ(e.stage, Stage::L2);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.observed, std::optional<std::string>(c.observed));
    EXPECT_FALSE(e.pointer || e.keyword || e.limit);
  }
}

TEST(PatternCheck, ExplicitAnchors) {
  // "[" inside a class does not open a nested one, so in "[[$]" the "$" is still a class member. A
  // lone "\\" is accepted, since this check looks only for anchors.
  const std::string_view accepted[] = {"", "[$^]", "[^a]", "\\$", "\\^x", "[[$]", "\\"};
  for (auto r : accepted) {
    SCOPED_TRACE(std::string(r));
    EXPECT_TRUE(scan_explicit_anchors(r).has_value());
  }
  // "]" outside a class changes nothing; "[" inside a class does not nest.
  const std::string_view refused[] = {"^a", "a$", "[a]^", "[[]]$", "a[[]$]", "a\\\\$", "]^"};
  for (auto r : refused) {
    SCOPED_TRACE(std::string(r));
    const auto got = scan_explicit_anchors(r);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, ErrorCode::Unsupported);
    EXPECT_EQ(got.error().stage, Stage::L2);
    EXPECT_EQ(got.error().message, "explicit anchors are not allowed");
    EXPECT_FALSE(got.error().observed.has_value());
  }
}

}  // namespace
}  // namespace velquarix
