#include "core/structured/session/byte_step.hpp"

#include "core/structured/plan/array_plan.hpp"
#include "core/structured/session/any_frame.hpp"
#include "core/structured/session/array_frame.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/primitives/fallible_reserve.hpp"
#include "core/primitives/utf8.hpp"
#include "core/structured/session/char_completion.hpp"
#include "core/structured/plan/number_bounds.hpp"
#include "core/structured/plan/number_lexeme_table.hpp"
#include "core/structured/session/byte_dispatch.hpp"
#include "core/structured/session/combinator_frame.hpp"
#include "core/structured/session/frame_stack.hpp"
#include "core/structured/session/negation_frame.hpp"
#include "core/structured/session/nested_state.hpp"
#include "core/structured/session/number_check.hpp"
#include "core/structured/session/object_frame.hpp"
#include "core/structured/session/string_frame.hpp"
#include "core/structured/session/undo_log.hpp"
#include "core/structured/session/unevaluated_frame.hpp"

// An unoptimised or sanitized build compiles the scalar road here, once, instead of inline in
// every caller.
#if !defined(__OPTIMIZE__) || defined(__SANITIZE_ADDRESS__)
#define VQ_BYTE_ROAD
#include "core/structured/session/detail/scalar_byte_road.hpp"
#endif

namespace velquarix {
namespace {

// Set while a forced ending is tried: the bytes of that ending meet no forced-ending test of
// their own (each would try a suffix of the same ending again, at a cost that doubles per byte).
thread_local bool trying_forced_ending = false;

// Tries `n` bytes, the next of which `next_byte` gives, under a checkpoint: whether all are taken.
// A limit met on the way says nothing about the value: the byte is not refused for it.
template <class NextByte>
bool ending_taken(SessionState& state, std::size_t n, NextByte&& next_byte) {
  const Checkpoint checkpoint = take_checkpoint(state);
  trying_forced_ending = true;
  bool taken = true;
  for (std::size_t i = 0; i < n && taken; ++i) {
    const auto r = step_byte(state, next_byte(i), false);
    taken = !r || *r;
  }
  trying_forced_ending = false;
  rollback_to_checkpoint(state, checkpoint);
  return taken;
}

// The longest forced ending `forced_item_completes` tries. Walking it costs a step of the
// automaton per byte; trying it (a checkpoint and a byte step per byte) is paid only where the
// ending first becomes forced.
constexpr std::size_t kForcedEndingBytes = 64;

// The length of the one ending of `dfa` from `s` (a single live class of a single byte at each
// state up to an accepting one, which no value byte extends), or nothing when there are several,
// it is longer than `kForcedEndingBytes`, or the value is whole already.
std::optional<std::size_t> forced_ending_length(const ByteDfa& dfa, std::uint32_t s) {
  std::size_t n = 0;
  while (!dfa.is_accepting(s)) {
    if (n == kForcedEndingBytes) return std::nullopt;
    const ByteSet& live = dfa.live_classes(s);
    std::uint64_t only = UINT64_MAX;
    for (std::uint64_t c = 0; c < dfa.class_count(); ++c) {
      if (!live.contains(static_cast<std::uint32_t>(c))) continue;
      if (only != UINT64_MAX) return std::nullopt;
      only = c;
    }
    if (only == UINT64_MAX) return std::nullopt;
    const auto bytes = dfa.class_members(static_cast<std::uint32_t>(only));
    if (bytes.size() != 1) return std::nullopt;
    const auto next = dfa.step(s, bytes[0]);
    if (!next) return std::nullopt;
    ++n;
    s = *next;
  }
  // A value that may still grow is not forced; one already whole is judged as it closes.
  if (n == 0 || continues_with_value_byte(dfa, s)) return std::nullopt;
  return n;
}

// The plan of `array` when its items are counted (uniqueItems, or a maxContains bound): the only
// arrays where an item may be refused before it ends. Null otherwise.
const ArrayPlan* counted_items_plan(const SessionState& state, const Frame::Array& array) noexcept {
  const ArrayPlan* plan = array_plan_of(*state.plan, array.node);
  if (plan == nullptr) return nullptr;
  if (array.unique == nullptr && !(plan->contains && plan->contains->max_contains)) return nullptr;
  return plan;
}

// An item that an array judges as it ends (uniqueItems, maxContains), read by a Regular frame
// whose automaton leaves exactly one way to finish the value (a literal's rest): that ending is
// tried under a checkpoint, so that an item that can only end as a duplicate, or as one contained
// item too many, refuses the byte that committed it to that ending. True when there is no such
// ending or it is taken. `before` is the Regular state the byte left when the same frame was on
// top: an ending already forced there was tried then, and the byte took its first step, so it is
// not tried again. Out of line: nested states recurse through the general road, and an inlined
// checkpoint would deepen every level's frame.
[[gnu::noinline]] bool forced_item_completes(SessionState& state,
                                             std::optional<std::uint32_t> before) {
  const std::size_t count = state.frames.size();
  if (count < 2 || state.value_complete != 0 || trying_forced_ending) return true;
  const auto* regular = std::get_if<Frame::Regular>(&state.frames.back().value);
  const auto* array = std::get_if<Frame::Array>(&state.frames[count - 2].value);
  if (regular == nullptr || array == nullptr || !array->item.has_value()) return true;
  const ArrayPlan* plan = counted_items_plan(state, *array);
  if (plan == nullptr) return true;
  const ByteDfa& dfa = regular_dfa_of(*state.plan, regular->node);
  const auto n = forced_ending_length(dfa, regular->state);
  if (!n) return true;
  if (before.has_value() && *before != regular->state) {
    const auto earlier = forced_ending_length(dfa, *before);
    if (earlier && *earlier == *n + 1) return true;
  }
  std::uint32_t s = regular->state;
  return ending_taken(state, *n, [&](std::size_t) {
    // The ending's next byte: the one member of the one live class.
    const ByteSet& live = dfa.live_classes(s);
    std::uint32_t only = 0;
    for (std::uint32_t c = 0; c < dfa.class_count(); ++c) {
      if (live.contains(c)) only = c;
    }
    const std::uint8_t byte = dfa.class_members(only)[0];
    s = *dfa.step(s, byte);
    return byte;
  });
}

// `ending_taken` over bytes already written out, shared by the string tests below.
[[gnu::noinline]] bool written_ending_taken(SessionState& state, const std::uint8_t* ending,
                                            std::size_t n) {
  return ending_taken(state, n, [ending](std::size_t i) { return ending[i]; });
}

// The most endings `few_string_endings_taken` tries, each at most `kForcedEndingBytes` bytes.
constexpr std::uint64_t kFewEndings = 64;

// An item read by a String frame whose pattern leaves from `s` a few ways to finish it (2 to
// `kFewEndings`, each at most `kForcedEndingBytes` bytes): each ending, closed by its quote, is
// tried under a checkpoint, in automaton order, until one is taken. None taken (each a held
// value, or one contained item too many, or past a length bound) refuses the byte that left
// them. A byte JSON does not take raw in a string is written as its escape; any spelling of the
// same characters ends as the same value. The walk keeps one path: a stack of edges, each with
// the member of its class it stands at and the length written up to it. Out of line, as
// `forced_item_completes`.
[[gnu::noinline]] bool few_string_endings_taken(SessionState& state, const ByteDfa& dfa,
                                                std::uint32_t s) {
  struct Step {
    std::uint32_t state;
    std::uint32_t edge;     // index in the row of `state`
    std::uint32_t member;   // index in the edge's class
    std::uint32_t written;  // bytes of `ending` before this state
  };
  static constexpr char kHex[] = "0123456789abcdef";
  Step path[kForcedEndingBytes + 1];
  std::uint8_t ending[kForcedEndingBytes * 6 + 1];
  std::size_t depth = 0;
  path[0] = {s, 0, 0, 0};
  bool at_new_state = true;
  for (;;) {
    Step& top = path[depth];
    if (at_new_state && dfa.is_accepting(top.state)) {
      ending[top.written] = '"';
      if (written_ending_taken(state, ending, top.written + 1)) return true;
    }
    at_new_state = false;
    const auto row = dfa.row(top.state);
    if (top.edge == row.size()) {
      if (depth == 0) return false;
      --depth;
      ++path[depth].member;
      continue;
    }
    const auto members = dfa.class_members(row[top.edge].class_id);
    if (top.member == members.size()) {
      ++top.edge;
      top.member = 0;
      continue;
    }
    if (depth == kForcedEndingBytes) return true;
    const std::uint8_t byte = members[top.member];
    std::uint8_t* out = ending + top.written;
    std::uint32_t n = 1;
    if (byte == '"' || byte == '\\') {
      out[0] = '\\';
      out[1] = byte;
      n = 2;
    } else if (byte < 0x20) {
      out[0] = '\\';
      out[1] = 'u';
      out[2] = '0';
      out[3] = '0';
      out[4] = static_cast<std::uint8_t>(kHex[byte >> 4]);
      out[5] = static_cast<std::uint8_t>(kHex[byte & 15]);
      n = 6;
    } else {
      out[0] = byte;
    }
    path[depth + 1] = {row[top.edge].target, 0, 0, top.written + n};
    ++depth;
    at_new_state = true;
  }
}

// The same for an item read by a String frame whose length bound and pattern leave exactly one
// way to finish it: plain ASCII characters the pattern forces, then the closing quote (a string
// at its maxLength can only close). The ending is tried under a checkpoint as above; any other
// spelling of the same characters ends as the same value, so it answers for every spelling.
[[gnu::noinline]] bool forced_string_item_completes(SessionState& state) {
  const std::size_t count = state.frames.size();
  if (count < 2 || state.value_complete != 0 || trying_forced_ending) return true;
  const auto* string = std::get_if<Frame::String>(&state.frames.back().value);
  const auto* array = std::get_if<Frame::Array>(&state.frames[count - 2].value);
  if (string == nullptr || array == nullptr || !array->item.has_value() || string->opened == 0 ||
      !string->decoder.is_at_boundary()) {
    return true;
  }
  const ArrayPlan* plan = counted_items_plan(state, *array);
  if (plan == nullptr) return true;
  const NodePlan::String& strings = string_plan_of(*state.plan, string->node);
  if (!strings.max_length.has_value() && !strings.pattern.has_value()) return true;
  const ByteDfa* dfa = strings.pattern.has_value() && string->pattern_present != 0
                           ? &*strings.pattern
                           : nullptr;
  if (dfa != nullptr) {
    const std::uint64_t endings = dfa->completion_count(string->pattern_state);
    if (endings >= 2 && endings <= kFewEndings) {
      return few_string_endings_taken(state, *dfa, string->pattern_state);
    }
  }
  std::uint8_t ending[kForcedEndingBytes + 1];
  std::size_t n = 0;
  std::uint64_t chars = string->char_count;
  std::uint32_t s = string->pattern_state;
  for (;;) {
    const bool may_end = chars >= strings.min_length && (dfa == nullptr || dfa->is_accepting(s));
    const bool may_grow = (!strings.max_length.has_value() || chars < *strings.max_length) &&
                          (dfa == nullptr || !dfa->live_classes(s).empty());
    if (may_end && may_grow) return true;
    if (may_end) break;
    if (!may_grow || dfa == nullptr || n == kForcedEndingBytes) return true;
    const ByteSet& live = dfa->live_classes(s);
    std::uint64_t only = UINT64_MAX;
    for (std::uint64_t c = 0; c < dfa->class_count(); ++c) {
      if (!live.contains(static_cast<std::uint32_t>(c))) continue;
      if (only != UINT64_MAX) return true;
      only = c;
    }
    if (only == UINT64_MAX) return true;
    const auto bytes = dfa->class_members(static_cast<std::uint32_t>(only));
    // One plain character only: an escape or a longer code point is left to the close.
    if (bytes.size() != 1 || bytes[0] < 0x20 || bytes[0] >= 0x80 || bytes[0] == '"' ||
        bytes[0] == '\\') {
      return true;
    }
    const auto next = dfa->step(s, bytes[0]);
    if (!next) return true;
    ending[n++] = bytes[0];
    s = *next;
    ++chars;
  }
  ending[n++] = '"';
  return written_ending_taken(state, ending, n);
}

// Set while the completions of a partial character are tried: their bytes meet no such test of
// their own.
thread_local bool trying_char_completion = false;

// The bytes that complete the partial character `d` is reading as code point `cp` (one the
// character-completion walker offers): the rest of a UTF-8 sequence, of the hex digits of an
// escape, or of a surrogate pair. Their count, 0 when there is none.
std::size_t char_completion_bytes(const JsonStringDecoder& d, std::uint32_t cp,
                                  std::uint8_t* out) noexcept {
  constexpr char kHex[] = "0123456789abcdef";
  std::size_t n = 0;
  const auto hex4 = [&](std::uint32_t v, std::uint32_t from) {
    for (std::uint32_t i = from; i < 4; ++i) out[n++] = kHex[(v >> (4 * (3 - i))) & 0xF];
  };
  if (d.escape_phase == 0 && d.pending_high == 0) {
    if (d.utf8_phase == 2 || d.utf8_remaining == 0 || d.utf8_remaining > 3) return 0;
    std::uint8_t bytes[4];
    const std::size_t length = encode_utf8(cp, bytes);
    if (length <= d.utf8_remaining) return 0;
    for (std::size_t i = length - d.utf8_remaining; i < length; ++i) out[n++] = bytes[i];
    return n;
  }
  const bool pair = cp >= 0x10000;
  const std::uint32_t high = pair ? 0xD800 + ((cp - 0x10000) >> 10) : cp;
  const std::uint32_t low = pair ? 0xDC00 + ((cp - 0x10000) & 0x3FF) : 0;
  if (d.pending_high != 0) {
    // The high half is read: the low half's escape, from where it stands.
    if (!pair) return 0;
    if (d.escape_phase == 0) out[n++] = '\\';
    if (d.escape_phase <= 1) out[n++] = 'u';
    hex4(low, d.escape_phase == 2 ? d.hex_digits : 0);
    return n;
  }
  if (d.escape_phase == 1) out[n++] = 'u';
  hex4(high, d.escape_phase == 2 ? d.hex_digits : 0);
  if (pair) {
    out[n++] = '\\';
    out[n++] = 'u';
    hex4(low, 0);
  }
  return n;
}

// The most characters a partial character's pattern keeps live that are tried one by one when
// the walker leaves them undecided for their number (after a backslash, its "u" or few digits).
constexpr std::size_t kLiveCharacters = 64;

// For a partial character whose candidates are too many for the walker: the code points the
// pattern keeps live among them, found by halving ranges with the automaton's range test; when
// there are at most `kLiveCharacters`, whether `probe` takes one of them. True (nothing refused)
// when there are more, or a range test cannot decide.
template <class Probe>
bool few_live_characters_complete(const JsonStringDecoder& d, const ByteDfa& dfa,
                                  std::uint32_t state, const Probe& probe) {
  std::uint32_t runs[2][2] = {};
  std::size_t run_count = 0;
  if (d.pending_high != 0) return true;
  if (d.escape_phase == 1) {
    runs[run_count][0] = 0;
    runs[run_count++][1] = 0x10FFFF;
  } else if (d.escape_phase == 2) {
    const std::uint32_t span = 1u << (4 * (4 - d.hex_digits));
    const std::uint32_t lo = std::uint32_t{d.hex_value} * span;
    const std::uint32_t hi = lo + span - 1;
    runs[run_count][0] = lo;
    runs[run_count++][1] = hi;
    const std::uint32_t first_high = std::max(lo, 0xD800u);
    const std::uint32_t last_high = std::min(hi, 0xDBFFu);
    if (first_high <= last_high) {
      runs[run_count][0] = detail::surrogate_pair(first_high, 0xDC00);
      runs[run_count++][1] = detail::surrogate_pair(last_high, 0xDFFF);
    }
  } else {
    const auto run = detail::utf8_completion_run(d);
    if (!run) return true;
    runs[run_count][0] = run->lo;
    runs[run_count++][1] = run->hi;
  }
  std::uint32_t live[kLiveCharacters];
  std::size_t found = 0;
  std::uint32_t stack[64][2];
  std::size_t depth = 0;
  for (std::size_t r = 0; r < run_count; ++r) {
    stack[depth][0] = runs[r][0];
    stack[depth++][1] = runs[r][1];
  }
  while (depth > 0) {
    const std::uint32_t lo = stack[depth - 1][0];
    const std::uint32_t hi = stack[--depth][1];
    auto range_live = [&](std::uint32_t a, std::uint32_t b) {
      return dfa.any_code_point_live(state, a, b);
    };
    const std::uint8_t verdict = detail::run_live_by_ranges(lo, hi, range_live);
    if (verdict == 0) continue;
    if (lo == hi) {
      if (verdict == 2) return true;
      if (lo >= 0xD800 && lo <= 0xDFFF) continue;
      if (found == kLiveCharacters) return true;
      live[found++] = lo;
      continue;
    }
    if (depth + 2 > 64) return true;
    const std::uint32_t mid = lo + (hi - lo) / 2;
    // The upper half below the lower, so that candidates come out in ascending order.
    stack[depth][0] = mid + 1;
    stack[depth++][1] = hi;
    stack[depth][0] = lo;
    stack[depth++][1] = mid;
  }
  for (std::size_t i = 0; i < found; ++i) {
    if (probe(live[i])) return true;
  }
  return false;
}

// The same as `forced_string_item_completes` for a String item cut inside a character (a UTF-8
// sequence, an escape, a surrogate pair): each character that can complete it is tried under a
// checkpoint, its byte at the boundary meeting the forced-ending tests; when none is taken, the
// item can only end as a held value or one contained item too many, and the byte that led here
// is refused. The candidates are the character-completion walker's (at most 4,096, pruned by the
// pattern's range test); where they are too many for it (after a backslash, its "u" or few hex
// digits), the pattern's live characters among them, when at most `kLiveCharacters`.
[[gnu::noinline]] bool partial_string_item_completes(SessionState& state) {
  const std::size_t count = state.frames.size();
  if (count < 2 || state.value_complete != 0 || trying_forced_ending || trying_char_completion) {
    return true;
  }
  const auto* string = std::get_if<Frame::String>(&state.frames.back().value);
  const auto* array = std::get_if<Frame::Array>(&state.frames[count - 2].value);
  if (string == nullptr || array == nullptr || !array->item.has_value() || string->opened == 0 ||
      string->decoder.is_at_boundary()) {
    return true;
  }
  const ArrayPlan* plan = counted_items_plan(state, *array);
  if (plan == nullptr) return true;
  const NodePlan::String& strings = string_plan_of(*state.plan, string->node);
  if (!strings.max_length.has_value() && !strings.pattern.has_value()) return true;
  const ByteDfa* dfa =
      strings.pattern.has_value() && string->pattern_present != 0 ? &*strings.pattern : nullptr;
  const std::uint32_t pattern_state = string->pattern_state;
  const JsonStringDecoder decoder = string->decoder;
  const auto range_live = [&](std::uint32_t lo, std::uint32_t hi) -> std::uint8_t {
    return dfa != nullptr ? dfa->any_code_point_live(pattern_state, lo, hi) : 2;
  };
  const auto probe = [&](std::uint32_t cp) {
    std::uint8_t bytes[16];
    const std::size_t n = char_completion_bytes(decoder, cp, bytes);
    if (n == 0) return true;  // not a completion this walk knows: counted as taken
    const Checkpoint checkpoint = take_checkpoint(state);
    trying_char_completion = true;
    bool taken = true;
    for (std::size_t i = 0; i < n && taken; ++i) {
      const auto r = step_byte(state, bytes[i], false);
      taken = !r || *r;
    }
    trying_char_completion = false;
    rollback_to_checkpoint(state, checkpoint);
    return taken;
  };
  // After a lone backslash, and for the supplementary characters that high surrogates begin,
  // the walker answers by range tests alone, which refuse nothing here.
  const std::uint32_t span =
      decoder.escape_phase == 2 ? 1u << (4 * (4 - decoder.hex_digits)) : 0;
  const std::uint32_t first = std::uint32_t{decoder.hex_value} * span;
  const bool begins_pairs =
      decoder.escape_phase == 2 && first <= 0xDBFF && first + span - 1 >= 0xD800;
  if ((decoder.escape_phase == 1 || begins_pairs) && decoder.pending_high == 0) {
    return dfa == nullptr || few_live_characters_complete(decoder, *dfa, pattern_state, probe);
  }
  const std::uint8_t answer = any_char_completion(
      decoder, probe, range_live, [&](std::uint32_t lo, std::uint32_t hi) -> std::uint8_t {
        return detail::run_live_by_ranges(lo, hi, range_live) == 0 ? 0 : 2;
      });
  if (answer != 2 || dfa == nullptr) return answer != 0;
  return few_live_characters_complete(decoder, *dfa, pattern_state, probe);
}

// The one ending a branch of an item's combinator has left (an automaton's, or a string
// literal's rest and its quote), written to `out`: its length, or nothing when the branch has
// more than one way to end or its state is not one of these.
std::optional<std::size_t> branch_forced_ending(const SessionState& state, CursorRef cursor,
                                                std::uint8_t* out) {
  const CursorEntry* entry = live_cursor_entry(state.slab, cursor);
  if (entry == nullptr) return std::nullopt;
  const ByteDfa* dfa = nullptr;
  std::uint32_t s = 0;
  if (entry->kind == 0) {
    const auto* regular = state.plan->node(entry->first).as<NodePlan::Regular>();
    if (regular == nullptr) return std::nullopt;
    dfa = &regular->automaton;
    s = entry->second;
  } else {
    const SessionState* nested = nested_state_of(state.slab, cursor);
    if (nested == nullptr || nested->frames.size() != 1 || nested->value_complete != 0) {
      return std::nullopt;
    }
    const Frame& top = nested->frames.back();
    if (const auto* regular = std::get_if<Frame::Regular>(&top.value)) {
      dfa = &regular_dfa_of(*nested->plan, regular->node);
      s = regular->state;
    } else if (const auto* strings = std::get_if<Frame::StringEnum>(&top.value)) {
      if (strings->opened == 0 || !strings->decoder.is_at_boundary() ||
          strings->high != strings->low + 1) {
        return std::nullopt;
      }
      const NodePlan::StringEnum& plan = string_enum_plan_of(*nested->plan, strings->node);
      const std::uint32_t begin = plan.literal_offsets[strings->low] + strings->position;
      const std::uint32_t end = plan.literal_offsets[strings->low + 1];
      if (begin > end || end - begin >= kForcedEndingBytes) return std::nullopt;
      std::size_t n = 0;
      for (std::uint32_t i = begin; i < end; ++i) {
        const std::uint8_t b = plan.literal_bytes[i];
        // Raw bytes only where they stand for themselves.
        if (b < 0x20 || b == '"' || b == '\\') return std::nullopt;
        out[n++] = b;
      }
      out[n++] = '"';
      return n;
    } else {
      return std::nullopt;
    }
  }
  const auto n = forced_ending_length(*dfa, s);
  if (!n) return std::nullopt;
  for (std::size_t i = 0; i < *n; ++i) {
    const ByteSet& live = dfa->live_classes(s);
    std::uint32_t only = 0;
    for (std::uint32_t c = 0; c < dfa->class_count(); ++c) {
      if (live.contains(c)) only = c;
    }
    out[i] = dfa->class_members(only)[0];
    s = *dfa->step(s, out[i]);
  }
  return n;
}

// The same for an item read by a combinator (an enum read one branch per literal): when every
// live branch has one ending left, and it is the same bytes for all, that ending is tried.
[[gnu::noinline]] bool forced_combinator_item_completes(SessionState& state) {
  const std::size_t count = state.frames.size();
  if (count < 2 || state.value_complete != 0 || trying_forced_ending) return true;
  const auto* combinator = std::get_if<Frame::Combinator>(&state.frames.back().value);
  const auto* array = std::get_if<Frame::Array>(&state.frames[count - 2].value);
  if (combinator == nullptr || array == nullptr || !array->item.has_value()) return true;
  const ArrayPlan* plan = counted_items_plan(state, *array);
  if (plan == nullptr) return true;
  const CombinatorRecord& record = combinator->record;
  std::uint8_t ending[kForcedEndingBytes + 1];
  std::uint8_t other[kForcedEndingBytes + 1];
  std::optional<std::size_t> n;
  for (std::size_t i = 0; i < record.branches.size(); ++i) {
    if (i / 64 >= record.alive.size() || ((record.alive[i / 64] >> (i % 64)) & 1) == 0) continue;
    const auto m = branch_forced_ending(state, record.branches[i], n ? other : ending);
    if (!m) return true;
    if (!n) {
      n = m;
    } else if (*m != *n || !std::equal(ending, ending + *n, other)) {
      return true;
    }
  }
  if (!n) return true;
  return ending_taken(state, *n, [&](std::size_t i) { return ending[i]; });
}

// After the comma of an array whose next item must be a string with a pattern or a length bound:
// whether that item can begin at all. Its opening quote, tried under a checkpoint, meets the
// forced-ending test above; a string forced whole from its start to a duplicate (a pattern with
// one string) or to one contained item too many leaves nothing the comma could lead to.
[[gnu::noinline]] bool next_string_item_may_begin(SessionState& state) {
  if (state.frames.empty() || state.value_complete != 0) return true;
  const auto* array = std::get_if<Frame::Array>(&state.frames.back().value);
  if (array == nullptr || array->phase != static_cast<std::uint8_t>(ArrayFramePhase::AfterComma)) {
    return true;
  }
  const ArrayPlan* plan = counted_items_plan(state, *array);
  if (plan == nullptr) return true;
  const ArrayItems next = array_item_schema(*plan, array->item_count);
  if (next.mode != ItemsMode::Schema) return true;
  const auto* strings = state.plan->node(next.node).as<NodePlan::String>();
  if (strings == nullptr || (!strings->pattern.has_value() && !strings->max_length.has_value())) {
    return true;
  }
  const Checkpoint checkpoint = take_checkpoint(state);
  const auto r = step_byte(state, '"', false);
  rollback_to_checkpoint(state, checkpoint);
  return !r || *r;
}

// The UTF-8 phases of decoded string content: 0 at a character boundary; 1 to 7 inside a
// sequence, by the continuation bytes still due and the bounds of the next one.
struct Utf8Phase {
  std::uint8_t low;
  std::uint8_t high;
  std::uint8_t next;
};
constexpr Utf8Phase kUtf8Phases[8] = {
    {0x00, 0xF4, 0}, {0x80, 0xBF, 0}, {0x80, 0xBF, 1}, {0x80, 0xBF, 2},
    {0xA0, 0xBF, 1}, {0x80, 0x9F, 1}, {0x90, 0xBF, 2}, {0x80, 0x8F, 2},
};

// The phase after `byte` at a boundary (a lead byte's), or nothing for a byte no scalar value
// begins with.
std::optional<std::uint8_t> phase_after_lead(std::uint8_t byte) noexcept {
  if (byte < 0x80) return 0;
  if (byte >= 0xC2 && byte <= 0xDF) return 1;
  if (byte == 0xE0) return 4;
  if (byte == 0xED) return 5;
  if (byte >= 0xE1 && byte <= 0xEF) return 2;
  if (byte == 0xF0) return 6;
  if (byte == 0xF4) return 7;
  if (byte >= 0xF1 && byte <= 0xF3) return 3;
  return std::nullopt;
}

// The phase a decoder inside a raw UTF-8 sequence is in, or nothing.
std::optional<std::uint8_t> phase_of_decoder(const JsonStringDecoder& d) noexcept {
  if (d.utf8_phase == 2 || d.escape_phase != 0 || d.pending_high != 0) return std::nullopt;
  const std::uint8_t low = d.utf8_phase == 1 ? d.utf8_low : 0x80;
  const std::uint8_t high = d.utf8_phase == 1 ? d.utf8_high : 0xBF;
  for (std::uint8_t p = 1; p < 8; ++p) {
    if (kUtf8Phases[p].low == low && kUtf8Phases[p].high == high &&
        kUtf8Phases[p].next + 1 == d.utf8_remaining) {
      return p;
    }
  }
  return std::nullopt;
}

// The most (pattern state, phase) pairs the walk below visits; beyond it nothing is refused.
constexpr std::size_t kContainedWalkPairs = 1'024;

// Whether every completion of the decoded content read by `string` (a String frame of the
// contains subschema, opened, its value open) is accepted, for completions of at most
// `item_max` characters when the item's own plan bounds them: its length bounds hold for all,
// and the pattern automaton, walked over every well-formed UTF-8 continuation from its state,
// meets no dead byte and no rejecting character boundary. Inside an escape the character still
// due is any scalar value (a superset of the escape's), so the answer stays on the safe side.
bool every_completion_accepted(const SessionState& nested, const Frame::String& string,
                               std::optional<std::uint32_t> item_max) {
  const NodePlan::String& plan = string_plan_of(*nested.plan, string.node);
  const JsonStringDecoder& d = string.decoder;
  const bool mid = !d.is_at_boundary();
  if (std::uint64_t{string.char_count} + (mid ? 1 : 0) < plan.min_length) return false;
  if (plan.max_length.has_value() && !(item_max.has_value() && *item_max <= *plan.max_length)) {
    return false;
  }
  if (!plan.pattern.has_value() || string.pattern_present == 0) return true;
  const ByteDfa& dfa = *plan.pattern;
  std::uint32_t start = string.pattern_state;
  std::uint8_t phase = 0;
  if (d.utf8_phase != 2) {
    const auto p = phase_of_decoder(d);
    if (!p || string.pattern_partial == 0) return false;
    phase = *p;
    start = string.pattern_partial;
  }
  std::vector<std::uint64_t> seen;
  std::vector<std::uint64_t> todo;
  const auto key = [](std::uint32_t s, std::uint8_t p) { return (std::uint64_t{s} << 3) | p; };
  // Inside an escape at least one character is due: the start need not accept, unless some
  // character leads back to it (it is then met again, as any other pair).
  bool exempt = mid && d.utf8_phase == 2;
  if (!try_reserve(seen, kContainedWalkPairs) || !try_reserve(todo, kContainedWalkPairs + 1)) {
    return false;
  }
  if (!exempt) seen.push_back(key(start, phase));
  todo.push_back(key(start, phase));
  while (!todo.empty()) {
    const std::uint64_t k = todo.back();
    todo.pop_back();
    const auto s = static_cast<std::uint32_t>(k >> 3);
    const auto p = static_cast<std::uint8_t>(k & 7);
    if (p == 0 && !dfa.is_accepting(s) && !exempt) return false;
    exempt = false;
    for (unsigned b = kUtf8Phases[p].low; b <= kUtf8Phases[p].high; ++b) {
      const auto byte = static_cast<std::uint8_t>(b);
      const auto q = p == 0 ? phase_after_lead(byte) : std::optional<std::uint8_t>(kUtf8Phases[p].next);
      if (!q) continue;
      const auto next = dfa.step(s, byte);
      if (!next) return false;
      const std::uint64_t nk = key(*next, *q);
      if (std::find(seen.begin(), seen.end(), nk) != seen.end()) continue;
      if (seen.size() == kContainedWalkPairs) return false;
      seen.push_back(nk);
      todo.push_back(nk);
    }
  }
  return true;
}

// Whether a nested state reading a string accepts every completion of it: its one frame a
// String frame that does (above), or an anyOf with a live branch that does, or an allOf whose
// live branches all do (a subschema without a type reads a string through such a branch).
bool accepts_every_string_completion(const SessionState& nested,
                                     std::optional<std::uint32_t> item_max, unsigned depth) {
  if (nested.frames.size() != 1 || nested.value_complete != 0 || depth > 4) return false;
  const Frame& top = nested.frames.back();
  if (const auto* string = std::get_if<Frame::String>(&top.value)) {
    return string->opened != 0 && every_completion_accepted(nested, *string, item_max);
  }
  const auto* combinator = std::get_if<Frame::Combinator>(&top.value);
  if (combinator == nullptr || combinator->record.mode > 1) return false;
  const CombinatorRecord& record = combinator->record;
  const bool any = record.mode == 1;
  bool seen = false;
  for (std::uint64_t b = 0; b < record.branches.size(); ++b) {
    if (!bit_is_set(record.alive, b)) continue;
    const SessionState* branch = nested_state_of(nested.slab, record.branches[b]);
    const bool all = branch != nullptr && accepts_every_string_completion(*branch, item_max,
                                                                          depth + 1);
    if (any && all) return true;
    if (!any && !all) return false;
    seen = true;
  }
  return !any && seen;
}

// A string item of an array at its maxContains, still judged by its contains cursor, which every
// completion of the item would make contained (a pattern prefix such as `^a` read already, a
// length bound the item's own bound keeps): one contained item too many, so the byte that led
// here is refused. Out of line, as `forced_item_completes`.
[[gnu::noinline]] bool string_item_forced_contained(const SessionState& state) {
  const std::size_t count = state.frames.size();
  if (count < 2 || state.value_complete != 0) return false;
  const auto* array = std::get_if<Frame::Array>(&state.frames[count - 2].value);
  if (array == nullptr || !array->item.has_value() ||
      array->item->contains_verdict != kContainsByCursor) {
    return false;
  }
  const ArrayPlan* plan = array_plan_of(*state.plan, array->node);
  if (plan == nullptr || !plan->contains || !plan->contains->max_contains ||
      array->contains_count < *plan->contains->max_contains) {
    return false;
  }
  const SessionState* nested = nested_state_of(state.slab, array->item->contains_cursor);
  if (nested == nullptr) return false;
  std::optional<std::uint32_t> item_max;
  if (const auto* item = std::get_if<Frame::String>(&state.frames.back().value)) {
    item_max = string_plan_of(*state.plan, item->node).max_length;
  }
  return accepts_every_string_completion(*nested, item_max, 0);
}

// The one value a number plan admits, when its bounds are one and the same inclusive value.
std::optional<NumberBound> number_constant(const NodePlan::Number& plan) noexcept {
  if (!plan.minimum || !plan.maximum || plan.minimum->exclusive || plan.maximum->exclusive) {
    return std::nullopt;
  }
  if (decimal_digits_of(plan.minimum->mantissa, plan.minimum->scale) !=
          decimal_digits_of(plan.maximum->mantissa, plan.maximum->scale) ||
      (plan.minimum->mantissa < 0) != (plan.maximum->mantissa < 0)) {
    return std::nullopt;
  }
  return plan.minimum;
}

// Whether a number frame on its own can end only as a constant the array already holds: true,
// false, or nothing when it is not a constant's frame.
std::optional<bool> constant_number_held(const SessionState& state, const Frame& frame,
                                         const Frame::Array& array) noexcept {
  const auto* number = std::get_if<Frame::Number>(&frame.value);
  if (number == nullptr) return std::nullopt;
  const auto constant = number_constant(number_plan_of(*state.plan, number->node));
  if (!constant) return std::nullopt;
  return canonical_set_has_number(array, constant->mantissa, constant->scale);
}

// A number item of a uniqueItems array whose item schema admits only number constants (a const,
// or an enum of them, whose live branches are each one constant's frame): when every constant
// it can still become is held already, it can only end as a duplicate, and the byte that led
// here is refused. A re-spelled constant (0.1E1 after 1) would otherwise read on to its end,
// after which nothing can follow.
// Out of line, as `forced_item_completes`: nested states recurse through the general road.
[[gnu::noinline]] bool number_item_forced_duplicate(const SessionState& state) noexcept {
  const std::size_t count = state.frames.size();
  for (std::size_t i = 0; i + 1 < count; ++i) {
    const auto* array = std::get_if<Frame::Array>(&state.frames[i].value);
    if (array == nullptr || array->unique == nullptr || !array->item.has_value()) continue;
    const Frame& item = state.frames[i + 1];
    if (const auto held = constant_number_held(state, item, *array)) {
      if (*held) return true;
      continue;
    }
    const auto* combinator = std::get_if<Frame::Combinator>(&item.value);
    if (combinator == nullptr || combinator->record.mode == 0) continue;
    const CombinatorRecord& record = combinator->record;
    bool all_held = true;
    bool any_alive = false;
    for (std::uint64_t b = 0; b < record.branches.size() && all_held; ++b) {
      if (!bit_is_set(record.alive, b)) continue;
      const SessionState* branch = nested_state_of(state.slab, record.branches[b]);
      if (branch == nullptr || branch->frames.size() != 1 || branch->value_complete != 0) {
        all_held = false;
        break;
      }
      const auto held = constant_number_held(*branch, branch->frames.front(), *array);
      any_alive = true;
      all_held = held.has_value() && *held;
    }
    if (any_alive && all_held) return true;
  }
  return false;
}

// The most combinators, one inside another, that `live_literals_held` follows through an item's
// live branches (an enumeration with numbers among its literals is a union over the enumeration
// of the others and one constant per number).
constexpr int kLiteralNesting = 4;

// Whether every live branch of `record`, a combinator of `owner` that reads the item of the
// uniqueItems array frame `array` of `state`, can only end as a value the array holds: a branch
// whose literal the plan keeps, a number constant, a string enumeration whose candidates are all
// held, or a combinator of such branches. False when some live branch may end as another value,
// or when none is live.
bool live_literals_held(SessionState& state, std::uint64_t array, const SessionState& owner,
                        const CombinatorRecord& record, int nesting) {
  if (record.mode == static_cast<std::uint8_t>(CombinatorMode::All)) return false;
  const auto* plan = owner.plan->node(record.node).as<NodePlan::Combinator>();
  if (plan == nullptr) return false;
  const std::size_t n = record.branches.size();
  const bool texts = plan->branches.size() == n && plan->literal_offsets.size() == n + 1;
  bool any_alive = false;
  for (std::size_t b = 0; b < n; ++b) {
    if (!bit_is_set(record.alive, b)) continue;
    any_alive = true;
    if (texts) {
      const std::uint32_t from = plan->literal_offsets[b];
      const std::uint32_t to = plan->literal_offsets[b + 1];
      if (from < to && to <= plan->literal_bytes.size()) {
        const std::string_view text(plan->literal_bytes.data() + from, to - from);
        if (!canonical_set_has_literal(state, array, text)) return false;
        continue;
      }
    }
    const SessionState* branch = nested_state_of(owner.slab, record.branches[b]);
    if (branch == nullptr || branch->frames.size() != 1 || branch->value_complete != 0) {
      return false;
    }
    const Frame& only = branch->frames.front();
    const auto& held_in = *std::get_if<Frame::Array>(&state.frames[array].value);
    if (const auto held = constant_number_held(*branch, only, held_in)) {
      if (!*held) return false;
      continue;
    }
    if (const auto* strings = std::get_if<Frame::StringEnum>(&only.value)) {
      if (!enum_candidates_all_held(*owner.plan, *strings, held_in)) return false;
      continue;
    }
    const auto* inner = std::get_if<Frame::Combinator>(&only.value);
    if (inner == nullptr || nesting == 0 ||
        !live_literals_held(state, array, *branch, inner->record, nesting - 1)) {
      return false;
    }
  }
  return any_alive;
}

// An item of a uniqueItems array read by a combinator over literals (an enumeration read one
// branch per literal, under a union when numbers are among them): once every live branch is a
// literal the array holds, the item can only end as a duplicate, and the byte that led here is
// refused. Whitespace inside an array or object literal would otherwise be offered until its
// closing bracket or brace. Out of line, as `forced_item_completes`.
[[gnu::noinline]] bool literal_item_forced_duplicate(SessionState& state) {
  const std::size_t count = state.frames.size();
  for (std::size_t i = 0; i + 1 < count; ++i) {
    const auto* array = std::get_if<Frame::Array>(&state.frames[i].value);
    if (array == nullptr || array->unique == nullptr || !array->item.has_value() ||
        !array->item->builder.has_value() || array->unique->store.value_set.empty()) {
      continue;
    }
    const auto* combinator = std::get_if<Frame::Combinator>(&state.frames[i + 1].value);
    if (combinator != nullptr &&
        live_literals_held(state, i, state, combinator->record, kLiteralNesting)) {
      return true;
    }
  }
  return false;
}

// Whether the frame below the top is an array with an item open: the item lookaheads above that
// read the top frame as an array's item pass at once without one.
bool item_on_top(const SessionState& state) noexcept {
  const std::size_t count = state.frames.size();
  if (count < 2 || state.value_complete != 0) return false;
  const auto* array = std::get_if<Frame::Array>(&state.frames[count - 2].value);
  return array != nullptr && array->item.has_value();
}

// Whether some uniqueItems array holds an open item read by a Number or a Combinator frame: the
// only items the two duplicate lookaheads above can refuse.
bool literal_item_possible(const SessionState& state) noexcept {
  const std::size_t count = state.frames.size();
  for (std::size_t i = 0; i + 1 < count; ++i) {
    const auto* array = std::get_if<Frame::Array>(&state.frames[i].value);
    if (array == nullptr || array->unique == nullptr || !array->item.has_value()) continue;
    const std::size_t kind = state.frames[i + 1].value.index();
    if (kind == frame_kind<Frame::Number>() || kind == frame_kind<Frame::Combinator>()) {
      return true;
    }
  }
  return false;
}

// The tests a taken byte meets while some array observes items, in the order the general road
// asks them: an array that can no longer meet its contains bounds refuses the byte that settled
// it; an item that has become a repeat of an earlier one refuses the byte that completed it (for
// a number, the whitespace, comma or bracket that ended it); an item left with one ending refuses
// it when that ending would be refused. Each lookahead is asked only where the frames it reads
// are there, the top frame's kind choosing among those of an item on top, so that the common
// byte pays a few compares instead of a pass per lookahead. Out of line, as
// `forced_item_completes`.
[[gnu::noinline]] bool observed_byte_passes(SessionState& state,
                                            std::optional<std::uint32_t> regular_before) {
  if (!contains_bounds_viable(state) || !unique_items_viable(state)) return false;
  const std::size_t top =
      state.frames.empty() ? std::variant_npos : state.frames.back().value.index();
  const bool item = item_on_top(state);
  if (item) {
    if (top == frame_kind<Frame::Regular>() && !forced_item_completes(state, regular_before)) {
      return false;
    }
    if (top == frame_kind<Frame::String>() && !forced_string_item_completes(state)) return false;
    if (top == frame_kind<Frame::Combinator>() && !forced_combinator_item_completes(state)) {
      return false;
    }
  }
  if (top == frame_kind<Frame::Array>() && !next_string_item_may_begin(state)) return false;
  if (literal_item_possible(state) &&
      (number_item_forced_duplicate(state) || literal_item_forced_duplicate(state))) {
    return false;
  }
  if (item && (string_item_forced_contained(state) ||
               (top == frame_kind<Frame::String>() && !partial_string_item_completes(state)))) {
    return false;
  }
  return true;
}

// Every byte the short roads do not take. Out of line, so that the short roads' own prologue
// saves only the registers they use.
[[gnu::noinline]] LimitResult<bool> step_byte_general(SessionState& state,
                                                      const Checkpoint& checkpoint,
                                                      std::uint8_t byte, bool want_accepting) {
  if (state.bytes_consumed == kNoCount) {
    return limit_error(LimitKind::DocumentBytes, kNoCount, state.limits.document_bytes);
  }
  if (state.bytes_consumed >= state.limits.document_bytes) {
    return limit_error(LimitKind::DocumentBytes, state.bytes_consumed + 1,
                       state.limits.document_bytes);
  }
  state.bytes_consumed += 1;
  state.canonical_pending = 0;
  // A byte inside a string takes the dispatcher's road for strings without the dispatcher; the
  // kind is read once, so that the other frames pay a compare for it.
  const std::size_t kind = state.frames.empty() || state.value_complete != 0
                               ? std::variant_npos
                               : state.frames.back().value.index();
  // The Regular state this byte leaves, for the forced-ending test below.
  std::optional<std::uint32_t> regular_before;
  const std::size_t depth_before = state.frames.size();
  if (kind == frame_kind<Frame::Regular>()) {
    regular_before = std::get_if<Frame::Regular>(&state.frames.back().value)->state;
  }
  // Built as the handler returns it: a result assigned after a default start cost a clearing of
  // its whole storage on every byte of every nested state.
  const LimitResult<bool> taken = [&state, kind, byte]() -> LimitResult<bool> {
    if (kind == frame_kind<Frame::String>() || kind == frame_kind<Frame::StringEnum>()) {
      return string_value_byte(state, state.frames.size() - 1, byte);
    }
    if (kind == frame_kind<Frame::Object>()) {
      // The object's handler directly; a byte it passes on goes to the new top frame through the
      // dispatcher, whose loop would send it there the same way.
      const auto step = object_byte(state, state.frames.size() - 1, byte);
      if (!step) return std::unexpected(step.error());
      if (*step == FrameStep::Passed) return dispatch_byte(state, byte);
      return *step == FrameStep::Consumed;
    }
    if (kind == frame_kind<Frame::Combinator>()) return combinator_top_byte(state, byte);
    return dispatch_byte(state, byte);
  }();
  state.canonical_pending = 0;
  if (!taken || !*taken || state.dead != 0) {
    rollback_to_checkpoint(state, checkpoint);
    if (!taken) return std::unexpected(taken.error());
    return false;
  }
  if (state.observed_arrays != 0 &&
      !observed_byte_passes(state,
                            state.frames.size() == depth_before ? regular_before : std::nullopt)) {
    rollback_to_checkpoint(state, checkpoint);
    return false;
  }
  if (want_accepting) accepting_test(state);
  return true;
}

}  // namespace

LimitResult<bool> detail::step_closing_regular(SessionState& state, const Checkpoint& checkpoint,
                                               std::uint32_t to, bool want_accepting) {
  const std::uint32_t from = std::get_if<Frame::Regular>(&state.frames.back().value)->state;
  state.bytes_consumed += 1;
  state.canonical_pending = 0;
  const auto taken = take_closing_regular_byte(state, from, to);
  state.canonical_pending = 0;
  if (!taken || !*taken || state.dead != 0 ||
      (state.observed_arrays != 0 &&
       (!contains_bounds_viable(state) || !unique_items_viable(state)))) {
    rollback_to_checkpoint(state, checkpoint);
    if (!taken) return std::unexpected(taken.error());
    return false;
  }
  if (want_accepting) accepting_test(state);
  return true;
}

[[gnu::hot]] LimitResult<bool> detail::step_byte_other(SessionState& state,
                                                       const Checkpoint& checkpoint,
                                                       std::uint8_t byte, bool want_accepting,
                                                       bool scalar_declined) {
  // Raw content of the String frame on top takes the string handler's short road first. A road
  // that declines changes nothing, and the byte then takes the general road from the start.
  // Within the document limit, with the state alive and the value open, a byte the short road
  // takes ends as the general road's would: the observers hear it through the canonical feed,
  // and the contains bounds and the dead flag are asked as the general road asks them.
  if (!scalar_declined && !state.frames.empty() &&
      state.bytes_consumed < state.limits.document_bytes && state.dead == 0 &&
      state.value_complete == 0 &&
      state.frames.back().value.index() == frame_kind<Frame::String>()) {
    const std::uint64_t top = state.frames.size() - 1;
    if (try_string_fast_byte(state, top, byte)) [[likely]] {
      state.bytes_consumed += 1;
      state.canonical_pending = 0;
      auto fed = canonical_feed_byte(state, top, byte);
      state.canonical_pending = 0;
      // The tests the general road applies after a byte apply here too: an array that can no
      // longer meet its contains bounds refuses the byte that settled it.
      if (!fed || state.dead != 0 ||
          (state.observed_arrays != 0 &&
           (!contains_bounds_viable(state) ||
            (item_on_top(state) &&
             (!forced_string_item_completes(state) || string_item_forced_contained(state) ||
              !partial_string_item_completes(state)))))) [[unlikely]] {
        rollback_to_checkpoint(state, checkpoint);
        if (!fed) return std::unexpected(fed.error());
        return false;
      }
      if (want_accepting) accepting_test(state);
      return true;
    }
  }
  return step_byte_general(state, checkpoint, byte, want_accepting);
}

LimitResult<std::uint64_t> step_bytes(SessionState& state, std::span<const std::uint8_t> bytes,
                                      bool want_accepting) {
  std::uint64_t done = 0;
  while (done < bytes.size()) {
    // A string run takes what the string short road of `step_byte_from` would take byte by
    // byte, under the same conditions, with the document limit cutting the run so that the byte
    // that reaches it takes the per-byte road and fails there. Without an observer the canonical
    // feed does nothing and nothing marks the state dead, so each byte of the run is taken.
    if (!state.frames.empty() && state.bytes_consumed < state.limits.document_bytes &&
        state.dead == 0 && state.value_complete == 0 && !byte_observers_present(state) &&
        state.frames.back().value.index() == frame_kind<Frame::String>()) {
      const std::uint64_t room = state.limits.document_bytes - state.bytes_consumed;
      const std::uint64_t rest = bytes.size() - done;
      const std::uint64_t n = take_string_run(state, state.frames.size() - 1,
                                              bytes.subspan(done, std::min(rest, room)));
      if (n != 0) {
        state.bytes_consumed += n;
        state.canonical_pending = 0;
        if (want_accepting) accepting_test(state);
        done += n;
        if (done == bytes.size()) break;
      }
      // A byte the frame refuses for sure ends the walk as `step_byte`'s refusal would: the
      // state as before it, the canonical mark cleared. Within the document limit only, where
      // the per-byte road would refuse rather than fail.
      if (state.bytes_consumed < state.limits.document_bytes &&
          string_byte_refused(state, state.frames.size() - 1, bytes[done])) {
        state.canonical_pending = 0;
        break;
      }
    }
    // The byte that ends a run, and every other, one at a time.
    const auto taken = step_byte(state, bytes[done], want_accepting);
    if (!taken) return std::unexpected(taken.error());
    if (!*taken) break;
    ++done;
  }
  return done;
}

void accepting_test(SessionState& state) {
  bool accepting = false;
  if (state.dead != 0) {
    accepting = false;
  } else if (state.value_complete != 0 || state.frames.empty()) {
    accepting = true;
  } else if (state.frames.size() == 1) {
    const Frame& frame = state.frames.front();
    if (const auto* regular = std::get_if<Frame::Regular>(&frame.value)) {
      accepting = regular_dfa_of(*state.plan, regular->node).is_accepting(regular->state);
    } else if (const auto* number = std::get_if<Frame::Number>(&frame.value)) {
      const NodePlan::Number& plan = number_plan_of(*state.plan, number->node);
      accepting =
          plan.lexeme.is_accepting(number->state) && number_satisfies_plan(number->lexer, plan);
    } else if (const auto* any = std::get_if<Frame::AnyJson>(&frame.value)) {
      accepting = any_scalar_complete(*any);
    } else if (const auto* combinator = std::get_if<Frame::Combinator>(&frame.value)) {
      accepting = combinator_accepts(combinator->record, state.slab);
    } else if (const auto* negation = std::get_if<Frame::Negation>(&frame.value)) {
      accepting = negation_accepts(*negation, state.slab);
    } else if (const auto* unevaluated = std::get_if<Frame::Unevaluated>(&frame.value)) {
      accepting = unevaluated_accepts(*unevaluated, state.slab);
    }
    // Strings, containers and the cursor-holding frames answer through their own handlers,
    // which come with them; until then such a document is not accepting.
  }
  state.accepting = accepting ? 1 : 0;
}

namespace {

// Counts of what a commit will release, checked against the free lists' spare capacity.
struct ReleaseTally {
  std::uint64_t dfa_cursors = 0;
  std::uint64_t nested_cursors = 0;
  std::uint64_t records = 0;
  bool broken = false;
};

bool cursor_live(const CursorSlab& slab, CursorRef cursor) noexcept {
  return cursor.slot < slab.entries.size() && cursor.slot < slab.generations.size() &&
         slab.generations[cursor.slot] == cursor.generation && slab.entries[cursor.slot].kind != 2;
}

// Checks `cursor` is live and, when `released`, counts it by kind.
void note_cursor(const CursorSlab& slab, CursorRef cursor, bool released, ReleaseTally& tally) {
  if (!cursor_live(slab, cursor)) {
    tally.broken = true;
    return;
  }
  if (!released) return;
  if (slab.entries[cursor.slot].kind == 0) {
    ++tally.dfa_cursors;
  } else {
    ++tally.nested_cursors;
  }
}

// Every cursor `frame` owns, in the shape the commit sees it: `leaving` for a frame saved in the
// journal (everything it owns is released), otherwise a frame that stays on the stack (only its
// held-but-dead cursors are released).
void note_frame(const SessionState& state, const Frame& frame, bool leaving, ReleaseTally& tally,
                std::vector<std::uint32_t>* records_seen) {
  const CursorSlab& slab = state.slab;
  const auto held_set = [&](const std::vector<CursorRef>& cursors,
                            const std::vector<std::uint64_t>& held,
                            const std::vector<std::uint64_t>& alive) {
    for (std::size_t i = 0; i < cursors.size(); ++i) {
      if (!bit_is_set(held, i)) continue;
      note_cursor(slab, cursors[i], leaving || !bit_is_set(alive, i), tally);
    }
  };
  std::visit(
      [&](const auto& f) {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, Frame::Negation>) {
          note_cursor(slab, f.value_cursor, leaving, tally);
          if (f.negated_dead != 2) {
            note_cursor(slab, f.negated_cursor, leaving || f.negated_dead == 1, tally);
          }
        } else if constexpr (std::is_same_v<T, Frame::Unevaluated>) {
          note_cursor(slab, f.inner_cursor, leaving, tally);
          note_cursor(slab, f.value_cursor, leaving, tally);
          if (f.candidate_state != 2) note_cursor(slab, f.candidate, leaving, tally);
        } else if constexpr (std::is_same_v<T, Frame::Combinator>) {
          held_set(f.record.branches, f.record.held, f.record.alive);
        } else if constexpr (std::is_same_v<T, Frame::Object>) {
          if (f.property_names_installed != 0) note_cursor(slab, f.property_names, leaving, tally);
          if (f.obligations != nullptr) {
            held_set(f.obligations->cursors, f.obligations->held, f.obligations->alive);
          }
        } else if constexpr (std::is_same_v<T, Frame::Obligation>) {
          for (const CursorRef cursor : f.cursors) note_cursor(slab, cursor, leaving, tally);
        } else if constexpr (std::is_same_v<T, Frame::Array>) {
          if (f.item.has_value() && f.item->contains_verdict == 3) {
            note_cursor(slab, f.item->contains_cursor, leaving, tally);
          }
        } else if constexpr (std::is_same_v<T, Frame::AnyJson>) {
          if (f.sub_kind != 5) return;
          if (f.record >= state.any_objects.size()) {
            tally.broken = true;
          } else if (leaving && records_seen != nullptr) {
            if (std::find(records_seen->begin(), records_seen->end(), f.record) !=
                records_seen->end()) {
              tally.broken = true;  // one record returned twice
            } else if (!try_reserve(*records_seen, records_seen->size() + 1)) {
              tally.broken = true;
            } else {
              records_seen->push_back(f.record);
              ++tally.records;
            }
          }
        }
      },
      frame.value);
}

// The journal's view: every cursor an entry names must be live; what its release owns counts.
void note_entry(const SessionState& state, const UndoEntry& entry, ReleaseTally& tally,
                std::vector<std::uint32_t>& records_seen) {
  const CursorSlab& slab = state.slab;
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_base_of_v<UndoEntry::CursorRestore, T>) {
          note_cursor(slab, e.cursor, false, tally);
        } else if constexpr (std::is_same_v<T, UndoEntry::UnevaluatedCandidateReplaced>) {
          if (e.state != 2) note_cursor(slab, e.candidate, true, tally);
        } else if constexpr (std::is_same_v<T, UndoEntry::ArrayItemCursor>) {
          if (e.verdict == 3) note_cursor(slab, e.cursor, true, tally);
        } else if constexpr (std::is_same_v<T, UndoEntry::UniqueItemsBuilderSnapshot>) {
          if (e.previous.has_value() && e.previous->contains_verdict == 3) {
            note_cursor(slab, e.previous->contains_cursor, true, tally);
          }
        } else if constexpr (std::is_same_v<T, UndoEntry::PropertyNamesCursor>) {
          if (e.installed != 0) note_cursor(slab, e.cursor, true, tally);
        } else if constexpr (std::is_same_v<T, UndoEntry::FramePopped>) {
          if (e.slot >= state.popped_frames.size()) {
            tally.broken = true;
          } else {
            note_frame(state, state.popped_frames[e.slot].frame, true, tally, &records_seen);
          }
        }
        // Every other entry names no cursor (ValueComplete included).
      },
      entry.value);
}

}  // namespace

LimitResult<void> check_end_of_token(SessionState& state) {
  const auto broken = [&state] {
    return limit_error(LimitKind::ActiveValidators, kNoCount, state.limits.active_validators);
  };
  for (const auto& nested : state.slab.nested) {
    if (nested == nullptr) continue;
    if (auto r = check_end_of_token(*nested); !r) return r;
  }
  const CursorSlab& slab = state.slab;
  if (std::find(slab.epochs.begin(), slab.epochs.end(), UINT32_MAX) != slab.epochs.end()) {
    return broken();
  }
  ReleaseTally tally;
  for (const Frame& frame : state.frames) note_frame(state, frame, false, tally, nullptr);
  std::vector<std::uint32_t> records_seen;
  for (const UndoEntry& entry : state.undo) note_entry(state, entry, tally, records_seen);
  if (tally.broken) return broken();
  const auto room = [](const auto& list, std::uint64_t more) {
    return list.capacity() - list.size() >= more;
  };
  if (!room(slab.free_entries, tally.dfa_cursors + tally.nested_cursors) ||
      !room(slab.free_nested, tally.nested_cursors) ||
      !room(state.free_any_objects, tally.records)) {
    return broken();
  }
  return {};
}

namespace {

// Counts the side cursors the commit steps, from zero, for as long as it runs; a commit inside
// another (none today) keeps counting on the outer one's count.
class CommitWorkCount {
 public:
  explicit CommitWorkCount(ValidatorBudget* tree) noexcept
      : tree_(tree != nullptr && !tree->commit_counting ? tree : nullptr) {
    if (tree_ == nullptr) return;
    tree_->commit_work = 0;
    tree_->commit_counting = true;
  }
  CommitWorkCount(const CommitWorkCount&) = delete;
  CommitWorkCount& operator=(const CommitWorkCount&) = delete;
  ~CommitWorkCount() {
    if (tree_ != nullptr) tree_->commit_counting = false;
  }

 private:
  ValidatorBudget* tree_;
};

}  // namespace

LimitResult<bool> commit_token_bytes(SessionState& state, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return false;
  const CommitWorkCount count(state.budget.get());
  const Checkpoint checkpoint = take_checkpoint(state);
  const auto taken = step_bytes(state, bytes, true);
  if (!taken || *taken != bytes.size()) {
    rollback_to_checkpoint(state, checkpoint);
    if (!taken) return std::unexpected(taken.error());
    return false;
  }
  if (auto r = check_end_of_token(state); !r) {
    rollback_to_checkpoint(state, checkpoint);
    return std::unexpected(r.error());
  }
  commit_checkpoint(state);
  return true;
}

}  // namespace velquarix
