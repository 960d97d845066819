// The resource-graph fuzz entry point as a plain test: seeds (the graph tests' documents, alone
// and joined into multi-document inputs) and deterministic mutations of them run through the
// fuzzer's oracles. With VQ_WRITE_FUZZ_SEEDS set to a directory, the seeds are also written there,
// one per file, as the fuzzer's starting corpus.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#define VQ_FUZZ_NO_ENTRY_POINT
#include "fuzz/resource_graph_fuzz.cpp"
#include "tests/support/fuzz_seeds.hpp"

namespace velquarix {
namespace {

#ifdef __SANITIZE_ADDRESS__
// Under AddressSanitizer each input runs far slower, so the replay makes fewer mutations there;
// every seed still runs once either way.
constexpr int kMutations = 1500;
#else
constexpr int kMutations = 12000;
#endif

// Puts one NUL byte between each pair of documents and none at the ends, so one input carries
// several documents: {"a", "b"} gives "a\0b", a single document comes back unchanged and an empty
// list gives an empty string.
std::string joined(std::initializer_list<std::string_view> documents) {
  std::string out;
  bool first = true;
  for (const std::string_view d : documents) {
    if (!first) out.push_back('\0');
    first = false;
    out.append(d);
  }
  return out;
}

std::vector<std::string> seeds() {
  std::vector<std::string> out = {
      "{}",
      "true",
      R"({"properties": {"a/b": {"items": {}}, "m~n": true}, "allOf": [{}, 3, {"not": false}],
          "dependencies": {"x": ["y"], "z": {"if": {}}}, "$defs": {"d": {"contentSchema": {}}}})",
      R"({"$id": "http://x/a", "$defs": {"b": {"$id": "b", "$defs": {"c": {"$id": "c"}}}}})",
      R"({"$schema":"http://json-schema.org/draft-04/schema#", "id": "http://x/r.json",
          "definitions": {"a": {"id": "#foo"}, "b": {"id": "b.json"}, "c": {"id": "#1c"}},
          "allOf": [{"$ref": "#foo"}, {"$ref": "b.json"}]})",
      R"({"$schema":"http://json-schema.org/draft-07/schema#", "$id": "http://x/d.json",
          "dependencies": {"a": {"$ref": "#/definitions/b"}}, "definitions": {"b": {}}})",
      R"({"$anchor": "top", "$defs": {"a": {"$dynamicAnchor": "dyn"}},
          "allOf": [{"$ref": ""}, {"$ref": "#"}, {"$ref": "#/$defs/a"}, {"$ref": "#top"},
                    {"$dynamicRef": "#dyn"}]})",
      R"({"allOf": [{"$ref": "#/x-extra/a"}], "x-extra": {"a": {"properties": {"b": {"$ref": "#/x-extra/c"}}}, "c": {}}})",
      R"({"$ref": "#/n", "n": 1})",
      R"({"$ref": "//h#/x"})",
      R"({"properties": {"a": {}}, "properties": {"a": {"not": {}}, "b": {}}})",
      R"({"$ref": "#/a~2"})",
      R"({"$dynamicAnchor": "n", "$ref": "#", "$dynamicRef": "#n"})",
      joined({R"({"$ref": "http://f.test/1.json#/$defs/a"})",
              R"({"$id": "http://y/c.json", "$defs": {"a": {"$ref": "http://f.test/2.json#i"}}})",
              R"({"$anchor": "i", "$defs": {"q": {"$id": "q.json", "$ref": "1.json"}}})"}),
      // Reported once as a timeout while the machine stalled; it runs in a millisecond.
      joined({R"({"$ref": "htp://f.t%820n"})", "{}"}),
      joined({R"({"$ref": "http://f.test/1.json"})", R"({"$id": "http://f.test/2.json"})", "{}"}),
  };
  // Three hundred nested "not" wrappers around an empty object, closed by 300 braces, nest objects
  // 301 deep.
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += R"({"not":)";
  deep += "{}";
  deep += std::string(300, '}');
  out.push_back(deep);
  std::string wide = R"({"$defs":{)";
  // Five hundred definitions, d0 to d499, each refer to the one seven further on, wrapping at 500:
  // d493 points to (493 + 7) % 500 = d0. Since 7 and 500 share no factor, the references form a
  // single cycle through all 500.
  for (int i = 0; i < 500; ++i) {
    if (i > 0) wide += ',';
    wide += "\"d" + std::to_string(i) + R"(":{"$ref":"#/$defs/d)" + std::to_string((i + 7) % 500) +
            "\"}";
  }
  wide += "}}";
  out.push_back(wide);
  return out;
}

void run(const std::string& text) {
  // The size is passed explicitly, so NUL separators and NUL bytes inserted by mutation reach the
  // fuzzer instead of ending the input.
  resource_graph_fuzz::one_input(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

void mutate(std::string& s, std::mt19937_64& rng) {
  // The explicit trailing \0 is one of the candidate bytes; subtracting one from sizeof drops only
  // the implicit terminator, leaving 16 bytes.
  static constexpr char kByteText[] = "{}[]\":,#/~01aZ$\0";
  static constexpr std::string_view kBytes{kByteText, sizeof kByteText - 1};
  static const std::string_view kPieces[] = {
      R"("$ref":"#/$defs/a",)",
      R"("$id":"x.json",)",
      R"("$anchor":"a",)",
      R"("$dynamicRef":"#a",)",
      R"("$defs":{"a":{}},)",
      R"("id":"#b",)",
      R"("$schema":"http://json-schema.org/draft-04/schema#",)",
      R"("properties":{"p":{}},)",
      R"("allOf":[{},{}],)",
      R"("dependencies":{"d":{}},)",
      "http://f.test/1.json"};
  // One to three edits per call. Each edit picks a position from 0 to the current size inclusive,
  // so insertions can land after the last character.
  for (auto edits = 1 + rng() % 3; edits-- > 0;) {
    const std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 4) {
      case 0:
        s.insert(at, 1, kBytes[rng() % kBytes.size()]);
        break;
      case 1: {
        // Right after an opening brace the pieces keep the document valid JSON.
        const std::size_t brace = s.find('{', at);
        // With no brace at or after the position, the piece goes in at the position itself.
        s.insert(brace == std::string::npos ? at : brace + 1, kPieces[rng() % std::size(kPieces)]);
        break;
      }
      case 2:
        // Erases one to three characters. erase stops at the end of the string, and a position
        // equal to the size erases nothing.
        if (at < s.size()) s.erase(at, 1 + rng() % 3);
        break;
      default:
        if (at < s.size()) s[at] = kBytes[rng() % kBytes.size()];
        break;
    }
  }
}

TEST(ResourceGraphFuzzReplay, SeedsAndMutations) {
  const auto corpus = seeds();
  // When the variable is unset, getenv returns null and nothing is written; the seeds are written
  // before any of them runs.
  if (const char* dir = std::getenv("VQ_WRITE_FUZZ_SEEDS")) {
    test_support::write_fuzz_seeds(dir, corpus, "seed-", "");
  }
  for (const auto& seed : corpus) run(seed);
  // The fixed seed makes the choice of seeds and every edit the same on each run, so a failure
  // reproduces. Each iteration starts from an untouched copy of a seed, so edits never pile up
  // across iterations.
  std::mt19937_64 rng(0x0427);
  for (int iter = 0; iter < kMutations; ++iter) {
    std::string text = corpus[rng() % corpus.size()];
    mutate(text, rng);
    run(text);
  }
}

}  // namespace
}  // namespace velquarix
