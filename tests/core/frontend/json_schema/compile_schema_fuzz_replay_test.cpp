// The schema entry's fuzz target as a plain test: every schema of the JSON Schema test suite (all
// five drafts, resource documents included), routing cases and deterministic mutations of them
// run through the fuzzer's oracles. With VQ_WRITE_FUZZ_SEEDS set to a directory, the seeds are
// also written there, one per file, as the fuzzer's starting corpus.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/frontend/json_schema/lowering_helpers.hpp"
#include "tests/support/fuzz_seeds.hpp"
#define VQ_FUZZ_NO_ENTRY_POINT
#include "fuzz/compile_schema_fuzz.cpp"
#include "tests/core/frontend/json_generator.hpp"

namespace velquarix {
namespace {

#ifdef __SANITIZE_ADDRESS__
constexpr int kMutations = 1500;
#else
constexpr int kMutations = 6000;
#endif

std::vector<std::string> seeds() {
  std::vector<std::string> out = {
      "",
      " ",
      "{} x",
      R"({"$ref":5})",
      R"({"$ref":""})",
      R"({"const":{"$id":"x"}})",
      R"({"$schema":"urn:unknown","$id":"http://x/"})",
      R"({"$id":"http://x/","properties":{"next":{"$ref":"#"}}})",
      R"({"$defs":{"a":{"$anchor":"a"}},"$dynamicRef":"#a"})",
      R"({"examples":[{"$ref":"#/a"}],"enum":[[{"$dynamicAnchor":"d"}]]})",
      R"({"$ref":"http://fuzz.example/other.json#n"})",
      R"({"$ref":"http://fuzz.example/third.json","$dynamicAnchor":"t"})",
      R"({"$id":"http://x/r","$dynamicAnchor":"t","items":{"$dynamicRef":"#t"}})",
      R"({"$id":"http://x/r","$defs":{"b":{"$anchor":"b"},"a":{"$anchor":"a"}},"$ref":"#b"})",
      R"({"$schema":"http://json-schema.org/draft-07/schema#","$id":"http://x/d",)"
      R"("dependencies":{"a":{"$ref":"#/definitions/s"}},"definitions":{"s":{"required":["b"]}}})",
      R"({"$schema":"http://fuzz.example/other.json","$id":"http://x/m"})",
  };
  // Two large resource documents (about 15 KB): many references lowered behind slots, side by
  // side and as a chain, so that large inputs start from shapes the resource path must keep
  // linear.
  for (const bool chain : {false, true}) {
    std::string defs;
    std::string properties;
    for (int i = 0; i < 250; ++i) {
      const std::string name = "d" + std::to_string(i);
      if (i > 0) defs += ',';
      defs += "\"" + name + "\":{\"type\":\"integer\",\"minimum\":" + std::to_string(i);
      if (chain && i + 1 < 250)
        defs += ",\"not\":{\"$ref\":\"#/$defs/d" + std::to_string(i + 1) + "\"}";
      defs += '}';
      if (!chain) {
        if (i > 0) properties += ',';
        properties += "\"p" + std::to_string(i) + "\":{\"$ref\":\"#/$defs/" + name + "\"}";
      }
    }
    if (chain) properties = R"("p":{"$ref":"#/$defs/d0"})";
    out.push_back(R"({"$id":"http://x/wide","type":"object","$defs":{)" + defs +
                  R"(},"properties":{)" + properties + "}}");
  }
  for (const char* dir : {"draft4", "draft6", "draft7", "draft2019-09", "draft2020-12"}) {
    for (const std::string& file : ast_test::suite_documents(dir)) {
      auto doc = parse_document(file, kUnlimitedAstBudget, kUnlimitedAstBudget);
      if (!doc) continue;
      for (const AstNode group : doc->root.root().elements()) {
        const auto schema = find_member(group.members(), "schema");
        if (!schema) continue;
        std::string text;
        if (write_canonical_json(*schema, text)) out.push_back(std::move(text));
      }
    }
  }
  return out;
}

void run(const std::string& text) {
  compile_schema_fuzz::one_input(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

TEST(CompileSchemaFuzzReplay, SeedsAndMutations) {
  const auto corpus = seeds();
  if (corpus.size() < 100) {
    GTEST_SKIP() << "the JSON Schema test suite is missing under " << ast_test::fixtures_dir()
                 << "; set VQ_FIXTURES_DIR";
  }
  if (const char* dir = std::getenv("VQ_WRITE_FUZZ_SEEDS")) {
    test_support::write_fuzz_seeds(dir, corpus, "seed-", ".json");
  }
  for (const auto& seed : corpus) run(seed);
  std::mt19937_64 rng(0x32c5);
  for (int iter = 0; iter < kMutations; ++iter) {
    std::string text = corpus[rng() % corpus.size()];
    ast_test::mutate_json(text, rng);
    run(text);
  }
}

}  // namespace
}  // namespace velquarix
