// The tokenizer-intake fuzz entry point as a plain test: small definitions of both decoder modes
// and a few thousand deterministic mutations of them (byte edits and JSON fragments spliced in)
// run through the same oracles as the fuzzer. With VQ_WRITE_FUZZ_SEEDS set to a directory, the
// seeds are also written there, one definition per file, as the fuzzer's starting corpus.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

// Several fuzz targets' entry points are replayed in this test binary; this one gets its own name.
#define LLVMFuzzerTestOneInput TokenizerJsonFuzzOneInput
#include "fuzz/tokenizer_json_fuzz.cpp"
#undef LLVMFuzzerTestOneInput

namespace velquarix {
namespace {

struct Seed {
  std::string_view name;
  std::string_view text;
};

// Both decoder modes, the refused shapes' neighbours, and the members the reader looks into.
constexpr Seed kSeeds[] = {
    {"byte_level",
     R"({"added_tokens":[{"id":3,"content":"<|endoftext|>","special":true},{"id":4,"content":"hi","special":false}],)"
     R"("normalizer":null,"pre_tokenizer":{"type":"ByteLevel","add_prefix_space":false},)"
     R"("decoder":{"type":"ByteLevel","add_prefix_space":true},)"
     R"("model":{"type":"BPE","vocab":{"!":0,"\u0120h":1,"\u010a":2,"<|endoftext|>":3,"\u00ff\u0100":5},"merges":["\u0120 h"]}})"},
    {"byte_fallback",
     R"({"added_tokens":[{"id":0,"content":"<unk>","special":true},{"id":1,"content":"<s>","special":true},)"
     R"({"id":6,"content":"<|user|>","special":false}],)"
     R"("normalizer":{"type":"Sequence","normalizers":[{"type":"Prepend","prepend":"\u2581"},)"
     R"({"type":"Replace","pattern":{"String":" "},"content":"\u2581"}]},)"
     R"("decoder":{"type":"Sequence","decoders":[{"type":"Replace","pattern":{"String":"\u2581"},"content":" "},)"
     R"({"type":"ByteFallback"},{"type":"Fuse"},{"type":"Strip","content":" ","start":1,"stop":0}]},)"
     R"("model":{"type":"BPE","byte_fallback":true,"vocab":{"<unk>":0,"<s>":1,"<0x0A>":2,"<0x20>":3,"\u2581":4,"\u2581a":5},)"
     R"("merges":[["\u2581","a"]]}})"},
    {"regex_everywhere",
     R"({"normalizer":{"type":"Replace","pattern":{"Regex":" {2,}"},"content":" "},)"
     R"("pre_tokenizer":{"type":"Sequence","pretokenizers":[{"type":"Split","pattern":{"Regex":"[0-9][0-9][0-9]"},"behavior":"Isolated","invert":false}]},)"
     R"("decoder":{"type":"Sequence","decoders":[{"type":"Replace","pattern":{"Regex":"_"},"content":" "},{"type":"ByteFallback"}]},)"
     R"("model":{"type":"BPE","vocab":{"a_b":0,"<0xff>":1,"<0x+7>":2},"merges":[]}})"},
    {"unigram",
     R"({"decoder":{"type":"Metaspace","replacement":"\u2581"},"model":{"unk_id":0,"vocab":[["<unk>",0.0],["\u2581x",-1.5]]}})"},
    {"wordpiece",
     R"({"decoder":{"type":"WordPiece","prefix":"##"},"model":{"unk_token":"[UNK]","continuing_subword_prefix":"##","vocab":{"[UNK]":0,"##a":1}}})"},
    {"shared_bytes",
     R"({"added_tokens":[{"id":7,"content":" ","special":false}],"decoder":{"type":"Sequence","decoders":[{"type":"ByteFallback"}]},)"
     R"("model":{"type":"BPE","vocab":{"<0x20>":5," ":6,"x":7},"merges":[]}})"},
    {"largest_width",
     R"({"decoder":{"type":"ByteLevel"},"model":{"type":"WordLevel","vocab":{"a":2097151,"b":1}}})"},
    {"id_past_width",
     R"({"decoder":{"type":"ByteLevel"},"model":{"type":"WordLevel","vocab":{"a":4294967295}}})"},
};

// JSON fragments that steer mutations towards shapes the reader distinguishes.
constexpr std::string_view kFragments[] = {
    "null",
    "true",
    "[]",
    "{}",
    "-1",
    "1.5",
    "4294967296",
    "0",
    "\"\"",
    "\"Regex\"",
    "\"String\"",
    "\"ByteFallback\"",
    "\"ByteLevel\"",
    "\"Sequence\"",
    "\"Replace\"",
    "\"special\"",
    "\"(\"",
    "\\udc00",
    "\\u2581",
    "\\u0120",
    "\"<0xZZ>\"",
    "\"<0x0a>\"",
    ",",
    ":",
    "[[[[",
    "\xFF",
};

using Bytes = std::vector<std::uint8_t>;

// Two large seeds (about 600 KB each) so that the fuzzer starts from inputs near its 1 MiB length
// as well: a byte-level vocab of random tokens, and a byte-fallback one whose pre-tokenizer holds
// many patterns (within the reader's compile budget: no Unicode properties, which it charges
// 100 microseconds each). Run once each here, not mutated (that would make the test slow).
std::vector<std::pair<std::string, std::string>> large_seeds() {
  std::mt19937_64 rng(0x1a26e);
  std::string byte_level =
      R"({"decoder":{"type":"ByteLevel"},"model":{"type":"BPE","merges":[],"vocab":{)";
  for (std::uint32_t id = 0; id < 30'000; ++id) {
    if (id > 0) byte_level += ',';
    byte_level += '"';
    for (std::size_t k = 0; k < 1 + rng() % 8; ++k) {
      // Characters of the byte-level alphabet: a to z, or U+0100..U+0143.
      const auto c = static_cast<std::uint32_t>(rng() % 158);
      if (c < 90) {
        byte_level += static_cast<char>('a' + c % 26);
      } else {
        const std::uint32_t cp = 0x100 + (c - 90);
        byte_level += static_cast<char>(0xC0 | (cp >> 6));
        byte_level += static_cast<char>(0x80 | (cp & 0x3F));
      }
    }
    const std::string number = std::to_string(id);
    byte_level.append("_").append(number).append("\":").append(number);
  }
  byte_level += "}}}";

  std::string patterns = R"({"decoder":{"type":"Sequence","decoders":[{"type":"ByteFallback"}]},)"
                         R"("model":{"type":"BPE","merges":[],"vocab":{"<0x0A>":0,"▁a":1}},)"
                         R"("pre_tokenizer":{"type":"Sequence","pretokenizers":[)";
  for (std::uint32_t i = 0; i < 10'000; ++i) {
    if (i > 0) patterns += ',';
    patterns.append(R"({"type":"Split","pattern":{"Regex":"(?:[a-)")
        .append(1, static_cast<char>('a' + i % 26))
        .append(R"(]|\\d{1,3})+"},"behavior":"Isolated"})");
  }
  patterns += "]}}";
  return {{"large_byte_level", byte_level}, {"large_patterns", patterns}};
}

void mutate(Bytes& bytes, std::mt19937_64& rng) {
  for (int m = 1 + static_cast<int>(rng() % 3); m > 0 && !bytes.empty(); --m) {
    const std::size_t at = rng() % bytes.size();
    switch (rng() % 5) {
      case 0:
        bytes[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      case 2:
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                     static_cast<std::uint8_t>(rng()));
        break;
      default: {
        // Replace a short run with a fragment.
        const std::string_view f = kFragments[rng() % std::size(kFragments)];
        const std::size_t len = std::min<std::size_t>(rng() % 6, bytes.size() - at);
        bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    bytes.begin() + static_cast<std::ptrdiff_t>(at + len));
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), f.begin(), f.end());
      }
    }
  }
}

void run(const Bytes& bytes) {
  TokenizerJsonFuzzOneInput(bytes.data(), bytes.size());
}

TEST(TokenizerJsonFuzzReplay, SeedsAndMutations) {
  if (const char* dir = std::getenv("VQ_WRITE_FUZZ_SEEDS")) {
    std::filesystem::create_directories(dir);
    for (const auto& seed : kSeeds) {
      std::ofstream(std::filesystem::path(dir) / (std::string(seed.name) + ".json"),
                    std::ios::binary)
          .write(seed.text.data(), static_cast<std::streamsize>(seed.text.size()));
    }
  }
  const auto large = large_seeds();
  if (const char* dir = std::getenv("VQ_WRITE_FUZZ_SEEDS")) {
    for (const auto& [name, text] : large) {
      std::ofstream(std::filesystem::path(dir) / (name + ".json"), std::ios::binary)
          .write(text.data(), static_cast<std::streamsize>(text.size()));
    }
  }
  for (const auto& [name, text] : large) {
    SCOPED_TRACE(name);
    const Bytes bytes(text.begin(), text.end());
    EXPECT_TRUE(vocabulary_from_tokenizer_json(bytes, 3).has_value());
    run(bytes);
  }

  std::vector<Bytes> corpus;
  for (const auto& seed : kSeeds) {
    SCOPED_TRACE(seed.name);
    corpus.emplace_back(seed.text.begin(), seed.text.end());
    // Each seed is a well-formed definition: the reader takes it.
    EXPECT_TRUE(tokenizer::read_tokenizer_definition(seed.text).has_value());
    run(corpus.back());
  }
  // Both modes reach the token map.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(vocabulary_from_tokenizer_json(corpus[i], 3).has_value()) << kSeeds[i].name;
  }

  std::mt19937_64 rng(0x7020);
#ifdef __SANITIZE_ADDRESS__
  constexpr int kIterations = 3'000;
#else
  constexpr int kIterations = 10'000;
#endif
  for (int iter = 0; iter < kIterations; ++iter) {
    Bytes bytes = corpus[rng() % corpus.size()];
    mutate(bytes, rng);
    run(bytes);
  }
}

}  // namespace
}  // namespace velquarix
