// The decoder against simdjson: the fuzz entry point's check over generated strings (random bytes
// from an alphabet rich in escape and UTF-8 material, strings assembled from valid and broken
// fragments, every string of up to two bytes) and over seeds and their mutations, as the fuzzer
// runs it. With VQ_WRITE_FUZZ_SEEDS set to a directory, the seeds are also written there, one
// per file, as the fuzzer's starting corpus; the large ones serve runs with a large -max_len.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

// The vocabulary tests replay several fuzz targets, so this one's entry point is renamed.
#define LLVMFuzzerTestOneInput JsonStringDecoderFuzzOneInput
#include "fuzz/json_string_decoder_fuzz.cpp"
#undef LLVMFuzzerTestOneInput

namespace velquarix {
namespace {

using Bytes = std::vector<std::uint8_t>;

#ifdef __SANITIZE_ADDRESS__
constexpr int kScale = 1;
#else
constexpr int kScale = 4;
#endif

void expect_agrees(const Bytes& s) {
  const std::string_view why = json_string_fuzz::check(s);
  EXPECT_TRUE(why.empty()) << why << " on \""
                           << std::string(reinterpret_cast<const char*>(s.data()), s.size())
                           << "\" (" << s.size() << " bytes)";
}

void append(Bytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

// One fragment of string content, valid or broken, chosen by `rng`.
void append_fragment(Bytes& out, std::mt19937_64& rng) {
  static constexpr std::uint32_t kCodePoints[] = {
      0x00,   0x1F,    0x20,    0x21,    0x22,    0x5C,    0x7E,     0x7F,
      0x80,   0x7FF,   0x800,   0xFFF,   0x1000,  0xD7FF,  0xE000,   0xFFFD,
      0xFFFF, 0x10000, 0x1F600, 0x3FFFF, 0x40000, 0xFFFFF, 0x100000, 0x10FFFF};
  static constexpr std::string_view kHex = "0123456789abcdefABCDEF";
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  switch (pick(10)) {
    case 0:  // printable ASCII
      out.push_back(static_cast<std::uint8_t>(0x20 + pick(95)));
      break;
    case 1: {  // a short escape, sometimes a wrong letter
      static constexpr std::string_view kEscapes = "\"\\/bfnrtuxU0'";
      out.push_back('\\');
      out.push_back(static_cast<std::uint8_t>(kEscapes[pick(kEscapes.size())]));
      break;
    }
    case 2:
    case 3: {  // \uXXXX, half the time a surrogate half, sometimes cut short
      std::uint32_t v = static_cast<std::uint32_t>(rng() & 0xFFFF);
      if (pick(2) == 0) v = 0xD800 + static_cast<std::uint32_t>(pick(0x800));
      std::string text = "\\u";
      static constexpr std::string_view kLower = "0123456789abcdef";
      static constexpr std::string_view kUpper = "0123456789ABCDEF";
      const std::string_view digits = pick(2) == 0 ? kLower : kUpper;
      for (int shift = 12; shift >= 0; shift -= 4) text.push_back(digits[(v >> shift) & 0xF]);
      if (pick(8) == 0) text.resize(2 + pick(4));
      if (pick(16) == 0) text.back() = static_cast<char>(kHex[pick(kHex.size())] ^ 0x40);
      append(out, text);
      break;
    }
    case 4:
    case 5: {  // UTF-8 of a boundary code point, sometimes cut short
      std::uint8_t buf[4];
      const std::size_t n = encode_utf8(kCodePoints[pick(std::size(kCodePoints))], buf);
      out.insert(out.end(), buf, buf + (pick(6) == 0 ? pick(n) : n));
      break;
    }
    case 6: {  // a lead byte with arbitrary followers (overlongs, surrogates, out of range)
      out.push_back(static_cast<std::uint8_t>(0xC0 + pick(64)));
      const std::size_t k = pick(4);
      for (std::size_t i = 0; i < k; ++i)
        out.push_back(static_cast<std::uint8_t>(0x70 + pick(0x60)));
      break;
    }
    case 7:  // any byte
      out.push_back(static_cast<std::uint8_t>(rng()));
      break;
    case 8: {  // an encoded surrogate or an overlong form
      static constexpr std::string_view kBad[] = {
          "\xed\xa0\x80",     "\xed\xbf\xbf",     "\xe0\x80\xaf", "\xc0\xaf",
          "\xf0\x8f\xbf\xbf", "\xf4\x90\x80\x80", "\xed\x9f\xbf"};
      append(out, kBad[pick(std::size(kBad))]);
      break;
    }
    default:  // a raw quote or backslash
      out.push_back(pick(2) == 0 ? '"' : '\\');
      break;
  }
}

TEST(JsonStringDecoderDifferential, EveryStringOfUpToTwoBytes) {
  expect_agrees({});
  for (int a = 0; a < 256; ++a) {
    expect_agrees({static_cast<std::uint8_t>(a)});
    for (int b = 0; b < 256; ++b) {
      expect_agrees({static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)});
    }
  }
}

TEST(JsonStringDecoderDifferential, EveryUtf8BoundaryInThreeBytes) {
  // Every lead byte followed by every pair of continuation-range bytes, plus one byte below and
  // above that range: all of the lead table's bounds.
  static constexpr std::uint8_t kFollow[] = {0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0};
  for (int lead = 0x80; lead < 0x100; ++lead) {
    for (const std::uint8_t b : kFollow) {
      for (const std::uint8_t c : kFollow) {
        expect_agrees({static_cast<std::uint8_t>(lead), b, c});
        expect_agrees({static_cast<std::uint8_t>(lead), b, c, 0x80});
      }
    }
  }
}

TEST(JsonStringDecoderDifferential, RandomBytesFromEscapeAlphabet) {
  static constexpr std::uint8_t kAlphabet[] = {
      '\\', 'u', 'd', 'D', '8', '9',  'a',  'b',  'c',  'e',  'f',  'A',  'F',  '0',  '1',  '"',
      '/',  'n', 't', 'x', ' ', 0x01, 0x7F, 0x80, 0xBF, 0xC3, 0xE2, 0xED, 0xF0, 0xF4, 0x9F, 0xA0};
  std::mt19937_64 rng(21);
  for (int i = 0; i < 20'000 * kScale; ++i) {
    Bytes s(rng() % 16);
    for (auto& b : s) b = kAlphabet[rng() % std::size(kAlphabet)];
    expect_agrees(s);
  }
}

TEST(JsonStringDecoderDifferential, StructuredFragments) {
  std::mt19937_64 rng(108);
  int accepted = 0;
  for (int i = 0; i < 20'000 * kScale; ++i) {
    Bytes s;
    const std::size_t fragments = rng() % 8;
    for (std::size_t k = 0; k < fragments; ++k) append_fragment(s, rng);
    expect_agrees(s);
    accepted += json_string_fuzz::run_reference(s).accepted ? 1 : 0;
  }
  // Both outcomes are well represented.
  EXPECT_GT(accepted, 2'000 * kScale);
  EXPECT_LT(accepted, 18'000 * kScale);
}

std::vector<Bytes> seeds() {
  std::vector<Bytes> out;
  for (const std::string_view s :
       {"", "plain text", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\\\"\\\\\\/\\b\\f\\n\\r\\t",
        "\\u0041\\u00e9\\u20AC", "\\ud83d\\ude00", "\\ud83d", "\\udc00", "\\ud83dx", "\xe0\x9f\x80",
        "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\"b", "\x01", "\xc3"}) {
    out.emplace_back(s.begin(), s.end());
  }
  return out;
}

// Large strings for runs with a large -max_len: long runs of each kind of content.
std::vector<Bytes> large_seeds() {
  std::vector<Bytes> out;
  std::mt19937_64 rng(4108);
  for (const std::string_view unit : {"abcdefgh", "\xe2\x82\xac", "\\ud83d\\ude00", "\\n"}) {
    Bytes s;
    while (s.size() < 300'000) append(s, unit);
    out.push_back(std::move(s));
  }
  Bytes mixed;
  while (mixed.size() < 1'000'000) append_fragment(mixed, rng);
  out.push_back(std::move(mixed));
  return out;
}

void write_seeds(const char* dir, const std::vector<Bytes>& corpus, std::string_view prefix) {
  std::filesystem::create_directories(dir);
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    std::ofstream(std::filesystem::path(dir) / (std::string(prefix) + std::to_string(i)),
                  std::ios::binary)
        .write(reinterpret_cast<const char*>(corpus[i].data()),
               static_cast<std::streamsize>(corpus[i].size()));
  }
}

void run(const Bytes& bytes) {
  JsonStringDecoderFuzzOneInput(bytes.data(), bytes.size());
}

TEST(JsonStringDecoderFuzzReplay, SeedsAndMutations) {
  const auto corpus = seeds();
  const auto large = large_seeds();
  if (const char* dir = std::getenv("VQ_WRITE_FUZZ_SEEDS")) {
    write_seeds(dir, corpus, "seed");
    write_seeds(dir, large, "large");
  }
  for (const Bytes& s : corpus) expect_agrees(s);
  for (const Bytes& s : large) expect_agrees(s);
  std::mt19937_64 rng(0x4108);
  for (int i = 0; i < 2'000 * kScale; ++i) {
    Bytes s = corpus[rng() % corpus.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
      switch (rng() % 3) {
        case 0:
          s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng()));
          break;
        case 1:
          if (at < s.size()) s.erase(s.begin() + static_cast<std::ptrdiff_t>(at));
          break;
        default:
          if (at < s.size()) s[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
          break;
      }
    }
    run(s);
    expect_agrees(s);
  }
}

}  // namespace
}  // namespace velquarix
