// Compositions of random small automata against two second opinions: the regex road on the
// equivalent text (same language), and a slow per-byte reference (the very same graph).

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/automaton/epsilon_nfa.hpp"
#include "core/automaton/product.hpp"
#include "core/automaton/regex_road.hpp"
#include "tests/core/automaton/automaton_test_support.hpp"
#include "tests/core/automaton/composition_reference.hpp"

namespace velquarix {
namespace {

using namespace testing_support;

#ifdef __SANITIZE_ADDRESS__
// Rounds per test; the AddressSanitizer build runs 60 instead of 300, each round drawing fresh
// operands from the same seeded generator.
constexpr int kRounds = 60;
#else
constexpr int kRounds = 300;
#endif

// A random regex over a few bytes, with classes that split the alphabet differently.
std::string random_regex(std::mt19937& rng, int depth) {
  // The ten atoms cut the byte alphabet into different classes; the last one negates the whole
  // byte range, so it matches no byte at all.
  static const char* const kAtoms[] = {"a",     "b",     "c", "[ab]",  "[^a]",
                                       "\\x00", "\\xff", ".", "[b-d]", "[^\\x00-\\xff]"};
  // At depth 0 only picks 0 to 3 can occur, so the recursion always ends in an atom. Above zero,
  // atoms take four picks in nine and the default branch is the {1,2} repetition. Concatenation
  // and alternation each double the leaves, so depth 3 gives at most 8 atoms.
  const int pick = static_cast<int>(rng() % (depth > 0 ? 9 : 4));
  switch (pick) {
    case 0:
    case 1:
    case 2:
    case 3:
      return kAtoms[rng() % std::size(kAtoms)];
    case 4:
      return "(?:" + random_regex(rng, depth - 1) + ")*";
    case 5:
      return "(?:" + random_regex(rng, depth - 1) + ")?";
    case 6:
      return "(?:" + random_regex(rng, depth - 1) + "|" + random_regex(rng, depth - 1) + ")";
    case 7:
      return random_regex(rng, depth - 1) + random_regex(rng, depth - 1);
    default:
      return "(?:" + random_regex(rng, depth - 1) + "){1,2}";
  }
}

// Probes use the seven bytes below, including newline, NUL and 0xff, so that edge classes are
// tested at their borders.
std::vector<std::string> probe_strings(std::mt19937& rng) {
  static const char kBytes[] = {'a', 'b', 'c', 'd', '\n', '\x00', '\xff'};
  std::vector<std::string> out{""};
  // Every string up to length 3, then random longer ones.
  for (std::size_t i = 0; i < out.size() && out[i].size() < 3; ++i) {
    for (const char b : kBytes) out.push_back(out[i] + b);
  }
  for (int i = 0; i < 200; ++i) {
    std::string w;
    // The 200 random probes have lengths 0 to 8.
    const int len = static_cast<int>(rng() % 9);
    for (int j = 0; j < len; ++j) w.push_back(kBytes[rng() % std::size(kBytes)]);
    out.push_back(w);
  }
  return out;
}

// Unwraps a Result. When it holds no value, it records a non-fatal failure carrying the label and
// the formatted engine error.
template <class T>
T must(Result<T> r, const std::string& what) {
  EXPECT_TRUE(r.has_value()) << what << ": " << (r ? "" : fmt_engine_error(r.error()));
  return std::move(*r);
}

void expect_same_language(const ByteDfa& got, const ByteDfa& want,
                          const std::vector<std::string>& probes, const std::string& what) {
  for (const std::string& w : probes) {
    // ASSERT in a void helper returns from the helper only, so the check stops at the first probe
    // on which the two automata disagree.
    ASSERT_EQ(got.matches(w), want.matches(w)) << what << " on " << ::testing::PrintToString(w);
  }
}

TEST(CompositionProperty, AgainstRegexTextAndSlowReference) {
  std::mt19937 rng(1234);
  for (int round = 0; round < kRounds; ++round) {
    // n ranges over 0 to 3, so concatenation and union of no operands are also exercised.
    const int n = static_cast<int>(rng() % 4);
    std::vector<std::string> texts;
    std::vector<ByteDfa> dfas;
    for (int i = 0; i < n; ++i) {
      texts.push_back(random_regex(rng, 3));
      dfas.push_back(must(from_regex(texts.back()), texts.back()));
    }
    std::vector<const ByteDfa*> ops;
    for (const ByteDfa& d : dfas) ops.push_back(&d);
    const std::vector<std::string> probes = probe_strings(rng);

    std::string cat;
    std::string alt;
    // Each operand is wrapped in a non-capturing group so that its alternations stay inside it;
    // for "a" and "b", cat is "(?:a)(?:b)" and alt is "(?:a)|(?:b)".
    for (int i = 0; i < n; ++i) {
      cat += "(?:" + texts[i] + ")";
      alt += (i > 0 ? "|(?:" : "(?:") + texts[i] + ")";
    }
    // With no operands the union must accept nothing, so it is compared with the empty byte class;
    // cat stays empty and so accepts only the empty string.
    if (n == 0) alt = "[^\\x00-\\xff]";
    SCOPED_TRACE(cat);

    // Each composition gets three checks: its graph against the slow reference, its byte-edge
    // graph against its ByClass graph after conversion, and its language against the regex text on
    // every probe.
    auto concat = concat_automata(ops);
    ASSERT_TRUE(concat.has_value()) << fmt_engine_error(concat.error());
    EXPECT_TRUE(same_graph(*concat, ref_concat(ops))) << "concat";
    const ByteDfa concat_dfa = must(from_graph(*concat), "concat");
    expect_dfa_invariants(concat_dfa);
    // Edges by joint class give the very same automaton.
    expect_identical_dfa(
        must(from_graph(must(concat_automata(ops, GraphEdges::ByClass), "concat by class")),
             "concat by class"),
        concat_dfa, "concat by class");
    expect_same_language(concat_dfa, must(from_regex(cat), cat), probes, "concat");

    auto uni = union_automata(ops);
    ASSERT_TRUE(uni.has_value()) << fmt_engine_error(uni.error());
    EXPECT_TRUE(same_graph(*uni, ref_union(ops))) << "union";
    const ByteDfa union_dfa = must(from_graph(*uni), "union");
    expect_dfa_invariants(union_dfa);
    expect_identical_dfa(
        must(from_graph(must(union_automata(ops, GraphEdges::ByClass), "union by class")),
             "union by class"),
        union_dfa, "union by class");
    expect_same_language(union_dfa, must(from_regex(alt), alt), probes, "union");

    if (n > 0) {
      // min is 0 to 2; max is either unbounded or min to min+2. For example, min 1 with no max
      // yields the text "(?:t){1,}".
      const std::uint32_t min = rng() % 3;
      std::optional<std::uint32_t> max;
      if (rng() % 2 == 0) max = min + rng() % 3;
      std::string rep = "(?:" + texts[0] + "){" + std::to_string(min) + "," +
                        (max ? std::to_string(*max) : std::string()) + "}";
      SCOPED_TRACE(rep);
      auto r = repeat_automaton(dfas[0], min, max);
      ASSERT_TRUE(r.has_value()) << fmt_engine_error(r.error());
      EXPECT_TRUE(same_graph(*r, ref_repeat(dfas[0], min, max))) << "repeat";
      const ByteDfa rep_dfa = must(from_graph(*r), "repeat");
      expect_dfa_invariants(rep_dfa);
      expect_identical_dfa(
          must(from_graph(must(repeat_automaton(dfas[0], min, max, GraphEdges::ByClass),
                               "repeat by class")),
               "repeat by class"),
          rep_dfa, "repeat by class");
      // max 0 forces min 0, so the repetition accepts only the empty string and the empty pattern
      // is compared instead of the {0,0} text.
      if (max == 0u) rep = "";
      expect_same_language(rep_dfa, must(from_regex(rep), rep), probes, "repeat");
    }
  }
}

// Two graphs compare equal only if the start, each state's edge range and acceptance, and each
// edge's byte set and target all match in order. Graphs with the same language but different state
// numbering compare unequal.
bool same_automaton_graph(const AutomatonGraph& a, const AutomatonGraph& b) {
  if (a.start != b.start || a.states.size() != b.states.size() ||
      a.edges.size() != b.edges.size()) {
    return false;
  }
  for (std::size_t s = 0; s < a.states.size(); ++s) {
    if (a.states[s].first_edge != b.states[s].first_edge ||
        a.states[s].edge_count != b.states[s].edge_count ||
        a.states[s].accepting != b.states[s].accepting) {
      return false;
    }
  }
  for (std::size_t e = 0; e < a.edges.size(); ++e) {
    if (a.edges[e].bytes != b.edges[e].bytes || a.edges[e].target != b.edges[e].target) {
      return false;
    }
  }
  return true;
}

// concat_dfa takes a shorter road when every subset holds at most one state per operand; it must
// give the very graph of the general subset construction, in both edge forms, and fall back to it
// whenever an operand would stand in two states at once. Operands mix random automata with
// the wrapping shapes the compiler concatenates (whitespace, punctuation, whitespace loops that
// let an operand be entered again).
TEST(CompositionProperty, ConcatTupleRoadMatchesSubsetConstruction) {
  // Wrap shapes include loops such as "a*" and "(?:ab)*", which let an operand be re-entered, and
  // optional tails such as "b?". Both kinds can leave an operand in two states at once, which
  // forces the fallback.
  static const char* const kWraps[] = {"[ \\t]*",
                                       "[ \\t]*\\{[ \\t]*",
                                       "[ \\t]*\\}[ \\t]*",
                                       ",",
                                       "[ \\t]*,[ \\t]*",
                                       "a*",
                                       "(?:ab)*",
                                       "b?",
                                       "[^a]*c"};
  std::mt19937 rng(98765);
  for (int round = 0; round < kRounds; ++round) {
    // One to five operands, each picked with even odds from the wrap shapes or as a random regex.
    const int n = 1 + static_cast<int>(rng() % 5);
    std::vector<std::string> texts;
    std::vector<ByteDfa> dfas;
    dfas.reserve(n);
    for (int i = 0; i < n; ++i) {
      texts.push_back(rng() % 2 == 0 ? std::string(kWraps[rng() % std::size(kWraps)])
                                     : random_regex(rng, 3));
      dfas.push_back(must(from_regex(texts.back()), texts.back()));
    }
    std::vector<const ByteDfa*> ops;
    for (const ByteDfa& d : dfas) ops.push_back(&d);
    // An operand twice in a row, as a repetition body next to itself.
    if (rng() % 4 == 0) ops.push_back(ops.back());
    std::string trace;
    for (const std::string& t : texts) trace += "(" + t + ")";
    SCOPED_TRACE(trace);
    for (const GraphEdges form : {GraphEdges::Bytes, GraphEdges::ByClass}) {
      auto fast = detail::concat_automata_by_tuples(ops, form);
      auto general = concat_automata(ops, form);
      // The two roads must also agree on failure, and when both fail their errors must be equal.
      ASSERT_EQ(fast.has_value(), general.has_value());
      if (!fast) {
        EXPECT_EQ(fast.error(), general.error());
        continue;
      }
      EXPECT_TRUE(same_automaton_graph(*fast, *general));
      expect_identical_dfa(must(from_graph(*fast), "tuple road"),
                           must(from_graph(*general), "subset road"), "concatenation");
    }
    // The ByteDfa entries read the rows without the graph between: the same automata.
    const auto via_graph = [](Result<AutomatonGraph> g) -> Result<ByteDfa> {
      if (!g) return fail(std::move(g.error()));
      return from_graph(*g);
    };
    const auto expect_same = [](Result<ByteDfa> got, Result<ByteDfa> want, const char* what) {
      ASSERT_EQ(got.has_value(), want.has_value()) << what;
      if (got) expect_identical_dfa(*got, *want, what);
    };
    expect_same(concat_dfa(ops), via_graph(concat_automata(ops, GraphEdges::ByClass)), "concat");
    expect_same(union_dfa(ops), via_graph(union_automata(ops, GraphEdges::ByClass)), "union");
    // Drawn the same way as in the first test; the repetition always uses the first operand.
    const std::uint32_t min = rng() % 3;
    const std::optional<std::uint32_t> max =
        rng() % 2 == 0 ? std::optional<std::uint32_t>(min + rng() % 3) : std::nullopt;
    expect_same(repeat_dfa(*ops[0], min, max),
                via_graph(repeat_automaton(*ops[0], min, max, GraphEdges::ByClass)), "repeat");
  }
}

TEST(ProductProperty, ModesAgainstEachBranchAlone) {
  std::mt19937 rng(99);
  constexpr ProductMode kModes[] = {ProductMode::All, ProductMode::Any, ProductMode::Single,
                                    ProductMode::Difference};
  for (int round = 0; round < kRounds; ++round) {
    // One to three branches, so a product over a single branch is also covered.
    const int n = 1 + static_cast<int>(rng() % 3);
    std::vector<ByteDfa> dfas;
    for (int i = 0; i < n; ++i) {
      const std::string text = random_regex(rng, 3);
      dfas.push_back(must(from_regex(text), text));
    }
    std::vector<const ByteDfa*> br;
    for (const ByteDfa& d : dfas) br.push_back(&d);
    const std::vector<std::string> probes = probe_strings(rng);
    for (const ProductMode mode : kModes) {
      SCOPED_TRACE(static_cast<int>(mode));
      auto spec = product_automaton(br, mode, false);
      ASSERT_TRUE(spec.has_value()) << fmt_engine_error(spec.error());
      EXPECT_TRUE(same_spec(*spec, ref_product(br, mode)));
      // Every state lies on a path to acceptance, and state 0 is the start.
      EXPECT_EQ(spec->start, 0u);
      const ByteDfa dfa = must(from_graph_spec(*spec), "product");
      expect_dfa_invariants(dfa);
      // When conversion moves the start away from 0, the result may hold exactly one state more
      // than the spec.
      if (dfa.start() != 0) {
        EXPECT_EQ(dfa.state_count(), spec->states.size() + 1);
      }
      for (const std::string& w : probes) {
        // The number of branches accepting w decides every mode. For example, with three branches
        // where w is accepted by the first and third, accepting is 2: All and Single give false,
        // Any gives true, and Difference gives false because a branch other than the first also
        // accepts.
        std::size_t accepting = 0;
        for (const ByteDfa& d : dfas) accepting += d.matches(w) ? 1 : 0;
        bool want = false;
        switch (mode) {
          case ProductMode::All:
            want = accepting == dfas.size();
            break;
          case ProductMode::Any:
            want = accepting > 0;
            break;
          case ProductMode::Single:
            want = accepting == 1;
            break;
          case ProductMode::Difference:
            // accepting == 1 together with the first branch matching means that no other branch
            // accepts.
            want = dfas[0].matches(w) && accepting == 1;
            break;
        }
        ASSERT_EQ(dfa.matches(w), want) << ::testing::PrintToString(w);
      }
    }
  }
}

}  // namespace
}  // namespace velquarix
