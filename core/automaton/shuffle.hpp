#pragma once
// The shuffle construction: members in any order, each at most once, separated by a separator,
// every required member present.
//
// Input: one ByteDfa per member (for an object field: its key, the colon and its value), one
// required flag per member, and the separator automaton. Output: the states of a deterministic
// automaton accepting exactly the texts m1 S m2 S ... S mn (n >= 0) where every mi is a word of a
// distinct member, S a word of the separator, and every required member occurs; no member at
// all is accepted exactly when nothing is required. Braces and surrounding whitespace belong to
// the caller.
//
// Each output state is a configuration: the canonical (sorted, duplicate-free) set of items that
// record how far one possible reading has come. An item knows which members are complete (a bit
// set of at most 32 bits, so no member can occur twice) and, inside a member or the separator,
// its state there:
//
//   kind                significant fields   meaning
//   MemberDone (0)      mask                 a member was just completed; mask 0: nothing read
//   InSeparator (1)     mask, state          inside the separator after at least one member
//   AfterSeparator (2)  mask                 a separator is complete; a member may start
//   InMember (3)        mask, field, state   inside member `field`; mask holds the members
//                                            completed before it
//
// A configuration accepts when it holds a MemberDone item whose mask contains every required
// bit. States are numbered breadth-first in order of discovery, bytes ascending; state 0 is the
// start.
//
// Limits (InternalLimitExceeded at L3, "shuffle cap"): at most 32 members (ShuffleFields); the
// estimate E = largest member state count (dead state included) * 2^members must be at most
// 65,536 (else ShuffleStates, E) and at most 4,096 (else ShuffleEdges, E * 256), both checked
// before any table is allocated; at most 65,536 states (ShuffleStates) and 1,048,576 transitions
// (ShuffleEdges) are built, and the configurations' items are bounded by what the permit pays
// for (below). A member count that differs from the flag count is Malformed at L3.
// The construction holds a 64 MiB permit of the automaton-build gate for its whole run and gives
// it back before returning.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "core/automaton/byte_dfa.hpp"
#include "core/automaton/detail/id_sequence_table.hpp"
#include "core/automaton/graph.hpp"
#include "core/diagnostics/engine_error.hpp"

namespace velquarix {

inline constexpr std::uint64_t kMaxShuffleFields = 32;
inline constexpr std::uint64_t kMaxShuffleEstimate = 65'536;
inline constexpr std::uint64_t kShuffleEdgeEstimate = 4'096;
inline constexpr std::uint64_t kMaxShuffleStates = 65'536;
inline constexpr std::uint64_t kMaxShuffleEdges = 1'048'576;
inline constexpr std::uint64_t kShufflePermitBytes = 67'108'864;
// What the permit pays for. The state and edge caps alone do not bound the memory: a
// configuration may hold very many items when members overlap each other or the separator. So
// the stored configurations together hold at most this many items (12 bytes each, 24 MiB), and
// one step, and so one configuration, at most kMaxShuffleStepItems (12 MiB for the step being
// built and as much for the configuration being expanded); with the output's 8 MiB of
// transitions and the tables' per-state words, the construction stays within 64 MiB. Passing
// either is reported as the refused storage ("shuffle config storage", "shuffle step
// allocation", "shuffle closure growth").
inline constexpr std::uint64_t kMaxShuffleStoredItems = 2'097'152;
inline constexpr std::uint64_t kMaxShuffleStepItems = 1'048'576;

enum class ShuffleItemKind : std::uint8_t {
  MemberDone = 0,
  InSeparator = 1,
  AfterSeparator = 2,
  InMember = 3,
};

// One item of a configuration. Only the significant fields of its kind (see the file comment)
// take part in equality, ordering and hashing; the others are ignored, whatever they hold.
struct ShuffleItem {
  ShuffleItemKind kind = ShuffleItemKind::MemberDone;
  std::uint8_t field = 0;
  std::uint32_t mask = 0;
  std::uint32_t state = 0;

  [[nodiscard]] static constexpr ShuffleItem member_done(std::uint32_t mask) noexcept {
    return {ShuffleItemKind::MemberDone, 0, mask, 0};
  }
  [[nodiscard]] static constexpr ShuffleItem in_separator(std::uint32_t mask,
                                                          std::uint32_t state) noexcept {
    return {ShuffleItemKind::InSeparator, 0, mask, state};
  }
  [[nodiscard]] static constexpr ShuffleItem after_separator(std::uint32_t mask) noexcept {
    return {ShuffleItemKind::AfterSeparator, 0, mask, 0};
  }
  [[nodiscard]] static constexpr ShuffleItem in_member(std::uint8_t field, std::uint32_t mask,
                                                       std::uint32_t state) noexcept {
    return {ShuffleItemKind::InMember, field, mask, state};
  }

  // The field index, or 0 when the kind does not use it; likewise the state.
  [[nodiscard]] constexpr std::uint8_t significant_field() const noexcept {
    return kind == ShuffleItemKind::InMember ? field : 0;
  }
  [[nodiscard]] constexpr std::uint32_t significant_state() const noexcept {
    return kind == ShuffleItemKind::InMember || kind == ShuffleItemKind::InSeparator ? state : 0;
  }

  // Kind, then mask, then field (InMember), then state (InSeparator, InMember).
  friend constexpr std::strong_ordering operator<=>(const ShuffleItem& a,
                                                    const ShuffleItem& b) noexcept {
    if (const auto c = a.kind <=> b.kind; c != 0) return c;
    if (const auto c = a.mask <=> b.mask; c != 0) return c;
    if (const auto c = a.significant_field() <=> b.significant_field(); c != 0) return c;
    return a.significant_state() <=> b.significant_state();
  }
  friend constexpr bool operator==(const ShuffleItem& a, const ShuffleItem& b) noexcept {
    return (a <=> b) == 0;
  }
};

// Hash over the significant fields: equal items hash alike.
[[nodiscard]] std::uint64_t shuffle_item_hash(const ShuffleItem& item) noexcept;

// A configuration: items in the order above, without equal items. Two configurations are one
// state exactly when their lists are equal.
struct ShuffleConfig {
  std::vector<ShuffleItem> items;
  friend bool operator==(const ShuffleConfig&, const ShuffleConfig&) = default;
};

// The configuration table of one construction: configurations numbered by first insertion, with
// an index from contents to number. Numbers are handed out in order and a configuration is
// expanded in the order of its number, so the number sequence is the construction's queue.
class ShuffleTables {
 public:
  [[nodiscard]] std::size_t size() const noexcept { return table_.size(); }
  // The configuration numbered `id` (below size()), decoded.
  [[nodiscard]] Result<ShuffleConfig> config(std::uint32_t id) const;

 private:
  friend Result<std::uint32_t> intern_shuffle_config(const ShuffleConfig& config,
                                                     ShuffleTables& tables);
  friend class ShuffleConstruction;
  // Each item as three words: kind and field, mask, state, fields the kind ignores as 0.
  detail::IdSequenceTable table_;
  std::vector<std::uint32_t> words_;  // encoding scratch
};

// The items reached from `config` on `byte`, not yet closed, possibly none; `separator` is the
// separator automaton and `members[i]` the automaton of member i.
[[nodiscard]] Result<std::vector<ShuffleItem>> shuffle_step(const ShuffleConfig& config,
                                                            std::span<const ByteDfa* const> members,
                                                            const ByteDfa& separator,
                                                            std::uint8_t byte);

// Adds what `items` imply without reading a byte (a complete separator: AfterSeparator; a
// complete member: MemberDone with its bit set), then puts the list in canonical order.
[[nodiscard]] Result<ShuffleConfig> shuffle_closure(std::vector<ShuffleItem> items,
                                                    std::span<const ByteDfa* const> members,
                                                    const ByteDfa& separator);

// The number of `config` in `tables`, adding it under the next number when it is new. `config`
// must be canonical (as `shuffle_closure` returns it).
[[nodiscard]] Result<std::uint32_t> intern_shuffle_config(const ShuffleConfig& config,
                                                          ShuffleTables& tables);

// The shuffle of `members` (see the file comment) as flat graph rows, start state 0: state i
// accepts when `accepting[i]` is non-zero, transitions in ascending byte order. `required[i]`
// non-zero marks member i required. Checks, in this order: the permit, the count of `required`
// against `members`, the member cap, the estimate.
[[nodiscard]] Result<FlatGraphSpec> shuffle_construction(std::span<const ByteDfa* const> members,
                                                         std::span<const std::uint8_t> required,
                                                         const ByteDfa& separator);

// AutomatonGraph::create of `shuffle_construction`'s rows, each edge reading a whole joint byte
// class of the members and the separator instead of one byte: for callers that hand the graph
// straight to `from_graph`, which gives the same ByteDfa. The permit, the checks and the errors
// are those of the two calls, the permit given back before the graph is created.
[[nodiscard]] Result<AutomatonGraph> shuffle_graph(std::span<const ByteDfa* const> members,
                                                   std::span<const std::uint8_t> required,
                                                   const ByteDfa& separator);

// from_graph of shuffle_graph: the same ByteDfa, permits and errors, without the graph's edge
// list.
[[nodiscard]] Result<ByteDfa> shuffle_dfa(std::span<const ByteDfa* const> members,
                                          std::span<const std::uint8_t> required,
                                          const ByteDfa& separator);

// InternalLimitExceeded at L3, "shuffle cap", the observed text given; the second with a limit.
[[nodiscard]] EngineError shuffle_cap_error(std::string_view observed);
[[nodiscard]] EngineError shuffle_limit_error(LimitKind kind, std::uint64_t observed,
                                              std::uint64_t maximum,
                                              std::string_view observed_text);

}  // namespace velquarix

template <>
struct std::hash<velquarix::ShuffleItem> {
  std::size_t operator()(const velquarix::ShuffleItem& item) const noexcept {
    return static_cast<std::size_t>(velquarix::shuffle_item_hash(item));
  }
};
