// Byte stepping, dispatch and token commit on Regular and Number roots, and the structured
// session handle: creation charges and sizing errors, display texts, refused tokens.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/structured/session/byte_dispatch.hpp"
#include "core/structured/session/canonical_values.hpp"
#include "core/structured/session/undo_log.hpp"
#include "core/structured/session/byte_step.hpp"
#include "core/structured/session/structured_session.hpp"
#include "session_test_support.hpp"
#include "tests/core/structured/plan/plan_compile_support.hpp"

namespace velquarix {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

StructuredSession session_for(std::string_view schema) {
  auto handle = testing::build(testing::lower(schema));
  EXPECT_TRUE(handle.has_value()) << schema;
  auto session = new_structured_session(std::move(*handle));
  EXPECT_TRUE(session.has_value()) << schema;
  return std::move(*session);
}

// Commits `token`: 1 taken, 0 refused, -1 an error.
int commit(StructuredSession& s, std::string_view token) {
  auto r = commit_token_bytes(s, bytes_of(token));
  return r ? (*r ? 1 : 0) : -1;
}

NodePlanKind root_kind(const StructuredSession& s) {
  return s.root->plan->node(s.root->plan->root).kind();
}

TEST(StructuredSession, FreshNumberSessionRetains432Bytes) {
  StructuredSession s = session_for(R"({"type":"number"})");
  ASSERT_EQ(root_kind(s), NodePlanKind::Number);
  // 296 for the frame slot + 16 for its lease slot, 32 for the validator budget, 32 for the one
  // scope node and 56 for the scope table.
  EXPECT_EQ(retained_bytes(*s.root), 432u);
  EXPECT_EQ(s.root->meter.peak, 432u);
  EXPECT_TRUE(s.walk_stack.empty());
  EXPECT_TRUE(s.memo.entries.empty());
  EXPECT_EQ(s.bitset_cache.kind, 2);
  EXPECT_EQ(s.plan.use_count(), 1);
}

// A hand-built plan whose root is the Regular node "1", with limits set per case.
std::shared_ptr<const StructuredPlanHandle> hand_handle(const StructuredLimits& limits,
                                                        bool dynamic_scopes,
                                                        std::size_t anchor_slots = 0) {
  auto plan = test::make_test_plan(dynamic_scopes);
  plan->root = test::kRegular;
  plan->limits = limits;
  plan->dynamic_anchors.anchor_name_ids.assign(anchor_slots, 0);
  auto handle = std::make_shared<StructuredPlanHandle>();
  handle->limits = limits;
  handle->plan = std::move(plan);
  return handle;
}

TEST(StructuredSession, CreationChargesAndSizingErrors) {
  struct Case {
    std::string_view why;
    std::uint64_t active_validators;
    std::uint64_t session_bytes;
    bool dynamic_scopes;
    std::size_t anchor_slots;
    std::optional<StructuredRuntimeError> error;
    std::uint64_t retained;
  };
  constexpr std::uint64_t kMax = UINT64_MAX;
  const Case cases[] = {
      {"one scope node", 4096, 8'388'608, false, 0, {}, 312 + 32 + 32 + 56},
      {"validators + 1 nodes and two binding slots",
       4096,
       8'388'608,
       true,
       2,
       {},
       312 + 32 + 4097 * 32 + 2 * 32 + 56},
      {"validator limit at u64 max", kMax, 8'388'608, true, 0,
       StructuredRuntimeError{LimitKind::ActiveValidators, kMax, kMax}, 0},
      {"node count past 32 bits", 4'294'967'295, 8'388'608, true, 0,
       StructuredRuntimeError{LimitKind::ActiveValidators, 4'294'967'296, 4'294'967'295}, 0},
      {"static scopes ignore the validator limit", kMax, 8'388'608, false, 0, {}, 432},
      {"scope table over the session budget", 4096, 431, false, 0,
       StructuredRuntimeError{LimitKind::SessionBytes, 432, 431}, 0},
      {"budget record over the session budget", 4096, 343, false, 0,
       StructuredRuntimeError{LimitKind::SessionBytes, 344, 343}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    StructuredLimits limits;
    limits.active_validators = c.active_validators;
    limits.session_bytes = c.session_bytes;
    auto handle = hand_handle(limits, c.dynamic_scopes, c.anchor_slots);
    auto session = new_structured_session(handle);
    if (c.error) {
      ASSERT_FALSE(session.has_value());
      EXPECT_EQ(session.error(), StructuredError{*c.error});
      EXPECT_EQ(handle.use_count(), 1);  // nothing taken survives
      EXPECT_EQ(handle->plan.use_count(), 1);
    } else {
      ASSERT_TRUE(session.has_value());
      EXPECT_EQ(retained_bytes(*session->root), c.retained);
      EXPECT_EQ(session->root->leases.size(), 1u);
      EXPECT_EQ(session->root->leases.front().table()->binding_count, c.anchor_slots);
    }
  }
  // A root without a resource entry cannot lease its scope.
  auto plan = test::make_test_plan();
  plan->root = test::kRegular;
  plan->node_resources.clear();
  auto handle = std::make_shared<StructuredPlanHandle>();
  handle->plan = std::move(plan);
  auto session = new_structured_session(handle);
  ASSERT_FALSE(session.has_value());
  const StructuredRuntimeError no_resource{LimitKind::ActiveValidators, kMax, 0};
  EXPECT_EQ(session.error(), StructuredError{no_resource});
}

TEST(StructuredSession, DisplayTexts) {
  EXPECT_EQ(fmt_structured_error(StructuredError{
                StructuredRuntimeError{LimitKind::DocumentBytes, 16'777'217, 16'777'216}}),
            "structured resource limit DocumentBytes: 16777217/16777216");
  EXPECT_EQ(fmt_structured_error(StructuredError{
                EngineError::make(ErrorCode::Malformed, Stage::L3, "invalid structured IR")}),
            "[Malformed/L3] invalid structured IR");
  EXPECT_EQ(fmt_structured_error(StructuredError{
                EngineError::make(ErrorCode::Malformed, Stage::L3, "invalid structured IR")
                    .with_pointer("/a")}),
            "[Malformed/L3] invalid structured IR (at /a)");
}

// ---- Regular roots ----------------------------------------------------------------------------

TEST(RegularRoot, LiteralClosesAtItsLastByteThenOnlyWhitespace) {
  StructuredSession s = session_for(R"({"const":true})");
  ASSERT_EQ(root_kind(s), NodePlanKind::Regular);
  EXPECT_EQ(commit(s, " tru"), 1);
  EXPECT_EQ(s.root->frames.size(), 1u);
  EXPECT_FALSE(s.root->accepting);
  EXPECT_EQ(commit(s, "e"), 1);
  // Nothing but whitespace can follow "true": the frame closed on its last byte.
  EXPECT_TRUE(s.root->frames.empty());
  EXPECT_TRUE(s.root->value_complete);
  EXPECT_TRUE(s.root->accepting);
  const std::string before = test::state_digest(*s.root);
  for (const char* ws : {" ", "\t", "\n", "\r"}) {
    SCOPED_TRACE(static_cast<int>(*ws));
    SessionState& st = *s.root;
    const Checkpoint cp = take_checkpoint(st);
    auto taken = step_byte(st, static_cast<std::uint8_t>(*ws), true);
    ASSERT_TRUE(taken.has_value());
    EXPECT_TRUE(*taken);
    EXPECT_EQ(st.undo.size(), cp.undo_len);  // nothing journalled
    rollback_to_checkpoint(st, cp);
  }
  for (const char* other : {"x", ",", "\x0B", "\x0C", "e"}) {
    SCOPED_TRACE(static_cast<int>(*other));
    EXPECT_EQ(commit(s, other), 0);
    EXPECT_EQ(test::state_digest(*s.root), before);
  }
  EXPECT_EQ(commit(s, " \t\n\r"), 1);
}

TEST(RegularRoot, RefusedAndEmptyTokensChangeNothing) {
  StructuredSession s = session_for(R"({"enum":["abc","abd"]})");
  ASSERT_EQ(root_kind(s), NodePlanKind::Regular);
  EXPECT_EQ(commit(s, "\""), 1);
  const std::string before = test::state_digest(*s.root);
  const std::uint8_t accepting = s.root->accepting;
  const std::uint8_t dead = s.root->dead;
  EXPECT_EQ(commit(s, "abx"), 0);  // refused at its third byte
  EXPECT_EQ(test::state_digest(*s.root), before);
  EXPECT_EQ(s.root->accepting, accepting);
  EXPECT_EQ(s.root->dead, dead);
  EXPECT_EQ(commit(s, ""), 0);
  EXPECT_EQ(test::state_digest(*s.root), before);
  EXPECT_TRUE(s.root->undo.empty());
  EXPECT_EQ(commit(s, "abc\""), 1);
  EXPECT_TRUE(s.root->accepting);
}

TEST(RegularRoot, DocumentBytesLimit) {
  StructuredSession s = session_for(R"({"const":true})");
  EXPECT_EQ(commit(s, "true"), 1);
  s.root->bytes_consumed = 16'777'215;
  EXPECT_EQ(commit(s, " "), 1);  // the 16,777,216th byte
  const std::string before = test::state_digest(*s.root);
  auto r = commit_token_bytes(s, bytes_of(" "));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(fmt_structured_error(r.error()),
            "structured resource limit DocumentBytes: 16777217/16777216");
  EXPECT_EQ(test::state_digest(*s.root), before);
  s.root->bytes_consumed = UINT64_MAX;
  r = commit_token_bytes(s, bytes_of(" "));
  ASSERT_FALSE(r.has_value());
  const StructuredRuntimeError at_end{LimitKind::DocumentBytes, UINT64_MAX, 16'777'216};
  EXPECT_EQ(r.error(), StructuredError{at_end});
}

// ---- Number roots -----------------------------------------------------------------------------

TEST(NumberRoot, WhitespaceStaysInTheFrameAndALaterByteIsRefused) {
  StructuredSession s = session_for(R"({"type":"number"})");
  EXPECT_EQ(commit(s, "7"), 1);
  EXPECT_TRUE(s.root->accepting);
  EXPECT_EQ(commit(s, " "), 1);
  EXPECT_TRUE(s.root->accepting);
  EXPECT_EQ(s.root->frames.size(), 1u);  // whitespace belongs to the number's automaton
  const std::string before = test::state_digest(*s.root);
  // "x" closes the number and completes the document, which then refuses "x": rolled back.
  EXPECT_EQ(commit(s, "x"), 0);
  EXPECT_EQ(test::state_digest(*s.root), before);
  EXPECT_EQ(s.root->frames.size(), 1u);
  EXPECT_FALSE(s.root->value_complete);
}

TEST(NumberRoot, NumberBytesLimit) {
  StructuredSession s = session_for(R"({"type":"number"})");
  EXPECT_EQ(commit(s, "1" + std::string(1023, '0')), 1);
  const std::string before = test::state_digest(*s.root);
  auto r = commit_token_bytes(s, bytes_of("00"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(fmt_structured_error(r.error()), "structured resource limit NumberBytes: 1025/1024");
  EXPECT_EQ(test::state_digest(*s.root), before);  // the whole token rolled back
  EXPECT_EQ(commit(s, " \n"), 1);                  // whitespace after 1,024 bytes is taken
  EXPECT_TRUE(s.root->accepting);
}

TEST(NumberRoot, ConstraintsDecideAcceptanceAndSigns) {
  struct Case {
    std::string_view schema;
    std::string_view token;
    int taken;
    bool accepting;
  };
  const Case cases[] = {
      // Whitespace before a number whose maximum is negative is taken; so is its sign.
      {R"({"type":"number","maximum":-1})", " -5", 1, true},
      {R"({"type":"number","maximum":-1})", " ", 1, false},
      {R"({"type":"number","maximum":-1})", "5", 0, false},
      {R"({"type":"number","maximum":-1})", "-0.5", 1, false},
      {R"({"type":"number","minimum":0})", "-0", 1, true},
      // A digit after the minus that no completion brings up to the minimum is refused.
      {R"({"type":"number","minimum":0})", "-1", 0, false},
      {R"({"type":"number","exclusiveMinimum":0})", "-", 0, false},
      {R"({"type":"number","minimum":2})", " -", 0, false},
      {R"({"type":"integer"})", "12", 1, true},
      {R"({"type":"integer"})", "12.", 0, false},
      {R"({"type":"integer","minimum":1.5})", "12.0", 1, true},
      {R"({"type":"integer","minimum":1.5})", "12.5", 1, false},
      {R"({"type":"number","multipleOf":0.25})", "1.75e1", 1, true},
      {R"({"type":"number","multipleOf":0.25})", "1.7", 1, false},
      {R"({"type":"number","minimum":1.5,"maximum":2})", "1.5 ", 1, true},
      {R"({"type":"number","minimum":1.5,"maximum":2})", "2.0000", 1, true},
      {R"({"type":"number","minimum":1.5,"maximum":2})", "2.0001", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.schema) + " <- " + std::string(c.token));
    StructuredSession s = session_for(c.schema);
    // An unbounded integer is planned as one automaton; everything else here as a number.
    EXPECT_EQ(root_kind(s),
              c.schema == R"({"type":"integer"})" ? NodePlanKind::Regular : NodePlanKind::Number);
    EXPECT_EQ(commit(s, c.token), c.taken);
    EXPECT_EQ(s.root->accepting != 0, c.accepting);
  }
}

TEST(NumberRoot, AFullJournalFailsWhereTheClosingWouldHaveJournalled) {
  struct Case {
    std::string_view schema;
    int taken;
    std::string_view error;
  };
  const Case cases[] = {
      // "x" would close the number and complete the document: one entry for the pop is one too
      // many after the entry of "7".
      {R"({"type":"number"})", -1, "structured resource limit UndoEntries: 2/1"},
      // A number out of range cannot close: the byte is refused before anything is journalled.
      {R"({"type":"number","maximum":5})", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    StructuredSession s = session_for(c.schema);
    s.root->limits.undo_entries = 1;
    auto r = commit_token_bytes(s, bytes_of("7x"));
    EXPECT_EQ(r ? (*r ? 1 : 0) : -1, c.taken);
    if (!r) {
      EXPECT_EQ(fmt_structured_error(r.error()), c.error);
    }
    EXPECT_EQ(s.root->bytes_consumed, 0u);
  }
}

// ---- The closing loop -------------------------------------------------------------------------

TEST(ByteDispatch, OneByteClosesThreeFramesAndRollbackRestoresThem) {
  auto plan = test::make_test_plan();
  plan->nodes[test::kRegular] = NodePlan(NodePlan::Regular{test::dfa(",")});
  plan->nodes[test::kOtherResource] = NodePlan(NodePlan::Regular{test::dfa("a?")});
  plan->nodes[test::kNumber] =
      NodePlan(NodePlan::Number{{}, {}, {}, false, test::dfa("-?(0|[1-9][0-9]*)(\\.[0-9]+)?[ ]*")});
  test::Tree tree(std::move(plan));
  auto state = tree.state(test::kRegular);
  ASSERT_TRUE(state.has_value());
  SessionState& s = *state;
  ASSERT_TRUE(push_child_frame(s, test::kOtherResource).value_or(false));
  ASSERT_TRUE(push_child_frame(s, test::kNumber).value_or(false));
  commit_checkpoint(s);
  ASSERT_EQ(commit_token_bytes(s, bytes_of("5")).value_or(false), true);
  const std::string before = test::state_digest(s);

  const Checkpoint cp = take_checkpoint(s);
  auto taken = step_byte(s, ',', true);
  ASSERT_TRUE(taken.has_value());
  EXPECT_TRUE(*taken);
  // The number closes, then the empty "a?" value, then "," is taken by the root, which closes.
  std::size_t pops = 0;
  for (const UndoEntry& e : s.undo) pops += std::holds_alternative<UndoEntry::FramePopped>(e.value);
  EXPECT_EQ(pops, 3u);
  EXPECT_TRUE(s.frames.empty());
  EXPECT_TRUE(s.value_complete);
  EXPECT_TRUE(s.accepting);
  rollback_to_checkpoint(s, cp);
  EXPECT_EQ(test::state_digest(s), before);
  EXPECT_EQ(s.frames.size(), 3u);
}

// The class test against a scan of all 256 bytes, on every state of automata whose classes mix
// whitespace with other bytes, split it, or hold none.
TEST(ByteDispatch, ContinuesWithValueByteAgreesWithAByteScan) {
  constexpr const char* kRegexes[] = {"1[ ]*",
                                       "[ a]b?",
                                       "[\\t-\\r ]x?",
                                       "[^x]*",
                                       "a|a[ \\n]b",
                                       "[0-9]+( [0-9]+)*",
                                       "(true|false)[ \\t\\n\\r]*",
                                       "\\[( ?[0-9]+,)*\\]",
                                       "[\\x00-\\x7F]?"};
  for (const char* regex : kRegexes) {
    SCOPED_TRACE(regex);
    const ByteDfa dfa = test::dfa(regex);
    for (std::uint32_t s = 0; s <= dfa.state_count(); ++s) {
      ByteRange all;
      EXPECT_EQ(continues_with_value_byte(dfa, s), dfa.any_live_byte_in_range(all, s)) << s;
    }
  }
}

// The byte step's short roads against the dispatcher alone. At every position of each document,
// every byte is probed on two sessions at the same point: once through `step_byte`, once through
// a reference that always takes the dispatcher's road; the answers, the journals' lengths and the
// states must agree, before and after the rollback. Then the document's own byte is committed to
// both. The schemas put Regular frames whose accepting states continue (integers) inside objects
// and arrays, numbers with bounds and multiples, and strings with patterns, bounds and multi-byte
// characters.
LimitResult<bool> dispatcher_step(SessionState& s, std::uint8_t byte) {
  const Checkpoint cp = take_checkpoint(s);
  if (s.bytes_consumed >= s.limits.document_bytes) {
    return limit_error(LimitKind::DocumentBytes, s.bytes_consumed + 1, s.limits.document_bytes);
  }
  s.bytes_consumed += 1;
  s.canonical_pending = 0;
  auto taken = dispatch_byte(s, byte);
  s.canonical_pending = 0;
  if (!taken || !*taken || s.dead != 0 ||
      (s.observed_arrays != 0 && !contains_bounds_viable(s))) {
    rollback_to_checkpoint(s, cp);
    if (!taken) return std::unexpected(taken.error());
    return false;
  }
  accepting_test(s);
  return true;
}

TEST(ByteStep, ShortRoadsAgreeWithTheDispatcher) {
  struct Case {
    std::string_view schema;
    std::string_view document;
  };
  const Case cases[] = {
      {R"({"type":"object","properties":{"a":{"type":"integer"},"b":{"const":true}}})",
       R"({"a":-120,"b":true})"},
      {R"({"type":"object","properties":{"a":{"type":["integer","boolean"],"minimum":0}}})",
       R"({"a":305 })"},
      {R"({"type":"object","properties":{"a":{"enum":[1,12,123]}}})", R"({"a":12})"},
      {R"({"type":"array","items":{"enum":[7,77,"x"]},"minItems":1})", R"([77, 7,"x" ,7])"},
      {R"({"type":"array","items":{"type":"integer"}})", "[12, 345, 6]  "},
      {R"({"type":"number","minimum":-1e6,"maximum":1e6,"multipleOf":0.01})", " -12.30e0 "},
      {R"({"type":"object","properties":{"n":{"type":"number","maximum":-1}}})",
       R"({"n": -5.25E+2})"},
      {R"({"type":"string","pattern":"^[^<>]*$","maxLength":6})", "\"a\u00e9\u20ac\u00e9b\"  "},
      {R"({"type":"object","properties":{"s":{"type":"string","minLength":2}}})",
       "{\"s\":\"\u00c3\u00a9\\u0041\\n\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    StructuredSession fast = session_for(c.schema);
    StructuredSession slow = session_for(c.schema);
    SessionState& a = *fast.root;
    SessionState& b = *slow.root;
    for (std::size_t at = 0; at <= c.document.size(); ++at) {
      SCOPED_TRACE(at);
      for (std::uint32_t probe = 0; probe < 256; ++probe) {
        const auto byte = static_cast<std::uint8_t>(probe);
        const Checkpoint ca = take_checkpoint(a);
        const Checkpoint cb = take_checkpoint(b);
        auto ra = step_byte(a, byte, true);
        auto rb = dispatcher_step(b, byte);
        ASSERT_EQ(ra.has_value(), rb.has_value()) << probe;
        if (ra) {
          ASSERT_EQ(*ra, *rb) << probe;
        }
        ASSERT_EQ(a.undo.size(), b.undo.size()) << probe;
        ASSERT_EQ(test::state_digest(a), test::state_digest(b)) << probe;
        rollback_to_checkpoint(a, ca);
        rollback_to_checkpoint(b, cb);
        ASSERT_EQ(test::state_digest(a), test::state_digest(b)) << probe;
      }
      if (at == c.document.size()) break;
      const auto byte = static_cast<std::uint8_t>(c.document[at]);
      auto ra = step_byte(a, byte, true);
      auto rb = dispatcher_step(b, byte);
      ASSERT_TRUE(ra.has_value() && *ra) << "document byte refused";
      ASSERT_TRUE(rb.has_value() && *rb);
    }
    EXPECT_TRUE(a.accepting);
    EXPECT_EQ(test::state_digest(a), test::state_digest(b));
  }
}

TEST(ByteDispatch, ObjectFramesTakeTheirBytes) {
  test::Tree tree(test::make_test_plan());
  // String frames have their handler (string_frame_test.cpp), Array frames theirs
  // (array_frame_test.cpp), Object frames theirs (object_frame_test.cpp): a byte of the object's
  // punctuation is taken, one that no object can have is refused and leaves nothing behind.
  auto state = tree.state(test::kObject);
  ASSERT_TRUE(state.has_value());
  const std::string before = test::state_digest(*state);
  for (const char c : std::string_view("[1\"")) {
    auto taken = step_byte(*state, static_cast<std::uint8_t>(c), true);
    ASSERT_TRUE(taken.has_value());
    EXPECT_FALSE(*taken);
  }
  EXPECT_EQ(test::state_digest(*state), before);
  auto open = step_byte(*state, '{', true);
  ASSERT_TRUE(open.has_value());
  EXPECT_TRUE(*open);
}

TEST(ByteDispatch, BrokenFrameInvariantsAreInternalFaults) {
  test::FaultHook hook;
  auto plan = test::make_test_plan();
  test::Tree tree(plan);
  auto state = tree.state(test::kRegular);
  ASSERT_TRUE(state.has_value());
  // A Regular frame pointing at a String node, then a Number frame pointing at a Regular node.
  std::get<Frame::Regular>(state->frames.back().value).node = test::kString;
  try {
    (void)step_byte(*state, '1', true);
    ADD_FAILURE() << "no fault";
  } catch (const test::FaultText& f) {
    EXPECT_EQ(f.text, kFaultRegularNode);
  }
  state->frames.back().value = Frame::Number{{}, test::kRegular, 1};
  try {
    (void)step_byte(*state, '1', true);
    ADD_FAILURE() << "no fault";
  } catch (const test::FaultText& f) {
    EXPECT_EQ(f.text, kFaultNumberNode);
  }
}

TEST(EndOfToken, DanglingCursorAndWrappingEpochAreRefused) {
  test::Tree tree(test::make_test_plan());
  auto state = tree.state(test::kRegular);
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(check_end_of_token(*state).has_value());
  // An epoch at its maximum would wrap at the commit.
  state->slab.entries.push_back(CursorEntry{0, test::kRegular, 1});
  state->slab.generations.push_back(0);
  state->slab.epochs.push_back(UINT32_MAX);
  const StructuredRuntimeError refused{LimitKind::ActiveValidators, UINT64_MAX, 4096};
  EXPECT_EQ(check_end_of_token(*state).error(), refused);
  state->slab.epochs.back() = 0;
  EXPECT_TRUE(check_end_of_token(*state).has_value());
  // A popped negation frame naming a cursor of another generation.
  ASSERT_TRUE(reserve_undo(*state, 1).has_value());
  ASSERT_TRUE(reserve_popped_frame(*state).has_value());
  Frame::Negation negation;
  negation.value_cursor = CursorRef{0, 0};
  negation.negated_cursor = CursorRef{0, 1};
  push_frame_popped(*state, Frame{negation}, ScopeLease{});
  EXPECT_EQ(check_end_of_token(*state).error(), refused);
  // Both cursors live, but the free-slot stack has no room for the two releases.
  state->undo.clear();
  state->popped_frames.clear();
  negation.negated_cursor = CursorRef{0, 0};
  ASSERT_TRUE(reserve_undo(*state, 1).has_value());
  ASSERT_TRUE(reserve_popped_frame(*state).has_value());
  push_frame_popped(*state, Frame{negation}, ScopeLease{});
  state->slab.free_entries.shrink_to_fit();
  EXPECT_EQ(check_end_of_token(*state).error(), refused);
  state->slab.free_entries.reserve(2);
  EXPECT_TRUE(check_end_of_token(*state).has_value());
  state->undo.clear();
  state->popped_frames.clear();
  state->slab.entries.clear();  // the hand-made entry holds no validator
}

// Whether `document` is taken byte by byte and leaves the state accepting.
bool document_valid(std::string_view schema, std::string_view document) {
  StructuredSession s = session_for(schema);
  for (const char c : document) {
    auto taken = step_byte(*s.root, static_cast<std::uint8_t>(c), true);
    if (!taken || !*taken) return false;
  }
  return s.root->accepting != 0;
}

// Whitespace before a value changes no verdict. Under a negation the value's first byte decides
// what its class is: a number frame that has read nothing yet may still see a string, an array or
// an object come, which the negated schema's other branches judge.
TEST(ByteStep, WhitespaceBeforeAValueLeavesItsVerdict) {
  struct Case {
    std::string_view schema;
    std::string_view document;
    bool valid;
  };
  const Case cases[] = {
      {R"({"not":{"type":"number"}})", "[]", true},
      {R"({"not":{"type":"number"}})", R"("x")", true},
      {R"({"not":{"type":"number"}})", "12", false},
      {R"({"not":{"type":"integer"}})", "0.5", true},
      {R"({"not":{"type":"integer"}})", "7", false},
      {R"({"not":{"minItems":1}})", "[]", true},
      {R"({"not":{"minItems":1}})", "[1]", false},
      {R"({"not":{"minItems":1}})", "-3", false},
      {R"({"not":{"contains":{"const":"a"}}})", R"(["b"])", true},
      {R"({"not":{"contains":{"const":"a"}}})", R"(["a"])", false},
      {R"({"not":{"contains":{"const":"a"}}})", "{}", false},
      {R"({"not":{"items":{"const":"a"}}})", "[1]", true},
      {R"({"not":{"not":{}}})", "1e3", true},
      {R"({"anyOf":[{"not":{"type":"number"}},{"const":1}]})", "null", true},
      {R"({"anyOf":[{"not":{"type":"number"}},{"const":1}]})", "2", false},
      {R"({"if":{"contains":{"const":"a"}},"unevaluatedItems":false})", "[]", true},
      {R"({"if":{"contains":{"const":"a"}},"unevaluatedItems":false})", R"(["a"])", true},
      {R"({"if":{"contains":{"const":"a"}},"unevaluatedItems":false})", "[1]", false},
      {R"({"if":{"prefixItems":[{"const":"a"}]},"unevaluatedItems":false})", "[]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.schema) + " <- " + std::string(c.document));
    EXPECT_EQ(document_valid(c.schema, c.document), c.valid);
    for (const std::string_view lead : {" ", "\n", "\r\n\t  "}) {
      SCOPED_TRACE(lead.size());
      EXPECT_EQ(document_valid(c.schema, std::string(lead) + std::string(c.document)), c.valid);
      EXPECT_EQ(document_valid(c.schema, std::string(c.document) + std::string(lead)), c.valid);
    }
  }
}

}  // namespace
}  // namespace velquarix
