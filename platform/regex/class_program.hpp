#pragma once
// One class of the pattern as a small acyclic byte automaton, ready to be copied into the NFA.
//
// In byte mode a class is one node whose transitions are the class's byte ranges, all leading
// to the exit. In Unicode mode the scalar-value ranges are split into UTF-8 byte-range
// sequences (ascending), inserted into a prefix tree, and equal subtrees are merged, which
// gives the smallest acyclic automaton for the class: the continuation-byte tails that most
// multi-byte sequences share are built once.
//
// Nodes are numbered children first; a transition leads to a node or to `kClassExit`. A class
// with no ranges has no nodes (it matches nothing).

#include <cstdint>
#include <vector>

#include "platform/regex/ast.hpp"
#include "platform/regex/config.hpp"

namespace velquarix::regex::detail {

inline constexpr std::uint32_t kClassExit = 0xFFFFFFFFu;

struct ClassEdge {
  std::uint8_t lo = 0;
  std::uint8_t hi = 0;
  std::uint32_t target = kClassExit;
};

struct ClassProgram {
  std::vector<ClassEdge> edges;
  std::vector<std::uint32_t> node_first;  // node i owns edges [node_first[i], node_first[i + 1])
  std::uint32_t root = 0;

  [[nodiscard]] std::uint32_t node_count() const noexcept {
    return node_first.empty() ? 0 : static_cast<std::uint32_t>(node_first.size() - 1);
  }
};

// `ranges` are normalised (bytes in byte mode, scalar values in Unicode mode).
[[nodiscard]] ClassProgram build_class_program(const Range* ranges, std::uint32_t count,
                                               SyntaxMode mode);

}  // namespace velquarix::regex::detail
