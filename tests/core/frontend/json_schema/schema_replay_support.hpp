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
// Skips, naming the missing folder, when a draft's folder of the suite is absent; with
// VQ_WRITE_FUZZ_SEEDS set to a directory the seeds are also written there as the fuzzer's
// starting corpus.
template <class Entry>
void replay_schema_corpus(const std::vector<std::string>& corpus, std::uint64_t rng_seed,
                          int mutations, Entry one_input) {
  for (const SuiteDraft& draft : kSuiteDrafts) VQ_SKIP_WITHOUT_SUITE_FIXTURE(draft.folder);
  ASSERT_GE(corpus.size(), 100u);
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
