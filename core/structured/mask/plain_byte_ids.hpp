#pragma once
// Plain tokens by the ASCII bytes they hold, and the automaton states whose live plain tokens are
// exactly those holding none of a few such bytes.
//
// The table (PlainByteIds): for each byte 0x20 to 0x7F, the ids of the catalogue's plain tokens
// that hold it at least once (the quote and the backslash, which no plain token holds, stay
// empty). One table per vocabulary, made when a structured schema is bound
// (prepare_plain_byte_ids), under a vocabulary-build permit of its size and within the
// catalogue's byte limit, and kept in a small process-wide store; a mask only looks it up
// (find_plain_byte_ids) and, when it is absent, walks the plain trie as before.
//
// The judgment (plain_dead_bytes). Plain tokens are whole characters of well-formed UTF-8 from
// 0x20 up, without the quote and the backslash. Starting from (state, boundary), every pair
// (automaton state, place in a UTF-8 character) that plain bytes reach without dying is visited
// and each plain byte of its place stepped. The state is settled when one set D of ASCII bytes is
// exactly the set of dead plain bytes at every boundary pair, and no other byte dies anywhere.
// Then a plain token is live exactly when it holds no byte of D: until its first byte of D, each
// step stays among the visited pairs, all live; that byte dies, wherever it comes. Anything else
// (a byte dead at one pair and live at another, a dead lead or continuation byte, too many pairs,
// work beyond the budget) leaves the state to the trie walk.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/automaton/byte_dfa.hpp"
#include "core/index/slice.hpp"

namespace velquarix {

inline constexpr std::uint32_t kPlainByteFirst = 0x20;
inline constexpr std::uint32_t kPlainByteCount = 0x60;  // 0x20 to 0x7F
// The pairs and the byte steps one judgment may visit.
inline constexpr std::uint32_t kPlainDeadBytePairs = 256;
inline constexpr std::uint64_t kPlainDeadByteWork = 65'536;

struct PlainByteIds {
  Digest32 fingerprint{};   // the plain trie's (the vocabulary's)
  std::uint64_t words = 0;  // per bitset
  std::uint64_t plain_nodes = 0;
  std::uint64_t plain_leaves = 0;
  std::vector<std::uint64_t> bits;  // kPlainByteCount bitsets of `words` words, 0x20's first

  [[nodiscard]] std::span<const std::uint64_t> of(std::uint32_t byte) const noexcept {
    return std::span<const std::uint64_t>(bits).subspan((byte - kPlainByteFirst) * words, words);
  }
};

// The transient bytes the table of `catalogue` needs (its bitsets and the walk's stack); nothing
// when it overflows.
[[nodiscard]] std::optional<std::uint64_t> plain_byte_ids_estimate(
    const StructuredTokenCatalogue& catalogue, std::uint64_t mask_width) noexcept;

// Builds the table without a permit or the store (the tests' and prepare_plain_byte_ids' road);
// null when an id lies past `mask_width`, the trie is broken or memory is refused.
[[nodiscard]] std::shared_ptr<const PlainByteIds> build_plain_byte_ids(
    const StructuredTokenCatalogue& catalogue, std::uint64_t mask_width) noexcept;

// Makes the table of `catalogue` once per vocabulary, under a vocabulary-build permit of its
// estimate (refused past kCatalogueByteLimit), and keeps it in the process-wide store. Never
// fails outward: without a table the masks walk the trie.
void prepare_plain_byte_ids(const StructuredTokenCatalogue& catalogue,
                            std::uint64_t mask_width) noexcept;

// The kept table of `catalogue` with `words` words a bitset, or null.
[[nodiscard]] std::shared_ptr<const PlainByteIds> find_plain_byte_ids(
    const StructuredTokenCatalogue& catalogue, std::uint64_t words) noexcept;

// The ASCII bytes (bit b of word b / 64) whose presence alone kills a plain token from `state`
// (see above), or nothing when the state is not settled so. Adds a unit per byte stepped, and
// stops (nothing) before passing min(budget, kPlainDeadByteWork).
[[nodiscard]] std::optional<std::array<std::uint64_t, 2>> plain_dead_bytes(
    const ByteDfa& automaton, std::uint32_t state, std::uint64_t budget,
    std::uint64_t& work) noexcept;

// ORs into `out` the plain tokens holding no byte of `dead`: plain_ids without the table's
// bitsets of those bytes. Adds a unit per word read. False (nothing written) when the sizes
// disagree.
[[nodiscard]] bool or_plain_tokens_without(const PlainByteIds& table,
                                           std::span<const std::uint64_t> plain_ids,
                                           const std::array<std::uint64_t, 2>& dead,
                                           std::span<std::uint64_t> out,
                                           std::uint64_t& work) noexcept;

}  // namespace velquarix
