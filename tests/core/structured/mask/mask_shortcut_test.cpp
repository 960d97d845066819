// The structured mask's shortcuts against the exact walk of the whole trie: every road must give
// the same mask. Positions come from the oracle corpus and extra string-heavy schemas, by greedy
// tokenisation of valid instances and by random token walks, over o200k and a small vocabulary.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/index/catalogue_row.hpp"
#include "core/index/slice.hpp"
#include "core/primitives/utf8.hpp"
#include "core/structured/mask/closing_walk.hpp"
#include "core/structured/mask/incremental_walk.hpp"
#include "core/structured/mask/known_live_states.hpp"
#include "core/structured/mask/lexical_context.hpp"
#include "core/structured/mask/plain_byte_ids.hpp"
#include "core/structured/mask/quoted_prefix_road.hpp"
#include "core/structured/mask/state_classes.hpp"
#include "core/structured/mask/trie_walk.hpp"
#include "core/structured/plan/mask_memo.hpp"
#include "core/structured/session/nested_state.hpp"
#include "tests/core/frontend/json_schema/suite_schemas.hpp"
#include "tests/core/structured/mask/mask_test_support.hpp"
#include "tests/core/structured/session/suite_session_support.hpp"
#include "tests/support/mask_shapes.hpp"
#include "tests/support/structured_schema_corpus.hpp"
#include "tests/support/trie_tokens.hpp"

namespace velquarix {
namespace {

using mask_test::has_bit;
using mask_test::mask_buffer;
using mask_test::takes_text;
using mask_test::trace_at;
using test_support::BoundVocabulary;

// String-heavy schemas the oracle corpus lacks, with a valid instance each.
struct ShortcutCase {
  std::string_view schema;
  std::string_view instance;
};

constexpr ShortcutCase kShortcutCases[] = {
    {R"({"type":"string"})", R"("hello world, with \"escapes\", \u00e9 and é")"},
    {R"({"type":"object","properties":{"a":{"type":"string"}}})", R"({"a":"plain text here"})"},
    {R"({"type":"object","properties":{"name":{"type":"string"},)"
     R"("city":{"type":"string","maxLength":40},"code":{"type":"string","pattern":"^[A-Z]+$"},)"
     R"("age":{"type":"integer","minimum":0,"maximum":150},)"
     R"("tags":{"type":"array","items":{"type":"string"}}},"required":["name"]})",
     R"({"name":"Ada Lovelace","city":"London","code":"ABC","age":36,"tags":["math","poetry"]})"},
    {R"({"type":"object"})", R"({"key one":"value","k2":{"n":[1,2,"x"]}})"},
    {R"({"type":"object","additionalProperties":{"type":"string"}})",
     R"({"some key":"some value","other":""})"},
    {R"({"$defs":{"s":{"type":"string","maxLength":5}},"type":"object",)"
     R"("properties":{"a":{"$ref":"#/$defs/s"},"b":{"$ref":"#/$defs/s"}}})",
     R"({"a":"xyz","b":"hello"})"},
    {R"({"type":"string","pattern":"^[a-z]*$"})", R"("letters")"},
    {R"({"type":"string","maxLength":40})", R"("a string of some forty characters or so")"},
    {R"({"type":"string","format":"email"})", R"("someone@example.com")"},
    {R"({"type":"array","items":{"type":"string"}})", R"(["one","two, three"])"},
    {R"({"anyOf":[{"type":"string","maxLength":3},{"type":"string","maxLength":10}]})",
     R"("abcdefgh")"},
    {R"({})", R"({"x":["any","json",{"y":"z"}]})"},
};

std::shared_ptr<const StructuredPlanHandle> quiet_plan(std::string_view schema,
                                                       const StructuredLimits& limits = {}) {
  auto lowered = compile_schema(schema, LoweringOptions{});
  if (!lowered) return nullptr;
  auto plan = detail::compile_structured_plan(lowered->ir, limits, detail::PlanBuildOptions{true});
  if (!plan || !new_structured_session(*plan)) return nullptr;  // frames not built yet
  return *plan;
}

struct RoadCounts {
  std::map<std::pair<MaskRoad, MaskShortcut::Kind>, std::uint64_t> counts;
  std::uint64_t positions = 0;
  [[nodiscard]] std::uint64_t of(MaskRoad road) const {
    std::uint64_t n = 0;
    for (const auto& [key, count] : counts) n += key.first == road ? count : 0;
    return n;
  }
};

// The mask by compute_structured_mask equals the exact walk of the whole trie, and the session
// reads as before. Returns the mask.
std::vector<std::uint8_t> check_position(StructuredSession& session, const BoundVocabulary& v,
                                         RoadCounts& roads, std::string_view where) {
  const Checkpoint before = take_checkpoint(*session.root);
  const auto frames = session.root->frames.size();
  auto out = mask_buffer(v);
  MaskTrace trace;
  auto r = detail::compute_structured_mask_traced(session, v.handle, v.trie.get(), out, &trace);
  EXPECT_TRUE(r.has_value()) << where << ": " << (r ? "" : fmt_structured_error(r.error()));
  auto reference = mask_buffer(v);
  std::uint64_t work = 0;
  // The reference walks with room to spare: a nested state's step weighs several units, and the
  // walk must finish wherever the mask under test did.
  auto e = exact_trie_walk(session, *v.handle.canonical, *v.trie, reference, 2'000'000'000,
                           1 << 20, work);
  EXPECT_TRUE(e.has_value()) << where;
  EXPECT_TRUE(out == reference) << where << " (road " << static_cast<int>(trace.road) << ")";
  if (out != reference) {
    static std::map<const ByteTrie*, std::vector<std::string>> texts_by_trie;
    auto& texts = texts_by_trie[v.trie.get()];
    if (texts.empty()) {
      texts = test_support::token_texts_of(*v.trie, v.handle.canonical->mask_width());
    }
    int shown = 0;
    for (std::uint32_t id = 0; id < texts.size() && shown < 12; ++id) {
      if (has_bit(out, id) != has_bit(reference, id)) {
        ADD_FAILURE() << "  token [" << texts[id] << "] shortcut " << has_bit(out, id) << " exact "
                      << has_bit(reference, id);
        ++shown;
      }
    }
  }
  EXPECT_EQ(take_checkpoint(*session.root), before) << where;
  EXPECT_EQ(session.root->frames.size(), frames) << where;
  ++roads.counts[{trace.road, trace.kind}];
  ++roads.positions;
  return out;
}

// A table row's position: the mask equal to the exact walk's (check_position), and each text of
// `bits` (by `texts`, the vocabulary's token texts) taken or refused as the row says.
void check_row_texts(StructuredSession& session, const BoundVocabulary& v,
                     const std::vector<std::string>& texts,
                     const std::vector<std::pair<const char*, bool>>& bits, RoadCounts& roads,
                     const std::string& where) {
  const auto mask = check_position(session, v, roads, where);
  for (const auto& [text, taken] : bits) {
    EXPECT_EQ(takes_text(mask, texts, text), taken) << where << " " << text;
  }
}

// Greedy instance walk: every position checked, and the instance's next token is in the mask.
void walk_instance(const std::shared_ptr<const StructuredPlanHandle>& plan,
                   const BoundVocabulary& v, std::string_view instance, RoadCounts& roads) {
  const auto ids = test_support::greedy_tokenize(*v.trie, instance);
  ASSERT_FALSE(ids.empty()) << instance;
  static std::map<const ByteTrie*, std::vector<std::string>> texts_by_trie;
  auto& texts = texts_by_trie[v.trie.get()];
  if (texts.empty())
    texts = test_support::token_texts_of(*v.trie, v.handle.canonical->mask_width());
  auto session = mask_test::session_of(plan);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::string where = std::string(instance) + " @token " + std::to_string(i);
    const auto mask = check_position(session, v, roads, where);
    EXPECT_TRUE(has_bit(mask, ids[i])) << where << " token " << texts[ids[i]];
    if (!mask_test::commit_text(session, texts[ids[i]])) break;
  }
}

// Random token walk: at each position a random allowed token, a third of the time one that holds
// a quote (so strings end and keys close).
void walk_random(const std::shared_ptr<const StructuredPlanHandle>& plan, const BoundVocabulary& v,
                 const std::vector<std::string>& texts, std::uint32_t seed, int steps,
                 RoadCounts& roads, std::string_view name) {
  std::mt19937 rng(seed);
  auto session = mask_test::session_of(plan);
  std::string document;
  for (int step = 0; step < steps; ++step) {
    const std::string where = std::string(name) + " seed " + std::to_string(seed) + " step " +
                              std::to_string(step) + " after [" + document + "]";
    const auto mask = check_position(session, v, roads, where);
    std::vector<std::uint32_t> allowed;
    std::vector<std::uint32_t> quoted;
    for (std::uint32_t id = 0; id < texts.size(); ++id) {
      if (!has_bit(mask, id)) continue;
      allowed.push_back(id);
      if (texts[id].find('"') != std::string::npos) quoted.push_back(id);
    }
    if (allowed.empty()) break;
    const auto& pool = !quoted.empty() && rng() % 3 == 0 ? quoted : allowed;
    const std::uint32_t id = pool[rng() % pool.size()];
    if (!mask_test::commit_text(session, texts[id])) break;
    document += texts[id];
  }
}

// Tokens of every class: plain, escaped (escapes, cut characters), closing, invalid.
const std::vector<std::string>& small_tokens() {
  static const std::vector<std::string> tokens = {
      "a",    "b",           "ab",
      "abc",  "hello world", " ",
      "\"",   "\",",         "\"}",
      "\":",  "{",           "}",
      "[",    "]",           ",",
      ":",    "1",           "12",
      "-",    "true",        "null",
      "\\n",  "\\u00e9",     "\xc3\xa9",
      "\xc3", "\xa9",        "\"a",
      "a\"",  "a\",\"",      "\x01",
      "\\",   "\"\"",        "0",
      "e",    "x\":\"",      "Z",
      "é\"}", "\\\"",        "abcdefghijklmnopqrstuvwxyz0123456789abcdefg",
      "@",    ".",           "\",\"",
  };
  return tokens;
}

// The tokens of a small vocabulary for a table's rows: `tokens`, and every text a row checks,
// each once.
template <class Case>
std::vector<std::string> with_row_texts(std::vector<std::string> tokens,
                                        const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    for (const auto& [text, taken] : c.bits) tokens.emplace_back(text);
  }
  std::sort(tokens.begin(), tokens.end());
  tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
  return tokens;
}

std::vector<std::string_view> all_schemas() {
  std::vector<std::string_view> out;
  for (const auto& c : test_support::kStructuredCorpus) out.push_back(c.schema);
  for (const auto& c : kShortcutCases) out.push_back(c.schema);
  return out;
}

void print_roads(const RoadCounts& roads, const char* what) {
  std::printf(
      "%s: %llu positions; exact %llu, incremental string %llu, lexical %llu, "
      "incremental plain %llu, number %llu, remembered %llu, quoted prefix %llu\n",
      what, static_cast<unsigned long long>(roads.positions),
      static_cast<unsigned long long>(roads.of(MaskRoad::Exact)),
      static_cast<unsigned long long>(roads.of(MaskRoad::IncrementalString)),
      static_cast<unsigned long long>(roads.of(MaskRoad::LexicalFast)),
      static_cast<unsigned long long>(roads.of(MaskRoad::IncrementalPlain)),
      static_cast<unsigned long long>(roads.of(MaskRoad::Number)),
      static_cast<unsigned long long>(roads.of(MaskRoad::Remembered)),
      static_cast<unsigned long long>(roads.of(MaskRoad::QuotedPrefix)));
}

TEST(MaskShortcutReference, SmallVocabularyRandomWalksEqualTheExactWalk) {
  auto v = test_support::small_vocabulary(small_tokens());
  ASSERT_TRUE(v.has_value());
  RoadCounts roads;
  for (const std::string_view schema : all_schemas()) {
    const auto plan = quiet_plan(schema);
    if (plan == nullptr) continue;
    for (std::uint32_t seed = 1; seed <= 6; ++seed) {
      walk_random(plan, *v, small_tokens(), seed, 30, roads, schema);
    }
  }
  print_roads(roads, "small vocabulary");
  EXPECT_GT(roads.of(MaskRoad::IncrementalString), 0u);
  EXPECT_GT(roads.of(MaskRoad::LexicalFast), 0u);
}

TEST(MaskShortcutReference, O200kInstancesAndRandomWalksEqualTheExactWalk) {
  VQ_O200K_BOUND_OR_SKIP(v);
  const auto texts = test_support::token_texts_of(*v->trie, v->handle.canonical->mask_width());
  // Every exact walk over o200k steps some 400,000 trie edges: the sanitized build, about a
  // hundred times slower, takes every eighth case and every sixteenth corpus schema, with shorter
  // random walks, enough for each road to run under it.
#ifdef __SANITIZE_ADDRESS__
  constexpr std::size_t kCaseStride = 8;
  constexpr std::size_t kCorpusStride = 16;
  constexpr int kCaseSteps = 2;
  constexpr int kCorpusSteps = 1;
#else
  constexpr std::size_t kCaseStride = 1;
  constexpr std::size_t kCorpusStride = 1;
  constexpr int kCaseSteps = 6;
  constexpr int kCorpusSteps = 4;
#endif
  RoadCounts roads;
  for (std::size_t i = 0; i < std::size(kShortcutCases); i += kCaseStride) {
    const auto& c = kShortcutCases[i];
    const auto plan = quiet_plan(c.schema);
    if (plan == nullptr) continue;  // a schema the session cannot serve
    walk_instance(plan, *v, c.instance, roads);
    walk_random(plan, *v, texts, 7, kCaseSteps, roads, c.schema);
  }
  for (std::size_t i = 0; i < std::size(test_support::kStructuredCorpus); i += kCorpusStride) {
    const auto& c = test_support::kStructuredCorpus[i];
    const auto plan = quiet_plan(c.schema);
    if (plan == nullptr) continue;
    walk_random(plan, *v, texts, 11, kCorpusSteps, roads, c.schema);
  }
  print_roads(roads, "o200k");
  EXPECT_GT(roads.of(MaskRoad::IncrementalString), 0u);
#ifndef __SANITIZE_ADDRESS__
  // The sampled walks of the sanitized build need not reach a key of an open object.
  EXPECT_GT(roads.of(MaskRoad::LexicalFast), 0u);
#endif
}

}  // namespace
}  // namespace velquarix

namespace velquarix {
namespace {

TEST(MaskShortcutStringBody, O200kMemberValueTakesPlainAndEscapedIdsAndTheClosingTokensItAccepts) {
  VQ_O200K_BOUND_OR_SKIP(v);
  const auto catalogue = get_or_build_structured_token_catalogue(v->handle);
  ASSERT_NE(catalogue, nullptr);
  const auto texts = test_support::token_texts_of(*v->trie, v->handle.canonical->mask_width());
  // The default plan (one automaton for the member's string) and the structural one (an object
  // frame with a string frame) both take the string-body road.
  for (const bool structural : {false, true}) {
    auto plan = mask_test::plan_of(R"({"type":"object","properties":{"a":{"type":"string"}}})", {},
                                   structural);
    ASSERT_NE(plan, nullptr);
    auto session = mask_test::session_of(plan);
    ASSERT_TRUE(mask_test::commit_text(session, R"({"a":")"));
    auto out = mask_buffer(*v);
    MaskTrace trace;
    ASSERT_TRUE(
        detail::compute_structured_mask_traced(session, v->handle, v->trie.get(), out, &trace));
    EXPECT_EQ(trace.road, MaskRoad::IncrementalString) << structural;
    EXPECT_EQ(trace.kind, MaskShortcut::Kind::StringBody) << structural;
    std::uint64_t wholesale = 0;
    std::vector<std::string> closing;
    for (std::uint32_t id = 0; id < texts.size(); ++id) {
      const bool plain_or_escaped =
          bit_is_set(catalogue->plain_ids, id) || bit_is_set(catalogue->escaped_ids, id);
      wholesale += plain_or_escaped ? 1 : 0;
      if (plain_or_escaped) {
        EXPECT_TRUE(has_bit(out, id)) << texts[id];
      } else if (has_bit(out, id)) {
        closing.push_back(texts[id]);
      }
    }
    EXPECT_EQ(wholesale, 195'375u);
    // Closing tokens the member value takes: content, the quote, then the member's or the
    // object's end.
    for (const std::string& t : closing) {
      if (t.find('\\') != std::string::npos) continue;
      const std::size_t q = t.find('"');
      ASSERT_NE(q, std::string::npos) << t;
      const std::string rest = t.substr(q + 1);
      EXPECT_TRUE(rest.empty() || rest[0] == ',' || rest[0] == '}' ||
                  std::isspace(static_cast<unsigned char>(rest[0])))
          << t;
    }
    EXPECT_NE(std::find(closing.begin(), closing.end(), "\","), closing.end());
    EXPECT_NE(std::find(closing.begin(), closing.end(), "\"}"), closing.end());
    EXPECT_EQ(std::find(closing.begin(), closing.end(), "\"]"), closing.end());
    MaskTrace again;
    ASSERT_TRUE(
        detail::compute_structured_mask_traced(session, v->handle, v->trie.get(), out, &again));
    // The second mask at one position finds its verdicts in the memo: no closure work.
    EXPECT_EQ(again.shortcut_work, 0u);
    EXPECT_LT(again.work, trace.work);
    std::printf("string body (structural %d): first %llu units, again %llu\n", structural,
                static_cast<unsigned long long>(trace.work),
                static_cast<unsigned long long>(again.work));
    RoadCounts roads;
    check_position(session, *v, roads, "member value");
  }
}

// A string with a maximum takes the string-body road while the room left holds the longest
// escaped token (the maximum then refuses no escaped token), and below that the incremental
// string road, which takes the escaped tokens whose started characters fit, without walking
// them or the invalid tokens; at the edge, under a minimum not yet met, and in a member of an
// object or an array item the mask equals the exact walk.
TEST(MaskShortcutStringBody, O200kBoundedStringIsAStringBodyWithRoomForEveryEscapedToken) {
  VQ_O200K_BOUND_OR_SKIP(v);
  const auto catalogue = get_or_build_structured_token_catalogue(v->handle);
  ASSERT_NE(catalogue, nullptr);
  const std::uint64_t e = catalogue->escaped_max_bytes;
  ASSERT_GT(e, 1u);
  struct Case {
    std::string schema;
    std::string prefix;     // up to the string's content
    std::uint64_t maximum;  // of the string
  };
  const std::string m = std::to_string(e + 1);
  const std::vector<Case> cases = {
      {R"({"type":"object","properties":{"a":{"type":"string","maxLength":)" + m + "}}}",
       R"({"a":")", e + 1},
      {R"({"type":"array","items":{"type":"string","minLength":3,"maxLength":)" + m + "}}",
       R"([")", e + 1},
      {R"({"type":"string","maxLength":)" + std::to_string(e - 1) + "}", "\"", e - 1},
  };
  for (const Case& c : cases) {
    auto plan = mask_test::plan_of(c.schema, {}, true);
    ASSERT_NE(plan, nullptr) << c.schema;
    auto session = mask_test::session_of(plan);
    ASSERT_TRUE(mask_test::commit_text(session, c.prefix)) << c.schema;
    RoadCounts roads;
    // Room e + 1, e and e - 1 (or e - 1, e - 2, e - 3): content of one character, then an escape
    // of one character, between the positions.
    for (int step = 0; step < 3; ++step) {
      auto out = mask_buffer(*v);
      MaskTrace trace;
      ASSERT_TRUE(
          detail::compute_structured_mask_traced(session, v->handle, v->trie.get(), out, &trace));
      const std::uint64_t room = c.maximum - static_cast<std::uint64_t>(step);
      const std::string where = c.schema + " room " + std::to_string(room);
      if (room >= e) {
        EXPECT_EQ(trace.road, MaskRoad::LexicalFast) << where;
        EXPECT_EQ(trace.kind, MaskShortcut::Kind::StringBody) << where;
      } else {
        // The escaped tokens counted, the invalid ones left out unwalked.
        EXPECT_EQ(trace.road, MaskRoad::IncrementalString) << where;
        EXPECT_EQ(trace.kind, MaskShortcut::Kind::StringBody) << where;
        EXPECT_TRUE(trace.escapes_counted) << where;
      }
      check_position(session, *v, roads, where);
      ASSERT_TRUE(mask_test::commit_text(session, step == 0 ? "x" : "\\n")) << where;
    }
  }
  std::printf("longest escaped token: %llu bytes\n", static_cast<unsigned long long>(e));
}

TEST(MaskShortcutStringBody, O200kLongPlainTokensAreTakenExactlyWhenTheirCharactersFit) {
  VQ_O200K_BOUND_OR_SKIP(v);
  const auto catalogue = get_or_build_structured_token_catalogue(v->handle);
  ASSERT_NE(catalogue, nullptr);
  const auto texts = test_support::token_texts_of(*v->trie, v->handle.canonical->mask_width());
  // Characters of a token's text: bytes that start a UTF-8 sequence.
  const auto chars_of = [](const std::string& text) {
    return static_cast<std::uint64_t>(std::count_if(text.begin(), text.end(), [](char c) {
      return (static_cast<std::uint8_t>(c) & 0xC0) != 0x80;
    }));
  };
  const std::uint64_t longest = catalogue->plain_max_chars;
  ASSERT_GT(longest, 40u);
  // Rooms around the 32 characters the slices cover, and up to the longest plain token, in a
  // member value and in an array item (which counts its items).
  for (const std::string_view container : {"member", "item"}) {
    const std::string maximum = std::to_string(longest - 1);
    const std::string schema =
        container == "member"
            ? R"({"type":"object","properties":{"a":{"type":"string","maxLength":)" + maximum + "}}}"
            : R"({"type":"array","items":{"type":"string","maxLength":)" + maximum + "}}";
    auto plan = mask_test::plan_of(schema, {}, true);
    ASSERT_NE(plan, nullptr) << schema;
    auto session = mask_test::session_of(plan);
    ASSERT_TRUE(mask_test::commit_text(session, container == "member" ? R"({"a":")" : R"([")"));
    RoadCounts roads;
    std::uint64_t room = longest - 1;
    for (const std::uint64_t target : {longest - 1, longest - 2, std::uint64_t{40},
                                       std::uint64_t{34}, std::uint64_t{33}}) {
      for (; room > target; --room) ASSERT_TRUE(mask_test::commit_text(session, "x"));
      const std::string where = schema + " room " + std::to_string(room);
      const auto mask = check_position(session, *v, roads, where);
      // The long plain tokens: those that fit are in, the others out.
      std::uint64_t fits = 0;
      std::uint64_t longer = 0;
      for (std::uint32_t id = 0; id < texts.size(); ++id) {
        const auto& plain = catalogue->plain_ids;
        if (id / 64 >= plain.size() || ((plain[id / 64] >> (id % 64)) & 1) == 0) continue;
        const std::uint64_t n = chars_of(texts[id]);
        if (n <= 32) continue;
        if (n <= room) {
          ++fits;
          EXPECT_TRUE(has_bit(mask, id)) << where << ": [" << texts[id] << "]";
        } else {
          ++longer;
          EXPECT_FALSE(has_bit(mask, id)) << where << ": [" << texts[id] << "]";
        }
      }
      if (room >= 34) {
        EXPECT_GT(fits, 0u) << where;
      }
      EXPECT_GT(longer, 0u) << where;
    }
    EXPECT_GT(roads.of(MaskRoad::LexicalFast), 0u) << schema;
  }
}

TEST(MaskShortcutMemo, InsertFillsItsCapacityThenReplacesInTurn) {
  MaskMemo memo;
  const auto key = [](std::uint32_t n) { return MaskMemoKey{Digest32{}, n, n, 0, 0}; };
  memo_insert(memo, key(1), 1, 47);  // below one entry: nothing stored, nothing allocated
  EXPECT_TRUE(memo.entries.empty());
  EXPECT_EQ(memo.capacity, 0u);
  EXPECT_EQ(memo_lookup(memo, key(1)), 2);
  memo_insert(memo, key(1), 1, 3 * 48 + 47);
  memo_insert(memo, key(2), 0, 3 * 48 + 47);
  memo_insert(memo, key(3), 1, 3 * 48 + 47);
  EXPECT_EQ(memo.capacity, 3u);
  EXPECT_EQ(memo_lookup(memo, key(2)), 0);
  memo_insert(memo, key(4), 0, 3 * 48 + 47);  // overwrites the first entry
  memo_insert(memo, key(5), 1, 3 * 48 + 47);  // then the second
  EXPECT_EQ(memo_lookup(memo, key(1)), 2);
  EXPECT_EQ(memo_lookup(memo, key(2)), 2);
  EXPECT_EQ(memo_lookup(memo, key(3)), 1);
  EXPECT_EQ(memo_lookup(memo, key(4)), 0);
  EXPECT_EQ(memo_lookup(memo, key(5)), 1);
  EXPECT_EQ(memo.entries.size(), 3u);
}

TEST(MaskShortcutMemo, AMemoBudgetBelowOneEntryLeavesMasksUnchanged) {
  VQ_O200K_BOUND_OR_SKIP(v);
  StructuredLimits small;
  small.mask_memo_bytes = 47;
  for (const ShortcutCase& c : {kShortcutCases[0], kShortcutCases[2], kShortcutCases[6]}) {
    const auto plan = quiet_plan(c.schema);
    const auto bare = quiet_plan(c.schema, small);
    ASSERT_NE(plan, nullptr);
    ASSERT_NE(bare, nullptr);
    auto with_memo = mask_test::session_of(plan);
    auto without = mask_test::session_of(bare);
    const auto texts = test_support::token_texts_of(*v->trie, v->handle.canonical->mask_width());
    for (const std::uint32_t id : test_support::greedy_tokenize(*v->trie, c.instance)) {
      EXPECT_EQ(mask_test::mask_of(with_memo, *v), mask_test::mask_of(without, *v)) << c.schema;
      EXPECT_TRUE(without.memo.entries.empty());
      ASSERT_TRUE(mask_test::commit_text(with_memo, texts[id]));
      ASSERT_TRUE(mask_test::commit_text(without, texts[id]));
    }
  }
}

// The automaton on top (a regular value's, or a string's pattern) after `prefix` of `schema`.
struct RegularAt {
  std::shared_ptr<const StructuredPlanHandle> plan;
  StructuredSession session;
  const ByteDfa* dfa = nullptr;
  std::uint32_t state = 0;
};

RegularAt regular_inside(std::string_view schema, std::string_view prefix) {
  RegularAt at{mask_test::plan_of(schema), {}};
  at.session = mask_test::session_of(at.plan);
  EXPECT_TRUE(mask_test::commit_text(at.session, prefix));
  const Frame& frame = at.session.root->frames.back();
  if (const auto* top = std::get_if<Frame::Regular>(&frame.value)) {
    at.dfa = &at.plan->plan->node(top->node).as<NodePlan::Regular>()->automaton;
    at.state = top->state;
  } else if (const auto* string = std::get_if<Frame::String>(&frame.value)) {
    const auto& pattern = at.plan->plan->node(string->node).as<NodePlan::String>()->pattern;
    if (pattern) at.dfa = &*pattern;
    at.state = string->pattern_state;
  }
  EXPECT_NE(at.dfa, nullptr) << schema << ": no automaton on top";
  return at;
}

TEST(MaskShortcutChecks, AnyStringAutomatonPassesTheClosureAndLettersFallToTheTrieWalk) {
  VQ_O200K_BOUND_OR_SKIP(v);
  const auto catalogue = get_or_build_structured_token_catalogue(v->handle);
  ASSERT_NE(catalogue, nullptr);
  // Any string body: settled by the automaton's states alone, no trie edge walked.
  const RegularAt any = regular_inside(R"({"type":"string"})", "\"");
  ASSERT_NE(any.dfa, nullptr);
  const LiveCheck closure =
      content_closure_live(*any.dfa, any.state, *catalogue, 50'000'000, 1 << 20);
  EXPECT_TRUE(closure.passes);
  std::uint64_t judged = 0;
  (void)judge_plain_row(*any.dfa, any.state, *catalogue, nullptr, kPlainJudgeWork, judged);
  EXPECT_EQ(closure.work, std::max(judged, kClosureJudgeUnits));
  EXPECT_TRUE(regular_closure_is_self(*any.dfa, any.state));
  EXPECT_TRUE(
      escape_check(*any.dfa, any.state, catalogue->invalid_trie, 50'000'000, 1 << 20).passes);
  // ASCII letters only: the closure cannot settle it, and the trie walk fails at the first plain
  // token holding another byte, long before the whole plain trie.
  const RegularAt letters = regular_inside(R"({"type":"string","pattern":"^[a-zA-Z]*$"})", "\"");
  ASSERT_NE(letters.dfa, nullptr);
  const LiveCheck narrow =
      content_closure_live(*letters.dfa, letters.state, *catalogue, 50'000'000, 1 << 20);
  EXPECT_FALSE(narrow.passes);
  EXPECT_GT(narrow.work, kClosureJudgeUnits);
  EXPECT_LT(narrow.work, 10'000u);
  const LiveCheck walked =
      trie_all_live(*letters.dfa, letters.state, catalogue->plain_trie, 50'000'000, 1 << 20);
  EXPECT_FALSE(walked.passes);
  EXPECT_FALSE(regular_closure_is_self(*letters.dfa, letters.state) &&
               !letters.dfa->step(letters.state, '1'));
  // A scratch limit of 511 bytes or less walks the trie instead of asking the judgment.
  const LiveCheck tiny = content_closure_live(*any.dfa, any.state, *catalogue, 50'000'000, 511);
  EXPECT_EQ(tiny.passes,
            trie_all_live(*any.dfa, any.state, catalogue->plain_trie, 50'000'000, 511).passes);
  // A budget used up answers "does not pass".
  EXPECT_FALSE(trie_all_live(*any.dfa, any.state, catalogue->plain_trie, 10, 1 << 20).passes);
}

// Whether every raw character brings `dfa` from `state` back to it, byte by byte through
// `ByteDfa::step`: the slow reference of `regular_closure_is_self`.
bool closure_is_self_by_steps(const ByteDfa& dfa, std::uint32_t state) {
  const auto step = [&](std::uint32_t s, unsigned b) {
    return dfa.step(s, static_cast<std::uint8_t>(b)).value_or(ByteDfa::kDead);
  };
  if (state == ByteDfa::kDead || state >= dfa.state_count()) return false;
  for (unsigned b = 0x20; b < 0x80; ++b) {
    if (b != '"' && b != '\\' && step(state, b) != state) return false;
  }
  // Every well-formed multi-byte character, by its code points' encodings.
  for (std::uint32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::uint8_t bytes[4];
    const std::size_t n = encode_utf8(cp, bytes);
    std::uint32_t s = state;
    for (std::size_t i = 0; i < n; ++i) {
      s = step(s, bytes[i]);
      if (s == ByteDfa::kDead) return false;
    }
    if (s != state) return false;
  }
  return true;
}

TEST(MaskShortcutChecks, ClosureIsSelfAgreesWithSteppingEveryCharacterInEveryState) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"type":"string"})", "\""},
      {R"({"type":"string","pattern":"^[a-zA-Z]*$"})", "\""},
      {R"({"type":"string","pattern":"^(é|[^é])*x?$"})", "\""},
      {R"({"type":"object","properties":{"a":{"type":"string"},"b":{"type":"integer"}}})",
       R"({"a":")"},
  };
  std::uint64_t selves = 0;
  for (const auto& [schema, prefix] : cases) {
    const RegularAt at = regular_inside(schema, prefix);
    ASSERT_NE(at.dfa, nullptr) << schema;
    for (std::uint32_t s = 0; s <= at.dfa->state_count(); ++s) {
      const bool self = regular_closure_is_self(*at.dfa, s);
      EXPECT_EQ(self, closure_is_self_by_steps(*at.dfa, s)) << schema << " state " << s;
      selves += self ? 1 : 0;
    }
  }
  EXPECT_GT(selves, 0u);
}

// The content check of a pattern no plain character kills (an unanchored one) is settled by a
// search over the automaton's states instead of the plain trie; wherever it answers, it answers
// as the trie walk does. Every state of patterns that die on some characters and of patterns
// that never die, on the small vocabulary, and the states along an instance on o200k, where
// the unanchored letter pattern passes in a small part of the trie walk's work.
TEST(MaskShortcutChecks, ContentCheckOfPatternsAgreesWithTheTrieWalkInEveryState) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"type":"string","pattern":"\\p{Letter}cole"})",
       "\"Les hivers de mon enfance "
       "étaient des saisons longues, l'école"},
      {R"({"type":"string","pattern":"\\wcole"})", "\"xcole, ycole"},
      {R"({"type":"string","pattern":"[a-z]cole"})", "\"xcole"},
      {R"({"type":"string","pattern":"^[a-z]+$"})", "\"abc"},
      {R"({"type":"string","pattern":"é"})", "\"aéb"},
      {R"({"type":"string","pattern":"^(é|[^é])*x?$"})", "\"aéx"},
      {R"({"type":"string","pattern":"[^\\u00e9]{2}"})", "\"ab"},
      {R"({"type":"string","pattern":"^[^é]*$"})", "\"ab"},
      {R"({"type":"string","pattern":"^[^😀]*$"})", "\"ab"},
  };
  const auto agree = [](const BoundVocabulary& v, const ByteDfa& dfa, std::uint32_t s,
                        std::string_view schema) {
    const auto catalogue = get_or_build_structured_token_catalogue(v.handle);
    EXPECT_NE(catalogue, nullptr);
    if (catalogue == nullptr) return false;
    const LiveCheck closure = content_closure_live(dfa, s, *catalogue, 50'000'000, 1 << 20);
    const LiveCheck walked = trie_all_live(dfa, s, catalogue->plain_trie, 50'000'000, 1 << 20);
    EXPECT_EQ(closure.passes, walked.passes) << schema << " state " << s;
    return closure.passes;
  };
  auto small = test_support::small_vocabulary(small_tokens());
  ASSERT_TRUE(small.has_value());
  std::uint64_t passing = 0;
  for (const auto& [schema, prefix] : cases) {
    const RegularAt at = regular_inside(schema, "\"");
    ASSERT_NE(at.dfa, nullptr) << schema;
    for (std::uint32_t s = 0; s <= at.dfa->state_count(); ++s) {
      passing += agree(*small, *at.dfa, s, schema) ? 1 : 0;
    }
  }
  EXPECT_GT(passing, 0u);
  VQ_O200K_BOUND_OR_SKIP(v);
  const auto catalogue = get_or_build_structured_token_catalogue(v->handle);
  ASSERT_NE(catalogue, nullptr);
  for (const auto& [schema, prefix] : cases) {
    const RegularAt start = regular_inside(schema, "\"");
    ASSERT_NE(start.dfa, nullptr) << schema;
    // The states the instance passes through, each once.
    std::vector<std::uint32_t> states;
    std::string text;
    for (const char c : prefix) {
      text += c;
      if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;
      const RegularAt at = regular_inside(schema, text);
      if (std::find(states.begin(), states.end(), at.state) == states.end()) {
        states.push_back(at.state);
      }
    }
    for (const std::uint32_t s : states) agree(*v, *start.dfa, s, schema);
  }
  const RegularAt letters = regular_inside(cases[0].first, "\"Les");
  ASSERT_NE(letters.dfa, nullptr);
  const LiveCheck closure =
      content_closure_live(*letters.dfa, letters.state, *catalogue, 50'000'000, 1 << 20);
  const LiveCheck walked =
      trie_all_live(*letters.dfa, letters.state, catalogue->plain_trie, 50'000'000, 1 << 20);
  EXPECT_TRUE(closure.passes);
  // The search, beside the catalogue-row judgment it follows (charged what it counts).
  std::uint64_t judged = 0;
  (void)judge_plain_row(*letters.dfa, letters.state, *catalogue, nullptr, kPlainJudgeWork, judged);
  EXPECT_LT(10 * (closure.work - std::max(judged, kClosureJudgeUnits)), walked.work);
}

// The content and key checks given the states earlier searches found live: a state found so
// passes at once, and a search stops at one, and each answer is the trie walk's (and the key
// check's without them). Every state of patterns with Unicode classes, of ones some characters
// kill, and of ones a cut character kills, visited in three orders so that states are met before
// and after the searches that find them, on the small vocabulary; along an instance on o200k.
TEST(MaskShortcutChecks, ClosureChecksWithStatesFoundLiveAgreeWithTheTrieWalk) {
  // With whether some state is served by what a search found (an unanchored pattern's).
  struct Case {
    std::string_view schema;
    std::string_view prefix;
    bool served;
  };
  const Case cases[] = {
      {R"({"type":"string","pattern":"\\p{Letter}cole"})", "\"Les hivers, l'école", true},
      {R"({"type":"string","pattern":"^\\p{Letter}+$"})", "\"Héé", false},
      {R"({"type":"string","pattern":"\\p{Lu}\\p{Ll}é"})", "\"aBcé", true},
      {R"({"type":"string","pattern":"^[^é]*$"})", "\"ab", false},
      {R"({"type":"string","pattern":"^(é|[^é])*x?$"})", "\"aéx", false},
      {R"({"type":"string","pattern":"^[a-z]*(é|😀)?$"})", "\"abé", false},
      {R"({"type":"string","pattern":"^🐲*$"})", "\"🐲", false},
  };
  const auto check_all = [](const BoundVocabulary& v, const ByteDfa& dfa,
                            const std::vector<std::uint32_t>& order, const Case& c) {
    const std::string_view schema = c.schema;
    const auto catalogue = get_or_build_structured_token_catalogue(v.handle);
    ASSERT_NE(catalogue, nullptr);
    std::vector<std::uint64_t> known((dfa.state_count() + 63) / 64, 0);
    std::uint64_t served = 0;
    const auto keep = [&](const KnownLiveStates& states, bool passes) {
      if (!passes || states.found.empty()) return;
      ASSERT_EQ(states.found.size(), known.size()) << schema;
      for (std::size_t i = 0; i < known.size(); ++i) known[i] |= states.found[i];
    };
    for (const std::uint32_t s : order) {
      const bool was_known = s < dfa.state_count() && ((known[s / 64] >> (s % 64)) & 1) != 0;
      const LiveCheck walked = trie_all_live(dfa, s, catalogue->plain_trie, 50'000'000, 1 << 20);
      KnownLiveStates content{&known, {}};
      const LiveCheck closure =
          content_closure_live(dfa, s, *catalogue, 50'000'000, 1 << 20, &content);
      EXPECT_EQ(closure.passes, walked.passes) << schema << " state " << s;
      if (was_known) {
        EXPECT_TRUE(closure.passes && closure.work == 1) << schema << " state " << s;
        ++served;
      }
      keep(content, closure.passes);
      const LiveCheck alone = key_closure_live(dfa, s, *catalogue, 50'000'000, 1 << 20);
      KnownLiveStates key{&known, {}};
      const LiveCheck keyed = key_closure_live(dfa, s, *catalogue, 50'000'000, 1 << 20, &key);
      EXPECT_EQ(keyed.passes, alone.passes) << schema << " key state " << s;
      keep(key, keyed.passes);
    }
    EXPECT_EQ(served > 0, c.served) << schema;
  };
  auto small = test_support::small_vocabulary(small_tokens());
  ASSERT_TRUE(small.has_value());
  for (const Case& c : cases) {
    const RegularAt at = regular_inside(c.schema, "\"");
    ASSERT_NE(at.dfa, nullptr) << c.schema;
    const std::uint32_t n = static_cast<std::uint32_t>(at.dfa->state_count());
    std::vector<std::uint32_t> up;
    std::vector<std::uint32_t> down;
    std::vector<std::uint32_t> strided;
    for (std::uint32_t s = 0; s <= n; ++s) {
      up.push_back(s);
      down.push_back(n - s);
      strided.push_back((s * 7919u) % (n + 1));
    }
    for (const auto* order : {&up, &down, &strided}) check_all(*small, *at.dfa, *order, c);
  }
  VQ_O200K_BOUND_OR_SKIP(v);
  for (const Case& c : {cases[0], cases[1]}) {
    const RegularAt start = regular_inside(c.schema, "\"");
    ASSERT_NE(start.dfa, nullptr) << c.schema;
    // The states the instance passes through, each once, a cut character's included.
    std::vector<std::uint32_t> states;
    std::string text;
    for (const char ch : c.prefix) {
      text += ch;
      const RegularAt at = regular_inside(c.schema, text);
      if (std::find(states.begin(), states.end(), at.state) == states.end()) {
        states.push_back(at.state);
      }
    }
    check_all(*v, *start.dfa, states, c);
  }
}

// A content check settled or left undecided by the catalogue-row judgment is charged the checks
// the judgment made (at least kClosureJudgeUnits), and with less budget than that it neither
// passes nor spends beyond the budget. A Unicode class's judgment builds tables for its many
// byte classes: far more than the least charge.
TEST(MaskShortcutChecks, ContentChecksAreChargedTheCatalogueJudgmentsChecks) {
  struct Case {
    std::string_view schema;
    std::string_view prefix;
    bool heavy;  // the judgment counts more than kClosureJudgeUnits
    bool passes;
  };
  // Judged: searched after the judgment, a character bound, every plain token (the check passes
  // on the judgment alone); told apart by the first look at the live classes.
  const Case cases[] = {
      {R"({"type":"string","pattern":"\\p{Letter}cole"})", "\"L", true, true},
      {R"({"type":"string","pattern":"^.{0,3}$"})", "\"a", true, false},
      {R"({"type":"string","pattern":"^.*$"})", "\"a", true, true},
      {R"({"type":"string","pattern":"^\\p{Letter}+$"})", "\"H", false, false},
      {R"({"type":"string","pattern":"^[a-z]*$"})", "\"", false, false},
  };
  auto small = test_support::small_vocabulary(small_tokens());
  ASSERT_TRUE(small.has_value());
  const auto catalogue = get_or_build_structured_token_catalogue(small->handle);
  ASSERT_NE(catalogue, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    const RegularAt at = regular_inside(c.schema, c.prefix);
    ASSERT_NE(at.dfa, nullptr);
    std::uint64_t judged = 0;
    (void)judge_plain_row(*at.dfa, at.state, *catalogue, nullptr, kPlainJudgeWork, judged);
    EXPECT_EQ(judged > kClosureJudgeUnits, c.heavy) << judged;
    const std::uint64_t charge = std::max(judged, kClosureJudgeUnits);
    const LiveCheck full = content_closure_live(*at.dfa, at.state, *catalogue, 50'000'000, 1 << 20);
    EXPECT_EQ(full.passes, c.passes);
    EXPECT_GE(full.work, charge);
    for (const std::uint64_t budget : {charge - 1, charge / 2}) {
      const LiveCheck tight = content_closure_live(*at.dfa, at.state, *catalogue, budget, 1 << 20);
      EXPECT_FALSE(tight.passes) << budget;
      EXPECT_LE(tight.work, budget);
    }
    // A pattern string whose plain tokens some die: the lexical road judges the state again for
    // a character bound, every mask (the verdict before it may be remembered), and is charged.
    if (c.heavy && !c.passes) {
      RoadCounts roads;
      for (int round = 0; round < 2; ++round) {
        RegularAt again = regular_inside(c.schema, c.prefix);
        const MaskTrace trace = mask_test::trace_at(again.session, *small);
        EXPECT_GE(trace.work, judged) << "round " << round;
        (void)check_position(again.session, *small, roads, c.prefix);
      }
    }
  }
}

TEST(MaskShortcutChecks, TwoBitsetCursorsDecline) {
  VQ_O200K_BOUND_OR_SKIP(v);
  const auto catalogue = get_or_build_structured_token_catalogue(v->handle);
  ASSERT_NE(catalogue, nullptr);
  // Lower-case letters only: the bitset holds the plain tokens of such letters.
  RegularAt at = regular_inside(R"({"type":"string","pattern":"^[a-z]*$"})", "\"");
  ASSERT_NE(at.dfa, nullptr);
  const Frame::Variant& top = at.session.root->frames.back().value;
  const auto node = std::holds_alternative<Frame::Regular>(top)
                        ? std::get<Frame::Regular>(top).node
                        : std::get<Frame::String>(top).node;
  const LexicalCursor bitset{kBitsetCursor, node, at.state};
  const LexicalCursor one[] = {bitset};
  const LexicalCursor two[] = {bitset, bitset};
  const StructuredLimits limits = at.session.root->limits;
  const MaskShortcut single = detail::settle_lexical_cursors(at.session, v->handle, *catalogue,
                                                             limits, one, false, MaskShortcut{});
  EXPECT_EQ(single.kind, MaskShortcut::Kind::Content);
  ASSERT_NE(single.filter, nullptr);
  // The filter holds exactly the plain tokens the automaton keeps live.
  std::vector<std::uint64_t> live(catalogue->plain_ids.size(), 0);
  std::uint64_t work = 0;
  ASSERT_TRUE(collect_live_tokens(*at.dfa, at.state, catalogue->plain_trie, live, work,
                                  50'000'000, 1 << 20));
  EXPECT_EQ(*single.filter, live);
  EXPECT_NE(*single.filter, catalogue->plain_ids);
  // That the bitset filters something is remembered as the failed verdict of every token live;
  // the bitset itself stays in the one-entry cache where the memo's bytes leave it room.
  EXPECT_EQ(memo_lookup(at.session.memo, MaskMemoKey{v->handle.fingerprint, node, at.state, 0, 0}),
            0);
  if (at.session.bitset_cache.kind == 0) {
    EXPECT_EQ(at.session.bitset_cache.words, single.filter);
  }
  const MaskShortcut twice = detail::settle_lexical_cursors(at.session, v->handle, *catalogue,
                                                            limits, two, false, MaskShortcut{});
  EXPECT_EQ(twice.kind, MaskShortcut::Kind::None);
  // A string body keeps every plain token live: its bitset would filter nothing, so none is made.
  RegularAt any = regular_inside(R"({"type":"string"})", "\"");
  ASSERT_NE(any.dfa, nullptr);
  const LexicalCursor any_bitset{
      kBitsetCursor, std::get<Frame::Regular>(any.session.root->frames.back().value).node,
      any.state};
  const LexicalCursor any_one[] = {any_bitset};
  const MaskShortcut unfiltered = detail::settle_lexical_cursors(
      any.session, v->handle, *catalogue, limits, any_one, false, MaskShortcut{});
  EXPECT_EQ(unfiltered.kind, MaskShortcut::Kind::Content);
  EXPECT_EQ(unfiltered.filter, nullptr);
}

TEST(MaskShortcutChecks, AStateAlreadyOpenIsBlockedAndCannotBeReserved) {
  auto plan = mask_test::plan_of(R"({"type":"string"})", {}, true);
  auto session = mask_test::session_of(plan);
  ASSERT_TRUE(mask_test::commit_text(session, "\""));
  SessionState& root = *session.root;
  std::vector<LexicalCursor> cursors;
  WalkCheck check;
  check.byte_budget_active = true;
  check.bytes_used = retained_bytes(root);
  check.byte_limit = root.limits.session_bytes;
  check.state_budget = 3;
  check.longest_token = 4;
  EXPECT_FALSE(incremental_walk_blocked(root, cursors, check));
  EXPECT_EQ(check.open_count, 0u);         // every exit takes the state off again
  check.open[check.open_count++] = &root;  // the same state reached a second time: a cycle
  EXPECT_TRUE(incremental_walk_blocked(root, cursors, check));
  const auto reserved = reserve_walk_capacity(root, check);
  ASSERT_FALSE(reserved.has_value());
  EXPECT_EQ(reserved.error().kind, LimitKind::ActiveValidators);
  EXPECT_EQ(reserved.error().observed, kNoCount);
  // An exhausted state budget blocks as well.
  WalkCheck spent;
  spent.longest_token = 4;
  EXPECT_TRUE(incremental_walk_blocked(root, cursors, spent));
  // A stale cursor handle blocks the cursor collection.
  WalkCheck fresh;
  fresh.state_budget = 3;
  const CursorRef stale[] = {CursorRef{7, 1}};
  EXPECT_TRUE(collect_cursor_contexts(root, stale, cursors, fresh));
}

TEST(MaskShortcutChecks, UndoNeedAndBudgetCheckPerFrameKind) {
  auto plan = mask_test::plan_of(R"({"type":"object"})", {}, true);
  auto session = mask_test::session_of(plan);
  ASSERT_TRUE(mask_test::commit_text(session, "{\"ke"));
  SessionState& root = *session.root;
  // An object frame reading a key: 2 undo entries a byte (3 with a key cursor).
  const auto [ok, need] = walk_undo_need(root, 10);
  EXPECT_TRUE(ok);
  EXPECT_EQ(need, root.undo.size() + 20);
  EXPECT_FALSE(walk_undo_need(root, UINT64_MAX).first);
  const LexicalContext key = classify_lexical_context(root);
  EXPECT_EQ(key.bound, 0u);
  EXPECT_EQ(key.automaton, nullptr);
  auto unsafe = exact_walk_budget_check(root, 10);
  ASSERT_TRUE(unsafe.has_value());
  EXPECT_FALSE(*unsafe);
  EXPECT_GE(root.undo.capacity(), root.undo.size() + 20);
  EXPECT_EQ(root.key_scratch.state, 1);  // the key's copy leased with room for the bytes
  drop_key_scratch_copies(root);
  EXPECT_EQ(root.key_scratch.state, 0);
  // A string body: 1 a byte.
  auto text = mask_test::session_of(mask_test::plan_of(R"({"type":"string"})", {}, true));
  ASSERT_TRUE(mask_test::commit_text(text, "\"ab"));
  EXPECT_EQ(walk_undo_need(*text.root, 10).second, text.root->undo.size() + 10);
}

TEST(MaskShortcutChecks, OneDocumentByteShortOfTheLongestTokenDeclines) {
  VQ_O200K_BOUND_OR_SKIP(v);
  const auto catalogue = get_or_build_structured_token_catalogue(v->handle);
  ASSERT_NE(catalogue, nullptr);
  const std::uint64_t longest =
      std::max({catalogue->plain_max_bytes, catalogue->escaped_max_bytes,
                catalogue->closing_max_bytes, catalogue->invalid_max_bytes});
  for (const std::uint64_t room : {longest - 1, longest + 8}) {
    StructuredLimits limits;
    limits.document_bytes = 1 + room;  // the opening quote, then `room` bytes
    auto plan = quiet_plan(R"({"type":"string"})", limits);
    ASSERT_NE(plan, nullptr);
    auto session = mask_test::session_of(plan);
    ASSERT_TRUE(mask_test::commit_text(session, "\""));
    RoadCounts roads;
    check_position(session, *v, roads, "document room " + std::to_string(room));
    if (room < longest) {
      EXPECT_EQ(roads.of(MaskRoad::IncrementalString), 0u) << room;
    } else {
      EXPECT_EQ(roads.of(MaskRoad::IncrementalString), 1u) << room;
    }
  }
}

// Sessions whose values are watched by side validators, with a valid instance each.
constexpr ShortcutCase kSideValidatorCases[] = {
    {R"({"anyOf":[{"type":"string","maxLength":3},{"type":"string","maxLength":10}]})",
     R"("abcdefgh")"},
    {R"({"allOf":[{"type":"string"},{"type":"string","maxLength":6}]})", R"("abcdef")"},
    {R"({"oneOf":[{"type":"string","maxLength":5},{"type":"integer"}]})", R"("hello")"},
    {R"({"oneOf":[{"type":"string","pattern":"^[a-z ]+$"},{"type":"string","maxLength":3}]})",
     R"("hello world")"},
    {R"({"not":{"type":"string","maxLength":2}})", R"("hello there")"},
    {R"({"type":"string","not":{"pattern":"^a"}})", R"("bcd efg")"},
    {R"({"type":"object","propertyNames":{"maxLength":4}})", R"({"ab":1,"abcd":"some text"})"},
    {R"({"type":"object","propertyNames":{"pattern":"^[a-z ]+$"}})",
     R"({"abc def":"value text"})"},
    {R"({"type":"object","dependentSchemas":{"a":{"properties":{"b":{"type":"string",)"
     R"("maxLength":3}}}}})",
     R"({"a":"long value","b":"xyz","c":"free text"})"},
    {R"({"type":"object","properties":{"a":{"type":"string"}},"unevaluatedProperties":false})",
     R"({"a":"text value"})"},
    {R"({"type":"object","properties":{"a":{"type":"integer"}},)"
     R"("unevaluatedProperties":{"type":"string","maxLength":5}})",
     R"({"a":1,"b":"hey"})"},
    {R"({"type":"array","prefixItems":[{"type":"string"}],)"
     R"("unevaluatedItems":{"type":"string","maxLength":3}})",
     R"(["long text here","abc"])"},
    {R"({"type":"array","items":{"type":"string"},"contains":{"type":"string",)"
     R"("pattern":"^x"},"minContains":2,"maxItems":3})",
     R"(["xa","b c","xc"])"},
    {R"({"type":"array","items":{"type":"string"},"contains":{"type":"string","maxLength":3},)"
     R"("maxItems":1})",
     R"(["abc"])"},
    {R"({"type":"array","items":{"type":"string"},"uniqueItems":true})", R"(["a b","c d"])"},
    {R"({"anyOf":[{"type":"object","properties":{"a":{"type":"string"}}},)"
     R"({"type":"object","properties":{"b":{"type":"string","maxLength":4}}}]})",
     R"({"a":"some text","b":"xy"})"},
    {R"({"allOf":[{"type":"object"},{"not":{"required":["x"]}}]})", R"({"y":"text here"})"},
    {R"({"type":"object","properties":{"s":{"anyOf":[{"type":"string","maxLength":2},)"
     R"({"type":"string","pattern":"^[a-z ]*$"}]}}})",
     R"({"s":"ab cd ef"})"},
};

// Schemas no instance satisfies, or whose walks matter more than any instance: random walks only.
constexpr std::string_view kSideValidatorWalks[] = {
    R"({"oneOf":[{"type":"string"},{"type":"string"}]})",
    R"({"oneOf":[{"type":"string","maxLength":4},{"type":"string","minLength":2}]})",
    R"({"not":{"type":"string"}})",
    R"({"type":"array","maxItems":2,"contains":{"type":"string","maxLength":2},"minContains":2})",
};

TEST(MaskShortcutSideValidators, SessionsWithSideValidatorsEqualTheExactWalk) {
  // The sanitized build walks one seed on the small vocabulary and every twelfth instance on
  // o200k, without random walks there.
#ifdef __SANITIZE_ADDRESS__
  constexpr std::uint32_t kSeeds = 1;
  constexpr std::size_t kStride = 12;
  constexpr int kSteps = 0;
#else
  constexpr std::uint32_t kSeeds = 6;
  constexpr std::size_t kStride = 1;
  constexpr int kSteps = 4;
#endif
  auto small = test_support::small_vocabulary(small_tokens());
  ASSERT_TRUE(small.has_value());
  RoadCounts small_roads;
  for (const ShortcutCase& c : kSideValidatorCases) {
    const auto plan = quiet_plan(c.schema);
    ASSERT_NE(plan, nullptr) << c.schema;
    for (std::uint32_t seed = 1; seed <= kSeeds; ++seed) {
      walk_random(plan, *small, small_tokens(), seed, 30, small_roads, c.schema);
    }
  }
  for (const std::string_view schema : kSideValidatorWalks) {
    const auto plan = quiet_plan(schema);
    ASSERT_NE(plan, nullptr) << schema;
    for (std::uint32_t seed = 1; seed <= kSeeds; ++seed) {
      walk_random(plan, *small, small_tokens(), seed, 30, small_roads, schema);
    }
  }
  print_roads(small_roads, "side validators, small vocabulary");
  EXPECT_GT(small_roads.of(MaskRoad::IncrementalString), 0u);
  VQ_O200K_BOUND_OR_SKIP(v);
  const auto texts = test_support::token_texts_of(*v->trie, v->handle.canonical->mask_width());
  RoadCounts roads;
  for (std::size_t i = 0; i < std::size(kSideValidatorCases); i += kStride) {
    const auto& c = kSideValidatorCases[i];
    const auto plan = quiet_plan(c.schema);
    ASSERT_NE(plan, nullptr) << c.schema;
    walk_instance(plan, *v, c.instance, roads);
    if (kSteps > 0) walk_random(plan, *v, texts, 5, kSteps, roads, c.schema);
  }
  print_roads(roads, "side validators, o200k");
  EXPECT_GT(roads.of(MaskRoad::IncrementalString), 0u);
}

TEST(MaskShortcutSideValidators, AnyOfOfDifferentlyBoundedStringsKeepsTheLongerBranchesTokens) {
  VQ_O200K_BOUND_OR_SKIP(v);
  const auto plan =
      quiet_plan(R"({"anyOf":[{"type":"string","maxLength":3},{"type":"string","maxLength":10}]})");
  ASSERT_NE(plan, nullptr);
  auto session = mask_test::session_of(plan);
  ASSERT_TRUE(mask_test::commit_text(session, "\""));
  const auto* top = std::get_if<Frame::Combinator>(&session.root->frames.back().value);
  ASSERT_NE(top, nullptr);
  EXPECT_TRUE(combinator_branches_exclusive(top->record));
  RoadCounts roads;
  const auto mask = check_position(session, *v, roads, "anyOf after the quote");
  // Five-character plain tokens: the maxLength 10 branch takes them.
  for (const std::string_view word : {"hello", "world", " test"}) {
    const auto ids = test_support::greedy_tokenize(*v->trie, word);
    ASSERT_EQ(ids.size(), 1u) << word;
    EXPECT_TRUE(has_bit(mask, ids[0])) << word;
  }
  // Once the short branch has died, the long one's bound is the token's: six characters are left.
  ASSERT_TRUE(mask_test::commit_text(session, "abcd"));
  RoadCounts after;
  const auto bounded = check_position(session, *v, after, "anyOf, one branch left");
  EXPECT_EQ(after.of(MaskRoad::Exact), 0u);
  for (const auto& [word, in] : {std::pair{"hello", true}, std::pair{" testing", false}}) {
    const auto ids = test_support::greedy_tokenize(*v->trie, word);
    ASSERT_EQ(ids.size(), 1u) << word;
    EXPECT_EQ(has_bit(bounded, ids[0]), in) << word;
  }
  // allOf keeps the tightest bound, anyOf or oneOf do not.
  CombinatorRecord record;
  for (const auto& [mode, exclusive] :
       {std::pair{0, false}, std::pair{1, true}, std::pair{2, true}}) {
    record.mode = static_cast<std::uint8_t>(mode);
    EXPECT_EQ(combinator_branches_exclusive(record), exclusive) << mode;
  }
}

// The open checks of a session after `prefix` of `schema`.
struct OpenSession {
  std::shared_ptr<const StructuredPlanHandle> plan;
  StructuredSession session;
};

OpenSession open_session(std::string_view schema, std::string_view prefix) {
  OpenSession at{quiet_plan(schema), {}};
  EXPECT_NE(at.plan, nullptr) << schema;
  if (at.plan == nullptr) return at;
  at.session = mask_test::session_of(at.plan);
  EXPECT_TRUE(mask_test::commit_text(at.session, prefix)) << schema << " " << prefix;
  return at;
}

WalkCheck fresh_check(const SessionState& root, std::uint64_t longest) {
  WalkCheck check;
  check.byte_budget_active = true;
  check.bytes_used = retained_bytes(root);
  check.byte_limit = root.limits.session_bytes;
  check.state_budget = 64;
  check.longest_token = longest;
  return check;
}

TEST(MaskShortcutSideValidators, UndoNeedPerCursorFrame) {
  constexpr std::uint64_t L = 10;
  // A negation whose negated cursor still runs: 2 undo entries a byte; once it has died, 1 a
  // byte and 1 more.
  OpenSession negation = open_session(R"({"not":{"type":"string","pattern":"^a"}})", "\"");
  SessionState& root = *negation.session.root;
  ASSERT_TRUE(std::holds_alternative<Frame::Negation>(root.frames.back().value));
  EXPECT_EQ(walk_undo_need(root, L), std::pair(true, root.undo.size() + 2 * L));
  ASSERT_TRUE(mask_test::commit_text(negation.session, "b"));
  ASSERT_NE(std::get<Frame::Negation>(root.frames.back().value).negated_dead, 0);
  EXPECT_EQ(walk_undo_need(root, L), std::pair(true, root.undo.size() + 1 + L));
  // A key read under a propertyNames automaton: 3 a byte (the key, its state, the key cursor).
  OpenSession names =
      open_session(R"({"type":"object","propertyNames":{"pattern":"^[a-z ]+$"}})", "{\"ab");
  SessionState& keyed = *names.session.root;
  const auto* object = std::get_if<Frame::Object>(&keyed.frames.back().value);
  ASSERT_NE(object, nullptr);
  ASSERT_NE(object->property_names_installed, 0u);
  EXPECT_EQ(walk_undo_need(keyed, L), std::pair(true, keyed.undo.size() + 3 * L));
  // An anyOf of two live branches: one a byte for each.
  OpenSession any = open_session(
      R"({"anyOf":[{"type":"string","maxLength":3},{"type":"string","maxLength":10}]})", "\"");
  EXPECT_EQ(walk_undo_need(*any.session.root, L),
            std::pair(true, any.session.root->undo.size() + 2 * L));
  // With the short branch dead: one a byte for the live one, and one for the dead one's entry.
  ASSERT_TRUE(mask_test::commit_text(any.session, "abcd"));
  EXPECT_EQ(walk_undo_need(*any.session.root, L),
            std::pair(true, any.session.root->undo.size() + 1 + L));
}

TEST(MaskShortcutSideValidators, ANestedCycleIsBlockedAndCannotBeReserved) {
  OpenSession any = open_session(
      R"({"anyOf":[{"type":"string","maxLength":3},{"type":"string","maxLength":10}]})", "\"ab");
  SessionState& root = *any.session.root;
  const auto& record = std::get<Frame::Combinator>(root.frames.back().value).record;
  SessionState* branch = nested_state_of(root.slab, record.branches[1]);
  ASSERT_NE(branch, nullptr);
  std::vector<LexicalCursor> cursors;
  WalkCheck check = fresh_check(root, 4);
  // Two live branches of anyOf: a token is taken when one of them takes it, so the bound is the
  // wider branch's (10 - 2).
  EXPECT_FALSE(incremental_walk_blocked(root, cursors, check));
  EXPECT_TRUE(check.char_bound_present);
  EXPECT_EQ(check.char_bound, 8u);
  ASSERT_TRUE(mask_test::commit_text(any.session, "cd"));
  check = fresh_check(root, 4);
  EXPECT_FALSE(incremental_walk_blocked(root, cursors, check));
  EXPECT_TRUE(check.char_bound_present);
  EXPECT_EQ(check.char_bound, 6u);
  EXPECT_EQ(check.open_count, 0u);
  // The branch's state already open: the walk meets it a second time, a cycle.
  check = fresh_check(root, 4);
  check.open[check.open_count++] = branch;
  EXPECT_TRUE(incremental_walk_blocked(root, cursors, check));
  const auto reserved = reserve_walk_capacity(root, check);
  ASSERT_FALSE(reserved.has_value());
  EXPECT_EQ(reserved.error().kind, LimitKind::ActiveValidators);
  EXPECT_EQ(reserved.error().observed, kNoCount);
  EXPECT_EQ(check.open_count, 1u);
  // Reserved without a cycle, the branch gets its budget and the undo room of its walk.
  check = fresh_check(root, 4);
  ASSERT_TRUE(reserve_walk_capacity(root, check).has_value());
  EXPECT_EQ(check.open_count, 0u);
  EXPECT_GE(branch->undo.capacity(), walk_undo_need(*branch, 4).second);
  EXPECT_GE(root.undo.capacity(), walk_undo_need(root, 4).second);
  // Too small a state budget for the branches blocks, and fails the reservation.
  check = fresh_check(root, 4);
  check.state_budget = 1;
  EXPECT_TRUE(incremental_walk_blocked(root, cursors, check));
  check.state_budget = 1;
  const auto starved = reserve_walk_capacity(root, check);
  ASSERT_FALSE(starved.has_value());
  EXPECT_EQ(starved.error().kind, LimitKind::ActiveValidators);
}

TEST(MaskShortcutSideValidators, AnAutomatonCursorHandleReadsAsOneLivenessRecord) {
  auto plan = mask_test::plan_of(R"({"type":"string"})", {}, true);
  auto session = mask_test::session_of(plan);
  ASSERT_TRUE(mask_test::commit_text(session, "\""));
  CursorSlab& slab = session.root->slab;
  slab.entries.push_back(CursorEntry{0, 0, 1});
  slab.generations.push_back(1);
  slab.epochs.push_back(0);
  std::vector<LexicalCursor> cursors;
  WalkCheck collect;
  collect.state_budget = 3;
  const CursorRef handle[] = {CursorRef{0, 1}};
  EXPECT_FALSE(collect_cursor_contexts(*session.root, handle, cursors, collect));
  ASSERT_EQ(cursors.size(), 1u);
  EXPECT_EQ(cursors[0].kind, kLivenessCursor);
  EXPECT_EQ(cursors[0].state, 1u);
  EXPECT_EQ(collect.state_budget, 2u);
  slab.entries.pop_back();
  slab.generations.pop_back();
  slab.epochs.pop_back();
}

// The conformance run's instances: valid instances of the JSON Schema Test Suite (2020-12) that
// the session takes whole, tokenised greedily on o200k, on the structural plan of their group's
// schema. Each position is reached by commits alone, once for the mask and once for the exact
// walk, so that the two roads start from one state (see the former fault below). Every exact walk
// over o200k costs tens of milliseconds: one instance in 20 is taken, one in 300 in the sanitized
// build.
TEST(MaskShortcutReference, SuiteInstancesOnO200kEqualTheExactWalk) {
  VQ_O200K_BOUND_OR_SKIP(v);
  VQ_SKIP_WITHOUT_SUITE_FIXTURE("draft2020-12");
  const auto documents = ast_test::suite_documents("draft2020-12");
  ASSERT_FALSE(documents.empty()) << "the JSON Schema Test Suite is absent";
#ifdef __SANITIZE_ADDRESS__
  std::size_t stride = 300;
#else
  std::size_t stride = 30;
#endif
  // VQ_MASK_SUITE_STRIDE=1 takes every instance (some ten minutes in the release build).
  if (const char* given = std::getenv("VQ_MASK_SUITE_STRIDE")) {
    stride = std::max<std::size_t>(1, std::strtoull(given, nullptr, 10));
  }
  const auto texts = test_support::token_texts_of(*v->trie, v->handle.canonical->mask_width());
  RoadCounts roads;
  std::size_t valid = 0;
  std::size_t walked = 0;
  for (const std::string& document : documents) {
    auto doc = parse_document(document, kUnlimitedAstBudget, kUnlimitedAstBudget);
    ASSERT_TRUE(doc.has_value());
    for (const AstNode group : doc->root.root().elements()) {
      const auto schema = find_member(group.members(), "schema");
      const auto tests = find_member(group.members(), "tests");
      if (!schema || !tests) continue;
      const auto text = ast_test::suite_schema_text(*schema, ast_test::kSuiteDrafts[4].dialect);
      if (!text) continue;
      std::shared_ptr<const StructuredPlanHandle> plan;
      for (const AstNode test : tests->elements()) {
        const auto data = find_member(test.members(), "data");
        const auto is_valid = find_member(test.members(), "valid");
        if (!data || !is_valid || !is_valid->bool_value()) continue;
        if (valid++ % stride != 0) continue;
        if (plan == nullptr) plan = quiet_plan(*text);
        if (plan == nullptr) break;  // a schema the structured sessions do not serve
        std::string instance;
        ASSERT_TRUE(write_canonical_json(*data, instance).has_value());
        const auto whole = test_support::commit_in_tokens(plan, instance, 0);
        if (!whole || !*whole) continue;
        const auto ids = test_support::greedy_tokenize(*v->trie, instance);
        for (std::size_t i = 0; i < ids.size(); ++i) {
          const auto at = [&] {
            auto session = mask_test::session_of(plan);
            for (std::size_t k = 0; k < i; ++k) {
              EXPECT_TRUE(mask_test::commit_text(session, texts[ids[k]]));
            }
            return session;
          };
          const std::string where = *text + "\n  " + instance + " @token " + std::to_string(i);
          auto shortcut = at();
          auto out = mask_buffer(*v);
          MaskTrace trace;
          const auto computed = detail::compute_structured_mask_traced(
              shortcut, v->handle, v->trie.get(), out, &trace);
          ASSERT_TRUE(computed.has_value()) << where;
          auto exact = at();
          auto reference = mask_buffer(*v);
          std::uint64_t work = 0;
          ASSERT_TRUE(exact_trie_walk(exact, *v->handle.canonical, *v->trie, reference, 50'000'000,
                                      1 << 20, work))
              << where;
          EXPECT_TRUE(out == reference)
              << where << " (road " << static_cast<int>(trace.road) << ")";
          EXPECT_TRUE(has_bit(out, ids[i])) << where << " token " << texts[ids[i]];
          ++roads.counts[{trace.road, trace.kind}];
          ++roads.positions;
        }
        ++walked;
      }
    }
  }
  std::printf("suite: %zu valid instances, %zu walked\n", valid, walked);
  print_roads(roads, "suite instances, o200k");
  EXPECT_GT(walked * stride, 500u);
#ifndef __SANITIZE_ADDRESS__
  EXPECT_GT(roads.of(MaskRoad::IncrementalString), 0u);
#endif
}

// Under unevaluatedProperties, an exact walk inside one key and another inside a later key leave
// the value cursor's any-value object as it was: the ':' after that later key is taken, as a
// session without the walks takes it (once, the walks emptied the first key).
TEST(MaskShortcutSideValidators, WalksInTwoKeysLeaveTheLaterKeyWhole) {
  // Two o200k tokens are enough: one closes the key and opens the next, the other grows the key
  // first and closes it later, in this order in the trie.
  auto v = test_support::small_vocabulary({R"(":"",")", R"(','".)", "\"", "a", ":"});
  ASSERT_TRUE(v.has_value());
  const auto plan = quiet_plan(R"({"type":"object","properties":{"a":{"type":"integer"}},)"
                               R"("unevaluatedProperties":{"type":"string","maxLength":5}})");
  ASSERT_NE(plan, nullptr);
  auto session = mask_test::session_of(plan);
  const auto walk = [&] {
    auto out = mask_buffer(*v);
    std::uint64_t work = 0;
    ASSERT_TRUE(exact_trie_walk(session, *v->handle.canonical, *v->trie, out, 50'000'000, 1 << 20,
                                work));
  };
  ASSERT_TRUE(mask_test::commit_text(session, R"({"a":1,"b)"));
  walk();
  ASSERT_TRUE(mask_test::commit_text(session, R"(":"hey","c)"));
  walk();
  EXPECT_TRUE(mask_test::commit_text(session, R"(":)"));
}

TEST(MaskShortcutThreads, FirstUsesOfOneVocabularyBuildOneCatalogueAndAgree) {
  // A fresh vocabulary, so its catalogue is built by the racing threads' first masks.
  auto v = test_support::small_vocabulary(small_tokens());
  ASSERT_TRUE(v.has_value());
  const auto plan = mask_test::plan_of(R"({"type":"object","properties":{"a":{"type":"string"}}})");
  ASSERT_NE(plan, nullptr);
  constexpr int kThreads = 8;
  std::vector<std::vector<std::uint8_t>> masks(kThreads);
  std::vector<const StructuredTokenCatalogue*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto session = new_structured_session(plan);
      if (!session) return;
      const std::string_view text = R"({"a":")";
      auto taken = commit_token_bytes(
          *session, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      if (!taken || !*taken) return;
      masks[t] = mask_buffer(*v);
      if (!compute_structured_mask(*session, v->handle, v->trie.get(), masks[t])) masks[t].clear();
      seen[t] = get_or_build_structured_token_catalogue(v->handle).get();
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_NE(seen[0], nullptr);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(seen[t], seen[0]) << t;
    EXPECT_FALSE(masks[t].empty()) << t;
    EXPECT_EQ(masks[t], masks[0]) << t;
  }
}

}  // namespace
}  // namespace velquarix

namespace velquarix {
namespace {

// Closing tokens whose contents fall in different classes after their quote: keys that name a
// property or not, that repeat a key or not, that a pattern matches or not; suffixes that open a
// value of either kind, and suffixes with a later key that may repeat the one just closed.
const std::vector<std::string>& closing_tokens() {
  static const std::vector<std::string> tokens = {
      "{",         "}",          "\"",         ":",          ",",           "1",
      "a",         "b",          "(",          "ab",         "x",           " ",
      "a\"",       "b\"",        "(\"",        "a(\"",       "a\":",        "a\":\"",
      "a\":1",     "(\":\"",     "(\":1",      "\":\"",      "\":1",        "\":1,\"a\"",
      "\":1,\"b\":", "b\":1,\"a\":", "a\":1}",  " \"",        "\"x",         "\xc3\xa9\"",
      "\\n\"",     "\\n\":1",    "\\\"\"",     "ab\"",       "ab\":\"",     "\",\"ab\":",
      "\"]",       "\",",        "\",\"",      "\"}",        "(\",",        "(\"]",
      "a\"]",      "b\",\"",     "[",          "]",          "\"a",         "\"(",
      "(\":",
  };
  return tokens;
}

struct ClosingCase {
  std::string_view schema;
  std::vector<std::string_view> prefixes;  // positions to check, each from a fresh session
};

const std::vector<ClosingCase>& closing_cases() {
  static const std::vector<ClosingCase> cases = {
      // Known names, patterns and additionalProperties: classes by pattern set.
      {R"({"type":"object","properties":{"a":{"type":"integer"},"b(":{"type":"string"}},)"
       R"("patternProperties":{"\\($":{"type":"integer"}},)"
       R"("additionalProperties":{"type":"string"}})",
       {R"({")", R"({"b)", R"({"a":1,")", R"({"a(":1,")", R"({"a":1,"a)", R"({"x":"1","b)"}},
      // Open objects: any other key, duplicates refused at their quote.
      {R"({"type":"object","properties":{"a":{"type":"integer"}}})",
       {R"({")", R"({"ab":1,")", R"({"ab":1,"a)", R"({"a(":1,"a)", R"({"a":1,")"}},
      {R"({"type":"object","additionalProperties":{"type":"string"}})",
       {R"({")", R"({"b":"1","a)", R"({"x":"1",")"}},
      {R"({"type":"object"})", {R"({")", R"({"a":1,")"}},
      // A closed object: a key must match a pattern or name a property.
      {R"({"type":"object","properties":{"a":{"type":"integer"}},)"
       R"("patternProperties":{"\\($":{"type":"string"}},"additionalProperties":false})",
       {R"({")", R"({"a)", R"({"a":1,")"}},
      // Validators that read the key's name: no class is shared.
      {R"({"type":"object","propertyNames":{"maxLength":2}})", {R"({")", R"({"a)"}},
      {R"({"type":"object","dependentRequired":{"a":["b"]}})", {R"({")", R"({"b":1,")"}},
      {R"({"type":"object","dependentSchemas":{"a":{"required":["x"]}}})", {R"({")"}},
      // String values: patterns, bounds, items of arrays, uniqueItems.
      {R"({"type":"array","items":{"type":"string","pattern":"^[a-z(]*$"}})",
       {R"([")", R"(["a)", R"(["a","b)"}},
      {R"({"type":"array","items":{"type":"string"},"uniqueItems":true})",
       {R"([")", R"(["a","a)"}},
      {R"({"type":"array","items":{"type":"string","maxLength":4},"maxItems":2})",
       {R"([")", R"(["ab)", R"(["a","b)"}},
      {R"({"type":"array","prefixItems":[{"type":"string"},{"type":"integer"}],)"
       R"("items":false})",
       {R"([")", R"(["a)"}},
      {R"({"type":"array","items":{"type":"string"},"contains":{"const":"a("}})",
       {R"([")", R"(["a)"}},
      {R"({"type":"object","properties":{"s":{"type":"string","pattern":"^a"},)"
       R"("t":{"type":"string","minLength":2,"maxLength":3}}})",
       {R"({"s":")", R"({"s":"a)", R"({"t":"a)", R"({"t":"ab)"}},
      {R"({"type":"array","items":{"enum":["a(","ab","b"]}})", {R"([")", R"(["a)"}},
  };
  return cases;
}

// Keys under unions of objects, on the small closing vocabulary.
const std::vector<ClosingCase>& union_key_cases() {
  static const std::vector<ClosingCase> cases = {
      // A name of one branch, a pattern of one branch and a key one branch has read are classes
      // of their own; the rest share one.
      {R"({"anyOf":[{"type":"object","properties":{"a":{"type":"integer"}}},)"
       R"({"type":"object","properties":{"b":{"type":"string"}}}]})",
       {R"({")", R"({"a)", R"({"ab":1,"a)", R"({"a":1,")", R"({"b":"x","a)"}},
      {R"({"oneOf":[{"type":"object","patternProperties":{"\\($":{"type":"integer"}},)"
       R"("additionalProperties":{"type":"string"}},)"
       R"({"type":"object","properties":{"a":{"type":"string"}},"required":["a"],)"
       R"("additionalProperties":{"type":"string"}}]})",
       {R"({")", R"({"a)", R"({"x":"1","a)", R"({"a(":1,"a)"}},
      // One closed branch: the union is not classed off the key's bytes.
      {R"({"anyOf":[{"type":"object","properties":{"a":{"type":"integer"}},)"
       R"("additionalProperties":false},{"type":"object","properties":{"b":{"const":"x"}}}]})",
       {R"({")", R"({"a)"}},
      // A branch whose keys a validator reads.
      {R"({"anyOf":[{"type":"object","propertyNames":{"maxLength":1}},)"
       R"({"type":"object","properties":{"ab":{"type":"integer"}}}]})",
       {R"({")", R"({"a)"}},
      // Combinators inside the branches: names, patterns and keys read in the inner objects are
      // classes of their own too.
      {R"({"type":"object","oneOf":[{"properties":{"a":{"type":"integer"}},"required":["a"]},)"
       R"({"properties":{"b":{"type":"string"}},"required":["b"]}]})",
       {R"({")", R"({"a)", R"({"x":1,")", R"({"a":1,"b)", R"({"ab":1,"a)"}},
      {R"({"allOf":[{"type":"object"},{"anyOf":[{"oneOf":[{"properties":{"a":{"type":"integer"}}},)"
       R"({"patternProperties":{"\\($":{"type":"string"}}}]},)"
       R"({"properties":{"b":{"const":"x"}}}]}]})",
       {R"({")", R"({"a)", R"({"x":1,")", R"({"a(":"x","a)"}},
      // A negation and an unevaluated frame over the union: their objects of any content refuse a
      // repeated key only at the colon.
      {R"({"properties":{"b":{"type":"integer"}},"not":{"required":["a"],)"
       R"("properties":{"a(":{"type":"string"}}}})",
       {R"({")", R"({"a)", R"({"b":1,")", R"({"x":1,"x)", R"({"x":1,"b":2,")"}},
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema","$defs":{"one":{"oneOf":[)"
       R"({"$ref":"#/$defs/two"},{"required":["b"],"properties":{"b":true}},)"
       R"({"required":["ab"],"patternProperties":{"\\($":true}},)"
       R"({"required":["x"],"unevaluatedProperties":true}]},"two":{"oneOf":[)"
       R"({"required":["a("],"properties":{"a(":true}},{"required":["(("],"properties":)"
       R"({"((":true}}]}},"oneOf":[{"$ref":"#/$defs/one"},{"required":["a"],"properties":)"
       R"({"a":true}}],"unevaluatedProperties":false})",
       {R"({")", R"({"a)", R"({"x":1,")", R"({"x":1,"a)", R"({"x":1,"ab":1,"a)"}},
  };
  return cases;
}

TEST(MaskShortcutClosing, ClassesOfContentsShareTheirSuffixesAndEqualTheExactWalk) {
  auto v = test_support::small_vocabulary(closing_tokens());
  ASSERT_TRUE(v.has_value());
  RoadCounts roads;
  for (const bool structural : {true, false}) {
    for (const ClosingCase& c : closing_cases()) {
      const auto plan = mask_test::plan_of(c.schema, {}, structural);
      ASSERT_NE(plan, nullptr) << c.schema;
      for (const std::string_view prefix : c.prefixes) {
        auto session = mask_test::session_of(plan);
        ASSERT_TRUE(mask_test::commit_text(session, prefix)) << c.schema << " " << prefix;
        // Twice: the second mask at the position reads the memo and the cached table.
        check_position(session, *v, roads, std::string(c.schema) + " after " + std::string(prefix));
        check_position(session, *v, roads, std::string(c.schema) + " again " + std::string(prefix));
      }
      for (std::uint32_t seed = 1; seed <= 8; ++seed) {
        walk_random(plan, *v, closing_tokens(), seed, 16, roads, c.schema);
      }
    }
  }
  print_roads(roads, "closing classes");
  EXPECT_GT(roads.of(MaskRoad::IncrementalString), 0u);
}

TEST(MaskShortcutClosing, KeysRepeatedOrNamedAreTakenExactlyWhenAllowed) {
  auto v = test_support::small_vocabulary(closing_tokens());
  ASSERT_TRUE(v.has_value());
  const auto& tokens = closing_tokens();
  const auto id = [&](std::string_view text) {
    const auto at = std::find(tokens.begin(), tokens.end(), text);
    EXPECT_NE(at, tokens.end()) << text;
    return static_cast<std::uint32_t>(at - tokens.begin());
  };
  struct Expect {
    std::string_view schema;
    std::string_view prefix;
    std::vector<std::string_view> in;
    std::vector<std::string_view> out;
  };
  const Expect expects[] = {
      // "ab" is taken already: its quote is refused, with or without a suffix; "a(" is new.
      {R"({"type":"object","properties":{"a":{"type":"integer"}}})",
       R"({"ab":1,"a)",
       {"(\"", "(\":\"", "(\":1", "\"", "\":1"},
       {"b\"", "b\":1,\"a\":"}},
      // "a" names an integer property: a string value is refused, a number taken; after it a
      // later key "a" repeats it, a later "b" does not.
      {R"({"type":"object","properties":{"a":{"type":"integer"}}})",
       R"({")",
       {"a\":", "a\":1", "a\":1}", "b\":1,\"a\":"},
       {"a\":\""}},
      {R"({"type":"object","properties":{"a":{"type":"integer"}}})",
       R"({"a)",
       {"\":1", "\":1,\"b\":"},
       {"\":1,\"a\"", "\":\""}},
      // A key matching the pattern takes an integer, another one a string.
      {R"({"type":"object","patternProperties":{"\\($":{"type":"integer"}},)"
       R"("additionalProperties":{"type":"string"}})",
       R"({"a)",
       {"(\":1", "\":\"", "(\":"},
       {"(\":\"", "\":1"}},
      // Suffixes with a later key refused before it (a comma after the key, a number where a
      // string must follow), alone and under a union of objects.
      {R"({"type":"object","additionalProperties":{"type":"string"}})",
       R"({"x)",
       {"\"", "\":\""},
       {"\",\"ab\":", "\":1", "\":1,\"a\"", "\":1,\"b\":"}},
      {R"({"anyOf":[{"type":"object","additionalProperties":{"type":"string"}},)"
       R"({"type":"object","properties":{"b":{"type":"integer"}},)"
       R"("additionalProperties":{"type":"string"}}]})",
       R"({"x)",
       {"\"", "\":\""},
       {"\",\"ab\":", "\":1", "\":1,\"a\"", "\":1,\"b\":"}},
  };
  for (const bool structural : {true, false}) {
    for (const Expect& e : expects) {
      const auto plan = mask_test::plan_of(e.schema, {}, structural);
      ASSERT_NE(plan, nullptr);
      auto session = mask_test::session_of(plan);
      ASSERT_TRUE(mask_test::commit_text(session, e.prefix));
      RoadCounts roads;
      const auto mask = check_position(session, *v, roads, std::string(e.prefix));
      for (const std::string_view t : e.in) {
        EXPECT_TRUE(has_bit(mask, id(t))) << e.schema << " after " << e.prefix << ": " << t;
      }
      for (const std::string_view t : e.out) {
        EXPECT_FALSE(has_bit(mask, id(t))) << e.schema << " after " << e.prefix << ": " << t;
      }
    }
  }
}

TEST(MaskShortcutClosing, O200kKeysAndStringsEqualTheExactWalk) {
  VQ_O200K_BOUND_OR_SKIP(v);
  const auto texts = test_support::token_texts_of(*v->trie, v->handle.canonical->mask_width());
  // The sanitized build takes every sixth case, with shorter random walks.
#ifdef __SANITIZE_ADDRESS__
  constexpr int kSteps = 2;
  constexpr std::size_t kStride = 6;
#else
  constexpr int kSteps = 8;
  constexpr std::size_t kStride = 1;
#endif
  RoadCounts roads;
  const auto& cases = closing_cases();
  for (std::size_t i = 0; i < cases.size(); i += kStride) {
    const ClosingCase& c = cases[i];
    const auto plan = quiet_plan(c.schema);
    if (plan == nullptr) continue;
    for (const std::string_view prefix : c.prefixes) {
      auto session = mask_test::session_of(plan);
      ASSERT_TRUE(mask_test::commit_text(session, prefix)) << c.schema << " " << prefix;
      check_position(session, *v, roads, std::string(c.schema) + " after " + std::string(prefix));
    }
    walk_random(plan, *v, texts, 5, kSteps, roads, c.schema);
  }
  print_roads(roads, "o200k closing classes");
  EXPECT_GT(roads.of(MaskRoad::IncrementalString), 0u);
}

// `limits` with a property count no other plan in the process runs under, so that the document's
// first mask of a plan built with them is computed, not copied from a plan of the same content
// met earlier (first_mask_content.hpp): tests that record the roads of the first mask use them.
StructuredLimits unshared_limits(StructuredLimits limits = {}) {
  static std::uint32_t next = 50'000;
  limits.property_count = next++;
  return limits;
}

using mask_test::default_plan;

// `prefix` committed after a space where it is the document's opening `{"`, `[`, `[[` or `[{`,
// whose mask the plan remembers whole: the same position, where every session computes the mask
// again, so that tests recording the roads of a later session or plan there meet them.
bool commit_past_head(StructuredSession& session, std::string_view prefix) {
  const bool head = prefix == "{\"" || prefix == "[" || prefix == "[[" || prefix == "[{";
  if (head && !mask_test::commit_text(session, " ")) return false;
  return mask_test::commit_text(session, prefix);
}

// A string value read by side checks (combinators, negations, if/then/else, contains cursors,
// unevaluated frames): its closing contents are classed off their bytes, one class for every
// plain content that leads into no literal of an enumeration and fits every string's bounds, a
// class of its own for each other content, and the suffixes of a class walked once. A reader the
// classes cannot follow (a pattern, an array that counts its items for maxContains) leaves the
// contents stepped one by one. Every position equals the exact walk, on both vocabularies, with
// the road recorded.
TEST(MaskShortcutClosing, StringValuesUnderSideChecksAreClassedOffTheirBytes) {
  struct Case {
    const char* schema;
    const char* prefix;
    MaskRoad road;
    bool classified;
    // Closing tokens and whether each is taken (checked on the small vocabulary).
    std::vector<std::pair<const char*, bool>> bits;
    // The closing tokens share their steps after the quote instead (nothing after it reads the
    // content).
    bool by_suffix = false;
  };
  constexpr MaskRoad kString = MaskRoad::IncrementalString;
  const char* const chain =
      R"({"if":{"contains":{"const":"a"}},"then":{"if":{"contains":{"const":"b"}},)"
      R"("then":{"if":{"contains":{"const":"c"}}}},"unevaluatedItems":false})";
  const std::vector<Case> cases = {
      {chain,
       R"([")",
       kString,
       true,
       {{"a\"", true}, {"ab\"", true}, {"\"]", false}, {"b\",\"", true}}},
      {chain, R"(["a","b)", kString, true, {{"\"", true}, {"a\"", true}, {"\"]", true}}},
      {chain, R"(["a","b",")", kString, true, {{"c\"]", true}, {"a\",", true}}},
      {R"({"not":{"const":"x"}})",
       R"(")",
       kString,
       true,
       {{"x\"", false}, {"y\"", true}, {"\"", true}, {"xy\"", true}}},
      // The negated string's bounds class the contents by their characters.
      {R"({"not":{"type":"string","maxLength":2}})",
       R"("a)",
       kString,
       true,
       {{"\"", false}, {"b\"", false}, {"bc\"", true}, {"bcd\"", true}}},
      {R"({"oneOf":[{"enum":["a","b"]},{"type":"string","minLength":2}]})",
       R"(")",
       kString,
       true,
       {{"a\"", true}, {"ab\"", true}, {"\"", false}, {"c\"", false}, {"xy\"", true}}},
      {R"({"oneOf":[{"enum":["ab","xy"]},{"type":"string","minLength":2}]})",
       R"(")",
       kString,
       true,
       {{"ab\"", false}, {"xy\"", false}, {"bc\"", true}, {"a\"", false}}},
      // The member's candidate under unevaluatedProperties true takes every content, as the
      // other readers do: nothing after the quote reads the content.
      {R"({"properties":{"foo":{"type":"string"}},"allOf":[{"unevaluatedProperties":true}],)"
       R"("unevaluatedProperties":false})",
       R"({"foo":"ba)",
       kString,
       false,
       {{"\"}", true}, {"r\",", true}},
       true},
      {R"({"if":{"properties":{"foo":{"const":"then"}},"required":["foo"]},)"
       R"("then":{"properties":{"bar":{"type":"string"}},"required":["bar"]},)"
       R"("else":{"properties":{"baz":{"type":"string"}},"required":["baz"]}})",
       R"({"foo":"th)",
       kString,
       true,
       {{"en\"", true}, {"en\"}", false}, {"x\"}", false}}},
      // Items read by automata of their constants beside if/then/else over prefixItems.
      {R"({"prefixItems":[{"const":"foo"}],"if":{"prefixItems":[true,{"const":"bar"}]},)"
       R"("then":{"prefixItems":[true,true,{"const":"then"}]},)"
       R"("else":{"prefixItems":[true,true,true,{"const":"else"}]},"unevaluatedItems":false})",
       R"(["foo","bar","th)",
       kString,
       true,
       {{"en\"]", true}, {"x\"]", false}, {"en\"", true}}},
      // Bounded strings under anyOf alone: the lexical road's.
      {R"({"anyOf":[{"const":"ab"},{"type":"string","maxLength":3}]})",
       R"("a)",
       MaskRoad::LexicalFast,
       false,
       {{"b\"", true}, {"bcd\"", false}}},
      // A pattern reads the content beyond its length; the array refuses an item's byte when
      // maxContains would be passed: the exact walk's.
      {R"({"anyOf":[{"pattern":"^a"},{"const":"zz"}]})",
       R"(")",
       MaskRoad::Exact,
       false,
       {{"ab\"", true}, {"zz\"", true}, {"b\"", false}}},
      {R"({"contains":{"const":"a"},"maxContains":1,"not":{"const":"q"}})",
       R"(["a",")",
       MaskRoad::Exact,
       false,
       {{"a\"", false}, {"b\"", true}}},
      // More bounded readers than the classes follow (seventeen minima): the contents are
      // stepped one by one, and the items of the array under contains share their suffixes
      // by the records they leave.
      {R"({"type":"array","items":{"anyOf":[{"minLength":1},{"minLength":2},{"minLength":3},)"
       R"({"minLength":4},{"minLength":5},{"minLength":6},{"minLength":7},{"minLength":8},)"
       R"({"minLength":9},{"minLength":10},{"minLength":11},{"minLength":12},)"
       R"({"minLength":13},{"minLength":14},{"minLength":15},{"minLength":16},{"minLength":17}]},)"
       R"("contains":{"const":"y"},"minContains":2})",
       R"(["y",")",
       kString,
       false,
       {{"y\"]", true}, {"x\"]", false}, {"x\"", true}}},
  };
  // The sanitized build, about a hundred times slower, walks one seed on the small vocabulary
  // and checks on o200k only the rows after the chain's (whose exact walks over o200k step the
  // whole tree of side checks at every byte).
#ifdef __SANITIZE_ADDRESS__
  constexpr std::uint32_t kSeeds = 1;
  constexpr std::size_t kO200kFrom = 3;
#else
  constexpr std::uint32_t kSeeds = 3;
  constexpr std::size_t kO200kFrom = 0;
#endif
  std::vector<std::string> tokens = small_tokens();
  tokens.insert(tokens.end(), {"b\"",  "c\"",   "x\"",    "y\"",  "xy\"",  "bc\"", "bcd\"",
                               "ab\"", "\"]",   "b\",\"", "c\"]", "a\",",  "\"}",  "r\",",
                               "en\"", "en\"}", "x\"}",   "zz\"", "en\"]", "x\"]", "y\"]"});
  auto small = test_support::small_vocabulary(tokens);
  ASSERT_TRUE(small.has_value());
  const auto small_texts =
      test_support::token_texts_of(*small->trie, small->handle.canonical->mask_width());
  const auto bit_of = [&](const std::vector<std::uint8_t>& mask, std::string_view text) {
    return takes_text(mask, small_texts, text);
  };
  RoadCounts roads;
  for (const Case& c : cases) {
    const auto plan = default_plan(c.schema);
    ASSERT_NE(plan, nullptr) << c.schema;
    auto session = mask_test::session_of(plan);
    ASSERT_TRUE(mask_test::commit_text(session, c.prefix)) << c.schema << " " << c.prefix;
    const std::string where = std::string(c.schema) + " after " + c.prefix;
    const MaskTrace trace = trace_at(session, *small);
    EXPECT_EQ(trace.road, c.road) << where;
    EXPECT_EQ(trace.keys_classified, c.classified) << where;
    if (c.by_suffix) {
      EXPECT_TRUE(trace.closing_by_suffix) << where;
    }
    const auto mask = check_position(session, *small, roads, "small, " + where);
    for (const auto& [text, taken] : c.bits) {
      EXPECT_EQ(bit_of(mask, text), taken) << where << " " << text;
    }
    for (std::uint32_t seed = 1; seed <= kSeeds; ++seed) {
      walk_random(plan, *small, tokens, seed, 24, roads, c.schema);
    }
  }
  print_roads(roads, "string values under side checks, small vocabulary");
  VQ_O200K_BOUND_OR_SKIP(v);
  RoadCounts big;
  for (std::size_t k = kO200kFrom; k < cases.size(); ++k) {
    const Case& c = cases[k];
    const auto plan = default_plan(c.schema);
    ASSERT_NE(plan, nullptr) << c.schema;
    auto session = mask_test::session_of(plan);
    ASSERT_TRUE(mask_test::commit_text(session, c.prefix)) << c.prefix;
    const std::string where = std::string(c.schema) + " after " + c.prefix;
    const MaskTrace trace = trace_at(session, *v);
    EXPECT_EQ(trace.road, c.road) << where;
    EXPECT_EQ(trace.keys_classified, c.classified) << where;
    if (c.by_suffix) {
      EXPECT_TRUE(trace.closing_by_suffix) << where;
    }
    check_position(session, *v, big, "o200k, " + where);
  }
  EXPECT_GT(big.of(MaskRoad::IncrementalString), 0u);
}

std::uint64_t check_under_tight_limits(const BoundVocabulary& v, std::string_view schema,
                                       std::string_view prefix, std::uint64_t rooms,
                                       std::uint64_t undo_base, std::uint64_t undo_step,
                                       RoadCounts& roads,
                                       const std::function<bool(const MaskTrace&)>& counted);

// Under side checks that compare a string value with constants, a content that leads into a
// constant but is none (the empty content before `a`, or `a` before `ab`) is left on its own by
// the classification, yet its quote leaves the records a content no constant starts with leaves:
// it joins that class's suffix walk when its counts are no larger. A content that completes a
// constant keeps its own walk. Each row gives whether a content joined (small vocabulary and
// o200k) and tokens taken; every mask equals the exact walk's at the default limits, with the
// document cut past the prefix and with the journal cut short, and along random walks.
TEST(MaskShortcutClosing, ContentsLeadingIntoAConstantJoinTheClassTheirQuoteLeaves) {
  struct Case {
    const char* schema;
    const char* prefix;
    bool joined;
    std::vector<std::pair<const char*, bool>> bits;
  };
  const char* const chain =
      R"({"if":{"contains":{"const":"a"}},"then":{"if":{"contains":{"const":"b"}},)"
      R"("then":{"if":{"contains":{"const":"c"}}}},"unevaluatedItems":false})";
  const char* const pair = R"({"if":{"contains":{"const":"ab"}},"unevaluatedItems":false})";
  const std::vector<Case> cases = {
      {chain, R"([")", true, {{"\"]", false}, {"\",\"", true}, {"a\"]", true}, {"x\"]", false}}},
      {chain, R"(["a",")", true, {{"\"]", false}, {"b\"]", true}, {"x\",", true}}},
      // The empty content completes the constant: its own walk.
      {chain, R"(["a)", false, {{"\"]", true}, {"x\"]", false}, {"\",\"", true}}},
      {chain, R"(["a","b)", false, {{"\"]", true}, {"x\"]", false}}},
      {pair, R"([")", true, {{"ab\"]", true}, {"a\"]", false}, {"\"]", false}}},
      {pair, R"(["a)", true, {{"b\"]", true}, {"\"]", false}, {"bc\"]", false}}},
      {R"({"not":{"const":"ab"}})", R"("a)", true, {{"\"", true}, {"b\"", false}, {"x\"", true}}},
      // The empty content joins; `abcdefgh` is kept alive longer than the class's longest
      // content, its journal the larger, so it joins no class (a cut journal may refuse its
      // suffix where the class's is taken).
      {R"({"items":{"not":{"const":"abcdefgh!"}}})",
       R"([")",
       true,
       {{"abcdefgh\"]", true}, {"x\"]", true}, {"\"]", true}}},
      {R"({"anyOf":[{"enum":["ab","abc"]},{"minLength":3}]})",
       R"("a)",
       false,
       {{"b\"", true}, {"bc\"", true}, {"\"", false}, {"x\"", false}}},
  };
  // The sanitized build cuts the limit sweeps and the random walks short.
#ifdef __SANITIZE_ADDRESS__
  constexpr std::uint64_t kRooms = 1;
  constexpr int kSteps = 6;
#else
  constexpr std::uint64_t kRooms = 4;
  constexpr int kSteps = 16;
#endif
  std::vector<std::string> tokens = small_tokens();
  tokens.insert(tokens.end(), {"\"]", "a\"]", "x\"]", "b\"]", "x\",", "ab\"]", "b\"", "bc\"",
                               "bc\"]", "x\"", "\n\"", " \"]", "abcdefgh\"]"});
  auto small = test_support::small_vocabulary(tokens);
  ASSERT_TRUE(small.has_value());
  const auto texts =
      test_support::token_texts_of(*small->trie, small->handle.canonical->mask_width());
  RoadCounts roads;
  std::uint64_t joined_under_limits = 0;
  for (const Case& c : cases) {
    const auto plan = default_plan(c.schema);
    ASSERT_NE(plan, nullptr) << c.schema;
    auto session = mask_test::session_of(plan);
    ASSERT_TRUE(mask_test::commit_text(session, c.prefix)) << c.schema << " " << c.prefix;
    const std::string where = std::string(c.schema) + " after " + c.prefix;
    const MaskTrace trace = trace_at(session, *small);
    EXPECT_EQ(trace.road, MaskRoad::IncrementalString) << where;
    EXPECT_EQ(trace.closing_joined, c.joined) << where;
    check_row_texts(session, *small, texts, c.bits, roads, "small, " + where);
    joined_under_limits +=
        check_under_tight_limits(*small, c.schema, c.prefix, kRooms, 2, 9, roads,
                                 [](const MaskTrace& t) { return t.closing_joined; });
    walk_random(plan, *small, tokens, 1, kSteps, roads, c.schema);
  }
  EXPECT_GT(joined_under_limits, 0u);
  print_roads(roads, "contents leading into constants, small vocabulary");
  VQ_O200K_BOUND_OR_SKIP(v);
  RoadCounts big;
  // The sanitized build, about a hundred times slower, checks on o200k only the row whose tree
  // is small (the chain's exact walks step the whole tree of side checks at every byte).
#ifdef __SANITIZE_ADDRESS__
  const std::vector<std::size_t> o200k_rows = {5};
#else
  const std::vector<std::size_t> o200k_rows = {0, 5};
#endif
  for (const std::size_t k : o200k_rows) {
    const Case& c = cases[k];
    const auto plan = default_plan(c.schema);
    ASSERT_NE(plan, nullptr) << c.schema;
    auto session = mask_test::session_of(plan);
    ASSERT_TRUE(mask_test::commit_text(session, c.prefix)) << c.prefix;
    const std::string where = std::string(c.schema) + " after " + c.prefix;
    EXPECT_EQ(trace_at(session, *v).closing_joined, c.joined) << where;
    check_position(session, *v, big, "o200k, " + where);
  }
}

// Commits `document` a byte at a time under `limits`, every position checked against the exact
// walk; counts in `lighter` the positions where `served(session, trace)` holds and the continued
// session charged less work than a fresh session committed to the same bytes. A limit too short
// for a byte ends the walk there.
template <class Served>
void walk_against_fresh_sessions(const BoundVocabulary& v, const char* schema,
                                 std::string_view document, const StructuredLimits& limits,
                                 RoadCounts& roads, std::uint64_t& lighter,
                                 const std::string& label, Served&& served) {
  const auto plan = default_plan(schema, limits);
  ASSERT_NE(plan, nullptr) << schema;
  auto session = mask_test::session_of(plan);
  const auto commit = [](StructuredSession& s, std::string_view text) {
    const auto r = commit_token_bytes(
        s, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return r.has_value() && *r;
  };
  for (std::size_t at = 0; at < document.size(); ++at) {
    if (!commit(session, document.substr(at, 1))) return;
    const std::string where =
        label + ", " + schema + " after " + std::string(document.substr(0, at + 1));
    const MaskTrace trace = trace_at(session, v);
    check_position(session, v, roads, where);
    auto fresh = mask_test::session_of(plan);
    if (!commit(fresh, document.substr(0, at + 1))) continue;
    const MaskTrace alone = trace_at(fresh, v);
    if (served(session, trace) && trace.work < alone.work) ++lighter;
  }
}

// A string value read by side checks, stepped a byte at a time: the suffix walks of its classes
// are kept for the later masks inside the same string and read there where a class's records
// after its quote are alike and no count a limit reads is larger. Every mask equals the exact
// walk's, at the default limits, with the journal cut short and with the document ending at the
// value's end, on the small vocabulary and on o200k; some later masks of a string read a kept
// walk (some charge less work than a fresh session at the same position, with walks kept).
TEST(MaskShortcutClosing, ClassWalksOfAStringUnderSideChecksServeItsLaterMasks) {
  struct Case {
    const char* schema;
    const char* document;
    bool tight;  // also under a short journal and a document ending at the value
  };
  const std::vector<Case> cases = {
      {R"({"if":{"contains":{"const":"a"}},"then":{"if":{"contains":{"const":"b"}},)"
       R"("then":{"if":{"contains":{"const":"c"}}}},"unevaluatedItems":false})",
       R"(["abc","ab","bxa","b"])", true},
      {R"({"not":{"const":"x"}})", R"("yxyzx")", true},
      {R"({"oneOf":[{"enum":["ab","b"]},{"type":"string","minLength":2}]})", R"("abcd")", true},
      {R"({"properties":{"foo":{"type":"string"}},"allOf":[{"unevaluatedProperties":true}],)"
       R"("unevaluatedProperties":false})",
       R"({"foo":"barbaz","bar":"x"})", true},
      {R"({"prefixItems":[{"const":"foo"}],"if":{"prefixItems":[true,{"const":"bar"}]},)"
       R"("then":{"prefixItems":[true,true,{"const":"then"}]},"unevaluatedItems":false})",
       R"(["foo","bar","then"])", true},
  };
  std::vector<std::string> tokens = closing_tokens();
  for (const char* extra : {"c\"", "y\"", "z\"", "bc\"", "c\"]", "r\",", "en\"", "en\"]", "c", "y",
                            "z", "r", "e", "n", "t", "h", "ba", "bar\"", "\",\"b\""}) {
    if (std::find(tokens.begin(), tokens.end(), extra) == tokens.end()) tokens.push_back(extra);
  }
  auto small = test_support::small_vocabulary(tokens);
  ASSERT_TRUE(small.has_value());
  const auto walk = [&](const BoundVocabulary& v, const Case& c, const StructuredLimits& limits,
                        RoadCounts& roads, std::uint64_t& lighter, const std::string& label) {
    walk_against_fresh_sessions(v, c.schema, c.document, limits, roads, lighter, label,
                                [](const StructuredSession& session, const MaskTrace&) {
                                  return session.closing_memo != nullptr &&
                                         !session.closing_memo->tree_walks.empty();
                                });
  };
  std::uint64_t lighter = 0;
  RoadCounts roads;
  for (const Case& c : cases) {
    const std::size_t size = std::string_view(c.document).size();
    walk(*small, c, StructuredLimits{}, roads, lighter, "small");
    if (!c.tight) continue;
    for (const std::uint64_t undo : {4u, 8u, 16u, 32u, 64u}) {
      StructuredLimits limits;
      limits.undo_entries = undo;
      walk(*small, c, limits, roads, lighter, "small, journal " + std::to_string(undo));
    }
    for (std::uint64_t room = 0; room <= 3; ++room) {
      StructuredLimits limits;
      limits.document_bytes = size + room;
      walk(*small, c, limits, roads, lighter, "small, document " + std::to_string(room));
    }
  }
  print_roads(roads, "class walks kept inside a string, small vocabulary");
  EXPECT_GT(lighter, 0u);
  VQ_O200K_BOUND_OR_SKIP(v);
  std::uint64_t big_lighter = 0;
  RoadCounts big;
  for (const Case& c : cases) walk(*v, c, StructuredLimits{}, big, big_lighter, "o200k");
  EXPECT_GT(big_lighter, 0u);
  EXPECT_GT(big.of(MaskRoad::IncrementalString), 0u);
}

// The memo of an open string's closing walk names the string by a branch whose frames count it:
// under a combinator whose first live branch is an automaton cursor, or reads the value's syntax
// alone, a later live branch names it, as does a cursor of an unevaluated frame or of a
// negation, and the later masks of the string read the walk kept at its earlier ones. Every mask
// equals the exact walk's, at the default limits, with the journal cut short and with the
// document ending at the value's end, on the small vocabulary and on o200k; some later masks of
// a string charge less work than a fresh session at the same position.
TEST(MaskShortcutClosing, OpenStringMarkFollowsTheBranchThatCountsIt) {
  struct Case {
    const char* schema;
    const char* document;
    bool served;  // some later mask reads a kept walk, on each vocabulary
  };
  const std::vector<Case> cases = {
      {R"({"properties":{"bar":{"type":"integer"}},"required":["bar"],"allOf":[)"
       R"({"properties":{"foo":{"type":"string"}},"required":["foo"]},)"
       R"({"properties":{"baz":{"type":"null"}},"required":["baz"]}]})",
       R"({"foo":"quux","bar":2,"baz":null})", true},
      {R"({"type":"object","allOf":[{"unevaluatedProperties":true},)"
       R"({"properties":{"foo":{"type":"string"}},"unevaluatedProperties":false}]})",
       R"({"foo":"foobar"})", true},
      {R"({"anyOf":[{"type":"string","pattern":"^a"},{"type":"string","minLength":2}]})",
       R"("abcd")", false},
      // Below an unevaluated frame, and below a negation.
      {R"({"properties":{"foo":{"type":"string"}},"allOf":[{"unevaluatedProperties":true}],)"
       R"("unevaluatedProperties":false})",
       R"({"foo":"foobar"})", true},
      {R"({"items":{"type":"string"},"unevaluatedItems":false})", R"(["abcd","ab"])", true},
      {R"({"not":{"type":"string","maxLength":1}})", R"("abcd")", true},
  };
  std::vector<std::string> tokens = closing_tokens();
  for (const char* extra : {"q", "u", "x", "o", "b", "a", "r", "c", "d", "ux\"", "ar\"", "d\"",
                            "\",\"", "\"}", "x\",\"b"}) {
    if (std::find(tokens.begin(), tokens.end(), extra) == tokens.end()) tokens.push_back(extra);
  }
  auto small = test_support::small_vocabulary(tokens);
  ASSERT_TRUE(small.has_value());
  const auto walk = [&](const BoundVocabulary& v, const Case& c, const StructuredLimits& limits,
                        RoadCounts& roads, std::uint64_t& lighter, const std::string& label) {
    walk_against_fresh_sessions(
        v, c.schema, c.document, limits, roads, lighter, label,
        [](const StructuredSession&, const MaskTrace& trace) { return trace.closing_by_suffix; });
  };
  RoadCounts roads;
  for (const Case& c : cases) {
    const std::size_t size = std::string_view(c.document).size();
    std::uint64_t lighter = 0;
    walk(*small, c, StructuredLimits{}, roads, lighter, "small");
    for (const std::uint64_t undo : {4u, 8u, 16u, 32u, 64u}) {
      StructuredLimits limits;
      limits.undo_entries = undo;
      walk(*small, c, limits, roads, lighter, "small, journal " + std::to_string(undo));
    }
    for (std::uint64_t room = 0; room <= 3; ++room) {
      StructuredLimits limits;
      limits.document_bytes = size + room;
      walk(*small, c, limits, roads, lighter, "small, document " + std::to_string(room));
    }
    if (c.served) {
      EXPECT_GT(lighter, 0u) << c.schema;
    }
  }
  print_roads(roads, "open string marks through a later branch, small vocabulary");
  VQ_O200K_BOUND_OR_SKIP(v);
  RoadCounts big;
  for (const Case& c : cases) {
    std::uint64_t lighter = 0;
    walk(*v, c, StructuredLimits{}, big, lighter, "o200k");
    if (c.served) {
      EXPECT_GT(lighter, 0u) << c.schema;
    }
  }
  EXPECT_GT(big.of(MaskRoad::IncrementalString), 0u);
}

// Commits `document` a byte at a time under `limits`, every position checked against the exact
// walk; a limit too short for a byte ends the walk there. False where the limits admit no plan.
bool check_byte_walk(const BoundVocabulary& v, const char* schema, std::string_view document,
                     const StructuredLimits& limits, RoadCounts& roads, const std::string& label) {
  const auto plan = default_plan(schema, limits);
  if (plan == nullptr) return false;
  auto session = mask_test::session_of(plan);
  for (std::size_t at = 0; at < document.size(); ++at) {
    const std::string_view byte = document.substr(at, 1);
    const auto r = commit_token_bytes(
        session, std::span(reinterpret_cast<const std::uint8_t*>(byte.data()), byte.size()));
    if (!r.has_value() || !*r) break;
    check_position(session, v, roads, label + std::string(document.substr(0, at + 1)));
  }
  return true;
}

// Under a short journal or a document ending at or just past the value, a closing token whose
// content would meet the limit is refused by the exact walk, which steps every byte of it: the
// closing walk that skips the content and steps only its quote and what follows must not take it.
// Each row is walked byte by byte, every position checked against the exact walk.
TEST(MaskShortcutClosing, ClosingTokensMeetTheJournalAndDocumentLimitsOfTheExactWalk) {
  struct Case {
    const char* schema;
    const char* document;
  };
  const std::vector<Case> cases = {
      {R"({"oneOf":[{"enum":["ab","b"]},{"type":"string","minLength":2}]})", R"("abcd")"},
      {R"({"not":{"const":"x"}})", R"("yxyzx")"},
      {R"({"not":{"const":"x"}})", R"("abcd")"},
      {R"({"properties":{"foo":{"type":"string"}},"allOf":[{"unevaluatedProperties":true}],)"
       R"("unevaluatedProperties":false})",
       R"({"foo":"barbaz","bar":"x"})"},
  };
  // Each case under a short journal, then with a document ending 0 to 3 bytes past it.
  std::vector<StructuredLimits> tight;
  for (const std::uint64_t undo : {4u, 8u, 16u, 32u}) {
    tight.emplace_back();
    tight.back().undo_entries = undo;
  }
  for (std::uint64_t room = 0; room <= 3; ++room) {
    tight.emplace_back();
    tight.back().document_bytes = room;  // past the document's length, set below
  }
  std::vector<std::string> tokens = closing_tokens();
  for (const char* extra : {"c\"", "y\"", "z\"", "bc\"", "r\",", "c", "y", "z", "r", "ba", "bar\"",
                            "az\"", "baz\"", "az\"}", "x\"}"}) {
    if (std::find(tokens.begin(), tokens.end(), extra) == tokens.end()) tokens.push_back(extra);
  }
  auto small = test_support::small_vocabulary(tokens);
  ASSERT_TRUE(small.has_value());
  RoadCounts roads;
  for (const Case& c : cases) {
    const std::string_view document = c.document;
    for (StructuredLimits limits : tight) {
      if (limits.document_bytes <= 3) limits.document_bytes += document.size();
      const std::string label = std::string(c.schema) + ", journal " +
                                std::to_string(limits.undo_entries) + ", document " +
                                std::to_string(limits.document_bytes) + ", after ";
      ASSERT_TRUE(check_byte_walk(*small, c.schema, document, limits, roads, label)) << c.schema;
    }
  }
  print_roads(roads, "closing tokens under tight limits, small vocabulary");
  EXPECT_GT(roads.of(MaskRoad::IncrementalPlain), 0u);
}

// The probes of one mask grow capacities that their rollbacks keep and that no commit of a single
// token would hold. Under a `session_bytes` close to what the session holds, a closing token whose
// commit fits must not be refused for what earlier probes grew (a key closed by `":"` after an
// empty key was taken, after `a` refused). Each case is walked byte by byte under session limits
// from what a fresh session holds upward, every position checked against the exact walk.
TEST(MaskShortcutClosing, ClosingTokensMeetTheSessionBytesOfTheirOwnCommits) {
  struct Case {
    const char* schema;
    const char* document;
  };
  const std::vector<Case> cases = {
      {R"({"properties":{"foo":{"type":"string"}},"allOf":[{"unevaluatedProperties":true}],)"
       R"("unevaluatedProperties":false})",
       R"({"foo":"barbaz","bar":"x"})"},
      {R"({"type":"object","propertyNames":{"maxLength":4}})", R"({"ab":1,"abcd":"xy"})"},
      {R"({"type":"array","items":{"type":"string"},"uniqueItems":true})", R"(["a b","c d"])"},
  };
  std::vector<std::string> tokens = closing_tokens();
  for (const char* extra :
       {"c\"", "y\"", "z\"", "bc\"", "r\",", "c", "y", "z", "r", "ba", "bar\"", "az\"", "baz\"",
        "az\"}", "x\"}", "a\":\"", "a\":1", "(\":\"", "ab\":"}) {
    if (std::find(tokens.begin(), tokens.end(), extra) == tokens.end()) tokens.push_back(extra);
  }
  auto small = test_support::small_vocabulary(tokens);
  ASSERT_TRUE(small.has_value());
  RoadCounts roads;
  for (const Case& c : cases) {
    const std::string_view document = c.document;
    const auto roomy = default_plan(c.schema, StructuredLimits{});
    ASSERT_NE(roomy, nullptr) << c.schema;
    const std::uint64_t fresh = retained_bytes(*mask_test::session_of(roomy).root);
    for (std::uint64_t room = 0; room <= 4096; room += 64) {
      StructuredLimits limits;
      limits.session_bytes = fresh + room;
      const std::string label = std::string(c.schema) + ", session bytes " +
                                std::to_string(limits.session_bytes) + ", after ";
      (void)check_byte_walk(*small, c.schema, document, limits, roads, label);
    }
  }
  print_roads(roads, "closing tokens under tight session bytes, small vocabulary");
  EXPECT_GT(roads.of(MaskRoad::IncrementalString), 0u);
}

// A run of whitespace is taken whole where each byte leaves the state as it was and the journals
// have room for the run; the last byte of the run asks room for more than it journals (a
// combinator an entry per branch) before it journals it. Under a short journal each row is walked
// byte by byte, every position checked against the exact walk: `"  "` after `{"x"` under `{}`
// with room for six entries was taken, though its second byte asks for a seventh.
TEST(MaskShortcutShapes, WhitespaceRunsMeetTheJournalRoomTheirLastByteAsks) {
  struct Case {
    const char* schema;
    const char* document;
  };
  const std::vector<Case> cases = {
      {R"({})", R"({"x":["any",{"y":"z"}]})"},
      {R"({"oneOf":[{"type":"string","maxLength":5},{"type":"integer"}]})", R"("hello")"},
      {R"({"allOf":[{"type":"object"},{"not":{"required":["x"]}}]})", R"({"y":"text"})"},
      {R"({"properties":{"foo":{}},"unevaluatedProperties":false,)"
       R"("if":{"properties":{"foo":{"const":"then"}}}})",
       R"({"foo": "then"})"},
  };
  std::vector<std::string> tokens = closing_tokens();
  for (const char* extra : {" ", "  ", "   ", "\n",   " \n", " \"",  " {",  "{",   "[",   "\"", "x",
                            "y", "z",  "any", "text", "foo", "then", "\":", "\",", "\"}", "\"]"}) {
    if (std::find(tokens.begin(), tokens.end(), extra) == tokens.end()) tokens.push_back(extra);
  }
  auto small = test_support::small_vocabulary(tokens);
  ASSERT_TRUE(small.has_value());
  RoadCounts roads;
  for (const Case& c : cases) {
    const std::string_view document = c.document;
    for (std::uint64_t undo = 1; undo <= 24; ++undo) {
      StructuredLimits limits;
      limits.undo_entries = undo;
      const std::string label =
          std::string(c.schema) + ", journal " + std::to_string(undo) + ", after ";
      (void)check_byte_walk(*small, c.schema, document, limits, roads, label);
    }
  }
  print_roads(roads, "whitespace runs under a short journal, small vocabulary");
  EXPECT_GT(roads.of(MaskRoad::QuotedPrefix), 0u);
}

// After a string's quote, the suffixes of closing tokens that run on in whitespace are taken whole
// from a state of the class the run's first byte left, as the exact walk takes such runs, where
// side cursors only count each byte and mark themselves back (contains, unevaluated frames,
// branches); where nothing listens, every byte is stepped. A run is taken so also where bytes
// off the run follow it only in entries of contents outside the class walked (`b"\n\n/` for the
// empty content's class), and stepped where the class's own entries hold them (`"\n /`). Rows under
// a short journal, a document ending at or just past the value, and tight session bytes, each
// walked byte by byte, every position checked against the exact walk; then on o200k.
TEST(MaskShortcutClosing, WhitespaceAfterAClosingQuoteIsTakenByItsClassWithinTheLimits) {
  struct Case {
    const char* schema;
    const char* document;
  };
  const std::vector<Case> cases = {
      {R"({"if":{"contains":{"const":"a"}},"then":{"if":{"contains":{"const":"b"}}},)"
       R"("unevaluatedItems":false})",
       R"(["a","b", "a"])"},
      {R"({"type":"array","items":{"type":"string"}})", R"(["ab" ,"c"])"},
      {R"({"oneOf":[{"required":["b"],"properties":{"b":true}},)"
       R"({"required":["xx"],"patternProperties":{"x":true}}],"unevaluatedProperties":false})",
       R"({"xx" :"a"})"},
      {R"({"not":{"const":"x"}})", R"("abc")"},
      {R"({"anyOf":[{"type":"string","maxLength":3},{"type":"array","items":{"type":"string"}}]})",
       R"(["ab","c"])"},
  };
  std::vector<std::string> tokens = closing_tokens();
  for (const char* extra :
       {"\"\n",   "\"\n\n", "\"\n\n\n", "\"\r\n", "\"\r\n\r\n", "\" ",     "\"  ",
        "\" \n ", "\",\n",  "\",\n\n",  "\", ",   "\",\n\"",    "\"]\n",   "\"]\n\n",
        "\":\n",  "\": ",   "\"}\n",    "\"\n,",  "\"\n]",      "a\"\n\n", "ab\" ",
        "\n",     "\n\n",   "  ",       "c",      "xx",         "xx\" "}) {
    if (std::find(tokens.begin(), tokens.end(), extra) == tokens.end()) tokens.push_back(extra);
  }
  // Runs whose subtree holds a byte off the run in another content's entries alone, and in the
  // empty content's own.
  for (const char* extra : {"b\"\n\n/", "c\"\n\n}", "\"\n /"}) {
    if (std::find(tokens.begin(), tokens.end(), extra) == tokens.end()) tokens.push_back(extra);
  }
  auto small = test_support::small_vocabulary(tokens);
  ASSERT_TRUE(small.has_value());
  RoadCounts roads;
  for (const Case& c : cases) {
    const std::string_view document = c.document;
    std::vector<StructuredLimits> tight(1);
    for (std::uint64_t undo = 1; undo <= 24; ++undo) {
      tight.emplace_back();
      tight.back().undo_entries = undo;
    }
    for (std::uint64_t room = 0; room <= 4; ++room) {
      tight.emplace_back();
      tight.back().document_bytes = document.size() + room;
    }
    const auto roomy = default_plan(c.schema, StructuredLimits{});
    ASSERT_NE(roomy, nullptr) << c.schema;
    const std::uint64_t fresh = retained_bytes(*mask_test::session_of(roomy).root);
    for (std::uint64_t room = 0; room <= 2048; room += 128) {
      tight.emplace_back();
      tight.back().session_bytes = fresh + room;
    }
    for (const StructuredLimits& limits : tight) {
      const std::string label = std::string(c.schema) + ", journal " +
                                std::to_string(limits.undo_entries) + ", document " +
                                std::to_string(limits.document_bytes) + ", session " +
                                std::to_string(limits.session_bytes) + ", after ";
      (void)check_byte_walk(*small, c.schema, document, limits, roads, label);
    }
  }
  print_roads(roads, "whitespace after a closing quote, small vocabulary");
  EXPECT_GT(roads.of(MaskRoad::IncrementalString), 0u);
  VQ_O200K_BOUND_OR_SKIP(v);
  // Under the sanitizer, o200k walks the contains chain alone.
#ifdef __SANITIZE_ADDRESS__
  const std::size_t o200k_rows = 1;
#else
  const std::size_t o200k_rows = cases.size();
#endif
  RoadCounts big;
  for (std::size_t k = 0; k < o200k_rows; ++k) {
    const Case& c = cases[k];
    ASSERT_TRUE(check_byte_walk(*v, c.schema, c.document, StructuredLimits{}, big, "o200k, after "))
        << c.schema;
  }
  print_roads(big, "whitespace after a closing quote, o200k");
  EXPECT_GT(big.of(MaskRoad::IncrementalString), 0u);
}

// String values under side checks whose readers count the content or read it by automata:
// contents are classed by each string's verdict on their length and each automaton's state after
// them, a class whose quote is refused has every entry refused without a walk, and a check that
// decides on the value and pops at the quote leaves the frames below it as the class's record.
// Each row gives the tokens taken on the small vocabulary and the work the o200k mask may spend
// past the shortcut's checks (walked content by content, each of those masks spends four to ten
// times more). Every position equals the exact walk, on both vocabularies, along random walks.
TEST(MaskShortcutClosing, StringValuesClassedByLengthAndAutomatonStateShareTheirSteps) {
  struct Case {
    const char* schema;
    const char* prefix;
    std::vector<std::pair<const char*, bool>> bits;
    std::uint64_t o200k_work;  // at most
    // On o200k the closing tokens share their steps after the quote instead (nothing after it
    // reads the content).
    bool by_suffix = false;
  };
  const std::vector<Case> cases = {
      // The negation decides at the quote and pops: the document is complete. Its negated
      // negation refuses every content alike at the quote: nothing after it reads the content.
      {R"({"not":{"not":{}}})",
       R"(")",
       {{"a\"", true}, {"\"", true}, {"\"]", false}, {"ab\"", true}},
       2'000,
       true},
      // A minimum read by the automaton of a value of any type: classes by its state.
      {R"({"minLength":2})",
       R"(")",
       {{"a\"", false}, {"\"", false}, {"ab\"", true}, {"bcd\"", true}},
       1'000},
      // Two bounds of a union, each taking or refusing a content by its length.
      {R"({"type":"string","anyOf":[{"maxLength":2},{"minLength":4}]})",
       R"(")",
       {{"\"", true}, {"ab\"", true}, {"bcd\"", false}, {"abcd\"", true}},
       8'000},
      {R"({"type":"string","oneOf":[{"minLength":2},{"maxLength":4}]})",
       R"(")",
       {{"a\"", true}, {"ab\"", false}, {"bcd\"", false}, {"abcde\"", true}},
       6'000},
      // A member whose value an automaton counts; the object stays below.
      {R"({"properties":{"bar":{"type":"string","minLength":4}}})",
       R"({"bar":")",
       {{"ab\"", false}, {"abcd\"", true}, {"abcd\"}", true}, {"bcd\"}", false}},
       1'500},
      // A negated constant popped at the quote: the object below is the record.
      {R"({"type":"object","properties":{"a":{"not":{"const":"x"}}}})",
       R"({"a":")",
       {{"x\"", false}, {"y\"", true}, {"x\"}", false}, {"y\"}", true}},
       2'000},
      // A member's value heard by a dependent cursor, before its trigger (a value it refuses
      // only leaves it dead) and after it (the value is refused).
      {R"({"type":"object","dependentSchemas":{"a":{"properties":{"v":{"not":{"const":"x"}}}}}})",
       R"({"v":")",
       {{"x\"", true}, {"y\"", true}, {"x\"}", true}},
       2'000},
      {R"({"type":"object","dependentSchemas":{"a":{"properties":{"v":{"not":{"const":"x"}}}}}})",
       R"({"a":1,"v":")",
       {{"x\"", false}, {"y\"", true}, {"x\"}", false}, {"y\"}", true}},
       2'000},
      // An item popped at the quote: the array's count of contained items is the record.
      {R"({"type":"array","items":{"not":{"const":"x"}},"contains":{"const":"y"},)"
       R"("minContains":2})",
       R"(["y",")",
       {{"x\"", false}, {"y\"", true}, {"y\"]", true}, {"z\"]", false}, {"z\"", true}},
       3'000},
  };
#ifdef __SANITIZE_ADDRESS__
  constexpr std::uint32_t kSeeds = 1;
#else
  constexpr std::uint32_t kSeeds = 3;
#endif
  std::vector<std::string> tokens = small_tokens();
  tokens.insert(tokens.end(), {"b\"", "x\"", "y\"", "z\"", "ab\"", "bcd\"", "abcd\"", "abcde\"",
                               "\"]", "abcd\"}", "bcd\"}", "x\"}", "y\"}", "y\"]", "z\"]"});
  auto small = test_support::small_vocabulary(tokens);
  ASSERT_TRUE(small.has_value());
  const auto small_texts =
      test_support::token_texts_of(*small->trie, small->handle.canonical->mask_width());
  const auto bit_of = [&](const std::vector<std::uint8_t>& mask, std::string_view text) {
    return takes_text(mask, small_texts, text);
  };
  RoadCounts roads;
  for (const Case& c : cases) {
    const auto plan = default_plan(c.schema);
    ASSERT_NE(plan, nullptr) << c.schema;
    auto session = mask_test::session_of(plan);
    ASSERT_TRUE(mask_test::commit_text(session, c.prefix)) << c.schema << " " << c.prefix;
    const std::string where = std::string(c.schema) + " after " + c.prefix;
    const auto mask = check_position(session, *small, roads, "small, " + where);
    for (const auto& [text, taken] : c.bits) {
      EXPECT_EQ(bit_of(mask, text), taken) << where << " " << text;
    }
    for (std::uint32_t seed = 1; seed <= kSeeds; ++seed) {
      walk_random(plan, *small, tokens, seed, 16, roads, c.schema);
    }
  }
  print_roads(roads, "strings classed by length and automaton state, small vocabulary");
  VQ_O200K_BOUND_OR_SKIP(v);
  RoadCounts big;
  for (const Case& c : cases) {
    const auto plan = default_plan(c.schema);
    ASSERT_NE(plan, nullptr) << c.schema;
    auto session = mask_test::session_of(plan);
    ASSERT_TRUE(mask_test::commit_text(session, c.prefix)) << c.prefix;
    const std::string where = std::string(c.schema) + " after " + c.prefix;
    auto out = mask_buffer(*v);
    MaskTrace trace;
    ASSERT_TRUE(
        detail::compute_structured_mask_traced(session, v->handle, v->trie.get(), out, &trace));
    EXPECT_EQ(trace.road, MaskRoad::IncrementalString) << where;
    EXPECT_EQ(trace.keys_classified, !c.by_suffix) << where;
    EXPECT_EQ(trace.closing_by_suffix, c.by_suffix) << where;
    // The shortcut's checks are left out: what they cost depends on what the process has
    // remembered.
    EXPECT_LE(trace.work - trace.shortcut_work, c.o200k_work) << where;
    EXPECT_EQ(check_position(session, *v, big, "o200k, " + where), out) << where;
  }
}

// Keys classed off their bytes: at each case's prefix the mask takes the incremental string road,
// classes the contents or not as the case says, and takes or refuses the case's tokens; every
// position equals the exact walk, on the small vocabulary (with `extra` tokens, along random
// walks) and on o200k.
struct KeyClassCase {
  const char* schema;
  const char* prefix;
  bool classified;
  std::vector<std::pair<const char*, bool>> bits;
};
void check_key_classes(const std::vector<KeyClassCase>& cases,
                       const std::vector<std::string>& extra, const char* label) {
  std::vector<std::string> tokens = small_tokens();
  tokens.insert(tokens.end(), extra.begin(), extra.end());
  auto small = test_support::small_vocabulary(tokens);
  ASSERT_TRUE(small.has_value());
  const auto small_texts =
      test_support::token_texts_of(*small->trie, small->handle.canonical->mask_width());
  const auto bit_of = [&](const std::vector<std::uint8_t>& mask, std::string_view text) {
    return takes_text(mask, small_texts, text);
  };
  RoadCounts roads;
  for (const KeyClassCase& c : cases) {
    const auto plan = default_plan(c.schema);
    ASSERT_NE(plan, nullptr) << c.schema;
    auto session = mask_test::session_of(plan);
    ASSERT_TRUE(commit_past_head(session, c.prefix)) << c.schema << " " << c.prefix;
    const std::string where = std::string(c.schema) + " after " + c.prefix;
    const MaskTrace trace = trace_at(session, *small);
    EXPECT_EQ(trace.road, MaskRoad::IncrementalString) << where;
    EXPECT_EQ(trace.keys_classified, c.classified) << where;
    const auto mask = check_position(session, *small, roads, "small, " + where);
    for (const auto& [text, taken] : c.bits) {
      EXPECT_EQ(bit_of(mask, text), taken) << where << " " << text;
    }
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
      walk_random(plan, *small, tokens, seed, 24, roads, c.schema);
    }
  }
  print_roads(roads, (std::string(label) + ", small vocabulary").c_str());
  VQ_O200K_BOUND_OR_SKIP(v);
  RoadCounts big;
  for (const KeyClassCase& c : cases) {
    const auto plan = default_plan(c.schema);
    ASSERT_NE(plan, nullptr) << c.schema;
    auto session = mask_test::session_of(plan);
    ASSERT_TRUE(commit_past_head(session, c.prefix)) << c.prefix;
    const std::string where = std::string(c.schema) + " after " + c.prefix;
    const MaskTrace trace = trace_at(session, *v);
    EXPECT_EQ(trace.road, MaskRoad::IncrementalString) << where;
    EXPECT_EQ(trace.keys_classified, c.classified) << where;
    check_position(session, *v, big, "o200k, " + where);
  }
  EXPECT_EQ(big.of(MaskRoad::IncrementalString), cases.size());
}

// Keys of objects of any content inside items and members (a schema without a type, arrays and
// objects of any items): below the union over the types, each live branch's object of any content
// is counted by the containers under it and nothing else hears its key, so the closing contents
// are classed off the key's bytes, a key already read its own class (refused at its quote). An
// observer of the item (contains) leaves the contents stepped one by one. Every position equals
// the exact walk, on both vocabularies, with the road recorded.
TEST(MaskShortcutClosing, KeysOfObjectsOfAnyContentInsideContainersAreClassedOffTheirBytes) {
  const std::vector<KeyClassCase> cases = {
      {R"({"uniqueItems":false})", R"([{")", true, {{"a\":", true}, {"\":", true}}},
      {R"({"uniqueItems":false})",
       R"([{"a":1},{"a":2,")",
       true,
       {{"a\":", false}, {"b\":", true}, {"a\"", false}}},
      {R"({"minItems":0})", R"([[{"a":{"b":1,")", true, {{"b\":", false}, {"a\":", true}}},
      // The contains cursor hears the item's bytes.
      {R"({"contains":{"type":"object","required":["a"]}})",
       R"([{"b":1,")",
       false,
       {{"a\":", true}, {"b\":", false}}},
  };
  check_key_classes(cases, {"a\":", "b\":"}, "keys of objects of any content");
}

// Keys of an object with dependentRequired or dependentSchemas: the object reads a key's name for
// them at its end, and the dependent cursors hear every byte of the object whether or not their
// trigger has come, each reading the key as an object of its own. So a content that names a
// property, a trigger or a required name of any of them, or repeats a key, is a class of its own,
// the others are classed by the patterns they match, and after a class's quote the cursors must
// stand as before (a cursor that dies on a new member walks the class whole). A dependent object
// that takes no other name leaves the contents stepped. Every position equals the exact walk, on
// both vocabularies, along random walks.
TEST(MaskShortcutClosing, KeysUnderDependentKeywordsAreClassedOffTheirBytes) {
  const std::vector<KeyClassCase> cases = {
      {R"({"dependencies":{"quux":["foo","bar"]}})",
       R"({")",
       true,
       {{"quux\":", true}, {"a\":", true}, {"foo\":", true}}},
      {R"({"dependentRequired":{"a":["b"]}})",
       R"({"a":1,")",
       true,
       {{"a\":", false}, {"b\":", true}, {"c\":", true}}},
      {R"({"dependentSchemas":{"a":{"maxProperties":1}}})",
       R"({"b":1,")",
       true,
       {{"a\":", false}, {"b\":", false}, {"c\":", true}}},
      {R"({"type":"object","dependentSchemas":{"a":{"properties":{"x":{"type":"string"}}},)"
       R"("b":{"patternProperties":{"^q":{"type":"integer"}}}},"properties":{"y":{}}})",
       R"({"a":"s",")",
       true,
       {{"x\":", true}, {"y\":", true}, {"b\":", true}, {"quux\":", true}, {"c\":", true}}},
      // A dependent object that takes no name died at the key's quote: its trigger is refused.
      {R"({"dependentSchemas":{"a":{"additionalProperties":false}}})",
       R"({")",
       true,
       {{"a\":", false}, {"b\":", true}}},
      // One that takes some names only: the contents are stepped.
      {R"({"dependentSchemas":{"a":{"properties":{"b":{}},"additionalProperties":false}}})",
       R"({")",
       false,
       {{"a\":", false}, {"b\":", true}, {"c\":", true}}},
  };
  check_key_classes(cases, {"a\":", "b\":", "c\":", "x\":", "y\":", "foo\":", "quux\":", "\"s\""},
                    "keys under dependent keywords");
}

// The shapes of the mask shape benchmark, on the plan a caller gets and on the structural one:
// random walks over the small vocabulary, and on o200k the instance walk and a random walk; at
// every position the mask equals the exact walk's. The anyOf of 64 objects is walked on the
// small vocabulary only: each exact walk of o200k under its branches takes about a second.
TEST(MaskShortcutShapes, BenchmarkShapesEqualTheExactWalk) {
#ifdef __SANITIZE_ADDRESS__
  constexpr std::uint32_t kSeeds = 1;
  constexpr std::size_t kStride = 4;
  constexpr int kSteps = 0;
#else
  constexpr std::uint32_t kSeeds = 4;
  constexpr std::size_t kStride = 1;
  constexpr int kSteps = 4;
#endif
  auto small = test_support::small_vocabulary(small_tokens());
  ASSERT_TRUE(small.has_value());
  const auto& shapes = test_support::shape_cases();
  RoadCounts small_roads;
  for (const auto& shape : shapes) {
    for (const auto& plan : {default_plan(shape.schema), quiet_plan(shape.schema)}) {
      ASSERT_NE(plan, nullptr) << shape.name;
      for (std::uint32_t seed = 1; seed <= kSeeds; ++seed) {
        walk_random(plan, *small, small_tokens(), seed, 30, small_roads, shape.name);
      }
    }
  }
  print_roads(small_roads, "shapes, small vocabulary");
  EXPECT_GT(small_roads.of(MaskRoad::IncrementalString), 0u);
  VQ_O200K_BOUND_OR_SKIP(v);
  const auto texts = test_support::token_texts_of(*v->trie, v->handle.canonical->mask_width());
  RoadCounts roads;
  for (std::size_t i = 0; i < shapes.size(); i += kStride) {
    const auto& shape = shapes[i];
    if (std::string_view(shape.name) == "anyOf64BoundedString") continue;
    const auto plan = default_plan(shape.schema);
    ASSERT_NE(plan, nullptr) << shape.name;
    walk_instance(plan, *v, shape.instance, roads);
    if (kSteps > 0) walk_random(plan, *v, texts, 3, kSteps, roads, shape.name);
  }
  print_roads(roads, "shapes, o200k");
  EXPECT_GT(roads.of(MaskRoad::IncrementalString), 0u);
}

// String items of a uniqueItems array take the string-body road: the item's canonical builder
// refuses no content while its budget holds the longest token's growth, and the closing tokens,
// stepped, meet the duplicate test at their quote. Where the budget is short the exact walk
// serves. Every position equals the exact walk, on both vocabularies, with the road recorded.
TEST(MaskShortcutShapes, UniqueStringItemsTakeTheStringBodyRoadWithinTheCanonicalBudget) {
  const std::string schema = R"({"type":"array","items":{"type":"string"},"uniqueItems":true})";
  // "a" is held: from ["a"," the token a" (a duplicate) is refused and a"," taken after "x".
  const std::vector<std::string> prefixes = {R"([")", R"(["a",")", R"(["a","x)",
                                             R"(["ab","a)", R"(["a",")"};
  // Tokens that close a later item too: b","b" repeats its own content, b","c" does not.
  std::vector<std::string> tokens = small_tokens();
  tokens.insert(tokens.end(), {"b\",\"b\"", "b\",\"c\"", "b\",\"a\""});
  auto small = test_support::small_vocabulary(tokens);
  ASSERT_TRUE(small.has_value());
  const auto plan = default_plan(schema);
  ASSERT_NE(plan, nullptr);
  {
    auto session = mask_test::session_of(plan);
    ASSERT_TRUE(mask_test::commit_text(session, R"(["a",")"));
    RoadCounts one;
    const auto mask = check_position(session, *small, one, "later items after [\"a\",\"");
    const auto texts =
        test_support::token_texts_of(*small->trie, small->handle.canonical->mask_width());
    for (std::uint32_t id = 0; id < texts.size(); ++id) {
      if (texts[id] == "b\",\"b\"" || texts[id] == "b\",\"a\"") {
        EXPECT_FALSE(has_bit(mask, id)) << texts[id];
      }
      if (texts[id] == "b\",\"c\"") {
        EXPECT_TRUE(has_bit(mask, id)) << texts[id];
      }
    }
  }
  RoadCounts roads;
  for (const std::string& prefix : prefixes) {
    auto session = mask_test::session_of(plan);
    ASSERT_TRUE(mask_test::commit_text(session, prefix)) << prefix;
    const auto mask = check_position(session, *small, roads, "small after " + prefix);
    const auto texts =
        test_support::token_texts_of(*small->trie, small->handle.canonical->mask_width());
    for (std::uint32_t id = 0; id < texts.size(); ++id) {
      if (texts[id] == "a\"") {
        EXPECT_EQ(has_bit(mask, id), prefix != R"(["a",")") << prefix;
      }
    }
  }
  EXPECT_EQ(roads.of(MaskRoad::IncrementalString), prefixes.size());
  // A canonical budget a few hundred bytes wide: at some sizes the builder would refuse the
  // longer tokens (its arena and journal grow by doubling), and the position takes the exact
  // walk; the masks agree at every size.
  RoadCounts tight;
  for (std::uint64_t budget = 480; budget <= 4096; budget += 32) {
    StructuredLimits limits;
    limits.canonical_bytes = budget;
    const auto narrow = default_plan(schema, limits);
    ASSERT_NE(narrow, nullptr);
    auto session = mask_test::session_of(narrow);
    if (!mask_test::commit_text(session, R"(["abcdefghijklmnop","abc)")) continue;
    auto out = mask_buffer(*small);
    MaskTrace trace;
    ASSERT_TRUE(detail::compute_structured_mask_traced(session, small->handle, small->trie.get(),
                                                       out, &trace));
    // (The exact road is the reference itself.)
    if (trace.road == MaskRoad::Exact) {
      ++tight.counts[{trace.road, trace.kind}];
      continue;
    }
    check_position(session, *small, tight, "canonical_bytes " + std::to_string(budget));
  }
  print_roads(tight, "unique string items, small canonical budgets");
  EXPECT_GT(tight.of(MaskRoad::IncrementalString), 0u);
  EXPECT_GT(tight.of(MaskRoad::Exact), 0u);
  VQ_O200K_BOUND_OR_SKIP(v);
  RoadCounts big;
  for (const std::string& prefix : prefixes) {
    auto session = mask_test::session_of(plan);
    ASSERT_TRUE(mask_test::commit_text(session, prefix)) << prefix;
    auto out = mask_buffer(*v);
    MaskTrace trace;
    ASSERT_TRUE(
        detail::compute_structured_mask_traced(session, v->handle, v->trie.get(), out, &trace));
    // The closing tokens by the suffix table: the duplicates by name, the rest sharing one quote.
    EXPECT_TRUE(trace.closing_by_suffix) << prefix;
    check_position(session, *v, big, "o200k after " + prefix);
  }
  EXPECT_EQ(big.of(MaskRoad::IncrementalString), prefixes.size());
}

// A string item of a uniqueItems array whose items may be of any type, below a root that is a
// union over the types (a schema without a type) or an array frame alone: the closing tokens
// share one quote and one suffix walk, the duplicates refused by name, where the item's builder
// alone hears it and each union above it has one live branch. With two live branches, a contains
// cursor beside the builder, or an array between the unions, the closing tokens are walked one
// by one. Every position equals the exact walk, on both vocabularies, with the road recorded.
TEST(MaskShortcutShapes, StringItemsOfAnyTypeShareTheirClosingStepsUnderLoneBranches) {
  struct Case {
    const char* schema;
    const char* prefix;
    bool shared;  // the closing tokens by the suffix table
    // Closing tokens and whether each is taken (checked on the small vocabulary).
    std::vector<std::pair<const char*, bool>> bits;
  };
  const std::vector<Case> cases = {
      {R"({"uniqueItems":true})",
       R"(["a",")",
       true,
       {{"a\"", false},
        {"b\"", true},
        {"b\",\"a\"", false},
        {"b\",\"c\"", true},
        {"b\",\"b\"", false},
        {"\"", true},
        {"ab\"]", true}}},
      {R"({"uniqueItems":true})",
       R"([1,"b",{"a":"a"},"a)",
       true,
       {{"\"", true}, {"b\"", true}, {"a\"", true}, {"\",\"a\"", false}}},
      {R"({"uniqueItems":true})", R"(["ab","a)", true, {{"b\"", false}, {"\"", true}}},
      {R"({"type":"array","uniqueItems":true})",
       R"(["ab","a)",
       true,
       {{"b\"", false}, {"a\"", true}, {"\"", true}}},
      {R"({"type":"array","uniqueItems":true,"maxItems":3})",
       R"(["a","b",")",
       true,
       {{"a\"", false}, {"c\"", true}, {"c\",\"d\"", false}}},
      // Items of a minimum not yet met: the contents short of it are refused by their length.
      {R"({"type":"array","uniqueItems":true,"items":{"type":"string","minLength":2,)"
       R"("maxLength":1000}})",
       R"(["ab",")",
       true,
       {{"\"", false}, {"b\"", false}, {"ab\"]", false}, {"xy\"", true}, {"xy\"]", true}}},
      // A second live branch takes the duplicate: not shared.
      {R"({"anyOf":[{"uniqueItems":true},{"type":"array","items":{"maxLength":3}}]})",
       R"(["a",")",
       false,
       {{"a\"", true}, {"b\",\"a\"", true}}},
      {R"({"anyOf":[{"type":"array","items":{"maxLength":3}},{"uniqueItems":true}]})",
       R"(["a",")",
       false,
       {{"a\"", true}, {"b\",\"a\"", true}}},
      // The first branch refuses the item "b", the second a third item.
      {R"({"anyOf":[{"type":"array","items":{"not":{"const":"b"}}},)"
       R"({"uniqueItems":true,"maxItems":2}]})",
       R"(["a",")",
       false,
       {{"b\"", true}, {"b\",", false}, {"c\",", true}}},
      // The contains cursor reads the item beside the builder.
      {R"({"uniqueItems":true,"contains":{"const":"b"}})",
       R"(["a",")",
       false,
       {{"a\"", false}, {"b\"", true}}},
      // The union's branch holds an array below a further union.
      {R"({"items":{"uniqueItems":true}})", R"([["a",")", false, {{"a\"", false}}},
      // Items read by a combinator on top (past prefixItems, a union over the types), which
      // completes at the byte after the quote: the builder holds the item whole until then.
      {R"({"prefixItems":[{"type":"boolean"},{"type":"boolean"}],"uniqueItems":true})",
       R"([true,false,"a",")",
       true,
       {{"a\"", false},
        {"b\"", true},
        {"b\",\"a\"", false},
        {"b\",\"c\"", true},
        {"b\",\"b\"", false},
        {"\"", true},
        {"ab\"]", true}}},
      {R"({"prefixItems":[{"type":"boolean"}],"uniqueItems":true})",
       R"([true,"ab","a)",
       true,
       {{"b\"", false}, {"a\"", true}, {"\"", true}, {"b\",", false}, {"c\",", true}}},
      // The string branch's bounds: the window of the union's one live branch.
      {R"({"items":{"minLength":2,"maxLength":3},"uniqueItems":true})",
       R"(["ab",")",
       true,
       {{"\"", false}, {"b\"", false}, {"ab\"]", false}, {"xy\"", true}, {"xy\"]", true}}},
      {R"({"items":{"maxLength":2},"uniqueItems":true})",
       R"(["ab","a)",
       true,
       {{"b\"", false}, {"c\"", true}, {"xy\"", false}, {"\"", true}}},
      // The union's branch reads an array item whose string the builder files inside it.
      {R"({"prefixItems":[{"type":"boolean"}],"uniqueItems":true})",
       R"([true,"a",["a"],["a)",
       false,
       {{"\"]", false}, {"b\"]", true}, {"\"", true}, {"a\"]", true}}},
      {R"({"prefixItems":[{"type":"boolean"}],"uniqueItems":true})",
       R"([true,"a",["a)",
       false,
       {{"\"]", true}, {"b\"]", true}, {"\"", true}}},
      // Two live branches of different windows (the first refuses the shorter contents the
      // second takes): walked one by one.
      {R"({"items":{"anyOf":[{"type":"string","minLength":2,"maxLength":1000},)"
       R"({"type":"string"}]},"uniqueItems":true})",
       R"(["ab",")",
       false,
       {{"\"", true}, {"b\"", true}, {"ab\"]", false}, {"xy\"", true}}},
      {R"({"items":{"anyOf":[{"type":"string","maxLength":1},{"type":"string","minLength":3}]},)"
       R"("uniqueItems":true})",
       R"(["abc",")",
       false,
       {{"\"", true}, {"b\"", true}, {"ab\"]", false}, {"xy\"", false}}},
      // A cursor beside the union's branches reads the item (the scope's unevaluated items).
      {R"({"allOf":[{"prefixItems":[{"type":"boolean"}],"uniqueItems":true}],)"
       R"("unevaluatedItems":{"maxLength":1}})",
       R"([true,"b",")",
       false,
       {{"b\"", false}, {"\"", true}, {"c\"", true}, {"ab\"]", false}}},
  };
  std::vector<std::string> tokens = small_tokens();
  tokens.insert(tokens.end(),
                {"b\"", "c\"", "b\",\"a\"", "b\",\"b\"", "b\",\"c\"", "c\",\"d\"", "ab\"]",
                 "\",\"a\"", "b\",", "c\",", "xy\"", "xy\"]", "\"]", "b\"]", "a\"]"});
  auto small = test_support::small_vocabulary(tokens);
  ASSERT_TRUE(small.has_value());
  const auto small_texts =
      test_support::token_texts_of(*small->trie, small->handle.canonical->mask_width());
  const auto bit_of = [&](const std::vector<std::uint8_t>& mask, std::string_view text) {
    return takes_text(mask, small_texts, text);
  };
  RoadCounts roads;
  for (const Case& c : cases) {
    const auto plan = default_plan(c.schema);
    ASSERT_NE(plan, nullptr) << c.schema;
    auto session = mask_test::session_of(plan);
    ASSERT_TRUE(mask_test::commit_text(session, c.prefix)) << c.schema << " " << c.prefix;
    const std::string where = std::string(c.schema) + " after " + c.prefix;
    const MaskTrace trace = trace_at(session, *small);
    EXPECT_EQ(trace.road, MaskRoad::IncrementalString) << where;
    EXPECT_EQ(trace.closing_by_suffix, c.shared) << where;
    const auto mask = check_position(session, *small, roads, "small, " + where);
    for (const auto& [text, taken] : c.bits) {
      EXPECT_EQ(bit_of(mask, text), taken) << where << " " << text;
    }
  }
  print_roads(roads, "string items of any type in unique arrays, small vocabulary");
  VQ_O200K_BOUND_OR_SKIP(v);
  RoadCounts big;
  for (const Case& c : cases) {
    const auto plan = default_plan(c.schema);
    ASSERT_NE(plan, nullptr) << c.schema;
    auto session = mask_test::session_of(plan);
    ASSERT_TRUE(mask_test::commit_text(session, c.prefix)) << c.prefix;
    const std::string where = std::string(c.schema) + " after " + c.prefix;
    const MaskTrace trace = trace_at(session, *v);
    EXPECT_EQ(trace.road, MaskRoad::IncrementalString) << where;
    EXPECT_EQ(trace.closing_by_suffix, c.shared) << where;
    check_position(session, *v, big, "o200k, " + where);
  }
  EXPECT_EQ(big.of(MaskRoad::IncrementalString), cases.size());
}

// Strings inside the items of uniqueItems arrays that are not string items: a string item of
// any content, keys and string values inside array and object items (unconstrained or typed).
// The builder files their content bytes without a verdict, so the string-body road serves them
// within the canonical budget; the closing tokens, which may complete a duplicate item, are
// walked. Every position equals the exact walk, on both vocabularies, with the roads recorded.
TEST(MaskShortcutShapes, StringsInsideUniqueItemsTakeTheStringBodyRoad) {
  struct Case {
    const char* schema;
    std::vector<const char*> instances;
    // Positions inside a string body, each served by the string-body road.
    std::vector<const char*> served;
  };
  const std::vector<Case> cases = {
      {R"({"uniqueItems":true})",
       {R"([[[1],"foo"],[[true],"foo"]])", R"([{"foo":"bar"},{"foo":"baz"}])",
        R"(["foo","bar","baz"])", R"([{"a":1,"b":2},{"a":2,"b":1}])"},
       {R"([")", R"(["a","ab)", R"([["a)", R"([{"a)", R"([{"a":"x"},{"a":"x)", R"([[{"k":"v)"}},
      {R"({"type":"array","items":{"type":"object","properties":{"a":{"type":"string"}}},)"
       R"("uniqueItems":true})",
       {R"([{"a":"x"},{"a":"y","b":"x"}])"},
       {R"([{"a)", R"([{"a":"x"},{"a":"x)", R"([{"b":"x"},{"b)"}},
      {R"({"type":"array","items":{"type":"array","items":{"type":"string"}},"uniqueItems":true})",
       {R"([["a","b"],["a"],["b","a"]])"},
       {R"([["a)", R"([["a"],["a)"}},
      // Items past prefixItems, read under the combinator of their types.
      {R"({"prefixItems":[{"type":"boolean"},{"type":"boolean"}],"uniqueItems":true})",
       {R"([false,true,"foo","bar"])"},
       {R"([false,true,")", R"([false,true,"foo","ba)", R"([true,false,{"a)"}},
  };
  std::vector<std::string> tokens = small_tokens();
  // Tokens that close a nested string and the item with it: a duplicate item is refused.
  tokens.insert(tokens.end(), {"x\"}", "x\"},", "x\"]", "x\"],", "y\"}", "a\"]]"});
  auto small = test_support::small_vocabulary(tokens);
  ASSERT_TRUE(small.has_value());
  const auto small_texts =
      test_support::token_texts_of(*small->trie, small->handle.canonical->mask_width());
  const auto bit_of = [&](const std::vector<std::uint8_t>& mask, std::string_view text) {
    return takes_text(mask, small_texts, text);
  };
  RoadCounts small_roads;
  for (const Case& c : cases) {
    const auto plan = default_plan(c.schema);
    ASSERT_NE(plan, nullptr) << c.schema;
    for (const char* prefix : c.served) {
      auto session = mask_test::session_of(plan);
      ASSERT_TRUE(mask_test::commit_text(session, prefix)) << prefix;
      RoadCounts one;
      const auto mask = check_position(session, *small, one, std::string("small after ") + prefix);
      EXPECT_EQ(one.of(MaskRoad::IncrementalString), 1u) << c.schema << " after " << prefix;
      small_roads.counts[{MaskRoad::IncrementalString, MaskShortcut::Kind::StringBody}] +=
          one.of(MaskRoad::IncrementalString);
    }
    for (std::uint32_t seed = 1; seed <= 4; ++seed) {
      walk_random(plan, *small, tokens, seed, 40, small_roads, c.schema);
    }
  }
  {
    // {"a":"x"} is held: x"} and x"}, complete it again, y"} does not.
    const auto plan = default_plan(cases[0].schema);
    ASSERT_NE(plan, nullptr);
    auto session = mask_test::session_of(plan);
    ASSERT_TRUE(mask_test::commit_text(session, R"([{"a":"x"},{"a":")"));
    RoadCounts one;
    const auto mask = check_position(session, *small, one, "duplicate object item");
    EXPECT_EQ(one.of(MaskRoad::IncrementalString), 1u);
    EXPECT_FALSE(bit_of(mask, "x\"}"));
    EXPECT_FALSE(bit_of(mask, "x\"},"));
    EXPECT_TRUE(bit_of(mask, "y\"}"));
    EXPECT_TRUE(bit_of(mask, "a\""));
  }
  print_roads(small_roads, "strings inside unique items, small vocabulary");
  // Canonical budgets a few hundred bytes wide: where the builder's arena or journal could not
  // grow by the longest token the position takes the exact walk; the masks agree at every size.
  // Two nested uniqueItems arrays both file a string of the inner one: each set grows, so the
  // road is taken only where one builder hears the bytes.
  struct Tight {
    const char* schema;
    const char* prefix;
  };
  const Tight tight_cases[] = {
      {cases[0].schema, R"([{"abcdefghijklmnop":"abcdefgh"},{"abcdefghijklmnop)"},
      {R"({"type":"array","uniqueItems":true,"items":{"type":"array","uniqueItems":true,)"
       R"("items":{"type":"string"}}})",
       R"([["abcdefghijklmnop","abcdefgh"],["abcdefghijklmnop","abc)"},
  };
  RoadCounts tight;
  for (std::uint64_t budget = 480; budget <= 4096; budget += 32) {
    for (const Tight& t : tight_cases) {
      StructuredLimits limits;
      limits.canonical_bytes = budget;
      const auto narrow = default_plan(t.schema, limits);
      ASSERT_NE(narrow, nullptr);
      auto session = mask_test::session_of(narrow);
      // The narrowest budgets cannot hold the prefix itself.
      const std::string_view prefix = t.prefix;
      const auto committed = commit_token_bytes(
          session, std::span(reinterpret_cast<const std::uint8_t*>(prefix.data()), prefix.size()));
      if (!committed || !*committed) continue;
      auto out = mask_buffer(*small);
      MaskTrace trace;
      ASSERT_TRUE(detail::compute_structured_mask_traced(session, small->handle, small->trie.get(),
                                                         out, &trace));
      if (trace.road == MaskRoad::Exact) {
        ++tight.counts[{trace.road, trace.kind}];
        continue;
      }
      check_position(session, *small, tight,
                     std::string(t.schema) + " canonical_bytes " + std::to_string(budget));
    }
  }
  print_roads(tight, "strings inside unique items, small canonical budgets");
  EXPECT_GT(tight.of(MaskRoad::IncrementalString), 0u);
  EXPECT_GT(tight.of(MaskRoad::Exact), 0u);
  VQ_O200K_BOUND_OR_SKIP(v);
  RoadCounts big;
  for (const Case& c : cases) {
    const auto plan = default_plan(c.schema);
    ASSERT_NE(plan, nullptr) << c.schema;
    for (const char* prefix : c.served) {
      auto session = mask_test::session_of(plan);
      ASSERT_TRUE(mask_test::commit_text(session, prefix)) << prefix;
      RoadCounts one;
      check_position(session, *v, one, std::string("o200k after ") + prefix);
      EXPECT_EQ(one.of(MaskRoad::IncrementalString), 1u) << c.schema << " after " << prefix;
      big.counts[{MaskRoad::IncrementalString, MaskShortcut::Kind::StringBody}] +=
          one.of(MaskRoad::IncrementalString);
    }
#ifndef __SANITIZE_ADDRESS__
    // (Each position's reference is an exact walk of o200k: too slow under the sanitizers.)
    for (const char* instance : c.instances) walk_instance(plan, *v, instance, big);
#endif
  }
  print_roads(big, "strings inside unique items, o200k");
}

// String values inside the items of uniqueItems arrays (in object and array items, not the
// items themselves) whose builder alone hears them: after the quote only the builder keeps the
// content, and it judges the item at the bracket that closes it. The closing contents that pop
// then share one suffix walk, and the suffixes with a bracket, which may close the item and
// repeat an earlier one, are walked per content. Keys, and strings a second builder or a
// contains cursor hears, are walked one by one. Every position equals the exact walk, on both
// vocabularies, at small canonical budgets and along random walks, with the road recorded.
TEST(MaskShortcutShapes, StringsInsideUniqueItemsShareTheirClosingStepsByClass) {
  const char* const typed =
      R"({"type":"array","items":{"type":"object","properties":{"a":{"type":"string"}}},)"
      R"("uniqueItems":true})";
  struct Case {
    const char* schema;
    const char* prefix;
    bool classes;  // the closing contents shared their suffix walks by class
    // Closing tokens and whether each is taken (checked on the small vocabulary).
    std::vector<std::pair<const char*, bool>> bits;
  };
  const std::vector<Case> cases = {
      // {"a":"x"} is held: x"} completes it again, x", and y"} do not.
      // After a value's quote only whitespace, a comma or a closer may come: a suffix that
      // begins otherwise is refused unstepped, a closer behind whitespace is walked per content.
      {R"({"uniqueItems":true})",
       R"([{"a":"x"},{"a":")",
       true,
       {{"x\"}", false},
        {"x\"},", false},
        {"y\"}", true},
        {"x\",", true},
        {"\"}", true},
        {"\xc3\",", false},
        {"x\" }", false},
        {"y\" }", true},
        {"y\")}", false}}},
      {R"({"uniqueItems":true})",
       R"([["a"],[")",
       true,
       {{"a\"]", false},
        {"a\"],", false},
        {"b\"]", true},
        {"a\",", true},
        {"\"]", true},
        {"a\" ]", false},
        {"b\"\n],", true},
        {"b\"}", false},
        {"b\")]", false}}},
      // The inner object closes, not the item: nothing repeats yet.
      {R"({"uniqueItems":true})",
       R"([{"a":{"b":"x"}},{"a":{"b":")",
       true,
       {{"x\"}", true}, {"x\"}}", false}, {"y\"}}", true}}},
      // Keys are classed too (the object holds the name after the quote, and reads it again
      // only at a later key); a repeated one of an object of any content is refused at its colon.
      {R"({"uniqueItems":true})",
       R"([{"a":1},{")",
       true,
       {{"a\":1}", false}, {"b\":1}", true}, {"a\":", true}, {"a\"", true}}},
      {R"({"uniqueItems":true})", R"([{"a":1,")", true, {{"a\":", false}, {"b\":", true}}},
      {R"({"uniqueItems":true})", R"([[{"k":"v"}],[{"k":")", true, {{"v\"}]", false}}},
      // Typed items: a property's value read by its automaton, keys by the object frame.
      {typed, R"([{"a":"x"},{"a":")", true, {{"x\"}", false}, {"y\"}", true}}},
      {typed, R"([{"a":"x"},{")", true, {{"a\":\"x\"}", false}, {"a\":", true}, {"b\":", true}}},
      {typed, R"([{"b":"x"},{"b":"y"},{"b)", true, {{"\":\"x\"}", false}, {"\":", true}}},
      // A contains cursor hears the string beside the builder: walked one by one.
      {R"({"uniqueItems":true,"contains":{"type":"array","items":{"const":"c"}},"maxContains":1})",
       R"([["c","c"],[")",
       false,
       {{"c\"]", false}, {"d\"]", true}}},
  };
  // A second builder hears the string: the string-body road declines (the exact walk serves).
  const char* const two_builders =
      R"({"type":"array","uniqueItems":true,"items":{"type":"array","uniqueItems":true,)"
      R"("items":{"type":"object"}}})";
  std::vector<std::string> tokens = small_tokens();
  tokens.insert(tokens.end(), {"x\"}",  "x\"},",   "y\"}",       "x\",",      "\"]",    "a\"]",
                               "a\"],", "b\"]",    "x\"}}",      "y\"}}",     "a\":1}", "b\":1}",
                               "b\":",  "v\"}]",   "a\":\"x\"}", "\":\"x\"}", "x\"}]",  "c\"]",
                               "d\"]",  "\xc3\"}", "\\u0061\"}", "a\":",      "a\",",   "\xc3\","});
  tokens.insert(tokens.end(), {"x\" }", "y\" }", "y\")}", "a\" ]", "b\"\n],", "b\"}", "b\")]"});
  auto small = test_support::small_vocabulary(tokens);
  ASSERT_TRUE(small.has_value());
  const auto small_texts =
      test_support::token_texts_of(*small->trie, small->handle.canonical->mask_width());
  RoadCounts roads;
  std::uint64_t shared = 0;
  for (const Case& c : cases) {
    const auto plan = default_plan(c.schema);
    ASSERT_NE(plan, nullptr) << c.schema;
    auto session = mask_test::session_of(plan);
    ASSERT_TRUE(mask_test::commit_text(session, c.prefix)) << c.schema << " " << c.prefix;
    const std::string where = std::string(c.schema) + " after " + c.prefix;
    const MaskTrace trace = trace_at(session, *small);
    EXPECT_EQ(trace.road, MaskRoad::IncrementalString) << where;
    EXPECT_EQ(trace.closing_classes, c.classes) << where;
    shared += trace.closing_classes ? 1 : 0;
    check_row_texts(session, *small, small_texts, c.bits, roads, "small, " + where);
  }
  {
    const auto plan = default_plan(two_builders);
    ASSERT_NE(plan, nullptr);
    auto session = mask_test::session_of(plan);
    ASSERT_TRUE(mask_test::commit_text(session, R"([[{"a":"x"}],[{"a":")"));
    EXPECT_FALSE(trace_at(session, *small).closing_classes);
    const auto mask = check_position(session, *small, roads, "small, two builders");
    EXPECT_FALSE(takes_text(mask, small_texts, "x\"}]"));
  }
  for (const Case& c : cases) {
    const auto plan = default_plan(c.schema);
    ASSERT_NE(plan, nullptr);
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
      walk_random(plan, *small, tokens, seed, 30, roads, c.schema);
    }
  }
  print_roads(roads, "strings inside unique items by class, small vocabulary");
  EXPECT_GT(shared, 0u);
  // Canonical budgets a few hundred bytes wide: where a class's shared steps meet the budget its
  // entries are walked one by one, and where the builder could not take the longest token the
  // position takes the exact walk; the masks agree at every size.
  RoadCounts tight;
  std::uint64_t tight_shared = 0;
  for (std::uint64_t budget = 448; budget <= 4096; budget += 32) {
    for (const char* prefix : {R"([{"abcdefghijklmnop":"abcdefgh"},{"abcdefghijklmnop":"abc)",
                               R"([["abcdefghijklmnop","abcdefgh"],["abcdefghijklmnop","abc)",
                               R"([{"abcdefghijklmnop":"abcdefgh"},{"abcdefghijklm)"}) {
      StructuredLimits limits;
      limits.canonical_bytes = budget;
      const auto narrow = default_plan(R"({"uniqueItems":true})", limits);
      ASSERT_NE(narrow, nullptr);
      auto session = mask_test::session_of(narrow);
      const std::string_view text = prefix;
      const auto committed = commit_token_bytes(
          session, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      if (!committed || !*committed) continue;
      const MaskTrace trace = trace_at(session, *small);
      if (trace.road == MaskRoad::Exact) {
        ++tight.counts[{trace.road, trace.kind}];
        continue;
      }
      tight_shared += trace.closing_classes ? 1 : 0;
      check_position(session, *small, tight, "canonical_bytes " + std::to_string(budget));
    }
  }
  print_roads(tight, "strings inside unique items by class, small canonical budgets");
  EXPECT_GT(tight_shared, 0u);
  EXPECT_GT(tight.of(MaskRoad::Exact), 0u);
  VQ_O200K_BOUND_OR_SKIP(v);
  RoadCounts big;
  for (const Case& c : cases) {
    const auto plan = default_plan(c.schema);
    ASSERT_NE(plan, nullptr) << c.schema;
    auto session = mask_test::session_of(plan);
    ASSERT_TRUE(mask_test::commit_text(session, c.prefix)) << c.prefix;
    const std::string where = std::string(c.schema) + " after " + c.prefix;
    const MaskTrace trace = trace_at(session, *v);
    EXPECT_EQ(trace.road, MaskRoad::IncrementalString) << where;
    EXPECT_EQ(trace.closing_classes, c.classes) << where;
    check_position(session, *v, big, "o200k, " + where);
  }
#ifndef __SANITIZE_ADDRESS__
  // (Each position's reference is an exact walk of o200k: too slow under the sanitizers.)
  const auto plan = default_plan(R"({"uniqueItems":true})");
  ASSERT_NE(plan, nullptr);
  for (const char* instance :
       {R"([{"foo":"bar"},{"foo":"baz"},{"foo":{"bar":"baz"}}])", R"([["foo"],["bar"],[["x"]]])"}) {
    walk_instance(plan, *v, instance, big);
  }
#endif
  print_roads(big, "strings inside unique items by class, o200k");
}

// The order object with its keys and values spelled through \u escapes, as a sampler free to
// pick any allowed token writes them: keys read inside an escape, enum values, and the bounded
// tag items (a counting automaton, served by the character slices). Every position equals the
// exact walk, on both vocabularies, with the roads recorded.
TEST(MaskShortcutShapes, RespelledOrderObjectEqualsTheExactWalk) {
  const test_support::ShapeCase* order = nullptr;
  for (const auto& shape : test_support::shape_cases()) {
    if (std::string_view(shape.name) == "orderObject") order = &shape;
  }
  ASSERT_NE(order, nullptr);
  const std::string instance =
      R"({"quantity":26,"st\u0061\u0074\u0075\u0073":"\u0063ancelle\u0064",)"
      R"("\u0074\u0061gs":["Joseph","gift\u00e9"],"i\u0064":28034,)"
      R"("\u0063ustom\u0065r":"Oh my"})";
  const auto plan = default_plan(order->schema);
  ASSERT_NE(plan, nullptr);
  auto small = test_support::small_vocabulary(small_tokens());
  ASSERT_TRUE(small.has_value());
  RoadCounts small_roads;
  for (std::uint32_t seed = 1; seed <= 4; ++seed) {
    walk_random(plan, *small, small_tokens(), seed, 40, small_roads, "respelled order");
  }
  print_roads(small_roads, "respelled order, small vocabulary");
  VQ_O200K_BOUND_OR_SKIP(v);
  RoadCounts roads;
  walk_instance(plan, *v, instance, roads);
  print_roads(roads, "respelled order, o200k");
  EXPECT_GT(roads.of(MaskRoad::LexicalFast), 0u);
}

// Inside a string value that every live branch of an anyOf or oneOf of objects reads: a token is
// taken when some branch takes it, so the branches' bounds join as the widest; the closing tokens
// share their steps after the quote when every branch leaves the content's effect behind it at the
// quote with one window. Both roads give the exact walk's mask.
TEST(MaskShortcutShapes, O200kStringValuesUnderBranchesTakeTheIncrementalRoad) {
  VQ_O200K_BOUND_OR_SKIP(v);
  struct Case {
    std::string schema;
    std::string prefix;
    bool by_suffix;  // the closing tokens by the suffix table
  };
  const std::string two =
      R"({"anyOf":[{"type":"object","properties":{"t":{"type":"string","maxLength":20}}},)"
      R"({"type":"object","properties":{"t":{"type":"string","maxLength":40}}}]})";
  const std::vector<Case> cases = {
      {test_support::bounded_string_branches(8, true), R"({"text":")", true},
      {test_support::bounded_string_branches(8, true), R"({"text":"some words here)", true},
      {test_support::shape_cases()[0].schema, R"({"kind":"user","name":"Ada)", true},
      // Windows 20 and 40: the walk takes the widest bound, the closing tokens walk whole.
      {two, R"({"t":")", false},
      {two, R"({"t":"abcdefghijklmnopq)", false},
  };
  for (const Case& c : cases) {
    const auto plan = default_plan(c.schema);
    ASSERT_NE(plan, nullptr) << c.schema;
    auto session = mask_test::session_of(plan);
    ASSERT_TRUE(mask_test::commit_text(session, c.prefix)) << c.prefix;
    auto out = mask_buffer(*v);
    MaskTrace trace;
    ASSERT_TRUE(
        detail::compute_structured_mask_traced(session, v->handle, v->trie.get(), out, &trace));
    EXPECT_EQ(trace.road, MaskRoad::IncrementalString) << c.prefix;
    EXPECT_EQ(trace.kind, MaskShortcut::Kind::StringBody) << c.prefix;
    EXPECT_EQ(trace.closing_by_suffix, c.by_suffix) << c.prefix;
    RoadCounts roads;
    check_position(session, *v, roads, c.schema.substr(0, 60) + " after " + c.prefix);
  }
  // A plain token of 25 characters fits the wider branch of `two` only, one of 45 neither.
  const auto plan = default_plan(two);
  auto session = mask_test::session_of(plan);
  ASSERT_TRUE(mask_test::commit_text(session, R"({"t":")"));
  const auto mask = mask_test::mask_of(session, *v);
  const auto texts = test_support::token_texts_of(*v->trie, v->handle.canonical->mask_width());
  std::size_t long_in = 0;
  for (std::uint32_t id = 0; id < texts.size(); ++id) {
    const std::string& t = texts[id];
    if (t.empty() || t.find_first_of("\\\"") != std::string::npos || !is_valid_utf8(t)) continue;
    std::size_t chars = 0;
    bool plain = true;
    for (const unsigned char c : t) {
      plain = plain && c >= 0x20;
      chars += (c & 0xC0) != 0x80 ? 1 : 0;
    }
    if (!plain || chars <= 20) continue;
    EXPECT_EQ(has_bit(mask, id), chars <= 40) << t;
    long_in += has_bit(mask, id) ? 1 : 0;
  }
  EXPECT_GT(long_in, 0u);
}

// Keys cut inside a character are judged by runs of candidates, in the session's own steps. Keys
// of a closed pattern-keyed map take the lexical road (the plain tokens by the pattern's bitset);
// keys under a propertyNames pattern the incremental road in plain mode, where the invalid tokens
// need no walk (the key refuses them between characters, and only there); keys of an
// unevaluatedProperties false scope the first-bytes road (unfiltered). Every mask is the exact
// walk's, with the road as recorded (none expected for a key cut inside a character).
TEST(MaskShortcutShapes, O200kKeysUnderPatternsAndFiniteScopes) {
  VQ_O200K_BOUND_OR_SKIP(v);
  const auto& shapes = test_support::shape_cases();
  ASSERT_EQ(std::string_view(shapes[1].name), "patternPropertiesMap");
  ASSERT_EQ(std::string_view(shapes[8].name), "propertyNamesPattern");
  ASSERT_EQ(std::string_view(shapes[9].name), "unevaluatedPropertiesFalse");
  const std::string accented =
      R"({"type":"object","propertyNames":{"pattern":"^[a-z\u00e9]+$"},)"
      R"("additionalProperties":{"type":"string"}})";
  struct Case {
    std::string schema;
    std::string prefix;
    std::optional<MaskRoad> road;
    bool filtered;
  };
  const Case cases[] = {
      {shapes[1].schema, R"({")", MaskRoad::LexicalFast, true},
      {shapes[1].schema, R"({"first)", MaskRoad::LexicalFast, true},
      {shapes[1].schema, R"({"first_name":"Grace","home_to)", MaskRoad::LexicalFast, true},
      {shapes[8].schema, R"({")", MaskRoad::IncrementalPlain, true},
      {shapes[8].schema, R"({"first_key)", MaskRoad::IncrementalPlain, true},
      {shapes[8].schema, R"({"first_key_name":"some","sec)", MaskRoad::IncrementalPlain, true},
      {accented, R"({"caf)", MaskRoad::IncrementalPlain, true},
      {accented, "{\"caf\xC3", std::nullopt, false},
      {shapes[9].schema, R"({")", MaskRoad::LexicalFast, false},
      {shapes[9].schema, R"({"tit)", MaskRoad::LexicalFast, false},
      {shapes[9].schema, R"({"title":"A title","bo)", MaskRoad::LexicalFast, false},
  };
  RoadCounts roads;
  for (const Case& c : cases) {
    const auto plan = default_plan(c.schema);
    ASSERT_NE(plan, nullptr);
    auto session = mask_test::session_of(plan);
    ASSERT_TRUE(commit_past_head(session, c.prefix)) << c.prefix;
    auto out = mask_buffer(*v);
    MaskTrace trace;
    ASSERT_TRUE(
        detail::compute_structured_mask_traced(session, v->handle, v->trie.get(), out, &trace));
    if (c.road) {
      EXPECT_EQ(trace.road, *c.road) << c.prefix;
      EXPECT_EQ(trace.filtered, c.filtered) << c.prefix;
    }
    check_position(session, *v, roads, c.schema.substr(0, 50) + " after " + c.prefix);
  }
}

// Pattern strings whose automaton some plain token kills, read alone: on top, as the one live
// branch of a typeless value's union of types, or as a property's value. A plain token is taken
// exactly when it keeps the automaton live, so the lexical road serves them with the automaton's
// bitset. Where two branches of a union are still live, a maximum bounds the string, or an
// observer hears the string, that road is not taken. Every mask is the exact walk's, with the
// road as recorded.
TEST(MaskShortcutShapes, O200kPatternStringsReadAloneTakeTheirAutomatonsBitset) {
  VQ_O200K_BOUND_OR_SKIP(v);
  const std::string typeless_digits = R"({"pattern":"^\\p{digit}+$"})";
  const std::string digits = R"({"type":"string","pattern":"^[0-9]+$"})";
  const std::string property =
      R"({"type":"object","properties":{"z":{"type":"string","pattern":"^[0-9]{5}$"}}})";
  const std::string two_live =
      R"({"anyOf":[{"type":"string","pattern":"^[0-9]+$"},{"type":"string","pattern":"^x+$"}]})";
  const std::string bounded = R"({"type":"string","pattern":"^[0-9]+$","maxLength":9})";
  const std::string unique =
      R"({"type":"array","uniqueItems":true,"items":{"type":"string","pattern":"^[0-9]+$"}})";
  struct Case {
    std::string schema;
    std::string prefix;
    bool lexical;
  };
  const Case cases[] = {
      {typeless_digits, "\"", true},
      {typeless_digits, "\"42", true},
      {typeless_digits, "\"\u09EA", true},
      {R"({"pattern":"^\\W$"})", "\"", true},
      {digits, "\"", true},
      {digits, "\"12", true},
      {property, R"({"z":"1)", true},
      {two_live, "\"", false},
      {bounded, "\"1", false},
      {unique, R"(["1",")", false},
  };
  RoadCounts roads;
  for (const Case& c : cases) {
    const auto plan = default_plan(c.schema);
    ASSERT_NE(plan, nullptr);
    auto session = mask_test::session_of(plan);
    ASSERT_TRUE(mask_test::commit_text(session, c.prefix)) << c.prefix;
    auto out = mask_buffer(*v);
    MaskTrace trace;
    ASSERT_TRUE(
        detail::compute_structured_mask_traced(session, v->handle, v->trie.get(), out, &trace));
    EXPECT_EQ(trace.road == MaskRoad::LexicalFast && trace.filtered, c.lexical)
        << c.schema << " after " << c.prefix << " (road " << static_cast<int>(trace.road) << ")";
    check_position(session, *v, roads, c.schema + " after " + c.prefix);
  }
}

// Keys of a closed map whose patterns alone admit its keys, or of an open map whose false
// patterns refuse some: the escaped tokens a key takes depend on the key automaton's state alone
// (no name to narrow, no present key to count as used), so they are walked once per state and
// then remembered, a second session included. Where the map has a name, already holds a key, or
// must take a required name next, they are walked at every mask. The closed pattern takes a
// newline only after a letter, the open map's false one refuses it there, so the escaped token
// spelling one is taken in one state and refused in the other: a memory blind to the state would
// be caught. Every mask is the exact walk's, on the small vocabulary and on o200k.
TEST(MaskShortcutShapes, EscapedTokensOfPatternKeysAreRememberedByState) {
  const std::string newline = R"({"type":"object","patternProperties":{"^[a-z][a-z\\n]*$":true},)"
                              R"("additionalProperties":false})";
  const std::string letters = R"({"type":"object","patternProperties":{"\\p{Letter}cole":true},)"
                              R"("additionalProperties":false})";
  const std::string named =
      R"({"type":"object","properties":{"ab":true},"patternProperties":{"^[a-z][a-z\\n]*$":true},)"
      R"("additionalProperties":false})";
  const std::string pressed =
      R"({"type":"object","patternProperties":{"^[a-z][a-z\\n]*$":true},"additionalProperties":false,)"
      R"("required":["b"],"maxProperties":1})";
  struct Case {
    std::string prefix;
    bool remembered;
  };
  const std::vector<std::pair<std::string, std::vector<Case>>> plans = {
      {newline,
       {{"{\"", true}, {"{\"a", true}, {"{\"", true}, {"{\"a", true}, {"{\"a\":1,\"", false}}},
      // Every continuation of a key under a letter class stays endless: the key takes any
      // content, every escaped token with it, and nothing is remembered.
      {letters, {{"{\"", false}, {"{\"l'ecole", false}, {"{\"l'\u00e9", false}}},
      {named, {{"{\"", false}, {"{\"a", false}}},
      {pressed, {{"{\"", false}}},
      // Open maps whose false patterns refuse some keys: the automaton of the keys they leave
      // judges each character alike, whatever schema the other keys' values take.
      {R"({"patternProperties":{"f.*":true,"b.*":false}})",
       {{"{\"", true}, {"{\"foo", true}, {"{\"", true}, {"{\"foo\":1,\"", false}}},
      {R"({"patternProperties":{"^[a-z]\\n":false},"additionalProperties":{"type":"integer"}})",
       {{"{\"", true}, {"{\"a", true}, {"{\"a", true}, {"{\"", true}}},
      {R"({"properties":{"ab":true},"patternProperties":{"^[a-z]\\n":false}})",
       {{"{\"", false}, {"{\"a", false}}},
      {R"({"patternProperties":{"^[a-z]\\n":false},"required":["b"],"maxProperties":1})",
       {{"{\"", false}}},
      // The same map under a union beside a map that takes a newline after "a", then alone: the
      // first key is read by the union (which takes the newline there), the second by its map
      // alone, which must not take it.
      {R"({"$defs":{"k":{"type":"object","patternProperties":{"^[a-z]\\n":false}}},)"
       R"("type":"object","properties":{"p":{"anyOf":[{"$ref":"#/$defs/k"},)"
       R"({"type":"object","patternProperties":{"^[a-z]\\n":{"type":"integer"}}}]},)"
       R"("q":{"$ref":"#/$defs/k"}}})",
       {{"{\"p\":{\"a", false}, {"{\"q\":{\"a", true}, {"{\"q\":{\"", true}}},
  };
  const auto run = [&](const BoundVocabulary& v) {
    RoadCounts roads;
    // Plans of their own for each vocabulary: each first mask walks the tokens again.
    for (const auto& [schema, cases] : plans) {
      const auto plan = default_plan(schema);
      ASSERT_NE(plan, nullptr);
      for (const Case& c : cases) {
        auto session = mask_test::session_of(plan);
        ASSERT_TRUE(commit_past_head(session, c.prefix)) << c.prefix;
        auto out = mask_buffer(v);
        MaskTrace trace;
        ASSERT_TRUE(
            detail::compute_structured_mask_traced(session, v.handle, v.trie.get(), out, &trace));
        EXPECT_EQ(trace.escapes_remembered, c.remembered)
            << schema << " after " << c.prefix << " (road " << static_cast<int>(trace.road) << ")";
        check_position(session, v, roads, schema + " after " + c.prefix);
      }
    }
  };
  auto small = test_support::small_vocabulary(small_tokens());
  ASSERT_TRUE(small.has_value());
  run(*small);
  VQ_O200K_BOUND_OR_SKIP(v);
  run(*v);
}

// The first key of an open map whose false patterns refuse some keys: its escaped tokens are
// judged by the automaton of the keys those patterns leave, character by character as the key
// reads them (escapes decoded, a cut character or escape kept where some completion stays live,
// a surrogate pair judged as the one character it stands for). Each map in plans of its own, on
// a small vocabulary of escapes and cut characters and on o200k, at the top and under the union
// a schema without "type" plans: every mask, listed and along random walks, equals the exact
// walk's.
TEST(MaskShortcutShapes, EscapedTokensOfAnOpenMapsFirstKeyAreJudgedByItsKeyAutomaton) {
  const std::vector<std::string> maps = {
      R"("patternProperties":{"g.*":true,"c.*":false})",
      R"("patternProperties":{"^\\u00e9":false,"^b":{"type":"integer"}})",
      R"("patternProperties":{"^[^a-z]":false})",
      R"("patternProperties":{"^.{0,2}$":false})",
      "\"patternProperties\":{\"\xf0\x9f\x98\x80\":false}",
      R"("patternProperties":{"^\\\\":false,"^\\n":false})",
  };
  const std::vector<std::string> prefixes = {"{\"", "{\"g", "{\"a", "{\"x\\u00e9"};
  const std::vector<std::string> tokens = {
      "{",
      "}",
      "\"",
      ":",
      ",",
      "1",
      "a",
      "b",
      "f",
      "x",
      "ab",
      "foo",
      "\\u00e9",
      "\\u00",
      "\\u0",
      "\\u",
      "\\",
      "\\\\",
      "\\n",
      "\\\"",
      "\\u0061",
      "\\u0062ar",
      "\\ud83d",
      "\\ude00",
      "\\ud83d\\ude00",
      "\\ude01",
      "\\ud83d\\ude",
      "\xc3",
      "\xc3\xa9",
      "\xa9",
      "\xf0\x9f",
      "\x98\x80",
      "\xf0\x9f\x98\x80",
      "\xc3\xa9\\n",
      "x\\u00e9",
      "\":1",
      "\":",
      "a\"",
      "\\u00e9\":1",
      "\\/",
  };
  auto small = test_support::small_vocabulary(tokens);
  ASSERT_TRUE(small.has_value());
  VQ_O200K_BOUND_OR_SKIP(v);
  int copy = 0;
  for (const BoundVocabulary* vocabulary : {static_cast<const BoundVocabulary*>(&*small), v}) {
    RoadCounts roads;
    for (const std::string& map : maps) {
      for (const std::string_view type : {"", R"("type":"object",)"}) {
        for (const std::string& prefix : prefixes) {
          // A plan of its own: the first mask at each key judges the escaped tokens again.
          const std::string schema =
              "{\"$comment\":\"" + std::to_string(++copy) + "\"," + std::string(type) + map + "}";
          const auto plan = default_plan(schema);
          ASSERT_NE(plan, nullptr) << schema;
          auto session = mask_test::session_of(plan);
          if (!mask_test::commit_text(session, prefix)) continue;
          check_position(session, *vocabulary, roads, schema + " after " + prefix);
        }
        if (vocabulary == v) continue;
        const std::string schema = "{" + std::string(type) + map + "}";
        const auto plan = default_plan(schema);
        ASSERT_NE(plan, nullptr) << schema;
        for (std::uint32_t seed = 1; seed <= 6; ++seed) {
          walk_random(plan, *vocabulary, tokens, seed, 10, roads, schema);
        }
      }
    }
    print_roads(roads, vocabulary == v ? "open map keys, o200k" : "open map keys, small");
    EXPECT_GT(roads.positions - roads.of(MaskRoad::Exact), 0u);
  }
}

// The judge of an open map's first key, against the exact walk of the escaped tokens from the
// same position: the same tokens wherever it answers (the default scratch included), and it
// answers only where that walk fits the scratch too.
TEST(MaskShortcutChecks, OpenKeyEscapesAreTheExactWalksOverTheEscapedTokens) {
  const std::vector<std::string> maps = {
      R"({"type":"object","patternProperties":{"g.*":true,"c.*":false}})",
      R"({"type":"object","patternProperties":{"^\\u00e9":false,"^b":{"type":"integer"}}})",
      R"({"type":"object","patternProperties":{"^[^a-z]":false}})",
      R"({"type":"object","patternProperties":{"^.{0,2}$":false}})",
      "{\"type\":\"object\",\"patternProperties\":{\"\xf0\x9f\x98\x80\":false}}",
  };
  const std::vector<std::string> tokens = {
      "a",           "f",
      "\\u00e9",     "\\u00",
      "\\u0",        "\\u",
      "\\",          "\\\\",
      "\\n",         "\\\"",
      "\\u0061",     "\\ud83d",
      "\\ude00",     "\\ud83d\\ude00",
      "\\ude01",     "\\ud83d\\ude",
      "\xc3",        "\xc3\xa9\\n",
      "\xf0\x9f",    "x\\u00e9",
      "\\u00e9\":1", "\\/",
      "\\u0062ar",
  };
  auto small = test_support::small_vocabulary(tokens);
  ASSERT_TRUE(small.has_value());
  VQ_O200K_BOUND_OR_SKIP(v);
  for (const BoundVocabulary* vocabulary : {static_cast<const BoundVocabulary*>(&*small), v}) {
    const auto catalogue = get_or_build_structured_token_catalogue(vocabulary->handle);
    ASSERT_NE(catalogue, nullptr);
    const std::uint64_t words = (vocabulary->handle.canonical->mask_width() + 63) / 64;
    std::size_t compared = 0;
    for (const std::string& map : maps) {
      for (const std::string_view prefix : {"{\"", "{\"g", "{\"x\\u00e9"}) {
        const std::string where =
            map + " after " + std::string(prefix) + (vocabulary == v ? " (o200k)" : " (small)");
        const auto plan = default_plan(map);
        ASSERT_NE(plan, nullptr) << where;
        auto session = mask_test::session_of(plan);
        if (!mask_test::commit_text(session, prefix)) continue;
        const SessionState& root = *session.root;
        const auto* object = std::get_if<Frame::Object>(&root.frames.back().value);
        ASSERT_NE(object, nullptr) << where;
        const auto* object_plan = root.plan->node(object->node).as<NodePlan::Object>();
        ASSERT_NE(object_plan, nullptr) << where;
        ASSERT_NE(object_plan->open_key_automaton, nullptr) << where;
        const ByteDfa& keys = *object_plan->open_key_automaton;
        const auto at = keys.walk(keys.start(), current_key_bytes(root, root.frames.size() - 1));
        if (!at) continue;
        for (const std::uint64_t scratch :
             {std::uint64_t{1} << 20, std::uint64_t{64} << 10, std::uint64_t{16} << 10,
              std::uint64_t{4} << 10, std::uint64_t{1} << 10}) {
          std::vector<std::uint64_t> judged(static_cast<std::size_t>(words), 0);
          std::uint64_t units = 0;
          const bool served = detail::open_key_escaped_tokens(
              catalogue->escaped_trie, keys, *at, object->key_decoder, catalogue->escaped_max_bytes,
              judged, 50'000'000, scratch, units);
          if (scratch == std::uint64_t{1} << 20) {
            EXPECT_TRUE(served) << where;
          }
          if (!served) continue;
          auto walked = mask_buffer(*vocabulary);
          std::uint64_t work = 0;
          const auto exact =
              exact_trie_walk(session, *vocabulary->handle.canonical, catalogue->escaped_trie,
                              walked, 2'000'000'000, scratch, work);
          ASSERT_TRUE(exact.has_value()) << where << " scratch " << scratch;
          std::vector<std::uint64_t> expected(static_cast<std::size_t>(words), 0);
          for (std::size_t i = 0; i < walked.size() && i / 8 < expected.size(); ++i) {
            expected[i / 8] |= std::uint64_t{walked[i]} << (8 * (i % 8));
          }
          EXPECT_EQ(judged, expected) << where << " scratch " << scratch;
          ++compared;
        }
      }
    }
    // Every map at two keys at least, at the default scratch and some below it.
    EXPECT_GE(compared, 2 * 2 * maps.size()) << (vocabulary == v ? "o200k" : "small");
  }
}

// A string item of an array planned as one automaton: the order schema's tags (`head` opens
// them), the array as the document, the array where a side check hears its items' bytes
// (declined), and under uniqueItems (its builder hears every byte: declined).
struct ItemAutomatonSchemas {
  std::string order = test_support::shape_cases()[10].schema;
  std::string head = R"({"id":1,"status":"pending","customer":"a","quantity":2,"tags":)";
  std::string root = R"({"type":"array","items":{"type":"string","maxLength":3},"maxItems":2})";
  std::string watched =
      R"({"type":"object","properties":{"t":{"type":"array","items":{"type":"string","maxLength":3},)"
      R"("maxItems":2}},"allOf":[{"properties":{"t":{"items":{"pattern":"^[a-z]*$"}}}}]})";
  std::string unique =
      R"({"type":"array","items":{"type":"string","maxLength":3},"maxItems":2,"uniqueItems":true})";
};

// An array of bounded strings with a bounded count is planned as one automaton: inside an item,
// its escaped and invalid tokens are judged by that automaton's state alone where its frame is
// the only reader, and kept by state. The automaton counts characters, so an escape is taken
// while the item has room for one more and refused once it is full (there only the quote is
// left, and the other roads serve it); a raw control character is refused inside the string. Where
// a side check hears the bytes too (the array under an allOf with a pattern on its items), or the
// frame is no automaton (uniqueItems), they are walked. Every mask is the exact walk's, on the
// small vocabulary and on o200k, and random walks over the small vocabulary keep it so.
TEST(MaskShortcutShapes, EscapedTokensInsideAnItemOfAnArrayAutomatonAreJudgedByItsState) {
  const auto [order, head, root, watched, unique] = ItemAutomatonSchemas{};
  const std::string held =
      R"({"type":"array","uniqueItems":true,"items":{"type":"object","properties":{"t":)"
      R"({"type":"array","items":{"type":"string","maxLength":3},"maxItems":2}}}})";
  struct Case {
    std::string schema;
    std::string prefix;
    bool judged;       // the escaped and invalid tokens by the automaton's state
    int escape_taken;  // "\n" taken (1), refused (0), not asked (-1)
  };
  const std::vector<Case> cases = {
      {order, head + R"([")", true, 1},
      {order, head + R"(["ab",")", true, 1},
      {order, head + R"(["abcdefg)", true, 1},
      {order, head + R"(["abcdefgh)", false, 0},
      {order, head + R"(["a\n)", true, 1},
      {root, R"([")", true, 1},
      {root, R"(["ab)", true, 1},
      {root, R"(["abc)", false, 0},
      {root, R"(["a","é\n)", true, 1},
      {watched, R"({"t":[")", false, 0},
      {unique, R"([")", false, 1},
      // Inside an object item of a uniqueItems array, whose builder hears every byte.
      {held, R"([{"t":[")", false, 1},
  };
  const auto run = [&](const BoundVocabulary& v, bool small) {
    RoadCounts roads;
    const auto texts = test_support::token_texts_of(*v.trie, v.handle.canonical->mask_width());
    for (const Case& c : cases) {
      // On o200k (whose escaped and invalid classes are rich) the order schema's rows alone.
      if (!small && c.schema != order) continue;
      const auto plan = default_plan(c.schema);
      ASSERT_NE(plan, nullptr) << c.schema;
      // Twice: the second mask from the same state takes what the first kept.
      for (int round = 0; round < 2; ++round) {
        auto session = mask_test::session_of(plan);
        ASSERT_TRUE(mask_test::commit_text(session, c.prefix)) << c.prefix;
        auto out = mask_buffer(v);
        MaskTrace trace;
        ASSERT_TRUE(
            detail::compute_structured_mask_traced(session, v.handle, v.trie.get(), out, &trace));
        const std::string where = c.schema + " after " + c.prefix;
        EXPECT_EQ(trace.regular_escapes, c.judged)
            << where << " (road " << static_cast<int>(trace.road) << ")";
        if (small && c.escape_taken >= 0) {
          EXPECT_EQ(mask_test::takes_text(out, texts, "\\n"), c.escape_taken == 1) << where;
          EXPECT_FALSE(mask_test::takes_text(out, texts, "\x01")) << where;
        }
        check_position(session, v, roads, where);
      }
    }
    if (!small) return;
    for (const std::string* schema : {&order, &root}) {
      const auto plan = default_plan(*schema);
      for (std::uint32_t seed = 1; seed <= 8; ++seed) {
        walk_random(plan, v, small_tokens(), seed, 24, roads, *schema);
      }
    }
  };
  auto small = test_support::small_vocabulary(small_tokens());
  ASSERT_TRUE(small.has_value());
  run(*small, true);
  VQ_O200K_BOUND_OR_SKIP(v);
  run(*v, false);
}

// The closing tokens of a string item of an array planned as one automaton: those whose bytes
// never reach an accepting state are judged by the automaton from the frame's state, and the rest
// (`"]` and what follows it, handed to the object or the document below) are walked exactly.
// Rows where the array's last item is open (so `",` dies), where an item is full, where the array
// is the document (nothing may follow `]` but whitespace), and where something else hears the
// bytes (declined). Each row twice (the second mask takes what the first kept), with the document
// and the journal cut short around the longest closing token, and along random walks; on o200k
// the order schema's rows. Every mask equals the exact walk's.
TEST(MaskShortcutShapes, ClosingTokensOfAnItemOfAnArrayAutomatonAreJudgedByItsState) {
  const auto [order, head, root, watched, unique] = ItemAutomatonSchemas{};
  struct Case {
    std::string schema;
    std::string prefix;
    bool judged;  // the closing tokens by the automaton's state
    std::vector<std::pair<const char*, bool>> bits;
  };
  const std::vector<Case> cases = {
      {order,
       head + R"([")",
       true,
       {{"\"", true},
        {"\",\"", true},
        {"\"]", true},
        {"\"]}", true},
        {"\"],\"", true},
        {"ab\"],\"express\":", true},
        {"\"]]", false},
        {"abcdefghi\"", false}}},
      {order,
       head + R"(["ab","c",")",
       true,
       {{"\"]", true}, {"\",", false}, {"\",\"", false}, {"a\"]}", true}, {"\"],\"", true}}},
      // A full item: another road; the closing tokens are walked exactly.
      {order, head + R"(["abcdefgh)", false, {{"\"", true}, {"a\"", false}, {"\"]}", true}}},
      {order, head + R"(["a\n)", true, {{"\",\"", true}, {"\"]} ", true}}},
      {root,
       R"(["ab)",
       true,
       {{"\"]", true}, {"\"]}", false}, {"\"] ", true}, {"c\",\"", true}, {"cd\"", false}}},
      {root, R"(["a","b)", true, {{"\"]", true}, {"\",", false}}},
      {watched, R"({"t":[")", false, {{"\"]}", true}, {"\"]]", false}}},
      {unique, R"(["a",")", false, {{"a\"]", false}, {"b\"]", true}}},
  };
#ifdef __SANITIZE_ADDRESS__
  constexpr std::uint64_t kRooms = 1;
  constexpr int kSteps = 8;
#else
  constexpr std::uint64_t kRooms = 72;
  constexpr int kSteps = 24;
#endif
  std::vector<std::string> tokens = small_tokens();
  tokens.insert(tokens.end(),
                {"\"]", "\"]}", "\"],\"", "\"]]", "\"] ", "\"]} ", "a\"]", "b\"]", "a\"]}",
                 "c\",\"", "cd\"", "abcdefghi\"", "ab\"],\"express\":", "\"],"});
  // Closing tokens longer than every other token: where the document or the journal leaves room
  // for the others but not for these, the automaton alone cannot judge them.
  tokens.push_back("\"]}" + std::string(60, ' '));
  tokens.push_back("a\"]" + std::string(60, ' '));
  tokens.push_back("\"" + std::string(60, ' ') + ",\"");
  tokens.push_back("a\"" + std::string(60, ' '));
  auto small = test_support::small_vocabulary(tokens);
  ASSERT_TRUE(small.has_value());
  const auto run = [&](const BoundVocabulary& v, bool big) {
    RoadCounts roads;
    const auto texts = test_support::token_texts_of(*v.trie, v.handle.canonical->mask_width());
    std::uint64_t judged_under_limits = 0;
    for (const Case& c : cases) {
      if (big && c.schema != order) continue;
      const auto plan = default_plan(c.schema);
      ASSERT_NE(plan, nullptr) << c.schema;
      const std::string where = c.schema + " after " + c.prefix;
      for (int round = 0; round < 2; ++round) {
        auto session = mask_test::session_of(plan);
        ASSERT_TRUE(mask_test::commit_text(session, c.prefix)) << where;
        EXPECT_EQ(trace_at(session, v).regular_closing, c.judged) << where;
        const auto mask = check_position(session, v, roads, where);
        if (big) continue;
        for (const auto& [text, taken] : c.bits) {
          EXPECT_EQ(takes_text(mask, texts, text), taken) << where << " " << text;
        }
      }
      if (big) continue;
      judged_under_limits +=
          check_under_tight_limits(v, c.schema, c.prefix, kRooms, 2, 3, roads,
                                   [](const MaskTrace& t) { return t.regular_closing; });
      walk_random(plan, v, tokens, 1, kSteps, roads, c.schema);
    }
    if (!big) {
      EXPECT_GT(judged_under_limits, 0u);
    }
  };
  run(*small, false);
  VQ_O200K_BOUND_OR_SKIP(v);
  run(*v, true);
}

// Inside one open string under a union of objects, the tokens taken after the closing quote are
// remembered from the string's first mask and served at the next ones within the narrower window;
// a second string at the same depth, whose quote leads elsewhere ("}" is taken only once both
// required names are in), walks again. Every mask is the exact walk's.
TEST(MaskShortcutShapes, O200kClosingTokensOfOneOpenStringAreRemembered) {
  VQ_O200K_BOUND_OR_SKIP(v);
  const std::string schema =
      R"({"anyOf":[{"type":"object","properties":{"a":{"type":"string","maxLength":64},)"
      R"("b":{"type":"string","maxLength":64}},"required":["a","b"]},)"
      R"({"type":"object","properties":{"a":{"type":"string","maxLength":64},)"
      R"("b":{"type":"string","maxLength":64},"c":{"type":"integer"}},"required":["a","b"]}]})";
  const auto plan = default_plan(schema);
  ASSERT_NE(plan, nullptr);
  const auto texts = test_support::token_texts_of(*v->trie, v->handle.canonical->mask_width());
  auto session = mask_test::session_of(plan);
  RoadCounts roads;
  const auto closes_object = [&](const std::vector<std::uint8_t>& mask) {
    std::uint32_t id = 0;
    while (id < texts.size() && texts[id] != "\"}") ++id;
    return id < texts.size() && has_bit(mask, id);
  };
  // The first value: its quote cannot close the object; the mask after more content is served
  // from what the first one found, narrowed to fewer characters.
  ASSERT_TRUE(mask_test::commit_text(session, R"({"a":")"));
  EXPECT_FALSE(closes_object(check_position(session, *v, roads, "a, empty")));
  ASSERT_TRUE(mask_test::commit_text(session, "abcdefgh"));
  EXPECT_FALSE(closes_object(check_position(session, *v, roads, "a, eight characters")));
  // The second value, as deep and with the same branches alive: its quote can close the object.
  ASSERT_TRUE(mask_test::commit_text(session, R"(","b":")"));
  EXPECT_TRUE(closes_object(check_position(session, *v, roads, "b, empty")));
  ASSERT_TRUE(mask_test::commit_text(session, "abcdefghijk"));
  check_position(session, *v, roads, "b, eleven characters");
  // A non-ASCII character grows the content by fewer than the bytes read: the walk runs again.
  ASSERT_TRUE(mask_test::commit_text(session, "\xC3\xA9"));
  check_position(session, *v, roads, "b, twelve characters");
  EXPECT_EQ(roads.of(MaskRoad::IncrementalString), 5u);
}

// Closing tokens with an escape before their quote, inside one open string that grows by
// single-byte characters: the ones the first mask took are served at the next masks where their
// content's characters still fit, the others walked no more. Bounded strings run up to and past
// their maximum (on the small vocabulary a remembered `\u00e9"` must drop out when no character
// is left, `\n\n\n",` when two are), under unions of objects, as a plain member and as array
// items, on a vocabulary of such tokens and on o200k. Every mask equals the exact walk's; the
// later masks of a string under a union are served from the memo.
TEST(MaskShortcutClosing, EscapedClosingTokensOfOneOpenStringAreRememberedWhileTheyFit) {
  struct Case {
    std::string schema;
    const char* open;  // ends right after a string's opening quote
    bool served_small;
    bool served_o200k;
  };
  const auto branches = [](int n, int max) {
    std::string schema = R"({"anyOf":[)";
    for (int i = 0; i < n; ++i) {
      if (i > 0) schema += ",";
      schema += R"({"type":"object","properties":{"kind":{"const":"k)" + std::to_string(i) +
                R"("},"text":{"type":"string","maxLength":)" + std::to_string(max) +
                R"(}},"required":["kind"]})";
    }
    return schema + "]}";
  };
  const std::vector<Case> cases = {
      {branches(3, 6), R"({"text":")", true, false},
      {branches(8, 64), R"({"text":")", true, true},
      {R"({"type":"object","properties":{"t":{"type":"string","maxLength":5}}})", R"({"t":")",
       false, false},
      {R"({"type":"array","items":{"type":"string","maxLength":4}})", R"(["ab",")", false, false},
      {R"({"type":"object","properties":{"t":{"type":"string"}}})", R"({"t":")", false, false},
  };
  const std::vector<std::string> tokens = {
      "a",        "\"",        "\",",
      "\"}",      "\"]",       "{",
      "}",        "[",         "]",
      ",",        ":",         "\\n\"",
      "\\n\"}",   "\\u00e9\"", "\\u00e9\"}",
      "a\\n\",",  "\\\\\"",    "\\n\\n\\n\",",
      "\\t\"]",   "\\\"\"",    "\\ud83d\\ude00\"}",
      "\"kind\"", "\"k1\"",    "\"text\"",
  };
  const auto run = [&](const BoundVocabulary& v, const char* what, bool o200k) {
    RoadCounts roads;
    for (const Case& c : cases) {
      const auto plan = default_plan(c.schema);
      ASSERT_NE(plan, nullptr) << c.schema;
      auto session = mask_test::session_of(plan);
      ASSERT_TRUE(mask_test::commit_text(session, c.open)) << c.schema;
      for (int step = 0; step < 8; ++step) {
        if (step > 0 && !mask_test::commit_text(session, "a")) break;
        const std::string where =
            std::string(what) + " " + c.schema + " after " + std::to_string(step) + " a";
        auto out = mask_buffer(v);
        MaskTrace trace;
        ASSERT_TRUE(
            detail::compute_structured_mask_traced(session, v.handle, v.trie.get(), out, &trace))
            << where;
        if (o200k ? c.served_o200k : c.served_small) {
          EXPECT_EQ(trace.closing_whole_remembered, step > 0) << where;
        }
        check_position(session, v, roads, where);
      }
    }
    print_roads(roads, what);
  };
  auto small = test_support::small_vocabulary(tokens);
  ASSERT_TRUE(small.has_value());
  run(*small, "escaped closing tokens, small vocabulary", false);
  VQ_O200K_BOUND_OR_SKIP(v);
  run(*v, "escaped closing tokens, o200k", true);
}

// A string read by automata alone keeps no count of its content: where a regular value (or a
// combinator of automaton cursors) is the document's one frame, its closing tokens are remembered
// by the automata's states and served at the next masks where the states are the same, which
// may be a later string of the same array. A regular item or member value under an array or
// object frame is never remembered so: another item or member stands in the same state while
// the frame below it counts one more (maxItems, maxProperties), and a comma after the quote is
// then refused. Each row is a text to start from and the pieces committed after it, each followed
// by a mask that must equal the exact walk's and be served from the memo or not.
TEST(MaskShortcutClosing, TheDocumentsOneRegularStringIsRemembered) {
  struct Case {
    std::string schema;
    const char* open;
    std::vector<const char*> pieces;
    const char* served;  // per mask, 'y' where it is served from the memo
  };
  const std::vector<Case> cases = {
      {"true", "\"", {"a", "b", "ab", " ", "\\n"}, "nyyyyy"},
      {"{}", "  \"", {"a", "b", "\\u00e9"}, "nyyy"},
      {R"({"type":["string","number"]})", "\"", {"a", "b", "c"}, "nyyy"},
      {R"({"format":"email","minimum":3})", "\"", {"a", "b", "c"}, "nyyy"},
      {R"({"anyOf":[{"type":"string"},{"type":"null"}]})", "\"", {"a", "b"}, "nyy"},
      // One automaton reads the whole array: its state counts the items.
      {R"({"type":"array","items":{"type":["string","null"]},"maxItems":2})",
       "[\"a",
       {"\",\"b", "b"},
       "nny"},
      {R"({"type":"array","items":{"type":["string","null"]}})",
       "[\"a",
       {"\",\"b", "b", "\",\"c"},
       "nnyy"},
      {R"({"type":"array","items":{"type":["string","null"]},"minItems":2})",
       "[\"a",
       {"\",\"b", "b", "\",\"c"},
       "nnyn"},
      {R"({"anyOf":[{"type":"array","items":{"type":["string","null"]},"maxItems":2},)"
       R"({"type":"array","items":{"type":["string","integer"]}}]})",
       "[\"a",
       {"\",\"b", "b", "\",\"c"},
       "nnyn"},
      // An array frame and its items: a regular item is not the document's one value.
      {R"({"type":"array","items":{"format":"email","minimum":3},"maxItems":2})",
       "[\"a",
       {"\",\"b", "b"},
       "nnn"},
      // An item of no constraint is read as under items true.
      {R"({"type":"array","items":{"format":"email"},"maxItems":2})",
       "[\"a",
       {"\",\"b", "b"},
       "nny"},
      {R"({"type":"array","items":{"anyOf":[{"type":"string"},{"type":"integer"}]},)"
       R"("maxItems":2})",
       "[\"a",
       {"\",\"b", "b"},
       "nny"},
      {R"({"type":"array","items":true,"maxItems":2})", "[\"a", {"\",\"b", "b"}, "nny"},
      {R"({"type":"object","additionalProperties":{"type":["string","null"]},)"
       R"("maxProperties":2})",
       "{\"a\":\"x",
       {"\",\"b\":\"y", "z"},
       "nnn"},
      {R"({"type":"object","properties":{"a":{"type":["string","null"]}},"maxProperties":2})",
       "{\"a\":\"x",
       {"y", "\",\"b\":\"", "z"},
       "nnny"},
  };
  const std::vector<std::string> tokens = {
      "a",   "b",   "\"",     "\",",    "\"]",   "\"}",    "\" ",  "\"\n",   "[",
      "]",   "{",   "}",      ",",      ":",     "\",\"",  "\"],",  "\\n\"",  "\\u00e9\"",
      "a\"", "ab\"", "\"  \n", "\"]}",  "\",\"b", "null",   " ",     "\"a\"",
  };
  const auto run = [&](const BoundVocabulary& v, const char* what) {
    RoadCounts roads;
    for (const Case& c : cases) {
      const auto plan = default_plan(c.schema);
      ASSERT_NE(plan, nullptr) << c.schema;
      auto session = mask_test::session_of(plan);
      ASSERT_TRUE(mask_test::commit_text(session, c.open)) << c.schema;
      std::string text = c.open;
      for (std::size_t step = 0; step <= c.pieces.size(); ++step) {
        if (step > 0) {
          ASSERT_TRUE(mask_test::commit_text(session, c.pieces[step - 1])) << c.schema;
          text += c.pieces[step - 1];
        }
        const std::string where = std::string(what) + " " + c.schema + " at " + text;
        auto out = mask_buffer(v);
        MaskTrace trace;
        ASSERT_TRUE(
            detail::compute_structured_mask_traced(session, v.handle, v.trie.get(), out, &trace))
            << where;
        EXPECT_EQ(trace.road, MaskRoad::IncrementalString) << where;
        EXPECT_TRUE(trace.closing_by_suffix) << where;
        EXPECT_EQ(trace.closing_whole_remembered, c.served[step] == 'y') << where;
        check_position(session, v, roads, where);
      }
    }
    print_roads(roads, what);
  };
  auto small = test_support::small_vocabulary(tokens);
  ASSERT_TRUE(small.has_value());
  run(*small, "regular strings, small vocabulary");
  VQ_O200K_BOUND_OR_SKIP(v);
  run(*v, "regular strings, o200k");
}

// Each case's schema planned twice, a fresh session of each plan at the case's opening bytes:
// the mask of every session is traced and equals the exact walk's; `first` keeps the first
// plan's traces, and `check` sees each trace with its case's index and whether it is the second
// plan's.
struct AlikeCase {
  std::string schema;
  const char* open;
};
void mask_plans_built_alike(
    const BoundVocabulary& v, const std::vector<AlikeCase>& cases, RoadCounts& roads,
    std::vector<MaskTrace>& first,
    const std::function<void(const MaskTrace&, std::size_t, bool, const std::string&)>& check) {
  for (int round = 0; round < 2; ++round) {
    for (std::size_t k = 0; k < cases.size(); ++k) {
      const AlikeCase& c = cases[k];
      const auto plan = default_plan(c.schema);
      ASSERT_NE(plan, nullptr) << c.schema;
      auto session = mask_test::session_of(plan);
      ASSERT_TRUE(commit_past_head(session, c.open)) << c.schema;
      const std::string where =
          c.schema + " at " + c.open + (round == 0 ? ", first plan" : ", second plan");
      auto out = mask_buffer(v);
      MaskTrace trace;
      ASSERT_TRUE(
          detail::compute_structured_mask_traced(session, v.handle, v.trie.get(), out, &trace))
          << where;
      if (round == 0) first.push_back(trace);
      check(trace, k, round == 1, where);
      check_position(session, v, roads, where);
    }
  }
}

// The content and escape verdicts of an automaton are kept by its content, not its plan node: a
// second plan built alike (here each schema compiled twice) takes them without running the
// checks, so its first mask inside a string costs far fewer units of shortcut work and takes the
// same road. Automata that differ only in the byte a class holds (a pattern refusing a control
// byte, which no plain token holds, and one refusing `z`) must never share one: the first keeps
// every plain token live, the second does not. Every mask equals the exact walk's.
TEST(MaskShortcutShapes, O200kVerdictsOfAutomataBuiltAlikeAreSharedAcrossPlans) {
  VQ_O200K_BOUND_OR_SKIP(v);
  const std::vector<AlikeCase> cases = {
      {R"({"type":["string","null"],"pattern":"^[^\\u0001]*$"})", "\""},
      {R"({"type":["string","null"],"pattern":"^[^z]*$"})", "\""},
      {R"({"type":["string","null"],"pattern":"^[^\\u0001]*$"})", "\"ab"},
      {R"({"type":["string","null"],"pattern":"^[^y]*$"})", "\"ab"},
      {R"({"format":"date","maxLength":9})", "\""},
      {R"({"format":"time"})", "\""},
      {R"({"type":"array","items":{"type":["string","number"]}})", "[\""},
  };
  RoadCounts roads;
  std::vector<MaskTrace> first;
  mask_plans_built_alike(
      *v, cases, roads, first,
      [&](const MaskTrace& trace, std::size_t k, bool second, const std::string& where) {
        if (!second) return;
        // Built alike: the verdicts come from the store; the digest of the new plan's automaton
        // (a unit a state and an edge) is all that is left of the checks.
        EXPECT_EQ(trace.road, first[k].road) << where;
        EXPECT_LE(trace.shortcut_work, first[k].shortcut_work) << where;
        EXPECT_LT(trace.shortcut_work, 1'000u) << where;
      });
  EXPECT_GE(roads.of(MaskRoad::IncrementalString), 4u);
  EXPECT_GE(roads.of(MaskRoad::IncrementalPlain), 4u);
  print_roads(roads, "automata built alike");
}

// The live-token bitset of an automaton is kept process-wide by the automaton's content as
// well, so a second plan built alike takes it without walking the vocabulary (the walk of every
// token against the automaton is most of a key's first mask). Bitsets of automata that differ
// only in the byte one class holds (`kq` and `kr` refused) or in the state they start from must
// never be shared: each mask equals the exact walk's. (The patterns are this test's own, so no
// earlier test of the process has filled the store for them.)
TEST(MaskShortcutShapes, O200kBitsetsOfAutomataBuiltAlikeAreSharedAcrossPlans) {
  VQ_O200K_BOUND_OR_SKIP(v);
  const std::vector<AlikeCase> cases = {
      {R"({"patternProperties":{"v.*":true,"kq.*":false}})", "{\""},
      {R"({"patternProperties":{"v.*":true,"kr.*":false}})", "{\""},
      {R"({"patternProperties":{"v.*":true,"kq.*":false}})", "{\"a"},
      {R"({"patternProperties":{"v.*":true,"kq.*":false}})", "{\"k"},
      {R"({"propertyNames":{"pattern":"^[d-w]*$"}})", "{\""},
  };
  RoadCounts roads;
  std::vector<MaskTrace> first;
  mask_plans_built_alike(
      *v, cases, roads, first,
      [&](const MaskTrace& trace, std::size_t k, bool second, const std::string& where) {
        if (!second) return;
        // The walk of the vocabulary (some 400,000 units on o200k) is gone.
        EXPECT_EQ(trace.road, first[k].road) << where;
        EXPECT_LE(trace.shortcut_work, first[k].shortcut_work) << where;
        EXPECT_LT(trace.shortcut_work, 10'000u) << where;
      });
  ASSERT_EQ(first.size(), cases.size());
  // The automata refusing `kq` and `kr` each walked the vocabulary in the first round.
  EXPECT_GT(first[0].shortcut_work, 100'000u);
  EXPECT_GT(first[1].shortcut_work, 100'000u);
  EXPECT_EQ(roads.of(MaskRoad::IncrementalPlain), 2 * cases.size());
  print_roads(roads, "bitsets of automata built alike");
}

// The escaped tokens a key of a closed pattern map takes, and the verdict whether every plain
// token keeps its key automaton live, are kept process-wide by the automaton's content too: a
// second plan built alike takes them without walking the escaped tokens or the vocabulary, so its
// first mask at a key costs far fewer units. Automata that differ only in the letters one class
// holds (`[a-y]` and `[b-z]` at the key's start, so "z" and "a" are each refused by one) must
// never share them: each mask equals the exact walk's. (The patterns are this test's own, so no
// earlier test of the process has filled the stores for them.)
TEST(MaskShortcutShapes, O200kEscapesAndVerdictsOfPatternKeysAreSharedAcrossPlans) {
  VQ_O200K_BOUND_OR_SKIP(v);
  const auto map = [](const char* pattern) {
    return std::string(R"({"type":"object","patternProperties":{")") + pattern +
           R"(":true},"additionalProperties":false})";
  };
  const std::vector<AlikeCase> cases = {
      {map("^[a-y][a-z\\t]*$"), "{\""},
      {map("^[b-z][a-z\\t]*$"), "{\""},
      {map("^[a-y][a-z\\t]*$"), "{\"q"},
      {map("^[b-z][a-z\\t]*$"), "{\"q"},
  };
  RoadCounts roads;
  std::vector<MaskTrace> first;
  mask_plans_built_alike(
      *v, cases, roads, first,
      [&](const MaskTrace& trace, std::size_t k, bool second, const std::string& where) {
        EXPECT_TRUE(trace.escapes_remembered) << where;
        if (!second) return;
        EXPECT_EQ(trace.road, first[k].road) << where;
        EXPECT_LT(trace.work, first[k].work / 2) << where;
        EXPECT_LT(trace.shortcut_work, 10'000u) << where;
      });
  print_roads(roads, "pattern keys of maps built alike");
}

// The escaped tokens a string body with a pattern takes are kept process-wide by the pattern
// automaton's content as well: a second plan built alike takes them without walking the escaped
// tokens, on the same road and for no more units (the walk's time is the bench's to show; its
// units are a few thousand beside the rest of the mask). Automata that differ
// only in the letters one class holds (`[a-y]` and `[b-z]` at the string's start, so `\u0061`
// and `\u007a` are each refused by one) and the states of one automaton must never share them:
// each mask equals the exact walk's. (The patterns are this test's own, so no earlier test of
// the process has filled the store for them.)
TEST(MaskShortcutShapes, O200kEscapesOfPatternStringBodiesAreSharedAcrossPlans) {
  VQ_O200K_BOUND_OR_SKIP(v);
  const auto body = [](const char* pattern) {
    return std::string(R"({"type":"string","pattern":")") + pattern + R"("})";
  };
  const std::vector<AlikeCase> cases = {
      {body("^[a-y][a-z\\t]*$"), "\""},   {body("^[b-z][a-z\\t]*$"), "\""},
      {body("^[a-y][a-z\\t]*$"), "\"q"},  {body("^[b-z][a-z\\t]*$"), "\"q"},
      {body("\\\\p{Letter}kolf"), "\"L"},
  };
  RoadCounts roads;
  std::vector<MaskTrace> first;
  mask_plans_built_alike(
      *v, cases, roads, first,
      [&](const MaskTrace& trace, std::size_t k, bool second, const std::string& where) {
        EXPECT_TRUE(trace.escapes_remembered) << where;
        if (!second) return;
        EXPECT_EQ(trace.road, first[k].road) << where;
        EXPECT_LE(trace.work, first[k].work) << where;
      });
  print_roads(roads, "pattern string bodies built alike");
}

// A byte examined costs a unit more per live validator: the same position under 256 branches
// fails with MaskWork where two branches stay far within the limit.
TEST(MaskShortcutShapes, ABranchStepsAUnitOfMaskWork) {
  VQ_O200K_BOUND_OR_SKIP(v);
  StructuredLimits limits;
  limits.mask_work = 100'000;
  const auto many = default_plan(test_support::bounded_string_branches(256, true), limits);
  const auto few = default_plan(test_support::bounded_string_branches(2, true), limits);
  ASSERT_NE(many, nullptr);
  ASSERT_NE(few, nullptr);
  auto wide = mask_test::session_of(many);
  auto narrow = mask_test::session_of(few);
  // A key's first byte: its closing tokens are stepped through every branch.
  ASSERT_TRUE(mask_test::commit_text(wide, R"({")"));
  ASSERT_TRUE(mask_test::commit_text(narrow, R"({")"));
  auto out = mask_buffer(*v);
  MaskTrace trace;
  ASSERT_TRUE(
      detail::compute_structured_mask_traced(narrow, v->handle, v->trie.get(), out, &trace));
  EXPECT_LT(trace.work, limits.mask_work / 4);
  const auto failed =
      detail::compute_structured_mask_traced(wide, v->handle, v->trie.get(), out, &trace);
  ASSERT_FALSE(failed.has_value());
  const auto* limit = std::get_if<StructuredRuntimeError>(&failed.error().value);
  ASSERT_NE(limit, nullptr);
  EXPECT_EQ(limit->kind, LimitKind::MaskWork);
  EXPECT_EQ(limit->observed, limits.mask_work + 1);
  // The session reads as before the failed mask and takes the key.
  EXPECT_TRUE(mask_test::commit_text(wide, R"(text":")"));
}

// A union of objects apart in one member only is planned as one object: a string value inside
// it is one lexical context (the lexical road), where the same union with a second member apart
// keeps its branches (the incremental road through each). Every position of the instances, and
// of random walks on the small vocabulary, equals the exact walk's.
TEST(MaskShortcutShapes, UnionsOfObjectsApartInOneMemberTakeTheRoadsOfOneObject) {
  VQ_O200K_BOUND_OR_SKIP(v);
  struct Case {
    std::string schema;
    std::string instance;
    std::string_view prefix;  // a position inside a string value
    MaskRoad road;
  };
  const std::string instance = R"({"text":"a bounded text","kind":"k3"})";
  const std::string values =
      R"({"anyOf":[{"type":"object","properties":{"v":{"type":"string","maxLength":12}}},)"
      R"({"type":"object","properties":{"v":{"type":"integer","minimum":5}}},)"
      R"({"type":"object","properties":{"v":{"enum":["one","two"]}}}]})";
  // Two classes of objects beside null: three branches.
  const std::string classes =
      R"({"anyOf":[{"type":"object","properties":{"k":{"const":"a"},"x":{"type":"integer"}}},)"
      R"({"type":"null"},{"type":"object","properties":{"k":{"const":"c"},"y":{"type":"string"}}},)"
      R"({"type":"object","properties":{"k":{"const":"b"},"x":{"type":"integer"}}},)"
      R"({"type":"object","properties":{"k":{"const":"d"},"y":{"type":"string"}}}]})";
  const std::vector<Case> cases = {
      {test_support::bounded_string_branches(64), instance, R"({"text":"a bounded)",
       MaskRoad::LexicalFast},
      {test_support::bounded_string_branches(8), instance, R"({"text":")", MaskRoad::LexicalFast},
      {test_support::bounded_string_branches(8, true), instance, R"({"text":")",
       MaskRoad::IncrementalString},
      // Room for fewer characters than the longest escaped token has bytes: the escaped tokens
      // are counted on the string road.
      {values, R"({"v":"some text","w":[7]})", R"({"v":"so)", MaskRoad::IncrementalString},
      {classes, R"({"k":"b","y":"some text","x":12})", R"({"k":"b","y":"so)",
       MaskRoad::IncrementalString},
  };
  auto small = test_support::small_vocabulary(small_tokens());
  ASSERT_TRUE(small.has_value());
  RoadCounts roads;
  RoadCounts small_roads;
  for (const Case& c : cases) {
    const auto plan = default_plan(c.schema);
    ASSERT_NE(plan, nullptr) << c.schema;
    auto session = mask_test::session_of(plan);
    ASSERT_TRUE(mask_test::commit_text(session, c.prefix)) << c.prefix;
    auto out = mask_buffer(*v);
    MaskTrace trace;
    ASSERT_TRUE(
        detail::compute_structured_mask_traced(session, v->handle, v->trie.get(), out, &trace));
    EXPECT_EQ(trace.road, c.road) << c.schema.substr(0, 80) << " after " << c.prefix;
#ifdef __SANITIZE_ADDRESS__
    // Each exact walk of o200k is slow under the sanitizers: the first case's instance only.
    constexpr std::uint32_t kSeeds = 1;
    if (&c == &cases.front()) walk_instance(plan, *v, c.instance, roads);
#else
    constexpr std::uint32_t kSeeds = 4;
    walk_instance(plan, *v, c.instance, roads);
#endif
    for (std::uint32_t seed = 1; seed <= kSeeds; ++seed) {
      walk_random(plan, *small, small_tokens(), seed, 24, small_roads, c.schema.substr(0, 60));
    }
  }
  print_roads(roads, "unions apart in one member, o200k");
}

// Keys whose admissible names one automaton decides byte by byte: a closed map whose patterns
// admit endlessly many keys from every state (the lexical road with that automaton's bitset), and
// a propertyNames pattern run by a nested state (the incremental road, its bitset cursor). A
// closed map of finitely many keys, or one with named properties, keeps the exact walk. Every
// mask equals the exact walk's.
TEST(MaskShortcutShapes, O200kKeysDecidedByOneAutomatonTakeItsBitset) {
  VQ_O200K_BOUND_OR_SKIP(v);
  struct Case {
    std::string_view schema;
    std::string_view prefix;
    MaskRoad road;
  };
  constexpr std::string_view kMap =
      R"({"type":"object","patternProperties":{"^[a-z_]+$":{"type":"string"}},)"
      R"("additionalProperties":false})";
  constexpr std::string_view kNames =
      R"({"type":"object","propertyNames":{"pattern":"^[a-z][a-z0-9_]*$"}})";
  const Case cases[] = {
      {kMap, R"({")", MaskRoad::LexicalFast},
      {kMap, R"({"first_na)", MaskRoad::LexicalFast},
      // A stored key the automaton admits: still endlessly many others.
      {kMap, R"({"ab":"x","a)", MaskRoad::LexicalFast},
      {kNames, R"({")", MaskRoad::IncrementalPlain},
      {kNames, R"({"ab":1,"cd_)", MaskRoad::IncrementalPlain},
      {R"({"type":"object","patternProperties":{"^(ab|cd)$":{}},"additionalProperties":false})",
       R"({"a)", MaskRoad::Exact},
      // Names beside the pattern: past "x_" every key goes on, so the key is any content (no
      // automaton to filter by).
      {R"({"type":"object","properties":{"id":{}},"patternProperties":{"^x_":{}},)"
       R"("additionalProperties":false})",
       R"({"x_)", MaskRoad::IncrementalString},
      {R"({"type":"object","properties":{"id":{}},"patternProperties":{"^x_":{}},)"
       R"("additionalProperties":false})",
       R"({"x)", MaskRoad::Exact},
  };
  for (const Case& c : cases) {
    const auto plan = default_plan(c.schema);
    ASSERT_NE(plan, nullptr) << c.schema;
    auto session = mask_test::session_of(plan);
    ASSERT_TRUE(commit_past_head(session, c.prefix)) << c.prefix;
    auto out = mask_buffer(*v);
    MaskTrace trace;
    ASSERT_TRUE(
        detail::compute_structured_mask_traced(session, v->handle, v->trie.get(), out, &trace));
    const std::string where = std::string(c.schema) + " after " + std::string(c.prefix);
    EXPECT_EQ(trace.road, c.road) << where;
    EXPECT_EQ(trace.filtered,
              c.road == MaskRoad::LexicalFast || c.road == MaskRoad::IncrementalPlain)
        << where;
    RoadCounts roads;
    check_position(session, *v, roads, where);
  }
}

// A string value inside an unevaluatedProperties scope: the inner schema's string and the value
// cursor's string of any content both leave the content behind at the quote, so the closing
// tokens share their steps after it. So they do while the member's candidate still runs, where it
// takes every content they take (an unevaluated schema of any string); under a narrower one (a
// bound the others lack) they walk whole. A negation stands alike when its negated schema takes
// every content its value does, or has died. Each gives the exact walk's mask, on o200k and on a
// small vocabulary.
TEST(MaskShortcutShapes, O200kStringsInUnevaluatedScopesShareTheirClosingSteps) {
  VQ_O200K_BOUND_OR_SKIP(v);
  struct Case {
    std::string_view schema;
    std::string_view prefix;
    bool by_suffix;
  };
  // Nested oneOf branches, each an object of any member, under unevaluatedProperties false (one
  // branch with unevaluatedProperties true of its own).
  constexpr std::string_view kNestedBranches =
      R"({"$defs":{"one":{"oneOf":[{"$ref":"#/$defs/two"},)"
      R"({"required":["b"],"properties":{"b":true}},)"
      R"({"required":["xx"],"patternProperties":{"x":true}},)"
      R"({"required":["all"],"unevaluatedProperties":true}]},)"
      R"("two":{"oneOf":[{"required":["c"],"properties":{"c":true}},)"
      R"({"required":["d"],"properties":{"d":true}}]}},)"
      R"("oneOf":[{"$ref":"#/$defs/one"},{"required":["a"],"properties":{"a":true}}],)"
      R"("unevaluatedProperties":false})";
  const Case cases[] = {
      {R"({"type":"object","unevaluatedProperties":true})", R"({"b":"he)", true},
      {R"({"type":"object","properties":{"a":{"type":"integer"}},)"
       R"("unevaluatedProperties":{"type":"string"}})",
       R"({"a":1,"b":"he)", true},
      {R"({"type":"object","not":{"required":["x"]}})", R"({"a":"he)", true},
      {R"({"type":"object","not":{"properties":{"a":{"type":"string","maxLength":3}}}})",
       R"({"a":"he)", false},
      {R"({"type":"object","not":{"properties":{"a":{"type":"integer"}}}})", R"({"a":"he)", true},
      // The negated schema takes the shorter contents alone: their quotes are refused.
      {R"({"not":{"type":"string","maxLength":3}})", R"("he)", false},
      {kNestedBranches, R"({"a":")", true},
      {kNestedBranches, R"({"all":1,"foo":"x)", true},
      {R"({"type":"object","properties":{"title":{"type":"string"}},)"
       R"("unevaluatedProperties":false})",
       R"({"title":"A title)", true},
      {R"({"type":"object","properties":{"title":{"type":"string","maxLength":12}},)"
       R"("unevaluatedProperties":false})",
       R"({"title":"A title)", true},
      {R"({"type":"object","properties":{"a":{"type":"integer"}},)"
       R"("unevaluatedProperties":{"type":"string","maxLength":5}})",
       R"({"a":1,"b":"he)", false},
  };
  for (const Case& c : cases) {
    const auto plan = default_plan(c.schema);
    ASSERT_NE(plan, nullptr) << c.schema;
    auto session = mask_test::session_of(plan);
    ASSERT_TRUE(mask_test::commit_text(session, c.prefix)) << c.prefix;
    auto out = mask_buffer(*v);
    MaskTrace trace;
    ASSERT_TRUE(
        detail::compute_structured_mask_traced(session, v->handle, v->trie.get(), out, &trace));
    const std::string where = std::string(c.schema) + " after " + std::string(c.prefix);
    EXPECT_EQ(trace.closing_by_suffix, c.by_suffix) << where;
    RoadCounts roads;
    check_position(session, *v, roads, where);
  }
  auto small = test_support::small_vocabulary(small_tokens());
  ASSERT_TRUE(small.has_value());
  RoadCounts small_roads;
  for (const Case& c : cases) {
    const auto plan = default_plan(c.schema);
    ASSERT_NE(plan, nullptr) << c.schema;
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
      walk_random(plan, *small, small_tokens(), seed, 24, small_roads, c.schema);
    }
  }
  print_roads(small_roads, "strings in unevaluated scopes and negations, small vocabulary");
}

// A string value whose schema folds to one automaton (a bounded string item here) is a regular
// value: no plain token can end it, since none meets an accepting state before its quote, so the
// plain tokens it keeps live are its mask's plain part; the mask equals the exact walk's. An
// automaton that only counts characters keeps the plain tokens of at most so many characters:
// the catalogue's character slices serve it, with no bitset of its live tokens.
TEST(MaskShortcutShapes, O200kRegularStringValuesTakeTheirAutomatonsBitset) {
  VQ_O200K_BOUND_OR_SKIP(v);
  struct Case {
    const char* schema;
    std::vector<std::string_view> prefixes;
    bool filtered;
  };
  const std::vector<Case> cases = {
      {R"({"type":"array","items":{"type":"string","maxLength":8}})",
       {R"([")", R"(["abc)", R"(["abc","abcdefg)", R"(["é)"},
       false},
  };
  for (const Case& c : cases) {
    const auto plan = default_plan(c.schema);
    ASSERT_NE(plan, nullptr);
    for (const std::string_view prefix : c.prefixes) {
      auto session = mask_test::session_of(plan);
      ASSERT_TRUE(mask_test::commit_text(session, prefix)) << prefix;
      ASSERT_TRUE(std::holds_alternative<Frame::Regular>(session.root->frames.back().value))
          << c.schema << " is not planned as one automaton";
      auto out = mask_buffer(*v);
      MaskTrace trace;
      ASSERT_TRUE(
          detail::compute_structured_mask_traced(session, v->handle, v->trie.get(), out, &trace));
      EXPECT_EQ(trace.road, MaskRoad::LexicalFast) << c.schema << prefix;
      EXPECT_EQ(trace.filtered, c.filtered) << c.schema << prefix;
      RoadCounts roads;
      check_position(session, *v, roads, std::string(c.schema) + std::string(prefix));
    }
  }
}

// The document's first mask: the first session of a plan computes it, the next ones copy it from
// the plan's store. Value starts of the shapes the replay spends most on (item-less arrays with
// and without uniqueItems, contains, formats, patterns, unions), on o200k and on the small
// vocabulary, each equal to the exact walk. Whitespace leaves a session's frames and journal as
// they were, yet it is not the start: under a tight document limit the mask after one space
// differs from the first mask, and must not be copied from it.
TEST(MaskShortcutShapes, TheDocumentsFirstMaskIsRememberedForTheNextSessionsOfThePlan) {
  const std::vector<std::string_view> schemas = {
      R"({"uniqueItems":true})",
      R"({"uniqueItems":false})",
      R"({"contains":{"minimum":5}})",
      R"({"allOf":[{"contains":{"multipleOf":2}},{"contains":{"multipleOf":3}}],)"
      R"("unevaluatedItems":{"multipleOf":5}})",
      R"({"format":"uri"})",
      R"({"pattern":"\\p{Letter}cole"})",
      R"({"anyOf":[{"type":"string","maxLength":3},{"type":"integer"}]})",
      R"({"type":"object","properties":{"a":{"type":"string"}},"required":["a"]})",
  };
  const auto run = [&](const BoundVocabulary& v, const char* what) {
    RoadCounts roads;
    for (const std::string_view schema : schemas) {
      const auto plan = default_plan(schema);
      ASSERT_NE(plan, nullptr) << schema;
      for (int round = 0; round < 3; ++round) {
        auto session = mask_test::session_of(plan);
        auto out = mask_buffer(v);
        MaskTrace trace;
        ASSERT_TRUE(
            detail::compute_structured_mask_traced(session, v.handle, v.trie.get(), out, &trace));
        // The first session may copy it from a plan of the same content met earlier in the
        // process (`{"format":"uri"}` builds `{"uniqueItems":false}`'s plan), the next ones
        // from their own plan's store.
        EXPECT_EQ(trace.road == MaskRoad::Remembered, round > 0 || trace.first_by_content)
            << what << " " << schema;
        if (round > 0) {
          EXPECT_FALSE(trace.first_by_content) << what << " " << schema;
          // The copy charges one unit a token it takes, as the walks that made it did.
          std::uint64_t tokens = 0;
          for (const std::uint8_t byte : out) {
            tokens += static_cast<std::uint64_t>(std::popcount(byte));
          }
          EXPECT_EQ(trace.work, tokens) << what << " " << schema;
        }
        check_position(session, v, roads, std::string(what) + " " + std::string(schema));
      }
    }
    print_roads(roads, what);
  };
  auto small = test_support::small_vocabulary(small_tokens());
  ASSERT_TRUE(small.has_value());
  run(*small, "first masks, small vocabulary");
  {
    StructuredLimits limits;
    limits.document_bytes = 4;  // `true` fits at the start, not after a space
    const auto plan = default_plan(R"({"uniqueItems":false})", limits);
    ASSERT_NE(plan, nullptr);
    RoadCounts roads;
    auto first = mask_test::session_of(plan);
    const auto start = check_position(first, *small, roads, "tight start");
    auto second = mask_test::session_of(plan);
    ASSERT_TRUE(mask_test::commit_text(second, " "));
    auto out = mask_buffer(*small);
    MaskTrace trace;
    ASSERT_TRUE(detail::compute_structured_mask_traced(second, small->handle, small->trie.get(),
                                                       out, &trace));
    EXPECT_NE(trace.road, MaskRoad::Remembered);
    EXPECT_NE(check_position(second, *small, roads, "tight start after a space"), start);
  }
  VQ_O200K_BOUND_OR_SKIP(v);
  run(*v, "first masks, o200k");
}

// The mask after a document's opening `{"` (an object's first key), `[`, `[[` or `[{` (an array's
// first item begun): the first session of a plan computes it, a later one copies it from the
// plan's store however its bytes were cut into tokens, and a plan of the same content (same
// schema, same limits) copies it from the process-wide store. A copy charges no more than its
// computation spent. The same bytes after a space are no such head, nor is `["` (an array's first
// string item): every session computes those. Each mask equals the exact walk, on both
// vocabularies.
TEST(MaskShortcutShapes, TheMaskAfterTheDocumentsOpeningQuoteIsRememberedForThePlan) {
  const std::vector<std::string_view> schemas = {
      R"({"maxProperties":2})",
      R"({"type":"object","properties":{"a":{"type":"integer"},"b":{"type":"string"}},)"
      R"("required":["a"]})",
      R"({"type":"object","patternProperties":{"^x":{"type":"string"}},)"
      R"("additionalProperties":false})",
      R"({"oneOf":[{"type":"object","required":["a"]},{"type":"object","required":["b"]}]})",
      R"({"type":"array","items":{"type":"string","maxLength":3},"uniqueItems":true})",
      R"({"anyOf":[{"type":"array","items":{"type":"integer"}},{"type":"array","uniqueItems":true}]})",
      R"({})",
  };
  const auto run = [&](const BoundVocabulary& v, const char* what) {
    RoadCounts roads;
    for (const std::string_view schema : schemas) {
      const StructuredLimits limits = unshared_limits();
      const auto plan = default_plan(schema, limits);
      const auto alike = default_plan(schema, limits);
      ASSERT_NE(plan, nullptr) << schema;
      ASSERT_NE(alike, nullptr) << schema;
      for (const std::string_view head : {"{\"", "[\"", "[", "[[", "[{"}) {
        const bool kept = head != "[\"";
        const std::string where =
            std::string(what) + " " + std::string(schema) + " after " + std::string(head);
        // Computed by the first session, copied by the next (the head cut in two), by a plan
        // built alike, and never after a space.
        struct Round {
          const std::shared_ptr<const StructuredPlanHandle>* plan;
          std::vector<std::string_view> tokens;
          bool remembered;
        };
        // A head of one byte has no cut: its second round is a second session alike.
        const Round rounds[] = {
            {&plan, {head}, false},
            {&plan,
             head.size() > 1 ? std::vector{head.substr(0, 1), head.substr(1)} : std::vector{head},
             true},
            {&alike, {head}, true},
            {&plan, {" ", head}, false},
        };
        std::vector<std::uint8_t> computed;
        std::uint64_t spent = 0;
        for (const Round& round : rounds) {
          auto session = mask_test::session_of(*round.plan);
          bool taken = true;
          for (const std::string_view token : round.tokens) {
            taken = taken && mask_test::commit_text(session, token);
          }
          if (!taken) break;  // the schema refuses this head
          auto out = mask_buffer(v);
          MaskTrace trace;
          ASSERT_TRUE(
              detail::compute_structured_mask_traced(session, v.handle, v.trie.get(), out, &trace))
              << where;
          EXPECT_EQ(trace.road == MaskRoad::Remembered, round.remembered && kept) << where;
          if (computed.empty()) {
            computed = out;
            spent = trace.work;
          } else if (round.remembered && kept) {
            EXPECT_TRUE(out == computed) << where;
            // A plan built alike adds the units of its content's digest.
            if (round.plan == &plan) {
              EXPECT_LE(trace.work, spent) << where;
            }
          }
          check_position(session, v, roads, where);
        }
      }
    }
    print_roads(roads, what);
  };
  auto small = test_support::small_vocabulary(small_tokens());
  ASSERT_TRUE(small.has_value());
  run(*small, "opening quotes, small vocabulary");
  VQ_O200K_BOUND_OR_SKIP(v);
  run(*v, "opening quotes, o200k");
}

// The document's first mask shared across plans: a plan whose content (every node, the limits,
// the vocabulary) equals an earlier plan's copies that plan's first mask; a plan that differs
// anywhere the session reads (a bound, a pattern, a literal, a name, an object's extent, a limit)
// or that holds what the digest does not read (dynamic references) computes its own. Each row's
// plans run under limits of their own (a property count no other test uses), so rows and tests
// never meet in the process-wide store. Every mask equals the exact walk's.
TEST(MaskShortcutShapes, TheDocumentsFirstMaskIsSharedByPlansOfTheSameContent) {
  struct Case {
    const char* first;
    const char* second;
    bool other_limits;  // the second plan under a document limit of 4 bytes
    bool shared;
  };
  const std::vector<Case> cases = {
      {"true", "{}", false, true},
      {"true", R"({"format":"date-time"})", false, true},
      {R"({"maxProperties":0})", R"({"title":"t","maxProperties":0})", false, true},
      {R"({"not":{"not":{}}})", R"({"not":{"not":{"description":"d"}}})", false, true},
      {R"({"maxLength":2})", R"({"maxLength":2})", false, true},
      {R"({"minimum":1.5})", R"({"minimum":1.5})", false, true},
      {"true", R"({"maxProperties":0})", false, false},
      {"true", R"({"maxItems":0})", false, false},
      {"true", R"({"not":{"type":"null"}})", false, false},
      {R"({"maxLength":2})", R"({"maxLength":3})", false, false},
      {R"({"minimum":1.5})", R"({"minimum":2.5})", false, false},
      {R"({"minimum":1.5})", R"({"exclusiveMinimum":1.5})", false, false},
      {R"({"multipleOf":2})", R"({"multipleOf":3})", false, false},
      {R"({"pattern":"^a"})", R"({"pattern":"^b"})", false, false},
      {R"({"enum":["ab","c"]})", R"({"enum":["ab","d"]})", false, false},
      {R"({"type":"array","items":{"const":1}})", R"({"type":"array","items":{"const":2}})", false,
       false},
      {R"({"properties":{"a":true}})", R"({"properties":{"a":true}})", false, true},
      {R"({"properties":{"a":true}})", R"({"properties":{"b":true}})", false, false},
      {R"({"properties":{"a":true}})", R"({"properties":{"a":false}})", false, false},
      {R"({"required":["a"]})", R"({"required":["b"]})", false, false},
      {R"({"patternProperties":{"^a":true},"additionalProperties":false})",
       R"({"patternProperties":{"^b":true},"additionalProperties":false})", false, false},
      {R"({"dependentRequired":{"a":["b"]}})", R"({"dependentRequired":{"a":["c"]}})", false,
       false},
      {R"({"properties":{"a":true},"unevaluatedProperties":false})",
       R"({"properties":{"b":true},"unevaluatedProperties":false})", false, false},
      {R"({"properties":{"a":true},"unevaluatedProperties":false})",
       R"({"properties":{"a":true},"unevaluatedProperties":false})", false, true},
      {R"({"$dynamicAnchor":"n","properties":{"a":{"$dynamicRef":"#n"}}})",
       R"({"$dynamicAnchor":"n","properties":{"a":{"$dynamicRef":"#n"}}})", false, false},
      {"true", "true", true, false},
  };
  const auto run = [&](const BoundVocabulary& v, const char* what, std::uint32_t base) {
    RoadCounts roads;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      StructuredLimits limits;
      limits.property_count = base + static_cast<std::uint32_t>(i);
      StructuredLimits second_limits = limits;
      if (c.other_limits) second_limits.document_bytes = 4;
      const std::string where = std::string(what) + " " + c.first + " then " + c.second;
      const auto first = default_plan(c.first, limits);
      const auto second = default_plan(c.second, second_limits);
      ASSERT_NE(first, nullptr) << where;
      ASSERT_NE(second, nullptr) << where;
      auto a = mask_test::session_of(first);
      auto out = mask_buffer(v);
      MaskTrace trace;
      ASSERT_TRUE(detail::compute_structured_mask_traced(a, v.handle, v.trie.get(), out, &trace));
      EXPECT_FALSE(trace.first_by_content) << where;
      auto b = mask_test::session_of(second);
      trace = MaskTrace{};
      ASSERT_TRUE(detail::compute_structured_mask_traced(b, v.handle, v.trie.get(), out, &trace));
      EXPECT_EQ(trace.first_by_content, c.shared) << where;
      EXPECT_EQ(trace.road == MaskRoad::Remembered, c.shared) << where;
      if (c.shared) {
        // The copy charges one unit a token it takes, and what the digest read.
        std::uint64_t tokens = 0;
        for (const std::uint8_t byte : out) {
          tokens += static_cast<std::uint64_t>(std::popcount(byte));
        }
        EXPECT_GE(trace.work, tokens) << where;
      }
      // A fresh session of each plan, then, served by whichever store keeps its mask.
      auto fresh_a = mask_test::session_of(first);
      check_position(fresh_a, v, roads, where + " (first)");
      auto fresh_b = mask_test::session_of(second);
      check_position(fresh_b, v, roads, where + " (second)");
    }
    print_roads(roads, what);
  };
  auto small = test_support::small_vocabulary(small_tokens());
  ASSERT_TRUE(small.has_value());
  run(*small, "shared first masks, small vocabulary", 77'000);
  VQ_O200K_BOUND_OR_SKIP(v);
  run(*v, "shared first masks, o200k", 78'000);
}

// Plans whose first masks are equal hold one image of it, and a plan whose first mask differs
// (here in which digit it takes, with as many tokens) holds its own: each plan's next session
// copies its own first mask, equal to the exact walk, and charges one unit a token it takes,
// whether its plan kept a new image or found one kept before. Plans built alike and a const
// beside an enum of the same value share; the two digits do not.
TEST(MaskShortcutShapes, FirstMasksAlikeAcrossPlansShareOneImage) {
  const std::vector<std::string> tokens = {"1", "2", " 1", " 2", "1,", "2,", "\"", " ", "a", "{"};
  auto small = test_support::small_vocabulary(tokens);
  ASSERT_TRUE(small.has_value());
  const std::string_view schemas[] = {R"({"const":1})", R"({"enum":[1]})", R"({"const":2})",
                                      R"({"const":1})", R"({"enum":[2]})"};
  // The image each plan's store holds, after its second session copied it.
  std::vector<std::shared_ptr<const std::vector<std::uint64_t>>> images;
  std::vector<std::shared_ptr<const StructuredPlanHandle>> plans;
  RoadCounts roads;
  for (const std::string_view schema : schemas) {
    // Limits of its own for each plan, so that no plan's first mask is served by another plan of
    // the same content: each computes its own, and only the image is shared.
    const auto plan = default_plan(schema, unshared_limits());
    ASSERT_NE(plan, nullptr) << schema;
    plans.push_back(plan);
    for (int round = 0; round < 2; ++round) {
      auto session = mask_test::session_of(plan);
      auto out = mask_buffer(*small);
      MaskTrace trace;
      ASSERT_TRUE(detail::compute_structured_mask_traced(session, small->handle, small->trie.get(),
                                                         out, &trace));
      EXPECT_EQ(trace.road == MaskRoad::Remembered, round > 0) << schema;
      check_position(session, *small, roads, std::string(schema));
      if (round == 0) continue;
      std::uint64_t taken = 0;
      for (const std::uint8_t byte : out) taken += static_cast<std::uint64_t>(std::popcount(byte));
      EXPECT_EQ(trace.work, taken) << schema;
      const StructuredLimits& limits = session.root->limits;
      const SharedMaskStore* store = shared_mask_store(session, limits);
      ASSERT_NE(store, nullptr);
      images.push_back(store->find_bitset(
          SharedMaskKey{MaskMemoKey{small->handle.fingerprint, session.root->plan->root, 0, 0, 6},
                        limits.mask_work, limits.mask_scratch_bytes}));
      ASSERT_NE(images.back(), nullptr) << schema;
    }
  }
  EXPECT_EQ(images[0], images[1]);
  EXPECT_EQ(images[0], images[3]);
  EXPECT_EQ(images[2], images[4]);
  EXPECT_NE(images[0], images[2]);
  const auto tokens_of = [](const std::vector<std::uint64_t>& words) {
    std::uint64_t n = 0;
    for (const std::uint64_t w : words) n += static_cast<std::uint64_t>(std::popcount(w));
    return n;
  };
  EXPECT_EQ(tokens_of(*images[0]), tokens_of(*images[2]));
}

// String bodies with a pattern: where the body alone reads the next bytes, its escaped and
// invalid tokens are those its node and pattern state take, walked once and then remembered. The
// same pattern node under an anyOf beside a plain string, under a maximum, in a uniqueItems array
// or cut inside a character must not take the remembered tokens: there the union, the count or
// the builder decides too. Fixed positions on o200k and on the small vocabulary, with the road
// recorded, and random walks on the small vocabulary; every mask equals the exact walk's.
TEST(MaskShortcutShapes, PatternStringBodiesRememberTheirEscapedTokensByState) {
  struct Case {
    const char* schema;
    std::vector<std::string_view> prefixes;
    bool remembered;
  };
  // The lowercase item first fills the store for its node and state; the second item reads the
  // same node under the union, where the plain branch takes `\n` and `\u0041` too.
  constexpr const char* kShared =
      R"({"$defs":{"p":{"type":"string","pattern":"^[a-z]*$"}},"type":"array",)"
      R"("prefixItems":[{"$ref":"#/$defs/p"},{"anyOf":[{"$ref":"#/$defs/p"},{"type":"string"}]}]})";
  const std::vector<Case> cases = {
      {R"({"pattern":"\\p{Letter}cole"})",
       {R"(")", R"("Les hivers)", R"("l'é)", R"("l'école)", R"("a\n)", R"("\u00e9)"},
       true},
      {R"({"pattern":"\\wcole"})", {R"("Les)", R"("xcole)"}, true},
      {R"({"type":"string","pattern":"^[a-z]+$"})", {R"(")", R"("ab)"}, true},
      {R"({"type":"object","properties":{"a":{"type":"string","pattern":"b$"}}})",
       {R"({"a":")", R"({"a":"xb)"},
       true},
      {kShared, {R"([")", R"(["ab)"}, true},
      {kShared, {R"(["ab",")", R"(["ab","cd)"}, false},
      {R"({"type":"string","pattern":"^[a-z]+$","maxLength":40})", {R"("ab)"}, false},
      {R"({"type":"array","uniqueItems":true,"items":{"type":"string","pattern":"^[a-z]*$"}})",
       {R"([")", R"(["ab)"},
       false},
      {R"({"pattern":"\\p{Letter}cole"})", {"\"\xc3"}, false},
  };
  const auto run = [&](const BoundVocabulary& v, const char* what) {
    RoadCounts roads;
    for (const Case& c : cases) {
      const auto plan = default_plan(c.schema);
      ASSERT_NE(plan, nullptr) << c.schema;
      for (const std::string_view prefix : c.prefixes) {
        // Twice: the first mask walks the classes and stores them, the second reads the store.
        for (int round = 0; round < 2; ++round) {
          auto session = mask_test::session_of(plan);
          ASSERT_TRUE(mask_test::commit_text(session, prefix)) << c.schema << prefix;
          auto out = mask_buffer(v);
          MaskTrace trace;
          ASSERT_TRUE(
              detail::compute_structured_mask_traced(session, v.handle, v.trie.get(), out, &trace));
          EXPECT_EQ(trace.escapes_remembered, c.remembered)
              << what << " " << c.schema << " " << prefix << " road "
              << static_cast<int>(trace.road);
          check_position(session, v, roads, std::string(c.schema) + " " + std::string(prefix));
        }
      }
    }
    print_roads(roads, what);
  };
  auto small = test_support::small_vocabulary(small_tokens());
  ASSERT_TRUE(small.has_value());
  run(*small, "pattern string bodies, small vocabulary");
  RoadCounts walks;
  for (const Case& c : cases) {
    const auto plan = default_plan(c.schema);
    ASSERT_NE(plan, nullptr);
    for (std::uint32_t seed = 1; seed <= 6; ++seed) {
      walk_random(plan, *small, small_tokens(), seed, 24, walks, c.schema);
    }
  }
  print_roads(walks, "pattern string bodies, small vocabulary walks");
  VQ_O200K_BOUND_OR_SKIP(v);
  run(*v, "pattern string bodies, o200k");
}

// Branches of anyOf and oneOf under which one branch (the witness) takes every token of a string's
// content while the others read enumerated strings or only observe: the conditional of an array
// of strings under if/contains, keys and values under if/then/else with unevaluatedProperties,
// objects whose branches hold consts, enumerations under a negation, keys of a scope whose
// pattern takes every continuation of the key. Every position of every
// instance and of random walks equals the exact walk, on the small vocabulary and on o200k, with
// the road recorded; positions inside the strings take the incremental road. A witness bounded
// by its length, or one that reads an enumeration itself, must not decide the union: the
// bounded and enumerated branches below are there to catch it.
TEST(MaskShortcutShapes, WitnessBranchesDecideStringsUnderConditionalsAndUnions) {
  struct Case {
    const char* schema;
    const char* instance;
    const char* inside;  // a prefix that ends inside a string the witness rule serves
  };
  const std::vector<Case> cases = {
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema","if":{"contains":{"const":"a"}},)"
       R"("then":{"if":{"contains":{"const":"b"}},"then":{"if":{"contains":{"const":"c"}}}},)"
       R"("unevaluatedItems":false})",
       R"(["c","a","c","c","b","a"])", R"(["c","a","c)"},
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema","if":{"properties":{"foo":)"
       R"({"const":"then"}},"required":["foo"]},"then":{"properties":{"bar":{"type":"string"}},)"
       R"("required":["bar"]},"else":{"properties":{"baz":{"type":"string"}},"required":["baz"]},)"
       R"("unevaluatedProperties":false})",
       R"({"foo":"then","bar":"bar"})", R"({"foo":"th)"},
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema","prefixItems":[{"const":"foo"}],)"
       R"("if":{"prefixItems":[true,{"const":"bar"}]},"then":{"prefixItems":[true,true,{"const":)"
       R"("then"}]},"else":{"prefixItems":[true,true,true,{"const":"else"}]},)"
       R"("unevaluatedItems":false})",
       R"(["foo","bar","then"])", R"(["foo","ba)"},
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema","if":{"patternProperties":)"
       R"({"foo":{"type":"string"}}},"unevaluatedProperties":false})",
       R"({"foo":"a"})", R"({"fo)"},
      // Keys under the scope of an anchored pattern: after "foo" every key goes on, before it a
      // key must still start so; the mask keeps the walk's narrowing there.
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema","patternProperties":)"
       R"({"^foo":{"type":"string"}},"unevaluatedProperties":false})",
       R"({"foobar":"a","foo":"b"})", R"({"foo)"},
      // Keys of a closed object with names and a pattern: past "v" any key goes on.
      {R"({"properties":{"foo":{},"bar":{}},"patternProperties":{"^v":{}},)"
       R"("additionalProperties":false})",
       R"({"foo":1,"vroom":2,"bar":3})", R"({"foo":1,"vr)"},
      // The first branch reads a const by its automaton, which refuses most tokens: a later
      // branch is the witness.
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{"foo":)"
       R"({"type":"string"}},"anyOf":[{"properties":{"bar":{"const":"bar"}},"required":["bar"]},)"
       R"({"properties":{"baz":{"const":"baz"}},"required":["baz"]}],)"
       R"("unevaluatedProperties":false})",
       R"({"foo":"foo","bar":"bar"})", R"({"foo":"foo","bar":")"},
      // Every branch has records; the second one's automaton takes every token.
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema","prefixItems":[{"const":"foo"}],)"
       R"("anyOf":[{"prefixItems":[true,{"const":"bar"}]},{"prefixItems":[true,true,{"const":)"
       R"("baz"}]}],"unevaluatedItems":false})",
       R"(["foo","bar","baz"])", R"(["foo","b)"},
      // The witness is the negation (any string but "x"); the enumeration only observes.
      {R"({"type":"object","properties":{"t":{"anyOf":[{"enum":["ab","abc"]},{"not":{"const":"x"}}]}},)"
       R"("unevaluatedProperties":false})",
       R"({"t":"some text"})", R"({"t":"some)"},
      // No witness: a bounded branch and an enumeration; the mask is theirs alone.
      {R"({"type":"object","properties":{"t":{"oneOf":[{"type":"string","maxLength":3},)"
       R"({"enum":["abcdefgh","abcdefghij"]}]}},"unevaluatedProperties":false})",
       R"({"t":"abcdefgh"})", nullptr},
      {R"({"type":"object","properties":{"t":{"anyOf":[{"type":"string","maxLength":3},)"
       R"({"type":"string","pattern":"^x"}]}},"unevaluatedProperties":false})",
       R"({"t":"xyzzy"})", nullptr},
  };
  // The small vocabulary's walks are cheap in every build; o200k's instance and random walks
  // (an exact walk of o200k per position) are left to the unsanitized one.
  constexpr std::uint32_t kSeeds = 3;
#ifdef __SANITIZE_ADDRESS__
  constexpr bool kO200kWalks = false;
  constexpr int kSteps = 0;
#else
  constexpr bool kO200kWalks = true;
  constexpr int kSteps = 3;
#endif
  auto small = test_support::small_vocabulary(small_tokens());
  ASSERT_TRUE(small.has_value());
  RoadCounts small_roads;
  for (const Case& c : cases) {
    const auto plan = default_plan(c.schema);
    ASSERT_NE(plan, nullptr) << c.schema;
    for (std::uint32_t seed = 1; seed <= kSeeds; ++seed) {
      walk_random(plan, *small, small_tokens(), seed, 30, small_roads, c.schema);
    }
  }
  print_roads(small_roads, "witness branches, small vocabulary");
  EXPECT_GT(small_roads.of(MaskRoad::IncrementalString), 0u);
  VQ_O200K_BOUND_OR_SKIP(v);
  const auto texts = test_support::token_texts_of(*v->trie, v->handle.canonical->mask_width());
  RoadCounts roads;
  for (const Case& c : cases) {
    const auto plan = default_plan(c.schema);
    ASSERT_NE(plan, nullptr) << c.schema;
    if (kO200kWalks) walk_instance(plan, *v, c.instance, roads);
    if (kSteps > 0) walk_random(plan, *v, texts, 5, kSteps, roads, c.schema);
    if (c.inside == nullptr) continue;
    auto session = mask_test::session_of(plan);
    ASSERT_TRUE(mask_test::commit_text(session, c.inside)) << c.inside;
    auto out = mask_buffer(*v);
    MaskTrace trace;
    ASSERT_TRUE(
        detail::compute_structured_mask_traced(session, v->handle, v->trie.get(), out, &trace));
    EXPECT_EQ(trace.road, MaskRoad::IncrementalString) << c.schema << " after " << c.inside;
    check_position(session, *v, roads, std::string(c.schema) + " after " + c.inside);
  }
  print_roads(roads, "witness branches, o200k");
}

// Number schemas for the number road: bounds, multipleOf and the integer flag, alone and under
// anyOf/oneOf, inside objects and arrays.
const std::vector<std::string>& number_road_schemas() {
  static const std::vector<std::string> schemas = {
      test_support::shape_cases()[11].schema,
      R"({"type":"number","minimum":-5,"maximum":120})",
      R"({"type":"integer","multipleOf":7,"maximum":1000})",
      R"({"type":"number","multipleOf":0.25,"exclusiveMinimum":0})",
      R"({"anyOf":[{"type":"integer","minimum":10,"maximum":99},{"type":"number","maximum":0.5}]})",
      R"({"oneOf":[{"type":"number","multipleOf":3},{"type":"number","multipleOf":5}]})",
      R"({"oneOf":[{"type":"integer","maximum":5},{"type":"integer","maximum":5},)"
      R"({"type":"number","minimum":100}]})",
      R"({"type":"array","items":{"anyOf":[{"type":"integer","minimum":0},)"
      R"({"type":"number","multipleOf":0.5,"maximum":-2}]}})",
      R"({"type":"object","properties":{"n":{"oneOf":[{"type":"number","minimum":1e3},)"
      R"({"type":"integer","maximum":-1e2}]}}})",
  };
  return schemas;
}

// Where every live cursor reads a begun number, the mask takes the number road, and it is the
// exact walk's: numbers under unions, side by side with bounds, multipleOf and integers, the
// number cut at each lexer state (sign, digits, point, exponent letter, exponent sign and digits)
// and ended by whitespace (no longer the road's). A oneOf with two live branches of one identity,
// whose rule is not the union (whitespace after "1" leaves only those two), declines; so do an
// integer the plan reads by an automaton, and a union with such a branch live (the non-negative
// integer of the array items, once the other branch died at "12").
TEST(MaskShortcutNumbers, O200kBegunNumbersTakeTheNumberRoad) {
  VQ_O200K_BOUND_OR_SKIP(v);
  const auto& schemas = number_road_schemas();
  struct Case {
    std::size_t schema;
    std::string prefix;
    bool number_road;
  };
  const Case cases[] = {
      {0, R"({"x":-)", true},
      {0, R"({"x":-123)", true},
      {0, R"({"x":7)", true},
      {0, R"({"x":-12345.)", true},
      {0, R"({"x":-1.5e)", true},
      {0, R"({"x":12E+)", true},
      {0, R"({"x":-12e-)", true},
      {0, R"({"x":0)", true},
      {0, R"({"x":-12 )", false},
      {1, "1", true},
      {1, "-4.99", true},
      {1, "11", true},
      {1, "1e", true},
      {2, "99", false},
      {2, "14", false},
      {3, "0.2", true},
      {3, "0.25e", true},
      {4, "1", false},
      {4, "0.", true},
      {4, "-", true},
      {5, "1", true},
      {5, "15", true},
      {5, "0.3e1", true},
      {6, "1", false},
      {7, "[1,-", true},
      {7, "[-2.", true},
      {7, "[12", false},
      {8, R"({"n":1)", true},
      {8, R"({"n":-1)", true},
      {8, R"({"n":-10e)", true},
  };
  RoadCounts roads;
  for (const Case& c : cases) {
    const std::string& schema = schemas[c.schema];
    const auto plan = default_plan(schema);
    ASSERT_NE(plan, nullptr) << schema;
    auto session = mask_test::session_of(plan);
    ASSERT_TRUE(mask_test::commit_text(session, c.prefix)) << schema << " " << c.prefix;
    auto out = mask_buffer(*v);
    MaskTrace trace;
    ASSERT_TRUE(
        detail::compute_structured_mask_traced(session, v->handle, v->trie.get(), out, &trace));
    // The lone-frame form of the road; where it declines, the readers' form may serve.
    EXPECT_EQ(trace.road == MaskRoad::Number && !trace.number_readers, c.number_road)
        << schema << " after " << c.prefix;
    check_position(session, *v, roads, schema.substr(0, 60) + " after " + c.prefix);
  }
  EXPECT_GT(roads.of(MaskRoad::Number), 0u);
}

// Random walks of each schema on `v`, on the caller's plan and on the structural one, at the
// default limits, with the document cut to `document_bytes` and with a journal of 24 entries:
// `seeds` walks of `steps` tokens each, seeded `seed * seed_step` plus the limits' row.
void walk_random_under_tight_limits(const std::vector<std::string>& schemas,
                                    const BoundVocabulary& v,
                                    const std::vector<std::string>& tokens,
                                    std::uint64_t document_bytes, std::uint32_t seeds,
                                    std::uint32_t seed_step, int steps, RoadCounts& roads) {
  for (const std::string& schema : schemas) {
    for (int tight = 0; tight < 3; ++tight) {
      StructuredLimits limits;
      if (tight == 1) limits.document_bytes = document_bytes;
      if (tight == 2) limits.undo_entries = 24;
      for (const auto& plan : {default_plan(schema, limits), quiet_plan(schema, limits)}) {
        if (plan == nullptr) continue;
        for (std::uint32_t seed = 1; seed <= seeds; ++seed) {
          walk_random(plan, v, tokens, seed * seed_step + static_cast<std::uint32_t>(tight), steps,
                      roads, schema);
        }
      }
    }
  }
}

// Random number prefixes under bounds, multipleOf and unions, grown a byte-class token at a time
// over a small vocabulary of number pieces, delimiters and tokens that leave a number: at every
// position the mask equals the exact walk, on the caller's plan and on the structural one. A
// third of the positions stand under tight document or undo limits, where the road declines
// wherever a token could meet them.
TEST(MaskShortcutNumbers, RandomNumberPrefixesEqualTheExactWalk) {
  const std::vector<std::string> tokens = {
      "0",  "1",   "7",   "12",  "250", "999", "00", "-",  "+",   ".",    "e",  "E",
      "e-", "E+",  "1e",  ".5",  "5.",  "-0",  "1.2e3", " ",  "  ", "\n", ",",  "}",
      "]",  "1,",  "2 ",  " ,",  "3}",  "4]",  "a",  "1a", "\"",  "e5,",  " 7", ". ",
      ":",  "[",   "{",   "\"n\":", "\"x\":", "-1", "0.", "+-",
  };
  auto v = test_support::small_vocabulary(tokens);
  ASSERT_TRUE(v.has_value());
  RoadCounts roads;
  walk_random_under_tight_limits(number_road_schemas(), *v, tokens, 12, 12, 7919, 14, roads);
  print_roads(roads, "number prefixes, small vocabulary");
  EXPECT_GT(roads.of(MaskRoad::Number), 0u);
}

// On o200k, random walks through the same schemas: each position's mask is the exact walk's.
TEST(MaskShortcutNumbers, O200kRandomNumberWalksEqualTheExactWalk) {
  VQ_O200K_BOUND_OR_SKIP(v);
  const auto texts = test_support::token_texts_of(*v->trie, v->handle.canonical->mask_width());
  RoadCounts roads;
  const auto& schemas = number_road_schemas();
  for (std::size_t i = 0; i < schemas.size(); ++i) {
    const auto plan = default_plan(schemas[i]);
    ASSERT_NE(plan, nullptr) << schemas[i];
    walk_random(plan, *v, texts, static_cast<std::uint32_t>(101 + i), 8, roads, schemas[i]);
  }
  print_roads(roads, "number walks, o200k");
}

// Numbers read by several cursors at once: typeless members and items (a union of types), oneOf
// and allOf of objects, negations, conditionals, unevaluated scopes, patterns that overlap, and
// numbers under bounds, multipleOf, enum and const. The number road's readers' form serves a
// position where the tree of readers is modelled, and the mask equals the exact walk's anyway.
const std::vector<std::string>& reader_schemas() {
  static const std::vector<std::string> schemas = {
      // 0: typeless members of an object (any-value frames read them, as members with no schema)
      R"({"type":"object","properties":{"a":{},"b":true}})",
      // 1: items under a union of types
      R"({"type":["array","object"],"items":{}})",
      // 2: oneOf of objects, the members typeless or bounded
      R"({"type":"object","oneOf":[{"required":["foo","bar"]},{"required":["foo","baz"]}]})",
      // 3: anyOf and allOf over number bounds of one member
      R"({"anyOf":[{"properties":{"n":{"type":"integer","maximum":20}}},)"
      R"({"properties":{"n":{"minimum":100,"multipleOf":5}}}],)"
      R"("allOf":[{"properties":{"n":{"exclusiveMinimum":-50}}}]})",
      // 4: enum and const numbers, as items
      R"({"type":"array","items":{"anyOf":[{"enum":[1,12,125,-3.5]},{"const":7e2}]}})",
      // 5: a negation whose negated schema is no number (it observes)
      R"({"type":"array","items":{"not":{"type":"object","required":["x"]}}})",
      // 6: a negation of a number bound: "7e8" can no longer escape it
      R"({"type":"array","items":{"not":{"minimum":5}}})",
      // 7: a conditional on a member: its condition is a negated number bound
      R"({"properties":{"k":{"if":{"minimum":10},"then":{"multipleOf":2},"else":{"maximum":3}}}})",
      // 8: unevaluated properties beside a oneOf and a finite key scope
      R"({"$defs":{"one":{"properties":{"a":true}},"two":{"required":["x"],"properties":{"x":true}}},)"
      R"("allOf":[{"$ref":"#/$defs/one"},{"properties":{"b":true}},)"
      R"({"oneOf":[{"$ref":"#/$defs/two"},{"required":["y"],"properties":{"y":true}}]}],)"
      R"("unevaluatedProperties":false})",
      // 9: unevaluated items over prefix items
      R"({"prefixItems":[{"type":"integer"},{"minimum":0.5}],"unevaluatedItems":{"maximum":9}})",
      // 10: overlapping patterns (both apply to "aaa")
      R"({"patternProperties":{"a*":{"type":"integer"},"aaa*":{"maximum":20}}})",
      // 11: observed arrays (uniqueItems, contains): the builder and the contains cursor observe
      R"({"type":"array","uniqueItems":true,"contains":{"minimum":5}})",
      // 12: a dependent schema, triggered (it must take "b"'s bytes) or not (it observes)
      R"({"dependentSchemas":{"a":{"properties":{"b":{"type":"integer","maximum":3}}}}})",
      // 13: a oneOf of two branches of one identity (not modelled)
      R"({"oneOf":[{"type":"integer","maximum":5},{"type":"integer","maximum":5},)"
      R"({"type":"number","minimum":100}]})",
      // 14: a oneOf whose two branches both end at "12" (two matches: its "2" is refused), and
      // an anyOf where a number goes on beside an ended enum
      R"({"type":"array","items":{"oneOf":[{"enum":[12,5]},{"enum":[12,7]}]}})",
      // 15
      R"({"type":"array","items":{"anyOf":[{"enum":[12]},{"type":"number","maximum":500}]}})",
      // 16: a contains bound the item may be needed for: its cursor refuses by the array's bound
      R"({"type":"array","contains":{"minimum":5},"minContains":2,"maxItems":3})",
      // 17: any content, every item heard by the uniqueItems builder
      R"({"uniqueItems":true})",
      // 18: number items of a uniqueItems array with both bounds (a constant's shape): declined
      R"({"type":"array","uniqueItems":true,"items":{"minimum":0,"maximum":9}})",
      // 19: contains cursors in the branches of an allOf, under unevaluated items
      R"({"allOf":[{"contains":{"multipleOf":2}},{"contains":{"multipleOf":3}}],)"
      R"("unevaluatedItems":{"multipleOf":5}})",
      // 20: items read under a union of types beside a contains cursor
      R"({"items":{"multipleOf":2},"contains":{"multipleOf":3}})",
      // 21: the same with maxContains: the array judges each item as it ends
      R"({"items":{"multipleOf":2},"contains":{"multipleOf":3},"maxContains":1})",
      // 22: integers, a literal and an enum of arrays read by their automata alone (no number
      // frame), as members under a union of types, beside a string member; inside the enum's
      // string, which only number bytes continue, the automaton takes what JSON refuses after a
      // number (`12"`)
      R"({"properties":{"foo":{"type":"integer"},"bar":{"type":"string"},)"
      R"("baz":{"type":"boolean"},"e":{"enum":[["ab12"],[-0.5]]}},"items":{"type":"integer"}})",
      // 23: literals and a mixed enum read by automata alone, the whole array one automaton
      // cursor of the union whose ability to go on the model does not judge
      R"({"items":{"anyOf":[{"type":"boolean"},{"enum":["ab12",3,-0.5]}]}})",
      // 24: integers read by automata in both branches of an allOf over references
      R"({"$defs":{"int":{"type":"integer"}},)"
      R"("allOf":[{"properties":{"foo":{"$ref":"#/$defs/int"}}},)"
      R"({"additionalProperties":{"$ref":"#/$defs/int"}}]})",
      // 25: a negated integer beside the booleans: a number is refused once every completion of
      // it is an integer (`7e8`, `0e`, `1e+`), which the negation's guard judges
      R"({"type":"array","items":{"not":{"type":["integer","boolean"]}}})",
      // 26: a negated union of bounds: covered once one branch covers
      R"({"type":"array","items":{"not":{"anyOf":[{"type":"integer"},{"maximum":-5}]}}})",
      // 27: a negated intersection: covered only while both branches do
      R"({"type":"array","items":{"not":{"allOf":[{"multipleOf":2},{"minimum":5}]}}})",
      // 28: a negated oneOf, which the negation never asks to cover
      R"({"type":"array","items":{"not":{"oneOf":[{"type":"integer"},{"minimum":5}]}}})",
      // 29: number members of an object (a lone Number frame reads them)
      R"({"type":"object","properties":{"a":{"type":"number"},"b":{"type":"number"}}})",
  };
  return schemas;
}

// At positions right after a number's bytes (digits, a point, an exponent letter or sign, a
// leading minus or zero), as a member and as an item: every mask is the exact walk's, and the
// readers' form is recorded where the model of the tree holds (negations that refuse by their
// negated numbers included) and not where it does not (the lone-frame form, observed arrays that
// judge their items, two oneOf branches of one identity).
TEST(MaskShortcutNumbers, O200kNumbersHeardBySeveralReadersTakeTheReadersRoad) {
  VQ_O200K_BOUND_OR_SKIP(v);
  const auto& schemas = reader_schemas();
  enum class Road { Readers, Lone, Declined };
  struct Case {
    std::size_t schema;
    std::string prefix;
    Road road;
  };
  const Case cases[] = {
      {0, R"({"a":1)", Road::Readers},
      {0, R"({"a":-)", Road::Readers},
      {0, R"({"a":0)", Road::Readers},
      {0, R"({"a":-0.)", Road::Readers},
      {0, R"({"b":12.5e)", Road::Readers},
      {0, R"({"b":3E+)", Road::Readers},
      {0, R"({"a":true,"b":7)", Road::Readers},
      {29, R"({"a":1)", Road::Lone},
      {29, R"({"a":-)", Road::Lone},
      {29, R"({"a":0)", Road::Lone},
      {29, R"({"a":-0.)", Road::Lone},
      {29, R"({"b":12.5e)", Road::Lone},
      {29, R"({"b":3E+)", Road::Lone},
      {29, R"({"a":2,"b":7)", Road::Lone},
      {1, "[1", Road::Readers},
      {1, "[3,4,5,6", Road::Readers},
      {1, "[{},[1],true,null,{},1", Road::Readers},
      {1, "[-1.0e-", Road::Readers},
      {2, R"({"foo":1)", Road::Readers},
      {2, R"({"foo":1,"baz":3)", Road::Readers},
      {2, R"({"foo":-2.)", Road::Readers},
      {3, R"({"n":1)", Road::Readers},
      {3, R"({"n":10)", Road::Readers},
      {3, R"({"n":-4)", Road::Readers},
      {3, R"({"n":2e)", Road::Readers},
      {4, "[1", Road::Readers},
      {4, "[12", Road::Readers},
      {4, "[-3.", Road::Readers},
      {4, "[7e", Road::Lone},
      {5, "[1", Road::Readers},
      {5, "[{},2.", Road::Readers},
      {6, "[7e", Road::Readers},
      {6, "[1", Road::Readers},
      {7, R"({"k":1)", Road::Readers},
      {7, R"({"k":12)", Road::Readers},
      {8, R"({"a":1)", Road::Readers},
      {8, R"({"a":1,"b":1,"y":1)", Road::Readers},
      {8, R"({"x":-1e)", Road::Readers},
      {9, "[1", Road::Readers},
      {9, "[1,0.", Road::Readers},
      {9, "[1,2,3", Road::Readers},
      {10, R"({"aaaa":1)", Road::Readers},
      {10, R"({"a":21,"aaa":-1)", Road::Readers},
      {11, "[3", Road::Readers},
      {11, "[3,40", Road::Readers},
      {11, R"(["12)", Road::Declined},
      {16, "[3", Road::Readers},
      {16, "[7,4", Road::Readers},
      {16, "[3,4", Road::Declined},
      {16, "[3,4.", Road::Declined},
      {17, "[1", Road::Readers},
      {17, "[1,12", Road::Readers},
      {17, "[[1,2", Road::Readers},
      {17, R"([{"a":1)", Road::Readers},
      {17, R"([{"a":[-1.5e)", Road::Readers},
      {18, "[1", Road::Declined},
      {19, "[2", Road::Readers},
      {19, "[2,3,4", Road::Readers},
      {20, "[6", Road::Readers},
      {20, "[6,12", Road::Readers},
      {21, "[6", Road::Declined},
      {12, R"({"a":1)", Road::Readers},
      {12, R"({"a":1,"b":2)", Road::Readers},
      {12, R"({"b":2)", Road::Readers},
      {12, R"({"b":2,"a":-1.)", Road::Readers},
      {12, R"({"a":"1)", Road::Declined},
      {13, "1", Road::Declined},
      {14, "[1", Road::Readers},
      {15, "[1", Road::Lone},
      {15, "[4,1", Road::Lone},
      {22, R"({"foo":1)", Road::Readers},
      {22, R"({"foo":-)", Road::Readers},
      {22, R"({"bar":"x","foo":130)", Road::Readers},
      {22, R"({"baz":tru)", Road::Readers},
      {22, R"({"foo":2,"baz":fals)", Road::Readers},
      {22, R"({"baz":t)", Road::Declined},
      {22, R"({"e":[-0.)", Road::Readers},
      {22, R"({"e":["ab)", Road::Declined},
      {22, R"({"e":["ab1)", Road::Declined},
      {22, R"({"foo":)", Road::Declined},
      {22, "[", Road::Declined},
      {23, "[tru", Road::Declined},
      {23, "[tr", Road::Declined},
      {23, R"(["ab)", Road::Declined},
      {23, R"(["ab1)", Road::Declined},
      {23, "[-", Road::Readers},
      {23, "[-0.", Road::Readers},
      {24, R"({"foo":1)", Road::Readers},
      {24, R"({"bar":25)", Road::Readers},
      {25, "[1", Road::Readers},
      {25, "[7e", Road::Readers},
      {25, "[1.5e", Road::Readers},
      {25, "[null,-0", Road::Readers},
      {26, "[-6", Road::Readers},
      {26, "[2.5,-6.", Road::Readers},
      {27, "[6", Road::Readers},
      {27, "[3,6e", Road::Readers},
      {28, "[6", Road::Readers},
  };
  RoadCounts roads;
  for (const Case& c : cases) {
    const std::string& schema = schemas[c.schema];
    for (const auto& plan : {default_plan(schema), quiet_plan(schema)}) {
      ASSERT_NE(plan, nullptr) << schema;
      auto session = mask_test::session_of(plan);
      ASSERT_TRUE(mask_test::commit_text(session, c.prefix)) << schema << " " << c.prefix;
      auto out = mask_buffer(*v);
      MaskTrace trace;
      ASSERT_TRUE(
          detail::compute_structured_mask_traced(session, v->handle, v->trie.get(), out, &trace));
      const Road road = trace.road != MaskRoad::Number ? Road::Declined
                        : trace.number_readers         ? Road::Readers
                                                       : Road::Lone;
      EXPECT_EQ(static_cast<int>(road), static_cast<int>(c.road))
          << schema << " after " << c.prefix;
      check_position(session, *v, roads, schema.substr(0, 60) + " after " + c.prefix);
    }
  }
  // And random walks through the schemas whose exact walks are cheap enough for a sanitizer run
  // (the small vocabulary walks all of them).
  const auto texts = test_support::token_texts_of(*v->trie, v->handle.canonical->mask_width());
  for (const std::size_t i : {1, 2, 4, 5, 10, 14}) {
    const auto plan = default_plan(schemas[i]);
    ASSERT_NE(plan, nullptr) << schemas[i];
    walk_random(plan, *v, texts, static_cast<std::uint32_t>(211 + i), 6, roads, schemas[i]);
  }
  print_roads(roads, "numbers with several readers, o200k");
}

// The readers' judgement of the number tokens after a begun number is kept by its model and
// taken again by a later number of the same plan read alike (sessions in turn, one plan, one
// thread). A reader whose plan sets no bound is alike at any value of one lexeme state ("1" and
// "2" then share one judgement); one held to constants is not ("12" goes on to "125", "1" to
// "12"), so a judgement shared across values would be caught. Every position takes the readers'
// road and equals the exact walk.
TEST(MaskShortcutNumbers, O200kJudgementsOfBegunNumbersAreKeptByTheirModel) {
  VQ_O200K_BOUND_OR_SKIP(v);
  const std::pair<std::string_view, std::vector<std::string_view>> cases[] = {
      {R"({"type":"array","items":{"anyOf":[{"enum":[1,12,125,-3.5]},{"const":7e2}]}})",
       {"[1", "[12", "[1", "[12", "[-3.", "[125,1", "[125,12"}},
      {R"({"prefixItems":[{"type":"integer"}],"unevaluatedItems":{"type":"number"}})",
       {"[0,1", "[0,2", "[0,1", "[0,7.", "[0,8.", "[0,-"}},
      {R"({"type":["array","object"],"items":{}})", {"[1", "[2", "[3,4", "[5,6"}},
  };
  RoadCounts roads;
  for (const auto& [schema, prefixes] : cases) {
    const auto plan = default_plan(schema);
    ASSERT_NE(plan, nullptr) << schema;
    for (const std::string_view prefix : prefixes) {
      auto session = mask_test::session_of(plan);
      ASSERT_TRUE(mask_test::commit_text(session, prefix)) << schema << " " << prefix;
      auto out = mask_buffer(*v);
      MaskTrace trace;
      ASSERT_TRUE(
          detail::compute_structured_mask_traced(session, v->handle, v->trie.get(), out, &trace));
      const std::string where = std::string(schema) + " after " + std::string(prefix);
      EXPECT_TRUE(trace.road == MaskRoad::Number && trace.number_readers)
          << where << " road " << static_cast<int>(trace.road);
      check_position(session, *v, roads, where);
    }
  }
}

// A readers' judgement whose readers name nothing of their plan (a scalar of any content, a
// number without bounds) is kept for every plan: plans in turn, each read alike, take it again.
// Beside them, plans whose readers look alike but are bounded, held to a multiple or read by an
// automaton must judge for themselves ("[1" goes on to "16" under no bound, not under a maximum
// of 15), so a judgement shared too widely would be caught. Every position equals the exact walk,
// in both orders, on a small vocabulary and at a few o200k positions.
TEST(MaskShortcutNumbers, JudgementsOfPlanFreeReadersServeEveryPlan) {
  const std::vector<std::string> tokens = {
      "0",  "1",  "6", "7", "12", "16", "250", "-",  ".", "e", "e-",
      ".5", "5.", " ", ",", "]",  "}",  "1,",  "2]", "[", "{", "\"a\":",
  };
  auto small = test_support::small_vocabulary(tokens);
  ASSERT_TRUE(small.has_value());
  const std::vector<std::string_view> schemas = {
      R"({"items":{"type":"number"}})",
      R"({"items":{"type":"number","maximum":15}})",
      R"({"type":["array","object"],"items":{}})",
      R"({"items":{"type":"number","multipleOf":0.5}})",
      R"({"items":{"type":"number"},"properties":{"a":{}}})",
      R"({"items":{"type":"integer"}})",
      R"({"items":{"type":"number","minimum":2}})",
      R"({"type":["array","object"],"items":{},"maxItems":4})",
  };
  const std::vector<std::string_view> prefixes = {"[1", "[1.", "[1e", "[-", "[12,1", "[1e-"};
  const auto run = [&](const BoundVocabulary& v, std::span<const std::string_view> cut,
                       const char* what) {
    RoadCounts roads;
    for (int order = 0; order < 2; ++order) {
      for (const std::string_view prefix : cut) {
        for (std::size_t k = 0; k < schemas.size(); ++k) {
          const std::string_view schema = schemas[order == 0 ? k : schemas.size() - 1 - k];
          const auto plan = default_plan(schema);
          ASSERT_NE(plan, nullptr) << schema;
          auto session = mask_test::session_of(plan);
          if (!mask_test::commit_text(session, prefix)) continue;
          check_position(
              session, v, roads,
              std::string(what) + " " + std::string(schema) + " after " + std::string(prefix));
        }
      }
    }
    print_roads(roads, what);
    EXPECT_GT(roads.of(MaskRoad::Number), 0u);
  };
  run(*small, prefixes, "plan-free judgements, small vocabulary");
  VQ_O200K_BOUND_OR_SKIP(v);
  const std::string_view few[] = {"[1"};
  run(*v, few, "plan-free judgements, o200k");
}

// Tokens of whitespace alone after a number are settled by their first byte where the readers'
// road serves: taken while the document has room for all of their bytes, and not past it. Each
// mask equals the exact walk's, for every room from none to more than the longest token.
TEST(MaskShortcutNumbers, WhitespaceAfterANumberHeardBySeveralReadersMeetsTheDocumentLimit) {
  const std::vector<std::string> tokens = {
      " ",    "  ", "   ", "    ", "\n", "\n  ", "\n      ", "\t",  "\t\t", "\r\n",
      " \n ", "1",  "12",  ",",    "]",  "}",    "1 ",       "2  ", "a",    " a",
  };
  auto v = test_support::small_vocabulary(tokens);
  ASSERT_TRUE(v.has_value());
  RoadCounts roads;
  std::uint64_t readers = 0;
  const auto& schemas = reader_schemas();
  const std::pair<std::size_t, std::string> cases[] = {
      {1, "[1"}, {1, "[3,4"}, {2, R"({"foo":1)"}, {8, R"({"a":1)"}, {9, "[1,2"}, {12, R"({"a":1)"},
  };
  for (const auto& [schema, prefix] : cases) {
    for (std::uint64_t room = 0; room <= 9; ++room) {
      StructuredLimits limits;
      limits.document_bytes = prefix.size() + room;
      const auto plan = default_plan(schemas[schema], limits);
      ASSERT_NE(plan, nullptr) << schemas[schema];
      auto session = mask_test::session_of(plan);
      ASSERT_TRUE(mask_test::commit_text(session, prefix)) << prefix;
      auto out = mask_buffer(*v);
      MaskTrace trace;
      ASSERT_TRUE(
          detail::compute_structured_mask_traced(session, v->handle, v->trie.get(), out, &trace));
      readers += trace.number_readers ? 1 : 0;
      check_position(session, *v, roads,
                     schemas[schema] + " after " + prefix + " room " + std::to_string(room));
    }
  }
  print_roads(roads, "whitespace after numbers, small vocabulary");
  EXPECT_GT(readers, 30u);
}

// The position after `prefix` at the default limits, then with the document cut to the prefix
// and each room of 0..`rooms` bytes, then with the journal cut to `undo_base + undo_step * room`
// entries: each mask against the exact walk. Returns how many positions `counted` holds for (the
// prefix is skipped where the limits refuse it).
std::uint64_t check_under_tight_limits(const BoundVocabulary& v, std::string_view schema,
                                       std::string_view prefix, std::uint64_t rooms,
                                       std::uint64_t undo_base, std::uint64_t undo_step,
                                       RoadCounts& roads,
                                       const std::function<bool(const MaskTrace&)>& counted) {
  std::uint64_t count = 0;
  for (int tight = 0; tight < 3; ++tight) {
    for (std::uint64_t room = 0; room <= (tight == 0 ? 0u : rooms); ++room) {
      StructuredLimits limits;
      if (tight == 1) limits.document_bytes = prefix.size() + room;
      if (tight == 2) limits.undo_entries = undo_base + undo_step * room;
      const auto plan = default_plan(schema, limits);
      EXPECT_NE(plan, nullptr) << schema;
      if (plan == nullptr) return count;
      auto session = mask_test::session_of(plan);
      const auto committed = commit_token_bytes(
          session, std::span(reinterpret_cast<const std::uint8_t*>(prefix.data()), prefix.size()));
      if (!committed || !*committed) continue;
      auto out = mask_buffer(v);
      MaskTrace trace;
      EXPECT_TRUE(
          detail::compute_structured_mask_traced(session, v.handle, v.trie.get(), out, &trace));
      count += counted(trace) ? 1 : 0;
      check_position(session, v, roads,
                     std::string(schema) + " after " + std::string(prefix) + " limits " +
                         std::to_string(tight) + "/" + std::to_string(room));
    }
  }
  return count;
}

// Whitespace after a number heard by dependent schemas (triggered or not yet) and inside the
// items of uniqueItems arrays, where the container that holds the number ends it and its builder
// has not yet been told: its tokens of whitespace alone are settled by their first byte where
// every dependent cursor and builder stays as it is, and each mask equals the exact walk's, with
// the document or the journal too short for the longest token at some rooms.
TEST(MaskShortcutNumbers, WhitespaceAfterANumberBesideDependentSchemasAndUniqueBuilders) {
  const std::vector<std::string> tokens = {
      " ", "  ", "   ", "    ", "\n", "\n  ", "\n      ", "\t", "\t\t", "\r\n", " \n ", "1", "12",
      ",", "]",  "}",   "1 ",   " ,", " }",   "\n]",      "a",  " a",   "\"",   ":",    "[", "{",
  };
  auto v = test_support::small_vocabulary(tokens);
  ASSERT_TRUE(v.has_value());
  struct Case {
    std::string_view schema;
    std::string_view prefix;
  };
  const Case cases[] = {
      {R"({"dependentSchemas":{"bar":{"properties":{"foo":{"type":"integer"},)"
       R"("bar":{"type":"integer"}}}}})",
       R"({"foo":1)"},
      {R"({"dependentSchemas":{"bar":{"properties":{"foo":{"type":"integer"},)"
       R"("bar":{"type":"integer"}}}}})",
       R"({"foo":1,"bar":2)"},
      {R"({"dependentSchemas":{"a":{"properties":{"b":{"type":"integer","maximum":3}}}}})",
       R"({"a":1,"b":2)"},
      {R"({"dependentSchemas":{"a":{"minProperties":3},"b":{"required":["c"]}}})", R"({"a":1)"},
      {R"({"dependentSchemas":{"foo":true,"bar":false}})", R"({"foo":1)"},
      {R"({"dependentSchemas":{"foo":true,"bar":false}})", R"({"foo":[1)"},
      {R"({"type":"object","properties":{"n":{"type":"number"}},)"
       R"("dependentSchemas":{"n":{"properties":{"n":{"maximum":50}}}}})",
       R"({"n":12)"},
      {R"({"uniqueItems":true})", R"([{"a":1)"},
      {R"({"uniqueItems":true})", R"([{"a":1},{"a":12)"},
      {R"({"uniqueItems":true})", "[[1"},
      {R"({"uniqueItems":true})", "[[[0],[1"},
      {R"({"uniqueItems":true,"contains":{"type":"object"}})", R"([{"a":1)"},
      {R"({"type":"array","uniqueItems":true,"items":{"type":"object",)"
       R"("properties":{"a":{"type":"integer"}}}})",
       R"([{"a":1)"},
  };
  RoadCounts roads;
  std::uint64_t settled = 0;
  for (const Case& c : cases) {
    settled +=
        check_under_tight_limits(*v, c.schema, c.prefix, 9, 16, 8, roads,
                                 [](const MaskTrace& t) { return t.number_space_leads != 0; });
  }
  print_roads(roads, "whitespace after numbers beside dependents and builders, small vocabulary");
  EXPECT_GT(settled, 150u);
}

// The four whitespace bytes after a number read by several readers: their tokens of whitespace
// alone, each lead's longest of another length (a tab two bytes, a space four, a return four, a
// line feed seven), so that as the document's or the journal's room shrinks the leads fall out of
// reach one by one while their first bytes are still taken. Readers of every kind: any-value
// scalars, bounded Number frames, the automata of constants and enums, negations (one observing,
// one guarding), unevaluated members and items, observed arrays, dependent schemas. Every mask
// equals the exact walk's, and some positions settle a lead and leave another to the walk.
TEST(MaskShortcutNumbers, WhitespaceLeadsAfterANumberEachMeetTheirOwnRoom) {
  const std::vector<std::string> tokens = {
      " ",        "  ", "    ", "\t", "\t\t", "\n", "\n\n", "\n      ", "\r",  "\r\n",
      "\r\n\r\n", "1",  "12",   ",",  "]",    "}",  " ,",   " ]",       "\n}", "1 ",
      "2\n",      "a",  " a",   "\"", "[",    "{",  ",\"",  "],",       "}\n",
  };
  auto v = test_support::small_vocabulary(tokens);
  ASSERT_TRUE(v.has_value());
  const auto& schemas = reader_schemas();
  const std::pair<std::size_t, std::string_view> cases[] = {
      {1, "[1"},         {1, "[3,4"},       {2, R"({"foo":1)"}, {3, R"({"n":1)"},
      {3, R"({"n":10)"}, {4, "[1"},         {4, "[12"},         {5, "[1"},
      {6, "[1"},         {7, R"({"k":12)"}, {8, R"({"a":1)"},   {9, "[1,2"},
      {11, "[1"},        {11, "[7,1"},      {12, R"({"a":1)"},  {12, R"({"a":1,"b":2)"},
      {15, "[12"},       {15, "[1"},
  };
  RoadCounts roads;
  std::uint64_t some_leads = 0;
  std::uint64_t every_lead = 0;
  for (const auto& [schema, prefix] : cases) {
    (void)check_under_tight_limits(
        *v, schemas[schema], prefix, 8, 16, 8, roads, [&](const MaskTrace& t) {
          if (!t.number_readers) return false;
          some_leads += t.number_space_leads > 0 && t.number_space_leads < 4;
          every_lead += t.number_space_leads == 4;
          return true;
        });
  }
  print_roads(roads, "whitespace leads after numbers, small vocabulary");
  EXPECT_GT(some_leads, 20u);
  EXPECT_GT(every_lead, 20u);
}

// A number item of a uniqueItems array is heard by the array's builder, whose arena and journal
// grow by doubling within the canonical budget: at some budgets a longer number token would meet
// it, and the readers' form declines there. Every mask equals the exact walk's, at every budget
// from too small to take the prefix to more than the longest token needs.
TEST(MaskShortcutNumbers, NumberItemsOfUniqueArraysMeetTheCanonicalBudget) {
  const std::vector<std::string> tokens = {
      "0", "1", "7", "12", "250", "999", "12345678", "1234567890123", ".", "e", "-", "5.",
      ",",  "]", " ", "[",  "{",   "}",   "\"a\":",      "[1",            "1,", "2]",
  };
  auto v = test_support::small_vocabulary(tokens);
  ASSERT_TRUE(v.has_value());
  struct Case {
    std::string_view schema;
    std::string_view prefix;
  };
  const Case cases[] = {
      {R"({"uniqueItems":true})", "[1234567,1"},
      {R"({"uniqueItems":true})", R"([{"a":12345)"},
      {R"({"type":"array","items":{"type":"number"},"uniqueItems":true})", "[12,3456,7"},
  };
  RoadCounts roads;
  std::uint64_t readers = 0;
  std::uint64_t declined = 0;
  for (const Case& c : cases) {
    for (std::uint64_t budget = 0; budget <= 1024; budget += 8) {
      StructuredLimits limits;
      limits.canonical_bytes = budget;
      const auto plan = default_plan(c.schema, limits);
      ASSERT_NE(plan, nullptr) << c.schema;
      auto session = mask_test::session_of(plan);
      // Below the prefix's own needs the commit meets the budget: nothing to look at there.
      const auto committed = commit_token_bytes(
          session, std::span(reinterpret_cast<const std::uint8_t*>(c.prefix.data()),
                             c.prefix.size()));
      if (!committed || !*committed) continue;
      auto out = mask_buffer(*v);
      MaskTrace trace;
      ASSERT_TRUE(
          detail::compute_structured_mask_traced(session, v->handle, v->trie.get(), out, &trace));
      (trace.number_readers ? readers : declined) += 1;
      check_position(session, *v, roads,
                     std::string(c.schema) + " after " + std::string(c.prefix) +
                         " canonical_bytes " + std::to_string(budget));
    }
  }
  print_roads(roads, "number items of uniqueItems arrays, small canonical budgets");
  EXPECT_GT(readers, 20u);
  EXPECT_GT(declined, 0u);
}

// Keys read inside the items of uniqueItems arrays (of the item itself, or of an object nested
// in it; objects of any content or typed ones with properties and patterns), and string values
// nested deeper than one container: the array's builder files their bytes but reads them only
// at a bracket that ends the item, so their closing contents are classed as without it, and only
// the entries whose suffix holds as many closing brackets as the item needs to end are walked per
// content. Duplicates made by such closers (one item, or two in one token) are refused; shapes the
// classes cannot follow (a closed object, a names schema, dependent keywords, a contains cursor,
// a second builder, a union branch without the builder) keep the per-path walk. Every mask equals
// the exact walk's: at the default limits with the road recorded, along random walks, with the
// document or the journal cut short, and under canonical budgets from too small to ample.
TEST(MaskShortcutShapes, KeysInsideUniqueItemsShareTheirClosingStepsByClass) {
  const char* const any = R"({"uniqueItems":true})";
  const char* const typed =
      R"({"type":"array","items":{"type":"object","properties":{"a":{"type":"string"}},)"
      R"("patternProperties":{"^p":{"type":"integer"}}},"uniqueItems":true})";
  struct Case {
    const char* schema;
    const char* prefix;
    bool classes;  // the closing contents shared their suffix walks by class
    std::vector<std::pair<const char*, bool>> bits;
  };
  // More patterns than one word of pattern bits holds.
  std::string patterns = R"({"type":"array","uniqueItems":true,"items":{"type":"object",)"
                         R"("patternProperties":{)";
  for (int i = 0; i < 65; ++i) {
    patterns += (i == 0 ? "\"^p" : ",\"^p") + std::to_string(i) + "\":{\"type\":\"integer\"}";
  }
  patterns += "}}}";
  const std::vector<Case> cases = {
      // After a key's quote only whitespace or a colon may come: a closer right after it is
      // refused unstepped, one behind whitespace is walked per content like one behind a colon.
      {any,
       R"([{")",
       true,
       {{"a\":1}", true},
        {"a\":1}]", true},
        {"a\":1},{\"a\":1}", false},
        {"a\":1},{\"b\":1}", true},
        {"a\"}", false},
        {"a\"]", false},
        {"a\"},{\"b\":1}", false},
        {"a\" :1}", true},
        {"a\" :1},{\"a\":1}", false},
        {"a\"\n:1},{\"b\":1}", true}}},
      {any,
       R"([{"a":1},{")",
       true,
       {{"a\":1}", false}, {"a\":1},", false}, {"a\":2}", true}, {"b\":1}", true}, {"a\":", true}}},
      {any, R"([{"a":1},{"b":2},{"b)", true, {{"\":2}", false}, {"\":1}", true}}},
      {any, R"([{"a":1,")", true, {{"a\":", false}, {"b\":1}", true}, {"b\" :1}", true}}},
      // The inner object's bracket does not end the item: no duplicate yet.
      {any,
       R"([{"a":{"b":1}},{"a":{")",
       true,
       {{"b\":1}", true}, {"b\":1}}", false}, {"c\":1}}", true}}},
      {any, R"([{"a":{"b":1}},{"a":{"b)", true, {{"\":1}", true}, {"\":1}}", false}}},
      {any, R"([{"a":{"b":"x"}},{"a":{"b":")", true, {{"x\"}", true}, {"x\"}}", false}}},
      {any, R"([[["x"]],[[")", true, {{"x\"]", true}, {"x\"]]", false}}},
      {typed,
       R"([{"a":"x"},{")",
       true,
       {{"a\":\"x\"}", false},
        {"a\":", true},
        {"p1\":\"x\"}", false},
        {"p1\":1}", true},
        {"q\":\"x\"}", true}}},
      {typed, R"([{"p1":1},{"p)", true, {{"1\":1}", false}, {"2\":1}", true}}},
      // A name of dependentRequired is a class of its own.
      {R"({"type":"array","items":{"type":"object","dependentRequired":{"a":["b"]}},)"
       R"("uniqueItems":true})",
       R"([{"b":1},{")",
       true,
       {{"b\":1}", false}, {"a\":1}", false}, {"a\":", true}, {"c\":1}", true}}},
      // Shapes the classes do not follow.
      {R"({"type":"array","items":{"type":"object","properties":{"a":{}},)"
       R"("patternProperties":{"^x":{}},"additionalProperties":false},"uniqueItems":true})",
       R"([{"x1":1},{"x)",
       false,
       {{"1\":1}", false}, {"1\":2}", true}, {"2\":1}", true}}},
      {R"({"type":"array","items":{"type":"object","propertyNames":{"maxLength":1}},)"
       R"("uniqueItems":true})",
       R"([{"a":1},{")",
       false,
       {{"a\":1}", false}, {"b\":1}", true}}},
      {patterns.c_str(),
       R"([{"p1":1},{"p)",
       false,
       {{"1\":1}", false}, {"1\":\"x\"}", false}, {"2\":1}", true}}},
      {R"({"type":"array","items":{"type":"object","dependentSchemas":{"a":{"required":["c"]}}},)"
       R"("uniqueItems":true})",
       R"([{"b":1},{")",
       false,
       {{"b\":1}", false}, {"a\":1}", false}, {"c\":1}", true}}},
      {R"({"uniqueItems":true,"contains":{"type":"object"}})",
       R"([{"a":1},{")",
       false,
       {{"a\":1}", false}}},
      {R"({"type":"array","uniqueItems":true,"items":{"type":"array","uniqueItems":true,)"
       R"("items":{"type":"object"}}})",
       R"([[{"a":1}],[{")",
       false,
       {{"a\":1}]", false}, {"a\":1}", true}}},
      {R"({"anyOf":[{"type":"array","uniqueItems":true},)"
       R"({"type":"array","items":{"type":"object"}}]})",
       R"([{"a":1},{")",
       false,
       {{"a\":1}", true}, {"b\":1}", true}}},
  };
  const std::vector<std::string> tokens = with_row_texts(small_tokens(), cases);
  auto small = test_support::small_vocabulary(tokens);
  ASSERT_TRUE(small.has_value());
  const auto small_texts =
      test_support::token_texts_of(*small->trie, small->handle.canonical->mask_width());
  RoadCounts roads;
  for (const Case& c : cases) {
    const auto plan = default_plan(c.schema);
    ASSERT_NE(plan, nullptr) << c.schema;
    auto session = mask_test::session_of(plan);
    ASSERT_TRUE(mask_test::commit_text(session, c.prefix)) << c.schema << " " << c.prefix;
    const std::string where = std::string(c.schema) + " after " + c.prefix;
    EXPECT_EQ(trace_at(session, *small).closing_classes, c.classes) << where;
    check_row_texts(session, *small, small_texts, c.bits, roads, "small, " + where);
  }
  std::uint64_t tight_classes = 0;
  for (const Case& c : cases) {
    const auto plan = default_plan(c.schema);
    ASSERT_NE(plan, nullptr);
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
      walk_random(plan, *small, tokens, seed, 30, roads, c.schema);
    }
    if (c.classes) {
      // The document cut from the prefix to past the longest token.
      tight_classes +=
          check_under_tight_limits(*small, c.schema, c.prefix, 56, 8, 8, roads,
                                   [](const MaskTrace& t) { return t.closing_classes; });
    }
  }
  print_roads(roads, "keys inside unique items by class, small vocabulary");
  EXPECT_GT(tight_classes, 20u);
  // Canonical budgets a few hundred bytes wide: where a class's shared steps meet the budget its
  // entries are walked one by one; the masks agree at every size.
  RoadCounts budgets;
  std::uint64_t budget_classes = 0;
  for (std::uint64_t budget = 448; budget <= 4096; budget += 32) {
    for (const char* prefix :
         {R"([{"abcdefghijklmnop":1},{"abcdefghijklm)",
          R"([{"abcdefghijklmnop":{"abcdefgh":1}},{"abcdefghijklmnop":{"ab)"}) {
      StructuredLimits limits;
      limits.canonical_bytes = budget;
      const auto narrow = default_plan(any, limits);
      ASSERT_NE(narrow, nullptr);
      auto session = mask_test::session_of(narrow);
      const std::string_view text = prefix;
      const auto committed = commit_token_bytes(
          session, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      if (!committed || !*committed) continue;
      budget_classes += trace_at(session, *small).closing_classes ? 1 : 0;
      check_position(session, *small, budgets, "canonical_bytes " + std::to_string(budget));
    }
  }
  print_roads(budgets, "keys inside unique items by class, small canonical budgets");
  EXPECT_GT(budget_classes, 0u);
  VQ_O200K_BOUND_OR_SKIP(v);
  RoadCounts big;
  for (const std::size_t i : {1u, 4u, 8u}) {
    const Case& c = cases[i];
    const auto plan = default_plan(c.schema);
    ASSERT_NE(plan, nullptr) << c.schema;
    auto session = mask_test::session_of(plan);
    ASSERT_TRUE(mask_test::commit_text(session, c.prefix)) << c.prefix;
    const std::string where = std::string(c.schema) + " after " + c.prefix;
    EXPECT_EQ(trace_at(session, *v).closing_classes, c.classes) << where;
    check_position(session, *v, big, "o200k, " + where);
  }
  print_roads(big, "keys inside unique items by class, o200k");
}

// Closing tokens whose byte after the quote JSON lets no string's quote be followed by (anything
// but whitespace, a colon, a comma or a closing bracket) are refused without a step, in every
// shape the string-closing walks serve: keys of typed objects, of objects of any content and of
// uniqueItems items, string values of arrays, of objects, at the top and inside uniqueItems
// items, strings under side checks and a contains cursor. Each row's tokens run through every
// first byte after the quote; every mask equals the exact walk's, on a small vocabulary and on
// o200k, and the taken and refused tokens the row names are checked.
TEST(MaskShortcutShapes, BytesNoStringQuoteMayBeFollowedByAreRefusedUnstepped) {
  struct Case {
    const char* schema;
    const char* prefix;
    std::vector<std::pair<const char*, bool>> bits;
  };
  const std::vector<Case> cases = {
      {R"({"type":"object"})",
       R"({")",
       {{"a\" :", true},
        {"a\"\n:", true},
        {"a\":", true},
        {"a\",", false},
        {"a\"]", false},
        {"a\")", false},
        {"a\",\"\",\"", false}}},
      {R"({"type":"object","properties":{"a":{"type":"integer"}}})",
       R"({"a":1,")",
       {{"b\":", true}, {"a\":", false}, {"b\"}", false}, {"b\"x", false}}},
      {R"({"uniqueItems":true})",
       R"([{")",
       {{"a\" :", true}, {"a\":", true}, {"a\"}", false}, {"a\"{", false}, {"a\"\"", false}}},
      {R"({"uniqueItems":true})",
       R"([["a"],[")",
       {{"b\" ]", true}, {"a\" ]", false}, {"a\"\t,", true}, {"a\")", false}, {"a\":", false}}},
      {R"({"uniqueItems":true})",
       R"([")",
       {{"a\"]", true},
        {"a\",", true},
        {"a\" ", true},
        {"a\"}", false},
        {"a\";", false},
        {"a\",\"\",\"", true}}},
      {R"({"uniqueItems":true})", R"([{"a":1,")", {{"b\",\"\",\"", false}, {"b\":", true}}},
      {R"({"type":"array","items":{"type":"string"}})",
       R"([")",
       {{"a\"]", true}, {"a\"\r]", true}, {"a\"}", false}, {"a\"[", false}, {"a\":", false}}},
      {R"({"type":"object","additionalProperties":{"type":"string"}})",
       R"({"k":")",
       {{"a\"}", true}, {"a\" }", true}, {"a\",", true}, {"a\"]", false}, {"a\")", false}}},
      {R"({"type":"string","minLength":2})",
       R"("x)",
       {{"a\"", true}, {"a\" ", true}, {"a\",", false}, {"a\"x", false}}},
      {R"({"not":{"type":"string","maxLength":1}})",
       R"(["x",")",
       {{"ab\"]", true}, {"ab\" ,", true}, {"ab\")", false}}},
      {R"({"contains":{"const":"b"},"items":{"type":"string"}})",
       R"([")",
       {{"b\"]", true}, {"a\",", true}, {"a\"]", false}, {"b\"}", false}, {"b\"x", false}}},
      {R"({"anyOf":[{"type":"array","items":{"type":"string","maxLength":2}},)"
       R"({"type":"object","additionalProperties":{"type":"string"}}]})",
       R"({"k":"a)",
       {{"b\"}", true}, {"b\"]", false}, {"bcd\"}", true}, {"b\"(", false}}},
  };
  std::vector<std::string> tokens = small_tokens();
  // Every first byte after a quote, behind a plain content and behind none.
  for (const char* after :
       {" ", "\n", "\t", "\r", ":", ",", "]", "}", "\"", "x", "{", "[", ")", ";", "1", "\\"}) {
    tokens.push_back(std::string("a\"") + after);
    tokens.push_back(std::string("\"") + after);
  }
  tokens = with_row_texts(std::move(tokens), cases);
  auto small = test_support::small_vocabulary(tokens);
  ASSERT_TRUE(small.has_value());
  const auto small_texts =
      test_support::token_texts_of(*small->trie, small->handle.canonical->mask_width());
  RoadCounts roads;
  for (const Case& c : cases) {
    const auto plan = default_plan(c.schema);
    ASSERT_NE(plan, nullptr) << c.schema;
    auto session = mask_test::session_of(plan);
    ASSERT_TRUE(mask_test::commit_text(session, c.prefix)) << c.schema << " " << c.prefix;
    const std::string where = std::string(c.schema) + " after " + c.prefix;
    EXPECT_EQ(trace_at(session, *small).road, MaskRoad::IncrementalString) << where;
    check_row_texts(session, *small, small_texts, c.bits, roads, "small, " + where);
    for (std::uint32_t seed = 1; seed <= 2; ++seed) {
      walk_random(plan, *small, tokens, seed, 20, roads, c.schema);
    }
  }
  print_roads(roads, "bytes no quote may be followed by, small vocabulary");
  VQ_O200K_BOUND_OR_SKIP(v);
  RoadCounts big;
  for (const Case& c : cases) {
    const auto plan = default_plan(c.schema);
    ASSERT_NE(plan, nullptr) << c.schema;
    auto session = mask_test::session_of(plan);
    ASSERT_TRUE(mask_test::commit_text(session, c.prefix)) << c.prefix;
    check_position(session, *v, big, std::string("o200k, ") + c.schema + " after " + c.prefix);
  }
  print_roads(big, "bytes no quote may be followed by, o200k");
  EXPECT_GT(big.of(MaskRoad::IncrementalString), 0u);
}

// Keys of a closed object (additionalProperties false) are classed off their bytes where the key
// automaton stays open-ended along each content: unanchored patterns, a pattern whose anchored
// head the key has passed, names beside them, a pattern whose schema nothing satisfies, keys
// already read, characters of two and three bytes. Contents the automaton refuses, or leaves with
// finitely many names, and objects whose next member must be a required one keep their steps.
// Every mask equals the exact walk's, on a small vocabulary (at the row's prefix and along random
// walks) and on o200k, and the taken and refused tokens the row names are checked.
TEST(MaskShortcutShapes, KeysOfClosedObjectsAreClassedWhereTheirAutomatonStaysOpenEnded) {
  struct Case {
    const char* schema;
    const char* prefix;
    bool classified;
    std::vector<std::pair<const char*, bool>> bits;
  };
  constexpr const char* kLetter =
      R"({"type":"object","patternProperties":{"\\p{Letter}cole":true},)"
      R"("additionalProperties":false})";
  constexpr const char* kHead =
      R"({"type":"object","properties":{"foo":{},"bar":{}},)"
      R"("patternProperties":{"^v":{"type":"integer"}},"additionalProperties":false})";
  constexpr const char* kUnion =
      R"({"properties":{"foo":{},"bar":{}},"patternProperties":{"^v":{}},)"
      R"("additionalProperties":false})";
  constexpr const char* kFalse = R"({"type":"object","patternProperties":{"v":true,"vx":false},)"
                                 R"("additionalProperties":false})";
  constexpr const char* kAccent =
      R"({"type":"object","patternProperties":{"^\u00e1":true,"\u20acz$":true},)"
      R"("additionalProperties":false})";
  const std::vector<Case> cases = {
      {kLetter, R"({")", true, {{"ecole\":", true}, {"cole\":", false}, {"a\":", false}}},
      {kLetter, R"({"l)", true, {{"ecole\":", true}, {"'ecole\":", true}, {"a\":", false}}},
      {kLetter,
       R"({"l'ecole)",
       true,
       {{"\":", true}, {"s\":", true}, {"\xc3\xa9\":", true}, {"\",", false}}},
      {kLetter, R"({"l'ecole":1,"l'ecole)", true, {{"\":", false}, {"s\":", true}}},
      {kHead, R"({"v)", true, {{"room\":", true}, {"x\":", true}, {"\":", true}}},
      // A pattern whose schema nothing satisfies: the lexical road serves these positions.
      {kFalse, R"({"va":1,")", false, {{"vroom\":", true}, {"x\":", false}, {"avx\":", false}}},
      {kFalse,
       R"({"v)",
       false,
       {{"room\":", true}, {"x\":", false}, {"xa\":", false}, {"\":", true}}},
      {kHead, R"({"foo":1,"vroom":1,"v)", true, {{"room\":", false}, {"roo\":", true}}},
      {kAccent,
       "{\"\xc3\xa1",
       true,
       {{"rm\":", true}, {"\xc3\xa1\":", true}, {"\xe2\x82\xac\":", true}, {"\":", true}}},
      {kAccent, R"({"x)", true, {{"\xe2\x82\xacz\":", true}, {"z\":", false}, {"\":", false}}},
      // Without a type: the object is the one branch of the union that reads keys.
      {R"({"patternProperties":{"^\u00e1":{}},"additionalProperties":false})",
       "{\"\xc3\xa1",
       true,
       {{"rm\":", true}, {"\":", true}, {"x\":", true}, {"\xe2\x82\xac\":", true}}},
      {kUnion, R"({"foo":1,"vro)", true, {{"om\":", true}, {"\":", true}, {"\",", false}}},
      {kUnion, R"({"vroom":1,"vro)", true, {{"om\":", false}, {"oms\":", true}}},
      // Two closed objects of a union, each refusing what the other takes: stepped.
      {R"({"anyOf":[{"type":"object","patternProperties":{"v":true},"additionalProperties":false},)"
       R"({"type":"object","patternProperties":{"w":true},"additionalProperties":false}]})",
       R"({"a)",
       false,
       {{"v\":", true}, {"w\":", true}, {"x\":", false}}},
      // Finitely many names past the head: each content is stepped on its own.
      {R"({"type":"object","patternProperties":{"^ab$":true,"^cd$":true},)"
       R"("additionalProperties":false})",
       R"({"a)",
       false,
       {{"b\":", true}, {"c\":", false}, {"bc\":", false}}},
      // The next member must be the missing required one: the trie walk keeps its steps.
      {R"({"type":"object","properties":{"a":{}},"required":["a"],"maxProperties":1,)"
       R"("patternProperties":{"^v":true},"additionalProperties":false})",
       R"({")",
       false,
       {{"a\":", true}, {"v\":", false}}},
  };
  std::vector<std::string> tokens = small_tokens();
  tokens.insert(tokens.end(),
                {"l", "'e", "'ecole\"", "cole\":1", "v", "vro", "om\":", "\xc3\xa1", "\xe2\x82\xac",
                 "\xe2\x82", "\xac", "z\"", "foo\":1,\"", "ab\":", "om\":1,\"", "oms\"", "rm\""});
  tokens = with_row_texts(std::move(tokens), cases);
  auto small = test_support::small_vocabulary(tokens);
  ASSERT_TRUE(small.has_value());
  const auto small_texts =
      test_support::token_texts_of(*small->trie, small->handle.canonical->mask_width());
  RoadCounts roads;
  for (const Case& c : cases) {
    const auto plan = default_plan(c.schema);
    ASSERT_NE(plan, nullptr) << c.schema;
    auto session = mask_test::session_of(plan);
    ASSERT_TRUE(mask_test::commit_text(session, c.prefix)) << c.schema << " " << c.prefix;
    const std::string where = std::string(c.schema) + " after " + c.prefix;
    const MaskTrace trace = trace_at(session, *small);
    EXPECT_EQ(trace.keys_classified, c.classified)
        << where << " road " << static_cast<int>(trace.road);
    check_row_texts(session, *small, small_texts, c.bits, roads, "small, " + where);
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
      walk_random(plan, *small, tokens, seed, 20, roads, c.schema);
    }
  }
  print_roads(roads, "keys of closed objects, small vocabulary");
  VQ_O200K_BOUND_OR_SKIP(v);
  RoadCounts big;
  for (const Case& c : cases) {
    const auto plan = default_plan(c.schema);
    ASSERT_NE(plan, nullptr) << c.schema;
    auto session = mask_test::session_of(plan);
    ASSERT_TRUE(mask_test::commit_text(session, c.prefix)) << c.prefix;
    const std::string where = std::string(c.schema) + " after " + c.prefix;
    EXPECT_EQ(trace_at(session, *v).keys_classified, c.classified) << where;
    check_position(session, *v, big, "o200k, " + where);
  }
  print_roads(big, "keys of closed objects, o200k");
  EXPECT_GT(big.of(MaskRoad::IncrementalString), 0u);
}

// On the exact road, subtrees of whitespace tokens alone are settled by their paths where the
// states they leave stand unchanged under more whitespace: after values under unions, beside
// uniqueItems builders and contains cursors, inside values of any content, and with the document
// or the journal too short for the longest of them. Every mask equals the exact walk's, and the
// settlement is recorded (by the exact road, or by the number road's form for what follows a
// whole value, which settles those tokens by their first byte).
TEST(MaskShortcutShapes, WhitespaceTokensAloneAreSettledByTheirPathsOnTheExactRoad) {
  const std::vector<std::string> tokens = {
      " ",  "  ",  "   ",   "    ", "\n",  "\n\n", "\n  ", "\n    ", "\t",   "\t\t", "\r\n",
      " \n", " a", "\n}",   " ]",   ",",   "]",    "}",     "1",       "true", "false", "[",
      "{",   "\"a\":", ",\"b\":", "null", "\"x\"", " true", "\n  \"a\":",
  };
  auto v = test_support::small_vocabulary(tokens);
  ASSERT_TRUE(v.has_value());
  struct Case {
    std::string_view schema;
    std::string_view prefix;
  };
  const Case cases[] = {
      {R"({"uniqueItems":true})", "[1,true"},
      {R"({"uniqueItems":true})", "[[1],[true"},
      {R"({"uniqueItems":true})", R"([{"a":1},{"a":null)"},
      {R"({"uniqueItems":true})", "[true,"},
      {R"({"anyOf":[{"type":"array"},{"type":"object","properties":{"a":{"type":"boolean"}}}]})",
       "[true"},
      {R"({"anyOf":[{"type":"array"},{"type":"object","properties":{"a":{"type":"boolean"}}}]})",
       R"({"a":true)"},
      {R"({"type":"array","contains":{"type":"array","items":{"const":1}}})", "[[1]"},
      {R"({"type":"array","contains":{"type":"array","items":{"const":1}}})", "[[1,true"},
      {R"({"type":"array","items":{"type":"boolean"},"uniqueItems":true,)"
       R"("contains":{"const":true}})",
       "[false"},
      {R"({"type":"array","items":{"type":"boolean"},"uniqueItems":true,)"
       R"("contains":{"const":true}})",
       "[false,true"},
      {R"({"properties":{"a":{"not":{"type":"string"}}}})", R"({"a":[null)"},
      {R"({})", R"({"a":[true)"},
  };
  RoadCounts roads;
  std::uint64_t settled = 0;
  for (const Case& c : cases) {
    settled += check_under_tight_limits(
        *v, c.schema, c.prefix, 6, 8, 6, roads,
        [](const MaskTrace& t) { return t.space_subtrees != 0 || t.number_space_leads != 0; });
  }
  print_roads(roads, "whitespace tokens alone on the exact road, small vocabulary");
  EXPECT_GT(settled, 40u);
}

// Random walks over a small vocabulary of number pieces, delimiters and tokens that leave a
// number, through the same schemas, on the caller's plan and the structural one, a third of them
// under tight document or undo limits: every mask equals the exact walk's.
TEST(MaskShortcutNumbers, RandomNumbersHeardBySeveralReadersEqualTheExactWalk) {
  const std::vector<std::string> tokens = {
      "0",      "1",      "7",      "12",       "250",      "999",      "00",     "-",
      "+",      ".",      "e",      "E",        "e-",       "E+",       "1e",     ".5",
      "5.",     "-0",     "8e",     " ",        "\n",       ",",        "}",      "]",
      "1,",     "2 ",     " ,",     "3}",       "4]",       "a",        "1a",     "\"",
      "e5,",    ":",      "[",      "{",        "{\"",      "\"a\":",   "\"b\":", "\"k\":",
      "\"n\":", "\"x\":", "\"y\":", "\"aaa\":", "\"foo\":", "\"baz\":", "true",   "null",
      "{}",     "[1",     ",\"",    "1}",       "},{\"",    "  ",       "\n    ", "\t\t\t",
      " \n",    "1  ",
  };
  auto v = test_support::small_vocabulary(tokens);
  ASSERT_TRUE(v.has_value());
  RoadCounts roads;
  std::uint64_t readers = 0;
  for (const std::string& schema : reader_schemas()) {
    for (int tight = 0; tight < 3; ++tight) {
      StructuredLimits limits;
      if (tight == 1) limits.document_bytes = 14;
      if (tight == 2) limits.undo_entries = 40;
      for (const auto& plan : {default_plan(schema, limits), quiet_plan(schema, limits)}) {
        if (plan == nullptr) continue;
        for (std::uint32_t seed = 1; seed <= 10; ++seed) {
          walk_random(plan, *v, tokens, seed * 104729 + static_cast<std::uint32_t>(tight), 16,
                      roads, schema);
        }
      }
    }
  }
  // How many positions the readers' form served, for the count below.
  for (const std::string& schema : reader_schemas()) {
    const auto plan = default_plan(schema);
    if (plan == nullptr) continue;
    for (const char* prefix : {"[1", "{\"a\":1", "{\"n\":1", "{\"foo\":1", "[7e"}) {
      auto session = mask_test::session_of(plan);
      if (!mask_test::commit_text(session, prefix)) continue;
      auto out = mask_buffer(*v);
      MaskTrace trace;
      ASSERT_TRUE(
          detail::compute_structured_mask_traced(session, v->handle, v->trie.get(), out, &trace));
      readers += trace.number_readers ? 1 : 0;
      check_position(session, *v, roads, schema + " after " + prefix);
    }
  }
  print_roads(roads, "numbers with several readers, small vocabulary");
  EXPECT_GT(readers, 8u);
  EXPECT_GT(roads.of(MaskRoad::Number), 0u);
}

// A number whose schema sets no bound is judged by its lexeme state alone, and that judgement is
// kept for the next mask at the same state: the positions below come back to states met before
// (after a digit, a point, a fraction digit, an exponent's letter and sign, a minus), in one
// session and across sessions, beside bounded numbers of the same lexeme, whose digits decide
// too. Each takes the number road and equals the exact walk, on o200k and a small vocabulary.
TEST(MaskShortcutNumbers, UnboundedNumbersReuseTheJudgementOfTheirLexemeState) {
  const std::vector<std::string> tokens = {
      "0", "1", "7", "12", "250", "00", "-", "+", ".", "e", "E", "e-", "E+", "1e", ".5", "5.",
      "-0", "1.2e3", " ", ",", "]", "}", "1,", "2]", "3 ", "[", "{", "\"a\":",
  };
  auto small = test_support::small_vocabulary(tokens);
  ASSERT_TRUE(small.has_value());
  const std::vector<std::string_view> schemas = {
      R"({"type":"object","additionalProperties":{"type":"number"}})",
      R"({"type":"object","properties":{"a":{"type":"number"}}})",
      R"({"type":"array","items":{"type":"number","maximum":15}})",
      R"({"type":"array","items":{"anyOf":[{"type":"number"},{"type":"number","minimum":3}]}})",
  };
  const std::vector<std::string_view> prefixes = {
      "[1", "[1.", "[1.5", "[12", "[1e", "[1e+", "[1e+5", "[-", "[-0", "[-0.", "[7", "[1.",
      "[12,1", "[12,1e", "[0", "[00", "{\"a\":1", "{\"a\":1.", "{\"a\":-", "{\"a\":1",
      "{\"a\":12", "{\"a\":1e", "{\"a\":1e+", "{\"a\":-0.", "{\"a\":1.5", "{\"a\":7",
  };
  const auto run = [&](const BoundVocabulary& v, const char* what) {
    RoadCounts roads;
    for (const std::string_view schema : schemas) {
      const auto plan = default_plan(schema);
      ASSERT_NE(plan, nullptr) << schema;
      for (int round = 0; round < 2; ++round) {
        for (const std::string_view prefix : prefixes) {
          auto session = mask_test::session_of(plan);
          if (!mask_test::commit_text(session, prefix)) continue;
          const std::string where =
              std::string(what) + " " + std::string(schema) + " after " + std::string(prefix);
          auto out = mask_buffer(v);
          MaskTrace trace;
          ASSERT_TRUE(detail::compute_structured_mask_traced(session, v.handle, v.trie.get(),
                                                             out, &trace));
          EXPECT_EQ(trace.road, MaskRoad::Number) << where;
          check_position(session, v, roads, where);
        }
      }
    }
    print_roads(roads, what);
  };
  run(*small, "unbounded numbers, small vocabulary");
  VQ_O200K_BOUND_OR_SKIP(v);
  run(*v, "unbounded numbers, o200k");
}

// A number position's mask, taken on a fresh session of its plan.
struct NumberPosition {
  std::vector<std::uint8_t> mask;
  std::uint64_t work = 0;
  bool repeated = false;  // `key` was met before
};

// Steps a fresh session of `plan` to `prefix` and takes its mask: it must take the number road
// (by the readers' form or by lone cursors, as `readers` says), equal the exact walk's, and cost
// the units it cost the first time `key` was met.
void check_number_position(const std::shared_ptr<const StructuredPlanHandle>& plan,
                           std::string_view prefix, bool readers, const BoundVocabulary& v,
                           const std::string& key, std::map<std::string, std::uint64_t>& first_work,
                           RoadCounts& roads, const std::string& where, NumberPosition& at) {
  auto session = mask_test::session_of(plan);
  ASSERT_TRUE(mask_test::commit_text(session, prefix)) << where;
  at.mask = mask_buffer(v);
  MaskTrace trace;
  ASSERT_TRUE(
      detail::compute_structured_mask_traced(session, v.handle, v.trie.get(), at.mask, &trace))
      << where;
  EXPECT_TRUE(trace.road == MaskRoad::Number && trace.number_readers == readers) << where;
  at.work = trace.work;
  const auto [seen, fresh] = first_work.try_emplace(key, trace.work);
  at.repeated = !fresh;
  if (at.repeated) {
    EXPECT_EQ(trace.work, seen->second) << where;
  }
  check_position(session, v, roads, where);
}

// Numbers that a plan bounds, read by lone Number frames (alone or as the live branches of a
// union), are judged by their cursors, and that judgement is kept for the next mask whose cursors
// are the same: sessions in turn on one plan come back to prefixes met before, charged the units
// the first judgement spent. Values of one lexeme state judge apart ("12" may go on to "125"
// under a maximum of 125, "13" may not), and a later plan of other bounds judges for itself
// ("12" may not go on to "125" under a maximum of 15), so a judgement shared too widely would be
// caught. A budget below the units fails with MaskWork as the first judgement fails. Every
// position takes the number road without readers and equals the exact walk, on a small
// vocabulary and on o200k.
TEST(MaskShortcutNumbers, BoundedNumbersReuseTheJudgementOfTheirCursors) {
  const std::vector<std::string> tokens = {
      "0",  "1",  "2",  "3", "5", "9", "12", "25", "125", "-",  ".", "e", "e-",     ".5",
      "5.", "-1", "1.", " ", ",", "]", "}",  "1,", "2]",  "3 ", "[", "{", "\"a\":",
  };
  auto small = test_support::small_vocabulary(tokens);
  ASSERT_TRUE(small.has_value());
  struct Case {
    std::string_view schema;
    std::vector<std::string_view> prefixes;
  };
  const Case cases[] = {
      {R"({"type":"number","maximum":125})", {"12", "13", "12", "1", "12", "1.", "1."}},
      {R"({"type":"number","maximum":15})", {"12", "1", "12"}},
      {R"({"oneOf":[{"type":"integer","minimum":0},{"type":"number","maximum":-1}]})",
       {"-", "-12", "-", "-13", "-12", "1", "1"}},
      {R"({"anyOf":[{"type":"integer","maximum":99},{"type":"number","multipleOf":0.25}]})",
       {"1.2", "1.5", "1.2", "12e-", "12e-"}},
  };
  const auto run = [&](const BoundVocabulary& v, const char* what) {
    RoadCounts roads;
    std::map<std::string, std::uint64_t> first_work;
    for (const Case& c : cases) {
      const auto plan = default_plan(c.schema);
      ASSERT_NE(plan, nullptr) << c.schema;
      for (const std::string_view prefix : c.prefixes) {
        const std::string where =
            std::string(what) + " " + std::string(c.schema) + " after " + std::string(prefix);
        NumberPosition at;
        ASSERT_NO_FATAL_FAILURE(check_number_position(plan, prefix, false, v,
                                                      std::string(c.schema) + std::string(prefix),
                                                      first_work, roads, where, at));
        if (!at.repeated) continue;
        // The kept judgement's units, and one fewer: the mask as before, and MaskWork.
        for (const std::uint64_t budget : {at.work, at.work - 1}) {
          auto again = mask_test::session_of(plan);
          ASSERT_TRUE(mask_test::commit_text(again, prefix)) << where;
          again.root->limits.mask_work = budget;
          auto cut = mask_buffer(v);
          const auto r = compute_structured_mask(again, v.handle, v.trie.get(), cut);
          if (budget == at.work) {
            EXPECT_TRUE(r.has_value()) << where;
            EXPECT_EQ(cut, at.mask) << where;
            continue;
          }
          ASSERT_FALSE(r.has_value()) << where;
          const auto* limit = std::get_if<StructuredRuntimeError>(&r.error().value);
          ASSERT_NE(limit, nullptr) << where;
          EXPECT_EQ(limit->kind, LimitKind::MaskWork) << where;
          EXPECT_EQ(limit->observed, budget + 1) << where;
        }
      }
    }
    print_roads(roads, what);
  };
  run(*small, "bounded numbers, small vocabulary");
  VQ_O200K_BOUND_OR_SKIP(v);
  run(*v, "bounded numbers, o200k");
}

// The judgement of bounded numbers read by Number frames (lone, or among several readers) is kept
// by what it reads of the plans (the shared lexeme table and the bounds), so a schema compiled
// apart whose numbers are bounded alike takes it again, even after the plan that made it is
// gone. Each case below follows one alike in all but one of those (a bound, its exclusivity,
// multipleOf, a branch's bound) at a position where that one changes which number tokens are
// taken: every mask must equal the exact walk, each kept judgement must cost the units it cost,
// and the second round, every judgement kept, must answer as the first.
TEST(MaskShortcutNumbers, NumbersBoundedAlikeShareTheirJudgementAcrossSchemas) {
  const std::vector<std::string> tokens = {
      "0",  "1",  "2",  "3",  "4",   "5",   "9", "12", "25", "125", "-",  ".", "e", "e-",
      ".5", "5.", "-1", "1.", "2.5", "0.5", " ", ",",  "]",  "}",   "1,", "[", "{",
  };
  auto small = test_support::small_vocabulary(tokens);
  ASSERT_TRUE(small.has_value());
  struct Case {
    std::string_view schema;
    std::string_view prefix;
    bool readers;  // served by the readers' form, else by lone cursors
  };
  // Members read by the branches of an anyOf, each its own Number frame.
  constexpr std::string_view kTwo = R"({"anyOf":[{"properties":{"n":{"type":"number",)";
  const std::string two_a =
      std::string(kTwo) + R"("minimum":100,"maximum":125}}},)" +
      R"({"properties":{"n":{"type":"number","minimum":120,"maximum":130}}}]})";
  const std::string two_b =
      std::string(kTwo) + R"("minimum":100,"maximum":125}}},)" +
      R"({"properties":{"n":{"type":"number","minimum":120,"maximum":122}}}]})";
  const std::string two_c =
      std::string(kTwo) + R"("minimum":100,"maximum":125,"multipleOf":5}}},)" +
      R"({"properties":{"n":{"type":"number","minimum":120,"maximum":122}}}]})";
  const Case cases[] = {
      {R"({"type":"number","minimum":100,"maximum":125})", "12", false},
      {R"({"title":"alike","type":"number","minimum":100,"maximum":125})", "12", false},
      {R"({"type":"number","minimum":100,"maximum":124})", "12", false},
      {R"({"type":"number","minimum":100,"exclusiveMaximum":125})", "12", false},
      {R"({"type":"number","minimum":100,"maximum":125,"multipleOf":5})", "12", false},
      {R"({"type":"number","minimum":100,"maximum":125,"multipleOf":2.5})", "12", false},
      {R"({"type":"number","minimum":121,"maximum":125})", "12", false},
      {R"({"type":"number","minimum":100,"maximum":125})", "12.", false},
      {R"({"type":"number","minimum":100,"maximum":125,"multipleOf":0.5})", "12.", false},
      {R"({"oneOf":[{"type":"number","minimum":100,"maximum":125},)"
       R"({"type":"number","minimum":120,"maximum":130}]})",
       "12", false},
      {R"({"oneOf":[{"type":"number","minimum":100,"maximum":125},)"
       R"({"type":"number","minimum":120,"maximum":139}]})",
       "12", false},
      {two_a, R"({"n":12)", true},
      {two_b, R"({"n":12)", true},
      {two_c, R"({"n":12)", true},
      {two_a, R"({"n":1)", true},
      {two_b, R"({"n":1)", true},
  };
  const auto run = [&](const BoundVocabulary& v, const char* what) {
    RoadCounts roads;
    std::map<std::string, std::uint64_t> first_work;
    for (int round = 0; round < 2; ++round) {
      for (const Case& c : cases) {
        const std::string where = std::string(what) + " round " + std::to_string(round) + " " +
                                  std::string(c.schema) + " after " + std::string(c.prefix);
        // Compiled afresh for every position: no plan outlives its case.
        const auto plan = default_plan(c.schema);
        ASSERT_NE(plan, nullptr) << where;
        NumberPosition at;
        ASSERT_NO_FATAL_FAILURE(check_number_position(plan, c.prefix, c.readers, v,
                                                      std::string(c.schema) + std::string(c.prefix),
                                                      first_work, roads, where, at));
      }
    }
    print_roads(roads, what);
  };
  run(*small, "numbers bounded alike, small vocabulary");
  VQ_O200K_BOUND_OR_SKIP(v);
  run(*v, "numbers bounded alike, o200k");
}

// The limits the rows of masks kept by content are met under: 0 the defaults, 1 and 2 the
// document cut one and two bytes past the prefix, 3 the journal cut short.
StructuredLimits content_row_limits(int tight, std::string_view prefix) {
  StructuredLimits limits;
  if (tight == 1 || tight == 2) limits.document_bytes = prefix.size() + tight;
  if (tight == 3) limits.undo_entries = 4;
  return limits;
}

// `schema` with an annotation more where `titled`: a plan of the same content.
std::string titled_alike(std::string_view schema, bool titled) {
  if (!titled) return std::string(schema);
  if (schema.size() <= 2) return R"({"title":"alike"})";
  return R"({"title":"alike",)" + std::string(schema.substr(1));
}

// Commits `bytes` as one token, or one token a byte; false where one is refused or fails.
bool commit_whole_or_by_bytes(StructuredSession& session, std::string_view bytes, bool whole) {
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t length = whole ? bytes.size() : 1;
    const auto r = commit_token_bytes(
        session, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at, length));
    if (!r.has_value() || !*r) return false;
    at += length;
  }
  return true;
}

// A row of masks kept by content: a fresh plan of `schema` (with an annotation more where
// `titled`) under the row's limits, kept alive in `alive`, and a session on it whose first mask
// (which keeps the plan's content digest) is computed and which has taken `prefix`, whole or byte
// by byte; left empty where the limits refuse the prefix (never under the defaults).
void open_content_row(const BoundVocabulary& v, std::string_view schema, std::string_view prefix,
                      int tight, bool titled, bool whole,
                      std::vector<std::shared_ptr<const StructuredPlanHandle>>& alive,
                      const std::string& where, std::optional<StructuredSession>& opened) {
  const auto plan = default_plan(titled_alike(schema, titled), content_row_limits(tight, prefix));
  ASSERT_NE(plan, nullptr) << where;
  alive.push_back(plan);
  auto session = mask_test::session_of(plan);
  auto first = mask_buffer(v);
  ASSERT_TRUE(compute_structured_mask(session, v.handle, v.trie.get(), first).has_value()) << where;
  if (!commit_whole_or_by_bytes(session, prefix, whole)) {
    EXPECT_NE(tight, 0) << where;
    return;
  }
  opened.emplace(std::move(session));
}

// A mask inside a number is kept under its plan's content, the limits, the vocabulary, the
// document's bytes and the resources held, and a later session at the same bytes under a plan of
// the same content (compiled again, or with an annotation more) copies it, charged what the first
// computation spent. Earlier bytes change what may follow (a repeated item of a unique array, a
// key already read under a closed object, an item count at maxItems), and so do the limits (the
// document cut just past the prefix, the journal cut short) and the cuts the bytes came in: each
// row is met in three rounds of fresh plans (the earlier rounds' plans still alive), committed
// whole and byte by byte, and every mask must equal the exact walk's and cost what it cost the
// first time, copied from the second plan on at the default limits, on a small vocabulary and
// on o200k.
TEST(MaskShortcutNumbers, MasksInsideANumberServeLaterPlansOfTheSameContent) {
  const std::vector<std::string> tokens = {
      "0",  "1",  "2",  "5",      "12",     "125", "-",   ".",   "e",       " ",
      ",",  "]",  "}",  "1]",     "2]",     "1,",  ",1",  ",2",  "],[",     "]]",
      "[",  "{",  "\"", ",\"a\"", ",\"b\"", ":",   "\"a", "\"b", ",\"a\":", ",\"b\":",
      "\n", " ]", "5]", "}}",     "1}",     "a",   "b",   "x",   "\"x\"",   ",\"",
  };
  auto small = test_support::small_vocabulary(tokens);
  ASSERT_TRUE(small.has_value());
  constexpr std::string_view kClosed =
      R"({"properties":{"a":{},"b":{},"c":{"type":"string"}},"additionalProperties":false})";
  constexpr std::string_view kBounded = R"({"items":{"type":"number","maximum":125}})";
  constexpr std::string_view kBranches =
      R"({"oneOf":[{"items":{"minimum":3}},{"maxItems":2,"items":{"maximum":9}}]})";
  struct Case {
    std::string_view schema;
    std::string_view prefix;
  };
  const Case cases[] = {
      {R"({})", "[1"},
      {R"({})", "[[1],[12"},
      {R"({"uniqueItems":true})", "[1,1"},
      {R"({"uniqueItems":true})", "[2,1"},
      {kBounded, "[12"},
      {kBounded, "[1,12"},
      {kClosed, R"({"a":1)"},
      {kClosed, R"({"b":2,"a":1)"},
      {R"({"dependentRequired":{"a":["b"]}})", R"({"a":1)"},
      {R"({"dependentRequired":{"a":["b"]}})", R"({"b":1,"a":1)"},
      {R"({"maxItems":2})", "[1,2"},
      {R"({"maxItems":2})", "[2"},
      {kBranches, "[5,5"},
      {kBranches, "[1,5"},
      {R"({"type":"number","maximum":125})", "12"},
  };
  const auto run = [&](const BoundVocabulary& v, const char* what) {
    RoadCounts roads;
    std::map<std::string, std::uint64_t> first_work;
    std::vector<std::shared_ptr<const StructuredPlanHandle>> alive;
    std::uint64_t copied = 0;
    for (int round = 0; round < 3; ++round) {
      for (const Case& c : cases) {
        for (int tight = 0; tight < 4; ++tight) {
          for (const bool titled : {false, true}) {
            for (const bool whole : {true, false}) {
              const std::string where = std::string(what) + " round " + std::to_string(round) +
                                        " " + titled_alike(c.schema, titled) + " after " +
                                        std::string(c.prefix) + " limits " + std::to_string(tight) +
                                        (whole ? " whole" : " by bytes");
              std::optional<StructuredSession> opened;
              ASSERT_NO_FATAL_FAILURE(open_content_row(v, c.schema, c.prefix, tight, titled, whole,
                                                       alive, where, opened));
              if (!opened) continue;
              StructuredSession& session = *opened;
              auto out = mask_buffer(v);
              MaskTrace trace;
              const auto r = detail::compute_structured_mask_traced(session, v.handle, v.trie.get(),
                                                                    out, &trace);
              if (!r) {
                EXPECT_NE(tight, 0) << where << ": " << fmt_structured_error(r.error());
                continue;
              }
              if (tight == 0) {
                EXPECT_EQ(trace.road, MaskRoad::Number) << where;
                // Every plan after the first row's first plan finds the first one's mask.
                if (whole && (round > 0 || titled)) {
                  EXPECT_TRUE(trace.number_by_content) << where;
                }
              }
              copied += trace.number_by_content ? 1 : 0;
              const std::string key = std::string(c.schema) + " " + std::string(c.prefix) + " " +
                                      std::to_string(tight) + (whole ? "w" : "b");
              const auto [seen, fresh] = first_work.try_emplace(key, trace.work);
              if (!fresh) {
                EXPECT_EQ(trace.work, seen->second) << where;
              }
              const auto exact = check_position(session, v, roads, where);
              EXPECT_TRUE(out == exact) << where;
            }
          }
        }
      }
    }
    EXPECT_GT(copied, 0u) << what;
    std::printf("%s: %llu masks copied\n", what, static_cast<unsigned long long>(copied));
    print_roads(roads, what);
  };
  run(*small, "masks inside a number, small vocabulary");
  VQ_O200K_BOUND_OR_SKIP(v);
  run(*v, "masks inside a number, o200k");
}

// Where a value begins outside any string, the quoted-prefix road's mask is kept as a mask inside
// a number is (the plan's content, the limits, the vocabulary, the document's bytes, the resources
// held), with the units spent before it and which of the session's own stores earlier masks made,
// and copied by a later session alike, charged what the first computation spent and telling the
// trace what it told. Each row is met in three rounds of fresh plans (the earlier ones alive),
// with an annotation more or not, under the default limits, the document cut one and two bytes
// past the prefix and the journal cut short, its bytes committed whole and byte by byte. Every
// mask, the value start's and each one after it to the end of the row's document, must equal the
// exact walk's, and a copy must cost what the row's last computation spent.
TEST(MaskShortcutValueStarts, ValueStartMasksServeLaterPlansOfTheSameContent) {
  const std::vector<std::string> tokens = {
      "0",      "1",      "2",   "5",  "12",   "125",      "-",      ".",       "e",      " ",
      ",",      "]",      "}",   "1]", "2]",   "1,",       ",1",     ",2",      "],[",    "]]",
      "[",      "{",      "\"",  ":",  "\"a",  "\"b",      ",\"a\"", ",\"b\":", "\"a\":", "\"x\"",
      "\"x\"]", "\"x\",", "x",   "y",  "a",    "b",        "tr",     "true",    "false",  "null",
      "\n",     " \"",    "\"}", "\\", "\\\"", "\"\\\"\"", "\"y",    "\"x",     "}}",     " ]",
  };
  auto small = test_support::small_vocabulary(tokens);
  ASSERT_TRUE(small.has_value());
  constexpr std::string_view kClosed =
      R"({"properties":{"a":{"type":"string"},"b":{"type":"integer"}},"additionalProperties":false})";
  constexpr std::string_view kBranches =
      R"({"oneOf":[{"items":{"enum":["x","y"]}},{"maxItems":1}]})";
  struct Case {
    std::string_view schema;
    std::string_view prefix;  // a value begins after it
    std::string_view rest;    // the document's bytes after it, each position checked
  };
  const Case cases[] = {
      {R"({})", "[1,", R"("x"])"},
      {R"({"uniqueItems":true})", R"(["x",)", R"("y"])"},
      {R"({"uniqueItems":true})", R"(["y",)", R"("x"])"},
      {R"({"uniqueItems":true,"items":{"enum":["x","y"]}})", R"(["x",)", R"("y"])"},
      {kClosed, R"({"a":)", R"("\"x"})"},
      {kClosed, R"({"b":)", R"(12})"},
      {kClosed, R"({"b":1,"a":)", R"("x"})"},
      {kBranches, R"(["x",)", R"("y"])"},
      {R"({"items":{"type":"string","maxLength":2}})", R"([ "x", )", R"("xy"])"},
      {R"({"additionalProperties":{"type":"boolean"}})", R"({"a":)", R"(true})"},
      {R"({"items":{"type":"number","maximum":125}})", R"([1,)", R"(12])"},
  };
  // `served`: whether the road serves the value starts on this vocabulary (a few tokens leave
  // them to the exact walk, which is then checked as every mask is).
  const auto run = [&](const BoundVocabulary& v, const char* what, bool served) {
    RoadCounts roads;
    std::vector<std::shared_ptr<const StructuredPlanHandle>> alive;
    std::set<std::string> road_served;
    std::map<std::string, std::uint64_t> computed_work;
    std::uint64_t copied = 0;
    std::uint64_t after_copies = 0;
    for (int round = 0; round < 3; ++round) {
      for (const Case& c : cases) {
        for (int tight = 0; tight < 4; ++tight) {
          for (const bool titled : {false, true}) {
            for (const bool whole : {true, false}) {
              const std::string where = std::string(what) + " round " + std::to_string(round) +
                                        " " + titled_alike(c.schema, titled) + " after " +
                                        std::string(c.prefix) + " limits " + std::to_string(tight) +
                                        (whole ? " whole" : " by bytes");
              std::optional<StructuredSession> opened;
              ASSERT_NO_FATAL_FAILURE(open_content_row(v, c.schema, c.prefix, tight, titled, whole,
                                                       alive, where, opened));
              if (!opened) continue;
              StructuredSession& session = *opened;
              const std::string key = std::string(c.schema) + " " + std::string(c.prefix) + " " +
                                      std::to_string(tight) + (whole ? "w" : "b");
              bool was_copied = false;
              // The value start, then every position after it: the mask, its work, the exact walk.
              for (std::size_t at = 0; at <= c.rest.size(); ++at) {
                const std::string here = where + " +" + std::string(c.rest.substr(0, at));
                if (at != 0 && !commit_whole_or_by_bytes(session, c.rest.substr(at - 1, 1), true)) {
                  EXPECT_NE(tight, 0) << here;
                  break;
                }
                auto out = mask_buffer(v);
                MaskTrace trace;
                const auto r = detail::compute_structured_mask_traced(session, v.handle,
                                                                      v.trie.get(), out, &trace);
                if (!r) {
                  EXPECT_NE(tight, 0) << here << ": " << fmt_structured_error(r.error());
                  break;
                }
                if (at == 0) {
                  // Once the road served the row whole at the default limits, every later plan
                  // of the row finds that mask.
                  if (tight == 0 && whole && served && road_served.contains(key)) {
                    EXPECT_TRUE(trace.value_start_by_content) << here;
                  }
                  if (trace.road == MaskRoad::QuotedPrefix) road_served.insert(key);
                  EXPECT_TRUE(!trace.value_start_by_content || trace.road == MaskRoad::QuotedPrefix)
                      << here;
                  was_copied = trace.value_start_by_content;
                  copied += was_copied ? 1 : 0;
                } else {
                  after_copies += was_copied ? 1 : 0;
                }
                // A copy costs what the row's last computation spent (a computation that kept
                // a judgement of number tokens is not kept: the next one, finding it, spends
                // otherwise).
                // (Whole or byte by byte, the bytes are the same: so is the kept mask's key.)
                const std::string row = key.substr(0, key.size() - 1);
                if (at == 0 && was_copied) {
                  EXPECT_EQ(trace.work, computed_work[row]) << here;
                } else if (at == 0) {
                  computed_work[row] = trace.work;
                }
                const auto exact = check_position(session, v, roads, here);
                EXPECT_TRUE(out == exact) << here;
              }
            }
          }
        }
      }
    }
    if (served) {
      EXPECT_GT(copied, 0u) << what;
      EXPECT_GT(after_copies, 0u) << what;
    }
    std::printf("%s: %llu masks copied, %llu masks after them\n", what,
                static_cast<unsigned long long>(copied),
                static_cast<unsigned long long>(after_copies));
    print_roads(roads, what);
  };
  run(*small, "value starts, small vocabulary", false);
  VQ_O200K_BOUND_OR_SKIP(v);
  run(*v, "value starts, o200k", true);
}

// A readers' judgement of numbers that automata read (a constant's, an enum's, beside a bounded
// Number frame or not) made for one plan serves another plan whose readers read the same: the
// same schema compiled again, or one that differs only where the readers never look. Each case
// below follows one alike in all but one automaton's state, edge or accepting state, or a bound
// (a digit of a constant, an enum's member, a bounded branch's maximum), at a position where
// that changes which number tokens are taken. Every plan stays alive (so a judgement may serve
// across plans), with plans of the first round still alive in the second: every mask must equal
// the exact walk and a repeated position must cost what it cost, on a small vocabulary and on
// o200k.
TEST(MaskShortcutNumbers, JudgementsOfAutomataReadersServePlansAlike) {
  const std::vector<std::string> tokens = {
      "0",  "1",  "2",  "3",  "5",  "9",  "12", "25", "125", "129", "1299", "-", ".", "e",
      ".5", "5.", "5,", "5]", "0]", "9}", " ",  ",",  "]",   "}",   "1,",   "[", "{",
  };
  auto small = test_support::small_vocabulary(tokens);
  ASSERT_TRUE(small.has_value());
  struct Case {
    std::string_view schema;
    std::string_view prefix;
  };
  const Case cases[] = {
      {R"({"const":{"a":125}})", R"({"a":12)"},
      {R"({"title":"alike","const":{"a":125}})", R"({"a":12)"},
      {R"({"const":{"a":120}})", R"({"a":12)"},
      {R"({"const":{"a":1259}})", R"({"a":12)"},
      {R"({"enum":[{"a":125},{"a":129}]})", R"({"a":12)"},
      {R"({"enum":[{"a":125},{"a":12.5}]})", R"({"a":12)"},
      {R"({"const":[125,2]})", "[12"},
      {R"({"const":[120,2]})", "[12"},
      {R"({"properties":{"n":{"anyOf":[{"const":[125]},{"items":{"minimum":100,"maximum":125}}]}}})",
       R"({"n":[12)"},
      {R"({"properties":{"n":{"anyOf":[{"const":[125]},{"items":{"minimum":100,"maximum":129}}]}}})",
       R"({"n":[12)"},
      {R"({"properties":{"n":{"anyOf":[{"const":[120]},{"items":{"minimum":100,"maximum":125}}]}}})",
       R"({"n":[12)"},
      {R"({"properties":{"n":{"anyOf":[{"const":[125]},{"items":{"minimum":100,"maximum":125}}]}}})",
       R"({"n":[1)"},
      {R"({"properties":{"n":{"anyOf":[{"const":[125]},{"items":{"minimum":100,"maximum":199}}]}}})",
       R"({"n":[1)"},
  };
  const auto run = [&](const BoundVocabulary& v, const char* what) {
    RoadCounts roads;
    std::map<std::string, std::uint64_t> first_work;
    std::vector<std::shared_ptr<const StructuredPlanHandle>> alive;
    for (int round = 0; round < 2; ++round) {
      for (const Case& c : cases) {
        const std::string where = std::string(what) + " round " + std::to_string(round) + " " +
                                  std::string(c.schema) + " after " + std::string(c.prefix);
        alive.push_back(default_plan(c.schema));
        ASSERT_NE(alive.back(), nullptr) << where;
        NumberPosition at;
        ASSERT_NO_FATAL_FAILURE(check_number_position(alive.back(), c.prefix, true, v,
                                                      std::string(c.schema) + std::string(c.prefix),
                                                      first_work, roads, where, at));
      }
    }
    print_roads(roads, what);
  };
  run(*small, "automata readers alike, small vocabulary");
  VQ_O200K_BOUND_OR_SKIP(v);
  run(*v, "automata readers alike, o200k");
}

// After a number, the bytes past the comma or the closing bracket that ends it are JSON's grammar
// before they are the schema's: a key's quote or a value's first byte after a comma, a comma or
// a bracket after a closing bracket. The number road leaves the tokens that break it out of its
// walk; every such token (a letter, a colon, a quote after a bracket, a trailing comma) must be
// refused as the exact walk refuses it, and every token that keeps to it (a literal, a nested
// value, a string, brackets that close two levels) taken as the exact walk takes it. Positions
// as items, as members, nested two levels, at the top, under lone Number frames and under
// several readers.
TEST(MaskShortcutNumbers, TokensThatBreakTheGrammarAfterANumberAreRefused) {
  const std::vector<std::string> tokens = {
      // Kept: the grammar allows what follows the comma or the bracket.
      ",\"", ", \"", ",{", ",[", ",-", ",7", ",t", ",n", ",f", "],", "]]", "]}", "},", "}]", "}}",
      "] ,", "}\n]", ",\n\"", ", [",
      // Left out: the grammar refuses what follows.
      ",p", ", x", ",,", ",]", ",}", ",:", "]x", "]\"", "] :", "}\"", "}a", "]1", "} {",
      // Number pieces, delimiters and a few values, to walk with.
      "0", "1", "12", "-", ".", "e", "5.", " ", ",", "]", "}", "[", "{", ":", "\"", "\"a\":",
      "\"n\":", "\"foo\":", "\"bar\":", "true", "[1", "{\"", "1,", "2]",
  };
  auto v = test_support::small_vocabulary(tokens);
  ASSERT_TRUE(v.has_value());
  RoadCounts roads;
  std::vector<std::string> schemas = number_road_schemas();
  schemas.insert(schemas.end(), reader_schemas().begin(), reader_schemas().end());
  schemas.push_back(R"({"type":"array","items":{"type":"array","items":{"type":"integer"}}})");
  schemas.push_back(R"({"type":"object","additionalProperties":{"type":"array"}})");
  std::uint64_t served = 0;
  for (const std::string& schema : schemas) {
    const auto plan = default_plan(schema);
    if (plan == nullptr) continue;
    for (const char* prefix : {"1", "[1", "[[1", "[[1],[2", "{\"a\":1", "{\"n\":12",
                               "{\"foo\":[1", "{\"a\":{\"b\":1", "[7e"}) {
      auto session = mask_test::session_of(plan);
      if (!mask_test::commit_text(session, prefix)) continue;
      auto out = mask_buffer(*v);
      MaskTrace trace;
      ASSERT_TRUE(
          detail::compute_structured_mask_traced(session, v->handle, v->trie.get(), out, &trace));
      served += trace.road == MaskRoad::Number ? 1 : 0;
      check_position(session, *v, roads, schema + " after " + prefix);
    }
    for (std::uint32_t seed = 1; seed <= 6; ++seed) {
      walk_random(plan, *v, tokens, seed * 7841, 14, roads, schema);
    }
  }
  print_roads(roads, "grammar after numbers, small vocabulary");
  EXPECT_GT(served, 20u);
}

}  // namespace
// Keys under a union of objects that take any name: the closing contents are classed off the
// key's bytes in every live branch (a name or a key read already in some branch is a class of its
// own, the rest are classed by the patterns they match in each branch), and each class shares one
// quote and one walk of its suffixes. Every mask
// equals the exact walk's; the served positions record it.
TEST(MaskShortcutShapes, O200kKeysUnderUnionsOfObjectsAreClassedOffTheirBytes) {
  VQ_O200K_BOUND_OR_SKIP(v);
  struct Case {
    std::string schema;
    std::string_view prefix;
    bool classified;
  };
  const std::string anyof8 = test_support::bounded_string_branches(8, true);
  // The same union with one differing member is planned as one object: its keys are classed too.
  const std::string one_object = test_support::bounded_string_branches(8);
  const std::string mixed =
      R"({"oneOf":[{"type":"object","properties":{"kind":{"const":"user"},"name":{"type":"string"}},)"
      R"("required":["kind"],"additionalProperties":{"type":"string"}},)"
      R"({"type":"object","patternProperties":{"^x_":{"type":"integer"}}},)"
      R"({"type":"object","properties":{"kind":{"const":"team"},"size":{"type":"integer"}}}]})";
  const std::string ref_union =
      R"({"$schema":"https://json-schema.org/draft/2020-12/schema","$defs":{"one":{"oneOf":[)"
      R"({"$ref":"#/$defs/two"},{"required":["b"],"properties":{"b":true}},{"required":["xx"],)"
      R"("patternProperties":{"x":true}},{"required":["all"],"unevaluatedProperties":true}]},)"
      R"("two":{"oneOf":[{"required":["c"],"properties":{"c":true}},{"required":["d"],)"
      R"("properties":{"d":true}}]}},"oneOf":[{"$ref":"#/$defs/one"},{"required":["a"],)"
      R"("properties":{"a":true}}],"unevaluatedProperties":false})";
  const Case cases[] = {
      {anyof8, R"({")", true},
      {anyof8, R"({"te)", true},
      {anyof8, R"({"text":"abc",")", true},
      {anyof8, R"({"text":"abc","ki)", true},
      {one_object, R"({")", true},
      {one_object, R"({"text":"abc","ki)", true},
      {mixed, R"({")", true},
      {mixed, R"({"x)", true},
      {mixed, R"({"kind":"user",")", true},
      {mixed, R"({"kind":"team","x_1":2,"x_)", true},
#ifndef __SANITIZE_ADDRESS__
      // (The sanitized build leaves these rows' exact walks over o200k out: they step every
      // branch of the union at every byte.)
      {mixed, R"({"x_)", true},
#endif
      // Combinators within the branches.
      {R"({"type":"object","oneOf":[{"required":["foo","bar"]},{"required":["foo","baz"]}]})",
       R"({")", true},
      {R"({"type":"object","oneOf":[{"required":["foo","bar"]},{"required":["foo","baz"]}]})",
       R"({"foo":1,"ba)", true},
      // An unevaluated frame over oneOf branches, one of them a negation beside an object.
      {ref_union, R"({")", true},
      {ref_union, R"({"b)", true},
#ifndef __SANITIZE_ADDRESS__
      // Keys the pattern "x" matches in one branch whatever follows: a class by the patterns.
      {ref_union, R"({"xx)", true},
      {ref_union, R"({"xx":1,"foox)", true},
#endif
      // A closed branch reads the key byte by byte: no classes off the bytes.
      {R"({"anyOf":[{"type":"object","properties":{"a":{"type":"integer"}},)"
       R"("additionalProperties":false},{"type":"object"}]})",
       R"({")", false},
  };
  // The small vocabulary: each position, then random walks.
  auto small = test_support::small_vocabulary(closing_tokens());
  ASSERT_TRUE(small.has_value());
  RoadCounts small_roads;
  for (const ClosingCase& c : union_key_cases()) {
    const auto plan = default_plan(c.schema);
    ASSERT_NE(plan, nullptr) << c.schema;
    for (const std::string_view prefix : c.prefixes) {
      auto session = mask_test::session_of(plan);
      ASSERT_TRUE(mask_test::commit_text(session, prefix)) << c.schema << " " << prefix;
      check_position(session, *small, small_roads,
                     std::string(c.schema) + " after " + std::string(prefix));
    }
    for (std::uint32_t seed = 1; seed <= 8; ++seed) {
      walk_random(plan, *small, closing_tokens(), seed, 16, small_roads, c.schema);
    }
  }
  print_roads(small_roads, "union keys, small vocabulary");
  for (const Case& c : cases) {
    const auto plan = default_plan(c.schema);
    ASSERT_NE(plan, nullptr) << c.schema;
    auto session = mask_test::session_of(plan);
    ASSERT_TRUE(commit_past_head(session, c.prefix)) << c.prefix;
    auto out = mask_buffer(*v);
    MaskTrace trace;
    ASSERT_TRUE(
        detail::compute_structured_mask_traced(session, v->handle, v->trie.get(), out, &trace));
    const std::string where = c.schema + " after " + std::string(c.prefix);
    EXPECT_EQ(trace.keys_classified, c.classified) << where;
    if (c.classified) {
      EXPECT_EQ(trace.road, MaskRoad::IncrementalString) << where;
    }
    RoadCounts roads;
    check_position(session, *v, roads, where);
  }
}

// Keys under a union of objects that take any name, and string values read by side checks, with
// closing tokens whose content holds an escape (`\"`, `\\`, `\n`): each is classed off the
// characters it stands for beside the plain contents and read off its class's suffix walk, or
// stepped whole where it names a property, a dependent keyword or a key read already, leads into
// a literal, where a `\u` escape or no plain content of its class is there to share with, or
// where its bytes outgrow the class's longest content. Every position of each document, committed
// byte by byte, equals the exact walk's, under the default limits and under a short journal or a
// document ending at or just past the value.
TEST(MaskShortcutShapes, EscapedClosingContentsJoinTheClassOfTheCharactersTheyStandFor) {
  struct Case {
    const char* schema;
    const char* document;
  };
  const Case cases[] = {
      // A pattern every key after `x` matches: the escaped contents join the class of that set.
      {R"({"oneOf":[{"type":"object","properties":{"k":{"type":"integer"}}},)"
       R"({"type":"object","patternProperties":{"^x":{"type":"string"}}}]})",
       R"({"x\"y":"a","x\\":"b","k":1})"},
      // Names holding a quote and a backslash, and a key read already: classes of their own.
      {R"({"anyOf":[{"type":"object","properties":{"a\"":{"type":"integer"}}},)"
       R"({"type":"object","properties":{"\\":{"type":"integer"}}}]})",
       R"({"a\"":1,"\\":2,"a\\n":3,"\"":4})"},
      // Below an unevaluated frame and a negation, which read the key through objects of any
      // content.
      {R"({"properties":{"b":{"type":"integer"}},"not":{"required":["a\""]},)"
       R"("unevaluatedProperties":{"type":"integer"}})",
       R"({"b":1,"\"\n":2,"x\"":3})"},
      // A short document: near its end a long escaped content no longer fits.
      {R"({"anyOf":[{"type":"object"},{"type":"object","properties":{"q":{"type":"null"}}}]})",
       R"({"kk":1})"},
      // A key ending in a quote matches a pattern no plain content can end in.
      {R"({"anyOf":[{"type":"object","patternProperties":{"\"$":{"type":"string"}}},)"
       R"({"type":"object","properties":{"z":{"type":"null"}}}]})",
       R"({"q\"":"v","z":null})"},
      // String values under side checks: constants holding a quote, conditionals over contains,
      // a negated bound, a pattern beside a bound, an enumeration beside a bound.
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema","items":{"type":"string"},)"
       R"("contains":{"const":"a\""},"unevaluatedItems":false})",
       R"(["x\"","a\"","\\"])"},
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema","if":{"contains":)"
       R"({"const":"a"}},"then":{"if":{"contains":{"const":"b"}}},"unevaluatedItems":false})",
       R"(["a","b\"","a"])"},
      {R"({"not":{"type":"string","maxLength":1}})", R"("ab\"c")"},
      {R"({"anyOf":[{"type":"string","pattern":"^a"},{"type":"string","minLength":2}]})",
       R"("a\\b\"")"},
      {R"({"anyOf":[{"enum":["q\"r","s"]},{"type":"string","maxLength":3}]})", R"("q\"r")"},
  };
  std::vector<std::string> tokens = closing_tokens();
  for (const char* extra : {"x",          "y",          "k",
                            "q",          "v",          "z",
                            "\\\"",       "\\\\",       "\\\\\"",
                            "\\\"\",",    "\\\"\":",    "\\\"\":1",
                            " \\\"\"",    "a\\\"b\"",   "\\/\"",
                            "\\t\":",     "\\\"\\\"\"", "y\\\"\":\"",
                            "\\\\\":",    "\\\"\":\"",  "\\\"\",\"k\":",
                            "xyzw\\\"\"", "xy\\\"\":",  "\\\"\"]"}) {
    if (std::find(tokens.begin(), tokens.end(), extra) == tokens.end()) tokens.push_back(extra);
  }
  auto small = test_support::small_vocabulary(tokens);
  ASSERT_TRUE(small.has_value());
  auto tiny = test_support::small_vocabulary(
      {"{", "}", "\"", ":", ",", "1", "a", "x", "k", "a\"", "xyzw\\\"\"", "\\\"\""});
  ASSERT_TRUE(tiny.has_value());
  // A `\u` escape among the closing tokens: every escaped token is walked by the trie again.
  tokens.push_back("\\u0041\"");
  auto with_u = test_support::small_vocabulary(tokens);
  ASSERT_TRUE(with_u.has_value());
  RoadCounts roads;
  for (const Case& c : cases) {
    ASSERT_TRUE(check_byte_walk(*with_u, c.schema, c.document, StructuredLimits{}, roads, "u "));
    const std::size_t size = std::string_view(c.document).size();
    ASSERT_TRUE(check_byte_walk(*small, c.schema, c.document, StructuredLimits{}, roads, "small "));
    for (const std::uint64_t undo : {4u, 8u, 12u, 16u, 24u, 32u}) {
      StructuredLimits limits;
      limits.undo_entries = undo;
      check_byte_walk(*small, c.schema, c.document, limits, roads,
                      "small, journal " + std::to_string(undo) + " ");
      check_byte_walk(*tiny, c.schema, c.document, limits, roads,
                      "tiny, journal " + std::to_string(undo) + " ");
    }
    for (std::uint64_t room = 0; room <= 3; ++room) {
      StructuredLimits limits;
      limits.document_bytes = size + room;
      check_byte_walk(*small, c.schema, c.document, limits, roads,
                      "small, document " + std::to_string(room) + " ");
      // One short plain content and no suffix to walk: the escaped contents outgrow the class's
      // longest content.
      check_byte_walk(*tiny, c.schema, c.document, limits, roads,
                      "tiny, document " + std::to_string(room) + " ");
    }
  }
  print_roads(roads, "escaped closing contents, small vocabulary");
  EXPECT_GT(roads.of(MaskRoad::IncrementalString), 0u);
  VQ_O200K_BOUND_OR_SKIP(v);
  RoadCounts big;
  for (const Case& c : cases) {
#ifdef __SANITIZE_ADDRESS__
    // (The sanitized build walks o200k for the first key row and the contains chain alone: each
    // row's exact walks step every byte of its document through the whole vocabulary.)
    if (&c != &cases[0] && &c != &cases[6]) continue;
#endif
    ASSERT_TRUE(check_byte_walk(*v, c.schema, c.document, StructuredLimits{}, big, "o200k "));
  }
  EXPECT_GT(big.of(MaskRoad::IncrementalString), 0u);
}

// Keys under an unevaluatedProperties false whose finite key scope reads them: where some pattern
// of the scope takes every continuation of the key read so far, the contents are classed off their
// bytes as under no scope. A content whose key the scope refuses at its quote is refused where
// the scope's frame is the root's top one, and otherwise (below a negation, in a branch) stepped
// on its own; a key read already is a class of its own. Every position of each document,
// committed byte by byte, equals the exact walk's, on a small vocabulary under the default limits
// and a short journal, and on o200k, where the suite's shapes are checked to be classed.
TEST(MaskShortcutShapes, KeysUnderAFiniteKeyScopeTakingEveryContinuationAreClassed) {
  struct Case {
    const char* schema;
    const char* document;
  };
  const Case cases[] = {
      // A pattern every key holding it matches whatever follows, under a conditional.
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema","if":{"patternProperties":)"
       R"({"foo":{"type":"string"}}},"unevaluatedProperties":false})",
       R"({"foo":"a","xfoo\"":"b","foo":"c"})"},
      // An anchored pattern, beside a property, and a pattern from an allOf.
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema","patternProperties":)"
       R"({"^foo":{"type":"string"}},"unevaluatedProperties":false})",
       R"({"foo":"foo","fooo":"x","foo\\":"y"})"},
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{"foo":)"
       R"({"type":"string"}},"allOf":[{"patternProperties":{"^bar":{"type":"string"}}}],)"
       R"("unevaluatedProperties":false})",
       R"({"foo":"foo","bar":"bar","barx":"y"})"},
      // Every continuation stays live, but only keys ending in `b` are taken at the quote.
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema","patternProperties":)"
       R"({"^a[\\s\\S]*b$":true},"unevaluatedProperties":false})",
       R"({"axb":1,"ab":2,"a\"b":3})"},
      // The same under a negation and in a branch of a union: a refusal there refuses nothing.
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema","not":{"patternProperties":)"
       R"({"^a[\\s\\S]*b$":true},"unevaluatedProperties":false}})",
       R"({"axb":1,"ax":2,"a\"":3})"},
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema","oneOf":[{"patternProperties":)"
       R"({"^a[\\s\\S]*b$":true},"unevaluatedProperties":false},{"required":["ax"]}]})",
       R"({"ax":2,"axb":1})"},
      // A scope whose pattern and names lie in a branch already dead: no key reader left
      // matches the pattern, so the scope alone tells the keys it takes at the quote (not `ax`).
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema","anyOf":[{"properties":)"
       R"({"k":{"const":1},"az":true},"patternProperties":{"^a([\\s\\S]*[^x])?$":true}},)"
       R"({"type":"object"}],"unevaluatedProperties":false})",
       R"({"k":2,"ab":1})"},
      // A scope with names beside the pattern.
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{"ab":true,)"
       R"("abz":true},"patternProperties":{"^a[\\s\\S]*y$":true},"unevaluatedProperties":false})",
       R"({"ab":1,"ay":2,"abz":3,"a\"y":4})"},
  };
  std::vector<std::string> tokens = closing_tokens();
  for (const char* extra :
       {"a",    "b",    "x",      "y",       "z",        "ab",       "foo",     "fo",
        "o",    "\\\"", "\\\\\"", "b\"",     "y\"",      "z\"",      "x\"",     "o\"",
        "oo\"", "b\":", "y\":1",  "\\\"\":", "foo\":\"", "b\":1,\"", "\\\"b\"", "\\\"x\""}) {
    if (std::find(tokens.begin(), tokens.end(), extra) == tokens.end()) tokens.push_back(extra);
  }
  auto small = test_support::small_vocabulary(tokens);
  ASSERT_TRUE(small.has_value());
  RoadCounts roads;
  for (const Case& c : cases) {
    ASSERT_TRUE(check_byte_walk(*small, c.schema, c.document, StructuredLimits{}, roads, "small "));
    for (const std::uint64_t undo : {4u, 8u, 16u}) {
      StructuredLimits limits;
      limits.undo_entries = undo;
      check_byte_walk(*small, c.schema, c.document, limits, roads,
                      "small, journal " + std::to_string(undo) + " ");
    }
  }
  print_roads(roads, "keys under a finite key scope, small vocabulary");
  EXPECT_GT(roads.of(MaskRoad::IncrementalString), 0u);
  VQ_O200K_BOUND_OR_SKIP(v);
  // The suite's shapes: classed off their bytes.
  struct Classed {
    const Case* row;
    std::string_view prefix;
  };
  const Classed classed[] = {
      {&cases[0], R"({")"},
      {&cases[0], R"({"foo)"},
      {&cases[1], R"({"foo)"},
      {&cases[2], R"({"foo":"foo","bar)"},
  };
  for (const Classed& c : classed) {
    const auto plan = default_plan(c.row->schema);
    ASSERT_NE(plan, nullptr) << c.row->schema;
    auto session = mask_test::session_of(plan);
    ASSERT_TRUE(commit_past_head(session, c.prefix)) << c.prefix;
    auto out = mask_buffer(*v);
    MaskTrace trace;
    ASSERT_TRUE(
        detail::compute_structured_mask_traced(session, v->handle, v->trie.get(), out, &trace));
    const std::string where = std::string(c.row->schema) + " after " + std::string(c.prefix);
    EXPECT_TRUE(trace.keys_classified) << where;
    EXPECT_EQ(trace.road, MaskRoad::IncrementalString) << where;
  }
  RoadCounts big;
  for (const Case& c : cases) {
#ifdef __SANITIZE_ADDRESS__
    // (The sanitized build walks o200k for the suite's first row and the negation alone.)
    if (&c != &cases[0] && &c != &cases[4]) continue;
#endif
    ASSERT_TRUE(check_byte_walk(*v, c.schema, c.document, StructuredLimits{}, big, "o200k "));
  }
  EXPECT_GT(big.of(MaskRoad::IncrementalString), 0u);
}

// Keys under a propertyNames schema that bounds their length alone: the contents are classed by
// whether the whole key's characters fit (the key read so far counted, a UTF-8 character or an
// escape one character each), those that do not are refused without a step, and the others share
// their steps after the quote; names of any value bound no count, and refuse no content. Each row
// gives tokens taken and refused on the small vocabulary; every position equals the exact walk on
// both vocabularies, and so do random walks.
TEST(MaskShortcutShapes, KeysUnderLengthBoundedNamesAreClassedByTheirCharacters) {
  struct Case {
    std::string_view schema;
    std::string_view prefix;
    bool classified;
    std::vector<std::pair<const char*, bool>> bits;
  };
  const std::string_view max3 = R"({"propertyNames":{"maxLength":3}})";
  const std::string_view typed = R"({"type":"object","propertyNames":{"maxLength":3}})";
  const std::string_view min2 =
      R"({"propertyNames":{"minLength":2,"maxLength":3},"additionalProperties":{"type":"number"}})";
  const std::string_view unevaluated =
      R"({"$schema":"https://json-schema.org/draft/2020-12/schema","propertyNames":{"maxLength":2},)"
      R"("unevaluatedProperties":{"type":"number"}})";
  const std::string_view either =
      R"({"propertyNames":{"anyOf":[{"maxLength":1},{"minLength":3,"maxLength":3}]}})";
  // Names of any value: the string branch of their union, an automaton back at its state after
  // every character, takes any key whole (one bound holds every count).
  const std::string_view any = R"({"propertyNames":true})";
  const std::string_view typed_any = R"({"type":"object","propertyNames":{}})";
  const Case cases[] = {
      {max3, R"({")", true, {{"abc\"", true}, {"abcd\"", false}, {"\xc3\xa9\xc3\xa9\":", true}}},
      {max3, R"({"a)", true, {{"bc\":", true}, {"bcd\"", false}, {"\\n\":1", true}}},
      // The escape and the UTF-8 character so far count one character each.
      {max3, R"({"\n)", true, {{"bc\"", true}, {"bcd\"", false}}},
      {max3, "{\"\xc3\xa9", true, {{"ab\"", true}, {"abc\"", false}}},
      {max3, R"({"abc)", true, {{"\":1", true}, {"a\"", false}}},
      {max3, R"({"ab":1,")", true, {{"ab\"", false}, {"abc\":", true}}},
      {typed, R"({")", true, {{"abc\"", true}, {"abcd\"", false}}},
      {typed, R"({"a)", true, {{"bc\":", true}, {"bcd\"", false}}},
      {min2, R"({")", true, {{"a\"", false}, {"ab\":", true}, {"abcd\"", false}}},
      {min2, R"({"a)", true, {{"\"", false}, {"b\":1", true}, {"bc\"", true}}},
      // Two readers hear the key under the unevaluated frame: classed at the quote, by steps.
      {unevaluated, R"({")", false, {{"ab\":1", true}, {"abc\"", false}}},
      // Bounds each a union of its own within the names' union: no classes by count.
      {either, R"({")", false, {{"a\":", true}, {"ab\"", false}, {"abc\"", true}}},
      // A pattern beside the bound reads the characters themselves: no classes by count.
      {R"({"propertyNames":{"maxLength":3,"pattern":"^a"}})",
       R"({")",
       false,
       {{"abc\"", true}, {"bc\"", false}}},
      {any, R"({")", true, {{"abc\"", true}, {"abcd\"", true}, {"\xc3\xa9\xc3\xa9\":", true}}},
      {any, R"({"a)", true, {{"bc\":", true}, {"bcd\"", true}, {"\\n\":1", true}}},
      {any, R"({"ab":1,")", true, {{"ab\":", false}, {"abc\":", true}}},
      {typed_any, R"({")", true, {{"abc\"", true}, {"abcd\"", true}}},
      {typed_any, R"({"ab":1,"a)", true, {{"b\":1", false}, {"bc\":", true}}},
      // Names of one string, alone or in a union: its automaton reads the characters themselves
      // (after `abc` it takes the quote and no other character), so no classes by count.
      {R"({"propertyNames":{"const":"ab"}})", R"({")", false, {{"ab\":", true}, {"abc\"", false}}},
      {R"({"propertyNames":{"anyOf":[{"maxLength":1},{"const":"abc"}]}})",
       R"({"ab)",
       false,
       {{"c\":", true}, {"bc\"", false}}},
      {R"({"propertyNames":{"anyOf":[{"maxLength":1},{"const":"abc"}]}})",
       R"({"abc)",
       false,
       {{"\":1", true}, {"c\":", false}}},
  };
  std::vector<std::string> tokens = closing_tokens();
  tokens.insert(tokens.end(), {"abc\"", "abcd\"", "\xc3\xa9\xc3\xa9\":", "bc\":", "bcd\"", "bc\"",
                               "\\n", "\xc3\xa9", "\\n\":1", "abc\":", "\":1", "ab\":", "b\":1",
                               "ab\":1", "abc", "a\":", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\""});
  tokens.push_back("c\":");
  auto small = test_support::small_vocabulary(tokens);
  ASSERT_TRUE(small.has_value());
  const auto texts =
      test_support::token_texts_of(*small->trie, small->handle.canonical->mask_width());
  RoadCounts roads;
  for (const Case& c : cases) {
    const auto plan = default_plan(c.schema);
    ASSERT_NE(plan, nullptr) << c.schema;
    auto session = mask_test::session_of(plan);
    ASSERT_TRUE(mask_test::commit_text(session, c.prefix)) << c.schema << " " << c.prefix;
    const std::string where = std::string(c.schema) + " after " + std::string(c.prefix);
    const MaskTrace trace = trace_at(session, *small);
    if (c.classified) {
      EXPECT_EQ(trace.road, MaskRoad::IncrementalString) << where;
    }
    EXPECT_EQ(trace.keys_classified, c.classified) << where;
    if (c.classified) {
      EXPECT_TRUE(trace.closing_classes) << where;
    }
    check_row_texts(session, *small, texts, c.bits, roads, "small, " + where);
    for (std::uint32_t seed = 1; seed <= 6; ++seed) {
      walk_random(plan, *small, tokens, seed, 16, roads, c.schema);
    }
  }
  print_roads(roads, "keys under length-bounded names, small vocabulary");
  VQ_O200K_BOUND_OR_SKIP(v);
  RoadCounts big;
  for (const Case& c : cases) {
    const auto plan = default_plan(c.schema);
    auto session = mask_test::session_of(plan);
    ASSERT_TRUE(mask_test::commit_text(session, c.prefix)) << c.prefix;
    const std::string where = std::string(c.schema) + " after " + std::string(c.prefix);
    const MaskTrace trace = trace_at(session, *v);
    EXPECT_EQ(trace.keys_classified, c.classified) << where;
    check_position(session, *v, big, "o200k, " + where);
  }
  walk_instance(default_plan(max3), *v, R"({"f":{},"foo":{},"\u00e9\n":1})", big);
  walk_instance(default_plan(min2), *v, R"({"ab":1,"abc":2})", big);
  walk_instance(default_plan(any), *v, R"({"f":{},"foo":{},"\u00e9\n":1})", big);
}

// Under unevaluatedProperties false whose evaluated names are all known (a finite key scope),
// the scope refuses a key of the object it watches byte by byte, so those keys are walked path
// by path; a key of an object nested in a member's value is none of the scope's, and its
// contents are classed off their bytes as under a frame without a scope. Every mask equals the
// exact walk's: at positions, along random walks, and at a few o200k positions.
TEST(MaskShortcutShapes, KeysNestedUnderAFiniteKeyScopeAreClassedOffTheirBytes) {
  struct Case {
    std::string_view schema;
    std::string_view prefix;
    bool classified;
  };
  constexpr std::string_view kMaps =
      R"({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{)"
      R"("a":{"additionalProperties":{"type":"string"}},)"
      R"("b":{"patternProperties":{"\\($":{"type":"integer"}}},"ab":{"type":"array"}},)"
      R"("unevaluatedProperties":false})";
  constexpr std::string_view kUnion =
      R"({"$schema":"https://json-schema.org/draft/2020-12/schema","oneOf":[)"
      R"({"required":["a"],"properties":{"a":{"type":"object"}}},)"
      R"({"required":["b"],"properties":{"b":{"type":"object","properties":{"a":{"type":"integer"}}}}}],)"
      R"("unevaluatedProperties":false})";
  constexpr std::string_view kNegated =
      R"({"$schema":"https://json-schema.org/draft/2020-12/schema","not":{"anyOf":[true,)"
      R"({"properties":{"foo":true}}],"unevaluatedProperties":false}})";
  constexpr std::string_view kCondition =
      R"({"$schema":"https://json-schema.org/draft/2020-12/schema","if":{"properties":{"a":true,)"
      R"("ab":true},"unevaluatedProperties":false},"then":{"required":["x"]},)"
      R"("else":{"properties":{"b":{"type":"integer"}}}})";
  const Case cases[] = {
      {kMaps, R"({"a":{")", true},
      {kMaps, R"({"a":{"a)", true},
      {kMaps, R"({"a":{"x":"1",")", true},
      {kMaps, R"({"a":{"ab":"1","a)", true},
      {kMaps, R"({"b":{"a)", true},
      {kMaps, R"({"b":{"a(":1,"a)", true},
      {kMaps, R"({"ab":[{")", true},
      {kMaps, R"({"ab":[1,{"a":1},{"a)", true},
      {kUnion, R"({"a":{")", true},
      {kUnion, R"({"b":{"a)", true},
      {kUnion, R"({"b":{"x":1,")", true},
      // Keys of the object the scope watches: refused byte by byte, walked path by path.
      {kMaps, R"({")", false},
      {kMaps, R"({"a)", false},
      {kMaps, R"({"a":{},")", false},
      {kUnion, R"({")", false},
      {kUnion, R"({"b":{},"a)", false},
      // Frames that only observe the scope's verdict on the key, beside it; once the cursor
      // holding the scope is gone, the key is classed.
      {kNegated, R"({")", false},
      {kNegated, R"({"f)", false},
      {kNegated, R"({"foo":1,")", true},
      {kCondition, R"({")", false},
      {kCondition, R"({"a)", false},
      {kCondition, R"({"b":1,")", true},
  };
  auto small = test_support::small_vocabulary(closing_tokens());
  ASSERT_TRUE(small.has_value());
  RoadCounts roads;
  for (const Case& c : cases) {
    const auto plan = default_plan(c.schema);
    ASSERT_NE(plan, nullptr) << c.schema;
    auto session = mask_test::session_of(plan);
    ASSERT_TRUE(mask_test::commit_text(session, c.prefix)) << c.schema << " " << c.prefix;
    const std::string where = std::string(c.schema) + " after " + std::string(c.prefix);
    auto out = mask_buffer(*small);
    MaskTrace trace;
    ASSERT_TRUE(detail::compute_structured_mask_traced(session, small->handle, small->trie.get(),
                                                       out, &trace));
    EXPECT_EQ(trace.keys_classified, c.classified) << where;
    check_position(session, *small, roads, where);
  }
  for (const std::string_view schema : {kMaps, kUnion, kNegated, kCondition}) {
    const auto plan = default_plan(schema);
    for (std::uint32_t seed = 1; seed <= 12; ++seed) {
      walk_random(plan, *small, closing_tokens(), seed * 131, 18, roads, schema);
    }
  }
  print_roads(roads, "keys under a finite key scope, small vocabulary");
  VQ_O200K_BOUND_OR_SKIP(v);
  for (const Case& c : {cases[1], cases[9], cases[11]}) {
    const auto plan = default_plan(c.schema);
    auto session = mask_test::session_of(plan);
    ASSERT_TRUE(mask_test::commit_text(session, c.prefix)) << c.prefix;
    const std::string where = std::string(c.schema) + " after " + std::string(c.prefix);
    auto out = mask_buffer(*v);
    MaskTrace trace;
    ASSERT_TRUE(
        detail::compute_structured_mask_traced(session, v->handle, v->trie.get(), out, &trace));
    EXPECT_EQ(trace.keys_classified, c.classified) << where;
    RoadCounts o200k_roads;
    check_position(session, *v, o200k_roads, where);
  }
}

namespace {

// Tokens for keys of pattern-keyed maps: the letters the patterns turn on, a UTF-8 character cut
// between tokens, escapes, and the quotes that end a key.
const std::vector<std::string>& pattern_key_tokens() {
  static const std::vector<std::string> tokens = {
      "{",           "}",         "\"",          ":",        ",",           "1",
      "2",           "a",         "b",           "f",        "foo",         "bar",
      "oo",          "rm",        "\xc3\xa1",     "\xc3\xa1rm", "\xc3",        "\xa1",
      "\xa1rm",       "\xc3\xa9",  "\xc3\xa9" "cole", "cole",     "l'",          "l'e",
      "x_",          "id",        "ab",          " ",        "\\n",        "\\u00e1",
      "\\u00",       "\\",        "\\\"",        "\":",      "\":1",        "a\"",
      "b\":1",       "oo\":1}",   "\xc3\xa1\"",   "rm\":2}",  "\":{",        "\x01",
      "\xe2\x80\xa8", "d\":1}",    "\"b",         "\",\"",    "\"}",
  };
  return tokens;
}

}  // namespace

// Keys of pattern-keyed maps whose key automaton alone decides the key (a closed map of patterns,
// an open object whose false patterns refuse some keys), under the type union a schema without
// "type" plans and at the top: where every continuation stays admissible the key is any content
// (the string-body road), else the automaton's live plain tokens are the key's (its bitset) and
// the rest is walked. Keys that must spell a missing required name keep the exact walk. On o200k
// and on a small vocabulary, each listed position takes its road and every mask, there and along
// random walks, equals the exact walk's.
TEST(MaskShortcutShapes, KeysOfPatternKeyedMapsAreJudgedByTheirKeyAutomaton) {
  VQ_O200K_BOUND_OR_SKIP(v);
  auto small = test_support::small_vocabulary(pattern_key_tokens());
  ASSERT_TRUE(small.has_value());
  struct Case {
    std::string_view schema;
    std::string_view prefix;
    MaskRoad road;
    bool filtered;
  };
  constexpr std::string_view kAccent =
      R"({"patternProperties":{"^\u00e1":{}},"additionalProperties":false})";
  constexpr std::string_view kAccentObject =
      R"({"type":"object","patternProperties":{"^\u00e1":{}},"additionalProperties":false})";
  constexpr std::string_view kLetter =
      R"({"patternProperties":{"\\p{Letter}cole":true},"additionalProperties":false})";
  constexpr std::string_view kLetterObject =
      R"({"type":"object","patternProperties":{"\\p{Letter}cole":true},)"
      R"("additionalProperties":false})";
  // After "a" the key must end: a continuation there is no longer endless.
  constexpr std::string_view kEndsAfterA =
      R"({"patternProperties":{"^a$":true,"^[^a]":true},"additionalProperties":false})";
  constexpr std::string_view kFalse = R"({"patternProperties":{"f.*":true,"b.*":false}})";
  constexpr std::string_view kFalseObject =
      R"({"type":"object","patternProperties":{"f.*":true,"b.*":false}})";
  constexpr std::string_view kAnchoredFalse =
      R"({"type":"object","patternProperties":{"^b":false}})";
  // One more member must be the missing required name: only its spelling goes on.
  constexpr std::string_view kRequiredClosed =
      R"({"type":"object","properties":{"x_id":{}},"required":["x_id"],"maxProperties":1,)"
      R"("patternProperties":{"^x_":{}},"additionalProperties":false})";
  constexpr std::string_view kRequiredOpen =
      R"({"type":"object","properties":{"a":{}},"required":["a"],"maxProperties":1,)"
      R"("patternProperties":{"b.*":false}})";
  const Case cases[] = {
      {kAccent, "{\"\xc3\xa1", MaskRoad::IncrementalString, false},
      {kAccent, "{\"\xc3\xa1rm", MaskRoad::IncrementalString, false},
      {kAccent, R"({")", MaskRoad::IncrementalPlain, true},
      {kAccentObject, "{\"\xc3\xa1rm", MaskRoad::IncrementalString, false},
      // A letter class leads through hundreds of (state, place in a character) pairs, all
      // endless: the key is any content.
      {kLetter, R"({")", MaskRoad::IncrementalString, false},
      {kLetterObject, R"({")", MaskRoad::IncrementalString, false},
      {kLetterObject, R"({"l'e)", MaskRoad::IncrementalString, false},
      {kLetter, R"({"l'e)", MaskRoad::IncrementalString, false},
      {kLetter,
       "{\"l'\xc3\xa9"
       "cole",
       MaskRoad::IncrementalString, false},
      {kEndsAfterA, R"({")", MaskRoad::Exact, false},
      {kEndsAfterA, R"({"b)", MaskRoad::IncrementalString, false},
      {kFalse, R"({")", MaskRoad::IncrementalPlain, true},
      {kFalse, R"({"foo)", MaskRoad::IncrementalPlain, true},
      {kFalse, R"({"foo":1,"a)", MaskRoad::IncrementalPlain, true},
      {kFalseObject, R"({"foo)", MaskRoad::LexicalFast, true},
      {kAnchoredFalse, R"({")", MaskRoad::LexicalFast, true},
      {kAnchoredFalse, R"({"a)", MaskRoad::IncrementalString, false},
      {kRequiredClosed, R"({"x_)", MaskRoad::Exact, false},
      {kRequiredOpen, R"({")", MaskRoad::Exact, false},
  };
  const BoundVocabulary* o200k = v;
  for (const BoundVocabulary* vocabulary : {static_cast<const BoundVocabulary*>(&*small), o200k}) {
    for (const Case& c : cases) {
      const auto plan = default_plan(c.schema);
      ASSERT_NE(plan, nullptr) << c.schema;
      auto session = mask_test::session_of(plan);
      ASSERT_TRUE(mask_test::commit_text(session, c.prefix)) << c.schema << " " << c.prefix;
      auto out = mask_buffer(*vocabulary);
      MaskTrace trace;
      ASSERT_TRUE(detail::compute_structured_mask_traced(session, vocabulary->handle,
                                                         vocabulary->trie.get(), out, &trace));
      const std::string where = std::string(c.schema) + " after " + std::string(c.prefix) +
                                (vocabulary == v ? " (o200k)" : " (small)");
      EXPECT_EQ(trace.road, c.road) << where;
      EXPECT_EQ(trace.filtered, c.filtered) << where;
      RoadCounts roads;
      check_position(session, *vocabulary, roads, where);
    }
  }
  RoadCounts roads;
  const auto o200k_texts =
      test_support::token_texts_of(*v->trie, v->handle.canonical->mask_width());
  for (const std::string_view schema :
       {kAccent, kLetter, kFalse, kFalseObject, kAnchoredFalse, kRequiredOpen}) {
    const auto plan = default_plan(schema);
    ASSERT_NE(plan, nullptr) << schema;
    for (std::uint32_t seed = 1; seed <= 8; ++seed) {
      walk_random(plan, *small, pattern_key_tokens(), seed, 16, roads, schema);
    }
#ifndef __SANITIZE_ADDRESS__
    walk_random(plan, *v, o200k_texts, 3, 6, roads, schema);
#endif
  }
  print_roads(roads, "pattern-keyed maps, random walks");
}

// The states a key's continuation look found endless serve the later keys of the same plan; a
// look that fails finds none. Below, the look from the start meets "a" (whose continuations
// die but for "b") before it fails, so "a" must not pass for endless at the next key; the keys
// after "b" and along a letter class's key are served by what earlier looks found. Each
// position in one plan, in order, and random walks after; every mask against the exact walk.
TEST(MaskShortcutShapes, KeyStatesFoundEndlessServeLaterKeysOfThePlan) {
  auto small = test_support::small_vocabulary(pattern_key_tokens());
  ASSERT_TRUE(small.has_value());
  struct Case {
    std::string_view prefix;
    MaskRoad road;
  };
  struct Plan {
    std::string_view schema;
    std::vector<Case> cases;
  };
  const Plan plans[] = {
      {R"({"patternProperties":{"^[^a]":true,"^ab":true},"additionalProperties":false})",
       {{R"({")", MaskRoad::IncrementalPlain},
        {R"({"a)", MaskRoad::IncrementalPlain},
        {R"({"b)", MaskRoad::IncrementalString},
        {R"({"ab)", MaskRoad::IncrementalString},
        {R"({"a)", MaskRoad::IncrementalPlain}}},
      {R"({"patternProperties":{"\\p{Letter}cole":true},"additionalProperties":false})",
       {{R"({")", MaskRoad::IncrementalString},
        {R"({"l')", MaskRoad::IncrementalString},
        {"{\"l'\xc3\xa9", MaskRoad::IncrementalString},
        {R"({"l'ecole":1,"l'e)", MaskRoad::IncrementalString}}},
  };
  RoadCounts roads;
  for (const Plan& p : plans) {
    const auto plan = default_plan(p.schema);
    ASSERT_NE(plan, nullptr) << p.schema;
    for (const Case& c : p.cases) {
      const std::string where = std::string(p.schema) + " after " + std::string(c.prefix);
      auto session = mask_test::session_of(plan);
      ASSERT_TRUE(mask_test::commit_text(session, c.prefix)) << where;
      EXPECT_EQ(mask_test::trace_at(session, *small).road, c.road) << where;
      check_position(session, *small, roads, where);
    }
    for (std::uint32_t seed = 1; seed <= 6; ++seed) {
      walk_random(plan, *small, pattern_key_tokens(), seed, 16, roads, p.schema);
    }
  }
  print_roads(roads, "keys found endless, in order");
}

// Tokens that close a string with a pattern read alone (at the top, under the type union a
// schema without "type" plans, as a member, as an item): the contents before the quote are
// judged by the pattern's automaton (a match completed by the token, a minimum met by it, a
// character the class refuses, a cut character before the quote), the bytes after the quote are
// stepped once for every content that passes, and the tokens escaped before their quote are
// walked. On o200k and on a small vocabulary each position takes that way and every mask, there
// and along random walks, equals the exact walk's.
namespace {

const std::vector<std::string>& pattern_closing_tokens() {
  static const std::vector<std::string> tokens = {
      // Closing: content, quote, suffix.
      "\"", "e\"", "le\"", "cole\"", "ole\",", "\"}", "\",", "\",\"", "ab\"", "\xc3\xa9\"",
      "\xc3\"", "\x01\"", "\"]", "\" ", "x\"", "x\"]", "x\",\"", "\"a", "\":\"",
      // Escaped before the quote.
      "a\\\"\"", "\\u00e9\"",
      // Content and structure.
      "a", "b", "c", "co", "x", "L", "es", "s", "cole", "caf", "ab", "\xc3\xa9", "\\n", "\\\"",
      " ", "{", "}", "[", "]", ":", ",",
  };
  return tokens;
}

}  // namespace

TEST(MaskShortcutShapes, ClosingTokensOfAPatternStringAreJudgedByItsAutomaton) {
  VQ_O200K_BOUND_OR_SKIP(v);
  auto small = test_support::small_vocabulary(pattern_closing_tokens());
  ASSERT_TRUE(small.has_value());
  struct Case {
    std::string_view schema;
    std::string_view prefix;
  };
  constexpr std::string_view kSearch = R"({"type":"string","pattern":"cole"})";
  constexpr std::string_view kTypeless = R"({"pattern":"\\p{Letter}cole"})";
  constexpr std::string_view kMember =
      R"({"type":"object","properties":{"a":{"type":"string","pattern":"^[a-z]+$"}}})";
  constexpr std::string_view kMinimum = R"({"type":"string","pattern":"^a","minLength":4})";
  // A minimum too long to join the pattern's automaton is checked beside it.
  constexpr std::string_view kLongMinimum =
      R"({"type":"string","pattern":"^a","minLength":300})";
  constexpr std::string_view kItems =
      R"({"type":"array","items":{"type":"string","pattern":"x$"}})";
  constexpr std::string_view kLetters = R"({"type":"string","pattern":"^\\p{Letter}+$"})";
  const Case cases[] = {
      {kSearch, R"("xco)"},      {kSearch, R"("x)"},           {kSearch, R"("cole)"},
      {kTypeless, R"("Les)"},    {kTypeless, R"("L)"},         {kTypeless, R"("l'e)"},
      {kMember, R"({"a":"ab)"},  {kMember, R"({"a":")"},       {kMinimum, R"("ab)"},
      {kMinimum, R"("a)"},       {kLongMinimum, R"("ab)"},     {kItems, R"(["ax","b)"},
      {kItems, R"([")"},
      {kLetters, R"("caf)"},     {kLetters, R"(")"},
  };
  for (const BoundVocabulary* vocabulary : {static_cast<const BoundVocabulary*>(&*small), v}) {
    for (const Case& c : cases) {
      const auto plan = default_plan(c.schema);
      ASSERT_NE(plan, nullptr) << c.schema;
      auto session = mask_test::session_of(plan);
      ASSERT_TRUE(mask_test::commit_text(session, c.prefix)) << c.schema << " " << c.prefix;
      auto out = mask_buffer(*vocabulary);
      MaskTrace trace;
      ASSERT_TRUE(detail::compute_structured_mask_traced(session, vocabulary->handle,
                                                         vocabulary->trie.get(), out, &trace));
      const std::string where = std::string(c.schema) + " after " + std::string(c.prefix) +
                                (vocabulary == v ? " (o200k)" : " (small)");
      EXPECT_TRUE(trace.pattern_closing) << where << " road " << static_cast<int>(trace.road);
      RoadCounts roads;
      check_position(session, *vocabulary, roads, where);
    }
  }
  RoadCounts roads;
  for (const std::string_view schema :
       {kSearch, kTypeless, kMember, kMinimum, kLongMinimum, kItems, kLetters}) {
    const auto plan = default_plan(schema);
    ASSERT_NE(plan, nullptr) << schema;
    for (std::uint32_t seed = 1; seed <= 8; ++seed) {
      walk_random(plan, *small, pattern_closing_tokens(), seed, 16, roads, schema);
    }
  }
  print_roads(roads, "pattern strings, random walks");
}

// The steps after a pattern string's closing contents are kept for the open string while its
// pattern's state stays: the second mask at a state keeps them, later ones serve them, and
// nothing else does. Each row commits its pieces one by one in one session and masks after
// each (the test's mask, then the exact check's: the second of these keeps); `kept` marks the
// test's masks the memo must serve. The rows hold what a memo keyed too loosely would get
// wrong: a second item of an array at its maximum (another string, same state: its comma is
// refused), a minimum the pattern's automaton does not count (met only later), characters of
// several bytes (the string's mark moves on, nothing is served), and the union a schema without
// "type" plans; and states that take turns, each served once it was met. Every mask, on o200k and
// on a small vocabulary, equals the exact walk's.
TEST(MaskShortcutShapes, ClosingStepsOfAPatternStringAreKeptWhileItsStateStays) {
  VQ_O200K_BOUND_OR_SKIP(v);
  auto small = test_support::small_vocabulary(pattern_closing_tokens());
  ASSERT_TRUE(small.has_value());
  struct Piece {
    std::string_view text;
    bool kept;
  };
  struct Case {
    std::string_view schema;
    std::vector<Piece> pieces;
  };
  const Case cases[] = {
      {R"({"type":"string","pattern":"cole"})",
       {{"\"", false}, {"xcole", false}, {"a", false}, {"b", true}, {"d", true}}},
      {R"({"pattern":"\\p{Letter}cole"})",
       {{"\"L", false}, {"cole", false}, {"s", false}, {"t", true}, {"u", true}}},
      {R"({"type":"array","maxItems":2,"items":{"type":"string","pattern":"x"}})",
       {{"[\"x", false}, {"a", false}, {"b", true}, {"\",\"xa", false}, {"b", true}, {"c", true}}},
      {R"({"type":"string","pattern":"x","minLength":5})",
       {{"\"x", false},
        {"a", false},
        {"b", false},
        {"c", false},
        {"d", false},
        {"e", false},
        {"f", true}}},
      {R"({"type":"string","pattern":"x","minLength":300})",
       {{"\"x", false}, {"a", false}, {"b", false}, {"c", false}}},
      // The document's value: its characters of several bytes keep its entries.
      {R"({"type":"string","pattern":"x"})",
       {{"\"x", false}, {"\xc3\xa9", true}, {"\xc3\xa9", true}, {"a", false}, {"b", true}}},
      {R"({"pattern":"x"})",
       {{"\"x", false}, {"\xc3\xa9", true}, {"\\n", false}, {"\xc3\xa9", true}}},
      // An item: each such character moves the string's key on (a new entry, never a wrong one).
      {R"({"type":"array","items":{"type":"string","pattern":"x"}})",
       {{"[\"x", false}, {"\xc3\xa9", false}, {"\xc3\xa9", false}, {"a", false}, {"b", true}}},
      // States that take turns (a part of the word, a space) are each kept from their second
      // mask, not only while they last.
      {R"({"type":"string","pattern":"cole"})",
       {{"\"c", false}, {" ", false}, {"c", true}, {" ", true}, {"co", false}, {" ", true}}},
  };
  RoadCounts roads;
  for (const BoundVocabulary* vocabulary : {static_cast<const BoundVocabulary*>(&*small), v}) {
    for (const Case& c : cases) {
      const auto plan = default_plan(c.schema);
      ASSERT_NE(plan, nullptr) << c.schema;
      auto session = mask_test::session_of(plan);
      std::string prefix;
      for (const Piece& piece : c.pieces) {
        ASSERT_TRUE(mask_test::commit_text(session, piece.text)) << c.schema << " " << prefix;
        prefix += piece.text;
        auto out = mask_buffer(*vocabulary);
        MaskTrace trace;
        ASSERT_TRUE(detail::compute_structured_mask_traced(session, vocabulary->handle,
                                                           vocabulary->trie.get(), out, &trace));
        const std::string where = std::string(c.schema) + " after " + prefix +
                                  (vocabulary == v ? " (o200k)" : " (small)");
        EXPECT_TRUE(trace.pattern_closing) << where << " road " << static_cast<int>(trace.road);
        EXPECT_EQ(trace.pattern_closing_remembered, piece.kept) << where;
        check_position(session, *vocabulary, roads, where);
      }
    }
  }
}

// Keys beside validators that only observe them: an untriggered dependent schema and a negated
// schema may hold a closed key set (or a finite unevaluated scope) whose refusal refuses nothing,
// so the key takes the content road; once the dependent schema is triggered its key set narrows
// the key, and the exact walk serves it. `road` is expected on o200k; every mask, on both
// vocabularies, equals the exact walk's.
TEST(MaskShortcutShapes, KeysBesideValidatorsThatOnlyObserveTakeTheContentRoad) {
  struct Case {
    std::string schema;
    std::string_view prefix;
    MaskRoad road;
  };
  const std::string dependent_schemas =
      R"({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{"foo":{}},)"
      R"("dependentSchemas":{"foo":{"properties":{"bar":{}},"additionalProperties":false}}})";
  const std::string dependencies =
      R"({"$schema":"http://json-schema.org/draft-07/schema#","properties":{"foo":{}},)"
      R"("dependencies":{"foo":{"properties":{"bar":{}},"additionalProperties":false}}})";
  // A dependent schema that admits its own trigger, so that the trigger can be read.
  const std::string triggered =
      R"({"properties":{"foo":{}},"dependentSchemas":{"foo":{"properties":{"foo":{},"bar":{}},)"
      R"("additionalProperties":false}}})";
  const std::string negated_scope =
      R"({"$schema":"https://json-schema.org/draft/2020-12/schema","not":{"anyOf":[true,)"
      R"({"properties":{"foo":true}}],"unevaluatedProperties":false}})";
  const std::string negated_closed =
      R"({"not":{"properties":{"bar":{}},"additionalProperties":false}})";
  const Case cases[] = {
      {dependent_schemas, R"({")", MaskRoad::IncrementalString},
      {dependent_schemas, R"({"bar)", MaskRoad::IncrementalString},
      {dependent_schemas, R"({"bar":1,")", MaskRoad::IncrementalString},
      {dependencies, R"({")", MaskRoad::IncrementalString},
      {dependencies, R"({"bar)", MaskRoad::IncrementalString},
      {triggered, R"({")", MaskRoad::IncrementalString},
      // Triggered: the dependent schema's closed key set decides the key.
      {triggered, R"({"foo":1,")", MaskRoad::Exact},
      {triggered, R"({"foo":1,"b)", MaskRoad::Exact},
      {negated_scope, R"({")", MaskRoad::IncrementalString},
      {negated_scope, R"({"fo)", MaskRoad::IncrementalString},
      // The same scope unnegated narrows the key: its plain tokens by their first bytes.
      {R"({"anyOf":[true,{"properties":{"foo":true}}],"unevaluatedProperties":false})", R"({")",
       MaskRoad::LexicalFast},
      {negated_closed, R"({")", MaskRoad::IncrementalString},
      {negated_closed, R"({"ba)", MaskRoad::IncrementalString},
  };
  // The same shapes over the small closing vocabulary's names: each position, then random walks
  // that close keys, trigger the dependency and repeat names.
  const std::string small_schemas[] = {
      R"({"properties":{"a":{}},"dependentSchemas":{"a":{"properties":{"a":{},"b":{}},)"
      R"("additionalProperties":false}}})",
      R"({"$schema":"http://json-schema.org/draft-07/schema#","properties":{"a":{}},)"
      R"("dependencies":{"a":{"properties":{"b":{}},"additionalProperties":false}}})",
      R"({"dependentSchemas":{"ab":{"properties":{"ab":{},"a(":{}},"additionalProperties":false},)"
      R"("b":{"not":{"properties":{"x":{}},"additionalProperties":false}}}})",
      R"({"not":{"anyOf":[true,{"properties":{"a":true}}],"unevaluatedProperties":false}})",
      R"({"anyOf":[true,{"properties":{"a":true}}],"unevaluatedProperties":false})",
      R"({"not":{"properties":{"b":{}},"additionalProperties":false}})",
      R"({"properties":{"x":{"not":{"properties":{"a":{}},"additionalProperties":false}}}})",
  };
  const std::string_view small_prefixes[] = {
      R"({")",      R"({"b)",     R"({"b":1,")",  R"({"a":1,")",        R"({"a":1,"b)",
      R"({"x":{")", R"({"x":{"a)", R"({"ab":1,")", R"({"b":1,"ab":1,")",
  };
  auto small = test_support::small_vocabulary(closing_tokens());
  ASSERT_TRUE(small.has_value());
  RoadCounts small_roads;
  for (const std::string& schema : small_schemas) {
    const auto plan = default_plan(schema);
    ASSERT_NE(plan, nullptr) << schema;
    for (const std::string_view prefix : small_prefixes) {
      auto session = mask_test::session_of(plan);
      if (!mask_test::commit_text(session, prefix)) continue;  // no prefix of this schema's
      check_position(session, *small, small_roads, schema + " after " + std::string(prefix));
    }
    for (std::uint32_t seed = 1; seed <= 8; ++seed) {
      walk_random(plan, *small, closing_tokens(), seed, 16, small_roads, schema);
    }
  }
  print_roads(small_roads, "keys beside observers, small vocabulary");
  EXPECT_GT(small_roads.of(MaskRoad::IncrementalString), 0u);
  VQ_O200K_BOUND_OR_SKIP(v);
  for (const Case& c : cases) {
    const auto plan = default_plan(c.schema, unshared_limits());
    ASSERT_NE(plan, nullptr) << c.schema;
    auto session = mask_test::session_of(plan);
    ASSERT_TRUE(mask_test::commit_text(session, c.prefix)) << c.prefix;
    auto out = mask_buffer(*v);
    MaskTrace trace;
    ASSERT_TRUE(
        detail::compute_structured_mask_traced(session, v->handle, v->trie.get(), out, &trace));
    const std::string where = c.schema + " after " + std::string(c.prefix);
    EXPECT_EQ(trace.road, c.road) << where;
    RoadCounts roads;
    check_position(session, *v, roads, where);
  }
}

// A key's names schema that admits every string (true, {}) is a nested state whose automaton
// keeps every token live: its bitset would filter nothing, so none is collected and the key takes
// the string body's road; a names pattern and a false pattern keep their bitsets, and so does a
// key automaton that refuses letters (digits only), which the incremental walk then serves. The
// union of types around an object without `type` refuses the invalid tokens as its object branch
// does. `road` and `filtered` are expected on o200k; every mask, on both vocabularies, equals the
// exact walk's, and random walks follow.
TEST(MaskShortcutShapes, BitsetsAreCollectedOnlyWhereSomeTokenDies) {
  struct Case {
    std::string_view schema;
    std::string_view prefix;
    MaskRoad road;
    bool filtered;
  };
  constexpr std::string_view kNamesTrue = R"({"propertyNames":true})";
  constexpr std::string_view kNamesTrue07 =
      R"({"$schema":"http://json-schema.org/draft-07/schema#","propertyNames":true})";
  constexpr std::string_view kNamesEmpty = R"({"propertyNames":{}})";
  constexpr std::string_view kNamesObject = R"({"type":"object","propertyNames":true})";
  constexpr std::string_view kNamesPattern = R"({"propertyNames":{"pattern":"^[a-z]+$"}})";
  constexpr std::string_view kFalsePattern = R"({"patternProperties":{"f.*":true,"b.*":false}})";
  constexpr std::string_view kNamesNested =
      R"({"properties":{"m":{"propertyNames":true},"p":{"propertyNames":{"pattern":"^a"}}}})";
  // Keys of digits only: their automaton refuses letters, and still gives the key one bitset.
  constexpr std::string_view kDigitKeys =
      R"({"type":"object","patternProperties":{"^\\p{digit}+$":true},)"
      R"("additionalProperties":false})";
  const Case cases[] = {
      {kNamesTrue, R"({")", MaskRoad::IncrementalString, false},
      {kNamesTrue, R"({"foo)", MaskRoad::IncrementalString, false},
      {kNamesTrue07, R"({"foo":1,")", MaskRoad::IncrementalString, false},
      {kNamesEmpty, R"({")", MaskRoad::IncrementalString, false},
      {kNamesObject, R"({"ab)", MaskRoad::IncrementalString, false},
      {kNamesNested, R"({"m":{")", MaskRoad::IncrementalString, false},
      {kNamesNested, R"({"m":{"x":1},"p":{")", MaskRoad::IncrementalPlain, true},
      {kNamesPattern, R"({")", MaskRoad::IncrementalPlain, true},
      {kNamesPattern, R"({"ab)", MaskRoad::IncrementalPlain, true},
      {kFalsePattern, R"({")", MaskRoad::IncrementalPlain, true},
      {kFalsePattern, R"({"foo)", MaskRoad::IncrementalPlain, true},
      {kDigitKeys, R"({")", MaskRoad::IncrementalPlain, true},
      {kDigitKeys, R"({"12)", MaskRoad::IncrementalPlain, true},
      {kDigitKeys, R"({"1":1,"2)", MaskRoad::IncrementalPlain, true},
  };
  auto small = test_support::small_vocabulary(pattern_key_tokens());
  ASSERT_TRUE(small.has_value());
  RoadCounts small_roads;
  for (const Case& c : cases) {
    const auto plan = default_plan(c.schema);
    ASSERT_NE(plan, nullptr) << c.schema;
    auto session = mask_test::session_of(plan);
    if (!commit_past_head(session, c.prefix)) continue;
    check_position(session, *small, small_roads,
                   std::string(c.schema) + " after " + std::string(c.prefix) + " (small)");
  }
  for (const std::string_view schema :
       {kNamesTrue, kNamesEmpty, kNamesPattern, kFalsePattern, kNamesNested, kDigitKeys}) {
    const auto plan = default_plan(schema);
    ASSERT_NE(plan, nullptr) << schema;
    for (std::uint32_t seed = 1; seed <= 8; ++seed) {
      walk_random(plan, *small, pattern_key_tokens(), seed, 16, small_roads, schema);
    }
  }
  print_roads(small_roads, "names bitsets, small vocabulary");
  VQ_O200K_BOUND_OR_SKIP(v);
  RoadCounts roads;
  for (const Case& c : cases) {
    const auto plan = default_plan(c.schema);
    ASSERT_NE(plan, nullptr) << c.schema;
    const std::string where = std::string(c.schema) + " after " + std::string(c.prefix);
    // Twice, each from a new session: the second finds the first's verdict or bitset in the
    // plan's store, and gives the same mask by the same road.
    for (int round = 0; round < 2; ++round) {
      auto session = mask_test::session_of(plan);
      ASSERT_TRUE(commit_past_head(session, c.prefix)) << where;
      auto out = mask_buffer(*v);
      MaskTrace trace;
      ASSERT_TRUE(
          detail::compute_structured_mask_traced(session, v->handle, v->trie.get(), out, &trace));
      EXPECT_EQ(trace.road, c.road) << where;
      EXPECT_EQ(trace.filtered, c.filtered) << where;
      const auto reference = check_position(session, *v, roads, where);
      EXPECT_TRUE(out == reference) << where;
    }
  }
#ifndef __SANITIZE_ADDRESS__
  const auto texts = test_support::token_texts_of(*v->trie, v->handle.canonical->mask_width());
  for (const std::string_view schema : {kNamesTrue, kNamesNested}) {
    const auto plan = default_plan(schema);
    ASSERT_NE(plan, nullptr) << schema;
    walk_random(plan, *v, texts, 5, 6, roads, schema);
  }
#endif
  print_roads(roads, "names bitsets, o200k");
}

// The bitset of the tokens an automaton keeps live is collected by the index's joint walk where
// the budget left covers every edge of the plain trie (its charge), else by the edge-counting walk
// as before: the same tokens either way, and a budget that only the counting walk fits never
// sees more charged than it allows.
TEST(MaskShortcutChecks, LiveTokenBitsetsAgreeWhicheverWalkCollectsThem) {
  VQ_O200K_BOUND_OR_SKIP(v);
  auto small = test_support::small_vocabulary(pattern_key_tokens());
  ASSERT_TRUE(small.has_value());
  struct Automaton {
    std::string_view schema;
    std::string_view prefix;
  };
  const Automaton automata[] = {
      {R"({"type":"string","pattern":"^[a-z]+$"})", "\""},
      {R"({"type":"string","pattern":"^[a-z]+$"})", "\"ab"},
      {R"({"type":"string","pattern":"b"})", "\"a"},
      {R"({"type":"string","pattern":"^\\p{Letter}cole$"})", "\"l"},
      {R"({"type":"string","pattern":"^[^b]*$"})", "\"a"},
      {R"({"type":"string","pattern":"^[^x]*(x[^b]*)?$"})", "\""},
  };
  std::uint64_t rows = 0;
  for (const BoundVocabulary* vocabulary : {static_cast<const BoundVocabulary*>(&*small), v}) {
    const auto catalogue = get_or_build_structured_token_catalogue(vocabulary->handle);
    ASSERT_NE(catalogue, nullptr);
    const ByteTrie& plain = catalogue->plain_trie;
    for (const Automaton& a : automata) {
      ++rows;
      const std::string where = std::string(a.schema) + " after " + std::string(a.prefix) +
                                (vocabulary == v ? " (o200k)" : " (small)");
      RegularAt at = regular_inside(a.schema, a.prefix);
      ASSERT_NE(at.dfa, nullptr) << where;
      const std::uint64_t words = (vocabulary->handle.canonical->mask_width() + 63) / 64;
      std::vector<std::uint64_t> counted(static_cast<std::size_t>(words), 0);
      std::uint64_t counted_work = 0;
      ASSERT_TRUE(collect_live_tokens(*at.dfa, at.state, plain, counted, counted_work,
                                      50'000'000, 1 << 20))
          << where;
      const Frame::Variant& top = at.session.root->frames.back().value;
      const std::uint32_t node = std::holds_alternative<Frame::Regular>(top)
                                     ? std::get<Frame::Regular>(top).node
                                     : std::get<Frame::String>(top).node;
      const MaskMemoKey key{vocabulary->handle.fingerprint, node, at.state, 0, 0};
      // The automaton's classes of equivalent states are found (and charged) once in the
      // process: found here on a plan of its own, so that what is measured below holds none.
      {
        const RegularAt warm = regular_inside(a.schema, a.prefix);
        ASSERT_NE(warm.dfa, nullptr) << where;
        std::uint64_t spent = 0;
        (void)detail::automaton_verdict_key(warm.session, MaskMemoKey{}, warm.session.root->limits,
                                            *warm.dfa, 0, spent);
      }
      // The first bitset of a plan's automaton also finds the automaton's digest (for the
      // process-wide store): a unit per state and per edge, once per plan and automaton.
      std::uint64_t digest_units = at.dfa->state_count() <= detail::kAutomatonDigestStates
                                       ? at.dfa->state_count() + at.dfa->edge_count()
                                       : 0;
      // A budget for every edge, and one for just the edges the counting walk examines.
      for (const std::uint64_t budget : {std::uint64_t{50'000'000}, counted_work}) {
        auto session = mask_test::session_of(at.plan);
        ASSERT_TRUE(mask_test::commit_text(session, a.prefix)) << where;
        StructuredLimits limits = session.root->limits;
        limits.mask_work = budget;
        // Limits of each row's own, so that every row collects its bitset: a state that keeps
        // every byte string live as an earlier row's state does would take that row's bitset.
        limits.mask_scratch_bytes -= rows;
        std::uint64_t work = 0;
        const auto bits = live_token_bitset(session, vocabulary->handle, *catalogue, limits, key,
                                            *at.dfa, false, work);
        ASSERT_NE(bits, nullptr) << where << " budget " << budget;
        EXPECT_EQ(*bits, counted) << where << " budget " << budget;
        EXPECT_LE(work - digest_units, budget) << where;
        // Where the process holds the vocabulary's byte table (a bind made it) and the state's
        // plain tokens die by their bytes alone, the table answers: the judgment and a pass per
        // byte set. A judgment that does not settle is charged before the walk.
        std::uint64_t judged = 0;
        std::optional<std::array<std::uint64_t, 2>> dead;
        if (find_plain_byte_ids(*catalogue, words) != nullptr) {
          dead = plain_dead_bytes(*at.dfa, at.state, budget, judged);
        }
        const std::uint64_t by_table =
            dead ? judged + words * static_cast<std::uint64_t>(std::popcount((*dead)[0]) +
                                                               std::popcount((*dead)[1]) + 1)
                 : 0;
        EXPECT_EQ(work - digest_units,
                  dead && by_table <= budget
                      ? by_table
                      : judged + (budget < plain.edge_count() ? counted_work : plain.edge_count()))
            << where;
        digest_units = 0;
      }
    }
  }
}

// A state that keeps every byte string live exactly as a state collected earlier (in another plan
// of the same automaton) takes that state's bitset, the very same one, and charges no walk of the
// trie; a state that differs in what stays live somewhere collects its own. Either way the bitset
// is the tokens the automaton keeps live from the state.
TEST(MaskShortcutChecks, StatesThatKeepTheSameStringsLiveShareOneBitset) {
  VQ_O200K_BOUND_OR_SKIP(v);
  auto small = test_support::small_vocabulary(pattern_key_tokens());
  ASSERT_TRUE(small.has_value());
  struct Row {
    std::string_view schema;
    std::string_view first;
    std::string_view second;
    bool shared;
  };
  const Row rows[] = {
      // Accepting after a letter, not before: the same strings stay live.
      {R"({"type":"string","pattern":"^[a-z]+$"})", "\"", "\"ab", true},
      {R"({"type":"string","pattern":"^\\p{Letter}+$"})", "\"", "\"\xc3\xa9", true},
      {R"({"type":"string","pattern":"^(ab)+$"})", "\"", "\"ab", true},
      {R"({"type":"string","pattern":"^[a-z]+x$"})", "\"", "\"a", true},
      // A first letter fixed, a count of letters, a letter class that narrows: other strings.
      {R"({"type":"string","pattern":"^a[a-z]*$"})", "\"", "\"a", false},
      {R"({"type":"string","pattern":"^[a-z]{2}$"})", "\"", "\"a", false},
      {R"({"type":"string","pattern":"^[a-z]+(b[0-9]*)?$"})", "\"ab", "\"a", false},
  };
  std::uint64_t row_number = 0;
  for (const BoundVocabulary* vocabulary : {static_cast<const BoundVocabulary*>(&*small), v}) {
    const auto catalogue = get_or_build_structured_token_catalogue(vocabulary->handle);
    ASSERT_NE(catalogue, nullptr);
    const std::uint64_t words = (vocabulary->handle.canonical->mask_width() + 63) / 64;
    for (const Row& row : rows) {
      ++row_number;
      const std::string where = std::string(row.schema) + " after " + std::string(row.first) +
                                " then " + std::string(row.second) +
                                (vocabulary == v ? " (o200k)" : " (small)");
      std::shared_ptr<const std::vector<std::uint64_t>> first;
      for (const std::string_view prefix : {row.first, row.second}) {
        RegularAt at = regular_inside(row.schema, prefix);
        ASSERT_NE(at.dfa, nullptr) << where;
        const Frame::String* string =
            std::get_if<Frame::String>(&at.session.root->frames.back().value);
        ASSERT_NE(string, nullptr) << where;
        StructuredLimits limits = at.session.root->limits;
        // Limits of this test's own, one set a row: no other row's or test's record is met.
        limits.mask_scratch_bytes -= 1000 + row_number;
        const MaskMemoKey key{vocabulary->handle.fingerprint, string->node, at.state, 0, 0};
        std::uint64_t work = 0;
        const auto bits = live_token_bitset(at.session, vocabulary->handle, *catalogue, limits, key,
                                            *at.dfa, false, work);
        ASSERT_NE(bits, nullptr) << where << " at " << prefix;
        std::vector<std::uint64_t> counted(static_cast<std::size_t>(words), 0);
        std::uint64_t counted_work = 0;
        ASSERT_TRUE(collect_live_tokens(*at.dfa, at.state, catalogue->plain_trie, counted,
                                        counted_work, 50'000'000, 1 << 20))
            << where;
        EXPECT_EQ(*bits, counted) << where << " at " << prefix;
        if (prefix == row.first) {
          first = bits;
          continue;
        }
        EXPECT_EQ(bits == first, row.shared) << where;
        // Shared, o200k's bitset costs the comparison of the two states (and the digest of the
        // automaton for the new plan), far below the walk of its plain trie.
        const std::uint64_t digest_units = at.dfa->state_count() + at.dfa->edge_count();
        if (row.shared && vocabulary == v) {
          EXPECT_LT(work, digest_units + catalogue->plain_trie.edge_count() / 100) << where;
        }
      }
    }
  }
}

// Tokens whose bytes decide an automaton's byte sets: ASCII letters and signs alone and mixed,
// characters of two, three and four bytes, cut characters, escapes and quotes.
const std::vector<std::string>& byte_set_tokens() {
  static const std::vector<std::string> tokens = {
      "a",
      "b",
      "c",
      "ab",
      "ba",
      "abc",
      "bcd",
      "x",
      "xy",
      "yx",
      "foo",
      "bar",
      "fob",
      " ",
      " b",
      "~",
      "\x7f",
      "\x7f"
      "b",
      ":",
      "-",
      "0",
      "\xc3\xa9",
      "\xc3\xa9"
      "b",
      "b\xc3\xa9",
      "\xe2\x82\xac",
      "\xe2\x82\xac"
      "x",
      "\xf0\x9f\x90\xb2",
      "\xc3",
      "\xa9",
      "\\n",
      "\\u0062",
      "\"",
      "b\"",
      "\",",
      "\":",
      "\"}",
      "{",
      "}",
      ",",
      "1",
      "\x01",
  };
  return tokens;
}

// An automaton state whose plain tokens die exactly by holding one of a set of ASCII bytes
// (the same set at every place plain bytes reach, and nothing else dying) takes its live plain
// tokens from the byte table; every other state is left to the trie walk. For every state of
// each pattern's automaton, on a small vocabulary and (a few states) on o200k: a settled state's
// tokens from the table equal the trie walk's; the rows name how many states must settle, so a
// judgment that settles too little or too much fails. Cut budgets answer nothing within them.
TEST(MaskShortcutChecks, PlainTokensByTheirBytesAgreeWithTheTrieWalk) {
  VQ_O200K_BOUND_OR_SKIP(v);
  auto small = test_support::small_vocabulary(byte_set_tokens());
  ASSERT_TRUE(small.has_value());
  struct Row {
    std::string_view schema;
    bool some_settle;  // at least one state of the automaton settles
    bool all_settle;   // every state ASCII characters reach from the start settles
  };
  const Row rows[] = {
      {R"({"type":"string","pattern":"^[^b]*$"})", true, true},
      {R"({"type":"string","pattern":"^[^bx~]*$"})", true, true},
      {R"({"type":"string","pattern":"^[^\u007f]*$"})", true, true},
      // Before and after an "f": both refuse a "b", so both settle.
      {R"({"type":"string","pattern":"^[^b]*(f[^b]*)?$"})", true, true},
      // After an "x" a "b" dies but not before: a byte dead at one place and live at another.
      {R"({"type":"string","pattern":"^[^x]*(x[^b]*)?$"})", true, false},
      // A non-ASCII character dies: left to the walk.
      {R"({"type":"string","pattern":"^[^\u00e9]*$"})", false, false},
      // Letters only: the lead bytes die.
      {R"({"type":"string","pattern":"^[a-z]*$"})", false, false},
      // Nothing a plain token holds dies: the empty set, every plain token live.
      {R"({"type":"string","pattern":"^[^\\n]*$"})", true, true},
      // U+2028 ends a line: a three-byte character dies inside, left to the walk.
      {R"({"type":"string","pattern":"^.*$"})", false, false},
      // Every byte but "a" dies at the start, every byte after it.
      {R"({"type":"string","pattern":"^a$"})", false, false},
  };
  for (const BoundVocabulary* vocabulary : {static_cast<const BoundVocabulary*>(&*small), v}) {
    const auto catalogue = get_or_build_structured_token_catalogue(vocabulary->handle);
    ASSERT_NE(catalogue, nullptr);
    const std::uint64_t width = vocabulary->handle.canonical->mask_width();
    const std::uint64_t words = (width + 63) / 64;
    const auto table = build_plain_byte_ids(*catalogue, width);
    ASSERT_NE(table, nullptr);
    // The table against the tokens' own bytes.
    const auto texts = test_support::token_texts_of(*vocabulary->trie, width);
    for (std::uint32_t id = 0; id < texts.size(); ++id) {
      const bool plain = (catalogue->plain_ids[id / 64] >> (id % 64) & 1) != 0;
      for (std::uint32_t b = kPlainByteFirst; b < 0x80; ++b) {
        const bool held = plain && texts[id].find(static_cast<char>(b)) != std::string::npos;
        ASSERT_EQ((table->of(b)[id / 64] >> (id % 64) & 1) != 0, held)
            << "token " << id << " byte " << b;
      }
    }
    const bool o200k = vocabulary == v;
    for (const Row& row : rows) {
      const RegularAt at = regular_inside(row.schema, "\"");
      ASSERT_NE(at.dfa, nullptr) << row.schema;
      std::uint32_t settled = 0;
      // The states ASCII characters reach from the start: all at a character boundary.
      std::set<std::uint32_t> ascii_reached{at.state};
      for (std::vector<std::uint32_t> todo{at.state}; !todo.empty();) {
        const std::uint32_t from = todo.back();
        todo.pop_back();
        for (std::uint32_t b = kPlainByteFirst; b < 0x80; ++b) {
          const auto to = at.dfa->step(from, static_cast<std::uint8_t>(b));
          if (to && b != '"' && b != '\\' && ascii_reached.insert(*to).second) todo.push_back(*to);
        }
      }
      std::uint32_t ascii_settled = 0;
      // On o200k, each trie walk is costly: the start state and a few others.
      const std::uint32_t last =
          o200k ? std::min<std::uint32_t>(4, static_cast<std::uint32_t>(at.dfa->state_count()))
                : static_cast<std::uint32_t>(at.dfa->state_count());
      for (std::uint32_t state = 1; state < last; ++state) {
        const std::string where = std::string(row.schema) + " state " + std::to_string(state) +
                                  (o200k ? " (o200k)" : " (small)");
        std::uint64_t work = 0;
        const auto dead = plain_dead_bytes(*at.dfa, state, 50'000'000, work);
        EXPECT_LE(work, kPlainDeadByteWork) << where;
        if (!dead) continue;
        ++settled;
        ascii_settled += ascii_reached.contains(state) ? 1 : 0;
        std::vector<std::uint64_t> walked(static_cast<std::size_t>(words), 0);
        std::uint64_t walk_work = 0;
        ASSERT_TRUE(collect_live_tokens(*at.dfa, state, catalogue->plain_trie, walked, walk_work,
                                        50'000'000, 1 << 20))
            << where;
        std::vector<std::uint64_t> by_bytes(static_cast<std::size_t>(words), 0);
        std::uint64_t fill_work = 0;
        ASSERT_TRUE(
            or_plain_tokens_without(*table, catalogue->plain_ids, *dead, by_bytes, fill_work))
            << where;
        EXPECT_EQ(by_bytes, walked) << where;
        EXPECT_EQ(fill_work, words * static_cast<std::uint64_t>(std::popcount((*dead)[0]) +
                                                                std::popcount((*dead)[1]) + 1))
            << where;
        // A budget below what the judgment spent answers nothing and spends within it.
        std::uint64_t cut = 0;
        EXPECT_FALSE(plain_dead_bytes(*at.dfa, state, work - 1, cut).has_value()) << where;
        EXPECT_LE(cut, work - 1) << where;
      }
      EXPECT_EQ(settled > 0, row.some_settle) << row.schema << (o200k ? " (o200k)" : "");
      if (!o200k) {
        EXPECT_EQ(ascii_settled == ascii_reached.size(), row.all_settle) << row.schema;
      }
    }
  }
  // Made once per vocabulary: found for the width it was made with, not for another.
  const auto catalogue = get_or_build_structured_token_catalogue(small->handle);
  ASSERT_NE(catalogue, nullptr);
  const std::uint64_t words = (small->handle.canonical->mask_width() + 63) / 64;
  prepare_plain_byte_ids(*catalogue, small->handle.canonical->mask_width());
  const auto kept = find_plain_byte_ids(*catalogue, words);
  ASSERT_NE(kept, nullptr);
  prepare_plain_byte_ids(*catalogue, small->handle.canonical->mask_width());
  EXPECT_EQ(find_plain_byte_ids(*catalogue, words), kept);
  EXPECT_EQ(find_plain_byte_ids(*catalogue, words + 1), nullptr);
  const auto estimate = plain_byte_ids_estimate(*catalogue, small->handle.canonical->mask_width());
  ASSERT_TRUE(estimate.has_value());
  EXPECT_GE(*estimate, 8 * kPlainByteCount * words);
  EXPECT_LE(*estimate, kCatalogueByteLimit);
}

// Keys and strings whose automaton refuses a few ASCII bytes, with the vocabulary's byte table
// made as a bind makes it: on o200k the open key of a map refusing keys with a "b" is served
// from the table (far below a walk over the plain trie), and every mask on both vocabularies,
// at listed positions and along random walks, equals the exact walk's.
TEST(MaskShortcutShapes, KeysAndStringsRefusingBytesTakeTheByteTableExactly) {
  VQ_O200K_BOUND_OR_SKIP(v);
  auto small = test_support::small_vocabulary(byte_set_tokens());
  ASSERT_TRUE(small.has_value());
  for (const BoundVocabulary* vocabulary : {static_cast<const BoundVocabulary*>(&*small), v}) {
    prepare_value_start_splits(vocabulary->handle, *vocabulary->trie);
    const auto catalogue = get_or_build_structured_token_catalogue(vocabulary->handle);
    ASSERT_NE(catalogue, nullptr);
    ASSERT_NE(
        find_plain_byte_ids(*catalogue, (vocabulary->handle.canonical->mask_width() + 63) / 64),
        nullptr);
  }
  struct Case {
    std::string_view schema;
    std::string_view prefix;
    bool o200k = false;  // also on o200k (a few rows: each exact walk of it is costly)
  };
  constexpr std::string_view kNoB = R"({"patternProperties":{"f.*":true,"b.*":false}})";
  constexpr std::string_view kNoBObject =
      R"({"type":"object","patternProperties":{"x":true,"[b~]":false}})";
  constexpr std::string_view kNames = R"({"propertyNames":{"pattern":"^[^b]*$"}})";
  constexpr std::string_view kString = R"({"type":"string","pattern":"^[^bx]*$"})";
  constexpr std::string_view kAfterX = R"({"pattern":"^[^x]*(x[^b]*)?$"})";
  const Case cases[] = {
      {kNoB, R"({")", true},       {kNoB, R"({"foo)", true}, {kNoB, "{\"\xc3\xa9"},
      {kNoB, R"({"foo":1,"a)"},    {kNoBObject, R"({")"},    {kNoBObject, R"({"x)"},
      {kNames, R"({")", true},     {kNames, R"({"a":1,")"},  {kString, R"(")", true},
      {kString, "\"\xe2\x82\xac"}, {kAfterX, R"(")"},        {kAfterX, R"("ax)"},
  };
  const std::uint64_t plain_edges =
      get_or_build_structured_token_catalogue(v->handle)->plain_trie.edge_count();
  RoadCounts roads;
  for (const BoundVocabulary* vocabulary : {static_cast<const BoundVocabulary*>(&*small), v}) {
    for (const Case& c : cases) {
      if (vocabulary == v && !c.o200k) continue;
      const std::string where = std::string(c.schema) + " after " + std::string(c.prefix) +
                                (vocabulary == v ? " (o200k)" : " (small)");
      const auto plan = default_plan(c.schema);
      ASSERT_NE(plan, nullptr) << where;
      auto session = mask_test::session_of(plan);
      ASSERT_TRUE(commit_past_head(session, c.prefix)) << where;
      const MaskTrace trace = trace_at(session, *vocabulary);
      if (vocabulary == v && c.schema == kNoB && c.prefix == R"({")") {
        EXPECT_EQ(trace.road, MaskRoad::IncrementalPlain) << where;
        EXPECT_TRUE(trace.filtered) << where;
        EXPECT_LT(trace.work, plain_edges / 4) << where;
      }
      check_position(session, *vocabulary, roads, where);
    }
  }
  for (const std::string_view schema : {kNoB, kNoBObject, kNames, kString, kAfterX}) {
    const auto plan = default_plan(schema);
    ASSERT_NE(plan, nullptr) << schema;
    for (std::uint32_t seed = 1; seed <= 6; ++seed) {
      walk_random(plan, *small, byte_set_tokens(), seed, 16, roads, schema);
    }
  }
  print_roads(roads, "byte-refusing keys and strings");
}

// Tokens that close an escape or a `\u` and go on with content, for the escape road.
const std::vector<std::string>& escape_tokens() {
  static const std::vector<std::string> tokens = {
      "n",     "nx",     "u",      "u0",     "u00",   "u00e",   "u00e9", "u00e9z", "0",
      "00",    "0a",     "0az",    "e9",     "e9x",   "t",      "tab",   "\\",     "\"",
      "\",",   "\\n",    "x",      "/",      "/x",    "b",      "f",     "r",      "9z",
      "Dz",    "d83d",   "\\u",    "\\ud83d", "dc00", "dc00x",  "\xc3\xa9", "\xa9", "\xc3",
      " ",     "}",      ",",      "\"}",    "a",     "ab",     "{",     "[",      "]",
      ":",     "\":",    "0\"",    "9\",",   "\x01",  "z",
  };
  return tokens;
}

// The o200k half of a first-bytes table: at each case's prefix the road serves where the case
// says (`flag` of the trace), as the lexical road, and every mask equals the exact walk's.
template <class Case>
void check_first_bytes_on_o200k(std::span<const Case> cases, bool MaskTrace::*flag,
                                const char* label) {
  VQ_O200K_BOUND_OR_SKIP(v);
  RoadCounts roads;
  for (const Case& c : cases) {
    const auto plan = default_plan(c.schema);
    ASSERT_NE(plan, nullptr) << c.schema;
    auto session = mask_test::session_of(plan);
    ASSERT_TRUE(mask_test::commit_text(session, c.prefix)) << c.prefix;
    auto out = mask_buffer(*v);
    MaskTrace trace;
    ASSERT_TRUE(
        detail::compute_structured_mask_traced(session, v->handle, v->trie.get(), out, &trace));
    const std::string where = std::string(c.schema) + " after " + std::string(c.prefix);
    EXPECT_EQ(trace.*flag, c.served) << where;
    if (c.served) {
      EXPECT_EQ(trace.road, MaskRoad::LexicalFast) << where;
    }
    const auto reference = check_position(session, *v, roads, where);
    EXPECT_TRUE(out == reference) << where;
  }
  print_roads(roads, label);
}

// A string read inside an escape or a character: the plain tokens are judged by the bytes that
// close it (each stepped once) and the content after them, the others walked exactly. Where the
// content after the escape is not all taken (a pattern, a maximum, a literal to spell) the
// tokens below the closing bytes are stepped byte by byte. `served` is expected on o200k; every
// mask, on both vocabularies, equals the exact walk's.
TEST(MaskShortcutShapes, PlainTokensInsideAnEscapeAreJudgedByTheBytesThatCloseIt) {
  struct Case {
    std::string_view schema;
    std::string_view prefix;
    bool served;
  };
  constexpr std::string_view kAny = R"({"type":"string"})";
  constexpr std::string_view kPointer = R"({"format":"json-pointer"})";
  constexpr std::string_view kMember = R"({"type":"object","properties":{"a":{"type":"string"}}})";
  constexpr std::string_view kLetters = R"({"type":"string","pattern":"^[a-z\\n]*$"})";
  constexpr std::string_view kBounded = R"({"type":"string","maxLength":5})";
  constexpr std::string_view kUnique =
      R"({"type":"array","items":{"type":"string"},"uniqueItems":true})";
  constexpr std::string_view kUnion =
      R"({"anyOf":[{"type":"string","pattern":"^a"},{"type":"string","minLength":2}]})";
  constexpr std::string_view kOneChar = R"({"type":"string","pattern":"^\\S$"})";
  constexpr std::string_view kLiteral =
      R"({"type":"object","properties":{"foo":{"enum":["foo"]},"bar":{"enum":["bar"]}}})";
  // Escapes whose digits the pattern or the maximum refuses part of the way: no code point of a
  // block, only digits (the first completion of most prefixes dead, a later one live), only one
  // supplementary character (through a high surrogate), one character at most.
  constexpr std::string_view kGaps =
      R"({"type":"string","pattern":"^[^\u0100-\u01ff\u3000-\u30ff]*$"})";
  constexpr std::string_view kDigits = R"({"type":"string","pattern":"^[0-9]+$"})";
  constexpr std::string_view kEmoji = "{\"type\":\"string\",\"pattern\":\"^\xf0\x9f\x98\x80$\"}";
  constexpr std::string_view kOne = R"({"type":"string","maxLength":1})";
  const Case cases[] = {
      {kAny, R"("\)", true},
      {kAny, R"("ab\u)", true},
      {kAny, R"("\u0)", true},
      {kAny, R"("\u00)", true},
      {kAny, R"("\u000)", true},
      {kAny, R"("\ud83d\)", true},
      {kPointer, R"("/foo\u000)", true},
      {kPointer, R"("/foo\)", true},
      {kMember, R"({"a":"\)", true},
      {kMember, R"({"a":"x\u00)", true},
      {kLetters, R"("\)", true},
      {kBounded, R"("ab\)", true},
      {kBounded, R"("abc\u00)", true},
      {kUnique, R"(["a","\)", true},
      {kUnion, R"("a\)", true},
      {kOneChar, R"("\)", true},
      {kOneChar, R"("\u)", true},
      {kOneChar, R"("\u000)", true},
      // A literal's first letter reads as an escape's: stepped as one.
      {kLiteral, R"({"foo":")", true},
      {kGaps, R"("\u)", true},
      {kGaps, R"("\u0)", true},
      {kGaps, R"("ab\u3)", true},
      {kDigits, R"("\u)", true},
      {kDigits, R"("\u00)", true},
      {kDigits, R"("1\)", true},
      {kEmoji, R"("\u)", true},
      {kEmoji, R"("\ud83d\u)", true},
      {kEmoji, R"("\ud83d\ude0)", true},
      {kOne, R"("\u)", true},
      {kOne, R"("\ud83d\u)", true},
  };
  auto small = test_support::small_vocabulary(escape_tokens());
  ASSERT_TRUE(small.has_value());
  RoadCounts small_roads;
  for (const Case& c : cases) {
    const auto plan = default_plan(c.schema);
    ASSERT_NE(plan, nullptr) << c.schema;
    auto session = mask_test::session_of(plan);
    ASSERT_TRUE(mask_test::commit_text(session, c.prefix)) << c.schema << " " << c.prefix;
    check_position(session, *small, small_roads,
                   std::string(c.schema) + " after " + std::string(c.prefix) + " (small)");
  }
  for (const std::string_view schema :
       {kAny, kMember, kLetters, kUnion, kBounded, kOneChar, kGaps, kDigits, kEmoji, kOne}) {
    const auto plan = default_plan(schema);
    ASSERT_NE(plan, nullptr) << schema;
    for (std::uint32_t seed = 1; seed <= 8; ++seed) {
      walk_random(plan, *small, escape_tokens(), seed, 16, small_roads, schema);
    }
  }
  print_roads(small_roads, "escapes, small vocabulary");
  check_first_bytes_on_o200k(std::span<const Case>(cases), &MaskTrace::escape_first_bytes,
                             "escapes, o200k");
}

// Tokens of keys, names and what may follow a key's quote, for the first-bytes road.
const std::vector<std::string>& scoped_key_tokens() {
  static const std::vector<std::string> tokens = {
      "f",    "fo", "foo", "foo\"", "foo\":", "b",     "ba",    "bar",   "bar\":", "baz",
      "x",    "xy", "q",   "o",     "oo",     "\"",    "\":",   "\":\"", ":",      "\"foo",
      "{\"",  "{",  "}",   ",",     ",\"",    "1",     "\"x\"", "\\u",   "\\",     "\xc3\xa9",
      "\xc3", " ",  "\"}", "a",     "ar",     "\",\"", "null",  "true",  "foo2",   "foo2\":",
  };
  return tokens;
}

// A key read under a scope of unevaluated names that are finitely many and without patterns
// (beside a combinator's, a conditional's or a dependency's names): the plain tokens are judged
// by their first byte, stepped once, and the tokens below it by the incremental walk or stepped
// byte by byte; the others walked exactly. `served` is expected on o200k; every mask, on both
// vocabularies, equals the exact walk's.
TEST(MaskShortcutShapes, KeysUnderAScopeOfUnevaluatedNamesAreJudgedByTheirFirstBytes) {
  struct Case {
    std::string_view schema;
    std::string_view prefix;
    bool served;
  };
  constexpr std::string_view kAnyOf =
      R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object",)"
      R"("properties":{"foo":{"type":"string"}},"anyOf":[{"properties":{"bar":{"const":"bar"}},)"
      R"("required":["bar"]},{"properties":{"baz":{"const":"baz"}},"required":["baz"]}],)"
      R"("unevaluatedProperties":false})";
  constexpr std::string_view kDependent =
      R"({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{"foo2":{}},)"
      R"("dependentSchemas":{"foo":{},"foo2":{"properties":{"bar":{}}}},)"
      R"("unevaluatedProperties":false})";
  constexpr std::string_view kRecursive =
      R"({"$schema":"https://json-schema.org/draft/2019-09/schema","type":"object",)"
      R"("properties":{"x":{"$ref":"#"}},"unevaluatedProperties":false})";
  constexpr std::string_view kPattern =
      R"({"$schema":"https://json-schema.org/draft/2020-12/schema",)"
      R"("patternProperties":{"^foo":{"type":"string"}},"unevaluatedProperties":false})";
  const Case cases[] = {
      {kAnyOf, R"({")", true},
      {kAnyOf, R"({"fo)", true},
      {kAnyOf, R"({"foo":"x",")", true},
      {kAnyOf, R"({"foo":"x","ba)", true},
      {kDependent, R"({")", true},
      {kDependent, R"({"foo2":1,")", true},
      {kRecursive, R"({"x":{")", true},
      // Names that a pattern may take go on endlessly: left to the exact walk.
      {kPattern, R"({")", false},
  };
  auto small = test_support::small_vocabulary(scoped_key_tokens());
  ASSERT_TRUE(small.has_value());
  RoadCounts small_roads;
  for (const Case& c : cases) {
    const auto plan = default_plan(c.schema);
    ASSERT_NE(plan, nullptr) << c.schema;
    auto session = mask_test::session_of(plan);
    ASSERT_TRUE(mask_test::commit_text(session, c.prefix)) << c.schema << " " << c.prefix;
    check_position(session, *small, small_roads,
                   std::string(c.schema) + " after " + std::string(c.prefix) + " (small)");
  }
  for (const std::string_view schema : {kAnyOf, kDependent, kRecursive}) {
    const auto plan = default_plan(schema);
    ASSERT_NE(plan, nullptr) << schema;
    for (std::uint32_t seed = 1; seed <= 8; ++seed) {
      walk_random(plan, *small, scoped_key_tokens(), seed, 12, small_roads, schema);
    }
  }
  print_roads(small_roads, "scoped keys, small vocabulary");
  check_first_bytes_on_o200k(std::span<const Case>(cases), &MaskTrace::key_first_bytes,
                             "scoped keys, o200k");
}

namespace {

// Tokens that open a string after optional whitespace, with rests of every class (plain short
// and long, escaped, cut inside a character, closing, invalid), and the structural and scalar
// tokens a value may begin with.
const std::vector<std::string>& quoted_tokens() {
  static const std::vector<std::string> tokens = {
      "\"",          "\"a",        "\"ab",         "\"abc",       "\"hello",
      "\"x y",       "\"\xc3\xa9", "\"abcdefgh",   "\"\\n",       "\"\\u00e9",
      "\"\\u00",     "\"\xc3",     "\"\\n\\n\\n\\n\\n", "\"abcdefghijklmnop", "\"\"",
      "\"a\"",       "\"a\",",     "\"a\"}",       "\"a\":",      "\"\x01",
      " \"",         " \"a",       " \"ab",        " \"foo",      " \"bar baz",
      " \"\\t",      " \"\xc3\xa9x", " \"abcdefghij", " \"\",",    "\n\"",
      "{",           "}",          "[",            "]",           ",",
      ":",           " ",          "  ",           "\n",          "1",
      "12",          "-",          "0",            "true",        "null",
      "a",           "ab",         "é",            "\\n",         "\",",
      "\"}",         "\":",        "\",\"",        "a\"",         "[\"",
      "[\"a",        "[\"ab",       "[\"abc",       "[\"hello",    "[\"x y",
      "[\"\\n",       "[\"\xc3\xa9",  "[\"abcdefgh",  "[\"a\"",       "[\"a\",",
  };
  return tokens;
}

}  // namespace

// Where a value (or a key) may begin, the tokens that open a string are cut after their quote and,
// where every reader of the string takes any content (no pattern, no names to spell, no builder
// the walk cannot model) with room for the longest rest, taken as one class: all of them, or under
// a maxLength the escaped ones and the plain ones whose characters fit. A table of schemas and
// value starts (the document's, after `:`, `[`, `,` and whitespace; under combinators, negation,
// conditionals, contains, uniqueItems and unevaluated scopes; strings bounded, patterned,
// formatted or enumerated) on the small vocabulary and o200k, each with the road it must take
// there and the count of prefixes settled; every mask equals the exact walk's, there and along
// random walks.
TEST(MaskShortcutShapes, StringTokensAtValueStartsAreSettledAfterTheirQuote) {
  struct Case {
    std::string_view schema;
    std::string_view prefix;
    bool settled;  // on the small vocabulary: some prefix settled (the quoted-prefix road)
    bool small_only = false;  // settled by a prefix o200k holds too few tokens of (`["`)
  };
  constexpr std::string_view kOneOfRef =
      R"({"$schema":"https://json-schema.org/draft/2019-09/schema","$defs":{"one":{"oneOf":[)"
      R"({"$ref":"#/$defs/two"},{"required":["b"],"properties":{"b":true}},)"
      R"({"required":["xx"],"patternProperties":{"x":true}},)"
      R"({"required":["all"],"unevaluatedProperties":true}]},"two":{"oneOf":[)"
      R"({"required":["c"],"properties":{"c":true}},{"required":["d"],"properties":{"d":true}}]}},)"
      R"("oneOf":[{"$ref":"#/$defs/one"},{"required":["a"],"properties":{"a":true}}],)"
      R"("unevaluatedProperties":false})";
  const Case cases[] = {
      {"true", "", true},
      {"true", " ", true},
      {"true", "[", true},
      {"true", "[1,", true},
      {"true", R"({"a":)", true},
      {"true", R"({"a": )", true},
      {R"({"type":"string"})", "", true},
      // Bounds: room for every escaped rest (10 bytes) and a choice of plain rests by their
      // characters; too little room for the escaped ones (walked, the plain rests chosen as
      // before); the union's widest and the conjunction's tightest bound.
      {R"({"type":"string","maxLength":12})", "", true},
      {R"({"type":"string","maxLength":40})", "", true},
      {R"({"type":"string","maxLength":4})", "", true},
      {R"({"type":"string","maxLength":1})", " ", true},
      {R"({"type":"string","maxLength":0})", "", true},
      {R"({"additionalProperties":{"type":"string","maxLength":2}})", R"({"k":)", true},
      {R"({"anyOf":[{"type":"string","maxLength":12},{"type":"string","maxLength":40}]})", "",
       true},
      // A short bound is read as a regular value that counts characters: the longer rests kill
      // it, and the rests are walked.
      {R"({"anyOf":[{"type":"string","maxLength":3},{"type":"string","maxLength":12}]})", "",
       false},
      {R"({"allOf":[{"type":"string","maxLength":30},{"maxLength":5}]})", "", true},
      // Readers that narrow the content: an enum, a const. A pattern read alone settles its
      // prefixes by the rests its automaton keeps live. A format is an annotation here and
      // narrows nothing.
      {R"({"type":"string","pattern":"^a"})", "", true},
      {R"({"enum":["a","ab","x y"]})", "", false},
      {R"({"const":"hello"})", "", false},
      {R"({"type":"string","format":"date"})", "", true},
      // Combinators and side validators.
      {R"({"oneOf":[{"type":"string"},{"type":"number"}]})", "", true},
      {R"({"anyOf":[{"type":"string"},{"type":"object"}]})", "", true},
      {R"({"not":{"type":"string","maxLength":2}})", "", true},
      {R"({"if":{"type":"string"},"then":{"maxLength":20},"else":{"type":"number"}})", "", true},
      {R"({"contains":{"type":"string","maxLength":5}})", "[", true},
      {R"({"contains":{"minimum":5}})", "[3,4,", true},
      {R"({"uniqueItems":true})", "[", true},
      {R"({"uniqueItems":true})", R"([{},[1],true,null,)", true},
      {R"({"items":{"type":"string"},"uniqueItems":true})", R"(["a",)", true},
      {R"({"additionalProperties":{"type":"string"}})", R"({"k":)", true},
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{"foo":true},)"
       R"("unevaluatedProperties":{"type":"string","maxLength":12}})",
       R"({"bar":)", true},
      {kOneOfRef, R"({"all":1,"foo":)", true},
      {kOneOfRef, R"({"d":)", true},
      // Key starts: an open object's key takes any content; a closed one spells names.
      {R"({"type":"object"})", "{", true},
      {R"({"type":"object"})", R"({"a":1,)", true},
      {R"({"properties":{"name":{}},"additionalProperties":false})", "{", false},
      // An array of strings: `"` is refused at the start, `["` settles, with a pattern on the
      // items too.
      {R"({"type":"array","items":{"type":"string"}})", "", true, true},
      {R"({"type":"array","items":{"type":"string","pattern":"^a"}})", "", true, true},
      // Inside a string a quote closes it: no prefix settles.
      {R"({"type":"string"})", R"("ab)", false},
      // No value may begin after a whole one.
      {R"({"type":"array"})", "[1", false},
  };
  VQ_O200K_BOUND_OR_SKIP(v);
  auto small = test_support::small_vocabulary(quoted_tokens());
  ASSERT_TRUE(small.has_value());
  RoadCounts roads;
  for (const BoundVocabulary* vocabulary : {static_cast<const BoundVocabulary*>(&*small), v}) {
    for (const Case& c : cases) {
      const auto plan = default_plan(c.schema, unshared_limits());
      ASSERT_NE(plan, nullptr) << c.schema;
      auto session = mask_test::session_of(plan);
      ASSERT_TRUE(c.prefix.empty() || mask_test::commit_text(session, c.prefix))
          << c.schema << " " << c.prefix;
      auto out = mask_buffer(*vocabulary);
      MaskTrace trace;
      ASSERT_TRUE(detail::compute_structured_mask_traced(session, vocabulary->handle,
                                                         vocabulary->trie.get(), out, &trace));
      const bool small_one = vocabulary != v;
      const std::string where = std::string(c.schema) + " after [" + std::string(c.prefix) +
                                (small_one ? "] (small)" : "] (o200k)");
      // A prefix or number start settled, the road serves; none settled, it declines, but at
      // the document's start, where it still settles the tokens led by whitespace.
      const bool prefixes_settled = trace.quoted_prefixes + trace.number_starts > 0;
      if (prefixes_settled || !c.prefix.empty()) {
        EXPECT_EQ(trace.road == MaskRoad::QuotedPrefix, prefixes_settled) << where;
      }
      // o200k has prefixes of its own; where the small vocabulary settles `"` or ` "`, so does
      // o200k.
      if (small_one || (c.settled && !c.small_only)) {
        EXPECT_EQ(prefixes_settled, c.settled) << where << " road " << static_cast<int>(trace.road);
      }
      const auto mask = check_position(session, *vocabulary, roads, where);
      EXPECT_EQ(mask, out) << where;
    }
  }
  print_roads(roads, "value starts");
  // Random walks through the same schemas on the small vocabulary.
  RoadCounts walks;
  for (const Case& c : cases) {
    const auto plan = default_plan(c.schema, unshared_limits());
    ASSERT_NE(plan, nullptr) << c.schema;
    for (std::uint32_t seed = 1; seed <= 4; ++seed) {
      walk_random(plan, *small, quoted_tokens(), seed, 10, walks, c.schema);
    }
  }
  print_roads(walks, "value starts, random walks");
  EXPECT_GT(walks.of(MaskRoad::QuotedPrefix), 0u);
  // Limits the rests would meet: too few document bytes, or too few string bytes for a string of
  // any value, for the longest rest after the quote; the rests are walked and meet them as their
  // commits would. With room for them, the same schema settles.
  struct Tight {
    std::uint64_t document_bytes;
    std::uint64_t string_bytes;
    std::string_view prefix;
    bool settled;
  };
  constexpr Tight kTight[] = {
      {8, 1'000'000, "", false},
      {64, 1'000'000, "", true},
      {14, 1'000'000, R"({"a":)", false},
      {64, 1'000'000, R"({"a":)", true},
      {64, 6, R"({"a":)", false},
  };
  for (const BoundVocabulary* vocabulary : {static_cast<const BoundVocabulary*>(&*small), v}) {
    for (const Tight& t : kTight) {
      StructuredLimits limits;
      limits.document_bytes = t.document_bytes;
      limits.string_bytes = t.string_bytes;
      const std::string_view schema =
          t.prefix.empty() ? R"({"type":"string"})" : R"({"additionalProperties":true})";
      const auto plan = default_plan(schema, unshared_limits(limits));
      ASSERT_NE(plan, nullptr) << schema;
      auto session = mask_test::session_of(plan);
      ASSERT_TRUE(t.prefix.empty() || mask_test::commit_text(session, t.prefix));
      auto out = mask_buffer(*vocabulary);
      MaskTrace trace;
      ASSERT_TRUE(detail::compute_structured_mask_traced(session, vocabulary->handle,
                                                         vocabulary->trie.get(), out, &trace));
      const std::string where = std::string(schema) + " after [" + std::string(t.prefix) +
                                "] in " + std::to_string(t.document_bytes) + " bytes, strings of " +
                                std::to_string(t.string_bytes);
      if (vocabulary != v || t.settled) {
        EXPECT_EQ(trace.quoted_prefixes > 0, t.settled) << where;
      }
      EXPECT_EQ(check_position(session, *vocabulary, roads, where), out) << where;
    }
  }
}

// Where the string a quote opens is read by its pattern alone (a string with a pattern, the one
// branch of a typeless value or of a union that takes strings after the quote), the quoted
// prefix settles by its rests: the plain rests its automaton keeps live are taken, the dead ones
// refused, the escaped ones (read as characters) and the rests cut inside a character walked or
// judged byte by byte. Anything else reading the content (a second pattern, a bound, a negation,
// uniqueItems) or a limit the longest rest would meet leaves the prefix to the walk. Each row
// records whether a prefix settled; every mask equals the exact walk's, on the small vocabulary,
// on o200k and along random walks.
TEST(MaskShortcutShapes, PatternStringsAtValueStartsTakeTheRestsTheirAutomatonKeepsLive) {
  struct Case {
    std::string_view schema;
    std::string_view prefix;
    bool settled;             // some quoted prefix settled by the pattern, on the small vocabulary
    bool small_only = false;  // settled by a prefix o200k holds too few tokens of (`["`)
  };
  const Case cases[] = {
      {R"({"type":"string","pattern":"^a"})", "", true},
      {R"({"type":"string","pattern":"^a"})", " ", true},
      {R"({"pattern":"^a*$"})", "", true},
      {R"({"pattern":"b"})", "", true},
      {R"({"pattern":"^[a-z ]+$"})", "", true},
      // Rests cut inside a character, and characters read whole.
      {R"({"pattern":"^\\u00e9"})", "", true},
      {R"({"pattern":"^.$"})", "", true},
      {R"({"pattern":"\\p{Letter}cole"})", "", true},
      // No plain rest lives: the prefix settles with none of them.
      {R"({"type":"string","pattern":"^z"})", "", true},
      {R"({"type":"object","properties":{"k":{"pattern":"^h"}}})", R"({"k":)", true},
      {R"({"type":"object","properties":{"k":{"type":"string","pattern":"^h"}}})", R"({"k": )",
       true},
      {R"({"anyOf":[{"type":"string","pattern":"^a"},{"type":"number"}]})", "", true},
      {R"({"type":"array","items":{"pattern":"^a"}})", "[", true},
      {R"({"type":"array","items":{"pattern":"^a"}})", R"(["ab",)", true},
      {R"({"type":"array","items":{"type":"string","pattern":"^a"}})", "", true, true},
      // Other readers of the content, or more than one live branch.
      {R"({"type":"string","pattern":"^a","maxLength":3})", "", false},
      {R"({"anyOf":[{"type":"string","pattern":"^a"},{"type":"string","pattern":"^b"}]})", "",
       false},
      {R"({"not":{"pattern":"^a"}})", "", false},
      {R"({"pattern":"^a","not":{"type":"string","maxLength":1}})", "", false},
      {R"({"pattern":"^a","if":{"maxLength":2},"then":{"pattern":"b"}})", "", false},
      {R"({"items":{"type":"string","pattern":"^a"},"uniqueItems":true})", R"(["a",)", false},
  };
  VQ_O200K_BOUND_OR_SKIP(v);
  auto small = test_support::small_vocabulary(quoted_tokens());
  ASSERT_TRUE(small.has_value());
  RoadCounts roads;
  for (const BoundVocabulary* vocabulary : {static_cast<const BoundVocabulary*>(&*small), v}) {
    for (const Case& c : cases) {
      const auto plan = default_plan(c.schema);
      ASSERT_NE(plan, nullptr) << c.schema;
      auto session = mask_test::session_of(plan);
      ASSERT_TRUE(c.prefix.empty() || mask_test::commit_text(session, c.prefix))
          << c.schema << " " << c.prefix;
      auto out = mask_buffer(*vocabulary);
      MaskTrace trace;
      ASSERT_TRUE(detail::compute_structured_mask_traced(session, vocabulary->handle,
                                                         vocabulary->trie.get(), out, &trace));
      const bool small_one = vocabulary != v;
      const std::string where = std::string(c.schema) + " after [" + std::string(c.prefix) +
                                (small_one ? "] (small)" : "] (o200k)");
      EXPECT_LE(trace.pattern_prefixes, trace.quoted_prefixes) << where;
      if (small_one || (c.settled && !c.small_only)) {
        EXPECT_EQ(trace.road == MaskRoad::QuotedPrefix && trace.pattern_prefixes > 0, c.settled)
            << where << " road " << static_cast<int>(trace.road) << ", " << trace.pattern_prefixes
            << " prefixes by a pattern";
      }
      EXPECT_EQ(check_position(session, *vocabulary, roads, where), out) << where;
    }
  }
  print_roads(roads, "pattern strings at value starts");
  RoadCounts walks;
  for (const Case& c : cases) {
    const auto plan = default_plan(c.schema);
    ASSERT_NE(plan, nullptr) << c.schema;
    for (std::uint32_t seed = 1; seed <= 4; ++seed) {
      walk_random(plan, *small, quoted_tokens(), seed, 10, walks, c.schema);
    }
  }
  print_roads(walks, "pattern strings at value starts, random walks");
  EXPECT_GT(walks.of(MaskRoad::QuotedPrefix), 0u);
  // Too few document bytes for the longest rest: the rests are walked and meet the limit as
  // their commits would; with room, the same schema settles.
  constexpr std::pair<std::uint64_t, bool> kDocument[] = {{8, false}, {64, true}};
  for (const BoundVocabulary* vocabulary : {static_cast<const BoundVocabulary*>(&*small), v}) {
    for (const auto& [bytes, settled] : kDocument) {
      StructuredLimits limits;
      limits.document_bytes = bytes;
      constexpr std::string_view schema = R"({"type":"string","pattern":"^a"})";
      const auto plan = default_plan(schema, limits);
      ASSERT_NE(plan, nullptr);
      auto session = mask_test::session_of(plan);
      auto out = mask_buffer(*vocabulary);
      MaskTrace trace;
      ASSERT_TRUE(detail::compute_structured_mask_traced(session, vocabulary->handle,
                                                         vocabulary->trie.get(), out, &trace));
      const std::string where = std::string(schema) + " in " + std::to_string(bytes) + " bytes";
      if (vocabulary != v || settled) {
        EXPECT_EQ(trace.road == MaskRoad::QuotedPrefix && trace.pattern_prefixes > 0, settled)
            << where;
      }
      EXPECT_EQ(check_position(session, *vocabulary, roads, where), out) << where;
    }
  }
}

namespace {

// Tokens that open a string at a value start (after `"`, ` "` and `["`, eight of each going on
// with content) and tokens that close it there: empty, plain and escaped contents of one to
// nine characters, each followed by nothing, punctuation, whitespace, a key's colon, another
// string or a byte no value takes next; and a content JSON refuses.
const std::vector<std::string>& closing_start_tokens() {
  static const std::vector<std::string> tokens = {
      "\"",
      "\"a",
      "\"ab",
      "\"abc",
      "\"hello",
      "\"x y",
      "\"q",
      " \"w",
      "\"abcdefgh",
      "\"\\n",
      "\"\"",
      "\"\",",
      "\"\"}",
      "\"a\"",
      "\"a\",",
      "\"a\"}",
      "\"a\":",
      "\"a\"]",
      "\"ab\"",
      "\"ab\",",
      "\"ab\"}",
      "\"abc\"}",
      "\"abcd\"",
      "\"abcdefgh\",",
      "\"\\n\"",
      "\"\\n\",",
      "\"a\" ",
      "\"a\" ,",
      "\"a\"x",
      "\"a\",\"b",
      "\"\x01",
      "\"\\u00e9\"",
      "\"\xff",
      "\"a\nb",
      "\"\xed\xa0\x80",
      "\"\xc3(",
      "\"\\x",
      " \"\t",
      " \"",
      " \"a",
      " \"ab",
      " \"abc",
      " \"hello",
      " \"x",
      " \"y",
      " \"z",
      " \"\"",
      " \"a\"",
      " \"a\",",
      " \"ab\"}",
      "[\"",
      "[\"a",
      "[\"b",
      "[\"c",
      "[\"ab",
      "[\"xy",
      "[\"q",
      "[\"r",
      "[\"s",
      "[\"a\"]",
      "[\"a\",",
      "[\"a\",\"b\"]",
      "[\"\\n\"]",
      "{",
      "}",
      "[",
      "]",
      ",",
      ":",
      " ",
      "1",
      "12",
      "true",
      "null",
      "a",
  };
  return tokens;
}

}  // namespace

// Below a settled quote prefix, the tokens whose rest closes the string are judged by the
// string-closing walk from the state after the prefix, where that state after a closing quote
// does not depend on the content before it but for its length: the quote is stepped once and the
// tokens share the steps of what follows it. A table of schemas and value starts, with whether
// the split serves (recorded by the trace): length windows, what the object or array around
// takes next (a required member, a full array, no further member), and readers that look at the
// content (unique items, contains), where the closing tokens are walked whole; a document limit
// that a closing token meets but no settled rest does. Every mask equals the exact walk's, on a
// small vocabulary and on o200k, and along random walks.
TEST(MaskShortcutShapes, ClosingTokensAtValueStartsShareTheirStepsAfterTheQuote) {
  struct Case {
    std::string_view schema;
    std::string_view prefix;
    bool by_suffix;  // on the small vocabulary
    std::uint64_t document_bytes = 16'777'216;
    bool small_only = false;  // o200k's longer rests leave the position to the exact walk
  };
  const Case cases[] = {
      {"true", "", true},
      {"true", " ", true},
      {"true", "[", true},
      {"true", R"({"a":)", true},
      // A string read as one lexeme by an automaton that returns to its state after every
      // character; with a short bound the automaton counts characters, and the rests are walked.
      {R"({"type":["string","boolean"]})", "", true},
      {R"({"type":["string","boolean"]})", " ", true},
      {R"({"anyOf":[{"type":"string","maxLength":3},{"type":"string","maxLength":12}]})", "",
       false},
      {R"({"type":"string"})", "", true},
      // A minimum not yet met: the string frame's quote is stepped past filler of the length
      // it wants, and shorter contents are refused by their length. Without a maximum this
      // value start still walks its rests.
      {R"({"type":"string","minLength":2})", "", false},
      {R"({"type":"string","minLength":2,"maxLength":3})", "", true},
      {R"({"type":"string","maxLength":9})", "", true},
      {R"({"type":"string","format":"date"})", "", true},
      {R"({"oneOf":[{"type":"string"},{"type":"number"}]})", "", true},
      {R"({"properties":{"a":{"type":"string"}},"required":["a","b"]})", R"({"a":)", true},
      {R"({"properties":{"a":{"type":"string"}},"additionalProperties":false})", R"({"a":)", true},
      {R"({"additionalProperties":{"type":"string"}})", R"({"k":)", true},
      {R"({"type":"array","items":{"type":"string"},"maxItems":1})", "[", true},
      {R"({"type":"array","items":{"type":"string"},"maxItems":2})", R"(["a",)", true},
      {R"({"type":"array","items":{"type":"string"},"minItems":2})", "[", true},
      // The array reads its items: the closing tokens are walked whole.
      {R"({"uniqueItems":true})", R"(["a",)", false},
      {R"({"items":{"type":"string"},"contains":{"const":"ab"}})", "[", false},
      // A closing token longer than any settled rest meets the document's limit.
      {"true", "", true, 10, true},
      {R"({"type":"string"})", "", true, 10, true},
      {R"({"type":"string"})", "", true, 11, true},
  };
  VQ_O200K_BOUND_OR_SKIP(v);
  auto small = test_support::small_vocabulary(closing_start_tokens());
  ASSERT_TRUE(small.has_value());
  RoadCounts roads;
  for (const BoundVocabulary* vocabulary : {static_cast<const BoundVocabulary*>(&*small), v}) {
    for (const Case& c : cases) {
      StructuredLimits limits;
      limits.document_bytes = c.document_bytes;
      const auto plan = default_plan(c.schema, unshared_limits(limits));
      ASSERT_NE(plan, nullptr) << c.schema;
      auto session = mask_test::session_of(plan);
      ASSERT_TRUE(c.prefix.empty() || mask_test::commit_text(session, c.prefix))
          << c.schema << " " << c.prefix;
      auto out = mask_buffer(*vocabulary);
      MaskTrace trace;
      ASSERT_TRUE(detail::compute_structured_mask_traced(session, vocabulary->handle,
                                                         vocabulary->trie.get(), out, &trace));
      const bool small_one = vocabulary != v;
      const std::string where = std::string(c.schema) + " after [" + std::string(c.prefix) +
                                "] in " + std::to_string(c.document_bytes) + " bytes" +
                                (small_one ? " (small)" : " (o200k)");
      if (small_one || !c.small_only) {
        EXPECT_EQ(trace.road, MaskRoad::QuotedPrefix) << where;
      }
      EXPECT_TRUE(!trace.closing_by_suffix || trace.road == MaskRoad::QuotedPrefix) << where;
      if (small_one || (c.by_suffix && !c.small_only)) {
        EXPECT_EQ(trace.closing_by_suffix, c.by_suffix) << where;
      }
      EXPECT_EQ(check_position(session, *vocabulary, roads, where), out) << where;
    }
  }
  print_roads(roads, "closing tokens at value starts");
  RoadCounts walks;
  for (const Case& c : cases) {
    StructuredLimits limits;
    limits.document_bytes = c.document_bytes;
    const auto plan = default_plan(c.schema, unshared_limits(limits));
    ASSERT_NE(plan, nullptr) << c.schema;
    for (std::uint32_t seed = 1; seed <= 4; ++seed) {
      walk_random(plan, *small, closing_start_tokens(), seed, 8, walks, c.schema);
    }
  }
  print_roads(walks, "closing tokens at value starts, random walks");
  EXPECT_GT(walks.of(MaskRoad::QuotedPrefix), 0u);
}

// Where what follows a closing quote reads the content (an enumeration, a uniqueItems builder, a
// length not yet met, a conditional or a union of objects that tells branches apart by it), the
// closing tokens below a settled quote prefix are walked by the string-closing walk from the state
// after the prefix. A table of schemas, value starts inside objects and arrays and limits (the
// document, a string's and a key's bytes, the canonical values a uniqueItems builder keeps), on a
// small vocabulary and on o200k, with whether that walk served on the small one; every mask equals
// the exact walk's, and random walks over the same schemas agree too.
TEST(MaskShortcutShapes, ClosingTokensThatReadTheirContentWalkFromTheStateAfterTheQuote) {
  struct Case {
    std::string_view schema;
    std::string_view prefix;
    bool walked;  // on the small vocabulary: the closing walk from the state after the prefix
    StructuredLimits limits = {};
  };
  const auto with = [](auto set) {
    StructuredLimits limits;
    set(limits);
    return limits;
  };
  const Case cases[] = {
      {R"({"uniqueItems":true})", "[", true},
      {R"({"uniqueItems":true})", R"(["a",)", true},
      {R"({"uniqueItems":true})", R"(["a",)", true,
       with([](StructuredLimits& l) { l.document_bytes = 9; })},
      {R"({"type":"array","items":{"type":"string"},"uniqueItems":true})", R"(["ab",)", true},
      {R"({"items":{"type":"string"},"contains":{"const":"ab"}})", "[", true},
      {R"({"items":{"type":"string"},"contains":{"const":"ab"}})", R"(["x",)", true},
      {R"({"properties":{"a":{"type":"string","minLength":2}}})", R"({"a":)", true},
      {R"({"properties":{"a":{"type":"string","minLength":2}}})", R"({"a":)", true,
       with([](StructuredLimits& l) { l.string_bytes = 2; })},
      {R"({"properties":{"a":{"enum":["ab","abc",1]}}})", R"({"a":)", false},
      {R"({"items":{"not":{"const":"a"}}})", "[", true},
      // A negation or an unevaluated frame on top of the value: the tokens whose rest breaks the
      // string are refused by the cursor that reads the value. The negated schema has died, so
      // nothing after the quote reads the content: the split serves first.
      {R"({"not":{"type":"number"}})", "[", false},
      {R"({"not":{"items":{"const":"a"}}})", R"(["b",)", false},
      {R"({"properties":{"a":true},"unevaluatedProperties":false})", R"({"a":)", false},
      {R"({"prefixItems":[{"type":"string"}],"unevaluatedItems":false})", "[", false},
      {R"({"prefixItems":[true,{"minLength":2}],"unevaluatedItems":false})", R"(["a",)", true},
      // A member read by its property's schema and a pattern's: an obligation on top.
      {R"({"properties":{"foo":{"type":"string"}},"patternProperties":{"f":{"minLength":2}}})",
       R"({"foo":)", true},
      {R"({"type":"object","properties":{"ab":{"minLength":2}},"patternProperties":{"a":{}}})",
       R"({"ab":)", true},
      {R"({"items":{"if":{"const":"a"},"then":{"maxLength":0}}})", R"(["b",)", true},
      // What follows the quote reads only the content's length here: the split serves first.
      {R"({"type":"object","oneOf":[{"required":["a","b"]},{"required":["a","c"]}]})", R"({"a":)",
       false},
      {R"({"anyOf":[{"properties":{"k":{"type":"string","minLength":3}}},{"required":["z"]}]})",
       R"({"k":)", true},
      {R"({"items":{"anyOf":[{"const":"a"},{"type":"string","minLength":2}]}})", "[", true},
      {R"({"additionalProperties":{"type":"string","minLength":1}})", R"({"k":)", true},
      {R"({"properties":{"a":{"type":"string","minLength":2}}})", R"({"a":)", true,
       with([](StructuredLimits& l) { l.document_bytes = 12; })},
      {R"({"type":"array","items":{"type":"string"},"uniqueItems":true})", R"(["ab",)", true,
       with([](StructuredLimits& l) { l.document_bytes = 13; })},
  };
  VQ_O200K_BOUND_OR_SKIP(v);
  auto small = test_support::small_vocabulary(closing_start_tokens());
  ASSERT_TRUE(small.has_value());
  RoadCounts roads;
  std::uint64_t walked = 0;
  for (const BoundVocabulary* vocabulary : {static_cast<const BoundVocabulary*>(&*small), v}) {
    for (const Case& c : cases) {
      const auto plan = default_plan(c.schema, c.limits);
      ASSERT_NE(plan, nullptr) << c.schema;
      auto session = mask_test::session_of(plan);
      ASSERT_TRUE(mask_test::commit_text(session, c.prefix)) << c.schema << " " << c.prefix;
      auto out = mask_buffer(*vocabulary);
      MaskTrace trace;
      ASSERT_TRUE(detail::compute_structured_mask_traced(session, vocabulary->handle,
                                                         vocabulary->trie.get(), out, &trace));
      const bool small_one = vocabulary != v;
      const std::string where = std::string(c.schema) + " after [" + std::string(c.prefix) + "]" +
                                (small_one ? " (small)" : " (o200k)");
      EXPECT_TRUE(!trace.closing_after_prefix || trace.road == MaskRoad::QuotedPrefix) << where;
      if (small_one) {
        EXPECT_EQ(trace.closing_after_prefix, c.walked) << where;
      }
      walked += trace.closing_after_prefix ? 1 : 0;
      EXPECT_EQ(check_position(session, *vocabulary, roads, where), out) << where;
    }
  }
  print_roads(roads, "closing tokens that read their content");
  EXPECT_GT(walked, 0u);
  RoadCounts walks;
  for (const Case& c : cases) {
    const auto plan = default_plan(c.schema, c.limits);
    ASSERT_NE(plan, nullptr) << c.schema;
    for (std::uint32_t seed = 1; seed <= 4; ++seed) {
      walk_random(plan, *small, closing_start_tokens(), seed, 8, walks, c.schema);
    }
  }
  print_roads(walks, "closing tokens that read their content, random walks");
  EXPECT_GT(walks.of(MaskRoad::QuotedPrefix), 0u);
}

namespace {

// Tokens led by whitespace (alone, in runs of up to eight bytes, mixed; before a quote, a digit, a
// bracket, a literal, punctuation, a word; with a rest that is a token of its own or not) beside
// the string and number tokens that let the quoted-prefix road serve.
const std::vector<std::string>& whitespace_led_tokens() {
  static const std::vector<std::string> tokens = {
      "\"",       "\"a",       "\"b",       "\"ab",      "\"abc",     "\"x",      "\"y",
      "\"hello",  "\"a\"",     "\",",       "1",         "12",        "123",      "-1",
      "true",     "false",     "null",      "t",         "tr",        "tru",      "f",
      "fa",       "n",         "nu",        "{",         "}",         "[",        "]",
      ",",        ":",         "[1",        "{\"",       "x",         " ",        "  ",
      "   ",      "    ",      "       ",   "        ",  "\n",        "\n  ",     "\t",
      " \n",      "\r\n",      " t",        " tr",       " true",     " trux",    " f",
      " false",   " n",        " null",     " nul",      " {",        " {\"",     " {\"a",
      " [",       " [1",       " []",       " ]",        " }",        " ,",       " :",
      " 1",       " 12",       " -",        " -1",       " \"",       " \"a",      " \"ab",
      " \"b",     " \"x",      " \"y",      " \"abc",    " \"hello",  " \"a\"",    " x",
      " xyz",     "\ttrue",    "\nnull",    "  true",    "  [",       "   {",      "\n\ntrue",
      "    true", "   null",   "\t\"a",     "\n1",       "\n[1",      "\n ]",      " \"z",
      " \"a\",",   " \"a\":",   " \"\"",     "\"a\",",     "\"a\":",
  };
  return tokens;
}

}  // namespace

// Where a value may begin, the tokens led by whitespace are settled from what their rests do after
// one whitespace byte: the state refuses after whitespace what it refuses before it, runs of
// whitespace alone are taken up to the longest run the limits let through, and the rests are
// walked once after one byte. A table of schemas, value starts and document limits on a small
// vocabulary and on o200k, with whether the whitespace-led tokens must settle; every mask equals
// the exact walk's: literals and brackets the schema refuses after whitespace, whitespace runs
// cut by the document's limit, combinators whose branches journal whitespace.
TEST(MaskShortcutShapes, WhitespaceLedTokensAtValueStartsFollowTheirRests) {
  struct Case {
    std::string_view schema;
    std::string_view prefix;
    std::uint64_t document_bytes;  // 0: the default
    bool settled;  // on the small vocabulary: the whitespace-led tokens settled from their rests
  };
  const Case cases[] = {
      {"true", "", 0, true},
      {"true", "[", 0, true},
      {"true", "[1,", 0, true},
      {"true", R"({"a":)", 0, true},
      // Literals, objects and arrays the schema refuses after whitespace (the rests refused before
      // whitespace are not stepped after it).
      // A union of types read as one regular value whose automaton moves on whitespace: the
      // whitespace-led tokens are walked.
      {R"({"type":["string","boolean"]})", "", 0, false},
      {R"({"type":["string","null"]})", "", 0, false},
      {R"({"type":["string","array"]})", "", 0, true},
      {R"({"type":["string","object"]})", "", 0, true},
      {R"({"anyOf":[{"type":"string"},{"type":"boolean"}]})", "", 0, false},
      {R"({"anyOf":[{"type":"string"},{"const":null}]})", "", 0, false},
      {R"({"anyOf":[{"type":"string"},{"type":"array"}]})", "", 0, true},
      {R"({"anyOf":[{"type":"string"},{"type":"object"}]})", "", 0, true},
      {R"({"anyOf":[{"type":"string","maxLength":30},{"type":"object","minProperties":1}]})", "",
       0, true},
      {R"({"type":"array","items":{"type":["string","integer"]}})", "[", 0, false},
      {R"({"type":"array","items":{"type":"string"},"maxItems":1})", R"([)", 0, false},
      {R"({"additionalProperties":{"type":["string","null"]}})", R"({"a":)", 0, true},
      {R"({"additionalProperties":{"anyOf":[{"type":"string"},{"type":"null"}]}})", R"({"a":)",
       0, true},
      // Branches that each hear whitespace (a number branch journals its frame on each byte).
      {R"({"anyOf":[{"type":"number"},{"type":"string"}]})", "", 0, false},
      {R"({"anyOf":[{"type":"number","minimum":0},{"type":"string"},{"type":"object"}]})", "", 0,
       true},
      {R"({"oneOf":[{"type":"string"},{"enum":[true,[1]]}]})", "", 0, true},
      {R"({"not":{"type":"null"}})", "", 0, true},
      {R"({"not":{"type":"string","maxLength":2}})", "", 0, true},
      // The document's limit cuts the runs of whitespace and the longer leads.
      {"true", "", 9, true},
      {"true", "", 7, true},
      {"true", "[", 8, true},
      // Too little room for the rests after ` "`: that prefix is walked, and with it every
      // whitespace-led token.
      {"true", "[1,", 9, false},
      {R"({"anyOf":[{"type":"string"},{"type":"object"}]})", "", 6, false},
      {R"({"anyOf":[{"type":"string"},{"type":"object"}]})", "", 10, true},
      {R"({"not":{"type":"null"}})", "", 8, true},
  };
  VQ_O200K_BOUND_OR_SKIP(v);
  auto small = test_support::small_vocabulary(whitespace_led_tokens());
  ASSERT_TRUE(small.has_value());
  RoadCounts roads;
  std::uint64_t settled_on_o200k = 0;
  for (const BoundVocabulary* vocabulary : {static_cast<const BoundVocabulary*>(&*small), v}) {
    for (const Case& c : cases) {
      StructuredLimits limits;
      if (c.document_bytes != 0) limits.document_bytes = c.document_bytes;
      const auto plan = default_plan(c.schema, unshared_limits(limits));
      ASSERT_NE(plan, nullptr) << c.schema;
      auto session = mask_test::session_of(plan);
      ASSERT_TRUE(c.prefix.empty() || mask_test::commit_text(session, c.prefix))
          << c.schema << " " << c.prefix;
      auto out = mask_buffer(*vocabulary);
      MaskTrace trace;
      ASSERT_TRUE(detail::compute_structured_mask_traced(session, vocabulary->handle,
                                                         vocabulary->trie.get(), out, &trace));
      const bool small_one = vocabulary != v;
      const std::string where = std::string(c.schema) + " after [" + std::string(c.prefix) +
                                "] in " + std::to_string(c.document_bytes) +
                                (small_one ? " bytes (small)" : " bytes (o200k)");
      EXPECT_TRUE(!trace.whitespace_leads || trace.road == MaskRoad::QuotedPrefix) << where;
      if (small_one) {
        EXPECT_EQ(trace.whitespace_leads, c.settled) << where;
      } else {
        settled_on_o200k += trace.whitespace_leads ? 1 : 0;
      }
      EXPECT_EQ(check_position(session, *vocabulary, roads, where), out) << where;
    }
  }
  print_roads(roads, "whitespace-led tokens");
  EXPECT_GT(settled_on_o200k, 0u);
  // Random walks through the same schemas on the small vocabulary.
  RoadCounts walks;
  for (const Case& c : cases) {
    StructuredLimits limits;
    if (c.document_bytes != 0) limits.document_bytes = c.document_bytes;
    const auto plan = default_plan(c.schema, unshared_limits(limits));
    ASSERT_NE(plan, nullptr) << c.schema;
    for (std::uint32_t seed = 1; seed <= 4; ++seed) {
      walk_random(plan, *small, whitespace_led_tokens(), seed, 10, walks, c.schema);
    }
  }
  print_roads(walks, "whitespace-led tokens, random walks");
}

// Whitespace at value starts under combinators nested deeper than a few levels (oneOf inside
// `$ref` inside oneOf inside unevaluatedProperties, or a tower of oneOf): each whitespace byte
// journals the cursor marks of every level, and the settlement must look through all of them. A
// table of schemas and value starts, each at its default limits (where the small vocabulary's
// whitespace-led tokens must settle) and under tight journal and document limits (where the
// runs of whitespace and the leads are cut); every mask equals the exact walk's.
TEST(MaskShortcutShapes, WhitespaceUnderDeepCombinatorsIsSettledWithinTheLimits) {
  constexpr std::string_view kNested =
      R"({"$schema":"https://json-schema.org/draft/2020-12/schema","$defs":{"one":{"oneOf":[)"
      R"({"$ref":"#/$defs/two"},{"required":["b"],"properties":{"b":true}},)"
      R"({"required":["xx"],"patternProperties":{"x":true}},)"
      R"({"required":["all"],"unevaluatedProperties":true}]},"two":{"oneOf":[)"
      R"({"required":["c"],"properties":{"c":true}},{"required":["d"],"properties":{"d":true}}]}},)"
      R"("oneOf":[{"$ref":"#/$defs/one"},{"required":["a"],"properties":{"a":true}}],)"
      R"("unevaluatedProperties":false})";
  // Six levels of oneOf whose inner branches begin apart, so that whitespace keeps them all.
  constexpr std::string_view kTower =
      R"({"oneOf":[{"type":"string"},{"oneOf":[{"type":"boolean"},{"oneOf":[{"type":"null"},)"
      R"({"oneOf":[{"type":"boolean"},{"oneOf":[{"type":"null"},{"oneOf":[{"type":"boolean"},)"
      R"({"type":"array","items":{"oneOf":[{"type":"string"},{"type":"object"}]}}]}]}]}]}]}]})";
  struct Case {
    std::string_view schema;
    std::string_view prefix;
  };
  const Case cases[] = {
      {kNested, R"({"d":)"},       {kNested, R"({"xx":)"}, {kNested, R"({"xx":1,"foox":)"},
      {kNested, R"({"all":)"},     {kNested, ""},          {kTower, ""},
      {kTower, "["},               {kTower, R"(["a",)"},
  };
  struct Limit {
    std::uint64_t document_bytes;  // 0: the default
    std::uint64_t undo_entries;    // 0: the default
  };
  std::vector<Limit> limits_table = {{0, 0}, {0, 160}, {0, 300}, {2, 0},  {4, 0}, {5, 0},
                                     {6, 0}, {8, 0},   {9, 0},   {11, 0}, {14, 0}, {18, 0}};
  // Every journal size up to a few entries past what a run of the longest lead needs: the
  // settlement must stop a run exactly where a byte's journal room runs out.
  for (std::uint64_t undo = 8; undo <= 140; ++undo) limits_table.push_back({0, undo});
  VQ_O200K_BOUND_OR_SKIP(v);
  auto small = test_support::small_vocabulary(whitespace_led_tokens());
  ASSERT_TRUE(small.has_value());
  RoadCounts roads;
  std::uint64_t positions = 0;
  std::uint64_t tight_settled = 0;
  for (const BoundVocabulary* vocabulary : {static_cast<const BoundVocabulary*>(&*small), v}) {
    const bool small_one = vocabulary != v;
    for (const Case& c : cases) {
      for (const Limit& limit : limits_table) {
        // o200k at the default limits and a few tight ones (each exact walk there is slow).
        if (!small_one && limit.undo_entries != 0 && limit.undo_entries != 40) continue;
        if (!small_one && limit.document_bytes != 0 && limit.document_bytes != 8) continue;
        StructuredLimits limits;
        if (limit.document_bytes != 0) {
          limits.document_bytes = c.prefix.size() + limit.document_bytes;
        }
        if (limit.undo_entries != 0) limits.undo_entries = limit.undo_entries;
        const auto plan = default_plan(c.schema, limits);
        ASSERT_NE(plan, nullptr) << c.schema;
        auto session = mask_test::session_of(plan);
        // A journal too small for the prefix itself leaves nothing to mask.
        const auto committed =
            c.prefix.empty()
                ? StructuredResult<bool>(true)
                : commit_token_bytes(
                      session, std::span(reinterpret_cast<const std::uint8_t*>(c.prefix.data()),
                                         c.prefix.size()));
        if (!committed || !*committed) {
          ASSERT_NE(limit.undo_entries, 0u) << c.schema << " " << c.prefix;
          continue;
        }
        auto out = mask_buffer(*vocabulary);
        MaskTrace trace;
        const std::string where = std::string(c.schema) + " after [" + std::string(c.prefix) +
                                  "] document +" + std::to_string(limit.document_bytes) +
                                  " undo " + std::to_string(limit.undo_entries) +
                                  (small_one ? " (small)" : " (o200k)");
        const auto masked = detail::compute_structured_mask_traced(
            session, vocabulary->handle, vocabulary->trie.get(), out, &trace);
        if (!masked) {
          // Only a journal too small to step a byte may fail the mask; the exact walk agrees.
          ASSERT_NE(limit.undo_entries, 0u) << where;
          continue;
        }
        ++positions;
        if (small_one && limit.document_bytes == 0 && limit.undo_entries == 0) {
          EXPECT_EQ(trace.road, MaskRoad::QuotedPrefix) << where;
          EXPECT_TRUE(trace.whitespace_leads) << where;
        } else if (trace.whitespace_leads) {
          ++tight_settled;
        }
        EXPECT_EQ(check_position(session, *vocabulary, roads, where), out) << where;
      }
    }
  }
  print_roads(roads, "whitespace under deep combinators");
  EXPECT_GT(positions, 100u);
  EXPECT_GT(tight_settled, 20u);
}

// Where a first whitespace byte moves the state at a value start (a union of types read as one
// automaton, a oneOf branch that whitespace kills), the whitespace-led tokens are not settled from
// their rests, but the subtrees of whitespace alone still are, by their paths. A table of such
// value starts on o200k under document and journal limits that cut the runs; the road and the
// settlement are recorded, and every mask equals the exact walk's.
TEST(MaskShortcutShapes, WhitespaceSubtreesAtValueStartsAreSettledByTheirPaths) {
  struct Case {
    std::string_view schema;
    std::string_view prefix;
    bool settled;  // at the default limits: some subtree of whitespace alone settled
  };
  const Case cases[] = {
      {R"({"type":["string","boolean"]})", "", true},
      {R"({"anyOf":[{"type":"string"},{"type":"boolean"}]})", "", true},
      {R"({"type":"array","items":{"type":["string","null"]}})", "[", true},
      {R"({"anyOf":[{"type":"string"},{"const":null}]})", "", true},
      {R"({"type":"array","items":{"type":["string","integer"]}})", "[", true},
  };
  struct Limit {
    std::uint64_t document_bytes;  // past the prefix; 0: the default
    std::uint64_t undo_entries;    // 0: the default
  };
  std::vector<Limit> limits_table = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {5, 0}, {9, 0}, {17, 0}};
  for (std::uint64_t undo = 4; undo <= 40; undo += 3) limits_table.push_back({0, undo});
  VQ_O200K_BOUND_OR_SKIP(v);
  RoadCounts roads;
  std::uint64_t tight_settled = 0;
  for (const Case& c : cases) {
    for (const Limit& limit : limits_table) {
      StructuredLimits limits;
      if (limit.document_bytes != 0) limits.document_bytes = c.prefix.size() + limit.document_bytes;
      if (limit.undo_entries != 0) limits.undo_entries = limit.undo_entries;
      const auto plan = default_plan(c.schema, unshared_limits(limits));
      ASSERT_NE(plan, nullptr) << c.schema;
      auto session = mask_test::session_of(plan);
      const auto committed =
          c.prefix.empty()
              ? StructuredResult<bool>(true)
              : commit_token_bytes(session,
                                   std::span(reinterpret_cast<const std::uint8_t*>(c.prefix.data()),
                                             c.prefix.size()));
      if (!committed || !*committed) {
        ASSERT_NE(limit.undo_entries, 0u) << c.schema << " " << c.prefix;
        continue;
      }
      auto out = mask_buffer(*v);
      MaskTrace trace;
      const std::string where = std::string(c.schema) + " after [" + std::string(c.prefix) +
                                "] document +" + std::to_string(limit.document_bytes) + " undo " +
                                std::to_string(limit.undo_entries);
      if (!detail::compute_structured_mask_traced(session, v->handle, v->trie.get(), out, &trace)) {
        ASSERT_NE(limit.undo_entries, 0u) << where;
        continue;
      }
      if (limit.document_bytes == 0 && limit.undo_entries == 0) {
        EXPECT_EQ(trace.road, MaskRoad::QuotedPrefix) << where;
        EXPECT_FALSE(trace.whitespace_leads) << where;
        EXPECT_EQ(trace.space_subtrees > 0, c.settled) << where;
      } else if (trace.road == MaskRoad::QuotedPrefix && trace.space_subtrees > 0) {
        ++tight_settled;
      }
      EXPECT_EQ(check_position(session, *v, roads, where), out) << where;
    }
  }
  print_roads(roads, "whitespace subtrees at value starts");
  EXPECT_GT(tight_settled, 10u);
}

// A row of limits for the whitespace sweeps: the document cut that many bytes past the prefix, the
// journal cut to that many entries; 0 leaves the default.
struct LimitRow {
  std::uint64_t document_bytes;
  std::uint64_t undo_entries;
};

// The mask after `prefix` under `schema` with `row`'s limits (unshared), checked against the exact
// walk; its trace, with `where` naming the position. Nothing where a cut journal refuses the prefix
// or the mask: only such a journal may.
std::optional<MaskTrace> check_at_limit_row(const BoundVocabulary& vocabulary, bool small_one,
                                            std::string_view schema, std::string_view prefix,
                                            const LimitRow& row, RoadCounts& roads,
                                            std::string& where) {
  StructuredLimits limits;
  if (row.document_bytes != 0) limits.document_bytes = prefix.size() + row.document_bytes;
  if (row.undo_entries != 0) limits.undo_entries = row.undo_entries;
  where = std::string(schema) + " after [" + std::string(prefix) + "] document +" +
          std::to_string(row.document_bytes) + " undo " + std::to_string(row.undo_entries) +
          (small_one ? " (small)" : " (o200k)");
  const auto plan = default_plan(schema, unshared_limits(limits));
  if (plan == nullptr) {
    ADD_FAILURE() << where;
    return std::nullopt;
  }
  auto session = mask_test::session_of(plan);
  const auto committed =
      prefix.empty() ? StructuredResult<bool>(true)
                     : commit_token_bytes(
                           session, std::span(reinterpret_cast<const std::uint8_t*>(prefix.data()),
                                              prefix.size()));
  auto out = mask_buffer(vocabulary);
  MaskTrace trace;
  if (!committed || !*committed ||
      !detail::compute_structured_mask_traced(session, vocabulary.handle, vocabulary.trie.get(),
                                              out, &trace)) {
    EXPECT_NE(row.undo_entries, 0u) << where;
    return std::nullopt;
  }
  EXPECT_EQ(check_position(session, vocabulary, roads, where), out) << where;
  return trace;
}

// Where a first whitespace byte moves the state at a value start (a branch that whitespace kills,
// a conditional, an unevaluated frame over one) but the state it leaves keeps more whitespace,
// and no subtree of whitespace alone settles by its path, the tokens led by each whitespace byte
// are settled from the state after that byte. A table of such value starts, of ones where a
// subtree settles by its path (a union of types read as one automaton: the walk serves), and of
// ones where whitespace keeps the state (settled from the rests), at the default limits on the
// small vocabulary and o200k (how they settle recorded) and, on the small vocabulary, under
// document and journal limits that cut the runs after the byte, the longer leads and the rests;
// every mask equals the exact walk's.
TEST(MaskShortcutShapes, TokensLedByASpaceSettleFromTheStateAfterAFirstSpaceThatMovesIt) {
  // How the whitespace-led tokens settle at the default limits: from their rests (whitespace
  // keeps the state), from the state after the first byte, or (the first byte moving the state
  // and some subtree of whitespace alone settling by its path) by the walk.
  enum class Settled : std::uint8_t { FromRests, AfterFirst, ByPaths };
  struct Case {
    std::string_view schema;
    std::string_view prefix;
    Settled settled;
    // A string prefix led by whitespace (` "`) is left to the walk, which then goes down to it
    // alone below the whitespace byte settled after itself.
    bool prefix_paths = false;
  };
  using enum Settled;
  const Case cases[] = {
      {R"({"then":{"const":"yes"},"else":{"const":"other"},"if":{"maxLength":4}})", "", AfterFirst,
       true},
      {R"({"if":{"maxLength":1},"then":{"const":"a"},"else":{"enum":["ab","hello"]}})", "",
       AfterFirst, true},
      {R"({"anyOf":[true,false]})", "", AfterFirst},
      {R"({"oneOf":[true,false,false]})", "", AfterFirst},
      {R"({"if":{"const":1},"then":false})", "", AfterFirst},
      {R"({"if":{"prefixItems":[{"const":"a"}]},"unevaluatedItems":false})", "", FromRests},
      {R"({"if":{"patternProperties":{"foo":{"type":"string"}}},"unevaluatedProperties":false})",
       "", FromRests},
      {R"({"if":{"properties":{"foo":{"const":"then"}},"required":["foo"]},)"
       R"("then":{"properties":{"bar":{"type":"string"}},"required":["bar"]},)"
       R"("unevaluatedProperties":false})",
       "", FromRests},
      {R"({"type":["string","boolean"]})", "", ByPaths},
      {R"({"anyOf":[{"type":"number"},{"type":"string"}]})", "", ByPaths},
      {R"({"not":{"not":{}}})", "", FromRests},
      {R"({"type":"array","items":{"type":["string","integer"]}})", "[", ByPaths},
      {R"({"type":"array","items":{"type":["string","integer"]}})", "[1,", ByPaths},
      {R"({"type":"array","items":{"type":["string","boolean"]}})", R"(["a",)", ByPaths},
      {"true", "", FromRests},
      {R"({"anyOf":[{"type":"integer"},{"minimum":2}]})", "", FromRests},
      {R"({"anyOf":[{"type":"string"},{"type":"object"}]})", "", FromRests},
      {R"({"type":"array","items":{"anyOf":[true,false]}})", "[1,", FromRests},
      {R"({"additionalProperties":{"type":["string","null"]},"oneOf":[true,false]})", R"({"a":)",
       FromRests},
      {R"({"type":"object","oneOf":[{"required":["a"]},{"required":["b"]}]})", R"({"a":)",
       FromRests},
  };
  std::vector<LimitRow> limits_table = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {6, 0}, {9, 0}};
  for (std::uint64_t undo = 4; undo <= 64; undo += 5) limits_table.push_back({0, undo});
  VQ_O200K_BOUND_OR_SKIP(v);
  auto small = test_support::small_vocabulary(whitespace_led_tokens());
  ASSERT_TRUE(small.has_value());
  RoadCounts roads;
  std::uint64_t positions = 0;
  std::uint64_t tight_after_space = 0;
  for (const BoundVocabulary* vocabulary : {static_cast<const BoundVocabulary*>(&*small), v}) {
    const bool small_one = vocabulary != v;
    for (const Case& c : cases) {
      for (const LimitRow& limit : limits_table) {
        // o200k's exact walks are slow: its default limits only.
        if (!small_one && (limit.document_bytes != 0 || limit.undo_entries != 0)) continue;
        std::string where;
        const auto trace =
            check_at_limit_row(*vocabulary, small_one, c.schema, c.prefix, limit, roads, where);
        if (!trace) continue;
        ++positions;
        EXPECT_FALSE(trace->whitespace_after_space && trace->whitespace_leads) << where;
        if (limit.document_bytes == 0 && limit.undo_entries == 0) {
          EXPECT_EQ(trace->road, MaskRoad::QuotedPrefix) << where;
          EXPECT_EQ(trace->whitespace_leads, c.settled == FromRests) << where;
          EXPECT_EQ(trace->whitespace_after_space, c.settled == AfterFirst) << where;
          EXPECT_EQ(trace->space_subtrees > 0, c.settled == ByPaths) << where;
          EXPECT_EQ(trace->walked_prefix_paths > 0, c.prefix_paths) << where;
        } else if (trace->whitespace_after_space) {
          ++tight_after_space;
        }
      }
    }
  }
  print_roads(roads, "tokens led by a space after a first space");
  EXPECT_GT(positions, 200u);
  EXPECT_GT(tight_after_space, 40u);
  // Random walks through the same schemas on the small vocabulary.
  RoadCounts walks;
  for (const Case& c : cases) {
    const auto plan = default_plan(c.schema);
    ASSERT_NE(plan, nullptr) << c.schema;
    for (std::uint32_t seed = 1; seed <= 4; ++seed) {
      walk_random(plan, *small, whitespace_led_tokens(), seed, 10, walks, c.schema);
    }
  }
  print_roads(walks, "tokens led by a space after a first space, random walks");
}

// The document's first mask of typeless values under conditionals, negations, contains and
// unevaluated scopes, whose every whitespace byte journals in many nested states: the whitespace
// runs are settled by the room each state's journal leaves (each state counted once, at the most
// a byte journals in it), and where the first whitespace byte moves the state, each whitespace
// byte's tokens are settled after it against the tokens its own rests need refused. A table of
// such starts, how their whitespace-led tokens settle at the default limits (recorded on the small
// vocabulary and o200k), under journal limits that cut the runs in the nested states before the
// root's and under document limits; every mask equals the exact walk's.
TEST(MaskShortcutShapes, FirstMasksOfTypelessValuesUnderSideChecksEqualTheExactWalk) {
  enum class Settled : std::uint8_t { FromRests, AfterFirst };
  struct Case {
    std::string_view schema;
    std::string_view prefix;
    Settled settled;
  };
  using enum Settled;
  constexpr std::string_view kPrefixItemsIf =
      R"({"$schema":"https://json-schema.org/draft/2020-12/schema","prefixItems":[{"const":"foo"}],)"
      R"("if":{"prefixItems":[true,{"const":"bar"}]},)"
      R"("then":{"prefixItems":[true,true,{"const":"then"}]},)"
      R"("else":{"prefixItems":[true,true,true,{"const":"else"}]}})";
  const Case cases[] = {
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema","if":{"contains":{"const":"a"}},)"
       R"("then":{"if":{"contains":{"const":"b"}},"then":{"if":{"contains":{"const":"c"}}}},)"
       R"("unevaluatedItems":false})",
       "", FromRests},
      {kPrefixItemsIf, "", FromRests},
      {kPrefixItemsIf, R"(["foo",)", FromRests},
      {R"({"if":{"exclusiveMaximum":0},"then":{"minimum":-10},"else":{"multipleOf":2}})", "",
       FromRests},
      {R"({"not":{"type":["integer","boolean"]}})", "", FromRests},
      {R"({"if":{"contains":{"const":1}},"then":{"minItems":2},"else":{"not":{"const":3}}})", "",
       FromRests},
      {R"({"if":{"const":1},"then":false,"unevaluatedItems":false})", "", AfterFirst},
  };
  std::vector<LimitRow> limits_table = {{0, 0}, {3, 0}, {40, 0}, {130, 0}};
  for (std::uint64_t undo = 20; undo <= 1000; undo += 70) limits_table.push_back({0, undo});
  VQ_O200K_BOUND_OR_SKIP(v);
  auto small = test_support::small_vocabulary(whitespace_led_tokens());
  ASSERT_TRUE(small.has_value());
  RoadCounts roads;
  std::uint64_t positions = 0;
  std::uint64_t tight_settled = 0;
  for (const BoundVocabulary* vocabulary : {static_cast<const BoundVocabulary*>(&*small), v}) {
    const bool small_one = vocabulary != v;
    for (const Case& c : cases) {
      for (const LimitRow& limit : limits_table) {
        // o200k's exact walks under these validators are slow: its default limits and two
        // journals that cut the runs of its longest whitespace tokens.
        if (!small_one && limit.document_bytes != 0) continue;
        if (!small_one && limit.undo_entries != 0 && limit.undo_entries != 230 &&
            limit.undo_entries != 580) {
          continue;
        }
        std::string where;
        const auto trace =
            check_at_limit_row(*vocabulary, small_one, c.schema, c.prefix, limit, roads, where);
        if (!trace) continue;
        ++positions;
        if (limit.document_bytes == 0 && limit.undo_entries == 0) {
          EXPECT_EQ(trace->road, MaskRoad::QuotedPrefix) << where;
          EXPECT_EQ(trace->whitespace_leads, c.settled == FromRests) << where;
          EXPECT_EQ(trace->whitespace_after_space, c.settled == AfterFirst) << where;
        } else if (trace->whitespace_leads || trace->whitespace_after_space) {
          ++tight_settled;
        }
      }
    }
  }
  print_roads(roads, "first masks of typeless values under side checks");
  EXPECT_GT(positions, 100u);
  EXPECT_GT(tight_settled, 20u);
}

// At the document's start a root that takes no string and no number (an object, an array, a
// literal, a const) settles none of the value-start prefixes, yet its tokens led by whitespace
// are most of what the walk would step, each byte through every validator waiting for the value:
// the value-start road still serves there, its refused prefixes pruned and the whitespace settled
// from its rests or from the state after a first whitespace byte. Further on, such a value start
// is left to the walk as before. Every mask equals the exact walk's, on the small vocabulary under
// tight document and journal limits and on o200k at the defaults, with the road recorded.
TEST(MaskShortcutShapes, DocumentStartsWhereNoValueKindSettlesStillSettleTheirWhitespace) {
  constexpr std::string_view k2019 = R"("$schema":"https://json-schema.org/draft/2019-09/schema",)";
  const std::string cases[] = {
      R"({"type":"object"})",
      R"({"type":"array"})",
      R"({"type":"boolean"})",
      R"({"type":["array","object","null"]})",
      "{" + std::string(k2019) + R"("type":"object","unevaluatedProperties":false})",
      "{" + std::string(k2019) +
          R"("type":"object","if":{"properties":{"foo":{"const":"then"}},"required":["foo"]},)"
          R"("then":{"properties":{"bar":{"type":"string"}},"required":["bar"]},)"
          R"("unevaluatedProperties":false})",
      "{" + std::string(k2019) +
          R"("type":"object","allOf":[{"properties":{"foo":true}}],)"
          R"("anyOf":[{"properties":{"bar":true},"unevaluatedProperties":false}]})",
      R"({"type":"array","contains":{"const":1},"maxContains":2})",
      R"({"if":true,"then":{"const":"then"},"else":{"const":"else"}})",
  };
  std::vector<LimitRow> limits_table = {{0, 0}, {1, 0}, {3, 0}, {9, 0}};
  for (std::uint64_t undo = 4; undo <= 300; undo += 37) limits_table.push_back({0, undo});
  VQ_O200K_BOUND_OR_SKIP(v);
  auto small = test_support::small_vocabulary(whitespace_led_tokens());
  ASSERT_TRUE(small.has_value());
  RoadCounts roads;
  std::uint64_t served = 0;
  for (const BoundVocabulary* vocabulary : {static_cast<const BoundVocabulary*>(&*small), v}) {
    const bool small_one = vocabulary != v;
    for (const std::string& schema : cases) {
      for (const LimitRow& limit : limits_table) {
        if (!small_one && (limit.document_bytes != 0 || limit.undo_entries != 0)) continue;
        std::string where;
        const auto trace =
            check_at_limit_row(*vocabulary, small_one, schema, "", limit, roads, where);
        if (!trace) continue;
        if (limit.document_bytes == 0 && limit.undo_entries == 0) {
          EXPECT_EQ(trace->road, MaskRoad::QuotedPrefix) << where;
          EXPECT_EQ(trace->quoted_prefixes + trace->number_starts, 0u) << where;
        }
        served += trace->road == MaskRoad::QuotedPrefix ? 1 : 0;
      }
    }
  }
  // Past the document's start such a value start is the walk's.
  for (const BoundVocabulary* vocabulary : {static_cast<const BoundVocabulary*>(&*small), v}) {
    const auto plan = default_plan(R"({"type":"object","properties":{"a":{"type":"object"}}})",
                                   unshared_limits());
    ASSERT_NE(plan, nullptr);
    auto session = mask_test::session_of(plan);
    ASSERT_TRUE(mask_test::commit_text(session, R"({"a":)"));
    EXPECT_NE(trace_at(session, *vocabulary).road, MaskRoad::QuotedPrefix);
    check_position(session, *vocabulary, roads, R"(member value after {"a":)");
  }
  print_roads(roads, "document starts where no value kind settles");
  EXPECT_GT(served, 60u);
}

namespace {

// Tokens that begin a number (with a digit, `-` or `0`) and go on with number bytes alone, or
// leave it (a delimiter, whitespace, a closing bracket), and the tokens a value or an array may
// begin or go on with.
const std::vector<std::string>& number_start_tokens() {
  static const std::vector<std::string> tokens = {
      "1",    "12",   "123",  "125",  "1.5",  "1e5",  "10",   "100",  "1000", "19",   "1e",
      "1.",   "1-",   "1+",   "1,",   "1]",   "1}",   "1 ",   "12,",  "12]",  "-",    "-1",
      "-12",  "-1.5", "-0",   "-10",  "-100", "-1e",  "-2",   "-3",   "-3.5", "-0.",  "-1,",
      "0",    "0.",   "0.5",  "00",   "01",   "0e1",  "0.25", "0.125", "0E-2", "0,",  "0]",
      "7",    "70",   "700",  "7e2",  "2024", "2",    "20",   "202",  "5",    "50",   "500",
      "[",    "]",    "{",    "}",    ",",    ":",    " ",    "\n",   "\"",   "\"a",  "\"k\":",
      "true", "null", "[1",   "[12",  " 1",   " 12",
  };
  return tokens;
}

}  // namespace

// The readers' judgement of a value start's number tokens is kept with the split by the tree
// model that made it, and a value start of the same plan with the same model takes it again.
// Value starts whose models differ only in the plan nodes the readers read (two items or two
// members of one shape with other bounds, where `12` is taken by one and not the other) must
// each be judged: every mask, the first and the repeated sightings in fresh sessions, equals the
// exact walk's.
TEST(MaskShortcutShapes, ValueStartJudgementsAreKeptByTheirModel) {
  VQ_O200K_BOUND_OR_SKIP(v);
  struct Case {
    std::string_view schema;
    std::vector<std::string_view> prefixes;
  };
  const Case cases[] = {
      {R"({"prefixItems":[{"oneOf":[{"type":"integer","maximum":5},{"maximum":-100}]},)"
       R"({"oneOf":[{"type":"integer","maximum":50},{"maximum":-100}]},)"
       R"({"oneOf":[{"type":"integer","maximum":5},{"maximum":-100}]}]})",
       {"[", "[1,", "[1,20,", "[", "[1,"}},
      {R"({"type":"array","items":{"anyOf":[{"type":"integer","maximum":7},)"
       R"({"type":"number","minimum":70}]}})",
       {"[", "[3,", "[3,80,", "["}},
      {R"({"properties":{"a":{"oneOf":[{"type":"integer","maximum":9},{"maximum":-90}]},)"
       R"("b":{"oneOf":[{"type":"integer","maximum":900},{"maximum":-90}]}}})",
       {R"({"a":)", R"({"a":1,"b":)", R"({"b":)", R"({"a":)"}},
  };
  RoadCounts roads;
  std::uint64_t settled = 0;
  for (const Case& c : cases) {
    const auto plan = default_plan(c.schema);
    ASSERT_NE(plan, nullptr) << c.schema;
    for (int round = 0; round < 2; ++round) {
      for (const std::string_view prefix : c.prefixes) {
        auto session = mask_test::session_of(plan);
        ASSERT_TRUE(mask_test::commit_text(session, prefix)) << c.schema << " " << prefix;
        auto out = mask_buffer(*v);
        MaskTrace trace;
        ASSERT_TRUE(
            detail::compute_structured_mask_traced(session, v->handle, v->trie.get(), out, &trace));
        const std::string where = std::string(c.schema) + " after [" + std::string(prefix) +
                                  "], round " + std::to_string(round);
        settled += trace.number_starts > 0;
        const auto mask = check_position(session, *v, roads, where);
        EXPECT_EQ(mask, out) << where;
      }
    }
  }
  EXPECT_GT(settled, 0u);
  print_roads(roads, "value start judgements");
}

// The readers' judgement of the number tokens at a value start is kept with the split, and a
// value start of a new plan takes it where the model is the same and every reader, of both, reads
// numbers by nothing its plan holds (a scalar's lexer, a Number frame with no bound stepping by
// the process's one lexeme table): the first mask of each new typeless plan need not judge them
// again. A model of the same form whose Number frame has a bound (`-1` taken by one, not by the
// other) must be judged afresh. Plans built in turn, each kept alive, masked at value starts in
// an order that offers every one the judgements of those before: every mask equals the exact
// walk's.
TEST(MaskShortcutShapes, NumberJudgementsServeNewPlansOnlyWhereTheirReadersIgnoreThem) {
  struct Case {
    std::string_view schema;
    std::string_view prefix;
  };
  const Case cases[] = {
      {R"({})", ""},
      {R"({"minimum":0})", ""},
      {R"({"properties":{"a":true}})", ""},
      {R"({"minimum":20})", ""},
      {R"({"multipleOf":7})", ""},
      {R"({"type":"integer"})", ""},
      {R"({"type":"number"})", ""},
      {R"({"exclusiveMaximum":0})", ""},
      {R"({"not":{"type":"string"}})", ""},
      {R"({"items":{"maximum":3}})", "["},
      {R"({"items":{}})", "["},
      {R"({"items":{"minimum":10}})", "[15,"},
      {R"({"items":true})", "[15,"},
      {R"({"properties":{"a":{"maximum":9}}})", R"({"a":)"},
      {R"({"properties":{"a":{}}})", R"({"a":)"},
      {R"({"properties":{"a":{"type":"integer"}}})", R"({"a":)"},
      {R"({"minimum":0})", ""},
      {R"({})", ""},
      // Numbers begun: the readers stand in other states of one lexeme.
      {R"({})", "1"},
      {R"({"properties":{"a":true}})", "1."},
      {R"({"not":{"type":"string"}})", "-"},
      {R"({"items":{}})", "[1"},
      {R"({"items":true})", "[1."},
      {R"({"items":{"not":{"type":"string"}}})", "[1e"},
      {R"({"items":{}})", "[-"},
  };
  VQ_O200K_BOUND_OR_SKIP(v);
  auto small = test_support::small_vocabulary(number_start_tokens());
  ASSERT_TRUE(small.has_value());
  const auto small_texts =
      test_support::token_texts_of(*small->trie, small->handle.canonical->mask_width());
  RoadCounts roads;
  std::uint64_t judged = 0;
  std::vector<std::shared_ptr<const StructuredPlanHandle>> kept;
  for (const BoundVocabulary* vocabulary : {static_cast<const BoundVocabulary*>(&*small), v}) {
    const bool small_one = vocabulary != v;
    for (int round = 0; round < (small_one ? 2 : 1); ++round) {
      for (const Case& c : cases) {
        // o200k: the document starts alone, where its walks are cheapest to check.
        if (!small_one && !c.prefix.empty()) continue;
        const auto plan = default_plan(c.schema, unshared_limits());
        ASSERT_NE(plan, nullptr) << c.schema;
        kept.push_back(plan);
        auto session = mask_test::session_of(plan);
        if (!c.prefix.empty()) {
          ASSERT_TRUE(mask_test::commit_text(session, c.prefix)) << c.schema;
        }
        const std::string where = std::string(c.schema) + " after [" + std::string(c.prefix) +
                                  "] round " + std::to_string(round) +
                                  (small_one ? " (small)" : " (o200k)");
        auto mask = mask_buffer(*vocabulary);
        MaskTrace trace;
        ASSERT_TRUE(detail::compute_structured_mask_traced(session, vocabulary->handle,
                                                           vocabulary->trie.get(), mask, &trace))
            << where;
        judged += trace.number_starts != 0 ? 1 : 0;
        EXPECT_EQ(check_position(session, *vocabulary, roads, where), mask) << where;
        if (small_one && c.prefix.empty()) {
          if (c.schema == R"({"minimum":0})") {
            EXPECT_FALSE(takes_text(mask, small_texts, "-1")) << where;
          }
        }
      }
    }
  }
  print_roads(roads, "number judgements across plans");
  EXPECT_GT(judged, 20u);
}

// Where a value may begin, the tokens that begin a number and go on with number bytes alone
// (`12`, `-3.5`, `2024`) are judged after their first byte by the number road's readers (every
// reader of the number: number frames with their bounds, enums and consts as automata, the
// branches of combinators), and the tokens that leave the number are walked. Where the readers'
// form does not model the tree (observed arrays, a negated number bound, two oneOf branches of
// one identity), or the first byte is refused, the tokens are walked or refused whole. A table of
// schemas and value starts on a small vocabulary and on o200k, with whether the number starts
// must settle; every mask equals the exact walk's, there, along random walks and under tight
// limits.
TEST(MaskShortcutShapes, NumberTokensAtValueStartsAreJudgedAfterTheirFirstByte) {
  struct Case {
    std::string_view schema;
    std::string_view prefix;
    bool settled;  // some first byte's number tokens settled by the readers
  };
  const Case cases[] = {
      {"true", "", true},
      {"true", "[", true},
      {"true", "[1,", true},
      {"true", R"({"a":)", true},
      {R"({"type":"integer"})", "", true},
      {R"({"type":"integer","minimum":10,"maximum":500})", "", true},
      {R"({"type":"integer","exclusiveMaximum":-3})", "", true},
      {R"({"type":"number","multipleOf":0.5})", "", true},
      {R"({"type":"number","minimum":0,"maximum":1})", "", true},
      {R"({"enum":[1,12,125,-3.5]})", "", true},
      {R"({"const":2024})", "", true},
      {R"({"oneOf":[{"type":"integer","maximum":5},{"type":"number","minimum":100}]})", "", true},
      {R"({"anyOf":[{"type":"string"},{"type":"integer","minimum":0}]})", "", true},
      {R"({"anyOf":[{"enum":[12]},{"type":"number","maximum":500}]})", "", true},
      {R"({"type":"array","items":{"type":"number","maximum":99}})", "[", true},
      {R"({"type":"array","items":{"type":"number","maximum":99}})", "[1,", true},
      // An array read whole by one automaton: its state is past `[`, so nothing says that it
      // reads a number from the first byte on.
      {R"({"type":"array","items":{"type":"integer","maximum":99}})", "[", false},
      {R"({"type":"array","items":{"type":"integer","maximum":99}})", "[1,", false},
      {R"({"additionalProperties":{"type":"number","minimum":-1}})", R"({"a":)", true},
      {R"({"additionalProperties":{"type":"number","minimum":-1}})", R"({"a": )", true},
      // Observed arrays: the uniqueItems builder and a contains cursor whose bound does not need
      // the item only hear a number's bytes; an integer item read by an automaton says nothing
      // of a number from its first byte.
      {R"({"type":"array","uniqueItems":true})", "[", true},
      {R"({"type":"array","items":{"type":"integer"},"uniqueItems":true})", "[1,", false},
      {R"({"type":"array","contains":{"minimum":5}})", "[", true},
      {R"({"type":"array","contains":{"minimum":5}})", "[3,", true},
      {R"({"type":"array","contains":{"minimum":5},"minContains":2,"maxItems":3})", "[3,", false},
      // Negated number bounds.
      {R"({"not":{"minimum":5}})", "", true},
      {R"({"type":"array","items":{"not":{"type":"number","minimum":5}}})", "[", true},
      // Negated numbers that may come to cover the value (`1e5` under `not: {type: integer}`,
      // `0e` under it too): their guard refuses the token at the byte that leaves every
      // completion among the negated numbers.
      {R"({"not":{"type":"integer"}})", "", true},
      {R"({"not":{"type":["integer","boolean"]}})", "", true},
      {R"({"not":{"anyOf":[{"type":"integer"},{"maximum":-5}]}})", "", true},
      {R"({"not":{"allOf":[{"type":"integer"},{"minimum":5}]}})", "", true},
      {R"({"not":{"oneOf":[{"type":"integer"},{"minimum":5}]}})", "", true},
      {R"({"if":{"exclusiveMaximum":0},"then":{"minimum":-10},"else":{"multipleOf":2}})", "", true},
      {R"({"type":"array","items":{"not":{"multipleOf":2}}})", "[1,", true},
      // A negated schema that takes every number refuses a number's first byte.
      {R"({"not":{"type":"number"}})", "", false},
      // Two oneOf branches of one identity, both alive after any first byte.
      {R"({"oneOf":[{"type":"integer","maximum":500},{"type":"integer","maximum":500},)"
       R"({"type":"number","minimum":100}]})",
       "", false},
      // Inside a string digits are content: an automaton reading it holds a state past the
      // quote, and no number frame reads them.
      {R"({"type":"string","pattern":"^[0-9.e-]+$"})", "\"", false},
      {R"({"enum":["12","125","1.5","-3"]})", "\"", false},
      {R"({"anyOf":[{"type":"string","pattern":"^1"},{"type":"string","pattern":"^-"}]})", "\"",
       false},
      // No number may begin here: refused whole.
      {R"({"type":"string"})", "", false},
      {R"({"type":"object"})", "{", false},
      {R"({"type":"array"})", "[1", false},
  };
  VQ_O200K_BOUND_OR_SKIP(v);
  auto small = test_support::small_vocabulary(number_start_tokens());
  ASSERT_TRUE(small.has_value());
  RoadCounts roads;
  for (const BoundVocabulary* vocabulary : {static_cast<const BoundVocabulary*>(&*small), v}) {
    for (const Case& c : cases) {
      const auto plan = default_plan(c.schema, unshared_limits());
      ASSERT_NE(plan, nullptr) << c.schema;
      auto session = mask_test::session_of(plan);
      ASSERT_TRUE(c.prefix.empty() || mask_test::commit_text(session, c.prefix))
          << c.schema << " " << c.prefix;
      auto out = mask_buffer(*vocabulary);
      MaskTrace trace;
      ASSERT_TRUE(detail::compute_structured_mask_traced(session, vocabulary->handle,
                                                         vocabulary->trie.get(), out, &trace));
      const std::string where = std::string(c.schema) + " after [" + std::string(c.prefix) +
                                (vocabulary != v ? "] (small)" : "] (o200k)");
      EXPECT_EQ(trace.number_starts > 0, c.settled)
          << where << " road " << static_cast<int>(trace.road);
      if (trace.number_starts > 0) {
        EXPECT_EQ(trace.road, MaskRoad::QuotedPrefix) << where;
      }
      const auto mask = check_position(session, *vocabulary, roads, where);
      EXPECT_EQ(mask, out) << where;
    }
  }
  print_roads(roads, "number starts");
  RoadCounts walks;
  for (const Case& c : cases) {
    const auto plan = default_plan(c.schema);
    ASSERT_NE(plan, nullptr) << c.schema;
    for (std::uint32_t seed = 1; seed <= 4; ++seed) {
      walk_random(plan, *small, number_start_tokens(), seed, 8, walks, c.schema);
    }
  }
  print_roads(walks, "number starts, random walks");
  EXPECT_GT(walks.of(MaskRoad::QuotedPrefix), 0u);
  // Too few document, number or string bytes for the longest token after its first byte: the
  // readers' form declines and the tokens are walked, meeting the limits as their commits would.
  struct Tight {
    std::string_view schema;
    std::string_view prefix;
    std::uint64_t document_bytes;
    std::uint64_t number_bytes;
    std::uint64_t string_bytes;
    bool settled;
  };
  constexpr std::string_view kBounded = R"({"type":"number","maximum":5000})";
  constexpr std::string_view kDigits = R"({"type":"string","pattern":"^[0-9.e-]+$"})";
  constexpr std::string_view kStrings = R"({"enum":["12","125","1000","1.5e3","-3"]})";
  constexpr Tight kTight[] = {
      {kBounded, "", 2, 1'024, 1'024, false},   {kBounded, "", 4, 1'024, 1'024, false},
      {kBounded, "", 64, 1'024, 1'024, true},   {kBounded, "", 64, 3, 1'024, false},
      {kBounded, "", 64, 64, 1'024, true},      {kDigits, "\"", 64, 1'024, 3, false},
      {kDigits, "\"1", 64, 1'024, 4, false},
      {kStrings, "\"", 64, 1'024, 3, false},   {kStrings, "\"", 4, 1'024, 1'024, false},
  };
  for (const BoundVocabulary* vocabulary : {static_cast<const BoundVocabulary*>(&*small), v}) {
    for (const Tight& t : kTight) {
      StructuredLimits limits;
      limits.document_bytes = t.document_bytes;
      limits.number_bytes = t.number_bytes;
      limits.string_bytes = t.string_bytes;
      const auto plan = default_plan(t.schema, limits);
      ASSERT_NE(plan, nullptr);
      auto session = mask_test::session_of(plan);
      ASSERT_TRUE(t.prefix.empty() || mask_test::commit_text(session, t.prefix));
      auto out = mask_buffer(*vocabulary);
      MaskTrace trace;
      ASSERT_TRUE(detail::compute_structured_mask_traced(session, vocabulary->handle,
                                                         vocabulary->trie.get(), out, &trace));
      const std::string where = std::string(t.schema) + " after [" + std::string(t.prefix) +
                                "] in " + std::to_string(t.document_bytes) + " bytes, numbers of " +
                                std::to_string(t.number_bytes) + ", strings of " +
                                std::to_string(t.string_bytes) +
                                (vocabulary != v ? " (small)" : " (o200k)");
      EXPECT_EQ(trace.number_starts > 0, t.settled) << where;
      EXPECT_EQ(check_position(session, *vocabulary, roads, where), out) << where;
    }
  }
}

// The first bytes of numbers whose number tokens below them are shaped alike (`1` and `2` below,
// and `5`, whose `5 ` edge no judgement visits) share the readers' judgement of one model: each
// takes its own tokens in the places the judgement took. The bytes shaped otherwise (`3`, whose
// second bytes differ; `4`, one byte deeper; `-`) are judged apart. Readers that keep the digit
// (bounds, multipleOf, const, enum, their combinators, items, contains, unique arrays) hold other
// models after each byte; readers that do not (a typeless value, a number without bounds) hold
// one. Every plan kept alive and masked twice, so that the second round takes every judgement
// kept in the first (and one byte may take the judgement another made); every mask equals the
// exact walk's, on the small vocabulary and on o200k.
TEST(MaskShortcutShapes, NumberFirstBytesShapedAlikeShareTheirJudgement) {
  std::vector<std::string> tokens = {
      "-", ".", "e", " ", ",", "]", "}", "[", "{", "\"", ":", "1,", "2]",
      "\"a\":", "\"b\":", "true", "-1", "-12", "-2", "-25", "-0", "-5", "-1.5", "-22", "0", "6",
      "7", "8", "9",
      // Shaped otherwise: a second byte of its own, and a token one byte deeper.
      "3", "30", "33", "35", "300", "335", "3.5", "3e1", "305", "4", "40", "42", "45", "400", "425",
      "4.5", "4e1", "4e10"};
  for (const char* digit : {"1", "2", "5"}) {
    for (const char* rest : {"", "0", "2", "5", "00", "25", ".5", "e1", "05"}) {
      tokens.push_back(std::string(digit) + rest);
    }
  }
  tokens.push_back("5 ");
  struct Case {
    std::string_view schema;
    std::string_view prefix;
  };
  const Case cases[] = {
      {R"({})", ""},
      {R"({"type":"number"})", ""},
      {R"({"type":"integer"})", ""},
      {R"({"maximum":22})", ""},
      {R"({"type":"integer","maximum":32})", ""},
      {R"({"enum":[12,32,125]})", ""},
      {R"({"minimum":25})", ""},
      {R"({"exclusiveMaximum":200,"exclusiveMinimum":2.5})", ""},
      {R"({"multipleOf":5})", ""},
      {R"({"type":"number","multipleOf":0.5,"maximum":300})", ""},
      {R"({"const":22})", ""},
      {R"({"enum":[10,225,5.5,"a"]})", ""},
      {R"({"enum":[20,22,25,200,205,225]})", ""},
      {R"({"anyOf":[{"type":"integer","maximum":20},{"minimum":500}]})", ""},
      {R"({"oneOf":[{"multipleOf":2},{"multipleOf":5}]})", ""},
      {R"({"not":{"maximum":22}})", ""},
      {R"({"if":{"maximum":22},"then":{"multipleOf":2},"else":{"minimum":250}})", ""},
      {R"({"items":{"maximum":22}})", "["},
      {R"({"items":{}})", "[1,"},
      {R"({"uniqueItems":true})", "[22,"},
      {R"({"contains":{"const":25}})", "["},
      {R"({"prefixItems":[{"maximum":2}],"items":{"minimum":200}})", "["},
      {R"({"prefixItems":[{"maximum":2}],"items":{"minimum":200}})", "[1,"},
      {R"({"properties":{"a":{"maximum":22}},"additionalProperties":{"multipleOf":5}})",
       R"({"a":)"},
      {R"({"properties":{"a":{"maximum":22}},"additionalProperties":{"multipleOf":5}})",
       R"({"b":)"},
      {R"({"prefixItems":[{"maximum":22}],"unevaluatedItems":{"minimum":200}})", "[1,"},
  };
  auto small = test_support::small_vocabulary(tokens);
  ASSERT_TRUE(small.has_value());
  VQ_O200K_BOUND_OR_SKIP(v);
  RoadCounts roads;
  for (const BoundVocabulary* vocabulary : {static_cast<const BoundVocabulary*>(&*small), v}) {
    std::vector<std::shared_ptr<const StructuredPlanHandle>> plans;
    // No mask kept whole: every position is computed again, its judgements taken or made.
    StructuredLimits limits;
    limits.mask_memo_bytes = 0;
    for (const Case& c : cases) {
      plans.push_back(default_plan(c.schema, unshared_limits(limits)));
      ASSERT_NE(plans.back(), nullptr) << c.schema;
    }
    std::uint32_t settled = 0;
    for (int round = 0; round < 2; ++round) {
      for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const std::string where = std::string(c.schema) + " after [" + std::string(c.prefix) +
                                  "] round " + std::to_string(round) +
                                  (vocabulary != v ? " (small)" : " (o200k)");
        auto session = mask_test::session_of(plans[i]);
        ASSERT_TRUE(c.prefix.empty() || mask_test::commit_text(session, c.prefix)) << where;
        auto out = mask_buffer(*vocabulary);
        MaskTrace trace;
        ASSERT_TRUE(detail::compute_structured_mask_traced(session, vocabulary->handle,
                                                           vocabulary->trie.get(), out, &trace))
            << where;
        settled += trace.number_starts > 0 ? 1 : 0;
        EXPECT_EQ(check_position(session, *vocabulary, roads, where), out) << where;
      }
    }
    EXPECT_GT(settled, std::size(cases)) << (vocabulary != v ? "small" : "o200k");
  }
  print_roads(roads, "number first bytes shaped alike");
}

// Where one whitespace byte journals nothing and leaves the flags as they were, the state after it
// is the state before it but for the document's count of bytes: a rest after the byte that is a
// token itself is taken exactly when the mask takes that token, and only the other rests are
// walked, where the count leaves room for the longest rest. A table of schemas, value starts and
// document limits on a small vocabulary (whose rests are tokens and not) and on o200k, with
// whether the rests share the tokens' bits there; every mask equals the exact walk's, along the
// table's positions and random walks.
TEST(MaskShortcutShapes, RestsAfterWhitespaceThatChangesNothingTakeTheirTokensBits) {
  struct Case {
    std::string_view schema;
    std::string_view prefix;
    std::uint64_t document_bytes;  // 0: the default
    bool shared;                   // on o200k
  };
  const Case cases[] = {
      // Whitespace between an array's items, or before an item that is a union of a string and
      // an array, changes nothing but the count.
      {R"({"type":"array","items":{"type":"integer"}})", "[1,", 0, true},
      {R"({"type":"array","items":{"anyOf":[{"type":"string"},{"type":"array"}]}})", "[", 0, true},
      // Branches that hear whitespace journal it: their rests are walked.
      {R"({"anyOf":[{"type":"string"},{"type":"object"}]})", "", 0, false},
      // The document's count must leave room for the longest rest after the byte.
      {R"({"type":"array","items":{"type":"integer"}})", "[1,", 40, false},
      {R"({"type":"array","items":{"type":"integer"}})", "[1,", 80, false},
      {R"({"type":"array","items":{"anyOf":[{"type":"string"},{"type":"array"}]}})", "[", 80,
       false},
      {R"({"type":"array","items":{"anyOf":[{"type":"string"},{"type":"array"}]}})", "[", 160,
       true},
      // Where neither a quoted prefix nor a number's first byte settles, the road declines and
      // whitespace is walked with the rest.
      {R"({"type":"array","items":{"type":"boolean"}})", "[", 0, false},
      {R"({"type":"object","properties":{"a":{"type":"null"}}})", R"({"a":)", 0, false},
  };
  VQ_O200K_BOUND_OR_SKIP(v);
  auto small = test_support::small_vocabulary(whitespace_led_tokens());
  ASSERT_TRUE(small.has_value());
  RoadCounts roads;
  std::uint64_t shared_on_o200k = 0;
  for (const BoundVocabulary* vocabulary : {static_cast<const BoundVocabulary*>(&*small), v}) {
    for (const Case& c : cases) {
      StructuredLimits limits;
      if (c.document_bytes != 0) limits.document_bytes = c.document_bytes;
      const auto plan = quiet_plan(c.schema, unshared_limits(limits));
      ASSERT_NE(plan, nullptr) << c.schema;
      auto session = mask_test::session_of(plan);
      ASSERT_TRUE(c.prefix.empty() || mask_test::commit_text(session, c.prefix))
          << c.schema << " " << c.prefix;
      auto out = mask_buffer(*vocabulary);
      MaskTrace trace;
      ASSERT_TRUE(detail::compute_structured_mask_traced(session, vocabulary->handle,
                                                         vocabulary->trie.get(), out, &trace));
      const bool small_one = vocabulary != v;
      const std::string where = std::string(c.schema) + " after [" + std::string(c.prefix) +
                                "] in " + std::to_string(c.document_bytes) +
                                (small_one ? " bytes (small)" : " bytes (o200k)");
      EXPECT_TRUE(!trace.whitespace_rests_shared || trace.whitespace_leads) << where;
      if (!small_one) {
        EXPECT_EQ(trace.whitespace_rests_shared, c.shared) << where;
        shared_on_o200k += trace.whitespace_rests_shared ? 1 : 0;
      }
      EXPECT_EQ(check_position(session, *vocabulary, roads, where), out) << where;
    }
  }
  print_roads(roads, "rests after whitespace");
  EXPECT_GT(shared_on_o200k, 0u);
  RoadCounts walks;
  for (const Case& c : cases) {
    StructuredLimits limits;
    if (c.document_bytes != 0) limits.document_bytes = c.document_bytes;
    const auto plan = quiet_plan(c.schema, unshared_limits(limits));
    ASSERT_NE(plan, nullptr) << c.schema;
    for (std::uint32_t seed = 1; seed <= 4; ++seed) {
      walk_random(plan, *small, whitespace_led_tokens(), seed, 10, walks, c.schema);
    }
  }
  print_roads(walks, "rests after whitespace, random walks");
}

// A value start whose whitespace-led tokens are settled from their rests pays a unit for each
// such token taken, as the walk counts a leaf: under any budget below the units the mask spends
// at the default limits it fails with MaskWork (or, on a road that spends less, equals the mask
// within the budget), never a mask that spent past its budget. Budgets from one unit below down
// through the tokens set last, on a small vocabulary and on o200k.
TEST(MaskShortcutShapes, ValueStartsBelowTheirUnitsFailWithMaskWork) {
  struct Case {
    std::string_view schema;
    std::string_view prefix;
  };
  const Case cases[] = {
      // Whitespace journals a mark of the one live branch: the rests are walked after it.
      {R"({"uniqueItems":true})", "["},
      {R"({"properties":{"foo":{},"bar":{}}})", R"({"foo":)"},
      {R"({"type":"object","oneOf":[{"required":["foo","bar"]},{"required":["foo","baz"]}]})",
       R"({"foo":)"},
      // Whitespace changes nothing but the count: the rests that are tokens share their bits.
      {R"({"type":"array","items":{"anyOf":[{"type":"string"},{"type":"array"}]}})", "["},
  };
  VQ_O200K_BOUND_OR_SKIP(v);
  auto small = test_support::small_vocabulary(whitespace_led_tokens());
  ASSERT_TRUE(small.has_value());
  const auto mask_at = [](const BoundVocabulary& vocabulary, const Case& c,
                          const StructuredLimits& limits, std::vector<std::uint8_t>& out,
                          MaskTrace& trace) -> StructuredResult<void> {
    const auto plan = quiet_plan(c.schema, unshared_limits(limits));
    if (plan == nullptr) {
      ADD_FAILURE() << c.schema;
      return {};
    }
    auto session = mask_test::session_of(plan);
    EXPECT_TRUE(mask_test::commit_text(session, c.prefix)) << c.schema << " " << c.prefix;
    out = mask_buffer(vocabulary);
    return detail::compute_structured_mask_traced(session, vocabulary.handle, vocabulary.trie.get(),
                                                  out, &trace);
  };
  std::uint64_t failed = 0;
  for (const BoundVocabulary* vocabulary : {static_cast<const BoundVocabulary*>(&*small), v}) {
    for (const Case& c : cases) {
      const std::string where = std::string(c.schema) + " after [" + std::string(c.prefix) +
                                (vocabulary != v ? "] (small)" : "] (o200k)");
      std::vector<std::uint8_t> whole;
      MaskTrace trace;
      ASSERT_TRUE(mask_at(*vocabulary, c, StructuredLimits{}, whole, trace)) << where;
      EXPECT_EQ(trace.road, MaskRoad::QuotedPrefix) << where;
      EXPECT_TRUE(trace.whitespace_leads) << where;
      const std::uint64_t units = trace.work;
      ASSERT_GT(units, 64u) << where;
      std::vector<std::uint64_t> budgets = {units, units / 2};
      for (std::uint64_t below = 1; below <= 48; ++below) budgets.push_back(units - below);
      for (const std::uint64_t budget : budgets) {
        StructuredLimits limits;
        limits.mask_work = budget;
        std::vector<std::uint8_t> out;
        MaskTrace cut;
        const auto r = mask_at(*vocabulary, c, limits, out, cut);
        const std::string at = where + " within " + std::to_string(budget);
        if (r) {
          EXPECT_LE(cut.work, budget) << at;
          EXPECT_EQ(out, whole) << at;
          continue;
        }
        ++failed;
        const auto* limit = std::get_if<StructuredRuntimeError>(&r.error().value);
        ASSERT_NE(limit, nullptr) << at;
        EXPECT_EQ(limit->kind, LimitKind::MaskWork) << at;
        EXPECT_EQ(limit->observed, budget + 1) << at;
      }
    }
  }
  EXPECT_GT(failed, 0u);
}

// Where no lexical context can read the next bytes (a value about to begin, a container between
// its members, a combinator one of whose live branches is such a state), every shortcut declines
// before judging anything: the shortcuts' checks spend no work there. Where a lexical context
// reads on (a string or a key begun, a regular value, a combinator whose live branches all read
// lexemes) the shortcuts serve as before. A table of schemas and positions with the road each
// takes, on a small vocabulary and on o200k; every mask equals the exact walk's.
TEST(MaskShortcutShapes, PositionsNoLexicalContextReadsDeclineTheShortcutsAtOnce) {
  enum class Shortcut : std::uint8_t { Declined, Judged, Served };
  struct Case {
    std::string_view schema;
    std::string_view prefix;
    // Declined having spent nothing, declined after judging a lexical context, or served.
    Shortcut shortcut;
  };
  const Case cases[] = {
      {R"({"type":"array","items":{"type":"string"}})", "[", Shortcut::Declined},
      {R"({"type":"array","items":{"type":"string"}})", R"(["a",)", Shortcut::Declined},
      {R"({"type":"array","items":{"type":"string"}})", R"(["ab)", Shortcut::Served},
      {R"({"type":"object","properties":{"a":{"type":"integer"}}})", R"({"a":)",
       Shortcut::Declined},
      {R"({"type":"object","properties":{"a":{"type":"integer"}}})", R"({"a":1,)",
       Shortcut::Declined},
      {R"({"type":"object","additionalProperties":{"type":"string"}})", R"({"ke)",
       Shortcut::Served},
      {R"({"type":"object","additionalProperties":{"type":"string"}})", R"({"k":"v)",
       Shortcut::Served},
      // Branches: one that reads no lexeme blocks the union, whatever its automata judge.
      {R"({"anyOf":[{"type":"string","maxLength":8},{"type":"object"}]})", "", Shortcut::Declined},
      {R"({"anyOf":[{"type":"boolean"},{"type":"object"}]})", "", Shortcut::Declined},
      {R"({"anyOf":[{"type":"string","maxLength":8},{"type":"object"}]})", R"("ab)",
       Shortcut::Served},
      {R"({"properties":{"k":{}}})", "", Shortcut::Declined},
      {R"({"properties":{"k":{}}})", R"({"k":"a)", Shortcut::Served},
      // A regular value reads its first byte as a lexeme: its automaton is judged.
      {R"({"type":"string","format":"date"})", "", Shortcut::Judged},
  };
  VQ_O200K_BOUND_OR_SKIP(v);
  auto small = test_support::small_vocabulary(small_tokens());
  ASSERT_TRUE(small.has_value());
  RoadCounts roads;
  for (const BoundVocabulary* vocabulary : {static_cast<const BoundVocabulary*>(&*small), v}) {
    for (const Case& c : cases) {
      const auto plan = quiet_plan(c.schema, unshared_limits());
      ASSERT_NE(plan, nullptr) << c.schema;
      auto session = mask_test::session_of(plan);
      ASSERT_TRUE(c.prefix.empty() || mask_test::commit_text(session, c.prefix))
          << c.schema << " " << c.prefix;
      auto out = mask_buffer(*vocabulary);
      MaskTrace trace;
      ASSERT_TRUE(detail::compute_structured_mask_traced(session, vocabulary->handle,
                                                         vocabulary->trie.get(), out, &trace));
      const std::string where = std::string(c.schema) + " after [" + std::string(c.prefix) +
                                (vocabulary != v ? "] (small)" : "] (o200k)");
      const bool declined = trace.road == MaskRoad::QuotedPrefix || trace.road == MaskRoad::Exact;
      EXPECT_EQ(declined, c.shortcut != Shortcut::Served) << where;
      if (c.shortcut == Shortcut::Declined) {
        EXPECT_EQ(trace.shortcut_work, 0u) << where;
      } else if (c.shortcut == Shortcut::Judged) {
        EXPECT_GT(trace.shortcut_work, 0u) << where;
      }
      EXPECT_EQ(check_position(session, *vocabulary, roads, where), out) << where;
    }
  }
  print_roads(roads, "positions no lexical context reads");
}

}  // namespace velquarix

namespace velquarix {
namespace {

// Number tokens under `1` alone (no `1,`) and string tokens after a quote: the own tokens of the
// value start's settled prefix and first byte are all that is left to the walk below them; under
// `2` the walk is left `2,` too.
const std::vector<std::string>& own_token_tokens() {
  static const std::vector<std::string> tokens = {
      "1",     "10",     "11",  "12",   "123",   "1.5",  "1e5",  "100",     "1000",  "19",
      "\"",    "\"a",    "\"b", "\"ab", "\"abc", "\"x",  "\"xy", "\"hello", "\"z w", "\"\"",
      "\"a\"", "\"a\":", "[",   "]",    "{",     "}",    ",",    ":",       " ",     "true",
      "null",  "-",      "x",   "\n",   " {",    "[\"a", "2",    "20",      "21",    "22",
      "23",    "24",     "25",  "26",   "27",    "2,"};
  return tokens;
}

}  // namespace

namespace {

// Escaped tokens of 1 to 4 characters started (escapes, a surrogate pair and its high half, a
// character cut at the end, an escape left open), plain ones of 1 to 5 characters, and quotes.
const std::vector<std::string>& counted_escape_tokens() {
  static const std::vector<std::string> tokens = {
      "{",
      "}",
      "\"",
      ":",
      ",",
      "1",
      "a",
      "ab",
      "abc",
      "abcde",
      " ",
      "\xc3\xa9",
      "\\n",
      "\\n\\n",
      "\\n\\n\\n",
      "a\\n",
      "ab\\n",
      "\\u00e9",
      "\\u00",
      "\\",
      "\xc3",
      "a\xc3",
      "ab\xc3",
      "\xa9",
      "\\ud83d",
      "\\ud83d\\ude00",
      "a\\ud83d\\ude00b",
      "\\t\\t\\t\\t",
      "\":",
      "\":1",
      "a\"",
      "\",\"",
      "\":1,\"",
      "\"}",
      "[",
      "]",
  };
  return tokens;
}

}  // namespace

// At a value start the own token of a settled quote prefix or first number byte (`"`, `1`) is
// taken from the judgement that stepped its bytes, where it is all the walk would be left below
// it; a byte whose tokens go on past the number (`1,`, see the test above) is walked as before.
// Value starts that take the byte and that refuse it, under nested unions and unevaluated scopes,
// on a vocabulary of that shape and on o200k: every mask equals the exact walk's, with the road
// and the own tokens taken recorded.
TEST(MaskShortcutShapes, OwnTokensOfSettledValueStartsFollowTheirJudgement) {
  constexpr std::string_view kNested =
      R"({"$schema":"https://json-schema.org/draft/2020-12/schema","$defs":{"one":{"oneOf":[)"
      R"({"$ref":"#/$defs/two"},{"required":["b"],"properties":{"b":true}},{"required":["xx"],)"
      R"("patternProperties":{"x":true}},{"required":["all"],"unevaluatedProperties":true}]},)"
      R"("two":{"oneOf":[{"required":["c"],"properties":{"c":true}},{"required":["d"],)"
      R"("properties":{"d":true}}]}},"oneOf":[{"$ref":"#/$defs/one"},{"required":["a"],)"
      R"("properties":{"a":true}}],"unevaluatedProperties":false})";
  constexpr std::string_view kAllOf =
      R"({"$schema":"https://json-schema.org/draft/2019-09/schema","$defs":{"one":{"properties":)"
      R"({"a":true}},"two":{"required":["x"],"properties":{"x":true}}},"allOf":[{"$ref":)"
      R"("#/$defs/one"},{"properties":{"b":true}},{"oneOf":[{"$ref":"#/$defs/two"},)"
      R"({"required":["y"],"properties":{"y":true}}]}],"unevaluatedProperties":false})";
  struct Case {
    std::string_view schema;
    std::string_view prefix;
    bool own;  // some own token taken from its judgement on the small vocabulary
  };
  const Case cases[] = {
      {"true", "", true},
      {"true", "[", true},
      {"true", R"({"a":)", true},
      {"true", R"({"a": )", true},
      // One of the two refused at its first byte: the other's own token alone.
      {R"({"type":"string"})", "", true},
      {R"({"type":"integer","minimum":10})", "", true},
      // Integer items read whole by one automaton: no number is read from the first byte on.
      {R"({"type":"array","items":{"type":"integer","maximum":0}})", "[", false},
      {R"({"type":"array","items":{"type":"number","maximum":5}})", "[", true},
      {R"({"enum":["a",1]})", "", true},
      {R"({"type":"object"})", "", false},
      {kNested, R"({"a":)", true},
      {kNested, R"({"xx":1,"foox":)", true},
      {kNested, R"({"all":)", true},
      {kAllOf, R"({"a":1,"x":)", true},
      {kAllOf, R"({"a":)", true},
  };
  VQ_O200K_BOUND_OR_SKIP(v);
  auto small = test_support::small_vocabulary(own_token_tokens());
  ASSERT_TRUE(small.has_value());
  RoadCounts roads;
  for (const BoundVocabulary* vocabulary : {static_cast<const BoundVocabulary*>(&*small), v}) {
    for (const Case& c : cases) {
      const auto plan = default_plan(c.schema, unshared_limits());
      ASSERT_NE(plan, nullptr) << c.schema;
      auto session = mask_test::session_of(plan);
      ASSERT_TRUE(c.prefix.empty() || mask_test::commit_text(session, c.prefix))
          << c.schema << " " << c.prefix;
      auto out = mask_buffer(*vocabulary);
      MaskTrace trace;
      ASSERT_TRUE(detail::compute_structured_mask_traced(session, vocabulary->handle,
                                                         vocabulary->trie.get(), out, &trace));
      const std::string where = std::string(c.schema) + " after [" + std::string(c.prefix) +
                                (vocabulary != v ? "] (small)" : "] (o200k)");
      if (vocabulary != v) {
        EXPECT_EQ(trace.own_tokens_taken > 0, c.own)
            << where << " road " << static_cast<int>(trace.road);
      }
      if (trace.own_tokens_taken > 0) {
        EXPECT_EQ(trace.road, MaskRoad::QuotedPrefix) << where;
      }
      const auto mask = check_position(session, *vocabulary, roads, where);
      EXPECT_EQ(mask, out) << where;
    }
  }
  print_roads(roads, "own tokens at value starts");
  EXPECT_GT(roads.of(MaskRoad::QuotedPrefix), 0u);
  RoadCounts walks;
  for (const Case& c : cases) {
    const auto plan = default_plan(c.schema);
    ASSERT_NE(plan, nullptr) << c.schema;
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
      walk_random(plan, *small, own_token_tokens(), seed, 8, walks, c.schema);
    }
  }
  print_roads(walks, "own tokens at value starts, random walks");
  EXPECT_GT(walks.of(MaskRoad::QuotedPrefix), 0u);
}

// Strings and keys under a character bound tighter than the longest escaped token: a key under a
// propertyNames maximum (an object on top, and under the type union a schema without "type"
// plans), string values with a maximum (alone, under anyOf the widest, under allOf the tightest
// bound) and an array's bounded items (the last two the lexical road's). The incremental road in
// string mode takes the escaped tokens whose started characters fit (a character cut at the token's
// end, an escape or a surrogate pair left open counted), and the rest as before. On the small
// vocabulary and o200k, at listed positions (counted, with the road recorded) and along greedy and
// random walks, every mask equals the exact walk's.
TEST(MaskShortcutShapes, EscapedTokensUnderTightCharacterBoundsAreTakenByTheirCharacters) {
  VQ_O200K_BOUND_OR_SKIP(v);
  auto small = test_support::small_vocabulary(counted_escape_tokens());
  ASSERT_TRUE(small.has_value());
  struct Case {
    std::string_view schema;
    std::vector<std::string_view> prefixes;
    std::string_view instance;  // walked on o200k
    // Whether the listed positions count the escaped tokens on the incremental road; else the
    // lexical road walks them.
    bool counted = true;
  };
  const Case cases[] = {
      {R"({"type":"object","propertyNames":{"maxLength":3}})",
       {R"({")", R"({"a)", R"({"ab)", R"({"abc)", R"({"a\n)", "{\"\xc3\xa9", R"({"ab":1,")"},
       R"({"ab":1,"a\n":2})"},
      {R"({"propertyNames":{"maxLength":2}})", {R"({")", R"({"a)", R"({"\n)"}, R"({"a":1})"},
      {R"({"propertyNames":{"maxLength":4},"additionalProperties":{"type":"number"}})",
       {R"({")", R"({"ab)"},
       R"({"abcd":1})"},
      {R"({"type":"string","maxLength":3})",
       {R"(")", R"("a)", R"("ab)", "\"\xc3\xa9"},
       R"("a\nb")"},
      {R"({"anyOf":[{"type":"string","maxLength":2},{"type":"string","maxLength":4}]})",
       {R"(")", R"("ab)", R"("abc)"},
       R"("abcd")",
       false},
      {R"({"allOf":[{"type":"string","maxLength":4},{"maxLength":2}]})",
       {R"(")", R"("a)"},
       R"("ab")"},
      {R"({"type":"array","items":{"type":"string","maxLength":2}})",
       {R"([")", R"(["a","a)"},
       R"(["a","ab"])",
       false},
  };
  RoadCounts roads;
  for (const BoundVocabulary* vocabulary : {static_cast<const BoundVocabulary*>(&*small), v}) {
    const char* name = vocabulary == v ? "o200k" : "small";
    const auto texts =
        test_support::token_texts_of(*vocabulary->trie, vocabulary->handle.canonical->mask_width());
    for (const Case& c : cases) {
      const auto plan = default_plan(c.schema);
      ASSERT_NE(plan, nullptr) << c.schema;
      for (const std::string_view prefix : c.prefixes) {
        auto session = mask_test::session_of(plan);
        ASSERT_TRUE(commit_past_head(session, prefix)) << c.schema << " " << prefix;
        const MaskTrace trace = trace_at(session, *vocabulary);
        const std::string where = std::string(c.schema) + " after " + std::string(prefix) + " (" +
                                  name + ", road " + std::to_string(static_cast<int>(trace.road)) +
                                  ")";
        EXPECT_EQ(trace.road, c.counted ? MaskRoad::IncrementalString : MaskRoad::LexicalFast)
            << where;
        EXPECT_EQ(trace.escapes_counted, c.counted) << where;
        check_position(session, *vocabulary, roads, where);
      }
      if (vocabulary == v) walk_instance(plan, *vocabulary, c.instance, roads);
      for (std::uint32_t seed = 0; seed < 6; ++seed) {
        walk_random(plan, *vocabulary, texts, seed, 12, roads, c.schema);
      }
    }
  }
  // Under the bound the mask takes escaped tokens and refuses some.
  auto session = mask_test::session_of(default_plan(R"({"type":"string","maxLength":2})"));
  ASSERT_TRUE(mask_test::commit_text(session, "\"a"));
  const auto mask = mask_test::mask_of(session, *small);
  const auto& tokens = counted_escape_tokens();
  EXPECT_TRUE(takes_text(mask, tokens, "\\n"));
  EXPECT_TRUE(takes_text(mask, tokens, "\\ud83d\\ude00"));
  EXPECT_TRUE(takes_text(mask, tokens, "\\ud83d"));
  EXPECT_TRUE(takes_text(mask, tokens, "\xc3"));
  EXPECT_FALSE(takes_text(mask, tokens, "\\n\\n"));
  EXPECT_FALSE(takes_text(mask, tokens, "a\xc3"));
  EXPECT_FALSE(takes_text(mask, tokens, "a\\n"));
  print_roads(roads, "escaped tokens under tight character bounds");
}

// Past a number read by a number frame, JSON's grammar decides every byte of a token, not only the
// first after its comma or bracket: a number's last byte is a digit, a literal goes on as it is
// spelled, `{` and `[` open as objects and arrays do, and brackets close one after the other. The
// number road leaves the tokens that break it out of its walk there; where automata alone read
// what looks like a number (a string's pattern, a literal before its last `e`), they are walked
// as before. Every mask equals the exact walk's, on a small vocabulary, at limit rows and on a
// few o200k positions.
TEST(MaskShortcutNumbers, TokensPastANumbersEndKeepToJsonAllThrough) {
  const std::vector<std::string> tokens = {
      // Kept: the grammar allows every byte.
      ",tr",
      ",true",
      ",fal",
      ",nu",
      ",null",
      ",-5",
      ",{\"",
      ",{}",
      ", {\"",
      ",[1",
      ",[]",
      ",[\"",
      "]]]",
      "]],",
      "}]}",
      "} ]",
      "] ,\"",
      "1.5,",
      ".5]",
      "5e3]",
      "5 ,",
      "7\n",
      "0}}",
      "2],[",
      "e,",
      "e]",
      // Left out: a byte past the first breaks it.
      ",ti",
      ",fx",
      ",nil",
      ",nux",
      ",-x",
      ",- ",
      ",{x",
      ",{,",
      ",[x",
      ",[:",
      "]]x",
      "]}\"",
      "}},:",
      "] ]a",
      // Left out: the number ends on no digit.
      ".,",
      "5.,",
      "+]",
      "-\n",
      "1.\n",
      "e+}",
      "E]",
      "5E,",
      "-}",
      // Pieces to walk with.
      "0",
      "1",
      "12",
      "-",
      ".",
      "e",
      "5.",
      " ",
      ",",
      "]",
      "}",
      "[",
      "{",
      ":",
      "\"",
      "\"a\":",
      "\"n\":",
      "\"foo\":",
      "true",
      "tru",
      "fals",
      "[1",
      "{\"",
      "1,",
      "2]",
  };
  auto small = test_support::small_vocabulary(tokens);
  ASSERT_TRUE(small.has_value());
  std::vector<std::string> schemas = number_road_schemas();
  schemas.insert(schemas.end(), reader_schemas().begin(), reader_schemas().end());
  schemas.push_back(R"({"type":"array","items":{"type":"array","items":{"type":"integer"}}})");
  schemas.push_back(R"({"type":"array","uniqueItems":true,"items":{"multipleOf":0.5}})");
  // Automata alone inside what looks like a number (a string's pattern, a literal's last `e`).
  schemas.push_back(
      R"({"anyOf":[{"type":"string","pattern":"^1(1,|,)ti$"},{"type":"string","pattern":"^1(1,|,)tu$"}]})");
  schemas.push_back(
      R"({"anyOf":[{"type":"string","pattern":"^1(1,|\\.,)t$"},{"type":"string","pattern":"^1(1,|\\.,)u$"}]})");
  schemas.push_back(R"({"type":"array","items":{"enum":[[true,1],[false],2]}})");
  RoadCounts roads;
  std::uint64_t served = 0;
  for (const std::string& schema : schemas) {
    const auto plan = default_plan(schema);
    if (plan == nullptr) continue;
    for (const char* prefix :
         {"1", "[1", "[[1", "[[1],[2", "{\"a\":1", "{\"n\":12", "{\"foo\":[1", "{\"a\":{\"b\":1",
          "[7e", "[1.5", "[2e1", "\"1", "[[tru", "[[fals"}) {
      auto session = mask_test::session_of(plan);
      if (!mask_test::commit_text(session, prefix)) continue;
      served += mask_test::trace_at(session, *small).road == MaskRoad::Number ? 1 : 0;
      check_position(session, *small, roads, schema + " after " + prefix);
    }
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
      walk_random(plan, *small, tokens, seed * 6151, 12, roads, schema);
    }
  }
  EXPECT_GT(served, 60u);
  // A typeless item takes what JSON lets follow a number, all through, and nothing else.
  auto session = mask_test::session_of(default_plan(R"({"type":"array","items":{}})"));
  ASSERT_TRUE(mask_test::commit_text(session, "[1"));
  EXPECT_EQ(mask_test::trace_at(session, *small).road, MaskRoad::Number);
  const auto item = mask_test::mask_of(session, *small);
  EXPECT_TRUE(takes_text(item, tokens, ",tr"));
  EXPECT_TRUE(takes_text(item, tokens, "5e3]"));
  EXPECT_FALSE(takes_text(item, tokens, ",ti"));
  EXPECT_FALSE(takes_text(item, tokens, "5.,"));
  // Rows at the document's and the journal's limits.
  for (const LimitRow row : {LimitRow{1, 0}, LimitRow{2, 0}, LimitRow{4, 0}, LimitRow{0, 24}}) {
    for (
        const auto& [schema, prefix] : {
            std::pair<std::string_view, std::string_view>{
                R"({"type":"array","items":{"type":"number","multipleOf":0.5}})", "[1,2"},
            {R"({"type":"array","uniqueItems":true})", "[[1],[1"},
            {R"({"type":"object","oneOf":[{"required":["foo","bar"]},{"required":["foo","baz"]}]})",
             "{\"foo\":{\"a\":1"},
        }) {
      std::string where;
      (void)check_at_limit_row(*small, true, schema, prefix, row, roads, where);
    }
  }
  print_roads(roads, "tokens past a number's end, small vocabulary");
  VQ_O200K_BOUND_OR_SKIP(v);
  RoadCounts o200k;
  for (const auto& [schema, prefix] : {
           std::pair<std::string_view, std::string_view>{R"({"uniqueItems":false})", "[1"},
           {R"({"uniqueItems":false})", "[1.0,1.00"},
           {R"({"uniqueItems":true})", "[1"},
           {R"({"type":"number","multipleOf":0.25,"exclusiveMinimum":0})", "1.5"},
           {R"({"maximum":18446744073709551615})", "184467"},
           {R"({"type":"object","oneOf":[{"required":["foo","bar"]},{"required":["foo","baz"]}]})",
            "{\"foo\":[{\"a\":12"},
       }) {
    auto session = mask_test::session_of(default_plan(schema));
    ASSERT_TRUE(mask_test::commit_text(session, prefix)) << schema;
    EXPECT_EQ(mask_test::trace_at(session, *v).road, MaskRoad::Number) << schema << prefix;
    check_position(session, *v, o200k, std::string(schema) + " after " + std::string(prefix));
  }
  print_roads(o200k, "tokens past a number's end, o200k");
}

// Pattern strings and pattern-keyed maps whose automata (Unicode classes) have many states, read
// along instances and random walks: the states a check found live serve the later states' checks
// (across plans of the same automaton too), and every mask equals the exact walk's, at the
// default limits and with the document or the journal cut short at a new state.
TEST(MaskShortcutShapes, PatternStatesFoundLiveServeLaterStatesExactly) {
  const ShortcutCase cases[] = {
      {R"({"pattern":"\\p{Letter}cole"})", R"("Les hivers, l'école, l'église")"},
      {R"({"type":"string","pattern":"\\p{Letter}cole"})", R"("Nous, l'ecole, la patinoire")"},
      {R"({"type":"string","pattern":"^\\p{Letter}+$"})", R"("Hélène")"},
      {R"({"type":"object","patternProperties":{"\\p{Letter}cole":{}},)"
       R"("additionalProperties":false})",
       R"({"l'école":1,"ecole":2})"},
      {R"({"patternProperties":{"^\\p{Letter}+$":{"type":"number"}}})", R"({"Héé":1})"},
  };
  auto small = test_support::small_vocabulary(small_tokens());
  ASSERT_TRUE(small.has_value());
  RoadCounts roads;
  for (const auto& c : cases) {
    const auto plan = quiet_plan(c.schema);
    ASSERT_NE(plan, nullptr) << c.schema;
    for (std::uint32_t seed = 1; seed <= 6; ++seed) {
      walk_random(plan, *small, small_tokens(), seed, 24, roads, c.schema);
    }
  }
  // The document or the journal cut short at a new state of the letter pattern.
  const LimitRow rows[] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {0, 6}, {0, 12}};
  for (const std::string_view prefix : {R"("L)", R"("Les, l'é)", R"("Les, l'école)"}) {
    for (const LimitRow& row : rows) {
      std::string where;
      (void)check_at_limit_row(*small, true, cases[0].schema, prefix, row, roads, where);
    }
  }
  print_roads(roads, "pattern states found live, small vocabulary");
  VQ_O200K_BOUND_OR_SKIP(v);
  RoadCounts big;
  for (const auto& c : {cases[0], cases[3]}) {
    const auto plan = quiet_plan(c.schema);
    ASSERT_NE(plan, nullptr) << c.schema;
    walk_instance(plan, *v, c.instance, big);
  }
  // A plan of the same automaton met after the walks above: at the first new state, the check is
  // served by what they found, and costs far less than the search did.
  const auto plan =
      default_plan(R"({"$comment":"again","pattern":"\\p{Letter}cole"})", unshared_limits());
  ASSERT_NE(plan, nullptr);
  auto session = mask_test::session_of(plan);
  ASSERT_TRUE(mask_test::commit_text(session, R"("Les hivers, l)"));
  const MaskTrace trace = trace_at(session, *v);
  EXPECT_EQ(trace.road, MaskRoad::IncrementalPlain);
  // The new plan finds the automaton's digest (a unit a state and an edge), and no search.
  const RegularAt letters =
      regular_inside(R"({"type":"string","pattern":"\\p{Letter}cole"})", "\"");
  ASSERT_NE(letters.dfa, nullptr);
  EXPECT_LT(trace.shortcut_work, letters.dfa->state_count() + letters.dfa->edge_count() + 1000);
  check_position(session, *v, big, "again after \"Les hivers, l");
  for (const LimitRow& row : {LimitRow{1, 0}, LimitRow{0, 8}}) {
    std::string where;
    (void)check_at_limit_row(*v, false, cases[0].schema, R"("Les hivers, l'é)", row, big, where);
  }
  print_roads(big, "pattern states found live, o200k");
}

// Whether `q` and `r` step every byte string alike: a search over pairs of states met by the same
// bytes, each pair agreeing on acceptance and on which classes have an edge.
bool step_alike(const ByteDfa& dfa, std::uint32_t q, std::uint32_t r) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs{{q, r}};
  std::set<std::pair<std::uint32_t, std::uint32_t>> seen{{q, r}};
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto [a, b] = pairs[i];
    const auto ra = dfa.row(a);
    const auto rb = dfa.row(b);
    if (dfa.is_accepting(a) != dfa.is_accepting(b) || ra.size() != rb.size()) return false;
    for (std::size_t k = 0; k < ra.size(); ++k) {
      if (ra[k].class_id != rb[k].class_id) return false;
      if (seen.insert({ra[k].target, rb[k].target}).second) {
        pairs.emplace_back(ra[k].target, rb[k].target);
      }
    }
  }
  return true;
}

TEST(MaskShortcutChecks, EquivalentStatesStepAlikeAndTheirRecordsAgree) {
  // With byte strings (from the start) whose states are equivalent, and ones whose are not.
  struct Case {
    std::string_view pattern;
    std::vector<std::pair<std::string_view, std::string_view>> alike;
    std::vector<std::pair<std::string_view, std::string_view>> apart;
  };
  const Case cases[] = {
      {R"(\\p{Letter}cole)",
       {{"l'ecole", "l'ecole,"}, {"l'ecole", "l'ecole, l"}, {"ecole", "Les hivers, l'école"}},
       {{"l'eco", "l'ecol"}, {"l", "l'ecole"}, {"l'\xc3", "l'e"}}},
      {"^(ab|cb)d$", {{"a", "c"}, {"ab", "cb"}}, {{"a", "ab"}, {"", "a"}}},
      {"^(xab|yac)$", {}, {{"x", "y"}, {"xa", "ya"}}},
      {"^x(a|b)(a|b)(a|b)(a|b)y$|^z(a|b)(a|b)(a|b)(a|b)w$",
       {{"xa", "xb"}, {"xaab", "xbba"}},
       {{"xaaa", "zaaa"}, {"xa", "za"}}},
      {R"(^\\p{Letter}+$)", {}, {{"", "a"}}},
      {"^[a-z]*(é|😀)?$", {}, {{"a", "a\xc3"}}},
      {"^(a|b)*$", {{"", "a"}, {"a", "bab"}}, {}},
  };
  auto small = test_support::small_vocabulary(small_tokens());
  ASSERT_TRUE(small.has_value());
  const auto catalogue = get_or_build_structured_token_catalogue(small->handle);
  ASSERT_NE(catalogue, nullptr);
  for (const Case& c : cases) {
    const std::string schema = R"({"type":"string","pattern":")" + std::string(c.pattern) + "\"}";
    const RegularAt at = regular_inside(schema, "\"");
    ASSERT_NE(at.dfa, nullptr) << schema;
    const ByteDfa& dfa = *at.dfa;
    std::uint64_t work = 0;
    const std::vector<std::uint16_t> classes = detail::equivalent_states(dfa, work);
    // A unit a state a round, and a few units an edge.
    const std::uint64_t round = dfa.state_count() + dfa.edge_count();
    EXPECT_GE(work, 3 * dfa.edge_count()) << schema;
    EXPECT_LE(work, (detail::kStateClassRounds + 4) * round) << schema;
    const auto class_of = [&](std::uint32_t q) {
      return q < classes.size() ? std::uint32_t{classes[q]} : q;
    };
    EXPECT_TRUE(classes.empty() || classes.size() == dfa.state_count()) << schema;
    for (std::uint32_t q = 0; q < dfa.state_count(); ++q) {
      const std::uint32_t r = class_of(q);
      ASSERT_LE(r, q) << schema;
      EXPECT_EQ(class_of(r), r) << schema;
      if (r == q) continue;
      EXPECT_TRUE(step_alike(dfa, q, r)) << schema << " states " << q << " " << r;
      EXPECT_EQ(dfa.completion_count(q), dfa.completion_count(r)) << schema;
      EXPECT_EQ(dfa.live_classes(q), dfa.live_classes(r)) << schema;
      // What the content and escape checks, the bitsets and the trie walks read agrees.
      for (const ByteTrie* trie : {&catalogue->plain_trie, &catalogue->escaped_trie}) {
        const LiveCheck a = trie_all_live(dfa, q, *trie, 50'000'000, 1 << 20);
        const LiveCheck b = trie_all_live(dfa, r, *trie, 50'000'000, 1 << 20);
        EXPECT_EQ(a.passes, b.passes) << schema << " states " << q << " " << r;
        const std::uint64_t words = (small->handle.canonical->mask_width() + 63) / 64;
        std::vector<std::uint64_t> bits_q(words, 0);
        std::vector<std::uint64_t> bits_r(words, 0);
        std::uint64_t spent = 0;
        ASSERT_TRUE(collect_live_tokens(dfa, q, *trie, bits_q, spent, 50'000'000, 1 << 20));
        ASSERT_TRUE(collect_live_tokens(dfa, r, *trie, bits_r, spent, 50'000'000, 1 << 20));
        EXPECT_EQ(bits_q, bits_r) << schema << " states " << q << " " << r;
      }
    }
    // A small automaton: every two states stepping alike are in one class.
    if (dfa.state_count() <= 64) {
      for (std::uint32_t q = 0; q < dfa.state_count(); ++q) {
        for (std::uint32_t r = 0; r < q; ++r) {
          EXPECT_EQ(class_of(q) == class_of(r), step_alike(dfa, q, r))
              << schema << " states " << q << " " << r;
        }
      }
    }
    const auto state_after = [&](std::string_view bytes) {
      const auto s = dfa.walk(dfa.start(), bytes);
      EXPECT_TRUE(s.has_value()) << schema << " after " << bytes;
      return s.value_or(0);
    };
    for (const auto& [a, b] : c.alike) {
      EXPECT_EQ(class_of(state_after(a)), class_of(state_after(b)))
          << schema << ": " << a << " / " << b;
    }
    for (const auto& [a, b] : c.apart) {
      EXPECT_NE(class_of(state_after(a)), class_of(state_after(b)))
          << schema << ": " << a << " / " << b;
    }
  }
}

TEST(MaskShortcutShapes, EquivalentStatesShareRecordsExactly) {
  // Each row's prefixes are probed in order, each in a plan of its own (the same automaton):
  // what an earlier state's masks kept across plans is met again at an equivalent state, and
  // must not be met at a state that is not.
  struct Row {
    std::string_view schema;
    std::vector<std::string_view> prefixes;
  };
  const Row rows[] = {
      {R"({"type":"string","pattern":"^(ab|cb)d$"})", {R"("a)", R"("c)", R"("ab)", R"("cb)"}},
      {R"({"type":"string","pattern":"^(xab|yac)$"})", {R"("x)", R"("y)", R"("xa)", R"("ya)"}},
      {R"({"pattern":"^x(a|b)(a|b)(a|b)y$|^z(a|b)(a|b)(a|b)w$"})",
       {R"("xa)", R"("za)", R"("xb)", R"("xaab)", R"("zaab)", R"("xbba)"}},
      {R"({"pattern":"\\p{Letter}cole"})",
       {R"("l'ecole)", R"("l'ecole,)", R"("l'ecole, l)", R"("l'eco)", R"("L)", R"("Les, l'écol)"}},
      {R"({"type":"object","patternProperties":{"^(xab|yac)$":{}},"additionalProperties":false})",
       {R"({"x)", R"({"y)", R"({"xa)", R"({"ya)"}},
      {R"({"propertyNames":{"pattern":"^(ab|cb)d$"}})", {R"({"a)", R"({"c)", R"({"cb)"}},
      {R"({"type":"array","items":{"pattern":"^(xab|yac)$"}})",
       {R"(["x)", R"(["y)", R"(["xa)", R"(["ya)"}},
  };
  const std::vector<std::string> tokens = {
      "a",    "b",   "c",       "d",   "x",   "y",   "z", "w",   "ab",  "ac",   "ba",   "xa",
      "ya",   "bd",  "cb",      "l",   "'",   "e",   "o", "le",  "co",  "ole",  "cole", ",",
      " ",    "\"",  "\",",     "\"]", "\"}", "\":", "{", "}",   "[",   "]",    "é",    "\xc3",
      "\xa9", "\\n", "\\u00e9", "L",   "Les", "1",   ":", "aab", "bba", "\\\"", "\\",
  };
  auto small = test_support::small_vocabulary(tokens);
  ASSERT_TRUE(small.has_value());
  RoadCounts roads;
  int copy = 0;
  for (const Row& row : rows) {
    for (const std::string_view prefix : row.prefixes) {
      // A plan of its own: the same content under another comment.
      std::string schema(row.schema);
      schema.insert(1, R"("$comment":")" + std::to_string(++copy) + "\",");
      const auto plan = default_plan(schema, unshared_limits());
      ASSERT_NE(plan, nullptr) << schema;
      auto session = mask_test::session_of(plan);
      ASSERT_TRUE(mask_test::commit_text(session, prefix)) << schema << " " << prefix;
      check_position(session, *small, roads, schema + " after " + std::string(prefix));
    }
    const auto plan = quiet_plan(row.schema);
    ASSERT_NE(plan, nullptr) << row.schema;
    for (std::uint32_t seed = 1; seed <= 4; ++seed) {
      walk_random(plan, *small, tokens, seed, 16, roads, row.schema);
    }
  }
  print_roads(roads, "equivalent states, small vocabulary");
  EXPECT_GT(roads.positions - roads.of(MaskRoad::Exact), 0u);
  VQ_O200K_BOUND_OR_SKIP(v);
  // The letter pattern's states after a match, one new plan each.
  RoadCounts big;
  for (const std::string_view prefix :
       {R"("Les hivers, l'ecole)", R"("Les hivers, l'ecole,)", R"("Les hivers, l'ecole, l)"}) {
    std::string schema(rows[3].schema);
    schema.insert(1, R"("$comment":")" + std::to_string(++copy) + "\",");
    const auto plan = default_plan(schema, unshared_limits());
    ASSERT_NE(plan, nullptr);
    auto session = mask_test::session_of(plan);
    ASSERT_TRUE(mask_test::commit_text(session, prefix));
    check_position(session, *v, big, "o200k after " + std::string(prefix));
  }
  print_roads(big, "equivalent states, o200k");
}

TEST(MaskShortcutShapes, StatesThatKeepTheSameStringsLiveShareBitsetsExactly) {
  // Each prefix in a plan of its own (the same automaton), in order: a state met after one that
  // keeps the same strings live takes that one's bitset (letters before and after the first, a
  // key's digits), and a state that keeps others live does not (a first letter fixed, a count).
  struct Row {
    std::string_view schema;
    std::vector<std::string_view> prefixes;
  };
  const Row rows[] = {
      {R"({"type":"string","pattern":"^\\p{Letter}+$"})",
       {R"(")", R"("He)", "\"\xc3\xa9", R"("Hello)"}},
      {R"({"pattern":"^\\d+$"})", {R"(")", R"("42)", R"("4)"}},
      {R"({"type":"object","patternProperties":{"^\\d+$":{}},"additionalProperties":false})",
       {R"({")", R"({"42)", R"({"1)"}},
      {R"({"propertyNames":{"pattern":"^a+$"}})", {R"({")", R"({"a)", R"({"aa)"}},
      {R"({"type":"string","pattern":"^a[a-z]*$"})", {R"(")", R"("a)", R"("ab)"}},
      {R"({"type":"string","pattern":"^[a-z]{2}$"})", {R"(")", R"("a)"}},
  };
  const std::vector<std::string> tokens = {
      "a", "b",        "H",    "e",    "He",      "llo",     "aa",  "1",   "4",   "42",
      "0", "\xc3\xa9", "\xc3", "\xa9", " ",       "\"",      "\",", "\"}", "\":", "{",
      "}", ":",        ",",    "\\n",  "\\u00e9", "\\u0031", "\\",  "x",   "ab1", "a\"",
  };
  auto small = test_support::small_vocabulary(tokens);
  ASSERT_TRUE(small.has_value());
  StructuredLimits limits;
  // Limits of this test's own: the bitsets are collected here first.
  limits.mask_scratch_bytes -= 2024;
  VQ_O200K_BOUND_OR_SKIP(v);
  int copy = 0;
  for (const BoundVocabulary* vocabulary : {static_cast<const BoundVocabulary*>(&*small), v}) {
    RoadCounts roads;
    for (const Row& row : rows) {
      for (const std::string_view prefix : row.prefixes) {
        std::string schema(row.schema);
        schema.insert(1, R"("$comment":")" + std::to_string(++copy) + "\",");
        const auto plan = default_plan(schema, limits);
        ASSERT_NE(plan, nullptr) << schema;
        auto session = mask_test::session_of(plan);
        ASSERT_TRUE(mask_test::commit_text(session, prefix)) << schema << " " << prefix;
        check_position(session, *vocabulary, roads, schema + " after " + std::string(prefix));
      }
    }
    print_roads(roads, vocabulary == v ? "live-alike states, o200k" : "live-alike states, small");
    EXPECT_GT(roads.positions - roads.of(MaskRoad::Exact), 0u);
  }
}

// Schemas whose positions after a whole value (a literal, a closed string or container, a number
// ended by whitespace) stand under side checks, unions and item observers that no earlier road
// settles.
const std::vector<std::string>& after_value_schemas() {
  static const std::vector<std::string> schemas = {
      R"({"type":"array","items":{"type":"null"},"uniqueItems":true})",
      R"({"type":"array","uniqueItems":false})",
      R"({"properties":{"foo":{"type":"boolean"}},"unevaluatedProperties":false})",
      R"({"properties":{"bar":{"type":"integer"}},"required":["bar"],)"
      R"("allOf":[{"properties":{"baz":{"type":"null"}}}],"additionalProperties":false})",
      R"({"prefixItems":[{"type":"string"}],"allOf":[{"unevaluatedItems":true}],)"
      R"("unevaluatedItems":false})",
      R"({"oneOf":[{"type":"array","items":{"type":"boolean"}},)"
      R"({"type":"array","contains":{"const":null}}]})",
      R"({"not":{"type":"array","maxItems":1},"items":{"enum":[true,false,null,"x",[]]}})",
      R"({"type":"object","additionalProperties":{"anyOf":[{"type":"boolean"},)"
      R"({"type":"array","maxItems":2}]},"maxProperties":2})",
  };
  return schemas;
}

// After a whole value, the tokens JSON lets follow it are walked alone (the number split's rest
// and the tokens of whitespace alone) and every other token is refused: at every position the
// mask is the exact walk's, over a small vocabulary of tokens JSON keeps and refuses there (and a
// third of the positions under tight document or undo limits), and over o200k on instances and
// random walks. Literals, closed strings and containers and numbers ended by whitespace each take
// the road under these schemas.
TEST(MaskShortcutNumbers, TokensAfterAWholeValueAreWalkedAloneAndEqualTheExactWalk) {
  const std::vector<std::string> tokens = {
      // Kept by the grammar after a whole value.
      ",",
      ", ",
      ",\"",
      ", \"",
      ",{",
      ",[",
      ",-",
      ",7",
      ",t",
      ",tr",
      ",true",
      ",n",
      ",f",
      "],",
      "]]",
      "]}",
      "},",
      "}]",
      "}}",
      "] ,",
      "}\n]",
      ",\n\"",
      ", [",
      " ,",
      " ]",
      " }",
      "\n}",
      "  ",
      "\t",
      " \n",
      // Refused by the grammar there.
      ",p",
      ", x",
      ",,",
      ",]",
      ",}",
      ",:",
      "]x",
      "]\"",
      "] :",
      "}\"",
      "}a",
      "]1",
      "} {",
      " 1",
      " \"",
      "e",
      "1,",
      "0 ",
      "true,",
      "null]",
      ":",
      " :",
      // Values and pieces to walk with.
      "[",
      "{",
      "]",
      "}",
      "\"",
      "\"x\"",
      "\"foo\":",
      "\"bar\":",
      "\"baz\":",
      "\"qux\":",
      "true",
      "false",
      "null",
      "tr",
      "ue",
      "1",
      "12",
      "-",
      "\"a",
      "b\"",
      "[]",
      "{}",
  };
  auto small = test_support::small_vocabulary(tokens);
  ASSERT_TRUE(small.has_value());
  RoadCounts roads;
  walk_random_under_tight_limits(after_value_schemas(), *small, tokens, 14, 10, 6037, 16, roads);
  print_roads(roads, "after whole values, small vocabulary");
  EXPECT_GT(roads.of(MaskRoad::Number), 0u);

  VQ_O200K_BOUND_OR_SKIP(v);
  const auto texts = test_support::token_texts_of(*v->trie, v->handle.canonical->mask_width());
  RoadCounts big;
  const char* instances[] = {
      "[null]",
      "[1,true,\"foo\",[null],{\"a\":false}]",
      "{\"foo\":true}",
      "{\"bar\":2,\"baz\":null}",
      "[\"foo\",42,true]",
      "[true,false,null]",
      "[[],\"x\",true]",
      "{\"a\":true,\"b\":[1,2]}",
  };
  for (const std::string& schema : after_value_schemas()) {
    const auto plan = default_plan(schema);
    if (plan == nullptr) continue;
    for (const char* instance : instances) {
      auto session = mask_test::session_of(plan);
      if (!mask_test::commit_text(session, instance)) continue;
      walk_instance(plan, *v, instance, big);
    }
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
      walk_random(plan, *v, texts, seed * 9173, 10, big, schema);
    }
  }
  print_roads(big, "after whole values, o200k");
  EXPECT_GT(big.of(MaskRoad::Number), 0u);
}

}  // namespace velquarix
