// The fuzz entry point as a plain test: seeds (test-suite documents, generated documents and the
// reader's edge cases) and deterministic mutations of them run through the fuzzer's oracles. With
// VQ_WRITE_FUZZ_SEEDS set to a directory, the seeds are also written there, one per file, as the
// fuzzer's starting corpus.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "fuzz/parse_document_fuzz.cpp"
#include "tests/core/frontend/json_generator.hpp"
#include "tests/support/fuzz_seeds.hpp"

namespace velquarix {
namespace {

#ifdef __SANITIZE_ADDRESS__
constexpr int kMutations = 1500;
#else
constexpr int kMutations = 6000;
#endif

std::vector<std::string> seeds() {
  std::vector<std::string> out = {
      "null",
      "[]",
      "{}",
      R"({"a":1,"a":2})",
      R"("\uD83D\uDE00\u0000")",
      "-0.5E+3",
      R"({"$schema":"http://json-schema.org/draft-03/schema#","x":[1,{"$schema":"u"}]})",
      std::string(1024, '[') + std::string(1024, ']'),
      "\"" + std::string(4096, 'x') + "\\n\xC3\xA9\"",
  };
  const auto suite = ast_test::suite_documents("draft2020-12");
  for (std::size_t i = 0; i < suite.size(); i += 9) out.push_back(suite[i]);
  std::mt19937_64 rng(0xf0e1);
  for (int i = 0; i < 24; ++i) {
    ast_test::JsonGenerator gen(rng, ast_test::GenOptions{});
    out.push_back(gen.document());
  }
  return out;
}

void run(const std::string& text) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

TEST(ParseDocumentFuzzReplay, SeedsAndMutations) {
  VQ_SKIP_WITHOUT_SUITE_FIXTURE("draft2020-12");
  const auto corpus = seeds();
  if (const char* dir = std::getenv("VQ_WRITE_FUZZ_SEEDS")) {
    test_support::write_fuzz_seeds(dir, corpus, "seed-", ".json");
  }
  for (const auto& seed : corpus) run(seed);
  std::mt19937_64 rng(0xf023);
  for (int iter = 0; iter < kMutations; ++iter) {
    std::string text = corpus[rng() % corpus.size()];
    ast_test::mutate_json(text, rng);
    run(text);
  }
}

}  // namespace
}  // namespace velquarix
