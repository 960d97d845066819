// Randomised vocabularies through all three intakes against a slow reference: an ordered map from
// byte string to id set gives the records, a field-by-field BLAKE3 feed gives the fingerprint,
// and the id look-ups, the width and the index form follow from the map.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "core/primitives/blake3_digest.hpp"
#include "tests/core/vocab/vocab_test_support.hpp"

namespace velquarix {
namespace {

using namespace test_support;

#ifdef __SANITIZE_ADDRESS__
constexpr int kRounds = 300;
#else
constexpr int kRounds = 2000;
#endif

using Reference = std::map<std::string, std::set<std::uint32_t>>;  // bytewise order

Digest32 reference_fingerprint(const Reference& ref, std::uint32_t eos) {
  Blake3Hasher h;
  const auto u64 = [&](std::uint64_t v) {
    std::uint8_t le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(v >> (8 * i));
    h.update(le, 8);
  };
  const auto u32 = [&](std::uint32_t v) {
    std::uint8_t le[4];
    for (int i = 0; i < 4; ++i) le[i] = static_cast<std::uint8_t>(v >> (8 * i));
    h.update(le, 4);
  };
  for (const auto& [bytes, ids] : ref) {
    u64(bytes.size());
    h.update(bytes);
    u64(ids.size());
    for (const std::uint32_t id : ids) u32(id);
  }
  u32(eos);
  return h.finalize();
}

struct Sample {
  Reference ref;
  std::map<std::uint32_t, std::string> by_id;
  std::uint32_t eos = 0;
  bool dense_ids = true;
};

// Short strings over an alphabet with 0x00, 0x7f/0x80 and 0xff, lengths up to 11, so that keys
// tie beyond eight bytes, prefixes are shared and signed comparison would go wrong.
Sample make_sample(std::mt19937& rng) {
  static constexpr char kAlphabet[] = {'\0', '\x01', 'a', 'b', '\x7f', '\x80', '\xff'};
  Sample s;
  s.dense_ids = rng() % 3 != 0;
  const std::uint32_t id_space = s.dense_ids ? 64 : 2'000'000;
  const int count = static_cast<int>(rng() % 48);
  std::vector<std::string> made;
  for (int k = 0; k < count; ++k) {
    const std::uint32_t id = rng() % id_space;
    if (s.by_id.contains(id)) continue;
    std::string bytes;
    if (!made.empty() && rng() % 4 == 0) {
      bytes = made[rng() % made.size()];  // a second id on existing bytes
    } else {
      const std::size_t len = 1 + rng() % 11;
      for (std::size_t i = 0; i < len; ++i) bytes.push_back(kAlphabet[rng() % sizeof kAlphabet]);
      // Often a long common prefix, to exercise ties of the eight-byte key.
      if (rng() % 2 == 0) bytes = std::string("ab\x80\xff\x01\0ab", 8) + bytes;
    }
    made.push_back(bytes);
    s.by_id[id] = bytes;
    s.ref[bytes].insert(id);
  }
  do {
    s.eos = rng() % (id_space + 8);
  } while (s.by_id.contains(s.eos));
  return s;
}

PackedInput packed_of(const Sample& s, std::mt19937& rng) {
  std::vector<TokenSpec> tokens;
  for (const auto& [bytes, ids] : s.ref) {
    std::vector<std::uint32_t> list(ids.begin(), ids.end());
    std::shuffle(list.begin(), list.end(), rng);
    // Split the ids over one or more tokens with these bytes, sometimes repeating an id or adding
    // a token without ids.
    std::size_t at = 0;
    while (at < list.size()) {
      const std::size_t take = 1 + rng() % (list.size() - at);
      std::vector<std::uint32_t> part(list.begin() + at, list.begin() + at + take);
      if (rng() % 5 == 0) part.push_back(part.front());
      tokens.push_back({bytes, part});
      at += take;
    }
    if (rng() % 6 == 0) tokens.push_back({bytes, {}});
  }
  std::shuffle(tokens.begin(), tokens.end(), rng);
  return packed_from(tokens);
}

void check_against(const VocabularyHandle& v, const Sample& s, const char* intake) {
  SCOPED_TRACE(intake);
  const CanonicalVocabulary& c = *v.canonical;
  std::vector<TokenSpec> want;
  std::uint32_t largest = 0;
  std::uint64_t id_total = 0;
  for (const auto& [bytes, ids] : s.ref) {
    want.push_back({bytes, {ids.begin(), ids.end()}});
    largest = std::max(largest, *ids.rbegin());
    id_total += ids.size();
  }
  EXPECT_EQ(records_of(c), want);
  EXPECT_EQ(v.fingerprint, reference_fingerprint(s.ref, s.eos));
  EXPECT_EQ(c.mask_width(), std::uint64_t{std::max(largest, s.eos)} + 1);
  EXPECT_EQ(c.id_index().is_dense(),
            id_total == 0 || 24 * id_total >= 4 * (std::uint64_t{largest} + 1));
  for (const auto& [id, bytes] : s.by_id) EXPECT_EQ(lookup(c, id), bytes) << id;
  EXPECT_FALSE(lookup(c, s.eos));
  for (std::uint32_t probe : {0u, 1u, 63u, 64u, largest + 1, 1'999'999u, 0xFFFFFFFFu}) {
    if (!s.by_id.contains(probe)) {
      EXPECT_FALSE(lookup(c, probe)) << probe;
    }
  }
}

TEST(VocabularyReference, ThreeIntakesAgreeWithTheReference) {
  std::mt19937 rng(20261214);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const Sample s = make_sample(rng);

    auto packed = build_packed(packed_of(s, rng), s.eos);
    ASSERT_TRUE(packed.has_value()) << packed.error();
    check_against(*packed, s, "packed");

    std::vector<TokenSpec> listed;
    for (const auto& [bytes, ids] : s.ref) {
      std::vector<std::uint32_t> list(ids.begin(), ids.end());
      std::shuffle(list.begin(), list.end(), rng);
      listed.push_back({bytes, list});
    }
    auto mapped = build_map(token_map_from(listed, s.eos));
    ASSERT_TRUE(mapped.has_value()) << mapped.error();
    check_against(*mapped, s, "token map");

    if (s.dense_ids) {
      std::vector<std::optional<std::string>> ordered(64 + rng() % 4);
      for (const auto& [id, bytes] : s.by_id) ordered[id] = bytes;
      auto from_ids = build_id_ordered(id_ordered_from(ordered), s.eos);
      ASSERT_TRUE(from_ids.has_value()) << from_ids.error();
      check_against(*from_ids, s, "id-ordered");
    }
  }
}

TEST(VocabularyReference, OneIdOnTwoByteStringsIsRefusedByEveryMultiIdIntake) {
  // Random vocabularies with one id moved onto a second byte string: the packed and token-map
  // builds refuse them at finishing, whatever the order and the index form.
  std::mt19937 rng(77);
  int checked = 0;
  for (int round = 0; round < kRounds && checked < kRounds / 2; ++round) {
    Sample s = make_sample(rng);
    if (s.ref.size() < 2) continue;
    ++checked;
    auto first = s.ref.begin();
    auto second = std::next(first, 1 + rng() % (s.ref.size() - 1));
    second->second.insert(*first->second.begin());
    std::vector<TokenSpec> listed;
    for (const auto& [bytes, ids] : s.ref) listed.push_back({bytes, {ids.begin(), ids.end()}});
    std::shuffle(listed.begin(), listed.end(), rng);
    for (auto got :
         {build_packed(packed_from(listed), s.eos), build_map(token_map_from(listed, s.eos))}) {
      ASSERT_FALSE(got.has_value());
      expect_error(got.error(), ErrorCode::MalformedTokenizer, Stage::ArtifactValidate,
                   "one token id maps to two different byte sequences");
    }
  }
  EXPECT_GT(checked, 10);
}

}  // namespace
}  // namespace velquarix
