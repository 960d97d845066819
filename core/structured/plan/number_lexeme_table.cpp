/*
 * Flattens a byte automaton into a NumberLexemeTable: for each state, 256 one-byte targets and an
 * accepting flag. Too many states or a refused allocation gives nothing.
 */
#include "core/structured/plan/number_lexeme_table.hpp"

#include "core/primitives/fallible_reserve.hpp"

namespace velquarix {

std::optional<NumberLexemeTable> build_number_lexeme_table(const ByteDfa& dfa) {
  const std::uint64_t states = dfa.state_count();
  if (states > NumberLexemeTable::kMaxStates) return std::nullopt;
  NumberLexemeTable table;
  if (!try_resize(table.cells, states * 256, std::uint8_t{0}) ||
      !try_resize(table.accepting, states, std::uint8_t{0})) {
    return std::nullopt;
  }
  for (std::uint32_t s = 0; s < states; ++s) {
    table.accepting[s] = dfa.is_accepting(s) ? 1 : 0;
    for (std::uint32_t b = 0; b < 256; ++b) {
      // A missing step stores 0, dead; ids below 256 fit the byte.
      table.cells[std::size_t{s} * 256 + b] =
          static_cast<std::uint8_t>(dfa.step(s, static_cast<std::uint8_t>(b)).value_or(0));
    }
  }
  return table;
}

}  // namespace velquarix
