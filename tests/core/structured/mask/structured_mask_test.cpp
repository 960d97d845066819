// The structured mask computed by the exact trie walk: the buffer and trie checks, the token sets
// at a number's start, the work bound, the session left as it was, the long-number mend, and eight
// threads with sessions of one shared plan and vocabulary.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "core/structured/mask/trie_walk.hpp"
#include "core/structured/session/byte_step.hpp"
#include "tests/core/index/index_test_support.hpp"
#include "tests/core/structured/mask/mask_test_support.hpp"
#include "tests/core/structured/session/session_test_support.hpp"

namespace velquarix {
namespace {

using mask_test::allowed;
using mask_test::commit_text;
using mask_test::has_bit;
using mask_test::mask_buffer;
using mask_test::mask_of;
using mask_test::plan_of;
using mask_test::session_of;
using test_support::BoundVocabulary;
using test_support::small_vocabulary;

const std::vector<std::string> kNumberTokens = {
    "1", "-", " 1", "12.", "+1", ".5", "a", "1e", "1e+5", "0x", "00", "-.", "\n", "1,", "12345",
};

EngineError engine_error_of(const StructuredResult<void>& r) {
  EXPECT_FALSE(r.has_value());
  if (r || r.error().is_limit()) return EngineError{};
  return std::get<EngineError>(r.error().value);
}

StructuredRuntimeError limit_of(const StructuredResult<void>& r) {
  EXPECT_FALSE(r.has_value());
  if (r || !r.error().is_limit()) return StructuredRuntimeError{};
  return std::get<StructuredRuntimeError>(r.error().value);
}

TEST(StructuredMask, RefusesAWrongBufferOrTrieAndLeavesTheSessionAsItWas) {
  const auto v = small_vocabulary(kNumberTokens);
  ASSERT_TRUE(v.has_value());
  const auto plan = plan_of(R"({"type":"number"})");
  ASSERT_NE(plan, nullptr);
  auto session = session_of(plan);
  ASSERT_TRUE(commit_text(session, "1"));
  const std::string before = test::state_digest(*session.root);
  const std::uint64_t width = v->handle.canonical->mask_width();

  // Another vocabulary of the same width.
  std::vector<std::string> other_tokens = kNumberTokens;
  other_tokens[0] = "2";
  const auto other = small_vocabulary(other_tokens);
  ASSERT_TRUE(other.has_value());
  ASSERT_EQ(other->handle.canonical->mask_width(), width);

  // A trie stamped with the vocabulary's fingerprint holding an id at the width.
  const std::string one = "1";
  const std::vector<std::uint32_t> wide_id{static_cast<std::uint32_t>(width)};
  const TrieRecord record{std::span(reinterpret_cast<const std::uint8_t*>(one.data()), 1), wide_id};
  auto wide = build_byte_trie(std::span(&record, 1), v->handle.fingerprint, 16, 16);
  ASSERT_TRUE(wide.has_value());

  // Edges that lead past the node count.
  ByteTrie broken = *v->trie;
  for (std::uint32_t& t : ByteTrieTestAccess::edge_targets(broken)) {
    t = static_cast<std::uint32_t>(broken.node_count() + 3);
  }

  constexpr std::string_view kWidthText =
      "structured mask output length does not match vocabulary width";
  constexpr std::string_view kTrieText =
      "incremental structured matcher requires its bound byte trie";
  struct Case {
    const char* name;
    const ByteTrie* trie;
    std::int64_t length_change;
    ErrorCode code;
    std::string_view message;
  };
  const Case cases[] = {
      {"one byte short", v->trie.get(), -1, ErrorCode::ArtifactOutOfBounds, kWidthText},
      {"one byte long", v->trie.get(), 1, ErrorCode::ArtifactOutOfBounds, kWidthText},
      {"another vocabulary's trie", other->trie.get(), 0, ErrorCode::ArtifactMismatch, kTrieText},
      {"no trie", nullptr, 0, ErrorCode::ArtifactMismatch, kTrieText},
      {"a leaf id at the width", &*wide, 0, ErrorCode::ArtifactOutOfBounds, kWidthText},
      {"an edge past the node count", &broken, 0, ErrorCode::ArtifactOutOfBounds,
       "trie node id is out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> out(mask_buffer(*v).size() + c.length_change, 0xAB);
    const auto r = compute_structured_mask(session, v->handle, c.trie, out);
    const EngineError e = engine_error_of(r);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.stage, Stage::L4Bind);
    EXPECT_EQ(e.message, c.message);
    if (c.length_change != 0) {
      EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](auto b) { return b == 0xAB; }));
    }
    EXPECT_EQ(test::state_digest(*session.root), before);
  }
}

TEST(StructuredMask, NumberStartAllowsExactlyTheTokensANumberCanBeginWith) {
  const auto v = small_vocabulary(kNumberTokens);
  ASSERT_TRUE(v.has_value());
  const auto plan = plan_of(R"({"type":"number"})");
  ASSERT_NE(plan, nullptr);
  auto session = session_of(plan);
  const std::vector<std::string> want = {"1", "-", " 1", "12.", "1e", "1e+5", "\n", "12345"};
  EXPECT_EQ(allowed(mask_of(session, *v), kNumberTokens), want);
  // After "1": a digit, a fraction, an exponent, whitespace; never a second value, sign or comma.
  ASSERT_TRUE(commit_text(session, "1"));
  const std::vector<std::string> after_one = {"1", "12.", ".5", "1e", "1e+5", "00", "\n", "12345"};
  EXPECT_EQ(allowed(mask_of(session, *v), kNumberTokens), after_one);
}

TEST(StructuredMask, NumberStartOverO200k) {
  VQ_O200K_BOUND_OR_SKIP(v);
  const auto plan = plan_of(R"({"type":"number"})");
  ASSERT_NE(plan, nullptr);
  auto session = session_of(plan);
  auto out = mask_buffer(*v);
  std::uint64_t work = 0;
  ASSERT_TRUE(
      exact_trie_walk(session, *v->handle.canonical, *v->trie, out, 50'000'000, 1 << 20, work)
          .has_value());
  std::uint64_t set = 0;
  for (const std::uint8_t b : out) set += std::popcount(b);
  // Every set token costs one unit and every examined edge one: 2,192 edges, 1,386 tokens.
  EXPECT_EQ(set, 1'386u);
  EXPECT_EQ(work, 2'192u + 1'386u);
  const auto& canonical = *v->handle.canonical;
  for (const std::string_view text : {"1", "-", " 1", "12.", "+1", ".5", "a"}) {
    std::uint32_t id = UINT32_MAX;
    for (std::uint32_t t = 0; t < canonical.mask_width() && id == UINT32_MAX; ++t) {
      const auto bytes = lookup_token_bytes(canonical, t);
      if (bytes && as_text(*bytes) == text) id = t;
    }
    if (id == UINT32_MAX) continue;  // not a token of this vocabulary
    const bool want = text == "1" || text == "-" || text == " 1" || text == "12.";
    EXPECT_EQ(has_bit(out, id), want) << text;
  }
}

TEST(StructuredMask, WorkBoundCountsEdgesAndLeaves) {
  const auto v = small_vocabulary(kNumberTokens);
  ASSERT_TRUE(v.has_value());
  std::uint64_t needed = 0;
  {
    const auto plan = plan_of(R"({"type":"number"})");
    ASSERT_NE(plan, nullptr);
    auto session = session_of(plan);
    auto out = mask_buffer(*v);
    ASSERT_TRUE(
        exact_trie_walk(session, *v->handle.canonical, *v->trie, out, 1'000, 1 << 20, needed)
            .has_value());
  }
  for (const std::uint64_t limit : {needed, needed - 1}) {
    SCOPED_TRACE(limit);
    StructuredLimits limits;
    limits.mask_work = limit;
    const auto plan = plan_of(R"({"type":"number"})", limits);
    ASSERT_NE(plan, nullptr);
    auto session = session_of(plan);
    auto out = mask_buffer(*v);
    const auto r = compute_structured_mask(session, v->handle, v->trie.get(), out);
    if (limit == needed) {
      EXPECT_TRUE(r.has_value());
    } else {
      const StructuredRuntimeError e = limit_of(r);
      EXPECT_EQ(e.kind, LimitKind::MaskWork);
      EXPECT_EQ(e.observed, needed);
      EXPECT_EQ(e.limit, needed - 1);
    }
  }
  // Tokens refused at their first byte: one unit per first byte, no bit.
  const std::vector<std::string> refused = {"+", "+1", "a", "ab", "abc", "x"};
  const auto r = small_vocabulary(refused);
  ASSERT_TRUE(r.has_value());
  const auto plan = plan_of(R"({"type":"number"})");
  auto session = session_of(plan);
  auto out = mask_buffer(*r);
  std::uint64_t work = 0;
  ASSERT_TRUE(exact_trie_walk(session, *r->handle.canonical, *r->trie, out, 1'000, 1 << 20, work)
                  .has_value());
  EXPECT_EQ(work, 3u);
  EXPECT_TRUE(allowed(out, refused).empty());
}

TEST(StructuredMask, ScratchAndSessionBounds) {
  const auto v = small_vocabulary(kNumberTokens);
  ASSERT_TRUE(v.has_value());
  const auto plan = plan_of(R"({"type":"number"})");
  auto session = session_of(plan);
  auto out = mask_buffer(*v);
  std::uint64_t work = 0;
  const auto tiny = exact_trie_walk(session, *v->handle.canonical, *v->trie, out, 1'000, 39, work);
  EXPECT_EQ(limit_of(tiny), (StructuredRuntimeError{LimitKind::MaskScratchBytes, 40, 39}));
  // The root has more edges than two frames hold.
  const auto small = exact_trie_walk(session, *v->handle.canonical, *v->trie, out, 1'000, 80, work);
  const StructuredRuntimeError e = limit_of(small);
  EXPECT_EQ(e.kind, LimitKind::MaskScratchBytes);
  EXPECT_GT(e.observed, 80u);

  // A session already retaining more than session_bytes is refused before the walk starts.
  const std::uint64_t charged = session.root->meter.current;
  session.root->meter.current = session.root->limits.session_bytes + 1;
  const std::uint64_t retained = retained_bytes(*session.root);
  const auto over =
      exact_trie_walk(session, *v->handle.canonical, *v->trie, out, 1'000, 1 << 20, work);
  EXPECT_EQ(limit_of(over), (StructuredRuntimeError{LimitKind::SessionBytes, retained,
                                                    session.root->limits.session_bytes}));
  session.root->meter.current = charged;

  // reserve_walk_frames: (length + additional) × 40 + extra against the limit; exact growth.
  StructuredSession s;
  EXPECT_TRUE(reserve_walk_frames(s, 3, 10, 130).has_value());
  EXPECT_EQ(s.walk_stack.capacity(), 3u);
  // Doubling, capped by the frames the limit leaves.
  s.walk_stack.resize(3);
  EXPECT_TRUE(reserve_walk_frames(s, 1, 0, 1'000).has_value());
  EXPECT_EQ(s.walk_stack.capacity(), 6u);
  s.walk_stack.resize(6);
  EXPECT_TRUE(reserve_walk_frames(s, 1, 0, 280).has_value());
  EXPECT_EQ(s.walk_stack.capacity(), 7u);
  s.walk_stack.clear();
  EXPECT_EQ(reserve_walk_frames(s, 4, 0, 159).error(),
            (StructuredRuntimeError{LimitKind::MaskScratchBytes, 160, 159}));
  EXPECT_EQ(reserve_walk_frames(s, 2, 100, 150).error(),
            (StructuredRuntimeError{LimitKind::MaskScratchBytes, 180, 150}));
  EXPECT_EQ(reserve_walk_frames(s, UINT64_MAX, 0, UINT64_MAX - 1).error(),
            (StructuredRuntimeError{LimitKind::MaskScratchBytes, UINT64_MAX, UINT64_MAX - 1}));
}

// Former fault: the walk stack grew to exactly the frames needed, so a token's chain of n bytes
// copied the stack n times (quadratic; a fuzz input with a 64 KiB token timed out).
TEST(StructuredMask, ALongTokenChainGrowsTheWalkStackGeometrically) {
  // Whitespace before a number is taken; the chains stay below the 26,214 frames of the limit.
  const std::vector<std::string> tokens = {std::string(20'000, ' '), std::string(26'000, ' '),
                                           std::string(19'000, ' ') + "x", "1"};
  const auto v = small_vocabulary(tokens);
  ASSERT_TRUE(v.has_value());
  const auto plan = plan_of(R"({"type":"number"})");
  auto session = session_of(plan);
  const auto mask = mask_of(session, *v);
  EXPECT_TRUE(has_bit(mask, 0) && has_bit(mask, 1) && !has_bit(mask, 2) && has_bit(mask, 3));
  EXPECT_LE(session.walk_stack.capacity() * kWalkFrameBytes, 1u << 20);
}

TEST(StructuredMask, LeavesEveryObservableAsItWas) {
  const auto v = small_vocabulary(kNumberTokens);
  ASSERT_TRUE(v.has_value());
  const auto plan = plan_of(R"({"type":"integer","minimum":10})");
  ASSERT_NE(plan, nullptr);
  auto masked = session_of(plan);
  auto twin = session_of(plan);
  for (const std::string_view token : {"1", "2", "x", "\n", "1"}) {
    SCOPED_TRACE(token);
    const std::uint8_t accepting = masked.root->accepting;
    const std::uint8_t dead = masked.root->dead;
    const std::string digest = test::state_digest(*masked.root);
    const auto first = mask_of(masked, *v);
    EXPECT_EQ(masked.root->accepting, accepting);
    EXPECT_EQ(masked.root->dead, dead);
    EXPECT_EQ(test::state_digest(*masked.root), digest);
    EXPECT_EQ(mask_of(masked, *v), first);
    const std::string text(token);
    EXPECT_EQ(commit_text(masked, text), commit_text(twin, text));
    EXPECT_EQ(test::state_digest(*masked.root), test::state_digest(*twin.root));
    EXPECT_EQ(masked.root->accepting, twin.root->accepting);
  }
}

// The tokens a fresh session at `prefix` commits one by one: a mask must hold exactly these.
std::vector<std::string> committed_alone(const std::shared_ptr<const StructuredPlanHandle>& plan,
                                         std::string_view prefix,
                                         const std::vector<std::string>& tokens) {
  std::vector<std::string> out;
  for (const std::string& token : tokens) {
    auto session = session_of(plan);
    if (!prefix.empty() && !commit_text(session, prefix)) {
      ADD_FAILURE() << "prefix refused: " << prefix;
      return out;
    }
    const auto r = commit_token_bytes(
        session, std::span(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()));
    if (r && *r) out.push_back(token);
  }
  return out;
}

// Whitespace between values changes nothing but the byte count, so the walk answers the bytes
// below a whitespace run from what they did above it; the answers must stay those of committing
// each token alone, also where the document limit falls inside a run.
TEST(StructuredMask, WhitespaceRunsAnswerAsEachTokenCommittedAlone) {
  const std::vector<std::string> tokens = {
      " ",    "  ",   "   ",   "    ",    "      ", "\n",   "\n\n",  " \n",  "\t",  "\r\n",
      " ,",   "  }",  " ]",    ",",      "}",      "]",    "  1",   " 12",  "1",   "12",
      "1.",   " \"",  "\n\"",  "  \"a\"", ", \"",   "\n  ,", "x",     "  x",  "\n}", "\n]",
      "   ]", "  ,",  " \n }", "  \n\n",  "\"",     "\"b",  "true",  " tr",  "-",   " -",
  };
  const auto v = small_vocabulary(tokens);
  ASSERT_TRUE(v.has_value());
  struct Case {
    const char* schema;
    std::uint64_t document_bytes;
    std::vector<std::string> prefixes;
  };
  const std::vector<Case> cases = {
      {R"({"type":"object","properties":{"a":{"type":"number"},"b":{"type":"string"}}})",
       16'777'216,
       {"", "{", "{\"a\":", "{\"a\": ", "{\"a\":1", "{\"a\":12 ", "{\"a\":1,", "{\"b\":\"x\"",
        "{\"b\":\"x\"  ", "{\"a\":1}", "{\"a\":1} "}},
      {R"({"type":"array","items":{"type":"integer"}})", 16'777'216,
       {"", "[", "[ ", "[1", "[1 ", "[1,", "[1,\n", "[1]"}},
      {R"({"type":"number"})", 16'777'216, {"", " ", "1", "1 ", "1.5"}},
      // The limit falls inside the longer runs.
      {R"({"type":"object","properties":{"a":{"type":"number"}}})", 9, {"{\"a\":1", "{\"a\": "}},
      {R"({"type":"array","items":{"type":"integer"}})", 5, {"[1", "[1 ", "[1,"}},
  };
  for (const Case& c : cases) {
    StructuredLimits limits;
    limits.document_bytes = c.document_bytes;
    const auto plan = plan_of(c.schema, limits);
    ASSERT_NE(plan, nullptr);
    for (const std::string& prefix : c.prefixes) {
      SCOPED_TRACE(std::string(c.schema) + " after [" + prefix + "]");
      auto session = session_of(plan);
      ASSERT_TRUE(prefix.empty() || commit_text(session, prefix));
      const auto mask = mask_of(session, *v);
      EXPECT_EQ(allowed(mask, tokens), committed_alone(plan, prefix, tokens));
      EXPECT_EQ(mask_of(session, *v), mask);
    }
  }
}

// The tokens whose bytes `step_byte` takes one by one from `prefix` (a checkpoint, a step per
// byte, a rollback): what the exact walk must set, limits met included.
std::vector<std::string> stepped_alone(const std::shared_ptr<const StructuredPlanHandle>& plan,
                                       std::string_view prefix,
                                       const std::vector<std::string>& tokens) {
  std::vector<std::string> out;
  auto session = session_of(plan);
  if (!prefix.empty() && !commit_text(session, prefix)) {
    ADD_FAILURE() << "prefix refused: " << prefix;
    return out;
  }
  SessionState& state = *session.root;
  for (const std::string& token : tokens) {
    const Checkpoint before = take_checkpoint(state);
    bool taken = true;
    for (const char c : token) {
      const auto r = step_byte(state, static_cast<std::uint8_t>(c), false);
      if (!r || !*r) {
        taken = false;
        break;
      }
    }
    rollback_to_checkpoint(state, before);
    if (taken) out.push_back(token);
  }
  return out;
}

// Whitespace before a number, and after a complete one, leaves the Number frame as it was but
// journals a snapshot of it per byte, so the walk replays those bytes from what they did above
// them; each token's answer must stay that of stepping its bytes alone from the position (a
// checkpoint, `step_byte` per byte, a rollback), also where undo_entries or the document limit
// falls inside a run.
TEST(StructuredMask, WhitespaceAroundANumberAnswersAsEachTokenSteppedAlone) {
  const std::vector<std::string> tokens = {
      " ",         "  ",        "   ",       "    ",      "      ",    "        ",  "\n",
      "\n\n",      " \n",       "\t",        "\r\n",      "  1",       " 12",       "1",
      "12",        "    7",     " -",        "-",         "1.",        " ,",        "  }",
      "\n}",       "   ,",      " x",        "x",         "  \n\n",    " \n 5",     "\t\t",
      ",",         "}",         "        9", " .",        "     ",     "  \t ",     " e",
      "e",
  };
  const auto v = small_vocabulary(tokens);
  ASSERT_TRUE(v.has_value());
  const char* const schemas[] = {
      R"({"type":"object","properties":{"a":{"type":"number"}}})",
      R"({"type":"array","items":{"type":"number","maximum":50}})",
      R"({"type":"number"})",
  };
  const std::vector<std::string> prefixes[] = {
      {"{\"a\":", "{\"a\": ", "{\"a\":1", "{\"a\":12 ", "{\"a\":1.5"},
      {"[", "[ ", "[1", "[1 ", "[4,", "[4,\n"},
      {"", " ", "1", "1 ", "1.5"},
  };
  std::size_t limited = 0;  // positions asked under a small undo_entries
  for (const std::uint64_t undo_entries : {1, 2, 3, 4, 6, 9, 1'048'576}) {
    for (const std::uint64_t document_bytes : {6, 9, 12, 16'777'216}) {
      StructuredLimits limits;
      limits.undo_entries = undo_entries;
      limits.document_bytes = document_bytes;
      for (std::size_t i = 0; i < std::size(schemas); ++i) {
        const auto plan = plan_of(schemas[i], limits);
        ASSERT_NE(plan, nullptr);
        for (const std::string& prefix : prefixes[i]) {
          if (prefix.size() > document_bytes) continue;
          SCOPED_TRACE(std::string(schemas[i]) + " after [" + prefix + "], undo_entries " +
                       std::to_string(undo_entries) + ", document_bytes " +
                       std::to_string(document_bytes));
          // A prefix whose own commit meets the limits is no position to ask about.
          auto session = session_of(plan);
          const auto committed = commit_token_bytes(
              session,
              std::span(reinterpret_cast<const std::uint8_t*>(prefix.data()), prefix.size()));
          if (!prefix.empty() && !(committed && *committed)) continue;
          const auto mask = mask_of(session, *v);
          const std::vector<std::string> want = stepped_alone(plan, prefix, tokens);
          EXPECT_EQ(allowed(mask, tokens), want);
          EXPECT_EQ(mask_of(session, *v), mask);
          if (want.size() != 0 && undo_entries < 9) ++limited;
        }
      }
    }
  }
  EXPECT_GE(limited, 20u);
}

// Below a begun number the walk enters the children without edges that the number's automaton
// takes without stepping them; the answers must stay those of stepping each token alone, with
// signs out of range, bounds, and the number_bytes, undo_entries and document limits met.
TEST(StructuredMask, BegunNumbersAnswerAsEachTokenSteppedAlone) {
  const std::vector<std::string> tokens = {
      "0",  "5",   "55",  "555", "9", "-",  "-5", "--", "+", ".", ".5", "5.", "e", "E",
      "e5", "e-",  "E+",  "5e",  " ", "5 ", ",",  "}",  "]", "x", "0x", "00", "-0", "5-",
  };
  const auto v = small_vocabulary(tokens);
  ASSERT_TRUE(v.has_value());
  struct Case {
    const char* schema;
    std::vector<std::string> prefixes;
  };
  const std::vector<Case> cases = {
      {R"({"type":"number"})", {"1", "-", "-1", "12", "1.", "1.5", "1e", "1e-", "1e5", "0", "-0"}},
      {R"({"type":"number","minimum":0})", {"1", "0", "0.", "2e"}},
      {R"({"type":"number","maximum":-1})", {"-", "-1", "-1.", "-0"}},
      {R"({"type":"integer","multipleOf":5})", {"1", "-", "-5", "10"}},
      {R"({"type":"object","properties":{"a":{"type":"number","exclusiveMaximum":50}}})",
       {"{\"a\":1", "{\"a\":-", "{\"a\":49", "{\"a\":4.", "{\"a\":4e"}},
      {R"({"type":"array","items":{"type":"number"}})", {"[1", "[-", "[1,2", "[3.", "[3e"}},
  };
  for (const std::uint64_t number_bytes : {2, 3, 4, 1'024}) {
    for (const std::uint64_t undo_entries : {2, 3, 5, 1'048'576}) {
      for (const std::uint64_t document_bytes : {3, 5, 16'777'216}) {
        StructuredLimits limits;
        limits.number_bytes = number_bytes;
        limits.undo_entries = undo_entries;
        limits.document_bytes = document_bytes;
        for (const Case& c : cases) {
          const auto plan = plan_of(c.schema, limits);
          ASSERT_NE(plan, nullptr);
          for (const std::string& prefix : c.prefixes) {
            auto session = session_of(plan);
            const auto committed = commit_token_bytes(
                session,
                std::span(reinterpret_cast<const std::uint8_t*>(prefix.data()), prefix.size()));
            if (!(committed && *committed)) continue;
            SCOPED_TRACE(std::string(c.schema) + " after [" + prefix + "], number_bytes " +
                         std::to_string(number_bytes) + ", undo_entries " +
                         std::to_string(undo_entries) + ", document_bytes " +
                         std::to_string(document_bytes));
            const auto mask = mask_of(session, *v);
            EXPECT_EQ(allowed(mask, tokens), stepped_alone(plan, prefix, tokens));
            EXPECT_EQ(mask_of(session, *v), mask);
          }
        }
      }
    }
  }
}

TEST(StructuredMask, ANumberNearItsByteLimitKeepsTheTokensThatStillFit) {
  const std::vector<std::string> tokens = {"1", "12", "123", "1234", "12345", " ", "\n", ".", "e"};
  const auto v = small_vocabulary(tokens);
  ASSERT_TRUE(v.has_value());
  const auto plan = plan_of(R"({"type":"number"})");
  ASSERT_NE(plan, nullptr);
  auto session = session_of(plan);
  ASSERT_TRUE(commit_text(session, std::string(1'020, '7')));
  // A fifth byte would make the number longer than number_bytes: that token cannot commit.
  const std::vector<std::string> want = {"1", "12", "123", "1234", " ", "\n", ".", "e"};
  EXPECT_EQ(allowed(mask_of(session, *v), tokens), want);
  const auto refused =
      commit_token_bytes(session, std::span(reinterpret_cast<const std::uint8_t*>("12345"), 5));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(std::get<StructuredRuntimeError>(refused.error().value).kind, LimitKind::NumberBytes);
  EXPECT_TRUE(commit_text(session, "1234"));
  EXPECT_EQ(allowed(mask_of(session, *v), tokens), (std::vector<std::string>{" ", "\n"}));
}

TEST(StructuredMask, OrTokenBitsetIntoMask) {
  struct Case {
    std::uint64_t out_length;
    std::vector<std::uint64_t> words;
    std::vector<std::uint64_t> filter;  // empty: none
    std::vector<std::uint8_t> want;
  };
  const Case cases[] = {
      {4, {0x1122334455667788}, {}, {0x88, 0x77, 0x66, 0x55}},
      {10, {~0ULL, 0x0102}, {}, {255, 255, 255, 255, 255, 255, 255, 255, 0x02, 0x01}},
      {10, {~0ULL, 0x0102}, {0xF0}, {0xF0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {16, {1}, {}, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> out(c.out_length, 0);
    or_token_bitset_into_mask(out.data(), out.size(), c.words.data(), c.words.size(),
                              c.filter.empty() ? nullptr : c.filter.data(), c.filter.size());
    EXPECT_EQ(out, c.want);
  }
  std::vector<std::uint8_t> out{0x0F};
  const std::uint64_t w = 0xF0;
  or_token_bitset_into_mask(out.data(), 1, &w, 1, nullptr, 0);
  EXPECT_EQ(out[0], 0xFF);  // ORed, not written
}

// Masks and commits of one token walk, as one text per step.
std::vector<std::string> walk_masks(const std::shared_ptr<const StructuredPlanHandle>& plan,
                                    const BoundVocabulary& v,
                                    const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  auto session = session_of(plan);
  for (const std::string& text : texts) {
    const auto mask = mask_of(session, v);
    out.emplace_back(mask.begin(), mask.end());
    out.back() += commit_text(session, text) ? "+" : "-";
  }
  return out;
}

// Runs under ThreadSanitizer in the build that enables it (-DVQ_TSAN=ON). Without the o200k_base
// fixture it runs on a small vocabulary and then reports itself skipped, naming the file.
TEST(StructuredMaskThreads, EightSessionsOnOneSharedPlanAgreeWithASerialRun) {
  const auto missing = test_support::missing_fixture("tokenizers/o200k_base/tokens.txt");
  const BoundVocabulary* shared = test_support::o200k_bound_vocabulary();
  ASSERT_TRUE(shared != nullptr || missing.has_value()) << "o200k_base does not build";
  std::optional<BoundVocabulary> small;
  if (shared == nullptr) {
    small = small_vocabulary(kNumberTokens);
    ASSERT_TRUE(small.has_value());
    shared = &*small;
  }
  const auto plan = plan_of(R"({"type":"number","maximum":1e9})");
  ASSERT_NE(plan, nullptr);
  const std::vector<std::vector<std::string>> walks = {
      {"1", "2", ".", "5", " "}, {"-", "3", "e", "2", "\n"}, {"12", "34", "x", "5"},
      {"0", ".", "0", "1"},      {"9", "9", "e", "+", "1"},  {"-", "0", " ", " "},
      {"7", "7", "7", "7"},      {"1", "e", "-", "3"},
  };
  std::vector<std::vector<std::string>> serial;
  for (const auto& walk : walks) serial.push_back(walk_masks(plan, *shared, walk));
  std::vector<std::vector<std::string>> parallel(walks.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < walks.size(); ++i) {
    threads.emplace_back([&, i] { parallel[i] = walk_masks(plan, *shared, walks[i]); });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(parallel, serial);
  if (missing) {
    GTEST_SKIP() << "missing fixture " << *missing
                 << " (set VQ_FIXTURES_DIR): checked on a small vocabulary only";
  }
}

}  // namespace
}  // namespace velquarix
