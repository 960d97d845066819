#pragma once
// Shared by the replay tests of the schema fuzz targets: the suite's schemas as seeds, and one
// replay of a corpus plus deterministic mutations of it through a fuzz entry point.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/frontend/json_schema/lowering_helpers.hpp"
#include "tests/core/frontend/json_generator.hpp"
#include "tests/support/fuzz_seeds.hpp"

namespace velquarix::ast_test {

// The "schema" of every test group of the suite's documents under tests/<dir>, as compact text.
inline std::vector<std::string> suite_schemas(std::string_view dir) {
  std::vector<std::string> out;
  for (const std::string& file : suite_documents(dir)) {
    auto doc = parse_document(file, kUnlimitedAstBudget, kUnlimitedAstBudget);
    if (!doc) continue;
    for (const AstNode group : doc->root.root().elements()) {
      const auto schema = find_member(group.members(), "schema");
      if (!schema) continue;
      std::string text;
      if (write_canonical_json(*schema, text)) out.push_back(std::move(text));
    }
  }
  return out;
}

// Runs every seed, then `mutations` mutated seeds drawn with `rng_seed`, through `one_input`.
// Skips when the suite is absent (fewer than 100 seeds); with VQ_WRITE_FUZZ_SEEDS set to a
// directory the seeds are also written there as the fuzzer's starting corpus.
template <class Entry>
void replay_schema_corpus(const std::vector<std::string>& corpus, std::uint64_t rng_seed,
                          int mutations, Entry one_input) {
  if (corpus.size() < 100) {
    GTEST_SKIP() << "the JSON Schema test suite is missing under " << fixtures_dir()
                 << "; set VQ_FIXTURES_DIR";
  }
  if (const char* dir = std::getenv("VQ_WRITE_FUZZ_SEEDS")) {
    test_support::write_fuzz_seeds(dir, corpus, "seed-", ".json");
  }
  const auto run = [&](const std::string& text) {
    one_input(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  for (const auto& seed : corpus) run(seed);
  std::mt19937_64 rng(rng_seed);
  for (int iter = 0; iter < mutations; ++iter) {
    std::string text = corpus[rng() % corpus.size()];
    mutate_json(text, rng);
    run(text);
  }
}

}  // namespace velquarix::ast_test
