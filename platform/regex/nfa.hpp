#pragma once
// `Ast` -> Thompson NFA over bytes.
//
// Every sub-pattern compiles to a fragment with one entry state and one exit state whose
// outgoing edge is patched when the fragment is joined to what follows. Repetition is expanded:
// a counted repetition emits its operand once per copy (an unbounded tail as a loop), so the
// NFA's size is a function of the tree alone. That size is computed exactly, with saturating
// arithmetic, before any state is emitted: a pattern over the limit, such as a{4294967295},
// fails at once without allocating its expansion.
//
// Emission walks the tree with an explicit stack of frames; a repeated operand is simply walked
// again for each copy. Time and memory are linear in the NFA's size.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/regex/ast.hpp"
#include "platform/regex/build_error.hpp"
#include "platform/regex/config.hpp"

namespace velquarix::regex::detail {

inline constexpr std::uint32_t kNoState = 0xFFFFFFFFu;

enum class NfaKind : std::uint8_t {
  ByteRange = 0,  // bytes lo..hi lead to `next`
  Sparse = 1,     // `count` transitions from `first` in `transitions`, ascending, disjoint
  Union = 2,      // epsilon edges to `count` states from `first` in `alternates`
  Empty = 3,      // epsilon edge to `next`
  LookStart = 4,  // epsilon edge to `next`, taken only at the start of the input
  LookEnd = 5,    // epsilon edge to `next`, taken only at the end of the input
  Fail = 6,       // no way out
  Match = 7,      // the pattern has matched
};

struct NfaState {
  NfaKind kind = NfaKind::Fail;
  std::uint8_t lo = 0;
  std::uint8_t hi = 0;
  std::uint32_t next = kNoState;
  std::uint32_t first = 0;
  std::uint32_t count = 0;
};

struct NfaTransition {
  std::uint8_t lo = 0;
  std::uint8_t hi = 0;
  std::uint32_t next = kNoState;
};

struct Nfa {
  std::vector<NfaState> states;
  std::vector<NfaTransition> transitions;
  std::vector<std::uint32_t> alternates;
  std::uint32_t start = 0;
  std::uint32_t match = 0;

  [[nodiscard]] std::uint64_t memory_bytes() const noexcept {
    return states.size() * sizeof(NfaState) + transitions.size() * sizeof(NfaTransition) +
           alternates.size() * sizeof(std::uint32_t);
  }
};

// The exact size of the NFA that `compile_nfa` emits for the tree, saturated at 2^64 - 1.
struct NfaSize {
  std::uint64_t states = 0;
  std::uint64_t transitions = 0;
  std::uint64_t alternates = 0;

  [[nodiscard]] std::uint64_t bytes() const noexcept;
};

[[nodiscard]] NfaSize measure_nfa(const Ast& ast);

// Fails with `NfaSizeLimit` when the measured size is above `limits.nfa_bytes`.
[[nodiscard]] Result<Nfa> compile_nfa(const Ast& ast, const Limits& limits);

}  // namespace velquarix::regex::detail
