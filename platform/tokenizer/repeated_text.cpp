#include "platform/tokenizer/repeated_text.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace velquarix::tokenizer::detail {
namespace {

// 64-bit hash of a vocab text for the duplicate check. It is not keyed, so crafted texts could
// collide; the check below bounds its probing and falls back to sorting, so collisions cost time
// within O(n log n) comparisons, never correctness.
std::uint64_t key_hash(std::string_view s) noexcept {
  constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
  std::uint64_t h = s.size() * kMul;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, s.data() + i, 8);
    h = (h ^ chunk) * kMul;
    h ^= h >> 29;
  }
  std::uint64_t tail = 0;
  if (i < s.size()) std::memcpy(&tail, s.data() + i, s.size() - i);
  h = (h ^ tail) * kMul;
  h ^= h >> 32;
  return h;
}

}  // namespace

bool has_repeated_text_sorted(std::span<const VocabEntry> vocab) {
  std::vector<std::uint32_t> order(vocab.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return vocab[a].text < vocab[b].text; });
  for (std::size_t k = 1; k < order.size(); ++k) {
    if (vocab[order[k]].text == vocab[order[k - 1]].text) return true;
  }
  return false;
}

bool has_repeated_text(std::span<const VocabEntry> vocab, std::uint64_t probes_per_entry) {
  // A slot holds the high half of an entry's hash above its index, so a probe reads one word and
  // touches a text only when the hash halves agree.
  std::size_t capacity = 16;
  while (capacity < 2 * vocab.size()) capacity *= 2;
  constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  std::vector<std::uint64_t> slots(capacity, kEmpty);
  const std::size_t mask = capacity - 1;
  std::uint64_t budget = probes_per_entry * static_cast<std::uint64_t>(vocab.size());
  for (std::size_t i = 0; i < vocab.size(); ++i) {
    const std::uint64_t h = key_hash(vocab[i].text);
    const std::uint64_t tag = h & 0xFFFFFFFF00000000ull;
    for (std::size_t at = h & mask;; at = (at + 1) & mask) {
      const std::uint64_t slot = slots[at];
      if (slot == kEmpty) {
        slots[at] = tag | i;
        break;
      }
      if ((slot & 0xFFFFFFFF00000000ull) == tag &&
          vocab[static_cast<std::uint32_t>(slot)].text == vocab[i].text) {
        return true;
      }
      if (budget-- == 0) return has_repeated_text_sorted(vocab);
    }
  }
  return false;
}

}  // namespace velquarix::tokenizer::detail
