// The byte trie builder: a table of small inputs beside a dump of what they became or their exact
// error, the vocabulary-wide caps, and o200k_base against counts taken without the builder.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>

#include "core/index/trie.hpp"
#include "tests/core/index/index_test_support.hpp"

namespace velquarix {
namespace {

using index_test::Token;
using index_test::trie_of;

// "node:label>target,..." for nodes with edges, then "node=[ids]" for nodes with ids, then the
// walk-stack bound; labels as letters when printable.
std::string dump(const ByteTrie& t) {
  std::string out;
  for (std::uint32_t n = 0; n < t.node_count(); ++n) {
    const auto edges = trie_node_edges(t, n);
    if (!edges || edges->labels.empty()) continue;
    out.append(std::to_string(n)).append(":");
    for (std::size_t i = 0; i < edges->labels.size(); ++i) {
      if (i > 0) out += ",";
      out += static_cast<char>(edges->labels[i]);
      out.append(">").append(std::to_string(edges->targets[i]));
    }
    out += " ";
  }
  for (std::uint32_t n = 0; n < t.node_count(); ++n) {
    const auto ids = t.leaf_ids(n);
    if (ids.empty()) continue;
    out.append(std::to_string(n)).append("=[");
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i > 0) out.append(",");
      out.append(std::to_string(ids[i]));
    }
    out += "] ";
  }
  out.append("stack ").append(std::to_string(t.max_walk_stack()));
  return out;
}

struct Case {
  std::string_view name;
  std::vector<Token> tokens;
  std::uint64_t fuel;
  std::string_view want;  // dump, or the error message
};

const std::vector<Case>& cases() {
  static const std::vector<Case> kCases = {
      {"empty", {}, 100, "stack 1"},
      {"one token of three bytes is a chain",
       {{"abc", {5}}},
       100,
       "0:a>1 1:b>2 2:c>3 3=[5] stack 1"},
      {"a prefix token sits at an inner node",
       {{"a", {1}}, {"ab", {2}}},
       100,
       "0:a>1 1:b>2 1=[1] 2=[2] stack 1"},
      {"ab ac b",
       {{"ab", {0}}, {"ac", {1}}, {"b", {2}}},
       100,
       "0:a>1,b>4 1:b>2,c>3 2=[0] 3=[1] 4=[2] stack 2"},
      {"fuel 3: ab then b needs node 3",
       {{"ab", {0}}, {"b", {1}}},
       3,
       "trie node count exceeds the build fuel"},
      {"fuel 3: ab alone fits", {{"ab", {0}}}, 3, "0:a>1 1:b>2 2=[0] stack 1"},
      {"ids 7,3,7 are sorted and deduplicated", {{"x", {7, 3, 7}}}, 100, "0:x>1 1=[3,7] stack 1"},
      {"strictly ascending ids are kept", {{"x", {1, 4, 9}}}, 100, "0:x>1 1=[1,4,9] stack 1"},
      {"a record without ids leaves a path only",
       {{"ab", {}}, {"b", {4}}},
       100,
       "0:a>1,b>3 1:b>2 3=[4] stack 2"},
      {"ab then a", {{"ab", {0}}, {"a", {1}}}, 100, "trie build left a terminal node unplaced"},
      {"the same bytes twice",
       {{"ab", {0}}, {"ab", {1}}},
       100,
       "trie build left a terminal node unplaced"},
      {"non-ASCII bytes",
       {{"\xff", {0}}, {"\xff\x80", {1}}},
       100,
       "0:\xff>1 1:\x80>2 1=[0] 2=[1] stack 1"},
      {"a wide root",
       {{"a", {0}}, {"b", {1}}, {"c", {2}}, {"ca", {3}}},
       100,
       "0:a>1,b>2,c>3 3:a>4 1=[0] 2=[1] 3=[2] 4=[3] stack 3"},
  };
  return kCases;
}

TEST(ByteTrie, Cases) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    auto t = trie_of(c.tokens, c.fuel);
    if (!t) {
      EXPECT_EQ(t.error().message, c.want);
      EXPECT_EQ(t.error().stage, Stage::L4Bind);
      EXPECT_FALSE(t.error().observed.has_value());
      EXPECT_FALSE(t.error().limit.has_value());
      continue;
    }
    EXPECT_EQ(dump(*t), c.want);
    // Shape: edges = nodes - 1, both offset arrays node_count + 1 long and closed by their arrays.
    EXPECT_EQ(t->edge_count() + 1, t->node_count());
    ASSERT_EQ(t->node_edge_offsets().size(), t->node_count() + 1);
    ASSERT_EQ(t->node_leaf_offsets().size(), t->node_count() + 1);
    EXPECT_EQ(t->node_edge_offsets().back(), t->edge_count());
    EXPECT_EQ(t->node_leaf_offsets().back(), t->leaf_token_ids().size());
    EXPECT_EQ(t->max_walk_stack(), index_test::reference_max_walk_stack(*t));
    EXPECT_FALSE(t->class_partition().has_value());
  }
}

TEST(ByteTrie, EmptyTrieArrays) {
  auto t = trie_of({});
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->node_count(), 1u);
  EXPECT_TRUE(std::ranges::equal(t->node_edge_offsets(), std::vector<std::uint32_t>{0, 0}));
  EXPECT_TRUE(std::ranges::equal(t->node_leaf_offsets(), std::vector<std::uint32_t>{0, 0}));
  EXPECT_TRUE(t->leaf_token_ids().empty());
}

TEST(ByteTrie, ErrorCodesAndLimits) {
  const std::vector<Token> two = {{"a", {1, 2}}, {"b", {3}}};
  auto leaf = trie_of(two, 100, 2);
  ASSERT_FALSE(leaf.has_value());
  EXPECT_EQ(leaf.error().message, "total leaf token ids exceed the trie build limit");
  EXPECT_EQ(leaf.error().code, ErrorCode::InternalLimitExceeded);
  EXPECT_TRUE(trie_of(two, 100, 3).has_value());  // the limit itself passes

  auto unplaced = trie_of({{"b", {0}}, {"b", {1}}});
  ASSERT_FALSE(unplaced.has_value());
  EXPECT_EQ(unplaced.error().code, ErrorCode::ArtifactOutOfBounds);
  auto fuel = trie_of({{"ab", {0}}}, 2);
  ASSERT_FALSE(fuel.has_value());
  EXPECT_EQ(fuel.error().code, ErrorCode::InternalLimitExceeded);
}

TEST(ByteTrie, FingerprintAndReservedLeafIds) {
  Digest32 fp{};
  fp[0] = 0xAB;
  fp[31] = 0xCD;
  const std::vector<Token> tokens = {{"a", {4, 4, 4}}, {"b", {1}}};
  const auto records = index_test::records_of(tokens);
  auto t = build_byte_trie(records, fp, 100, 100);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->fingerprint(), fp);
  EXPECT_EQ(t->leaf_token_ids().size(), 2u);
  EXPECT_EQ(t->leaf_token_ids_reserved(), 4u);  // reserved for the ids as given
  const ByteTrie copy = *t;
  EXPECT_EQ(copy.leaf_token_ids_reserved(), 4u);
}

TEST(ByteTrie, NodeEdges) {
  auto t = trie_of({{"ab", {0}}, {"ac", {1}}, {"b", {2}}});
  ASSERT_TRUE(t.has_value());
  const auto past = trie_node_edges(*t, t->node_count());
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error(), EngineError::make(ErrorCode::ArtifactOutOfBounds, Stage::L4Bind,
                                            "trie node id is out of range"));
  EXPECT_FALSE(trie_node_edges(*t, ~std::uint64_t{0}).has_value());
  const auto leaf = trie_node_edges(*t, 2);
  ASSERT_TRUE(leaf.has_value());
  EXPECT_TRUE(leaf->labels.empty());
  EXPECT_TRUE(leaf->targets.empty());
}

// What builder_shaped() promises: every target in range, labels below 256, the first child of a
// node is the next id and each later child starts where its elder sibling's subtree ends.
void expect_builder_shaped(const ByteTrie& t) {
  ASSERT_TRUE(t.builder_shaped());
  const auto offsets = t.node_edge_offsets();
  const auto targets = t.edge_targets();
  std::vector<std::uint64_t> size(t.node_count(), 1);
  for (std::uint64_t n = t.node_count(); n-- > 0;) {
    for (std::uint32_t e = offsets[n]; e < offsets[n + 1]; ++e) {
      ASSERT_LT(targets[e], t.node_count());
      ASSERT_LT(t.edge_labels()[e], 256);
      ASSERT_EQ(targets[e], e == offsets[n] ? n + 1 : targets[e - 1] + size[targets[e - 1]]);
      size[n] += size[targets[e]];
    }
  }
  if (t.node_count() > 0) {
    EXPECT_EQ(size[0], t.node_count());
  }
}

// Random sorted token sets: node ids in pre-order, every token's path ends at its ids, and the
// walk-stack bound equals the literal whole-trie walk. Also for unsorted input, which the builder
// does not detect but must keep safe to walk; its ids are still pre-order in stored edge order.
TEST(ByteTrie, RandomSetsAgainstReference) {
  std::mt19937 rng(18);
  for (int round = 0; round < 300; ++round) {
    std::set<std::string> words;
    const int count = static_cast<int>(rng() % 40);
    const int alphabet = 2 + static_cast<int>(rng() % 4);
    for (int i = 0; i < count; ++i) {
      std::string w(1 + rng() % 6, 'a');
      for (char& ch : w) ch = static_cast<char>('a' + rng() % alphabet);
      words.insert(w);
    }
    std::vector<Token> tokens;
    std::uint32_t next_id = 0;
    for (const std::string& w : words) tokens.push_back({w, {next_id++}});
    auto t = trie_of(tokens);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->max_walk_stack(), index_test::reference_max_walk_stack(*t));
    expect_builder_shaped(*t);
    // Node count: distinct prefixes plus the root.
    std::set<std::string> prefixes;
    for (const std::string& w : words) {
      for (std::size_t k = 1; k <= w.size(); ++k) prefixes.insert(w.substr(0, k));
    }
    EXPECT_EQ(t->node_count(), prefixes.size() + 1);
    for (const Token& tok : tokens) {
      std::uint32_t n = 0;
      for (const char ch : tok.bytes) {
        const auto edges = trie_node_edges(*t, n);
        ASSERT_TRUE(edges.has_value());
        const auto it = std::ranges::find(edges->labels, static_cast<std::uint8_t>(ch));
        ASSERT_NE(it, edges->labels.end());
        const std::uint32_t child = edges->targets[it - edges->labels.begin()];
        EXPECT_GT(child, n);  // pre-order
        n = child;
      }
      EXPECT_TRUE(std::ranges::equal(t->leaf_ids(n), tok.ids));
    }
    // Shuffled input: whatever the builder returns is consistent and its bound is the walk's.
    std::shuffle(tokens.begin(), tokens.end(), rng);
    auto shuffled = trie_of(tokens);
    if (shuffled) {
      EXPECT_EQ(shuffled->max_walk_stack(), index_test::reference_max_walk_stack(*shuffled));
      EXPECT_EQ(shuffled->edge_count() + 1, shuffled->node_count());
      expect_builder_shaped(*shuffled);
      ByteTrieTestAccess::edge_targets(*shuffled);
      EXPECT_FALSE(shuffled->builder_shaped());
    }
  }
}

TEST(VocabularyTrie, Caps) {
  PreparedVocabulary v;
  const std::vector<std::string> words = {"ab", "b", "bcd"};
  std::uint32_t id = 0;
  for (const std::string& w : words) {
    const std::uint32_t ids[] = {id++};
    ASSERT_TRUE(append_prepared_record(
                    v.blob, v.ids, v.records,
                    std::span(reinterpret_cast<const std::uint8_t*>(w.data()), w.size()), ids)
                    .has_value());
  }
  struct CapCase {
    TrieBuildLimits limits;
    std::string_view want;
  };
  const CapCase kCaps[] = {
      {{2, 100, 100, 100}, "vocabulary entry count exceeds the trie build limit"},
      {{3, 100, 5, 100}, "total token bytes exceed the trie build limit"},
      {{3, 100, 6, 100}, ""},  // 6 bytes in all: the cap itself passes
      {{3, 100, 6, 2}, "total leaf token ids exceed the trie build limit"},
      {{3, 5, 6, 3}, "trie node count exceeds the build fuel"},  // six nodes: ids 0..5
      {{3, 6, 6, 3}, ""},
  };
  for (const CapCase& c : kCaps) {
    SCOPED_TRACE(c.want);
    auto t = build_vocabulary_trie(v, Digest32{}, c.limits);
    if (c.want.empty()) {
      ASSERT_TRUE(t.has_value()) << t.error();
      EXPECT_EQ(dump(*t), "0:a>1,b>3 1:b>2 3:c>4 4:d>5 2=[0] 3=[1] 5=[2] stack 2");
    } else {
      ASSERT_FALSE(t.has_value());
      EXPECT_EQ(t.error().message, c.want);
      EXPECT_EQ(t.error().code, ErrorCode::InternalLimitExceeded);
    }
  }
}

// o200k_base: counts taken from the token list alone (distinct prefixes, ids), and the literal
// whole-trie walk for the stack bound.
TEST(VocabularyTrie, O200k) {
  VQ_O200K_OR_SKIP(v);
  auto t = build_vocabulary_trie(v->prepared(), v->fingerprint(), kTrieCacheBuildLimits);
  ASSERT_TRUE(t.has_value()) << t.error();
  EXPECT_EQ(t->node_count(), 421'661u);
  EXPECT_EQ(t->edge_count(), 421'660u);
  EXPECT_EQ(t->leaf_token_ids().size(), 199'998u);
  EXPECT_EQ(t->max_walk_stack(), 320u);
  EXPECT_EQ(t->fingerprint(), v->fingerprint());
  expect_builder_shaped(*t);

  // Independent counts: a node per distinct non-empty prefix (each prefix of a sorted list is new
  // exactly where it differs from the previous token), plus the root.
  std::uint64_t prefixes = 0;
  std::string_view previous;
  for (std::size_t r = 0; r < v->record_count(); ++r) {
    const std::string_view bytes = as_text(record_slices(v->prepared(), r).bytes);
    std::size_t shared = 0;
    while (shared < bytes.size() && shared < previous.size() && bytes[shared] == previous[shared]) {
      ++shared;
    }
    prefixes += bytes.size() - shared;
    previous = bytes;
  }
  EXPECT_EQ(prefixes + 1, 421'661u);
  EXPECT_EQ(index_test::reference_max_walk_stack(*t), 320u);
}

}  // namespace
}  // namespace velquarix
