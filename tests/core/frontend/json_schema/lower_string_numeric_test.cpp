// Golden tables of the string, integer and number branches: each schema beside the dump of its IR
// in node order, or beside its exact error.

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/frontend/json_schema/lower_schema.hpp"
#include "core/frontend/json_schema/lower_typed_keywords.hpp"
#include "core/frontend/json_schema/lowering_context.hpp"
#include "core/ir/decimal.hpp"
#include "core/ir/finish_ir.hpp"
#include "tests/core/frontend/json_schema/ir_dump.hpp"
#include "tests/core/frontend/json_schema/lowering_test_support.hpp"

namespace velquarix {
namespace {

using lowering_test::dump_ir;
using lowering_test::parse;

// How a case is lowered: the two switches the typed keywords read.
struct Mode {
  bool format_assertion = false;
  bool validation_vocabulary = true;
};
constexpr Mode kPlain{};
constexpr Mode kAssert{true, true};
constexpr Mode kNoValidation{false, false};

// Lowered like the local driver does, with the validation vocabulary switch set by hand (the
// driver takes it from the dialect).
Result<std::shared_ptr<const SchemaIR>> lower(std::string_view text, Mode mode) {
  LoweringOptions options;
  options.format_assertion = mode.format_assertion;
  return lowering_test::lower_in_context(text, options, mode.validation_vocabulary);
}

struct GoldenCase {
  std::string_view schema;
  std::string_view dump;
  Mode mode = kPlain;
};

void expect_goldens(std::span<const GoldenCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    auto ir = lower(c.schema, c.mode);
    ASSERT_TRUE(ir.has_value()) << ir.error().message;
    EXPECT_EQ(dump_ir(**ir), c.dump);
  }
}

struct ErrorCase {
  std::string_view schema;
  ErrorCode code;
  Stage stage;
  std::string_view message;
  std::optional<std::string_view> pointer;
  std::optional<std::string_view> keyword;
  std::optional<std::string_view> observed = std::nullopt;
  Mode mode = kPlain;
};

void expect_errors(std::span<const ErrorCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    auto ir = lower(c.schema, c.mode);
    ASSERT_FALSE(ir.has_value()) << dump_ir(**ir);
    lowering_test::expect_error_fields(ir.error(), c.code, c.stage, c.message, c.pointer, c.keyword,
                                       c.observed);
    EXPECT_FALSE(ir.error().limit.has_value());
  }
}

// ---- strings ----------------------------------------------------------------------------------

#define VQ_DATE_BODY                                                                              \
  "String(body \"(?:(?:[0-9]{2}(?:0[48]|[2468][048]|[13579][26])|(?:[02468][048]|[13579][26])00)" \
  "-02-29)|(?:[0-9]{4}-(?:(?:0[13578]|1[02])-(?:0[1-9]|[12][0-9]|3[01])|(?:0[469]|11)-(?:0[1-9]|" \
  "[12][0-9]|30)|02-(?:0[1-9]|1[0-9]|2[0-8])))\")"
#define VQ_PATTERN_BODY(p) "String(body \"(?s:.)*?(?:" p ")(?s:.)*\")"

TEST(LowerStringKeywords, Golden) {
  const GoldenCase cases[] = {
      {R"({"type":"string"})", "#0 String(any); root #0"},
      // A format adds nothing without assertion, nor with it for a name it does not assert.
      {R"({"type":"string","format":"date"})", "#0 String(any); root #0"},
      {R"({"type":"string","format":"hostname"})", "#0 String(any); root #0", kAssert},
      // former fault: a minimum above the maximum was left to the IR validator, which refused
      // the whole schema; no string satisfies the pair, so the branch is Never at once.
      {R"({"type":"string","minLength":5,"maxLength":2,"pattern":"a"})", "#0 Never; root #0"},
      {R"({"type":"string","minLength":2,"maxLength":2})", "#0 String(char min=2 max=2); root #0"},
      {R"({"type":"string","format":"Date"})", "#0 String(any); root #0", kAssert},
      {R"({"type":"string","format":"ipv6"})", "#0 String(any); root #0"},
      {R"({"type":"string","format":"date"})", "#0 " VQ_DATE_BODY "; root #0", kAssert},
      // A later duplicate is never read.
      {R"({"type":"string","format":"date","format":5})", "#0 String(any); root #0"},
      {R"({"type":"string","format":"ipv6"})",
       "#0 Unsupported(\"format\" FormatUnsupported); root #0 | diag #0 \"format\" at \"/format\" "
       "FormatUnsupported",
       kAssert},
      // The branch goes on past a format diagnostic.
      {R"({"type":"string","format":"duration","maxLength":2})",
       "#0 Unsupported(\"format\" FormatUnsupported); #1 String(char max=2); "
       "#2 Intersection(#0,#1); root #2 | diag #0 \"format\" at \"/format\" FormatUnsupported",
       kAssert},
      // Lengths: 0 is a bound; a minimum beyond 32 bits is unsatisfiable, a maximum no bound.
      {R"({"type":"string","minLength":0})", "#0 String(char min=0); root #0"},
      {R"({"type":"string","minLength":3.0})", "#0 String(char min=3); root #0"},
      {R"({"type":"string","minLength":30e-1,"maxLength":4294967295})",
       "#0 String(char min=3 max=4294967295); root #0"},
      {R"({"type":"string","minLength":4294967296})", "#0 Never; root #0"},
      {R"({"type":"string","minLength":4294967296,"maxLength":"x","pattern":5})",
       "#0 Never; root #0"},
      {R"({"type":"string","maxLength":4294967296})", "#0 String(any); root #0"},
      // Zero in any notation is the count 0, not a count too large.
      {R"({"type":"string","minLength":0e1001})", "#0 String(char min=0); root #0"},
      {R"({"type":"string","minLength":-0.0e-7,"maxLength":0E+99999999999999999999})",
       "#0 String(char min=0 max=0); root #0"},
      // Parts in order: format, pattern, length.
      {R"({"type":"string","pattern":"^2","format":"date"})",
       "#0 " VQ_DATE_BODY "; #1 " VQ_PATTERN_BODY("^2") "; #2 Intersection(#0,#1); root #2",
       kAssert},
      {R"({"type":"string","format":"date","pattern":"^2"})",
       "#0 String(any); #1 " VQ_PATTERN_BODY("^2") "; #2 Intersection(#0,#1); root #2"},
      {R"({"type":"string","maxLength":8,"format":"uuid","minLength":1})",
       "#0 String(body \"[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-"
       "[0-9a-fA-F]{12}\"); #1 String(char min=1 max=8); #2 Intersection(#0,#1); root #2",
       kAssert},
      {R"({"type":"string","pattern":"a.c"})",
       "#0 " VQ_PATTERN_BODY("a[^\\\\n\\\\r\\\\x{2028}\\\\x{2029}]c") "; root #0"},
      // Patterns the engine cannot take: the diagnostic ends the branch, lengths leave no trace.
      {R"({"type":"string","minLength":2,"pattern":"(a)\\1"})",
       "#0 Unsupported(\"pattern\" RegexBackreferenceUnsupported); root #0 | diag #0 \"pattern\" "
       "at \"/pattern\" RegexBackreferenceUnsupported"},
      {R"({"type":"string","minLength":2,"pattern":"(?<n>a)\\k<n>"})",
       "#0 Unsupported(\"pattern\" RegexBackreferenceUnsupported); root #0 | diag #0 \"pattern\" "
       "at \"/pattern\" RegexBackreferenceUnsupported"},
      {R"({"type":"string","minLength":2,"pattern":"(?<=a)b"})",
       "#0 Unsupported(\"pattern\" RegexAssertionUnsupported); root #0 | diag #0 \"pattern\" at "
       "\"/pattern\" RegexAssertionUnsupported"},
      {R"j({"type":"string","maxLength":2,"pattern":"a(?=b)"})j",
       "#0 Unsupported(\"pattern\" RegexAssertionUnsupported); root #0 | diag #0 \"pattern\" at "
       "\"/pattern\" RegexAssertionUnsupported"},
      {R"j({"type":"string","minLength":1,"pattern":"(?i:a)"})j",
       "#0 Unsupported(\"pattern\" InvalidPattern); root #0 | diag #0 \"pattern\" at \"/pattern\" "
       "InvalidPattern"},
      // With a format part before it, the diagnostic joins it.
      {R"({"type":"string","format":"ipv4","pattern":"(?<!a)b","minLength":9})",
       "#0 String(body \"(?:25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])(?:\\\\.(?:25[0-5]|"
       "2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])){3}\"); "
       "#1 Unsupported(\"pattern\" RegexAssertionUnsupported); #2 Intersection(#0,#1); root #2 "
       "| diag #1 \"pattern\" at \"/pattern\" RegexAssertionUnsupported",
       kAssert},
      // Leading look-aheads: the body and each assertion converted, intersected.
      {R"({"type":"string","pattern":"^(?=.*[0-9])[a-z0-9]+$"})",
       "#0 String(body \"(?:[a-z0-9]+)\"); #1 String(body \"(?:[^\\\\n\\\\r\\\\x{2028}\\\\x{2029}]*"
       "[0-9])(?s:.)*\"); #2 Intersection(#0,#1); root #2"},
      {R"({"type":"string","pattern":"^(?!x)a","minLength":2})",
       "#0 String(body \"(?:a)(?s:.)*\"); #1 String(body \"(?:x)(?s:.)*\"); #2 Not(#1); "
       "#3 Intersection(#0,#2); #4 String(char min=2); #5 Intersection(#3,#4); root #5"},
      // Several type names: each string branch is lowered on its own and shares nodes.
      {R"({"type":["string","null"],"minLength":1})",
       "#0 String(char min=1); #1 Null; #2 Union(#0,#1); root #2"},
      {R"({"type":"date"})",
       "#0 Unsupported(\"type\" UnsupportedKeyword); root #0 | diag #0 \"type\" at \"/type\" "
       "UnsupportedKeyword"},
      // The string keywords are not gated by the validation vocabulary.
      {R"({"minLength":1,"type":"x"})",
       "#0 OpenObject(add=absent); #1 Null; #2 Boolean; #3 String(char min=1); #4 Number; "
       "#5 Array; #6 Union(#1,#2,#3,#4,#5,#0); root #6",
       kNoValidation},
  };
  expect_goldens(cases);
}

TEST(LowerStringKeywords, Errors) {
  const ErrorCase cases[] = {
      {R"({"type":"string","minLength":-1})", ErrorCode::Malformed, Stage::L1,
       "count must be non-negative", "/minLength", "minLength"},
      {R"({"type":"string","minLength":"3"})", ErrorCode::Malformed, Stage::L1,
       "count must be a number", "/minLength", "minLength"},
      {R"({"type":"string","maxLength":2.5})", ErrorCode::Malformed, Stage::L1,
       "count must be an integer", "/maxLength", "maxLength"},
      {R"({"type":"string","maxLength":null})", ErrorCode::Malformed, Stage::L1,
       "count must be a number", "/maxLength", "maxLength"},
      {R"({"type":"string","format":5})", ErrorCode::Malformed, Stage::L1,
       "format must be a string", "/format", "format"},
      {R"({"type":"string","pattern":["a"]})", ErrorCode::Malformed, Stage::L1,
       "pattern must be a string", "/pattern", "pattern"},
      // A malformed pattern is an error of the pattern check itself, without a pointer.
      {R"({"type":"string","pattern":"(a"})", ErrorCode::Malformed, Stage::L2,
       "malformed regex syntax", std::nullopt, std::nullopt, "unclosed parenthesis"},
      {R"j({"type":"string","pattern":"(?s:a)"})j", ErrorCode::Malformed, Stage::L1,
       "pattern analysis disagrees with validation", "/pattern", "pattern"},
      // Converter refusals point at the keyword, on both roads.
      {R"({"type":"string","pattern":"\\bword"})", ErrorCode::Unsupported, Stage::L2,
       "unsupported ECMA regex subset", "/pattern", "pattern", "word-boundary assertion"},
      {R"({"anyOf":[{"type":"string","pattern":"^(?=a\\b)a"}]})", ErrorCode::Unsupported, Stage::L2,
       "unsupported ECMA regex subset", "/anyOf/0/pattern", "pattern", "word-boundary assertion"},
      {R"({"type":"string","pattern":"^(?=a)a\\b"})", ErrorCode::Unsupported, Stage::L2,
       "unsupported ECMA regex subset", "/pattern", "pattern", "word-boundary assertion"},
  };
  expect_errors(cases);
}

// The converter's budget error keeps its limit and gains the keyword's pointer.
TEST(LowerStringKeywords, PatternOverTheConverterBudget) {
  const std::string schema = R"({"items":true,"anyOf":[{"type":"string","pattern":")" +
                             std::string(1048577, 'a') + "\"}]}";
  auto ir = lower(schema, kPlain);
  ASSERT_FALSE(ir.has_value());
  const EngineError& e = ir.error();
  EXPECT_EQ(e.code, ErrorCode::InternalLimitExceeded);
  EXPECT_EQ(e.stage, Stage::L2);
  EXPECT_EQ(e.message, "ECMA regex pattern exceeds a layered compilation budget");
  EXPECT_EQ(e.pointer, std::optional<std::string>("/anyOf/0/pattern"));
  EXPECT_EQ(e.keyword, std::optional<std::string>("pattern"));
  ASSERT_TRUE(e.limit.has_value());
  EXPECT_EQ(e.limit->kind, LimitKind::PatternInputBytes);
  EXPECT_EQ(e.limit->observed, 1048577u);
  EXPECT_EQ(e.limit->maximum, 1048576u);
}

// The length bounds are read before "format" and "pattern": their errors win.
TEST(LowerStringKeywords, KeywordOrder) {
  const ErrorCase cases[] = {
      {R"({"type":"string","pattern":5,"format":5,"maxLength":-1})", ErrorCode::Malformed,
       Stage::L1, "count must be non-negative", "/maxLength", "maxLength"},
      {R"({"type":"string","pattern":5,"format":5})", ErrorCode::Malformed, Stage::L1,
       "format must be a string", "/format", "format"},
  };
  expect_errors(cases);
}

// ---- numbers ----------------------------------------------------------------------------------

TEST(LowerNumericKeywords, IntegerGolden) {
  const GoldenCase cases[] = {
      {R"({"type":"integer"})", "#0 Integer; root #0"},
      {R"({"type":"integer","minimum":1,"exclusiveMaximum":10})",
       "#0 Integer(min=1 max=9); root #0"},
      {R"({"type":"integer","minimum":2.0,"multipleOf":1e2})",
       "#0 Integer(min=2 mult=100); root #0"},
      // A part that is not a 64-bit integer keeps every part as read.
      {R"({"type":"integer","minimum":1.5,"maximum":7})", "#0 Number(int min=1.5 max=7); root #0"},
      {R"({"type":"integer","minimum":1,"multipleOf":0.5})",
       "#0 Number(int min=1 mult=0.5); root #0"},
      {R"({"type":"integer","multipleOf":2.50})", "#0 Number(int mult=2.5); root #0"},
      // The edges of the signed 64-bit range, inclusive and after the exclusive step.
      {R"({"type":"integer","maximum":9223372036854775807})",
       "#0 Integer(max=9223372036854775807); root #0"},
      {R"({"type":"integer","maximum":9223372036854775808})",
       "#0 Number(int max=9223372036854775808); root #0"},
      {R"({"type":"integer","exclusiveMaximum":9223372036854775808})",
       "#0 Integer(max=9223372036854775807); root #0"},
      {R"({"type":"integer","minimum":-9223372036854775808})",
       "#0 Integer(min=-9223372036854775808); root #0"},
      {R"({"type":"integer","minimum":-9223372036854775809})",
       "#0 Number(int min=-9223372036854775809); root #0"},
      {R"({"type":"integer","exclusiveMinimum":-9223372036854775809})",
       "#0 Integer(min=-9223372036854775808); root #0"},
      {R"({"type":"integer","exclusiveMinimum":9223372036854775807})",
       "#0 Number(int min>9223372036854775807); root #0"},
      // The exclusive step on the largest 39-digit mantissa is a checked add.
      {R"({"type":"integer","exclusiveMinimum":170141183460469231731687303715884105727})",
       "#0 Number(int min>170141183460469231731687303715884105727); root #0"},
      {R"({"type":"integer","exclusiveMaximum":-170141183460469231731687303715884105727})",
       "#0 Number(int max<-170141183460469231731687303715884105727); root #0"},
      // Empty ranges give Never; one value between exclusive bounds one apart does not exist.
      {R"({"type":"integer","exclusiveMinimum":5,"exclusiveMaximum":6})", "#0 Never; root #0"},
      {R"({"type":"integer","exclusiveMinimum":5,"maximum":5})", "#0 Never; root #0"},
      {R"({"type":"integer","minimum":6,"maximum":5})", "#0 Never; root #0"},
      {R"({"type":"integer","minimum":5.5,"maximum":5.7})",
       "#0 Number(int min=5.5 max=5.7); root #0"},
      {R"({"type":"integer","minimum":5,"maximum":5})", "#0 Integer(min=5 max=5); root #0"},
      // Both keys of a side: the tighter wins, a tie goes to the exclusive one.
      {R"({"type":"integer","minimum":3,"exclusiveMinimum":3})", "#0 Integer(min=4); root #0"},
      {R"({"type":"integer","minimum":4,"exclusiveMinimum":3})", "#0 Integer(min=4); root #0"},
      {R"({"type":"integer","exclusiveMinimum":2,"minimum":2.5})",
       "#0 Number(int min=2.5); root #0"},
      {R"({"type":"integer","maximum":3,"exclusiveMaximum":3})", "#0 Integer(max=2); root #0"},
      {R"({"type":"integer","maximum":2,"exclusiveMaximum":3})", "#0 Integer(max=2); root #0"},
      // Diagnostics end the branch: bounds before it, "multipleOf" and digit counts are gone.
      {R"({"type":"integer","minimum":1e400,"maximum":5,"multipleOf":0})",
       "#0 Unsupported(\"minimum\" NumberBoundUnsupported); root #0 | diag #0 \"minimum\" at "
       "\"/minimum\" NumberBoundUnsupported"},
      {R"({"type":"integer","minimum":1,"multipleOf":1e400,"maxDigits":3})",
       "#0 NumberLexeme(\"-?(?:0|[1-9][0-9]{0,2})\"); "
       "#1 Unsupported(\"multipleOf\" NumericRangeUnsupported); root #1 | diag #1 \"multipleOf\" "
       "at \"/multipleOf\" NumericRangeUnsupported"},
      {R"({"type":"integer","multipleOf":18446744073709551615})",
       "#0 Integer(mult=18446744073709551615); root #0"},
      {R"({"type":"integer","multipleOf":18446744073709551616})",
       "#0 Unsupported(\"multipleOf\" NumericRangeUnsupported); root #0 | diag #0 \"multipleOf\" "
       "at \"/multipleOf\" NumericRangeUnsupported"},
      // Digit counts.
      {R"({"type":"integer","maxDigits":3})",
       "#0 NumberLexeme(\"-?(?:0|[1-9][0-9]{0,2})\"); #1 Integer; #2 Intersection(#1,#0); root #2"},
      {R"({"type":"integer","minDigits":2})",
       "#0 NumberLexeme(\"-?(?:[1-9][0-9]{1,})\"); #1 Integer; #2 Intersection(#1,#0); root #2"},
      {R"({"type":"integer","minDigits":4,"maxDigits":4,"minimum":0})",
       "#0 NumberLexeme(\"-?(?:[1-9][0-9]{3})\"); #1 Integer(min=0); #2 Intersection(#1,#0); "
       "root #2"},
      {R"({"type":"integer","minDigits":0,"maxDigits":1})",
       "#0 NumberLexeme(\"-?(?:0|[1-9][0-9]{0})\"); #1 Integer; #2 Intersection(#1,#0); root #2"},
      {R"({"type":"integer","minDigitsFraction":1,"minDigitsInteger":3})", "#0 Integer; root #0"},
      {R"({"type":"integer","minDigits":3,"minimum":1.5})",
       "#0 NumberLexeme(\"-?(?:[1-9][0-9]{2,})\"); #1 Number(int min=1.5); "
       "#2 Intersection(#1,#0); root #2"},
      // Without the validation vocabulary neither "type" nor a numeric keyword is read, not even a
      // bad value: the number branch of the untyped union is unconstrained.
      {R"({"type":"integer","minimum":"x","maxDigits":0,"multipleOf":-1})",
       "#0 OpenObject(add=absent); #1 Null; #2 Boolean; #3 String(any); #4 Number; #5 Array; "
       "#6 Union(#1,#2,#3,#4,#5,#0); root #6",
       kNoValidation},
  };
  expect_goldens(cases);
}

TEST(LowerNumericKeywords, NumberGolden) {
  const GoldenCase cases[] = {
      {R"({"type":"number"})", "#0 Number; root #0"},
      {R"({"type":"number","minimum":-1.5,"exclusiveMaximum":2,"multipleOf":0.25})",
       "#0 Number(min=-1.5 max<2 mult=0.25); root #0"},
      {R"({"type":"number","minimum":5,"maximum":5})", "#0 Number(min=5 max=5); root #0"},
      // former fault: an empty range was a Malformed error; like the integer branch it is Never.
      {R"({"type":"number","exclusiveMinimum":5,"maximum":5})", "#0 Never; root #0"},
      {R"({"type":"number","minimum":2,"maximum":1.99})", "#0 Never; root #0"},
      {R"({"type":"number","minimum":3,"exclusiveMinimum":3})", "#0 Number(min>3); root #0"},
      {R"({"type":"number","minimum":4,"exclusiveMinimum":3})", "#0 Number(min=4); root #0"},
      {R"({"type":"number","exclusiveMaximum":1,"maximum":1.0})", "#0 Number(max<1); root #0"},
      // Exact decimals: trailing and leading zeros are not significant.
      {R"({"type":"number","multipleOf":2.50,"minimum":1e2})",
       "#0 Number(min=100 mult=2.5); root #0"},
      {R"({"type":"number","multipleOf":1e-20})",
       "#0 Number(mult=0.00000000000000000001); root #0"},
      {R"({"type":"number","multipleOf":5000e-3})", "#0 Number(mult=5); root #0"},
      {R"({"type":"number","multipleOf":1e-4294967296})",
       "#0 Unsupported(\"multipleOf\" NumericRangeUnsupported); root #0 | diag #0 \"multipleOf\" "
       "at \"/multipleOf\" NumericRangeUnsupported"},
      {R"({"type":"number","multipleOf":1e400,"minimum":"x"})",
       "#0 Unsupported(\"multipleOf\" NumericRangeUnsupported); root #0 | diag #0 \"multipleOf\" "
       "at \"/multipleOf\" NumericRangeUnsupported"},
      {R"({"type":"number","maximum":1234567890123456789012345678901234567890})",
       "#0 Unsupported(\"maximum\" NumberBoundUnsupported); root #0 | diag #0 \"maximum\" at "
       "\"/maximum\" NumberBoundUnsupported"},
      // Digit counts of a number; the integer keys belong to the other branch.
      {R"({"type":"number","maxDigitsFraction":2})",
       "#0 NumberLexeme(\"-?(?:0|[1-9][0-9]{0,})(?:\\\\.[0-9]{1,2})?(?:[eE][+-]?[0-9]{1,})?\"); "
       "#1 Number; #2 Intersection(#1,#0); root #2"},
      {R"({"type":"number","minDigitsInteger":2,"maxDigitsInteger":5,"minDigitsExponent":1,)"
       R"("maxDigitsExponent":1,"minimum":0})",
       "#0 NumberLexeme(\"-?(?:[1-9][0-9]{1,4})(?:\\\\.[0-9]{1,})?(?:[eE][+-]?[0-9]{1})?\"); "
       "#1 Number(min=0); #2 Intersection(#1,#0); root #2"},
      {R"({"type":"number","minDigits":2})", "#0 Number; root #0"},
      {R"({"exclusiveMinimum":true,"multipleOf":"x","minDigitsInteger":-1})",
       "#0 OpenObject(add=absent); #1 Null; #2 Boolean; #3 String(any); #4 Number; #5 Array; "
       "#6 Union(#1,#2,#3,#4,#5,#0); root #6",
       kNoValidation},
      // An untyped schema lowers the number branch for "number" and "integer" values alike.
      {R"({"maximum":1})",
       "#0 OpenObject(add=absent); #1 Null; #2 Boolean; #3 String(any); #4 Number(max=1); "
       "#5 Array; #6 Union(#1,#2,#3,#4,#5,#0); root #6"},
  };
  expect_goldens(cases);
}

TEST(LowerNumericKeywords, Errors) {
  const ErrorCase cases[] = {
      {R"({"type":"integer","exclusiveMinimum":true})", ErrorCode::Malformed, Stage::L1,
       "numeric bound must be a number", "/exclusiveMinimum", "exclusiveMinimum"},
      {R"({"type":"number","minimum":1,"exclusiveMaximum":false})", ErrorCode::Malformed, Stage::L1,
       "numeric bound must be a number", "/exclusiveMaximum", "exclusiveMaximum"},
      {R"({"type":"number","maximum":"1"})", ErrorCode::Malformed, Stage::L1,
       "numeric bound must be a number", "/maximum", "maximum"},
      {R"({"type":"number","multipleOf":0})", ErrorCode::Malformed, Stage::L1,
       "multipleOf must be strictly positive", "/multipleOf", "multipleOf"},
      {R"({"type":"integer","multipleOf":-2})", ErrorCode::Malformed, Stage::L1,
       "multipleOf must be strictly positive", "/multipleOf", "multipleOf"},
      {R"({"type":"integer","multipleOf":-0})", ErrorCode::Malformed, Stage::L1,
       "multipleOf must be strictly positive", "/multipleOf", "multipleOf"},
      {R"({"type":"number","multipleOf":0.000e-99})", ErrorCode::Malformed, Stage::L1,
       "multipleOf must be strictly positive", "/multipleOf", "multipleOf"},
      // Zero at a huge exponent answers at once: the exponent is never looped over.
      {R"({"type":"number","multipleOf":0e99999999999999})", ErrorCode::Malformed, Stage::L1,
       "multipleOf must be strictly positive", "/multipleOf", "multipleOf"},
      {R"({"type":"number","multipleOf":[2]})", ErrorCode::Malformed, Stage::L1,
       "multipleOf must be a number", "/multipleOf", "multipleOf"},
      // Digit counts.
      {R"({"type":"integer","maxDigits":0})", ErrorCode::Malformed, Stage::L1,
       "maximum digit count is less than minimum", "/maxDigits", "maxDigits"},
      {R"({"type":"integer","minDigits":3,"maxDigits":2})", ErrorCode::Malformed, Stage::L1,
       "maximum digit count is less than minimum", "/maxDigits", "maxDigits"},
      {R"({"type":"number","minDigitsFraction":2,"maxDigitsFraction":1})", ErrorCode::Malformed,
       Stage::L1, "maximum digit count is less than minimum", "/maxDigitsFraction",
       "maxDigitsFraction"},
      {R"({"type":"integer","minDigits":-1})", ErrorCode::Malformed, Stage::L1,
       "count must be non-negative", "/minDigits", "minDigits"},
      {R"({"type":"number","maxDigitsExponent":1.5})", ErrorCode::Malformed, Stage::L1,
       "count must be an integer", "/maxDigitsExponent", "maxDigitsExponent"},
      {R"({"type":"integer","minDigits":4294967296})", ErrorCode::InternalLimitExceeded, Stage::L1,
       "numeric digit count", std::nullopt, std::nullopt},
      {R"({"type":"number","maxDigitsInteger":1e10})", ErrorCode::InternalLimitExceeded, Stage::L1,
       "numeric digit count", std::nullopt, std::nullopt},
      // Digit counts are read first, in both branches.
      {R"({"type":"integer","minimum":"x","maxDigits":0})", ErrorCode::Malformed, Stage::L1,
       "maximum digit count is less than minimum", "/maxDigits", "maxDigits"},
      // The integer branch reads the bounds before "multipleOf", the number branch after it.
      {R"({"type":"integer","multipleOf":0,"minimum":"x"})", ErrorCode::Malformed, Stage::L1,
       "numeric bound must be a number", "/minimum", "minimum"},
      {R"({"type":"number","multipleOf":0,"minimum":"x"})", ErrorCode::Malformed, Stage::L1,
       "multipleOf must be strictly positive", "/multipleOf", "multipleOf"},
  };
  expect_errors(cases);
}

// Leading zeros are not significant: 0.(40 zeros)5e40 is 0.5, read as (5, 1), although the text
// has more than 39 digits.
TEST(LowerNumericKeywords, LeadingZerosAreNotDigits) {
  const std::string number = "0." + std::string(40, '0') + "5e40";
  for (const std::string_view type : {"number", "integer"}) {
    SCOPED_TRACE(type);
    const std::string schema =
        R"({"type":")" + std::string(type) + R"(","minimum":)" + number + "}";
    auto ir = lower(schema, kPlain);
    ASSERT_TRUE(ir.has_value()) << ir.error().message;
    ASSERT_EQ((*ir)->nodes.size(), 1u);
    const auto* n = (*ir)->nodes[0].as<node::Number>();
    ASSERT_NE(n, nullptr) << dump_ir(**ir);
    EXPECT_EQ(n->integer_only, type == "integer");
    ASSERT_TRUE(n->minimum.has_value());
    EXPECT_TRUE(n->minimum->mantissa == 5 && n->minimum->scale == 1 && !n->minimum->exclusive);
  }
}

// The gate on the integer branch itself: the branch is only reached through "type", which the
// same gate hides, so it is called directly here.
TEST(LowerNumericKeywords, IntegerBranchWithoutValidationVocabulary) {
  const SchemaAst ast = parse(R"({"minimum":"x","maxDigits":0,"multipleOf":-1})");
  for (const std::string_view type : {"integer", "number"}) {
    LoweringContext context(LoweringOptions{});
    context.validation_vocabulary = false;
    auto node = lower_typed_keywords(context, type, ast.root().members(), "", 0);
    ASSERT_TRUE(node.has_value()) << node.error().message;
    ASSERT_EQ(context.builder.nodes().size(), 1u);
    const Node& n = context.builder.nodes()[*node];
    if (type == "integer") {
      EXPECT_EQ(n, Node(node::Integer{}));
    } else {
      EXPECT_EQ(n, Node(node::Number{}));
    }
  }
}

}  // namespace
}  // namespace velquarix

namespace velquarix {
namespace {

// ---- bounds against a reference ---------------------------------------------------------------

// A decimal value as (mantissa, scale).
struct Value {
  i128 mantissa;
  std::uint32_t scale;
  std::string text;
};

std::strong_ordering order(const Value& a, i128 mantissa, std::uint32_t scale) {
  return compare_decimals(a.mantissa, a.scale, mantissa, scale);
}

// Whether `v` lies within a Number or Integer node's bounds (a Never node holds nothing).
bool node_holds(const Node& n, const Value& v) {
  if (n.kind() == NodeKind::Never) return false;
  if (const auto* x = n.as<node::Integer>()) {
    if (x->minimum && order(v, *x->minimum, 0) == std::strong_ordering::less) return false;
    if (x->maximum && order(v, *x->maximum, 0) == std::strong_ordering::greater) return false;
    return true;
  }
  const auto* x = n.as<node::Number>();
  if (x == nullptr) {
    ADD_FAILURE() << "unexpected node kind " << node_kind_name(n.kind());
    return false;
  }
  if (x->minimum) {
    const auto o = order(v, x->minimum->mantissa, x->minimum->scale);
    if (o == std::strong_ordering::less || (o == 0 && x->minimum->exclusive)) return false;
  }
  if (x->maximum) {
    const auto o = order(v, x->maximum->mantissa, x->maximum->scale);
    if (o == std::strong_ordering::greater || (o == 0 && x->maximum->exclusive)) return false;
  }
  return true;
}

// Random combinations of the four bound keywords over values near zero and at the edges of the
// signed 64-bit range, in both branches: the lowered node holds exactly the sample values that
// satisfy every keyword present (integers for the integer branch, tenths for the number branch).
TEST(LowerNumericKeywords, BoundsMatchTheKeywords) {
  const i128 max64 = std::numeric_limits<std::int64_t>::max();
  const i128 min64 = std::numeric_limits<std::int64_t>::min();
  // Bound values: (mantissa, scale, text).
  std::vector<Value> bounds = {
      {-3, 0, "-3"},
      {-1, 0, "-1"},
      {0, 0, "0"},
      {1, 0, "1"},
      {2, 0, "2"},
      {3, 0, "3.0"},
      {25, 1, "2.5"},
      {-15, 1, "-1.5"},
      {max64, 0, "9223372036854775807"},
      {max64 + 1, 0, "9223372036854775808"},
      {min64, 0, "-9223372036854775808"},
      {min64 - 1, 0, "-9223372036854775809"},
  };
  std::vector<Value> integers;
  for (const Value& b : bounds) {
    if (b.scale != 0) continue;
    for (int d = -2; d <= 2; ++d) integers.push_back({b.mantissa + d, 0, ""});
  }
  std::vector<Value> tenths = integers;
  for (int m = -40; m <= 40; ++m) tenths.push_back({m, 1, ""});

  constexpr std::string_view kKeys[] = {"minimum", "exclusiveMinimum", "maximum",
                                        "exclusiveMaximum"};
  std::mt19937 rng(29);
#ifdef __SANITIZE_ADDRESS__
  constexpr int kRounds = 800;
#else
  constexpr int kRounds = 4000;
#endif
  for (int round = 0; round < kRounds; ++round) {
    const bool integer = round % 2 == 0;
    std::string schema = integer ? R"({"type":"integer")" : R"({"type":"number")";
    std::vector<std::pair<int, const Value*>> present;
    for (int k = 0; k < 4; ++k) {
      if (rng() % 2 != 0) continue;
      const Value& b = bounds[rng() % bounds.size()];
      present.emplace_back(k, &b);
      schema += ",\"" + std::string(kKeys[k]) + "\":" + b.text;
    }
    schema += "}";
    SCOPED_TRACE(schema);
    const auto satisfies = [&](const Value& v) {
      for (const auto& [k, b] : present) {
        const auto o = compare_decimals(v.mantissa, v.scale, b->mantissa, b->scale);
        const bool ok = k == 0   ? o != std::strong_ordering::less
                        : k == 1 ? o == std::strong_ordering::greater
                        : k == 2 ? o != std::strong_ordering::greater
                                 : o == std::strong_ordering::less;
        if (!ok) return false;
      }
      return true;
    };
    const auto& samples = integer ? integers : tenths;
    auto ir = lower(schema, kPlain);
    ASSERT_TRUE(ir.has_value()) << ir.error().message;
    ASSERT_EQ((*ir)->nodes.size(), 1u) << dump_ir(**ir);
    const Node& n = (*ir)->nodes[0];
    for (const Value& v : samples) {
      EXPECT_EQ(node_holds(n, v), satisfies(v))
          << dump_ir(**ir) << " at " << lowering_test::dump_decimal(v.mantissa, v.scale);
    }
  }
}

}  // namespace
}  // namespace velquarix
