// Combinator frames: allOf, anyOf and oneOf over branch cursors, their construction, byte steps,
// completion, rollback and the validator budget.

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string_view>
#include <thread>

#include "core/structured/session/byte_step.hpp"
#include "core/structured/session/combinator_frame.hpp"
#include "core/structured/session/cursor_queries.hpp"
#include "core/structured/session/evaluated_set.hpp"
#include "core/structured/session/nested_state.hpp"
#include "tests/core/structured/mask/mask_test_support.hpp"
#include "tests/core/structured/session/session_test_support.hpp"

namespace velquarix {
namespace {

using mask_test::commit_text;
using mask_test::plan_of;
using mask_test::session_of;
using mask_test::structural;
using test::kMax;

bool has_kind(const StructuredPlan& plan, NodePlanKind kind) {
  return std::any_of(plan.nodes.begin(), plan.nodes.end(),
                     [kind](const NodePlan& p) { return p.kind() == kind; });
}

// The combinator record on top of the root state's frame stack.
const CombinatorRecord& top_record(const SessionState& state) {
  const auto* frame = std::get_if<Frame::Combinator>(&state.frames.back().value);
  EXPECT_NE(frame, nullptr);
  static const CombinatorRecord none;
  return frame != nullptr ? frame->record : none;
}

LimitResult<bool> probe(SessionState& state, char byte) {
  return step_byte(state, static_cast<std::uint8_t>(byte), true);
}

TEST(CombinatorFrames, AllOfValueEndedByTheByteOfTheEnclosingArray) {
  auto plan = structural(R"({"type":"array","items":{"allOf":[{"minimum":5},{"maximum":9}]}})");
  ASSERT_NE(plan, nullptr);
  ASSERT_TRUE(has_kind(*plan->plan, NodePlanKind::Combinator));
  auto session = session_of(plan);
  SessionState& root = *session.root;
  ASSERT_TRUE(commit_text(session, "[7"));
  ASSERT_EQ(root.frames.size(), 2u);
  EXPECT_EQ(count_accepting_branches(top_record(root), root.slab), 2u);
  EXPECT_TRUE(combinator_accepts(top_record(root), root.slab));
  // Both branches refuse ","; both accepted before it: the frame closes and the array takes it.
  ASSERT_TRUE(commit_text(session, ","));
  EXPECT_EQ(root.frames.size(), 1u);
  EXPECT_EQ(root.budget->active.load(), 0u);
  ASSERT_TRUE(commit_text(session, "9"));
  EXPECT_FALSE(commit_text(session, "]9"));
  ASSERT_TRUE(commit_text(session, ",1"));
  // 1 might become 10: kept; "]" ends 1 < 5, and 12 > 9 at its end.
  EXPECT_FALSE(commit_text(session, "]"));
  ASSERT_TRUE(commit_text(session, "2"));
  EXPECT_FALSE(commit_text(session, "]"));
  ASSERT_TRUE(commit_text(session, "0"));  // 120 > 9 too, but a digit more is no refusal yet
  EXPECT_FALSE(commit_text(session, "]"));
}

// A combinator at the root closes only when a later byte kills every branch: at the end of the
// document it is still open, and the session's accepting flag is the verdict. Here "items"
// reaches every item, the allOf branch's prefixItems only the first.
TEST(CombinatorFrames, RootAllOfOverArraysAcceptsWhileStillOpen) {
  auto plan = structural(
      R"({"type":"array","allOf":[{"prefixItems":[{"minimum":3}]}],"items":{"minimum":5}})");
  ASSERT_NE(plan, nullptr);
  ASSERT_TRUE(plan->plan->node(plan->plan->root).is<NodePlan::Combinator>());
  struct Case {
    std::string_view text;
    bool accepted;
  };
  for (const Case c : {Case{"[5,5]", true}, Case{"[]", true}, Case{"[4]", false},
                       Case{"[5,4]", false}, Case{"[2,5]", false}}) {
    auto session = session_of(plan);
    const bool taken = commit_text(session, c.text);
    EXPECT_EQ(taken && session.root->accepting != 0, c.accepted) << c.text;
    if (!c.accepted) continue;
    EXPECT_EQ(session.root->frames.size(), 1u) << c.text;
    EXPECT_FALSE(session.root->value_complete) << c.text;
    // Whitespace keeps every branch alive; anything else ends the document.
    EXPECT_TRUE(commit_text(session, " ")) << c.text;
    EXPECT_FALSE(commit_text(session, "0")) << c.text;
  }
}

TEST(CombinatorFrames, AnyOfQuoteKillsTheNumberBranchAndRollbackRevivesIt) {
  auto plan = structural(R"({"anyOf":[{"type":"string","minLength":2},{"type":"number"}]})");
  ASSERT_NE(plan, nullptr);
  auto session = session_of(plan);
  SessionState& root = *session.root;
  ASSERT_EQ(root.frames.size(), 1u);
  ASSERT_EQ(top_record(root).branches.size(), 2u);
  const Checkpoint cp = take_checkpoint(root);
  ASSERT_TRUE(probe(root, '"').value());
  EXPECT_EQ(top_record(root).alive, std::vector<std::uint64_t>{0b01});
  EXPECT_EQ(top_record(root).held, std::vector<std::uint64_t>{0b11});
  ASSERT_FALSE(root.undo.empty());
  EXPECT_TRUE(std::holds_alternative<UndoEntry::CombinatorBranchAlive>(root.undo.back().value));
  rollback_to_checkpoint(root, cp);
  EXPECT_EQ(top_record(root).alive, std::vector<std::uint64_t>{0b11});
  // The number branch takes a number again; the string branch dies on it.
  ASSERT_TRUE(commit_text(session, "12"));
  EXPECT_EQ(top_record(root).alive, std::vector<std::uint64_t>{0b10});
  EXPECT_TRUE(root.accepting);
  // The committed token released the dead branch's cursor: only the number branch is held.
  EXPECT_EQ(top_record(root).held, std::vector<std::uint64_t>{0b10});
  EXPECT_EQ(root.budget->active.load(), 1u);
  // A string is one of the two shapes; a lone letter is neither.
  auto other = session_of(plan);
  EXPECT_FALSE(commit_text(other, "x"));
  ASSERT_TRUE(commit_text(other, "\"a"));
  EXPECT_FALSE(other.root->accepting);
  EXPECT_FALSE(commit_text(other, "\""));  // "a" is too short, and no number
  ASSERT_TRUE(commit_text(other, "b\""));
  EXPECT_TRUE(other.root->accepting);
}

TEST(CombinatorFrames, OneOfKeepsAByteOnlyWhileExactlyOneCanStillHold) {
  auto plan = structural(
      R"({"type":"array","items":{"oneOf":[{"type":"integer"},{"minimum":0}]}})");
  ASSERT_NE(plan, nullptr);
  ASSERT_TRUE(has_kind(*plan->plan, NodePlanKind::Combinator));
  auto session = session_of(plan);
  // Both branches accept 5, so the frame does not, but 5 may still grow into 5.5.
  ASSERT_TRUE(commit_text(session, "[5"));
  EXPECT_EQ(count_accepting_branches(top_record(*session.root), session.root->slab), 2u);
  EXPECT_FALSE(combinator_accepts(top_record(*session.root), session.root->slab));
  EXPECT_FALSE(commit_text(session, ","));
  EXPECT_FALSE(commit_text(session, "]"));
  ASSERT_TRUE(commit_text(session, ".5,-3]"));
  EXPECT_TRUE(session.root->accepting);
}

// Two oneOf branches on one resolved node accept the same values: exactly one can never hold, so
// the first byte that keeps both alive is refused; distinct nodes are stepped as usual.
TEST(CombinatorFrames, OneOfBranchesOnOneNodeCountAsOneIdentity) {
  auto same = structural(R"({"$defs":{"o":{"type":"object","properties":{"a":{"type":"integer"}}}},
      "oneOf":[{"$ref":"#/$defs/o"},{"$ref":"#/$defs/o"}]})");
  ASSERT_NE(same, nullptr);
  ASSERT_TRUE(same->plan->node(same->plan->root).is<NodePlan::Combinator>());
  auto session = session_of(same);
  EXPECT_FALSE(commit_text(session, "{"));
  auto distinct = structural(R"({"oneOf":[{"type":"object","required":["a"]},
      {"type":"object","required":["b"]}]})");
  ASSERT_NE(distinct, nullptr);
  auto other = session_of(distinct);
  ASSERT_TRUE(commit_text(other, "{\"a\":1"));
  EXPECT_FALSE(commit_text(other, ",\"b\":2}"));
  ASSERT_TRUE(commit_text(other, "}"));
  EXPECT_TRUE(other.root->accepting);
}

TEST(CombinatorFrames, BranchBitsetsFillWholeWords) {
  for (const std::uint64_t n : {64u, 65u}) {
    SCOPED_TRACE(n);
    auto plan = test::make_test_plan();
    plan->nodes[test::kCombinator] =
        NodePlan(CombinatorPlan{std::vector<NodeId>(n, test::kRegular), CombinatorMode::Any});
    test::Tree tree(plan);
    auto state = tree.state(test::kCombinator);
    ASSERT_TRUE(state.has_value());
    const CombinatorRecord& record = top_record(*state);
    EXPECT_EQ(record.branches.size(), n);
    const std::vector<std::uint64_t> words =
        n == 64 ? std::vector<std::uint64_t>{~0ull} : std::vector<std::uint64_t>{~0ull, 1};
    EXPECT_EQ(record.alive, words);
    EXPECT_EQ(record.held, words);
    EXPECT_EQ(record.pending.capacity(), n);
    EXPECT_EQ(record.charged, 8 * n + 16 * words.size() + 56 * n);
    EXPECT_EQ(tree.budget->active.load(), n);
  }
}

TEST(CombinatorFrames, FailedInstallReleasesTheEarlierOnesNewestFirst) {
  auto plan = test::make_test_plan();
  plan->nodes[test::kCombinator] = NodePlan(CombinatorPlan{
      {test::kRegular, test::kString, test::kUnplanned, test::kRegular, test::kString},
      CombinatorMode::All});
  test::Tree tree(plan);
  auto state = tree.state(test::kObject);
  ASSERT_TRUE(state.has_value());
  // The first refusal warms the slab, the pool slot and a parked state for the string branch;
  // the second must leave everything exactly as it found it.
  ASSERT_FALSE(push_child_frame(*state, test::kCombinator).has_value());
  const std::uint64_t meter = state->meter.current;
  const std::uint64_t in_use = retained_bytes(*state);
  const auto free_entries = state->slab.free_entries;
  const auto free_nested = state->slab.free_nested;
  const auto generations = state->slab.generations;
  auto r = push_child_frame(*state, test::kCombinator);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (StructuredRuntimeError{LimitKind::ActiveValidators, kMax, 4096}));
  EXPECT_EQ(tree.budget->active.load(), 0u);
  EXPECT_EQ(state->frames.size(), 1u);
  EXPECT_EQ(state->meter.current, meter);
  EXPECT_EQ(retained_bytes(*state), in_use);
  // Released newest first: the free stack is as it was, the oldest slot back on top.
  EXPECT_EQ(state->slab.free_entries, free_entries);
  ASSERT_EQ(free_entries.size(), 2u);
  EXPECT_EQ(free_entries.back(), 0u);
  EXPECT_EQ(state->slab.free_nested, free_nested);
  for (std::size_t i = 0; i < generations.size(); ++i) {
    EXPECT_EQ(state->slab.generations[i], generations[i] + 1);
  }
}

TEST(CombinatorFrames, ValidatorBudgetIsCheckedBeforeAnyInstall) {
  test::Tree tree(test::make_test_plan());
  auto state = tree.state(test::kObject);
  ASSERT_TRUE(state.has_value());
  tree.budget->active = 4095;
  auto r = push_child_frame(*state, test::kCombinator);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (StructuredRuntimeError{LimitKind::ActiveValidators, 4097, 4096}));
  EXPECT_TRUE(state->slab.entries.empty());
  EXPECT_TRUE(state->slab.nested.empty());
  EXPECT_EQ(tree.budget->active.load(), 4095u);
  tree.budget->active = 0;
}

TEST(CombinatorFrames, RetiredFramesRecycleStorageAndParkBranchStates) {
  test::Tree tree(test::make_test_plan());
  auto state = tree.state(test::kObject);
  ASSERT_TRUE(state.has_value());
  const Checkpoint cp = take_checkpoint(*state);
  ASSERT_TRUE(push_child_frame(*state, test::kCombinator).value());
  EXPECT_EQ(tree.budget->active.load(), 2u);
  const std::uint64_t charged = state->meter.current;
  rollback_to_checkpoint(*state, cp);
  // Both cursors released; the string branch's state parked; the record in the pool.
  EXPECT_EQ(tree.budget->active.load(), 0u);
  ASSERT_EQ(state->combinator_pool.size(), 1u);
  ASSERT_EQ(state->slab.nested.size(), 1u);
  EXPECT_EQ(state->slab.free_nested, std::vector<std::uint32_t>{0});
  ASSERT_NE(state->slab.nested[0], nullptr);
  // The same push again: the record comes from the pool (no new charge) and the parked state is
  // reused at the same index, with one validator for it and none more.
  ASSERT_TRUE(push_child_frame(*state, test::kCombinator).value());
  EXPECT_TRUE(state->combinator_pool.empty());
  EXPECT_EQ(state->meter.current, charged);
  EXPECT_EQ(state->slab.nested.size(), 1u);
  EXPECT_TRUE(state->slab.free_nested.empty());
  EXPECT_EQ(tree.budget->active.load(), 2u);
  rollback_to_checkpoint(*state, cp);
  EXPECT_EQ(tree.budget->active.load(), 0u);
}

// A committed token whose bytes close a combinator in which a branch died releases that branch
// too: the frame is retired by its held bits.
TEST(CombinatorFrames, NoValidatorLeaksOverLongDocumentsAndManyMasks) {
  auto plan = structural(R"({"type":"array","items":{"anyOf":[{"type":"integer"},
      {"type":"string"},{"type":"object","properties":{"a":{"type":"integer"}}}]}})");
  ASSERT_NE(plan, nullptr);
  auto session = session_of(plan);
  ASSERT_TRUE(commit_text(session, "["));
  const std::uint64_t active = session.root->budget->active.load();
  // The sanitized build, some hundred times slower here, takes a tenth of the document and of
  // the masks.
#ifdef __SANITIZE_ADDRESS__
  constexpr std::uint64_t kDocumentBytes = 100'000;
  constexpr int kMasks = 1'000;
#else
  constexpr std::uint64_t kDocumentBytes = 1'000'000;
  constexpr int kMasks = 10'000;
#endif
  // "12," in one token: the string and object branches die on "1", the frame closes at ",".
  std::uint64_t bytes = 1;
  for (int i = 0; bytes < kDocumentBytes; ++i) {
    const std::string_view token = i % 3 == 0 ? "12," : i % 3 == 1 ? "\"ab\"," : "{\"a\":1},";
    ASSERT_TRUE(commit_text(session, token));
    bytes += token.size();
    ASSERT_EQ(session.root->budget->active.load(), active) << i;
  }
  ASSERT_TRUE(commit_text(session, "0]"));
  EXPECT_TRUE(session.root->accepting);
  EXPECT_EQ(session.root->budget->active.load(), 0u);
  EXPECT_LT(retained_bytes(*session.root), 64u * 1024);

  const auto vocabulary = test_support::small_vocabulary(
      {"[", "]", ",", "1", "12", "\"", "\"a", "{", "}", "\"a\":", ":", " ", "x", "null"});
  ASSERT_TRUE(vocabulary.has_value());
  auto masked = session_of(plan);
  ASSERT_TRUE(commit_text(masked, "[1,"));
  const std::uint64_t before = masked.root->budget->active.load();
  for (int i = 0; i < kMasks; ++i) {
    (void)mask_test::mask_of(masked, *vocabulary);
    ASSERT_EQ(masked.root->budget->active.load(), before) << i;
  }
}

TEST(CombinatorFrames, AllOfOverObjectsPassesTheUnionOfItsBranchesAnnotations) {
  auto plan = structural(R"({"allOf":[{"type":"object","properties":{"a":{},"c":{}}},
      {"type":"object","properties":{"b":{}}}]})");
  ASSERT_NE(plan, nullptr);
  const NodeId root = plan->plan->root;
  ASSERT_TRUE(plan->plan->node(root).is<NodePlan::Combinator>());
  // Evaluated members are tracked where an unevaluated keyword would read them: here, for every
  // node.
  auto tracked = std::make_shared<StructuredPlan>(*plan->plan);
  tracked->annotation_nodes.assign(tracked->nodes.size() / 64 + 1, ~std::uint64_t{0});
  test::Tree tree(tracked);
  // Read through a cursor: the parent sees the union while the combinator is still open.
  auto parent = tree.state(root);
  ASSERT_TRUE(parent.has_value());
  auto cursor = install_candidate_here(*parent, root);
  ASSERT_TRUE(cursor.has_value());
  for (const char byte : std::string_view(R"({"b":1,"c":2})")) {
    ASSERT_NE(step_cursor(*parent, *cursor, static_cast<std::uint8_t>(byte)).value(),
              kCursorDead);
  }
  ASSERT_TRUE(cursor_is_accepting(parent->slab, *cursor));
  const auto extent = annotation_extent(parent->slab, *cursor);
  ASSERT_TRUE(extent.has_value());
  EXPECT_EQ(extent->kind, AnnotationExtent::kObject);
  EXPECT_EQ(extent->words, 1u);
  // Positions are member positions: "b" (0) by the second branch, "c" (1) by the first.
  EXPECT_EQ(annotation_word(parent->slab, *cursor, 0).value(), 0b11u);
  // Completing the combinator as the outermost frame merges the same union into the root target.
  SessionState& nested = *parent->slab.nested[parent->slab.entries[cursor->slot].first];
  ASSERT_EQ(nested.frames.size(), 1u);
  ASSERT_TRUE(complete_combinator_frame(nested, 0).value());
  EXPECT_TRUE(nested.value_complete);
  ASSERT_EQ(nested.root_target.kind, 1u);
  EXPECT_TRUE(evaluated_contains(nested.root_target.set, 0));
  EXPECT_TRUE(evaluated_contains(nested.root_target.set, 1));
  EXPECT_FALSE(evaluated_contains(nested.root_target.set, 2));
}

TEST(CursorQueries, AnswersOfNestedStates) {
  auto plan = test::make_test_plan();
  ArrayPlan tuple;
  tuple.prefix = {test::kRegular, test::kRegular};
  plan->nodes[test::kUniqueArray] = NodePlan(std::move(tuple));
  test::Tree tree(plan);
  auto state = tree.state(test::kObject);
  ASSERT_TRUE(state.has_value());
  CursorSlab& slab = state->slab;

  auto string = install_candidate_here(*state, test::kString);
  ASSERT_TRUE(string.has_value());
  EXPECT_FALSE(cursor_is_accepting(slab, *string));
  EXPECT_TRUE(cursor_can_take_value_byte(slab, *string));
  EXPECT_FALSE(cursor_value_complete(slab, *string).value());
  for (const char byte : std::string_view("\"ab\" ")) {
    ASSERT_NE(step_cursor(*state, *string, static_cast<std::uint8_t>(byte)).value(), kCursorDead);
  }
  // At its value's end: complete, accepting, and only whitespace may follow.
  EXPECT_TRUE(cursor_value_complete(slab, *string).value());
  EXPECT_TRUE(cursor_is_accepting(slab, *string));
  EXPECT_FALSE(cursor_can_take_value_byte(slab, *string));
  EXPECT_FALSE(cursor_has_open_container(slab, *string).value());
  EXPECT_EQ(step_cursor(*state, *string, 'x').value(), kCursorDead);
  EXPECT_EQ(cursor_any_array_item(slab, *string).value(), std::nullopt);
  ASSERT_TRUE(release_cursor(slab, *string).has_value());
  // A released handle answers false and fails the other queries.
  EXPECT_FALSE(cursor_is_accepting(slab, *string));
  EXPECT_FALSE(cursor_value_complete(slab, *string).has_value());

  // A tuple of two prefix items covers items 0 and 1, not 2.
  auto tuple_cursor = install_candidate_here(*state, test::kUniqueArray);
  ASSERT_TRUE(tuple_cursor.has_value());
  EXPECT_EQ(cursor_next_item_covered(slab, *tuple_cursor).value(), 2);
  const std::string_view items = "[1,1,";
  std::vector<std::uint8_t> covered;
  for (const char byte : items) {
    ASSERT_NE(step_cursor(*state, *tuple_cursor, static_cast<std::uint8_t>(byte)).value(),
              kCursorDead);
    if (byte == '1') covered.push_back(cursor_next_item_covered(slab, *tuple_cursor).value());
  }
  EXPECT_EQ(covered, (std::vector<std::uint8_t>{1, 0}));
  // Items close as they end: between them the array is the only open frame.
  EXPECT_FALSE(cursor_has_open_container(slab, *tuple_cursor).value());

  // An automaton cursor: no container to ask about.
  auto regular = install_candidate_here(*state, test::kRegular);
  ASSERT_TRUE(regular.has_value());
  EXPECT_FALSE(cursor_has_open_container(slab, *regular).has_value());
  EXPECT_FALSE(cursor_value_complete(slab, *regular).value());
  EXPECT_EQ(cursor_next_item_covered(slab, *regular).value(), 2);

  // An any-value state reading an object key, then an array item.
  auto any = install_syntax_cursor(*state, 1);
  ASSERT_TRUE(any.has_value());
  for (const char byte : std::string_view("{\"ke")) {
    ASSERT_NE(step_cursor(*state, *any, static_cast<std::uint8_t>(byte)).value(), kCursorDead);
  }
  auto key = cursor_any_object_key(slab, *any).value();
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->kind, 0);
  EXPECT_EQ(std::string(key->bytes.begin(), key->bytes.end()), "ke");
}

// Branches standing at their bases answer a byte from what it did there before, and their state
// learns those answers for the whole frame. A state whose answers were learnt over many probes
// (each rolled back, as a mask's are) must take exactly the bytes a fresh state takes, byte by
// byte, with the same accepting flag, and every probe must leave the branches as it found them.
TEST(CombinatorFrames, BranchesAtTheirBasesAnswerAsStepped) {
  const std::string_view schemas[] = {
      R"({"anyOf":[{"type":"object","required":["k"],"properties":{"k":{"const":"a"}}},)"
      R"({"type":"object","properties":{"x":{"type":"integer"}}},{"type":"array"}]})",
      R"({"oneOf":[{"type":"integer"},{"minimum":0},{"type":"string"}]})",
      R"({"allOf":[{"type":"object"},{"required":["k"]}]})",
      R"({"type":"array","items":{"anyOf":[{"type":"object"},{"type":"array","items":{"type":"integer"}}]}})",
  };
  constexpr std::string_view kAlphabet = " \n{}[]\"k:1,ax-";
  std::uint64_t seed = 0x9E3779B97F4A7C15;
  const auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (const std::string_view schema : schemas) {
    SCOPED_TRACE(schema);
    auto plan = plan_of(schema);
    ASSERT_NE(plan, nullptr);
    auto warm = session_of(plan);
    SessionState& root = *warm.root;
    const Checkpoint start = take_checkpoint(root);
    const std::uint64_t active = root.budget->active.load();
    for (int probe = 0; probe < 400; ++probe) {
      std::string text;
      for (std::uint64_t n = next() % 7; n > 0; --n) text += kAlphabet[next() % kAlphabet.size()];
      SCOPED_TRACE(text);
      auto cold = session_of(plan);
      for (const char c : text) {
        const auto byte = static_cast<std::uint8_t>(c);
        auto a = step_byte(root, byte, true);
        auto b = step_byte(*cold.root, byte, true);
        ASSERT_TRUE(a.has_value() && b.has_value());
        ASSERT_EQ(*a, *b);
        if (!*a) break;
        ASSERT_EQ(root.accepting, cold.root->accepting);
      }
      rollback_to_checkpoint(root, start);
      ASSERT_EQ(take_checkpoint(root), start);
      // Every branch is back where it stood: its count of bytes included.
      for (const auto& nested : root.slab.nested) {
        if (nested != nullptr) {
          ASSERT_EQ(nested->bytes_consumed, nested->base.bytes_consumed);
        }
      }
    }
    EXPECT_EQ(root.budget->active.load(), active);
    // Committed whitespace is consumed by the branch states too: they are no longer pristine.
    ASSERT_TRUE(commit_text(warm, "  "));
    if (std::holds_alternative<Frame::Combinator>(root.frames.back().value)) {
      for (const CursorRef branch : top_record(root).branches) {
        if (const SessionState* nested = nested_state_of(root.slab, branch)) {
          EXPECT_FALSE(at_base(*nested));
        }
      }
    }
  }
}

// A number under `levels` nested allOf nodes of one branch each: node i holds node i - 1.
std::shared_ptr<StructuredPlan> all_of_chain(std::uint32_t levels) {
  auto plan = std::make_shared<StructuredPlan>();
  plan->nodes.resize(levels + 1);
  plan->nodes[0] = NodePlan(NodePlan::Number{{}, {}, {}, false, test::dfa("[0-9]+")});
  for (std::uint32_t i = 1; i <= levels; ++i) {
    plan->nodes[i] = NodePlan(CombinatorPlan{{i - 1}, CombinatorMode::All});
  }
  plan->node_resources.assign(levels + 1, 0);
  return plan;
}

// Building, stepping and dropping recurse once per nesting level of branch states (the build
// installs a state's whole chain of branch states at once; the byte path goes through step_byte,
// the combinator's step and step_cursor; the drop through each state's slab): 512 levels, the
// deepest the recursion limit allows, are built, take their tokens, their end-of-token check and
// their commit, and are dropped on a 512 KiB stack.
TEST(CombinatorFrames, FiveHundredTwelveLevelsFitASmallStack) {
#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the stack bound is the optimised build's";
#endif
  constexpr std::uint32_t kLevels = 512;
  test::Tree tree(all_of_chain(kLevels));
  struct Run {
    test::Tree* tree;
    std::uint64_t active_built = 0;
    std::uint64_t active_dropped = 1;
    bool ok = false;
  } run{&tree};
  const auto body = [](void* arg) -> void* {
    auto& r = *static_cast<Run*>(arg);
    {
      // The root state's frame is level 0; its branches go 511 deeper.
      auto state = r.tree->state(kLevels - 1);
      if (!state) return nullptr;
      r.active_built = r.tree->budget->active.load();
      for (const std::string_view token : {"1", "23", " "}) {
        auto taken = commit_token_bytes(
            *state, std::span(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()));
        if (!taken || !*taken) return nullptr;
      }
      const Checkpoint cp = take_checkpoint(*state);
      auto refused = step_byte(*state, 'x', true);
      rollback_to_checkpoint(*state, cp);
      r.ok = refused.has_value() && !*refused && state->accepting != 0;
    }
    r.active_dropped = r.tree->budget->active.load();
    return nullptr;
  };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 512 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, body, &run), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(run.ok);
  EXPECT_EQ(run.active_built, kLevels - 1);
  EXPECT_EQ(run.active_dropped, 0u);
  // One level more is refused by the recursion limit.
  auto deeper = tree.state(kLevels);
  ASSERT_FALSE(deeper.has_value());
  EXPECT_EQ(deeper.error().kind, LimitKind::RecursionDepth);
  EXPECT_EQ(deeper.error().observed, kLevels + 1);
  EXPECT_EQ(tree.budget->active.load(), 0u);
}

// The same chain on a 256 KiB stack, which cannot hold 512 levels: the build stops with
// RecursionDepth where the stack runs short, gives every validator back, and drops cleanly; a
// chain short enough is built and steps as on the larger stack.
TEST(CombinatorFrames, ChainsTooDeepForTheStackAreRefusedNotCrashed) {
#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the stack bound is the optimised build's";
#endif
  constexpr std::uint32_t kLevels = 512;
  test::Tree tree(all_of_chain(kLevels));
  struct Run {
    test::Tree* tree;
    std::uint32_t node = 0;
    std::optional<LimitKind> refused;
    bool stepped = false;
  };
  const auto body = [](void* arg) -> void* {
    auto& r = *static_cast<Run*>(arg);
    auto state = r.tree->state(r.node);
    if (!state) {
      r.refused = state.error().kind;
      return nullptr;
    }
    auto taken =
        commit_token_bytes(*state, std::span(reinterpret_cast<const std::uint8_t*>("12"), 2));
    r.stepped = taken.has_value() && *taken;
    return nullptr;
  };
  for (const std::uint32_t node : {kLevels - 1, std::uint32_t{16}}) {
    Run run{&tree, node, std::nullopt, false};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, body, &run), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    if (node == 16) {
      EXPECT_TRUE(run.stepped) << "a short chain is served";
    } else if (run.refused) {
      EXPECT_EQ(*run.refused, LimitKind::RecursionDepth);
    } else {
      EXPECT_TRUE(run.stepped);
    }
    EXPECT_EQ(tree.budget->active.load(), 0u);
  }
}

}  // namespace
}  // namespace velquarix
