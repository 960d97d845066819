#include "core/structured/session/object_frame.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/primitives/bit_count.hpp"
#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/primitives/utf8.hpp"
#include "core/structured/plan/annotation_plan.hpp"
#include "core/structured/plan/object_plan.hpp"
#include "core/structured/session/any_frame.hpp"
#include "core/structured/session/char_completion.hpp"
#include "core/structured/session/cursor_slab.hpp"
#include "core/structured/session/dependent_obligations.hpp"
#include "core/structured/session/evaluated_set.hpp"
#include "core/structured/session/frame_stack.hpp"
#include "core/structured/session/internal_fault.hpp"
#include "core/structured/session/key_scratch.hpp"
#include "core/structured/session/key_set.hpp"
#include "core/structured/session/nested_state.hpp"
#include "core/structured/session/obligation_frame.hpp"
#include "core/structured/session/undo_log.hpp"

namespace velquarix {
namespace {

constexpr std::string_view kFaultObjectPlan =
    "internal error: entered unreachable code: object_plan_of called on a non-object node";

std::unexpected<StructuredRuntimeError> no_validator(const SessionState& state) {
  return limit_error(LimitKind::ActiveValidators, kNoCount, state.limits.active_validators);
}

LimitResult<FrameStep> consumed_after(LimitResult<void> r) {
  if (!r) return std::unexpected(r.error());
  return FrameStep::Consumed;
}

std::string_view as_text(std::span<const std::uint8_t> bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The key text so far followed by one more character's encoding, without copying either.
struct KeyPrefix {
  std::string_view head;
  std::string_view tail;
  [[nodiscard]] std::size_t size() const noexcept { return head.size() + tail.size(); }
  [[nodiscard]] char at(std::size_t i) const noexcept {
    return i < head.size() ? head[i] : tail[i - head.size()];
  }
};

// Orders `key` cut to the prefix's length against the prefix.
int compare_to_prefix(std::string_view key, const KeyPrefix& p) noexcept {
  const std::size_t n = std::min(key.size(), p.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto a = static_cast<unsigned char>(key[i]);
    const auto b = static_cast<unsigned char>(p.at(i));
    if (a != b) return a < b ? -1 : 1;
  }
  return key.size() < p.size() ? -1 : 0;
}

// The names-table slots whose keys begin with `p`: two binary searches.
PlanNameRange names_with_prefix(const PlanNameTable& names, const KeyPrefix& p) noexcept {
  std::uint32_t lo = 0;
  std::uint32_t hi = static_cast<std::uint32_t>(names.size());
  std::uint32_t a = lo;
  std::uint32_t b = hi;
  while (a < b) {
    const std::uint32_t mid = a + (b - a) / 2;
    if (compare_to_prefix(names.key(mid), p) < 0)
      a = mid + 1;
    else
      b = mid;
  }
  lo = a;
  b = hi;
  while (a < b) {
    const std::uint32_t mid = a + (b - a) / 2;
    if (compare_to_prefix(names.key(mid), p) <= 0)
      a = mid + 1;
    else
      b = mid;
  }
  return PlanNameRange{lo, a};
}

// Narrows `range`, whose names all begin with the same `position` bytes, to those that continue
// with `bytes`: per byte a binary search for the first and a doubling search for the end, never a
// scan.
PlanNameRange narrow_names(const PlanNameTable& names, PlanNameRange range, std::size_t position,
                           std::string_view bytes) noexcept {
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    // A name that ends at `position` sorts first; then the names by their byte there.
    const auto byte_at = [&](std::uint32_t slot) -> int {
      const std::string_view key = names.key(slot);
      return key.size() > position ? static_cast<unsigned char>(key[position]) : -1;
    };
    std::uint32_t a = range.lo;
    std::uint32_t z = range.hi;
    while (a < z) {
      const std::uint32_t mid = a + (z - a) / 2;
      if (byte_at(mid) < b)
        a = mid + 1;
      else
        z = mid;
    }
    const std::uint32_t lo = a;
    // The end of the names that continue with `b`, which are few as a rule: steps doubling from
    // `lo` find a name past them, then halving finds the end, in at most twice the probes of
    // a binary search over the rest of the range.
    std::uint32_t end = lo;
    if (lo < range.hi && byte_at(lo) == b) {
      std::uint32_t good = lo;  // continues with `b`
      std::uint32_t bad = range.hi;  // this name and those after it sort past `b`
      for (std::uint64_t step = 1; good + step < bad; step *= 2) {
        const auto probe = static_cast<std::uint32_t>(good + step);
        if (byte_at(probe) > b) {
          bad = probe;
          break;
        }
        good = probe;
      }
      a = good + 1;
      z = bad;
      while (a < z) {
        const std::uint32_t mid = a + (z - a) / 2;
        if (byte_at(mid) <= b)
          a = mid + 1;
        else
          z = mid;
      }
      end = a;
    }
    range = PlanNameRange{lo, end};
    ++position;
    if (range.lo == range.hi) break;
  }
  return range;
}

bool forbidden_by_pattern(const ObjectPlan& plan, std::string_view name) noexcept {
  for (const PatternEntry& pattern : plan.pattern_properties) {
    if (!pattern.satisfiable && pattern.key_automaton.matches(name)) return true;
  }
  return false;
}

// Required names the object has not taken yet.
std::uint64_t missing_required(const Frame::Object& frame) noexcept {
  std::uint64_t n = 0;
  for (const std::uint64_t w : frame.required) n += bit_count(w);
  return n;
}

// Whether the member being begun must be one of the missing required names: one more member of
// any other name would leave too little room under maxProperties for them.
bool member_must_be_required(const ObjectPlan& plan, const Frame::Object& frame) noexcept {
  if (!plan.max_properties.has_value()) return false;
  const std::uint64_t missing = missing_required(frame);
  return missing != 0 && std::uint64_t{frame.property_count} + missing >= *plan.max_properties;
}

// A known name that the object may still take: its schema admits a value, it is not present,
// no pattern with an unsatisfiable schema matches it, and it is required when the next member
// must be.
bool name_open(const ObjectPlan& plan, const Frame::Object& frame, const PlanNameTable& names,
               std::uint32_t slot) noexcept {
  const std::uint32_t p = names.value(slot);
  if (p >= plan.properties.size() || !plan.properties[p].satisfiable) return false;
  if (bit_is_set(frame.seen, p)) return false;
  if (member_must_be_required(plan, frame) && !bit_is_set(frame.required, p)) return false;
  return !forbidden_by_pattern(plan, names.key(slot));
}

// For an object open to other names: 0 when no key beginning with `p` can be taken (every such key
// matches a pattern whose value is unsatisfiable, or the key must be a missing required name that
// none of them begins), 1 when one can, 2 when the object puts no bound on its keys.
std::uint8_t open_key_verdict(const ObjectPlan& plan, const Frame::Object& frame,
                              std::string_view p) noexcept {
  const bool required_only = member_must_be_required(plan, frame);
  if (!required_only && plan.open_key_automaton == nullptr) return 2;
  if (required_only) {
    bool some = false;
    for (std::uint32_t slot = 0; slot < plan.names.size() && !some; ++slot) {
      const std::uint32_t prop = plan.names.value(slot);
      const std::string_view name = plan.names.key(slot);
      some = bit_is_set(frame.required, prop) && name.substr(0, p.size()) == p &&
             !forbidden_by_pattern(plan, name);
    }
    return some ? 1 : 0;
  }
  const ByteDfa& dfa = *plan.open_key_automaton;
  return dfa.walk(dfa.start(), p).has_value() ? 1 : 0;
}

// The code point that starts `text` (valid UTF-8: the names are), and its length.
std::uint32_t first_code_point(std::string_view text) noexcept {
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return b0;
  const std::size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  std::uint32_t cp = b0 & (0x7F >> n);
  for (std::size_t i = 1; i < n && i < text.size(); ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  }
  return cp;
}

std::uint8_t utf8_length(std::uint32_t cp) noexcept {
  return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

// `open_key_verdict` for the keys that extend `p` with one code point in [lo, hi].
std::uint8_t open_key_range_viable(const ObjectPlan& plan, const Frame::Object& frame,
                                   std::string_view p, std::uint32_t lo,
                                   std::uint32_t hi) noexcept {
  const std::uint8_t verdict = open_key_verdict(plan, frame, p);
  if (verdict != 1) return verdict;
  if (hi < lo || hi > 0x10FFFF) return 0;
  if (member_must_be_required(plan, frame)) {
    for (std::uint32_t slot = 0; slot < plan.names.size(); ++slot) {
      const std::string_view name = plan.names.key(slot);
      if (!bit_is_set(frame.required, plan.names.value(slot)) || name.size() <= p.size() ||
          name.substr(0, p.size()) != p || forbidden_by_pattern(plan, name)) {
        continue;
      }
      const std::uint32_t next = first_code_point(name.substr(p.size()));
      if (next >= lo && next <= hi) return 1;
    }
    return 0;
  }
  const ByteDfa& dfa = *plan.open_key_automaton;
  const auto s = dfa.walk(dfa.start(), p);
  if (!s) return 0;
  if (utf8_length(lo) != utf8_length(hi)) return 2;
  return dfa.any_code_point_live(*s, lo, hi);
}

bool present_name(const EvaluatedSet& names, std::uint32_t d) noexcept {
  return evaluated_contains(names, d);
}

const ObjectPlan& plan_of_frame(const SessionState& state, const Frame::Object& frame) {
  const ObjectPlan* plan = object_plan_of(*state.plan, frame.node);
  if (plan == nullptr) internal_fault(kFaultObjectPlan);
  return *plan;
}

bool annotation_tracked(const SessionState& state, NodeId node) noexcept {
  return annotation_node_marked(state.plan->annotation_nodes, node);
}

}  // namespace

const ObjectPlan& object_plan_at(SessionState& state, std::uint64_t frame) {
  return plan_of_frame(state, object_frame_at(state, frame));
}

std::uint64_t object_frame_heap_bytes(const Frame::Object& frame) noexcept {
  std::uint64_t words = saturating_add<std::uint64_t>(frame.required.size(), frame.seen.size());
  if (frame.present_names.kind == EvaluatedSet::Kind::Heap) {
    words = saturating_add<std::uint64_t>(words, frame.present_names.words.size());
  }
  if (frame.evaluated.kind == EvaluatedSet::Kind::Heap) {
    words = saturating_add<std::uint64_t>(words, frame.evaluated.words.size());
  }
  std::uint64_t bytes = saturating_mul<std::uint64_t>(8, words);
  // The key by its length and the key set by its keys, not their buffers' capacities: a token
  // that reads several keys of one object grows a fresh buffer for each, where single bytes
  // reuse the spare one.
  bytes = saturating_add<std::uint64_t>(bytes, frame.key_length);
  bytes = saturating_add(bytes, key_set_live_bytes(frame.keys));
  bytes = saturating_add(bytes, saturating_mul<std::uint64_t>(4, frame.candidates.heap.capacity()));
  if (frame.obligations != nullptr) bytes = saturating_add(bytes, frame.obligations->charged);
  return bytes;
}

LimitResult<void> set_object_phase(SessionState& state, std::uint64_t frame,
                                   ObjectFramePhase phase) {
  Frame::Object& object = object_frame_at(state, frame);
  if (auto r = reserve_undo(state, 1); !r) return r;
  push_undo_entry<UndoEntry::ObjectPhase>(state, UndoEntry::FrameField{frame}, object.phase);
  object.phase = static_cast<std::uint8_t>(phase);
  return {};
}

LimitResult<bool> begin_object_key(SessionState& state, std::uint64_t frame) {
  // Under propertyNames every key is a string the names schema must accept: its cursor takes the
  // opening quote now and every byte of the key after it.
  std::optional<CursorRef> names_cursor;
  if (const auto names = object_plan_at(state, frame).property_names) {
    auto installed = install_candidate_here(state, *names);
    if (!installed) return std::unexpected(installed.error());
    auto outcome = step_cursor(state, *installed, '"');
    if (!outcome || *outcome == kCursorDead) {
      release_owned_cursor(state, *installed);
      if (!outcome) return std::unexpected(outcome.error());
      return false;  // no key can start
    }
    names_cursor = *installed;
  }
  if (auto r = reserve_undo(state, names_cursor ? 3 : 2); !r) {
    if (names_cursor) release_owned_cursor(state, *names_cursor);
    return std::unexpected(r.error());
  }
  Frame::Object& object = object_frame_at(state, frame);
  // The previous key moves into the journal, and out of the count: it is dead, kept only for the
  // token's rollback. The spare buffer (emptied, never counted) becomes the key, so a key that
  // fits the spare allocates nothing.
  credit_session_bytes(state, object.key_length);
  auto& entry = push_undo_entry<UndoEntry::ObjectKeyReset>(state, UndoEntry::FrameField{frame});
  entry.key = std::move(object.key);
  entry.key_name = object.key_name;
  entry.key_decoder = object.key_decoder;
  entry.key_length = object.key_length;
  entry.generation = object.key_generation;
  object.key = std::move(object.spare_key);
  object.key.clear();
  object.spare_key = {};
  const auto count = static_cast<std::uint32_t>(object_plan_at(state, frame).names.size());
  object.key_name = KeyNameState{0, count, 0, 1};
  object.key_length = 0;
  object.key_decoder = JsonStringDecoder{};
  ++object.key_generation;
  if (names_cursor) {
    object.property_names_installed = 1;
    object.property_names = *names_cursor;
    push_undo_entry<UndoEntry::PropertyNamesCursorInstalled>(state, UndoEntry::FrameField{frame});
  }
  if (auto r = set_object_phase(state, frame, ObjectFramePhase::InKey); !r) {
    return std::unexpected(r.error());
  }
  return true;
}

LimitResult<void> push_candidate_node(CandidateList& list, NodeId node,
                                      std::uint64_t active_validators,
                                      std::uint64_t session_bytes) {
  if (list.state != CandidateList::State::List) {
    list = CandidateList{};
    list.state = CandidateList::State::List;
  }
  const std::uint32_t* inline_begin = list.inline_nodes;
  const std::uint32_t* inline_end = inline_begin + list.inline_count;
  if (std::find(inline_begin, inline_end, node) != inline_end ||
      std::find(list.heap.begin(), list.heap.end(), node) != list.heap.end()) {
    return {};
  }
  if (list.inline_count < 4) {
    list.inline_nodes[list.inline_count++] = node;
    return {};
  }
  if (active_validators <= list.heap.size() + 4) {
    return limit_error(LimitKind::ActiveValidators, list.heap.size() + 5, active_validators);
  }
  if (list.heap.size() == list.heap.capacity() &&
      !try_reserve(list.heap, std::max<std::size_t>(4, 2 * list.heap.size()))) {
    return limit_error(LimitKind::SessionBytes, kNoCount, session_bytes);
  }
  list.heap.push_back(node);
  return {};
}

// ---- Key probes --------------------------------------------------------------------------

namespace {

// The frame's stored keys that begin with `p`, in byte order.
std::span<const std::uint32_t> stored_keys_under(const SessionState& state,
                                                 const Frame::Object& frame, const KeyPrefix& p) {
  const auto bytes = [](std::string_view text) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                         text.size());
  };
  return keys_with_prefix(state.key_arena, frame.keys, bytes(p.head), bytes(p.tail));
}

// `head_state`, when given, is the closed key automaton's state after `p.head` (none: dead),
// walked once by a caller that probes many tails after one head.
std::uint8_t probe_prefix(SessionState& state, const Frame::Object& frame, const ObjectPlan& plan,
                          const KeyPrefix& p, PlanNameRange range,
                          const std::optional<std::uint32_t>* head_state = nullptr) {
  const PlanNameTable& names = plan.names;
  for (std::uint32_t slot = range.lo; slot < range.hi; ++slot) {
    if (name_open(plan, frame, names, slot)) return 1;
  }
  if (!plan.closed_key_automaton.has_value() || member_must_be_required(plan, frame)) return 0;
  const ByteDfa& dfa = *plan.closed_key_automaton;
  auto s = head_state != nullptr ? *head_state : dfa.walk(dfa.start(), p.head);
  if (s) s = dfa.walk(*s, p.tail);
  if (!s) return 0;
  // Endlessly many keys ahead: the used names and stored keys, finitely many, cannot use them
  // all up (their count below never reaches the saturated one), so nothing need be counted.
  const std::uint64_t accepted = dfa.completion_count(*s);
  if (accepted == UINT64_MAX) return 1;
  // The names the automaton accepts that are used up: present or forbidden known names, and the
  // other names already in the object.
  std::uint64_t used = 0;
  for (std::uint32_t slot = range.lo; slot < range.hi; ++slot) {
    const std::uint32_t prop = names.value(slot);
    const bool gone = prop >= plan.properties.size() || !plan.properties[prop].satisfiable ||
                      bit_is_set(frame.seen, prop);
    if (gone && dfa.matches(names.key(slot))) ++used;
  }
  // The stored keys under the prefix are one run of the set's byte-ordered keys; they are matched
  // only while the count can still reach the state's accepted strings.
  const auto run = stored_keys_under(state, frame, p);
  if (saturating_add<std::uint64_t>(used, run.size()) < accepted) return 1;
  for (const std::uint32_t span : run) {
    if (used >= accepted) break;
    if (dfa.matches(as_text(key_span_bytes(state.key_arena, span)))) ++used;
  }
  return used < accepted ? 1 : 0;
}

// The names that begin with `p`: from the frame's walker state when `p.head` is the frame's own
// key (then only `p.tail` is searched), else by two binary searches over the table.
PlanNameRange names_from(const SessionState& state, std::uint64_t frame,
                         const Frame::Object& object, const ObjectPlan& plan, const KeyPrefix& p) {
  const KeyNameState& walked = object.key_name;
  if (p.head.empty()) {
    return narrow_names(plan.names, PlanNameRange{0, static_cast<std::uint32_t>(plan.names.size())},
                        0, p.tail);
  }
  if (walked.status == 1 && walked.position == p.head.size() &&
      (object.phase == 2 || object.phase == 3)) {
    const std::span<const std::uint8_t> key = current_key_bytes(state, frame);
    if (key.data() == reinterpret_cast<const std::uint8_t*>(p.head.data()) &&
        key.size() == p.head.size()) {
      return narrow_names(plan.names, PlanNameRange{walked.low, walked.high}, walked.position,
                          p.tail);
    }
  }
  return names_with_prefix(plan.names, p);
}

// Whether a known name the object may still take extends `p` with a code point in [lo, hi].
bool known_name_continues(const SessionState& state, std::uint64_t frame,
                          const Frame::Object& object, const ObjectPlan& plan, const KeyPrefix& p,
                          std::uint32_t lo, std::uint32_t hi) {
  const PlanNameRange range = names_from(state, frame, object, plan, p);
  for (std::uint32_t slot = range.lo; slot < range.hi; ++slot) {
    const std::string_view name = plan.names.key(slot);
    if (name.size() <= p.size()) continue;
    const std::uint32_t next = first_code_point(name.substr(p.size()));
    if (next >= lo && next <= hi && name_open(plan, object, plan.names, slot)) return true;
  }
  return false;
}

}  // namespace

std::uint8_t probe_char_key(SessionState& state, std::uint64_t frame,
                            std::span<const std::uint8_t> prefix, std::uint32_t c) {
  const Frame::Object& object = object_frame_at(state, frame);
  const ObjectPlan& plan = plan_of_frame(state, object);
  std::uint8_t e[4];
  const std::size_t n = c < kNoCodePoint ? encode_utf8(c, e) : 0;
  if (plan.additional.mode != AdditionalMode::Closed) {
    if (n == 0) return open_key_verdict(plan, object, as_text(prefix));
    std::string text(as_text(prefix));
    text.append(reinterpret_cast<const char*>(e), n);
    return open_key_verdict(plan, object, text);
  }
  const KeyPrefix p{as_text(prefix), {reinterpret_cast<const char*>(e), n}};
  return probe_prefix(state, object, plan, p, names_from(state, frame, object, plan, p));
}

std::uint8_t key_range_viable(SessionState& state, std::uint64_t frame,
                              std::span<const std::uint8_t> prefix, std::uint32_t lo,
                              std::uint32_t hi) {
  const Frame::Object& object = object_frame_at(state, frame);
  const ObjectPlan& plan = plan_of_frame(state, object);
  if (plan.additional.mode != AdditionalMode::Closed) {
    return open_key_range_viable(plan, object, as_text(prefix), lo, hi);
  }
  const KeyPrefix p{as_text(prefix), {}};
  if (known_name_continues(state, frame, object, plan, p, lo, hi)) return 1;
  if (!plan.closed_key_automaton.has_value() || member_must_be_required(plan, object)) return 0;
  const ByteDfa& dfa = *plan.closed_key_automaton;
  const auto s = dfa.walk(dfa.start(), p.head);
  if (!s || hi < lo || hi > 0x10FFFF) return 0;
  if (utf8_length(lo) != utf8_length(hi)) return 2;
  return dfa.any_code_point_live(*s, lo, hi);
}

std::uint8_t any_char_completion_key(SessionState& state, std::uint64_t frame,
                                     const JsonStringDecoder& decoder) {
  const std::span<const std::uint8_t> key = current_key_bytes(state, frame);
  const ObjectPlan& plan = object_plan_at(state, frame);
  if (plan.additional.mode != AdditionalMode::Closed) {
    // A bounded open object judges each candidate character as its key probe does.
    if (open_key_verdict(plan, object_frame_at(state, frame), as_text(key)) == 2) return 2;
    const auto range_live = [&](std::uint32_t lo, std::uint32_t hi) {
      return key_range_viable(state, frame, key, lo, hi);
    };
    const std::uint8_t answer = any_char_completion(
        decoder, [&](std::uint32_t cp) { return probe_char_key(state, frame, key, cp) != 0; },
        range_live);
    // Past the probe budget (a 4-byte lead byte, where only required names may follow) the range
    // tests decide, so a lead byte none of those names continues with is refused.
    return answer == 2 ? completion_by_ranges(decoder, range_live) : answer;
  }
  if (decoder.escape_phase == 1 && decoder.pending_high == 0) {
    // After a backslash any character can follow through an escape.
    const Frame::Object& object = object_frame_at(state, frame);
    const KeyPrefix p{as_text(key), {}};
    const PlanNameRange range = names_from(state, frame, object, plan, p);
    for (std::uint32_t slot = range.lo; slot < range.hi; ++slot) {
      if (plan.names.key(slot).size() > p.size() && name_open(plan, object, plan.names, slot)) {
        return 1;
      }
    }
    if (!plan.closed_key_automaton.has_value() || member_must_be_required(plan, object)) return 0;
    const ByteDfa& dfa = *plan.closed_key_automaton;
    const auto s = dfa.walk(dfa.start(), p.head);
    if (!s) return 0;
    // Only whether some stored key under the prefix is accepted matters.
    std::uint64_t used = 0;
    for (const std::uint32_t span : stored_keys_under(state, object, p)) {
      if (dfa.matches(as_text(key_span_bytes(state.key_arena, span)))) {
        used = 1;
        break;
      }
    }
    constexpr std::uint32_t kRanges[5][2] = {
        {0x0, 0x7F}, {0x80, 0x7FF}, {0x800, 0xD7FF}, {0xE000, 0xFFFF}, {0x10000, 0x10FFFF}};
    bool undecided = false;
    for (const auto& r : kRanges) {
      const std::uint8_t live = dfa.any_code_point_live(*s, r[0], r[1]);
      if (live == 1) return used == 0 ? 1 : 2;
      undecided = undecided || live == 2;
    }
    return undecided ? 2 : 0;
  }
  if (decoder.escape_phase == 0 && decoder.pending_high == 0 && decoder.utf8_phase != 2) {
    // Inside a UTF-8 sequence the candidates are one run of code points: the known names answer
    // for the whole run at once, and without pattern names that answer is the whole answer.
    const auto run = detail::utf8_completion_run(decoder);
    if (!run) return 0;
    const Frame::Object& object = object_frame_at(state, frame);
    if (known_name_continues(state, frame, object, plan, KeyPrefix{as_text(key), {}}, run->lo,
                             run->hi)) {
      return 1;
    }
    if (!plan.closed_key_automaton.has_value() || member_must_be_required(plan, object)) return 0;
  }
  const auto range_live = [&](std::uint32_t lo, std::uint32_t hi) {
    return key_range_viable(state, frame, key, lo, hi);
  };
  // Every candidate extends the same key: the automaton walks it once, and a run of candidates
  // none of which a known name continues and none of which keeps the automaton live is refused
  // whole, as its probes one by one would refuse each.
  const Frame::Object& object = object_frame_at(state, frame);
  std::optional<std::optional<std::uint32_t>> head;
  const auto head_state = [&]() -> const std::optional<std::uint32_t>& {
    if (!head) {
      head.emplace();
      if (plan.closed_key_automaton.has_value()) {
        const ByteDfa& dfa = *plan.closed_key_automaton;
        *head = dfa.walk(dfa.start(), as_text(key));
      }
    }
    return *head;
  };
  const auto probe = [&](std::uint32_t cp) {
    std::uint8_t e[4];
    const std::size_t n = encode_utf8(cp, e);
    const KeyPrefix p{as_text(key), {reinterpret_cast<const char*>(e), n}};
    return probe_prefix(state, object, plan, p, names_from(state, frame, object, plan, p),
                        &head_state()) != 0;
  };
  const auto run_live = [&](std::uint32_t lo, std::uint32_t hi) -> std::uint8_t {
    if (known_name_continues(state, frame, object, plan, KeyPrefix{as_text(key), {}}, lo, hi)) {
      return 1;
    }
    if (!plan.closed_key_automaton.has_value() || member_must_be_required(plan, object)) return 0;
    const std::optional<std::uint32_t>& s = head_state();
    if (!s) return 0;
    const ByteDfa& dfa = *plan.closed_key_automaton;
    // A piece the automaton keeps live still needs the probes where the names it accepts may all
    // be used up. Where no known name and no stored key begins with the key, none is: a probe
    // then accepts exactly the candidates the automaton stays live on (every state but the dead
    // one reaches acceptance, so each counts at least one name), and a live piece answers for
    // them. Otherwise only "none live" is decided here.
    std::optional<bool> unused;
    const auto piece_live = [&](std::uint32_t from, std::uint32_t to) -> std::uint8_t {
      const std::uint8_t live = dfa.any_code_point_live(*s, from, to);
      if (live == 0) return 0;
      if (live != 1) return 2;
      if (!unused) {
        const KeyPrefix p{as_text(key), {}};
        const PlanNameRange names = names_from(state, frame, object, plan, p);
        unused = names.lo >= names.hi && stored_keys_under(state, object, p).empty();
      }
      return *unused ? 1 : 2;
    };
    return detail::run_live_by_ranges(lo, hi, piece_live);
  };
  std::uint8_t answer = any_char_completion(decoder, probe, range_live, run_live);
  // Too many candidates to probe one by one (a 4-byte lead byte): range tests over them, so a
  // lead byte no key name or pattern continues with is refused rather than taken untested.
  if (answer == 2) answer = completion_by_ranges(decoder, range_live);
  return answer;
}

namespace {

// `object_byte` outside a key: whitespace is taken in every phase, then each phase takes its own
// punctuation and refuses the rest unchanged. Indexed by phase; the key (phase 2) is decided
// elsewhere.
constexpr std::array<ByteSet, 7> kPhaseBytes = {
    ByteSet::of(" \t\n\r{"),    // BeforeOpen
    ByteSet::of(" \t\n\r\"}"),  // Open
    ByteSet{},                  // InKey
    ByteSet::of(" \t\n\r:"),    // AfterKey
    // A value's first byte: whatever the value's frame makes of it, JSON begins no value with
    // any other byte.
    ByteSet::of(" \t\n\r\"{[-0123456789tfn"),  // BeforeValue
    ByteSet::of(" \t\n\r,}"),                  // AfterValue
    ByteSet::of(" \t\n\r\""),                  // AfterComma
};

}  // namespace

namespace {

// Within an escape of a key of a closed object whose keys are its names alone, the escape must
// spell the next character of one of the names the key still begins (the key's step refuses an
// escape digit no such character completes): `bytes` keeps the escape letters and hex digits
// that lead to one of them. Names whose next character lies beyond the Basic Multilingual Plane
// (spelled with surrogates) leave `bytes` as it is.
void escape_bytes_of_names(const SessionState& state, const Frame::Object& object,
                           ByteSet& bytes) {
  const JsonStringDecoder& decoder = object.key_decoder;
  const ObjectPlan& plan = plan_of_frame(state, object);
  const KeyNameState& walked = object.key_name;
  if (decoder.pending_high != 0 || object.property_names_installed != 0 ||
      plan.additional.mode != AdditionalMode::Closed || plan.closed_key_automaton.has_value() ||
      walked.status != 1 || walked.high > plan.names.size() ||
      walked.position != current_key_bytes(state, state.frames.size() - 1).size()) {
    return;
  }
  ByteSet kept;
  const auto keep_hex = [&](std::uint32_t digit) {
    kept.insert(static_cast<std::uint8_t>(digit < 10 ? '0' + digit : 'a' + digit - 10));
    if (digit >= 10) kept.insert(static_cast<std::uint8_t>('A' + digit - 10));
  };
  for (std::uint32_t slot = walked.low; slot < walked.high; ++slot) {
    const std::string_view name = plan.names.key(slot);
    if (name.size() <= walked.position) continue;
    const std::uint32_t next = first_code_point(name.substr(walked.position));
    if (next > 0xFFFF) return;
    if (decoder.escape_phase == 1) {
      kept.insert('u');
      constexpr std::pair<std::uint8_t, std::uint32_t> kShort[] = {
          {'"', 0x22}, {'\\', 0x5C}, {'/', 0x2F}, {'b', 0x08},
          {'f', 0x0C}, {'n', 0x0A},   {'r', 0x0D}, {'t', 0x09}};
      for (const auto& [letter, code] : kShort) {
        if (code == next) kept.insert(letter);
      }
    } else if (decoder.escape_phase == 2 && decoder.hex_digits < 4) {
      // The digits read so far must be the character's leading ones; the next follows them.
      const unsigned shift = 4u * (3u - decoder.hex_digits);
      if ((next >> (shift + 4)) == decoder.hex_value) keep_hex((next >> shift) & 0xF);
    } else {
      return;
    }
  }
  bytes = kept;
}

}  // namespace

namespace {

// The printable ASCII bytes (0x20 to 0x7F) whose class is among `live`: bits 32-63 of the first
// word of a byte set, and the whole second word.
struct AsciiLiveBytes {
  ByteSet live;
  std::array<std::uint16_t, 0x60> classes{};
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  bool set = false;
};

// The walk asks at every trie node under a key, mostly of the same state of the same automaton:
// the last answer is kept with all it was read from (the live classes and the class of each of
// those bytes) and given again only where both are equal, so it is the answer computed afresh.
// Computed, the bits gather without a branch a byte: which classes are live follows no pattern
// a branch predictor learns.
const AsciiLiveBytes& ascii_live_bytes(const ByteSet& live,
                                       const std::array<std::uint16_t, 256>& classes) noexcept {
  thread_local AsciiLiveBytes last;
  const std::uint16_t* ascii = classes.data() + 0x20;
  if (last.set && last.live == live &&
      std::equal(last.classes.begin(), last.classes.end(), ascii)) {
    return last;
  }
  const auto live_bit = [&](std::uint32_t b) -> std::uint64_t {
    const std::uint32_t c = classes[b];
    return (live.words[(c >> 6) & 3] >> (c & 63)) & std::uint64_t{c < 256};
  };
  std::uint64_t low = 0;
  for (std::uint32_t b = 0x20; b < 0x40; ++b) low |= live_bit(b) << b;
  std::uint64_t high = 0;
  for (std::uint32_t b = 0x40; b < 0x80; ++b) high |= live_bit(b) << (b - 0x40);
  last.live = live;
  std::copy(ascii, ascii + last.classes.size(), last.classes.begin());
  last.low = low;
  last.high = high;
  last.set = true;
  return last;
}

}  // namespace

bool object_bytes_worth_stepping(const SessionState& state, ByteSet& bytes) {
  if (state.frames.empty() || state.value_complete != 0) return false;
  const auto* object = std::get_if<Frame::Object>(&state.frames.back().value);
  if (object == nullptr) return false;
  const auto phase = static_cast<ObjectFramePhase>(object->phase);
  if (phase != ObjectFramePhase::InKey) {
    if (object->phase >= kPhaseBytes.size()) return false;
    bytes = kPhaseBytes[object->phase];
    return true;
  }
  // Inside an escape the key's decoder alone refuses most bytes: after the backslash all but the
  // escape letters, within \u all but the hex digits, and after a high surrogate all but the
  // backslash of its low half. A byte the decoder calls invalid is no key byte whatever the
  // object's names.
  const JsonStringDecoder& decoder = object->key_decoder;
  if (decoder.utf8_phase == 2 && (decoder.escape_phase != 0 || decoder.pending_high != 0)) {
    bytes = decoder.escape_phase == 2   ? ByteSet::of("0123456789abcdefABCDEF")
            : decoder.escape_phase == 1 ? ByteSet::of(decoder.pending_high != 0
                                                          ? "u"
                                                          : "\"/\\bfnrtu")
                                        : ByteSet::of("\\");
    escape_bytes_of_names(state, *object, bytes);
    return true;
  }
  // A key at a character boundary: an ASCII byte other than the quote and the backslash is a
  // whole character, appended and narrowed (`key_byte`), and the key lives on only when a known
  // name continues with it or, with pattern names, when the key automaton stays live on it
  // (every state but the dead one reaches acceptance). Control bytes are no key characters.
  // The frame's own fields first: the plan and the key are looked up only where they decide.
  const KeyNameState& walked = object->key_name;
  if (object->property_names_installed != 0 || !object->key_decoder.is_at_boundary() ||
      walked.status != 1) {
    return false;
  }
  const ObjectPlan& plan = plan_of_frame(state, *object);
  if (plan.additional.mode != AdditionalMode::Closed) return false;
  const std::span<const std::uint8_t> key = current_key_bytes(state, state.frames.size() - 1);
  if (walked.position != key.size()) return false;
  bytes = ByteSet::of("\"\\");
  bytes.words[2] = bytes.words[3] = ~std::uint64_t{0};  // UTF-8 sequences take the general road
  // The next byte of the names still matched: one search per distinct byte, never a scan.
  std::uint32_t slot = walked.low;
  while (slot < walked.high) {
    const std::string_view name = plan.names.key(slot);
    if (name.size() <= walked.position) {
      ++slot;  // the name the key already spells sorts first
      continue;
    }
    bytes.insert(static_cast<std::uint8_t>(name[walked.position]));
    slot = narrow_names(plan.names, PlanNameRange{slot, walked.high}, walked.position,
                        name.substr(walked.position, 1))
               .hi;
  }
  if (plan.closed_key_automaton.has_value()) {
    const ByteDfa& keys = *plan.closed_key_automaton;
    if (const auto at = keys.walk(keys.start(), key)) {
      const AsciiLiveBytes& live = ascii_live_bytes(keys.live_classes(*at), keys.class_map());
      bytes.words[0] |= live.low;
      bytes.words[1] |= live.high;
    }
  }
  return true;
}

bool next_member_must_be_required(SessionState& state, std::uint64_t frame) {
  const Frame::Object& object = object_frame_at(state, frame);
  return member_must_be_required(plan_of_frame(state, object), object);
}

std::uint8_t key_can_continue(SessionState& state, std::uint64_t frame) {
  const JsonStringDecoder decoder = object_frame_at(state, frame).key_decoder;
  if (decoder.is_at_boundary()) {
    return probe_char_key(state, frame, current_key_bytes(state, frame), kNoCodePoint);
  }
  return any_char_completion_key(state, frame, decoder);
}

// ---- End-of-key steps ---------------------------------------------------------------------

namespace {

// The property a whole key names, as `PlanNameTable::find` answers. The names the key's bytes
// have narrowed to all begin with the key, and the one equal to it would sort first among them:
// one look instead of a search, whenever the narrowing has kept up with the key.
std::optional<std::uint32_t> known_name_of(const ObjectPlan& plan, const Frame::Object& object,
                                           std::span<const std::uint8_t> key) noexcept {
  const KeyNameState& walked = object.key_name;
  if (walked.status != 1 || walked.position != key.size() || walked.high > plan.names.size()) {
    return plan.names.find(as_text(key));
  }
  if (walked.low < walked.high && plan.names.key(walked.low).size() == key.size()) {
    return plan.names.value(walked.low);
  }
  return std::nullopt;
}

}  // namespace

LimitResult<bool> key_is_duplicate(SessionState& state, std::uint64_t frame) {
  const Frame::Object& object = object_frame_at(state, frame);
  const ObjectPlan& plan = plan_of_frame(state, object);
  const std::span<const std::uint8_t> key = current_key_bytes(state, frame);
  if (const auto p = known_name_of(plan, object, key)) return bit_is_set(object.seen, *p);
  // No other key stored yet: nothing to hash and look for, and none of the lookup's limits met.
  const KeyArena& arena = state.key_arena;
  if (object.keys.used == 0 && arena.text.size() <= UINT32_MAX && key.size() <= UINT32_MAX &&
      arena.spans.size() <= UINT32_MAX) {
    return false;
  }
  auto found =
      key_set_lookup(state.key_arena, object.keys, key, key_digest(state, key), state.limits);
  if (!found) return std::unexpected(found.error());
  return found->duplicate;
}

std::uint8_t key_admissible(SessionState& state, std::uint64_t frame) {
  const Frame::Object& object = object_frame_at(state, frame);
  const ObjectPlan& plan = plan_of_frame(state, object);
  const std::span<const std::uint8_t> bytes = current_key_bytes(state, frame);
  const std::string_view key = as_text(bytes);
  if (plan.additional.mode != AdditionalMode::Closed) {
    // Any other name is taken, but not one whose value nothing satisfies, nor one that leaves no
    // room for the required names still missing.
    const auto p = known_name_of(plan, object, bytes);
    if (p && (*p >= plan.properties.size() || !plan.properties[*p].satisfiable)) return 0;
    if (forbidden_by_pattern(plan, key)) return 0;
    if (member_must_be_required(plan, object) && (!p || !bit_is_set(object.required, *p))) {
      return 0;
    }
    return 2;
  }
  bool admitted = false;
  const auto p = known_name_of(plan, object, bytes);
  if (p) admitted = *p < plan.properties.size() && plan.properties[*p].satisfiable;
  if (member_must_be_required(plan, object) && (!p || !bit_is_set(object.required, *p))) return 0;
  for (const PatternEntry& pattern : plan.pattern_properties) {
    if (!pattern.key_automaton.matches(key)) continue;
    if (!pattern.satisfiable) return 0;
    admitted = true;
  }
  return admitted ? 1 : 0;
}

LimitResult<void> record_dependent_name(SessionState& state, std::uint64_t frame) {
  const Frame::Object& object = object_frame_at(state, frame);
  const ObjectPlan& plan = plan_of_frame(state, object);
  if (!plan.dependent_required.has_value() ||
      object.present_names.kind == EvaluatedSet::Kind::None) {
    return {};
  }
  const auto d = plan.dependent_required->names.find(as_text(current_key_bytes(state, frame)));
  if (!d) return {};
  if (present_name(object.present_names, *d)) return no_validator(state);
  if (*d / 64 >= (object.present_names.kind == EvaluatedSet::Kind::Heap
                      ? object.present_names.words.size()
                      : 1)) {
    return no_validator(state);
  }
  if (auto r = reserve_undo(state, 1); !r) return r;
  push_undo_entry<UndoEntry::DependentNamePresent>(state, UndoEntry::FrameField{frame}, *d);
  Frame::Object& names = object_frame_at(state, frame);
  if (names.present_names.kind == EvaluatedSet::Kind::Heap) {
    names.present_names.words[*d / 64] |= std::uint64_t{1} << (*d % 64);
  } else {
    names.present_names.word |= std::uint64_t{1} << *d;
  }
  return {};
}

// ---- The byte handler ---------------------------------------------------------------------

namespace {

// Feeds a key byte to the frame's propertyNames cursor, journalled; false when it refuses it.
LimitResult<bool> step_names_cursor(SessionState& state, std::uint64_t frame, std::uint8_t byte) {
  const CursorRef cursor = object_frame_at(state, frame).property_names;
  if (auto r = reserve_undo(state, 1); !r) return std::unexpected(r.error());
  auto mark = snapshot_cursor(state.slab, cursor);
  if (!mark) return std::unexpected(mark.error());
  auto outcome = step_cursor(state, cursor, byte);
  if (!outcome) return std::unexpected(outcome.error());
  if (*outcome == kCursorDead) return false;
  push_undo_entry<UndoEntry::PropertyNameCursorMark>(state, UndoEntry::CursorRestore{cursor, *mark});
  return true;
}

LimitResult<FrameStep> end_key(SessionState& state, std::uint64_t frame) {
  if (object_frame_at(state, frame).property_names_installed != 0) {
    auto taken = step_names_cursor(state, frame, '"');
    if (!taken) return std::unexpected(taken.error());
    Frame::Object& object = object_frame_at(state, frame);
    if (!*taken || !cursor_is_accepting(state.slab, object.property_names)) {
      return FrameStep::Reject;
    }
    // The key is whole: its cursor leaves the frame, and commit releases it.
    if (auto r = reserve_undo(state, 1); !r) return std::unexpected(r.error());
    push_undo_entry<UndoEntry::PropertyNamesCursor>(state, UndoEntry::FrameField{frame},
                                                    object.property_names_installed,
                                                    object.property_names);
    hold_cursor(state.slab, object.property_names);
    object.property_names_installed = 0;
  }
  auto duplicate = key_is_duplicate(state, frame);
  if (!duplicate) return std::unexpected(duplicate.error());
  if (*duplicate || key_admissible(state, frame) == 0) return FrameStep::Reject;
  if (auto r = record_dependent_name(state, frame); !r) return std::unexpected(r.error());
  auto alive = note_dependent_trigger(state, frame);
  if (!alive) return std::unexpected(alive.error());
  if (!*alive) return FrameStep::Reject;
  return consumed_after(set_object_phase(state, frame, ObjectFramePhase::AfterKey));
}

// Out of line, like the other phases' work: inlined, it made object_byte save and restore
// registers for every byte, the many that the punctuation phases refuse at once included.
[[gnu::noinline]] LimitResult<FrameStep> key_byte(SessionState& state, std::uint64_t frame,
                                                  std::uint8_t byte) {
  const JsonStringDecoder before = object_frame_at(state, frame).key_decoder;
  if (byte == '"' && before.is_at_boundary()) return end_key(state, frame);
  if (object_frame_at(state, frame).property_names_installed != 0) {
    auto taken = step_names_cursor(state, frame, byte);
    if (!taken) return std::unexpected(taken.error());
    if (!*taken) return FrameStep::Reject;
  }
  JsonStringDecoder decoder = before;
  const std::uint32_t c = decode_string_byte(decoder, byte);
  if (c == JsonStringDecoder::invalid) return FrameStep::Reject;
  // The key's buffer, read once: the scratch copy or the frame's own (`current_key_bytes` reads
  // the same one), and only appended to below.
  std::vector<std::uint8_t>& buffer = key_buffer_for(state, frame);
  if (c < JsonStringDecoder::needs_more) {
    std::uint8_t utf8[4];
    const std::size_t n = encode_utf8(c, utf8);
    const std::uint64_t k = buffer.size();
    const std::uint64_t length = k + n;
    if (length > state.limits.key_bytes) {
      return limit_error(LimitKind::KeyBytes, length, state.limits.key_bytes);
    }
    if (length > UINT32_MAX)
      return limit_error(LimitKind::KeyBytes, kNoCount, state.limits.key_bytes);
    if (auto r = reserve_undo(state, 1); !r) return std::unexpected(r.error());
    if (auto r = reserve_key_bytes(state, buffer, n); !r) return std::unexpected(r.error());
    push_undo_entry<UndoEntry::KeyTruncate>(state, UndoEntry::FrameField{frame},
                                            static_cast<std::uint32_t>(k));
    buffer.insert(buffer.end(), utf8, utf8 + n);
    object_frame_at(state, frame).key_length = static_cast<std::uint32_t>(length);
  }
  if (auto r = reserve_undo(state, 1); !r) return std::unexpected(r.error());
  Frame::Object& object = object_frame_at(state, frame);
  const ObjectPlan& plan = plan_of_frame(state, object);
  push_undo_entry<UndoEntry::ObjectKeyState>(state, UndoEntry::FrameField{frame}, object.key_name,
                                             before);
  object.key_decoder = decoder;
  KeyNameState& walked = object.key_name;
  const std::span<const std::uint8_t> key = buffer;
  if (walked.status == 1 && key.size() > walked.position) {
    // The names that still begin with the key: narrowed by the bytes just appended.
    const PlanNameRange range =
        narrow_names(plan.names, PlanNameRange{walked.low, walked.high}, walked.position,
                     as_text(key.subspan(walked.position)));
    walked.low = range.lo;
    walked.high = range.hi;
    walked.position = static_cast<std::uint32_t>(key.size());
  }
  // At a character boundary the verdict is `probe_char_key` on the key itself, whose names are
  // the range just narrowed: an open one among them answers at once, and without pattern names
  // none answers no. Only the pattern names' count takes the full probe.
  if (decoder.is_at_boundary() && !key.empty()) {
    if (plan.additional.mode != AdditionalMode::Closed) {
      return open_key_verdict(plan, object, as_text(key)) == 0 ? FrameStep::Reject
                                                                : FrameStep::Consumed;
    }
    if (walked.status == 1 && walked.position == key.size()) {
      for (std::uint32_t slot = walked.low; slot < walked.high; ++slot) {
        if (name_open(plan, object, plan.names, slot)) return FrameStep::Consumed;
      }
      if (!plan.closed_key_automaton.has_value()) return FrameStep::Reject;
      // The names the probe of the key would look up are the range just narrowed: it is given
      // them, rather than finding the key, the frame and the plan again.
      return probe_prefix(state, object, plan, KeyPrefix{as_text(key), {}},
                          PlanNameRange{walked.low, walked.high}) == 0
                 ? FrameStep::Reject
                 : FrameStep::Consumed;
    }
  }
  return key_can_continue(state, frame) == 0 ? FrameStep::Reject : FrameStep::Consumed;
}

[[gnu::noinline]] LimitResult<FrameStep> select_schema(SessionState& state, std::uint64_t frame) {
  const ObjectPlan& plan = object_plan_at(state, frame);
  const std::span<const std::uint8_t> key = current_key_bytes(state, frame);
  const std::uint64_t validators = state.limits.active_validators;
  const std::uint64_t session_bytes = state.limits.session_bytes;
  CandidateList list;
  list.state = CandidateList::State::NoSchema;
  bool evaluated = false;
  bool matched = false;
  const auto known = plan.names.find(as_text(key));
  if (known) {
    if (*known >= plan.properties.size()) return no_validator(state);
    if (auto r =
            push_candidate_node(list, plan.properties[*known].value, validators, session_bytes);
        !r) {
      return std::unexpected(r.error());
    }
    evaluated = matched = true;
  }
  if (!plan.pattern_properties.empty()) {
    const auto work = checked_mul<std::uint64_t>(plan.pattern_properties.size(), key.size());
    if (!work || *work > state.limits.mask_work) {
      return limit_error(LimitKind::MaskWork, work ? *work : kNoCount, state.limits.mask_work);
    }
    for (const PatternEntry& pattern : plan.pattern_properties) {
      if (!pattern.key_automaton.matches(key)) continue;
      if (auto r = push_candidate_node(list, pattern.value, validators, session_bytes); !r) {
        return std::unexpected(r.error());
      }
      evaluated = matched = true;
    }
  }
  if (!matched) {
    switch (plan.additional.mode) {
      case AdditionalMode::Closed:
        return FrameStep::Reject;
      case AdditionalMode::Absent:
        break;
      case AdditionalMode::Any:
        evaluated = true;
        break;
      case AdditionalMode::Schema:
        if (auto r = push_candidate_node(list, plan.additional.node, validators, session_bytes);
            !r) {
          return std::unexpected(r.error());
        }
        evaluated = true;
        break;
    }
  }
  const NodeId node = object_frame_at(state, frame).node;
  if (evaluated && annotation_tracked(state, node)) {
    const AnnotationTarget target{AnnotationTarget::Kind::ObjectFrame, frame};
    if (auto r = mark_evaluated(state, target, object_frame_at(state, frame).property_count); !r) {
      return std::unexpected(r.error());
    }
  }
  if (known) {
    Frame::Object& object = object_frame_at(state, frame);
    if (bit_is_set(object.seen, *known)) return FrameStep::Reject;
    if (auto r = reserve_undo(state, 2); !r) return std::unexpected(r.error());
    push_undo_entry<UndoEntry::ObjectSeenBit>(state, UndoEntry::FrameField{frame}, *known);
    object.seen[*known / 64] |= std::uint64_t{1} << (*known % 64);
    if (bit_is_set(object.required, *known)) {
      push_undo_entry<UndoEntry::ObjectWord>(state, UndoEntry::FrameField{frame}, *known / 64,
                                             object.required[*known / 64]);
      object.required[*known / 64] &= ~(std::uint64_t{1} << (*known % 64));
    }
  } else {
    if (retained_bytes(state) > session_bytes) {
      return limit_error(LimitKind::SessionBytes, kNoCount, session_bytes);
    }
    auto inserted = key_set_insert(state, object_frame_at(state, frame).keys,
                                   KeySetOwner{false, frame}, current_key_bytes(state, frame));
    if (!inserted) return std::unexpected(inserted.error());
    if (!*inserted) return FrameStep::Reject;
  }
  if (auto r = reserve_undo(state, 1); !r) return std::unexpected(r.error());
  const std::uint64_t charge = saturating_mul<std::uint64_t>(4, list.heap.capacity());
  if (charge != 0) {
    if (!session_budget_allows(state, charge)) {
      return limit_error(LimitKind::SessionBytes, saturating_add(retained_bytes(state), charge),
                         session_bytes);
    }
    if (auto r = charge_session_bytes(state, charge); !r) return std::unexpected(r.error());
  }
  Frame::Object& object = object_frame_at(state, frame);
  push_undo_entry<UndoEntry::ObjectCandidateList>(state, UndoEntry::FrameField{frame},
                                                  std::move(object.candidates));
  object.candidates = std::move(list);
  return consumed_after(set_object_phase(state, frame, ObjectFramePhase::BeforeValue));
}

[[gnu::noinline]] LimitResult<FrameStep> start_value(SessionState& state, std::uint64_t frame) {
  Frame::Object& object = object_frame_at(state, frame);
  if (object.candidates.state == CandidateList::State::Taken) return no_validator(state);
  CandidateList list = std::move(object.candidates);
  object.candidates = CandidateList{};
  const auto put_back = [&] { object_frame_at(state, frame).candidates = std::move(list); };
  LimitResult<bool> pushed = false;
  if (list.state == CandidateList::State::NoSchema) {
    pushed = push_any_value_frame(state);
  } else if (list.inline_count == 1 && list.heap.empty()) {
    pushed = push_child_frame(state, list.inline_nodes[0]);
  } else {
    // A value under two or more schemas at once: one obligation frame runs them all.
    std::vector<NodeId> nodes;
    if (!try_reserve(nodes, list.inline_count + list.heap.size())) {
      pushed = limit_error(LimitKind::SessionBytes, kNoCount, state.limits.session_bytes);
    } else {
      nodes.assign(list.inline_nodes, list.inline_nodes + list.inline_count);
      nodes.insert(nodes.end(), list.heap.begin(), list.heap.end());
      pushed = push_obligation_frame(state, nodes);
    }
  }
  if (!pushed || !*pushed) {
    put_back();
    if (!pushed) return std::unexpected(pushed.error());
    return FrameStep::Reject;
  }
  if (auto r = reserve_undo(state, 3); !r) {
    put_back();
    return std::unexpected(r.error());
  }
  push_undo_entry<UndoEntry::ObjectCandidateList>(state, UndoEntry::FrameField{frame},
                                                  std::move(list));
  if (auto r = set_object_phase(state, frame, ObjectFramePhase::AfterValue); !r) {
    return std::unexpected(r.error());
  }
  Frame::Object& after = object_frame_at(state, frame);
  const std::uint32_t count = after.property_count;
  if (count == UINT32_MAX) {
    return limit_error(LimitKind::PropertyCount, kNoCount, state.limits.property_count);
  }
  if (count >= state.limits.property_count) {
    return limit_error(LimitKind::PropertyCount, std::uint64_t{count} + 1,
                       state.limits.property_count);
  }
  push_undo_entry<UndoEntry::ObjectPropertyCount>(state, UndoEntry::FrameField{frame}, count);
  after.property_count = count + 1;
  return FrameStep::Passed;  // the value's frame takes the byte
}

// Whether another member may begin: below maxProperties, and some admissible name left.
[[gnu::noinline]] bool member_may_start(SessionState& state, std::uint64_t frame) {
  const Frame::Object& object = object_frame_at(state, frame);
  const ObjectPlan& plan = plan_of_frame(state, object);
  if (plan.max_properties.has_value() &&
      std::uint64_t{object.property_count} + std::max<std::uint64_t>(missing_required(object), 1) >
          *plan.max_properties) {
    return false;
  }
  return probe_char_key(state, frame, {}, kNoCodePoint) != 0;
}

// No object the plan describes can be read: a required name whose value nothing satisfies (a
// `false` property, or a name a `false` pattern matches), or more required names than
// maxProperties allows. Such an object could never close.
[[gnu::noinline]] bool admits_no_object(const ObjectPlan& plan) noexcept {
  std::uint64_t required = 0;
  for (std::uint32_t slot = 0; slot < plan.names.size(); ++slot) {
    const std::uint32_t p = plan.names.value(slot);
    if (!bit_is_set(plan.required, p)) continue;
    ++required;
    if (p < plan.properties.size() && !plan.properties[p].satisfiable) return true;
    if (forbidden_by_pattern(plan, plan.names.key(slot))) return true;
  }
  return plan.max_properties.has_value() && required > *plan.max_properties;
}

}  // namespace

LimitResult<FrameStep> object_byte(SessionState& state, std::uint64_t frame, std::uint8_t byte) {
  const Frame::Object& object = object_frame_at(state, frame);
  const auto phase = static_cast<ObjectFramePhase>(object.phase);
  if (phase == ObjectFramePhase::BeforeOpen && admits_no_object(plan_of_frame(state, object))) {
    return FrameStep::Reject;
  }
  if (phase == ObjectFramePhase::InKey) {
    const auto step = key_byte(state, frame, byte);
    if (!step || *step != FrameStep::Consumed) return step;
    return consumed_after(canonical_feed_byte(state, frame, byte));
  }
  if (is_json_whitespace(byte)) return FrameStep::Consumed;
  LimitResult<FrameStep> step = FrameStep::Reject;
  switch (phase) {
    case ObjectFramePhase::BeforeOpen:
      if (byte != '{') return FrameStep::Reject;
      step = consumed_after(set_object_phase(state, frame, ObjectFramePhase::Open));
      break;
    case ObjectFramePhase::Open:
    case ObjectFramePhase::AfterComma:
      if (byte == '"') {
        // Under maxProperties 0 no key may begin: the quote would be a dead end.
        if (!member_may_start(state, frame)) return FrameStep::Reject;
        auto begun = begin_object_key(state, frame);
        if (!begun) return std::unexpected(begun.error());
        if (!*begun) return FrameStep::Reject;
        step = FrameStep::Consumed;
        break;
      }
      if (byte == '}' && phase == ObjectFramePhase::Open) return close_object(state, frame);
      return FrameStep::Reject;
    case ObjectFramePhase::AfterKey:
      if (byte != ':') return FrameStep::Reject;
      step = select_schema(state, frame);
      break;
    case ObjectFramePhase::BeforeValue:
      return start_value(state, frame);
    case ObjectFramePhase::AfterValue:
      if (byte == '}') return close_object(state, frame);
      if (byte != ',' || !member_may_start(state, frame)) return FrameStep::Reject;
      step = consumed_after(set_object_phase(state, frame, ObjectFramePhase::AfterComma));
      break;
    default:
      return FrameStep::Reject;
  }
  if (!step || *step != FrameStep::Consumed) return step;
  return consumed_after(canonical_feed_byte(state, frame, byte));
}

LimitResult<FrameStep> close_object(SessionState& state, std::uint64_t frame) {
  if (auto r = canonical_feed_byte(state, frame, '}'); !r) return std::unexpected(r.error());
  if (state.dead != 0) return FrameStep::Reject;
  const Frame::Object& object = object_frame_at(state, frame);
  const ObjectPlan& plan = plan_of_frame(state, object);
  if (std::any_of(object.required.begin(), object.required.end(),
                  [](std::uint64_t w) { return w != 0; })) {
    return FrameStep::Reject;
  }
  if (plan.min_properties.has_value() && object.property_count < *plan.min_properties) {
    return FrameStep::Reject;
  }
  if (plan.max_properties.has_value() && object.property_count > *plan.max_properties) {
    return FrameStep::Reject;
  }
  if (object.obligations != nullptr &&
      dependent_obligations_unmet(state.slab, *object.obligations)) {
    return FrameStep::Reject;
  }
  if (plan.dependent_required.has_value()) {
    const DependentRequiredPlan& rules = *plan.dependent_required;
    for (const DependentRequiredGroup& group : rules.groups) {
      if (std::uint64_t{group.start} + group.count > rules.required_ids.size()) {
        return no_validator(state);
      }
      if (!present_name(object.present_names, group.trigger)) continue;
      for (std::uint32_t i = group.start; i < group.start + group.count; ++i) {
        if (!present_name(object.present_names, rules.required_ids[i])) return FrameStep::Reject;
      }
    }
  }
  if (annotation_tracked(state, object.node)) {
    // What the triggered dependent schemas evaluated counts as evaluated by this object.
    if (object.obligations != nullptr) {
      if (auto r = merge_dependent_annotations(state, frame); !r) return std::unexpected(r.error());
    }
    if (frame == 0) {
      if (auto r = move_annotation_to_root(state, false); !r) return std::unexpected(r.error());
    }
  }
  auto closed = complete_any_frame(state, frame, false, '}');
  if (!closed) return std::unexpected(closed.error());
  return *closed ? FrameStep::Consumed : FrameStep::Reject;
}

}  // namespace velquarix
