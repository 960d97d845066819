#pragma once
// What an automaton cursor answers when its frame asks whether the value can go on.

#include <cstdint>

#include "core/automaton/byte_dfa.hpp"

namespace velquarix {

// Whether a byte other than JSON whitespace can still come from `state` of `dfa`, directly or
// after whitespace the value holds (inside a string a space is content): what
// `cursor_can_take_value_byte` answers for an automaton cursor in that state.
[[nodiscard]] bool automaton_continues_past_whitespace(const ByteDfa& dfa,
                                                       std::uint32_t state) noexcept;

}  // namespace velquarix
