#pragma once
// An automaton on which every token is live from every state, for the joint-walk tests and
// benchmarks that need many rows of full masks. Shared by both; not part of the engine.

#include <cstdint>
#include <utility>

#include "core/automaton/byte_dfa.hpp"

namespace velquarix::test_support {

// States 1 .. states - 1 (state 0 is dead), all accepting, bytes spread evenly over `classes`
// classes, every class of every state leading to the next state (the last back to 1); start 1.
inline Result<ByteDfa> live_chain_automaton(std::uint32_t states, std::uint32_t classes) {
  ByteDfaTables t;
  for (std::uint32_t b = 0; b < 256; ++b) {
    t.class_map[b] = static_cast<std::uint16_t>(b * classes / 256);
  }
  t.row_offsets = {0, 0};
  for (std::uint32_t s = 1; s < states; ++s) {
    for (std::uint32_t k = 0; k < classes; ++k) {
      t.edges.push_back({static_cast<std::uint16_t>(k), s + 1 < states ? s + 1 : 1});
    }
    t.row_offsets.push_back(static_cast<std::uint32_t>(t.edges.size()));
  }
  t.accepting.assign(states, 1);
  t.accepting[0] = 0;
  t.start = 1;
  return ByteDfa::from_tables(std::move(t));
}

}  // namespace velquarix::test_support
