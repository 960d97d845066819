// The canonical vocabulary: record order, fingerprint, mask width, id index and look-ups.

#include "core/vocab/canonical.hpp"

#include <gtest/gtest.h>

#include "tests/core/vocab/vocab_test_support.hpp"

namespace velquarix {
namespace {

using namespace test_support;

Result<CanonicalVocabulary> finish_map(const std::vector<TokenSpec>& tokens, std::uint32_t eos,
                                       std::optional<std::uint64_t> logits = std::nullopt) {
  auto prepared = prepare_from_token_map(token_map_from(tokens, eos));
  if (!prepared) return std::unexpected(prepared.error());
  return finish_canonical_vocabulary(std::move(*prepared), eos, logits);
}

TEST(CanonicalVocabulary, GoldenFingerprintThroughEveryIntake) {
  // b3sum of the layout written out with printf: "a" (len 1, ids 3 and 9), then "hi" (len 2,
  // id 7), then EOS 10, lengths u64 LE and ids u32 LE:
  // 01 00*7 'a' 02 00*7 03 00 00 00 09 00 00 00 02 00*7 'h' 'i' 01 00*7 07 00 00 00 0a 00 00 00
  constexpr std::string_view kGolden =
      "42e89f263a2f54e4bbf268e6a29fe71c4ebb1976c0b91026c63f52a1518beeb4";
  auto from_map = build_map(token_map_from({{"hi", {7}}, {"a", {9, 3}}}, 10));
  auto from_packed = build_packed(packed_from({{"a", {9}}, {"hi", {7}}, {"a", {3}}}), 10);
  auto from_ids =
      build_id_ordered(id_ordered_from({std::nullopt, std::nullopt, std::nullopt, "a", std::nullopt,
                                        std::nullopt, std::nullopt, "hi", std::nullopt, "a"}),
                       10);
  for (const auto* v : {&from_map, &from_packed, &from_ids}) {
    ASSERT_TRUE(v->has_value()) << v->error();
    EXPECT_EQ(to_hex((*v)->fingerprint), kGolden);
    EXPECT_EQ(to_hex((*v)->canonical->fingerprint()), kGolden);
    EXPECT_EQ(records_of(*(*v)->canonical), (std::vector<TokenSpec>{{"a", {3, 9}}, {"hi", {7}}}));
  }
}

TEST(CanonicalVocabulary, FingerprintIgnoresOrderSplitAndWidth) {
  const std::vector<TokenSpec> base = {{"x", {1}}, {"yy", {2, 4}}, {"\xff", {3}}};
  auto ref = build_packed(packed_from(base), 9);
  ASSERT_TRUE(ref.has_value()) << ref.error();

  // Reordered, split into more entries with the same ids, or wider: same fingerprint.
  auto reordered = build_packed(packed_from({{"\xff", {3}}, {"yy", {4, 2}}, {"x", {1}}}), 9);
  auto split = build_packed(packed_from({{"yy", {4}}, {"x", {1}}, {"yy", {2}}, {"\xff", {3}}}), 9);
  auto wider = build_packed(packed_from(base), 9, 1000);
  for (const auto* v : {&reordered, &split, &wider}) {
    ASSERT_TRUE(v->has_value()) << v->error();
    EXPECT_EQ((*v)->fingerprint, ref->fingerprint);
  }
  EXPECT_EQ(ref->canonical->mask_width(), 10u);
  EXPECT_EQ(wider->canonical->mask_width(), 1000u);

  // Another EOS, other bytes or other ids: another fingerprint.
  auto other_eos = build_packed(packed_from(base), 8);
  auto other_bytes = build_packed(packed_from({{"x", {1}}, {"yz", {2, 4}}, {"\xff", {3}}}), 9);
  auto other_ids = build_packed(packed_from({{"x", {1}}, {"yy", {2}}, {"\xff", {3, 4}}}), 9);
  for (const auto* v : {&other_eos, &other_bytes, &other_ids}) {
    ASSERT_TRUE(v->has_value()) << v->error();
    EXPECT_NE((*v)->fingerprint, ref->fingerprint);
  }
}

struct WidthCase {
  std::vector<TokenSpec> tokens;
  std::uint32_t eos;
  std::optional<std::uint64_t> logits;
  std::uint64_t width;  // 0: fails with `message`
  std::string_view message;
};

constexpr std::string_view kSmaller =
    "explicit logits vocab size is smaller than the largest token/EOS id";
constexpr std::string_view kCap = "mask width exceeds the token-id cap";

TEST(CanonicalVocabulary, MaskWidth) {
  const WidthCase cases[] = {
      {{{"a", {0}}, {"b", {2}}}, 5, std::nullopt, 6, ""},
      {{{"a", {0}}, {"b", {7}}}, 5, std::nullopt, 8, ""},
      // logits_vocab_size must exceed max(largest id, EOS).
      {{{"a", {0}}, {"b", {7}}}, 5, 7, 0, kSmaller},
      {{{"a", {0}}, {"b", {7}}}, 5, 8, 8, ""},
      {{{"a", {0}}, {"b", {2}}}, 5, 5, 0, kSmaller},
      {{{"a", {0}}, {"b", {2}}}, 5, 6, 6, ""},
      // The cap: a width of exactly MAX_MASK_TOKENS passes.
      {{{"a", {2'097'151}}}, 0, std::nullopt, 2'097'152, ""},
      {{{"a", {2'097'152}}}, 0, std::nullopt, 0, kCap},
      {{{"a", {1}}}, 0, 2'097'152, 2'097'152, ""},
      {{{"a", {1}}}, 0, 2'097'153, 0, kCap},
      {{}, 2'097'151, std::nullopt, 2'097'152, ""},
      {{}, 2'097'152, std::nullopt, 0, kCap},
      {{}, 0xFFFFFFFFu, std::nullopt, 0, kCap},
      {{}, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, kSmaller},
      // No tokens: EOS + 1, or logits_vocab_size when that exceeds the EOS id.
      {{}, 0, std::nullopt, 1, ""},
      {{}, 41, std::nullopt, 42, ""},
      {{}, 41, 64, 64, ""},
      {{}, 41, 41, 0, kSmaller},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "eos " << c.eos << " logits " << c.logits.value_or(0)
                                    << " tokens " << c.tokens.size());
    auto got = finish_map(c.tokens, c.eos, c.logits);
    if (c.width == 0) {
      ASSERT_FALSE(got.has_value());
      expect_error(got.error(), ErrorCode::InternalLimitExceeded, Stage::L4Bind, c.message);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(got->mask_width(), c.width);
      EXPECT_EQ(got->eos_token_id(), c.eos);
    }
  }
}

TEST(CanonicalVocabulary, EmptyVocabulary) {
  auto v = finish_map({}, 3);
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(v->record_count(), 0u);
  EXPECT_EQ(v->id_count(), 0u);
  EXPECT_TRUE(v->id_index().is_dense());
  EXPECT_TRUE(v->id_index().dense_table().empty());
  for (std::uint32_t id : {0u, 3u, 4u, 0xFFFFFFFFu}) EXPECT_FALSE(lookup(*v, id)) << id;
}

TEST(CanonicalVocabulary, IdIndexFormAndLookups) {
  // 24 x 3 >= 4 x 3: a table.
  auto dense = finish_map({{"a", {0}}, {"b", {1}}, {"c", {2}}}, 3);
  ASSERT_TRUE(dense.has_value()) << dense.error();
  EXPECT_TRUE(dense->id_index().is_dense());
  EXPECT_EQ(dense->id_index().dense_table().size(), 3u);
  EXPECT_EQ(lookup(*dense, 1), "b");

  // 24 x 1 < 4 x 1,000,001: a map.
  auto sparse = finish_map({{"m", {1'000'000}}}, 5);
  ASSERT_TRUE(sparse.has_value()) << sparse.error();
  EXPECT_FALSE(sparse->id_index().is_dense());
  EXPECT_EQ(lookup(*sparse, 1'000'000), "m");

  // The boundary of the rule: 24 D against 4 (M + 1). D = 2, M = 11 is a tie (48 = 48): a table;
  // M = 12 costs more as a table: a map.
  auto tie = finish_map({{"a", {0}}, {"b", {11}}}, 1);
  auto past = finish_map({{"a", {0}}, {"b", {12}}}, 1);
  ASSERT_TRUE(tie.has_value() && past.has_value());
  EXPECT_TRUE(tie->id_index().is_dense());
  EXPECT_FALSE(past->id_index().is_dense());

  // The EOS id, an id beyond the largest, and a gap below it give nothing, in both forms.
  auto gapped_dense = finish_map({{"a", {0}}, {"b", {4}}}, 2);
  auto gapped_sparse = finish_map({{"a", {10}}, {"b", {900'000}}}, 2);
  ASSERT_TRUE(gapped_dense.has_value() && gapped_sparse.has_value());
  ASSERT_TRUE(gapped_dense->id_index().is_dense());
  ASSERT_FALSE(gapped_sparse->id_index().is_dense());
  for (std::uint32_t id : {2u, 3u, 5u, 1'000u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(lookup(*gapped_dense, id)) << id;
  }
  for (std::uint32_t id : {2u, 0u, 11u, 899'999u, 900'001u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(lookup(*gapped_sparse, id)) << id;
  }
  EXPECT_EQ(lookup(*gapped_sparse, 10), "a");
  EXPECT_EQ(lookup(*gapped_sparse, 900'000), "b");
}

TEST(CanonicalVocabulary, OneIdOnTwoByteStrings) {
  // In a table and in a map; the same id twice on one byte string is accepted.
  for (std::uint32_t id : {5u, 1'500'000u}) {
    SCOPED_TRACE(id);
    auto twice = finish_map({{"a", {id}}, {"b", {id}}}, 0);
    ASSERT_FALSE(twice.has_value());
    expect_error(twice.error(), ErrorCode::MalformedTokenizer, Stage::ArtifactValidate,
                 "one token id maps to two different byte sequences");
    auto repeated = finish_map({{"a", {id, id}}, {"b", {id + 1}}}, 0);
    ASSERT_TRUE(repeated.has_value()) << repeated.error();
    EXPECT_EQ(records_of(*repeated), (std::vector<TokenSpec>{{"a", {id, id}}, {"b", {id + 1}}}));
    EXPECT_EQ(lookup(*repeated, id), "a");
  }
}

TEST(CanonicalVocabulary, HandleSharesOneVocabularyAndAnEmptyCell) {
  auto handle = build_packed(packed_from({{"a", {1}}}), 0);
  ASSERT_TRUE(handle.has_value()) << handle.error();
  const VocabularyHandle copy = *handle;
  EXPECT_EQ(copy.canonical.get(), handle->canonical.get());
  EXPECT_EQ(copy.catalogue_cell.get(), handle->catalogue_cell.get());
  EXPECT_EQ(copy.fingerprint, handle->canonical->fingerprint());
  EXPECT_EQ(handle->catalogue_cell->get(), nullptr);
}

}  // namespace
}  // namespace velquarix
