// Catalogue rows: the plain-token judgment of a state and the row it settles (see the header).

#include "core/index/catalogue_row.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "core/index/detail/preorder_walk.hpp"
#include "core/primitives/checked_math.hpp"
#include "core/vocab/json_string_decoder.hpp"

namespace velquarix {

namespace {

// Where a plain token's next byte falls in a UTF-8 character.
enum Position : std::uint8_t {
  kBoundary = 0,
  kCont1,     // one continuation byte to go, 80..BF
  kCont2,     // two to go
  kCont3,     // three to go
  kAfterE0,   // two to go, the first A0..BF
  kAfterED,   // two to go, the first 80..9F
  kAfterF0,   // three to go, the first 90..BF
  kAfterF4,   // three to go, the first 80..8F
  kPositionCount,
};

// For each position, the (class, next position) pairs of every byte that may stand there in a
// plain token, ascending by class: one merge with a state's row (also ascending) decides them.
struct PositionSteps {
  struct Entry {
    std::uint16_t cls;
    std::uint8_t next;
  };
  std::array<std::array<Entry, 256>, kPositionCount> entries;
  std::array<std::uint16_t, kPositionCount> counts{};

  explicit PositionSteps(const ByteDfa& dfa) noexcept {
    // marks[class][position]: the next positions the class's bytes lead to from that position.
    std::array<std::array<std::uint8_t, kPositionCount>, 256> marks{};
    const auto& class_map = dfa.class_map();
    const auto mark = [&](Position from, unsigned lo, unsigned hi, Position next) {
      for (unsigned b = lo; b <= hi; ++b) {
        marks[class_map[b]][from] = static_cast<std::uint8_t>(marks[class_map[b]][from] |
                                                              (1u << next));
      }
    };
    for (unsigned b = 0x20; b < 0x80; ++b) {
      if (detail::kPlainAscii[b]) mark(kBoundary, b, b, kBoundary);
    }
    for (unsigned b = 0xC2; b <= 0xF4; ++b) {
      const detail::Utf8Lead& lead = detail::kUtf8Leads[b];
      Position next = kCont1;
      if (lead.continuations == 2) {
        next = lead.low == 0xA0 ? kAfterE0 : lead.high == 0x9F ? kAfterED : kCont2;
      } else if (lead.continuations == 3) {
        next = lead.low == 0x90 ? kAfterF0 : lead.high == 0x8F ? kAfterF4 : kCont3;
      }
      mark(kBoundary, b, b, next);
    }
    mark(kCont1, 0x80, 0xBF, kBoundary);
    mark(kCont2, 0x80, 0xBF, kCont1);
    mark(kCont3, 0x80, 0xBF, kCont2);
    mark(kAfterE0, 0xA0, 0xBF, kCont1);
    mark(kAfterED, 0x80, 0x9F, kCont1);
    mark(kAfterF0, 0x90, 0xBF, kCont2);
    mark(kAfterF4, 0x80, 0x8F, kCont2);
    const std::uint64_t classes = std::min<std::uint64_t>(dfa.class_count(), 256);
    for (std::uint32_t p = 0; p < kPositionCount; ++p) {
      for (std::uint32_t k = 0; k < classes; ++k) {
        for (std::uint32_t n = 0; n < kPositionCount; ++n) {
          if ((marks[k][p] >> n) & 1) {
            entries[p][counts[p]++] = {static_cast<std::uint16_t>(k), static_cast<std::uint8_t>(n)};
          }
        }
      }
    }
  }
};

enum class Outcome : std::uint8_t { AllLive, AllDead, Mixed, OverBudget };

// A small set of states kept in insertion order (levels are a few states each).
template <std::size_t N>
struct StateList {
  std::array<std::uint32_t, N> items;
  std::uint32_t size = 0;
  [[nodiscard]] bool contains(std::uint32_t s) const noexcept {
    return std::find(items.begin(), items.begin() + size, s) != items.begin() + size;
  }
  // False when full.
  [[nodiscard]] bool add(std::uint32_t s) noexcept {
    if ((size != 0 && items[size - 1] == s) || contains(s)) return true;
    if (size == N) return false;
    items[size++] = s;
    return true;
  }
};

class Judge {
 public:
  Judge(const ByteDfa& dfa, std::uint64_t plain_max_chars, const PlainVerdictMemo* memo,
        std::uint64_t budget = kPlainJudgeWork) noexcept
      : dfa_(dfa),
        steps_(dfa),
        plain_max_chars_(plain_max_chars),
        memo_(memo),
        budget_(std::min(budget, kPlainJudgeWork)) {}

  // The entries the level scans merged so far (a scan the budget does not cover is not made).
  [[nodiscard]] std::uint64_t work() const noexcept { return work_; }

  PlainRowVerdict run(std::uint32_t q) noexcept {
    using Road = PlainRowVerdict::Road;
    level_.size = 0;
    (void)level_.add(q);
    (void)seen_.add(q);
    seen_level_[0] = 0;
    for (std::uint64_t i = 0;; ++i) {
      if (i >= plain_max_chars_) {
        // Every plain token has at most i characters, all of which stay live from q.
        remember(q, {Road::AllPlain, 0});
        return {Road::AllPlain, 0};
      }
      if (i > 0 && level_.size == 1 && memo_ != nullptr) {
        if (const auto known = memo_->find(level_.items[0])) {
          if (known->road == Road::AllPlain) return settle_all_plain();
          if (known->road == Road::CharBound) return settle_chain(i + known->chars_left);
        }
      }
      // The level's boundary states: all take every first byte, or none takes any.
      Outcome first = Outcome::Mixed;
      next_.size = 0;
      pair_count_ = 0;
      for (std::uint32_t j = 0; j < level_.size; ++j) {
        const Outcome o = scan(level_.items[j], kBoundary);
        if (o == Outcome::Mixed || o == Outcome::OverBudget || (j > 0 && o != first)) {
          return unsettled(q);
        }
        first = o;
      }
      if (first == Outcome::AllDead) return settle_chain(i);
      // Then every continuation pair the first bytes reached; each must take all its bytes.
      for (std::uint32_t k = 0; k < pair_count_; ++k) {
        if (scan(pair_states_[k], static_cast<Position>(pair_positions_[k])) != Outcome::AllLive) {
          return unsettled(q);
        }
      }
      if (!fits_) return unsettled(q);
      bool grew = false;
      for (std::uint32_t j = 0; j < next_.size; ++j) {
        const std::uint32_t s = next_.items[j];
        if (seen_.contains(s)) continue;
        if (!seen_.add(s)) return unsettled(q);
        seen_level_[seen_.size - 1] = static_cast<std::uint32_t>(i + 1);
        grew = true;
      }
      // No new state: every state reachable by plain text takes every plain byte.
      if (!grew) return settle_all_plain();
      level_ = next_;
    }
  }

 private:
  // Merges `state`'s row with the entries of `position`; live boundary targets go to the next
  // level, other live targets to the level's pairs.
  Outcome scan(std::uint32_t state, Position position) noexcept {
    const auto& entries = steps_.entries[position];
    const std::uint32_t count = steps_.counts[position];
    if (count > budget_ - std::min(work_, budget_)) return Outcome::OverBudget;
    work_ += count;
    const auto row = dfa_.row(state);
    const ByteDfaEdge* e = row.data();
    const ByteDfaEdge* const end = e + row.size();
    bool any_live = false;
    bool any_dead = false;
    for (std::uint32_t x = 0; x < count; ++x) {
      const std::uint16_t k = entries[x].cls;
      while (e != end && e->class_id < k) ++e;
      const std::uint32_t t = (e != end && e->class_id == k) ? e->target : ByteDfa::kDead;
      if (t == ByteDfa::kDead || t >= dfa_.state_count()) {
        any_dead = true;
        continue;
      }
      any_live = true;
      if (entries[x].next == kBoundary) {
        fits_ = fits_ && next_.add(t);
      } else {
        add_pair(t, entries[x].next);
      }
    }
    if (any_live && any_dead) return Outcome::Mixed;
    // An empty entry list (no class can hold a plain byte) cannot happen: ASCII bytes exist.
    return any_dead ? Outcome::AllDead : Outcome::AllLive;
  }

  void add_pair(std::uint32_t state, std::uint8_t position) noexcept {
    // Neighbouring classes mostly lead to the same pair: check the latest first.
    if (pair_count_ != 0 && pair_states_[pair_count_ - 1] == state &&
        pair_positions_[pair_count_ - 1] == position) {
      return;
    }
    for (std::uint32_t k = 0; k < pair_count_; ++k) {
      if (pair_states_[k] == state && pair_positions_[k] == position) return;
    }
    if (pair_count_ == kPlainJudgePairs) {
      fits_ = false;
      return;
    }
    pair_states_[pair_count_] = state;
    pair_positions_[pair_count_] = position;
    pair_count_ += 1;
  }

  PlainRowVerdict settle_all_plain() noexcept {
    for (std::uint32_t j = 0; j < seen_.size; ++j) {
      remember(seen_.items[j], {PlainRowVerdict::Road::AllPlain, 0});
    }
    return {PlainRowVerdict::Road::AllPlain, 0};
  }

  // The chain ends after c characters from q: a state first met at level j has c - j left.
  PlainRowVerdict settle_chain(std::uint64_t c) noexcept {
    for (std::uint32_t j = 0; j < seen_.size; ++j) {
      remember(seen_.items[j], bounded(c - seen_level_[j]));
    }
    return bounded(c);
  }

  [[nodiscard]] PlainRowVerdict bounded(std::uint64_t c) const noexcept {
    if (c >= plain_max_chars_) return {PlainRowVerdict::Road::AllPlain, 0};
    return {PlainRowVerdict::Road::CharBound, static_cast<std::uint32_t>(c)};
  }

  PlainRowVerdict unsettled(std::uint32_t q) noexcept {
    remember(q, {});
    return {};
  }

  void remember(std::uint32_t s, PlainRowVerdict v) noexcept {
    if (memo_ != nullptr) memo_->remember(s, v);
  }

  const ByteDfa& dfa_;
  PositionSteps steps_;
  std::uint64_t plain_max_chars_;
  const PlainVerdictMemo* memo_;
  std::uint64_t budget_;
  std::uint64_t work_ = 0;
  bool fits_ = true;
  StateList<kPlainJudgeLevelStates> level_;
  StateList<kPlainJudgeLevelStates> next_;
  StateList<kPlainJudgeSeenStates> seen_;
  std::array<std::uint32_t, kPlainJudgeSeenStates> seen_level_{};
  std::uint32_t pair_count_ = 0;
  std::array<std::uint32_t, kPlainJudgePairs> pair_states_{};
  std::array<std::uint8_t, kPlainJudgePairs> pair_positions_{};
};

// Verdict cells: 0 not judged, 1 Walk, 2 AllPlain, 3 | c << 2 CharBound c.
std::uint32_t encode(PlainRowVerdict v) noexcept {
  switch (v.road) {
    case PlainRowVerdict::Road::Walk:
      return 1;
    case PlainRowVerdict::Road::AllPlain:
      return 2;
    case PlainRowVerdict::Road::CharBound:
      break;
  }
  return 3u | (v.chars_left << 2);
}

PlainRowVerdict decode(std::uint32_t cell) noexcept {
  if (cell == 2) return {PlainRowVerdict::Road::AllPlain, 0};
  if ((cell & 3) == 3) return {PlainRowVerdict::Road::CharBound, cell >> 2};
  return {};
}

}  // namespace

std::optional<PlainRowVerdict> PlainVerdictMemo::find(std::uint32_t state) const noexcept {
  if (first_ == nullptr || state >= count_) return std::nullopt;
  const std::uint32_t c = cell(state).load(std::memory_order_relaxed);
  if (c == 0) return std::nullopt;
  return decode(c);
}

void PlainVerdictMemo::remember(std::uint32_t state, PlainRowVerdict verdict) const noexcept {
  // A chain longer than a cell holds is never produced: chars_left < plain_max_chars < 2^16.
  if (first_ != nullptr && state < count_) {
    cell(state).store(encode(verdict), std::memory_order_relaxed);
  }
}

PlainRowVerdict judge_plain_row(const ByteDfa& automaton, std::uint32_t state,
                                const StructuredTokenCatalogue& catalogue,
                                const PlainVerdictMemo* memo) noexcept {
  std::uint64_t work = 0;
  return judge_plain_row(automaton, state, catalogue, memo, kPlainJudgeWork, work);
}

PlainRowVerdict judge_plain_row(const ByteDfa& automaton, std::uint32_t state,
                                const StructuredTokenCatalogue& catalogue,
                                const PlainVerdictMemo* memo, std::uint64_t budget,
                                std::uint64_t& work) noexcept {
  work = saturating_add(work, std::uint64_t{1});
  if (state == ByteDfa::kDead || state >= automaton.state_count()) return {};
  if (memo != nullptr) {
    if (const auto known = memo->find(state)) return *known;
  }
  work = saturating_add(work, std::uint64_t{0xF4 - 0x20 + 1});
  // Most states outside strings take some first bytes of plain characters and not others: tell
  // them by the live classes alone, before the judge builds its tables.
  const ByteSet& live = automaton.live_classes(state);
  const auto& class_map = automaton.class_map();
  bool any_live = false;
  bool any_dead = false;
  for (unsigned b = 0x20; b <= 0xF4; ++b) {
    if (b < 0x80 ? !detail::kPlainAscii[b] : detail::kUtf8Leads[b].continuations == 0) continue;
    (live.contains(class_map[b]) ? any_live : any_dead) = true;
  }
  if (any_live && any_dead) {
    if (memo != nullptr) memo->remember(state, {});
    return {};
  }
  // No first byte is live (outside a string, or inside a character): no plain token is.
  if (!any_live) {
    const PlainRowVerdict none{PlainRowVerdict::Road::CharBound, 0};
    if (memo != nullptr) memo->remember(state, none);
    return none;
  }
  // About 13 KiB of tables on the caller's stack, well within what a host thread holds.
  // The tables: a mark per plain byte, then an entry per (class, position) pair.
  const std::uint64_t tables = saturating_add(
      std::uint64_t{256}, saturating_mul(std::min<std::uint64_t>(automaton.class_count(), 256),
                                         std::uint64_t{kPositionCount}));
  work = saturating_add(work, tables);
  // A judgment cut short by a tighter budget answers Walk for this call only: not remembered.
  Judge judge(automaton, catalogue.plain_max_chars, budget >= kPlainJudgeWork ? memo : nullptr,
              budget);
  const PlainRowVerdict verdict = judge.run(state);
  work = saturating_add(work, judge.work());
  return verdict;
}

bool catalogue_serves_trie(const StructuredTokenCatalogue& catalogue, const ByteTrie& trie,
                           std::uint64_t stack_room) noexcept {
  return catalogue.other_trie.fingerprint() == trie.fingerprint() &&
         catalogue.long_plain_trie.fingerprint() == trie.fingerprint() &&
         catalogue.other_trie.max_walk_stack() <= stack_room &&
         catalogue.long_plain_trie.max_walk_stack() <= stack_room;
}

bool or_plain_row(const StructuredTokenCatalogue& catalogue, PlainRowVerdict verdict,
                  std::uint64_t mask_width, std::uint32_t* row, std::uint64_t row_words,
                  bool& walk_long_plain) noexcept {
  walk_long_plain = false;
  const std::uint64_t words64 = (mask_width + 63) / 64;
  if (catalogue.plain_ids.size() != words64 || row_words != mask_words_for_width(mask_width)) {
    return false;
  }
  // A plain id at or beyond the width would be the full walk's error: leave it to that walk.
  if (mask_width % 64 != 0 && words64 > 0 &&
      (catalogue.plain_ids.back() >> (mask_width % 64)) != 0) {
    return false;
  }
  std::span<const std::uint64_t> first = catalogue.plain_ids;
  std::optional<std::span<const std::uint64_t>> second;
  if (verdict.road == PlainRowVerdict::Road::CharBound) {
    const auto slice =
        select_catalogue_slice(catalogue, catalogue.plain_max_bytes, verdict.chars_left);
    if (!slice) return false;
    first = slice->first;
    second = slice->second;
    walk_long_plain = slice->partial;
    if (first.size() != words64 || (second && !second->empty() && second->size() != words64)) {
      return false;
    }
    if (second && second->empty()) return true;  // no plain token fits
  }
  for (std::uint64_t i = 0; i < words64; ++i) {
    const std::uint64_t w = second ? first[i] & (*second)[i] : first[i];
    row[2 * i] |= static_cast<std::uint32_t>(w);
    if (2 * i + 1 < row_words) row[2 * i + 1] |= static_cast<std::uint32_t>(w >> 32);
  }
  return true;
}

Result<CatalogueRowRoad> catalogue_joint_walk_state(const ByteTrie& trie, const ByteDfa& automaton,
                                                    std::uint32_t state,
                                                    const StructuredTokenCatalogue* catalogue,
                                                    const PlainVerdictMemo* memo,
                                                    JointWalkScratch& scratch, TokenMask& mask) {
  const auto full_walk = [&]() -> Result<CatalogueRowRoad> {
    if (auto walked = joint_walk_state(trie, automaton, state, scratch, mask); !walked) {
      return std::unexpected(std::move(walked.error()));
    }
    return CatalogueRowRoad::FullWalk;
  };
  if (catalogue == nullptr || !catalogue_serves_trie(*catalogue, trie, scratch.stack.size())) {
    return full_walk();
  }
  const PlainRowVerdict verdict = judge_plain_row(automaton, state, *catalogue, memo);
  if (verdict.road == PlainRowVerdict::Road::Walk) return full_walk();
  // The small tries go deep into a large automaton's states, where the pre-order walk's table
  // would keep making rows on demand; the memo walk serves those better.
  const bool table_fits = automaton.state_count() * automaton.class_count() <=
                          std::uint64_t{scratch.step_rows.size()};
  const auto small_walk = [&](const ByteTrie& t) {
    return (table_fits ? joint_walk_state(t, automaton, state, scratch, mask)
                       : detail::memo_joint_walk_state(t, automaton, state, scratch, mask))
        .has_value();
  };
  bool walk_long = false;
  bool settled = or_plain_row(*catalogue, verdict, mask.mask_width, mask.words.data(),
                              mask.words.size(), walk_long);
  settled = settled && small_walk(catalogue->other_trie);
  settled = settled && (!walk_long || small_walk(catalogue->long_plain_trie));
  if (settled) return CatalogueRowRoad::Catalogue;
  // Whatever went wrong, the full walk from a clear row gives the row and the error.
  std::fill(mask.words.begin(), mask.words.end(), 0u);
  return full_walk();
}

}  // namespace velquarix
