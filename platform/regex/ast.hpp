#pragma once
// The parsed form of a pattern: a tree in one flat arena.
//
// Nodes are stored in post-order: every node comes after all of its children, so the root is
// the last node and a single forward pass over the arena visits children before parents. Later
// passes (sizing, NFA emission) use that order or an explicit stack; nothing recurses over the
// tree, however deeply the pattern nests.
//
// Class ranges are byte values in byte mode and Unicode scalar values in Unicode mode; they are
// sorted, non-overlapping and non-adjacent (merged), and in Unicode mode exclude surrogates.

#include <cstdint>
#include <vector>

#include "platform/regex/config.hpp"

namespace velquarix::regex::detail {

enum class NodeKind : std::uint8_t {
  Empty = 0,        // matches the empty string
  Bytes = 1,        // a literal byte string: `a` offset into `bytes`, `b` length (>= 1)
  Class = 2,        // one unit of a set: `a` offset into `ranges`, `b` range count (0: empty set)
  LookStart = 3,    // holds only at the start of the input
  LookEnd = 4,      // holds only at the end of the input
  Concat = 5,       // `a` offset into `children`, `b` count (>= 2)
  Alternation = 6,  // `a` offset into `children`, `b` count (>= 2)
  Repeat = 7,       // `a` child, `b` minimum, `c` maximum unless `unbounded`
};

struct Node {
  NodeKind kind = NodeKind::Empty;
  bool unbounded = false;
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  std::uint32_t c = 0;
};

struct Range {
  std::uint32_t lo = 0;
  std::uint32_t hi = 0;
  friend bool operator==(const Range&, const Range&) = default;
};

struct Ast {
  SyntaxMode mode = SyntaxMode::Bytes;
  std::vector<Node> nodes;
  std::vector<std::uint32_t> children;
  std::vector<std::uint8_t> bytes;
  std::vector<Range> ranges;
  std::uint32_t root = 0;
};

}  // namespace velquarix::regex::detail
