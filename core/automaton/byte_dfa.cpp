// ByteDfa construction and probes.
//
// In: the raw tables of a builder (from_graph, or the regex materialisation). Out: the frozen
// record with class member lists, live-class sets and completion counts. Entry point:
// ByteDfa::from_tables. Cost: O(states + edges) for the checks and the derived tables.

#include "core/automaton/byte_dfa.hpp"

#include <limits>
#include <new>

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

Result<std::vector<std::uint64_t>> compute_completion_counts(
    std::span<const std::uint32_t> row_offsets, std::span<const ByteDfaEdge> edges,
    std::span<const std::uint8_t> accepting, std::span<const std::uint16_t> class_sizes) {
  constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();
  const std::size_t n = accepting.size();
  if (n == 0 || n > std::numeric_limits<std::uint32_t>::max()) return limit_failure();
  if (edges.size() > std::numeric_limits<std::uint32_t>::max()) return limit_failure();
  if (!rows_well_formed(row_offsets, edges.size(), n)) return limit_failure();

  // Out-degrees (row lengths) and in-degrees.
  std::vector<std::uint32_t> out_degree;
  std::vector<std::uint32_t> in_offsets;
  if (!try_resize(out_degree, n) || !try_resize(in_offsets, n + 1)) return limit_failure();
  for (std::size_t s = 0; s < n; ++s) out_degree[s] = row_offsets[s + 1] - row_offsets[s];
  for (const ByteDfaEdge& e : edges) {
    if (e.target >= n || e.class_id >= class_sizes.size()) return limit_failure();
    in_offsets[e.target + 1] += 1;  // cannot pass 2^32 - 1: there are fewer edges than that
  }
  // Reverse adjacency in compressed rows: sources of each target, in state order.
  for (std::size_t s = 0; s < n; ++s) in_offsets[s + 1] += in_offsets[s];
  std::vector<std::uint32_t> cursor;
  std::vector<std::uint32_t> sources;
  if (!try_resize(sources, edges.size())) return limit_failure();
  if (!try_resize(cursor, n)) return limit_failure();
  for (std::size_t s = 0; s < n; ++s) cursor[s] = in_offsets[s];
  for (std::size_t s = 0; s < n; ++s) {
    for (std::uint32_t i = row_offsets[s]; i < row_offsets[s + 1]; ++i) {
      sources[cursor[edges[i].target]++] = static_cast<std::uint32_t>(s);
    }
  }
  cursor.clear();
  cursor.shrink_to_fit();

  // Reverse topological order from the states without edges; state 0 is never queued.
  std::vector<std::uint32_t> order;
  if (!try_reserve(order, n)) return limit_failure();
  for (std::size_t s = 1; s < n; ++s) {
    if (out_degree[s] == 0) order.push_back(static_cast<std::uint32_t>(s));
  }
  for (std::size_t head = 0; head < order.size(); ++head) {
    const std::uint32_t s = order[head];
    for (std::uint32_t i = in_offsets[s]; i < in_offsets[s + 1]; ++i) {
      const std::uint32_t pred = sources[i];
      if (out_degree[pred] == 0) return limit_failure();
      if (--out_degree[pred] == 0 && pred != 0) order.push_back(pred);
    }
  }

  std::vector<std::uint64_t> counts;
  if (!try_resize(counts, n, kSaturated)) return limit_failure();
  counts[0] = 0;
  for (const std::uint32_t s : order) {
    std::uint64_t total = accepting[s] != 0 ? 1 : 0;
    for (std::uint32_t i = row_offsets[s]; i < row_offsets[s + 1]; ++i) {
      const ByteDfaEdge& e = edges[i];
      total = saturating_add(
          total,
          saturating_mul(static_cast<std::uint64_t>(class_sizes[e.class_id]), counts[e.target]));
    }
    counts[s] = total;
  }
  return counts;
}

namespace {

// Checks the rows of `tables` (row 0 empty and every offset in order are checked before) and
// derives from them, in one depth-first walk, each state's live classes and completion count.
// Every row is read once, in order: its classes must rise strictly and stay below
// `class_sizes.size()`, its targets must lie in 1..n-1. A state's count is set once all of its
// successors have theirs; a state with an edge back onto the walk's path lies on a cycle and
// keeps the saturated count, which then reaches every state before it through the saturating
// sums (each class has a byte, so a saturated successor saturates the sum). The counts are
// those of compute_completion_counts, without its reverse edges. False for a broken row or a
// refused allocation; memory is the counts, the live sets, one mark per state and the path.
bool derive_from_rows(const ByteDfaTables& tables, std::span<const std::uint16_t> class_sizes,
                      std::vector<ByteSet>& live, std::vector<std::uint64_t>& counts) {
  constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint8_t kOnPath = 1;
  constexpr std::uint8_t kDone = 2;
  // A state on the path, its next edge, the smallest class that edge may name, and the sum
  // over the edges before it. When `descended`, the edge before `next` led to the successor
  // just above on the path, whose count is added once it is done.
  struct Frame {
    std::uint64_t total;
    std::uint32_t state;
    std::uint32_t next;
    std::uint32_t lowest;
    bool descended;
    bool cyclic;
  };
  const std::size_t n = tables.accepting.size();
  const std::uint32_t* const offsets = tables.row_offsets.data();
  const ByteDfaEdge* const edges = tables.edges.data();
  const auto class_count = static_cast<std::uint32_t>(class_sizes.size());
  const auto last_target = static_cast<std::uint32_t>(n - 1);
  std::vector<std::uint8_t> mark;
  std::vector<Frame> path;
  // Each state enters the path once, so it never holds more than n frames and never moves.
  if (!try_resize(counts, n) || !try_resize(live, n) || !try_resize(mark, n) ||
      !try_reserve(path, n)) {
    return false;
  }
  const auto term = [&](const ByteDfaEdge& e) {
    return saturating_mul(static_cast<std::uint64_t>(class_sizes[e.class_id]), counts[e.target]);
  };
  const auto enter = [&](std::uint32_t s) {
    mark[s] = kOnPath;
    path.push_back(Frame{tables.accepting[s] != 0 ? 1u : 0u, s, offsets[s], 0, false, false});
  };
  mark[0] = kDone;  // counts[0] stays 0, live[0] empty
  for (std::size_t root = 1; root < n; ++root) {
    if (mark[root] != 0) continue;
    enter(static_cast<std::uint32_t>(root));
    while (!path.empty()) {
      Frame& top = path.back();
      std::uint64_t total = top.total;
      std::uint32_t i = top.next;
      if (top.descended) total = saturating_add(total, term(edges[i - 1]));
      std::uint32_t lowest = top.lowest;
      bool cyclic = top.cyclic;
      std::array<std::uint64_t, 4>& words = live[top.state].words;
      const std::uint32_t end = offsets[top.state + 1];
      std::uint32_t child = 0;  // no edge leads to state 0
      for (; i < end; ++i) {
        const ByteDfaEdge e = edges[i];
        // A target of 0 wraps around and fails the range check with every target above n - 1.
        if (e.class_id < lowest || e.class_id >= class_count || e.target - 1u >= last_target) {
          return false;
        }
        lowest = e.class_id + 1u;
        words[e.class_id >> 6] |= std::uint64_t{1} << (e.class_id & 63);
        const std::uint8_t m = mark[e.target];
        if (m == kDone) {
          total = saturating_add(total, term(e));
        } else if (m == kOnPath) {
          cyclic = true;
        } else {
          child = e.target;
          ++i;
          break;
        }
      }
      top.total = total;
      top.next = i;
      top.lowest = lowest;
      top.cyclic = cyclic;
      top.descended = child != 0;
      if (child != 0) {
        enter(child);  // `top` may not be used past this point
        continue;
      }
      const std::uint32_t s = top.state;
      path.pop_back();
      mark[s] = kDone;
      counts[s] = cyclic ? kSaturated : total;
    }
  }
  return true;
}

}  // namespace

Result<ByteDfa> ByteDfa::from_tables(ByteDfaTables tables) {
  ByteDfa dfa;

  // Classes: each new class id must be the next one, met at its smallest byte.
  std::uint32_t class_count = 0;
  std::array<std::uint16_t, 256> class_sizes{};
  bool intervals = true;  // every class a run of consecutive bytes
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
    std::array<std::uint16_t, 256> fill{};
    for (std::uint32_t b = 0; b < 256; ++b) {
      const std::uint16_t c = tables.class_map[b];
      dfa.class_bytes_[dfa.class_offsets_[c] + fill[c]++] = static_cast<std::uint8_t>(b);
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

  // Rows: strictly ascending classes, targets in 1..n-1; the live sets and the counts follow
  // from them.
  for (std::uint8_t& flag : tables.accepting) flag = flag != 0 ? 1 : 0;
  std::vector<std::uint64_t> counts;
  if (!derive_from_rows(tables, std::span(class_sizes.data(), class_count), dfa.live_classes_,
                        counts)) {
    return limit_failure();
  }

  dfa.completion_counts_ = std::move(counts);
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

  // Entries are distinct (state, tight-low, tight-high) triples, so a frontier never holds more
  // than 4 * state_count of them; duplicates are found by a linear search.
  try {
    std::vector<FrontierEntry> frontier{{state, true, true}};
    std::vector<FrontierEntry> next;
    for (std::size_t j = 0; j < len; ++j) {
      next.clear();
      for (const FrontierEntry& entry : frontier) {
        const std::uint32_t lowest = entry.low_tight ? lo_bytes[j] : 0x80;
        const std::uint32_t highest = entry.high_tight ? hi_bytes[j] : 0xBF;
        for (std::uint32_t b = lowest; b <= highest; ++b) {
          const std::uint32_t target = step_or_dead(entry.state, static_cast<std::uint8_t>(b));
          if (target == kDead) continue;
          const FrontierEntry candidate{target, entry.low_tight && b == lo_bytes[j],
                                        entry.high_tight && b == hi_bytes[j]};
          bool present = false;
          for (const FrontierEntry& e : next) {
            if (e == candidate) {
              present = true;
              break;
            }
          }
          if (!present) next.push_back(candidate);
        }
      }
      if (next.empty()) return 0;
      frontier.swap(next);
    }
  } catch (const std::bad_alloc&) {
    return 2;
  }
  return 1;
}

}  // namespace velquarix
