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
#define VQ_FUZZ_NO_ENTRY_POINT
#include "fuzz/compile_schema_fuzz.cpp"
#include "tests/core/frontend/json_schema/schema_replay_support.hpp"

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
    for (auto& schema : ast_test::suite_schemas(dir)) out.push_back(std::move(schema));
  }
  return out;
}

TEST(CompileSchemaFuzzReplay, SeedsAndMutations) {
  ast_test::replay_schema_corpus(seeds(), 0x32c5, kMutations, compile_schema_fuzz::one_input);
}

}  // namespace
}  // namespace velquarix
