// The texts the string and numeric keywords hand to the automata: the asserted format regexes and
// the digit-count lexemes. Each compiles on the regex road and accepts exactly the bodies it
// should; the formats are also run over the JSON Schema test suite's format tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/automaton/regex_road.hpp"
#include "core/frontend/json_schema/lowering_helpers.hpp"
#include "core/frontend/json_schema/string_formats.hpp"
#include "tests/core/frontend/json_generator.hpp"
#include "tests/core/frontend/json_schema/ir_dump.hpp"
#include "tests/core/frontend/json_schema/lowering_test_support.hpp"

namespace velquarix {
namespace {

using lowering_test::lower_text;

struct Format {
  std::string_view name;
  std::string_view regex;
};
constexpr Format kFormats[] = {
    {"date-time", kDateTimeFormatRegex}, {"date", kDateFormatRegex}, {"time", kTimeFormatRegex},
    {"uuid", kUuidFormatRegex},          {"ipv4", kIpv4FormatRegex},
};

ByteDfa compile(std::string_view regex) {
  auto dfa = from_regex(regex);
  EXPECT_TRUE(dfa.has_value()) << regex << ": " << (dfa ? "" : dfa.error().message);
  if (!dfa) return *from_regex("[^\\x00-\\xff]");
  return std::move(*dfa);
}

// The pattern of the one String or NumberLexeme node of kind `kind` in the lowered schema.
std::string lowered_pattern(std::string_view schema, NodeKind kind, bool format_assertion) {
  LoweringOptions options;
  options.format_assertion = format_assertion;
  auto ir = lower_text(schema, options);
  EXPECT_TRUE(ir.has_value()) << schema;
  if (!ir) return {};
  for (const Node& n : (*ir)->nodes) {
    if (n.kind() != kind) continue;
    const StrRef ref = kind == NodeKind::String ? n.as<node::String>()->pattern
                                                : n.as<node::NumberLexeme>()->pattern;
    return std::string((*ir)->str_at(ref).value_or(""));
  }
  ADD_FAILURE() << "no node of the kind in " << lowering_test::dump_ir(**ir);
  return {};
}

// With assertion on, each format's body node carries its regex, and it compiles.
TEST(StringFormats, LoweredAndCompiled) {
  for (const Format& f : kFormats) {
    SCOPED_TRACE(f.name);
    const std::string schema = R"({"type":"string","format":")" + std::string(f.name) + "\"}";
    EXPECT_EQ(lowered_pattern(schema, NodeKind::String, true), f.regex);
    const ByteDfa dfa = compile(f.regex);
    EXPECT_GT(dfa.state_count(), 1u);
  }
}

struct BodyCase {
  std::string_view format;
  std::string_view body;
  bool accepted;
};

TEST(StringFormats, AcceptedAndRefusedBodies) {
  const BodyCase cases[] = {
      // Leap days: divisible by 4 and not by 100, or by 400.
      {"date", "2024-02-29", true},
      {"date", "2000-02-29", true},
      {"date", "1600-02-29", true},
      {"date", "0000-02-29", true},
      {"date", "2023-02-29", false},
      {"date", "1900-02-29", false},
      {"date", "2100-02-29", false},
      {"date", "2023-02-28", true},
      {"date", "2023-02-30", false},
      {"date", "2023-04-30", true},
      {"date", "2023-04-31", false},
      {"date", "2023-12-31", true},
      {"date", "2023-13-01", false},
      {"date", "2023-00-10", false},
      {"date", "2023-01-00", false},
      {"date", "2023-1-01", false},
      {"date", "02023-01-01", false},
      // Times: second 60 at any hour and minute, fractions of any length, Z or an offset.
      {"time", "23:59:60Z", true},
      {"time", "12:00:60+05:30", true},
      {"time", "00:00:00.000000001Z", true},
      {"time", "24:00:00Z", false},
      {"time", "23:60:00Z", false},
      {"time", "23:59:61Z", false},
      {"time", "12:00:00", false},
      {"time", "12:00:00z", false},
      {"time", "12:00:00.Z", false},
      {"time", "12:00:00+24:00", false},
      {"time", "12:00:00+0530", false},
      {"date-time", "2024-02-29T23:59:60Z", true},
      {"date-time", "1985-04-12T23:20:50.52-08:00", true},
      {"date-time", "2023-02-29T00:00:00Z", false},
      {"date-time", "1985-04-12t23:20:50Z", false},
      {"date-time", "1985-04-12 23:20:50Z", false},
      {"date-time", "1985-04-12T23:20:50", false},
      {"uuid", "2EB8AA08-AA98-11EA-B4AA-73B441D16380", true},
      {"uuid", "2eb8aa08-aa98-11ea-b4aa-73b441d16380", true},
      {"uuid", "2eb8aa08aa9811eab4aa73b441d16380", false},
      {"uuid", "2eb8aa08-aa98-11ea-b4aa-73b441d1638g", false},
      {"uuid", "{2eb8aa08-aa98-11ea-b4aa-73b441d16380}", false},
      {"ipv4", "0.0.0.0", true},
      {"ipv4", "255.255.255.255", true},
      {"ipv4", "192.168.1.10", true},
      {"ipv4", "256.0.0.1", false},
      {"ipv4", "01.2.3.4", false},
      {"ipv4", "1.2.3", false},
      {"ipv4", "1.2.3.4.5", false},
  };
  std::map<std::string_view, ByteDfa> dfas;
  for (const Format& f : kFormats) dfas.emplace(f.name, compile(f.regex));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + std::string(c.body));
    EXPECT_EQ(dfas.at(c.format).matches(c.body), c.accepted);
  }
}

// The file's text, or nothing when it is absent.
std::vector<std::string> read_if_present(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  return {text.str()};
}

// Where the asserted formats knowingly differ from the suite's expectations, with the reason.
struct KnownDifference {
  std::string_view format;
  std::string_view data;
  std::string_view why;
};
constexpr KnownDifference kKnownDifferences[] = {
    // The separator and the zone letter are upper-case only.
    {"date-time", "1963-06-19t08:30:06.283185z", "lower-case t and z"},
    // Second 60 is accepted at any time, not only at 23:59:60 UTC.
    {"date-time", "1998-12-31T22:59:60Z", "second 60 at any time"},
    {"date-time", "1998-12-31T23:58:60Z", "second 60 at any time"},
    {"time", "22:59:60Z", "second 60 at any time"},
    {"time", "23:58:60Z", "second 60 at any time"},
    {"time", "22:59:60+00:00", "second 60 at any time"},
    {"time", "23:58:60+00:00", "second 60 at any time"},
    {"time", "23:59:60+01:00", "second 60 at any time"},
    {"time", "23:59:60+00:30", "second 60 at any time"},
    {"time", "23:59:60-01:00", "second 60 at any time"},
    {"time", "23:59:60-00:30", "second 60 at any time"},
    {"time", "08:30:06z", "lower-case t and z"},
};

// The suite's string tests of the five formats, in every draft that has them, against the
// compiled regexes; every disagreement must be a listed known difference.
TEST(StringFormats, TestSuiteFormatFiles) {
  std::map<std::string_view, ByteDfa> dfas;
  for (const Format& f : kFormats) dfas.emplace(f.name, compile(f.regex));
  std::set<std::pair<std::string, std::string>> differences_seen;
  std::size_t checked = 0;
  for (const char* draft : {"draft4", "draft6", "draft7", "draft2019-09", "draft2020-12"}) {
    VQ_SKIP_WITHOUT_SUITE_FIXTURE(std::string(draft) + "/optional/format");
    for (const Format& f : kFormats) {
      const auto path =
          ast_test::suite_root() / draft / "optional" / "format" / (std::string(f.name) + ".json");
      for (const std::string& file : read_if_present(path)) {
        auto doc = parse_document(file, kUnlimitedAstBudget, kUnlimitedAstBudget);
        ASSERT_TRUE(doc.has_value());
        for (const AstNode group : doc->root.root().elements()) {
          const auto schema = find_member(group.members(), "schema");
          if (!schema || !schema->is_object()) continue;
          const auto format = find_member(schema->members(), "format");
          if (!format || !format->is_string() || format->text() != f.name) continue;
          const auto tests = find_member(group.members(), "tests");
          if (!tests) continue;
          for (const AstNode test : tests->elements()) {
            const auto data = find_member(test.members(), "data");
            const auto valid = find_member(test.members(), "valid");
            // Formats constrain strings only; other values pass any format.
            if (!data || !valid || !data->is_string()) continue;
            ++checked;
            const bool ours = dfas.at(f.name).matches(data->text());
            if (ours == valid->bool_value()) continue;
            bool known = false;
            for (const auto& k : kKnownDifferences) {
              known = known || (k.format == f.name && k.data == data->text());
            }
            EXPECT_TRUE(known) << draft << " " << f.name << " \"" << data->text()
                               << "\": the suite says "
                               << (valid->bool_value() ? "valid" : "invalid");
            differences_seen.emplace(std::string(f.name), std::string(data->text()));
          }
        }
      }
    }
  }
  ASSERT_GT(checked, 0u);
  // Every listed difference still occurs, so the list cannot go stale.
  for (const auto& k : kKnownDifferences) {
    EXPECT_TRUE(differences_seen.contains({std::string(k.format), std::string(k.data)}))
        << k.format << " \"" << k.data << "\" (" << k.why << ") no longer differs";
  }
}

struct LexemeCase {
  std::string_view schema;
  std::vector<std::string_view> accepted;
  std::vector<std::string_view> refused;
};

// The digit-count lexemes, as lowered, compile and count digits exactly; the fraction and
// exponent groups are optional, and the exponent sign is optional ("1e5").
TEST(NumberLexemes, AcceptedAndRefusedTokens) {
  const LexemeCase cases[] = {
      {R"({"type":"integer","maxDigits":3})",
       {"0", "-0", "7", "10", "999", "-999"},
       {"1000", "01", "00", "-", "", "1.0", "1e2", "+1"}},
      {R"({"type":"integer","minDigits":2})",
       {"10", "-10", "12345678901234567890"},
       {"0", "9", "-9", "05"}},
      {R"({"type":"integer","minDigits":4,"maxDigits":4})", {"1000", "-9999"}, {"999", "10000"}},
      {R"({"type":"integer","minDigits":0,"maxDigits":1})", {"0", "9", "-1"}, {"10"}},
      {R"({"type":"number","maxDigitsFraction":2})",
       {"0", "1", "1.5", "1.25", "-0.01", "1e5", "1E+5", "1e-05", "1.5e10"},
       {"1.255", "1.", ".5", "1e", "01.5", "1e+"}},
      {R"({"type":"number","minDigitsExponent":2,"maxDigitsExponent":2})",
       {"1", "1e10", "1E-99", "1.0e+00"},
       {"1e5", "1e100", "1e-5"}},
      {R"({"type":"number","maxDigitsExponent":1})", {"1e5", "1e+5", "1e-5", "2.5E9"}, {"1e55"}},
      {R"({"type":"number","minDigitsInteger":2,"minDigitsFraction":3})",
       {"10", "10.123", "-99.0001", "10e3"},
       {"1.123", "10.12", "0.123"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    const std::string lexeme = lowered_pattern(c.schema, NodeKind::NumberLexeme, false);
    const ByteDfa dfa = compile(lexeme);
    for (const auto token : c.accepted) EXPECT_TRUE(dfa.matches(token)) << token;
    for (const auto token : c.refused) EXPECT_FALSE(dfa.matches(token)) << token;
  }
}

}  // namespace
}  // namespace velquarix
