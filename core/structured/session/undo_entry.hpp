#pragma once
// `UndoEntry`: one journalled change of a session state, able to reverse itself.
//
// Every change a byte makes is pushed here before it is made (room reserved first with
// `reserve_undo`), so a rejected byte, token or probe rolls back by replaying the log newest first.
// An entry names its target by frame index or cursor and carries the old values. Entries that own
// storage (a saved frame with its scope lease, a saved buffer, a saved set) hand it back on
// rollback and release it on commit. The log is charged 312 bytes per slot of capacity, whatever
// the size of this type. A popped frame is the one large payload: it waits out of line, in the
// state's `popped_frames` side stack, so that every entry stays small (the log is pushed and
// popped once per probed byte).

#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/structured/session/frame.hpp"
#include "core/structured/session/scope_table.hpp"

namespace velquarix {

namespace detail {
// Bit k: alternative k of the variant `V` has a trivial destructor (nothing to release).
template <class V, std::size_t... I>
constexpr std::uint64_t trivially_destructible_kinds(std::index_sequence<I...>) noexcept {
  static_assert(sizeof...(I) <= 64);
  return ((std::uint64_t{std::is_trivially_destructible_v<std::variant_alternative_t<I, V>>}
           << I) |
          ...);
}
}  // namespace detail

struct UndoEntry {
  // A cursor put back to its mark (the five cursor-mark kinds share this shape).
  struct CursorRestore {
    CursorRef cursor;
    CursorMark mark;
  };
  struct FrameField {
    std::uint64_t frame = 0;
  };

  struct UnevaluatedCursorMark : CursorRestore {};
  struct UnevaluatedCandidateInstalled : FrameField {};
  struct UnevaluatedCandidateReplaced : FrameField {
    std::uint32_t member = 0;
    CursorRef candidate;
    std::uint8_t state = 2;
    std::uint32_t decided = 0;
  };
  struct UnevaluatedCandidateDead : FrameField {};
  struct UnevaluatedVerdict : FrameField {};
  struct RootAnnotationLocation {
    RootAnnotation previous;
    AnnotationTarget moved_from;
  };
  struct RootAnnotationTarget {
    RootAnnotation previous;
  };
  struct EvaluatedWord {
    AnnotationTarget target;
    std::uint64_t word_index = 0;
    std::uint64_t previous = 0;
  };
  struct EvaluatedRepresentation {
    AnnotationTarget target;
    EvaluatedSet previous;
    std::uint64_t charged = 0;
  };
  struct RegularState : FrameField {
    std::uint32_t state = 0;
  };
  // Built with the frame left unset, and filled by `push_number_snapshot` (undo_log.hpp): set
  // first to a default frame, the entry cost a second write of its 88 bytes on every number byte.
  struct NumberFrameSnapshot : FrameField {
    explicit NumberFrameSnapshot(FrameField field) noexcept : FrameField(field) {}
    union {
      Frame::Number previous;
    };
  };
  static_assert(std::is_trivially_copyable_v<Frame::Number>);
  struct ObligationCursorMark : CursorRestore {};
  struct CombinatorCursorMark : CursorRestore {};
  struct CombinatorBranchAlive : FrameField {
    std::uint32_t branch = 0;
  };
  // Every live branch, a nested state at its base, counted one byte it took there without
  // leaving it: the undo takes that byte off each again.
  struct CombinatorBasesKept : FrameField {};
  struct NegationCursorMark : CursorRestore {};
  struct NegationVerdict : FrameField {};
  struct DependentCursorMark : CursorRestore {};
  struct DependentBitSet : FrameField {
    std::uint32_t bit = 0;
  };
  struct DependentBitClear : FrameField {
    std::uint32_t bit = 0;
  };
  struct DependentNamePresent : FrameField {
    std::uint32_t name = 0;
  };
  struct StringFrameSnapshot : FrameField {
    Frame::String previous;
  };
  struct StringEnumFrameSnapshot : FrameField {
    Frame::StringEnum previous;
  };
  struct ObjectPhase : FrameField {
    std::uint8_t phase = 0;
  };
  struct ArrayPhase : FrameField {
    std::uint8_t phase = 0;
  };
  struct ArrayItemCount : FrameField {
    std::uint32_t count = 0;
  };
  struct ArrayItemStarted : FrameField {};
  struct ArrayItemCursor : FrameField {
    std::uint32_t verdict = 0;
    CursorRef cursor;
  };
  struct ArrayItemCursorMark : CursorRestore {};
  struct UniqueItemsBuilderMark : FrameField {
    CanonicalMark mark;
  };
  struct UniqueItemsBuilderSnapshot : FrameField {
    std::optional<ArrayItemState> previous;
  };
  struct UniqueItemsSetChanged : FrameField {
    std::uint64_t key = 0;  // the bucket the value went into
    std::uint32_t value = 0;
    bool inserted = false;
    std::uint64_t previous_count = 0;
    std::uint64_t charged = 0;
  };
  struct ArrayContainsCount : FrameField {
    std::uint32_t count = 0;
  };
  struct AnyFrameSnapshot : FrameField {
    Frame::AnyJson previous;
    bool took_record = false;
  };
  struct AnyLiteralProgress : FrameField {
    std::uint32_t progress = 0;
    std::uint8_t kind = 0;
    std::uint8_t position = 0;
  };
  struct AnyScalarState : FrameField {
    std::uint8_t phase = 0;
    std::uint32_t pending = 0;
    std::uint32_t byte_count = 0;
    std::uint8_t item_flag = 0;
    std::uint32_t item_index = 0;
  };
  struct AnyStringByte : FrameField {
    std::uint8_t state = 0;
  };
  struct AnyStringState : FrameField {
    std::uint32_t count = 0;
  };
  struct AnyRecordField {
    std::uint32_t record = 0;
  };
  struct AnyObjectPhase : AnyRecordField {
    std::uint8_t phase = 0;
  };
  // One key byte of an any-object record: the key's length and decoder before it.
  struct AnyKeyTruncate : AnyRecordField {
    std::uint64_t frame = 0;
    std::uint32_t length = 0;
    JsonStringDecoder decoder;
  };
  struct AnyObjectKeyReset : AnyRecordField {
    std::vector<std::uint8_t> key;
    JsonStringDecoder key_decoder;
    std::uint32_t key_length = 0;
    std::uint8_t key_state = 0;
    std::uint64_t key_version = 0;
  };
  struct AnyObjectKeyState : AnyRecordField {
    std::uint8_t state = 0;
  };
  struct AnyObjectKeyAdded : AnyRecordField {
    std::uint64_t digest = 0;  // the key set entry, found again by digest
  };
  struct AnyObjectKeyReplaced : AnyRecordField {
    std::uint64_t digest = 0;  // the key set entry, found again by digest
    KeySetSlot previous;
  };
  struct AnyObjectKeyExtended : AnyRecordField {
    std::uint64_t digest = 0;  // the key set entry, found again by digest
    std::uint32_t count = 0;
  };
  struct AnyObjectPropertyCount : AnyRecordField {
    std::uint32_t count = 0;
  };
  struct KeyTruncate : FrameField {
    std::uint32_t length = 0;
  };
  struct ObjectKeyReset : FrameField {
    std::vector<std::uint8_t> key;
    KeyNameState key_name;
    JsonStringDecoder key_decoder;
    std::uint32_t key_length = 0;
    std::uint64_t generation = 0;
  };
  struct ObjectKeyState : FrameField {
    KeyNameState key_name;
    JsonStringDecoder decoder;
  };
  struct PropertyNamesCursorInstalled : FrameField {};
  struct PropertyNameCursorMark : CursorRestore {};
  struct PropertyNamesCursor : FrameField {
    std::uint32_t installed = 0;
    CursorRef cursor;
  };
  struct ObjectCandidateList : FrameField {
    CandidateList previous;
  };
  struct ObjectPropertyCount : FrameField {
    std::uint32_t count = 0;
  };
  struct ObjectWord : FrameField {
    std::uint64_t index = 0;
    std::uint64_t previous = 0;
  };
  struct ObjectSeenBit : FrameField {
    std::uint32_t bit = 0;
  };
  struct ObjectKeyAdded : FrameField {
    std::uint64_t digest = 0;  // the key set entry, found again by digest
  };
  struct ObjectKeyReplaced : FrameField {
    std::uint64_t digest = 0;  // the key set entry, found again by digest
    KeySetSlot previous;
    std::uint64_t replaced_capacity = 0;
  };
  struct ObjectKeyExtended : FrameField {
    std::uint64_t digest = 0;  // the key set entry, found again by digest
    std::uint32_t count = 0;
  };
  struct KeyArenaTruncate {
    std::uint32_t text_len = 0;
    std::uint32_t span_count = 0;
  };
  struct FramePushed {};
  // The frame and lease sit at `slot` of the state's `popped_frames`, in journal order.
  struct FramePopped {
    std::uint64_t slot = 0;
  };
  struct ValueComplete {
    std::uint8_t previous = 0;
  };

  using Variant = std::variant<
      UnevaluatedCursorMark, UnevaluatedCandidateInstalled, UnevaluatedCandidateReplaced,
      UnevaluatedCandidateDead, UnevaluatedVerdict, RootAnnotationLocation, RootAnnotationTarget,
      EvaluatedWord, EvaluatedRepresentation, RegularState, NumberFrameSnapshot,
      ObligationCursorMark, CombinatorCursorMark, CombinatorBranchAlive, NegationCursorMark,
      NegationVerdict, DependentCursorMark, DependentBitSet, DependentBitClear,
      DependentNamePresent, StringFrameSnapshot, StringEnumFrameSnapshot, ObjectPhase, ArrayPhase,
      ArrayItemCount, ArrayItemStarted, ArrayItemCursor, ArrayItemCursorMark,
      UniqueItemsBuilderMark, UniqueItemsBuilderSnapshot, UniqueItemsSetChanged, ArrayContainsCount,
      AnyFrameSnapshot, AnyLiteralProgress, AnyScalarState, AnyStringByte, AnyStringState,
      AnyObjectPhase, AnyKeyTruncate, AnyObjectKeyReset, AnyObjectKeyState, AnyObjectKeyAdded,
      AnyObjectKeyReplaced, AnyObjectKeyExtended, AnyObjectPropertyCount, KeyTruncate,
      ObjectKeyReset, ObjectKeyState, PropertyNamesCursorInstalled, PropertyNameCursorMark,
      PropertyNamesCursor, ObjectCandidateList, ObjectPropertyCount, ObjectWord, ObjectSeenBit,
      ObjectKeyAdded, ObjectKeyReplaced, ObjectKeyExtended, KeyArenaTruncate, FramePushed,
      FramePopped, ValueComplete, CombinatorBasesKept>;
  static_assert(std::variant_size_v<Variant> == 63);

  // The variant sits in a union so that an entry of a trivially destructible kind is dropped
  // without the variant's destructor, which dispatches through a table by an indirect call. Every
  // probed byte a Regular or Number frame takes pops one such entry on rollback.
  // Padded to 128 bytes: the log's length is read on every probed byte, and a power-of-two
  // entry size makes that a shift instead of a multiplication by an inverse.
  union {
    Variant value;
    unsigned char padding_[128];
  };

  UndoEntry() : value() {}
  template <class T>
    requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::decay_t<T>, UndoEntry>)
  UndoEntry(T&& entry) : value(std::forward<T>(entry)) {}  // NOLINT: implicit by design
  // An entry of kind `T`, built where it is stored: only that alternative is initialised.
  template <class T, class... Args>
  explicit UndoEntry(std::in_place_type_t<T> kind, Args&&... args)
      : value(kind, std::forward<Args>(args)...) {}
  UndoEntry(const UndoEntry& other) : value(other.value) {}
  UndoEntry(UndoEntry&& other) noexcept : value(std::move(other.value)) {}
  UndoEntry& operator=(const UndoEntry& other) {
    value = other.value;
    return *this;
  }
  UndoEntry& operator=(UndoEntry&& other) noexcept {
    value = std::move(other.value);
    return *this;
  }
  ~UndoEntry() {
    constexpr std::uint64_t kTrivial = detail::trivially_destructible_kinds<Variant>(
        std::make_index_sequence<std::variant_size_v<Variant>>{});
    const std::size_t kind = value.index();
    if (kind < 64 && ((kTrivial >> kind) & 1) != 0) return;
    value.~Variant();
  }

  static_assert(sizeof(Variant) <= 128);
  static_assert(std::is_trivially_destructible_v<RegularState> &&
                std::is_trivially_destructible_v<NumberFrameSnapshot>);
};

}  // namespace velquarix
