#pragma once
// The pre-key sort shared by the vocabulary builds: tokens into bytewise order (common prefix as
// unsigned bytes, then shorter first) by an 8-byte key, with the full byte comparison only where
// keys tie. Internal to core/vocab.
//
// The key is the token's first eight bytes, zero-padded on the right, read as a big-endian
// number, so key order never contradicts byte order; two tokens tie on the key only when they
// share their first eight (padded) bytes. A least-significant-digit radix sort on the keys, one
// pass per key byte and none for a byte that all keys share, is followed by a comparison sort of
// each run of equal keys, which needs the bytes only where two tied tokens are both longer than
// eight bytes (see tied_less). The result is the bytewise order of the tokens,
// with equal byte strings next to each other in unspecified relative order.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "core/vocab/prepared.hpp"

namespace velquarix::detail {

template <class Payload>
struct KeyedEntry {
  std::uint64_t key;
  Payload payload;       // names the token for the caller's text-of function
  std::uint32_t length;  // the token's length, saturated at 2^32 - 1
};

// Two tokens with equal keys agree on their first min(length, 8) bytes, and the shorter one's
// padding zeros match the longer one's bytes. So when either is at most eight bytes long, the
// shorter one is a prefix of the other and the lengths alone decide; only two longer tokens need
// their bytes from the ninth on compared.
template <class Payload, class TextOf>
[[nodiscard]] bool tied_less(const KeyedEntry<Payload>& a, const KeyedEntry<Payload>& b,
                             TextOf& text_of) {
  if (a.length <= 8 || b.length <= 8) return a.length < b.length;
  return token_bytes_less(text_of(a.payload).substr(8), text_of(b.payload).substr(8));
}

// Whether two entries hold equal bytes.
template <class Payload, class TextOf>
[[nodiscard]] bool same_token(const KeyedEntry<Payload>& a, const KeyedEntry<Payload>& b,
                              TextOf& text_of) {
  if (a.key != b.key || a.length != b.length) return false;
  return a.length <= 8 || text_of(a.payload).substr(8) == text_of(b.payload).substr(8);
}

template <class Payload>
[[nodiscard]] KeyedEntry<Payload> keyed_entry(std::uint64_t key, Payload payload,
                                              std::size_t length) noexcept {
  return {key, payload, static_cast<std::uint32_t>(std::min<std::size_t>(length, 0xFFFFFFFFu))};
}

// The key of the `len` bytes at `p`, of which `readable` (at least `len`) may be read: where eight
// bytes are readable, one unaligned load replaces the byte loop and bytes past the token are
// masked off.
[[nodiscard]] inline std::uint64_t pre_key(const std::uint8_t* p, std::size_t len,
                                           std::size_t readable) noexcept {
  if (readable >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    word = __builtin_bswap64(word);  // little-endian hosts: the first byte becomes the top one
    return len >= 8 ? word : word & ~(~std::uint64_t{0} >> (8 * len));
  }
  std::uint64_t key = 0;
  for (std::size_t i = 0; i < std::min<std::size_t>(len, 8); ++i) {
    key |= std::uint64_t{p[i]} << (56 - 8 * i);
  }
  return key;
}

// Sorts `entries` as described above; `text_of(payload)` gives a token's bytes as text.
// `scratch` must have the entries' capacity; it is left unspecified.
template <class Payload, class TextOf>
void pre_key_sort(std::vector<KeyedEntry<Payload>>& entries,
                  std::vector<KeyedEntry<Payload>>& scratch, TextOf& text_of) {
  const std::size_t n = entries.size();
  if (n < 2) return;
  std::size_t counts[8][256] = {};
  for (const auto& e : entries) {
    for (int digit = 0; digit < 8; ++digit) ++counts[digit][(e.key >> (8 * digit)) & 0xFF];
  }
  scratch.resize(n);
  for (int digit = 0; digit < 8; ++digit) {
    const int shift = 8 * digit;
    std::size_t* count = counts[digit];
    if (count[(entries[0].key >> shift) & 0xFF] == n) continue;  // one value: nothing moves
    std::size_t next = 0;
    for (int v = 0; v < 256; ++v) next += std::exchange(count[v], next);
    for (const auto& e : entries) scratch[count[(e.key >> shift) & 0xFF]++] = e;
    entries.swap(scratch);
  }
  for (std::size_t begin = 0; begin < n;) {
    std::size_t end = begin + 1;
    while (end < n && entries[end].key == entries[begin].key) ++end;
    if (end - begin > 1) {
      std::sort(entries.begin() + static_cast<std::ptrdiff_t>(begin),
                entries.begin() + static_cast<std::ptrdiff_t>(end),
                [&](const KeyedEntry<Payload>& a, const KeyedEntry<Payload>& b) {
                  return tied_less(a, b, text_of);
                });
    }
    begin = end;
  }
}

}  // namespace velquarix::detail
