// The session fuzz entry point as a plain test: inputs for every corpus schema and every built
// schema kind, under the default and the shrunk limits, and deterministic mutations of them, run
// through the same oracles as the fuzzer. With VQ_WRITE_FUZZ_SEEDS set to a directory, the seeds
// are also written there, one input per file, as the fuzzer's starting corpus.

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#define VQ_FUZZ_NO_ENTRY_POINT
#include "fuzz/structured_session_fuzz.cpp"
#include "tests/support/fuzz_seeds.hpp"

namespace velquarix {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Tokens as the fuzz input spells them: a short token is its length − 1 and alphabet indices.
void put_token(Bytes& out, std::string_view text) {
  out.push_back(static_cast<std::uint8_t>(text.size() - 1));
  for (const char c : text) {
    out.push_back(static_cast<std::uint8_t>(structured_session_fuzz::kAlphabet.find(c)));
  }
}

Bytes input(std::vector<std::uint8_t> head, std::uint8_t limit_flags, bool structural,
            std::uint8_t token_walk_seed) {
  const std::vector<std::string_view> tokens = {
      "1", "-", "2.",  "5e", "+",    " ", "\n", "0", "12",    "\"a", "b\"", "[",
      "]", ",", "tru", "e",  "null", "{", "}",  ":", "\"a\"", ".",   "999"};
  Bytes out = std::move(head);
  out.insert(out.begin() + 1, {limit_flags, static_cast<std::uint8_t>(structural)});
  out.push_back(static_cast<std::uint8_t>(tokens.size() - 1));
  for (const auto t : tokens) put_token(out, t);
  std::mt19937 rng(token_walk_seed);
  for (int k = 0; k < 24; ++k) out.push_back(static_cast<std::uint8_t>(rng() | 0x80));
  for (int k = 0; k < 8; ++k) out.push_back(static_cast<std::uint8_t>(rng()));
  return out;
}

std::vector<Bytes> seeds() {
  std::vector<Bytes> out;
  const auto corpus_size = static_cast<std::uint8_t>(std::size(test_support::kStructuredCorpus));
  for (std::uint8_t i = 0; i < corpus_size; ++i) {
    out.push_back(input({i}, 0, true, i));
    out.push_back(input({i}, 0x0F, false, i));
  }
  // Schemas with side validators: negation, obligation frames, propertyNames, dependentSchemas.
  const auto side = static_cast<std::uint8_t>(
      std::size(structured_session_fuzz::kSideValidatorSchemas));
  for (std::uint8_t i = 0; i < side; ++i) {
    out.push_back(input({static_cast<std::uint8_t>(0x80 + i)}, 0, true, i));
    out.push_back(input({static_cast<std::uint8_t>(0x80 + i)}, 0x0F, true, 100 + i));
  }
  // Built schemas: numbers with every bound and multipleOf, enums, patterns, observed arrays.
  out.push_back(input({0xA0, 0x10, 0x1F, 1, 3, 0, 5, 0}, 0, true, 1));
  out.push_back(input({0xA0, 0x00, 0x13, 2, 4, 1}, 0x31, false, 2));
  out.push_back(input({0xA1, 0x01, 3, 1, 4, 7, 9}, 0, false, 3));
  out.push_back(input({0xA2, 0x02, 1}, 0x06, false, 4));
  // Unevaluated keywords and dynamic references, under both limit sets.
  for (std::uint8_t i = 0; i < std::size(structured_session_fuzz::kUnevaluatedSchemas); ++i) {
    out.push_back(input({0xA0, static_cast<std::uint8_t>(0xD0 + i)}, 0, true, i));
    out.push_back(input({0xA0, static_cast<std::uint8_t>(0xD0 + i)}, 0x2F, true, i + 7));
  }
  // Observed arrays: uniqueItems over enum items, everything at once, nested unique arrays.
  out.push_back(input({0xA3, 0xE0, 0x05}, 0, true, 5));
  out.push_back(input({0xA3, 0xE0, 0xFD, 2, 1, 3}, 0, true, 6));
  out.push_back(input({0xA3, 0xE0, 0x0F}, 0x20, false, 7));
  out.push_back(input({0xA3, 0xE0, 0x7A, 1, 2}, 0x02, true, 8));
  // A long number token: 0xF1 marks a repeated alphabet byte, length 1,100.
  Bytes long_number{0, 0x01, 0, 2, 0xF1, 0x04, 0x4B, 1, 0x00, 0, 0x05};
  for (int k = 0; k < 12; ++k) long_number.push_back(0x80 | static_cast<std::uint8_t>(k));
  out.push_back(long_number);
  // Former faults, found by the fuzzer. A 64 KiB token whose chain the walk stack followed,
  // growing by one frame at a time (quadratic copying: a timeout).
  out.push_back({0x04, 0x00, 0x00, 0x11, 0x02, 0x1a, 0x1b, 0x1c, 0x00, 0x0d, 0x03, 0x1e, 0x1c,
                 0x1f, 0x1f, 0x00, 0x13, 0x00, 0x14, 0x00, 0x0b, 0x00, 0x01, 0x16, 0x00, 0x01,
                 0xff, 0xff, 0xff, 0xff, 0xff, 0x17, 0x02, 0x12, 0x18, 0x12, 0x00, 0x0c, 0x02,
                 0x09, 0x3b, 0x1e, 0x1c, 0x1f, 0x1f, 0x00, 0x13, 0x00, 0x14, 0x00, 0x0b, 0x00,
                 0x01, 0x16, 0x00, 0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0x17, 0x02, 0x12, 0x18,
                 0x12, 0x00, 0x0c, 0x02, 0x09, 0x3b, 0x09, 0xfa, 0xae, 0xb7, 0xc5, 0x81, 0xe8,
                 0xd7, 0xc8, 0xb2, 0x89, 0xba, 0xfc, 0xe7, 0xff, 0xff});
  // A token stopped by the session budget (uniqueItems of negated items, 8,192 bytes) kept the
  // capacity it grew charged, so the next mask refused what a twin session allowed.
  out.push_back({0x87, 0xa3, 0xa3, 0xa3, 0xa3, 0xa3, 0xa3, 0xa3, 0xa3, 0xa3, 0xa3, 0xa3, 0x02,
                 0x01, 0x12, 0x18, 0x01, 0x20, 0x12, 0x00, 0x15, 0x00, 0x16, 0x00, 0x11, 0x02,
                 0x1a, 0x1b, 0x2a, 0x00, 0x0d, 0x35, 0x00, 0x1c, 0x1f, 0x29, 0x00, 0x13, 0x00,
                 0x14, 0x00, 0x17, 0x02, 0x12, 0x18, 0x12, 0x00, 0x0c, 0x02, 0x09, 0x09, 0x11,
                 0x02, 0x16, 0x1a, 0x00, 0x1b, 0x1c, 0x3d, 0x00, 0x01, 0x05, 0x0d, 0x00, 0x0b,
                 0xc3, 0xa8, 0x70, 0x32, 0x5b, 0xff, 0xff, 0xff, 0x0f});
  return out;
}

TEST(StructuredSessionFuzzReplay, SeedsAndMutations) {
  const auto corpus = seeds();
  if (const char* dir = std::getenv("VQ_WRITE_FUZZ_SEEDS")) {
    test_support::write_fuzz_seeds(dir, corpus, "seed", ".bin");
  }
  for (const Bytes& seed : corpus) structured_session_fuzz::one_input(seed.data(), seed.size());
#ifdef __SANITIZE_ADDRESS__
  constexpr int kMutations = 300;
#else
  constexpr int kMutations = 3000;
#endif
  std::mt19937_64 rng(0x5e55104e);
  for (int i = 0; i < kMutations; ++i) {
    Bytes bytes = corpus[rng() % corpus.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !bytes.empty(); ++e) {
      const std::size_t at = rng() % bytes.size();
      switch (rng() % 3) {
        case 0:
          bytes[at] = static_cast<std::uint8_t>(rng());
          break;
        case 1:
          bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at));
          break;
        default:
          bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                       static_cast<std::uint8_t>(rng()));
      }
    }
    structured_session_fuzz::one_input(bytes.data(), bytes.size());
  }
}

}  // namespace
}  // namespace velquarix
