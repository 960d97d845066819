// The ECMA-262 translator: golden translations, refusals with their exact texts, the budget at
// its bounds, and the rows of the faults this translator mends.

#include "core/frontend/pattern/ecma_translate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace velquarix {
namespace {

constexpr std::string_view kDot = R"([^\n\r\x{2028}\x{2029}])";
constexpr std::string_view kSpace =
    R"([\x09-\x0D\x20\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}\x{FEFF}])";

struct Translation {
  std::string_view pattern;
  std::string want;
};

void expect_subset_refusal(const Result<std::string>& got, std::string_view observed) {
  ASSERT_FALSE(got.has_value()) << *got;
  EXPECT_EQ(got.error(), ecma_subset_error(observed));
  EXPECT_EQ(got.error().code, ErrorCode::Unsupported);
  EXPECT_EQ(got.error().stage, Stage::L2);
  EXPECT_EQ(got.error().message, "unsupported ECMA regex subset");
  EXPECT_EQ(got.error().observed, std::string(observed));
  EXPECT_FALSE(got.error().pointer || got.error().keyword || got.error().limit);
}

TEST(EcmaTranslate, BodyTranslations) {
  const Translation cases[] = {
      {"abc", "abc"},
      {"a.b", "a" + std::string(kDot) + "b"},
      {"[a.b]", "[a.b]"},
      {R"([\s\S])", "(?s:.)"},
      {R"(x[\s\S]*y)", "x(?s:.)*y"},
      {R"([^\s])", "[^" + std::string(kEcmaWhitespaceList) + "]"},
      {R"(\s)", std::string(kSpace)},
      {R"(\S)", "[^" + std::string(kSpace.substr(1))},
      {R"(\d+)", "[0-9]+"},
      {R"(\D)", "[^0-9]"},
      {R"(\w\W)", "[0-9A-Z_a-z][^0-9A-Z_a-z]"},
      {R"([\d_])", "[0-9_]"},
      {R"([\w])", "[0-9A-Z_a-z]"},
      {R"([\-])", R"([\-])"},
      {R"(\/\.)", R"(\/\.)"},
      {R"(\$\(\)\*\+\?\[\\\]\^\{\|\})", R"(\$\(\)\*\+\?\[\\\]\^\{\|\})"},
      {R"(\f\n\r\t\v\x41\u0041\u{1F600})", R"(\f\n\r\t\v\x41\u0041\u{1F600})"},
      {R"(\p{L}\P{Lu})", R"(\p{L}\P{Lu})"},
      {"é+", "é+"},
      {"😀{2}", "😀{2}"},
      {"^a$", "^a$"},
      {"a|b", "a|b"},
      {"", ""},
      // Inside a class every other ASCII escape passes unchanged; the engine judges it.
      {R"([\c\0\B])", R"([\c\0\B])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto got = translate_ecma_regex_body(c.pattern);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(EcmaTranslate, MendedFormerFaults) {
  const Translation cases[] = {
      // former fault: "[\b]" passed unchanged, and the engine refuses "\b" in a class.
      {R"([\b])", R"([\x08])"},
      {R"([a\bc])", R"([a\x08c])"},
      // former fault: "[" inside a class opened a nested class for the engine.
      {"[[]", R"([\[])"},
      {"[a[b]", R"([a\[b])"},
      // former fault: "[]" reached the engine, which reads "]" right after "[" as a member.
      {"a[]", R"(a[^\x{0}-\x{10FFFF}])"},
      {"[]b", R"([^\x{0}-\x{10FFFF}]b)"},
      // former fault: "[^]" likewise; ECMA-262 reads any character.
      {"[^]", "(?s:.)"},
      {"a[^]*", "a(?s:.)*"},
      // former fault: each half of a surrogate pair reached the engine as a lone surrogate.
      {R"(\uD83D\uDE00)", R"(\x{1F600})"},
      {R"(\ud83d\ude00+)", R"(\x{1F600}+)"},
      {R"([\uD83D\uDE00-\uD83D\uDE4F])", R"([\x{1F600}-\x{1F64F}])"},
      {R"(\uDBFF\uDFFF)", R"(\x{10FFFF})"},
      {R"(\uD800\uDC00)", R"(\x{10000})"},
      // A lone or reversed surrogate stays; the engine refuses it.
      {R"(\uD83D)", R"(\uD83D)"},
      {R"(\uDE00\uD83D)", R"(\uDE00\uD83D)"},
      {R"(\uD83Dx\uDE00)", R"(\uD83Dx\uDE00)"},
      {R"(\uD83D\u0041)", R"(\uD83D\u0041)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto got = translate_ecma_regex_body(c.pattern);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(EcmaTranslate, Refusals) {
  const struct {
    std::string_view pattern;
    std::string_view observed;
  } cases[] = {
      {"abc\\", "trailing regex escape"},
      {"[a\\", "trailing regex escape"},
      {"\\é", "non-ASCII identity escape"},
      {"[\\é]", "non-ASCII identity escape"},
      {"[\\D]", "negated shorthand inside a class"},
      {"[\\W]", "negated shorthand inside a class"},
      {"[a\\S]", "negated shorthand inside a class"},
      {"\\bword", "word-boundary assertion"},
      {"\\-", "identity escape under Unicode pattern semantics"},
      {"\\B", "identity escape under Unicode pattern semantics"},
      {"\\c", "identity escape under Unicode pattern semantics"},
      {"\\k", "identity escape under Unicode pattern semantics"},
      {"\\0", "identity escape under Unicode pattern semantics"},
      {"\\1", "identity escape under Unicode pattern semantics"},
      {"\\a", "identity escape under Unicode pattern semantics"},
      {"\\!", "identity escape under Unicode pattern semantics"},
      {"\\ ", "identity escape under Unicode pattern semantics"},
      // former fault: the engine reads "\a" in a class as BEL, ECMA-262 refuses it.
      {"[\\a]", "identity escape under Unicode pattern semantics"},
      // The first refusal ends the translation.
      {"\\b\\é", "word-boundary assertion"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    expect_subset_refusal(translate_ecma_regex_body(c.pattern), c.observed);
  }
}

TEST(EcmaTranslate, AnchoredForm) {
  const struct {
    std::string_view pattern;
    bool no_tail;
    std::string want;
  } cases[] = {
      {"abc", false, "(?:abc)(?s:.)*"},
      {"abc", true, "(?:abc)"},
      {"^abc$", false, "(?:abc)"},
      {R"(^abc\$)", false, R"((?:abc\$)(?s:.)*)"},
      {R"(^abc\\$)", false, R"((?:abc\\))"},
      {R"(^abc\\\$)", false, R"((?:abc\\\$)(?s:.)*)"},
      {"^", false, "(?:)(?s:.)*"},
      {"^$", false, "(?:)"},
      {"$", false, "(?:)"},
      {"", false, "(?:)(?s:.)*"},
      {"", true, "(?:)"},
      {"^^a$$", false, "(?:^a$)"},
      {"^a.", false, "(?:a" + std::string(kDot) + ")(?s:.)*"},
      {"(a|b)$", false, "(?:(a|b))"},
      {"[|]$", false, "(?:[|])"},
      // former fault: with a top-level "|" the final "$" anchors the last alternative only; it
      // was dropped and anchored every alternative.
      {"a|b$", false, "(?:a|b$)(?s:.)*"},
      {"^a|b$", false, "(?:a|b$)(?s:.)*"},
      {"a|b$", true, "(?:a|b$)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto got = translate_ecma_pattern(c.pattern, c.no_tail);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.want);
  }
  expect_subset_refusal(translate_ecma_pattern("^\\b$", false), "word-boundary assertion");
}

TEST(EcmaTranslate, SearchForm) {
  const Translation cases[] = {
      {"abc", "(?s:.)*?(?:abc)(?s:.)*"},
      {"^abc$", "(?s:.)*?(?:^abc$)(?s:.)*"},
      {"", "(?s:.)*?(?:)(?s:.)*"},
      {"a|^b", "(?s:.)*?(?:a|^b)(?s:.)*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto got = translate_ecma_body(c.pattern);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.want);
  }
  expect_subset_refusal(translate_ecma_body("\\bx"), "word-boundary assertion");
}

void expect_budget_error(const Result<void>& got, LimitKind kind, std::uint64_t observed,
                         std::uint64_t maximum) {
  ASSERT_FALSE(got.has_value());
  const EngineError& e = got.error();
  EXPECT_EQ(e.code, ErrorCode::InternalLimitExceeded);
  EXPECT_EQ(e.stage, Stage::L2);
  EXPECT_EQ(e.message, "ECMA regex pattern exceeds a layered compilation budget");
  EXPECT_FALSE(e.observed || e.pointer || e.keyword);
  ASSERT_TRUE(e.limit);
  EXPECT_EQ(*e.limit, (LimitInfo{observed, kind, maximum}));
}

TEST(EcmaTranslate, BudgetBounds) {
  // Weight 1 + one per letter: 262,143 letters weigh exactly the maximum.
  const std::string letters(262'143, 'a');
  EXPECT_TRUE(check_ecma_pattern_budget(letters).has_value());
  EXPECT_TRUE(translate_ecma_body(letters).has_value());
  expect_budget_error(check_ecma_pattern_budget(letters + "a"), LimitKind::PatternHirNodes, 262'145,
                      262'144);
  auto body = translate_ecma_body(letters + "a");
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().limit->kind, LimitKind::PatternHirNodes);

  // Each of the ten operator characters weighs two.
  for (const char c : std::string_view("()*+?[]{|}")) {
    SCOPED_TRACE(c);
    std::string text(262'141, 'a');
    text.push_back(c);  // 1 + 262,141 + 2 = 262,144
    EXPECT_TRUE(check_ecma_pattern_budget(text).has_value());
    text.push_back('a');
    expect_budget_error(check_ecma_pattern_budget(text), LimitKind::PatternHirNodes, 262'145,
                        262'144);
  }
  // Characters, not bytes: 131,072 two-byte letters weigh 131,073.
  std::string wide;
  for (int i = 0; i < 131'072; ++i) wide += "é";
  EXPECT_TRUE(check_ecma_pattern_budget(wide).has_value());
  // Backslash, ".", "^", "$" and non-ASCII characters weigh one.
  std::string ones;
  for (int i = 0; i < 262'143 / 5; ++i) ones += "\\.^$é";
  ones.append(262'143 - 5 * (262'143 / 5), 'a');
  EXPECT_TRUE(check_ecma_pattern_budget(ones).has_value());
  expect_budget_error(check_ecma_pattern_budget(ones + "."), LimitKind::PatternHirNodes, 262'145,
                      262'144);

  // The byte bound comes first: 1,048,577 bytes fail on bytes, not on weight.
  const std::string long_text(1'048'577, 'a');
  expect_budget_error(check_ecma_pattern_budget(long_text), LimitKind::PatternInputBytes, 1'048'577,
                      1'048'576);
  // 1,048,576 bytes of four-byte characters: 262,144 characters, weight 262,145.
  std::string astral;
  for (int i = 0; i < 262'144; ++i) astral += "😀";
  ASSERT_EQ(astral.size(), 1'048'576u);
  expect_budget_error(check_ecma_pattern_budget(astral), LimitKind::PatternHirNodes, 262'145,
                      262'144);
  astral.resize(astral.size() - 4);
  EXPECT_TRUE(check_ecma_pattern_budget(astral).has_value());
}

TEST(EcmaTranslate, SubsetErrorShape) {
  const EngineError e = ecma_subset_error("word-boundary assertion");
  EXPECT_EQ(e.code, ErrorCode::Unsupported);
  EXPECT_EQ(e.stage, Stage::L2);
  EXPECT_EQ(e.message, "unsupported ECMA regex subset");
  EXPECT_EQ(e.observed, "word-boundary assertion");
  EXPECT_FALSE(e.pointer || e.keyword || e.limit);
}

}  // namespace
}  // namespace velquarix
