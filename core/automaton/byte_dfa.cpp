// ByteDfa construction and probes.
//
// In: the raw tables of a builder (from_graph, or the regex materialisation). Out: the frozen
// record with class member lists, live-class sets and completion counts. Entry points:
// ByteDfa::from_tables, and ByteDfa::from_built_rows for a builder whose rows need no check.
// Cost: O(states + edges) for the checks and the derived tables.

#include "core/automaton/byte_dfa.hpp"

#include <algorithm>
#include <limits>
#include <new>
#include <type_traits>

#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/primitives/utf8.hpp"

namespace velquarix {

EngineError materialization_limit_error() {
  return EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L3,
                           "reference DFA state count exceeds the materialization limit")
      .with_limit(LimitKind::StateCount, kMaxDfaStates + 1, kMaxDfaStates);
}

namespace {

std::unexpected<EngineError> limit_failure() {
  return std::unexpected(materialization_limit_error());
}

// Rows must be well formed before anything reads them: offsets start at 0, never decrease, and
// end at the edge count; every class id is below `class_count`.
bool rows_well_formed(std::span<const std::uint32_t> row_offsets, std::size_t edge_count,
                      std::size_t state_count) {
  if (row_offsets.size() != state_count + 1) return false;
  if (row_offsets[0] != 0 || row_offsets[state_count] != edge_count) return false;
  for (std::size_t s = 0; s < state_count; ++s) {
    if (row_offsets[s] > row_offsets[s + 1]) return false;
  }
  return true;
}

}  // namespace

namespace {

// Marks of the completion-count search. A state is blocked when it can reach a cycle or the dead
// state: it is never finished by the reverse topological visit that defines the counts, so it keeps
// the saturated count.
enum CountMark : std::uint8_t {
  kUnvisited = 0,
  kOnPath,   // on the search path
  kFinite,   // finished with an exact (possibly saturated) count
  kBlocked,  // finished, blocked
};

struct CountFrame {
  std::uint32_t state;
  std::uint32_t next_edge;
  std::uint64_t total;
};

// The counts of well-formed rows whose every target is below the state count and every class
// below `class_sizes.size()`, into `counts` (one entry per state).
//
// One depth-first search in post-order instead of a reverse topological sort: a state is finished
// after all its successors, with the row's sum over its targets' counts, in row order (the
// saturating sum does not depend on the order anyway). A state is blocked as soon as it meets an
// edge to a state still on the search path (a cycle), to a blocked state, or to the dead state,
// which the topological visit never finishes either; it is finished at once, its other targets
// left to later roots. Blocked states keep 2^64 - 1, the dead state 0.
//
// Roots are taken from the last state down: every state above the current root is finished, so
// a target not yet visited lies below it and a later root reaches it. Builders number states
// roughly in the order they discover them, so most targets are finished when their sources are
// scanned and the search rarely descends. Every state is pushed once at most, so the explicit
// stack never holds more than the state count.
bool fill_completion_counts(std::span<const std::uint32_t> row_offsets,
                            std::span<const ByteDfaEdge> edges,
                            std::span<const std::uint8_t> accepting,
                            std::span<const std::uint16_t> class_sizes,
                            std::span<std::uint64_t> counts) {
  constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();
  const std::size_t n = accepting.size();
  std::vector<std::uint8_t> mark;
  std::vector<CountFrame> stack;
  if (!try_resize(mark, n) || !try_reserve(stack, n)) return false;
  mark[0] = kBlocked;
  counts[0] = 0;
  const ByteDfaEdge* const edge_base = edges.data();
  const auto add_edge = [&](std::uint64_t total, const ByteDfaEdge& e, std::uint64_t count) {
    return saturating_add(
        total, saturating_mul(static_cast<std::uint64_t>(class_sizes[e.class_id]), count));
  };
  for (std::size_t root = n - 1; root > 0; --root) {
    if (mark[root] != kUnvisited) continue;
    // The state being scanned lives in locals; its ancestors wait on the stack.
    auto s = static_cast<std::uint32_t>(root);
    const ByteDfaEdge* e = edge_base + row_offsets[s];
    const ByteDfaEdge* end = edge_base + row_offsets[s + 1];
    std::uint64_t total = accepting[s] != 0 ? 1 : 0;
    mark[s] = kOnPath;
    for (;;) {
      bool blocked = false;
      for (; e != end; ++e) {
        const std::uint8_t m = mark[e->target];
        if (m == kFinite) {
          total = add_edge(total, *e, counts[e->target]);
        } else {
          blocked = m != kUnvisited;
          break;
        }
      }
      if (e != end && !blocked) {
        // Descend into the edge's target; the edge is accounted for when it is finished.
        stack.push_back({s, static_cast<std::uint32_t>(e - edge_base), total});  // reserved
        s = e->target;
        e = edge_base + row_offsets[s];
        end = edge_base + row_offsets[s + 1];
        total = accepting[s] != 0 ? 1 : 0;
        mark[s] = kOnPath;
        continue;
      }
      // Finish the state, and every ancestor it blocks.
      counts[s] = blocked ? kSaturated : total;
      mark[s] = blocked ? kBlocked : kFinite;
      bool resumed = false;
      while (!stack.empty()) {
        const CountFrame frame = stack.back();
        stack.pop_back();
        const std::uint64_t count = counts[s];
        s = frame.state;
        if (blocked) {
          counts[s] = kSaturated;
          mark[s] = kBlocked;
          continue;
        }
        // Back to the parent, past the edge just finished.
        e = edge_base + frame.next_edge;
        end = edge_base + row_offsets[s + 1];
        total = add_edge(frame.total, *e, count);
        ++e;
        resumed = true;
        break;
      }
      if (!resumed) break;
    }
  }
  return true;
}

// Checks the rows of states 1.. (strictly ascending classes below `class_count`, targets in
// 1..n-1), appends each state's live set to `live` (reserved for every state) and normalises the
// accepting flags to 0 or 1. With at most 64 classes every live set fits its first word.
//
// The checks are gathered and judged once rather than branched on per edge: a class below the
// least its row allows wraps its difference around into the top bit (class ids are 16-bit); rows
// ascend, so a class beyond the count shows in the last one of its row; and the largest target
// less one (0 wraps around to the largest of all) must stay below n - 1.
template <bool kOneWord>
[[gnu::noinline]] bool check_rows_and_live_sets(ByteDfaTables& tables, std::uint32_t class_count,
                                                std::vector<ByteSet>& live) {
  const std::size_t n = tables.accepting.size();
  const ByteDfaEdge* const edge_base = tables.edges.data();
  std::uint32_t wrapped = 0;
  std::uint32_t largest_target = 0;  // the largest target less one
  std::uint32_t largest_least = 0;   // the largest class met plus one
  for (std::size_t s = 1; s < n; ++s) {
    ByteSet set;
    std::uint64_t word = 0;
    std::uint32_t least = 0;  // the least class the next edge may name
    const ByteDfaEdge* const end = edge_base + tables.row_offsets[s + 1];
    for (const ByteDfaEdge* e = edge_base + tables.row_offsets[s]; e != end; ++e) {
      const std::uint32_t c = e->class_id;
      wrapped |= c - least;
      least = c + 1;
      largest_target = std::max(largest_target, e->target - 1u);
      if constexpr (kOneWord) {
        word |= std::uint64_t{1} << (c & 63);
      } else {
        set.words[(c >> 6) & 3] |= std::uint64_t{1} << (c & 63);
      }
    }
    largest_least = std::max(largest_least, least);
    if constexpr (kOneWord) set.words[0] = word;
    live.push_back(set);  // within the reservation
    tables.accepting[s] = tables.accepting[s] != 0 ? 1 : 0;
  }
  return (wrapped >> 31) == 0 && largest_least <= class_count &&
         (tables.edges.empty() || largest_target < n - 1);
}

}  // namespace

Result<std::vector<std::uint64_t>> compute_completion_counts(
    std::span<const std::uint32_t> row_offsets, std::span<const ByteDfaEdge> edges,
    std::span<const std::uint8_t> accepting, std::span<const std::uint16_t> class_sizes) {
  const std::size_t n = accepting.size();
  if (n == 0 || n > std::numeric_limits<std::uint32_t>::max()) return limit_failure();
  if (edges.size() > std::numeric_limits<std::uint32_t>::max()) return limit_failure();
  if (!rows_well_formed(row_offsets, edges.size(), n)) return limit_failure();
  for (const ByteDfaEdge& e : edges) {
    if (e.target >= n || e.class_id >= class_sizes.size()) return limit_failure();
  }
  std::vector<std::uint64_t> counts;
  if (!try_resize(counts, n)) return limit_failure();
  if (!fill_completion_counts(row_offsets, edges, accepting, class_sizes, counts)) {
    return limit_failure();
  }
  return counts;
}


Result<ByteDfa> ByteDfa::from_tables(ByteDfaTables tables) {
  return assemble(std::move(tables), nullptr);
}

Result<ByteDfa> ByteDfa::from_built_rows(ByteDfaTables tables, std::vector<ByteSet> live_classes) {
  return assemble(std::move(tables), &live_classes);
}

std::uint64_t ByteDfa::heap_bytes() const noexcept {
  using U = std::uint64_t;
  const auto bytes = [](const auto& v) -> U {
    return saturating_mul<U>(v.capacity(), sizeof(typename std::decay_t<decltype(v)>::value_type));
  };
  U total = bytes(row_offsets_);
  total = saturating_add(total, bytes(edges_));
  total = saturating_add(total, bytes(accepting_));
  total = saturating_add(total, bytes(completion_counts_));
  return saturating_add(total, bytes(live_classes_));
}

std::uint64_t byte_dfa_retained_bytes(const ByteDfa& dfa) noexcept {
  return saturating_add<std::uint64_t>(sizeof(ByteDfa), dfa.heap_bytes());
}

Result<ByteDfa> ByteDfa::assemble(ByteDfaTables tables, std::vector<ByteSet>* built_live) {
  ByteDfa dfa;

  // Classes: each new class id must be the next one, met at its smallest byte.
  std::uint32_t class_count = 0;
  std::array<std::uint16_t, 256> class_sizes{};
  bool intervals = true;  // every class a run of consecutive bytes
#pragma GCC unroll 8
  for (std::uint32_t b = 0; b < 256; ++b) {
    const std::uint16_t c = tables.class_map[b];
    if (c > class_count) return limit_failure();
    if (c == class_count) ++class_count;
    intervals &= c + 1u >= class_count;  // c is the newest class
    class_sizes[c] += 1;
  }
  dfa.class_count_ = class_count;
  dfa.class_map_ = tables.class_map;
  dfa.class_offsets_[0] = 0;
  for (std::uint32_t c = 0; c < class_count; ++c) {
    dfa.class_offsets_[c + 1] = static_cast<std::uint16_t>(dfa.class_offsets_[c] + class_sizes[c]);
  }
  if (intervals) {
    // Classes ascending by smallest byte and each one a run: the members in class order are
    // the bytes in order.
    for (std::uint32_t b = 0; b < 256; ++b) dfa.class_bytes_[b] = static_cast<std::uint8_t>(b);
  } else {
    std::array<std::uint16_t, 256> cursor;  // the next free slot of each class
    for (std::uint32_t c = 0; c < class_count; ++c) cursor[c] = dfa.class_offsets_[c];
#pragma GCC unroll 8
    for (std::uint32_t b = 0; b < 256; ++b) {
      dfa.class_bytes_[cursor[tables.class_map[b]]++] = static_cast<std::uint8_t>(b);
    }
  }

  // Sizes and caps.
  const std::size_t n = tables.accepting.size();
  if (n == 0 || n > kMaxDfaStates + 1) return limit_failure();
  const auto cells = checked_mul<std::uint64_t>(n, class_count);
  if (!cells || *cells > kMaxDfaCells) return limit_failure();
  if (tables.start >= n) return limit_failure();
  if (!rows_well_formed(tables.row_offsets, tables.edges.size(), n)) return limit_failure();
  if (tables.accepting[0] != 0 || tables.row_offsets[1] != 0) return limit_failure();

  // Rows: strictly ascending classes, targets in 1..n-1; the live sets follow from them. Each set
  // is written once, whole, rather than zeroed first and filled bit by bit.
  const auto check_rows = [&](std::vector<ByteSet>& live) {
    live.clear();
    if (!try_reserve(live, n)) return false;
    live.emplace_back();
    return class_count <= 64 ? check_rows_and_live_sets<true>(tables, class_count, live)
                             : check_rows_and_live_sets<false>(tables, class_count, live);
  };
  if (built_live == nullptr) {
    if (!check_rows(dfa.live_classes_)) return limit_failure();
  } else {
#ifndef NDEBUG
    // Builds with assertions hold the builder to what it promised.
    std::vector<ByteSet> checked;
    const bool accepting_flags =
        std::ranges::all_of(tables.accepting, [](std::uint8_t f) { return f <= 1; });
    if (!accepting_flags || !check_rows(checked) || checked != *built_live) {
      return limit_failure();
    }
#endif
    if (built_live->size() != n) return limit_failure();
    dfa.live_classes_ = std::move(*built_live);
  }

  if (!try_resize(dfa.completion_counts_, n)) return limit_failure();
  if (!fill_completion_counts(tables.row_offsets, tables.edges, tables.accepting,
                              std::span(class_sizes.data(), class_count), dfa.completion_counts_)) {
    return limit_failure();
  }
  dfa.start_ = tables.start;
  dfa.row_offsets_ = std::move(tables.row_offsets);
  dfa.edges_ = std::move(tables.edges);
  dfa.accepting_ = std::move(tables.accepting);
  return dfa;
}

bool ByteDfa::any_live_byte_in_range(ByteRange& range, std::uint32_t state) const noexcept {
  const ByteSet& live = live_classes(state);
  while (!range.exhausted && range.next <= range.last) {
    const std::uint8_t b = range.next;
    if (b == range.last) {
      range.exhausted = true;
    } else {
      range.next = static_cast<std::uint8_t>(b + 1);
    }
    if (b == 0x09 || b == 0x0A || b == 0x0D || b == 0x20) continue;
    if (live.contains(class_map_[b])) return true;
  }
  range.exhausted = true;
  return false;
}

namespace {

struct FrontierEntry {
  std::uint32_t state;
  bool low_tight;
  bool high_tight;
  friend bool operator==(const FrontierEntry&, const FrontierEntry&) = default;
};

// A frontier of at most 64 entries on the stack; `push` refuses once it is full.
struct InlineFrontier {
  std::array<FrontierEntry, 64> items;
  std::size_t size = 0;
  void clear() noexcept { size = 0; }
  [[nodiscard]] bool push(const FrontierEntry& e) noexcept {
    if (size == items.size()) return false;
    items[size++] = e;
    return true;
  }
  [[nodiscard]] const FrontierEntry* begin() const noexcept { return items.data(); }
  [[nodiscard]] const FrontierEntry* end() const noexcept { return items.data() + size; }
};

// A frontier on the heap: grows as needed (a refused growth throws std::bad_alloc).
struct HeapFrontier {
  std::vector<FrontierEntry> items;
  void clear() noexcept { items.clear(); }
  [[nodiscard]] bool push(const FrontierEntry& e) {
    items.push_back(e);
    return true;
  }
  [[nodiscard]] auto begin() const noexcept { return items.begin(); }
  [[nodiscard]] auto end() const noexcept { return items.end(); }
};

}  // namespace

std::uint8_t ByteDfa::any_code_point_live(std::uint32_t state, std::uint32_t lo,
                                          std::uint32_t hi) const noexcept {
  if (hi < lo || hi > 0x10FFFF) return 0;
  if (state == kDead || state >= accepting_.size()) return 0;
  const auto is_surrogate = [](std::uint32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; };
  if (is_surrogate(lo) || is_surrogate(hi)) return 2;
  std::array<std::uint8_t, 4> lo_bytes{};
  std::array<std::uint8_t, 4> hi_bytes{};
  const std::size_t len = encode_utf8(lo, lo_bytes.data());
  if (encode_utf8(hi, hi_bytes.data()) != len) return 2;
  // The range's ends first: one of them live answers at once, as the frontiers below would.
  for (const auto* bytes : {&lo_bytes, &hi_bytes}) {
    std::uint32_t at = state;
    for (std::size_t j = 0; j < len && at != kDead; ++j) at = step_or_dead(at, (*bytes)[j]);
    if (at != kDead) return 1;
  }

  // Entries are distinct (state, tight-low, tight-high) triples, so a frontier never holds more
  // than 4 * state_count of them; duplicates are found by a linear search. The frontiers live on
  // the stack while they fit (string frames ask this per byte and must not allocate); a larger
  // one reruns the walk on the heap. 3: an inline frontier was full.
  const auto walk = [&](auto& first, auto& second) -> std::uint8_t {
    auto* frontier = &first;
    auto* next = &second;
    frontier->clear();
    if (!frontier->push({state, true, true})) return 3;
    for (std::size_t j = 0; j < len; ++j) {
      next->clear();
      for (const FrontierEntry& entry : *frontier) {
        const std::uint32_t lowest = entry.low_tight ? lo_bytes[j] : 0x80;
        const std::uint32_t highest = entry.high_tight ? hi_bytes[j] : 0xBF;
        for (std::uint32_t b = lowest; b <= highest; ++b) {
          const std::uint32_t target = step_or_dead(entry.state, static_cast<std::uint8_t>(b));
          if (target == kDead) continue;
          // A live state after the last byte settles the answer: the rest of the frontier
          // cannot change it.
          if (j + 1 == len) return 1;
          const FrontierEntry candidate{target, entry.low_tight && b == lo_bytes[j],
                                        entry.high_tight && b == hi_bytes[j]};
          if (std::find(next->begin(), next->end(), candidate) == next->end() &&
              !next->push(candidate)) {
            return 3;
          }
        }
      }
      if (next->begin() == next->end()) return 0;
      std::swap(frontier, next);
    }
    return 1;
  };
  {
    InlineFrontier first;
    InlineFrontier second;
    const std::uint8_t answer = walk(first, second);
    if (answer != 3) return answer;
  }
  try {
    HeapFrontier first;
    HeapFrontier second;
    return walk(first, second);
  } catch (const std::bad_alloc&) {
    return 2;
  }
}

}  // namespace velquarix