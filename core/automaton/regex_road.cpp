// Materialisation of the engine's dense DFA.
//
// Input: an anchored dense DFA whose classes partition the bytes and whose matches show one step
// late, on the end-of-input transition. Output: a ByteDfa over the same classes (ordered by
// smallest byte), holding only states reachable from the start that can reach acceptance,
// numbered 1, 2, ... in breadth-first order (so a kept start is state 1).
//
// Steps: classes; breadth-first exploration straight into the final rows, with the state cap
// checked as each state is met (states without edges that do not accept are counted but never
// recorded); the live set, by backward passes over the rows or, when loops defeat them, a
// backward search over reverse edges; compaction in place when some recorded state cannot reach
// acceptance. Time and memory are linear in the states met times the class count.

#include "core/automaton/regex_road.hpp"

#include <array>
#include <limits>
#include <new>
#include <vector>

#include "core/gates/process_gates.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "platform/regex/config.hpp"
#include "platform/regex/regex_engine.hpp"

namespace velquarix {
namespace {

static_assert(kRegexBuildFailedMessage.starts_with(regex::kEngineName),
              "the message names the engine first");

using EngineState = regex::StateId;
constexpr std::uint32_t kUnseen = std::numeric_limits<std::uint32_t>::max();

EngineError quit_state_error() {
  return EngineError::make(ErrorCode::Unsupported, Stage::L3, "byte DFA reached a quit state");
}

Result<ByteDfa> build(std::string_view text, regex::SyntaxMode mode) {
  auto permit = acquire_memory_permit(automaton_build_gate(), kRegexPermitBytes);
  if (!permit) return fail(std::move(permit.error()));
  regex::Config config;
  config.mode = mode;
  auto dfa = regex::build_dense_dfa(text, config);
  if (!dfa) return fail(regex_build_error(dfa.error()));
  return materialize_dense_dfa(*dfa);
  // The engine's automaton is released here, then the permit.
}

}  // namespace

Result<ByteDfa> from_regex(std::string_view text) {
  return build(text, regex::SyntaxMode::Bytes);
}

Result<ByteDfa> from_regex_unicode(std::string_view text) {
  return build(text, regex::SyntaxMode::Unicode);
}

EngineError regex_build_error(const regex::BuildError& failure) {
  const ErrorCode code =
      failure.is_size_limit() ? ErrorCode::InternalLimitExceeded : ErrorCode::Malformed;
  return EngineError::make(code, Stage::L3, kRegexBuildFailedMessage)
      .with_observed(failure.to_string());
}

namespace {

Result<ByteDfa> materialize(const regex::DenseDfa& dfa) {
  // 1. Classes in order of their smallest byte: walking bytes upwards meets each engine class
  //    first at its smallest byte. `engine_class[c]` is the engine's column of class c.
  ByteDfaTables tables;
  std::array<std::uint32_t, 257> class_of_engine;
  class_of_engine.fill(kUnseen);
  if (dfa.class_count() + 1 > class_of_engine.size()) return fail(materialization_limit_error());
  std::array<std::uint32_t, 256> engine_class{};
  std::uint32_t class_count = 0;
  for (std::uint32_t b = 0; b < 256; ++b) {
    const std::uint32_t ec = dfa.byte_class(static_cast<std::uint8_t>(b));
    if (ec >= dfa.class_count() + 1) return fail(materialization_limit_error());
    if (class_of_engine[ec] == kUnseen) {
      class_of_engine[ec] = class_count;
      engine_class[class_count] = ec;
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
  if (!dfa.is_dead(*start) && dfa.is_quit(*start)) return fail(quit_state_error());
  // A built automaton's rows hold every class and then the end of the input.
  const std::uint32_t eoi = dfa.eoi_class();
  if (dfa.row_width() != eoi + 1) return fail(materialization_limit_error());

  // 4. Breadth-first exploration, writing the rows as they will be kept when every recorded
  //    state can reach acceptance: recorded state i gets id i + 1. `id_of` maps an engine state
  //    to its id (0: not met yet). A state without edges that does not accept (the engine's
  //    late-match state, met after most complete matches) can reach nothing: it is counted
  //    against the state cap like any state it stands for, but neither recorded nor linked, which
  //    leaves the ids of the others as they would be once it is dropped.
  constexpr std::uint32_t kSink = std::numeric_limits<std::uint32_t>::max();
  const auto is_sink = [&](EngineState t) {
    const std::span<const EngineState> row = dfa.row(t);
    if (row.empty() || dfa.is_match(row[eoi])) return false;
    for (std::uint32_t c = 0; c < class_count; ++c) {
      if (!dfa.is_dead(row[engine_class[c]])) return false;
    }
    return true;
  };
  std::vector<std::uint32_t> id_of;
  std::vector<EngineState> queue;
  const std::uint64_t expected = std::min<std::uint64_t>(dfa.state_count(), kMaxDfaStates);
  if (!try_resize(id_of, dfa.state_count(), 0u) || !try_reserve(queue, expected) ||
      !try_reserve(tables.row_offsets, expected + 2) ||
      !try_reserve(tables.accepting, expected + 1) ||
      !try_reserve(tables.edges, std::min<std::uint64_t>(expected * class_count, 1024))) {
    return fail(materialization_limit_error());
  }
  tables.row_offsets.push_back(0);  // the dead state's empty row
  tables.accepting.push_back(0);
  queue.push_back(*start);
  std::uint64_t reached = 1;  // recorded states and sinks
  if (*start < id_of.size()) id_of[*start] = 1;
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::span<const EngineState> row = dfa.row(queue[head]);
    tables.row_offsets.push_back(static_cast<std::uint32_t>(tables.edges.size()));
    if (row.empty()) {  // only an engine state beyond the table: no edges, not accepting
      tables.accepting.push_back(0);
      continue;
    }
    for (std::uint32_t c = 0; c < class_count; ++c) {
      const EngineState t = row[engine_class[c]];
      if (dfa.is_dead(t)) continue;
      if (dfa.is_quit(t)) return fail(quit_state_error());
      if (t >= id_of.size()) return fail(materialization_limit_error());
      std::uint32_t id = id_of[t];
      if (id == 0) {
        // More than 65,536 states reached from the start: refused before any is recorded.
        if (++reached > kMaxDfaStates) return fail(materialization_limit_error());
        if (is_sink(t)) {
          id = kSink;
        } else {
          queue.push_back(t);
          id = static_cast<std::uint32_t>(queue.size());
        }
        id_of[t] = id;
      }
      if (id == kSink) continue;
      if (tables.edges.size() >= std::numeric_limits<std::uint32_t>::max()) {
        return fail(materialization_limit_error());
      }
      tables.edges.push_back(ByteDfaEdge{static_cast<std::uint16_t>(c), id});
    }
    tables.accepting.push_back(dfa.is_match(row[eoi]) ? 1 : 0);
  }
  const std::size_t n = queue.size();
  const auto edge_count = static_cast<std::uint32_t>(tables.edges.size());
  tables.row_offsets.push_back(edge_count);
  id_of = {};
  queue = {};

  // 5-6. The live set: the states that can reach acceptance. Successors mostly come later in
  //    breadth-first order, so passes backwards over the rows settle it at once in the common
  //    case; the second pass confirms. When two passes do not settle it, the exact search runs
  //    backwards from the accepting states over reverse edges in compressed rows.
  std::vector<std::uint8_t> live(n, 0);
  for (std::size_t i = 0; i < n; ++i) live[i] = tables.accepting[i + 1];
  bool settled = false;
  for (int pass = 0; pass < 2 && !settled; ++pass) {
    settled = true;
    for (std::size_t i = n; i-- > 0;) {
      if (live[i]) continue;
      for (std::uint32_t k = tables.row_offsets[i + 1]; k < tables.row_offsets[i + 2]; ++k) {
        if (live[tables.edges[k].target - 1]) {
          live[i] = 1;
          settled = false;
          break;
        }
      }
    }
  }
  if (!settled) {
    std::vector<std::uint32_t> source_start(n + 1, 0);
    for (const ByteDfaEdge& e : tables.edges) ++source_start[e.target - 1];
    for (std::size_t i = 1; i < n; ++i) source_start[i] += source_start[i - 1];
    source_start[n] = edge_count;
    std::vector<std::uint32_t> sources(edge_count);
    for (std::size_t i = n; i-- > 0;) {
      for (std::uint32_t k = tables.row_offsets[i + 2]; k-- > tables.row_offsets[i + 1];) {
        sources[--source_start[tables.edges[k].target - 1]] = static_cast<std::uint32_t>(i);
      }
    }
    std::vector<std::uint32_t> pending;
    pending.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      if (live[i]) pending.push_back(i);
    }
    for (std::size_t head = 0; head < pending.size(); ++head) {
      const std::uint32_t s = pending[head];
      for (std::uint32_t k = source_start[s]; k < source_start[s + 1]; ++k) {
        const std::uint32_t src = sources[k];
        if (!live[src]) {
          live[src] = 1;
          pending.push_back(src);
        }
      }
    }
  }
  std::uint32_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) kept += live[i];

  // 7-8. The table cap, as it applies to the kept states.
  const std::uint64_t r = static_cast<std::uint64_t>(kept) + 1;
  if (r * class_count > kMaxDfaCells) return fail(materialization_limit_error());

  // 9-10. When some recorded state cannot reach acceptance, renumber the kept ones 1, 2, ... in
  //    recording order and compact the rows in place (new ids and positions never pass the old
  //    ones), dropping the edges to dropped states. The start is 0 when nothing is accepted.
  tables.start = live[0] ? 1 : 0;
  if (kept < n) {
    std::vector<std::uint32_t> new_id(n);
    std::uint32_t next = 0;
    for (std::size_t i = 0; i < n; ++i) new_id[i] = live[i] ? ++next : 0;
    std::uint32_t write = 0;
    std::uint32_t begin = tables.row_offsets[1];
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t end = tables.row_offsets[i + 2];
      if (live[i]) {
        const std::uint32_t k = new_id[i];
        tables.row_offsets[k] = write;
        tables.accepting[k] = tables.accepting[i + 1];
        for (std::uint32_t e = begin; e < end; ++e) {
          const ByteDfaEdge edge = tables.edges[e];
          if (!live[edge.target - 1]) continue;
          tables.edges[write++] = ByteDfaEdge{edge.class_id, new_id[edge.target - 1]};
        }
      }
      begin = end;
    }
    tables.row_offsets[kept + 1] = write;
    tables.row_offsets.resize(r + 1);
    tables.accepting.resize(r);
    tables.edges.resize(write);
  }

  // 11-12. Counts, live classes and the record.
  return ByteDfa::from_tables(std::move(tables));
}

}  // namespace

Result<ByteDfa> materialize_dense_dfa(const regex::DenseDfa& dfa) {
  // The working tables are bounded by the state cap (at most 65,536 states x 256 classes of
  // edges); a refusal of that memory is reported like any other overflow of this builder.
  try {
    return materialize(dfa);
  } catch (const std::bad_alloc&) {
    return fail(materialization_limit_error());
  }
}

}  // namespace velquarix
