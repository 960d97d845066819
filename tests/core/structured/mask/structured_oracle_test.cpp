// Structured sessions held to the byte-DFA road.
//
// Every foldable schema of the corpus (our own, tests/support/structured_schema_corpus.hpp, and the
// DFA-road groups of the JSON Schema Test Suite) is planned with containers and combinators
// structural, so that the session walks frames instead of one automaton, and compared with the
// automaton `compile_regular_ir` makes of the same IR:
//  - documents (the suite's instances, a set of JSON texts, their mutations) byte by byte: the
//    session takes a byte whenever the automaton stays live; it refuses one the automaton refuses,
//    unless the schema is listed as admitting a dead-end prefix; a whole document is accepted by
//    the session exactly when the automaton matches it;
//  - token walks over small vocabularies and o200k_base: at every step the automaton's row
//    (`joint_walk_state`) lies in the structured mask, and equals it unless listed; EOS is never
//    set; a token of the row is committed and the automaton follows it.
// A schema whose plan needs a frame the session does not step yet is skipped, and the frames it
// waits for are recorded; a session issue that adds a frame adds its kind to kBuiltFrames.
// Object frames take a key in any JSON spelling where the automaton takes the canonical one: for
// schemas with objects, masks may differ by tokens holding a backslash, and only by them.

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/support/json_schema_suite.hpp"
#include "core/compile/compile_node.hpp"
#include "core/index/joint_walk.hpp"
#include "tests/core/structured/mask/mask_test_support.hpp"
#include "tests/core/structured/session/respelling_support.hpp"
#include "tests/support/structured_schema_corpus.hpp"

namespace velquarix {
namespace {

using mask_test::mask_of;
using test_support::BoundVocabulary;

// The frames the session steps today.
constexpr NodePlanKind kBuiltFrames[] = {NodePlanKind::Regular, NodePlanKind::Number,
                                          NodePlanKind::String, NodePlanKind::StringEnum,
                                          NodePlanKind::Object, NodePlanKind::Array,
                                          NodePlanKind::Combinator, NodePlanKind::Negation,
                                          NodePlanKind::Unevaluated};

constexpr const char* kKindNames[] = {
    "Regular",   "Object",           "Array",      "String",   "StringEnum",  "Number",
    "Reference", "DynamicReference", "Combinator", "Negation", "Unevaluated", "Unplanned",
};

// The frame kinds the plan needs that the session does not step yet, as one text; empty when
// every planned node has a built frame. References are followed, not framed.
std::string unbuilt_frames(const StructuredPlan& plan) {
  std::string out;
  for (std::size_t k = 0; k < std::size(kKindNames); ++k) {
    const auto kind = static_cast<NodePlanKind>(k);
    if (kind == NodePlanKind::Unplanned || kind == NodePlanKind::Reference ||
        kind == NodePlanKind::DynamicReference ||
        std::find(std::begin(kBuiltFrames), std::end(kBuiltFrames), kind) !=
            std::end(kBuiltFrames)) {
      continue;
    }
    const bool used = std::any_of(plan.nodes.begin(), plan.nodes.end(),
                                  [kind](const NodePlan& p) { return p.kind() == kind; });
    if (!used) continue;
    if (!out.empty()) out += ", ";
    out += kKindNames[k];
  }
  return out;
}

struct OracleCase {
  std::string name;
  std::string schema;
  std::string dead_end;  // why masks may be wider; empty: equal
  std::vector<std::string> instances;
};

// What became of the corpus: schemas checked, and schemas skipped by reason.
struct Tally {
  int checked = 0;
  std::map<std::string, int> skipped;
};

// clang-format off
const std::vector<std::string> kDocuments = {
    "0", "-1", "12", "2.5", "-0.25", "1e3", "1E-2", "100", "99", "10", "7", "3", "1000.5", "-3",
    " 5 ", "\n1\n", "01", "1.", ".5", "+1", "-", "1e", "true", "false", "null", "tru", "\"a\"",
    "\"abc\"", "\"abcd\"", "\"ab\"", "\"\"", "\"red\"", "\"green\"", "\"blue\"", "\"x\"", "[]",
    "[1]", "[1,2,3]", "[1,2,3,4]", "[3]", "{}", "{\"a\":true}", "{\"a\":[1,2]}", "{\"b\":1}",
    "\"two\"", "[ 1 , 2 ]", "1 2", "\"\\u0061\"", "\"a\\\"\"", "1.0", "-0", "0.5e1",
};
// clang-format on

// clang-format off
const std::vector<std::string> kSmallTokens = {
    "0", "1", "2", "3", "5", "7", "9", "10", "12", "99", "100", "-", "+", ".", "e", "E", "e-",
    ".5", "1.", " ", "\n", "\t", ",", ":", "[", "]", "{", "}", "[1", "1]", "\"", "\"a", "a\"",
    "\"a\"", "a", "b", "c", "ab", "red", "\"red\"", "green", "blue", "two", "\\", "\\u", "tr",
    "ue", "true", "false", "null", "nu", "ll", "\"}", "\":", "0.", "e+", "1e", "00", " 1",
};
// clang-format on

// Documents byte by byte: the session's verdicts against the automaton's.
void check_documents(const OracleCase& c, const std::shared_ptr<const StructuredPlanHandle>& plan,
                     const ByteDfa& dfa, std::mt19937_64& rng) {
  std::vector<std::string> docs = kDocuments;
  docs.insert(docs.end(), c.instances.begin(), c.instances.end());
  const std::size_t base = docs.size();
  for (std::size_t i = 0; i < base; ++i) {
    std::string d = docs[i];
    if (d.empty()) continue;
    const std::size_t at = rng() % d.size();
    switch (rng() % 3) {
      case 0:
        d[at] = kSmallTokens[rng() % kSmallTokens.size()][0];
        break;
      case 1:
        d.erase(at, 1);
        break;
      default:
        d.insert(at, 1, " -.e0\"[,"[rng() % 8]);
    }
    if (!d.empty()) docs.push_back(std::move(d));
  }
  for (const std::string& doc : docs) {
    SCOPED_TRACE(doc);
    auto session = mask_test::session_of(plan);
    std::optional<std::uint32_t> state = dfa.start();
    bool all_taken = true;
    for (const char ch : doc) {
      const auto byte = static_cast<std::uint8_t>(ch);
      const auto next = state ? dfa.step(*state, byte) : std::nullopt;
      const auto taken = commit_token_bytes(session, std::span(&byte, 1));
      ASSERT_TRUE(taken.has_value()) << fmt_structured_error(taken.error());
      if (next.has_value()) {
        ASSERT_TRUE(*taken) << "the session refused a byte the automaton takes";
      } else if (c.dead_end.empty() || c.dead_end == test_support::kAnyKeySpelling) {
        ASSERT_FALSE(*taken) << "the session took a byte the automaton refuses";
      }
      state = next;
      if (!*taken) {
        all_taken = false;
        break;
      }
    }
    const bool session_accepts = all_taken && session.root->accepting != 0;
    // Number frames judge an integer by its value where a spelling must not decide (oneOf
    // branches), so such a session also takes 1.0 or 1e0 where the automaton takes only 1: a
    // document it accepts beyond the automaton must be one the automaton takes once its numbers
    // are written as integers.
    if (session_accepts && !dfa.matches(doc) && c.dead_end == test_support::kNumberEndChecks) {
      EXPECT_TRUE(dfa.matches(test_support::with_emitted_numbers(doc)));
      continue;
    }
    EXPECT_EQ(session_accepts, dfa.matches(doc));
  }
}

std::vector<std::uint32_t> words_of(const std::vector<std::uint8_t>& mask) {
  std::vector<std::uint32_t> words(mask.size() / 4);
  std::memcpy(words.data(), mask.data(), mask.size());
  return words;
}

// A token walk: masks against rows, a row token committed at each step.
void check_token_walk(const OracleCase& c, const std::shared_ptr<const StructuredPlanHandle>& plan,
                      const ByteDfa& dfa, const BoundVocabulary& v, int steps,
                      std::mt19937_64& rng) {
  auto session = mask_test::session_of(plan);
  const std::uint64_t width = v.handle.canonical->mask_width();
  auto scratch = new_joint_walk_scratch(v.trie->max_walk_stack());
  ASSERT_TRUE(scratch.has_value());
  std::uint32_t state = dfa.start();
  const bool spelling_only = c.dead_end == test_support::kAnyKeySpelling;
  for (int step = 0; step < steps; ++step) {
    SCOPED_TRACE(step);
    const auto mask = words_of(mask_of(session, v));
    auto row = new_token_mask(width);
    ASSERT_TRUE(row.has_value());
    ASSERT_TRUE(joint_walk_state(*v.trie, dfa, state, *scratch, *row).has_value());
    EXPECT_FALSE(mask_bit(mask, v.handle.canonical->eos_token_id()));
    std::vector<std::uint32_t> row_ids;
    for (std::uint64_t w = 0; w < mask.size(); ++w) {
      ASSERT_EQ(row->words[w] & ~mask[w], 0u) << "a token the automaton allows is not in the mask";
      if (c.dead_end.empty() || spelling_only) {
        // Under kAnyKeySpelling a token the automaton refuses must hold a backslash.
        for (std::uint32_t extra = mask[w] & ~row->words[w]; extra != 0; extra &= extra - 1) {
          const auto id = static_cast<std::uint32_t>(32 * w + std::countr_zero(extra));
          const auto b = lookup_token_bytes(*v.handle.canonical, id);
          ASSERT_TRUE(b.has_value());
          const std::string token(as_text(*b));
          ASSERT_TRUE(spelling_only && token.find('\\') != std::string::npos)
              << "the mask allows a token the automaton refuses: \"" << token << "\"";
        }
      }
      for (std::uint32_t b = 0; b < 32; ++b) {
        if ((row->words[w] >> b) & 1) row_ids.push_back(static_cast<std::uint32_t>(32 * w + b));
      }
    }
    if (row_ids.empty()) return;
    const std::uint32_t id = row_ids[rng() % row_ids.size()];
    const auto bytes = lookup_token_bytes(*v.handle.canonical, id);
    ASSERT_TRUE(bytes.has_value());
    const auto committed = commit_token_bytes(session, *bytes);
    ASSERT_TRUE(committed.has_value() && *committed) << "token " << id;
    const auto next = dfa.walk(state, as_text(*bytes));
    ASSERT_TRUE(next.has_value());
    state = *next;
    EXPECT_EQ(session.root->accepting != 0, dfa.is_accepting(state));
  }
}

// Lowers, folds and plans one case; runs the checks when its frames are built.
void run_case(const OracleCase& c, Tally& tally, const BoundVocabulary& small,
              const BoundVocabulary* large, int large_steps) {
  SCOPED_TRACE(c.name + ": " + c.schema);
  const auto lowered = compile_schema(c.schema, LoweringOptions{});
  ASSERT_TRUE(lowered.has_value());
  const auto dfa = compile_regular_ir(*lowered->ir);
  ASSERT_TRUE(dfa.has_value()) << "not on the byte-DFA road: " << fmt_engine_error(dfa.error());
  auto plan = detail::compile_structured_plan(lowered->ir, StructuredLimits{},
                                              detail::PlanBuildOptions{true});
  if (!plan) {
    ++tally.skipped["no structural plan yet: " +
                    plan.error().keyword.value_or(std::string(plan.error().message))];
    return;
  }
  const std::string waiting = unbuilt_frames(*(*plan)->plan);
  if (!waiting.empty()) {
    ++tally.skipped["frames not built yet: " + waiting];
    return;
  }
  ++tally.checked;
  std::mt19937_64 rng(std::hash<std::string>{}(c.schema));
  check_documents(c, *plan, *dfa, rng);
  for (int walk = 0; walk < 3; ++walk) check_token_walk(c, *plan, *dfa, small, 10, rng);
  if (large != nullptr) check_token_walk(c, *plan, *dfa, *large, large_steps, rng);
}

void print(std::string_view what, const Tally& tally) {
  std::cout << what << ": " << tally.checked << " checked\n";
  for (const auto& [reason, count] : tally.skipped) {
    std::cout << "  skipped " << count << " (" << reason << ")\n";
  }
}

// Without the o200k_base fixture only the small vocabulary's walks run, and the test then reports
// itself skipped, naming the file.
TEST(StructuredOracle, OwnCorpusAgainstTheByteDfaRoad) {
  const auto small = test_support::small_vocabulary(kSmallTokens);
  ASSERT_TRUE(small.has_value());
  const auto missing = test_support::missing_fixture("tokenizers/o200k_base/tokens.txt");
  const BoundVocabulary* large = test_support::o200k_bound_vocabulary();
  ASSERT_TRUE(large != nullptr || missing.has_value()) << "o200k_base does not build";
  Tally tally;
  for (const auto& entry : test_support::kStructuredCorpus) {
    run_case(
        OracleCase{
            std::string(entry.name), std::string(entry.schema), std::string(entry.dead_end), {}},
        tally, *small, large, 6);
  }
  print("own corpus", tally);
  // Every entry whose plan has only number, string and automaton frames is checked today.
  EXPECT_GE(tally.checked, 15);
  if (missing) {
    GTEST_SKIP() << "missing fixture " << *missing
                 << " (set VQ_FIXTURES_DIR): the o200k walks did not run";
  }
}

TEST(StructuredOracle, SuiteGroupsOnTheByteDfaRoad) {
  VQ_SKIP_WITHOUT_SUITE_DRAFTS();
  const auto small = test_support::small_vocabulary(kSmallTokens);
  ASSERT_TRUE(small.has_value());
  int groups = 0;
  int unlowered = 0;
  int structured = 0;
  Tally tally;
  for (const auto& draft : bench_support::kSuiteDrafts) {
    bench_support::for_each_suite_group(draft, [&](AstNode group) {
      ++groups;
      const auto schema = find_member(group.members(), "schema");
      const auto tests = find_member(group.members(), "tests");
      const auto description = find_member(group.members(), "description");
      if (!schema || !tests) return;
      const auto text = bench_support::schema_with_dialect(*schema, draft.dialect);
      if (!text) return;
      const auto lowered = compile_schema(*text, LoweringOptions{});
      if (!lowered || !lowered->ir->is_supported()) {
        ++unlowered;
        return;
      }
      if (!compile_regular_ir(*lowered->ir)) {
        ++structured;
        return;  // not a DFA-road group
      }
      OracleCase c;
      c.name =
          std::string(draft.folder) + " / " + std::string(description ? description->text() : "?");
      c.schema = *text;
      for (const AstNode t : tests->elements()) {
        const auto data = find_member(t.members(), "data");
        std::string instance;
        if (data && write_canonical_json(*data, instance)) c.instances.push_back(instance);
      }
      // A number root judged at its end admits dead-end prefixes; so does any planned number.
      auto plan = detail::compile_structured_plan(lowered->ir, StructuredLimits{},
                                                  detail::PlanBuildOptions{true});
      if (plan) {
        for (const NodePlan& p : (*plan)->plan->nodes) {
          const auto* n = p.as<NodePlan::Number>();
          if (n != nullptr && (n->minimum || n->maximum || n->multiple_of || n->integer_only)) {
            c.dead_end = std::string(test_support::kNumberEndChecks);
          }
        }
        const auto& nodes = (*plan)->plan->nodes;
        const bool objects = std::any_of(nodes.begin(), nodes.end(), [](const NodePlan& p) {
          return p.is<NodePlan::Object>();
        });
        if (objects && c.dead_end.empty()) c.dead_end = std::string(test_support::kAnyKeySpelling);
      }
      run_case(c, tally, *small, nullptr, 0);
    });
  }
  std::cout << groups << " groups, " << unlowered << " refused or unsupported, " << structured
            << " off the byte-DFA road\n";
  print("suite DFA-road groups", tally);
  EXPECT_GT(tally.checked, 0);
}

}  // namespace
}  // namespace velquarix
