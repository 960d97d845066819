// The delta index: mode checks against the trie's alphabet, the state and row limits, and rows
// that list each live token with the state its own bytes reach. (Random automata against
// per-token walks are in joint_walk_test.cpp.)

#include <gtest/gtest.h>

#include "core/automaton/regex_road.hpp"
#include "core/index/delta_index.hpp"
#include "tests/core/index/index_test_support.hpp"

namespace velquarix {
namespace {

using index_test::trie_of;

TEST(DeltaIndex, ModesAgainstTheTrieAlphabet) {
  auto dfa = from_regex("ab*");
  auto trie = trie_of({{"a", {0}}, {"ab", {1}}});
  ASSERT_TRUE(dfa.has_value() && trie.has_value());
  const EngineError alphabet = EngineError::make(ErrorCode::ArtifactOutOfBounds, Stage::L4Bind,
                                                 "bind mode does not match the trie alphabet");
  for (const BindMode mode : {BindMode::Naive, BindMode::Lazy, BindMode::Packed,
                              BindMode::ClassTrieDelta, static_cast<BindMode>(9)}) {
    SCOPED_TRACE(static_cast<int>(mode));
    // The builder refuses each of these modes, including the out-of-range value 9, with the same
    // alphabet error. The trie from trie_of is byte-labelled, and only TrieDelta accepts that.
    auto index = build_delta_index(*dfa, *trie, mode, ArtifactProvenance{});
    ASSERT_FALSE(index.has_value());
    EXPECT_EQ(index.error(), alphabet);
  }

  // A class-labelled trie: only mode 4 takes it, and only with the automaton's own partition.
  auto classes = trie_of({{"a", {0}}});
  ASSERT_TRUE(classes.has_value());
  // Setting a partition digest turns the trie class-labelled. Here it gets the automaton's own
  // digest, so the refusals below depend only on the mode.
  ByteTrieTestAccess::set_class_partition(*classes, class_partition_digest(*dfa));
  // The byte mode refuses a class-labelled trie with the alphabet error rather than a mismatch
  // error.
  auto as_bytes = build_delta_index(*dfa, *classes, BindMode::TrieDelta, ArtifactProvenance{});
  ASSERT_FALSE(as_bytes.has_value());
  EXPECT_EQ(as_bytes.error(), alphabet);
  auto matching = build_delta_index(*dfa, *classes, BindMode::ClassTrieDelta, ArtifactProvenance{});
  ASSERT_TRUE(matching.has_value()) << matching.error();
  EXPECT_EQ(matching->mode, BindMode::ClassTrieDelta);
  // Flipping one bit of the digest's first byte is enough to make the partition differ. The result
  // is ArtifactMismatch, not the alphabet error.
  Digest32 other = class_partition_digest(*dfa);
  other[0] ^= 1;
  ByteTrieTestAccess::set_class_partition(*classes, other);
  auto mismatched =
      build_delta_index(*dfa, *classes, BindMode::ClassTrieDelta, ArtifactProvenance{});
  ASSERT_FALSE(mismatched.has_value());
  EXPECT_EQ(
      mismatched.error(),
      EngineError::make(ErrorCode::ArtifactMismatch, Stage::L4Bind,
                        "class-trie partition does not match the engine byte-class partition"));
}

TEST(DeltaIndex, PartitionDigestIsTheClassMapLittleEndian) {
  auto dfa = from_regex("[a-c]x");
  ASSERT_TRUE(dfa.has_value());
  std::string bytes;
  // Each of the 256 class entries gives two bytes, low byte first, so the hashed string is 512
  // bytes long. For example, class 0x0102 adds 0x02 and then 0x01.
  for (int b = 0; b < 256; ++b) {
    const std::uint16_t c = dfa->class_map()[static_cast<std::size_t>(b)];
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  EXPECT_EQ(class_partition_digest(*dfa), blake3_digest(bytes));
}

TEST(DeltaIndex, StateLimit) {
  // The limit is inclusive: exactly kMaxDeltaStates passes and one more is refused.
  EXPECT_TRUE(detail::check_delta_state_count(kMaxDeltaStates).has_value());
  auto over = detail::check_delta_state_count(kMaxDeltaStates + 1);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L4Bind,
                                            "reachable state count exceeds the index build limit"));
}

TEST(DeltaIndex, RowsHoldEachTokenWithItsOwnState) {
  auto dfa = from_regex("abc?");
  ASSERT_TRUE(dfa.has_value());
  auto trie = trie_of({{"a", {4}}, {"ab", {2, 9}}, {"abd", {5}}, {"b", {7}}});
  ASSERT_TRUE(trie.has_value());
  // A non-default provenance shows that the index keeps the value it was given rather than a
  // default.
  ArtifactProvenance provenance;
  provenance.cache_valid = true;
  provenance.kind = ProvenanceKind::CachedArtifact;
  provenance.ir_hash = Digest32{};
  auto index = build_delta_index(*dfa, *trie, BindMode::TrieDelta, provenance);
  ASSERT_TRUE(index.has_value()) << index.error();
  EXPECT_EQ(index->provenance, provenance);
  EXPECT_EQ(index->mode, BindMode::TrieDelta);
  // There is one row per automaton state, indexed by state number, and the dead state's row stays
  // empty.
  ASSERT_EQ(index->rows.size(), dfa->state_count());
  EXPECT_TRUE(index->rows[ByteDfa::kDead].empty());
  const std::uint32_t s = dfa->start();
  const std::uint32_t after_a = *dfa->walk(s, "a");
  const std::uint32_t after_ab = *dfa->walk(s, "ab");
  // The walk's order: "a" at its node, then "ab" with both ids; "abd" dies.
  const std::vector<DeltaPair> want = {{4, after_a}, {2, after_ab}, {9, after_ab}};
  // Token "b" (id 7) is missing from the start row because "abc?" cannot begin with b. "abd" dies
  // on d after reaching after_ab, so only the three pairs listed survive.
  EXPECT_EQ(index->rows[s], want);
  EXPECT_TRUE(index->rows[after_ab].empty());  // no token starts with c
}

TEST(DeltaIndex, RowLimit) {
  // One byte string carrying one more id than a row may hold.
  std::vector<std::uint32_t> ids(kMaxDeltaRowPairs + 1);
  for (std::uint32_t i = 0; i < ids.size(); ++i) ids[i] = i;
  const std::string a = "a";
  const TrieRecord records[] = {
      {std::span(reinterpret_cast<const std::uint8_t*>(a.data()), 1), ids}};
  // The leaf limit is set to ids.size() so the trie itself accepts every id. That way the refusal
  // below comes from the index.
  auto trie = build_byte_trie(records, Digest32{}, 100, ids.size());
  ASSERT_TRUE(trie.has_value());
  auto dfa = from_regex("a");
  ASSERT_TRUE(dfa.has_value());
  // The row limit counts pairs, one per id, not distinct byte strings. A single string carrying
  // kMaxDeltaRowPairs + 1 ids therefore overflows the start row.
  auto index = build_delta_index(*dfa, *trie, BindMode::TrieDelta, ArtifactProvenance{});
  ASSERT_FALSE(index.has_value());
  EXPECT_EQ(index.error(), EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L4Bind,
                                             "a state's row exceeds the index build row limit"));
  // One id fewer fits exactly.
  const TrieRecord fewer[] = {{records[0].bytes, std::span(ids).first(kMaxDeltaRowPairs)}};
  auto at_limit = build_byte_trie(fewer, Digest32{}, 100, ids.size());
  ASSERT_TRUE(at_limit.has_value());
  auto full = build_delta_index(*dfa, *at_limit, BindMode::TrieDelta, ArtifactProvenance{});
  ASSERT_TRUE(full.has_value()) << full.error();
  // A row holding exactly kMaxDeltaRowPairs pairs is built, so the row limit is inclusive like the
  // state limit.
  EXPECT_EQ(full->rows[dfa->start()].size(), kMaxDeltaRowPairs);
}

TEST(BindMode, PublicNames) {
  EXPECT_EQ(bind_mode_name(BindMode::Naive), "naive");
  // TrieDelta, ClassTrieDelta and any unknown value, such as 200, all share the public name
  // "internal".
  EXPECT_EQ(bind_mode_name(BindMode::TrieDelta), "internal");
  EXPECT_EQ(bind_mode_name(BindMode::Lazy), "byte_trie_lazy");
  EXPECT_EQ(bind_mode_name(BindMode::Packed), "byte_trie");
  EXPECT_EQ(bind_mode_name(BindMode::ClassTrieDelta), "internal");
  EXPECT_EQ(bind_mode_name(static_cast<BindMode>(200)), "internal");
  // The numeric value of CachedArtifact is fixed at 2, so changing the enum order breaks this
  // test.
  EXPECT_EQ(static_cast<int>(ProvenanceKind::CachedArtifact), 2);
}

}  // namespace
}  // namespace velquarix
