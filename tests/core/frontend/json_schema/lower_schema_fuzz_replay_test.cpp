// The lowering fuzz entry point as a plain test: every schema of the JSON Schema test suite (all
// five drafts), the golden schemas and deterministic mutations of them run through the fuzzer's
// oracles. With VQ_WRITE_FUZZ_SEEDS set to a directory, the seeds are also written there, one per
// file, as the fuzzer's starting corpus.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/frontend/json_schema/lowering_helpers.hpp"
#define VQ_FUZZ_NO_ENTRY_POINT
#include "fuzz/lower_schema_fuzz.cpp"
#include "tests/core/frontend/json_schema/schema_replay_support.hpp"

namespace velquarix {
namespace {

#ifdef __SANITIZE_ADDRESS__
constexpr int kMutations = 1500;
#else
constexpr int kMutations = 8000;
#endif

std::vector<std::string> seeds() {
  std::vector<std::string> out = {
      "{}",
      "true",
      "false",
      R"({"unevaluatedItems":false,"unevaluatedProperties":{"not":{"if":{"const":1}}}})",
      R"({"if":{"type":"string"},"then":{"const":"a"},"else":{"enum":[1,1.0,"b",null]}})",
      R"({"anyOf":[{"type":["string","null","string"]}],"oneOf":[true,{"type":"integer","const":2.0}]})",
      R"({"$recursiveRef":"#","$recursiveAnchor":true,"allOf":[{"not":{"enum":[3,1e400]}}]})",
      R"({"$schema":"http://json-schema.org/draft-06/schema#","if":true,"then":false,"$ref":"#"})",
      R"({"properties":{"a":{"$schema":"urn:x"}},"anyOf":5})",
      R"({"type":["string","integer"],"pattern":"^(?=.*[0-9])(?!x)[a-z0-9]+$","maxLength":9,"format":"date-time","minDigits":2,"exclusiveMaximum":9223372036854775808,"multipleOf":2.50})",
      R"({"type":"number","minDigitsFraction":1,"maxDigitsExponent":3,"minimum":0.000000000000000000000000000000000000000005e40,"exclusiveMinimum":0.5})",
      R"({"type":"string","pattern":"(a)\\1|\\bword","minLength":0e1001,"format":"ipv6"})",
      // References: a cycle through "#", mutual definitions reached from outside the cycle, a
      // fan-out of one target under several spellings and unevaluated scopes, bad fragments.
      R"({"anyOf":[{"type":"null"},{"$ref":"#"}],"properties":{"definitions":{"$ref":"#"}}})",
      R"({"$ref":"#/$defs/C","$defs":{"A":{"anyOf":[{"type":"null"},{"$ref":"#/$defs/B"}]},"B":{"not":{"$ref":"#/$defs/A"}},"C":{"allOf":[{"$ref":"#/$defs/A"},{"$ref":"#a"}]},"D":{"$anchor":"a","$ref":"#/$defs/C"}}})",
      R"({"allOf":[{"$ref":"#/$defs/f"},{"$ref":"#/%24defs/f"},{"$ref":"#/$defs/%66"},{"unevaluatedItems":false,"$ref":"#/$defs/f"}],"$defs":{"f":{"anyOf":[{"$ref":"#/$defs/g"},{"$ref":"#/$defs/g"},{"type":"date"}]},"g":{"oneOf":[{"$ref":"#/definitions/h"},true]}},"definitions":{"h":{"const":{"$ref":"#%zz"}}}})",
      R"({"$schema":"http://json-schema.org/draft-07/schema#","$ref":"#/definitions/a~1b","type":"string","definitions":{"a/b":{"$ref":"#"},"x":{"$ref":"#%FF"}},"":{"x":{"$ref":"#//x"}}})",
      R"({"type":"array","prefixItems":[{"type":"object","required":["a"]}],"contains":true,"maxContains":2})",
      R"({"dependencies":{"a":["b"],"c":{"patternProperties":{"^x":{}}}},"dependentRequired":{"d":["e"]}})",
      R"({"properties":{"a/b":{"items":false}},"additionalProperties":{"minProperties":1},"propertyNames":true})",
  };
  for (const char* dir : {"draft4", "draft6", "draft7", "draft2019-09", "draft2020-12"}) {
    for (auto& schema : ast_test::suite_schemas(dir)) out.push_back(std::move(schema));
  }
  return out;
}

TEST(LowerSchemaFuzzReplay, SeedsAndMutations) {
  ast_test::replay_schema_corpus(seeds(), 0x28f1, kMutations, lower_schema_fuzz::one_input);
}

}  // namespace
}  // namespace velquarix
