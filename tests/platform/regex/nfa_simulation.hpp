#pragma once
// A second matcher for the engine's automata: the Thompson NFA of a pattern, simulated directly
// on one input (all NFA states at once, position by position), without any determinization.
// It shares the parser and the NFA compiler with the engine, so it checks what comes after
// them: determinization, the closure cache, the work accounting and the materialisation.
//
// Assertions: "^" holds at position 0 and "$" at the end of the input, as in the engine.
// Time is O(input length x NFA size); callers keep both small.

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/regex/nfa.hpp"

namespace velquarix::regex::test_support {

class NfaSimulator {
 public:
  explicit NfaSimulator(const detail::Nfa& nfa) : nfa_(nfa), stamp_(nfa.states.size(), 0) {}

  // Whether the whole input is matched.
  bool accepts(std::string_view input) {
    const std::size_t n = input.size();
    std::vector<std::uint32_t> roots{nfa_.start};
    for (std::size_t pos = 0;; ++pos) {
      close(roots, pos == 0, pos == n);
      if (pos == n) break;
      const auto byte = static_cast<std::uint8_t>(input[pos]);
      roots.clear();
      for (const std::uint32_t id : current_) {
        const detail::NfaState& st = nfa_.states[id];
        if (st.kind == detail::NfaKind::ByteRange) {
          if (byte >= st.lo && byte <= st.hi) roots.push_back(st.next);
        } else if (st.kind == detail::NfaKind::Sparse) {
          for (std::uint32_t k = 0; k < st.count; ++k) {
            const detail::NfaTransition& t = nfa_.transitions[st.first + k];
            if (byte >= t.lo && byte <= t.hi) roots.push_back(t.next);
          }
        }
      }
      if (roots.empty()) return false;
    }
    for (const std::uint32_t id : current_) {
      if (nfa_.states[id].kind == detail::NfaKind::Match) return true;
    }
    return false;
  }

 private:
  // Every state reachable from `roots` through epsilon edges, assertions evaluated at this
  // position, into `current_`.
  void close(const std::vector<std::uint32_t>& roots, bool at_start, bool at_end) {
    ++generation_;
    current_.clear();
    stack_.assign(roots.begin(), roots.end());
    while (!stack_.empty()) {
      const std::uint32_t id = stack_.back();
      stack_.pop_back();
      if (stamp_[id] == generation_) continue;
      stamp_[id] = generation_;
      current_.push_back(id);
      const detail::NfaState& st = nfa_.states[id];
      switch (st.kind) {
        case detail::NfaKind::Empty:
          stack_.push_back(st.next);
          break;
        case detail::NfaKind::Union:
          for (std::uint32_t k = 0; k < st.count; ++k) {
            stack_.push_back(nfa_.alternates[st.first + k]);
          }
          break;
        case detail::NfaKind::LookStart:
          if (at_start) stack_.push_back(st.next);
          break;
        case detail::NfaKind::LookEnd:
          if (at_end) stack_.push_back(st.next);
          break;
        default:
          break;
      }
    }
  }

  const detail::Nfa& nfa_;
  std::vector<std::uint32_t> stamp_;
  std::uint32_t generation_ = 0;
  std::vector<std::uint32_t> current_;
  std::vector<std::uint32_t> stack_;
};

}  // namespace velquarix::regex::test_support
