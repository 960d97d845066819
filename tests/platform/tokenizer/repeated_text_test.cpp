// The duplicate-text check of vocab objects against a set, on random vocabularies, in its hashed
// form, with its probe budget exhausted at the first collision, and in its sorting form.

#include "platform/tokenizer/repeated_text.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

namespace velquarix::tokenizer::detail {
namespace {

TEST(RepeatedText, AgreesWithASet) {
  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    // Short texts over a small alphabet, so that some rounds repeat a text and some do not.
    const std::size_t n = rng() % 60;
    const std::size_t alphabet = 1 + rng() % 4;
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < n; ++i) {
      std::string t(rng() % (round % 2 == 0 ? 4 : 12), 'a');
      for (char& c : t)
        c = static_cast<char>(rng() % alphabet == 0 ? '\0' : 'a' + rng() % alphabet);
      texts.push_back(t);
    }
    std::vector<VocabEntry> vocab;
    for (std::size_t i = 0; i < n; ++i) vocab.push_back({texts[i], static_cast<std::uint32_t>(i)});
    const bool want = std::set<std::string>(texts.begin(), texts.end()).size() != texts.size();
    SCOPED_TRACE(round);
    EXPECT_EQ(has_repeated_text(vocab), want);
    EXPECT_EQ(has_repeated_text(vocab, 0), want);
    EXPECT_EQ(has_repeated_text_sorted(vocab), want);
  }
}

TEST(RepeatedText, EdgeTexts) {
  const std::string nul1(1, '\0'), nul2(2, '\0');
  const std::vector<std::vector<std::string_view>> distinct = {
      {}, {""}, {"", nul1, nul2}, {"abcdefgh", std::string_view("abcdefgh\0", 9)}, {"a", "b"},
  };
  for (const auto& texts : distinct) {
    std::vector<VocabEntry> vocab;
    for (const auto t : texts) vocab.push_back({t, 0});
    EXPECT_FALSE(has_repeated_text(vocab));
    EXPECT_FALSE(has_repeated_text_sorted(vocab));
  }
  // Eight-byte chunks and tails: equal texts of every length up to 20 are found.
  for (std::size_t len = 0; len <= 20; ++len) {
    const std::string t(len, 'z');
    std::vector<VocabEntry> vocab = {{t, 0}, {"q", 1}, {t, 2}};
    EXPECT_TRUE(has_repeated_text(vocab)) << len;
  }
}

}  // namespace
}  // namespace velquarix::tokenizer::detail
