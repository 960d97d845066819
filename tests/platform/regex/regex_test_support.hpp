#pragma once
// Helpers shared by the regex engine tests: a whole-input matcher over the engine's queries,
// and a reading of the automaton the way the byte-DFA materialisation reads it (classes by
// smallest byte, breadth-first exploration from the anchored start, acceptance taken from the
// end-of-input transition, states that cannot reach acceptance dropped, the rest renumbered
// from 1).

#include <cstdint>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/regex/dense_dfa.hpp"
#include "platform/regex/regex_engine.hpp"

namespace velquarix::regex::test_support {

// Whether the whole input is accepted.
inline bool full_match(const DenseDfa& dfa, std::string_view input) {
  auto start = dfa.start_state();
  if (!start) return false;
  StateId s = *start;
  for (const char c : input) {
    s = dfa.next_state(s, static_cast<std::uint8_t>(c));
    if (dfa.is_dead(s)) return false;
  }
  return dfa.is_match(dfa.next_eoi_state(s));
}

struct Materialised {
  std::uint32_t class_count = 0;
  std::uint32_t reached = 0;      // non-dead states reached from the start
  std::uint32_t state_count = 0;  // kept states plus the dead state
  std::uint32_t start = 0;        // 0 when the start was dropped
  std::uint64_t edge_count = 0;
  std::vector<bool> accepting;  // by new id
};

inline Materialised materialise(const DenseDfa& dfa) {
  Materialised m;
  std::vector<std::uint8_t> reps;  // smallest byte of each class, in class order
  std::map<std::uint32_t, std::uint32_t> group_of;
  for (std::uint32_t b = 0; b < 256; ++b) {
    const std::uint32_t c = dfa.byte_class(static_cast<std::uint8_t>(b));
    if (group_of.emplace(c, static_cast<std::uint32_t>(reps.size())).second) {
      reps.push_back(static_cast<std::uint8_t>(b));
    }
  }
  m.class_count = static_cast<std::uint32_t>(reps.size());

  const StateId start = *dfa.start_state();
  std::map<StateId, std::uint32_t> index;  // engine id -> recording index
  std::vector<StateId> order;
  std::vector<std::vector<std::pair<std::uint32_t, StateId>>> rows;
  std::vector<bool> accepting;
  std::deque<StateId> queue{start};
  index.emplace(start, 0);
  while (!queue.empty()) {
    const StateId s = queue.front();
    queue.pop_front();
    order.push_back(s);
    rows.emplace_back();
    for (std::uint32_t c = 0; c < reps.size(); ++c) {
      const StateId t = dfa.next_state(s, reps[c]);
      if (dfa.is_dead(t)) continue;
      rows.back().emplace_back(c, t);
      if (index.emplace(t, static_cast<std::uint32_t>(index.size())).second) queue.push_back(t);
    }
    accepting.push_back(dfa.is_match(dfa.next_eoi_state(s)));
  }
  m.reached = static_cast<std::uint32_t>(order.size());

  std::vector<std::vector<std::uint32_t>> sources(order.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) {
    for (const auto& [c, t] : rows[i]) sources[index.at(t)].push_back(i);
  }
  std::vector<bool> live(order.size(), false);
  std::deque<std::uint32_t> work;
  for (std::uint32_t i = 0; i < order.size(); ++i) {
    if (accepting[i]) {
      live[i] = true;
      work.push_back(i);
    }
  }
  while (!work.empty()) {
    const std::uint32_t i = work.front();
    work.pop_front();
    for (const std::uint32_t src : sources[i]) {
      if (!live[src]) {
        live[src] = true;
        work.push_back(src);
      }
    }
  }
  std::vector<std::uint32_t> new_id(order.size(), 0);
  std::uint32_t next = 1;
  m.accepting.push_back(false);
  for (std::uint32_t i = 0; i < order.size(); ++i) {
    if (!live[i]) continue;
    new_id[i] = next++;
    m.accepting.push_back(accepting[i]);
    for (const auto& [c, t] : rows[i]) {
      if (live[index.at(t)]) ++m.edge_count;
    }
  }
  m.state_count = next;
  m.start = new_id[0];
  return m;
}

// A random pattern over the letters a, b and c, at most `depth` constructs deep, in the common
// subset of this engine's dialect and ECMAScript: letters, "\x61", classes with ranges and
// negation, ".", groups of both kinds, alternation with empty alternatives, greedy and lazy
// repetition with small counts, and (when `anchors`) "^" and "$".
inline std::string random_pattern(std::mt19937& rng, int depth, bool anchors) {
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  if (depth <= 0) {
    switch (pick(8)) {
      case 0:
        return "[ab]";
      case 1:
        return "[^a]";
      case 2:
        return "[a-c]";
      case 3:
        return ".";
      case 4:
        return "\\x61";
      default:
        return std::string(1, static_cast<char>('a' + pick(3)));
    }
  }
  switch (pick(anchors ? 12 : 10)) {
    case 0:
    case 1:
      return random_pattern(rng, depth - 1, anchors) + random_pattern(rng, depth - 1, anchors);
    case 2:
      return "(?:" + random_pattern(rng, depth - 1, anchors) + "|" +
             random_pattern(rng, depth - 1, anchors) + ")";
    case 3:
      return "(" + random_pattern(rng, depth - 1, anchors) + "|)";
    case 4: {
      static constexpr const char* kOps[] = {"*", "+", "?", "*?", "+?", "??"};
      return "(?:" + random_pattern(rng, depth - 1, anchors) + ")" + kOps[pick(6)];
    }
    case 5: {
      const int n = pick(3);
      std::string op = "{" + std::to_string(n);
      switch (pick(3)) {
        case 0:
          op += "}";
          break;
        case 1:
          op += ",}";
          break;
        default:
          op += "," + std::to_string(n + pick(3)) + "}";
          break;
      }
      if (pick(4) == 0) op += "?";
      return "(?:" + random_pattern(rng, depth - 1, anchors) + ")" + op;
    }
    case 6:
      return "(?:)";
    case 7:
    case 8:
    case 9:
      return random_pattern(rng, 0, anchors) + random_pattern(rng, depth - 1, anchors);
    case 10:
      return "^" + random_pattern(rng, depth - 1, anchors);
    default:
      return random_pattern(rng, depth - 1, anchors) + "$";
  }
}

// Every string over `alphabet` of length up to `max_len`, shortest first.
inline std::vector<std::string> all_strings(std::string_view alphabet, std::size_t max_len) {
  std::vector<std::string> out{""};
  for (std::size_t begin = 0, len = 1; len <= max_len; ++len) {
    const std::size_t end = out.size();
    for (std::size_t i = begin; i < end; ++i) {
      for (const char c : alphabet) out.push_back(out[i] + c);
    }
    begin = end;
  }
  return out;
}

}  // namespace velquarix::regex::test_support
