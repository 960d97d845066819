// What a byte costs the work bounds of masks and commits. A nested state (a branch, a negation,
// an obligation) runs a whole session state for each byte, several times what an automaton
// cursor or the root's own step costs, so both bounds charge it by that weight; the count of
// nested states the charge reads must follow the tree through installs, parking, reuse,
// rollback and masks.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/structured/mask/trie_walk.hpp"
#include "core/structured/session/cursor_slab.hpp"
#include "tests/core/structured/mask/mask_test_support.hpp"

namespace velquarix {
namespace {

using mask_test::commit_text;
using mask_test::mask_buffer;

// The nested states below `state` held by live entries of active slabs, counted by walking them.
std::uint64_t live_nested(const SessionState& state) {
  std::uint64_t count = 0;
  const CursorSlab& slab = state.slab;
  for (const CursorEntry& entry : slab.entries) {
    if (entry.kind != 1 || entry.first >= slab.nested.size()) continue;
    const SessionState* inner = slab.nested[entry.first].get();
    if (inner == nullptr) continue;
    count += 1 + live_nested(*inner);
  }
  return count;
}

std::string objects(const char* keyword, int n) {
  std::string schema = std::string(R"({")") + keyword + R"(":[)";
  for (int i = 0; i < n; ++i) {
    if (i > 0) schema += ",";
    schema += R"({"properties":{"k":{"const":)" + std::to_string(i) + R"(}},"required":["k"]})";
  }
  return schema + "]}";
}

// Units of one byte: one, then one per automaton cursor and the nested weight per nested state
// (each branch object holds states of its own), the weight doubling once the tree holds more than
// 32 of them and again past 512. A commit counts twice that weight for every nested state it
// steps.
TEST(WorkCharge, ABytesUnitsWeighNestedStates) {
  EXPECT_EQ(nested_step_units(32), 4u);
  EXPECT_EQ(nested_step_units(33), 8u);
  EXPECT_EQ(nested_step_units(513), 16u);
  for (const int branches : {1, 2, 4, 8, 65}) {
    SCOPED_TRACE(branches);
    const auto plan = mask_test::structural(objects("anyOf", branches));
    ASSERT_NE(plan, nullptr);
    auto session = mask_test::session_of(plan);
    ASSERT_TRUE(commit_text(session, "{\""));
    const SessionState& root = *session.root;
    const std::uint64_t nested = live_nested(root);
    ASSERT_GE(nested, static_cast<std::uint64_t>(branches));
    EXPECT_EQ(root.budget->nested, nested);
    const std::uint64_t active = root.budget->active.load();
    const std::uint64_t weight = nested_step_units(nested);
    EXPECT_EQ(byte_units(root), 1 + active + (weight - 1) * nested);

    // A commit keeps its steps, which a mask's probes roll back: twice the weight.
    ASSERT_TRUE(commit_text(session, "k"));
    EXPECT_EQ(commit_nested_step_units(nested), 2 * weight);
    EXPECT_GE(root.budget->commit_work, 2 * weight * static_cast<std::uint64_t>(branches));
    EXPECT_EQ(root.budget->commit_work % (2 * weight), 0u) << root.budget->commit_work;
  }
}

// A commit over the bound stops with MaskWork and leaves the state as it was; the bytes cut
// smaller go through. The bound is the most the first pieces count, which three key bytes pass.
TEST(WorkCharge, ACommitPastTheBoundStopsWithMaskWork) {
  const std::string schema = objects("anyOf", 40);
  std::uint64_t most = 0;  // the most one commit of "{", "\"", "k" counts
  std::uint64_t three = 0;  // what "kkk" counts
  {
    const auto plan = mask_test::structural(schema);
    ASSERT_NE(plan, nullptr);
    auto session = mask_test::session_of(plan);
    for (const char* piece : {"{", "\""}) {
      ASSERT_TRUE(commit_text(session, piece));
      most = std::max(most, session.root->budget->commit_work);
    }
    ASSERT_TRUE(commit_text(session, "k"));
    most = std::max(most, session.root->budget->commit_work);
    auto again = mask_test::session_of(plan);
    ASSERT_TRUE(commit_text(again, "{\""));
    ASSERT_TRUE(commit_text(again, "kkk"));
    three = again.root->budget->commit_work;
  }
  ASSERT_GT(three, most);
  StructuredLimits limits;
  limits.mask_work = most;
  const auto plan = mask_test::plan_of(schema, limits, /*structural=*/true);
  ASSERT_NE(plan, nullptr);
  auto session = mask_test::session_of(plan);
  ASSERT_TRUE(commit_text(session, "{"));
  ASSERT_TRUE(commit_text(session, "\""));
  const std::uint64_t consumed = session.root->bytes_consumed;
  const std::uint64_t nested = session.root->budget->nested;
  const auto r = commit_token_bytes(session, {reinterpret_cast<const std::uint8_t*>("kkk"), 3});
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().is_limit());
  const auto& e = std::get<StructuredRuntimeError>(r.error().value);
  EXPECT_EQ(e.kind, LimitKind::MaskWork);
  EXPECT_EQ(e.limit, most);
  EXPECT_GT(e.observed, most);
  EXPECT_EQ(session.root->bytes_consumed, consumed);
  EXPECT_EQ(session.root->budget->nested, nested);
  EXPECT_EQ(live_nested(*session.root), nested);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(commit_text(session, "k"));
}

// The count follows the tree: random documents of combinator schemas, with a mask before every
// token (whose probes install, park, reuse and roll back nested states), compared with a walk of
// the tree after every token.
TEST(WorkCharge, TheNestedCountFollowsTheTree) {
  const std::vector<std::string> tokens = {"{", "}", "[", "]", ",", ":", "\"", " ", "0", "1",
                                           "7", "a", "k", "\"k\"", "\"a\":", "true", "null",
                                           "[[", "]]", "{\"k\": 1}"};
  const auto v = test_support::small_vocabulary(tokens);
  ASSERT_TRUE(v.has_value());
  const std::vector<std::string> schemas = {
      objects("anyOf", 5),
      objects("oneOf", 40),
      R"({"$defs":{"a":{"anyOf":[{"type":"integer"},{"type":"array","items":{"$ref":"#/$defs/a"}}]}},"$ref":"#/$defs/a"})",
      R"({"type":"array","items":{"not":{"type":"string"}}})",
      R"({"dependentSchemas":{"a":{"required":["k"]},"k":{"properties":{"a":{"minimum":1}}}}})",
      R"({"if":{"type":"array"},"then":{"contains":{"const":7}},"else":{"anyOf":[{"type":"object"},{"type":"integer"}]}})",
      R"({"allOf":[{"properties":{"a":{}}},{"properties":{"k":{}}}],"unevaluatedProperties":false})",
  };
  const std::vector<std::string> documents = {
      R"({"k": 1})", R"({"a": 1, "k": 7})", "[[[1]], 7]", "[1, [7, []]]", "7", "[]",
      R"({"a": {"k": [1]}})", "[null, true]",
  };
  std::mt19937_64 rng(7474);
  for (const std::string& schema : schemas) {
    SCOPED_TRACE(schema);
    const auto plan = mask_test::structural(schema);
    ASSERT_NE(plan, nullptr);
    for (const std::string& document : documents) {
      auto session = mask_test::session_of(plan);
      auto out = mask_buffer(*v);
      std::uniform_int_distribution<std::size_t> cut(1, 4);
      for (std::size_t at = 0; at < document.size();) {
        const std::size_t n = std::min(cut(rng), document.size() - at);
        (void)compute_structured_mask(session, v->handle, v->trie.get(), out);
        ASSERT_EQ(session.root->budget->nested, live_nested(*session.root)) << "after a mask";
        const std::string piece = document.substr(at, n);
        const auto r = commit_token_bytes(
            session, {reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()});
        ASSERT_EQ(session.root->budget->nested, live_nested(*session.root))
            << document << " at " << at;
        if (!r || !*r) break;
        at += n;
      }
    }
    // Every state dropped gives its count back.
  }
}

}  // namespace
}  // namespace velquarix
