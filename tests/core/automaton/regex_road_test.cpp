#include "core/automaton/regex_road.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/gates/process_gates.hpp"
#include "core/ir/json_string_patterns.hpp"
#include "platform/regex/regex_engine.hpp"

namespace velquarix {
namespace {

ByteDfa build_ok(std::string_view text, bool unicode = false) {
  auto dfa = unicode ? from_regex_unicode(text) : from_regex(text);
  EXPECT_TRUE(dfa.has_value()) << text << ": "
                               << (dfa ? std::string()
                                       : fmt_engine_error(dfa.error()) + " " +
                                             dfa.error().observed.value_or(""));
  if (!dfa) return *ByteDfa::from_tables(ByteDfaTables{{}, {0, 0}, {}, {0}, 0});
  return std::move(*dfa);
}

TEST(RegexRoad, EmptyTextAndEmptyLanguage) {
  // The state the engine enters after any byte, only to report the empty match one byte late,
  // cannot reach acceptance and is dropped.
  const ByteDfa empty = build_ok("");
  EXPECT_EQ(empty.state_count(), 2u);
  EXPECT_EQ(empty.start(), 1u);
  EXPECT_TRUE(empty.is_accepting(1));
  EXPECT_EQ(empty.row(1).size(), 0u);
  EXPECT_TRUE(empty.matches(""));
  EXPECT_FALSE(empty.matches("a"));

  const ByteDfa nothing = build_ok(R"([^\x00-\xff])");
  EXPECT_EQ(nothing.state_count(), 1u);
  EXPECT_EQ(nothing.start(), 0u);
  EXPECT_FALSE(nothing.matches(""));
  EXPECT_FALSE(nothing.matches("\xff"));
}

TEST(RegexRoad, HexEscapeInByteAndUnicodeMode) {
  const ByteDfa bytes = build_ok(R"(\xff)");
  EXPECT_TRUE(bytes.matches("\xff"));
  EXPECT_FALSE(bytes.matches("\xc3\xbf"));
  const ByteDfa unicode = build_ok(R"(\xff)", /*unicode=*/true);
  EXPECT_TRUE(unicode.matches("\xc3\xbf"));
  EXPECT_FALSE(unicode.matches("\xff"));
}

TEST(RegexRoad, AllMatchAlternationKeepsTheLongerWord) {
  const ByteDfa dfa = build_ok("word|wordy");
  EXPECT_TRUE(dfa.matches("word"));
  EXPECT_TRUE(dfa.matches("wordy"));
  EXPECT_FALSE(dfa.matches("wor"));
  EXPECT_FALSE(dfa.matches("wordyy"));
  // The state after "word" accepts and still has an edge on 'y'.
  const std::uint32_t after = dfa.walk(dfa.start(), "word").value_or(0);
  EXPECT_TRUE(dfa.is_accepting(after));
  EXPECT_EQ(dfa.row(after).size(), 1u);
}

TEST(RegexRoad, FailuresAndTheirErrors) {
  struct Case {
    std::string pattern;
    ErrorCode code;
    std::string_view message;
    bool has_limit;
  };
  const Case cases[] = {
      {"a(b", ErrorCode::Malformed, kRegexBuildFailedMessage, false},
      {R"(\1)", ErrorCode::Malformed, kRegexBuildFailedMessage, false},
      {"(?=a)b", ErrorCode::Malformed, kRegexBuildFailedMessage, false},
      // Size checked before expansion: refused at once, nothing huge allocated.
      {"a{4294967295}", ErrorCode::InternalLimitExceeded, kRegexBuildFailedMessage, false},
      // 2^15 + 1 live states plus the late-match states: fine at {13}, over the cap at {14},
      // where 65,537 states are reached from the start.
      {"(?:[ab]*a[ab]{14})", ErrorCode::InternalLimitExceeded,
       "reference DFA state count exceeds the materialization limit", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto got = from_regex(c.pattern);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, c.code);
    EXPECT_EQ(got.error().stage, Stage::L3);
    EXPECT_EQ(got.error().message, c.message);
    EXPECT_FALSE(got.error().pointer.has_value());
    EXPECT_FALSE(got.error().keyword.has_value());
    if (c.has_limit) {
      ASSERT_TRUE(got.error().limit.has_value());
      EXPECT_EQ(got.error().limit->kind, LimitKind::StateCount);
      EXPECT_EQ(got.error().limit->observed, 65537u);
      EXPECT_EQ(got.error().limit->maximum, 65536u);
      EXPECT_FALSE(got.error().observed.has_value());
    } else {
      EXPECT_FALSE(got.error().limit.has_value());
      // The engine's description, then ": " and its cause.
      ASSERT_TRUE(got.error().observed.has_value());
      EXPECT_NE(got.error().observed->find(": "), std::string::npos) << *got.error().observed;
    }
  }
  EXPECT_TRUE(from_regex("(?:[ab]*a[ab]{13})").has_value());
}

TEST(RegexRoad, ErrorMappingFollowsTheSizeLimitClass) {
  using regex::BuildError;
  using regex::ErrorKind;
  using regex::Phase;
  const BuildError syntax(ErrorKind::Syntax, Phase::Parse, "unclosed group", 3);
  const BuildError nfa(ErrorKind::NfaSizeLimit, Phase::CompileNfa, "nfa too large", 0, 16);
  EXPECT_EQ(regex_build_error(syntax).code, ErrorCode::Malformed);
  EXPECT_EQ(regex_build_error(nfa).code, ErrorCode::InternalLimitExceeded);
  EXPECT_EQ(regex_build_error(syntax).observed, syntax.to_string());
  EXPECT_EQ(fmt_engine_error(regex_build_error(nfa)),
            "[InternalLimitExceeded/L3] velquarix-regex failed to build the byte DFA");
  // Determinization that would take too many steps is refused as a size limit too.
  const BuildError work(ErrorKind::DeterminizeWorkLimit, Phase::Determinize, "", 0, 268435456);
  EXPECT_EQ(regex_build_error(work).code, ErrorCode::InternalLimitExceeded);
  EXPECT_EQ(regex_build_error(work).observed,
            "error determinizing the DFA: determinization would exceed its work limit of "
            "268435456 steps");
}

TEST(RegexRoad, PropertiesOfStringsAreMalformedAndNamed) {
  // Their members are sequences of code points; a class of single code points would silently
  // drop them (a flag, a skin-toned emoji), so the text is refused instead.
  for (const std::string_view name : {"RGI_Emoji", "RGI_Emoji_Flag_Sequence", "Basic_Emoji"}) {
    const std::string text = "x\\p{" + std::string(name) + "}";
    auto dfa = from_regex_unicode(text);
    ASSERT_FALSE(dfa) << text;
    EXPECT_EQ(dfa.error().code, ErrorCode::Malformed);
    EXPECT_EQ(dfa.error().stage, Stage::L3);
    EXPECT_EQ(dfa.error().observed, "error parsing the pattern: property of strings " +
                                        std::string(name) + " is not supported at byte offset 1");
  }
  // Code-point properties, the emoji ones among them, still build.
  const ByteDfa emoji = build_ok(R"(\p{Emoji}+)", /*unicode=*/true);
  EXPECT_TRUE(emoji.matches("\xf0\x9f\x91\x8d"));
  EXPECT_FALSE(emoji.matches("a"));
}

TEST(RegexRoad, SameTextGivesIdenticalRecords) {
  for (std::string_view text : {JSON_STRING_BODY_PATTERN, JSON_STRING_CHAR_PATTERN}) {
    const ByteDfa a = build_ok(text);
    const ByteDfa b = build_ok(text);
    EXPECT_EQ(a.state_count(), b.state_count());
    EXPECT_EQ(a.start(), b.start());
    EXPECT_EQ(a.class_map(), b.class_map());
    for (std::uint32_t s = 0; s < a.state_count(); ++s) {
      ASSERT_TRUE(std::ranges::equal(a.row(s), b.row(s)));
      EXPECT_EQ(a.is_accepting(s), b.is_accepting(s));
      EXPECT_EQ(a.completion_count(s), b.completion_count(s));
    }
  }
}

TEST(RegexRoad, BreadthFirstNumberingAndClassesBySmallestByte) {
  // "ab|c": start 1; after 'a' and after 'c' come next in breadth-first class order, and "ab"
  // ends in the same (accepting) state as "c".
  const ByteDfa dfa = build_ok("ab|c");
  EXPECT_EQ(dfa.start(), 1u);
  EXPECT_EQ(dfa.class_map()[0], 0u);
  EXPECT_EQ(dfa.step(1, 'a'), 2u);
  EXPECT_EQ(dfa.step(1, 'c'), 3u);
  EXPECT_EQ(dfa.step(2, 'b'), 3u);
  EXPECT_FALSE(dfa.is_accepting(2));
  EXPECT_TRUE(dfa.is_accepting(3));
  EXPECT_EQ(dfa.state_count(), 4u);
  for (int b = 1; b < 256; ++b) EXPECT_LE(dfa.class_map()[b - 1], dfa.class_map()[b]);
}

struct Table {
  std::string pattern;
  std::vector<std::string> accept;
  std::vector<std::string> reject;
};

TEST(RegexRoad, CompilerTextsAcceptAndReject) {
  const std::string ws = R"([\x20\x09\x0A\x0D]*)";
  const std::string number = R"(-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?)";
  const Table tables[] = {
      {std::string(JSON_STRING_BODY_PATTERN),
       {"", "abc", "\\\"", "\\u12aF", "\xc3\xa9", "\xf0\x9f\x98\x80", "\\ud800"},
       {"\"", "\\", "\\x", "\\u12g4", "\x1f", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}},
      {std::string(JSON_STRING_CHAR_PATTERN),
       {"a", "\\n", "\\u00e9", "\\ud83d\\ude00", "\xe2\x82\xac"},
       {"", "ab", "\\ud800", "\\udc00", "\\ud83d", "\""}},
      {ws, {"", " ", "\t\n\r ", "  \n"}, {"\v", "x", "\f"}},
      {number,
       {"0", "-0", "12", "1.5", "-3.25e+10", "1E5", "0.0"},
       {"", "01", "1.", ".5", "+1", "1e", "--1", "1.5.2"}},
      // integer ranges as the compiler writes them
      {"(?:(?:1(?:0[0-9]|1[0-9]|2[0-3])|[1-9][0-9]{1}|[5-9]))",
       {"5", "9", "10", "99", "100", "123"},
       {"4", "0", "124", "05", "1000", "-5"}},
      {"(?:-(?:[1-9]|[1-9][0-9]+)|0|(?:[1-9]|[1-9][0-9]+))",
       {"0", "-1", "7", "-9223372036854775808", "42"},
       {"-0", "00", "01", "-", ""}},
      {"(?:(?:1[0-9]|[2-8][0-9]|9[0-9]))", {"10", "55", "99"}, {"9", "100", "09"}},
  };
  for (const auto& t : tables) {
    SCOPED_TRACE(t.pattern);
    const ByteDfa dfa = build_ok(t.pattern);
    for (const auto& s : t.accept) EXPECT_TRUE(dfa.matches(s)) << s;
    for (const auto& s : t.reject) EXPECT_FALSE(dfa.matches(s)) << s;
  }
}

// The engine's own answer for a whole input: walk, then read the late match.
bool engine_matches(const regex::DenseDfa& d, std::string_view input) {
  auto s = *d.start_state();
  for (unsigned char ch : input) s = d.next_state(s, ch);
  return d.is_match(d.next_eoi_state(s));
}

std::string random_pattern(std::mt19937& rng, int depth) {
  std::uniform_int_distribution<int> pick(0, depth > 3 ? 3 : 8);
  switch (pick(rng)) {
    case 0:
      return "a";
    case 1:
      return "b";
    case 2:
      return "[ac]";
    case 3:
      return "";
    case 4:
      return random_pattern(rng, depth + 1) + random_pattern(rng, depth + 1);
    case 5:
      return "(?:" + random_pattern(rng, depth + 1) + "|" + random_pattern(rng, depth + 1) + ")";
    case 6:
      return "(?:" + random_pattern(rng, depth + 1) + ")*";
    case 7:
      return "(?:" + random_pattern(rng, depth + 1) + "){1,3}";
    default:
      return "(?:" + random_pattern(rng, depth + 1) + ")?";
  }
}

TEST(RegexRoad, MaterialisationKeepsTheEngineLanguage) {
  std::mt19937 rng(20261214);
  std::vector<std::string> inputs{""};
  for (std::size_t i = 0; i < inputs.size() && inputs.size() < 1 + 4 + 16 + 64 + 256; ++i) {
    if (inputs[i].size() == 4) continue;
    for (char c : {'a', 'b', 'c', 'd'}) inputs.push_back(inputs[i] + c);
  }
  for (int round = 0; round < 300; ++round) {
    const std::string pattern = random_pattern(rng, 0);
    SCOPED_TRACE(pattern);
    auto engine = regex::build_dense_dfa(pattern);
    ASSERT_TRUE(engine.has_value());
    auto dfa = materialize_dense_dfa(*engine);
    ASSERT_TRUE(dfa.has_value());
    for (const auto& s : inputs) ASSERT_EQ(dfa->matches(s), engine_matches(*engine, s)) << s;
    // Every kept state other than the dead one can still reach acceptance.
    for (std::uint32_t st = 1; st < dfa->state_count(); ++st)
      EXPECT_GT(dfa->completion_count(st), 0u);
  }
}

TEST(RegexRoad, PermitIsChargedAndReturned) {
  ASSERT_TRUE(from_regex("abc").has_value());
  const GateStats stats = automaton_build_gate_stats();
  EXPECT_EQ(stats.active_bytes, 0u);
  EXPECT_EQ(stats.peak_bytes, kRegexPermitBytes);
}

TEST(RegexRoad, RefusedPermitIsReturnedUnchanged) {
  // A gate whose budget is below one regex build refuses at once. The gate takes its policy only
  // before its first use, so this needs a process of its own (ctest runs every test alone); in a
  // run of the whole binary an earlier test has already installed the defaults.
  const GateConfigOutcome outcome = configure_automaton_build_gate(1, kRegexPermitBytes - 1);
  if (outcome == GateConfigOutcome::GateAlreadyInitialized) {
    GTEST_SKIP() << "the automaton-build gate was already in use in this process";
  }
  ASSERT_EQ(outcome, GateConfigOutcome::Installed);
  auto got = from_regex("abc");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, ErrorCode::InternalLimitExceeded);
  EXPECT_EQ(got.error().stage, Stage::L3);
  EXPECT_EQ(got.error().message,
            "estimated transient memory exceeds the configured build-memory budget");
}

}  // namespace
}  // namespace velquarix
