#pragma once
// The engine's automaton: an anchored dense DFA over byte classes.
//
// Layout: a 256-entry map from byte to class, and one row per state with one target per class
// plus a last column for the end of the input (the end-of-input class, `eoi_class()`), all in
// one flat table of 32-bit state ids. State 0 is the dead state: every row of it leads to it and
// it never matches. There is no quit state.
//
// Matches are reported one byte late. A state is a match state when the input read up to, but
// not including, the last byte taken was matched by the pattern; so the input read so far is
// matched exactly when the end-of-input transition of the current state leads to a match state.
// States the automaton enters only to report such a late match (the target of a byte after a
// complete match that cannot continue) can reach no further match.
//
// Match semantics are "all": states are not pruned after a match, so a state after "ab" in
// "ab|abc" is followed by a state on "c". Nothing is minimised; state ids are assigned in the
// breadth-first order of construction (classes ascending, then end of input), so equal inputs
// give identical automata.
//
// Queries never fail and never allocate, apart from `start_state`, which reports an automaton
// that was never built.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/regex/build_error.hpp"

namespace velquarix::regex {

using StateId = std::uint32_t;
inline constexpr StateId kDeadState = 0;

namespace detail {
class Determinizer;
}

class DenseDfa {
 public:
  // An automaton that was never built: no states and no start state.
  DenseDfa() = default;

  // Number of byte classes (the end-of-input column is not one of them).
  [[nodiscard]] std::uint32_t class_count() const noexcept { return class_count_; }
  // Class of a byte value; classes are intervals numbered by ascending bytes.
  [[nodiscard]] std::uint32_t byte_class(std::uint8_t byte) const noexcept {
    return class_map_[byte];
  }
  // The column of the end-of-input transition: `class_count()`.
  [[nodiscard]] std::uint32_t eoi_class() const noexcept { return class_count_; }
  // Number of states, the dead state included.
  [[nodiscard]] std::uint32_t state_count() const noexcept {
    return static_cast<std::uint32_t>(match_.size());
  }

  // The start state of a search anchored at the beginning of the input.
  [[nodiscard]] Result<StateId> start_state() const;

  // Transition on a byte; the dead state for an unknown state.
  [[nodiscard]] StateId next_state(StateId state, std::uint8_t byte) const noexcept {
    return next_state_by_class(state, class_map_[byte]);
  }
  // Transition on a byte class (or on `eoi_class()`); the dead state for an unknown state or
  // class.
  [[nodiscard]] StateId next_state_by_class(StateId state, std::uint32_t cls) const noexcept {
    if (state >= state_count() || cls >= stride_) return kDeadState;
    return table_[static_cast<std::size_t>(state) * stride_ + cls];
  }
  // The row of a state: one target per class, then the end-of-input target (`row_width()`
  // entries); empty for an unknown state.
  [[nodiscard]] std::span<const StateId> row(StateId state) const noexcept {
    if (state >= state_count()) return {};
    return {table_.data() + static_cast<std::size_t>(state) * stride_, stride_};
  }
  [[nodiscard]] std::uint32_t row_width() const noexcept { return stride_; }
  // Transition at the end of the input.
  [[nodiscard]] StateId next_eoi_state(StateId state) const noexcept {
    return next_state_by_class(state, class_count_);
  }

  [[nodiscard]] bool is_dead(StateId state) const noexcept { return state == kDeadState; }
  [[nodiscard]] bool is_match(StateId state) const noexcept {
    return state < state_count() && match_[state] != 0;
  }
  // No quit bytes are ever configured, so no state is a quit state.
  [[nodiscard]] bool is_quit(StateId) const noexcept { return false; }

  // Heap bytes held by the automaton.
  [[nodiscard]] std::uint64_t memory_bytes() const noexcept {
    return table_.size() * sizeof(StateId) + match_.size();
  }

  friend bool operator==(const DenseDfa&, const DenseDfa&) = default;

 private:
  friend class detail::Determinizer;

  std::array<std::uint8_t, 256> class_map_{};
  std::uint32_t class_count_ = 0;
  std::uint32_t stride_ = 0;  // class_count_ + 1
  std::vector<StateId> table_;
  std::vector<std::uint8_t> match_;
  StateId start_ = kDeadState;
  bool has_start_ = false;
};

}  // namespace velquarix::regex
