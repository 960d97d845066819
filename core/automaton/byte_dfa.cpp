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

Result<ByteDfa> ByteDfa::from_tables(ByteDfaTables tables) {
  ByteDfa dfa;

  // Classes: each new class id must be the next one, met at its smallest byte.
  std::uint32_t class_count = 0;
  std::array<std::uint16_t, 256> class_sizes{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    const std::uint16_t c = tables.class_map[b];
    if (c > class_count) return limit_failure();
    if (c == class_count) ++class_count;
    class_sizes[c] += 1;
  }
  dfa.class_count_ = class_count;
  dfa.class_map_ = tables.class_map;
  dfa.class_offsets_[0] = 0;
  for (std::uint32_t c = 0; c < class_count; ++c) {
    dfa.class_offsets_[c + 1] = static_cast<std::uint16_t>(dfa.class_offsets_[c] + class_sizes[c]);
  }
  {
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

  // Rows: strictly ascending classes, targets in 1..n-1; the live sets follow from them.
  if (!try_resize(dfa.live_classes_, n)) return limit_failure();
  for (std::size_t s = 1; s < n; ++s) {
    std::int32_t previous = -1;
    for (std::uint32_t i = tables.row_offsets[s]; i < tables.row_offsets[s + 1]; ++i) {
      const ByteDfaEdge& e = tables.edges[i];
      if (static_cast<std::int32_t>(e.class_id) <= previous || e.class_id >= class_count ||
          e.target == kDead || e.target >= n) {
        return limit_failure();
      }
      previous = e.class_id;
      dfa.live_classes_[s].insert(e.class_id);
    }
  }
  for (std::uint8_t& flag : tables.accepting) flag = flag != 0 ? 1 : 0;

  auto counts = compute_completion_counts(tables.row_offsets, tables.edges, tables.accepting,
                                          std::span(class_sizes.data(), class_count));
  if (!counts) return std::unexpected(std::move(counts.error()));

  dfa.completion_counts_ = std::move(*counts);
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
