// Frames that watch a value from the side: negation (not), obligation frames (a member under two
// or more schemas), the propertyNames cursor and dependentSchemas obligations of objects.

#include <gtest/gtest.h>

#include <span>
#include <string_view>

#include "core/structured/plan/object_plan.hpp"
#include "core/structured/session/byte_step.hpp"
#include "core/structured/session/cursor_slab.hpp"
#include "core/structured/session/dependent_obligations.hpp"
#include "core/structured/session/negation_frame.hpp"
#include "core/structured/session/object_frame.hpp"
#include "core/structured/session/obligation_frame.hpp"
#include "tests/core/structured/mask/mask_test_support.hpp"
#include "tests/core/structured/session/session_test_support.hpp"

namespace velquarix {
namespace {

using mask_test::commit_text;
using mask_test::plan_of;
using mask_test::session_of;
using mask_test::structural;

// Steps one byte into the state with step_byte's flag set; the tests pair it with a checkpoint and
// rollback, or check that a refused byte left the journal and the state as they were.
LimitResult<bool> probe(SessionState& state, char byte) {
  return step_byte(state, static_cast<std::uint8_t>(byte), true);
}

template <class T>
const T* top_as(const SessionState& state) {
  // Gives the innermost frame as T, or null when the stack is empty or the top frame holds another
  // alternative.
  return state.frames.empty() ? nullptr : std::get_if<T>(&state.frames.back().value);
}

// ---- Negation ---------------------------------------------------------------------------------

TEST(NegationFrames, NotAStringTakesOtherValuesAndRefusesAString) {
  auto plan = structural(R"({"not":{"type":"string"}})");
  ASSERT_NE(plan, nullptr);
  {
    // "5" is already a number, so it can never be a string and is accepted at once; "0 " makes it
    // 50, and the trailing space ends it, so the value is complete.
    auto session = session_of(plan);
    ASSERT_NE(top_as<Frame::Negation>(*session.root), nullptr);
    ASSERT_TRUE(commit_text(session, "5"));
    EXPECT_TRUE(session.root->accepting);
    ASSERT_TRUE(commit_text(session, "0 "));
    EXPECT_TRUE(session.root->accepting);
    EXPECT_TRUE(session.root->value_complete);
  }
  {
    auto session = session_of(plan);
    // An open string is not accepted, since closing it would give a value the negated schema
    // matches.
    ASSERT_TRUE(commit_text(session, "\"x"));
    EXPECT_FALSE(session.root->accepting);
    // The closing quote would complete a string: a value that matches and cannot grow.
    EXPECT_FALSE(commit_text(session, "\""));
    EXPECT_FALSE(session.root->accepting);
  }
  {
    auto session = session_of(plan);
    // An array is no string whatever it holds, so strings and objects nested in it do not matter.
    ASSERT_TRUE(commit_text(session, "[\"x\",{\"a\":\"b\"}]"));
    EXPECT_TRUE(session.root->accepting);
  }
}

TEST(NegationFrames, NotTrueRefusesTheFinalLetter) {
  auto plan = structural(R"({"not":{"const":true}})");
  ASSERT_NE(plan, nullptr);
  auto session = session_of(plan);
  // "tru" can still grow into something other than true, so it is kept; only the "e" that would
  // finish the matching value is refused.
  ASSERT_TRUE(commit_text(session, "tru"));
  EXPECT_FALSE(commit_text(session, "e"));
  auto other = session_of(plan);
  EXPECT_TRUE(commit_text(other, "false"));
  EXPECT_TRUE(other.root->accepting);
}

TEST(NegationFrames, VerdictIsSetWhenTheNegatedCursorRefusesAndReleasedAtCommit) {
  auto plan = structural(R"({"type":"array","items":{"not":{"const":"ab"}}})");
  ASSERT_NE(plan, nullptr);
  auto session = session_of(plan);
  SessionState& root = *session.root;
  // "a" may still become "ab": kept, with no verdict.
  ASSERT_TRUE(commit_text(session, "[\"a"));
  const auto* negation = top_as<Frame::Negation>(root);
  ASSERT_NE(negation, nullptr);
  // Zero: "a" may still become "ab", so the negated cursor is live and no verdict is set.
  EXPECT_EQ(negation->negated_dead, 0);
  EXPECT_FALSE(commit_text(session, "b\""));
  // The active count is read here so that the release at commit can be seen as a drop below it.
  const std::uint64_t active = root.budget->active.load();
  // "x" makes the negated cursor refuse: the verdict is set (journalled), undone by a rollback.
  const Checkpoint cp = take_checkpoint(root);
  // "ax" can never become "ab", so the negated cursor refuses and the value is settled as not
  // matching.
  ASSERT_TRUE(probe(root, 'x').value());
  EXPECT_EQ(top_as<Frame::Negation>(root)->negated_dead, 1);
  EXPECT_TRUE(std::holds_alternative<UndoEntry::NegationVerdict>(root.undo.back().value));
  rollback_to_checkpoint(root, cp);
  EXPECT_EQ(top_as<Frame::Negation>(root)->negated_dead, 0);
  // Committed, the negated cursor is released.
  ASSERT_TRUE(commit_text(session, "x"));
  // At commit the verdict moves from 1 to 2 and the negated cursor is released, so the shared
  // active count falls.
  EXPECT_EQ(top_as<Frame::Negation>(root)->negated_dead, 2);
  EXPECT_LT(root.budget->active.load(), active);
  // The rest of the array, "xb", 0 and ["ab"], matches nothing: a nested array holding "ab" is no
  // "ab" itself.
  ASSERT_TRUE(commit_text(session, "b\",0,[\"ab\"]]"));
  EXPECT_TRUE(root.accepting);
  EXPECT_TRUE(root.value_complete);
  EXPECT_EQ(root.budget->active.load(), 0u);
}

TEST(NegationFrames, ANumberIsJudgedWhenItEnds) {
  // const 1 is a number frame that judges its value at the end: 12 is refused as 1 only then.
  auto plan = structural(R"({"type":"array","items":{"not":{"const":1}}})");
  ASSERT_NE(plan, nullptr);
  auto session = session_of(plan);
  // "[1" holds a number equal to 1, but it is judged only when it ends: "]" and "," would end it
  // and are refused.
  ASSERT_TRUE(commit_text(session, "[1"));
  EXPECT_FALSE(commit_text(session, "]"));
  EXPECT_FALSE(commit_text(session, ","));
  // "2" makes it 12, then 1.5 and 10e-1 follow; 10e-1 equals 1, so the bracket that would end it
  // is refused.
  ASSERT_TRUE(commit_text(session, "2,1.5,10e-1"));
  EXPECT_FALSE(commit_text(session, "]"));
  // "1" extends 10e-1 into 10e-11, which is not 1, so the array can close.
  ASSERT_TRUE(commit_text(session, "1]"));
  EXPECT_TRUE(session.root->accepting);
}

// Whitespace before, inside and after the value says nothing about the negated schema.
TEST(NegationFrames, WhitespaceAroundAndInsideTheValue) {
  struct Case {
    std::string_view schema;
    std::string_view document;
    bool accepted;
  };
  constexpr Case kCases[] = {
      {R"({"not":{"const":true}})", " true", false},
      {R"({"not":{"const":true}})", " [ 1 , true ] ", true},
      {R"({"not":{"type":"string"}})", "\n\"x\"", false},
      {R"({"not":{"type":"string"}})", " 5 ", true},
      {R"({"not":{"type":"integer"}})", " 5", false},
      {R"({"not":{"type":"integer"}})", " 5.5\t", true},
      {R"({"not":{"type":"object","required":["a"]}})", "{ \"a\" : 1 }", false},
      {R"({"not":{"type":"object","required":["a"]}})", " {\"b\":1}", true},
      {R"({"oneOf":[{"const":"a b"},{"allOf":[{"not":{"const":"a b"}},{"const":{"x":1}}]}]})",
       "\"a b\"", true},
  };
  // Each document is committed as one token, and accepted counts only if every byte was taken and
  // the root accepts.
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.schema) + " on " + std::string(c.document));
    auto plan = structural(c.schema);
    ASSERT_NE(plan, nullptr);
    auto session = session_of(plan);
    auto r = commit_token_bytes(
        session, std::span(reinterpret_cast<const std::uint8_t*>(c.document.data()),
                           c.document.size()));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r && session.root->accepting != 0, c.accepted);
  }
}

TEST(NegationFrames, ValidatorBudgetIsCheckedBeforeEitherInstall) {
  auto plan = test::make_test_plan();
  // The negation node is appended after the test plan's nodes, and a resource entry is pushed to
  // keep that table the same length.
  const auto negation = static_cast<NodeId>(plan->nodes.size());
  plan->nodes.push_back(NodePlan(NodePlan::Negation{test::kString}));
  plan->node_resources.push_back(0);
  test::Tree tree(plan);
  auto state = tree.state(test::kObject);
  ASSERT_TRUE(state.has_value());
  // At 4095 the push needs two validators, the syntax cursor and the negated cursor, giving 4097
  // against a limit of 4096; it fails before installing either.
  tree.budget->active = 4095;
  auto r = push_child_frame(*state, negation);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (StructuredRuntimeError{LimitKind::ActiveValidators, 4097, 4096}));
  // Nothing of the failed push remains: no slab entries, no nested entries, no new frame.
  EXPECT_TRUE(state->slab.entries.empty());
  EXPECT_TRUE(state->slab.nested.empty());
  EXPECT_EQ(state->frames.size(), 1u);
  // At 4094 both validators fit and the count reaches exactly the limit of 4096.
  tree.budget->active = 4094;
  ASSERT_TRUE(push_child_frame(*state, negation).value());
  EXPECT_EQ(tree.budget->active.load(), 4096u);
  // The negated install fails on an unplanned node: the syntax cursor goes with it.
  tree.budget->active = 0;
  // With an unplanned negated node the second install fails, and the budget and slab show the
  // syntax cursor released too.
  plan->nodes[negation] = NodePlan(NodePlan::Negation{test::kUnplanned});
  auto other = tree.state(test::kObject);
  ASSERT_TRUE(other.has_value());
  auto failed = push_child_frame(*other, negation);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, LimitKind::ActiveValidators);
  EXPECT_EQ(tree.budget->active.load(), 0u);
  EXPECT_TRUE(other->slab.entries.empty());
}

// ---- Obligation frames ------------------------------------------------------------------------

constexpr std::string_view kTwoSchemas =
    R"({"type":"object","properties":{"x1":{"type":"integer"}},)"
    R"("patternProperties":{"^x":{"minimum":5}}})";

TEST(ObligationFrames, AMemberUnderTwoSchemasGetsOneFrameOfTwoCursors) {
  auto plan = structural(kTwoSchemas);
  ASSERT_NE(plan, nullptr);
  auto session = session_of(plan);
  SessionState& root = *session.root;
  // "x1" matches both the x1 property and the ^x pattern, so its value is watched by one frame
  // holding two cursors.
  ASSERT_TRUE(commit_text(session, "{\"x1\":3"));
  const auto* obligation = top_as<Frame::Obligation>(root);
  ASSERT_NE(obligation, nullptr);
  EXPECT_EQ(obligation->cursors.size(), 2u);
  // 3 is an integer but below 5: the value ends at the brace, not accepted by every cursor.
  EXPECT_FALSE(commit_text(session, "}"));
  EXPECT_FALSE(commit_text(session, ","));
  // 37 satisfies both: every cursor accepts before the brace, which completes the frame.
  ASSERT_TRUE(commit_text(session, "7"));
  ASSERT_TRUE(commit_text(session, ",\"x2\":5.5,\"y\":\"z\"}"));
  EXPECT_TRUE(root.accepting);
  EXPECT_EQ(root.budget->active.load(), 0u);
  auto other = session_of(plan);
  // 7.5 meets the minimum but not the integer type, so the point is refused at once.
  EXPECT_FALSE(commit_text(other, "{\"x1\":7.5"));  // not an integer: the point is refused
}

TEST(ObligationFrames, AnErrorAtTheSecondCursorRestoresOnlyTheFirst) {
  auto plan = structural(kTwoSchemas);
  ASSERT_NE(plan, nullptr);
  auto session = session_of(plan);
  SessionState& root = *session.root;
  ASSERT_TRUE(commit_text(session, "{\"x1\":1"));
  auto& obligation = std::get<Frame::Obligation>(root.frames.back().value);
  const CursorRef first = obligation.cursors[0];
  const CursorRef second = obligation.cursors[1];
  const auto before = snapshot_cursor(root.slab, first);
  ASSERT_TRUE(before.has_value());
  // A stale handle in second place: its mark cannot be taken.
  obligation.cursors[1].generation += 1;
  const Checkpoint cp = take_checkpoint(root);
  auto r = obligation_byte(root, root.frames.size() - 1, '2');
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (StructuredRuntimeError{LimitKind::ActiveValidators, test::kMax, 4096}));
  // The first cursor, already stepped before the failure, is back to its snapshot and the frame's
  // marks are cleared.
  const auto after = snapshot_cursor(root.slab, first);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->kind, before->kind);
  EXPECT_EQ(after->value, before->value);
  EXPECT_EQ(after->nested, before->nested);
  EXPECT_TRUE(std::get<Frame::Obligation>(root.frames.back().value).marks.empty());
  rollback_to_checkpoint(root, cp);
  // The valid handle is put back after the rollback so that "2}" completes 12, an integer of at
  // least 5.
  std::get<Frame::Obligation>(root.frames.back().value).cursors[1] = second;
  ASSERT_TRUE(commit_text(session, "2}"));
  EXPECT_TRUE(root.accepting);
}

TEST(ObligationFrames, CandidateListsSpillPastFourInlineNodes) {
  auto plan = structural(
      R"({"type":"object","properties":{"x1":{"type":"integer"}},"patternProperties":{)"
      R"("^x":{"minimum":1},"x":{"minimum":2},"1$":{"minimum":3},"^x1$":{"minimum":4},)"
      R"("^.1":{"minimum":5}}})");
  ASSERT_NE(plan, nullptr);
  {
    auto session = session_of(plan);
    ASSERT_TRUE(commit_text(session, "{\"x1\":9"));
    const auto* obligation = top_as<Frame::Obligation>(*session.root);
    ASSERT_NE(obligation, nullptr);
    // "x1" falls under the property and all five patterns, six cursors in all; 9 meets every
    // minimum while 4 fails the minimum of 5.
    EXPECT_EQ(obligation->cursors.size(), 6u);
    EXPECT_TRUE(commit_text(session, "}"));
    auto low = session_of(plan);
    ASSERT_TRUE(commit_text(low, "{\"x1\":4"));
    EXPECT_FALSE(commit_text(low, "}"));
  }
  auto session = session_of(plan);
  // A limit of five cannot hold the six cursors: the error reports 6 against 5 and the budget
  // returns to zero.
  session.root->limits.active_validators = 5;
  auto r = commit_token_bytes(session, std::span(reinterpret_cast<const std::uint8_t*>("{\"x1\":"), 6));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(std::get<StructuredRuntimeError>(r.error().value),
            (StructuredRuntimeError{LimitKind::ActiveValidators, 6, 5}));
  EXPECT_EQ(session.root->budget->active.load(), 0u);

  CandidateList list;
  // Duplicates are dropped: 1, 2, 3, 4 fill the four inline slots and 5, 6 go to the heap.
  for (NodeId node : {1u, 2u, 1u, 3u, 4u, 5u, 2u, 6u}) {
    ASSERT_TRUE(push_candidate_node(list, node, 4096, 1 << 20).has_value());
  }
  EXPECT_EQ(list.inline_count, 4);
  EXPECT_EQ(list.heap, (std::vector<std::uint32_t>{5, 6}));
}

// ---- propertyNames ----------------------------------------------------------------------------

TEST(PropertyNames, EveryKeyIsReadByTheNamesCursor) {
  auto plan = structural(R"({"type":"object","propertyNames":{"maxLength":2}})");
  ASSERT_NE(plan, nullptr);
  auto session = session_of(plan);
  SessionState& root = *session.root;
  // The open key "ab" already runs through the names cursor, which holds a validator; "c" would
  // make three characters over maxLength 2.
  ASSERT_TRUE(commit_text(session, "{\"ab"));
  const auto& object = std::get<Frame::Object>(root.frames.back().value);
  EXPECT_EQ(object.property_names_installed, 1u);
  EXPECT_GT(root.budget->active.load(), 0u);
  EXPECT_FALSE(commit_text(session, "c"));
  // The whole key is taken; the closing quote hands the cursor to the journal, freed at commit.
  ASSERT_TRUE(commit_text(session, "\":1"));
  EXPECT_EQ(std::get<Frame::Object>(root.frames[0].value).property_names_installed, 0u);
  EXPECT_EQ(root.budget->active.load(), 0u);
  ASSERT_TRUE(commit_text(session, ",\"\\u0041\":2}"));
  EXPECT_TRUE(root.accepting);
  // A key the names schema refuses only as a whole is refused at its closing quote.
  auto pattern = structural(R"({"type":"object","propertyNames":{"pattern":"^a+$"}})");
  ASSERT_NE(pattern, nullptr);
  auto other = session_of(pattern);
  // The empty key is a prefix of aa, but as a whole it fails ^a+$, so its closing quote is
  // refused; "b" can begin no match and is refused at once.
  ASSERT_TRUE(commit_text(other, "{\"aa\":1,\""));
  EXPECT_FALSE(commit_text(other, "\""));
  EXPECT_FALSE(commit_text(other, "b"));
}

TEST(PropertyNames, ANamesSchemaThatCannotStartWithAQuoteBeginsNoKey) {
  // Every key is a string, so a names schema of type number can never accept one.
  auto plan = structural(R"({"type":"object","propertyNames":{"type":"number"}})");
  ASSERT_NE(plan, nullptr);
  auto session = session_of(plan);
  SessionState& root = *session.root;
  const ObjectPlan* object = object_plan_of(*root.plan, std::get<Frame::Object>(root.frames[0].value).node);
  ASSERT_NE(object, nullptr);
  ASSERT_TRUE(object->property_names.has_value());
  ASSERT_TRUE(commit_text(session, "{"));
  const Checkpoint cp = take_checkpoint(root);
  // begin_object_key reports false without journalling, installing or spending budget; the quote
  // is refused while the empty object still closes.
  auto begun = begin_object_key(root, 0);
  ASSERT_TRUE(begun.has_value());
  EXPECT_FALSE(*begun);
  EXPECT_EQ(root.undo.size(), cp.undo_len);
  EXPECT_EQ(std::get<Frame::Object>(root.frames[0].value).property_names_installed, 0u);
  EXPECT_EQ(root.budget->active.load(), 0u);
  EXPECT_FALSE(commit_text(session, "\""));
  EXPECT_TRUE(commit_text(session, "}"));
}

// ---- dependentSchemas -------------------------------------------------------------------------

const ObligationsRecord& record_of(const SessionState& state, std::size_t frame = 0) {
  // Gives the dependentSchemas record of the object frame at the given index, the root frame by
  // default.
  const auto& object = std::get<Frame::Object>(state.frames[frame].value);
  EXPECT_NE(object.obligations, nullptr);
  return *object.obligations;
}

TEST(DependentSchemas, ATriggeredObligationMustHoldAtTheBrace) {
  auto plan = structural(R"({"type":"object","dependentSchemas":{"a":{"required":["b"]}}})");
  ASSERT_NE(plan, nullptr);
  {
    auto session = session_of(plan);
    // One dependent schema gives one obligation cursor, and the session counts one object carrying
    // such obligations.
    ASSERT_EQ(record_of(*session.root).cursors.size(), 1u);
    EXPECT_EQ(session.root->dependent_objects, 1u);
    ASSERT_TRUE(commit_text(session, "{\"a\":1"));
    // The key "a" triggers the single obligation: the word {1} has its lowest bit set.
    EXPECT_EQ(record_of(*session.root).triggered, (std::vector<std::uint64_t>{1}));
    // The triggered obligation requires b, so the brace is refused until ",\"b\":2" is added.
    EXPECT_FALSE(commit_text(session, "}"));
    ASSERT_TRUE(commit_text(session, ",\"b\":2}"));
    EXPECT_TRUE(session.root->accepting);
  }
  // Never triggered: nothing asked.
  auto session = session_of(plan);
  EXPECT_TRUE(commit_text(session, "{\"c\":1}"));
  EXPECT_TRUE(session.root->accepting);
}

TEST(DependentSchemas, AKeyWhoseObligationDiedIsRefusedAndCommitReleasesIt) {
  auto plan = structural(
      R"({"type":"object","dependentSchemas":{"a":{"properties":{"b":{"type":"string"}}}}})");
  ASSERT_NE(plan, nullptr);
  auto session = session_of(plan);
  SessionState& root = *session.root;
  // The obligation cursor is installed before any key is seen, so the budget is already in use.
  EXPECT_GT(root.budget->active.load(), 0u);
  // b is no string: the obligation dies silently (not triggered); commit releases its cursor.
  ASSERT_TRUE(commit_text(session, "{\"b\":1"));
  // b:1 is no string, so the obligation dies without being triggered; its alive and held bits are
  // cleared and commit frees its validator.
  EXPECT_EQ(record_of(root).alive, (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(record_of(root).held, (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(root.budget->active.load(), 0u);
  ASSERT_TRUE(commit_text(session, ",\"a"));
  // Closing the key "a" would trigger a dead obligation, so the quote is refused, while "ac"
  // triggers nothing.
  EXPECT_FALSE(commit_text(session, "\""));
  ASSERT_TRUE(commit_text(session, "c\":2}"));
  EXPECT_TRUE(root.accepting);
}

TEST(DependentSchemas, TheDeadFlagOfATriggeredObligationRollsBackWithItsByte) {
  auto plan = structural(
      R"({"type":"object","dependentSchemas":{"a":{"properties":{"b":{"type":"string"}}}}})");
  ASSERT_NE(plan, nullptr);
  auto session = session_of(plan);
  SessionState& root = *session.root;
  // Here "a" has triggered the obligation, so b's value must be a string.
  ASSERT_TRUE(commit_text(session, "{\"a\":1,\"b\":"));
  const std::string before = test::state_digest(root);
  const Checkpoint cp = take_checkpoint(root);
  // '2' would kill a triggered obligation, so the byte is not taken; the root is not dead, the
  // alive bit stays and the journal and digest match their earlier values.
  auto taken = probe(root, '2');
  ASSERT_TRUE(taken.has_value());
  EXPECT_FALSE(*taken);
  EXPECT_EQ(root.dead, 0);
  EXPECT_EQ(record_of(root).alive, (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(root.undo.size(), cp.undo_len);
  EXPECT_EQ(test::state_digest(root), before);
  ASSERT_TRUE(commit_text(session, "\"s\"}"));
  EXPECT_TRUE(root.accepting);
}

}  // namespace
}  // namespace velquarix
namespace velquarix {
namespace {

// Members a triggered dependent schema evaluated count as evaluated by the object itself.
TEST(DependentSchemas, AnnotationsOfTriggeredObligationsMergeAtTheBrace) {
  auto handle = structural(
      R"({"type":"object","properties":{"a":{}},"dependentSchemas":{)"
      R"("a":{"type":"object","properties":{"b":{"type":"integer"}}},)"
      R"("z":{"type":"object","properties":{"c":{"type":"integer"}}}}})");
  ASSERT_NE(handle, nullptr);
  // Every object node tracked, as under unevaluatedProperties.
  auto plan = std::make_shared<StructuredPlan>(*handle->plan);
  // Every object node is marked for annotations, one 64-bit word per 64 nodes rounded up: 70 nodes
  // would give 2 words, all ones.
  plan->annotation_nodes.assign((plan->nodes.size() + 63) / 64, ~std::uint64_t{0});
  const NodeId root_node = handle->plan->root;
  test::Tree tree(plan);
  auto state = tree.state(root_node);
  ASSERT_TRUE(state.has_value());
  const std::string_view text = R"({"a":1,"b":2,"c":3})";
  auto r = commit_token_bytes(
      *state, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  // The commit must succeed, take every byte and leave a complete value.
  ASSERT_TRUE(r.has_value() && *r);
  ASSERT_TRUE(state->value_complete);
  // a by the object's own property, b by the triggered obligation; c only by the one not
  // triggered, which does not count.
  EXPECT_EQ(state->root_target.kind, 1u);
  EXPECT_EQ(state->root_target.set.kind, EvaluatedSet::Kind::Inline);
  // Bits 0 and 1 stand for a and b, evaluated by the object's own property and by the triggered
  // obligation; bit 2 for c stays clear because its obligation never triggered.
  EXPECT_EQ(state->root_target.set.word, 0b011u);
}

}  // namespace
}  // namespace velquarix
