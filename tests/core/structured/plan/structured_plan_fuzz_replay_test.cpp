// The fuzz entry point as a plain test: the envelopes of a few lowered schemas (recursion through
// every combinator, dynamic anchors, numbers and strings) and deterministic mutations of them run
// through the same oracles as the fuzzer. With VQ_WRITE_FUZZ_SEEDS set to a directory, the seeds
// are also written there, one envelope per file, as the fuzzer's starting corpus.

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string_view>
#include <vector>

#define VQ_FUZZ_NO_ENTRY_POINT
#include "core/frontend/json_schema/compile_schema.hpp"
#include "fuzz/structured_plan_fuzz.cpp"
#include "tests/core/wire/raw_payload.hpp"
#include "tests/support/fuzz_seeds.hpp"

namespace velquarix {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kSchemas[] = {
    R"({"type":"number","minimum":1,"multipleOf":0.5})",
    R"({"type":"string","maxLength":3,"pattern":"^a+$"})",
    R"({"anyOf":[{"type":"string"},{"type":"integer"},{"$ref":"#"}]})",
    R"({"oneOf":[{"type":"integer"},{"$ref":"#"}]})",
    R"({"allOf":[{"anyOf":[{"$ref":"#"},{"type":"string"}]},{"$ref":"#"}]})",
    R"({"$defs":{"a":{"anyOf":[{"$ref":"#/$defs/b"},{"type":"null"}]},)"
    R"("b":{"allOf":[{"$ref":"#/$defs/a"},{"anyOf":[{"$ref":"#/$defs/a"},{"type":"boolean"}]}]}},)"
    R"("$ref":"#/$defs/b"})",
    R"({"not":{"anyOf":[{"$ref":"#"},{"type":"number"}]}})",
    R"({"$id":"http://x.test/root","$dynamicAnchor":"node",)"
    R"("anyOf":[{"type":"null"},{"$dynamicRef":"#node"}]})",
    R"({"allOf":[{"type":"string","pattern":"^a+$"},{"not":{"const":"aa"}}]})",
    R"({"anyOf":[{"type":"string","maxLength":2},{"type":"number","maximum":3}]})",
};

std::vector<Bytes> seeds() {
  std::vector<Bytes> out;
  for (const std::string_view schema : kSchemas) {
    auto lowered = compile_schema(schema, LoweringOptions{});
    EXPECT_TRUE(lowered.has_value()) << schema;
    if (lowered) out.push_back(encode_wire(*lowered->ir));
  }
  return out;
}

TEST(StructuredPlanFuzzReplay, SeedsAndMutations) {
  const auto corpus = seeds();
  ASSERT_EQ(corpus.size(), std::size(kSchemas));
  if (const char* dir = std::getenv("VQ_WRITE_FUZZ_SEEDS")) {
    test_support::write_fuzz_seeds(dir, corpus, "seed", ".vqir");
  }
  for (const Bytes& seed : corpus) structured_plan_fuzz::one_input(seed.data(), seed.size());
#ifdef __SANITIZE_ADDRESS__
  constexpr int kMutations = 300;
#else
  constexpr int kMutations = 3000;
#endif
  std::mt19937_64 rng(0x5eed4141);
  for (int i = 0; i < kMutations; ++i) {
    const Bytes& bytes = corpus[rng() % corpus.size()];
    // Payload edits only: the entry reseals the payload, so the mutation reaches validation and,
    // when it passes, the plan build.
    Bytes payload(bytes.begin() + kWireHeaderBytes, bytes.end() - kWireChecksumBytes);
    wire_test::mutate(payload, rng, 2, wire_test::Shorten::EraseByte);
    structured_plan_fuzz::one_input(payload.data(), payload.size());
  }
}

}  // namespace
}  // namespace velquarix
