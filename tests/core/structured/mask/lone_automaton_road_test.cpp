// The lone-automaton road against the exact walk: a document whose value one automaton cursor
// alone reads (the one live branch of a union on top) is walked through that automaton. Every
// mask equals the exact walk's, on a small vocabulary and on o200k, with the road recorded; near
// the document and journal limits the road gives way where they would refuse a token.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/index/slice.hpp"
#include "core/structured/mask/lone_automaton_road.hpp"
#include "core/structured/mask/trie_walk.hpp"
#include "tests/core/structured/mask/mask_test_support.hpp"
#include "tests/support/trie_tokens.hpp"

namespace velquarix {
namespace {

using mask_test::has_bit;
using mask_test::mask_buffer;
using test_support::BoundVocabulary;

using mask_test::default_plan;

struct Served {
  std::uint64_t positions = 0;
  std::uint64_t lone = 0;
};

// The mask at the session's position equals the exact walk's (an error included), and the session
// reads as before; true when the lone-automaton road served it.
bool check_position(StructuredSession& session, const BoundVocabulary& v, Served& served,
                    const std::string& where) {
  const Checkpoint before = take_checkpoint(*session.root);
  auto out = mask_buffer(v);
  MaskTrace trace;
  const auto r =
      detail::compute_structured_mask_traced(session, v.handle, v.trie.get(), out, &trace);
  auto reference = mask_buffer(v);
  std::uint64_t work = 0;
  const auto e = exact_trie_walk(session, *v.handle.canonical, *v.trie, reference, 2'000'000'000,
                                 1 << 20, work);
  EXPECT_EQ(r.has_value(), e.has_value()) << where;
  if (r && e && out != reference) {
    const auto texts = test_support::token_texts_of(*v.trie, v.handle.canonical->mask_width());
    int shown = 0;
    for (std::uint32_t id = 0; id < texts.size() && shown < 12; ++id) {
      if (has_bit(out, id) != has_bit(reference, id)) {
        ADD_FAILURE() << where << ": token [" << texts[id] << "] mask " << has_bit(out, id)
                      << " exact " << has_bit(reference, id) << " (lone " << trace.lone_automaton
                      << ")";
        ++shown;
      }
    }
  }
  EXPECT_EQ(take_checkpoint(*session.root), before) << where;
  ++served.positions;
  if (r && trace.lone_automaton) {
    EXPECT_EQ(trace.road, MaskRoad::LexicalFast) << where;
    ++served.lone;
  }
  return r && trace.lone_automaton;
}

// A random walk of `steps` tokens, every position checked.
void walk_random(const std::shared_ptr<const StructuredPlanHandle>& plan, const BoundVocabulary& v,
                 const std::vector<std::string>& texts, std::uint32_t seed, int steps,
                 Served& served, std::string_view name) {
  std::mt19937 rng(seed);
  auto session = mask_test::session_of(plan);
  std::string document;
  for (int step = 0; step < steps; ++step) {
    const std::string where =
        std::string(name) + " seed " + std::to_string(seed) + " after [" + document + "]";
    check_position(session, v, served, where);
    auto out = mask_buffer(v);
    if (!compute_structured_mask(session, v.handle, v.trie.get(), out)) break;
    std::vector<std::uint32_t> allowed;
    for (std::uint32_t id = 0; id < texts.size(); ++id) {
      if (has_bit(out, id)) allowed.push_back(id);
    }
    if (allowed.empty()) break;
    const std::uint32_t id = allowed[rng() % allowed.size()];
    if (!mask_test::commit_text(session, texts[id])) break;
    document += texts[id];
  }
}

// Tokens of a value's structure and of its ends: brackets and separators alone and with
// whitespace, numbers, literals, quotes and contents, cut characters, escapes.
const std::vector<std::string>& structure_tokens() {
  static const std::vector<std::string> tokens = {
      "[",    "]",   "{",     "}",    ",",     ":",    " ",        "  ",    "\n",  "\t",    "\r\n",
      "] ",   "]\n", "]\n\n", "],",   "]]",    "]}",   "} ",       "}\n",   "1",   "12",    "123",
      "-",    "0",   ".5",    "e3",   "1,",    "1]",   "1 ",       "2,3",   ", ",  ",\n",   " ]",
      "true", "tr",  "ue",    "null", "false", "\"",   "\"a",      "a",     "foo", "\"foo", "\":",
      "\",",  "\"}", "\xc3",  "\xa9", "\xa9x", "é",    "\xe2\x88", "\x82",  "\\u", "00",    "\\",
      "x",    " 1",  "[1",    "[[",   "1]\n",  "3]  ", "null]",    "\"x\"",
  };
  return tokens;
}

struct Case {
  std::string_view schema;
  std::string_view instance;
};

// Values read by one automaton: arrays of one regular item type, enumerations, formats with
// characters cut by the tokens, under a union over the types (no type given) or a oneOf.
constexpr Case kCases[] = {
    {R"({"items":{"type":"integer"}})", "[1,2,3]"},
    {R"({"items":{"type":"integer"}})", "[ 10 , 200 ]\n"},
    {R"({"items":{"type":"integer"},"additionalItems":{"type":"string"}})", "[1,2,3]"},
    {R"({"prefixItems":[{"type":"string"}],"items":{"type":"integer"}})", R"(["x",2,3])"},
    {R"({"items":{"type":"boolean"}})", "[true,false]"},
    {R"({"items":{"type":"null"}})", "[null, null]"},
    {R"({"enum":[6,"foo",[],true,{"foo":12}]})", R"({"foo":12})"},
    {R"({"enum":[[1,2],{"a":[true,null]},"x y"]})", R"({"a":[true,null]})"},
    {R"({"format":"iri"})", R"("http://ƒøø.ßår/?∂éœ=πîx#πîüx")"},
    {R"({"format":"json-pointer"})", R"("/foo\u0000bar")"},
    {R"({"oneOf":[{"type":"array","items":{"type":"integer"}},{"type":"string"}]})", "[4,5]"},
    {R"({"anyOf":[{"enum":[[1,2]]},{"enum":[[1,3]]}]})", "[1,3]"},
    {R"({"type":"array","items":{"type":"integer"}})", "[7, 8]"},
    {R"({"items":{"type":"integer"},"properties":{"a":{"type":"integer"}}})", R"({"a":1})"},
    {R"({"type":"object","properties":{"a":{"items":{"type":"integer"}}}})",
     R"({"a":[1,2],"b":3})"},
    {R"({"type":"array","items":{"items":{"type":"integer"}},"uniqueItems":true})", "[[1],[2, 3]]"},
};

TEST(LoneAutomatonRoad, SmallVocabularyRandomWalksEqualTheExactWalk) {
  auto v = test_support::small_vocabulary(structure_tokens());
  ASSERT_TRUE(v.has_value());
  Served served;
  for (const Case& c : kCases) {
    const auto plan = default_plan(c.schema);
    ASSERT_NE(plan, nullptr) << c.schema;
    for (std::uint32_t seed = 1; seed <= 10; ++seed) {
      walk_random(plan, *v, structure_tokens(), seed, 12, served, c.schema);
    }
  }
  std::printf("small vocabulary: %llu positions, %llu by the lone automaton\n",
              static_cast<unsigned long long>(served.positions),
              static_cast<unsigned long long>(served.lone));
  EXPECT_GT(served.lone, 200u);
}

// Along each instance on o200k, the positions the road serves: after the first byte every value
// here is read by its automaton alone, but inside a string's content (the string roads serve it)
// and where a string's content is two bytes ahead (an escape's last digit).
TEST(LoneAutomatonRoad, O200kInstancesEqualTheExactWalk) {
  VQ_O200K_BOUND_OR_SKIP(v);
  const auto texts = test_support::token_texts_of(*v->trie, v->handle.canonical->mask_width());
  struct Expected {
    std::string_view schema;
    std::string_view prefix;
    bool lone;
  };
  constexpr std::string_view kIntegers = R"({"items":{"type":"integer"}})";
  constexpr std::string_view kPointer = R"({"format":"json-pointer"})";
  constexpr std::string_view kIri = R"({"format":"iri"})";
  // An array of one type: a Regular frame on top, no union.
  constexpr std::string_view kTyped = R"({"type":"array","items":{"type":"integer"}})";
  const Expected expected[] = {
      {kIntegers, "[", true},
      {kIntegers, "[1", true},
      {kIntegers, "[1,", true},
      {kIntegers, "[1,2,3]", true},
      {kPointer, R"("/foo)", false},
      {kPointer, R"("/foo\u)", true},
      {kPointer, R"("/foo\u000)", false},
      {kIri, "\"http://\xc6", true},
      {kIri, "\"http://\xe2\x88", true},
      {kIri, "\"http://", false},
      {kTyped, "[1,", false},
  };
  Served served;
  for (const Case& c : kCases) {
    const auto plan = default_plan(c.schema);
    ASSERT_NE(plan, nullptr) << c.schema;
    auto session = mask_test::session_of(plan);
    const auto ids = test_support::greedy_tokenize(*v->trie, c.instance);
    std::string document;
    for (std::size_t i = 0; i <= ids.size(); ++i) {
      check_position(session, *v, served, std::string(c.schema) + " after [" + document + "]");
      if (i == ids.size() || !mask_test::commit_text(session, texts[ids[i]])) break;
      document += texts[ids[i]];
    }
  }
  for (const Expected& e : expected) {
    const auto plan = default_plan(e.schema);
    ASSERT_NE(plan, nullptr) << e.schema;
    auto session = mask_test::session_of(plan);
    ASSERT_TRUE(mask_test::commit_text(session, e.prefix)) << e.prefix;
    EXPECT_EQ(check_position(session, *v, served,
                             std::string(e.schema) + " at [" + std::string(e.prefix) + "]"),
              e.lone)
        << e.schema << " at [" << e.prefix << "]";
  }
  std::printf("o200k: %llu positions, %llu by the lone automaton\n",
              static_cast<unsigned long long>(served.positions),
              static_cast<unsigned long long>(served.lone));
}

// A walk is remembered by the automaton's state: in the plan's store under the cursor's node,
// and across plans under the automaton's content. Automata of different items whose states bear
// the same numbers, plans of the same content under other drafts, and a second session of each,
// masked in turn: each mask equals the exact walk's.
TEST(LoneAutomatonRoad, RememberedWalksAnswerForTheirOwnAutomatonAlone) {
  VQ_O200K_BOUND_OR_SKIP(v);
  const std::string_view schemas[] = {
      R"({"items":{"type":"integer"}})",
      R"({"items":{"type":"boolean"}})",
      R"({"$schema":"http://json-schema.org/draft-07/schema#","items":{"type":"integer"}})",
      R"({"items":{"enum":[1,2]}})",
      R"({"items":{"type":"integer"}})",
      R"({"items":{"type":"integer"},"properties":{"a":{"type":"integer"}}})",
  };
  const std::string_view prefixes[] = {"[", "[1", "[1,", "[1,2]", "[true", "[2", "{", R"({"a":1)"};
  Served served;
  for (int round = 0; round < 2; ++round) {
    for (const std::string_view schema : schemas) {
      const auto plan = default_plan(schema);
      ASSERT_NE(plan, nullptr) << schema;
      for (const std::string_view prefix : prefixes) {
        auto session = mask_test::session_of(plan);
        auto r = commit_token_bytes(
            session,
            std::span(reinterpret_cast<const std::uint8_t*>(prefix.data()), prefix.size()));
        if (!r || !*r) continue;
        check_position(session, *v, served,
                       std::string(schema) + " at [" + std::string(prefix) + "] round " +
                           std::to_string(round));
      }
    }
  }
  EXPECT_GT(served.lone, 20u);
}

// Tokens that close an escape, a string or a value, and go on: quotes and backslashes within
// and at the ends, escapes' letters and digits, content, whitespace and structure.
const std::vector<std::string>& escape_tokens() {
  static const std::vector<std::string> tokens = {
      "\"",    "\\",  "\\\\", "\\\"",  "\"\"",  "\",",    "\" ",  "\"\n",  "\"}",    "\\n",    "n",
      "nx",    "u",   "u0",   "u00",   "u00e9", "0",      "00",   "e9",    "t",      "/",      "/x",
      "x",     "ab",  "a\"",  "a\\",   "@",     "@x.com", "\"@",  "\"@a",  " ",      "  ",     "\n",
      "}",     ",",   "\\u",  "\\u00", "é",     "\xc3",   "\xa9", "\x01",  "\\\"@",  "k<n>",   "(?",
      "\\\\W", "\\k", "\\cA", ".",     "\"a\"", "\\/",    "\" }", "\"  x", "\"\n\n", "\\\" ,",
  };
  return tokens;
}

// The tokens of a trie the document's lone automaton takes, walked through it: the mask and the
// units are the exact walk's over the same trie, from states inside a string (just after a
// backslash, within `\u`, within the content) as well as outside one; where no lone automaton
// reads the document nothing is written. On o200k the trie is the catalogue's other tokens (those
// that are not plain content: what the escape road leaves), on a small vocabulary that and the
// whole trie, along random walks too.
TEST(LoneAutomatonRoad, TheTokensOfATrieAreTheExactWalksOverIt) {
  struct Position {
    std::string_view schema;
    std::string_view prefix;
    bool lone;
  };
  constexpr std::string_view kEmail = R"({"format":"email"})";
  constexpr std::string_view kRegex = R"({"format":"regex"})";
  constexpr std::string_view kUri = R"({"format":"uri-reference"})";
  constexpr std::string_view kPointer = R"({"format":"json-pointer"})";
  constexpr std::string_view kIntegers = R"({"items":{"type":"integer"}})";
  // A string of one type: a string frame on top, no union.
  constexpr std::string_view kOneChar = R"({"type":"string","pattern":"^\\S$"})";
  const Position positions[] = {
      {kEmail, R"("\)", true},        {kEmail, R"("\"joe bloggs\)", true},
      {kEmail, R"("\"joe)", true},    {kEmail, R"(")", true},
      {kRegex, R"("(?<n>a)\)", true}, {kRegex, R"("\)", true},
      {kUri, R"("\\\)", true},        {kUri, R"("\u00)", true},
      {kPointer, R"("/foo\u)", true}, {kPointer, R"("/foo\u000)", true},
      {kIntegers, "[1,", true},       {kOneChar, R"("\)", false},
  };
  const auto check = [](StructuredSession& session, const BoundVocabulary& v, const ByteTrie& trie,
                        const std::string& where) {
    const StructuredLimits limits = session.root->limits;
    const Checkpoint before = take_checkpoint(*session.root);
    auto out = mask_buffer(v);
    std::uint64_t work = 0;
    const auto r = lone_automaton_tokens(session, v.handle, trie, limits, out, work);
    EXPECT_TRUE(r.has_value()) << where;
    EXPECT_EQ(take_checkpoint(*session.root), before) << where;
    if (!r || !*r) {
      EXPECT_EQ(work, 0u) << where;
      EXPECT_TRUE(out == mask_buffer(v)) << where;
      return false;
    }
    auto reference = mask_buffer(v);
    std::uint64_t units = 0;
    const auto e = exact_trie_walk(session, *v.handle.canonical, trie, reference, limits.mask_work,
                                   limits.mask_scratch_bytes, units);
    EXPECT_TRUE(e.has_value()) << where;
    EXPECT_TRUE(out == reference) << where;
    EXPECT_EQ(work, units) << where;
    return true;
  };
  auto small = test_support::small_vocabulary(escape_tokens());
  ASSERT_TRUE(small.has_value());
  const auto small_catalogue = get_or_build_structured_token_catalogue(small->handle);
  ASSERT_NE(small_catalogue, nullptr);
  std::uint64_t served = 0;
  for (const Position& p : positions) {
    const auto plan = default_plan(p.schema);
    ASSERT_NE(plan, nullptr) << p.schema;
    auto session = mask_test::session_of(plan);
    ASSERT_TRUE(mask_test::commit_text(session, p.prefix)) << p.schema << " " << p.prefix;
    const std::string where = std::string(p.schema) + " at [" + std::string(p.prefix) + "]";
    EXPECT_EQ(check(session, *small, small_catalogue->other_trie, where + " other (small)"), p.lone)
        << where;
    EXPECT_EQ(check(session, *small, *small->trie, where + " whole (small)"), p.lone) << where;
  }
  for (const std::string_view schema : {kEmail, kRegex, kUri, kPointer}) {
    const auto plan = default_plan(schema);
    ASSERT_NE(plan, nullptr) << schema;
    for (std::uint32_t seed = 1; seed <= 8; ++seed) {
      std::mt19937 rng(seed);
      auto session = mask_test::session_of(plan);
      std::string document;
      for (int step = 0; step < 10; ++step) {
        const std::string where =
            std::string(schema) + " seed " + std::to_string(seed) + " after [" + document + "]";
        served += check(session, *small, small_catalogue->other_trie, where + " other") ? 1 : 0;
        served += check(session, *small, *small->trie, where + " whole") ? 1 : 0;
        auto out = mask_buffer(*small);
        if (!compute_structured_mask(session, small->handle, small->trie.get(), out)) break;
        std::vector<std::uint32_t> allowed;
        for (std::uint32_t id = 0; id < escape_tokens().size(); ++id) {
          if (has_bit(out, id)) allowed.push_back(id);
        }
        if (allowed.empty()) break;
        const std::uint32_t id = allowed[rng() % allowed.size()];
        if (!mask_test::commit_text(session, escape_tokens()[id])) break;
        document += escape_tokens()[id];
      }
    }
  }
  EXPECT_GT(served, 100u);
  // Scratch bytes from too few for the exact walk's stack to plenty: the tokens are walked through
  // the automaton only where the exact walk holds its stack within them, and answer as it does.
  std::uint64_t declined = 0;
  for (const std::uint64_t scratch : {40u, 200u, 400u, 800u, 4000u, 1u << 20}) {
    StructuredLimits limits;
    limits.mask_scratch_bytes = scratch;
    const auto plan = default_plan(kEmail, limits);
    ASSERT_NE(plan, nullptr);
    auto session = mask_test::session_of(plan);
    ASSERT_TRUE(mask_test::commit_text(session, R"("\)"));
    auto out = mask_buffer(*small);
    std::uint64_t work = 0;
    const auto r = lone_automaton_tokens(session, small->handle, *small->trie, limits, out, work);
    ASSERT_TRUE(r.has_value());
    auto reference = mask_buffer(*small);
    std::uint64_t units = 0;
    const auto e = exact_trie_walk(session, *small->handle.canonical, *small->trie, reference,
                                   limits.mask_work, limits.mask_scratch_bytes, units);
    const std::string where = "scratch " + std::to_string(scratch);
    if (!*r) {
      ++declined;
      continue;
    }
    EXPECT_TRUE(e.has_value()) << where;
    EXPECT_TRUE(out == reference) << where;
    EXPECT_EQ(work, units) << where;
  }
  EXPECT_GT(declined, 0u);
  EXPECT_LT(declined, 6u);
  VQ_O200K_BOUND_OR_SKIP(v);
  const auto catalogue = get_or_build_structured_token_catalogue(v->handle);
  ASSERT_NE(catalogue, nullptr);
  for (const Position& p : positions) {
    const auto plan = default_plan(p.schema);
    ASSERT_NE(plan, nullptr) << p.schema;
    auto session = mask_test::session_of(plan);
    ASSERT_TRUE(mask_test::commit_text(session, p.prefix)) << p.schema << " " << p.prefix;
    const std::string where = std::string(p.schema) + " at [" + std::string(p.prefix) + "] (o200k)";
    EXPECT_EQ(check(session, *v, catalogue->other_trie, where), p.lone) << where;
  }
}

// Near the document's byte limit and the journal's entry limit a token meets the limit within
// its bytes and is refused; the road gives way there (to the exact walk), and serves where every
// byte it looks at has room. Every mask equals the exact walk's, at every room from none to more
// than the longest token needs.
TEST(LoneAutomatonRoad, TheDocumentAndJournalLimitsRefuseAsTheSessionDoes) {
  auto v = test_support::small_vocabulary(structure_tokens());
  ASSERT_TRUE(v.has_value());
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"items":{"type":"integer"}})", "[1,2"},
      {R"({"items":{"type":"integer"}})", "[1,2]"},
      {R"({"enum":[6,"foo",[],true,{"foo":12}]})", R"({"foo":1)"},
  };
  Served served;
  std::uint64_t declined = 0;
  std::uint64_t journals = 0;
  for (const auto& [schema, prefix] : cases) {
    for (std::uint64_t room = 0; room <= 6; ++room) {
      StructuredLimits limits;
      limits.document_bytes = prefix.size() + room;
      const auto plan = default_plan(schema, limits);
      ASSERT_NE(plan, nullptr) << schema;
      auto session = mask_test::session_of(plan);
      ASSERT_TRUE(mask_test::commit_text(session, prefix)) << prefix;
      const bool lone = check_position(
          session, *v, served,
          std::string(schema) + " after " + std::string(prefix) + " room " + std::to_string(room));
      declined += lone ? 0 : 1;
    }
    for (std::uint64_t entries = 2; entries <= 24; ++entries) {
      StructuredLimits limits;
      limits.undo_entries = entries;
      const auto plan = default_plan(schema, limits);
      if (plan == nullptr) continue;
      // Byte by byte, so that the prefix's commits need few entries.
      auto session = mask_test::session_of(plan);
      bool taken = true;
      for (const char c : prefix) {
        const auto byte = static_cast<std::uint8_t>(c);
        auto r = commit_token_bytes(session, std::span(&byte, 1));
        taken = taken && r && *r;
      }
      if (!taken) continue;
      ++journals;
      const bool lone = check_position(session, *v, served,
                                       std::string(schema) + " after " + std::string(prefix) +
                                           " undo entries " + std::to_string(entries));
      declined += lone ? 0 : 1;
    }
  }
  EXPECT_GT(served.lone, 10u);
  EXPECT_GT(declined, 5u);
  EXPECT_GT(journals, 30u);
}

}  // namespace
}  // namespace velquarix
