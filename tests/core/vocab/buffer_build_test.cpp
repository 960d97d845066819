// The packed and id-ordered builds: checks in their fixed order, caps at their boundaries, the
// pre-key sort and the merging of equal byte strings.

#include "core/vocab/buffer_build.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include "tests/core/vocab/vocab_test_support.hpp"

namespace velquarix {
namespace {

using namespace test_support;

// An array of `count` elements backed by anonymous pages that are never written: reading gives
// zeros from the shared zero page, so a 64 MiB array of zero offsets costs no memory. With
// `readable` false the pages are not even readable, which proves a check ran before anything
// touched them.
template <class T>
class UntouchedArray {
 public:
  UntouchedArray(std::size_t count, bool readable) : count_(count), bytes_(count * sizeof(T)) {
    void* p = mmap(nullptr, bytes_, readable ? PROT_READ : PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p != MAP_FAILED) data_ = static_cast<T*>(p);
  }
  ~UntouchedArray() {
    if (data_ != nullptr) munmap(data_, bytes_);
  }
  UntouchedArray(const UntouchedArray&) = delete;
  UntouchedArray& operator=(const UntouchedArray&) = delete;
  [[nodiscard]] bool ok() const { return data_ != nullptr; }
  [[nodiscard]] std::span<const T> span() const { return {data_, count_}; }

 private:
  T* data_ = nullptr;
  std::size_t count_;
  std::size_t bytes_;
};

using U32s = std::vector<std::uint32_t>;

struct PackedCase {
  std::string_view why;
  std::string bytes;
  U32s byte_offsets;
  U32s ids;
  U32s id_offsets;
  std::uint32_t eos;
  ErrorCode code;
  Stage stage;
  std::string_view message;
};

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

constexpr auto kShape = ErrorCode::Unsupported;
constexpr auto kLimit = ErrorCode::InternalLimitExceeded;
constexpr auto kTok = ErrorCode::MalformedTokenizer;

TEST(PackedBuild, ChecksInOrder) {
  const PackedCase cases[] = {
      {"unequal offset arrays beat every other fault",
       "ab",
       {1, 0},
       {0},
       {5},
       0,
       kShape,
       Stage::VocabBuild,
       "byte_offsets and id_offsets must have the same length"},
      {"empty offset arrays",
       "",
       {},
       {},
       {},
       0,
       kShape,
       Stage::VocabBuild,
       "offsets must have at least one element"},
      {"byte offsets start",
       "ab",
       {1, 2},
       {1},
       {0, 1},
       0,
       kShape,
       Stage::VocabBuild,
       "offsets must start at 0"},
      {"byte offsets order",
       "ab",
       {0, 2, 1, 2},
       {1, 2, 3},
       {0, 1, 2, 3},
       0,
       kShape,
       Stage::VocabBuild,
       "offsets must be non-decreasing"},
      {"byte offsets end",
       "abc",
       {0, 2},
       {1},
       {0, 1},
       0,
       kShape,
       Stage::VocabBuild,
       "offsets' final entry must equal the buffer length"},
      {"byte offsets before id offsets",
       "abc",
       {0, 2},
       {1},
       {1, 1},
       0,
       kShape,
       Stage::VocabBuild,
       "offsets' final entry must equal the buffer length"},
      {"id offsets start",
       "ab",
       {0, 2},
       {1},
       {1, 1},
       0,
       kShape,
       Stage::VocabBuild,
       "offsets must start at 0"},
      {"id offsets order",
       "ab",
       {0, 1, 2},
       {1, 2},
       {0, 2, 1},
       0,
       kShape,
       Stage::VocabBuild,
       "offsets must be non-decreasing"},
      {"id offsets end",
       "ab",
       {0, 2},
       {1, 2},
       {0, 1},
       0,
       kShape,
       Stage::VocabBuild,
       "offsets' final entry must equal the buffer length"},
      {"zero-byte token before EOS among the ids",
       "ab",
       {0, 2, 2},
       {0, 1},
       {0, 1, 2},
       0,
       ErrorCode::EmptyToken,
       Stage::VocabBuild,
       "vocabulary token has zero bytes"},
      {"EOS among the ids before the width",
       "ab",
       {0, 1, 2},
       {3'000'000, 7},
       {0, 1, 2},
       7,
       kTok,
       Stage::VocabBuild,
       "EOS token id present in the token map"},
      {"largest id at the cap",
       "ab",
       {0, 1, 2},
       {2'097'152, 1},
       {0, 1, 2},
       0,
       kLimit,
       Stage::L4Bind,
       "mask width exceeds the token-id cap"},
      {"EOS at the cap",
       "a",
       {0, 1},
       {1},
       {0, 1},
       2'097'152,
       kLimit,
       Stage::L4Bind,
       "mask width exceeds the token-id cap"},
      {"width before an empty id list",
       "ab",
       {0, 1, 2},
       {2'097'152},
       {0, 0, 1},
       0,
       kLimit,
       Stage::L4Bind,
       "mask width exceeds the token-id cap"},
      {"an empty id list alone",
       "ab",
       {0, 1, 2},
       {4},
       {0, 0, 1},
       0,
       kTok,
       Stage::VocabBuild,
       "token has an empty id list"},
      {"one id on two byte strings",
       "ab",
       {0, 1, 2},
       {4, 4},
       {0, 1, 2},
       0,
       kTok,
       Stage::ArtifactValidate,
       "one token id maps to two different byte sequences"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const MemoryPermit permit = test_permit();
    auto got = build_vocabulary_from_packed(bytes_of(c.bytes), c.byte_offsets, c.ids, c.id_offsets,
                                            c.eos, std::nullopt, permit);
    ASSERT_FALSE(got.has_value());
    expect_error(got.error(), c.code, c.stage, c.message);
  }
}

TEST(PackedBuild, ShortPermitBeforeAnyInputCheck) {
  // The estimate's floor is 8 MiB; a permit one byte short fails even on malformed input, with
  // the stage of the permit's gate.
  BuildMemoryGate l3_gate(std::chrono::seconds(1), 2, 1u << 30, Stage::L3);
  const U32s bad = {1, 0};
  const U32s other = {5};
  for (BuildMemoryGate* gate : {&test_gate(), &l3_gate}) {
    auto permit = acquire_memory_permit(*gate, 8'388'607);
    ASSERT_TRUE(permit.has_value());
    auto got = build_vocabulary_from_packed({}, bad, {}, other, 0, std::nullopt, *permit);
    ASSERT_FALSE(got.has_value());
    expect_error(got.error(), kLimit, gate->stage(),
                 "build permit does not cover the projected peak");
  }
  // Exactly the estimate is enough: B + 8 D + 32 N + max(24 D, 8 MiB) = 2 + 8 + 64 + 8 MiB.
  auto permit = acquire_memory_permit(test_gate(), 2 + 8 + 64 + 8'388'608);
  ASSERT_TRUE(permit.has_value());
  const std::string bytes = "ab";
  const U32s offsets = {0, 1, 2};
  const U32s ids = {1};
  const U32s id_offsets = {0, 1, 1};
  auto got = build_vocabulary_from_packed(bytes_of(bytes), offsets, ids, id_offsets, 0,
                                          std::nullopt, *permit);
  ASSERT_FALSE(got.has_value());  // past the permit check, to the empty id list
  EXPECT_EQ(got.error().message, "token has an empty id list");
}

TEST(PackedBuild, MergesEqualByteStrings) {
  struct Case {
    std::vector<TokenSpec> in;
    std::vector<TokenSpec> want;
  };
  const std::string ab0("ab\0", 3);
  const Case cases[] = {
      {{{"q", {5}}, {"q", {3, 5}}}, {{"q", {3, 5}}}},
      {{{"q", {9, 3, 9}}}, {{"q", {3, 9}}}},
      // An empty id list beside equal bytes with ids is accepted.
      {{{"q", {}}, {"q", {2}}, {"q", {}}}, {{"q", {2}}}},
      // The pre-key covers eight bytes: a token that extends another's first eight bytes sorts
      // after it, and ab / ab\0 share a key and sort shorter first.
      {{{"abcdefghX", {1}}, {"abcdefgh", {2}}, {ab0, {3}}, {"ab", {4}}, {"abcdefgi", {5}}},
       {{"ab", {4}}, {ab0, {3}}, {"abcdefgh", {2}}, {"abcdefghX", {1}}, {"abcdefgi", {5}}}},
  };
  for (const auto& c : cases) {
    auto got = build_packed(packed_from(c.in), 100);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(records_of(*got->canonical), c.want);
  }
}

TEST(PackedBuild, EmptyInputAndWidth) {
  auto empty = build_packed(PackedInput{}, 7);
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_EQ(empty->canonical->record_count(), 0u);
  EXPECT_EQ(empty->canonical->mask_width(), 8u);

  auto top = build_packed(packed_from({{"a", {2'097'151}}}), 0);
  ASSERT_TRUE(top.has_value()) << top.error();
  EXPECT_EQ(top->canonical->mask_width(), 2'097'152u);
}

TEST(PackedBuild, WidthCapBeforeTouchingTokens) {
  // The largest id is at the cap and the token bytes sit in unreadable pages: the width check
  // refuses before the sort reads a byte or anything input-sized is reserved.
  UntouchedArray<std::uint8_t> bytes(2, false);
  ASSERT_TRUE(bytes.ok());
  const U32s offsets = {0, 1, 2};
  const U32s ids = {2'097'152, 1};
  const U32s id_offsets = {0, 1, 2};
  const MemoryPermit permit = test_permit();
  auto got =
      build_vocabulary_from_packed(bytes.span(), offsets, ids, id_offsets, 0, std::nullopt, permit);
  ASSERT_FALSE(got.has_value());
  expect_error(got.error(), kLimit, Stage::L4Bind, "mask width exceeds the token-id cap");
}

TEST(PackedBuild, TokenCountCap) {
  // All-zero offsets: every check up to the token cap passes, and the first token then fails as
  // zero-byte, proving the cap let it through.
  for (const std::uint64_t n : {MAX_PACKED_TOKENS, MAX_PACKED_TOKENS + 1}) {
    SCOPED_TRACE(n);
    UntouchedArray<std::uint32_t> offsets(n + 1, true);
    ASSERT_TRUE(offsets.ok());
    const MemoryPermit permit = test_permit();
    auto got = build_vocabulary_from_packed({}, offsets.span(), {}, offsets.span(), 0, std::nullopt,
                                            permit);
    ASSERT_FALSE(got.has_value());
    if (n == MAX_PACKED_TOKENS) {
      expect_error(got.error(), ErrorCode::EmptyToken, Stage::VocabBuild,
                   "vocabulary token has zero bytes");
    } else {
      expect_error(got.error(), kShape, Stage::VocabBuild, "packed token count exceeds the cap");
    }
  }
}

TEST(PackedBuild, PeakCap) {
  // One token carrying D ids, where D makes 8 D + 32 + 24 D exactly 2 GiB. The ids sit in
  // unreadable pages: the checks up to the zero-byte test never read them. One token byte more
  // puts the estimate one past the cap.
  constexpr std::uint64_t d = (2'147'483'648ULL - 32) / 32;
  UntouchedArray<std::uint32_t> ids(d, false);
  ASSERT_TRUE(ids.ok());
  const U32s id_offsets = {0, static_cast<std::uint32_t>(d)};
  const MemoryPermit permit = test_permit(2'147'483'649ULL);

  const U32s zero_token = {0, 0};
  auto at_cap =
      build_vocabulary_from_packed({}, zero_token, ids.span(), id_offsets, 0, std::nullopt, permit);
  ASSERT_FALSE(at_cap.has_value());
  EXPECT_EQ(at_cap.error().message, "vocabulary token has zero bytes");

  const std::string one = "x";
  const U32s one_token = {0, 1};
  auto past = build_vocabulary_from_packed(bytes_of(one), one_token, ids.span(), id_offsets, 0,
                                           std::nullopt, permit);
  ASSERT_FALSE(past.has_value());
  expect_error(past.error(), kShape, Stage::VocabBuild,
               "projected peak memory for this packed build exceeds the cap");
}

TEST(PackedIngestionPeak, Estimate) {
  // Inputs plus B + 8 D + 32 N + max(24 D, 8 MiB), N = b1 / 4 - 1, D = b2 / 4.
  EXPECT_EQ(packed_ingestion_peak(0, 0, 0, 0), 8'388'608u);
  EXPECT_EQ(packed_ingestion_peak(0, 4, 0, 4), 8 + 8'388'608u);
  EXPECT_EQ(packed_ingestion_peak(10, 12, 16, 12), (10 + 12 + 16 + 12) + 10 + 32 + 64 + 8'388'608u);
  // 24 D over the floor: D = 1,000,000.
  EXPECT_EQ(packed_ingestion_peak(0, 4, 4'000'000, 4), (4'000'008 + 8'000'000 + 24'000'000u));
  // An overflowing input sum gives nothing; an estimate that saturates gives nothing too.
  EXPECT_EQ(packed_ingestion_peak(~0ULL, 1, 0, 0), std::nullopt);
  EXPECT_EQ(packed_ingestion_peak(~0ULL - 8, 4, 0, 4), std::nullopt);
}

struct DenseCase {
  std::string_view why;
  std::string bytes;
  U32s byte_offsets;
  std::vector<std::uint8_t> present;
  std::uint32_t eos;
  ErrorCode code;
  Stage stage;
  std::string_view message;
};

TEST(IdOrderedBuild, ChecksInOrder) {
  const DenseCase cases[] = {
      {"offset count",
       "ab",
       {0, 1, 2},
       {1},
       9,
       kShape,
       Stage::VocabBuild,
       "byte_offsets must have exactly one more entry than present"},
      {"offset count, empty",
       "",
       {},
       {},
       9,
       kShape,
       Stage::VocabBuild,
       "byte_offsets must have exactly one more entry than present"},
      {"offsets start", "ab", {1, 2}, {1}, 9, kShape, Stage::VocabBuild, "offsets must start at 0"},
      {"offsets order",
       "ab",
       {0, 2, 1},
       {1, 1},
       9,
       kShape,
       Stage::VocabBuild,
       "offsets must be non-decreasing"},
      {"offsets end",
       "ab",
       {0, 1},
       {1},
       9,
       kShape,
       Stage::VocabBuild,
       "offsets' final entry must equal the buffer length"},
      {"present zero-byte token before EOS",
       "a",
       {0, 0, 1},
       {1, 1},
       0,
       ErrorCode::EmptyToken,
       Stage::VocabBuild,
       "vocabulary token has zero bytes"},
      {"EOS present",
       "ab",
       {0, 1, 2},
       {1, 1},
       1,
       kTok,
       Stage::VocabBuild,
       "EOS token id present in the token map"},
      {"width in the finishing step",
       "a",
       {0, 0, 0, 1},
       {0, 0, 1},
       2'097'152,
       kLimit,
       Stage::L4Bind,
       "mask width exceeds the token-id cap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const MemoryPermit permit = test_permit();
    auto got = build_vocabulary_from_id_ordered(bytes_of(c.bytes), c.byte_offsets, c.present, c.eos,
                                                std::nullopt, permit);
    ASSERT_FALSE(got.has_value());
    expect_error(got.error(), c.code, c.stage, c.message);
  }
}

TEST(IdOrderedBuild, ShortPermitBeforeAnyInputCheck) {
  // B + 40 P + max(24 P, 8 MiB) with B = 2, P = 1.
  const std::string bytes = "ab";
  const U32s bad = {7};
  const std::vector<std::uint8_t> present = {1, 0};
  auto short_permit = acquire_memory_permit(test_gate(), 2 + 40 + 8'388'608 - 1);
  ASSERT_TRUE(short_permit.has_value());
  auto got = build_vocabulary_from_id_ordered(bytes_of(bytes), bad, present, 0, std::nullopt,
                                              *short_permit);
  ASSERT_FALSE(got.has_value());
  expect_error(got.error(), kLimit, Stage::L4Bind,
               "build permit does not cover the projected peak");

  auto exact = acquire_memory_permit(test_gate(), 2 + 40 + 8'388'608);
  ASSERT_TRUE(exact.has_value());
  const U32s offsets = {0, 2, 2};
  auto built =
      build_vocabulary_from_id_ordered(bytes_of(bytes), offsets, present, 5, std::nullopt, *exact);
  ASSERT_TRUE(built.has_value()) << built.error();
}

TEST(IdOrderedBuild, EosAbsentOrBeyondAndAbsentRangesIgnored) {
  // EOS 1 is absent; an absent entry's non-empty range is not examined and not stored.
  const std::string bytes = "abZZc";
  const U32s offsets = {0, 2, 4, 5};
  const std::vector<std::uint8_t> present = {1, 0, 1};
  const MemoryPermit permit = test_permit();
  auto got =
      build_vocabulary_from_id_ordered(bytes_of(bytes), offsets, present, 1, std::nullopt, permit);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(records_of(*got->canonical), (std::vector<TokenSpec>{{"ab", {0}}, {"c", {2}}}));
  EXPECT_EQ(got->canonical->mask_width(), 3u);
  EXPECT_FALSE(lookup(*got->canonical, 1));

  for (std::uint32_t eos : {3u, 1'000u}) {
    auto beyond = build_vocabulary_from_id_ordered(bytes_of(bytes), offsets, present, eos,
                                                   std::nullopt, permit);
    ASSERT_TRUE(beyond.has_value()) << beyond.error();
    EXPECT_EQ(beyond->canonical->mask_width(), eos + 1u);
  }
}

TEST(IdOrderedBuild, MergesEqualByteStrings) {
  auto got = build_id_ordered(id_ordered_from({"b", std::nullopt, "same", "a", std::nullopt,
                                               std::nullopt, std::nullopt, "same", "b"}),
                              4);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(records_of(*got->canonical),
            (std::vector<TokenSpec>{{"a", {3}}, {"b", {0, 8}}, {"same", {2, 7}}}));
  EXPECT_EQ(lookup(*got->canonical, 7), "same");
  EXPECT_EQ(lookup(*got->canonical, 8), "b");
}

TEST(IdOrderedBuild, TokenCountCap) {
  // All entries absent over zero offsets: N = MAX_PACKED_TOKENS builds an empty vocabulary, one
  // more fails at the cap.
  for (const std::uint64_t n : {MAX_PACKED_TOKENS, MAX_PACKED_TOKENS + 1}) {
    SCOPED_TRACE(n);
    UntouchedArray<std::uint32_t> offsets(n + 1, true);
    UntouchedArray<std::uint8_t> present(n, true);
    ASSERT_TRUE(offsets.ok() && present.ok());
    const MemoryPermit permit = test_permit();
    auto got = build_vocabulary_from_id_ordered({}, offsets.span(), present.span(), 0, std::nullopt,
                                                permit);
    if (n == MAX_PACKED_TOKENS) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(got->canonical->record_count(), 0u);
      EXPECT_EQ(got->canonical->mask_width(), 1u);
    } else {
      ASSERT_FALSE(got.has_value());
      expect_error(got.error(), kShape, Stage::VocabBuild, "dense token count exceeds the cap");
    }
  }
}

TEST(IdOrderedBuild, PeakCap) {
  // One present entry whose range spans B unreadable bytes, B + 40 + 8 MiB = 2 GiB exactly: the
  // checks pass up to the EOS test (EOS 0 is that entry). One byte more fails at the cap. The
  // token bytes are never read before either error.
  constexpr std::uint64_t b = 2'147'483'648ULL - 40 - 8'388'608;
  UntouchedArray<std::uint8_t> bytes(b + 1, false);
  ASSERT_TRUE(bytes.ok());
  const std::vector<std::uint8_t> present = {1};
  const MemoryPermit permit = test_permit(2'147'483'649ULL);

  const U32s at_cap_offsets = {0, static_cast<std::uint32_t>(b)};
  auto at_cap = build_vocabulary_from_id_ordered(bytes.span().first(b), at_cap_offsets, present, 0,
                                                 std::nullopt, permit);
  ASSERT_FALSE(at_cap.has_value());
  EXPECT_EQ(at_cap.error().message, "EOS token id present in the token map");

  const U32s past_offsets = {0, static_cast<std::uint32_t>(b + 1)};
  auto past = build_vocabulary_from_id_ordered(bytes.span(), past_offsets, present, 0, std::nullopt,
                                               permit);
  ASSERT_FALSE(past.has_value());
  expect_error(past.error(), kShape, Stage::VocabBuild,
               "projected peak memory for this dense build exceeds the cap");
}

}  // namespace
}  // namespace velquarix
