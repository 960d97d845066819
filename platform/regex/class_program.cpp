#include "platform/regex/class_program.hpp"

#include <map>
#include <vector>

#include "platform/regex/utf8.hpp"

namespace velquarix::regex::detail {
namespace {

struct ByteRange {
  std::uint8_t lo;
  std::uint8_t hi;
};

struct Sequence {
  std::uint8_t len = 0;
  ByteRange r[4];
};

// Splits the scalar values lo..hi (no surrogates) into UTF-8 sequences of byte ranges, in
// ascending order: first at the encoding-length boundaries, then wherever the continuation
// bytes would not span their full range, until each piece is a product of byte ranges.
void utf8_sequences(std::uint32_t lo, std::uint32_t hi, std::vector<Sequence>& out) {
  struct Span {
    std::uint32_t lo, hi;
  };
  Span stack[16];
  std::size_t depth = 0;
  stack[depth++] = {lo, hi};
  while (depth > 0) {
    Span r = stack[--depth];
    while (true) {
      bool split = false;
      for (const std::uint32_t max : {0x7Fu, 0x7FFu, 0xFFFFu}) {
        if (r.lo <= max && max < r.hi) {
          stack[depth++] = {max + 1, r.hi};
          r.hi = max;
          split = true;
          break;
        }
      }
      if (split) continue;
      if (r.hi <= 0x7F) {
        Sequence s;
        s.len = 1;
        s.r[0] = {static_cast<std::uint8_t>(r.lo), static_cast<std::uint8_t>(r.hi)};
        out.push_back(s);
        break;
      }
      for (std::uint32_t i = 1; i < 4; ++i) {
        const std::uint32_t m = (std::uint32_t{1} << (6 * i)) - 1;
        if ((r.lo & ~m) == (r.hi & ~m)) continue;
        if ((r.lo & m) != 0) {
          stack[depth++] = {(r.lo | m) + 1, r.hi};
          r.hi = r.lo | m;
          split = true;
          break;
        }
        if ((r.hi & m) != m) {
          stack[depth++] = {r.hi & ~m, r.hi};
          r.hi = (r.hi & ~m) - 1;
          split = true;
          break;
        }
      }
      if (split) continue;
      std::uint8_t a[4], b[4];
      const std::size_t n = encode_utf8(r.lo, a);
      (void)encode_utf8(r.hi, b);  // same length as r.lo: the span lies in one length band
      Sequence s;
      s.len = static_cast<std::uint8_t>(n);
      for (std::size_t i = 0; i < n; ++i) s.r[i] = {a[i], b[i]};
      out.push_back(s);
      break;
    }
  }
}

ClassProgram byte_program(const Range* ranges, std::uint32_t count) {
  ClassProgram p;
  if (count == 0) return p;
  p.edges.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    p.edges.push_back({static_cast<std::uint8_t>(ranges[i].lo),
                       static_cast<std::uint8_t>(ranges[i].hi), kClassExit});
  }
  p.node_first = {0, count};
  p.root = 0;
  return p;
}

}  // namespace

ClassProgram build_class_program(const Range* ranges, std::uint32_t count, SyntaxMode mode) {
  if (mode == SyntaxMode::Bytes) return byte_program(ranges, count);
  ClassProgram p;
  if (count == 0) return p;

  std::vector<Sequence> seqs;
  for (std::uint32_t i = 0; i < count; ++i) utf8_sequences(ranges[i].lo, ranges[i].hi, seqs);

  // Prefix tree. Sequences arrive in ascending order, and at every level two ranges are either
  // equal or disjoint, so a shared prefix can only continue through a node's last edge.
  struct TrieEdge {
    std::uint8_t lo, hi;
    std::uint32_t child;  // kClassExit for the last byte of a sequence
  };
  std::vector<std::vector<TrieEdge>> trie(1);
  for (const Sequence& s : seqs) {
    std::uint32_t node = 0;
    for (std::uint8_t i = 0; i < s.len; ++i) {
      const bool last = i + 1 == s.len;
      auto& edges = trie[node];
      if (!last && !edges.empty() && edges.back().lo == s.r[i].lo && edges.back().hi == s.r[i].hi &&
          edges.back().child != kClassExit) {
        node = edges.back().child;
        continue;
      }
      if (last) {
        edges.push_back({s.r[i].lo, s.r[i].hi, kClassExit});
      } else {
        const auto child = static_cast<std::uint32_t>(trie.size());
        edges.push_back({s.r[i].lo, s.r[i].hi, child});
        trie.emplace_back();
        node = child;
      }
    }
  }

  // Merge equal subtrees. Children are created after their parents, so a walk in descending
  // index order meets every child before its parent.
  std::vector<std::uint32_t> canon(trie.size(), 0);
  std::map<std::vector<std::uint32_t>, std::uint32_t> seen;
  std::vector<std::uint32_t> key;
  p.node_first.push_back(0);
  for (std::size_t k = trie.size(); k-- > 0;) {
    key.clear();
    for (const TrieEdge& e : trie[k]) {
      key.push_back(e.lo);
      key.push_back(e.hi);
      key.push_back(e.child == kClassExit ? kClassExit : canon[e.child]);
    }
    const auto [it, inserted] = seen.try_emplace(key, p.node_count());
    if (inserted) {
      for (std::size_t j = 0; j < key.size(); j += 3) {
        p.edges.push_back(
            {static_cast<std::uint8_t>(key[j]), static_cast<std::uint8_t>(key[j + 1]), key[j + 2]});
      }
      p.node_first.push_back(static_cast<std::uint32_t>(p.edges.size()));
    }
    canon[k] = it->second;
  }
  p.root = canon[0];
  return p;
}

}  // namespace velquarix::regex::detail
