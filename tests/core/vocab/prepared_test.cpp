// The token store: records back to back, bytewise order, token-map layout.

#include "core/vocab/prepared.hpp"

#include <gtest/gtest.h>

#include "tests/core/vocab/vocab_test_support.hpp"

namespace velquarix {
namespace {

using namespace test_support;

// Views the string's storage as unsigned bytes without copying, so the span is valid only while
// that storage lives; the literals passed here live for the whole run.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Read as begin and end offsets, the expected records are: "ab" at blob [0,2) with ids [0,2), then
// "xyz" at blob [2,5) with ids [2,3). Each append starts where the previous one ended.
TEST(PreparedVocabulary, AppendLaysRecordsBackToBack) {
  PreparedVocabulary p;
  const std::uint32_t ids_a[] = {4, 9};
  const std::uint32_t ids_b[] = {2};
  ASSERT_TRUE(append_prepared_record(p.blob, p.ids, p.records, bytes_of("ab"), ids_a));
  ASSERT_TRUE(append_prepared_record(p.blob, p.ids, p.records, bytes_of("xyz"), ids_b));
  EXPECT_EQ(p.records, (std::vector<TokenRecord>{{0, 2, 0, 2}, {2, 5, 2, 3}}));
  EXPECT_EQ(as_text(record_slices(p, 1).bytes), "xyz");
  EXPECT_EQ(
      std::vector<std::uint32_t>(record_slices(p, 0).ids.begin(), record_slices(p, 0).ids.end()),
      (std::vector<std::uint32_t>{4, 9}));
}

// Expected order: "a", "a\0", "ab", 0x7F, 0x80. 0x80 sorts after 0x7F only because bytes compare
// unsigned. Ids are sorted within a record ({9,1} becomes {1,9}) and the duplicate 7 survives. a0
// is built with an explicit length because a literal would end at the NUL.
TEST(PreparedVocabulary, TokenMapLayoutIsBytewiseAndKeepsRepeatedIds) {
  // Shorter first on a shared prefix, then by the first differing byte as an unsigned value.
  const std::string a0("a\0", 2);
  auto p = prepare_from_token_map(token_map_from(
      {{"ab", {3}}, {a0, {9, 1}}, {"\x80", {4}}, {"a", {7, 7, 2}}, {"\x7f", {5}}}, 0));
  ASSERT_TRUE(p.has_value()) << p.error();
  std::vector<TokenSpec> got;
  for (std::size_t r = 0; r < p->records.size(); ++r) {
    const auto [bytes, ids] = record_slices(*p, r);
    got.push_back({std::string(as_text(bytes)), {ids.begin(), ids.end()}});
  }
  EXPECT_EQ(got, (std::vector<TokenSpec>{
                     {"a", {2, 7, 7}}, {a0, {1, 9}}, {"ab", {3}}, {"\x7f", {5}}, {"\x80", {4}}}));
  // Reserved once at the final sizes.
  EXPECT_EQ(p->blob.capacity(), p->blob.size());
  EXPECT_EQ(p->ids.capacity(), p->ids.size());
  EXPECT_EQ(p->records.capacity(), p->records.size());
}

// An empty map succeeds and leaves all three arrays empty.
TEST(PreparedVocabulary, EmptyTokenMap) {
  auto p = prepare_from_token_map(TokenMap{});
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_TRUE(p->records.empty());
  EXPECT_TRUE(p->blob.empty());
  EXPECT_TRUE(p->ids.empty());
}

}  // namespace
}  // namespace velquarix
