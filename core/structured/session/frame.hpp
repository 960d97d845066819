#pragma once
// `Frame`: one open JSON value, or one schema construct watching a value, on a session state's
// frame stack; and the small records its payloads are made of.
//
// Eleven variants, in this order: Regular, Number, String, StringEnum, Object, Obligation,
// Combinator, Negation, Unevaluated, Array, AnyJson. Plain variants (Regular, Number, String,
// StringEnum, Object without obligations, Array, AnyJson) are built by `build_plain_frame`; the
// cursor-holding ones install side validators in the state's cursor slab. A frame owns what it
// points at (cursors, lists, bitsets, key buffers); `retire_frame` gives all of it back.
//
// Layout is free; the budget charges fixed amounts whatever it is (296 bytes per frame-stack
// slot, plus each frame's heap storage as `frame_heap_bytes` reports it).

#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/structured/session/canonical_store.hpp"
#include "core/structured/session/number_lexer.hpp"
#include "core/vocab/json_string_decoder.hpp"

namespace velquarix {

// A side validator in the cursor slab: slot index and the slot's generation when installed.
struct CursorRef {
  std::uint32_t slot = 0;
  std::uint32_t generation = 0;
  friend bool operator==(const CursorRef&, const CursorRef&) = default;
};

// The position a token or probe rolls back to. The meter's exhausted flag is kept too: a probe
// that overran the budget must not leave the state failing every later charge.
struct Checkpoint {
  std::uint64_t undo_len = 0;
  std::uint64_t bytes_consumed = 0;
  std::uint8_t accepting = 0;
  std::uint8_t dead = 0;
  bool meter_exhausted = false;
  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

// The state of one cursor before a byte (kind: 0 DFA cursor, 1 nested state, 2 stale).
struct CursorMark {
  std::uint32_t kind = 2;
  std::uint32_t value = 0;  // DFA state, or nested-state index
  Checkpoint nested;        // meaningful for a nested state only
  std::uint32_t generation = 0;
  std::uint32_t epoch = 0;
};

// One entry of a combinator's (or an obligations record's) pending list.
struct PendingBranchMark {
  CursorMark mark;
  CursorRef cursor;
  std::uint32_t branch = 0;
};

// The members of an object or array that some subschema evaluated.
struct EvaluatedSet {
  enum class Kind : std::uint8_t { None, Inline, Heap, All };
  Kind kind = Kind::None;
  std::uint64_t word = 0;            // Inline
  std::vector<std::uint64_t> words;  // Heap; 8 bytes a word are charged
  friend bool operator==(const EvaluatedSet&, const EvaluatedSet&) = default;
};

// Where an evaluated-member annotation is recorded.
struct AnnotationTarget {
  enum class Kind : std::uint8_t { ObjectFrame, ArrayFrame, RootObject, RootArray, Unevaluated };
  Kind kind = Kind::RootObject;
  std::uint64_t frame = 0;
  friend bool operator==(const AnnotationTarget&, const AnnotationTarget&) = default;
};

// The state's root annotation target: none, object or array storage with its set.
struct RootAnnotation {
  std::uint64_t kind = 0;  // 0 none, 1 object, 2 array
  EvaluatedSet set;
  friend bool operator==(const RootAnnotation&, const RootAnnotation&) = default;
};

// One slot of an object's key set: a key digest and the arena spans of the keys that have it.
// span_count 0: the slot is empty; 1: `first_span` is the one span; more: `list` holds them all
// (different keys that share a digest, which a keyed hash makes rare).
struct KeySetSlot {
  std::uint64_t digest = 0;
  std::uint32_t first_span = 0;
  std::uint32_t span_count = 0;
  std::vector<std::uint32_t> list;  // counted 4 bytes a span it holds
  friend bool operator==(const KeySetSlot&, const KeySetSlot&) = default;
};

// The keys an object has seen: an open-addressing table keyed by digest, linear probing, whose
// slot count is its capacity (counted by its keys, not its slots; key_set.hpp).
struct KeySet {
  std::vector<KeySetSlot> slots;
  std::uint64_t used = 0;
  // The spans of the keys in byte order (counted with the keys): the keys that
  // begin with a prefix are one run of it, found by two binary searches instead of a scan.
  std::vector<std::uint32_t> order;
  friend bool operator==(const KeySet&, const KeySet&) = default;
};

// The schema nodes one member value must satisfy: up to four inline, more on the heap.
struct CandidateList {
  enum class State : std::uint8_t { List, NoSchema, Taken };
  State state = State::Taken;
  std::uint8_t inline_count = 0;
  std::uint32_t inline_nodes[4] = {0, 0, 0, 0};
  std::vector<std::uint32_t> heap;  // 4 bytes a slot are charged
  friend bool operator==(const CandidateList&, const CandidateList&) = default;
};

// How far the current key has narrowed the object's known property names.
struct KeyNameState {
  std::uint32_t low = 0;
  std::uint32_t high = 0;
  std::uint32_t position = 0;
  std::uint8_t status = 0;
  friend bool operator==(const KeyNameState&, const KeyNameState&) = default;
};

// The canonical values of a uniqueItems array: the store of its items' values with the set of
// those accepted so far, and the builder that turns the current item's bytes into a value. The
// store and the builder charge their own meters; the state's canonical total adds up every set
// (canonical_values.hpp).
struct CanonicalSet {
  CanonicalStore store;
  CanonicalBuilder builder;
};

// Bit i of a bitset of 64-bit words (bit i % 64 of word i / 64); false past its end.
[[nodiscard]] inline bool bit_is_set(const std::vector<std::uint64_t>& bits,
                                     std::uint64_t i) noexcept {
  return i / 64 < bits.size() && ((bits[i / 64] >> (i % 64)) & 1) != 0;
}

// Sets the bits below `n` and clears the rest, in the bitset's existing words.
inline void fill_low_bits(std::vector<std::uint64_t>& bits, std::uint64_t n) noexcept {
  for (std::size_t w = 0; w < bits.size(); ++w) {
    const std::uint64_t low = std::uint64_t{w} * 64;
    bits[w] = n >= low + 64 ? ~std::uint64_t{0}
              : n > low     ? (std::uint64_t{1} << (n - low)) - 1
                            : 0;
  }
}

// The dependent-schema obligations of an object frame.
struct ObligationsRecord {
  std::vector<CursorRef> cursors;
  std::vector<std::uint64_t> alive;
  std::vector<std::uint64_t> held;
  std::vector<std::uint64_t> triggered;
  std::vector<PendingBranchMark> marks;
  std::uint64_t charged = 0;
  friend bool operator==(const ObligationsRecord&, const ObligationsRecord&) = default;
};

// The storage of a combinator frame; kept in the combinator pool when the frame retires.
struct CombinatorRecord {
  std::vector<CursorRef> branches;
  std::vector<std::uint64_t> alive;
  std::vector<std::uint64_t> held;
  std::vector<PendingBranchMark> pending;
  std::uint64_t charged = 0;
  std::uint32_t node = 0;
  std::uint8_t mode = 0;  // 0 allOf, 1 anyOf, 2 oneOf
  friend bool operator==(const CombinatorRecord&, const CombinatorRecord&) = default;
};

// The item an array frame is reading.
// How the item being read stands to the array's contains subschema.
enum ContainsVerdict : std::uint32_t {
  kContainsUntracked = 0,    // no contains bound to keep
  kContainsMatches = 1,      // matches whatever it is
  kContainsCannotMatch = 2,  // cannot match (any more)
  kContainsByCursor = 3,     // decided by `contains_cursor`
};

struct ArrayItemState {
  // uniqueItems only: the array's canonical builder when the item began.
  std::optional<CanonicalMark> builder;
  std::uint32_t contains_verdict = kContainsUntracked;
  CursorRef contains_cursor;
};

// The record of an object of any content being read. Phases: 1 after `{`, 2 in a key, 3 after
// the key, 4 before the value, 5 after the value, 6 after a comma. A freed record keeps its
// buffers (not counted, as a free record is not) for the next object that takes it.
struct AnyObjectRecord {
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> spare_key;  // the buffer the next key takes; not counted
  JsonStringDecoder key_decoder;
  KeySet keys;
  std::uint32_t property_count = 0;
  std::uint8_t phase = 1;
  std::uint8_t key_state = 0;  // 2 inside a key, 3 key closed, 6 a key begun with no bytes yet
  std::uint32_t key_length = 0;
  std::uint64_t key_version = 0;
  // The key arena's lengths when the object opened; everything it appended lies beyond them.
  std::uint32_t arena_text_len = 0;
  std::uint32_t arena_span_count = 0;
  // The arena's lengths after this object's last key: the end of the names it still reads.
  std::uint32_t names_text_end = 0;
  std::uint32_t names_span_end = 0;
};

struct Frame {
  struct Regular {
    std::uint32_t node = 0;
    std::uint32_t state = 0;
    friend bool operator==(const Regular&, const Regular&) = default;
  };
  struct Number {
    NumberLexer lexer;
    std::uint32_t node = 0;
    std::uint32_t state = 0;
    friend bool operator==(const Number&, const Number&) = default;
  };
  struct String {
    std::uint32_t pattern_present = 0;
    std::uint32_t pattern_state = 0;
    JsonStringDecoder decoder;
    std::uint32_t node = 0;
    std::uint32_t char_count = 0;
    std::uint8_t opened = 0;
    // Inside a raw UTF-8 sequence: the pattern state after its bytes read so far, walked from
    // `pattern_state` (0 once dead), so that each byte steps the pattern once. Not read elsewhere.
    std::uint32_t pattern_partial = 0;
  };
  struct StringEnum {
    JsonStringDecoder decoder;
    std::uint32_t node = 0;
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    std::uint32_t position = 0;
    std::uint8_t opened = 0;
  };
  struct Object {
    EvaluatedSet present_names;
    EvaluatedSet evaluated;
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> spare_key;
    std::vector<std::uint64_t> required;
    std::vector<std::uint64_t> seen;
    CandidateList candidates;
    JsonStringDecoder key_decoder;
    KeyNameState key_name;
    KeySet keys;
    std::uint32_t arena_text_len = 0;
    std::uint32_t arena_span_count = 0;
    std::uint64_t key_generation = 0;
    std::uint32_t key_length = 0;
    std::unique_ptr<ObligationsRecord> obligations;
    std::uint32_t property_names_installed = 0;
    CursorRef property_names;
    std::uint64_t extra_storage = 0;
    std::uint32_t node = 0;
    std::uint32_t property_count = 0;
    std::uint8_t phase = 0;
  };
  struct Obligation {
    std::vector<CursorRef> cursors;
    std::vector<CursorMark> marks;
    std::uint64_t charged = 0;
  };
  struct Combinator {
    CombinatorRecord record;
  };
  struct Negation {
    std::uint32_t node = 0;
    CursorRef value_cursor;
    CursorRef negated_cursor;
    std::uint8_t negated_dead = 0;  // 0 live, 1 dead, 2 negated cursor released
  };
  struct Unevaluated {
    EvaluatedSet evaluated;
    std::uint32_t member = 0;
    CursorRef candidate;
    std::uint8_t candidate_state = 2;  // 0 live, 1 dead, 2 none
    CursorRef inner_cursor;
    CursorRef value_cursor;
    std::uint32_t node = 0;
    std::uint32_t subschema = 0;
    std::uint32_t decided = 0;
    std::uint8_t kind = 0;  // 0 unevaluatedProperties, 1 unevaluatedItems
    std::uint8_t observed_kind = 2;
  };
  struct Array {
    EvaluatedSet evaluated;
    std::unique_ptr<CanonicalSet> unique;
    std::optional<ArrayItemState> item;
    std::uint32_t node = 0;
    std::uint32_t item_count = 0;
    std::uint32_t contains_count = 0;
    std::uint8_t phase = 0;
  };
  struct AnyJson {
    // 2 a scalar (also a fresh frame), 3 a string, 4 an array, 5 an object.
    std::uint8_t sub_kind = 2;
    std::uint8_t phase = 0;  // an array's: 0 after `[`, 1 after an item, 2 after a comma
    std::uint8_t lexer_kind = 0;
    std::uint8_t lexer_position = 0;
    std::uint32_t pending = 0;
    std::uint32_t byte_count = 0;  // a number's or a string's bytes so far
    JsonStringDecoder decoder;
    std::uint8_t item_flag = 0;
    std::uint32_t item_index = 0;  // an array's item count
    std::uint32_t record = 0;  // any-object record, object sub-kind only
  };

  using Variant = std::variant<Regular, Number, String, StringEnum, Object, Obligation, Combinator,
                               Negation, Unevaluated, Array, AnyJson>;
  Variant value;
};

// The variant index of payload `T`, for switches over a frame's kind.
template <class T>
[[nodiscard]] consteval std::size_t frame_kind() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    std::size_t found = 0;
    (void)((std::is_same_v<T, std::variant_alternative_t<I, Frame::Variant>> ? (found = I, true)
                                                                              : false) ||
           ...);
    return found;
  }(std::make_index_sequence<std::variant_size_v<Frame::Variant>>{});
}

}  // namespace velquarix
