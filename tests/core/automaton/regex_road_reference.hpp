#pragma once
// The regex road's materialisation as it was first written, kept as the slow reference for the
// one from_regex uses: a breadth-first exploration through the engine's queries into separate
// recording arrays, reverse edges counted in a pass of their own, then the rows copied out
// through the new ids. Both must give identical tables for every engine automaton.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/automaton/byte_dfa.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "platform/regex/dense_dfa.hpp"

namespace velquarix::testing_support {

namespace reference_detail {

using EngineState = regex::StateId;
inline constexpr std::uint32_t kUnseen = std::numeric_limits<std::uint32_t>::max();

struct Recorded {
  EngineState engine = 0;
  std::uint32_t first_edge = 0;
  std::uint32_t edge_count = 0;
  bool accepting = false;
};

struct RawEdge {
  std::uint16_t class_id;
  std::uint32_t target;
};

}  // namespace reference_detail

inline Result<ByteDfa> reference_materialize(const regex::DenseDfa& dfa) {
  using namespace reference_detail;
  // 1. Classes in order of their smallest byte: walking bytes upwards meets each engine class
  //    first at its smallest byte.
  ByteDfaTables tables;
  std::vector<std::uint32_t> class_of_engine(dfa.class_count() + 1, kUnseen);
  std::array<std::uint8_t, 256> representative{};
  std::uint32_t class_count = 0;
  for (std::uint32_t b = 0; b < 256; ++b) {
    const std::uint32_t ec = dfa.byte_class(static_cast<std::uint8_t>(b));
    if (ec >= class_of_engine.size()) return fail(materialization_limit_error());
    if (class_of_engine[ec] == kUnseen) {
      class_of_engine[ec] = class_count;
      representative[class_count] = static_cast<std::uint8_t>(b);
      ++class_count;
    }
    tables.class_map[b] = static_cast<std::uint16_t>(class_of_engine[ec]);
  }

  // 2-3. The anchored start.
  auto start = dfa.start_state();
  if (!start) {
    return fail(
        EngineError::make(ErrorCode::Malformed, Stage::L3, "anchored start state does not exist")
            .with_observed(start.error().to_string()));
  }
  if (!dfa.is_dead(*start) && dfa.is_quit(*start))
    return fail(
        EngineError::make(ErrorCode::Unsupported, Stage::L3, "byte DFA reached a quit state"));

  // 4. Breadth-first exploration. `slot` maps an engine state to its recording index.
  std::vector<std::uint32_t> slot;
  std::vector<Recorded> recorded;
  std::vector<RawEdge> edges;
  if (!try_resize(slot, dfa.state_count(), kUnseen) ||
      !try_reserve(recorded, std::min<std::uint64_t>(dfa.state_count(), kMaxDfaStates))) {
    return fail(materialization_limit_error());
  }
  const auto visit = [&](EngineState s) -> std::uint32_t {
    if (s < slot.size()) return slot[s];
    return kUnseen;
  };
  std::vector<EngineState> queue{*start};
  if (*start < slot.size()) slot[*start] = 0;
  for (std::size_t head = 0; head < queue.size(); ++head) {
    if (recorded.size() == kMaxDfaStates) return fail(materialization_limit_error());
    const EngineState s = queue[head];
    Recorded rec;
    rec.engine = s;
    rec.first_edge = static_cast<std::uint32_t>(edges.size());
    for (std::uint32_t c = 0; c < class_count; ++c) {
      const EngineState t = dfa.next_state(s, representative[c]);
      if (dfa.is_dead(t)) continue;
      if (dfa.is_quit(t))
        return fail(
            EngineError::make(ErrorCode::Unsupported, Stage::L3, "byte DFA reached a quit state"));
      std::uint32_t index = visit(t);
      if (index == kUnseen) {
        if (t >= slot.size()) return fail(materialization_limit_error());
        index = static_cast<std::uint32_t>(queue.size());
        slot[t] = index;
        queue.push_back(t);
      }
      if (edges.size() >= std::numeric_limits<std::uint32_t>::max()) {
        return fail(materialization_limit_error());
      }
      edges.push_back(RawEdge{static_cast<std::uint16_t>(c), index});
    }
    rec.edge_count = static_cast<std::uint32_t>(edges.size()) - rec.first_edge;
    rec.accepting = dfa.is_match(dfa.next_eoi_state(s));
    recorded.push_back(rec);
  }
  const std::size_t n = recorded.size();

  // 5. Reverse edges as compressed rows: sources of each recorded state, in recording order.
  std::vector<std::uint32_t> source_offsets(n + 1, 0);
  for (const RawEdge& e : edges) ++source_offsets[e.target + 1];
  for (std::size_t i = 0; i < n; ++i) source_offsets[i + 1] += source_offsets[i];
  std::vector<std::uint32_t> sources(edges.size());
  {
    std::vector<std::uint32_t> cursor(source_offsets.begin(), source_offsets.end() - 1);
    for (std::uint32_t i = 0; i < n; ++i) {
      const Recorded& r = recorded[i];
      for (std::uint32_t k = 0; k < r.edge_count; ++k) {
        sources[cursor[edges[r.first_edge + k].target]++] = i;
      }
    }
  }

  // 6. Live set: backwards from every accepting state.
  std::vector<std::uint8_t> live(n, 0);
  std::vector<std::uint32_t> pending;
  pending.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (recorded[i].accepting) {
      live[i] = 1;
      pending.push_back(i);
    }
  }
  for (std::size_t head = 0; head < pending.size(); ++head) {
    const std::uint32_t s = pending[head];
    for (std::uint32_t k = source_offsets[s]; k < source_offsets[s + 1]; ++k) {
      const std::uint32_t src = sources[k];
      if (!live[src]) {
        live[src] = 1;
        pending.push_back(src);
      }
    }
  }

  // 7. New ids 1, 2, ... in recording order.
  std::vector<std::uint32_t> new_id(n, 0);
  std::uint32_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (live[i]) new_id[i] = ++kept;
  }
  const std::uint64_t r = static_cast<std::uint64_t>(kept) + 1;

  // 8. The table cap, before any row is built.
  if (r * class_count > kMaxDfaCells) return fail(materialization_limit_error());

  // 9. Rows in new-id order, targets renumbered, edges to dropped states left out.
  tables.accepting.assign(r, 0);
  tables.row_offsets.reserve(r + 1);
  tables.row_offsets.push_back(0);  // the dead state's empty row
  for (std::size_t i = 0; i < n; ++i) {
    if (!live[i]) continue;
    const Recorded& rec = recorded[i];
    tables.accepting[new_id[i]] = rec.accepting ? 1 : 0;
    tables.row_offsets.push_back(static_cast<std::uint32_t>(tables.edges.size()));
    for (std::uint32_t k = 0; k < rec.edge_count; ++k) {
      const RawEdge& e = edges[rec.first_edge + k];
      if (!live[e.target]) continue;
      if (tables.edges.size() >= kMaxDfaCells) return fail(materialization_limit_error());
      tables.edges.push_back(ByteDfaEdge{e.class_id, new_id[e.target]});
    }
  }
  tables.row_offsets.push_back(static_cast<std::uint32_t>(tables.edges.size()));

  // 10. The start, or 0 when nothing is accepted.
  tables.start = new_id[0];

  // 11-12. Counts, live classes and the record.
  return ByteDfa::from_tables(std::move(tables));
}

}  // namespace velquarix::testing_support
