// The direct road against the text road: arrays and tuples of scalars with random bounds, nested
// up to three levels, compiled by compile_node (composition) and by the regex road over
// W + lower_to_regex + W, must accept exactly the same texts. The texts are JSON values generated
// from the schema with random whitespace (now and then a form feed, which neither may accept) and
// random faults: counts one off the bounds, values one off a range, a trailing or missing comma.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/automaton/regex_road.hpp"
#include "core/compile/compile_node.hpp"
#include "core/compile/lower_to_regex.hpp"
#include "tests/core/compile/compile_test_support.hpp"

namespace velquarix {
namespace {

using compile_test::IrMaker;
using Rng = std::mt19937_64;

// Random schemas of arrays and tuples over scalars, nested up to three containers deep, are
// compiled twice: by compile_node and by the regex road over the lowered text. Both must agree on
// every generated text. random_node builds the schema, and value_text and items_text write mostly
// valid JSON for it. space and near add the whitespace and the off-by-one counts. All draws come
// from one seeded engine in a fixed order, so adding a draw changes every later schema and text.
std::uint32_t below(Rng& rng, std::uint32_t n) {
  return static_cast<std::uint32_t>(rng() % n);
}

NodeId random_scalar(IrMaker& m, Rng& rng) {
  switch (below(rng, 5)) {
    case 0:
      return m.null();
    case 1:
      return m.boolean();
    case 2: {
      const std::int64_t lo = static_cast<std::int64_t>(below(rng, 30)) - 10;
      if (below(rng, 4) == 0) return m.integer();
      return m.integer(lo, lo + below(rng, 25));
    }
    case 3:
      // value_text tells the two constants apart only by comparing the text with "k".
      return m.string_const(below(rng, 2) ? "a\"b" : "k");
    default:
      return m.enumeration({ScalarLit::integer(1), ScalarLit::str("x"), ScalarLit::boolean(true)});
  }
}

// At depth 0, or one time in four, this gives a scalar; otherwise it gives an array or a tuple
// with equal odds.
NodeId random_node(IrMaker& m, Rng& rng, int depth) {
  if (depth == 0 || below(rng, 4) == 0) return random_scalar(m, rng);
  if (below(rng, 2) == 0) {
    const NodeId item = random_node(m, rng, depth - 1);
    const std::uint32_t min = below(rng, 3);
    const std::optional<std::uint32_t> max =
        below(rng, 3) == 0 ? std::nullopt : std::optional<std::uint32_t>(min + below(rng, 3));
    return m.array(item, min, max);
  }
  std::vector<NodeId> prefix;
  for (std::uint32_t k = 1 + below(rng, 3); k > 0; --k)
    prefix.push_back(random_node(m, rng, depth - 1));
  const std::optional<NodeId> tail =
      below(rng, 2) ? std::optional<NodeId>(random_node(m, rng, depth - 1)) : std::nullopt;
  std::uint32_t min = below(rng, 4);
  // Without a tail a tuple holds at most its prefix, so a draw of 3 against a two-item prefix
  // becomes min 2.
  if (!tail) min = std::min<std::uint32_t>(min, static_cast<std::uint32_t>(prefix.size()));
  const std::optional<std::uint32_t> max =
      below(rng, 3) == 0 ? std::nullopt : std::optional<std::uint32_t>(min + below(rng, 3));
  return m.tuple(prefix, tail, min, max);
}

// Pick 49 gives the form feed. Picks 0..48 index the first eight entries by pick % 8, so pick 20
// gives 4, a tab.
std::string space(Rng& rng) {
  static const char* kSpaces[] = {"", "", "", " ", "\t", "\n", "\r", " \n  ", "\x0c"};
  const std::uint32_t pick = below(rng, 50);
  return pick < 49 ? kSpaces[pick % 8] : kSpaces[8];
}

// Declared ahead because items_text and value_text call each other.
std::string value_text(const SchemaIR& ir, NodeId id, Rng& rng);

std::string items_text(const SchemaIR& ir, const std::vector<NodeId>& items, Rng& rng) {
  std::string out = "[" + space(rng);
  for (std::size_t i = 0; i < items.size(); ++i) {
    // One separator in 60 has no comma between the items.
    if (i != 0) out += below(rng, 60) == 0 ? space(rng) : space(rng) + "," + space(rng);
    out += value_text(ir, items[i], rng);
  }
  if (!items.empty() && below(rng, 60) == 0) out += ",";
  return out + space(rng) + "]";
}

// Each end widens by one with odds 1 in 8, then the count is uniform over [from, to]. With lo 2
// and hi 3 that gives 2..3, 1..3, 2..4 or 1..4. A lo of 0 is kept as is, so the subtraction never
// wraps.
std::uint32_t near(Rng& rng, std::uint32_t lo, std::uint32_t hi) {
  const std::uint32_t from = lo == 0 ? 0 : lo - (below(rng, 8) == 0 ? 1 : 0);
  const std::uint32_t to = hi + (below(rng, 8) == 0 ? 1 : 0);
  return from + below(rng, to - from + 1);
}

std::string value_text(const SchemaIR& ir, NodeId id, Rng& rng) {
  const Node& node = ir.nodes[id];
  switch (node.kind()) {
    case NodeKind::Null:
      return below(rng, 20) ? "null" : "nul";
    case NodeKind::Boolean:
      return below(rng, 2) ? "true" : "false";
    case NodeKind::Integer: {
      const auto& i = *node.as<node::Integer>();
      const std::int64_t lo = i.minimum.value_or(-50);
      const std::int64_t hi = i.maximum.value_or(50);
      // The draw is 0..hi - lo + 2, so v spans [lo - 1, hi + 1]; lo 0 and hi 10 give -1..11.
      const std::int64_t v = lo - 1 + static_cast<std::int64_t>(below(rng, hi - lo + 3));
      // One text in 30 gets a leading zero, e.g. 07 or 0-3.
      return below(rng, 30) ? std::to_string(v) : "0" + std::to_string(v);
    }
    case NodeKind::StringConst: {
      const std::string_view text = *ir.str_at(node.as<node::StringConst>()->value);
      if (text == "k") return below(rng, 10) ? "\"k\"" : "\"\\u006b\"";
      return below(rng, 10) ? "\"a\\\"b\"" : "\"a\\u0022b\"";
    }
    case NodeKind::Enum: {
      static const char* kValues[] = {"1", "\"x\"", "true", "2", "\"\\u0078\""};
      return kValues[below(rng, 5)];
    }
    case NodeKind::Array: {
      const auto& a = *node.as<node::Array>();
      const std::uint32_t count = near(rng, a.min_items, a.max_items.value_or(a.min_items + 3));
      return items_text(ir, std::vector<NodeId>(count, a.items.schema), rng);
    }
    case NodeKind::Tuple: {
      const auto& t = *node.as<node::Tuple>();
      const std::uint32_t fixed = t.prefix.count;
      const std::uint32_t hi = t.max_items.value_or(t.tail ? fixed + 2 : fixed);
      const std::uint32_t count = near(rng, t.min_items, hi);
      std::vector<NodeId> items;
      for (std::uint32_t i = 0; i < count; ++i) {
        // With no tail, slots past the prefix take node 0's schema.
        items.push_back(i < fixed ? ir.node_refs[t.prefix.start + i] : t.tail.value_or(0));
      }
      return items_text(ir, items, rng);
    }
    default:
      return "?";
  }
}

TEST(CompileNodeDifferential, DirectRoadAgreesWithTheTextRoad) {
#ifdef __SANITIZE_ADDRESS__
  constexpr int kSchemas = 25;
#else
  constexpr int kSchemas = 200;
#endif
  constexpr int kTexts = 40;
  Rng rng(0x16c0);
  int accepted = 0;
  int rejected = 0;
  int compared = 0;
  for (int s = 0; s < kSchemas; ++s) {
    IrMaker m;
    const NodeId root = random_node(m, rng, 3);
    const auto ir = std::move(m).finish(root);
    ASSERT_TRUE(ir);
    const auto text = lower_to_regex(*ir, root);
    ASSERT_TRUE(text) << fmt_engine_error(text.error());
    const std::string w(kJsonWhitespacePattern);
    // compile_node includes the whitespace around a root value, so the lowered text is wrapped in
    // it on both sides.
    const auto reference = from_regex(w + *text + w);
    const auto direct = compile_node(*ir, root);
    if (!reference || !direct) {
      // Both roads have size limits; a schema is compared when both compile.
      continue;
    }
    ++compared;
    for (int t = 0; t < kTexts; ++t) {
      const std::string value = space(rng) + value_text(*ir, root, rng) + space(rng);
      const bool want = reference->matches(value);
      ASSERT_EQ(direct->matches(value), want)
          << "schema " << s << " regex " << *text << "\ntext [" << value << "]";
      (want ? accepted : rejected) += 1;
    }
  }
  // Most schemas fit both roads, and the generator exercises both answers substantially.
  EXPECT_GT(compared, kSchemas * 3 / 4);
  // More than a tenth of all texts must fall each way, e.g. over 800 of 8,000 at 200 schemas.
  EXPECT_GT(accepted, kSchemas * kTexts / 10);
  EXPECT_GT(rejected, kSchemas * kTexts / 10);
}

}  // namespace
}  // namespace velquarix
