// The bracketed shuffle in one pass.
//
// In: members (an automaton, or a head and a value), required flags, the separator, the opening
// and the closing text. Out: the ByteDfa that wrapping the shuffle automaton between the texts
// gives, or nothing.
//
//  1. Checks that make the answer certain (see the header), then joint byte classes of every
//     part and, per part, a dense table state x joint class -> target, each state's live joint
//     classes and its accepting flag. A head and a value make one part, numbered as their
//     concatenation's states.
//  2. Configurations are the shuffle construction's: sorted, duplicate-free sets of items
//     (member done, inside the separator, after a separator, inside a member), each item one
//     64-bit word ordered as kind, mask, field, state, interned by content. A configuration is
//     "dead" when nothing it holds can still be completed; the shuffle automaton has no state for
//     it.
//  3. Triples (opening state, configuration, closing state), 0 standing for "none", are numbered
//     breadth-first; a triple's row visits joint classes in ascending order, so targets are met
//     at their smallest byte, as the composition meets them. The row is read off the automata
//     the configuration's items read next: a class that only one of them reads leads to the one
//     item it reaches (the configuration of that item is remembered per item, densely), a class
//     that two read takes the shuffle's full step and closure. Moving on: an accepting opening
//     state brings in the start configuration, an accepting configuration the closing text's
//     start; a triple that would need a second configuration or closing state makes the builder
//     answer nothing.
//  4. Every triple can still accept and they are numbered in order, so the ByteDfa is written
//     from the rows directly: joint classes with equal columns merge, as from_class_graph would
//     merge them (found by a hash of each column, confirmed cell by cell; where a hash misleads,
//     from_class_graph itself decides).
//
// Liveness is local: a member or separator state of a ByteDfa can always finish, so an item
// inside a member or just after one can always be completed, and an item inside or after a
// separator can be exactly when some member is still missing.

#include "core/automaton/bracketed_shuffle.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <utility>
#include <vector>

#include "core/automaton/detail/growth.hpp"
#include "core/automaton/detail/joint_byte_classes.hpp"
#include "core/automaton/epsilon_nfa.hpp"
#include "core/automaton/graph.hpp"
#include "core/automaton/shuffle.hpp"
#include "core/gates/process_gates.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/primitives/seeded_hash.hpp"

namespace velquarix {
namespace {

using detail::grow;

constexpr std::uint32_t kNone = 0xFFFFFFFFu;
// Far inside the caps of the shuffle (65,536 states, 1,048,576 transitions, 2,097,152 stored
// items), of the composition (65,536 subsets and NFA states, 1,048,576 transitions and NFA byte
// edges) and of from_class_graph (65,536 states, 4,194,304 cells: 16,384 x 256).
constexpr std::size_t kMaxStates = 16'384;
constexpr std::uint64_t kMaxByteTransitions = 1'000'000;
constexpr std::size_t kMaxItems = 1'000'000;
constexpr std::size_t kMaxTableCells = 4'194'304;

// Items: kind in bits 62-63, mask 30-61, field 25-29, state 0-24; unused fields 0.
enum ItemKind : std::uint32_t {
  kMemberDone = 0,
  kInSeparator = 1,
  kAfterSeparator = 2,
  kInMember = 3
};
constexpr std::uint64_t make_item(std::uint32_t kind, std::uint32_t mask, std::uint32_t field,
                                  std::uint32_t state) noexcept {
  return (std::uint64_t{kind} << 62) | (std::uint64_t{mask} << 30) | (std::uint64_t{field} << 25) |
         state;
}
constexpr std::uint32_t item_kind(std::uint64_t item) noexcept {
  return static_cast<std::uint32_t>(item >> 62);
}
constexpr std::uint32_t item_mask(std::uint64_t item) noexcept {
  return static_cast<std::uint32_t>(item >> 30);
}
constexpr std::uint32_t item_field(std::uint64_t item) noexcept {
  return static_cast<std::uint32_t>(item >> 25) & 31u;
}
constexpr std::uint32_t item_state(std::uint64_t item) noexcept {
  return static_cast<std::uint32_t>(item) & 0x1FFFFFFu;
}

std::uint64_t mix(std::uint64_t h, std::uint64_t v) noexcept {
  h = (h ^ v) * 0xBF58476D1CE4E5B9ULL;
  return h ^ (h >> 29);
}

// The texts around the members and the separator are small fixed automata; the triples and the
// separator's remembered targets are indexed densely by their states.
constexpr std::uint64_t kMaxTextCells = 256;

// One automaton the items read (a member, the separator, a text) as dense tables over the joint
// classes. A member given as a head and a value is one part: head state h keeps its number, value
// state v becomes (head states - 1) + v, and an accepting head state also reads what the value's
// start reads (the concatenation's state that holds both).
struct Part {
  std::size_t next_base = 0;   // state s, class g: next_[next_base + s * J + g]
  std::size_t state_base = 0;  // state s: live_[state_base + s], accepting_[state_base + s]
  std::uint32_t start = 0;
  std::uint32_t states = 0;  // the dead state 0 included
};

struct Triple {
  std::uint32_t open = 0;    // 0: none
  std::uint32_t config = 0;  // kNone: none
  std::uint32_t close = 0;   // 0: none
};

class Builder {
 public:
  Builder(std::span<const ShuffleMember> members, std::span<const std::uint8_t> required,
          const ByteDfa& separator, const ByteDfa& open, const ByteDfa& close)
      : members_(members), separator_(separator), open_(open), close_(close) {
    for (std::size_t i = 0; i < required.size() && i < 32; ++i) {
      if (required[i] != 0) required_mask_ |= std::uint32_t{1} << i;
    }
    full_mask_ = members.size() >= 32 ? 0xFFFFFFFFu : (std::uint32_t{1} << members.size()) - 1;
  }

  std::optional<ByteDfa> run();
  // Makes every two columns of one length look alike, for the tests of the confirmation.
  void collide_hashes() noexcept { colliding_hashes_ = true; }

 private:
  // The ByteDfa of `tables`, whose rows are by joint class, with the classes from_class_graph
  // would merge merged.
  std::optional<ByteDfa> write_dfa(ByteDfaTables tables);
  // from_class_graph of the same rows, where a column hash misled.
  std::optional<ByteDfa> from_class_graph_of(const ByteDfaTables& tables);

  bool prepare();
  // Room for a part of `states` states; false past the table budget or on a refusal.
  bool new_part(Part& part, std::uint64_t states);
  // Copies `dfa`'s rows into `part` from state `offset` on (state s becomes offset + s).
  void copy_rows(const Part& part, const ByteDfa& dfa, std::uint32_t offset);
  bool add_part(Part& part, const ByteDfa& dfa);
  bool add_member(Part& part, const ShuffleMember& member);
  std::uint32_t next(const Part& part, std::uint32_t state, std::uint32_t joint) const noexcept {
    return next_[part.next_base + std::size_t{state} * joint_count_ + joint];
  }
  const ByteSet& live(const Part& part, std::uint32_t state) const noexcept {
    return live_[part.state_base + state];
  }
  bool accepting(const Part& part, std::uint32_t state) const noexcept {
    return accepting_[part.state_base + state] != 0;
  }
  std::uint32_t intern_config(std::vector<std::uint64_t>& items);

  struct Source;
  // The remembered configurations one item of `src`'s kind, field and mask closes to, by the
  // state of the item: entry s is the configuration's id plus one, 0 while unknown.
  std::uint32_t* memo_row(const Source& src) noexcept;
  // The configuration the item of `src` in `state` closes to, through `memo` (its memo_row).
  std::uint32_t reach(const Source& src, std::uint32_t* memo, std::uint32_t state);
  // Appends the row of triple `t`, ascending by joint class, and counts its bytes; false on a
  // refusal, a cap, or a triple that would need two configurations or closing states.
  bool expand_triple(const Triple& t, detail::Appender<ByteDfaEdge>& row, std::uint64_t& row_bytes);
  // expand_triple for a configuration of a member just completed, {MemberDone, InMember}, beside
  // the closing text or nothing; nothing when the two automata read a class in common.
  std::optional<bool> expand_completed(const Triple& t, std::uint64_t done, std::uint64_t inside,
                                       detail::Appender<ByteDfaEdge>& row,
                                       std::uint64_t& row_bytes);
  // The triple a configuration alone settles to, found once per configuration; kNone on a
  // refusal or a cap.
  std::uint32_t alone(std::uint32_t config);
  const ByteSet& source_live(const Source& src) const noexcept;
  // Steps the one automaton `src` on each class of `classes` (all read by it alone), ascending,
  // handing the configuration reached to `sink(g, id)`; false on a refusal or a cap.
  template <class Sink>
  bool step_source(const Source& src, const ByteSet& classes, Sink&& sink);
  void step_items(std::span<const std::uint64_t> items, std::uint32_t g,
                  std::vector<std::uint64_t>& out) const;
  void close_items(std::vector<std::uint64_t>& items) const;
  // The triple after moving past accepting parts, or false when it would need a second
  // configuration or closing state.
  bool settle(Triple& t) const noexcept;
  std::uint32_t intern_triple(const Triple& t);

  std::span<const ShuffleMember> members_;
  const ByteDfa& separator_;
  const ByteDfa& open_;
  const ByteDfa& close_;
  std::uint32_t required_mask_ = 0;
  std::uint32_t full_mask_ = 0;
  bool colliding_hashes_ = false;

  detail::JointByteClasses joint_;
  std::uint32_t joint_count_ = 0;
  // Targets fit 16 bits: a part has at most the shuffle estimate's 4,096 states, a text 256.
  std::vector<std::uint16_t> next_;
  std::vector<ByteSet> live_;
  std::vector<std::uint8_t> accepting_;
  std::vector<Part> member_parts_;
  Part separator_part_;
  Part open_part_;
  Part close_part_;

  // Configurations: items in pool_[offsets_[i] .. offsets_[i + 1]).
  std::vector<std::uint64_t> pool_;
  std::vector<std::uint32_t> offsets_;
  std::vector<std::uint64_t> hashes_;
  std::vector<std::uint32_t> slots_;  // id + 1, 0 empty
  std::size_t expected_configs_ = 0;  // a guess of the configurations, for room made ahead
  static constexpr std::uint8_t kLive = 1;
  static constexpr std::uint8_t kAccepting = 2;
  static constexpr std::uint8_t kCounted = 4;  // its transitions are counted against the budget
  struct ConfigInfo {
    std::uint32_t alone;  // the triple it settles to alone, kNone while unknown
    std::uint8_t flags;   // kLive, kAccepting, kCounted
  };
  std::vector<ConfigInfo> configs_;
  // The configuration one stepped item closes to, plus one (0 while unknown): inside member f at
  // member_memo_[member_base_[f] + mask * states(f) + state], inside the separator at
  // separator_memo_[mask * states(separator) + state]. The size estimate bounds both.
  std::vector<std::size_t> member_base_;
  std::vector<std::uint32_t> member_memo_;
  std::vector<std::uint32_t> separator_memo_;
  std::uint64_t hash_seed_ = 0;
  std::uint64_t config_bytes_ = 0;
  std::vector<std::uint64_t> step_;     // scratch: one step's items
  std::vector<std::uint64_t> current_;  // scratch: the configuration being expanded
  struct Source {
    std::uint32_t kind;  // kInMember or kInSeparator
    std::uint32_t field;
    std::uint32_t mask;
    std::uint32_t state;
  };
  std::vector<Source> sources_;  // scratch: what the configuration being expanded reads
  // Scratch per joint class: the configuration reached, valid where the stamp is this expansion's.
  std::array<std::uint32_t, 256> slot_target_{};
  std::array<std::uint32_t, 256> slot_stamp_{};
  std::uint32_t slot_mark_ = 0;
  std::array<std::uint16_t, 256> class_size_{};  // bytes per joint class

  std::vector<Triple> triples_;
  // Triple ids plus one (0 while unknown) by (configuration + 1, opening state, closing state).
  std::vector<std::uint16_t> triple_index_;  // ids fit: at most kMaxStates triples
  std::size_t triple_stride_ = 0;            // opening states x closing states
  std::uint32_t close_states_ = 0;
  std::uint32_t start_config_ = 0;
};

bool Builder::new_part(Part& part, std::uint64_t states) {
  part.next_base = next_.size();
  part.state_base = live_.size();
  part.states = static_cast<std::uint32_t>(states);
  const std::uint64_t cells = states * joint_count_;
  return states <= 0xFFFF && next_.size() + cells <= kMaxTableCells &&
         try_resize(next_, next_.size() + cells, std::uint16_t{0}) &&
         try_resize(live_, live_.size() + states) &&
         try_resize(accepting_, accepting_.size() + states, std::uint8_t{0});
}

void Builder::copy_rows(const Part& part, const ByteDfa& dfa, std::uint32_t offset) {
  const detail::OperandJointClasses classes(joint_, dfa);
  for (std::uint32_t s = 1; s < dfa.state_count(); ++s) {
    const std::size_t at = offset + s;
    std::uint16_t* row = next_.data() + part.next_base + at * joint_count_;
    ByteSet& live = live_[part.state_base + at];
    for (const ByteDfaEdge& e : dfa.row(s)) {
      for (const std::uint16_t g : classes.of(e.class_id)) {
        row[g] = static_cast<std::uint16_t>(offset + e.target);
        live.insert(g);
      }
    }
    accepting_[part.state_base + at] = dfa.is_accepting(s) ? 1 : 0;
  }
}

bool Builder::add_part(Part& part, const ByteDfa& dfa) {
  if (!new_part(part, dfa.state_count())) return false;
  part.start = dfa.start();
  copy_rows(part, dfa, 0);
  return true;
}

bool Builder::add_member(Part& part, const ShuffleMember& member) {
  if (member.value == nullptr) return add_part(part, *member.head);
  const ByteDfa& head = *member.head;
  const ByteDfa& value = *member.value;
  const std::uint32_t offset = static_cast<std::uint32_t>(head.state_count()) - 1;
  if (!new_part(part, std::uint64_t{offset} + value.state_count())) return false;
  part.start = head.start();
  copy_rows(part, value, offset);
  copy_rows(part, head, 0);
  // An accepting head state stands with the value's start: it reads what either reads, and the
  // two must read apart (else the concatenation would hold two value states at once).
  const std::uint32_t value_start = offset + value.start();
  const std::uint16_t* start_row =
      next_.data() + part.next_base + std::size_t{value_start} * joint_count_;
  const ByteSet& start_live = live_[part.state_base + value_start];
  for (std::uint32_t h = 1; h < head.state_count(); ++h) {
    if (!head.is_accepting(h)) continue;
    ByteSet& live = live_[part.state_base + h];
    std::uint16_t* row = next_.data() + part.next_base + std::size_t{h} * joint_count_;
    for (std::uint32_t w = 0; w < 4; ++w) {
      if ((live.words[w] & start_live.words[w]) != 0) return false;
      live.words[w] |= start_live.words[w];
    }
    for (std::uint32_t g = 0; g < joint_count_; ++g) {
      if (start_row[g] != 0) row[g] = start_row[g];
    }
    accepting_[part.state_base + h] = accepting_[part.state_base + value_start];
  }
  return true;
}

bool Builder::prepare() {
  const std::size_t n = members_.size();
  std::uint64_t largest = 0;
  for (const ShuffleMember& m : members_) {
    // A member must start with a byte and not accept the empty text.
    const ByteDfa& head = *m.head;
    if (head.start() == 0 || head.is_accepting(head.start()) || head.row(head.start()).empty()) {
      return false;
    }
    std::uint64_t states = head.state_count();
    if (m.value != nullptr) {
      // The concatenation has at most the head's and the value's states, one dead state shared.
      if (m.value->start() == 0) return false;
      states += m.value->state_count() - 1;
    }
    largest = std::max(largest, states);
  }
  // The shuffle's size estimate, with the members' state counts or a bound above them.
  if (largest > kShuffleEdgeEstimate || (largest << n) > kShuffleEdgeEstimate) return false;
  for (const ByteDfa* d : {&separator_, &open_, &close_}) {
    if (d->start() == 0) return false;
  }
  if (separator_.is_accepting(separator_.start()) || separator_.row(separator_.start()).empty() ||
      separator_.state_count() > kMaxTextCells ||
      open_.state_count() * close_.state_count() > kMaxTextCells) {
    return false;
  }
  triple_stride_ = open_.state_count() * close_.state_count();
  close_states_ = static_cast<std::uint32_t>(close_.state_count());
  hash_seed_ = process_hash_seed().k0;
  for (const ShuffleMember& m : members_) {
    joint_.refine(*m.head);
    if (m.value != nullptr) joint_.refine(*m.value);
  }
  joint_.refine(separator_);
  joint_.refine(open_);
  joint_.refine(close_);
  joint_count_ = joint_.count();
  for (std::uint32_t g = 0; g < joint_count_; ++g) {
    class_size_[g] = static_cast<std::uint16_t>(joint_.members(g).size());
  }
  // The parts' tables, reserved whole: one allocation each.
  std::uint64_t total_states =
      separator_.state_count() + open_.state_count() + close_.state_count();
  for (const ShuffleMember& m : members_) {
    total_states += m.head->state_count() + (m.value != nullptr ? m.value->state_count() - 1 : 0);
  }
  if (total_states * joint_count_ > kMaxTableCells ||
      !try_reserve(next_, static_cast<std::size_t>(total_states) * joint_count_) ||
      !try_reserve(live_, total_states) || !try_reserve(accepting_, total_states)) {
    return false;
  }
  if (!try_resize(member_parts_, n)) return false;
  for (std::size_t f = 0; f < n; ++f) {
    if (!add_member(member_parts_[f], members_[f])) return false;
  }
  if (!add_part(separator_part_, separator_) || !add_part(open_part_, open_) ||
      !add_part(close_part_, close_)) {
    return false;
  }
  // At most 12 members times 4,096 states by the estimate, and 256 separator states times 2^12.
  std::size_t memo_size = 0;
  if (!try_reserve(member_base_, n)) return false;
  for (const Part& part : member_parts_) {
    member_base_.push_back(memo_size);
    memo_size += static_cast<std::size_t>(part.states) << n;
  }
  return try_resize(member_memo_, memo_size, 0u) &&
         try_resize(separator_memo_, static_cast<std::size_t>(separator_.state_count()) << n, 0u);
}

std::uint32_t Builder::intern_config(std::vector<std::uint64_t>& items) {
  if (items.size() == 2) {
    if (items[1] < items[0]) std::swap(items[0], items[1]);
    if (items[1] == items[0]) items.pop_back();
  } else if (items.size() <= 8) {
    // Most configurations hold one to three items: an insertion sort beats the library's.
    for (std::size_t i = 1; i < items.size(); ++i) {
      const std::uint64_t v = items[i];
      std::size_t j = i;
      for (; j > 0 && items[j - 1] > v; --j) items[j] = items[j - 1];
      items[j] = v;
    }
  } else {
    std::sort(items.begin(), items.end());
  }
  if (items.size() > 2) items.erase(std::unique(items.begin(), items.end()), items.end());
  std::uint64_t h = mix(hash_seed_, items.size());
  for (const std::uint64_t item : items) h = mix(h, item);
  h ^= h >> 31;
  if (slots_.empty()) {
    std::size_t size = 1024;
    while (size < 2 * expected_configs_) size *= 2;
    if (!try_resize(slots_, size, 0u)) return kNone;
  }
  std::size_t mask = slots_.size() - 1;
  std::size_t slot = static_cast<std::size_t>(h) & mask;
  for (; slots_[slot] != 0; slot = (slot + 1) & mask) {
    const std::uint32_t id = slots_[slot] - 1;
    if (hashes_[id] == h && offsets_[id + 1] - offsets_[id] == items.size() &&
        std::equal(items.begin(), items.end(), pool_.begin() + offsets_[id])) {
      return id;
    }
  }
  const std::size_t id = hashes_.size();
  if (id >= kMaxStates || pool_.size() + items.size() > kMaxItems) return kNone;
  if (!grow(pool_, pool_.size() + items.size()) || !grow(offsets_, id + 2) ||
      !grow(hashes_, id + 1) || !grow(configs_, id + 1)) {
    return kNone;
  }
  if (offsets_.empty()) offsets_.push_back(0);
  for (const std::uint64_t item : items) pool_.push_back(item);  // within the room made
  offsets_.push_back(static_cast<std::uint32_t>(pool_.size()));
  hashes_.push_back(h);
  // Live: some item can still be completed (see the file comment). Accepting: some member done
  // with every required member among those done.
  std::uint8_t flags = 0;
  for (const std::uint64_t item : items) {
    const std::uint32_t kind = item_kind(item);
    const std::uint32_t mask = item_mask(item);
    if (kind == kMemberDone || kind == kInMember || mask != full_mask_) flags |= kLive;
    if (kind == kMemberDone && (mask & required_mask_) == required_mask_) flags |= kAccepting;
  }
  configs_.push_back({kNone, flags});
  if (2 * (id + 1) > slots_.size()) {
    std::vector<std::uint32_t> slots;
    if (!try_resize(slots, 2 * slots_.size(), 0u)) return kNone;
    const std::size_t m = slots.size() - 1;
    for (std::size_t i = 0; i <= id; ++i) {
      std::size_t s = static_cast<std::size_t>(hashes_[i]) & m;
      while (slots[s] != 0) s = (s + 1) & m;
      slots[s] = static_cast<std::uint32_t>(i + 1);
    }
    slots_.swap(slots);
  } else {
    slots_[slot] = static_cast<std::uint32_t>(id + 1);
  }
  return static_cast<std::uint32_t>(id);
}

// The items reached from `items` on joint class `g`, before closing (the shuffle's step).
void Builder::step_items(std::span<const std::uint64_t> items, std::uint32_t g,
                         std::vector<std::uint64_t>& out) const {
  out.clear();
  const auto start_members = [&](std::uint32_t mask) {
    for (std::uint32_t f = 0; f < members_.size(); ++f) {
      if (((mask >> f) & 1) != 0) continue;
      const std::uint32_t t = next(member_parts_[f], member_parts_[f].start, g);
      if (t != 0) out.push_back(make_item(kInMember, mask, f, t));
    }
  };
  for (const std::uint64_t item : items) {
    const std::uint32_t mask = item_mask(item);
    switch (item_kind(item)) {
      case kMemberDone:
        if (mask == 0) {
          start_members(0);
        } else if (const std::uint32_t t = next(separator_part_, separator_.start(), g); t != 0) {
          out.push_back(make_item(kInSeparator, mask, 0, t));
        }
        break;
      case kInSeparator:
        if (const std::uint32_t t = next(separator_part_, item_state(item), g); t != 0) {
          out.push_back(make_item(kInSeparator, mask, 0, t));
        }
        break;
      case kAfterSeparator:
        start_members(mask);
        break;
      default: {
        const std::uint32_t f = item_field(item);
        if (const std::uint32_t t = next(member_parts_[f], item_state(item), g); t != 0) {
          out.push_back(make_item(kInMember, mask, f, t));
        }
        break;
      }
    }
  }
}

// A complete separator allows a member; a complete member is done.
void Builder::close_items(std::vector<std::uint64_t>& items) const {
  const std::size_t scanned = items.size();
  for (std::size_t i = 0; i < scanned; ++i) {
    const std::uint64_t item = items[i];
    const std::uint32_t kind = item_kind(item);
    if (kind == kInSeparator && separator_.is_accepting(item_state(item))) {
      items.push_back(make_item(kAfterSeparator, item_mask(item), 0, 0));
    } else if (kind == kInMember && accepting(member_parts_[item_field(item)], item_state(item))) {
      items.push_back(
          make_item(kMemberDone, item_mask(item) | (std::uint32_t{1} << item_field(item)), 0, 0));
    }
  }
}

std::uint32_t* Builder::memo_row(const Source& src) noexcept {
  if (src.kind == kInMember) {
    return member_memo_.data() + member_base_[src.field] +
           std::size_t{src.mask} * member_parts_[src.field].states;
  }
  return separator_memo_.data() + std::size_t{src.mask} * separator_.state_count();
}

std::uint32_t Builder::reach(const Source& src, std::uint32_t* memo, std::uint32_t state) {
  if (memo[state] != 0) return memo[state] - 1;
  step_.clear();
  step_.push_back(make_item(src.kind, src.mask, src.field, state));
  close_items(step_);
  const std::uint32_t id = intern_config(step_);
  if (id != kNone) memo[state] = id + 1;
  return id;
}

const ByteSet& Builder::source_live(const Source& src) const noexcept {
  return live(src.kind == kInMember ? member_parts_[src.field] : separator_part_, src.state);
}

template <class Sink>
bool Builder::step_source(const Source& src, const ByteSet& classes, Sink&& sink) {
  const Part& part = src.kind == kInMember ? member_parts_[src.field] : separator_part_;
  const std::uint16_t* const targets =
      next_.data() + part.next_base + std::size_t{src.state} * joint_count_;
  std::uint32_t* const memo = memo_row(src);
  std::uint32_t last_state = 0;
  std::uint32_t target = kNone;
  for (std::uint32_t w = 0; w < 4; ++w) {
    for (std::uint64_t bits = classes.words[w]; bits != 0; bits &= bits - 1) {
      const std::uint32_t g = w * 64 + static_cast<std::uint32_t>(std::countr_zero(bits));
      const std::uint32_t t = targets[g];
      if (t != last_state) {
        // Neighbouring classes often lead to one state (digits, letters): stepped once.
        last_state = t;
        target = reach(src, memo, t);
        if (target == kNone) return false;
      }
      sink(g, target);
    }
  }
  return true;
}

bool Builder::expand_triple(const Triple& t, detail::Appender<ByteDfaEdge>& row,
                            std::uint64_t& row_bytes) {
  // The automata the configuration's items read next: each member an item may start or is
  // inside, and the separator. A joint class that only one of them reads steps the configuration
  // to the one item it reaches (remembered per item); classes read by two or more take the full
  // step. The opening and the closing text read beside them.
  const auto emit = [&](std::uint32_t g, std::uint32_t target) {
    row_bytes += class_size_[g];
    return target != kNone && row.add({static_cast<std::uint16_t>(g), target + 1});
  };
  if (t.open == 0 && t.close == 0 && offsets_[t.config + 1] - offsets_[t.config] == 1 &&
      item_kind(pool_[offsets_[t.config]]) != kMemberDone &&
      item_kind(pool_[offsets_[t.config]]) != kAfterSeparator) {
    // The most common triple: one item inside a member or the separator, nothing around it.
    const std::uint64_t item = pool_[offsets_[t.config]];
    const Source src{item_kind(item), item_field(item), item_mask(item), item_state(item)};
    ConfigInfo& info = configs_[t.config];
    const bool uncounted = (info.flags & kCounted) == 0;
    info.flags |= kCounted;
    bool ok = true;
    const bool stepped =
        step_source(src, source_live(src), [&](std::uint32_t g, std::uint32_t config) {
          if (uncounted) config_bytes_ += class_size_[g];
          if ((configs_[config].flags & kLive) != 0) ok = ok && emit(g, alone(config));
        });
    return stepped && ok && config_bytes_ <= kMaxByteTransitions;
  }
  if (t.open == 0 && t.config != kNone && offsets_[t.config + 1] - offsets_[t.config] == 2) {
    // The next most common: a member just completed (its completion and the member read on),
    // possibly with the closing text beside it.
    const std::uint64_t done = pool_[offsets_[t.config]];
    const std::uint64_t inside = pool_[offsets_[t.config] + 1];
    if (item_kind(done) == kMemberDone && item_mask(done) != 0 && item_kind(inside) == kInMember) {
      const auto answered = expand_completed(t, done, inside, row, row_bytes);
      if (answered) return *answered;
    }
  }
  sources_.clear();
  ByteSet config_reads;
  ByteSet shared;
  if (t.config != kNone) {
    current_.assign(pool_.begin() + offsets_[t.config], pool_.begin() + offsets_[t.config + 1]);
    const auto add_source = [&](std::uint32_t kind, std::uint32_t f, std::uint32_t mask,
                                std::uint32_t state) -> bool {
      if (!grow(sources_, sources_.size() + 1)) return false;
      sources_.push_back({kind, f, mask, state});
      return true;
    };
    for (const std::uint64_t item : current_) {
      const std::uint32_t mask = item_mask(item);
      switch (item_kind(item)) {
        case kMemberDone:
          if (mask != 0) {
            if (!add_source(kInSeparator, 0, mask, separator_.start())) return false;
            break;
          }
          [[fallthrough]];
        case kAfterSeparator:
          for (std::uint32_t f = 0; f < members_.size(); ++f) {
            if (((mask >> f) & 1) == 0 && !add_source(kInMember, f, mask, member_parts_[f].start)) {
              return false;
            }
          }
          break;
        case kInSeparator:
          if (!add_source(kInSeparator, 0, mask, item_state(item))) return false;
          break;
        default:
          if (!add_source(kInMember, item_field(item), mask, item_state(item))) return false;
          break;
      }
    }
    for (const Source& src : sources_) {
      const ByteSet& l = source_live(src);
      for (std::uint32_t w = 0; w < 4; ++w) {
        shared.words[w] |= config_reads.words[w] & l.words[w];
        config_reads.words[w] |= l.words[w];
      }
    }
  }
  // The shuffle automaton's transitions, counted once per configuration against its budget: one
  // on every class the configuration reads.
  bool uncounted = false;
  if (t.config != kNone) {
    ConfigInfo& info = configs_[t.config];
    uncounted = (info.flags & kCounted) == 0;
    info.flags |= kCounted;
  }
  if (t.open == 0 && t.close == 0 && sources_.size() == 1) {
    // One automaton read: its live classes, ascending, are the row.
    bool ok = true;
    const bool stepped =
        step_source(sources_[0], config_reads, [&](std::uint32_t g, std::uint32_t config) {
          if (uncounted) config_bytes_ += class_size_[g];
          if ((configs_[config].flags & kLive) != 0) ok = ok && emit(g, alone(config));
        });
    return stepped && ok && config_bytes_ <= kMaxByteTransitions;
  }
  const std::uint32_t mark = ++slot_mark_;
  for (const Source& src : sources_) {
    const auto sink = [&](std::uint32_t g, std::uint32_t config) {
      slot_target_[g] = config;
      slot_stamp_[g] = mark;
    };
    bool stepped = false;
    if (shared.empty()) {
      stepped = step_source(src, source_live(src), sink);
    } else {
      ByteSet alone_reads = source_live(src);
      for (std::uint32_t w = 0; w < 4; ++w) alone_reads.words[w] &= ~shared.words[w];
      stepped = step_source(src, alone_reads, sink);
    }
    if (!stepped) return false;
  }
  if (!shared.empty()) {
    // Room for a step and its closure: every item steps to at most one item per member.
    const std::size_t most = 2 * current_.size() * (members_.size() + 1);
    if (most > kMaxItems || !grow(step_, most)) return false;
    for (std::uint32_t w = 0; w < 4; ++w) {
      for (std::uint64_t bits = shared.words[w]; bits != 0; bits &= bits - 1) {
        const std::uint32_t g = w * 64 + static_cast<std::uint32_t>(std::countr_zero(bits));
        step_items(current_, g, step_);
        close_items(step_);
        const std::uint32_t config = intern_config(step_);
        if (config == kNone) return false;
        slot_target_[g] = config;
        slot_stamp_[g] = mark;
      }
    }
  }
  // The classes the texts read take the whole triple's step; on the others the configuration
  // moves alone.
  ByteSet texts;
  const auto merge = [&texts](const ByteSet& l) {
    for (std::uint32_t w = 0; w < 4; ++w) texts.words[w] |= l.words[w];
  };
  if (t.open != 0) merge(live(open_part_, t.open));
  if (t.close != 0) merge(live(close_part_, t.close));
  for (std::uint32_t w = 0; w < 4; ++w) {
    for (std::uint64_t bits = config_reads.words[w] | texts.words[w]; bits != 0; bits &= bits - 1) {
      const std::uint32_t g = w * 64 + static_cast<std::uint32_t>(std::countr_zero(bits));
      std::uint32_t config = kNone;
      if (slot_stamp_[g] == mark) {
        config = slot_target_[g];
        if (uncounted) config_bytes_ += class_size_[g];
        if ((configs_[config].flags & kLive) == 0) config = kNone;
      }
      if (((texts.words[w] >> (g & 63)) & 1) == 0) {
        if (config != kNone && !emit(g, alone(config))) return false;
        continue;
      }
      Triple reached{t.open != 0 ? next(open_part_, t.open, g) : 0, config,
                     t.close != 0 ? next(close_part_, t.close, g) : 0};
      if (reached.open == 0 && reached.close == 0) {
        if (config != kNone && !emit(g, alone(config))) return false;
        continue;
      }
      if (!settle(reached) || !emit(g, intern_triple(reached))) return false;
    }
  }
  return config_bytes_ <= kMaxByteTransitions;
}

std::optional<bool> Builder::expand_completed(const Triple& t, std::uint64_t done,
                                              std::uint64_t inside,
                                              detail::Appender<ByteDfaEdge>& row,
                                              std::uint64_t& row_bytes) {
  const Source separator{kInSeparator, 0, item_mask(done), separator_.start()};
  const Source member{kInMember, item_field(inside), item_mask(inside), item_state(inside)};
  const ByteSet& by_separator = source_live(separator);
  const ByteSet& by_member = source_live(member);
  ByteSet texts;
  if (t.close != 0) texts = live(close_part_, t.close);
  for (std::uint32_t w = 0; w < 4; ++w) {
    if ((by_separator.words[w] & by_member.words[w]) != 0) return std::nullopt;  // a full step
  }
  ConfigInfo& info = configs_[t.config];
  const bool uncounted = (info.flags & kCounted) == 0;
  info.flags |= kCounted;
  const std::uint16_t* const separator_row =
      next_.data() + separator_part_.next_base + std::size_t{separator.state} * joint_count_;
  const std::uint16_t* const member_row = next_.data() + member_parts_[member.field].next_base +
                                          std::size_t{member.state} * joint_count_;
  std::uint32_t* const memos[2] = {memo_row(separator), memo_row(member)};
  // The configuration each automaton's last target leads to, kept while neighbours agree.
  std::uint32_t last[2] = {0, 0};
  std::uint32_t reached[2] = {kNone, kNone};
  for (std::uint32_t w = 0; w < 4; ++w) {
    const std::uint64_t all = by_separator.words[w] | by_member.words[w] | texts.words[w];
    for (std::uint64_t bits = all; bits != 0; bits &= bits - 1) {
      const std::uint32_t bit = static_cast<std::uint32_t>(std::countr_zero(bits));
      const std::uint32_t g = w * 64 + bit;
      std::uint32_t config = kNone;
      const bool in_member = ((by_member.words[w] >> bit) & 1) != 0;
      if (in_member || ((by_separator.words[w] >> bit) & 1) != 0) {
        const Source& src = in_member ? member : separator;
        const std::uint32_t next_state = in_member ? member_row[g] : separator_row[g];
        if (next_state != last[in_member]) {
          last[in_member] = next_state;
          reached[in_member] = reach(src, memos[in_member], next_state);
          if (reached[in_member] == kNone) return false;
        }
        config = reached[in_member];
        if (uncounted) config_bytes_ += class_size_[g];
        if ((configs_[config].flags & kLive) == 0) config = kNone;
      }
      std::uint32_t target = kNone;
      if (((texts.words[w] >> bit) & 1) == 0) {
        if (config == kNone) continue;
        target = alone(config);
      } else {
        Triple moved{0, config, next(close_part_, t.close, g)};
        if (moved.close == 0 && config == kNone) continue;
        if (!settle(moved)) return false;
        target = moved.close == 0 ? alone(config) : intern_triple(moved);
      }
      row_bytes += class_size_[g];
      if (target == kNone || !row.add({static_cast<std::uint16_t>(g), target + 1})) return false;
    }
  }
  return config_bytes_ <= kMaxByteTransitions;
}

inline std::uint32_t Builder::alone(std::uint32_t config) {
  std::uint32_t& known = configs_[config].alone;
  if (known == kNone) {
    Triple settled{0, config, 0};
    if (settle(settled)) known = intern_triple(settled);
  }
  return known;
}

bool Builder::settle(Triple& t) const noexcept {
  if (t.open != 0 && open_.is_accepting(t.open)) {
    if (t.config != kNone && t.config != start_config_) return false;
    t.config = start_config_;
  }
  if (t.config != kNone && (configs_[t.config].flags & kAccepting) != 0) {
    if (t.close != 0 && t.close != close_.start()) return false;
    t.close = close_.start();
  }
  return true;
}

inline std::uint32_t Builder::intern_triple(const Triple& t) {
  const std::size_t slot = (t.config == kNone ? 0 : std::size_t{t.config} + 1) * triple_stride_ +
                           std::size_t{t.open} * close_states_ + t.close;
  if (slot >= triple_index_.size()) {
    const std::size_t size = std::max(2 * triple_index_.size(), slot + 1);
    if (!try_resize(triple_index_, size, std::uint16_t{0})) return kNone;
  }
  if (triple_index_[slot] != 0) return triple_index_[slot] - 1;
  const std::size_t id = triples_.size();
  if (id >= kMaxStates || !grow(triples_, id + 1)) return kNone;
  triples_.push_back(t);
  triple_index_[slot] = static_cast<std::uint16_t>(id + 1);
  return static_cast<std::uint32_t>(id);
}

std::optional<ByteDfa> Builder::run() {
  if (!prepare()) return std::nullopt;
  if (!try_reserve(step_, 16) || !try_reserve(current_, 16) || !try_reserve(sources_, 16)) {
    return std::nullopt;
  }
  // Room for about as many configurations and triples as the members' states times half the
  // masks, a guess that saves most regrowth; everything still grows on demand. The rows by joint
  // class go straight into the ByteDfa's tables, state i + 1 for triple i (state 0 is the dead
  // state); write_dfa then merges the classes in place.
  const std::size_t expected =
      std::min<std::size_t>(kMaxStates, std::max<std::size_t>(64, member_memo_.size() / 2 + 16));
  expected_configs_ = expected;
  ByteDfaTables tables;
  if (!try_reserve(tables.row_offsets, expected + 2) ||
      !try_reserve(tables.accepting, expected + 1) || !try_reserve(triples_, expected) ||
      !try_reserve(pool_, 2 * expected) || !try_reserve(offsets_, expected + 1) ||
      !try_reserve(hashes_, expected) || !try_reserve(configs_, expected) ||
      !try_resize(triple_index_, (expected + 1) * triple_stride_, std::uint16_t{0})) {
    return std::nullopt;
  }
  step_.push_back(make_item(kMemberDone, 0, 0, 0));
  start_config_ = intern_config(step_);
  if (start_config_ != 0) return std::nullopt;

  Triple first{open_.start(), kNone, 0};
  if (!settle(first) || intern_triple(first) != 0) return std::nullopt;

  tables.row_offsets.push_back(0);
  tables.row_offsets.push_back(0);
  tables.accepting.push_back(0);
  std::uint64_t triple_bytes = 0;
  detail::Appender<ByteDfaEdge> row(tables.edges);
  if (!row.make_room(8 * expected)) return std::nullopt;
  for (std::size_t id = 0; id < triples_.size(); ++id) {
    const Triple t = triples_[id];
    if (!grow(tables.accepting, id + 2) || !grow(tables.row_offsets, id + 3)) return std::nullopt;
    tables.accepting.push_back(t.close != 0 && close_.is_accepting(t.close) ? 1 : 0);
    if (!expand_triple(t, row, triple_bytes) || triple_bytes > kMaxByteTransitions) {
      return std::nullopt;
    }
    tables.row_offsets.push_back(static_cast<std::uint32_t>(row.size()));
  }
  row.finish();
  // The composition's admission: the shuffle automaton, the opening and the closing text.
  std::uint64_t text_bytes = 0;
  for (const ByteDfa* d : {&open_, &close_}) {
    for (const ByteDfaEdge& e : d->edges()) text_bytes += d->class_members(e.class_id).size();
  }
  if (config_bytes_ + text_bytes > kMaxNfaByteEdges) return std::nullopt;
  return write_dfa(std::move(tables));
}

std::optional<ByteDfa> Builder::write_dfa(ByteDfaTables tables) {
  // Every triple can still accept and the triples are numbered breadth-first from the start, so
  // from_class_graph would keep them all in their order; it remains to merge the joint classes
  // whose columns agree. Columns are told apart by a hash of their (state, target) cells; classes
  // with equal hashes are confirmed cell by cell, and where one is not, from_class_graph decides.
  const std::size_t states = tables.accepting.size();  // the dead state included
  const std::uint32_t* const offsets = tables.row_offsets.data();
  std::array<std::uint64_t, 256> column_hash{};
  std::array<std::uint32_t, 256> column_cells{};
  for (std::size_t s = 1; s < states; ++s) {
    for (std::uint32_t i = offsets[s]; i < offsets[s + 1]; ++i) {
      const ByteDfaEdge& e = tables.edges[i];
      column_hash[e.class_id] = mix(column_hash[e.class_id], (std::uint64_t{s} << 32) | e.target);
      column_cells[e.class_id] += 1;
    }
  }
  if (colliding_hashes_) column_hash.fill(0);
  // Final classes in order of their first joint class, which is the order of smallest bytes.
  std::array<std::uint16_t, 256> final_of{};
  std::array<std::uint16_t, 256> first_of{};  // per final class: its first joint class
  std::uint32_t classes = 0;
  std::array<std::uint16_t, 256> merged{};  // joint classes that join an earlier one
  std::uint32_t merged_count = 0;
  for (std::uint32_t g = 0; g < joint_count_; ++g) {
    std::uint32_t c = 0;
    while (c < classes && (column_hash[first_of[c]] != column_hash[g] ||
                           column_cells[first_of[c]] != column_cells[g])) {
      ++c;
    }
    if (c == classes) {
      first_of[classes++] = static_cast<std::uint16_t>(g);
    } else {
      merged[merged_count++] = static_cast<std::uint16_t>(g);
    }
    final_of[g] = static_cast<std::uint16_t>(c);
  }
  if (merged_count != 0) {
    // Confirm each merged class against its first, row by row; empty columns need no look.
    std::array<std::uint32_t, 256> target_at{};
    std::array<std::uint32_t, 256> seen_in{};
    std::uint32_t checked = 0;
    for (std::uint32_t i = 0; i < merged_count; ++i) {
      if (column_cells[merged[i]] != 0) merged[checked++] = merged[i];
    }
    for (std::size_t s = 1; s < states && checked != 0; ++s) {
      const auto mark = static_cast<std::uint32_t>(s);
      for (std::uint32_t i = offsets[s]; i < offsets[s + 1]; ++i) {
        target_at[tables.edges[i].class_id] = tables.edges[i].target;
        seen_in[tables.edges[i].class_id] = mark;
      }
      for (std::uint32_t i = 0; i < checked; ++i) {
        const std::uint16_t g = merged[i];
        const std::uint16_t first = first_of[final_of[g]];
        const bool here = seen_in[g] == mark;
        if (here != (seen_in[first] == mark) || (here && target_at[g] != target_at[first])) {
          return from_class_graph_of(tables);  // two columns share a hash but differ
        }
      }
    }
  }
  for (std::uint32_t b = 0; b < 256; ++b) {
    tables.class_map[b] = final_of[joint_.class_of(static_cast<std::uint8_t>(b))];
  }
  // Rows in place: a merged class's first joint class stands for it, and the classes ascend
  // with it; each state's live set is written as its row is.
  std::vector<ByteSet> live;
  if (!try_reserve(live, states)) return std::nullopt;
  live.emplace_back();  // within the reservation, as below
  std::uint32_t* const row_offsets = tables.row_offsets.data();
  ByteDfaEdge* const edges = tables.edges.data();
  std::uint32_t written = 0;
  std::uint32_t begin = row_offsets[1];
  for (std::size_t s = 1; s < states; ++s) {
    const std::uint32_t end = row_offsets[s + 1];
    row_offsets[s] = written;
    ByteSet classes_here;
    for (std::uint32_t i = begin; i < end; ++i) {
      const ByteDfaEdge e = edges[i];
      const std::uint16_t c = final_of[e.class_id];
      if (first_of[c] != e.class_id) continue;
      edges[written++] = {c, e.target};
      classes_here.insert(c);
    }
    live.push_back(classes_here);
    begin = end;
  }
  row_offsets[states] = written;
  tables.edges.resize(written);  // shrinks
  tables.start = 1;
  // The rows are in the checked form by construction: ascending classes, targets in range.
  auto dfa = ByteDfa::from_built_rows(std::move(tables), std::move(live));
  if (!dfa) return std::nullopt;
  return std::move(*dfa);
}

std::optional<ByteDfa> Builder::from_class_graph_of(const ByteDfaTables& tables) {
  std::vector<ByteSet> class_bytes;
  ClassGraphSpec spec;
  const std::size_t states = tables.accepting.size();
  if (!try_resize(class_bytes, joint_count_) || !try_reserve(spec.accepting, states) ||
      !try_reserve(spec.row_offsets, states) ||
      !try_reserve(spec.transitions, tables.edges.size())) {
    return std::nullopt;
  }
  for (std::uint32_t g = 0; g < joint_count_; ++g) {
    for (const std::uint8_t b : joint_.members(g)) class_bytes[g].insert(b);
  }
  spec.row_offsets.push_back(0);
  for (std::size_t s = 1; s < states; ++s) {
    spec.accepting.push_back(tables.accepting[s]);
    for (std::uint32_t i = tables.row_offsets[s]; i < tables.row_offsets[s + 1]; ++i) {
      spec.transitions.push_back({tables.edges[i].class_id, tables.edges[i].target - 1});
    }
    spec.row_offsets.push_back(static_cast<std::uint32_t>(spec.transitions.size()));
  }
  spec.class_bytes = class_bytes;
  spec.start = 0;
  auto dfa = from_class_graph(spec);
  if (!dfa) return std::nullopt;
  return std::move(*dfa);
}

}  // namespace

namespace {

std::optional<ByteDfa> build(std::span<const ShuffleMember> members,
                             std::span<const std::uint8_t> required, const ByteDfa& separator,
                             const ByteDfa& open, const ByteDfa& close, bool colliding) {
  // At most 12 members pass the size estimate (a member has at least three states).
  if (members.size() != required.size() || members.size() > 12) return std::nullopt;
  auto permit = acquire_memory_permit(automaton_build_gate(), kShufflePermitBytes);
  if (!permit) return std::nullopt;
  try {
    Builder builder(members, required, separator, open, close);
    if (colliding) builder.collide_hashes();
    return builder.run();
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<ByteDfa> bracketed_shuffle_dfa(std::span<const ShuffleMember> members,
                                             std::span<const std::uint8_t> required,
                                             const ByteDfa& separator, const ByteDfa& open,
                                             const ByteDfa& close) {
  return build(members, required, separator, open, close, /*colliding=*/false);
}

namespace detail {
std::optional<ByteDfa> bracketed_shuffle_dfa_colliding(std::span<const ShuffleMember> members,
                                                       std::span<const std::uint8_t> required,
                                                       const ByteDfa& separator,
                                                       const ByteDfa& open, const ByteDfa& close) {
  return build(members, required, separator, open, close, /*colliding=*/true);
}
}  // namespace detail

std::optional<ByteDfa> bracketed_shuffle_dfa(std::span<const ByteDfa* const> members,
                                             std::span<const std::uint8_t> required,
                                             const ByteDfa& separator, const ByteDfa& open,
                                             const ByteDfa& close) {
  if (members.size() > 12) return std::nullopt;
  std::array<ShuffleMember, 12> whole{};
  for (std::size_t i = 0; i < members.size(); ++i) whole[i].head = members[i];
  return bracketed_shuffle_dfa(std::span(whole.data(), members.size()), required, separator, open,
                               close);
}

bool reads_apart(const ByteDfa& head, const ByteDfa& value) noexcept {
  if (head.start() == 0 || value.start() == 0 ||
      head.state_count() + value.state_count() > kPairedStateLimit) {
    return false;
  }
  ByteSet starts;
  for (const ByteDfaEdge& e : value.row(value.start())) {
    for (const std::uint8_t b : value.class_members(e.class_id)) starts.insert(b);
  }
  for (std::uint32_t h = 1; h < head.state_count(); ++h) {
    if (!head.is_accepting(h)) continue;
    for (const ByteDfaEdge& e : head.row(h)) {
      for (const std::uint8_t b : head.class_members(e.class_id)) {
        if (starts.contains(b)) return false;
      }
    }
  }
  return true;
}

}  // namespace velquarix
