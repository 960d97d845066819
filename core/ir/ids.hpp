#pragma once
// The small handles of the IR: node ids, string references, runs and required-bit ranges.

#include <cstdint>

namespace velquarix {

// Index into a SchemaIR's node arena.
using NodeId = std::uint32_t;

// A byte range of the IR's string blob.
struct StrRef {
  std::uint32_t offset = 0;
  std::uint32_t len = 0;
  friend bool operator==(const StrRef&, const StrRef&) = default;
};

// A range (start, count) of one arena; the arena is named by the field that holds the run.
struct Run {
  std::uint32_t start = 0;
  std::uint32_t count = 0;
  friend bool operator==(const Run&, const Run&) = default;
};

// Field i of an object node is required when bit i % 64 of word first_word + i / 64 is set.
struct RequiredBits {
  std::uint32_t first_word = 0;
  std::uint32_t bit_count = 0;
  friend bool operator==(const RequiredBits&, const RequiredBits&) = default;
};

}  // namespace velquarix
