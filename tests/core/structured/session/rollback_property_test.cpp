// Rollback equivalence: a state that takes random pushes, pops and journalled charges (some of
// them overrunning the budget) and is then rolled back equals a twin that never saw them.

#include <gtest/gtest.h>

#include <random>
#include <span>
#include <string>
#include <string_view>

#include "core/structured/session/byte_step.hpp"
#include "core/structured/session/nested_state.hpp"
#include "core/structured/session/structured_session.hpp"
#include "core/structured/session/undo_log.hpp"
#include "session_test_support.hpp"
#include "tests/core/structured/plan/plan_compile_support.hpp"

namespace velquarix {
namespace {

constexpr NodeId kPushable[] = {
    test::kObject, test::kRegular, test::kUniqueArray, test::kRefToRegular,  test::kUnplanned,
    test::kString, test::kNumber,  test::kNamesObject, test::kOtherResource, test::kCombinator};

// One token's worth of journalled changes, driven by `rng`; failures are part of the run.
void random_token(SessionState& s, std::mt19937_64& rng, int ops) {
  for (int i = 0; i < ops; ++i) {
    switch (rng() % 6) {
      case 0:
      case 1:
        (void)push_child_frame(s, kPushable[rng() % std::size(kPushable)]);
        break;
      case 2:
        if (s.frames.size() > 1) (void)pop_frame(s);
        break;
      case 3: {
        // A journalled charge, the way a handler grows an evaluated set: reserve the entry, charge,
        // journal what was actually charged, change. One in four overruns the budget.
        if (!reserve_undo(s, 1)) break;
        const std::uint64_t words = rng() % 4 == 0 ? 3000 + rng() % 3000 : 1 + rng() % 32;
        const std::uint64_t before = s.meter.current;
        (void)charge_session_bytes(s, 8 * words);
        push_undo(s, UndoEntry{UndoEntry::EvaluatedRepresentation{
                         AnnotationTarget{AnnotationTarget::Kind::RootObject, 0}, s.root_target.set,
                         s.meter.current - before}});
        s.root_target.set.kind = EvaluatedSet::Kind::Heap;
        s.root_target.set.words.assign(words, rng());
        break;
      }
      case 4:
        if (!reserve_undo(s, 1)) break;
        push_undo(s, UndoEntry{UndoEntry::ValueComplete{s.value_complete}});
        s.value_complete ^= 1;
        break;
      case 5:
        s.bytes_consumed += 1 + rng() % 3;
        s.accepting ^= 1;
        break;
    }
  }
}

// Drops the nested states parked in the slab: a rollback may park a branch state (with its scope
// lease) that the twin never built, which is recycling, not state a later byte observes.
void drop_parked(SessionState& s) {
  for (const std::uint32_t index : s.slab.free_nested) {
    if (index < s.slab.nested.size()) s.slab.nested[index].reset();
  }
  recompute_nested_total(s.slab);
}

struct TwinRun {
  test::Tree tree;
  SessionState state;
};

// The same committed prefix for every seed: a state that already holds frames, scopes and charges.
TwinRun prefixed_run(std::uint64_t seed) {
  test::Tree tree(test::make_test_plan(/*dynamic_scopes=*/true), 256);
  auto state = tree.state(test::kObject);
  EXPECT_TRUE(state.has_value());
  state->limits.session_bytes = 48 * 1024;
  std::mt19937_64 rng(seed);
  random_token(*state, rng, 12);
  commit_checkpoint(*state);
  drop_parked(*state);
  return TwinRun{std::move(tree), std::move(*state)};
}

TEST(RollbackProperty, RolledBackStateEqualsItsUntouchedTwin) {
  int exhausted_runs = 0;
  for (std::uint64_t seed = 1; seed <= 400; ++seed) {
    SCOPED_TRACE(seed);
    TwinRun subject = prefixed_run(seed);
    const TwinRun twin = prefixed_run(seed);
    ASSERT_EQ(test::state_digest(subject.state), test::state_digest(twin.state));

    const Checkpoint cp = take_checkpoint(subject.state);
    std::mt19937_64 rng(seed * 7919);
    random_token(subject.state, rng, 10 + static_cast<int>(seed % 40));
    exhausted_runs += subject.state.meter.exhausted && !cp.meter_exhausted;
    rollback_to_checkpoint(subject.state, cp);
    drop_parked(subject.state);

    EXPECT_EQ(test::state_digest(subject.state), test::state_digest(twin.state));
    EXPECT_EQ(test::free_scope_nodes(*subject.tree.table),
              test::free_scope_nodes(*twin.tree.table));
  }
  // The runs did meet the budget: the exhausted flag was restored, not merely never set.
  EXPECT_GT(exhausted_runs, 20);
}

// Pieces that random tokens are made of: number syntax, literals, whitespace and stray bytes.
constexpr std::string_view kPieces[] = {"-", "0",    "1",  "7",  "5",  ".",  "e",    "E",
                                        "+", " ",    "\n", "\t", "x",  ",",  "tr",   "ue",
                                        "f", "alse", "\"", "ab", "12", "9e", "null", "\x0B"};

std::string random_piece_token(std::mt19937_64& rng) {
  std::string token;
  for (std::uint64_t n = 1 + rng() % 4; n > 0; --n) token += kPieces[rng() % std::size(kPieces)];
  return token;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The digest without the scope nodes' reference counts: a released cursor's nested state is
// parked with its scope lease for reuse, which the twin that never built it does not hold.
std::string digest_without_parking(const SessionState& s) {
  std::string digest = test::state_digest(s);
  for (std::size_t at = digest.find("count="); at != std::string::npos;
       at = digest.find("count=", at)) {
    digest.erase(at, digest.find(' ', at) + 1 - at);
  }
  return digest;
}

struct TokenTally {
  int committed = 0;
  int refused = 0;
  int failed = 0;
};

// One token on the subject: first a probe (bytes stepped without the accepting test, then rolled
// back), then a commit, which the twin repeats when it is taken. After each the two states must
// look alike through `digest`, and the subject's journal must be empty after the commit.
void probe_then_commit(StructuredSession& subject, StructuredSession& twin,
                       const std::string& token, std::string (*digest)(const SessionState&),
                       TokenTally& tally) {
  SCOPED_TRACE(token);
  SessionState& s = *subject.root;
  const Checkpoint cp = take_checkpoint(s);
  for (const char c : token) {
    auto taken = step_byte(s, static_cast<std::uint8_t>(c), false);
    if (!taken || !*taken) break;
  }
  rollback_to_checkpoint(s, cp);
  ASSERT_EQ(digest(s), digest(*twin.root));
  auto r = commit_token_bytes(subject, bytes_of(token));
  if (r && *r) {
    ++tally.committed;
    ASSERT_EQ(commit_token_bytes(twin, bytes_of(token)).value_or(false), true);
  } else {
    r ? ++tally.refused : ++tally.failed;
  }
  ASSERT_EQ(digest(s), digest(*twin.root));
  ASSERT_EQ(s.budget->active.load(), twin.root->budget->active.load());
  ASSERT_TRUE(s.undo.empty());
  ASSERT_TRUE(s.popped_frames.empty());
}

// Random token sequences on Regular and Number roots. A refused or failed token, and every probe
// (bytes stepped and rolled back), leaves the state equal to a twin that only committed the
// tokens the subject committed.
TEST(RollbackProperty, TokensAndProbesOnRegularAndNumberRootsRollBackExactly) {
  constexpr std::string_view kSchemas[] = {
      R"({"type":"number"})",
      R"({"type":"number","minimum":-5,"maximum":1e3,"multipleOf":0.5})",
      R"({"type":"number","exclusiveMaximum":-1})",
      R"({"type":"integer","minimum":-20})",
      R"({"enum":["ab","abc"]})",
      R"({"type":"boolean"})",
      R"({"type":["integer","null"]})",
  };
  TokenTally tally;
  for (const std::string_view schema : kSchemas) {
    SCOPED_TRACE(schema);
    auto handle = testing::build(testing::lower(schema));
    ASSERT_TRUE(handle.has_value());
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
      auto subject = new_structured_session(*handle);
      auto twin = new_structured_session(*handle);
      ASSERT_TRUE(subject.has_value() && twin.has_value());
      // A small number budget, so that NumberBytes failures occur too.
      subject->root->limits.number_bytes = 6;
      twin->root->limits.number_bytes = 6;
      std::mt19937_64 rng(seed);
      for (int step = 0; step < 30; ++step) {
        probe_then_commit(*subject, *twin, random_piece_token(rng), test::state_digest, tally);
        ASSERT_FALSE(HasFatalFailure());
      }
    }
  }
  EXPECT_GT(tally.committed, 200);
  EXPECT_GT(tally.refused, 200);
  EXPECT_GT(tally.failed, 5);
}

// Seeds 1 to 30 on each schema, planned structurally: `steps` random tokens of one to three
// `pieces` each, probed then committed on a subject and its twin.
void twin_tokens_on_schemas(std::span<const std::string_view> schemas,
                            std::span<const std::string_view> pieces, int steps,
                            TokenTally& tally) {
  for (const std::string_view schema : schemas) {
    SCOPED_TRACE(schema);
    auto handle = testing::build(testing::lower(schema), /*force_structural=*/true);
    ASSERT_TRUE(handle.has_value());
    for (std::uint64_t seed = 1; seed <= 30; ++seed) {
      auto subject = new_structured_session(*handle);
      auto twin = new_structured_session(*handle);
      ASSERT_TRUE(subject.has_value() && twin.has_value());
      std::mt19937_64 rng(seed);
      for (int step = 0; step < steps; ++step) {
        std::string token;
        for (std::uint64_t n = 1 + rng() % 3; n > 0; --n) {
          token += pieces[rng() % pieces.size()];
        }
        probe_then_commit(*subject, *twin, token, digest_without_parking, tally);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
      }
    }
  }
}

// Pieces of objects, arrays and strings for the schemas with side validators.
constexpr std::string_view kContainerPieces[] = {
    "{", "}", "[", "]", "\"a\"", "\"b\"", "\"x1\"", ":", ",", "1", "2", "7", "\"ab\"",
    "\"x", "\"", "a", "b", " ", "true", "null", "3", "{\"a\":", "\"s\""};

// Random token sequences on negation, obligation, propertyNames and dependentSchemas frames:
// every probe and every refused or failed token leaves the state (its cursors included) equal to
// a twin that only committed what the subject committed.
TEST(RollbackProperty, TokensAndProbesOnSideValidatorFramesRollBackExactly) {
  constexpr std::string_view kSchemas[] = {
      R"({"not":{"type":"string"}})",
      R"({"type":"array","items":{"not":{"const":"ab"}}})",
      R"({"type":"object","properties":{"x1":{"type":"integer"}},)"
      R"("patternProperties":{"^x":{"minimum":5}}})",
      R"({"type":"object","propertyNames":{"maxLength":2}})",
      R"({"type":"object","dependentSchemas":{"a":{"required":["b"]}}})",
      R"({"type":"object","dependentSchemas":{"a":{"properties":{"b":{"type":"string"}}}}})",
      R"({"type":"array","uniqueItems":true,"items":{"type":"object",)"
      R"("dependentSchemas":{"a":{"not":{"required":["b"]}}}}})",
  };
  TokenTally tally;
  twin_tokens_on_schemas(kSchemas, kContainerPieces, 30, tally);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_GT(tally.committed, 300);
  EXPECT_GT(tally.refused, 300);
  EXPECT_EQ(tally.failed, 0);
}

// Pieces of objects and arrays for the unevaluated and dynamic-reference frames.
constexpr std::string_view kUnevaluatedPieces[] = {
    "{", "}", "[", "]", ",", ":", "\"a\"", "\"b\"", "\"c", "\"", "1", "2", " ", "\"s\"",
    "null", "[1", "{\"a\":", "\\u0061", "x"};

// The same twin check on unevaluated and dynamic-reference frames: candidates installed, killed
// and decided, coverage judged and frames popped in a token all roll back exactly.
TEST(RollbackProperty, UnevaluatedAndDynamicFramesRollBackExactly) {
  constexpr std::string_view kSchemas[] = {
      R"({"properties":{"a":{}},"unevaluatedProperties":{"type":"integer"}})",
      R"({"allOf":[{"properties":{"a":{}}},{"properties":{"b":{}}}],"unevaluatedProperties":false})",
      R"({"prefixItems":[{"type":"integer"}],"unevaluatedItems":{"type":"string"}})",
      R"({"uniqueItems":true,"items":{"properties":{"a":{}},"unevaluatedProperties":false}})",
      R"({"$id":"https://x/r","$dynamicAnchor":"n","anyOf":[{"type":"integer"},)"
      R"({"type":"array","items":{"$dynamicRef":"#n"}}]})",
  };
  TokenTally tally;
  twin_tokens_on_schemas(kSchemas, kUnevaluatedPieces, 24, tally);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_GT(tally.committed, 100);
  EXPECT_GT(tally.refused, 100);
  EXPECT_EQ(tally.failed, 0);
}

// A probe that closes the key being read and opens the next one, rolled back, returns into the
// key with its length and decoder: a later probe's byte in it then rolls back to that length, not
// to nothing (once, the key lost its bytes, and the next key was later refused as a repeat of the
// empty name it had been stored as).
TEST(RollbackProperty, ProbesThroughAKeysEndLeaveTheKeyWhole) {
  constexpr std::string_view kSchemas[] = {
      R"({"type":"object","properties":{"a":{"type":"integer"}},)"
      R"("unevaluatedProperties":{"type":"string","maxLength":5}})",
      R"({"type":"object","properties":{"b":{"type":"string"}},)"
      R"("additionalProperties":{"type":"string"}})",
  };
  const auto commit = [](StructuredSession& session, std::string_view text) {
    auto r = commit_token_bytes(
        session, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return r && *r;
  };
  const auto probe = [](SessionState& s, std::string_view text) {
    const Checkpoint before = take_checkpoint(s);
    for (const char c : text) {
      auto r = step_byte(s, static_cast<std::uint8_t>(c), false);
      if (!r || !*r) break;
    }
    rollback_to_checkpoint(s, before);
  };
  for (const std::string_view schema : kSchemas) {
    SCOPED_TRACE(schema);
    auto handle = testing::build(testing::lower(schema), /*force_structural=*/true);
    ASSERT_TRUE(handle.has_value());
    auto session = new_structured_session(*handle);
    ASSERT_TRUE(session.has_value());
    ASSERT_TRUE(commit(*session, R"({"b)"));
    for (int round = 0; round < 2; ++round) {
      probe(*session->root, R"(":"",")");
      probe(*session->root, R"(','".)");
      if (round == 0) {
        ASSERT_TRUE(commit(*session, R"(":"hey","c)"));
      }
    }
    EXPECT_TRUE(commit(*session, R"(":"x"})"));
    EXPECT_TRUE(session->root->accepting);
  }
}

}  // namespace
}  // namespace velquarix
