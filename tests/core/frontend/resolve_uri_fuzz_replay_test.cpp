// The URI fuzz entry point as a plain test: seeds (the resolution tables' bases and references,
// pointers into the fixed document) and deterministic mutations of them run through the fuzzer's
// oracles. With VQ_WRITE_FUZZ_SEEDS set to a directory, the seeds are also written there, one per
// file, as the fuzzer's starting corpus.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#define VQ_FUZZ_NO_ENTRY_POINT
#include "fuzz/resolve_uri_fuzz.cpp"
#include "tests/support/fuzz_seeds.hpp"

namespace velquarix {
namespace {

#ifdef __SANITIZE_ADDRESS__
// Fewer mutations under AddressSanitizer, which slows each run.
constexpr int kMutations = 3000;
#else
constexpr int kMutations = 20000;
#endif

// Joins base and reference with one NUL byte between them; push_back keeps the embedded NUL inside
// the std::string.
std::string with_base(std::string_view base, std::string_view reference) {
  std::string s(base);
  s.push_back('\0');
  s.append(reference);
  return s;
}

std::vector<std::string> seeds() {
  std::vector<std::string> out = {
      with_base("file:/root/a.json", "b.json#/x"),
      with_base("file:/root/a.json", "#"),
      with_base("file:/root/a.json", ""),
      with_base("http://example.com:80/a/b/../c", "../d?q#/obj/a~1b"),
      with_base("https://EXAMPLE.com:443/", "//other:443/x/./y#%2Fz"),
      with_base("urn:example:root", "#foo"),
      with_base("urn:example:root", "other"),
      with_base("relative/base", "x"),
      with_base("http://[::1]:8080/p", "#/arr/1/k"),
      with_base("x:", "#%C3"),
      with_base("file:/s", "#/definitions/a%20b"),
      with_base("", "//example.com#/x"),
      "#/definitions/a%20b",
      "other.json",
      "//example.com",
      "file:/s#",
      "file:/s#x",
      "HTTP://Ex.COM:80/%7e/%41#%e2%82%ac",
      "/obj/a~1b",
      "/obj/m~0n",
      "/arr/01",
      "/arr/+1",
      "/arr/1/k",
      "/obj/x/y/1",
      "/obj/",
      "//",
      "/a~2",
      "/s/0",
      "#/obj/%25",
      "\xC3\xA9/\xC3\xA9#\xC3\xA9",
      "a b",
      std::string(4096, '/'),
      "http://h/" + std::string(2048, 'a') + "/../" + std::string(2048, '.'),
  };
  return out;
}

// The size is passed explicitly, so embedded NUL bytes reach the fuzz entry point.
void run(const std::string& text) {
  resolve_uri_fuzz::one_input(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

void mutate(std::string& s, std::mt19937_64& rng) {
  // sizeof minus one drops only the terminating NUL, so the literal's embedded "\0" stays one of
  // the mutation bytes.
  static constexpr char kByteText[] = "/#?:@%~.-_019aZF[]\0\xC3\xA9\xFF+!";
  static constexpr std::string_view kBytes{kByteText, sizeof kByteText - 1};
  static const std::string_view kPieces[] = {
      "../", "./",      "//",   "%2F", "%7E",   "~0",    "~1",
      "#/",  "http://", "urn:", ":80", "[::1]", "%C3%A9"};
  // Each mutation makes one to three edits.
  for (auto edits = 1 + rng() % 3; edits-- > 0;) {
    // The position ranges over [0, size], inclusive, so an insert can also append; an empty string
    // always edits at 0.
    const std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 4) {
      case 0:
        s.insert(at, 1, kBytes[rng() % kBytes.size()]);
        break;
      case 1:
        s.insert(at, kPieces[rng() % std::size(kPieces)]);
        break;
      case 2:
        // At the end there is nothing to erase; a count that runs past the end is clamped by
        // std::string::erase.
        if (at < s.size()) s.erase(at, 1 + rng() % 3);
        break;
      default:
        if (at < s.size()) s[at] = kBytes[rng() % kBytes.size()];
        break;
    }
  }
}

TEST(ResolveUriFuzzReplay, SeedsAndMutations) {
  const auto corpus = seeds();
  if (const char* dir = std::getenv("VQ_WRITE_FUZZ_SEEDS")) {
    test_support::write_fuzz_seeds(dir, corpus, "seed-", "");
  }
  for (const auto& seed : corpus) run(seed);
  // A fixed seed makes every run replay the same mutation sequence, since std::mt19937_64 output
  // is fixed by the C++ standard.
  std::mt19937_64 rng(0x0417);
  for (int iter = 0; iter < kMutations; ++iter) {
    // Each iteration mutates a fresh copy of a seed, so edits never build up across iterations.
    std::string text = corpus[rng() % corpus.size()];
    mutate(text, rng);
    run(text);
  }
}

}  // namespace
}  // namespace velquarix
