#pragma once
// How a bound artifact serves mask rows, and the record of where an artifact came from. Both are
// one-byte enumerations whose values are part of the artifact key and the public mode names.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/primitives/blake3_digest.hpp"

namespace velquarix {

enum class BindMode : std::uint8_t {
  Naive = 0,           // "naive": every token walked per query
  TrieDelta = 1,       // "internal": a delta index over the byte trie
  Lazy = 2,            // "byte_trie_lazy": rows computed on first request
  Packed = 3,          // "byte_trie": every row computed at bind time
  ClassTrieDelta = 4,  // "internal": a delta index over a byte-class trie
};

// The public name of a mode; every value above 3 prints as "internal".
[[nodiscard]] constexpr std::string_view bind_mode_name(BindMode mode) noexcept {
  switch (mode) {
    case BindMode::Naive:
      return "naive";
    case BindMode::Lazy:
      return "byte_trie_lazy";
    case BindMode::Packed:
      return "byte_trie";
    case BindMode::TrieDelta:
    case BindMode::ClassTrieDelta:
      break;
  }
  return "internal";
}

enum class ProvenanceKind : std::uint8_t {
  ReferenceBuild = 0,
  IrProfile = 1,
  CachedArtifact = 2,
};

// Where an artifact came from; its checks belong to the artifact's assembly.
struct ArtifactProvenance {
  std::optional<Digest32> source_input_hash;
  std::optional<Digest32> ir_hash;
  bool cache_valid = false;
  ProvenanceKind kind = ProvenanceKind::ReferenceBuild;
  friend bool operator==(const ArtifactProvenance&, const ArtifactProvenance&) = default;
};

}  // namespace velquarix
