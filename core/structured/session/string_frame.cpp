#include "core/structured/session/string_frame.hpp"

#include <algorithm>
#include <string_view>

#include "core/primitives/utf8.hpp"
#include "core/structured/plan/string_plan.hpp"
#include "core/structured/session/byte_dispatch.hpp"
#include "core/structured/session/canonical_values.hpp"
#include "core/structured/session/char_completion.hpp"
#include "core/structured/session/frame_stack.hpp"
#include "core/structured/session/internal_fault.hpp"
#include "core/structured/session/undo_log.hpp"

namespace velquarix {
namespace {

constexpr std::string_view kFaultStringFrame =
    "internal error: entered unreachable code: expected a string frame";
constexpr std::string_view kFaultStringEnumFrame =
    "internal error: entered unreachable code: expected a string-enum frame";
constexpr std::string_view kFaultStringNode =
    "internal error: entered unreachable code: Frame::String must only reference a "
    "NodePlan::String node";
constexpr std::string_view kFaultStringEnumNode =
    "internal error: entered unreachable code: Frame::StringEnum must only reference a "
    "NodePlan::StringEnum node";

std::uint32_t literal_count(const NodePlan::StringEnum& plan) noexcept {
  return plan.literal_offsets.empty()
             ? 0
             : static_cast<std::uint32_t>(plan.literal_offsets.size() - 1);
}

// The bytes of literal i; empty for an inconsistent offset pair.
std::span<const std::uint8_t> literal_bytes(const NodePlan::StringEnum& plan,
                                            std::uint32_t i) noexcept {
  if (i + 1 >= plan.literal_offsets.size()) return {};
  const std::uint32_t begin = plan.literal_offsets[i];
  const std::uint32_t end = plan.literal_offsets[i + 1];
  if (begin > end || end > plan.literal_bytes.size()) return {};
  return {plan.literal_bytes.data() + begin, end - begin};
}

// The character of `bytes` that starts at `at`: its code point, or nothing when the rest is not
// well-formed UTF-8 there.
std::optional<std::uint32_t> char_at(std::span<const std::uint8_t> bytes,
                                     std::uint64_t at) noexcept {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const std::size_t n = at < bytes.size() ? utf8_sequence_length(text, at) : 0;
  if (n == 0) return std::nullopt;
  static constexpr std::uint8_t kLeadMask[5] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  std::uint32_t cp = bytes[at] & kLeadMask[n];
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (bytes[at + k] & 0x3Fu);
  return cp;
}

std::unexpected<StructuredRuntimeError> string_bytes_error(const SessionState& state,
                                                           std::uint64_t observed) {
  return limit_error(LimitKind::StringBytes, observed, state.limits.string_bytes);
}

// The escaped form of one byte of a string's decoded UTF-8 inside its JSON text, as a string
// writer emits it: the two-character escapes, \u00XX for other control bytes, else the byte.
std::size_t json_escape(std::uint8_t b, std::uint8_t* out) noexcept {
  const auto two = [out](std::uint8_t c) {
    out[0] = '\\';
    out[1] = c;
    return std::size_t{2};
  };
  switch (b) {
    case '"':
      return two('"');
    case '\\':
      return two('\\');
    case 0x08:
      return two('b');
    case 0x0C:
      return two('f');
    case 0x0A:
      return two('n');
    case 0x0D:
      return two('r');
    case 0x09:
      return two('t');
    default:
      break;
  }
  if (b < 0x20) {
    static constexpr char kHex[] = "0123456789abcdef";
    out[0] = '\\';
    out[1] = 'u';
    out[2] = '0';
    out[3] = '0';
    out[4] = static_cast<std::uint8_t>(kHex[b >> 4]);
    out[5] = static_cast<std::uint8_t>(kHex[b & 15]);
    return 6;
  }
  out[0] = b;
  return 1;
}

// Whether `dfa` matches the JSON text of the string `literal`, walked without building the text.
bool matches_json_text(const ByteDfa& dfa, std::span<const std::uint8_t> literal) noexcept {
  std::optional<std::uint32_t> s = dfa.step(dfa.start(), '"');
  for (std::size_t i = 0; s && i < literal.size(); ++i) {
    std::uint8_t escaped[6];
    const std::size_t n = json_escape(literal[i], escaped);
    s = dfa.walk(*s, std::span<const std::uint8_t>(escaped, n));
  }
  if (s) s = dfa.step(*s, '"');
  return s && dfa.is_accepting(*s);
}

// Whether the partial character has any completion at all.
bool has_completion(const JsonStringDecoder& decoder) {
  return any_char_completion(
             decoder, [](std::uint32_t) { return true; },
             [](std::uint32_t, std::uint32_t) { return std::uint8_t{1}; }) != 0;
}

// Stores the frame's updated decoder, count and pattern states after journalling the old payload.
// Inlined into the byte handler, whose every taken byte but whitespace ends here.
[[gnu::always_inline]] inline LimitResult<bool> store_string_frame(
    SessionState& state, std::uint64_t index, const JsonStringDecoder& decoder,
    std::uint32_t count, std::uint32_t pattern_state, std::uint32_t pattern_partial) {
  if (auto r = reserve_undo(state, 1); !r) return std::unexpected(r.error());
  Frame::String& frame = *std::get_if<Frame::String>(&state.frames[index].value);
  push_undo_entry<UndoEntry::StringFrameSnapshot>(state, UndoEntry::FrameField{index}, frame);
  frame.decoder = decoder;
  frame.char_count = count;
  frame.pattern_state = pattern_state;
  frame.pattern_partial = pattern_partial;
  return true;
}

}  // namespace

namespace {

// The accessors of the per-byte path, inlined into it.
template <class T>
[[gnu::always_inline]] inline T& payload_at(SessionState& state, std::uint64_t index,
                                            std::string_view fault) {
  if (index >= state.frames.size()) internal_fault(kFaultFrameIndex);
  auto* frame = std::get_if<T>(&state.frames[index].value);
  if (frame == nullptr) internal_fault(fault);
  return *frame;
}

[[gnu::always_inline]] inline const NodePlan::String& string_node_plan(const StructuredPlan& plan,
                                                                       NodeId node) {
  const auto* string = plan.node(node).as<NodePlan::String>();
  if (string == nullptr) internal_fault(kFaultStringNode);
  return *string;
}

}  // namespace

bool detail::first_completion_live_from(const JsonStringDecoder& d,
                                        const NodePlan::String& plan, const ByteDfa* pattern,
                                        std::uint32_t partial) noexcept {
  // Bytes the pattern already refused leave every completion dead.
  if (pattern != nullptr && partial == ByteDfa::kDead) return false;
  if (d.escape_phase != 0 || d.pending_high != 0 || d.utf8_phase == 2 || d.utf8_remaining == 0 ||
      d.utf8_remaining > 3) {
    return false;
  }
  const auto run = detail::utf8_completion_run(d);
  if (!run || run->hi - run->lo + 1 > kMaxCompletionCandidates ||
      (run->lo >= 0xD800 && run->lo <= 0xDFFF)) {
    return false;
  }
  if (pattern == nullptr) return true;
  // The first continuation byte still due carries the run's lowest bits there.
  const std::uint32_t shift = 6u * (d.utf8_remaining - 1u);
  std::uint32_t s = partial;
  std::uint8_t b = static_cast<std::uint8_t>(0x80 | ((run->lo >> shift) & 0x3Fu));
  for (std::uint32_t k = 0; s != ByteDfa::kDead && k < d.utf8_remaining; ++k) {
    s = detail::pattern_step(plan, *pattern, s, b);
    b = 0x80;
  }
  return s != ByteDfa::kDead;
}

Frame::String& string_frame_at(SessionState& state, std::uint64_t index) {
  return payload_at<Frame::String>(state, index, kFaultStringFrame);
}

Frame::StringEnum& string_enum_frame_at(SessionState& state, std::uint64_t index) {
  return payload_at<Frame::StringEnum>(state, index, kFaultStringEnumFrame);
}

const NodePlan::String& string_plan_of(const StructuredPlan& plan, NodeId node) {
  return string_node_plan(plan, node);
}

const NodePlan::StringEnum& string_enum_plan_of(const StructuredPlan& plan, NodeId node) {
  const auto* strings = plan.node(node).as<NodePlan::StringEnum>();
  if (strings == nullptr) internal_fault(kFaultStringEnumNode);
  return *strings;
}

bool probe_char_dfa(const ByteDfa& dfa, std::uint32_t state, std::uint32_t cp) noexcept {
  std::uint8_t bytes[4];
  const std::size_t n = encode_utf8(cp, bytes);
  return dfa.walk(state, std::span<const std::uint8_t>(bytes, n)).has_value();
}

std::uint8_t any_char_completion_string(const JsonStringDecoder& decoder, const ByteDfa& dfa,
                                        std::uint32_t state) {
  const auto range_live = [&](std::uint32_t lo, std::uint32_t hi) {
    return dfa.any_code_point_live(state, lo, hi);
  };
  // The automaton's range test walks a run's byte ranges exactly as the probes would walk its
  // code points one by one (it answers 2 only when it cannot hold its frontier): after 0xE2 a
  // few hundred steps at most instead of 4,096 probes.
  return any_char_completion(
      decoder, [&](std::uint32_t cp) { return probe_char_dfa(dfa, state, cp); }, range_live,
      [&](std::uint32_t lo, std::uint32_t hi) {
        return detail::run_live_by_ranges(lo, hi, range_live);
      });
}

namespace {

// Whether a String frame's partial character can still satisfy the pattern: the walker, and where
// it leaves the candidates undecided for their number, the range test over them, so that a byte
// is taken untested only when the range test itself cannot decide.
bool string_completion_possible(const JsonStringDecoder& decoder, const ByteDfa& dfa,
                                std::uint32_t state) {
  const std::uint8_t answer = any_char_completion_string(decoder, dfa, state);
  if (answer != 2) return answer == 1;
  return completion_by_ranges(decoder, [&](std::uint32_t lo, std::uint32_t hi) {
           return dfa.any_code_point_live(state, lo, hi);
         }) != 0;
}

// Inside an escape with no high surrogate waiting: whether the smallest code point the escape
// can still stand for (U+0000 after a backslash, else the digits read so far followed by zeros)
// keeps the pattern alive. The walkers' first range test starts at that code point and answers
// live at its first end, so a yes here is their yes, without their range walk; a no leaves the
// answer to them.
bool escape_first_completion_live(const JsonStringDecoder& d, const NodePlan::String& plan,
                                  const ByteDfa& pattern, std::uint32_t state) noexcept {
  if (d.pending_high != 0 || d.escape_phase == 0 || d.hex_digits > 3) return false;
  const std::uint32_t lo =
      d.escape_phase == 2 ? std::uint32_t{d.hex_value} << (4u * (4u - d.hex_digits)) : 0u;
  if (lo >= 0xD800 && lo <= 0xDFFF) return false;
  std::uint8_t bytes[4];
  const std::size_t n = encode_utf8(lo, bytes);
  std::uint32_t s = state;
  for (std::size_t k = 0; k < n && s != ByteDfa::kDead; ++k) {
    s = detail::pattern_step(plan, pattern, s, bytes[k]);
  }
  return s != ByteDfa::kDead;
}

}  // namespace

bool detail::partial_char_taken(const JsonStringDecoder& decoder, const NodePlan::String& plan,
                                const ByteDfa* pattern, std::uint32_t pattern_state,
                                std::uint32_t partial) {
  if (first_completion_live_from(decoder, plan, pattern, partial)) return true;
  if (pattern != nullptr) {
    return escape_first_completion_live(decoder, plan, *pattern, pattern_state) ||
           string_completion_possible(decoder, *pattern, pattern_state);
  }
  // The decoder takes any hex digit; some prefixes complete no character (a lone low surrogate,
  // a low half that is no low surrogate), and the string could never close.
  return has_completion(decoder);
}

bool probe_char_enum(const EnumProbeContext& context, std::uint32_t cp) noexcept {
  std::uint8_t bytes[4];
  const std::size_t n = encode_utf8(cp, bytes);
  std::uint32_t lo = context.lo;
  std::uint32_t hi = context.hi;
  std::uint32_t position = context.position;
  for (std::size_t k = 0; k < n; ++k) {
    if (position == UINT32_MAX ||
        std::uint64_t{position} + 1 > context.state->limits.string_bytes) {
      return false;
    }
    const auto narrowed = narrow_enum_range(*context.plan, lo, hi, position, bytes[k]);
    if (!narrowed) return false;
    lo = narrowed->lo;
    hi = narrowed->hi;
    ++position;
  }
  return enum_candidates_admitted(*context.state, context.frame, *context.plan, lo, hi);
}

std::uint8_t enum_code_point_range_live(const EnumProbeContext& context, std::uint32_t low,
                                        std::uint32_t high) noexcept {
  const NodePlan::StringEnum& plan = *context.plan;
  const std::uint32_t end = std::min(context.hi, literal_count(plan));
  std::uint32_t hi = end;
  std::uint32_t lo = context.lo;
  // Within the range the literals share their first `position` bytes, so the characters that
  // start there ascend (UTF-8 keeps code point order), after the one literal that may end there.
  if (lo < hi && literal_bytes(plan, lo).size() <= context.position) ++lo;
  std::uint8_t low_bytes[4];
  const std::size_t low_length = encode_utf8(low, low_bytes);
  const std::span<const std::uint8_t> low_text(low_bytes, low_length);
  // The first literal whose rest is not below `low`.
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    const auto bytes = literal_bytes(plan, mid);
    const auto rest = bytes.size() > context.position ? bytes.subspan(context.position)
                                                      : std::span<const std::uint8_t>{};
    if (std::lexicographical_compare(rest.begin(), rest.end(), low_text.begin(), low_text.end())) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  for (std::uint32_t i = lo; i < end; ++i) {
    const auto cp = char_at(literal_bytes(plan, i), context.position);
    if (!cp) return 2;
    if (*cp > high) return 0;
    if (*cp >= low && enum_candidates_admitted(*context.state, context.frame, plan, i, i + 1)) {
      return 1;
    }
  }
  return 0;
}

std::uint8_t any_char_completion_enum(const JsonStringDecoder& decoder,
                                      const EnumProbeContext& context) {
  // The range test reads the candidates' next characters off the literals, so a run of up to
  // 4,096 code points (an escape's "\u" with a digit or two) costs a search and a look at the
  // literals that start in it, not a probe per code point.
  const auto range_live = [&](std::uint32_t lo, std::uint32_t hi) {
    return enum_code_point_range_live(context, lo, hi);
  };
  return any_char_completion(
      decoder, [&](std::uint32_t cp) { return probe_char_enum(context, cp); }, range_live,
      [&](std::uint32_t lo, std::uint32_t hi) {
        return detail::run_live_by_ranges(lo, hi, range_live);
      });
}

namespace {

// The same for a StringEnum frame, with the enumeration's range test.
bool enum_completion_possible(const JsonStringDecoder& decoder, const EnumProbeContext& context) {
  const std::uint8_t answer = any_char_completion_enum(decoder, context);
  if (answer != 2) return answer == 1;
  return completion_by_ranges(decoder, [&](std::uint32_t lo, std::uint32_t hi) {
           return enum_code_point_range_live(context, lo, hi);
         }) != 0;
}

}  // namespace

bool literal_refused_at_max_contains(const StructuredPlan& plan, NodeId array_node,
                                     std::uint32_t contains_count,
                                     std::span<const std::uint8_t> literal) noexcept {
  const auto* array = plan.node(array_node).as<NodePlan::Array>();
  if (array == nullptr || !array->contains || !array->contains->max_contains ||
      contains_count != *array->contains->max_contains) {
    return false;
  }
  switch (array->contains->policy) {
    case ContainsPolicy::False:
      return false;
    case ContainsPolicy::True:
      return true;
    case ContainsPolicy::Schema:
      break;
  }
  NodeId node = array->contains->node;
  // A reference chain longer than the plan has a cycle: such a node matches nothing.
  for (std::uint64_t steps = 0; steps <= plan.nodes.size(); ++steps) {
    const NodePlan& entry = plan.node(node);
    if (const auto* reference = entry.as<NodePlan::Reference>()) {
      node = reference->target;
      continue;
    }
    if (const auto* strings = entry.as<NodePlan::StringEnum>()) {
      const std::uint32_t count = literal_count(*strings);
      std::optional<EnumRange> range = EnumRange{0, count};
      for (std::size_t p = 0; range && p < literal.size(); ++p) {
        range = narrow_enum_range(*strings, range->lo, range->hi, p, literal[p]);
      }
      return range && enum_literal_complete(*strings, range->lo, range->hi, literal.size());
    }
    if (const auto* regular = entry.as<NodePlan::Regular>()) {
      return matches_json_text(regular->automaton, literal);
    }
    return false;
  }
  return false;
}

bool enum_candidates_admitted(const SessionState& state, std::uint64_t frame,
                              const NodePlan::StringEnum& plan, std::uint32_t lo,
                              std::uint32_t hi) noexcept {
  if (frame == 0 || frame > state.frames.size()) return true;
  const auto* array = std::get_if<Frame::Array>(&state.frames[frame - 1].value);
  if (array == nullptr) return true;
  // Under an array: some literal must be one more element the array may hold, neither an item
  // of its uniqueItems set already nor a contained item past maxContains.
  for (std::uint32_t i = lo; i < std::min(hi, literal_count(plan)); ++i) {
    const auto literal = literal_bytes(plan, i);
    if (canonical_set_has_string(*array, literal)) continue;
    if (!literal_refused_at_max_contains(*state.plan, array->node, array->contains_count,
                                         literal)) {
      return true;
    }
  }
  return false;
}

bool enum_literals_all_held(const NodePlan::StringEnum& plan, const Frame::Array& array) noexcept {
  // Literal order: the first literal missing from the set ends the walk.
  for (std::uint32_t i = 0; i < literal_count(plan); ++i) {
    if (!canonical_set_has_string(array, literal_bytes(plan, i))) return false;
  }
  return true;
}

bool enum_candidates_all_held(const StructuredPlan& plan, const Frame::StringEnum& frame,
                              const Frame::Array& array) noexcept {
  const NodePlan::StringEnum& strings = string_enum_plan_of(plan, frame.node);
  const std::uint32_t high = std::min(frame.high, literal_count(strings));
  if (frame.low >= high) return false;
  for (std::uint32_t i = frame.low; i < high; ++i) {
    if (!canonical_set_has_string(array, literal_bytes(strings, i))) return false;
  }
  return true;
}

LimitResult<bool> close_string_frame(SessionState& state, std::uint64_t frame) {
  if (auto r = canonical_feed_byte(state, frame, '"'); !r) return std::unexpected(r.error());
  auto admitted = parent_array_element_hook(state, frame);
  if (!admitted) return std::unexpected(admitted.error());
  if (!*admitted) return false;
  if (auto r = pop_frame(state); !r) return std::unexpected(r.error());
  if (state.frames.empty()) {
    if (auto r = reserve_undo(state, 1); !r) return std::unexpected(r.error());
    push_undo_entry<UndoEntry::ValueComplete>(state, state.value_complete);
    state.value_complete = 1;
  }
  return true;
}

LimitResult<bool> replace_string_enum_frame(SessionState& state, std::uint64_t frame,
                                            const Frame::StringEnum& previous,
                                            const Frame::StringEnum& next) {
  if (auto r = reserve_undo(state, 1); !r) return std::unexpected(r.error());
  push_undo_entry<UndoEntry::StringEnumFrameSnapshot>(state, UndoEntry::FrameField{frame},
                                                      previous);
  string_enum_frame_at(state, frame) = next;
  return true;
}

bool string_plan_inhabited(const NodePlan::String& plan) noexcept {
  if (plan.max_length && plan.min_length > *plan.max_length) return false;
  if (!plan.pattern.has_value()) return true;
  const ByteDfa& dfa = *plan.pattern;
  const std::uint32_t start = dfa.start();
  if (start == ByteDfa::kDead || start >= dfa.state_count()) return false;
  if (dfa.is_accepting(start)) return true;
  for (const ByteDfaEdge& edge : dfa.row(start)) {
    if (edge.target != ByteDfa::kDead) return true;
  }
  return false;
}

namespace {

// Every other byte of a String frame: whitespace before the quote, the quote itself, escapes,
// UTF-8 sequences, the closing quote.
[[gnu::noinline]] LimitResult<bool> string_frame_other_byte(SessionState& state,
                                                            std::uint64_t index,
                                                            Frame::String& frame,
                                                            const NodePlan::String& plan,
                                                            std::uint8_t byte) {
  if (frame.opened == 0) {
    // A plan no string satisfies is never entered, not even by the whitespace before it, which
    // would otherwise be all it ever offered.
    if (!string_plan_inhabited(plan)) return false;
    if (is_json_whitespace(byte)) return true;
    if (byte != '"') return false;
    if (auto r = reserve_undo(state, 1); !r) return std::unexpected(r.error());
    push_undo_entry<UndoEntry::StringFrameSnapshot>(state, UndoEntry::FrameField{index}, frame);
    frame.opened = 1;
    return true;
  }
  const ByteDfa* pattern =
      plan.pattern.has_value() && frame.pattern_present != 0 ? &*plan.pattern : nullptr;
  if (byte == '"' && frame.decoder.is_at_boundary()) {
    if (frame.char_count < plan.min_length) return false;
    if (plan.max_length && frame.char_count > *plan.max_length) return false;
    if (plan.pattern.has_value() &&
        (pattern == nullptr || !pattern->is_accepting(frame.pattern_state))) {
      return false;
    }
    return close_string_frame(state, index);
  }
  JsonStringDecoder decoder = frame.decoder;
  const std::uint32_t c = decode_string_byte(decoder, byte);
  if (c == JsonStringDecoder::invalid) return false;
  const bool at_max = plan.max_length && frame.char_count >= *plan.max_length;
  std::uint32_t count = frame.char_count;
  std::uint32_t pattern_state = frame.pattern_state;
  if (c == JsonStringDecoder::needs_more) {
    // No further character fits, or none that completes this one keeps the pattern alive.
    if (at_max) return false;
    // A raw UTF-8 byte steps the partial pattern state (try_string_fast_byte's invariant); an
    // escape's bytes leave it.
    std::uint32_t partial = frame.pattern_partial;
    if (decoder.utf8_phase != 2) {
      const std::uint32_t from =
          frame.decoder.utf8_phase != 2 ? frame.pattern_partial : frame.pattern_state;
      partial = pattern != nullptr && from != ByteDfa::kDead
                    ? detail::pattern_step(plan, *pattern, from, byte)
                    : ByteDfa::kDead;
    }
    if (!detail::partial_char_taken(decoder, plan, pattern, pattern_state, partial)) return false;
    return store_string_frame(state, index, decoder, count, pattern_state, partial);
  }
  if (count == UINT32_MAX) return string_bytes_error(state, kNoCount);
  if (at_max) return false;
  ++count;
  if (pattern != nullptr) {
    std::uint8_t bytes[4];
    const std::size_t n = encode_utf8(c, bytes);
    const auto next = pattern->walk(pattern_state, std::span<const std::uint8_t>(bytes, n));
    if (!next) return false;
    pattern_state = *next;
    // The last character the maximum allows must leave the pattern satisfied.
    if (plan.max_length && count == *plan.max_length && !pattern->is_accepting(pattern_state)) {
      return false;
    }
  }
  return store_string_frame(state, index, decoder, count, pattern_state, frame.pattern_partial);
}

// The handler of a String frame's byte, inlined into both of its callers.
[[gnu::always_inline]] inline LimitResult<bool> string_frame_step(SessionState& state,
                                                                  std::uint64_t index,
                                                                  std::uint8_t byte) {
  // Refusals and errors of a plain byte come from the general road, which gives the same
  // answer for it.
  if (try_string_fast_byte(state, index, byte)) return true;
  Frame::String& frame = payload_at<Frame::String>(state, index, kFaultStringFrame);
  const NodePlan::String& plan = string_node_plan(*state.plan, frame.node);
  return string_frame_other_byte(state, index, frame, plan, byte);
}

}  // namespace

bool string_byte_refused(const SessionState& state, std::uint64_t index,
                         std::uint8_t byte) noexcept {
  if (index >= state.frames.size()) return false;
  const auto* frame = std::get_if<Frame::String>(&state.frames[index].value);
  if (frame == nullptr || frame->opened == 0) return false;
  const JsonStringDecoder& d = frame->decoder;
  if (d.escape_phase != 0 || d.pending_high != 0) return false;
  // The closing quote is the per-byte road's; any other byte the decoder cannot take is refused
  // there before anything changes.
  if (byte == '"' && d.utf8_phase == 2) return false;
  JsonStringDecoder e = d;
  if (decode_string_byte(e, byte) == JsonStringDecoder::invalid) return true;
  if (d.utf8_phase != 2 || !detail::kPlainAscii[byte] || frame->char_count == UINT32_MAX) {
    return false;
  }
  const auto* plan = state.plan->node(frame->node).as<NodePlan::String>();
  if (plan == nullptr || !plan->pattern.has_value() || frame->pattern_present == 0) return false;
  return detail::pattern_step(*plan, *plan->pattern, frame->pattern_state, byte) ==
         ByteDfa::kDead;
}

LimitResult<bool> string_frame_byte(SessionState& state, std::uint64_t index, std::uint8_t byte) {
  return string_frame_step(state, index, byte);
}

LimitResult<bool> string_value_byte(SessionState& state, std::uint64_t top, std::uint8_t byte) {
  // A string handler consumes or refuses; a closing quote pops the frame and has fed the
  // canonical builder itself.
  const auto taken = state.frames[top].value.index() == frame_kind<Frame::String>()
                         ? string_frame_step(state, top, byte)
                         : string_enum_frame_byte(state, top, byte);
  if (!taken || !*taken) return taken;
  if (state.frames.size() == top + 1) {
    if (auto r = canonical_feed_byte(state, top, byte); !r) return std::unexpected(r.error());
  }
  return true;
}

LimitResult<bool> string_enum_frame_byte(SessionState& state, std::uint64_t index,
                                         std::uint8_t byte) {
  const Frame::StringEnum frame =
      payload_at<Frame::StringEnum>(state, index, kFaultStringEnumFrame);
  const NodePlan::StringEnum& plan = string_enum_plan_of(*state.plan, frame.node);
  if (frame.opened == 0) {
    if (is_json_whitespace(byte)) return true;
    if (byte != '"') return false;
    if (!enum_candidates_admitted(state, index, plan, frame.low, frame.high)) return false;
    Frame::StringEnum next = frame;
    next.opened = 1;
    return replace_string_enum_frame(state, index, frame, next);
  }
  if (byte == '"' && frame.decoder.is_at_boundary()) {
    if (frame.low >= frame.high ||
        !enum_literal_complete(plan, frame.low, frame.high, frame.position) ||
        !enum_candidates_admitted(state, index, plan, frame.low, frame.high)) {
      return false;
    }
    return close_string_frame(state, index);
  }
  Frame::StringEnum next = frame;
  const std::uint32_t c = decode_string_byte(next.decoder, byte);
  if (c == JsonStringDecoder::invalid) return false;
  if (c == JsonStringDecoder::needs_more) {
    const EnumProbeContext context{&state, index, &plan, frame.low, frame.high, frame.position};
    if (!enum_completion_possible(next.decoder, context)) return false;
    return replace_string_enum_frame(state, index, frame, next);
  }
  std::uint8_t bytes[4];
  const std::size_t n = encode_utf8(c, bytes);
  for (std::size_t k = 0; k < n; ++k) {
    const auto narrowed = narrow_enum_range(plan, next.low, next.high, next.position, bytes[k]);
    if (!narrowed) return false;
    if (next.position == UINT32_MAX) return string_bytes_error(state, kNoCount);
    const std::uint64_t length = std::uint64_t{next.position} + 1;
    if (length > state.limits.string_bytes) return string_bytes_error(state, length);
    next.low = narrowed->lo;
    next.high = narrowed->hi;
    next.position = static_cast<std::uint32_t>(length);
  }
  if (!enum_candidates_admitted(state, index, plan, next.low, next.high)) return false;
  return replace_string_enum_frame(state, index, frame, next);
}

}  // namespace velquarix
