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
#include "tests/core/frontend/json_schema/suite_schemas.hpp"
#include "tests/support/fuzz_seeds.hpp"

namespace velquarix::ast_test {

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
