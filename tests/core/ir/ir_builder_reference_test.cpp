// Cross-checks of the builder: hash-consing against a plain linear search over node equality,
// the order in which the constructors run their checks, and what a failed operation leaves behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/ir/ir_builder.hpp"
#include "core/ir/ir_caps.hpp"
#include "tests/core/ir/expect_l2_error.hpp"

namespace velquarix {
namespace {

// A random node over a small field domain, so equal nodes recur often; ids under a policy that
// ignores them vary freely, since equality must not see them.
Node random_node(std::mt19937& rng) {
  const auto small = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  const auto opt_u32 = [&]() -> std::optional<std::uint32_t> {
    if (small(2) == 0) return std::nullopt;
    return small(3);
  };
  const auto contains = [&]() -> std::optional<ContainsConstraint> {
    if (small(2) == 0) return std::nullopt;
    return ContainsConstraint{static_cast<ContainsPolicy>(small(3)), small(3), small(2), opt_u32()};
  };
  switch (small(12)) {
    case 0:
      return node::Null{};
    case 1:
      return node::Never{};
    case 2:
      return node::String{StrRef{small(2), small(2)}, opt_u32(), opt_u32(),
                          static_cast<Charset>(small(3))};
    case 3: {
      const auto opt_i64 = [&]() -> std::optional<std::int64_t> {
        if (small(2) == 0) return std::nullopt;
        return static_cast<std::int64_t>(small(3)) - 1;
      };
      const std::optional<std::uint64_t> mult =
          small(2) == 0 ? std::nullopt : std::optional<std::uint64_t>(small(2) + 1);
      return node::Integer{opt_i64(), opt_i64(), mult};
    }
    case 4: {
      node::Number n;
      n.integer_only = small(2) == 1;
      if (small(2) == 1) {
        // Mantissas that differ only in the high 64 bits must stay distinct.
        n.minimum = NumberBound{static_cast<i128>(small(2)) << 70, small(2), small(2) == 1};
      }
      if (small(2) == 1) n.multiple_of = DecimalMultiple{small(2) + 1, small(2)};
      return n;
    }
    case 5:
      return node::Array{ItemsSpec{static_cast<ItemsPolicy>(small(2)), small(3)},
                         small(2),
                         opt_u32(),
                         small(2) == 1,
                         contains(),
                         small(2) == 1};
    case 6:
      return node::Tuple{Run{0, small(2) + 1},
                         small(2) == 0 ? std::nullopt : std::optional<NodeId>(small(2)),
                         small(2),
                         opt_u32(),
                         small(2) == 1,
                         small(2) == 1,
                         contains()};
    case 7:
      return node::OpenObject{Run{0, small(2)},
                              RequiredBits{0, small(2)},
                              Run{small(2), 0},
                              AdditionalSpec{static_cast<AdditionalPolicy>(small(4)), small(3)},
                              small(2) == 0 ? std::nullopt : std::optional<NodeId>(small(2)),
                              opt_u32(),
                              opt_u32(),
                              Run{0, small(2)},
                              Run{0, 0}};
    case 8:
      return node::Object{Run{0, small(2)}, RequiredBits{small(2), 1},
                          static_cast<ObjectClosure>(small(4)), Run{0, 0}, Run{small(2), 1}};
    case 9:
      if (small(2) == 0) return node::Union{Run{small(2), 2}};
      return node::Intersection{Run{small(2), 2}};
    case 10:
      return node::Unevaluated{static_cast<UnevaluatedKind>(small(2)), small(2), small(2)};
    default:
      return node::Unsupported{StrRef{0, small(2)}, static_cast<UnsupportedReason>(small(3))};
  }
}

TEST(BuilderAgainstReference, NodeIdsMatchALinearSearchOverEquality) {
  std::mt19937 rng(2024);
  IrBuilder b;
  std::vector<std::pair<std::uint32_t, Node>> seen;  // (stamp, node) in id order
  for (int i = 0; i < 10000; ++i) {
    const auto stamp = static_cast<std::uint32_t>(rng() % 3);
    const Node n = random_node(rng);
    b.set_resource_stamp(stamp);
    NodeId want = static_cast<NodeId>(seen.size());
    for (std::size_t j = 0; j < seen.size(); ++j) {
      if (seen[j].first == stamp && seen[j].second == n) {
        want = static_cast<NodeId>(j);
        break;
      }
    }
    if (want == seen.size()) seen.emplace_back(stamp, n);
    const auto got = b.push_node(n);
    ASSERT_TRUE(got);
    ASSERT_EQ(*got, want) << "push " << i << " kind " << static_cast<int>(n.kind());
  }
  ASSERT_EQ(b.nodes().size(), seen.size());
  for (std::size_t j = 0; j < seen.size(); ++j) {
    EXPECT_EQ(b.node_resources()[j], seen[j].first);
  }
  EXPECT_LT(seen.size(), 10000u);  // the domain is small enough for repeats
}

TEST(BuilderAgainstReference, EnumRunsMatchALinearSearch) {
  std::mt19937 rng(99);
  IrBuilder b;
  const ScalarLit pool[] = {
      ScalarLit::null(),     ScalarLit::boolean(false), ScalarLit::boolean(true),
      ScalarLit::integer(0), ScalarLit::integer(-1),    ScalarLit::str(""),
      ScalarLit::str("0"),   ScalarLit::json("0"),      ScalarLit::str("\xff")};
  constexpr std::size_t kPool = std::size(pool);
  std::vector<std::vector<ScalarLit>> runs;  // sorted sets, in storage order
  std::size_t stored = 0;
  for (int i = 0; i < 3000; ++i) {
    std::vector<ScalarLit> pick;
    std::vector<std::size_t> order(kPool);
    for (std::size_t k = 0; k < kPool; ++k) order[k] = k;
    std::shuffle(order.begin(), order.end(), rng);
    const std::size_t n = 1 + rng() % 4;
    for (std::size_t k = 0; k < n; ++k) pick.push_back(pool[order[k]]);
    std::vector<ScalarLit> sorted = pick;
    std::sort(sorted.begin(), sorted.end(),
              [](const ScalarLit& x, const ScalarLit& y) { return scalar_lit_cmp(x, y) < 0; });
    velquarix::Run want{static_cast<std::uint32_t>(stored), static_cast<std::uint32_t>(n)};
    std::size_t start = 0;
    bool found = false;
    for (const auto& r : runs) {
      if (r == sorted) {
        want =
            velquarix::Run{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(r.size())};
        found = true;
        break;
      }
      start += r.size();
    }
    if (!found) {
      runs.push_back(sorted);
      stored += n;
    }
    const auto id = b.push_enum_node(std::move(pick));
    ASSERT_TRUE(id);
    ASSERT_EQ(b.nodes()[*id].as<node::Enum>()->literals, want) << i;
  }
  EXPECT_EQ(b.literals().size(), stored);
}

// When several checks of one constructor fail at once, the first in its order decides.
TEST(BuilderAgainstReference, ConstructorChecksRunInTheirOrder) {
  IrBuilder b;
  const NodeId v = *b.push_node(node::Null{});
  // Flag count before duplicate keys.
  expect_error(b.push_object_node({{"a", v}, {"a", v}}, {true}, ObjectClosure::Closed, {}, {}),
               ErrorCode::Malformed, "required flags do not align with fields");
  // Property bounds before the flags.
  expect_error(
      b.push_open_object_node({{"a", v}}, {}, {}, AdditionalSpec{}, std::nullopt, 1, 0, {}, {}),
      ErrorCode::Malformed, "maxProperties is less than minProperties");
  // Pair count before duplicate triggers, duplicate triggers before duplicate names.
  const std::vector<std::string> many(kMaxDependentRequired / 2 + 1, "n");
  expect_error(b.push_dependent_required({{"a", many}, {"a", many}}),
               ErrorCode::InternalLimitExceeded, "dependentRequired pair count");
  expect_error(b.push_dependent_required({{"b", {"x", "x"}}, {"a", {}}, {"a", {}}}),
               ErrorCode::Malformed, "duplicate dependentRequired trigger");
  // Field errors before dependentRequired errors.
  expect_error(b.push_object_node({{"a", v}, {"a", v}}, {true, true}, ObjectClosure::Closed, {},
                                  {{"t", {}}, {"t", {}}}),
               ErrorCode::Malformed, "duplicate object key");
  // Explicit anchors before the pattern check: this one is also malformed.
  expect_error(b.push_number_lexeme_node("^("), ErrorCode::Unsupported,
               "explicit anchors are not allowed");
  // None of the refused calls stored anything.
  EXPECT_EQ(b.nodes().size(), 1u);
  EXPECT_TRUE(b.strings().empty());
  EXPECT_TRUE(b.props().empty());
  EXPECT_TRUE(b.dependent_required().empty());
}

TEST(BuilderAgainstReference, FailedConstructorKeepsWhatEarlierStepsStored) {
  IrBuilder b;
  const NodeId v = *b.push_node(node::Null{});
  // Fields and dependentSchemas are stored before the duplicate trigger is found; the triggers
  // themselves are never interned.
  expect_error(b.push_object_node({{"f", v}, {"g", v}}, {true, false}, ObjectClosure::Closed,
                                  {{"d", v}}, {{"t", {"x"}}, {"t", {"y"}}}),
               ErrorCode::Malformed, "duplicate dependentRequired trigger");
  EXPECT_EQ(b.strings(), "fgd");
  EXPECT_EQ(b.props().size(), 3u);
  EXPECT_EQ(b.required_words(), (std::vector<std::uint64_t>{1}));
  EXPECT_TRUE(b.dependent_required().empty());
  EXPECT_EQ(b.nodes().size(), 1u);
  // The retry after fixing the input reuses every stored run and text.
  const NodeId o = *b.push_object_node({{"f", v}, {"g", v}}, {true, false}, ObjectClosure::Closed,
                                       {{"d", v}}, {{"t", {"x", "y"}}});
  const auto* obj = b.nodes()[o].as<node::Object>();
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(obj->fields, (velquarix::Run{0, 2}));
  EXPECT_EQ(obj->dependent_schemas, (velquarix::Run{2, 1}));
  EXPECT_EQ(obj->required, (RequiredBits{0, 2}));
  EXPECT_EQ(b.strings(), "fgdtxy");
  EXPECT_EQ(b.props().size(), 3u);
}

TEST(BuilderAgainstReference, OperationsAtTheNodeCapKeepTheirEarlierSteps) {
  IrBuilder b;
  for (std::uint32_t i = 0; i < kMaxNodes; ++i) {
    ASSERT_TRUE(b.push_node(node::Ref{i}));
  }
  // push_unsupported: both texts are interned, then the node is refused and no diagnostic added.
  expect_error(b.push_unsupported("not", UnsupportedReason::Complement, "/x"),
               ErrorCode::InternalLimitExceeded, "node cap");
  EXPECT_EQ(b.strings(), "not/x");
  EXPECT_TRUE(b.diagnostics().empty());
  // Constructors store their runs before push_node refuses the node.
  expect_error(b.push_union_node(std::vector<NodeId>{1, 2}), ErrorCode::InternalLimitExceeded,
               "node cap");
  EXPECT_EQ(b.node_refs(), (std::vector<NodeId>{1, 2}));
  expect_error(b.push_enum_node({ScalarLit::str("e")}), ErrorCode::InternalLimitExceeded,
               "node cap");
  EXPECT_EQ(b.literals().size(), 1u);
  EXPECT_EQ(b.literal_text_bytes(), 1u);
  // An existing node is still found; one branch needs no node at all.
  EXPECT_EQ(*b.push_node(node::Ref{7}), 7u);
  EXPECT_EQ(*b.push_union_node(std::vector<NodeId>{5}), 5u);
  EXPECT_EQ(b.nodes().size(), kMaxNodes);
}

}  // namespace
}  // namespace velquarix
