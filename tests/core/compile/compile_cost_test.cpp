// The compile-cost roads against the step-by-step roads they replaced: the one-chain tuple
// against the union of one concatenation per item count, kept here verbatim as the oracle, and
// the former faults of both roads.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/automaton/epsilon_nfa.hpp"
#include "core/automaton/graph.hpp"
#include "core/automaton/regex_road.hpp"
#include "core/compile/compile_node.hpp"
#include "core/compile/detail/node_compiler.hpp"
#include "core/compile/lower_to_regex.hpp"
#include "tests/core/automaton/automaton_test_support.hpp"
#include "tests/core/compile/compile_test_support.hpp"

namespace velquarix {
namespace {

using compile_test::IrMaker;

ByteDfa must(Result<ByteDfa> r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : fmt_engine_error(r.error()));
  return r ? std::move(*r) : std::move(*from_regex(""));
}

// The brackets of an array, with the whitespace of a root value outside them when `outer`.
std::string open_text(bool outer) {
  const std::string w(kJsonWhitespacePattern);
  return (outer ? w : "") + "\\[" + w;
}
std::string close_text(bool outer) {
  const std::string w(kJsonWhitespacePattern);
  return w + "\\]" + (outer ? w : "");
}

// The tuple the old way, step by step: every item count from min_items to the highest fixed count
// as its own item sequence, the open-ended alternative as the sequence up to max(n, min_items)
// followed by (separator tail)*, the union of all of them, then the brackets.
Result<ByteDfa> tuple_step_by_step(std::span<const ByteDfa* const> prefix, const ByteDfa* tail,
                                   std::uint32_t min_items, std::optional<std::uint32_t> max_items,
                                   bool outer = false) {
  const ByteDfa separator = must(from_regex(kJsonSeparatorPattern));
  const ByteDfa open = must(from_regex(open_text(outer)));
  const ByteDfa close = must(from_regex(close_text(outer)));
  const std::uint64_t n = prefix.size();
  const std::uint64_t m = max_items ? *max_items : n;
  const std::uint64_t hi = tail != nullptr ? m : std::min(m, n);
  const bool open_ended = tail != nullptr && !max_items;
  std::vector<ByteDfa> alts;
  for (std::uint64_t k = min_items; k <= hi; ++k) {
    auto alt = compile_item_sequence(prefix, tail, static_cast<std::uint32_t>(k));
    if (!alt) return fail(std::move(alt.error()));
    alts.push_back(std::move(*alt));
  }
  if (open_ended) {
    const auto k0 = static_cast<std::uint32_t>(std::max<std::uint64_t>(n, min_items));
    auto fixed_part = compile_item_sequence(prefix, tail, k0);
    if (!fixed_part) return fail(std::move(fixed_part.error()));
    const ByteDfa* const next_parts[] = {&separator, tail};
    auto next = concat_dfas(next_parts);
    if (!next) return fail(std::move(next.error()));
    auto rest = repeat_dfa(*next, 0, std::nullopt);
    if (!rest) return fail(std::move(rest.error()));
    const ByteDfa* const parts[] = {&*fixed_part, &*rest};
    auto alt = concat_dfas(parts);
    if (!alt) return fail(std::move(alt.error()));
    alts.push_back(std::move(*alt));
  }
  auto refs = collect_dfa_refs(alts);
  if (!refs) return fail(std::move(refs.error()));
  auto body = union_dfa(*refs);
  if (!body) return fail(std::move(body.error()));
  const ByteDfa* const wrapped[] = {&open, &*body, &close};
  return concat_dfas(wrapped);
}

// The array the old way: no items when the maximum is 0 (whatever the minimum), else the first
// item and (separator item) repeated, with the empty string when there is no minimum.
Result<ByteDfa> array_step_by_step(const ByteDfa& item, std::uint32_t min_items,
                                   std::optional<std::uint32_t> max_items, bool outer = false) {
  const ByteDfa separator = must(from_regex(kJsonSeparatorPattern));
  const ByteDfa open = must(from_regex(open_text(outer)));
  const ByteDfa close = must(from_regex(close_text(outer)));
  const ByteDfa empty = must(from_regex(""));
  Result<ByteDfa> body = empty;
  if (!(max_items && *max_items == 0)) {
    const ByteDfa* const next_parts[] = {&separator, &item};
    auto next = concat_dfas(next_parts);
    if (!next) return fail(std::move(next.error()));
    std::optional<std::uint32_t> more_max;
    if (max_items) more_max = *max_items - 1;
    auto rest = repeat_dfa(*next, min_items == 0 ? 0 : min_items - 1, more_max);
    if (!rest) return fail(std::move(rest.error()));
    const ByteDfa* const parts[] = {&item, &*rest};
    body = concat_dfas(parts);
    if (body && min_items == 0) {
      const ByteDfa* const either[] = {&*body, &empty};
      body = union_dfa(either);
    }
  }
  if (!body) return fail(std::move(body.error()));
  const ByteDfa* const wrapped[] = {&open, &*body, &close};
  return concat_dfas(wrapped);
}

// Random tuples over a pool of items: wherever the old road builds a tuple, the chain is the
// same automaton, state for state. A freely repeating tail without prefix items or minimum is
// left out: that shape was a fault of the old road (see FormerFaults below).
TEST(CompileTupleChain, EqualsTheStepByStepRoad) {
  IrMaker m;
  const std::vector<NodeId> pool = {
      m.boolean(),
      m.null(),
      m.integer(-5, 300),
      m.any_string(),
      m.string_const("ab"),
      m.enumeration({ScalarLit::str("ab"), ScalarLit::str("b")}),
      m.array(m.integer(0, 9), 0, 2),
      m.tuple({m.null()}, m.boolean(), 1, 3),
      m.object({{"k", m.boolean()}}, {true}),
      m.any_of({m.null(), m.integer(0, 3)}),
  };
  const auto ir = std::move(m).finish(pool.back());
  ASSERT_TRUE(ir);
  std::vector<ByteDfa> dfas;
  for (const NodeId id : pool) dfas.push_back(must(compile_node_direct(*ir, id)));
  const ByteDfa never_dfa = must(from_regex("[^\\x00-\\xff]"));  // no text at all
  ASSERT_EQ(never_dfa.start(), never_dfa.dead());

  std::mt19937 rng(38);
  int compared = 0;
  for (int round = 0; round < 400; ++round) {
    const std::size_t n = rng() % 5;
    std::vector<const ByteDfa*> prefix;
    for (std::size_t i = 0; i < n; ++i) {
      prefix.push_back(rng() % 12 == 0 ? &never_dfa : &dfas[rng() % dfas.size()]);
    }
    const ByteDfa* tail = rng() % 3 == 0 ? nullptr : &dfas[rng() % dfas.size()];
    const auto min = static_cast<std::uint32_t>(rng() % (n + 3));
    std::optional<std::uint32_t> max;
    if (rng() % 2 == 0) max = static_cast<std::uint32_t>(rng() % (n + 4));
    if (n == 0 && tail != nullptr && !max && min == 0) continue;
    SCOPED_TRACE(::testing::Message() << "round " << round << " n " << n << " tail "
                                      << (tail != nullptr) << " min " << min << " max "
                                      << (max ? std::to_string(*max) : "none"));
    const auto want = tuple_step_by_step(prefix, tail, min, max);
    if (!want) continue;  // the old road met a cap: nothing to compare
    detail::FixedAutomata fixed;
    const auto got = detail::compose_tuple(prefix, tail, min, max, fixed);
    ASSERT_TRUE(got.has_value()) << fmt_engine_error(got.error());
    testing_support::expect_identical_dfa(*got, *want, "tuple");
    ++compared;
  }
  EXPECT_GT(compared, 200);
}

// What the old roads did wrong, beside what the automata do now. `old_accepts` is the step-by-step
// road's verdict (nullopt: it refused to build), `accepts` the verdict now, of the composed road
// and of the text lowering alike.
struct FaultCase {
  std::string_view shape;
  std::string_view text;
  std::optional<bool> old_accepts;
  bool accepts;
};

TEST(CompileTupleChain, FormerFaults) {
  IrMaker m;
  const NodeId i = m.integer();
  const NodeId s = m.any_string();
  const auto ir = std::move(m).finish(i);
  ASSERT_TRUE(ir);
  const ByteDfa item = must(compile_node_direct(*ir, i));
  const ByteDfa text = must(compile_node_direct(*ir, s));

  // The same shapes as nodes of an IR that skipped validation, for the text lowering, which
  // shared both faults: 0 an integer, 1 and 2 tuples without prefix items and an integer tail
  // (min 0, min 2), 3 and 4 arrays of integers (min 1 max 0, min 3 max 2).
  SchemaIR raw;
  raw.nodes.push_back(node::Integer{});
  for (const std::uint32_t min : {0u, 2u}) {
    node::Tuple t;
    t.tail = 0;
    t.min_items = min;
    raw.nodes.push_back(t);
  }
  for (const auto& [min, max] : {std::pair{1u, 0u}, std::pair{3u, 2u}}) {
    node::Array a;
    a.items = {ItemsPolicy::Schema, 0};
    a.min_items = min;
    a.max_items = max;
    raw.nodes.push_back(a);
  }
  const auto text_road = [&](NodeId id) -> std::function<Result<ByteDfa>()> {
    return [&raw, id]() -> Result<ByteDfa> {
      auto text = lower_to_regex(raw, id);
      if (!text) return fail(std::move(text.error()));
      return from_regex(*text);
    };
  };

  struct Shape {
    std::string_view name;
    std::function<Result<ByteDfa>()> old_road;
    std::function<Result<ByteDfa>()> now;
    std::function<Result<ByteDfa>()> text;  // none for shapes the raw IR does not hold
  };
  const std::vector<Shape> shapes = {
      // former fault: a tuple without prefix items whose tail repeats freely put a comma before
      // its first item.
      {"tuple [] tail int min 0",
       [&] { return tuple_step_by_step({}, &item, 0, std::nullopt); },
       [&] { return compile_tuple(*ir, 0, 0, i, 0, std::nullopt); }, text_road(1)},
      {"tuple [] tail int min 2",
       [&] { return tuple_step_by_step({}, &item, 2, std::nullopt); },
       [&] { return compile_tuple(*ir, 0, 0, i, 2, std::nullopt); }, text_road(2)},
      // former fault: an array whose minimum is above its maximum took the empty array when the
      // maximum was 0, and was refused as a malformed repetition otherwise.
      {"array int min 1 max 0", [&] { return array_step_by_step(item, 1, 0); },
       [&] { return compile_array(*ir, i, 1, 0); }, text_road(3)},
      {"array int min 3 max 2", [&] { return array_step_by_step(item, 3, 2); },
       [&] { return compile_array(*ir, i, 3, 2); }, text_road(4)},
      {"array string min 2 max 1", [&] { return array_step_by_step(text, 2, 1); },
       [&] { return compile_array(*ir, s, 2, 1); }, nullptr},
  };
  const FaultCase cases[] = {
      {"tuple [] tail int min 0", "[1]", false, true},
      {"tuple [] tail int min 0", "[,1]", true, false},
      {"tuple [] tail int min 0", "[1,2]", false, true},
      {"tuple [] tail int min 0", "[,1,2]", true, false},
      {"tuple [] tail int min 0", "[]", true, true},
      {"tuple [] tail int min 2", "[1,2]", true, true},  // from one item on, no fault
      {"tuple [] tail int min 2", "[,1,2]", false, false},
      {"tuple [] tail int min 2", "[1]", false, false},
      {"array int min 1 max 0", "[]", true, false},
      {"array int min 1 max 0", "[1]", false, false},
      {"array int min 3 max 2", "[]", std::nullopt, false},
      {"array int min 3 max 2", "[1,2]", std::nullopt, false},
      {"array int min 3 max 2", "[1,2,3]", std::nullopt, false},
      {"array string min 2 max 1", "[\"a\"]", std::nullopt, false},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.shape << " " << c.text);
    const auto shape = std::ranges::find(shapes, c.shape, &Shape::name);
    ASSERT_NE(shape, shapes.end());
    const auto old_dfa = shape->old_road();
    if (c.old_accepts) {
      ASSERT_TRUE(old_dfa.has_value()) << fmt_engine_error(old_dfa.error());
      EXPECT_EQ(old_dfa->matches(c.text), *c.old_accepts);
    } else {
      EXPECT_FALSE(old_dfa.has_value());
    }
    const auto now = shape->now();
    ASSERT_TRUE(now.has_value()) << fmt_engine_error(now.error());
    EXPECT_EQ(now->matches(c.text), c.accepts);
    if (shape->text) {
      const auto text = shape->text();
      ASSERT_TRUE(text.has_value()) << fmt_engine_error(text.error());
      EXPECT_EQ(text->matches(c.text), c.accepts) << "text road";
    }
  }
}

// ---- nesting of one-count arrays and tuples ---------------------------------------------------

// Arrays of exactly one item and tuples of one count are kept as their parts and concatenated
// once at the top; each level bracketed by itself (the old road) gives the same automaton.
TEST(CompileNesting, OneCountLevelsEqualTheStepByStepRoad) {
  IrMaker m;
  const NodeId word =
      m.enumeration({ScalarLit::str("ab"), ScalarLit::str("abc"), ScalarLit::str("b")});
  const NodeId flag = m.boolean();
  // Level k wraps level k - 1: arrays [1, 1], tuples (level, flag) of exactly two items, a tuple
  // of one item with a tail of one more, and an array of up to two that breaks the sequence.
  std::vector<NodeId> levels = {word};
  for (int k = 0; k < 12; ++k) {
    const NodeId below = levels.back();
    switch (k % 4) {
      case 0:
        levels.push_back(m.array(below, 1, 1));
        break;
      case 1:
        levels.push_back(m.tuple({below, flag}, std::nullopt, 2, std::nullopt));
        break;
      case 2:
        levels.push_back(m.tuple({flag}, below, 2, 2));
        break;
      default:
        levels.push_back(m.array(below, 0, 2));
        break;
    }
  }
  const auto ir = std::move(m).finish(levels.back());
  ASSERT_TRUE(ir);
  const ByteDfa flag_dfa = must(compile_node_direct(*ir, flag));
  std::optional<ByteDfa> below = must(compile_node_direct(*ir, word));
  for (std::size_t k = 1; k < levels.size(); ++k) {
    SCOPED_TRACE(::testing::Message() << "level " << k);
    const auto old_road = [&](bool outer) -> Result<ByteDfa> {
      switch ((k - 1) % 4) {
        case 0:
          return array_step_by_step(*below, 1, 1, outer);
        case 1: {
          const ByteDfa* const prefix[] = {&*below, &flag_dfa};
          return tuple_step_by_step(prefix, nullptr, 2, std::nullopt, outer);
        }
        case 2: {
          const ByteDfa* const prefix[] = {&flag_dfa};
          return tuple_step_by_step(prefix, &*below, 2, 2, outer);
        }
        default:
          return array_step_by_step(*below, 0, 2, outer);
      }
    };
    auto want = old_road(false);
    ASSERT_TRUE(want.has_value()) << fmt_engine_error(want.error());
    testing_support::expect_identical_dfa(must(compile_node_direct(*ir, levels[k])), *want,
                                          "level");
    // As a root, the whitespace around the value is built into its brackets.
    testing_support::expect_identical_dfa(must(compile_node(*ir, levels[k])), must(old_road(true)),
                                          "root");
    below = std::move(*want);
  }
}

// ---- unions counted branch by branch -----------------------------------------------------------

// A union stops at the branch that takes its branches past the union's admission cap, with the
// error the union itself would give; under the cap it is the union of the branches built one by
// one.
TEST(CompileUnion, BranchesCountedAsBuiltEqualTheStepByStepRoad) {
  IrMaker m;
  // Enums of 300 distinct words of 8 letters: some 9,000 states each.
  std::vector<NodeId> enums;
  for (int e = 0; e < 26; ++e) {
    std::vector<ScalarLit> words;
    for (int i = 0; i < 300; ++i) {
      std::string w(8, static_cast<char>('a' + e));
      w[1] = static_cast<char>('a' + i % 26);
      w[2] = static_cast<char>('a' + i / 26);
      words.push_back(ScalarLit::str(std::move(w)));
    }
    enums.push_back(m.enumeration(std::move(words)));
  }
  const NodeId small = m.any_of({enums[0], enums[1], m.null()});
  const NodeId large = m.any_of(enums);
  const auto ir = std::move(m).finish(large);
  ASSERT_TRUE(ir);
  std::vector<ByteDfa> branches;
  for (const NodeId e : enums) branches.push_back(must(compile_node_direct(*ir, e)));
  const ByteDfa null_dfa = must(from_regex("null"));
  {
    const ByteDfa* const refs[] = {&branches[0], &branches[1], &null_dfa};
    testing_support::expect_identical_dfa(must(compile_node_direct(*ir, small)),
                                          must(union_dfa(refs)), "small union");
  }
  const auto want = union_dfa(testing_support::pointers(branches));
  ASSERT_FALSE(want.has_value());
  const auto got = compile_node_direct(*ir, large);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), want.error());
}

// ---- the call's work bound ---------------------------------------------------------------------

// Levels that each determinise everything below them (arrays of at most one item) around a large
// enum: the call is refused once the states it has built and read pass kMaxCompositionWork,
// however far each level stays within its own caps.
TEST(CompileNesting, WorkPastTheBoundIsRefused) {
  IrMaker m;
  std::vector<ScalarLit> words;
  for (int i = 0; i < 2'000; ++i) {
    std::string w = "stem-" + std::to_string(i) + "-";
    for (const int d : {i % 26, i / 26 % 26, i % 7, i % 11}) {
      w.push_back(static_cast<char>('a' + d));
    }
    words.push_back(ScalarLit::str(std::move(w)));
  }
  NodeId level = m.enumeration(std::move(words));
  const NodeId inner = level;
  constexpr std::uint64_t kLevels = 64;
  for (std::uint64_t k = 0; k < kLevels; ++k) level = m.array(level, 0, 1);
  const auto ir = std::move(m).finish(level);
  ASSERT_TRUE(ir);
  const std::uint64_t states = must(compile_node_direct(*ir, inner)).state_count();
  ASSERT_GT(states * kLevels, kMaxCompositionWork);  // the shape really passes the bound
  const auto got = compile_node(*ir, level);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), compiler_allocation_error("composition work"));
}

}  // namespace
}  // namespace velquarix
