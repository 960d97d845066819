#include "platform/regex/determinize.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace velquarix::regex::detail {
namespace {

// Flags of a DFA state. kLateMatch and kAtStart are part of the state's identity; kHasMatch and
// kHasLookEnd follow from its set and are cached beside it.
constexpr std::uint8_t kLateMatch = 1;   // the input before the last byte was matched
constexpr std::uint8_t kAtStart = 2;     // the start state, when its set waits on an end assertion
constexpr std::uint8_t kHasMatch = 4;    // the set holds the NFA match state
constexpr std::uint8_t kHasLookEnd = 8;  // the set holds an unsatisfied end-of-input assertion

// The engine's own bound on the number of DFA states (ids are 32-bit, and the table index is
// computed in 64 bits).
constexpr std::uint64_t kMaxStates = std::uint64_t{1} << 31;

// The closure cache: per NFA state that a byte leads to, its closure when that closure is small
// but took a long epsilon walk to find (a chain of empty groups or alternatives between two
// bytes, walked again for every DFA state that passes there).
constexpr std::uint32_t kUnprobed = 0xFFFFFFFFu;
constexpr std::uint32_t kUncached = 0xFFFFFFFEu;
constexpr std::uint32_t kMaxCachedClosure = 16;  // deciding states of a cached closure
constexpr std::uint32_t kCacheWalkFactor = 4;    // a cached walk visits 4x its result or more

// Steps charged for a lookup in the state table and for a new state, besides their key words:
// both touch memory at random places (the hash table, the growing tables), which costs as much
// as many steps of a closure once the tables outgrow the caches.
constexpr std::uint64_t kLookupSteps = 32;
constexpr std::uint64_t kNewStateSteps = 128;

[[nodiscard]] constexpr std::uint64_t log2_ceil(std::uint64_t n) noexcept {
  std::uint64_t bits = 0;
  while ((std::uint64_t{1} << bits) < n) ++bits;
  return bits;
}

// A set of NFA state ids with O(1) insert, membership and clear.
class SparseSet {
 public:
  explicit SparseSet(std::size_t capacity) : dense_(capacity), sparse_(capacity, 0) {}
  void clear() noexcept { len_ = 0; }
  [[nodiscard]] std::uint32_t size() const noexcept { return len_; }
  // True when `x` was not yet in the set.
  bool insert(std::uint32_t x) noexcept {
    const std::uint32_t i = sparse_[x];
    if (i < len_ && dense_[i] == x) return false;
    sparse_[x] = len_;
    dense_[len_++] = x;
    return true;
  }

 private:
  std::vector<std::uint32_t> dense_;
  std::vector<std::uint32_t> sparse_;
  std::uint32_t len_ = 0;
};

[[nodiscard]] std::uint64_t hash_key(std::uint8_t flags, const std::uint32_t* ids,
                                     std::size_t n) noexcept {
  std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ flags;
  for (std::size_t i = 0; i < n; ++i) {
    h = (h ^ ids[i]) * 0xFF51AFD7ED558CCDULL;
    h ^= h >> 32;
  }
  return h;
}

}  // namespace

class Determinizer {
 public:
  Determinizer(const Nfa& nfa, const ByteClasses& classes, const Limits& limits)
      : nfa_(nfa),
        classes_(classes),
        limits_(limits),
        stride_(classes.count + 1),
        step_(nfa.states.size() <= (1u << 16)   ? 1
              : nfa.states.size() <= (1u << 18) ? 2
                                                : 4),
        visited_(nfa.states.size()),
        probe_visited_(nfa.states.size()),
        cache_slot_(nfa.states.size(), kUnprobed) {}

  Result<DenseDfa> run() {
    // Room for the first few dozen states at once, so a small automaton grows no table step
    // by step; the limits count sizes, not this room.
    constexpr std::size_t kFirstStates = 32;
    key_start_.reserve(kFirstStates + 1);
    flags_.reserve(kFirstStates);
    table_.reserve(kFirstStates * stride_);
    key_data_.reserve(8 * kFirstStates);
    stack_.reserve(kFirstStates);
    cur_key_.reserve(kFirstStates);
    next_key_.reserve(kFirstStates);
    // State 0: the dead state, an empty set that never matched. It is not in the hash table:
    // `intern` recognises its key directly.
    key_start_.push_back(0);
    key_start_.push_back(0);
    flags_.push_back(0);
    table_.assign(stride_, kDeadState);
    slots_.assign(64, 0);

    const std::uint32_t entry = nfa_.start;
    std::uint8_t f = closure(&entry, 1, true, false, next_key_);
    if (f & kHasLookEnd) f |= kAtStart;
    auto start = intern(f, next_key_);
    if (!start) return std::unexpected(start.error());

    for (std::uint32_t s = 1; s < flags_.size(); ++s) {
      auto row = fill_row(s);
      if (!row) return std::unexpected(row.error());
    }

    DenseDfa dfa;
    dfa.class_map_ = classes_.map;
    dfa.class_count_ = classes_.count;
    dfa.stride_ = stride_;
    dfa.table_ = std::move(table_);
    dfa.match_.resize(flags_.size());
    for (std::size_t s = 0; s < flags_.size(); ++s)
      dfa.match_[s] = (flags_[s] & kLateMatch) ? 1 : 0;
    dfa.start_ = *start;
    dfa.has_start_ = true;
    return dfa;
  }

 private:
  // Follows epsilon edges from `targets` and writes the sorted set of deciding states to `out`.
  // A start assertion holds only when `at_start`; one that does not hold is dropped, since no
  // later position can satisfy it. An end assertion is followed when `at_end` and otherwise
  // kept in the set, to be resolved at the end of the input. Returns kHasMatch and kHasLookEnd
  // as they apply to the set.
  std::uint8_t closure(const std::uint32_t* targets, std::size_t n, bool at_start, bool at_end,
                       std::vector<std::uint32_t>& out) {
    visited_.clear();
    out.clear();
    stack_.clear();
    for (std::size_t i = n; i-- > 0;) stack_.push_back(targets[i]);
    const std::uint8_t flags = walk(at_start, at_end, 0, out);
    finish_key(out);
    return flags;
  }

  // The closure of the targets of one byte class (no assertion holds: the position is neither
  // the start nor the end). Targets whose closure is cached contribute it at once; the others
  // are walked together.
  std::uint8_t byte_closure(const std::uint32_t* targets, std::size_t n,
                            std::vector<std::uint32_t>& out) {
    visited_.clear();
    out.clear();
    stack_.clear();
    std::uint8_t flags = 0;
    for (std::size_t i = n; i-- > 0;) {
      // Probing many targets may cost many walks: stop once the work limit is passed (the
      // caller then fails).
      if (over_work_limit()) return flags;
      const std::uint32_t t = targets[i];
      const std::uint32_t slot = cached_closure(t);
      if (slot == kUncached) {
        stack_.push_back(t);
        continue;
      }
      flags |= static_cast<std::uint8_t>(cache_data_[slot]);
      const std::uint32_t len = cache_data_[slot + 1];
      work_ += (len + 1) * step_;
      for (std::uint32_t k = 0; k < len; ++k) {
        const std::uint32_t id = cache_data_[slot + 2 + k];
        if (visited_.insert(id)) out.push_back(id);
      }
    }
    flags |= walk(false, false, 0, out);
    finish_key(out);
    return flags;
  }

  void finish_key(std::vector<std::uint32_t>& out) {
    work_ += out.size() * (1 + 2 * log2_ceil(out.size()));
    // The ids are distinct, so any sort gives the one sorted key; short keys, the common case,
    // sort fastest by insertion.
    if (out.size() > 24) {
      std::sort(out.begin(), out.end());
      return;
    }
    std::uint32_t* const a = out.data();
    for (std::size_t i = 1; i < out.size(); ++i) {
      const std::uint32_t x = a[i];
      std::size_t j = i;
      for (; j > 0 && a[j - 1] > x; --j) a[j] = a[j - 1];
      a[j] = x;
    }
  }

  // The cache slot of the closure of `t` at a position where no assertion holds, or kUncached.
  // A target not seen before is walked alone once; its closure is kept when it is small and
  // the walk was long, and when the working data stays within its limit.
  std::uint32_t cached_closure(std::uint32_t t) {
    std::uint32_t& slot = cache_slot_[t];
    if (slot != kUnprobed) return slot;
    slot = kUncached;
    const NfaKind kind = nfa_.states[t].kind;
    if (kind != NfaKind::Empty && kind != NfaKind::Union) return slot;
    probe_visited_.clear();
    probe_out_.clear();
    std::swap(stack_, probe_stack_);
    stack_.clear();
    stack_.push_back(t);
    const std::uint8_t flags =
        walk_with(probe_visited_, false, false, kMaxCachedClosure, probe_out_);
    std::swap(stack_, probe_stack_);
    const std::uint64_t walked = probe_visited_.size();
    if (over_work_limit() || probe_out_.size() > kMaxCachedClosure ||
        walked < kCacheWalkFactor * (probe_out_.size() + 1)) {
      return slot;
    }
    // The cache takes at most half of the working memory, and its offsets stay below the two
    // marks.
    if (working_bytes() + (probe_out_.size() + 2) * sizeof(std::uint32_t) >
            limits_.determinize_bytes / 2 ||
        cache_data_.size() + probe_out_.size() + 2 >= kUncached) {
      return slot;
    }
    slot = static_cast<std::uint32_t>(cache_data_.size());
    cache_data_.push_back(flags);
    cache_data_.push_back(static_cast<std::uint32_t>(probe_out_.size()));
    cache_data_.insert(cache_data_.end(), probe_out_.begin(), probe_out_.end());
    return slot;
  }

  std::uint8_t walk(bool at_start, bool at_end, std::uint32_t cap,
                    std::vector<std::uint32_t>& out) {
    return walk_with(visited_, at_start, at_end, cap, out);
  }

  // Depth-first from the states on `stack_`, marking them in `visited`; deciding states go to
  // `out` (unsorted). With a nonzero `cap`, stops once `out` holds more than `cap` states.
  // Every state taken from the stack is one step of work; past the work limit the walk stops
  // short, and the caller fails.
  std::uint8_t walk_with(SparseSet& visited, bool at_start, bool at_end, std::uint32_t cap,
                         std::vector<std::uint32_t>& out) {
    std::uint8_t flags = 0;
    while (!stack_.empty()) {
      if ((cap != 0 && out.size() > cap) || over_work_limit()) break;
      work_ += step_;
      const std::uint32_t id = stack_.back();
      stack_.pop_back();
      if (!visited.insert(id)) continue;
      const NfaState& st = nfa_.states[id];
      switch (st.kind) {
        case NfaKind::ByteRange:
        case NfaKind::Sparse:
          out.push_back(id);
          break;
        case NfaKind::Match:
          out.push_back(id);
          flags |= kHasMatch;
          break;
        case NfaKind::Empty:
          stack_.push_back(st.next);
          break;
        case NfaKind::Union:
          for (std::uint32_t k = st.count; k-- > 0;)
            stack_.push_back(nfa_.alternates[st.first + k]);
          break;
        case NfaKind::LookStart:
          if (at_start) stack_.push_back(st.next);
          break;
        case NfaKind::LookEnd:
          if (at_end) {
            stack_.push_back(st.next);
          } else {
            out.push_back(id);
            flags |= kHasLookEnd;
          }
          break;
        case NfaKind::Fail:
          break;
      }
    }
    return flags;
  }

  // The id of the state with this key, created (and queued, by being appended) when new.
  Result<StateId> intern(std::uint8_t flags, const std::vector<std::uint32_t>& key) {
    if (key.empty() && (flags & kLateMatch) == 0) return kDeadState;
    const std::uint64_t h = hash_key(flags, key.data(), key.size());
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = h & mask;
    work_ += key.size() + kLookupSteps;
    while (slots_[i] != 0) {
      const StateId id = slots_[i];
      work_ += key.size() + 1;
      if (flags_[id] == flags) {
        const std::uint32_t b = key_start_[id], e = key_start_[id + 1];
        if (e - b == key.size() &&
            (key.empty() || std::memcmp(key_data_.data() + b, key.data(),
                                        key.size() * sizeof(std::uint32_t)) == 0)) {
          return id;
        }
      }
      i = (i + 1) & mask;
    }

    const std::uint64_t count = flags_.size() + std::uint64_t{1};
    if (count > kMaxStates) {
      return std::unexpected(
          BuildError(ErrorKind::StateLimit, Phase::Determinize, "", 0, kMaxStates));
    }
    const std::uint64_t dfa_bytes = count * (stride_ * sizeof(StateId) + 1);
    if (dfa_bytes > limits_.dfa_bytes) {
      return std::unexpected(
          BuildError(ErrorKind::DfaSizeLimit, Phase::Determinize, "", 0, limits_.dfa_bytes));
    }
    // The state's key, its offset and flags, and (after a possible doubling) the hash table.
    const std::uint64_t slots_after = count * 2 > slots_.size() ? slots_.size() * 2 : slots_.size();
    const std::uint64_t det_bytes = (key_data_.size() + key.size()) * sizeof(std::uint32_t) +
                                    (count + 1) * sizeof(std::uint32_t) + count +
                                    slots_after * sizeof(StateId);
    if (det_bytes > limits_.determinize_bytes) {
      return std::unexpected(BuildError(ErrorKind::DeterminizeSizeLimit, Phase::Determinize, "", 0,
                                        limits_.determinize_bytes));
    }

    const auto id = static_cast<StateId>(flags_.size());
    work_ += key.size() + stride_ + kNewStateSteps;
    key_data_.insert(key_data_.end(), key.begin(), key.end());
    key_start_.push_back(static_cast<std::uint32_t>(key_data_.size()));
    flags_.push_back(flags);
    table_.resize(table_.size() + stride_, kDeadState);
    slots_[i] = id;
    if (slots_after != slots_.size()) rehash(slots_after);
    return id;
  }

  // Bytes of the kept working data: keys, their offsets and flags, and the hash table.
  [[nodiscard]] std::uint64_t working_bytes() const noexcept {
    return key_data_.size() * sizeof(std::uint32_t) + key_start_.size() * sizeof(std::uint32_t) +
           flags_.size() + slots_.size() * sizeof(StateId) +
           cache_data_.size() * sizeof(std::uint32_t);
  }

  [[nodiscard]] bool over_work_limit() const noexcept { return work_ > limits_.determinize_work; }

  // Fails once the steps taken so far pass the work limit.
  [[nodiscard]] Result<void> check_work() const {
    if (!over_work_limit()) return {};
    return std::unexpected(BuildError(ErrorKind::DeterminizeWorkLimit, Phase::Determinize, "", 0,
                                      limits_.determinize_work));
  }

  void rehash(std::size_t size) {
    work_ += size + key_data_.size();
    slots_.assign(size, 0);
    const std::size_t mask = size - 1;
    for (StateId id = 1; id < flags_.size(); ++id) {
      const std::uint32_t b = key_start_[id], e = key_start_[id + 1];
      std::size_t i = hash_key(flags_[id], key_data_.data() + b, e - b) & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = id;
    }
  }

  // The state entered after a match when nothing else continues: an empty set that reports
  // the match.
  Result<StateId> late_match_state() {
    if (late_match_ == kDeadState) {
      empty_key_.clear();
      auto id = intern(kLateMatch, empty_key_);
      if (!id) return id;
      late_match_ = *id;
    }
    return late_match_;
  }

  Result<void> fill_row(StateId s) {
    const std::uint8_t sf = flags_[s];
    const bool matched = (sf & kHasMatch) != 0;
    // The key is copied: interning new states may move the arena.
    cur_key_.assign(key_data_.begin() + key_start_[s], key_data_.begin() + key_start_[s + 1]);

    // The per-class target lists are working data too: count them against the limit before
    // filling them (a large set of states that each span many classes would otherwise grow
    // them far beyond the states' own keys). The same walk over the key marks each
    // transition's class range in a difference array (bucket_start_, see below); nothing is
    // filled before the check.
    const std::uint32_t class_count = classes_.count;
    bucket_start_.assign(class_count + 1, 0);
    std::uint64_t entries = cur_key_.size();
    // `bucket_cut_[c]`: some transition starts at class c or ends just before it. Where none
    // does, class c is covered by exactly the transitions of class c - 1, in the same order.
    bucket_cut_.assign(class_count + 1, 0);
    const auto count_range = [&](std::uint8_t lo, std::uint8_t hi) {
      const std::uint32_t c0 = classes_.map[lo], c1 = classes_.map[hi];
      entries += c1 - c0 + 1u;
      ++bucket_start_[c0];
      --bucket_start_[c1 + 1u];  // wraps below zero and back: only sums are read
      bucket_cut_[c0] = 1;
      bucket_cut_[c1 + 1u] = 1;
    };
    for (const std::uint32_t id : cur_key_) {
      const NfaState& st = nfa_.states[id];
      if (st.kind == NfaKind::ByteRange) {
        count_range(st.lo, st.hi);
      } else if (st.kind == NfaKind::Sparse) {
        for (std::uint32_t k = 0; k < st.count; ++k) {
          const NfaTransition& t = nfa_.transitions[st.first + k];
          count_range(t.lo, t.hi);
        }
      }
    }
    if (working_bytes() + entries * sizeof(std::uint32_t) > limits_.determinize_bytes) {
      return std::unexpected(BuildError(ErrorKind::DeterminizeSizeLimit, Phase::Determinize, "", 0,
                                        limits_.determinize_bytes));
    }
    // Counting the entries, clearing the buckets, spreading the entries and writing the row.
    work_ += 2 * entries + 2 * stride_;
    auto within = check_work();
    if (!within) return within;

    // Bucket c holds the targets of the transitions that cover class c, in the order of the
    // key: counted through the difference array, then filled in place.
    std::uint32_t covering = 0;
    std::uint32_t filled = 0;
    for (std::uint32_t c = 0; c < class_count; ++c) {
      covering += bucket_start_[c];
      bucket_start_[c] = filled;
      filled += covering;
    }
    bucket_start_[class_count] = filled;
    bucket_cursor_.assign(bucket_start_.begin(), bucket_start_.end() - 1);
    bucket_data_.resize(filled);
    const auto spread = [&](std::uint8_t lo, std::uint8_t hi, std::uint32_t next) {
      const std::uint32_t c1 = classes_.map[hi];
      for (std::uint32_t c = classes_.map[lo]; c <= c1; ++c)
        bucket_data_[bucket_cursor_[c]++] = next;
    };
    for (const std::uint32_t id : cur_key_) {
      const NfaState& st = nfa_.states[id];
      if (st.kind == NfaKind::ByteRange) {
        spread(st.lo, st.hi, st.next);
      } else if (st.kind == NfaKind::Sparse) {
        for (std::uint32_t k = 0; k < st.count; ++k) {
          const NfaTransition& t = nfa_.transitions[st.first + k];
          spread(t.lo, t.hi, t.next);
        }
      }
    }
    // Whether bucket c holds the same targets as bucket c - 1.
    const auto same_as_previous = [&](std::uint32_t c) {
      if (bucket_cut_[c] == 0) return true;
      const std::uint32_t* const data = bucket_data_.data();
      const std::uint32_t b0 = bucket_start_[c - 1], b1 = bucket_start_[c],
                          b2 = bucket_start_[c + 1];
      if (b1 - b0 != b2 - b1) return false;
      for (std::uint32_t k = 0; k < b2 - b1; ++k) {
        if (data[b0 + k] != data[b1 + k]) return false;
      }
      return true;
    };

    const std::uint8_t carry = matched ? kLateMatch : 0;
    const std::size_t row = static_cast<std::size_t>(s) * stride_;
    for (std::uint32_t c = 0; c < class_count; ++c) {
      const std::uint32_t size = bucket_start_[c + 1] - bucket_start_[c];
      StateId target;
      if (size == 0) {
        if (matched) {
          auto t = late_match_state();
          if (!t) return std::unexpected(t.error());
          target = *t;
        } else {
          target = kDeadState;
        }
      } else if (c > 0 && (work_ += size, same_as_previous(c))) {
        target = table_[row + c - 1];
      } else {
        const std::uint8_t f =
            byte_closure(bucket_data_.data() + bucket_start_[c], size, next_key_);
        within = check_work();
        if (!within) return within;
        auto t = intern(static_cast<std::uint8_t>(f | carry), next_key_);
        if (!t) return std::unexpected(t.error());
        target = *t;
      }
      table_[row + c] = target;
    }

    // End of input: the input so far matched when the set holds the match state, or reaches it
    // once the end assertions it waits on hold.
    bool eoi_match = matched;
    if (!eoi_match && (sf & kHasLookEnd)) {
      targets_.clear();
      for (const std::uint32_t id : cur_key_) {
        if (nfa_.states[id].kind == NfaKind::LookEnd) targets_.push_back(nfa_.states[id].next);
      }
      const std::uint8_t f =
          closure(targets_.data(), targets_.size(), (sf & kAtStart) != 0, true, next_key_);
      eoi_match = (f & kHasMatch) != 0;
      within = check_work();
      if (!within) return within;
    }
    StateId eoi = kDeadState;
    if (eoi_match) {
      auto t = late_match_state();
      if (!t) return std::unexpected(t.error());
      eoi = *t;
    }
    table_[row + classes_.count] = eoi;
    return {};
  }

  const Nfa& nfa_;
  const ByteClasses& classes_;
  const Limits& limits_;
  const std::uint32_t stride_;
  // Steps charged per NFA state visited: a walk over a large NFA misses the caches at almost
  // every state (its marks and states span megabytes), so it costs several small steps.
  const std::uint64_t step_;

  // Per DFA state: key offsets into `key_data_` (one more entry than states), flags, and the
  // row of `stride_` targets in `table_`.
  std::vector<std::uint32_t> key_data_;
  std::vector<std::uint32_t> key_start_;
  std::vector<std::uint8_t> flags_;
  std::vector<StateId> table_;
  std::vector<StateId> slots_;  // open addressing; 0 marks a free slot (the dead state is not kept)
  StateId late_match_ = kDeadState;

  // Scratch, reused for every state.
  SparseSet visited_;
  std::vector<std::uint32_t> stack_;
  std::uint64_t work_ = 0;  // steps taken, against `Limits::determinize_work`

  // The closure cache (see `cached_closure`): a slot per NFA state, kUnprobed, kUncached or
  // the offset of (flags, length, states...) in `cache_data_`.
  SparseSet probe_visited_;
  std::vector<std::uint32_t> cache_slot_;
  std::vector<std::uint32_t> cache_data_;
  std::vector<std::uint32_t> probe_stack_;
  std::vector<std::uint32_t> probe_out_;
  std::vector<std::uint32_t> cur_key_;
  std::vector<std::uint32_t> next_key_;
  std::vector<std::uint32_t> targets_;
  std::vector<std::uint32_t> empty_key_;
  // The targets of one row by class, as compressed rows (see fill_row).
  std::vector<std::uint32_t> bucket_start_;
  std::vector<std::uint32_t> bucket_cursor_;
  std::vector<std::uint32_t> bucket_data_;
  std::vector<std::uint8_t> bucket_cut_;
};

Result<DenseDfa> determinize(const Nfa& nfa, const ByteClasses& classes, const Limits& limits) {
  return Determinizer(nfa, classes, limits).run();
}

}  // namespace velquarix::regex::detail
