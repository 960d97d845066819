// libFuzzer target for tokenizer-definition intake and the token-map build: untrusted
// tokenizer.json text -> token map -> vocabulary.
//
// The EOS id is taken from the input's length (0 to 3), so that the small ids the seeds use are
// sometimes the EOS id and the skipping of EOS tokens is exercised too.
//
// Oracles besides the sanitizers: a failure is one of the intake's six errors; a map has non-empty
// keys and non-empty id lists without repeats or the EOS id; a built vocabulary gives every id of
// the map back as its key's bytes, and a failed build is one of the build's own errors.
//
// Build and run: fuzz/README.md. The entry point is a plain function, so the vocabulary unit tests
// also run it over the seeds and their mutations.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/vocab/canonical.hpp"
#include "core/vocab/processor.hpp"
#include "core/vocab/vocabulary.hpp"

namespace {

using velquarix::ErrorCode;
using velquarix::Stage;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

bool is_intake_error(const velquarix::TokenizerIntakeError& e) {
  for (int f = 0; f <= static_cast<int>(velquarix::TokenizerIntakeFailure::ByteFallback); ++f) {
    if (velquarix::tokenizer_intake_error(static_cast<velquarix::TokenizerIntakeFailure>(f)) == e) {
      return true;
    }
  }
  return false;
}

void check_map(const velquarix::TokenMap& map) {
  for (const auto& [bytes, ids] : map.tokens) {
    require(!bytes.empty());
    require(!ids.empty());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      require(ids[i] != map.eos_token_id);
      require(std::find(ids.begin() + static_cast<std::ptrdiff_t>(i) + 1, ids.end(), ids[i]) ==
              ids.end());
    }
  }
}

void check_build(const velquarix::TokenMap& map) {
  auto vocab = velquarix::build_vocabulary_from_token_map(map, std::nullopt);
  if (!vocab) {
    const auto& e = vocab.error();
    require(e.code == ErrorCode::InternalLimitExceeded || e.code == ErrorCode::MalformedTokenizer);
    require(e.stage == Stage::L4Bind || e.stage == Stage::ArtifactValidate);
    return;
  }
  const velquarix::CanonicalVocabulary& v = *vocab->canonical;
  require(v.record_count() == map.tokens.size());
  for (const auto& [bytes, ids] : map.tokens) {
    for (const std::uint32_t id : ids) {
      const auto got = velquarix::lookup_token_bytes(v, id);
      require(got.has_value() && velquarix::as_text(*got) == bytes);
    }
  }
  require(!velquarix::lookup_token_bytes(v, map.eos_token_id).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto eos = static_cast<std::uint32_t>(size % 4);
  auto map = velquarix::vocabulary_from_tokenizer_json(std::span(data, size), eos);
  if (!map) {
    require(is_intake_error(map.error()));
    return 0;
  }
  require(map->eos_token_id == eos);
  check_map(*map);
  check_build(*map);
  return 0;
}
