/*
 * Tests the structured token catalogue, which sorts a vocabulary's tokens by how they read inside
 * a JSON string body into byte tries, id bitsets, length maxima and per-length slices. Small fixed
 * vocabularies are checked against hand-derived expectations. Random vocabularies are checked
 * against classify_token applied token by token. o200k_base is checked against known counts and
 * against a joint walk of the JSON-string-body automaton. select_catalogue_slice is driven by a
 * table of byte and character budgets. The remaining tests cover the once-only catalogue cell on a
 * vocabulary handle: concurrent first users, refusal by estimate, timeout or process gate, and the
 * cached none that follows.
 */
#include "core/index/slice.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <bit>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/automaton/regex_road.hpp"
#include "core/gates/process_gates.hpp"
#include "core/index/joint_walk.hpp"
#include "core/ir/json_string_patterns.hpp"
#include "core/vocab/vocabulary.hpp"
#include "tests/core/index/index_test_support.hpp"

namespace velquarix {
namespace {

using TokenSet = std::map<std::string, std::vector<std::uint32_t>>;

// Every token of a trie with its ids, by a walk with an explicit stack.
TokenSet trie_tokens(const ByteTrie& trie) {
  TokenSet out;
  // The root is node 0 with the empty path. Visit order does not matter because results land in a
  // map ordered by bytes.
  std::vector<std::pair<std::uint32_t, std::string>> stack{{0, ""}};
  while (!stack.empty()) {
    auto [node, path] = std::move(stack.back());
    stack.pop_back();
    const auto ids = trie.leaf_ids(node);
    // Only nodes that end a token carry ids, so the inner nodes of longer tokens add no entry.
    if (!ids.empty()) out[path].assign(ids.begin(), ids.end());
    const auto edges = trie_node_edges(trie, node);
    EXPECT_TRUE(edges.has_value());
    for (std::size_t i = 0; i < edges->labels.size(); ++i) {
      // Each edge label is one byte, so a child's path is its parent's path plus that byte.
      stack.emplace_back(edges->targets[i], path + static_cast<char>(edges->labels[i]));
    }
  }
  return out;
}

// Lists the set bits of a bitset as ids in ascending order, 64 ids per word.
std::vector<std::uint32_t> bitset_ids(std::span<const std::uint64_t> words) {
  std::vector<std::uint32_t> out;
  for (std::size_t w = 0; w < words.size(); ++w) {
    // bits &= bits - 1 clears the lowest set bit, so the loop runs once per id. For example, word
    // 1 with bit 6 set gives id 1*64 + 6 = 70.
    for (std::uint64_t bits = words[w]; bits != 0; bits &= bits - 1) {
      out.push_back(static_cast<std::uint32_t>(w * 64 + std::countr_zero(bits)));
    }
  }
  return out;
}

// Recomputes a trie's retained bytes: four for each entry of both offset arrays, of the edge
// targets and of the reserved leaf ids, and two for each edge label. Reserved leaf ids are
// counted, not stored ones.
std::uint64_t trie_retained(const ByteTrie& t) {
  return 4 * (t.node_edge_offsets().size() + t.node_leaf_offsets().size() +
              t.edge_targets().size() + t.leaf_token_ids_reserved()) +
         2 * t.edge_labels().size();
}

// A gate of the tests' own, so that no test depends on the process-wide gate's policy.
BuildMemoryGate& test_gate() {
  // Created on first use and never destroyed, so every test in the process shares it and static
  // destruction never touches it.
  static BuildMemoryGate* gate =
      new BuildMemoryGate(std::chrono::seconds(30), 16, 1ULL << 30, Stage::L4Bind);
  return *gate;
}

// Built under a permit of test_gate(), so that the process-wide gate stays untouched.
VocabularyHandle vocabulary_of(const TokenSet& tokens, std::uint32_t eos) {
  TokenMap map;
  for (const auto& [bytes, ids] : tokens) map.tokens[bytes] = ids;
  map.eos_token_id = eos;
  // The permit is requested for the map's estimated build peak before the build runs.
  auto permit = acquire_memory_permit(test_gate(), token_map_build_peak(map));
  EXPECT_TRUE(permit.has_value());
  auto handle = build_token_map_vocabulary(map, std::nullopt, *permit);
  EXPECT_TRUE(handle.has_value());
  return std::move(*handle);
}

std::shared_ptr<const StructuredTokenCatalogue> catalogue_of(const VocabularyHandle& h) {
  // Calls the builder itself rather than get_or_build_structured_token_catalogue, so the handle's
  // catalogue_cell plays no part here.
  return detail::build_structured_token_catalogue(*h.canonical, test_gate());
}

// At least one token of each class. These tokens are always paired with eos id 100, which puts id
// 70 in the second bitset word.
const TokenSet kExampleTokens = {
    {"ab", {0}},                  // plain, 2 bytes, 2 characters
    {"a\\n", {1}},                // escaped
    {"a\",", {2}},                // closing
    {"\x01x", {3}},               // invalid
    {"\xc3\xa9", {4}},            // plain, 2 bytes, 1 character
    {"\xc3", {5}},                // escaped: a character cut at the end
    {"\xa9", {6}},                // invalid
    {std::string(40, 'x'), {7}},  // plain, 40 characters: long
    {"\xe2\x82\xac", {8}},        // plain, 3 bytes, 1 character
    {"q", {9, 70}},               // plain, two ids (one in the second word)
    {"\"", {10}},                 // closing
    {"\\ud83d", {11}},            // escaped: a pending high surrogate
};

TEST(StructuredCatalogue, ClassesTriesAndSlicesOfTheExamples) {
  const VocabularyHandle h = vocabulary_of(kExampleTokens, 100);
  const auto c = catalogue_of(h);
  ASSERT_NE(c, nullptr);

  // Picks the named entries of kExampleTokens. at() throws on a name that is not in the table.
  auto select = [](std::initializer_list<std::string_view> names) {
    TokenSet out;
    for (const std::string_view n : names) out.emplace(n, kExampleTokens.at(std::string(n)));
    return out;
  };
  const std::string long40(40, 'x');
  const TokenSet plain = select({"ab", "\xc3\xa9", long40, "\xe2\x82\xac", "q"});
  const TokenSet escaped = select({"a\\n", "\xc3", "\\ud83d"});
  const TokenSet closing = select({"a\",", "\""});
  const TokenSet invalid = select({"\x01x", "\xa9"});
  // Other is the union of the escaped, closing and invalid classes, that is, every token that is
  // not plain.
  TokenSet other = escaped;
  other.insert(closing.begin(), closing.end());
  other.insert(invalid.begin(), invalid.end());
  // Exit is closing plus invalid: the tokens that are neither plain nor escaped.
  TokenSet exit = closing;
  exit.insert(invalid.begin(), invalid.end());

  EXPECT_EQ(trie_tokens(c->plain_trie), plain);
  EXPECT_EQ(trie_tokens(c->other_trie), other);
  EXPECT_EQ(trie_tokens(c->escaped_trie), escaped);
  EXPECT_EQ(trie_tokens(c->exit_trie), exit);
  EXPECT_EQ(trie_tokens(c->closing_trie), closing);
  EXPECT_EQ(trie_tokens(c->invalid_trie), invalid);
  EXPECT_EQ(trie_tokens(c->long_plain_trie), select({long40}));
  for (const ByteTrie* t : {&c->plain_trie, &c->other_trie, &c->escaped_trie, &c->exit_trie,
                            &c->closing_trie, &c->invalid_trie, &c->long_plain_trie}) {
    // All seven tries carry the vocabulary's fingerprint.
    EXPECT_EQ(t->fingerprint(), h.fingerprint);
  }

  // Width 101: two words per bitset.
  EXPECT_EQ(c->plain_ids.size(), 2u);
  EXPECT_EQ(bitset_ids(c->plain_ids), (std::vector<std::uint32_t>{0, 4, 7, 8, 9, 70}));
  EXPECT_EQ(bitset_ids(c->escaped_ids), (std::vector<std::uint32_t>{1, 5, 11}));
  EXPECT_EQ(c->plain_max_bytes, 40u);
  EXPECT_EQ(c->plain_max_chars, 40u);
  EXPECT_EQ(c->escaped_max_bytes, 6u);
  EXPECT_EQ(c->closing_max_bytes, 3u);
  // \x01x is two bytes, longer than the one-byte \xa9.
  EXPECT_EQ(c->invalid_max_bytes, 2u);

  // Slices: "q" (1 byte), "ab" and e-acute (2 bytes), the euro sign (3 bytes, 1 character); the
  // 40-character token is in no slice.
  for (std::size_t k = 0; k < kCatalogueSliceCount; ++k) {
    SCOPED_TRACE(k);
    // Byte slice k holds the plain tokens of at most k + 1 bytes. At k = 0 that is q alone, ab and
    // e-acute join at k = 1, and the euro sign joins at k = 2.
    std::vector<std::uint32_t> by_bytes = {9, 70};
    if (k >= 1) by_bytes = {0, 4, 9, 70};
    if (k >= 2) by_bytes = {0, 4, 8, 9, 70};
    EXPECT_EQ(bitset_ids(c->byte_length_slices.slice(k)), by_bytes);
    // Character slice k holds the plain tokens of at most k + 1 characters. E-acute and the euro
    // sign are already in slice 0, and ab joins at 1.
    std::vector<std::uint32_t> by_chars = {4, 8, 9, 70};
    if (k >= 1) by_chars = {0, 4, 8, 9, 70};
    EXPECT_EQ(bitset_ids(c->char_length_slices.slice(k)), by_chars);
  }

  // Retained size by its formula.
  std::uint64_t retained = 1'528 + 1'024 + 8 * (64 * 2 + 2 + 2);
  // The fixed terms above are added to trie_retained of each of the seven tries.
  for (const ByteTrie* t : {&c->plain_trie, &c->other_trie, &c->escaped_trie, &c->exit_trie,
                            &c->closing_trie, &c->invalid_trie, &c->long_plain_trie}) {
    retained += trie_retained(*t);
  }
  EXPECT_EQ(c->retained_bytes, retained);
}

TEST(StructuredCatalogue, PartsOnTheirOwnAgreeWithTheCatalogue) {
  const VocabularyHandle h = vocabulary_of(kExampleTokens, 100);
  const auto c = catalogue_of(h);
  ASSERT_NE(c, nullptr);
  const CanonicalVocabulary& v = *h.canonical;
  const std::pair<CatalogueTrieClass, const ByteTrie*> tries[] = {
      {CatalogueTrieClass::Plain, &c->plain_trie},
      {CatalogueTrieClass::Other, &c->other_trie},
      {CatalogueTrieClass::Escaped, &c->escaped_trie},
      {CatalogueTrieClass::Exit, &c->exit_trie},
      {CatalogueTrieClass::Closing, &c->closing_trie},
      {CatalogueTrieClass::Invalid, &c->invalid_trie},
      {CatalogueTrieClass::LongPlain, &c->long_plain_trie},
  };
  for (const auto& [cls, trie] : tries) {
    // A trie built for one class alone must match the catalogue's trie edge for edge and leaf for
    // leaf.
    auto alone = build_filtered_trie(v, h.fingerprint, cls);
    ASSERT_TRUE(alone.has_value());
    EXPECT_TRUE(std::ranges::equal(alone->edge_labels(), trie->edge_labels()));
    EXPECT_TRUE(std::ranges::equal(alone->leaf_token_ids(), trie->leaf_token_ids()));
    EXPECT_EQ(alone->node_count(), trie->node_count());
  }
  EXPECT_EQ(max_class_token_length(v, ClassLengthMeasure::PlainBytes), c->plain_max_bytes);
  EXPECT_EQ(max_class_token_length(v, ClassLengthMeasure::PlainChars), c->plain_max_chars);
  EXPECT_EQ(max_class_token_length(v, ClassLengthMeasure::EscapedBytes), c->escaped_max_bytes);
  EXPECT_EQ(max_class_token_length(v, ClassLengthMeasure::ClosingBytes), c->closing_max_bytes);
  EXPECT_EQ(max_class_token_length(v, ClassLengthMeasure::InvalidBytes), c->invalid_max_bytes);
  // The standalone slice and escaped-id builders return the same words as the catalogue's fields.
  EXPECT_EQ(build_byte_length_slices(v)->words, c->byte_length_slices.words);
  EXPECT_EQ(build_char_length_slices(v)->words, c->char_length_slices.words);
  EXPECT_EQ(*build_escaped_ids(v), c->escaped_ids);

  // An empty class has maximum 0 and an empty trie (the root alone).
  const VocabularyHandle only_plain = vocabulary_of({{"a", {0}}, {"bc", {1}}}, 5);
  const auto p = catalogue_of(only_plain);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->escaped_max_bytes, 0u);
  EXPECT_EQ(p->closing_max_bytes, 0u);
  EXPECT_EQ(p->invalid_max_bytes, 0u);
  // The other trie and the long_plain trie are empty: no token is non-plain, and none reaches 33
  // characters.
  EXPECT_EQ(p->other_trie.node_count(), 1u);
  EXPECT_EQ(p->long_plain_trie.node_count(), 1u);
  EXPECT_TRUE(bitset_ids(p->escaped_ids).empty());
}

TEST(StructuredCatalogue, RandomVocabulariesAgreeWithPerTokenClasses) {
  // A fixed seed keeps the twelve rounds repeatable.
  std::mt19937_64 rng(4109);
  // The fragments mix ASCII, escapes including lone surrogate escapes, a quote, control bytes, and
  // well-formed, cut and malformed UTF-8, so their concatenations spread over every class.
  static constexpr std::string_view kFragments[] = {"a",
                                                    "Z",
                                                    " ",
                                                    "\\",
                                                    "\\n",
                                                    "\\u00e9",
                                                    "\\ud83d",
                                                    "\\ude00",
                                                    "\"",
                                                    "\x01",
                                                    "\x7f",
                                                    "\xc3",
                                                    "\xa9",
                                                    "\xc3\xa9",
                                                    "\xe2\x82\xac",
                                                    "\xf0\x9f\x98\x80",
                                                    "\xed\xa0\x80",
                                                    "\xff"};
  for (int round = 0; round < 12; ++round) {
    TokenSet tokens;
    std::uint32_t next_id = 0;
    while (tokens.size() < 300) {
      std::string t;
      // A token usually gets 1 to 6 fragments, but when the inner draw is divisible by eight it
      // may get up to 40. That yields tokens past the 32 slices and into long_plain.
      const std::size_t fragments = 1 + rng() % (rng() % 8 == 0 ? 40 : 6);
      for (std::size_t i = 0; i < fragments; ++i) t += kFragments[rng() % std::size(kFragments)];
      // Duplicate byte strings are skipped, so each id belongs to one token and the map reaches
      // 300 distinct tokens.
      if (tokens.contains(t)) continue;
      tokens[t] = {next_id++};
      // About one token in ten gets a second id, the next unused one.
      if (rng() % 10 == 0) tokens[t].push_back(next_id++);
    }
    // next_id is one past the highest id, so it serves as the eos id.
    const VocabularyHandle h = vocabulary_of(tokens, next_id);
    const auto c = catalogue_of(h);
    ASSERT_NE(c, nullptr);
    // Expected contents are indexed by the numeric TokenClass value, as the checks below bear out:
    // 0 plain, 1 escaped, 2 closing, 3 invalid.
    TokenSet by_class[4];
    TokenSet long_plain;
    std::vector<std::uint32_t> plain_ids;
    std::vector<std::vector<std::uint32_t>> byte_slices(32), char_slices(32);
    std::uint64_t max_bytes[4] = {0, 0, 0, 0};
    std::uint64_t max_chars = 0;
    for (const auto& [bytes, ids] : tokens) {
      const auto span =
          std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      const TokenClassification k = classify_token(span);
      const auto cls = static_cast<std::size_t>(k.token_class);
      by_class[cls][bytes] = ids;
      max_bytes[cls] = std::max<std::uint64_t>(max_bytes[cls], bytes.size());
      if (k.token_class != TokenClass::Plain) continue;
      max_chars = std::max<std::uint64_t>(max_chars, k.chars);
      // A token of 33 characters or more lies past the last slice, which admits 32.
      if (k.chars >= 33) long_plain[bytes] = ids;
      plain_ids.insert(plain_ids.end(), ids.begin(), ids.end());
      // A plain token enters every slice from its length minus one onward. The 3-byte, 1-character
      // euro sign is in byte slices 2 to 31 and in character slices 0 to 31.
      for (std::size_t s = 0; s < 32; ++s) {
        if (bytes.size() <= s + 1)
          byte_slices[s].insert(byte_slices[s].end(), ids.begin(), ids.end());
        if (k.chars <= s + 1) char_slices[s].insert(char_slices[s].end(), ids.begin(), ids.end());
      }
    }
    // Ids are gathered in token-byte order, while bitset_ids yields them ascending, hence the
    // sort.
    std::ranges::sort(plain_ids);
    EXPECT_EQ(trie_tokens(c->plain_trie), by_class[0]);
    EXPECT_EQ(trie_tokens(c->escaped_trie), by_class[1]);
    EXPECT_EQ(trie_tokens(c->closing_trie), by_class[2]);
    EXPECT_EQ(trie_tokens(c->invalid_trie), by_class[3]);
    EXPECT_EQ(trie_tokens(c->long_plain_trie), long_plain);
    EXPECT_EQ(bitset_ids(c->plain_ids), plain_ids);
    for (std::size_t s = 0; s < 32; ++s) {
      std::ranges::sort(byte_slices[s]);
      std::ranges::sort(char_slices[s]);
      EXPECT_EQ(bitset_ids(c->byte_length_slices.slice(s)), byte_slices[s]);
      EXPECT_EQ(bitset_ids(c->char_length_slices.slice(s)), char_slices[s]);
    }
    EXPECT_EQ(c->plain_max_bytes, max_bytes[0]);
    EXPECT_EQ(c->escaped_max_bytes, max_bytes[1]);
    EXPECT_EQ(c->closing_max_bytes, max_bytes[2]);
    EXPECT_EQ(c->invalid_max_bytes, max_bytes[3]);
    EXPECT_EQ(c->plain_max_chars, max_chars);
  }
}

TEST(StructuredCatalogue, SelectCatalogueSlice) {
  const VocabularyHandle h = vocabulary_of(kExampleTokens, 100);
  const auto built = catalogue_of(h);
  ASSERT_NE(built, nullptr);
  // A mutable copy lets each case set the plain maxima without touching the built catalogue. The
  // expected slice pointers point into this copy.
  StructuredTokenCatalogue c = *built;
  const std::uint64_t* const plain = c.plain_ids.data();
  auto byte_slice = [&](std::size_t k) { return c.byte_length_slices.slice(k).data(); };
  auto char_slice = [&](std::size_t k) { return c.char_length_slices.slice(k).data(); };

  struct Case {
    // a is the byte budget and b the character budget passed to select_catalogue_slice.
    std::uint64_t max_bytes, max_chars, a, b;
    bool in_range;
    const std::uint64_t* first;  // null: an empty view
    bool has_second;
    const std::uint64_t* second;  // null: an empty view
    bool partial;
  };
  // A budget at or above the maximum selects the whole plain bitset. A budget of 1 to 32 selects
  // slice budget - 1, and a budget of 0 gives an empty view. A byte budget above 32 but below the
  // maximum gives no selection. A character budget there falls back to slice 31 flagged partial:
  // for example, b = 40 against a maximum of 100.
  const Case cases[] = {
      {7, 100, 7, 100, true, plain, false, nullptr, false},
      {7, 100, 1'000, 1'000, true, plain, false, nullptr, false},
      {7, 100, 3, 100, true, byte_slice(2), false, nullptr, false},
      {7, 100, 0, 100, true, nullptr, false, nullptr, false},
      {7, 100, 7, 40, true, plain, true, char_slice(31), true},
      {7, 100, 7, 20, true, plain, true, char_slice(19), false},
      {7, 100, 7, 32, true, plain, true, char_slice(31), false},
      {7, 100, 7, 33, true, plain, true, char_slice(31), true},
      {7, 100, 7, 0, true, plain, true, nullptr, false},
      {50, 100, 40, 100, false, nullptr, false, nullptr, false},
      {50, 100, 32, 100, true, byte_slice(31), false, nullptr, false},
      {50, 100, 33, 100, false, nullptr, false, nullptr, false},
      {0, 0, 0, 0, true, plain, false, nullptr, false},  // no plain tokens: everything admits
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message()
                 << "max " << k.max_bytes << "/" << k.max_chars << " budget " << k.a << "/" << k.b);
    c.plain_max_bytes = k.max_bytes;
    c.plain_max_chars = k.max_chars;
    const auto got = select_catalogue_slice(c, k.a, k.b);
    ASSERT_EQ(got.has_value(), k.in_range);
    if (!got) continue;
    if (k.first == nullptr) {
      EXPECT_TRUE(got->first.empty());
    } else {
      EXPECT_EQ(got->first.data(), k.first);
      // Each selected view spans both words of the 101-id bitset.
      EXPECT_EQ(got->first.size(), 2u);
    }
    ASSERT_EQ(got->second.has_value(), k.has_second);
    if (got->second) {
      if (k.second == nullptr) {
        EXPECT_TRUE(got->second->empty());
      } else {
        EXPECT_EQ(got->second->data(), k.second);
      }
    }
    EXPECT_EQ(got->partial, k.partial);
  }
}

TEST(StructuredCatalogue, O200kClassesAndTheJsonStringBodyStart) {
  VQ_O200K_OR_SKIP(v);
  EXPECT_EQ(v->mask_width(), 200'000u);
  EXPECT_EQ(structured_catalogue_estimate(*v), 38'476'568u);
  const auto c = detail::build_structured_token_catalogue(*v, test_gate());
  ASSERT_NE(c, nullptr);
  auto leaf_count = [](const ByteTrie& t) { return t.leaf_token_ids().size(); };
  EXPECT_EQ(bitset_ids(c->plain_ids).size(), 194'033u);
  EXPECT_EQ(bitset_ids(c->escaped_ids).size(), 1'342u);
  EXPECT_EQ(leaf_count(c->plain_trie), 194'033u);
  EXPECT_EQ(leaf_count(c->escaped_trie), 1'342u);
  EXPECT_EQ(leaf_count(c->closing_trie), 1'114u);
  EXPECT_EQ(leaf_count(c->invalid_trie), 3'509u);
  // The other and exit tries hold unions of classes, so their leaf counts are sums.
  EXPECT_EQ(leaf_count(c->other_trie), 1'342u + 1'114u + 3'509u);
  EXPECT_EQ(leaf_count(c->exit_trie), 1'114u + 3'509u);
  EXPECT_EQ(c->plain_max_bytes, 128u);
  EXPECT_EQ(c->plain_max_chars, 128u);
  EXPECT_EQ(c->escaped_max_bytes, 15u);
  EXPECT_EQ(c->closing_max_bytes, 34u);
  EXPECT_EQ(c->invalid_max_bytes, 81u);
  EXPECT_LE(c->retained_bytes, kCatalogueByteLimit);

  // Plain and escaped tokens are exactly those the JSON-string-body automaton admits from its
  // start: compare with the joint walk's row.
  auto dfa = from_regex(JSON_STRING_BODY_PATTERN);
  ASSERT_TRUE(dfa.has_value());
  auto trie = build_vocabulary_trie(v->prepared(), v->fingerprint(), kTrieCacheBuildLimits);
  ASSERT_TRUE(trie.has_value());
  auto scratch = new_joint_walk_scratch(trie->max_walk_stack());
  auto mask = new_token_mask(v->mask_width());
  ASSERT_TRUE(scratch.has_value() && mask.has_value());
  // Fills mask with the ids the walk admits from dfa->start(). The loop below turns it into an
  // ascending id list.
  ASSERT_TRUE(joint_walk_state(*trie, *dfa, dfa->start(), *scratch, *mask).has_value());
  std::vector<std::uint32_t> walked;
  for (std::uint32_t id = 0; id < v->mask_width(); ++id) {
    if (mask_bit(mask->words, id)) walked.push_back(id);
  }
  std::vector<std::uint32_t> body = bitset_ids(c->plain_ids);
  const auto escaped = bitset_ids(c->escaped_ids);
  body.insert(body.end(), escaped.begin(), escaped.end());
  std::ranges::sort(body);
  // The total is 194,033 plain plus 1,342 escaped.
  EXPECT_EQ(body.size(), 195'375u);
  EXPECT_EQ(walked, body);
}

TEST(StructuredCatalogueCell, EightConcurrentFirstUsersShareOneBuild) {
  const VocabularyHandle h = vocabulary_of(kExampleTokens, 100);
  // The test has a gate of its own, so its stats reflect only this test's requests.
  BuildMemoryGate gate(std::chrono::seconds(30), 8, 1ULL << 30, Stage::L4Bind);
  std::vector<std::shared_ptr<const StructuredTokenCatalogue>> got(8);
  // The barrier releases all eight threads together, so they race to be the cell's first user.
  std::barrier start(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      got[i] = detail::get_or_build_structured_token_catalogue(h, gate);
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_NE(got[0], nullptr);
  // Every thread got the same catalogue object, not merely equal contents.
  for (const auto& g : got) EXPECT_EQ(g.get(), got[0].get());
  // One permit was ever held at a time (the one build), and none is held now.
  const GateStats stats = gate.stats();
  EXPECT_EQ(stats.peak_concurrent, 1u);
  EXPECT_EQ(stats.active_bytes, 0u);
  // The build asked for exactly the catalogue's estimate.
  EXPECT_EQ(stats.peak_bytes, *structured_catalogue_estimate(*h.canonical));
  // The handle's cell now holds that same catalogue.
  ASSERT_NE(h.catalogue_cell->get(), nullptr);
  EXPECT_EQ(h.catalogue_cell->get()->get(), got[0].get());
}

TEST(StructuredCatalogueCell, EstimateOver64MiBGivesNoneWithoutAskingTheGate) {
  // One token of 1 MiB that is not plain: 24 + 48 bytes per byte is 72 MiB.
  const VocabularyHandle h = vocabulary_of({{std::string(1 << 20, '\x01'), {0}}, {"a", {1}}}, 2);
  EXPECT_GT(*structured_catalogue_estimate(*h.canonical), kCatalogueByteLimit);
  BuildMemoryGate gate(std::chrono::seconds(30), 8, 1ULL << 30, Stage::L4Bind);
  // The estimate exceeds kCatalogueByteLimit, so the call gives none.
  EXPECT_EQ(detail::get_or_build_structured_token_catalogue(h, gate), nullptr);
  ASSERT_NE(h.catalogue_cell->get(), nullptr);  // filled, with none
  EXPECT_EQ(*h.catalogue_cell->get(), nullptr);
  EXPECT_EQ(detail::get_or_build_structured_token_catalogue(h, gate), nullptr);
  // Default stats: neither call asked the gate for a permit.
  EXPECT_EQ(gate.stats(), GateStats{});
}

TEST(StructuredCatalogueCell, TimedOutPermitGivesNoneForGood) {
  const VocabularyHandle h = vocabulary_of(kExampleTokens, 100);
  // A 20 ms wait, together with the permit held below, makes the build's request fail quickly.
  BuildMemoryGate gate(std::chrono::milliseconds(20), 1, 1ULL << 30, Stage::L4Bind);
  {
    auto held = acquire_memory_permit(gate, 1);
    ASSERT_TRUE(held.has_value());
    // While held is alive the catalogue's request cannot be granted, so it times out and the cell
    // records none.
    EXPECT_EQ(detail::get_or_build_structured_token_catalogue(h, gate), nullptr);
  }
  // The permit is free now, yet the cell keeps its none: no second build asks the gate.
  EXPECT_EQ(detail::get_or_build_structured_token_catalogue(h, gate), nullptr);
  EXPECT_EQ(*h.catalogue_cell->get(), nullptr);
  EXPECT_EQ(gate.stats(), (GateStats{0, 1, 1, 1}));
  // A handle without a vocabulary or a cell has no catalogue.
  EXPECT_EQ(get_or_build_structured_token_catalogue(VocabularyHandle{}), nullptr);
  EXPECT_EQ(build_structured_token_catalogue(VocabularyHandle{}), nullptr);
}

// The process-wide gate, configured in a fresh process of its own.
TEST(StructuredCatalogueDeathTest, ProcessGateRefusalGivesNoneForGood) {
  // The threadsafe style re-runs the test binary for the child, so a process gate configured there
  // leaves other tests alone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit code 3 means the gate could not be installed and 6 means a check failed; only 0 passes.
  EXPECT_EXIT(
      {
        // The vocabulary comes from a gate of its own; the process gate admits 1 KiB only,
        // less than any catalogue's estimate, so it refuses at once.
        if (configure_vocab_build_gate(1, 1'024) != GateConfigOutcome::Installed) std::_Exit(3);
        const auto h = std::optional(vocabulary_of({{"a", {0}}}, 1));
        const bool none = get_or_build_structured_token_catalogue(*h) == nullptr &&
                          get_or_build_structured_token_catalogue(*h) == nullptr;
        std::_Exit(none && vocab_build_gate_stats() == (GateStats{0, 0, 0, 1}) ? 0 : 6);
      },
      testing::ExitedWithCode(0), "");
}

TEST(StructuredCatalogueDeathTest, ProcessGateCarriesTheEstimate) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Here the 1 MiB ceiling admits the example catalogue, and a second call must return the same
  // pointer.
  EXPECT_EXIT(
      {
        if (configure_vocab_build_gate(2, 1 << 20) != GateConfigOutcome::Installed) std::_Exit(3);
        const VocabularyHandle h = vocabulary_of(kExampleTokens, 100);
        const std::uint64_t estimate = *structured_catalogue_estimate(*h.canonical);
        const auto c = get_or_build_structured_token_catalogue(h);
        const GateStats after = vocab_build_gate_stats();
        const bool ok = c != nullptr && get_or_build_structured_token_catalogue(h) == c &&
                        after == (GateStats{0, estimate, 1, 0});
        std::_Exit(ok ? 0 : 6);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velquarix
