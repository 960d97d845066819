// Tokenizer intake and the token-map build on the real tokenizer.json files of the fixtures.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/vocab/canonical.hpp"
#include "core/vocab/processor.hpp"
#include "core/vocab/vocabulary.hpp"
#include "platform/tokenizer/tokenizer_definition.hpp"
#include "tests/core/vocab/vocab_test_support.hpp"
#include "tests/support/hex_token_file.hpp"

namespace velquarix {
namespace {

using namespace test_support;

std::optional<std::string> read_definition(std::string_view name) {
  const std::string path = fixtures_dir() + "/tokenizers/" + std::string(name) + "/tokenizer.json";
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

#define READ_OR_SKIP(var, name)                                                           \
  const auto var = read_definition(name);                                                 \
  if (!var)                                                                               \
    GTEST_SKIP() << "fixture tokenizers/" << name << "/tokenizer.json not found under \"" \
                 << fixtures_dir() << "\" (set VQ_FIXTURES_DIR)";

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct FixtureRow {
  std::string_view name;
  std::uint32_t eos;
  // Success: byte strings, ids, byte strings with two ids, mask width. Failure: the message.
  std::size_t entries = 0;
  std::size_t ids = 0;
  std::size_t shared = 0;
  std::uint64_t width = 0;
  std::string_view failure = {};
};

// Counts from an independent reading of each file with Python's json module and the rules of the
// intake (special added tokens and their vocab entries left out, like the EOS id).
const FixtureRow kRows[] = {
    {"gpt2", 50'256, 50'256, 50'256, 0, 50'257},
    {"phi3-mini", 32'000, 31'902, 31'998, 96, 32'001},
    {"falcon-7b", 11, 65'012, 65'012, 0, 65'024},
    {"whisper-large-v3", 50'257, 0, 0, 0, 0, "vocabulary token has zero bytes"},
    {"whisper-large-v3", 50'256, 51'757, 51'757, 0, 51'866},
    {"bert-base-uncased", 102, 0, 0, 0, 0, "tokenizer model or decoder is unsupported"},
    {"all-minilm-l6-v2", 102, 0, 0, 0, 0, "tokenizer model or decoder is unsupported"},
    {"t5-small", 1, 0, 0, 0, 0, "tokenizer model or decoder is unsupported"},
};

TEST(TokenizerFixtures, EveryDefinition) {
  for (const auto& row : kRows) {
    SCOPED_TRACE(testing::Message() << row.name << " EOS " << row.eos);
    READ_OR_SKIP(text, row.name);
    auto map = vocabulary_from_tokenizer_json(bytes_of(*text), row.eos);
    if (!row.failure.empty()) {
      ASSERT_FALSE(map.has_value());
      EXPECT_EQ(map.error().message, row.failure);
      continue;
    }
    ASSERT_TRUE(map.has_value()) << map.error().message;
    std::size_t ids = 0, shared = 0;
    for (const auto& [bytes, list] : map->tokens) {
      ids += list.size();
      shared += list.size() > 1 ? 1 : 0;
    }
    EXPECT_EQ(map->tokens.size(), row.entries);
    EXPECT_EQ(ids, row.ids);
    EXPECT_EQ(shared, row.shared);
    auto vocab = build_vocabulary_from_token_map(*map, std::nullopt);
    ASSERT_TRUE(vocab.has_value()) << vocab.error();
    EXPECT_EQ(vocab->canonical->record_count(), row.entries);
    EXPECT_EQ(vocab->canonical->id_count(), row.ids);
    EXPECT_EQ(vocab->canonical->mask_width(), row.width);
    EXPECT_FALSE(lookup_token_bytes(*vocab->canonical, row.eos).has_value());
  }
}

TEST(TokenizerFixtures, Gpt2Tokens) {
  READ_OR_SKIP(text, "gpt2");
  auto map = vocabulary_from_tokenizer_json(bytes_of(*text), 50'256);
  ASSERT_TRUE(map.has_value());
  auto vocab = build_vocabulary_from_token_map(*map, std::nullopt);
  ASSERT_TRUE(vocab.has_value());
  const CanonicalVocabulary& v = *vocab->canonical;
  EXPECT_EQ(lookup(v, 220), " ");
  EXPECT_EQ(lookup(v, 198), "\n");
  EXPECT_EQ(lookup(v, 0), "!");
  EXPECT_EQ(lookup(v, 50'255), " gazed");
  EXPECT_EQ(lookup(v, 50'256), std::nullopt);
}

TEST(TokenizerFixtures, Phi3Tokens) {
  READ_OR_SKIP(text, "phi3-mini");
  auto map = vocabulary_from_tokenizer_json(bytes_of(*text), 32'000);
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(map->tokens.at(" "), (std::vector<std::uint32_t>{35, 29'871}));
  // The byte tokens <0x00>..<0xFF> sit at ids 3..258.
  auto vocab = build_vocabulary_from_token_map(*map, std::nullopt);
  ASSERT_TRUE(vocab.has_value());
  const CanonicalVocabulary& v = *vocab->canonical;
  for (std::uint32_t b = 0; b < 256; ++b) {
    EXPECT_EQ(lookup(v, 3 + b), std::string(1, static_cast<char>(b))) << b;
  }
  // <unk> and <s> are special: neither their added entries nor their vocab entries count, so
  // BOS cannot be allowed as the text "<s>". </s> is not special in this file.
  for (const std::uint32_t id : {0u, 1u, 32'000u}) EXPECT_EQ(lookup(v, id), std::nullopt) << id;
  EXPECT_FALSE(map->tokens.contains("<s>"));
  EXPECT_EQ(lookup(v, 2), "</s>");
  EXPECT_EQ(lookup(v, 32'007), std::nullopt);  // <|end|> is special
  EXPECT_EQ(lookup(v, 29'871), " ");
}

// Decodes a byte-level vocab the slow way, through a table built here from the published
// construction, as (bytes, id) pairs in the form the packed build takes.
std::vector<TokenSpec> byte_level_reference(const tokenizer::TokenizerDefinition& def,
                                            std::uint32_t eos) {
  std::map<std::uint32_t, std::uint8_t> byte_of;
  std::uint32_t next = 256;
  for (std::uint32_t b = 0; b < 256; ++b) {
    const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE;
    byte_of[printable ? b : next++] = static_cast<std::uint8_t>(b);
  }
  std::vector<TokenSpec> out;
  for (const auto& entry : def.vocab()) {
    if (entry.id == eos) continue;
    std::string bytes;
    const std::string_view t = entry.text;
    for (std::size_t i = 0; i < t.size();) {
      const auto b0 = static_cast<std::uint8_t>(t[i]);
      std::uint32_t cp = b0;
      if (b0 >= 0x80) {
        cp = ((b0 & 0x1Fu) << 6) | (static_cast<std::uint8_t>(t[i + 1]) & 0x3Fu);
        i += 2;
      } else {
        i += 1;
      }
      bytes.push_back(static_cast<char>(byte_of.at(cp)));
    }
    out.push_back({bytes, {entry.id}});
  }
  return out;
}

TEST(TokenizerFixtures, Gpt2ThroughPackedBuffersHasTheSameFingerprint) {
  READ_OR_SKIP(text, "gpt2");
  auto def = tokenizer::read_tokenizer_definition(*text);
  ASSERT_TRUE(def.has_value());
  const auto packed = packed_from(byte_level_reference(*def, 50'256));
  auto via_packed = build_packed(packed, 50'256);
  ASSERT_TRUE(via_packed.has_value()) << via_packed.error();

  auto map = vocabulary_from_tokenizer_json(bytes_of(*text), 50'256);
  ASSERT_TRUE(map.has_value());
  auto via_json = build_vocabulary_from_token_map(*map, std::nullopt);
  ASSERT_TRUE(via_json.has_value()) << via_json.error();
  EXPECT_EQ(via_json->fingerprint, via_packed->fingerprint);
  EXPECT_EQ(via_json->canonical->mask_width(), via_packed->canonical->mask_width());
}

}  // namespace
}  // namespace velquarix
