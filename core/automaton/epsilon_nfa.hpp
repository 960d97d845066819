#pragma once
// Composing finished ByteDfas: concatenation, union and bounded or unbounded repetition.
//
// The operands are copied into one epsilon NFA (their dead states left out), linked by epsilon
// transitions, and the NFA is determinised by a breadth-first subset construction into an
// `AutomatonGraph`, which the caller hands to `from_graph`. The result's start is state 0 and its
// states are numbered in breadth-first order of discovery, bytes ascending; equal inputs give
// identical graphs. Degenerate inputs short-cut to a one-state graph: no operands, an operand
// with an empty language, a zero maximum.
//
// Caps, each the graph cap error (InternalLimitExceeded at L3, "automaton graph cap") with an
// observed text naming it: the operands together at most 65,536 non-dead states and 1,048,576
// byte edges before anything is copied ("NFA construction cap"); the NFA with the extra start of
// union and repetition at most 65,536 states ("NFA state cap"); at most 65,536 subsets ("subset
// state cap") and 1,048,576 transitions ("subset edge cap"). Each call holds a 64 MiB permit of
// the automaton-build gate for its whole run, also while `AutomatonGraph::create` takes its own.

#include <cstdint>
#include <optional>
#include <span>

#include "core/automaton/byte_dfa.hpp"
#include "core/automaton/graph.hpp"
#include "core/diagnostics/engine_error.hpp"

namespace velquarix {

inline constexpr std::uint64_t kMaxNfaStates = 65'536;
inline constexpr std::uint64_t kMaxNfaByteEdges = 1'048'576;
inline constexpr std::uint64_t kMaxSubsets = 65'536;
inline constexpr std::uint64_t kMaxSubsetTransitions = 1'048'576;
inline constexpr std::uint64_t kCompositionPermitBytes = 67'108'864;
// The subsets' NFA ids together, bounded by what the permit pays for (4 bytes each). Exceeding
// it is reported as the refused subset storage ("subset state allocation").
inline constexpr std::uint64_t kMaxSubsetMemberIds = kCompositionPermitBytes / 4;
// The bytes of targets a union may gather while it expands its subsets, estimated before
// anything is built (union_work_estimate); past it the union is refused at once ("automaton
// graph cap", "union work estimate").
inline constexpr std::uint64_t kMaxUnionWorkBytes = std::uint64_t{1} << 28;

// min(subsets, 65,537) * widest_row * 4, saturated: a union's subsets (bounded by the product of
// its branches' state counts) each gathering at most `widest_row` targets, the sum over the
// branches of their longest row counted in joint byte classes.
[[nodiscard]] std::uint64_t union_work_estimate(std::uint64_t subsets,
                                                std::uint64_t widest_row) noexcept;

// How the result's edges read their bytes. `Bytes`: one byte per edge, bytes ascending within a
// state. `ByClass`: one edge per joint byte class of the operands (bytes that every operand treats
// alike), for callers that hand the graph straight to `from_graph`: the ByteDfa, the caps, the
// permits and the errors are those of the byte form, reached with a fraction of the edges.
enum class GraphEdges : std::uint8_t { Bytes, ByClass };

// The concatenation of the operands' languages in order; no operands: the empty string.
[[nodiscard]] Result<AutomatonGraph> concat_automata(std::span<const ByteDfa* const> branches,
                                                     GraphEdges edges = GraphEdges::Bytes);

// The union of the operands' languages; no operands: the empty language. Refused before the NFA
// is built when union_work_estimate passes kMaxUnionWorkBytes.
[[nodiscard]] Result<AutomatonGraph> union_automata(std::span<const ByteDfa* const> branches,
                                                    GraphEdges edges = GraphEdges::Bytes);

// The language of `dfa` repeated at least `min` and at most `max` times (without a maximum, at
// least `min` times). `max` below `min` is Malformed ("repeat maximum is below minimum").
[[nodiscard]] Result<AutomatonGraph> repeat_automaton(const ByteDfa& dfa, std::uint32_t min,
                                                      std::optional<std::uint32_t> max,
                                                      GraphEdges edges = GraphEdges::Bytes);

// from_graph of concat_automata, union_automata and repeat_automaton with edges by class: the
// same ByteDfa, permits and errors (the graph's permit taken where the builder creates it, from
// from_graph's after the builder's is given back), without writing the graph's edge list.
[[nodiscard]] Result<ByteDfa> concat_dfa(std::span<const ByteDfa* const> branches);
[[nodiscard]] Result<ByteDfa> union_dfa(std::span<const ByteDfa* const> branches);
[[nodiscard]] Result<ByteDfa> repeat_dfa(const ByteDfa& dfa, std::uint32_t min,
                                         std::optional<std::uint32_t> max);

// A chain: `parts` concatenated in order, where the text may also end right after part i when
// `ends_after[i]` is set (one flag per part; the last part's flag decides whether the whole chain
// ends there), and may be empty when `accepts_empty` is set. With `loop_from`, the end of the last
// part leads back to the start of part `loop_from`, so the parts from there on repeat any number
// of times. A part with an empty language cuts the chain there (and any loop). One NFA, one
// subset construction: a tuple of n items is linear in its items, where the union of its item
// counts would build every count as its own concatenation. The NFA caps, permit and errors are
// those of concat_dfa over the same parts.
struct ChainSpec {
  std::span<const ByteDfa* const> parts;
  std::span<const std::uint8_t> ends_after;
  bool accepts_empty = false;
  std::optional<std::uint32_t> loop_from;
};
[[nodiscard]] Result<ByteDfa> chain_dfa(const ChainSpec& chain);

namespace detail {
// concat_automata by the tuple road of concat_dfa where it applies (every subset at most one
// state per operand, within every cap), else by the subset construction: for differential tests.
[[nodiscard]] Result<AutomatonGraph> concat_automata_by_tuples(
    std::span<const ByteDfa* const> branches, GraphEdges edges = GraphEdges::Bytes);
}  // namespace detail

}  // namespace velquarix
