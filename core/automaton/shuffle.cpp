// The shuffle construction.
//
// In: member automata, required flags, the separator automaton. Out: flat graph rows, start 0,
// or the same automaton as a graph with an edge per target (shuffle_graph). Entry points:
// shuffle_construction, shuffle_graph.
//
//  1. The permit, the count check, the member cap and the size estimate, before any table.
//  2. Breadth-first over configurations. A configuration is interned as a run of u32 words
//     (three per item) in a table numbered by discovery, so a state's number is also its place
//     in the expansion order and the queue is just the next number to expand.
//  3. A state is stepped once per joint byte class of the members and the separator (bytes that
//     all of them treat alike step every item alike), and only over the joint classes that some
//     item can actually read: the live classes of each item's automaton state, mapped to joint
//     classes. Classes are visited in order of their smallest byte, which discovers
//     configurations exactly in the order a loop over the bytes 0..255 would. Rows are kept by
//     joint class; shuffle_construction expands them to single bytes, ascending, at the end.
//     The common shapes skip the general step: a configuration of one item inside a member
//     follows the member's own row, and one inside the separator, or just past a member, steps
//     its one or two automata; their one-item targets are remembered per (member or separator,
//     mask, state). A state's other classes remember the items they stepped to, so a class that
//     steps to the same items skips closing and interning them again.
//  4. Closure after each step: a separator in an accepting state adds AfterSeparator, a member in
//     an accepting state adds MemberDone with its bit. Neither added kind adds anything further,
//     so one pass reaches the fixpoint; the list is then sorted and made duplicate-free.
//
// Work: O(S * (C * I * F + R)) for S configurations of I items, C live joint classes, F members
// (an item before a member steps every member's start) and R transitions per state; S <= 65,536
// and all transitions together <= 1,048,576, both checked as they grow.

#include "core/automaton/shuffle.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <utility>

#include "core/automaton/detail/growth.hpp"
#include "core/automaton/detail/joint_byte_classes.hpp"
#include "core/gates/process_gates.hpp"
#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/primitives/seeded_hash.hpp"

namespace velquarix {

namespace {

using detail::grow;

constexpr std::string_view kShuffleCap = "shuffle cap";
constexpr std::size_t kWordsPerItem = 3;

std::unexpected<EngineError> cap_error(std::string_view observed) {
  return fail(shuffle_cap_error(observed));
}

// Steps and closures read member i's bit in a 32-bit mask, so they refuse more members than the
// mask holds. The construction checks the same cap first; this guards the public entries.
Result<void> check_member_count(std::size_t members) {
  if (members > kMaxShuffleFields) {
    return fail(shuffle_limit_error(LimitKind::ShuffleFields, members, kMaxShuffleFields,
                                    "shuffle field count"));
  }
  return {};
}

void encode_item(const ShuffleItem& item, std::uint32_t* out) noexcept {
  out[0] = (static_cast<std::uint32_t>(item.kind) << 8) | item.significant_field();
  out[1] = item.mask;
  out[2] = item.significant_state();
}

ShuffleItem decode_item(const std::uint32_t* in) noexcept {
  return {static_cast<ShuffleItemKind>(in[0] >> 8), static_cast<std::uint8_t>(in[0] & 0xFF), in[1],
          in[2]};
}

// The items reached from `items` on `byte`, appended to `out` (cleared first). Items whose kind
// is unknown or whose member does not exist read nothing.
Result<void> step_into(std::span<const ShuffleItem> items, std::span<const ByteDfa* const> members,
                       const ByteDfa& separator, std::uint8_t byte, std::vector<ShuffleItem>& out) {
  out.clear();
  const auto push = [&out](const ShuffleItem& item) -> bool {
    if (out.size() >= kMaxShuffleStepItems || !grow(out, out.size() + 1)) return false;
    out.push_back(item);
    return true;
  };
  // Every member that can start on `byte` and whose bit is clear in `mask`.
  const auto start_members = [&](std::uint32_t mask) -> Result<void> {
    for (std::size_t j = 0; j < members.size(); ++j) {
      if (j > 255) return cap_error("shuffle field index");
      if (((mask >> j) & 1) != 0) continue;
      const ByteDfa& member = *members[j];
      if (const auto t = member.step(member.start(), byte)) {
        if (!push(ShuffleItem::in_member(static_cast<std::uint8_t>(j), mask, *t))) {
          return cap_error("shuffle step allocation");
        }
      }
    }
    return {};
  };
  for (const ShuffleItem& item : items) {
    switch (item.kind) {
      case ShuffleItemKind::MemberDone:
        if (item.mask == 0) {
          if (auto r = start_members(0); !r) return r;
        } else if (const auto t = separator.step(separator.start(), byte)) {
          if (!push(ShuffleItem::in_separator(item.mask, *t))) {
            return cap_error("shuffle step allocation");
          }
        }
        break;
      case ShuffleItemKind::InSeparator:
        if (const auto t = separator.step(item.state, byte)) {
          if (!push(ShuffleItem::in_separator(item.mask, *t))) {
            return cap_error("shuffle step allocation");
          }
        }
        break;
      case ShuffleItemKind::AfterSeparator:
        if (auto r = start_members(item.mask); !r) return r;
        break;
      case ShuffleItemKind::InMember:
        if (item.field < members.size()) {
          if (const auto t = members[item.field]->step(item.state, byte)) {
            if (!push(ShuffleItem::in_member(item.field, item.mask, *t))) {
              return cap_error("shuffle step allocation");
            }
          }
        }
        break;
    }
  }
  return {};
}

// Closes `items` in place and puts them in canonical order (see the file comment, step 4).
Result<void> close_in_place(std::vector<ShuffleItem>& items,
                            std::span<const ByteDfa* const> members, const ByteDfa& separator) {
  const std::size_t scanned = items.size();
  for (std::size_t i = 0; i < scanned; ++i) {
    const ShuffleItem item = items[i];
    ShuffleItem added;
    if (item.kind == ShuffleItemKind::InSeparator && separator.is_accepting(item.state)) {
      added = ShuffleItem::after_separator(item.mask);
    } else if (item.kind == ShuffleItemKind::InMember && item.field < members.size() &&
               members[item.field]->is_accepting(item.state)) {
      added = ShuffleItem::member_done(item.mask | (std::uint32_t{1} << item.field));
    } else {
      continue;
    }
    if (items.size() >= kMaxShuffleStepItems || !grow(items, items.size() + 1)) {
      return cap_error("shuffle closure growth");
    }
    items.push_back(added);
  }
  // The canonical order with the comparison folded into two integer compares.
  const auto head = [](const ShuffleItem& i) {
    return (std::uint64_t{static_cast<std::uint8_t>(i.kind)} << 40) | (std::uint64_t{i.mask} << 8) |
           i.significant_field();
  };
  std::sort(items.begin(), items.end(), [&head](const ShuffleItem& a, const ShuffleItem& b) {
    const std::uint64_t ha = head(a);
    const std::uint64_t hb = head(b);
    return ha != hb ? ha < hb : a.significant_state() < b.significant_state();
  });
  items.erase(std::unique(items.begin(), items.end(),
                          [&head](const ShuffleItem& a, const ShuffleItem& b) {
                            return head(a) == head(b) &&
                                   a.significant_state() == b.significant_state();
                          }),
              items.end());
  return {};
}

// The table words of `items` (see encode_item), written into `words`.
bool encode_config(std::span<const ShuffleItem> items, std::vector<std::uint32_t>& words) {
  words.clear();
  if (!grow(words, items.size() * kWordsPerItem)) return false;
  words.resize(items.size() * kWordsPerItem);  // within the capacity
  for (std::size_t i = 0; i < items.size(); ++i) encode_item(items[i], &words[i * kWordsPerItem]);
  return true;
}

Result<std::uint32_t> intern_words(detail::IdSequenceTable& table,
                                   std::span<const std::uint32_t> words) {
  using Outcome = detail::IdSequenceTable::Outcome;
  if (table.size() > 0xFFFFFFFFull) return cap_error("shuffle state index");
  const bool fits = table.pool_size() + words.size() <= kMaxShuffleStoredItems * kWordsPerItem;
  const auto found = table.intern(words, fits);
  switch (found.outcome) {
    case Outcome::Found:
      return found.id;
    case Outcome::Added:
      if (!fits) return cap_error("shuffle config storage");  // not stored: past the budget
      return found.id;
    case Outcome::PoolRefused:
      return cap_error("shuffle config storage");
    case Outcome::IndexRefused:
      return cap_error("shuffle index allocation");
  }
  return cap_error("shuffle state index");
}

}  // namespace

std::uint64_t shuffle_item_hash(const ShuffleItem& item) noexcept {
  const std::uint64_t head = (std::uint64_t{static_cast<std::uint8_t>(item.kind)} << 40) |
                             (std::uint64_t{item.significant_field()} << 32) | item.mask;
  return seeded_mix(seeded_mix(0, head), item.significant_state());
}

EngineError shuffle_cap_error(std::string_view observed) {
  return EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L3, kShuffleCap)
      .with_observed(observed);
}

EngineError shuffle_limit_error(LimitKind kind, std::uint64_t observed, std::uint64_t maximum,
                                std::string_view observed_text) {
  return shuffle_cap_error(observed_text).with_limit(kind, observed, maximum);
}

Result<ShuffleConfig> ShuffleTables::config(std::uint32_t id) const {
  if (id >= table_.size()) return cap_error("shuffle state index");
  const auto words = table_.at(id);
  ShuffleConfig out;
  if (!try_reserve(out.items, words.size() / kWordsPerItem)) {
    return cap_error("shuffle config storage");
  }
  for (std::size_t i = 0; i + kWordsPerItem <= words.size(); i += kWordsPerItem) {
    out.items.push_back(decode_item(&words[i]));
  }
  return out;
}

Result<std::vector<ShuffleItem>> shuffle_step(const ShuffleConfig& config,
                                              std::span<const ByteDfa* const> members,
                                              const ByteDfa& separator, std::uint8_t byte) {
  if (auto r = check_member_count(members.size()); !r) return fail(std::move(r.error()));
  const auto capacity = checked_mul<std::size_t>(config.items.size(), members.size());
  if (!capacity) return cap_error("shuffle step capacity");
  std::vector<ShuffleItem> out;
  const std::size_t reserved = std::min<std::size_t>(*capacity, kMaxShuffleStepItems);
  if (!try_reserve(out, std::max<std::size_t>(reserved, 4))) {
    return cap_error("shuffle step allocation");
  }
  if (auto r = step_into(config.items, members, separator, byte, out); !r) {
    return fail(std::move(r.error()));
  }
  return out;
}

Result<ShuffleConfig> shuffle_closure(std::vector<ShuffleItem> items,
                                      std::span<const ByteDfa* const> members,
                                      const ByteDfa& separator) {
  if (auto r = check_member_count(members.size()); !r) return fail(std::move(r.error()));
  if (auto r = close_in_place(items, members, separator); !r) return fail(std::move(r.error()));
  return ShuffleConfig{std::move(items)};
}

Result<std::uint32_t> intern_shuffle_config(const ShuffleConfig& config, ShuffleTables& tables) {
  if (!encode_config(config.items, tables.words_)) return cap_error("shuffle config storage");
  return intern_words(tables.table_, tables.words_);
}

// The construction's rows: one transition per joint byte class, and the classes' bytes.
struct ShuffleRows {
  ClassGraphSpec spec;
  std::vector<ByteSet> class_bytes;
  std::uint64_t byte_transitions = 0;
};

// The construction's working state; a class so that it can reach ShuffleTables' table.
class ShuffleConstruction {
 public:
  ShuffleConstruction(std::span<const ByteDfa* const> members, const ByteDfa& separator,
                      std::uint32_t required_mask)
      : members_(members), separator_(separator), required_mask_(required_mask) {}

  Result<ShuffleRows> run(std::uint64_t estimate);

 private:
  // The joint classes that some item of `current_` can read, as a 256-bit set of class ids.
  ByteSet live_joint_classes() const noexcept;
  void add_live(ByteSet& live, const detail::OperandJointClasses& operand, const ByteDfa& dfa,
                std::uint32_t state) const noexcept;
  // The id of the configuration reached from the state `current_` on the joint class `g`, or
  // kNone when no item reads it; interns what it finds.
  Result<std::uint32_t> step_class(std::uint32_t g);
  // The id of the closed configuration {InMember(field, mask, state)}, through `member_memo_`.
  Result<std::uint32_t> single_member_target(std::uint8_t field, std::uint32_t mask,
                                             std::uint32_t state);
  // The id of the closed configuration {InSeparator(mask, state)}, through `separator_memo_`.
  Result<std::uint32_t> single_separator_target(std::uint32_t mask, std::uint32_t state);
  // The remembered ids of those configurations, kNone while unknown.
  std::uint32_t member_memo(std::uint8_t field, std::uint32_t mask,
                            std::uint32_t state) const noexcept {
    return member_memo_[member_base_[field] + std::size_t{mask} * members_[field]->state_count() +
                        state];
  }
  std::uint32_t separator_memo(std::uint32_t mask, std::uint32_t state) const noexcept {
    return separator_memo_[std::size_t{mask} * separator_.state_count() + state];
  }
  // The id of the closed configuration of `items` (consumed).
  Result<std::uint32_t> intern_closed(std::vector<ShuffleItem>& items);

  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  std::span<const ByteDfa* const> members_;
  const ByteDfa& separator_;
  std::uint32_t required_mask_;
  ShuffleTables tables_;
  detail::JointByteClasses joint_;
  std::vector<detail::OperandJointClasses> member_classes_;
  std::vector<ShuffleItem> current_;
  std::vector<ShuffleItem> next_;
  // A configuration of one item inside a member is the common case: its successors are the
  // member's own row, each leading to the configuration of one item again (and its closure).
  // Their ids are remembered per (field, mask, member state): entry
  // member_base_[field] + mask * state_count(field) + state, kNone while unknown.
  std::vector<std::uint32_t> member_memo_;
  std::vector<std::size_t> member_base_;
  // Likewise per (mask, separator state): entry mask * state_count(separator) + state.
  std::vector<std::uint32_t> separator_memo_;
  // The steps of the state being expanded that had at most kSeenItems items, before closure, with
  // the ids of their configurations; at most kSeenSteps of them.
  static constexpr std::uint32_t kSeenItems = 8;
  static constexpr std::uint32_t kSeenSteps = 64;
  std::vector<ShuffleItem> seen_items_;  // kSeenItems per step
  std::array<std::uint8_t, kSeenSteps> seen_sizes_{};
  std::array<std::uint32_t, kSeenSteps> seen_ids_{};
  std::uint32_t seen_count_ = 0;
};

void ShuffleConstruction::add_live(ByteSet& live, const detail::OperandJointClasses& operand,
                                   const ByteDfa& dfa, std::uint32_t state) const noexcept {
  for (const ByteDfaEdge& e : dfa.row(state)) {
    for (const std::uint16_t g : operand.of(e.class_id)) live.insert(g);
  }
}

ByteSet ShuffleConstruction::live_joint_classes() const noexcept {
  ByteSet live;
  const detail::OperandJointClasses& sep = member_classes_.back();
  const auto starts = [&](std::uint32_t mask) {
    for (std::size_t j = 0; j < members_.size(); ++j) {
      if (((mask >> j) & 1) == 0) {
        add_live(live, member_classes_[j], *members_[j], members_[j]->start());
      }
    }
  };
  for (const ShuffleItem& item : current_) {
    switch (item.kind) {
      case ShuffleItemKind::MemberDone:
        if (item.mask == 0) {
          starts(0);
        } else {
          add_live(live, sep, separator_, separator_.start());
        }
        break;
      case ShuffleItemKind::InSeparator:
        add_live(live, sep, separator_, item.state);
        break;
      case ShuffleItemKind::AfterSeparator:
        starts(item.mask);
        break;
      case ShuffleItemKind::InMember:
        add_live(live, member_classes_[item.field], *members_[item.field], item.state);
        break;
    }
  }
  return live;
}

Result<std::uint32_t> ShuffleConstruction::step_class(std::uint32_t g) {
  if (auto r = step_into(current_, members_, separator_, joint_.smallest(g), next_); !r) {
    return fail(std::move(r.error()));
  }
  if (next_.empty()) return kNone;
  // Many classes of one state step to the same items; their configuration is already known.
  const bool small = next_.size() <= kSeenItems;
  if (small) {
    for (std::uint32_t k = 0; k < seen_count_; ++k) {
      if (seen_sizes_[k] == next_.size() &&
          std::equal(next_.begin(), next_.end(), seen_items_.begin() + k * kSeenItems)) {
        return seen_ids_[k];
      }
    }
  }
  const std::uint32_t slot = seen_count_;
  const bool remember = small && slot < kSeenSteps;
  if (remember) {
    std::copy(next_.begin(), next_.end(), seen_items_.begin() + slot * kSeenItems);
    seen_sizes_[slot] = static_cast<std::uint8_t>(next_.size());
  }
  if (auto r = close_in_place(next_, members_, separator_); !r) return fail(std::move(r.error()));
  if (!encode_config(next_, tables_.words_)) return cap_error("shuffle config storage");
  auto id = intern_words(tables_.table_, tables_.words_);
  if (!id) return fail(std::move(id.error()));
  if (remember) {
    seen_ids_[slot] = *id;
    seen_count_ = slot + 1;
  }
  return *id;
}

Result<std::uint32_t> ShuffleConstruction::intern_closed(std::vector<ShuffleItem>& items) {
  if (auto r = close_in_place(items, members_, separator_); !r) return fail(std::move(r.error()));
  if (!encode_config(items, tables_.words_)) return cap_error("shuffle config storage");
  return intern_words(tables_.table_, tables_.words_);
}

Result<std::uint32_t> ShuffleConstruction::single_member_target(std::uint8_t field,
                                                                std::uint32_t mask,
                                                                std::uint32_t state) {
  const std::size_t slot =
      member_base_[field] + std::size_t{mask} * members_[field]->state_count() + state;
  if (member_memo_[slot] != kNone) return member_memo_[slot];
  next_.clear();
  next_.push_back(ShuffleItem::in_member(field, mask, state));  // within the reservation of 4
  auto id = intern_closed(next_);
  if (!id) return fail(std::move(id.error()));
  // A configuration past the state cap is not remembered: the caller fails on it.
  if (tables_.table_.size() <= kMaxShuffleStates) member_memo_[slot] = *id;
  return *id;
}

Result<std::uint32_t> ShuffleConstruction::single_separator_target(std::uint32_t mask,
                                                                   std::uint32_t state) {
  const std::size_t slot = std::size_t{mask} * separator_.state_count() + state;
  if (separator_memo_[slot] != kNone) return separator_memo_[slot];
  next_.clear();
  next_.push_back(ShuffleItem::in_separator(mask, state));  // within the reservation of 4
  auto id = intern_closed(next_);
  if (!id) return fail(std::move(id.error()));
  if (tables_.table_.size() <= kMaxShuffleStates) separator_memo_[slot] = *id;
  return *id;
}

Result<ShuffleRows> ShuffleConstruction::run(std::uint64_t estimate) {
  const std::size_t h = static_cast<std::size_t>(std::max<std::uint64_t>(estimate, 1));
  detail::IdSequenceTable& table = tables_.table_;
  if (!table.reserve_entries(std::max<std::size_t>(h, 4), std::max<std::size_t>(h, 4) * 3)) {
    return cap_error("shuffle state allocation");
  }
  if (!table.reserve_index(h)) return cap_error("shuffle index allocation");
  ShuffleRows rows;
  ClassGraphSpec& out = rows.spec;
  if (!try_reserve(out.accepting, h) || !try_reserve(out.row_offsets, h + 1)) {
    return cap_error("shuffle output allocation");
  }
  out.row_offsets.push_back(0);
  out.start = 0;

  if (!try_reserve(current_, 4) || !try_reserve(next_, 4) ||
      !try_reserve(member_classes_, members_.size() + 1) ||
      !try_reserve(member_base_, members_.size())) {
    return cap_error("shuffle start allocation");
  }
  // The memo holds sum(member states) * 2^members ids; the estimate, largest member states times
  // 2^members, is at most 4,096 here, so it holds at most 32 * 4,096 of them.
  std::size_t memo_size = 0;
  for (const ByteDfa* m : members_) {
    member_base_.push_back(memo_size);
    memo_size += static_cast<std::size_t>(m->state_count()) << members_.size();
  }
  // At most 4,096 separator states times masks: the estimate is at least 2^members.
  const std::size_t separator_memo_size = static_cast<std::size_t>(separator_.state_count())
                                          << members_.size();
  if (!try_resize(member_memo_, memo_size, kNone) ||
      !try_resize(separator_memo_, separator_memo_size, kNone) ||
      !try_resize(seen_items_, std::size_t{kSeenItems} * kSeenSteps)) {
    return cap_error("shuffle start allocation");
  }
  next_.push_back(ShuffleItem::member_done(0));
  if (auto r = close_in_place(next_, members_, separator_); !r) return fail(std::move(r.error()));
  if (auto r = intern_shuffle_config(ShuffleConfig{next_}, tables_); !r) {
    return fail(std::move(r.error()));
  }

  for (const ByteDfa* m : members_) joint_.refine(*m);
  joint_.refine(separator_);
  for (const ByteDfa* m : members_) member_classes_.emplace_back(joint_, *m);
  member_classes_.emplace_back(joint_, separator_);  // the separator's, last

  // Per expanded state: the joint classes that lead somewhere, with their targets.
  std::array<std::pair<std::uint16_t, std::uint32_t>, 256> class_targets{};
  std::uint64_t edge_total = 0;
  for (std::size_t id = 0; id < table.size(); ++id) {
    {
      // Copied out: the table may move while this state's targets are interned.
      const auto words = table.at(static_cast<std::uint32_t>(id));
      current_.clear();
      if (!grow(current_, words.size() / kWordsPerItem))
        return cap_error("shuffle step allocation");
      for (std::size_t i = 0; i + kWordsPerItem <= words.size(); i += kWordsPerItem) {
        current_.push_back(decode_item(&words[i]));
      }
    }
    bool accepting = false;
    for (const ShuffleItem& item : current_) {
      accepting = accepting || (item.kind == ShuffleItemKind::MemberDone &&
                                (item.mask & required_mask_) == required_mask_);
    }
    if (!grow(out.accepting, out.accepting.size() + 1) ||
        !grow(out.row_offsets, out.row_offsets.size() + 1)) {
      return cap_error("shuffle row growth");
    }
    out.accepting.push_back(accepting ? 1 : 0);

    std::uint32_t targets = 0;
    std::uint64_t row_bytes = 0;
    int state_cap_byte = -1;  // the smallest byte of the class that found a state too many
    if (current_.size() == 1 && current_[0].kind == ShuffleItemKind::InMember &&
        current_[0].field < members_.size()) {
      // One item inside a member: every class the member's row reads leads to the one-item
      // configuration of its target. The row's classes ascend with their smallest bytes, so
      // targets are met first in the order a loop over the joint classes meets them.
      const ShuffleItem item = current_[0];
      const ByteDfa& member = *members_[item.field];
      const detail::OperandJointClasses& operand = member_classes_[item.field];
      for (const ByteDfaEdge& e : member.row(item.state)) {
        std::uint32_t found = member_memo(item.field, item.mask, e.target);
        if (found == kNone) {
          const auto interned = single_member_target(item.field, item.mask, e.target);
          if (!interned) return fail(std::move(interned.error()));
          found = *interned;
        }
        if (table.size() > kMaxShuffleStates) {
          state_cap_byte = member.class_members(e.class_id)[0];
          break;
        }
        for (const std::uint16_t g : operand.of(e.class_id)) {
          class_targets[targets++] = {g, found};
          row_bytes += joint_.members(g).size();
        }
      }
    } else {
      seen_count_ = 0;
      const ByteSet live = live_joint_classes();
      // Two common shapes step to one-item configurations on most classes: a separator alone,
      // and a member just completed (its completion and the member read on).
      const bool lone_separator =
          current_.size() == 1 && current_[0].kind == ShuffleItemKind::InSeparator;
      const bool completed_member =
          current_.size() == 2 && current_[0].kind == ShuffleItemKind::MemberDone &&
          current_[0].mask != 0 && current_[1].kind == ShuffleItemKind::InMember &&
          current_[1].field < members_.size();
      for (std::uint32_t g = 0; g < joint_.count(); ++g) {
        if (!live.contains(g)) continue;
        const std::uint8_t b = joint_.smallest(g);
        std::uint32_t found = kNone;
        Result<std::uint32_t> slow = kNone;  // the paths that may intern a configuration
        if (lone_separator) {
          if (const auto t = separator_.step(current_[0].state, b)) {
            found = separator_memo(current_[0].mask, *t);
            if (found == kNone) slow = single_separator_target(current_[0].mask, *t);
          }
        } else if (completed_member) {
          const ShuffleItem& inside = current_[1];
          const auto in_member = members_[inside.field]->step(inside.state, b);
          const auto in_separator = separator_.step(separator_.start(), b);
          if (in_member && !in_separator) {
            found = member_memo(inside.field, inside.mask, *in_member);
            if (found == kNone) {
              slow = single_member_target(inside.field, inside.mask, *in_member);
            }
          } else if (in_separator && !in_member) {
            found = separator_memo(current_[0].mask, *in_separator);
            if (found == kNone) slow = single_separator_target(current_[0].mask, *in_separator);
          } else {
            slow = step_class(g);
          }
        } else {
          slow = step_class(g);
        }
        if (!slow) return fail(std::move(slow.error()));
        if (found == kNone) found = *slow;
        if (found == kNone) continue;
        if (table.size() > kMaxShuffleStates) {
          state_cap_byte = joint_.smallest(g);
          break;
        }
        class_targets[targets++] = {static_cast<std::uint16_t>(g), found};
        row_bytes += joint_.members(g).size();
      }
    }
    // Byte by byte, each new configuration is interned before its transition is counted. When
    // this state finds a configuration too many, the edge budget still fails first if the
    // transitions on the bytes below that configuration's first byte already pass it.
    if (state_cap_byte >= 0) {
      std::uint64_t below = 0;
      for (std::uint32_t t = 0; t < targets; ++t) {
        for (const std::uint8_t b : joint_.members(class_targets[t].first)) {
          below += b < state_cap_byte ? 1 : 0;
        }
      }
      if (edge_total + below > kMaxShuffleEdges) {
        return fail(shuffle_limit_error(LimitKind::ShuffleEdges, kMaxShuffleEdges + 1,
                                        kMaxShuffleEdges, "shuffle edge budget"));
      }
      return fail(shuffle_limit_error(LimitKind::ShuffleStates, table.size(), kMaxShuffleStates,
                                      "shuffle state cap"));
    }
    if (edge_total + row_bytes > kMaxShuffleEdges) {
      return fail(shuffle_limit_error(LimitKind::ShuffleEdges, kMaxShuffleEdges + 1,
                                      kMaxShuffleEdges, "shuffle edge budget"));
    }
    edge_total += row_bytes;
    if (!grow(out.transitions, out.transitions.size() + targets)) {
      return cap_error("shuffle row growth");
    }
    for (std::uint32_t t = 0; t < targets; ++t) {
      out.transitions.push_back({class_targets[t].first, class_targets[t].second});
    }
    out.row_offsets.push_back(static_cast<std::uint32_t>(out.transitions.size()));
  }
  if (!try_resize(rows.class_bytes, joint_.count())) return cap_error("shuffle output allocation");
  for (std::uint32_t g = 0; g < joint_.count(); ++g) {
    for (const std::uint8_t b : joint_.members(g)) rows.class_bytes[g].insert(b);
  }
  rows.byte_transitions = edge_total;
  return rows;
}

namespace {

// The checks in their order, then the construction's rows. The caller holds the permit.
Result<ShuffleRows> shuffle_rows(std::span<const ByteDfa* const> members,
                                 std::span<const std::uint8_t> required, const ByteDfa& separator) {
  if (members.size() != required.size()) {
    return fail(ErrorCode::Malformed, Stage::L3,
                "shuffle field count does not match required flags");
  }
  if (auto r = check_member_count(members.size()); !r) return fail(std::move(r.error()));
  std::uint64_t largest = 0;
  for (const ByteDfa* m : members) largest = std::max(largest, m->state_count());
  // At most 32 members and 65,537 states: the product fits, saturation is only a safeguard.
  const std::uint64_t estimate =
      saturating_mul<std::uint64_t>(largest, std::uint64_t{1} << members.size());
  if (estimate > kMaxShuffleEstimate) {
    return fail(shuffle_limit_error(LimitKind::ShuffleStates, estimate, kMaxShuffleEstimate,
                                    "shuffle state estimate"));
  }
  if (estimate > kShuffleEdgeEstimate) {
    return fail(shuffle_limit_error(LimitKind::ShuffleEdges, estimate * 256, kMaxShuffleEdges,
                                    "shuffle edge estimate"));
  }
  std::uint32_t required_mask = 0;
  for (std::size_t i = 0; i < required.size(); ++i) {
    if (required[i] != 0) required_mask |= std::uint32_t{1} << i;
  }
  ShuffleConstruction construction(members, separator, required_mask);
  return construction.run(estimate);
}

// The rows, made under the construction's permit (released before the caller builds from them),
// with the class graph's class view on the rows' own table: moving the rows keeps that buffer.
Result<ShuffleRows> permitted_class_rows(std::span<const ByteDfa* const> members,
                                         std::span<const std::uint8_t> required,
                                         const ByteDfa& separator) {
  auto rows = [&]() -> Result<ShuffleRows> {
    auto permit = acquire_memory_permit(automaton_build_gate(), kShufflePermitBytes);
    if (!permit) return fail(std::move(permit.error()));
    return shuffle_rows(members, required, separator);
  }();
  if (!rows) return fail(std::move(rows.error()));
  rows->spec.class_bytes = rows->class_bytes;
  return rows;
}

}  // namespace

Result<FlatGraphSpec> shuffle_construction(std::span<const ByteDfa* const> members,
                                           std::span<const std::uint8_t> required,
                                           const ByteDfa& separator) {
  auto permit = acquire_memory_permit(automaton_build_gate(), kShufflePermitBytes);
  if (!permit) return fail(std::move(permit.error()));
  auto rows = shuffle_rows(members, required, separator);
  if (!rows) return fail(std::move(rows.error()));
  // One transition per byte, each row in ascending byte order.
  rows->spec.class_bytes = rows->class_bytes;
  FlatGraphSpec out;
  if (!class_rows_to_bytes(rows->spec, rows->byte_transitions, out)) {
    return cap_error("shuffle row growth");
  }
  return out;
}

Result<AutomatonGraph> shuffle_graph(std::span<const ByteDfa* const> members,
                                     std::span<const std::uint8_t> required,
                                     const ByteDfa& separator) {
  auto rows = permitted_class_rows(members, required, separator);
  if (!rows) return fail(std::move(rows.error()));
  return AutomatonGraph::create(rows->spec);
}

Result<ByteDfa> shuffle_dfa(std::span<const ByteDfa* const> members,
                            std::span<const std::uint8_t> required, const ByteDfa& separator) {
  auto rows = permitted_class_rows(members, required, separator);
  if (!rows) return fail(std::move(rows.error()));
  auto admitted = admit_class_graph(rows->spec);
  if (!admitted) return fail(std::move(admitted.error()));
  if (*admitted) return from_class_graph(rows->spec);
  auto graph = AutomatonGraph::create(rows->spec);
  if (!graph) return fail(std::move(graph.error()));
  return from_graph(*graph);
}

}  // namespace velquarix
