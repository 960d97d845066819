/*
 * Builds, keeps and uses the per-vocabulary table of plain tokens by the ASCII bytes they hold,
 * and judges whether an automaton state kills plain tokens by byte presence alone.
 * build_plain_byte_ids walks the plain trie depth first, carrying per depth the ASCII bytes on the
 * path, and sets each leaf's id in the bitset of every byte held. prepare_plain_byte_ids builds
 * under a permit and publishes into a four-slot store behind a mutex that find_plain_byte_ids
 * scans. plain_dead_bytes finds one consistent dead set, which or_plain_tokens_without turns into
 * mask bits.
 */
#include "core/structured/mask/plain_byte_ids.hpp"

#include <bit>
#include <mutex>

#include "core/gates/process_gates.hpp"
#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/vocab/json_string_decoder.hpp"

namespace velquarix {
namespace {

// One pending trie node of the build's walk: its depth is its path length, and `byte` labels the
// edge into it (unread at depth 0).
struct WalkEntry {
  std::uint32_t node = 0;
  std::uint32_t depth = 0;
  std::uint8_t byte = 0;
};

// Rounds up to whole 64-bit words: a width of 65 gives 2, a width of 0 gives 0.
std::uint64_t words_for(std::uint64_t mask_width) noexcept {
  return (mask_width + 63) / 64;
}

// A kept table serves only when the fingerprint, word count, node and leaf counts all agree and
// its bitsets have the size those imply.
bool same_vocabulary(const PlainByteIds& table, const StructuredTokenCatalogue& catalogue,
                     std::uint64_t words) noexcept {
  const ByteTrie& plain = catalogue.plain_trie;
  return table.fingerprint == plain.fingerprint() && table.words == words &&
         table.plain_nodes == plain.node_count() &&
         table.plain_leaves == plain.leaf_token_ids().size() &&
         table.bits.size() == kPlainByteCount * words;
}

// A few vocabularies at once are the most a process serves; each table is built once and then
// only read.
struct PlainByteStore {
  std::mutex mutex;
  // Filled round robin through `next`, so a fifth vocabulary replaces the oldest stored; holders
  // of a replaced shared_ptr keep using it.
  std::array<std::shared_ptr<const PlainByteIds>, 4> tables;
  std::size_t next = 0;
};

// Leaked on purpose: nothing races with its destruction at process exit.
PlainByteStore& plain_byte_store() {
  static PlainByteStore* const store = new PlainByteStore();
  return *store;
}

// Places in a UTF-8 character: 0 a boundary; then the continuation bytes still due with the
// bounds of the next one (the narrowed first bounds of E0, ED, F0 and F4 included).
struct Place {
  std::uint8_t due = 0;
  std::uint8_t low = 0;
  std::uint8_t high = 0;
};
// Index 0 is the boundary, 1 to 3 a generic continuation with that many bytes due, 4 to 7 the
// narrowed first continuations; `due - 1` of a generic place is again its own index.
constexpr std::array<Place, 8> kPlaces = {{{0, 0, 0},
                                           {1, 0x80, 0xBF},
                                           {2, 0x80, 0xBF},
                                           {3, 0x80, 0xBF},
                                           {2, 0xA0, 0xBF},
                                           {2, 0x80, 0x9F},
                                           {3, 0x90, 0xBF},
                                           {3, 0x80, 0x8F}}};

// Maps a byte to the place whose due count and bounds equal its lead entry; 0 when none matches,
// and plain_dead_bytes skips such bytes.
std::uint8_t place_after_lead(std::uint8_t b) noexcept {
  const detail::Utf8Lead lead = detail::kUtf8Leads[b];
  for (std::uint8_t p = 1; p < kPlaces.size(); ++p) {
    if (kPlaces[p].due == lead.continuations && kPlaces[p].low == lead.low &&
        kPlaces[p].high == lead.high) {
      return p;
    }
  }
  return 0;  // no lead byte
}

}  // namespace

std::optional<std::uint64_t> plain_byte_ids_estimate(const StructuredTokenCatalogue& catalogue,
                                                     std::uint64_t mask_width) noexcept {
  // Bitsets are 8 bytes a word for each of the 96 bytes: a width of 128000 gives 2000 words and
  // 1,536,000 bytes; `held` adds 16 bytes a depth.
  const auto bits = checked_mul(std::uint64_t{8} * kPlainByteCount, words_for(mask_width));
  const auto stack =
      checked_mul(std::uint64_t{sizeof(WalkEntry)}, catalogue.plain_trie.max_walk_stack() + 1);
  const auto sets = checked_mul(std::uint64_t{16}, catalogue.plain_max_bytes + 1);
  if (!bits || !stack || !sets) return std::nullopt;
  const auto partial = checked_add(*bits, *stack);
  if (!partial) return std::nullopt;
  const auto total = checked_add(*partial, *sets);
  if (!total) return std::nullopt;
  return checked_add(*total, std::uint64_t{sizeof(PlainByteIds)});
}

std::shared_ptr<const PlainByteIds> build_plain_byte_ids(const StructuredTokenCatalogue& catalogue,
                                                         std::uint64_t mask_width) noexcept {
  try {
    const ByteTrie& trie = catalogue.plain_trie;
    auto table = std::make_shared<PlainByteIds>();
    table->fingerprint = trie.fingerprint();
    table->words = words_for(mask_width);
    table->plain_nodes = trie.node_count();
    table->plain_leaves = trie.leaf_token_ids().size();
    // Byte-major layout: the bitset of byte b starts at word (b - 0x20) * words.
    if (!try_resize(table->bits, static_cast<std::size_t>(kPlainByteCount * table->words))) {
      return nullptr;
    }
    const auto edges = trie.node_edge_offsets();
    const auto leaves = trie.node_leaf_offsets();
    const auto labels = trie.edge_labels();
    const auto targets = trie.edge_targets();
    const auto ids = trie.leaf_token_ids();
    // An empty trie yields a table whose bitsets are all zero.
    if (trie.node_count() == 0) return table;
    // The ASCII bytes on the path to each depth, bit b of word b / 64.
    std::vector<std::array<std::uint64_t, 2>> held;
    std::vector<WalkEntry> stack;
    // `held` covers depths 0 to the longest plain token; a deeper entry fails the check below.
    if (!try_reserve(stack, static_cast<std::size_t>(trie.max_walk_stack() + 1)) ||
        !try_resize(held, static_cast<std::size_t>(catalogue.plain_max_bytes + 1))) {
      return nullptr;
    }
    stack.push_back({0, 0, 0});
    while (!stack.empty()) {
      const WalkEntry entry = stack.back();
      stack.pop_back();
      const std::uint64_t next = std::uint64_t{entry.node} + 1;
      // Every offset is validated before it is read; any inconsistency abandons the whole build
      // with null.
      if (next >= edges.size() || next >= leaves.size() || leaves[next] > ids.size() ||
          leaves[entry.node] > leaves[next] || edges[next] > labels.size() ||
          edges[next] > targets.size() || edges[entry.node] > edges[next] ||
          entry.depth >= held.size()) {
        return nullptr;
      }
      if (entry.depth > 0) {
        // The walk is LIFO, so `held[depth - 1]` still holds the parent's path when a child is
        // popped: only nodes of that depth write it, and none is popped between. Bytes from 0x80
        // add nothing.
        held[entry.depth] = held[entry.depth - 1];
        if (entry.byte < 0x80) held[entry.depth][entry.byte / 64] |= 1ULL << (entry.byte % 64);
      } else {
        held[0] = {0, 0};
      }
      for (std::uint32_t i = leaves[entry.node]; i < leaves[next]; ++i) {
        const std::uint32_t id = ids[i];
        // An id past the mask width fails the build rather than being dropped.
        if (id / 64 >= table->words) return nullptr;
        for (std::uint32_t w = 0; w < 2; ++w) {
          for (std::uint64_t rest = held[entry.depth][w]; rest != 0; rest &= rest - 1) {
            const std::uint32_t byte = 64 * w + static_cast<std::uint32_t>(std::countr_zero(rest));
            // A held byte under 0x20 cannot index the table, so the build fails.
            if (byte < kPlainByteFirst) return nullptr;  // no plain token holds it
            table->bits[(byte - kPlainByteFirst) * table->words + id / 64] |= 1ULL << (id % 64);
          }
        }
      }
      for (std::uint32_t e = edges[entry.node]; e < edges[next]; ++e) {
        // Labels above 255, or more pending entries than max_walk_stack allows, fail the build.
        if (labels[e] > 255 || stack.size() == stack.capacity()) return nullptr;
        stack.push_back({targets[e], entry.depth + 1, static_cast<std::uint8_t>(labels[e])});
      }
    }
    return table;
  } catch (...) {
    return nullptr;
  }
}

void prepare_plain_byte_ids(const StructuredTokenCatalogue& catalogue,
                            std::uint64_t mask_width) noexcept {
  try {
    const std::uint64_t words = words_for(mask_width);
    // The cheap look-up first: an already stored table needs no estimate, permit or build.
    if (find_plain_byte_ids(catalogue, words) != nullptr) return;
    const auto estimate = plain_byte_ids_estimate(catalogue, mask_width);
    if (!estimate || *estimate > kCatalogueByteLimit) return;
    // The permit's wait and the build hold no lock that a mask's look-up takes.
    auto permit = acquire_vocab_build_permit(*estimate);
    if (!permit) return;
    auto table = build_plain_byte_ids(catalogue, mask_width);
    if (table == nullptr) return;
    PlainByteStore& store = plain_byte_store();
    const std::lock_guard lock(store.mutex);
    // Checked again under the lock, since another thread may have stored the same vocabulary's
    // table during this build.
    for (const auto& kept : store.tables) {
      if (kept != nullptr && same_vocabulary(*kept, catalogue, words)) return;  // a racing bind
    }
    store.tables[store.next] = std::move(table);
    // Round-robin replacement of the four slots.
    store.next = (store.next + 1) % store.tables.size();
  } catch (...) {
  }
}

std::shared_ptr<const PlainByteIds> find_plain_byte_ids(const StructuredTokenCatalogue& catalogue,
                                                        std::uint64_t words) noexcept {
  try {
    PlainByteStore& store = plain_byte_store();
    const std::lock_guard lock(store.mutex);
    for (const auto& table : store.tables) {
      if (table != nullptr && same_vocabulary(*table, catalogue, words)) return table;
    }
  } catch (...) {
  }
  return nullptr;
}

std::optional<std::array<std::uint64_t, 2>> plain_dead_bytes(const ByteDfa& automaton,
                                                             std::uint32_t state,
                                                             std::uint64_t budget,
                                                             std::uint64_t& work) noexcept {
  // A kDead or out-of-range state counts as dead.
  const auto live = [&](std::uint32_t s) {
    return s != ByteDfa::kDead && s < automaton.state_count();
  };
  if (!live(state)) return std::nullopt;
  const std::uint64_t cap = std::min(budget, kPlainDeadByteWork);
  struct Pair {
    std::uint32_t state = 0;
    std::uint8_t place = 0;
  };
  // Also the breadth-first queue: `next_to_step` indexes the next pair to expand and `visit`
  // appends, each pair at most once by linear search.
  std::array<Pair, kPlainDeadBytePairs> seen{};
  std::uint32_t seen_count = 0;
  std::uint32_t next_to_step = 0;
  std::uint64_t spent = 0;
  // Visits a pair once; false when there is no room for it.
  const auto visit = [&](std::uint32_t s, std::uint8_t place) {
    for (std::uint32_t i = 0; i < seen_count; ++i) {
      if (seen[i].state == s && seen[i].place == place) return true;
    }
    if (seen_count == seen.size()) return false;
    seen[seen_count++] = {s, place};
    return true;
  };
  std::array<std::uint64_t, 2> dead{};
  bool dead_known = false;
  (void)visit(state, 0);
  // Steps `b` from `from`: the target, or kDead; a unit a step, false past the cap.
  std::uint32_t target = ByteDfa::kDead;
  const auto step = [&](std::uint32_t from, std::uint8_t b) {
    if (spent >= cap) return false;
    ++spent;
    // A step that yields no state is taken as kDead.
    target = automaton.step(from, b).value_or(ByteDfa::kDead);
    return true;
  };
  // Units spent are charged even when the judgment gives up.
  const auto fail = [&] {
    work = saturating_add(work, spent);
    return std::nullopt;
  };
  while (next_to_step < seen_count) {
    const Pair pair = seen[next_to_step++];
    const Place place = kPlaces[pair.place];
    // At a boundary every plain ASCII byte is stepped: dead ones gather in `here`, live ones queue
    // their target at the boundary.
    if (place.due == 0) {
      std::array<std::uint64_t, 2> here{};
      for (std::uint32_t b = kPlainByteFirst; b < 0x80; ++b) {
        if (!detail::kPlainAscii[b]) continue;
        if (!step(pair.state, static_cast<std::uint8_t>(b))) return fail();
        if (!live(target)) {
          here[b / 64] |= 1ULL << (b % 64);
        } else if (!visit(target, 0)) {
          return fail();
        }
      }
      // Every boundary pair must agree: if ',' dies at the start but lives after 'a', the tokens
      // "," and "a," differ in their fate, so the state is left to the walk.
      if (dead_known && here != dead) return fail();
      dead = here;
      dead_known = true;
      // Every lead byte must stay live, because the table only indexes ASCII bytes and cannot
      // express a dead non-ASCII byte.
      for (std::uint32_t b = 0x80; b < 0x100; ++b) {
        const std::uint8_t to = place_after_lead(static_cast<std::uint8_t>(b));
        if (to == 0) continue;
        if (!step(pair.state, static_cast<std::uint8_t>(b))) return fail();
        if (!live(target) || !visit(target, to)) return fail();
      }
      continue;
    }
    // The last continuation returns to the boundary; otherwise to the generic place with one fewer
    // due, so index 6 (three due) moves to index 2.
    const std::uint8_t to = place.due == 1 ? 0 : static_cast<std::uint8_t>(place.due - 1);
    for (std::uint32_t b = place.low; b <= place.high; ++b) {
      if (!step(pair.state, static_cast<std::uint8_t>(b))) return fail();
      if (!live(target) || !visit(target, to)) return fail();
    }
  }
  // A settled state is charged the same units as a failed one would be.
  work = saturating_add(work, spent);
  return dead;
}

bool or_plain_tokens_without(const PlainByteIds& table, std::span<const std::uint64_t> plain_ids,
                             const std::array<std::uint64_t, 2>& dead, std::span<std::uint64_t> out,
                             std::uint64_t& work) noexcept {
  const std::uint64_t words = table.words;
  // Any size disagreement returns false before `out` is touched.
  if (plain_ids.size() != words || out.size() != words ||
      table.bits.size() != kPlainByteCount * words) {
    return false;
  }
  std::array<std::span<const std::uint64_t>, kPlainByteCount> sets{};
  std::size_t count = 0;
  for (std::uint32_t w = 0; w < 2; ++w) {
    for (std::uint64_t rest = dead[w]; rest != 0; rest &= rest - 1) {
      const std::uint32_t byte = 64 * w + static_cast<std::uint32_t>(std::countr_zero(rest));
      // A dead byte under 0x20 has no bitset, so nothing is written.
      if (byte < kPlainByteFirst) return false;
      sets[count++] = table.of(byte);
    }
  }
  for (std::uint64_t i = 0; i < words; ++i) {
    std::uint64_t held = 0;
    for (std::size_t k = 0; k < count; ++k) held |= sets[k][i];
    // `held` is the union of the dead bytes' bitsets: with ',' and '}' dead, any plain token
    // holding either stays out of `out`.
    out[i] |= plain_ids[i] & ~held;
  }
  // Charged a unit per word per bitset read plus one for `plain_ids`: 2000 words with two dead
  // bytes cost 6000.
  work = saturating_add(work, saturating_mul(words, std::uint64_t{count + 1}));
  return true;
}

}  // namespace velquarix
