// Unions that take every value unconstrained, read by any-value frames: which unions the plan
// marks, and at every placement a value of one can take, masks equal the exact walk's and the
// masks of the same plan with no union marked (the six-branch combinator), on a small vocabulary
// and on o200k. The two readings part only at the session's limits and at a repeated key of an
// object inside the value, which an any-value record refuses at its colon and an object frame at
// its closing quote; the walks here meet neither.

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/structured/mask/trie_walk.hpp"
#include "tests/core/structured/mask/mask_test_support.hpp"
#include "tests/support/trie_tokens.hpp"

namespace velquarix {
namespace {

using mask_test::has_bit;
using mask_test::mask_buffer;
using test_support::BoundVocabulary;

std::shared_ptr<const StructuredPlanHandle> plan_with(std::string_view schema, bool structural,
                                                      const StructuredLimits& limits = {}) {
  auto lowered = compile_schema(schema, LoweringOptions{});
  if (!lowered) return nullptr;
  auto plan =
      detail::compile_structured_plan(lowered->ir, limits, detail::PlanBuildOptions{structural});
  if (!plan || !new_structured_session(*plan)) return nullptr;
  return *plan;
}

std::uint64_t marked_unions(const StructuredPlan& plan) {
  std::uint64_t n = 0;
  for (const NodePlan& entry : plan.nodes) {
    const auto* c = entry.as<NodePlan::Combinator>();
    n += c != nullptr && c->any_value ? 1 : 0;
  }
  return n;
}

// The same plan with every union read as its six branches again.
std::shared_ptr<const StructuredPlanHandle> unmarked(const StructuredPlanHandle& handle) {
  auto plan = std::make_shared<StructuredPlan>(*handle.plan);
  for (NodePlan& entry : plan->nodes) {
    if (auto* c = entry.as<NodePlan::Combinator>()) c->any_value = false;
  }
  auto out = std::make_shared<StructuredPlanHandle>();
  out->shared_masks = std::make_shared<SharedMaskStore>(plan);
  out->plan = std::move(plan);
  out->limits = handle.limits;
  return out;
}

struct Placement {
  std::string_view schema;
  std::string_view instance;
  std::uint64_t marked;  // unions the plan marks (forced structural)
};

constexpr Placement kPlacements[] = {
    // Member values, by properties, patternProperties and additionalProperties.
    {R"({"properties":{"foo":{},"bar":true},"required":["foo"]})",
     R"({"foo":{"a":[1,-2.5e+3,"x\u00e9\"y"],"b":null},"bar":[true,false,{}],"z":0})", 1},
    {R"({"type":"object","patternProperties":{"^a":{}},"additionalProperties":false})",
     R"({"ab":{"k":{"k":"v"}},"a":[[],[{}]]})", 1},
    {R"({"type":"object","additionalProperties":{"$comment":"anything"}})",
     R"({"x":"é","y":[0.5,1E-7]})", 1},
    // Items, after a prefix and alone.
    {R"({"items":{},"additionalItems":false})", R"([1,"two",[3],{"four":4},null])", 1},
    {R"({"$schema":"https://json-schema.org/draft/2020-12/schema","prefixItems":)"
     R"([{"type":"integer"},{}],"items":{"description":"any"}})",
     R"([1,{"a":{"a":1}},[],"s",false])", 1},
    {R"({"type":"array","items":{},"uniqueItems":true})", R"([1,"1",[1],{"1":1},true,null])", 1},
    {R"({"type":"array","items":{},"contains":{"type":"string"},"maxItems":4})",
     R"([[],"x",{"y":2}])", 1},
    // Nested: an unconstrained value inside an object inside items.
    {R"({"items":{"type":"object","properties":{"v":{}},"required":["v"]}})",
     R"([{"v":{"v":{"v":[]}}},{"v":12}])", 1},
    // Not unconstrained: a constraint in a reading keeps the six branches.
    {R"({"properties":{"foo":{"minLength":2},"bar":{"maximum":3}}})", R"({"foo":"ab","bar":2})", 0},
    // Read for unevaluatedProperties: left as it was.
    {R"({"$schema":"https://json-schema.org/draft/2020-12/schema","allOf":[{"properties":)"
     R"({"a":{}}}],"unevaluatedProperties":false})",
     R"({"a":{"b":1}})", 0},
    // Beside unevaluated*, an item's or a member's value is read by no annotation, though its
    // readings are the same nodes as those of the typeless schemas around it, which are.
    {R"({"$schema":"https://json-schema.org/draft/2020-12/schema","prefixItems":[{"const":"foo"}],)"
     R"("if":{"prefixItems":[true,{"const":"bar"}]},"then":{"prefixItems":[true,true,)"
     R"({"const":"then"}]},"else":{"prefixItems":[true,true,true,{"const":"else"}]},)"
     R"("unevaluatedItems":false})",
     R"(["foo",[1,{"x":null}],{"y":[]},"else"])", 1},
    {R"({"$schema":"https://json-schema.org/draft/2020-12/schema","prefixItems":[true],)"
     R"("contains":{"type":"string"},"unevaluatedItems":false})",
     R"([{"a":[1,{}]},"foo"])", 1},
    {R"({"$schema":"https://json-schema.org/draft/2019-09/schema","type":"object","allOf":)"
     R"([{"properties":{"foo":true},"unevaluatedProperties":false}],"anyOf":)"
     R"([{"properties":{"bar":true}}]})",
     R"({"foo":[{"x":"y"},-1.5]})", 1},
};

// At every position: compute_structured_mask == the exact walk == the unmarked plan's mask.
void check(StructuredSession& ours, StructuredSession& theirs, const BoundVocabulary& v,
           std::vector<std::uint8_t>& out, const std::string& where) {
  out = mask_buffer(v);
  auto r = compute_structured_mask(ours, v.handle, v.trie.get(), out);
  ASSERT_TRUE(r.has_value()) << where;
  auto exact = mask_buffer(v);
  std::uint64_t work = 0;
  ASSERT_TRUE(
      exact_trie_walk(ours, *v.handle.canonical, *v.trie, exact, 2'000'000'000, 1 << 20, work)
          .has_value())
      << where;
  EXPECT_TRUE(out == exact) << where;
  auto unions = mask_buffer(v);
  ASSERT_TRUE(compute_structured_mask(theirs, v.handle, v.trie.get(), unions).has_value()) << where;
  EXPECT_TRUE(out == unions) << where;
}

void walk_instance(const Placement& c, const std::shared_ptr<const StructuredPlanHandle>& plan,
                   const BoundVocabulary& v, const std::vector<std::string>& texts) {
  auto ours = mask_test::session_of(plan);
  auto theirs = mask_test::session_of(unmarked(*plan));
  const auto ids = test_support::greedy_tokenize(*v.trie, c.instance);
  ASSERT_FALSE(ids.empty());
  std::vector<std::uint8_t> mask;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::string where = std::string(c.instance) + " @token " + std::to_string(i);
    ASSERT_NO_FATAL_FAILURE(check(ours, theirs, v, mask, where));
    ASSERT_TRUE(has_bit(mask, ids[i])) << where;
    ASSERT_TRUE(mask_test::commit_text(ours, texts[ids[i]]));
    ASSERT_TRUE(mask_test::commit_text(theirs, texts[ids[i]]));
  }
}

void walk_random(const std::shared_ptr<const StructuredPlanHandle>& plan, const BoundVocabulary& v,
                 const std::vector<std::string>& texts, std::uint32_t seed, int steps) {
  std::mt19937 rng(seed);
  auto ours = mask_test::session_of(plan);
  auto theirs = mask_test::session_of(unmarked(*plan));
  std::string document;
  std::vector<std::uint8_t> mask;
  for (int step = 0; step < steps; ++step) {
    const std::string where = "seed " + std::to_string(seed) + " after [" + document + "]";
    ASSERT_NO_FATAL_FAILURE(check(ours, theirs, v, mask, where));
    std::vector<std::uint32_t> allowed;
    for (std::uint32_t id = 0; id < texts.size(); ++id) {
      if (has_bit(mask, id)) allowed.push_back(id);
    }
    if (allowed.empty()) break;
    const std::uint32_t id = allowed[rng() % allowed.size()];
    ASSERT_TRUE(mask_test::commit_text(ours, texts[id]));
    ASSERT_TRUE(mask_test::commit_text(theirs, texts[id]));
    document += texts[id];
  }
}

// Tokens that open, fill and close every kind of value, repeat keys and break the syntax.
const std::vector<std::string>& small_tokens() {
  static const std::vector<std::string> tokens = {
      "{",       "}",        "[",        "]",      ",",    ":",   " ",     "\n", "\"",   "\"a\"",
      "\"a\":",  "\"b",      "a",        "\":",    "1",    "0",   "-",     ".",  "e",    "E+",
      "5",       "12",       "01",       "tr",     "true", "ue",  "false", "nu", "null", "\\",
      "\\u00e9", "\\n",      "\xc3\xa9", "\xc3",   "\xa9", "\"}", "\",",   "[]", "{}",   "[{",
      "}]",      "\"foo\":", "\"ab\":",  "\"v\":", "\x01", "\\x", "],",    "},", "1,",   "\"x\"",
  };
  return tokens;
}

TEST(AnyValueUnion, PlansMarkTheUnconstrainedUnionsOnly) {
  for (const Placement& c : kPlacements) {
    SCOPED_TRACE(c.schema);
    const auto plan = plan_with(c.schema, true);
    ASSERT_NE(plan, nullptr);
    EXPECT_EQ(marked_unions(*plan->plan), c.marked);
  }
}

TEST(AnyValueUnion, SmallVocabularyMasksEqualTheExactWalkAndTheSixBranches) {
  const auto v = test_support::small_vocabulary(small_tokens());
  ASSERT_TRUE(v.has_value());
  for (const Placement& c : kPlacements) {
    SCOPED_TRACE(c.schema);
    for (const bool structural : {true, false}) {
      const auto plan = plan_with(c.schema, structural);
      ASSERT_NE(plan, nullptr);
      for (std::uint32_t seed = 1; seed <= 8; ++seed) {
        ASSERT_NO_FATAL_FAILURE(walk_random(plan, *v, small_tokens(), seed, 24));
      }
    }
  }
}

TEST(AnyValueUnion, O200kMasksEqualTheExactWalkAndTheSixBranches) {
  VQ_O200K_BOUND_OR_SKIP(v);
  const auto texts = test_support::token_texts_of(*v->trie, v->handle.canonical->mask_width());
#ifdef __SANITIZE_ADDRESS__
  constexpr std::size_t kStride = 4;
  constexpr int kSteps = 1;
#else
  constexpr std::size_t kStride = 1;
  constexpr int kSteps = 4;
#endif
  // A memo budget below one o200k mask (25 KiB): the first masks of these plans stay out of the
  // process-wide store of first masks by content, whose room later tests of the binary count on.
  StructuredLimits limits;
  limits.mask_memo_bytes = 1u << 15;
  for (std::size_t i = 0; i < std::size(kPlacements); i += kStride) {
    const Placement& c = kPlacements[i];
    SCOPED_TRACE(c.schema);
    const auto plan = plan_with(c.schema, true, limits);
    ASSERT_NE(plan, nullptr);
    ASSERT_NO_FATAL_FAILURE(walk_instance(c, plan, *v, texts));
    for (std::uint32_t seed = 1; seed <= 2; ++seed) {
      ASSERT_NO_FATAL_FAILURE(walk_random(plan, *v, texts, seed, kSteps));
    }
  }
}

}  // namespace
}  // namespace velquarix
