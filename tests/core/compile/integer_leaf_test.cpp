// Integer leaves take the directly built range automaton: compile_node_direct of an integer
// without multipleOf gives, table for table, the regex road over its lowered text, for bounds on
// either side, both, none, single values and the 64-bit extremes.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/automaton/regex_road.hpp"
#include "core/compile/compile_node.hpp"
#include "core/compile/lower_to_regex.hpp"
#include "tests/core/automaton/automaton_test_support.hpp"
#include "tests/core/compile/compile_test_support.hpp"

namespace velquarix {
namespace {

using compile_test::IrMaker;
using Bound = std::optional<std::int64_t>;

TEST(IntegerLeaf, DirectLeafIsTheRegexRoadOverTheLoweredText) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::vector<std::pair<Bound, Bound>> cases = {
      {std::nullopt, std::nullopt},
      {1, 2'147'483'647},
      {0, 150},
      {-5000, 3000},
      {0, 0},
      {-1, -1},
      {7, 7},
      {10, std::nullopt},
      {std::nullopt, -10},
      {std::nullopt, 0},
      {-99, 100},
      {kMin, kMax},
      {kMin, std::nullopt},
      {std::nullopt, kMax},
      {kMax, kMax},
      {kMin, kMin},
      {-1'000'000'000'000'000'000, 999'999'999'999'999'999},
  };
  for (const auto& [lo, hi] : cases) {
    SCOPED_TRACE((lo ? std::to_string(*lo) : "none") + " .. " +
                 (hi ? std::to_string(*hi) : "none"));
    IrMaker m;
    const NodeId id = m.integer(lo, hi);
    const auto ir = std::move(m).finish(id);
    ASSERT_TRUE(ir);
    const auto direct = compile_node_direct(*ir, id);
    const auto text = lower_to_regex(*ir, id);
    ASSERT_TRUE(text);
    const auto road = from_regex(*text);
    ASSERT_TRUE(direct);
    ASSERT_TRUE(road);
    testing_support::expect_identical_dfa(*direct, *road, "integer range");
  }
}

}  // namespace
}  // namespace velquarix
