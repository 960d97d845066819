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

// wrap_between(shuffle_dfa(members, required, separator), open, close), or nothing (see above).
// Holds a permit of the shuffle construction's size from the automaton-build gate while it runs.
[[nodiscard]] std::optional<ByteDfa> bracketed_shuffle_dfa(std::span<const ByteDfa* const> members,
                                                           std::span<const std::uint8_t> required,
                                                           const ByteDfa& separator,
                                                           const ByteDfa& open,
                                                           const ByteDfa& close);

}  // namespace velquarix
