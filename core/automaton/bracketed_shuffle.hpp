#pragma once
// An object's automaton in one pass: an opening text, then members in any order (each at most
// once, separated, every required one present), then a closing text.
//
// The step-by-step road builds the shuffle automaton (shuffle_dfa), then determinises it again
// between the opening and the closing text (a concatenation of three). Both passes number their
// states breadth-first in the order a loop over the bytes 0..255 meets them, and the second keeps
// one state of each part per state as long as no state needs two of one part. So the result is
// the breadth-first numbering of the reachable triples (opening state, shuffle configuration,
// closing state), whichever way they are found: this builder walks those triples directly,
// stepping each configuration once, and never writes the shuffle automaton.
//
// It answers only where it is sure to give the step-by-step road's automaton: every member
// accepts something, starts with a byte and does not accept the empty text; the separator
// likewise; no triple needs two configurations or two closing states at once; and the sizes stay
// far enough inside every cap and estimate of the shuffle and the composition that neither could
// have refused (at most 16,384 configurations and as many triples, at most 1,000,000 byte
// transitions each, the shuffle's size estimate at most 4,096). Anywhere else, and when a memory
// permit or an allocation is refused, it answers nothing and the caller takes the step-by-step
// road, which gives its own automaton or error.

#include <cstdint>
#include <optional>
#include <span>

#include "core/automaton/byte_dfa.hpp"

namespace velquarix {

// One member of the shuffle: its automaton (`value` null), or a head and a value read one after
// the other, standing for concat_dfa({head, value}). The pair is read without building that
// automaton where the head's accepting states and the value's start read apart
// (`reads_apart`); elsewhere the builder answers nothing.
struct ShuffleMember {
  const ByteDfa* head = nullptr;
  const ByteDfa* value = nullptr;
};

// wrap_between(shuffle_dfa(members, required, separator), open, close), or nothing (see above).
// Holds a permit of the shuffle construction's size from the automaton-build gate while it runs.
[[nodiscard]] std::optional<ByteDfa> bracketed_shuffle_dfa(std::span<const ShuffleMember> members,
                                                           std::span<const std::uint8_t> required,
                                                           const ByteDfa& separator,
                                                           const ByteDfa& open,
                                                           const ByteDfa& close);
// The same over whole member automata.
[[nodiscard]] std::optional<ByteDfa> bracketed_shuffle_dfa(std::span<const ByteDfa* const> members,
                                                           std::span<const std::uint8_t> required,
                                                           const ByteDfa& separator,
                                                           const ByteDfa& open,
                                                           const ByteDfa& close);

// Whether no accepting state of `head` reads a byte that the start of `value` reads, and both
// accept something: then concat_dfa({head, value}) never holds two states of `value` at once, its
// states are those of `head` (an accepting one together with the value's start) and those of
// `value`, and it cannot meet a cap when head and value have at most `kPairedStateLimit` states
// between them.
inline constexpr std::uint64_t kPairedStateLimit = 4'096;
[[nodiscard]] bool reads_apart(const ByteDfa& head, const ByteDfa& value) noexcept;

namespace detail {
// bracketed_shuffle_dfa with every two byte-class columns of one length taken for equal at
// first, so that each merge must be confirmed and a refused one falls back to from_class_graph;
// for the tests of that path.
[[nodiscard]] std::optional<ByteDfa> bracketed_shuffle_dfa_colliding(
    std::span<const ShuffleMember> members, std::span<const std::uint8_t> required,
    const ByteDfa& separator, const ByteDfa& open, const ByteDfa& close);
}  // namespace detail

}  // namespace velquarix
