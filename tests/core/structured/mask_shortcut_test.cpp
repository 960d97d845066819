// The structured mask's shortcuts against the exact walk of the whole trie: every road must give
// the same mask. Positions come from the oracle corpus and extra string-heavy schemas, by greedy
// tokenisation of valid instances and by random token walks, over o200k and a small vocabulary.

#include <gtest/gtest.h>

#include <array>
#include <algorithm>
#include <bit>
#include <cctype>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/index/slice.hpp"
#include "core/structured/closing_walk.hpp"
#include "core/structured/incremental_walk.hpp"
#include "core/structured/lexical_context.hpp"
#include "core/structured/mask_memo.hpp"
#include "core/structured/trie_walk.hpp"
#include "tests/core/structured/mask_test_support.hpp"
#include "tests/support/structured_schema_corpus.hpp"
#include "tests/support/trie_tokens.hpp"

namespace velquarix {
namespace {

using mask_test::has_bit;
using mask_test::mask_buffer;
using test_support::BoundVocabulary;

// String-heavy schemas the oracle corpus lacks, with a valid instance each.
struct ShortcutCase {
  // The JSON Schema text that quiet_plan compiles; a case whose schema does not plan is skipped
  // rather than failed.
  std::string_view schema;
  // A document valid under the schema; walk_instance tokenises it greedily and requires each next
  // token to be allowed by the mask computed at its position.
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

// Builds the structural plan (containers as frames) and returns null instead of failing when
// lowering, planning or opening a first session fails, so the walks can skip schemas they cannot
// run.
std::shared_ptr<const StructuredPlanHandle> quiet_plan(std::string_view schema,
                                                       const StructuredLimits& limits = {}) {
  auto lowered = compile_schema(schema, LoweringOptions{});
  if (!lowered) return nullptr;
  auto plan =
      detail::compile_structured_plan(lowered->ir, limits, detail::PlanBuildOptions{true});
  // The session is opened only as a probe and is dropped; callers open their own from the returned
  // handle.
  if (!plan || !new_structured_session(*plan)) return nullptr;  // frames not built yet
  return *plan;
}

// Tallies checked positions by the road and shortcut kind the traced mask took, so a test can
// require that shortcut roads were reached and that matching results were not all produced by the
// exact road.
struct RoadCounts {
  std::map<std::pair<MaskRoad, MaskShortcut::Kind>, std::uint64_t> counts;
  std::uint64_t positions = 0;
  // Sums every kind under one road; for example {(IncrementalString, StringBody): 3,
  // (IncrementalString, another kind): 2} gives 5.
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
  // Computing a mask must leave the session as it was; this checkpoint and the frame count are
  // compared again after both walks.
  const Checkpoint before = take_checkpoint(*session.root);
  const auto frames = session.root->frames.size();
  auto out = mask_buffer(v);
  MaskTrace trace;
  auto r = detail::compute_structured_mask_traced(session, v.handle, v.trie.get(), out, &trace);
  EXPECT_TRUE(r.has_value()) << where << ": " << (r ? "" : fmt_structured_error(r.error()));
  auto reference = mask_buffer(v);
  std::uint64_t work = 0;
  // The exact walk of the whole trie is the reference result; its work counter is an output the
  // check does not read afterwards.
  auto e = exact_trie_walk(session, *v.handle.canonical, *v.trie, reference, 50'000'000, 1 << 20,
                           work);
  EXPECT_TRUE(e.has_value()) << where;
  EXPECT_TRUE(out == reference) << where << " (road " << static_cast<int>(trace.road) << ")";
  // On a mismatch, up to 12 differing tokens are listed with both verdicts; token texts are built
  // once per trie and cached in a function-local static map keyed by the trie's address.
  if (out != reference) {
    static std::map<const ByteTrie*, std::vector<std::string>> texts_by_trie;
    auto& texts = texts_by_trie[v.trie.get()];
    if (texts.empty()) {
      texts = test_support::token_texts_of(*v.trie, v.handle.canonical->mask_width());
    }
    int shown = 0;
    for (std::uint32_t id = 0; id < texts.size() && shown < 12; ++id) {
      if (has_bit(out, id) != has_bit(reference, id)) {
        ADD_FAILURE() << "  token [" << texts[id] << "] shortcut " << has_bit(out, id)
                      << " exact " << has_bit(reference, id);
        ++shown;
      }
    }
  }
  EXPECT_EQ(take_checkpoint(*session.root), before) << where;
  EXPECT_EQ(session.root->frames.size(), frames) << where;
  // Counted whether or not the position matched, so a failing run still shows which roads it took.
  ++roads.counts[{trace.road, trace.kind}];
  ++roads.positions;
  return out;
}

// Greedy instance walk: every position checked, and the instance's next token is in the mask.
void walk_instance(const std::shared_ptr<const StructuredPlanHandle>& plan,
                   const BoundVocabulary& v, std::string_view instance, RoadCounts& roads) {
  // An empty result means the vocabulary could not spell the instance, and nothing would be
  // checked.
  const auto ids = test_support::greedy_tokenize(*v.trie, instance);
  ASSERT_FALSE(ids.empty()) << instance;
  // A cache separate from check_position's, filled on first use for each trie.
  static std::map<const ByteTrie*, std::vector<std::string>> texts_by_trie;
  auto& texts = texts_by_trie[v.trie.get()];
  if (texts.empty()) texts = test_support::token_texts_of(*v.trie, v.handle.canonical->mask_width());
  auto session = mask_test::session_of(plan);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::string where = std::string(instance) + " @token " + std::to_string(i);
    const auto mask = check_position(session, v, roads, where);
    // The instance is valid, so its next token must be in the mask; a missing bit means the
    // shortcut or the exact walk refused a valid continuation.
    EXPECT_TRUE(has_bit(mask, ids[i])) << where << " token " << texts[ids[i]];
    // The walk stops at the first commit that fails; the failed checks above have already been
    // reported.
    if (!mask_test::commit_text(session, texts[ids[i]])) break;
  }
}

// Random token walk: at each position a random allowed token, a third of the time one that holds
// a quote (so strings end and keys close).
void walk_random(const std::shared_ptr<const StructuredPlanHandle>& plan, const BoundVocabulary& v,
                 const std::vector<std::string>& texts, std::uint32_t seed, int steps,
                 RoadCounts& roads, std::string_view name) {
  // A seeded generator makes each walk repeatable; the seed and the text so far are written into
  // `where`.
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
    // The walk ends at a position where the mask allows no token.
    if (allowed.empty()) break;
    // With a quote-holding token allowed, one draw in three (rng() % 3 == 0) picks from the quoted
    // pool; a second draw then picks the token, so each step uses one or two draws.
    const auto& pool = !quoted.empty() && rng() % 3 == 0 ? quoted : allowed;
    const std::uint32_t id = pool[rng() % pool.size()];
    if (!mask_test::commit_text(session, texts[id])) break;
    document += texts[id];
  }
}

// Tokens of every class: plain, escaped (escapes, cut characters), closing, invalid.
const std::vector<std::string>& small_tokens() {
  // walk_random uses this list as the id-to-text table of the small vocabulary, so a token's id is
  // taken to be its position here.
  static const std::vector<std::string> tokens = {
      "a",   "b",    "ab",     "abc",   "hello world", " ",      "\"",  "\",",  "\"}",
      "\":", "{",    "}",      "[",     "]",           ",",      ":",   "1",    "12",
      "-",   "true", "null",   "\\n",   "\\u00e9",     "\xc3\xa9", "\xc3", "\xa9", "\"a",
      "a\"", "a\",\"", "\x01", "\\",    "\"\"",        "0",      "e",   "x\":\"", "Z",
      "é\"}", "\\\"", "abcdefghijklmnopqrstuvwxyz0123456789abcdefg", "@", ".", "\",\"",
  };
  return tokens;
}

// Corpus schemas come first and the string-heavy cases after them.
std::vector<std::string_view> all_schemas() {
  std::vector<std::string_view> out;
  for (const auto& c : test_support::kStructuredCorpus) out.push_back(c.schema);
  for (const auto& c : kShortcutCases) out.push_back(c.schema);
  return out;
}

void print_roads(const RoadCounts& roads, const char* what) {
  std::printf("%s: %llu positions; exact %llu, incremental string %llu, lexical %llu, "
              "incremental plain %llu\n",
              what, static_cast<unsigned long long>(roads.positions),
              static_cast<unsigned long long>(roads.of(MaskRoad::Exact)),
              static_cast<unsigned long long>(roads.of(MaskRoad::IncrementalString)),
              static_cast<unsigned long long>(roads.of(MaskRoad::LexicalFast)),
              static_cast<unsigned long long>(roads.of(MaskRoad::IncrementalPlain)));
}

// Six seeds of 30 steps over every schema that plans; both shortcut roads must be reached at least
// once, or the equality checks would prove nothing about them.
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
  // Token texts indexed by id up to the mask width; they are the table that walk_random draws from
  // and commits.
  const auto texts = test_support::token_texts_of(*v->trie, v->handle.canonical->mask_width());
  RoadCounts roads;
  for (const auto& c : kShortcutCases) {
    const auto plan = quiet_plan(c.schema);
    if (plan == nullptr) continue;  // a combinator of strings: its frames are not built yet
    walk_instance(plan, *v, c.instance, roads);
    // One seeded walk of six steps per case, after the greedy instance walk; the corpus below gets
    // four steps with another seed.
    walk_random(plan, *v, texts, 7, 6, roads, c.schema);
  }
  for (const auto& c : test_support::kStructuredCorpus) {
    const auto plan = quiet_plan(c.schema);
    if (plan == nullptr) continue;
    walk_random(plan, *v, texts, 11, 4, roads, c.schema);
  }
  print_roads(roads, "o200k");
  EXPECT_GT(roads.of(MaskRoad::IncrementalString), 0u);
  EXPECT_GT(roads.of(MaskRoad::LexicalFast), 0u);
}

}  // namespace
}  // namespace velquarix

namespace velquarix {
namespace {

// Prints shape figures of the closing trie and asserts nothing. q is the index of the first quote:
// sum_q adds the bytes up to and including it, and after adds the bytes past it; for example a
// text of four bytes with its quote at index 2 adds 3 and 1.
TEST(MaskShortcutStats, Closing) {
  VQ_O200K_BOUND_OR_SKIP(v);
  const auto catalogue = get_or_build_structured_token_catalogue(v->handle);
  const ByteTrie& t = catalogue->closing_trie;
  const auto texts = test_support::token_texts_of(t, v->handle.canonical->mask_width());
  std::uint64_t tokens = 0, sum_q = 0, maxq = 0, after = 0;
  for (const auto& x : texts) {
    if (x.empty()) continue;
    ++tokens;
    const auto q = x.find('"');
    sum_q += q + 1;
    maxq = std::max<std::uint64_t>(maxq, q);
    after += x.size() - q - 1;
  }
  // The suffix table built from the closing trie must exist before its sizes are printed.
  const auto table = build_closing_suffix_table(t);
  ASSERT_NE(table, nullptr);
  std::printf("table by_suffix %zu whole %zu longest %lu\n", table->by_suffix.size(), table->whole.size(), table->longest_suffix);
  std::printf("closing nodes %lu tokens %lu sum_prequote_steps %lu max_q %lu after_bytes %lu exit nodes %lu other nodes %lu\n",
              t.node_count(), tokens, sum_q, maxq, after, catalogue->exit_trie.node_count(), catalogue->other_trie.node_count());
}

// After the bytes that open a string member value, the mask must take the string-body shortcut,
// allow every plain and escaped token, and allow only the closing tokens that an object member may
// end with.
TEST(MaskShortcutStringBody, O200kMemberValueTakesPlainAndEscapedIdsAndTheClosingTokensItAccepts) {
  VQ_O200K_BOUND_OR_SKIP(v);
  const auto catalogue = get_or_build_structured_token_catalogue(v->handle);
  ASSERT_NE(catalogue, nullptr);
  const auto texts = test_support::token_texts_of(*v->trie, v->handle.canonical->mask_width());
  // The default plan (one automaton for the member's string) and the structural one (an object
  // frame with a string frame) both take the string-body road.
  for (const bool structural : {false, true}) {
    auto plan = mask_test::plan_of(R"({"type":"object","properties":{"a":{"type":"string"}}})",
                                   {}, structural);
    ASSERT_NE(plan, nullptr);
    auto session = mask_test::session_of(plan);
    // Leaves the session just inside the opening quote of the value of "a".
    ASSERT_TRUE(mask_test::commit_text(session, R"({"a":")"));
    auto out = mask_buffer(*v);
    MaskTrace trace;
    ASSERT_TRUE(
        detail::compute_structured_mask_traced(session, v->handle, v->trie.get(), out, &trace));
    EXPECT_EQ(trace.road, MaskRoad::IncrementalString) << structural;
    EXPECT_EQ(trace.kind, MaskShortcut::Kind::StringBody) << structural;
    // Ids in the catalogue's plain or escaped sets must all be allowed; any other allowed id is
    // gathered as a closing token for the shape checks below.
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
    // Pins the combined size of the plain and escaped sets for this vocabulary, so a change in how
    // the catalogue sorts tokens shows here.
    EXPECT_EQ(wholesale, 195'375u);
    // Closing tokens the member value takes: content, the quote, then the member's or the
    // object's end.
    for (const std::string& t : closing) {
      // Tokens holding a backslash are left out of the shape check; only unescaped closing tokens
      // are parsed by their first quote.
      if (t.find('\\') != std::string::npos) continue;
      // Each remaining closing token must hold a quote, and what follows it may only be empty, a
      // comma, a closing brace or whitespace.
      const std::size_t q = t.find('"');
      ASSERT_NE(q, std::string::npos) << t;
      const std::string rest = t.substr(q + 1);
      EXPECT_TRUE(rest.empty() || rest[0] == ',' || rest[0] == '}' ||
                  std::isspace(static_cast<unsigned char>(rest[0])))
          << t;
    }
    // The quote followed by a comma and the quote followed by a closing brace must be allowed,
    // while the quote followed by a closing bracket must not, since the value sits in an object
    // and not in an array.
    EXPECT_NE(std::find(closing.begin(), closing.end(), "\","), closing.end());
    EXPECT_NE(std::find(closing.begin(), closing.end(), "\"}"), closing.end());
    EXPECT_EQ(std::find(closing.begin(), closing.end(), "\"]"), closing.end());
    RoadCounts roads;
    // The same position must also match the exact walk and leave the session unchanged; the local
    // tallies are dropped.
    check_position(session, *v, roads, "member value");
  }
}

}  // namespace
}  // namespace velquarix
