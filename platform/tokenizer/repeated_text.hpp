#pragma once
// Whether two entries of a vocab object share one text (the same JSON key twice).
//
// The fast form hashes each text into an open-addressing table of entry indices, at most half
// full, and compares texts only when the high halves of their 64-bit hashes agree. The hash is not
// keyed, so crafted texts could make it collide; probing is therefore budgeted (`probes_per_entry`
// steps per entry over the whole run), and past the budget the sorting form decides, so the work
// stays within O(n log n) text comparisons whatever the texts. Entry indices must fit in 32 bits
// (the empty slot is all ones, which no index below 2^32 - 1 can form). Memory: 16 to 32 bytes per
// entry.

#include <cstdint>
#include <span>

#include "platform/tokenizer/tokenizer_definition.hpp"

namespace velquarix::tokenizer::detail {

[[nodiscard]] bool has_repeated_text(std::span<const VocabEntry> vocab,
                                     std::uint64_t probes_per_entry = 16);

// Sorts entry indices by text and compares neighbours.
[[nodiscard]] bool has_repeated_text_sorted(std::span<const VocabEntry> vocab);

}  // namespace velquarix::tokenizer::detail
