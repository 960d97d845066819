#pragma once
// The observers of an array's items: every byte of the item being read goes to the canonical
// value builder of a uniqueItems array and to the contains cursor of a contains array, and when
// the item's value completes the array judges it (a duplicate, or one contained item too many,
// is refused at that byte).
//
// Canonical values. Each uniqueItems array frame owns a `CanonicalSet`: a store holding the
// canonical values of its items with the set of those accepted so far, and a builder that turns
// the current item's JSON text into a value as its bytes stream in (numbers canonicalised once
// when they end, strings decoded once when they close, object members sorted when the object
// closes). Every change is journalled twice: the builder's own journal undoes it back to a
// `CanonicalMark`, and the state's undo log holds that mark (`UndoEntry::UniqueItemsBuilderMark`)
// so that a refused byte, a refused token or a probe rolls the store back with everything else.
// A commit forgets the builder's journal; a set is freed, and its bytes credited, when its frame
// retires.
//
// Budget. Every store and builder of a session tree, those of its nested states included, is
// charged against one `canonical_bytes`: each operation on one set is given the budget minus what
// every other set of the tree holds (the tree's count, validator_budget.hpp), and the state's
// `canonical_in_use` and the tree's count follow each operation. A growth that does not fit fails
// with CanonicalBytes, observed the shortfall.
//
// Cost. The state counts its observed array frames (`observed_arrays`); while there is none,
// the hooks below return after one compare, so documents without such arrays pay nothing more.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/structured/plan/node_plan.hpp"
#include "core/structured/session/charge_meter.hpp"
#include "core/structured/session/frame.hpp"
#include "core/structured/session/session_state.hpp"
#include "core/structured/session/undo_entry.hpp"

namespace velquarix {

// Feeds byte `byte`, consumed by the frame at `frame`, to the item observers of every array frame
// below it (outermost first), once per document byte.
[[nodiscard]] LimitResult<void> feed_item_observers(SessionState& state, std::uint64_t frame,
                                                    std::uint8_t byte);

// Judges the value of the frame at `frame`, which completes as an item of the array frame below
// it: false refuses it (a duplicate under uniqueItems, one contained item past maxContains).
[[nodiscard]] LimitResult<bool> judge_array_element(SessionState& state, std::uint64_t frame);

// Whether the array frame below `frame` already holds the whole value of its current item.
[[nodiscard]] bool array_element_complete(const SessionState& state, std::uint64_t frame) noexcept;

// The item state of a new item of the array frame at `frame`: the builder reset for a uniqueItems
// array, the contains verdict, and a contains cursor when a subschema decides it. Journalled
// (`UndoEntry::ArrayItemStarted`, `UndoEntry::UniqueItemsBuilderMark`). `lead` is the item's
// first byte, which settles the verdict when its class is one the subschema matches whole.
[[nodiscard]] LimitResult<void> begin_array_item(SessionState& state, std::uint64_t frame,
                                                 const ArrayPlan& plan, std::uint8_t lead);

// Whether every array with contains bounds can still meet them: false when some array holds more
// contained items than its maximum, or cannot reach its minimum within its maxItems.
[[nodiscard]] bool contains_bounds_viable(SessionState& state) noexcept;

// Whether the uniqueItems array holds the number mantissa × 10^(−scale) as an item.
[[nodiscard]] bool canonical_set_has_number(const Frame::Array& array, i128 mantissa,
                                            std::uint32_t scale) noexcept;

// Whether no uniqueItems array holds, as its current item, a whole value equal to one of its
// earlier items: false at the byte that completes a duplicate, wherever the item's frame closes
// later (an item under a combinator or any-frame closes on the byte after its value).
[[nodiscard]] bool unique_items_viable(SessionState& state) noexcept;

// Whether the uniqueItems array frame at `frame` already holds, as an item, the value of the JSON
// text `text` (a literal of the plan), compared as values are: another spelling of a number, of
// a string or another member order is the same value. False when a limit is met on the way.
[[nodiscard]] bool canonical_set_has_literal(SessionState& state, std::uint64_t frame,
                                             std::string_view text) noexcept;

// Whether a uniqueItems array already holds the string `text` (decoded bytes) as an item.
[[nodiscard]] bool canonical_set_has_string(const Frame::Array& array,
                                            std::span<const std::uint8_t> text) noexcept;

// Whether the builder of the uniqueItems array frame `array` takes any `bytes` more bytes of
// string content, none refused: it reads the body of a string item outside an escape, neither
// meter is exhausted, and the canonical budget left to the state's tree holds the growth of the
// arena by `bytes` bytes and of the journal by `bytes` entries (an escape journals twice, its
// backslash and the byte after it) at the doubling the growth rule takes when nothing caps it.
// Where it holds, the builder hears such bytes as the string frame does and decides nothing
// before the closing quote. With `nested` set, the string may also be a key or a string value
// inside an array or object item, whose content bytes the builder files just the same (such an
// item is judged only at the byte that closes it, past the string's quote).
[[nodiscard]] bool unique_string_item_takes_content(const SessionState& state,
                                                    const Frame::Array& array,
                                                    std::uint64_t bytes,
                                                    bool nested = false) noexcept;

// Whether whitespace leaves the builder of the uniqueItems array frame `array` as it stands: it
// reads no string and no number (it stands before a value, after a whole one, or between the
// members of an array or object item). Each such byte only journals a mark.
[[nodiscard]] bool unique_item_builder_ignores_whitespace(const Frame::Array& array) noexcept;

// Whether the builder of the uniqueItems array frame `array` takes any `bytes` more number bytes,
// none refused: it reads a number (the item, or a value nested in it) begun and not ended, neither
// meter is exhausted, and the canonical budget left to the state's tree holds the arena's growth
// by `bytes` bytes (and, as for string content, the journal's by as many entries). A number byte
// only appends to the number's text there; the value is filed, and judged, when it ends.
[[nodiscard]] bool unique_item_takes_number_bytes(const SessionState& state,
                                                  const Frame::Array& array,
                                                  std::uint64_t bytes) noexcept;

// The raw bytes of the string item the builder of `array` reads (escapes as written), or nothing
// when it reads no string body.
[[nodiscard]] std::optional<std::string_view> unique_item_text(const Frame::Array& array) noexcept;

// Appends to `out` the decoded bytes of every string value the uniqueItems array `array` holds;
// false (with `out` as far as it got) when the list cannot grow.
[[nodiscard]] bool held_string_values(const Frame::Array& array,
                                      std::vector<std::string_view>& out) noexcept;

// Gives back what the uniqueItems set of `array` grew past `kept` and `open` (canonical_give_back;
// past its lengths when `kept` is null), crediting its meters and the state's canonical count.
// The bytes credited.
std::uint64_t give_back_canonical_growth(SessionState& state, Frame::Array& array,
                                         const CanonicalCapacity* kept,
                                         std::span<const CanonicalOpenCapacity> open) noexcept;

// Rollback and commit of the journalled changes, and the retirement of a set.
void undo_canonical_mark(SessionState& state, std::uint64_t frame, const CanonicalMark& mark);
void undo_canonical_insert(SessionState& state, const UndoEntry::UniqueItemsSetChanged& entry);
void settle_canonical_journal(SessionState& state, CanonicalSet& set) noexcept;
void release_canonical_set(SessionState& state, CanonicalSet& set) noexcept;

}  // namespace velquarix
