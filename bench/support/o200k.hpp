#pragma once
// The o200k_base vocabulary (199,998 tokens, width 200,000, EOS 199,999) the benchmarks share,
// built once per process from the fixture's id-ordered hex token list. Not part of the engine.
//
// The fixture directory is $VQ_FIXTURES_DIR, else the one the build names.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "core/gates/process_gates.hpp"
#include "core/vocab/buffer_build.hpp"
#include "tests/support/hex_token_file.hpp"

namespace velquarix::bench_support {

// The vocabulary, or null when the fixture is absent; a failed build aborts the benchmark.
inline const std::shared_ptr<const CanonicalVocabulary>& o200k_shared_vocabulary() {
  static const std::shared_ptr<const CanonicalVocabulary> vocabulary =
      []() -> std::shared_ptr<const CanonicalVocabulary> {
    const auto f = test_support::read_fixture_tokens("o200k_base");
    if (!f) return nullptr;
    auto permit = acquire_vocab_build_permit(1'073'741'824ULL);
    if (!permit) {
      std::fprintf(stderr, "o200k_base vocabulary: permit\n");
      std::abort();
    }
    auto v = build_vocabulary_from_id_ordered(f->token_bytes, f->byte_offsets, f->present, 199'999,
                                              std::nullopt, *permit);
    if (!v) {
      std::fprintf(stderr, "o200k_base vocabulary: build failed\n");
      std::abort();
    }
    return v->canonical;
  }();
  return vocabulary;
}

inline const CanonicalVocabulary* o200k_vocabulary() { return o200k_shared_vocabulary().get(); }

}  // namespace velquarix::bench_support
