// Properties of the reader on generated, mutated and real documents: the budgets bound exactly
// what an unlimited read charges, and simdjson, read as a second reader, agrees on what is JSON,
// on decoded strings and on member order.

#include <gtest/gtest.h>
#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/frontend/ast.hpp"
#include "tests/core/frontend/ast_test_support.hpp"
#include "tests/core/frontend/json_generator.hpp"

namespace velquarix {
namespace {

using ast_test::GenOptions;
using ast_test::JsonGenerator;

#ifdef __SANITIZE_ADDRESS__
// Each round reads a generated document and its mutation several times under different budgets, so
// sanitizer builds run fewer rounds.
constexpr int kRounds = 3000;
#else
constexpr int kRounds = 20000;
#endif

// Checks the budget property of one document; returns whether it was read.
bool check_budgets(const std::string& text) {
  // The unlimited read fixes what the document costs: its node and byte charges are the reference
  // for each tighter budget below.
  auto doc = parse_document(text, kUnlimitedAstBudget, kUnlimitedAstBudget);
  if (!doc) {
    // A document refused without budgets is refused the same way under any node budget that
    // holds all it read, and by a limit under a smaller one.
    auto limited = parse_document(text, 2, kUnlimitedAstBudget);
    EXPECT_FALSE(limited.has_value());
    if (!limited) {
      EXPECT_TRUE(limited.error() == doc.error() ||
                  limited.error().message == "schema AST resource limit exceeded")
          << limited.error();
    }
    // Refused documents return false so the callers can count how many mutations stay readable.
    return false;
  }
  const std::uint64_t n = doc->nodes_used;
  const std::uint64_t b = doc->bytes_used;

  // With the node budget at exactly n the read must still succeed with the same charges and an
  // equal tree, so the node budget is inclusive.
  auto same = parse_document(text, n, b + 1);
  EXPECT_TRUE(same.has_value()) << same.error();
  if (same) {
    EXPECT_EQ(same->nodes_used, n);
    EXPECT_EQ(same->bytes_used, b);
    EXPECT_TRUE(ast_test::same_tree(same->root.root(), doc->root.root()));
  }

  // A read document holds at least its root node, so n - 1 does not wrap here.
  auto fewer_nodes = parse_document(text, n - 1, kUnlimitedAstBudget);
  EXPECT_FALSE(fewer_nodes.has_value());
  if (!fewer_nodes) {
    EXPECT_EQ(fewer_nodes.error().message, "schema AST resource limit exceeded");
    // The limit carries n as the count that crossed and n - 1 as the budget, as the table's
    // "[1,2,3]" row reports 4 against 3.
    EXPECT_EQ(fewer_nodes.error().limit, (LimitInfo{n, LimitKind::AstNodeCount, n - 1}));
  }
  // b is zero when nothing was charged, as for a bare literal, and b - 1 would wrap.
  if (b > 0) {
    auto fewer_bytes = parse_document(text, kUnlimitedAstBudget, b - 1);
    EXPECT_FALSE(fewer_bytes.has_value());
    if (!fewer_bytes) {
      EXPECT_EQ(fewer_bytes.error().message, "schema AST resource limit exceeded");
      const auto& limit = fewer_bytes.error().limit;
      // observed may overshoot b - 1 by more than one because a number or a plain run is charged
      // whole; "12345" against a budget of 3 reports 5.
      EXPECT_TRUE(limit && limit->kind == LimitKind::AstBytes && limit->maximum == b - 1 &&
                  limit->observed > b - 1);
    }
  }
  return true;
}

// Compares our tree with simdjson's; numbers by value, as doubles.
::testing::AssertionResult agrees(AstNode ours, simdjson::dom::element theirs) {
  std::vector<std::pair<AstNode, simdjson::dom::element>> stack{{ours, theirs}};
  while (!stack.empty()) {
    auto [a, e] = stack.back();
    stack.pop_back();
    using simdjson::dom::element_type;
    switch (e.type()) {
      case element_type::NULL_VALUE:
        if (!a.is_null()) return ::testing::AssertionFailure() << "null";
        break;
      case element_type::BOOL:
        if (!a.is_bool() || a.bool_value() != bool(e.get_bool().value())) {
          return ::testing::AssertionFailure() << "bool";
        }
        break;
      case element_type::INT64:
      case element_type::UINT64:
      case element_type::DOUBLE: {
        if (!a.is_number()) return ::testing::AssertionFailure() << "number kind";
        // Our number keeps its source text, so it is converted with strtod for comparison.
        const double ours_value = std::strtod(std::string(a.text()).c_str(), nullptr);
        double theirs_value = 0;
        // simdjson tags a number by form: a signed or unsigned 64-bit integer, or a double; each
        // is widened to double.
        if (e.type() == element_type::INT64) {
          theirs_value = static_cast<double>(e.get_int64().value());
        } else if (e.type() == element_type::UINT64) {
          theirs_value = static_cast<double>(e.get_uint64().value());
        } else {
          theirs_value = e.get_double().value();
        }
        if (ours_value != theirs_value) {
          return ::testing::AssertionFailure() << "number " << a.text() << " vs " << theirs_value;
        }
        break;
      }
      case element_type::STRING:
        if (!a.is_string() || a.text() != e.get_string().value()) {
          return ::testing::AssertionFailure() << "string " << ::testing::PrintToString(a.text());
        }
        break;
      case element_type::ARRAY: {
        auto arr = e.get_array().value();
        // Sizes are checked before any child is pushed, so a.child(i) stays within the array.
        if (!a.is_array() || a.size() != arr.size())
          return ::testing::AssertionFailure() << "array";
        std::size_t i = 0;
        for (auto child : arr) stack.emplace_back(a.child(i++), child);
        break;
      }
      case element_type::OBJECT: {
        auto obj = e.get_object().value();
        if (!a.is_object() || a.size() != obj.size()) {
          return ::testing::AssertionFailure() << "object size";
        }
        std::size_t i = 0;
        for (auto field : obj) {
          // Keys are compared by position, so both readers must keep member order and duplicate
          // keys, which the generator makes common.
          if (a.member(i).key != field.key) {
            return ::testing::AssertionFailure()
                   << "key " << ::testing::PrintToString(a.member(i).key);
          }
          stack.emplace_back(a.child(i++), field.value);
        }
        break;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// True when a number text of the tree needs more than a double or 64-bit integer holds, which
// simdjson refuses.
bool has_out_of_range_number(AstNode root) {
  std::vector<AstNode> stack{root};
  while (!stack.empty()) {
    const AstNode n = stack.back();
    stack.pop_back();
    if (n.is_number()) {
      const std::string t(n.text());
      const double v = std::strtod(t.c_str(), nullptr);
      const bool integer = t.find_first_of(".eE") == std::string::npos;
      // The minus sign is not a digit; a number text is never empty, so t[0] is in range.
      const std::size_t digits = t.size() - (t[0] == '-' ? 1 : 0);
      if (std::isinf(v) || (integer && digits > 18) || (v != 0 && std::fabs(v) < 1e-300)) {
        return true;
      }
    }
    for (std::size_t i = 0; i < n.size(); ++i) stack.push_back(n.child(i));
  }
  return false;
}

// Reads the text with both readers and requires them to agree on whether it is JSON and, when it
// is, on the tree.
void differential(simdjson::dom::parser& parser, const std::string& text) {
  SCOPED_TRACE(::testing::PrintToString(text.substr(0, 200)));
  auto ours = parse_document(text, kUnlimitedAstBudget, kUnlimitedAstBudget);
  const simdjson::padded_string padded(text);
  auto theirs = parser.parse(padded);
  // A numeric refusal by simdjson is excused only when our reader read the document and it holds
  // such a number; otherwise the acceptance check below still applies.
  if (theirs.error() == simdjson::NUMBER_OUT_OF_RANGE || theirs.error() == simdjson::NUMBER_ERROR) {
    // simdjson refuses numbers beyond a double or 64-bit integer; we keep their text.
    if (ours && has_out_of_range_number(ours->root.root())) return;
  }
  // The message shows the refusing side's error: simdjson's when ours read the text, ours
  // otherwise.
  ASSERT_EQ(ours.has_value(), theirs.error() == simdjson::SUCCESS)
      << (ours ? std::string("simdjson: ") + simdjson::error_message(theirs.error())
               : fmt_engine_error(ours.error()));
  if (ours) {
    EXPECT_TRUE(agrees(ours->root.root(), theirs.value()));
  }
}

TEST(ParseDocumentProperty, BudgetsBoundGeneratedAndMutatedDocuments) {
  // A fixed seed makes every round repeatable.
  std::mt19937_64 rng(0x23a57);
  int read = 0;
  for (int round = 0; round < kRounds; ++round) {
    JsonGenerator gen(rng, GenOptions{});
    std::string text = gen.document();
    SCOPED_TRACE(::testing::PrintToString(text));
    // An unmutated generated document is always valid JSON, so it must be read.
    ASSERT_TRUE(check_budgets(text));
    ast_test::mutate_json(text, rng);
    // Mutated documents may be refused; only the readable ones are counted.
    read += check_budgets(text) ? 1 : 0;
  }
  // The mutations leave a share of documents readable, so both paths are exercised.
  EXPECT_GT(read, kRounds / 20);
}

TEST(ParseDocumentProperty, BudgetsBoundSuiteDocuments) {
  VQ_SKIP_WITHOUT_SUITE_FIXTURE("draft2020-12");
  auto docs = ast_test::suite_documents("draft2020-12");
  ASSERT_FALSE(docs.empty());
  std::mt19937_64 rng(0x5017e);
  // Every seventh suite document keeps the run short; each must read, and a copy with up to 2
  // edits is then checked whether it reads or not.
  for (std::size_t i = 0; i < docs.size(); i += 7) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(check_budgets(docs[i]));
    std::string text = docs[i];
    ast_test::mutate_json(text, rng, 2);
    check_budgets(text);
  }
}

TEST(ParseDocumentProperty, AgreesWithSimdjson) {
  simdjson::dom::parser parser;
  std::mt19937_64 rng(0x51d);
  for (int round = 0; round < kRounds; ++round) {
    // Short digit runs keep each number within what both readers turn into the same double.
    JsonGenerator gen(rng, GenOptions{.double_friendly_numbers = true});
    std::string text = gen.document();
    differential(parser, text);
    ast_test::mutate_json(text, rng);
    differential(parser, text);
    // An ASSERT that fails inside differential returns only from that helper, so the loop stops
    // here after a fatal failure.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(ParseDocumentProperty, AgreesWithSimdjsonOnTheSuite) {
  std::vector<std::string> docs;
  for (const char* dir : {"draft4", "draft7", "draft2019-09", "draft2020-12"}) {
    // A missing draft skips the whole test, since the skip returns from the test body.
    VQ_SKIP_WITHOUT_SUITE_FIXTURE(dir);
    for (auto& d : ast_test::suite_documents(dir)) docs.push_back(std::move(d));
  }
  simdjson::dom::parser parser;
  for (const auto& d : docs) differential(parser, d);
}

}  // namespace
}  // namespace velquarix

namespace velquarix {
namespace {

// The bignum fixture's numbers exceed what a double or 64-bit integer holds exactly; the reader
// must keep each one's exact source text.
TEST(ParseDocumentSuite, BignumsKeepTheirText) {
  const auto path = ast_test::fixtures_dir() / "json-schema-test-suite" / "tests" / "draft2020-12" /
                    "optional" / "bignum.json";
  std::ifstream in(path, std::ios::binary);
  if (!in) GTEST_SKIP() << "missing fixture " << path.string() << " (set VQ_FIXTURES_DIR)";
  std::stringstream ss;
  ss << in.rdbuf();
  auto doc = parse_document(ss.str(), kUnlimitedAstBudget, kUnlimitedAstBudget);
  ASSERT_TRUE(doc.has_value()) << doc.error();
  std::vector<std::string> numbers;
  // Collects every number text in the tree with an explicit stack; order does not matter, since
  // each wanted text is searched for.
  std::vector<AstNode> stack{doc->root.root()};
  while (!stack.empty()) {
    const AstNode n = stack.back();
    stack.pop_back();
    if (n.is_number()) numbers.emplace_back(n.text());
    for (std::size_t i = 0; i < n.size(); ++i) stack.push_back(n.child(i));
  }
  for (const char* want : {"-12345678910111213141516171819202122232425262728293031",
                           "98249283749234923498293171823948729348710298301928331",
                           "972783798187987123879878123.188781371", "18446744073709551615"}) {
    EXPECT_NE(std::find(numbers.begin(), numbers.end(), want), numbers.end()) << want;
  }
}

}  // namespace
}  // namespace velquarix
