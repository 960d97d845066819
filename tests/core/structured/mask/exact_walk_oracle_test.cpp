// The exact trie walk against the walk it replaced, kept here as the oracle (verbatim but for the
// units an edge now costs per validator alive): a stack of one step frame per edge and one
// restore frame per expanded node. The walk now keeps one entry
// per expanded node and counts the frames; on random vocabularies, positions and limits both must
// give the same answer (bits, error with its observed value and limit, units spent), leave the
// same session, and grow the walk stack to the same capacity.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/structured/mask/detail/mask_walk_errors.hpp"
#include "core/structured/mask/trie_walk.hpp"
#include "core/structured/session/byte_step.hpp"
#include "core/structured/session/undo_log.hpp"
#include "tests/core/structured/mask/mask_test_support.hpp"
#include "tests/core/structured/session/session_test_support.hpp"

namespace velquarix {
namespace {

using detail::kMaskWidthMismatch;
using detail::kTrieMismatch;
using detail::kTrieNodeOutOfRange;
using detail::mask_engine_failure;
using detail::mask_limit_failure;
using mask_test::commit_text;
using mask_test::mask_buffer;
using mask_test::plan_of;
using mask_test::session_of;
using test_support::BoundVocabulary;
using test_support::small_vocabulary;

// The former walk, unchanged but for its name.
StructuredResult<void> frame_stack_walk(StructuredSession& session,
                                        const CanonicalVocabulary& vocabulary,
                                        const ByteTrie& trie, std::span<std::uint8_t> out,
                                        std::uint64_t mask_work, std::uint64_t mask_scratch_bytes,
                                        std::uint64_t& work) {
  SessionState& state = *session.root;
  std::vector<MaskWalkFrame>& stack = session.walk_stack;
  const std::uint64_t width = vocabulary.mask_width();
  const std::uint64_t node_count = trie.node_count();
  const std::span<const std::uint32_t> edge_offsets = trie.node_edge_offsets();
  const std::span<const std::uint32_t> leaf_offsets = trie.node_leaf_offsets();
  const std::span<const std::uint16_t> labels = trie.edge_labels();
  const std::span<const std::uint32_t> targets = trie.edge_targets();
  const std::span<const std::uint32_t> leaf_ids = trie.leaf_token_ids();
  const auto spend = [&]() -> StructuredResult<void> {
    if (work >= mask_work) return mask_limit_failure(LimitKind::MaskWork, mask_work + 1, mask_work);
    ++work;
    return {};
  };

  stack.push_back(MaskWalkFrame{0, kWalkFrameRoot, 0, {}});
  while (!stack.empty()) {
    MaskWalkFrame& top = stack.back();
    if (top.edge == kWalkFrameRestore) {
      rollback_to_checkpoint(state, top.checkpoint);
      stack.pop_back();
      continue;
    }
    const std::uint32_t node = top.trie_node;
    const Checkpoint checkpoint = take_checkpoint(state);
    if (top.edge != kWalkFrameRoot) {
      const auto taken =
          step_byte_from(state, checkpoint, static_cast<std::uint8_t>(top.edge), false);
      if (!taken || !*taken) {
        stack.pop_back();
        continue;
      }
    }
    const std::uint64_t next = std::uint64_t{node} + 1;
    if (node >= node_count || next >= edge_offsets.size() || next >= leaf_offsets.size()) {
      return mask_engine_failure(ErrorCode::ArtifactOutOfBounds, kTrieNodeOutOfRange);
    }
    const std::uint32_t leaf_begin = leaf_offsets[node];
    const std::uint32_t leaf_end = leaf_offsets[next];
    if (leaf_begin > leaf_end || leaf_end > leaf_ids.size()) {
      return mask_engine_failure(ErrorCode::ArtifactOutOfBounds, kTrieNodeOutOfRange);
    }
    for (std::uint32_t i = leaf_begin; i < leaf_end; ++i) {
      if (auto r = spend(); !r) return r;
      const std::uint32_t id = leaf_ids[i];
      if (id >= width || id / 8 >= out.size()) {
        return mask_engine_failure(ErrorCode::ArtifactOutOfBounds, kMaskWidthMismatch);
      }
      out[id >> 3] |= static_cast<std::uint8_t>(1u << (id & 7));
    }
    const std::uint32_t edge_begin = edge_offsets[node];
    const std::uint32_t edge_end = edge_offsets[next];
    if (edge_begin > edge_end || edge_end > labels.size() || edge_end > targets.size()) {
      return mask_engine_failure(ErrorCode::ArtifactOutOfBounds, kTrieNodeOutOfRange);
    }
    const std::uint32_t edges = edge_end - edge_begin;
    if (edges == 0) {
      rollback_to_checkpoint(state, checkpoint);
      stack.pop_back();
      continue;
    }
    if (stack.capacity() - stack.size() < edges) {
      if (auto r = reserve_walk_frames(session, edges, 0, mask_scratch_bytes); !r) {
        return std::unexpected(StructuredError{r.error()});
      }
    }
    MaskWalkFrame& restore = stack.back();
    restore.edge = kWalkFrameRestore;
    restore.checkpoint = checkpoint;
    // Added since: an edge costs a unit more for every validator alive.
    const std::uint64_t per_edge = byte_units(state);
    for (std::uint32_t e = edge_end; e > edge_begin; --e) {
      if (work > mask_work || mask_work - work < per_edge) {
        return mask_limit_failure(LimitKind::MaskWork, mask_work + 1, mask_work);
      }
      work += per_edge;
      const std::uint16_t label = labels[e - 1];
      if (label > 255) return mask_engine_failure(ErrorCode::ArtifactMismatch, kTrieMismatch);
      stack.push_back(MaskWalkFrame{targets[e - 1], label, 0, {}});
    }
  }
  return {};
}

// The former entry's checks around the former walk.
StructuredResult<void> reference_walk(StructuredSession& session,
                                      const CanonicalVocabulary& vocabulary, const ByteTrie& trie,
                                      std::span<std::uint8_t> out, std::uint64_t mask_work,
                                      std::uint64_t mask_scratch_bytes, std::uint64_t& work) {
  SessionState& state = *session.root;
  const std::uint64_t retained = retained_bytes(state);
  if (retained > state.limits.session_bytes) {
    return mask_limit_failure(LimitKind::SessionBytes, retained, state.limits.session_bytes);
  }
  const Checkpoint first = take_checkpoint(state);
  std::vector<MaskWalkFrame>& stack = session.walk_stack;
  stack.clear();
  if (mask_scratch_bytes < kWalkFrameBytes) {
    return mask_limit_failure(LimitKind::MaskScratchBytes, kWalkFrameBytes, mask_scratch_bytes);
  }
  if (stack.capacity() == 0) stack.reserve(1);
  const std::uint64_t held = stack.capacity() * kWalkFrameBytes;
  if (held > mask_scratch_bytes) {
    return mask_limit_failure(LimitKind::MaskScratchBytes, held, mask_scratch_bytes);
  }
  auto result =
      frame_stack_walk(session, vocabulary, trie, out, mask_work, mask_scratch_bytes, work);
  rollback_to_checkpoint(state, first);
  stack.clear();
  return result;
}

struct Schema {
  std::string_view text;
  std::vector<std::string_view> positions;  // texts committed before the mask
};

const Schema kSchemas[] = {
    {R"({"type":"number"})", {"", "1", "-", "12.", "1e"}},
    {R"({"type":"integer","multipleOf":3})", {"", "1"}},
    {R"({"type":"string","maxLength":3})", {"", "\"", "\"ab"}},
    {R"({"type":"boolean"})", {"", "t", "fa"}},
    {R"({"enum":["red","green","blue",12]})", {"", "\"", "\"gr", "1"}},
    {R"({"type":"object","additionalProperties":false,"properties":{)"
     R"("id":{"type":"integer"},"idx":{"type":"string"},"name":{"type":"string"},)"
     R"("age":{"type":"number"}}})",
     {"", "{", "{\"i", "{\"id\"", "{\"id\":1", "{\"id\":1,", "{\"id\":", "{\"age\": ",
      "{\"age\":1.5", "{\"idx\":"}},
    {R"({"type":"array","items":{"type":"boolean"},"maxItems":2})", {"", "[", "[true,", "[true"}},
    // Value starts and value ends under every container: skipped bytes must be refused ones.
    {R"({"type":"object","properties":{"a":{"anyOf":[{"type":"integer"},)"
     R"({"type":"array","items":{"type":"number"}}]},"b":{"enum":[true,null]},)"
     R"("c":{"not":{"type":"string"}},"d":{}}})",
     {"{\"a\":", "{\"a\":[", "{\"a\":[1", "{\"a\":[1,", "{\"a\":[1]", "{\"a\":1",
      "{\"b\":", "{\"b\":true", "{\"c\":", "{\"c\":[", "{\"d\":", "{\"d\":{\"x\":"}},
    // Pattern strings: bytes the pattern has no edge for, at a character boundary or not.
    {R"({"type":"object","properties":{"z":{"type":"string","pattern":"^[0-9]{2}(ab|x\\\\)$"},)"
     R"("w":{"type":"string","pattern":"^[a-f]+$","maxLength":3}}})",
     {"{\"z\":\"", "{\"z\":\"1", "{\"z\":\"12", "{\"z\":\"12a", "{\"z\":\"12x",
      "{\"z\":\"12x\\", "{\"w\":\"", "{\"w\":\"ab", "{\"w\":\"abc"}},
    {R"({"type":"array","items":{"type":"array","items":{"type":"integer"}}})",
     {"[", "[[", "[[12", "[[12]", "[[12],", "[[12], "}},
    // Literals inside strings, alone and under unions: a byte no live branch takes is refused by
    // every branch, and a union that takes a byte passes it to its branches.
    {R"({"anyOf":[{"type":"object","properties":{"kind":{"const":"ab"}}},)"
     R"({"type":"object","properties":{"kind":{"const":"ae"},"s":{"enum":["in","out","x"]}}},)"
     R"({"type":"array","items":{"const":"t"}}]})",
     {"", "{", "{\"kind\":", "{\"kind\":\"", "{\"kind\":\"a", "{\"kind\":\"ab",
      "{\"s\":\"", "{\"s\":\"o", "[", "[\"", "[\"t\","}},
    {R"({"oneOf":[{"const":"red"},{"enum":["rose","green"]},{"type":"integer"}]})",
     {"", "\"", "\"r", "\"ro", "1"}},
    {R"({"type":"object","properties":{"s":{"enum":["in","out","a\"b"]}}})",
     {"{\"s\":\"", "{\"s\":\"o", "{\"s\":\"a", "{\"s\":\"a\\"}},
    // Values of any content, in every phase of their scalars and containers, heard by the
    // builder of a uniqueItems array and not: only JSON's syntax may skip a byte.
    {R"({"type":"array","uniqueItems":true})",
     {"[", "[1", "[1.", "[1,", "[1,t", "[1,tru", "[1,true", "[1,true,n", "[{", "[{\"a",
      "[{\"a\"", "[{\"a\":", "[{\"a\":f", "[{\"a\":false", "[{\"a\":null,", "[[", "[[1]",
      "[[1],", "[[], ", "[\"x\",-0", "[1e", "[1e+5"}},
    {R"({"type":"object","properties":{"a":{}},"additionalProperties":{"type":"array"}})",
     {"{\"a\":", "{\"a\":tr", "{\"a\":true", "{\"a\":[", "{\"a\":[null", "{\"a\":{\"b\":1",
      "{\"a\":{\"b\":1}", "{\"b\":[1,{}"}},
    // Scalars and enumerations under observers: contains cursors, a uniqueItems builder, a
    // dependent schema.
    {R"({"type":"array","prefixItems":[{"type":"boolean"},{"enum":["in","out"]}],)"
     R"("items":{"type":"integer"},"uniqueItems":true,"contains":{"type":"string","maxLength":2}})",
     {"[", "[t", "[tru", "[true", "[false,\"", "[false,\"o", "[true,\"in\",1", "[true,\"in\",12"}},
    {R"({"type":"object","properties":{"a":{"type":"number"},"b":{}},)"
     R"("dependentSchemas":{"a":{"properties":{"b":{"type":"array"}}}}})",
     {"{\"a\":1", "{\"a\":1,\"b\":", "{\"a\":1,\"b\":[", "{\"a\":1,\"b\":[tr",
      "{\"a\":1,\"b\":[true"}},
    // Schemas without a type: after a value's first byte the root's union has one live branch
    // left, whose state the walk steps in the root's place. Each position is inside that
    // branch's value, in its last steps (a whole value, then what may follow it) and not.
    {R"({"minimum":2})",
     {"[", "[1", "[1,", "{", "{\"a\"", "{\"a\":", "{\"a\":1", "[1]", "{}", "\"x", "[{\"b\":[",
      "[\"x"}},
    {R"({"items":{"type":"integer","maximum":5},"maxItems":2})",
     {"[", "[1", "[1,", "[1,4", "[1,4]", "[ ", "{", "{\"k\":[", "{\"k\":1}"}},
    {R"({"properties":{"a":{"type":"string","maxLength":2},"b":{"minimum":1}},"required":["a"]})",
     {"{", "{\"a\":", "{\"a\":\"x", "{\"a\":\"x\",", "{\"a\":\"x\",\"b\":", "{\"a\":\"x\",\"b\":[",
      "{\"a\":\"xy\"", "{\"a\":\"xy\"}", "["}},
    {R"({"properties":{"n":{"type":"number"}},"minProperties":1})",
     {"{\"n\":1", "{\"n\":-1.", "{\"n\":12e", "{\"n\":0.5e-"}},
};

// Tokens over the bytes these schemas read, shared prefixes made likely by a small alphabet.
std::vector<std::string> random_tokens(std::mt19937_64& rng) {
  static constexpr std::string_view kAlphabet = "0123456789-+.eE \"{}[]:,abdefgilmnorstuxIN\n\\";
  std::uniform_int_distribution<std::size_t> count(1, 60);
  std::uniform_int_distribution<std::size_t> length(1, 6);
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::vector<std::string> tokens;
  const std::size_t n = count(rng);
  for (std::size_t i = 0; i < n; ++i) {
    std::string t;
    const std::size_t len = length(rng);
    for (std::size_t j = 0; j < len; ++j) t.push_back(kAlphabet[pick(rng)]);
    if (std::find(tokens.begin(), tokens.end(), t) == tokens.end()) tokens.push_back(t);
  }
  return tokens;
}

std::string describe(const StructuredResult<void>& r) {
  return r ? std::string("ok") : fmt_structured_error(r.error());
}

TEST(ExactWalkOracle, AgreesWithTheFrameStackWalkOnRandomTriesAndLimits) {
  std::mt19937_64 rng(20261215);
  std::uint64_t compared = 0;
  std::uint64_t failures = 0;
  for (int round = 0; round < 120; ++round) {
    const auto tokens = random_tokens(rng);
    const auto v = small_vocabulary(tokens);
    ASSERT_TRUE(v.has_value());
    for (const Schema& schema : kSchemas) {
      const auto plan = plan_of(schema.text, {}, true);
      ASSERT_NE(plan, nullptr);
      for (const std::string_view position : schema.positions) {
        auto ours = session_of(plan);
        auto theirs = session_of(plan);
        if (!position.empty()) {
          ASSERT_TRUE(commit_text(ours, position)) << schema.text << " at " << position;
          ASSERT_TRUE(commit_text(theirs, position));
        }
        // A first step into a value warms what a session keeps for reuse (a combinator's scope
        // lease stays held); the walk skipping refused bytes may never take that step, so both
        // sessions are warmed alike before their states are compared.
        for (StructuredSession* session : {&ours, &theirs}) {
          auto out = mask_buffer(*v);
          std::uint64_t units = 0;
          ASSERT_TRUE(reference_walk(*session, *v->handle.canonical, *v->trie, out, 1u << 30,
                                     1u << 20, units)
                          .has_value());
        }
        // The units a full walk needs, then limits around it and around the stack's bytes.
        std::uint64_t needed = 0;
        {
          auto probe = session_of(plan);
          if (!position.empty()) {
            ASSERT_TRUE(commit_text(probe, position));
          }
          auto out = mask_buffer(*v);
          ASSERT_TRUE(exact_trie_walk(probe, *v->handle.canonical, *v->trie, out, 1u << 30,
                                      1u << 20, needed)
                          .has_value());
        }
        std::uniform_int_distribution<std::uint64_t> work_pick(0, needed + 2);
        std::uniform_int_distribution<std::uint64_t> scratch_pick(0, 40 * 24);
        for (int trial = 0; trial < 4; ++trial) {
          const std::uint64_t mask_work = trial == 0 ? needed : work_pick(rng);
          const std::uint64_t scratch = trial < 2 ? 1u << 20 : scratch_pick(rng);
          SCOPED_TRACE(testing::Message() << schema.text << " at '" << position << "', work "
                                          << mask_work << ", scratch " << scratch);
          auto out_ours = mask_buffer(*v);
          auto out_theirs = mask_buffer(*v);
          std::uint64_t work_ours = 0;
          std::uint64_t work_theirs = 0;
          const auto a = exact_trie_walk(ours, *v->handle.canonical, *v->trie, out_ours,
                                         mask_work, scratch, work_ours);
          const auto b = reference_walk(theirs, *v->handle.canonical, *v->trie, out_theirs,
                                        mask_work, scratch, work_theirs);
          ASSERT_EQ(describe(a), describe(b));
          ASSERT_EQ(a.has_value(), b.has_value());
          if (!a) {
            ASSERT_EQ(a.error(), b.error());
            ++failures;
          }
          // Units and bits are spent in the same order, so even a stopped walk agrees.
          ASSERT_EQ(out_ours, out_theirs);
          ASSERT_EQ(work_ours, work_theirs);
          ASSERT_EQ(ours.walk_stack.capacity(), theirs.walk_stack.capacity());
          ASSERT_EQ(test::state_digest(*ours.root), test::state_digest(*theirs.root));
          ++compared;
        }
      }
    }
  }
  // Both roads were taken: full masks and walks stopped by each limit.
  EXPECT_GT(compared, 1'000u);
  EXPECT_GT(failures, 100u);
}

// Two sessions at the same position, the one walked exactly and the other by the walk that
// steps every byte (both first warmed by a walk that steps every byte, where `warm`): their
// masks, units and states must agree. `out_ours` is the exact walk's mask.
void walks_agree(StructuredSession& ours, StructuredSession& theirs, const BoundVocabulary& v,
                 std::uint64_t scratch, bool warm, std::vector<std::uint8_t>& out_ours) {
  for (StructuredSession* session : {&ours, &theirs}) {
    if (!warm) break;
    auto out = mask_buffer(v);
    std::uint64_t units = 0;
    ASSERT_TRUE(
        reference_walk(*session, *v.handle.canonical, *v.trie, out, 1u << 30, scratch, units)
            .has_value());
  }
  out_ours = mask_buffer(v);
  auto out_theirs = mask_buffer(v);
  std::uint64_t work_ours = 0;
  std::uint64_t work_theirs = 0;
  ASSERT_TRUE(
      exact_trie_walk(ours, *v.handle.canonical, *v.trie, out_ours, 1u << 30, scratch, work_ours)
          .has_value());
  ASSERT_TRUE(reference_walk(theirs, *v.handle.canonical, *v.trie, out_theirs, 1u << 30, scratch,
                             work_theirs)
                  .has_value());
  ASSERT_EQ(out_ours, out_theirs);
  ASSERT_EQ(work_ours, work_theirs);
  ASSERT_EQ(test::state_digest(*ours.root), test::state_digest(*theirs.root));
}

// A random small vocabulary: every byte of the alphabet alone (so any document over it can be
// spelled), the fixed tokens, then 1 to `most_tokens` random strings of 1 to `longest` bytes, each
// once.
std::vector<std::string> random_tokens(std::mt19937_64& rng, std::string_view alphabet,
                                       std::size_t most_tokens, std::size_t longest,
                                       std::span<const std::string_view> fixed = {}) {
  std::uniform_int_distribution<std::size_t> count(1, most_tokens);
  std::uniform_int_distribution<std::size_t> length(1, longest);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::vector<std::string> tokens;
  const auto add = [&tokens](std::string t) {
    if (std::find(tokens.begin(), tokens.end(), t) == tokens.end()) tokens.push_back(std::move(t));
  };
  for (const char c : alphabet) tokens.emplace_back(1, c);
  for (const std::string_view t : fixed) add(std::string(t));
  for (std::size_t i = count(rng); i > 0; --i) {
    std::string t;
    for (std::size_t j = length(rng); j > 0; --j) t.push_back(alphabet[pick(rng)]);
    add(std::move(t));
  }
  return tokens;
}

// Sixty rounds of random vocabularies over `alphabet` (every byte of it a token too, plus up to
// `most_tokens` tokens of up to `longest` bytes): at every position of `schema`, the exact walk and
// the walk that steps every byte give the same mask, units and state. `allowed` counts the allowed
// tokens whose first byte `counted` picks. With `warm`, both sessions first take a walk that steps
// every byte, so that what a session keeps for reuse once a value's first step was taken (a
// combinator's scope lease) is held alike before the states are compared.
template <class Counted>
void agree_on_random_vocabularies(const Schema& schema, std::string_view alphabet,
                                  std::uint64_t seed, std::size_t most_tokens,
                                  std::size_t longest, Counted counted, std::uint64_t& allowed,
                                  bool warm = false) {
  const auto plan = plan_of(schema.text, {}, true);
  ASSERT_NE(plan, nullptr);
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 60; ++round) {
    const std::vector<std::string> tokens = random_tokens(rng, alphabet, most_tokens, longest);
    const auto v = small_vocabulary(tokens);
    ASSERT_TRUE(v.has_value());
    for (const std::string_view position : schema.positions) {
      SCOPED_TRACE(testing::Message() << "round " << round << " at '" << position << "'");
      auto ours = session_of(plan);
      auto theirs = session_of(plan);
      ASSERT_TRUE(commit_text(ours, position));
      ASSERT_TRUE(commit_text(theirs, position));
      std::vector<std::uint8_t> out_ours;
      ASSERT_NO_FATAL_FAILURE(walks_agree(ours, theirs, *v, 1u << 20, warm, out_ours));
      for (std::uint32_t id = 0; id < tokens.size(); ++id) {
        const auto lead = static_cast<unsigned char>(tokens[id][0]);
        if (counted(lead) && mask_test::has_bit(out_ours, id)) ++allowed;
      }
    }
  }
}

// Schemas without a type, whose root's union is left with one live branch, under tight document,
// journal and session limits and with tokens longer than the root's journal has room for: each
// limit is met where the root's own step meets it, and the mask, the units and the state are those
// of the walk that steps every byte.
TEST(ExactWalkOracle, LoneBranchOfATypelessRootMeetsTheRootsLimits) {
  struct Case {
    std::string_view schema;
    std::string_view position;
  };
  const Case kCases[] = {
      {R"({"minimum":2})", "[1,"},
      {R"({"minimum":2})", "{\"a\":"},
      // Whitespace before the value: the root counts more bytes than its branch.
      {R"({"minimum":2})", "   [1,"},
      {R"({"items":{"type":"integer","maximum":5},"maxItems":3})", "[1, "},
      {R"({"properties":{"n":{"type":"number"}}})", "{\"n\":1"},
      {R"({"properties":{"a":{"type":"string","maxLength":40}},"required":["a"]})", "{\"a\":\"x"},
  };
  static constexpr std::string_view kAlphabet = " 0123456789,]}\"ax:[{";
  std::mt19937_64 rng(20261220);
  std::uint64_t compared = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.schema << " at '" << c.position << "'");
    for (int round = 0; round < 40; ++round) {
      std::vector<std::string> tokens = random_tokens(rng, kAlphabet, 30, 6);
      for (std::string t : {std::string(40, ' '), std::string(36, '1'),
                            "1" + std::string(35, ' ') + "]", "x" + std::string(38, 'a') + "\"}"}) {
        if (std::find(tokens.begin(), tokens.end(), t) == tokens.end()) tokens.push_back(t);
      }
      const auto v = small_vocabulary(tokens);
      ASSERT_TRUE(v.has_value());
      StructuredLimits limits;
      std::uniform_int_distribution<std::uint64_t> near(0, 44);
      switch (round % 3) {
        case 0:
          limits.document_bytes = c.position.size() + near(rng);
          break;
        case 1:
          limits.undo_entries = 1 + near(rng);
          break;
        default:
          limits.session_bytes = 2'000 + 400 * near(rng);
          break;
      }
      SCOPED_TRACE(testing::Message()
                   << "round " << round << ", document " << limits.document_bytes << ", undo "
                   << limits.undo_entries << ", session " << limits.session_bytes);
      const auto plan = plan_of(c.schema, limits, true);
      ASSERT_NE(plan, nullptr);
      auto made_ours = new_structured_session(plan);
      auto made_theirs = new_structured_session(plan);
      if (!made_ours || !made_theirs) continue;
      StructuredSession& ours = *made_ours;
      StructuredSession& theirs = *made_theirs;
      const auto bytes =
          std::span(reinterpret_cast<const std::uint8_t*>(c.position.data()), c.position.size());
      const auto a = commit_token_bytes(ours, bytes);
      const auto b = commit_token_bytes(theirs, bytes);
      if (!a || !*a || !b || !*b) continue;
      if (round % 3 != 1) {
        std::vector<std::uint8_t> out_ours;
        ASSERT_NO_FATAL_FAILURE(walks_agree(ours, theirs, *v, 1u << 20, false, out_ours));
        ++compared;
        continue;
      }
      // Under a tight journal the units may differ (a step that meets the journal's limit is
      // stepped again once the capacity other probes grew is given back, and that pass counts as
      // work, which the walk that steps every byte does not do): the masks and states may not.
      auto out_ours = mask_buffer(*v);
      auto out_theirs = mask_buffer(*v);
      std::uint64_t work_ours = 0;
      std::uint64_t work_theirs = 0;
      ASSERT_TRUE(exact_trie_walk(ours, *v->handle.canonical, *v->trie, out_ours, 1u << 30,
                                  1u << 20, work_ours)
                      .has_value());
      ASSERT_TRUE(reference_walk(theirs, *v->handle.canonical, *v->trie, out_theirs, 1u << 30,
                                 1u << 20, work_theirs)
                      .has_value());
      ASSERT_EQ(out_ours, out_theirs);
      ASSERT_EQ(test::state_digest(*ours.root), test::state_digest(*theirs.root));
      ++compared;
    }
  }
  EXPECT_GT(compared, 100u);
}

// Pattern strings over characters of every UTF-8 length: the bytes from 0x80 up that a pattern
// has no edge for at a character boundary are skipped as refused, the others stepped, and the
// mask, the units and the state stay those of the walk that steps every byte. Every alphabet
// byte is also a token of its own, so that the root has edges enough to be filtered.
TEST(ExactWalkOracle, AgreesOnUtf8BytesInPatternStrings) {
  static constexpr std::string_view kAlphabet =
      "019\"\\u{}:,ab\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xBF\xC2\xED\xF4\x8F\xFF";
  const Schema schema = {
      R"({"type":"object","properties":{"z":{"type":"string","pattern":"^[0-9]{5}$"},)"
      R"("e":{"type":"string","pattern":"^[a\u00E9\u20AC\uD83D\uDE00]*$"},)"
      R"("n":{"type":"string","pattern":"^[^\u00E9]+$"}}})",
      {"{\"z\":\"", "{\"z\":\"19", "{\"e\":\"", "{\"e\":\"a\u00E9", "{\"e\":\"\u20AC",
       "{\"n\":\"", "{\"n\":\"\U0001F600"}};
  std::uint64_t allowed_utf8 = 0;
  agree_on_random_vocabularies(schema, kAlphabet, 20261216, 60, 5,
                               [](unsigned char lead) { return lead >= 0xC2; }, allowed_utf8);
  // Tokens that begin with a lead byte the pattern takes are in some masks.
  EXPECT_GT(allowed_utf8, 100u);
}

// Keys spelled with escapes, in a closed object: within an escape the bytes no name's next
// character can be spelled with (letters after the backslash, hex digits of \u) are skipped as
// refused, the others stepped; a name whose next character needs a surrogate pair keeps every
// hex digit. The mask, the units and the state stay those of the walk that steps every byte.
TEST(ExactWalkOracle, AgreesOnEscapesInKeysOfClosedObjects) {
  static constexpr std::string_view kAlphabet = "0123456789abcdefABCDEFuntr\\\":,{}1sxDE\xC3\xA9";
  const Schema schema = {
      R"({"type":"object","additionalProperties":false,"properties":{)"
      R"("status":{"type":"integer"},"stay":{"type":"integer"},"tags":{"type":"integer"},)"
      R"("n\u00e9":{"type":"integer"},"q\ud83d\ude00":{"type":"integer"},)"
      R"("t\n":{"type":"integer"}}})",
      {"{\"", "{\"\\", "{\"\\u", "{\"\\u0", "{\"\\u00", "{\"\\u007", "{\"s\\u",
       "{\"s\\u0074", "{\"st\\u00", "{\"n\\u00", "{\"n\\u00E", "{\"q\\u", "{\"q\\uD8",
       "{\"q\\uD83D", "{\"q\\uD83D\\", "{\"q\\uD83D\\u", "{\"t\\", "{\"status\":1,\"\\u00"}};
  std::uint64_t allowed_hex = 0;
  agree_on_random_vocabularies(schema, kAlphabet, 20261217, 80, 6,
                               [](unsigned char lead) { return std::isxdigit(lead) != 0; },
                               allowed_hex);
  // Tokens that go on with hex digits are in some masks.
  EXPECT_GT(allowed_hex, 100u);
}

// Keys of closed objects whose keys names and patterns admit: between characters only the bytes
// a name continues with, the bytes the key automaton stays live on, the quote, the backslash
// and the bytes from 0x80 up are stepped, the other ASCII bytes skipped as refused. Anchored and
// unanchored patterns, a pattern every continuation of which is endless, names used up, and a
// required name that must come next. The mask, the units and the state stay those of the walk
// that steps every byte.
TEST(ExactWalkOracle, AgreesOnKeysOfClosedObjectsWithPatterns) {
  static constexpr std::string_view kAlphabet = "abfovx019\"\\u{}:, \xC3\xA9";
  const Schema schemas[] = {
      {R"({"type":"object","properties":{"foo":{},"bar":{}},)"
       R"("patternProperties":{"^v":{},"x[0-9]$":{},"^\u00e9a":{}},"additionalProperties":false})",
       {"{\"", "{\"f", "{\"fo", "{\"v", "{\"vab", "{\"x", "{\"ax1", "{\"\xC3\xA9", "{\"foo\":1,\"",
        "{\"foo\":1,\"fo", "{\"b\\"}},
      {R"({"type":"object","properties":{"ab":{},"b":{}},"patternProperties":{"^a[0-9]$":{}},)"
       R"("additionalProperties":false,"required":["b"],"maxProperties":2})",
       {"{\"", "{\"a", "{\"a0\":1,\"", "{\"b\":1,\"a"}},
  };
  std::uint64_t allowed = 0;
  std::uint64_t seed = 20261221;
  for (const Schema& schema : schemas) {
    SCOPED_TRACE(schema.text);
    agree_on_random_vocabularies(
        schema, kAlphabet, seed++, 80, 5, [](unsigned char lead) { return lead != '"'; }, allowed,
        true);
  }
  // Tokens that go on inside a key are in some masks.
  EXPECT_GT(allowed, 300u);
}

// A oneOf of `$ref`s to oneOfs of object branches under unevaluatedProperties: branches nest
// several levels and an unevaluated frame hears every value.
constexpr std::string_view kOneOfOfRefsUnderUnevaluated =
    R"({"$defs":{"one":{"oneOf":[{"$ref":"#/$defs/two"},{"required":["b"],"properties":)"
    R"({"b":true}},{"required":["xx"],"patternProperties":{"x":true}},{"required":["all"],)"
    R"("unevaluatedProperties":true}]},"two":{"oneOf":[{"required":["c"],"properties":)"
    R"({"c":true}},{"required":["d"],"properties":{"d":true}}]}},"oneOf":[{"$ref":)"
    R"("#/$defs/one"},{"required":["a"],"properties":{"a":true}}],)"
    R"("unevaluatedProperties":false})";

// Bytes refused under frames that hear a value through cursors of their own: an unevaluated
// frame (its applicator), a negation (its value), combinators whose branches nest several levels
// (through `$ref`s) or are automata, any-value frames inside literals, numbers, arrays and
// objects, and arrays whose items an observer hears (uniqueItems, contains). Every byte the look
// leaves out must be one the walk that steps every byte refuses: the mask, the units and the state
// stay that walk's.
TEST(ExactWalkOracle, AgreesUnderCursorFramesAndAnyValues) {
  static constexpr std::string_view kAlphabet = "0123456789-+.eE \"{}[]:,abcdxtrufalsn\n";
  const Schema schemas[] = {
      {kOneOfOfRefsUnderUnevaluated,
       {"{", "{\"a\":", "{\"a\": ", "{\"a\":t", "{\"a\":fal", "{\"a\":n", "{\"a\":true",
        "{\"a\":1", "{\"a\":0", "{\"a\":-", "{\"a\":1.", "{\"a\":1.5", "{\"a\":1e",
        "{\"a\":1e-", "{\"a\":1e5", "{\"a\":[", "{\"a\":[1", "{\"a\":[1,", "{\"a\":{",
        "{\"a\":{\"x\"", "{\"a\":{\"x\":", "{\"a\":{\"x\":1", "{\"a\":{\"x\":1,",
        "{\"xx\":1,\"foox\":"}},
      {R"({"uniqueItems":true})",
       {"[", "[{", "[{\"a\":", "[{\"a\":1", "[{\"a\":1,\"b\":2},{\"a\":", "[1", "[1,",
        "[[1],", "[[[1],\"foo\"],", "[tr", "[1.", "[true", "[true,", "[{}", "[null"}},
      {R"({"if":{"contains":{"const":"a"}},"then":{"if":{"contains":{"const":"b"}},)"
       R"("then":{"if":{"contains":{"const":"c"}}}},"unevaluatedItems":false})",
       {"[", "[\"a\",", "[\"a\"", "[1", "[fa"}},
      {R"({"allOf":[{"contains":{"multipleOf":2}},{"contains":{"multipleOf":3}}],)"
       R"("unevaluatedItems":{"multipleOf":5}})",
       {"[", "[2", "[2,", "[2,3,", "[2,3"}},
      {R"({"oneOf":[{"const":12},{"enum":[true,"x",[1]]},{"type":"object"},)"
       R"({"type":"array","items":{"type":"integer"}}]})",
       {"1", "t", "[", "[1", "{", "{\"a\":"}},
      {R"({"type":"array","items":{"oneOf":[{"const":12},{"enum":[1,true,[2]]},)"
       R"({"type":"object"}]}})",
       {"[1", "[12", "[true", "[1,", "[12 ", "[[2"}},
      {R"({"oneOf":[{"const":12},{"const":125},{"type":"object"}]})", {"1", "12", "12 "}},
      {R"({"not":{"type":"object"}})", {"[", "[1", "[true", "[nul", "[{", "[{\"a\"", "[{\"a\":1", "[{\"a\":\"x\"", "t", "1", "-", "\"a"}},
      {R"({"properties":{"p":{"not":{"const":1}},"q":{"anyOf":[{"not":{"type":"null"}},)"
       R"({"maximum":3}]}}})",
       {"{\"p\":", "{\"p\":1", "{\"p\":[", "{\"q\":", "{\"q\":n", "{\"q\":2"}},
  };
  std::uint64_t allowed = 0;
  std::uint64_t seed = 20261218;
  for (const Schema& schema : schemas) {
    SCOPED_TRACE(schema.text);
    agree_on_random_vocabularies(schema, kAlphabet, seed++, 60, 5,
                                 [](unsigned char lead) { return lead != '"'; }, allowed, true);
  }
  // Tokens that go on past a value's first byte, and whitespace, are in some masks.
  EXPECT_GT(allowed, 1000u);
}

// Inside literals (`t`, `f`, `n` and the letters after them) the bytes worth stepping are looked
// for from a node's first edge on, under every frame on top however light: plain literals and
// enumerations of them, unions, a negation, any value, an observed array, unevaluated scopes,
// and strings and keys whose text looks like a literal (a letter run after a space, a quote or
// an escape's backslash). Tokens spelling literals in part, whole, past their end and wrongly,
// after whitespace and punctuation, join random ones. The mask, the units and the state stay
// those of the walk that steps every byte.
TEST(ExactWalkOracle, AgreesInsideLiteralsUnderEveryFrame) {
  static constexpr std::string_view kAlphabet = "truefalsnxy \"\\,[]{}:1\n";
  static constexpr std::string_view kLiteralTokens[] = {
      "t",     "tr",   "tru",   "true",  "true,", "true]", "truex",  "tx",  "trx",
      "f",     "fa",   "fal",   "fals",  "false", "falsy", "falsee", "n",   "nu",
      "nul",   "null", "nulll", "nulx",  " t",    " true", "\ntrue", "[t",  "[true",
      "[null", ",n",   ",null", ":t",    ":tr",   "\"t",   "\"true", "\\n", "\\t",
      "\\ntr", " nu",  " fal",  "truel", "nult",  "ft",    "nt"};
  const Schema schemas[] = {
      {R"({"type":"boolean"})", {""}},
      {R"({"enum":[true,null,"tr"]})", {"", "\""}},
      {R"({"anyOf":[{"const":true},{"type":"null"},{"type":"string"}]})", {"", "\"", "\" "}},
      {R"({"not":{"const":false}})", {"", "["}},
      {R"({})", {"", "[", "{\"a\":", "\" ", "\"\\"}},
      {R"({"type":"array","items":{"enum":[false,null,"t"]},"uniqueItems":true})",
       {"[", "[false,", "[\""}},
      {R"({"items":{"anyOf":[{"type":"boolean"},{"type":"string","pattern":"^ t"}]},)"
       R"("unevaluatedItems":false})",
       {"[", "[\"", "[\" ", "[true,"}},
      {R"({"properties":{"a":{"const":null}},"unevaluatedProperties":false})",
       {"{", "{\"", "{\"a\":"}},
      {kOneOfOfRefsUnderUnevaluated, {"{\"a\":", "{\"a\":[", "{\"b\":1,\"a\":"}},
      {R"({"type":"object","properties":{"k":{"type":"string","maxLength":3}}})",
       {"{", "{\"", "{\"k\":", "{\"k\":\"", "{\"k\":\" "}},
  };
  std::uint64_t allowed = 0;
  std::mt19937_64 rng(20261220);
  for (const Schema& schema : schemas) {
    SCOPED_TRACE(schema.text);
    const auto plan = plan_of(schema.text, {}, true);
    ASSERT_NE(plan, nullptr);
    for (int round = 0; round < 30; ++round) {
      const std::vector<std::string> tokens = random_tokens(rng, kAlphabet, 30, 5, kLiteralTokens);
      const auto v = small_vocabulary(tokens);
      ASSERT_TRUE(v.has_value());
      for (const std::string_view position : schema.positions) {
        SCOPED_TRACE(testing::Message() << "round " << round << " at '" << position << "'");
        auto ours = session_of(plan);
        auto theirs = session_of(plan);
        ASSERT_TRUE(position.empty() || commit_text(ours, position));
        ASSERT_TRUE(position.empty() || commit_text(theirs, position));
        std::vector<std::uint8_t> out_ours;
        ASSERT_NO_FATAL_FAILURE(walks_agree(ours, theirs, *v, 1u << 20, true, out_ours));
        for (std::uint32_t id = 0; id < tokens.size(); ++id) {
          const std::string& t = tokens[id];
          if (t.size() > 1 && t.find_first_of("tfn") != std::string::npos &&
              mask_test::has_bit(out_ours, id)) {
            ++allowed;
          }
        }
      }
    }
  }
  // Tokens that run through a literal's letters are in some masks.
  EXPECT_GT(allowed, 2000u);
}

// Keys under unevaluatedProperties false whose scope is a finite set of names (through $ref,
// allOf, oneOf, if/then/else and a recursive $ref): at a character boundary of a key only the
// bytes that continue some name, the quote and the backslash are stepped, the rest skipped as
// refused. Names with characters of two, three and four bytes; keys already present, and keys cut
// inside a character or an escape (no look there). The mask, the
// units and the state stay those of the walk that steps every byte.
TEST(ExactWalkOracle, AgreesOnKeysOfFiniteUnevaluatedScopes) {
  static constexpr std::string_view kAlphabet =
      "abxy\"\\u0{}:,1 \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xC2";
  const Schema schemas[] = {
      {R"({"$defs":{"one":{"properties":{"a":true,"ab\u00e9":true}},"two":{"required":["x"],)"
       R"("properties":{"x":true,"\u20ac":true}}},"allOf":[{"$ref":"#/$defs/one"},)"
       R"({"properties":{"b":true}},{"oneOf":[{"$ref":"#/$defs/two"},{"required":["y"],)"
       R"("properties":{"y":true,"\ud83d\ude00y":true}}]}],"unevaluatedProperties":false})",
       {"{\"", "{\"a", "{\"ab", "{\"ab\xC3", "{\"ab\xC3\xA9", "{\"\\", "{\"\\u0", "{\"a\":1,\"",
        "{\"a\":1,\"b", "{\"\xE2\x82", "{\"\xF0\x9F\x98\x80", "{\"a\":1,\"x\":1,\""}},
      {R"({"properties":{"x":{"$ref":"#"},"\u00e9":true},"unevaluatedProperties":false})",
       {"{\"", "{\"x\":{\"", "{\"x\":{\"x\":{},\"", "{\"\xC3\xA9\":1,\"", "{\"x\":{\"\xC3"}},
      {R"({"if":{"properties":{"a":{"const":1}},"required":["a"]},"then":{"properties":)"
       R"({"b":true}},"else":{"properties":{"y":true}},"unevaluatedProperties":false})",
       {"{\"", "{\"a\":1,\"", "{\"a\":2,\"", "{\"a\":1,\"b\":1,\""}},
  };
  std::uint64_t allowed = 0;
  std::uint64_t seed = 20261219;
  for (const Schema& schema : schemas) {
    SCOPED_TRACE(schema.text);
    agree_on_random_vocabularies(
        schema, kAlphabet, seed++, 60, 5, [](unsigned char lead) { return lead != '"'; }, allowed,
        true);
  }
  // Tokens that go on inside a key are in some masks.
  EXPECT_GT(allowed, 500u);
}

// Under an allOf some of whose branches set no bytes worth stepping (a value of any content, a
// condition, a negation that reads a string), the bytes the others allow are the ones stepped:
// a conditional's constants (its branches an allOf of the condition and its consequence), an
// allOf of a constant string and any value, of a pattern string, a typeless maximum and a
// negation, of a closed object and one of any keys. Strings (an escape begun in one), keys and
// values after them; the mask, the units and the state stay those of the walk that steps every
// byte.
TEST(ExactWalkOracle, AgreesUnderAllOfsWhoseBranchesSetBytesApart) {
  static constexpr std::string_view kAlphabet = "abtehnlsy\"\\u0{}:,1 \xC3\xA9";
  const Schema schemas[] = {
      {R"({"if":true,"then":{"const":"then"},"else":{"const":"else"}})",
       {"\"", "\"th", "\"then", "\"then\""}},
      {R"({"then":{"const":"yes"},"else":{"const":"other"},"if":{"maxLength":4}})",
       {"\"", "\"y", "\"ye", "\"yes", "\"oth"}},
      {R"({"allOf":[{"const":"ab"},{}]})", {"\"", "\"a", "\"ab"}},
      {R"({"allOf":[{"pattern":"^[a-e]*$"},{"maxLength":3},{"not":{"const":"x"}}]})",
       {"\"", "\"ab", "\"abc", "\"a\\"}},
      {R"({"allOf":[{"properties":{"ab":true},"additionalProperties":false},{}]})",
       {"{", "{\"", "{\"a", "{\"ab", "{\"ab\":", "{\"ab\":1", "{\"ab\":\"x"}},
  };
  std::uint64_t allowed = 0;
  std::uint64_t seed = 20261221;
  for (const Schema& schema : schemas) {
    SCOPED_TRACE(schema.text);
    agree_on_random_vocabularies(
        schema, kAlphabet, seed++, 60, 5, [](unsigned char lead) { return lead != '"'; }, allowed,
        true);
  }
  // Tokens that go on inside a string or a key are in some masks.
  EXPECT_GT(allowed, 300u);
}

// Strings at their maximum, on top, as a property's value (with a pattern too) and as the key a
// propertyNames maximum reads (an object on top, or under the union of a typeless value): between
// characters every byte but the quote is skipped as refused. Below the maximum, inside a
// character and inside an escape the bytes are stepped as before. The mask, the units and the
// state stay those of the walk that steps every byte.
TEST(ExactWalkOracle, AgreesOnStringsAndKeysAtTheirMaximum) {
  static constexpr std::string_view kAlphabet = "abcxyz\"\\u0{}:,1 \xC3\xA9\xE2\x82\xAC";
  const Schema schemas[] = {
      {R"({"type":"object","propertyNames":{"maxLength":3}})",
       {"{\"", "{\"a", "{\"abc", "{\"ab\xC3\xA9", "{\"ab\xC3", "{\"a\\", "{\"abc\":1,\"ab",
        "{\"abc\":1,\"xyz"}},
      {R"({"propertyNames":{"maxLength":3}})",
       {"{\"", "{\"abc",
        "{\"\xE2\x82\xAC\xE2\x82\xAC"
        "1"}},
      {R"({"type":"string","maxLength":3})",
       {"\"", "\"ab", "\"abc", "\"\xC3\xA9\xC3\xA9\xC3\xA9", "\"ab\\u0"}},
      {R"({"properties":{"s":{"type":"string","maxLength":2,"pattern":"^[a-z]*$"}}})",
       {"{\"s\":\"a", "{\"s\":\"ab", "{\"t\":\"abcd"}},
  };
  std::uint64_t allowed = 0;
  std::uint64_t seed = 20261220;
  for (const Schema& schema : schemas) {
    SCOPED_TRACE(schema.text);
    agree_on_random_vocabularies(
        schema, kAlphabet, seed++, 60, 5, [](unsigned char lead) { return lead != '"'; }, allowed,
        true);
  }
  // Tokens that go on inside a string or a key are in some masks.
  EXPECT_GT(allowed, 500u);
}

// Strings not yet opened, on top of the branches of typeless values under conditionals,
// negations, contains and unevaluated scopes, of unions beside negations, and of string and
// enumeration items and values: before its quote a string takes whitespace and the quote alone,
// so the union of a typeless value's branches sets bytes worth stepping at its value starts
// (after whitespace, inside arrays and objects). The mask, the units and the state stay those of
// the walk that steps every byte.
TEST(ExactWalkOracle, AgreesOnStringsNotYetOpenedInTypelessValues) {
  static constexpr std::string_view kAlphabet = "abxtrufalsen01-\"{}[]:, \n\t\\";
  const Schema schemas[] = {
      {R"({"if":{"exclusiveMaximum":0},"then":{"minimum":-10},"else":{"multipleOf":2}})",
       {" ", "[", "[ ", "[1,", "[[", "{\"a\":", "{\"a\": ", "{\"a\":[\"x\","}},
      {R"({"if":{"contains":{"const":"a"}},"then":{"if":{"contains":{"const":"b"}},)"
       R"("then":{"if":{"contains":{"const":"c"}}}},"unevaluatedItems":false})",
       {" ", "[", "[\"a\",", "[[", "[{\"k\":", "[\"a\", "}},
      {R"({"prefixItems":[{"const":"foo"}],"if":{"prefixItems":[true,{"const":"bar"}]},)"
       R"("then":{"prefixItems":[true,true,{"const":"then"}]},)"
       R"("else":{"prefixItems":[true,true,true,{"const":"else"}]}})",
       {" ", "[", "[\"foo\",", "[\"foo\",\"bar\","}},
      {R"({"not":{"type":["integer","boolean"]}})", {" ", "[", "{\"a\":", "[\"x\","}},
      {R"({"type":"array","items":{"enum":["ab","x",1]}})", {"[", "[ ", "[1,"}},
      {R"({"type":"array","items":{"type":"string","maxLength":2}})", {"[", "[\"a\","}},
      {R"({"anyOf":[{"type":"string","pattern":"^a"},{"type":"array"},{"const":"x"}]})",
       {" ", "[", "[1,"}},
      // The string branch alone offers the quote: under an allOf beside a negation, and as a
      // conditional's branch.
      {R"({"anyOf":[{"type":"string","maxLength":3},{"type":"array"}],"not":{"const":"ab"}})",
       {" ", "[", "[\"a\","}},
      {R"({"if":{"type":"string","maxLength":3},"then":{"minLength":1},"else":{"type":"array"}})",
       {" ", "[", "[1,"}},
      {R"({"allOf":[{"enum":["ab","x"]},{"not":{"const":"x"}}]})", {" ", "\n"}},
      {R"({"allOf":[{"type":"string","maxLength":3},{"not":{"const":"ab"}}]})", {" ", "\n"}},
      {R"({"allOf":[{"enum":["ab","x",1]},{"not":{"const":"x"}}]})", {" ", "\n"}},
      {R"({"allOf":[{"enum":["ab","x"]},{"type":"string"}]})", {" ", "\n"}},
      {R"({"enum":["ab","x","ba",1]})", {" ", "\n", "\t "}},
  };
  std::uint64_t allowed = 0;
  std::uint64_t seed = 20261222;
  for (const Schema& schema : schemas) {
    SCOPED_TRACE(schema.text);
    agree_on_random_vocabularies(
        schema, kAlphabet, seed++, 60, 5, [](unsigned char lead) { return lead == '"'; }, allowed,
        true);
  }
  // Tokens that open a string are in some masks.
  EXPECT_GT(allowed, 300u);
}

// Values that end while a union's branches read them (an array, an object, a string under
// oneOf/allOf of object branches, with unevaluatedProperties, through $ref): a branch whose
// value is whole takes only whitespace, and the frame passes anything else to the frames below,
// which take only what may follow a value. The union's bytes worth stepping then are those of
// the branches still reading and what may follow a value; a byte past a whole value that some
// frame below takes (`,` `}` `]`, a key's colon) must be stepped. The mask, the units and the
// state stay those of the walk that steps every byte.
TEST(ExactWalkOracle, AgreesAfterValuesTheBranchesOfAUnionHaveRead) {
  static constexpr std::string_view kAlphabet = "abxy1\"{}[]:, \ntrue";
  const Schema schemas[] = {
      {kOneOfOfRefsUnderUnevaluated,
       {"{\"b\":", "{\"b\":[", "{\"b\":[]", "{\"b\":{}", "{\"a\":[[]", "{\"a\":[{}",
        "{\"xx\":\"y\"", "{\"b\":[] ", "{\"all\":{\"a\":[]"}},
      {R"({"$defs":{"one":{"properties":{"a":true}},"two":{"required":["x"],)"
       R"("properties":{"x":true}}},"allOf":[{"$ref":"#/$defs/one"},{"properties":{"b":true}},)"
       R"({"oneOf":[{"$ref":"#/$defs/two"},{"required":["y"],"properties":{"y":true}}]}],)"
       R"("unevaluatedProperties":false})",
       {"{\"a\":[]", "{\"x\":{}", "{\"a\":1,\"x\":[[]]", "{\"y\":\"b\""}},
      // Branches that read a key (propertyNames under a union) and items of arrays.
      {R"({"propertyNames":{"anyOf":[{"maxLength":1},{"const":"ab"}]}})",
       {"{\"", "{\"a\"", "{\"ab\"", "{\"a\":1,\"b\""}},
      {R"({"type":"array","items":{"anyOf":[{"type":"array"},{"type":"object"},)"
       R"({"type":"string"}]}})",
       {"[[]", "[{}", "[\"a\"", "[[],{}"}},
  };
  std::uint64_t allowed = 0;
  std::uint64_t seed = 20261223;
  for (const Schema& schema : schemas) {
    SCOPED_TRACE(schema.text);
    agree_on_random_vocabularies(
        schema, kAlphabet, seed++, 60, 5,
        [](unsigned char lead) { return lead == ',' || lead == '}' || lead == ']' || lead == ':'; },
        allowed, true);
  }
  // Tokens that go on past a whole value are in some masks.
  EXPECT_GT(allowed, 300u);
}

// Commits `text` a byte at a time (each byte's journal is its own, so a short journal still
// reaches the position); false where a limit or the schema refuses it.
bool commit_bytewise(StructuredSession& session, std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<std::uint8_t>(c);
    const auto r = commit_token_bytes(session, std::span(&byte, 1));
    if (!r || !*r) return false;
  }
  return true;
}

// Whitespace after a whole value, a comma or a closer that the branches of unions, a negation,
// an unevaluated scope or dependent schemas only count: below such a byte, from a state it left
// as it was but for counts and cursor marks (a nested state's own marks of its cursors too,
// where unions nest under an unevaluated scope or one another), a subtree of the same whitespace
// is taken whole without a step where the counts and the journals have room for its longest
// path. Random
// vocabularies rich in whitespace runs (each byte of the alphabet a token too), at the default
// limits and with the document cut to the position plus 0..6 bytes, the journal cut to 2..40
// entries, the work cut below what the walk needs and the scratch cut short: the mask, the
// error, the units, the stack and the state stay those of the walk that steps every byte.
TEST(ExactWalkOracle, AgreesOnWhitespaceRunsThatOnlyCountThemselves) {
  static constexpr std::string_view kAlphabet = "  \n\n\r\t,]}1\"a[{:";
  const Schema schemas[] = {
      {kOneOfOfRefsUnderUnevaluated,
       {"{\"b\":[]", "{\"b\":1", "{\"b\":[1,", "{\"b\":[1] ", "{\"xx\":\"y\"", "{\"b\":{}\n"}},
      // Inside a member's value, each union's branches nested under the unevaluated scope put
      // their own cursors back to marks.
      {kOneOfOfRefsUnderUnevaluated, {"{\"a\":[", "{\"a\":{", "{\"a\":[[]", "{\"b\":[{}"}},
      {R"({"$defs":{"one":{"properties":{"a":true}},"two":{"required":["x"],"properties":)"
       R"({"x":true}}},"allOf":[{"$ref":"#/$defs/one"},{"properties":{"b":true}},{"oneOf":[)"
       R"({"$ref":"#/$defs/two"},{"required":["y"],"properties":{"y":true}}]}],)"
       R"("unevaluatedProperties":false})",
       {"{\"a\":[", "{\"a\":1,\"x\":{", "{\"a\":[1,"}},
      // At the document's start, conditions nested in one another hear whitespace before a
      // value whose number has not begun (its frame's snapshot journalled, holding what it held).
      {R"({"if":{"contains":{"const":"a"}},"then":{"if":{"contains":{"const":"b"}},"then":)"
       R"({"if":{"contains":{"const":"c"}}}},"unevaluatedItems":false})",
       {"", "\n", "[", "[1,"}},
      {R"({"anyOf":[{"type":"number"},{"oneOf":[{"type":"integer"},{"type":"array","items":)"
       R"({"anyOf":[{"type":"number"},{"type":"null"}]}}]}]})",
       {"", " ", "[", "[1,"}},
      // A nested union's branch whose array an observer hears (uniqueItems) declines.
      {R"({"type":"array","items":{"oneOf":[{"type":"integer"},{"anyOf":[{"type":"array",)"
       R"("uniqueItems":true},{"type":"object"}]}]}})",
       {"[[", "[[1,", "[[1]"}},
      {R"({"type":"array","items":{"anyOf":[{"type":"integer"},{"type":"array","items":)"
       R"({"oneOf":[{"type":"integer"},{"type":"string"}]}}]}})",
       {"[1", "[[]", "[1,", "[[1] ", "[[1,\"a\"", "[ "}},
      {R"({"type":"array","items":{"not":{"type":"string"}}})", {"[1", "[[]", "[{},"}},
      {R"({"type":"object","properties":{"a":{"anyOf":[{"type":"integer"},{"type":"array"}]}},)"
       R"("unevaluatedProperties":false})",
       {"{\"a\":1", "{\"a\":[]", "{\"a\":[1,", "{\"a\":[[], "}},
      {R"({"properties":{"b":{"allOf":[{"type":"array"},{"maxItems":3}]}},)"
       R"("dependentSchemas":{"a":{"properties":{"b":{"type":"array"}}}}})",
       {"{\"a\":1", "{\"a\":1,\"b\":[1", "{\"a\":1,\"b\":[1]"}},
  };
  // Runs of one whitespace byte and of two in turn, alone and after a value, a comma or a
  // closer, longer than the limits' rooms; and every byte of the alphabet.
  std::vector<std::string> runs = {"\n\n",
                                   "\n\n\n",
                                   std::string(12, '\n'),
                                   "    ",
                                   std::string(9, ' '),
                                   ",\n\n\n",
                                   ",\n\n\n\n\n\n",
                                   "]\n\n\n\n",
                                   "}\n\n\n\n\n",
                                   "1\n\n\n\n",
                                   "\r\n\r\n",
                                   "\r\n\r\n\r\n",
                                   " ]\n\n\n",
                                   ", \n  \n",
                                   "1,\n\n\n\n"};
  for (const char c : kAlphabet) {
    if (std::find(runs.begin(), runs.end(), std::string(1, c)) == runs.end()) {
      runs.emplace_back(1, c);
    }
  }
  std::mt19937_64 rng(20261216);
  std::uniform_int_distribution<std::size_t> count(1, 40);
  std::uniform_int_distribution<std::size_t> length(1, 6);
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  // The runs and up to 40 random tokens of the alphabet.
  const auto random_vocabulary = [&] {
    std::vector<std::string> tokens = runs;
    for (std::size_t i = count(rng); i > 0; --i) {
      std::string t;
      for (std::size_t j = length(rng); j > 0; --j) t.push_back(kAlphabet[pick(rng)]);
      if (std::find(tokens.begin(), tokens.end(), t) == tokens.end()) tokens.push_back(t);
    }
    return small_vocabulary(tokens);
  };
  std::uint64_t compared = 0;
  std::uint64_t limited = 0;
  for (const Schema& schema : schemas) {
    // Limits: 0 the defaults, 1..20 the journal cut to 2..40 entries.
    for (int variant = 0; variant <= 20; ++variant) {
      StructuredLimits limits;
      if (variant != 0) limits.undo_entries = 2 * static_cast<std::uint64_t>(variant);
      const auto plan = plan_of(schema.text, limits, true);
      ASSERT_NE(plan, nullptr);
      for (const std::string_view position : schema.positions) {
        for (int round = 0; round < 4; ++round) {
          const auto v = random_vocabulary();
          ASSERT_TRUE(v.has_value());
          auto ours = session_of(plan);
          auto theirs = session_of(plan);
          if (!commit_bytewise(ours, position)) continue;
          ASSERT_TRUE(commit_bytewise(theirs, position));
          SCOPED_TRACE(testing::Message() << schema.text << " at '" << position << "', variant "
                                          << variant << ", round " << round);
          for (StructuredSession* session : {&ours, &theirs}) {
            auto out = mask_buffer(*v);
            std::uint64_t units = 0;
            (void)reference_walk(*session, *v->handle.canonical, *v->trie, out, 1u << 30, 1u << 20,
                                 units);
          }
          std::uint64_t needed = 0;
          {
            auto out = mask_buffer(*v);
            auto probe = session_of(plan);
            ASSERT_TRUE(commit_bytewise(probe, position));
            (void)exact_trie_walk(probe, *v->handle.canonical, *v->trie, out, 1u << 30, 1u << 20,
                                  needed);
          }
          std::uniform_int_distribution<std::uint64_t> work_pick(needed / 2, needed + 2);
          std::uniform_int_distribution<std::uint64_t> scratch_pick(40, 40 * 24);
          // A step that meets the journal's limit is stepped again once the capacity other probes
          // grew is given back, and that pass counts as work, which the walk that steps every
          // byte does not do: under a cut journal the units are not compared, nor is the work cut.
          const bool journal_cut = variant != 0;
          for (int trial = 0; trial < 3; ++trial) {
            if (journal_cut && trial == 1) continue;
            const std::uint64_t mask_work = trial == 1 ? work_pick(rng) : 1u << 30;
            const std::uint64_t scratch = trial == 2 ? scratch_pick(rng) : 1u << 20;
            auto out_ours = mask_buffer(*v);
            auto out_theirs = mask_buffer(*v);
            std::uint64_t work_ours = 0;
            std::uint64_t work_theirs = 0;
            const auto a = exact_trie_walk(ours, *v->handle.canonical, *v->trie, out_ours,
                                           mask_work, scratch, work_ours);
            const auto b = reference_walk(theirs, *v->handle.canonical, *v->trie, out_theirs,
                                          mask_work, scratch, work_theirs);
            ASSERT_EQ(describe(a), describe(b)) << "work " << mask_work << ", scratch " << scratch;
            ASSERT_EQ(out_ours, out_theirs) << "work " << mask_work << ", scratch " << scratch;
            if (!journal_cut) {
              ASSERT_EQ(work_ours, work_theirs);
            }
            ASSERT_EQ(ours.walk_stack.capacity(), theirs.walk_stack.capacity());
            ASSERT_EQ(test::state_digest(*ours.root), test::state_digest(*theirs.root));
            ++compared;
            limited += journal_cut ? 1 : 0;
          }
        }
      }
    }
    // The document cut past the position: a plan per room.
    for (const std::string_view position : schema.positions) {
      for (std::uint64_t room = 0; room <= 13; ++room) {
        StructuredLimits limits;
        limits.document_bytes = position.size() + room;
        const auto plan = plan_of(schema.text, limits, true);
        ASSERT_NE(plan, nullptr);
        for (int round = 0; round < 2; ++round) {
          const auto v = random_vocabulary();
          ASSERT_TRUE(v.has_value());
          auto ours = session_of(plan);
          auto theirs = session_of(plan);
          if (!commit_bytewise(ours, position)) continue;
          ASSERT_TRUE(commit_bytewise(theirs, position));
          SCOPED_TRACE(testing::Message() << schema.text << " at '" << position << "', room "
                                          << room << ", round " << round);
          std::vector<std::uint8_t> out_ours;
          ASSERT_NO_FATAL_FAILURE(walks_agree(ours, theirs, *v, 1u << 20, true, out_ours));
          ++compared;
          ++limited;
        }
      }
    }
  }
  EXPECT_GT(compared, 2'000u);
  EXPECT_GT(limited, 1'000u);
}

}  // namespace
}  // namespace velquarix

namespace velquarix {
namespace {

// Under nested unions and unevaluated scopes each byte examined steps a tree of nested states,
// and the bytes worth stepping are looked for at every node, whatever its edges. On o200k, at
// value starts, inside literals, containers and keys of such scopes, the exact walk and the walk
// that steps every byte give the same mask, units and state.
TEST(ExactWalkOracle, AgreesOnO200kUnderNestedUnevaluatedScopes) {
  VQ_O200K_BOUND_OR_SKIP(v);
  const Schema schemas[] = {
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema","$defs":{"one":{"oneOf":[)"
       R"({"$ref":"#/$defs/two"},{"required":["b"],"properties":{"b":true}},{"required":["xx"],)"
       R"("patternProperties":{"x":true}},{"required":["all"],"unevaluatedProperties":true}]},)"
       R"("two":{"oneOf":[{"required":["c"],"properties":{"c":true}},{"required":["d"],)"
       R"("properties":{"d":true}}]}},"oneOf":[{"$ref":"#/$defs/one"},{"required":["a"],)"
       R"("properties":{"a":true}}],"unevaluatedProperties":false})",
       {"{\"a\":tr", "{\"a\":[", "{\"xx\":1,\"foox\":", "{\"a\":[]", "{\"xx\":1,",
        "{\"a\":", "{\"b\":[1,"}},
      {R"({"$schema":"https://json-schema.org/draft/2019-09/schema","$defs":{"one":{)"
       R"("properties":{"a":true}},"two":{"required":["x"],"properties":{"x":true}}},"allOf":[)"
       R"({"$ref":"#/$defs/one"},{"properties":{"b":true}},{"oneOf":[{"$ref":"#/$defs/two"},)"
       R"({"required":["y"],"properties":{"y":true}}]}],"unevaluatedProperties":false})",
       {"{\"a\":1,\"x\":"}},
      // Conditions nested three deep: whitespace at the document's start and inside its array
      // reaches a number not begun deep in the tree.
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema","if":{"contains":)"
       R"({"const":"a"}},"then":{"if":{"contains":{"const":"b"}},"then":{"if":{"contains":)"
       R"({"const":"c"}}}},"unevaluatedItems":false})",
       {"", "[", "[1,"}},
      // Literals under frames that cost few units a byte: an unevaluated scope of a union, a
      // negation.
      {R"({"items":{"anyOf":[{"type":"boolean"},{"type":"null"}]},"unevaluatedItems":false})",
       {"[", "[true,", "[null, "}},
      {R"({"not":{"const":false}})", {"", "[", "{\"a\":"}},
  };
  for (const Schema& schema : schemas) {
    const auto plan = plan_of(schema.text);
    ASSERT_NE(plan, nullptr);
    for (const std::string_view position : schema.positions) {
      SCOPED_TRACE(testing::Message() << schema.text << " at '" << position << "'");
      auto ours = session_of(plan);
      auto theirs = session_of(plan);
      // The document's start is the session as made.
      ASSERT_TRUE(position.empty() || commit_text(ours, position));
      ASSERT_TRUE(position.empty() || commit_text(theirs, position));
      // Both sessions first take a walk that steps every byte, so that what a session keeps for
      // reuse once a value's first step was taken is held alike before the states are compared.
      std::vector<std::uint8_t> out_ours;
      EXPECT_NO_FATAL_FAILURE(walks_agree(ours, theirs, *v, 1u << 24, true, out_ours));
    }
  }
}

}  // namespace
}  // namespace velquarix
