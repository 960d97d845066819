#pragma once
// NumberLexemeTable: the process's one number lexeme automaton spread into a byte-indexed table,
// so a number frame steps a byte with one load instead of a scan of the automaton's row.
//
// Built once per process beside the shared automaton (`number_lexeme_automaton`) and never
// destroyed. Every Number plan built from the schema copies that automaton into its `lexeme` and
// points `lexeme_table` here, so the copy's states index the table and the table answers exactly
// as the copy would; a plan built any other way has no table and steps its own automaton. The
// table lives outside every plan, so no plan is charged for it.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/automaton/byte_dfa.hpp"
#include "core/primitives/force_inline.hpp"
#include "core/structured/plan/node_plan.hpp"

namespace velquarix {

struct NumberLexemeTable {
  // Targets are stored in a byte: automata with more states get no table.
  static constexpr std::uint64_t kMaxStates = 256;

  // cells[state * 256 + byte]: the target of `byte` from `state`, 0 for dead; a row per state.
  std::vector<std::uint8_t> cells;
  std::vector<std::uint8_t> accepting;  // one flag per state

  [[nodiscard]] std::uint32_t step(std::uint32_t state, std::uint8_t byte) const noexcept {
    return state < accepting.size() ? cells[std::size_t{state} * 256 + byte] : ByteDfa::kDead;
  }
  [[nodiscard]] bool is_accepting(std::uint32_t state) const noexcept {
    return state < accepting.size() && accepting[state] != 0;
  }
};

// The table of `dfa`; nothing when it has more than kMaxStates states or the allocation is
// refused (callers then step the automaton itself).
[[nodiscard]] std::optional<NumberLexemeTable> build_number_lexeme_table(const ByteDfa& dfa);

// The target of `byte` from `state` in the plan's lexeme, 0 for dead: through the shared table
// when the plan has it.
VQ_FORCE_INLINE inline std::uint32_t number_lexeme_step(const NodePlan::Number& plan,
                                                               std::uint32_t state,
                                                               std::uint8_t byte) noexcept {
  if (plan.lexeme_table != nullptr) [[likely]]
    return plan.lexeme_table->step(state, byte);
  return plan.lexeme.step(state, byte).value_or(ByteDfa::kDead);
}

VQ_FORCE_INLINE inline bool number_lexeme_accepting(const NodePlan::Number& plan,
                                                           std::uint32_t state) noexcept {
  if (plan.lexeme_table != nullptr) [[likely]]
    return plan.lexeme_table->is_accepting(state);
  return plan.lexeme.is_accepting(state);
}

}  // namespace velquarix
