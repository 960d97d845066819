#pragma once
// The budgets one session tree shares: the count of live side validators, against
// `active_validators`, and the bytes every canonical set of the tree holds, against
// `canonical_bytes`.
//
// Every state of a tree shares one budget by reference count. `active` equals the number of live
// cursor entries in all active slabs of the tree; it only changes by relaxed compare-and-swap
// loops, it refuses to pass `limit` and it never goes below zero. `canonical_in_use` is the sum of
// the states' own `canonical_in_use`: a nested state's sets draw on the budget the caller set for
// the session, not on a fresh one of their own. A tree is stepped by one thread at a time, so it
// is a plain count, kept by `TreeCanonicalShare`.
//
// `journal_bytes` is the sum of the states' undo-log charges. The journal of a token is no part of
// what the session retains once the token is committed, so it is not charged to `session_bytes`
// (whose refusal would then depend on how the same bytes were cut into tokens); the whole tree's
// journals share one fixed allowance instead (undo_log.hpp), kept by `TreeJournalShare`.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>

#include "core/structured/session/charge_meter.hpp"

namespace velquarix {

// Where the parked states a build displaces go while a token or a mask may still be taken back
// (session_footprint.hpp); none outside one.
struct DisplacedStates;
// Where the exact walk notes the capacity its probes grow in the tree's canonical sets, to give
// it back before the next sibling probe (canonical_values.hpp); none outside the walk.
struct CanonicalGrowthLog;

struct ValidatorBudget {
  std::atomic<std::uint64_t> active{0};
  std::uint64_t limit = 0;
  std::uint64_t canonical_in_use = 0;
  std::uint64_t journal_bytes = 0;
  // The bytes of the tree's parked states (nested_state.hpp): a cache, not counted in
  // `session_bytes`, bounded by it instead.
  std::uint64_t parked_bytes = 0;
  // The work of the commit in progress: the units of every side cursor stepped anywhere in the
  // tree (one for an automaton, `commit_nested_step_units` for a nested state), bounded by
  // `mask_work` (a commit is held to the bound a mask is). Counted only while
  // `commit_counting` is set, so the probes of a mask, bounded by their own walk, count nothing.
  std::uint64_t commit_work = 0;
  bool commit_counting = false;
  // How many of the `active` validators are nested states (branches, negations, obligations,
  // side states). Stepping one runs a whole session state, which costs several times a
  // validator that is one automaton, and the work bounds charge it so (`nested_step_units`).
  std::uint64_t nested = 0;
  DisplacedStates* displaced = nullptr;
  CanonicalGrowthLog* canonical_growth = nullptr;
};

// The units one step of a nested state costs against `mask_work`; an automaton cursor's step
// costs one. Measured on o200k masks: a byte stepped through a nested state, with its undo
// entries and its rollback, costs about four bytes stepped through the root while the tree
// holds a few dozen states, and about eight once it holds more (their records and undo logs no
// longer stay in the caches: 65 object branches at a key, 120 ns a branch byte).
inline constexpr std::uint64_t kNestedStepUnits = 4;
inline constexpr std::uint64_t kWideNestedStepUnits = 8;
inline constexpr std::uint64_t kWideNestedStates = 32;
// Past several hundred states (unions of unions), a branch byte costs about 270 ns.
inline constexpr std::uint64_t kVastNestedStepUnits = 16;
inline constexpr std::uint64_t kVastNestedStates = 512;

// What one nested state's step costs in a tree holding `nested` of them.
[[nodiscard]] inline std::uint64_t nested_step_units(std::uint64_t nested) noexcept {
  if (nested > kVastNestedStates) return kVastNestedStepUnits;
  return nested > kWideNestedStates ? kWideNestedStepUnits : kNestedStepUnits;
}

// What one nested state's step costs a commit: twice a mask's, as measured (an anyOf of 65
// objects taking 10,000 bytes in one commit: 29 ns a unit at the mask's weight, about twice a
// mask's), since its undo log keeps growing over the whole token.
[[nodiscard]] inline std::uint64_t commit_nested_step_units(std::uint64_t nested) noexcept {
  return 2 * nested_step_units(nested);
}

// `n` more nested states among the active validators, or `n` fewer (never below zero).
inline void add_nested_validators(ValidatorBudget& budget, std::uint64_t n) noexcept {
  budget.nested = budget.nested > UINT64_MAX - n ? UINT64_MAX : budget.nested + n;
}
inline void remove_nested_validators(ValidatorBudget& budget, std::uint64_t n) noexcept {
  budget.nested = budget.nested > n ? budget.nested - n : 0;
}

// The units one byte costs when it steps every validator alive in the tree: one per automaton
// cursor, `nested_step_units` per nested state.
[[nodiscard]] inline std::uint64_t validator_step_units(const ValidatorBudget& budget) noexcept {
  const std::uint64_t active = budget.active.load(std::memory_order_relaxed);
  const std::uint64_t nested = std::min(budget.nested, active);
  const unsigned __int128 units =
      static_cast<unsigned __int128>(active) +
      static_cast<unsigned __int128>(nested) * (nested_step_units(nested) - 1);
  return units > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(units);
}

// One state's part of one of its tree's byte counts (`Total`): `held` bytes, given back to the
// tree when the state is dropped (a nested state dies with the sets its frames still hold, and
// with its journal).
template <std::uint64_t ValidatorBudget::* Total>
class TreeShare {
 public:
  TreeShare() noexcept = default;
  explicit TreeShare(ValidatorBudget* tree) noexcept : tree_(tree) {}
  TreeShare(TreeShare&& other) noexcept : tree_(other.tree_), held_(other.held_) {
    other.held_ = 0;
  }
  TreeShare& operator=(TreeShare&& other) noexcept {
    if (this != &other) {
      give_back();
      tree_ = other.tree_;
      held_ = other.held_;
      other.held_ = 0;
    }
    return *this;
  }
  TreeShare(const TreeShare&) = delete;
  TreeShare& operator=(const TreeShare&) = delete;
  ~TreeShare() { give_back(); }

  // The tree's total, or this state's own bytes when it belongs to no tree.
  [[nodiscard]] std::uint64_t tree_total() const noexcept {
    return tree_ != nullptr ? tree_->*Total : held_;
  }
  // This state now holds `held` bytes; the tree's total follows.
  void set(std::uint64_t held) noexcept {
    if (tree_ != nullptr) {
      const std::uint64_t rest = tree_->*Total > held_ ? tree_->*Total - held_ : 0;
      tree_->*Total = rest > UINT64_MAX - held ? UINT64_MAX : rest + held;
    }
    held_ = held;
  }

 private:
  void give_back() noexcept {
    if (tree_ != nullptr) {
      const std::uint64_t total = tree_->*Total;
      tree_->*Total = total > held_ ? total - held_ : 0;
    }
    held_ = 0;
  }

  ValidatorBudget* tree_ = nullptr;
  std::uint64_t held_ = 0;
};

using TreeCanonicalShare = TreeShare<&ValidatorBudget::canonical_in_use>;
using TreeJournalShare = TreeShare<&ValidatorBudget::journal_bytes>;
using TreeParkedShare = TreeShare<&ValidatorBudget::parked_bytes>;

// One more live validator, or ActiveValidators (observed active + 1, saturating; limit `limit`).
[[nodiscard]] LimitResult<void> acquire_validator(ValidatorBudget& budget) noexcept;

// One validator back; false (nothing changed) when none is active.
bool release_validator(ValidatorBudget& budget) noexcept;

// Holds one acquired validator until `disarm`; dropping it armed gives the validator back.
class ValidatorGuard {
 public:
  ValidatorGuard(std::shared_ptr<ValidatorBudget> budget, bool armed) noexcept
      : budget_(std::move(budget)), armed_(armed) {}
  ValidatorGuard(ValidatorGuard&& other) noexcept
      : budget_(std::move(other.budget_)), armed_(other.armed_) {
    other.armed_ = false;
  }
  ValidatorGuard(const ValidatorGuard&) = delete;
  ValidatorGuard& operator=(const ValidatorGuard&) = delete;
  ValidatorGuard& operator=(ValidatorGuard&&) = delete;
  ~ValidatorGuard() {
    if (armed_ && budget_ != nullptr) release_validator(*budget_);
  }
  void disarm() noexcept { armed_ = false; }

 private:
  std::shared_ptr<ValidatorBudget> budget_;
  bool armed_ = false;
};

}  // namespace velquarix
