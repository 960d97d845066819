// Integer ranges, written directly (see integer_range_dfa.hpp for why the tables are the regex
// road's own).
//
// Positions are the engine's byte-reading states: each reads one byte range and leads to a list
// of positions, the match or both (the looping tail leads to itself and the match). Groups in
// the text only ever stand at the end of a sequence, so a group's continuation is always the
// match and a position's successors are the entries of the group that follows it. A DFA state
// is a sorted set of positions (the match last) with the late-match flag; its row follows each
// class, ascending, to the successors of the positions reading it. Every position can still
// reach the match, so no recorded state is dropped for want of acceptance; the only state the
// materialisation leaves out is the empty late-match one, met right after a complete match.
// Work is the states times the classes times the positions in a state, all bounded by the
// number of digits (at most 19 per magnitude).

#include "core/automaton/integer_range_dfa.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <new>
#include <span>
#include <vector>

#include "core/automaton/integer_range_regex.hpp"
#include "core/automaton/regex_road.hpp"
#include "core/gates/process_gates.hpp"

namespace velquarix {
namespace {

using u64 = std::uint64_t;
using Pos = std::uint16_t;
constexpr Pos kMatch = 0xFFFF;  // sorts after every position

constexpr std::array<u64, 20> kPow10 = [] {
  std::array<u64, 20> p{};
  p[0] = 1;
  for (std::size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 10;
  return p;
}();

std::uint32_t digit_count(u64 v) noexcept {
  std::uint32_t d = 1;
  while (d < 20 && v >= kPow10[d]) ++d;
  return d;
}

// At most three entries for an equal-length split, one per alternative.
struct Entries {
  std::array<Pos, 3> ids{};
  std::uint32_t n = 0;
  void add(Pos p) noexcept { ids[n++] = p; }
};

class Positions {
 public:
  struct Position {
    std::uint8_t lo;
    std::uint8_t hi;
    std::uint16_t count;  // successors
    Pos one;              // the successor, when there is one
    std::uint32_t first;  // where the successors start in `succ`, when there are more
  };

  Positions() {
    pos.reserve(256);
    succ.reserve(64);
  }

  Pos add(std::uint8_t lo, std::uint8_t hi, const Pos* next, std::size_t n) {
    const auto id = static_cast<Pos>(pos.size());
    if (n == 1) {
      pos.push_back(Position{lo, hi, 1, next[0], 0});
    } else {
      pos.push_back(Position{lo, hi, static_cast<std::uint16_t>(n), 0,
                             static_cast<std::uint32_t>(succ.size())});
      succ.insert(succ.end(), next, next + n);
    }
    return id;
  }
  // The successors of position p.
  [[nodiscard]] std::span<const Pos> next(const Position& p) const noexcept {
    if (p.count == 1) return {&p.one, 1};
    return {succ.data() + p.first, p.count};
  }
  Pos add(std::uint8_t lo, std::uint8_t hi, const Entries& next) {
    return add(lo, hi, next.ids.data(), next.n);
  }
  Pos add_digit(std::uint32_t lo, std::uint32_t hi, const Entries& next) {
    return add(static_cast<std::uint8_t>('0' + lo), static_cast<std::uint8_t>('0' + hi), next);
  }

  // "[0-9]{n}": n copies, the last leading to the match.
  Pos any_digits(std::uint32_t n) {
    Pos id = add('0', '9', &kMatch, 1);
    for (std::uint32_t k = 1; k < n; ++k) id = add('0', '9', &id, 1);
    return id;
  }

  // "[1-9][0-9]{d,}" (d >= 1): d copies of [0-9], the last looping.
  Pos longer_than(std::uint32_t d) {
    const auto loop = static_cast<Pos>(pos.size());
    const std::array<Pos, 2> self = {loop, kMatch};
    Pos id = add('0', '9', self.data(), self.size());
    for (std::uint32_t k = 1; k < d; ++k) id = add('0', '9', &id, 1);
    return add('1', '9', &id, 1);
  }

  // "[1-9][0-9]{len-1}".
  Pos full_length(std::uint32_t len) {
    const Pos rest = any_digits(len - 1);
    return add('1', '9', &rest, 1);
  }

  Entries same_length(u64 a, u64 b, std::uint32_t len) {
    Entries out;
    if (a == 0 && b == kPow10[len] - 1) {
      out.add(any_digits(len));
      return out;
    }
    if (len == 1) {
      out.add(add_digit(static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b),
                        Entries{{kMatch}, 1}));
      return out;
    }
    const u64 p = kPow10[len - 1];
    const auto da = static_cast<std::uint32_t>(a / p);
    const auto db = static_cast<std::uint32_t>(b / p);
    if (da == db) {
      out.add(add_digit(da, da, same_length(a % p, b % p, len - 1)));
      return out;
    }
    out.add(add_digit(da, da, same_length(a % p, p - 1, len - 1)));
    if (db >= da + 2) {
      const Pos rest = any_digits(len - 1);
      out.add(add_digit(da + 1, db - 1, Entries{{rest}, 1}));
    }
    out.add(add_digit(db, db, same_length(0, b % p, len - 1)));
    return out;
  }

  void append(const Entries& e, std::vector<Pos>& out) {
    out.insert(out.end(), e.ids.begin(), e.ids.begin() + e.n);
  }

  void at_least(u64 a, std::vector<Pos>& out) {
    const std::uint32_t d = digit_count(a);
    append(same_length(a, kPow10[d] - 1, d), out);
    out.push_back(longer_than(d));
  }

  void range(u64 a, u64 b, std::vector<Pos>& out) {
    const std::uint32_t i = digit_count(a);
    const std::uint32_t j = digit_count(b);
    if (i == j) {
      append(same_length(a, b, i), out);
      return;
    }
    append(same_length(a, kPow10[i] - 1, i), out);
    for (std::uint32_t len = i + 1; len < j; ++len) out.push_back(full_length(len));
    append(same_length(kPow10[j - 1], b, j), out);
  }

  std::vector<Position> pos;
  std::vector<Pos> succ;
};

// The subset construction and the materialisation's numbering. Returns no value when a cap of
// the regex road would be met (never for a 64-bit range; the regex road then reports it).
std::optional<ByteDfaTables> build_tables(const Positions& ps, const std::vector<Pos>& start) {
  ByteDfaTables tables;
  // Byte classes as the engine cuts them from the ranges its states read.
  std::array<bool, 256> boundary{};
  for (const Positions::Position& p : ps.pos) {
    if (p.lo > 0) boundary[p.lo - 1] = true;
    boundary[p.hi] = true;
  }
  std::array<std::uint8_t, 256> first_byte{};
  std::uint32_t class_count = 0;
  first_byte[0] = 0;
  for (std::uint32_t b = 0; b < 256; ++b) {
    tables.class_map[b] = static_cast<std::uint16_t>(class_count);
    if (boundary[b] && b < 255) first_byte[++class_count] = static_cast<std::uint8_t>(b + 1);
  }
  ++class_count;

  // Interned states: keys back to back, the late-match flag beside each.
  std::vector<Pos> keys;
  std::vector<std::uint32_t> key_start;
  std::vector<std::uint8_t> late;
  std::vector<std::uint64_t> hashes;
  std::vector<std::uint32_t> slots(256, 0);  // state index + 1; grows at half load
  keys.reserve(1024);
  key_start.reserve(129);
  late.reserve(128);
  hashes.reserve(128);
  key_start.push_back(0);

  const auto hash = [](std::uint8_t flag, const Pos* k, std::size_t n) {
    std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ flag;
    for (std::size_t i = 0; i < n; ++i) {
      h = (h ^ k[i]) * 0xFF51AFD7ED558CCDULL;
      h ^= h >> 32;
    }
    return h;
  };
  const auto grow = [&] {
    std::vector<std::uint32_t> bigger(slots.size() * 2, 0);
    const std::size_t mask = bigger.size() - 1;
    for (std::uint32_t s = 0; s < late.size(); ++s) {
      std::size_t i = hashes[s] & mask;
      while (bigger[i] != 0) i = (i + 1) & mask;
      bigger[i] = s + 1;
    }
    slots.swap(bigger);
  };
  // The id (1-based, breadth-first) of the state, recorded when new.
  const auto intern = [&](std::uint8_t flag, const std::vector<Pos>& key) -> std::uint32_t {
    const std::size_t mask = slots.size() - 1;
    const std::uint64_t h = hash(flag, key.data(), key.size());
    std::size_t i = h & mask;
    while (slots[i] != 0) {
      const std::uint32_t s = slots[i] - 1;
      const std::uint32_t b = key_start[s];
      if (late[s] == flag && key_start[s + 1] - b == key.size() &&
          std::equal(key.begin(), key.end(), keys.begin() + b)) {
        return s + 1;
      }
      i = (i + 1) & mask;
    }
    const auto s = static_cast<std::uint32_t>(late.size());
    slots[i] = s + 1;
    keys.insert(keys.end(), key.begin(), key.end());
    key_start.push_back(static_cast<std::uint32_t>(keys.size()));
    late.push_back(flag);
    hashes.push_back(h);
    if (2 * late.size() > slots.size()) grow();
    return s + 1;
  };

  std::vector<Pos> first = start;
  std::sort(first.begin(), first.end());
  intern(0, first);
  std::uint64_t reached = 1;  // recorded states and the empty late-match one
  bool sink_met = false;

  std::vector<std::uint32_t> stamp(ps.pos.size(), 0);
  std::uint32_t round = 0;
  std::vector<Pos> next;
  next.reserve(64);
  tables.row_offsets.reserve(130);
  tables.accepting.reserve(129);
  tables.edges.reserve(std::size_t{128} * class_count);  // a full row for the first 128 states
  tables.row_offsets.push_back(0);                       // the dead state
  tables.accepting.push_back(0);
  for (std::uint32_t head = 0; head < late.size(); ++head) {
    tables.row_offsets.push_back(static_cast<std::uint32_t>(tables.edges.size()));
    const std::uint32_t kb = key_start[head];
    const std::uint32_t ke = key_start[head + 1];
    const bool matched = ke > kb && keys[ke - 1] == kMatch;
    const std::uint32_t readers = matched ? ke - 1 : ke;
    // Classes where the positions reading them change: a run of classes between two such cuts
    // reads the same positions, so it leads to one state (or nowhere). Bit c of `cuts` starts
    // a run at class c; the bit at class_count ends the last one.
    std::array<std::uint64_t, 5> cuts{};
    const auto set_cut = [&](std::uint32_t c) { cuts[c >> 6] |= std::uint64_t{1} << (c & 63); };
    set_cut(0);
    set_cut(class_count);
    for (std::uint32_t k = kb; k < readers; ++k) {
      const Positions::Position& p = ps.pos[keys[k]];
      set_cut(tables.class_map[p.lo]);
      set_cut(tables.class_map[p.hi] + 1u);
    }
    const auto next_cut = [&](std::uint32_t from) {
      std::uint32_t w = from >> 6;
      std::uint64_t bits = cuts[w] & (~std::uint64_t{0} << (from & 63));
      while (bits == 0) bits = cuts[++w];
      return w * 64 + static_cast<std::uint32_t>(std::countr_zero(bits));
    };
    for (std::uint32_t c = 0, end = 0; c < class_count; c = end) {
      end = next_cut(c + 1);
      const std::uint8_t r = first_byte[c];
      next.clear();
      ++round;
      bool to_match = false;
      for (std::uint32_t k = kb; k < readers; ++k) {
        const Positions::Position& p = ps.pos[keys[k]];
        if (r < p.lo || r > p.hi) continue;
        for (const Pos t : ps.next(p)) {
          if (t == kMatch) {
            to_match = true;
          } else if (stamp[t] != round) {
            stamp[t] = round;
            next.push_back(t);
          }
        }
      }
      if (next.empty() && !to_match) {
        // The empty set: dead, or after a match the state the materialisation leaves out.
        if (matched && !sink_met) {
          sink_met = true;
          if (++reached > kMaxDfaStates) return std::nullopt;
        }
        continue;
      }
      // Few positions: insertion sort.
      for (std::size_t i = 1; i < next.size(); ++i) {
        const Pos x = next[i];
        std::size_t j = i;
        for (; j > 0 && next[j - 1] > x; --j) next[j] = next[j - 1];
        next[j] = x;
      }
      if (to_match) next.push_back(kMatch);
      const std::size_t before = late.size();
      const std::uint32_t target = intern(matched ? 1 : 0, next);
      if (late.size() != before && ++reached > kMaxDfaStates) return std::nullopt;
      for (std::uint32_t k = c; k < end; ++k) {
        tables.edges.push_back(ByteDfaEdge{static_cast<std::uint16_t>(k), target});
      }
    }
    tables.accepting.push_back(matched ? 1 : 0);
  }
  tables.row_offsets.push_back(static_cast<std::uint32_t>(tables.edges.size()));
  if ((static_cast<std::uint64_t>(late.size()) + 1) * class_count > kMaxDfaCells) {
    return std::nullopt;
  }
  tables.start = 1;
  return tables;
}

// Nothing when the range is empty or a cap would be met: the regex road answers then.
std::optional<ByteDfaTables> direct_tables(std::optional<std::int64_t> minimum,
                                           std::optional<std::int64_t> maximum) {
  using i128 = __int128;
  const bool has_lo = minimum.has_value();
  const bool has_hi = maximum.has_value();
  const i128 lo = minimum.value_or(0);
  const i128 hi = maximum.value_or(0);
  Positions ps;
  std::vector<Pos> start;
  start.reserve(24);
  // The same alternatives as the text: negative part, "0", positive part.
  const i128 nh = (has_hi && hi < -1) ? hi : -1;
  if (!has_lo || (lo < 0 && lo <= nh)) {
    std::vector<Pos> magnitudes;
    if (!has_lo) {
      ps.at_least(static_cast<u64>(-nh), magnitudes);
    } else {
      ps.range(static_cast<u64>(-nh), static_cast<u64>(-lo), magnitudes);
    }
    start.push_back(ps.add('-', '-', magnitudes.data(), magnitudes.size()));
  }
  if ((!has_lo || lo <= 0) && (!has_hi || hi >= 0)) start.push_back(ps.add('0', '0', &kMatch, 1));
  const i128 pl = (has_lo && lo > 1) ? lo : 1;
  if (!has_hi) {
    ps.at_least(static_cast<u64>(pl), start);
  } else if (hi >= pl) {
    ps.range(static_cast<u64>(pl), static_cast<u64>(hi), start);
  }
  // Ids are 16-bit with kMatch above them all: a few thousand positions at most, far below.
  if (start.empty() || ps.pos.size() >= kMatch) return std::nullopt;
  return build_tables(ps, start);
}

}  // namespace

Result<ByteDfa> integer_range_dfa_by_regex(std::optional<std::int64_t> minimum,
                                           std::optional<std::int64_t> maximum) {
  return from_regex(integer_range_regex(minimum, maximum));
}

Result<ByteDfa> integer_range_dfa(std::optional<std::int64_t> minimum,
                                  std::optional<std::int64_t> maximum) {
  if (minimum && maximum && *minimum > *maximum)
    return integer_range_dfa_by_regex(minimum, maximum);
  try {
    auto permit = acquire_memory_permit(automaton_build_gate(), kRegexPermitBytes);
    if (!permit) return fail(std::move(permit.error()));
    auto tables = direct_tables(minimum, maximum);
    if (tables) return ByteDfa::from_tables(std::move(*tables));
  } catch (const std::bad_alloc&) {
    // A refused allocation, the permit already returned: the regex road gives its own account.
  }
  return integer_range_dfa_by_regex(minimum, maximum);
}

}  // namespace velquarix
