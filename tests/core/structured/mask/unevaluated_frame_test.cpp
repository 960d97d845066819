// Unevaluated frames on sessions: members judged by what the schema (branch states included)
// evaluated, coverage over words, early refusals, root annotations, and the cursor queries that
// read a branch's evaluated members.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/structured/session/byte_step.hpp"
#include "core/structured/session/cursor_queries.hpp"
#include "core/structured/session/evaluated_set.hpp"
#include "core/structured/session/nested_state.hpp"
#include "core/structured/session/unevaluated_frame.hpp"
#include "tests/core/structured/mask/mask_test_support.hpp"
#include "tests/core/structured/session/session_test_support.hpp"

namespace velquarix {
namespace {

using mask_test::commit_text;
using mask_test::plan_of;
using mask_test::session_of;
using mask_test::structural;

// The number of bytes of `text` a fresh session takes one at a time before refusing one; the
// whole length when it takes them all. `complete`: the document may end there.
struct Fed {
  // Count of bytes committed before the first refusal; it stops at the refused byte's index, so a
  // text refused at its seventh byte reports 6.
  std::size_t taken = 0;
  bool complete = false;
};

// A new session is opened on each call, so earlier cases leave no state behind. Bytes go in one at
// a time through commit_text, and the loop returns at the first refusal with `complete` still
// false. For example, kScoped with {"a":1,"b":2} takes `{"a":1` and is refused at the comma,
// giving taken 6.
Fed feed(const std::shared_ptr<const StructuredPlanHandle>& plan, std::string_view text) {
  auto session = session_of(plan);
  Fed out;
  for (; out.taken < text.size(); ++out.taken) {
    if (!commit_text(session, text.substr(out.taken, 1))) return out;
  }
  // Acceptance is read only when every byte was taken; a refused text never reports complete.
  out.complete = session.root->accepting != 0;
  return out;
}

// One table row: a schema, an input, the expected refusal offset or kAll, whether the document may
// end there, and a label used in failure traces.
struct Case {
  std::string schema;
  std::string text;
  std::size_t taken;  // npos: the whole text
  bool complete;
  std::string_view why;
};

// npos as the "whole text" marker lets a row avoid counting the input's length; run turns it into
// text.size().
constexpr std::size_t kAll = std::string_view::npos;

// Each row is compiled through structural and fed once. SCOPED_TRACE puts the label and input into
// every failure message, so a failing row in a table can be found.
void run(const Case& c) {
  SCOPED_TRACE(std::string(c.why) + ": " + std::string(c.text));
  auto plan = structural(c.schema);
  ASSERT_NE(plan, nullptr);
  const Fed got = feed(plan, c.text);
  EXPECT_EQ(got.taken, c.taken == kAll ? c.text.size() : c.taken);
  EXPECT_EQ(got.complete, c.complete);
}

// Offsets count from the opening brace. In {"a":1,"b":2} the comma sits at 6 and the b at 8. With
// two admitted keys the comma and quote are allowed and b is refused at 8. Under the dynamic
// reference the check waits for the brace at 12.
TEST(UnevaluatedFrames, PropertiesBesideProperties) {
  const std::string kScoped = R"({"properties":{"a":{}},"unevaluatedProperties":false})";
  // A reference into another resource is followed by the key walk to its one target.
  const std::string kThroughRef =
      R"({"$id":"http://x/r","$defs":{"d":{"$id":"http://x/d","properties":{"a":{}}}},"$ref":"d","unevaluatedProperties":false})";
  // A dynamic reference is not: no finite-key scope, so the refusal waits for the closing brace.
  const std::string kUnscoped =
      R"({"$id":"http://x/r","$defs":{"d":{"$id":"http://x/d","$dynamicAnchor":"t",)"
      R"("properties":{"a":{}}}},"$dynamicRef":"http://x/d#t","unevaluatedProperties":false})";
  // Each row checks how far feed gets and whether the text may end; rows without kAll state the
  // byte index that must be refused.
  const Case cases[] = {
      // No admitted key is left unused after "a": the comma, which promises another key, is
      // refused already.
      {kScoped, R"({"a":1,"b":2})", 6, false, "no key can follow"},
      {R"({"properties":{"a":{},"c":{}},"unevaluatedProperties":false})", R"({"a":1,"b":2})", 8,
       false, "an unknown key is refused at its first byte"},
      {kScoped, R"({"a":1})", kAll, true, "the evaluated member"},
      {kScoped, R"({})", kAll, true, "no member: coverage holds"},
      {kScoped, "5", kAll, true, "a number: no coverage check"},
      {kScoped, R"("x")", kAll, true, "a string"},
      {kScoped, R"([1,2])", kAll, true, "an array is no object"},
      {R"({"properties":{"a":{},"c":{}},"unevaluatedProperties":false})", R"({"a":1,"a":2})", 8,
       false, "a used key is refused at its first byte"},
      {kThroughRef, R"({"a":1,"b":2})", 6, false, "no key can follow"},
      {kThroughRef, R"({"a":1})", kAll, true, "through the reference"},
      {kUnscoped, R"({"a":1,"b":2})", 12, false, "refused at the closing brace"},
      {kUnscoped, R"({"a":1})", kAll, true, "through the dynamic reference"},
      {R"({"properties":{"a":{}},"unevaluatedProperties":{"type":"integer"}})",
       R"({"a":"s","b":2,"c":3})", kAll, true, "the subschema takes the others"},
      {R"({"properties":{"a":{}},"unevaluatedProperties":{"type":"integer"}})",
       R"({"a":"s","b":"t"})", 16, false, "the subschema refuses b: the brace is refused"},
      {R"({"patternProperties":{"^x":{}},"unevaluatedProperties":false})",
       R"({"x1":1,"xy":{"q":[1]}})", kAll, true, "pattern-evaluated members"},
      {R"({"patternProperties":{"^x":{}},"unevaluatedProperties":false})", R"({"y":1})", 2, false,
       "a key no pattern can take"},
  };
  // Rows run independently, each with its own plan and session.
  for (const auto& c : cases) run(c);
}

// In {"a":"s","b":1} the closing brace is at 14. The failing anyOf branch contributes no evaluated
// keys, so the check refuses that brace rather than any earlier byte.
TEST(UnevaluatedFrames, MembersEvaluatedInBranchStates) {
  const Case cases[] = {
      {R"({"allOf":[{"properties":{"a":{}}},{"properties":{"b":{}}}],"unevaluatedProperties":false})",
       R"({"a":1,"b":2})", kAll, true, "allOf: the union of both branches"},
      {R"({"allOf":[{"properties":{"a":{}}},{"properties":{"b":{}}}],"unevaluatedProperties":false})",
       R"({"a":1,"c":2})", 8, false, "allOf: c evaluated by neither"},
      {R"({"anyOf":[{"properties":{"a":{"type":"integer"}}},{"properties":{"b":{}}}],"unevaluatedProperties":false})",
       R"({"a":"s","b":1})", 14, false, "anyOf: a failing branch evaluates nothing"},
      {R"({"anyOf":[{"properties":{"a":{"type":"integer"}}},{"properties":{"b":{}}}],"unevaluatedProperties":false})",
       R"({"a":1,"b":1})", kAll, true, "anyOf: both branches valid"},
      {R"({"oneOf":[{"properties":{"a":{}},"required":["a"]},{"properties":{"b":{}},"required":["b"]}],"unevaluatedProperties":false})",
       R"({"b":1})", kAll, true, "oneOf: the valid branch"},
  };
  for (const auto& c : cases) run(c);
}

// For kBranches with {"b":1,"c":[1;]}, the `;` is at index 13. For kNested with {"a":1,"b":1}, the
// refusal lands on the final brace at 12, where both outer oneOf branches hold.
TEST(UnevaluatedFrames, RefusalsInsideAValueAndAtItsEnd) {
  const std::string kScoped = R"({"properties":{"a":{}},"unevaluatedProperties":false})";
  const std::string kMember = R"({"properties":{"a":{"unevaluatedItems":false}}})";
  const std::string kBranches =
      R"({"anyOf":[{"properties":{"a":{"type":"integer"}}},{"required":["b"],"unevaluatedProperties":true}],"unevaluatedProperties":false})";
  const std::string kNested =
      R"({"$defs":{"one":{"oneOf":[{"required":["b"],"properties":{"b":true}},{"required":["all"],"unevaluatedProperties":true}]}},"oneOf":[{"$ref":"#/$defs/one"},{"required":["a"],"properties":{"a":true}}],"unevaluatedProperties":false})";
  // These rows mix syntax errors inside a member's value with refusals at the value's end. Both
  // kinds must stop at the same offset that plain JSON syntax or the unevaluated check gives.
  const Case cases[] = {
      {kScoped, R"({"a":1;})", 6, false, "a byte no value can hold"},
      {kScoped, R"({"a":[1,]})", 8, false, "a closing bracket after a comma"},
      {kScoped, R"({"a":{"x":1}})", kAll, true, "a key inside a member's value is no member"},
      {kScoped, R"({"a":{"x" 1}})", 10, false, "a key's colon missing inside a member's value"},
      {kScoped, "5 ", kAll, true, "whitespace after a whole number"},
      {kScoped, "5,", 1, false, "nothing follows a whole document"},
      {kScoped, "[1]]", 3, false, "nor a second closing bracket"},
      {kMember, R"({"a":5,"b":[]})", kAll, true, "a number ends at the comma after it"},
      {kMember, R"({"a":5x})", 6, false, "a number ends and the object refuses the byte"},
      {kMember, R"({"a":[]  ,"b":1})", kAll, true, "an array ends before whitespace"},
      {kMember, R"({"a":[1]})", 7, false, "the array ends on an item only unevaluated"},
      {kBranches, R"({"a":1,"b":[1,{"c":"d"}]})", kAll, true, "a branch takes every member"},
      {kBranches, R"({"a":1})", kAll, true, "the first branch alone"},
      {kBranches, R"({"a":"s"})", 8, false, "no branch evaluates a string a"},
      {kBranches, R"({"b":1,"c":[1;]})", 13, false, "a byte no value can hold, under branches"},
      {kNested, R"({"all":{"x":[1,2]}})", kAll, true, "the branch that takes every member"},
      {kNested, R"({"a":1})", kAll, true, "the outer branch"},
      {kNested, R"({"a":1,"b":1})", 12, false, "two outer branches valid"},
      {kNested, R"({"c":1})", 6, false, "no branch requires c"},
      {kNested, R"({"all":[1,}])", 10, false, "a byte no value can hold, nested"},
  };
  for (const auto& c : cases) run(c);
}

// The keyword's subschema takes every value when the IR says so; the members and items under
// it are then judged whole as they were, the syntax refused inside them as before.
TEST(UnevaluatedFrames, SubschemaTakingEveryValue) {
  // Each schema is paired with the schema_takes_every_value flag its single unevaluated keyword is
  // expected to compile to.
  const struct {
    std::string_view schema;
    bool every;
  } kPlans[] = {
      {R"({"unevaluatedProperties":true})", true},
      {R"({"unevaluatedItems":{}})", true},
      {R"({"unevaluatedProperties":{"description":"any"}})", true},
      {R"({"unevaluatedProperties":false})", false},
      {R"({"unevaluatedItems":{"type":"integer"}})", false},
      {R"({"unevaluatedProperties":{"not":{"type":"string"}}})", false},
  };
  for (const auto& c : kPlans) {
    SCOPED_TRACE(c.schema);
    auto plan = structural(std::string(c.schema));
    ASSERT_NE(plan, nullptr);
    // The whole node list is scanned and the last Unevaluated node found is kept; each schema here
    // has exactly one such keyword.
    const NodePlan::Unevaluated* keyword = nullptr;
    for (const NodePlan& entry : plan->plan->nodes) {
      if (const auto* u = entry.as<NodePlan::Unevaluated>()) keyword = u;
    }
    ASSERT_NE(keyword, nullptr);
    EXPECT_EQ(keyword->schema_takes_every_value, c.every);
  }
  // Inside the allOf branch, unevaluatedProperties:true evaluates every member. The outer false
  // keyword must therefore accept bar while foo's type is still checked.
  const std::string kBranch =
      R"({"allOf":[{"properties":{"foo":{"type":"string"}},"unevaluatedProperties":true}],"unevaluatedProperties":false})";
  const std::string kItems =
      R"({"allOf":[{"unevaluatedItems":true}],"prefixItems":[{"type":"string"}],"unevaluatedItems":false})";
  // In {"foo":1} the digit at 7 is refused because foo must be a string. In [1] the first item's
  // byte at 1 is refused by prefixItems' string type.
  const Case cases[] = {
      {R"({"unevaluatedProperties":true})", R"({"a":[1,{"b":null}],"c":"d"})", kAll, true,
       "every member"},
      {R"({"unevaluatedProperties":true})", R"({"a":[1,}])", 8, false, "no value holds the brace"},
      {R"({"unevaluatedProperties":true})", R"({"a":1,"a":2})", 9, false, "a repeated key"},
      {kBranch, R"({"foo":"x","bar":[1,{"c":[]}]})", kAll, true, "the branch takes bar"},
      {kBranch, R"({"foo":1})", 7, false, "foo is no string"},
      {kItems, R"(["a",{"x":[]},2])", kAll, true, "the branch takes every item"},
      {kItems, R"([1])", 1, false, "the first item is no string"},
      {kItems, R"(["a",[2,]])", 8, false, "no value holds the bracket"},
  };
  for (const auto& c : cases) run(c);
}

// Builds a text of n ones, such as "[1,1,1]", whose length is 2n+1. Item k (counting from 0)
// starts at 2k+1, and the comma before it sits at 2k.
std::string items(int n) {
  std::string text = "[";
  for (int i = 0; i < n; ++i) text += i == 0 ? "1" : ",1";
  return text + "]";
}

// With 64 items, the comma after the last one is at index 128. In the typed row, the string item
// spans 129 to 131, and the refusal comes at its closing bracket, 132.
TEST(UnevaluatedFrames, ItemsCoverageSpansWords) {
  // 64 prefix items: a 64-item array fills one word; a 65th item needs bit 0 of the second.
  std::string prefix = R"({"prefixItems":[)";
  for (int i = 0; i < 64; ++i) prefix += i == 0 ? "{}" : ",{}";
  const std::string closed = prefix + R"(],"unevaluatedItems":false})";
  const std::string typed = prefix + R"(],"unevaluatedItems":{"type":"integer"}})";
  const std::string sixty_four = items(64);
  const std::string sixty_five = items(65);
  const Case cases[] = {
      {closed, sixty_four, kAll, true, "64 items, one word"},
      // The comma after item 64 is refused: item 65 could only be unevaluated.
      {closed, sixty_five, 128, false, "65 items under false"},
      {typed, sixty_five, kAll, true, "the 65th item taken by the subschema"},
      {typed, items(64).substr(0, 128) + ",\"s\"]", 132, false, "the 65th item refused"},
      {R"({"items":{},"unevaluatedItems":false})", items(70), kAll, true, "items evaluates all"},
      {R"({"contains":{"type":"string"},"unevaluatedItems":false})", R"(["a","b"])", kAll, true,
       "contains evaluates the items it matched"},
      {R"({"contains":{"type":"string"},"unevaluatedItems":false})", R"(["a",1])", 6, false,
       "an item contains did not match"},
      {R"({"prefixItems":[{}],"unevaluatedItems":false})", R"([1])", kAll, true, "one item"},
      {R"({"prefixItems":[{}],"unevaluatedItems":false})", R"([1,2])", 2, false, "the comma"},
      {R"({"prefixItems":[{}],"unevaluatedItems":false})", R"({"a":1})", kAll, true,
       "an object is no array"},
  };
  for (const auto& c : cases) run(c);
}

// Elements are compared only once complete. In [{"a":1},{"a":1}] the second element's closing
// brace at 15 is refused; in [[1],[1]] the refusal comes at the inner bracket at 7.
TEST(UnevaluatedFrames, UniqueItemsElementIsWholeWhenJudged) {
  const Case cases[] = {
      {R"({"uniqueItems":true,"items":{"properties":{"a":{}},"unevaluatedProperties":false}})",
       R"([{"a":1},{"a":2}])", kAll, true, "distinct elements"},
      {R"({"uniqueItems":true,"items":{"properties":{"a":{}},"unevaluatedProperties":false}})",
       R"([{"a":1},{"a":1}])", 15, false, "the second equal element is refused at its brace"},
      {R"({"uniqueItems":true,"items":{"prefixItems":[{}],"unevaluatedItems":false}})",
       R"([[1],[1]])", 7, false, "equal array elements"},
  };
  for (const auto& c : cases) run(c);
}

// The object is committed up to, but not including, its closing brace.
TEST(UnevaluatedFrames, RootAllOfLeavesTheUnionAndMergesOnce) {
  auto plan = structural(
      R"({"allOf":[{"properties":{"a":{}}},{"properties":{"b":{}}}],"unevaluatedProperties":false})");
  ASSERT_NE(plan, nullptr);
  auto session = session_of(plan);
  ASSERT_TRUE(commit_text(session, R"({"b":1,"a":2)"));
  SessionState& root = *session.root;
  // The brace goes through step_byte directly, so the popped frame and its undo entries are still
  // pending and can be inspected before any commit.
  ASSERT_TRUE(step_byte(root, '}', true).value());
  // The popped frame waits beside the journal until the commit; its inner cursor is the allOf's
  // state, which answers for the union of its accepting branches.
  const Frame::Unevaluated* popped = nullptr;
  // The last FramePopped entry in the journal selects the frame; its slot indexes popped_frames,
  // which the ASSERT_LT bounds.
  for (const UndoEntry& entry : root.undo) {
    if (const auto* e = std::get_if<UndoEntry::FramePopped>(&entry.value)) {
      ASSERT_LT(e->slot, root.popped_frames.size());
      popped = std::get_if<Frame::Unevaluated>(&root.popped_frames[e->slot].frame.value);
    }
  }
  ASSERT_NE(popped, nullptr);
  const CursorRef inner = popped->inner_cursor;
  SessionState* allof = nested_state_of(root.slab, inner);
  ASSERT_NE(allof, nullptr);
  // The allOf state reports an object extent, and its first annotation word has the low two bits
  // set.
  EXPECT_EQ(annotation_extent(root.slab, inner).value(),
            (AnnotationExtent{1, AnnotationExtent::kObject, false}));
  EXPECT_EQ(annotation_word(root.slab, inner, 0).value(), 0b11u);
  // Positions 0 and 1 match only with the false flag, position 2 never does, and the true flag
  // refuses all three.
  for (const std::uint64_t position : {0, 1, 2}) {
    EXPECT_EQ(cursor_accepts(root.slab, inner, false, position).value(), position < 2);
    EXPECT_FALSE(cursor_accepts(root.slab, inner, true, position).value());
  }
  // After the keyword everything counts as evaluated at the root.
  EXPECT_EQ(root.root_target.kind, 1u);
  EXPECT_EQ(root.root_target.set.kind, EvaluatedSet::Kind::All);

  // Merging a branch whose set is all takes one undo entry; an array annotation does not go into
  // an object target.
  const AnnotationTarget target{AnnotationTarget::Kind::RootObject, 0};
  // The branch is forced to an All set of kind 1 while the root is reset to an empty set, so the
  // merge has something to change.
  allof->root_target = RootAnnotation{1, EvaluatedSet{EvaluatedSet::Kind::All, 0, {}}};
  root.root_target = RootAnnotation{1, EvaluatedSet{}};
  std::size_t before = root.undo.size();
  ASSERT_TRUE(merge_cursor_annotation(root, target, inner).has_value());
  // An All set merges as a single journal entry, however many members exist.
  EXPECT_EQ(root.undo.size(), before + 1);
  EXPECT_EQ(root.root_target.set.kind, EvaluatedSet::Kind::All);
  // With the branch's kind changed to 2, the merge into the RootObject target records nothing, and
  // the root set stays None.
  allof->root_target.kind = 2;
  root.root_target = RootAnnotation{1, EvaluatedSet{}};
  before = root.undo.size();
  ASSERT_TRUE(merge_cursor_annotation(root, target, inner).has_value());
  EXPECT_EQ(root.undo.size(), before);
  EXPECT_EQ(root.root_target.set.kind, EvaluatedSet::Kind::None);
  // A stale handle is refused.
  auto stale = cursor_accepts(root.slab, CursorRef{inner.slot, inner.generation + 1}, false, 0);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().kind, LimitKind::ActiveValidators);
}

// The unevaluated subschema is mid-frame when the checkpoint is taken, just after the key "b" and
// before its colon.
TEST(UnevaluatedFrames, RollbackRestoresTheFrame) {
  auto plan = structural(R"({"properties":{"a":{}},"unevaluatedProperties":{"type":"integer"}})");
  ASSERT_NE(plan, nullptr);
  auto session = session_of(plan);
  ASSERT_TRUE(commit_text(session, R"({"a":1,"b")"));
  SessionState& root = *session.root;
  // The digest captures the full session state, so the rollback must restore the frame exactly,
  // not just the visible flags.
  const std::string before = test::state_digest(root);
  const Checkpoint cp = take_checkpoint(root);
  // The steps finish the object and pop the frame, which sets value_complete.
  for (const char byte : std::string_view(R"(:2,"c":3})")) {
    ASSERT_TRUE(step_byte(root, static_cast<std::uint8_t>(byte), true).value()) << byte;
  }
  EXPECT_TRUE(root.value_complete);
  rollback_to_checkpoint(root, cp);
  EXPECT_FALSE(root.value_complete);
  EXPECT_EQ(test::state_digest(root), before);
  // Committing the same bytes after the rollback must reach acceptance again, which shows the
  // restored frame still works.
  ASSERT_TRUE(commit_text(session, R"(:2,"c":3})"));
  EXPECT_TRUE(root.accepting);
}

}  // namespace
}  // namespace velquarix
