#pragma once
// Helpers shared by the automaton tests: small graph builders and an invariant checker that
// every ByteDfa, whatever its road, must pass.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/automaton/byte_dfa.hpp"
#include "core/automaton/graph.hpp"
#include "core/automaton/regex_road.hpp"

namespace velquarix::testing_support {

// A GraphSpec accepting exactly the given words, as a trie: state 0 is the root and states are
// added in the order the words first need them.
inline GraphSpec trie_spec(const std::vector<std::string>& words) {
  GraphSpec spec;
  spec.states.emplace_back();
  for (const std::string& w : words) {
    std::uint32_t s = 0;
    for (const char ch : w) {
      const auto byte = static_cast<std::uint8_t>(ch);
      std::uint32_t next = 0;
      for (const SpecTransition& t : spec.states[s].transitions) {
        if (t.byte == byte) next = t.target;
      }
      if (next == 0) {
        next = static_cast<std::uint32_t>(spec.states.size());
        spec.states[s].transitions.push_back({byte, next});
        spec.states.emplace_back();
      }
      s = next;
    }
    spec.states[s].accepting = true;
  }
  return spec;
}

// The two automata are the same record: classes, rows, accepting flags, start and the derived
// tables (class members, live classes, completion counts).
inline void expect_identical_dfa(const ByteDfa& got, const ByteDfa& want, std::string_view what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(got.class_map(), want.class_map());
  EXPECT_EQ(got.start(), want.start());
  ASSERT_EQ(got.state_count(), want.state_count());
  EXPECT_TRUE(std::ranges::equal(got.row_offsets(), want.row_offsets()));
  EXPECT_TRUE(std::ranges::equal(got.edges(), want.edges()));
  for (std::uint32_t s = 0; s < want.state_count(); ++s) {
    EXPECT_EQ(got.is_accepting(s), want.is_accepting(s)) << "state " << s;
    EXPECT_EQ(got.completion_count(s), want.completion_count(s)) << "state " << s;
    EXPECT_EQ(got.live_classes(s), want.live_classes(s)) << "state " << s;
  }
  ASSERT_EQ(got.class_count(), want.class_count());
  for (std::uint32_t c = 0; c < want.class_count(); ++c) {
    EXPECT_TRUE(std::ranges::equal(got.class_members(c), want.class_members(c))) << "class " << c;
  }
}

// The regex road's automaton of `text`, which must build.
inline ByteDfa regex_dfa(std::string_view text) {
  auto dfa = from_regex(text);
  EXPECT_TRUE(dfa.has_value()) << text;
  return dfa ? std::move(*dfa) : std::move(*from_regex(""));
}

// Pointers to each automaton of `dfas`, for the builders that take a span of them.
inline std::vector<const ByteDfa*> pointers(const std::vector<ByteDfa>& dfas) {
  std::vector<const ByteDfa*> out;
  for (const ByteDfa& d : dfas) out.push_back(&d);
  return out;
}

// Checks the record invariants of a ByteDfa, and that its classes are the coarsest ones.
inline void expect_dfa_invariants(const ByteDfa& dfa) {
  const std::uint64_t n = dfa.state_count();
  const std::uint64_t k = dfa.class_count();
  ASSERT_GE(n, 1u);
  ASSERT_GE(k, 1u);
  ASSERT_LE(k, 256u);
  EXPECT_LE(n * k, kMaxDfaCells);
  // Classes partition the bytes, ascending members, numbered by smallest byte.
  int seen = 0;
  for (std::uint32_t c = 0; c < k; ++c) {
    const auto members = dfa.class_members(c);
    ASSERT_FALSE(members.empty());
    if (c > 0) {
      EXPECT_LT(dfa.class_members(c - 1)[0], members[0]);
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) {
        EXPECT_LT(members[i - 1], members[i]);
      }
      EXPECT_EQ(dfa.class_map()[members[i]], c);
      ++seen;
    }
  }
  EXPECT_EQ(seen, 256);
  // The dead state.
  EXPECT_FALSE(dfa.is_accepting(0));
  EXPECT_TRUE(dfa.row(0).empty());
  EXPECT_EQ(dfa.completion_count(0), 0u);
  EXPECT_TRUE(dfa.live_classes(0).empty());
  // Rows.
  ASSERT_EQ(dfa.row_offsets().size(), n + 1);
  EXPECT_EQ(dfa.row_offsets()[0], 0u);
  EXPECT_EQ(dfa.row_offsets()[n], dfa.edge_count());
  for (std::uint32_t s = 0; s < n; ++s) {
    ByteSet classes;
    int previous = -1;
    for (const ByteDfaEdge& e : dfa.row(s)) {
      EXPECT_GT(static_cast<int>(e.class_id), previous);
      previous = e.class_id;
      EXPECT_LT(e.class_id, k);
      EXPECT_GE(e.target, 1u);
      EXPECT_LT(e.target, n);
      classes.insert(e.class_id);
    }
    EXPECT_EQ(classes, dfa.live_classes(s));
  }
  // Every state but the dead one reaches acceptance; the start is 0 exactly when nothing is
  // accepted.
  std::vector<bool> live(n, false);
  for (bool changed = true; changed;) {
    changed = false;
    for (std::uint32_t s = 1; s < n; ++s) {
      if (live[s]) continue;
      bool reaches = dfa.is_accepting(s);
      for (const ByteDfaEdge& e : dfa.row(s)) reaches = reaches || live[e.target];
      if (reaches) live[s] = changed = true;
    }
  }
  for (std::uint32_t s = 1; s < n; ++s) EXPECT_TRUE(live[s]) << "state " << s;
  EXPECT_EQ(dfa.start() == 0, dfa.completion_count(dfa.start()) == 0);
  // Coarsest classes: every pair of classes is told apart by some state.
  for (std::uint32_t c = 0; c < k; ++c) {
    for (std::uint32_t d = c + 1; d < k; ++d) {
      bool differ = false;
      for (std::uint32_t s = 1; s < n && !differ; ++s) {
        differ = dfa.step(s, dfa.class_members(c)[0]) != dfa.step(s, dfa.class_members(d)[0]);
      }
      EXPECT_TRUE(differ) << "classes " << c << " and " << d << " behave alike";
    }
  }
}

inline void expect_materialization_error(const EngineError& e) {
  EXPECT_EQ(e.code, ErrorCode::InternalLimitExceeded);
  EXPECT_EQ(e.stage, Stage::L3);
  EXPECT_EQ(e.message, "reference DFA state count exceeds the materialization limit");
  ASSERT_TRUE(e.limit.has_value());
  EXPECT_EQ(e.limit->kind, LimitKind::StateCount);
  EXPECT_EQ(e.limit->observed, 65537u);
  EXPECT_EQ(e.limit->maximum, 65536u);
  EXPECT_FALSE(e.observed.has_value());
  EXPECT_FALSE(e.pointer.has_value());
  EXPECT_FALSE(e.keyword.has_value());
}

inline void expect_graph_cap(const EngineError& e, std::string_view observed) {
  EXPECT_EQ(e.code, ErrorCode::InternalLimitExceeded);
  EXPECT_EQ(e.stage, Stage::L3);
  EXPECT_EQ(e.message, "automaton graph cap");
  EXPECT_EQ(e.observed, std::optional<std::string>(std::string(observed)));
  EXPECT_FALSE(e.limit.has_value());
  EXPECT_FALSE(e.pointer.has_value());
  EXPECT_FALSE(e.keyword.has_value());
}

}  // namespace velquarix::testing_support
