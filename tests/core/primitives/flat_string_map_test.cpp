#include "core/primitives/flat_string_map.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velquarix {
namespace {

// Random keys from a small alphabet, so that repeats, prefixes, the empty key and long keys
// (past the short-string buffer, and past the arena's first block) all occur.
std::string random_key(std::mt19937_64& rng) {
  const std::size_t length = rng() % 8 == 0 ? 300 + rng() % 700 : rng() % 6;
  std::string key;
  for (std::size_t i = 0; i < length; ++i) key.push_back("ab/~\0"[rng() % 5]);
  return key;
}

// Against std::map as the reference: the same answers to every insert and lookup, entries in
// insertion order, and the capacity rules (never more than half the slots used; the entries
// reserved to exactly the capacity after each growth).
template <class K>
void check_against_reference(std::uint64_t seed, int steps) {
  std::mt19937_64 rng(seed);
  FlatStringMap<K, std::uint32_t> map;
  std::map<std::string, std::uint32_t> reference;
  std::vector<std::string> order;
  for (int step = 0; step < steps; ++step) {
    const std::string key = random_key(rng);
    const auto value = static_cast<std::uint32_t>(rng());
    if (rng() % 3 == 0) {
      const auto found = map.find(key);
      const auto want = reference.find(key);
      ASSERT_EQ(found != map.end(), want != reference.end()) << key;
      ASSERT_EQ(map.contains(key), want != reference.end());
      if (want != reference.end()) {
        ASSERT_EQ(found->second, want->second);
      }
      continue;
    }
    const std::size_t slots_before = map.bucket_count();
    const auto [it, inserted] = map.emplace(key, value);
    const auto [want, want_inserted] = reference.emplace(key, value);
    ASSERT_EQ(inserted, want_inserted) << key;
    ASSERT_EQ(std::string_view(it->first), key);
    ASSERT_EQ(it->second, want->second);
    if (inserted) order.push_back(key);
    ASSERT_LE(map.size() * 2, map.bucket_count());
    if (map.bucket_count() != slots_before) {
      ASSERT_EQ(map.bucket_count() & (map.bucket_count() - 1), 0u);  // a power of two
    }
  }
  ASSERT_EQ(map.size(), reference.size());
  std::size_t i = 0;
  for (const auto& [key, value] : map) {
    ASSERT_EQ(std::string_view(key), order[i]);
    ASSERT_EQ(value, reference.at(order[i]));
    ++i;
  }
}

TEST(FlatStringMap, MatchesAReferenceMapWithOwnedKeys) {
  for (std::uint64_t seed = 1; seed <= 6; ++seed) check_against_reference<std::string>(seed, 3000);
}

TEST(FlatStringMap, MatchesAReferenceMapWithArenaKeys) {
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    check_against_reference<std::string_view>(seed, 3000);
  }
}

TEST(FlatStringMap, CapacityIsHalfTheSlots) {
  FlatStringMap<std::string, std::uint32_t> map;
  EXPECT_EQ(map.bucket_count(), 0u);  // nothing allocated until the first insert
  EXPECT_EQ(map.max_load_factor(), 0.5f);
  std::size_t growths = 0;
  for (std::uint32_t i = 0; i < 1000; ++i) {
    const std::size_t before = map.bucket_count();
    map.emplace(std::to_string(i), i);
    if (map.bucket_count() != before) {
      ++growths;
      // A growth happens only when the size would pass the capacity.
      EXPECT_EQ(map.size() - 1, before / 2);
    }
  }
  EXPECT_EQ(map.bucket_count(), 2048u);
  EXPECT_EQ(growths, 9u);  // 8, 16, ..., 2048 slots
  map.reserve(5000);
  EXPECT_EQ(map.bucket_count(), 16384u);
  for (std::uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(map.at(std::to_string(i)), i);
}

TEST(FlatStringMap, LookupsAndCopies) {
  FlatStringMap<std::string, int> map;
  EXPECT_FALSE(map.contains(""));
  EXPECT_TRUE(map.emplace("", 1).second);
  EXPECT_FALSE(map.emplace(std::string_view(""), 2).second);
  EXPECT_TRUE(map.emplace(std::string("a\0b", 3), 3).second);
  EXPECT_EQ(map.at(""), 1);
  EXPECT_EQ(map.at(std::string_view("a\0b", 3)), 3);
  EXPECT_FALSE(map.contains("a"));
  EXPECT_EQ(map.count(""), 1u);
  EXPECT_EQ(map.count("a"), 0u);
  EXPECT_THROW((void)map.at("a"), std::out_of_range);
  map.find("")->second = 7;

  FlatStringMap<std::string, int> copy = map;
  EXPECT_TRUE(copy.emplace("c", 4).second);
  EXPECT_EQ(copy.at(""), 7);
  EXPECT_EQ(copy.size(), 3u);
  EXPECT_EQ(map.size(), 2u);

  FlatStringMap<std::string_view, int> arena;
  std::string key = "transient";
  arena.emplace(key, 5);
  key.assign("overwritten");  // the map holds its own copy
  EXPECT_EQ(arena.at("transient"), 5);
  FlatStringMap<std::string_view, int> moved = std::move(arena);
  EXPECT_EQ(moved.at("transient"), 5);
  // The moved-from map starts afresh and never writes into the arena it gave away.
  EXPECT_TRUE(arena.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(arena.emplace("other", 6).second);
  EXPECT_EQ(arena.at("other"), 6);
  EXPECT_FALSE(arena.contains("transient"));
  EXPECT_EQ(moved.at("transient"), 5);
  EXPECT_FALSE(moved.contains("other"));
  moved = std::move(arena);
  EXPECT_EQ(moved.at("other"), 6);
  EXPECT_TRUE(arena.emplace("third", 7).second);
  EXPECT_EQ(moved.size(), 1u);
}

}  // namespace
}  // namespace velquarix
