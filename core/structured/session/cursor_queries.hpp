#pragma once
// Read-only questions about a cursor of a slab, answered from a nested state's frames without
// stepping it, and the propagation of a finished branch's annotations into its parent.
//
// Every query takes the parent's slab and a handle, and fails with ActiveValidators (observed
// u64 max) for a handle that is not live or names a vacant nested state. `cursor_is_accepting`
// and `cursor_can_take_value_byte`, which never fail, live with the slab (cursor_slab.hpp).
//
// Annotations. A nested state moves its outermost value's evaluated set into its root target
// when the value closes; a parent reads it through the cursor (`annotation_extent`,
// `annotation_word`) and merges it into one of its own targets (`merge_cursor_annotation`). A
// nested state whose only frame is a combinator answers for the union of its accepting branches.
// Only an accepting branch has annotations: asking a branch that is not accepting is
// ActiveValidators (u64 max).

#include <cstdint>
#include <optional>
#include <span>

#include "core/structured/session/charge_meter.hpp"
#include "core/structured/session/cursor_slab.hpp"
#include "core/structured/session/frame.hpp"

namespace velquarix {

struct SessionState;

struct AnnotationExtent {
  static constexpr std::uint8_t kArray = 0;
  static constexpr std::uint8_t kObject = 1;
  static constexpr std::uint8_t kNothing = 2;
  std::uint64_t words = 0;
  std::uint8_t kind = kNothing;
  bool all = false;
  friend bool operator==(const AnnotationExtent&, const AnnotationExtent&) = default;
};

[[nodiscard]] LimitResult<AnnotationExtent> annotation_extent(const CursorSlab& slab,
                                                              CursorRef cursor);
[[nodiscard]] LimitResult<std::uint64_t> annotation_word(const CursorSlab& slab, CursorRef cursor,
                                                         std::uint64_t index);
// Marks in `target` of `state` every member the accepting branch evaluated; nothing when the
// branch has no annotation of the target's shape.
[[nodiscard]] LimitResult<void> merge_cursor_annotation(SessionState& state,
                                                        AnnotationTarget target, CursorRef cursor);

// Whether the accepting branch evaluated member (array = false) or item (array = true)
// `position`: from the root target of that shape, else through the accepting branches of a lone
// combinator; false for an automaton cursor.
[[nodiscard]] LimitResult<bool> cursor_accepts(const CursorSlab& slab, CursorRef cursor,
                                               bool array, std::uint64_t position);

// Positions start..end of an unevaluated frame's value.
struct UnevaluatedRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// Whether some position of `range` was evaluated neither by the frame's inner cursor (an error
// counts as not evaluated) nor by its own candidates. `range.start` advances past every position
// tested, so a caller can resume after the one found.
[[nodiscard]] bool any_unevaluated_cursor_accepts(UnevaluatedRange& range, const CursorSlab& slab,
                                                  const Frame::Unevaluated& frame);

// A nested state whose value is not complete and which has more than one frame open; an
// automaton cursor fails.
[[nodiscard]] LimitResult<bool> cursor_has_open_container(const CursorSlab& slab,
                                                          CursorRef cursor);
// A nested state's value-complete flag; false for an automaton cursor.
[[nodiscard]] LimitResult<bool> cursor_value_complete(const CursorSlab& slab, CursorRef cursor);

// The class (value_cover.hpp) of the value an any-value state has begun, while it is open; 0
// before its first byte, once it is whole or closed, and for an automaton cursor.
[[nodiscard]] LimitResult<std::uint8_t> cursor_value_class(const CursorSlab& slab,
                                                           CursorRef cursor);

// The key an any-value object state is reading: kind 0 inside the key, 1 after its closing
// quote, with the key's bytes so far.
struct CursorObjectKey {
  std::uint8_t kind = 0;
  std::span<const std::uint8_t> bytes;
};
[[nodiscard]] LimitResult<std::optional<CursorObjectKey>> cursor_any_object_key(
    const CursorSlab& slab, CursorRef cursor);

// For an array state before its next item: 1 when the array's schema evaluates that item, 0 when
// it does not, 2 when the question does not apply.
[[nodiscard]] LimitResult<std::uint8_t> cursor_next_item_covered(const CursorSlab& slab,
                                                                 CursorRef cursor);

// The item index of an any-value array state reading an item; none otherwise.
[[nodiscard]] LimitResult<std::optional<std::uint32_t>> cursor_any_array_item(
    const CursorSlab& slab, CursorRef cursor);

// How deep `cursor_number_cannot_escape` follows combinator branches (readers that model the
// question must look no deeper).
inline constexpr int kNumberEscapeDepth = 8;

// Whether the cursor is a nested state reading a begun number as its whole value (its only frame
// a number frame) every completion of which lies among its plan's numbers: a negation of it can
// then only end matching. False whenever that is not known.
[[nodiscard]] bool cursor_number_cannot_escape(const CursorSlab& slab, CursorRef cursor) noexcept;

// Whether a nested state can still take a byte other than JSON whitespace (the nested half of
// `cursor_can_take_value_byte`).
[[nodiscard]] bool nested_can_take_value_byte(const SessionState& state) noexcept;

// Whether a nested state goes on after a byte it took: it can take a further value byte or it
// accepts.
[[nodiscard]] bool nested_goes_on(const SessionState& state) noexcept;

}  // namespace velquarix
