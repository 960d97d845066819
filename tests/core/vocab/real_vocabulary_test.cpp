// The vocabulary builds on the tiktoken token lists of the fixtures: real sizes, real byte
// strings (many not UTF-8 on their own), and the three intakes agreeing on one fingerprint.

#include <gtest/gtest.h>

#include "core/vocab/buffer_build.hpp"
#include "core/vocab/canonical.hpp"
#include "core/vocab/vocabulary.hpp"
#include "tests/core/vocab/vocab_test_support.hpp"
#include "tests/support/hex_token_file.hpp"

namespace velquarix {
namespace {

using namespace test_support;

// Returns nullopt when the fixture reader finds nothing, so a test can skip instead of failing.
std::optional<HexTokenFile> load(const std::string& name) {
  auto file = read_fixture_tokens(name);
  if (!file) return std::nullopt;
  return file;
}

// Declares var in the test's own scope. GTEST_SKIP returns from the test body, so every later line
// runs only with a loaded file.
#define LOAD_OR_SKIP(var, name)                                                                 \
  auto var = load(name);                                                                        \
  if (!var)                                                                                     \
    GTEST_SKIP() << "fixture tokens.txt of " << name << " not found under \"" << fixtures_dir() \
                 << "\" (set VQ_FIXTURES_DIR)";

// Line id is absent when present[id] is 0. Its bytes are token_bytes[byte_offsets[id],
// byte_offsets[id+1]]. Leaving logits empty lets the build derive the mask width.
Result<VocabularyHandle> id_ordered(const HexTokenFile& f, std::uint32_t eos,
                                    std::optional<std::uint64_t> logits = std::nullopt) {
  const MemoryPermit permit = test_permit();
  return build_vocabulary_from_id_ordered(f.token_bytes, f.byte_offsets, f.present, eos, logits,
                                          permit);
}

// Record count equals id count, so no byte string is shared by two ids here. With no explicit
// logits size the width is 200,000, one past the EOS id 199,999.
TEST(RealVocabulary, O200kIdOrdered) {
  LOAD_OR_SKIP(file, "o200k_base");
  ASSERT_EQ(file->present.size(), 200'019u);
  auto v = id_ordered(*file, 199'999);
  ASSERT_TRUE(v.has_value()) << v.error();
  const CanonicalVocabulary& c = *v->canonical;
  EXPECT_EQ(c.record_count(), 199'998u);
  EXPECT_EQ(c.id_count(), 199'998u);
  EXPECT_TRUE(c.id_index().is_dense());
  EXPECT_EQ(c.mask_width(), 200'000u);
  EXPECT_EQ(c.eos_token_id(), 199'999u);
  EXPECT_EQ(v->fingerprint, c.fingerprint());

  // Every line comes back by its id; empty lines and the EOS id give nothing.
  for (std::uint32_t id = 0; id < file->present.size(); ++id) {
    const auto got = lookup_token_bytes(c, id);
    if (file->present[id] == 0) {
      ASSERT_FALSE(got.has_value()) << id;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << id;
    // Slices the expected bytes out of the fixture with the same offsets the build consumed, so a
    // mismatch points at the build rather than the reader.
    const auto want =
        std::span(file->token_bytes)
            .subspan(file->byte_offsets[id], file->byte_offsets[id + 1] - file->byte_offsets[id]);
    ASSERT_TRUE(std::ranges::equal(*got, want)) << id;
  }

  // An explicit size of 200,019 widens the mask to 200,019 while the fingerprint stays equal, so
  // here the width alone does not enter the fingerprint.
  auto wide = id_ordered(*file, 199'999, 200'019);
  ASSERT_TRUE(wide.has_value()) << wide.error();
  EXPECT_EQ(wide->canonical->mask_width(), 200'019u);
  EXPECT_EQ(wide->fingerprint, v->fingerprint);
}

TEST(RealVocabulary, O200kThreeIntakesOneFingerprint) {
  LOAD_OR_SKIP(file, "o200k_base");
  auto ordered = id_ordered(*file, 199'999);
  ASSERT_TRUE(ordered.has_value()) << ordered.error();

  // Each pair appends its token's bytes and exactly one id, then records the running end offset of
  // both buffers.
  PackedInput packed;
  TokenMap map;
  map.eos_token_id = 199'999;
  // Packed pairs in reverse id order, so the sort has real work to do.
  for (std::uint32_t id = static_cast<std::uint32_t>(file->present.size()); id-- > 0;) {
    if (file->present[id] == 0) continue;
    const auto* begin = file->token_bytes.data() + file->byte_offsets[id];
    const auto* end = file->token_bytes.data() + file->byte_offsets[id + 1];
    packed.token_bytes.insert(packed.token_bytes.end(), begin, end);
    packed.byte_offsets.push_back(static_cast<std::uint32_t>(packed.token_bytes.size()));
    packed.token_ids.push_back(id);
    packed.id_offsets.push_back(static_cast<std::uint32_t>(packed.token_ids.size()));
    // Each byte string occurs once in this list, so every map entry ends with a single id.
    map.tokens[std::string(begin, end)].push_back(id);
  }
  auto from_packed = build_packed(packed, 199'999);
  ASSERT_TRUE(from_packed.has_value()) << from_packed.error();
  auto from_map = build_map(map);
  ASSERT_TRUE(from_map.has_value()) << from_map.error();

  // All three builds produce equal fingerprints and identical blob, id and record arrays, so the
  // canonical layout does not depend on which intake was used or on input order.
  EXPECT_EQ(from_packed->fingerprint, ordered->fingerprint);
  EXPECT_EQ(from_map->fingerprint, ordered->fingerprint);
  const auto& a = ordered->canonical->prepared();
  for (const PreparedVocabulary* other :
       {&from_packed->canonical->prepared(), &from_map->canonical->prepared()}) {
    EXPECT_EQ(other->blob, a.blob);
    EXPECT_EQ(other->ids, a.ids);
    EXPECT_EQ(other->records, a.records);
  }
}

// Width 100,258 is one past the EOS id 100,257.
TEST(RealVocabulary, Cl100kIdOrdered) {
  LOAD_OR_SKIP(file, "cl100k_base");
  auto v = id_ordered(*file, 100'257);
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(v->canonical->mask_width(), 100'258u);
  EXPECT_EQ(v->canonical->record_count(), 100'256u);
  EXPECT_TRUE(v->canonical->id_index().is_dense());
}

}  // namespace
}  // namespace velquarix
