#include "core/structured/session/finite_key_probe.hpp"

#include <algorithm>
#include <optional>

#include "core/primitives/utf8.hpp"
#include "core/structured/plan/detail/plan_ir_views.hpp"
#include "core/structured/plan/structured_plan.hpp"
#include "core/structured/plan/unevaluated_plan.hpp"
#include "core/structured/session/char_completion.hpp"
#include "core/structured/session/cursor_slab.hpp"
#include "core/structured/session/key_scratch.hpp"
#include "core/structured/session/key_set.hpp"
#include "core/structured/session/nested_state.hpp"
#include "core/structured/session/session_state.hpp"

namespace velquarix {
namespace {

using Bytes = std::span<const std::uint8_t>;

// Name j of the scope; nothing when its offsets are out of order or outside the blob.
std::optional<Bytes> scope_name(const FiniteKeyScope& scope, std::uint64_t j) noexcept {
  if (j + 1 >= scope.name_offsets.size()) return std::nullopt;
  const std::uint32_t from = scope.name_offsets[j];
  const std::uint32_t to = scope.name_offsets[j + 1];
  if (from > to || to > scope.name_bytes.size()) return std::nullopt;
  return Bytes(scope.name_bytes.data() + from, to - from);
}

std::uint64_t name_count(const FiniteKeyScope& scope) noexcept {
  return scope.name_offsets.empty() ? 0 : scope.name_offsets.size() - 1;
}

bool starts_with(Bytes text, Bytes head) noexcept {
  return text.size() >= head.size() && std::equal(head.begin(), head.end(), text.begin());
}

// A pattern automaton walked over prefix + extra from its start state.
std::optional<std::uint32_t> walk_two(const ByteDfa& dfa, Bytes prefix, Bytes extra) noexcept {
  auto state = dfa.walk(dfa.start(), prefix);
  if (!state) return std::nullopt;
  return dfa.walk(*state, extra);
}

bool some_pattern_accepts(const FiniteKeyScope& scope, Bytes key) noexcept {
  return std::any_of(scope.pattern_automata.begin(), scope.pattern_automata.end(),
                     [key](const ByteDfa& dfa) {
                       const auto state = dfa.walk(dfa.start(), key);
                       return state && dfa.is_accepting(*state);
                     });
}

bool seen_in(const KeyProbeContext& c, Bytes bytes) noexcept {
  return c.state != nullptr && c.record != nullptr && key_seen(*c.state, *c.record, bytes);
}

// The trie node prefix + extra reaches; nothing past a missing edge.
std::optional<std::uint32_t> trie_walk(const FiniteKeyScope& scope, Bytes prefix,
                                       Bytes extra) noexcept {
  std::optional<std::uint32_t> at = scope.trie_nodes.empty() ? std::nullopt
                                                             : std::optional<std::uint32_t>(0);
  for (const Bytes part : {prefix, extra}) {
    for (const std::uint8_t b : part) {
      if (!at) return at;
      at = finite_key_trie_step(scope, *at, b);
    }
  }
  return at;
}

// Some name on node `at`'s candidate row is not seen; false for a node outside the rows.
bool some_unseen_candidate(const KeyProbeContext& c, std::uint32_t at) noexcept {
  const FiniteKeyScope& scope = *c.scope;
  const std::uint64_t w = scope.words_per_row;
  const std::uint64_t row = std::uint64_t{at} * w;
  if (w == 0 || row + w > scope.candidates.size()) return false;
  for (std::uint64_t i = 0; i < w; ++i) {
    for (std::uint64_t word = scope.candidates[row + i]; word != 0; word &= word - 1) {
      const std::uint64_t j = i * 64 + static_cast<std::uint64_t>(std::countr_zero(word));
      const auto name = scope_name(scope, j);
      if (name && !seen_in(c, *name)) return true;
    }
  }
  return false;
}

// The code point that starts `text`, or nothing when it is not well-formed UTF-8.
std::optional<std::uint32_t> first_code_point(Bytes text) noexcept {
  const std::string_view view(reinterpret_cast<const char*>(text.data()), text.size());
  const std::size_t n = utf8_sequence_length(view, 0);
  if (n == 0) return std::nullopt;
  static constexpr std::uint8_t kLeadMask[5] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  std::uint32_t cp = text[0] & kLeadMask[n];
  for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (text[i] & 0x3Fu);
  return cp;
}

}  // namespace

bool key_seen(const SessionState& state, const AnyObjectRecord& record, Bytes bytes) noexcept {
  if (record.keys.used == 0) return false;
  return key_set_contains(state.key_arena, record.keys, bytes, key_digest(state, bytes));
}

namespace {

// The seen keys that begin with prefix + extra, in byte order; none without a record.
std::span<const std::uint32_t> seen_under(const KeyProbeContext& c, Bytes extra) noexcept {
  if (c.state == nullptr || c.record == nullptr) return {};
  return keys_with_prefix(c.state->key_arena, c.record->keys, c.prefix, extra);
}

// The used-pattern count of the keys `run`, counting no further than `stop`.
std::uint64_t count_used(const KeyProbeContext& c, std::span<const std::uint32_t> run,
                         std::uint64_t stop) noexcept {
  std::uint64_t used = 0;
  for (const std::uint32_t span : run) {
    if (used >= stop) break;
    if (some_pattern_accepts(*c.scope, key_span_bytes(c.state->key_arena, span))) ++used;
  }
  return used;
}

// The seen keys that start with prefix + extra and that `dfa` accepts.
std::uint64_t used_by_automaton(const KeyProbeContext& c, Bytes extra,
                                const ByteDfa& dfa) noexcept {
  std::uint64_t used = 0;
  for (const std::uint32_t span : seen_under(c, extra)) {
    const auto end = dfa.walk(dfa.start(), key_span_bytes(c.state->key_arena, span));
    if (end && dfa.is_accepting(*end)) ++used;
  }
  return used;
}

// The pattern verdict for prefix + extra, counting used keys only as far as the verdict needs:
// the seen keys under the prefix are one run of the record's byte-ordered keys, and a state
// accepting more strings than the run holds needs no count at all.
bool lazy_pattern_verdict(const KeyProbeContext& c, Bytes extra) noexcept {
  if (c.scope == nullptr) return false;
  const auto& automata = c.scope->pattern_automata;
  if (automata.empty()) return false;
  const std::span<const std::uint32_t> run = seen_under(c, extra);
  for (const ByteDfa& dfa : automata) {
    const auto state = walk_two(dfa, c.prefix, extra);
    if (!state) continue;
    const std::uint64_t accepted = dfa.completion_count(*state);
    if (accepted > run.size()) return true;
    // A used key counts against each automaton that accepts it: one that still accepts more
    // strings from here than the used keys it matched has one left unused.
    std::uint64_t against = 0;
    for (const std::uint32_t span : run) {
      if (against >= accepted) break;
      const auto end = dfa.walk(dfa.start(), key_span_bytes(c.state->key_arena, span));
      if (end && dfa.is_accepting(*end)) ++against;
    }
    if (accepted > against) return true;
  }
  return false;
}

}  // namespace

std::uint64_t used_pattern_count(const KeyProbeContext& c, Bytes extra) noexcept {
  if (c.scope == nullptr || c.scope->pattern_automata.empty() || c.state == nullptr ||
      c.record == nullptr) {
    return 0;
  }
  return count_used(c, seen_under(c, extra), UINT64_MAX);
}

bool pattern_verdict(const KeyProbeContext& c, Bytes extra, std::uint64_t used) noexcept {
  if (c.scope == nullptr) return false;
  const auto& automata = c.scope->pattern_automata;
  for (const ByteDfa& dfa : automata) {
    const auto state = walk_two(dfa, c.prefix, extra);
    if (!state) continue;
    const std::uint64_t accepted = dfa.completion_count(*state);
    // With several automata a used key counts against each automaton that accepts it: one that
    // still accepts more strings from here than the used keys it matched has one left unused.
    const std::uint64_t against =
        automata.size() == 1 ? used : used_by_automaton(c, extra, dfa);
    if (accepted > against) return true;
  }
  return false;
}

bool probe_char_set(const KeyProbeContext& c, std::uint32_t cp) noexcept {
  if (c.scope == nullptr || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  std::uint8_t encoded[4];
  const Bytes e(encoded, encode_utf8(cp, encoded));
  const bool verdict = lazy_pattern_verdict(c, e);
  const auto at = trie_walk(*c.scope, c.prefix, e);
  if (!at || *at >= c.scope->trie_nodes.size()) return verdict;
  return verdict || some_unseen_candidate(c, *at);
}

std::uint8_t probe_char_literal(const KeyProbeContext& c, std::uint32_t lo, std::uint32_t hi,
                                bool patterns_undecided) noexcept {
  if (c.scope == nullptr) return 0;
  const FiniteKeyScope& scope = *c.scope;
  for (std::uint64_t j = 0; j < name_count(scope); ++j) {
    const auto name = scope_name(scope, j);
    if (!name || name->size() <= c.prefix.size() || !starts_with(*name, c.prefix)) continue;
    if (seen_in(c, *name)) continue;
    const auto next = first_code_point(name->subspan(c.prefix.size()));
    if (next && lo <= *next && *next <= hi) return 1;
  }
  bool undecided = false;
  for (const ByteDfa& dfa : scope.pattern_automata) {
    const auto state = dfa.walk(dfa.start(), c.prefix);
    if (!state) continue;
    const std::uint8_t live = dfa.any_code_point_live(*state, lo, hi);
    if (live == 1 && !patterns_undecided) return 1;
    undecided = undecided || live != 0;
  }
  return undecided ? 2 : 0;
}

namespace {

// Whether some code point of lo..=hi passes `probe_char_set`, as far as the names and the
// automata decide it for the whole run: 1 when an unused name continues the prefix with one of
// them, 0 when none does and no automaton stays live on any of them, else 2 (an automaton is
// live, and the keys it admits may all be used: the probes decide).
std::uint8_t run_by_names(const KeyProbeContext& c, std::uint32_t lo, std::uint32_t hi) noexcept {
  const auto piece = [&c](std::uint32_t from, std::uint32_t to) {
    return probe_char_literal(c, from, to, true);
  };
  return detail::run_live_by_ranges(lo, hi, piece);
}

}  // namespace

bool any_char_completion_set(const JsonStringDecoder& decoder, const KeyProbeContext& c) noexcept {
  return any_char_completion(
             decoder, [&c](std::uint32_t cp) { return probe_char_set(c, cp); },
             [&c](std::uint32_t lo, std::uint32_t hi) { return probe_char_literal(c, lo, hi); },
             [&c](std::uint32_t lo, std::uint32_t hi) { return run_by_names(c, lo, hi); }) == 1;
}

std::uint8_t any_char_completion(const JsonStringDecoder& decoder,
                                      const KeyProbeContext& c) noexcept {
  // After a backslash a pattern's live range cannot be trusted once keys under the prefix are
  // used: the completions it stands for may all be used up.
  const bool after_backslash =
      decoder.escape_phase == 1 && decoder.pending_high == 0 && decoder.utf8_phase == 2;
  const bool patterns_undecided =
      after_backslash && c.scope != nullptr && c.state != nullptr &&
      count_used(c, seen_under(c, {}), 1) > 0;
  const auto range_live = [&c, patterns_undecided](std::uint32_t lo, std::uint32_t hi) {
    return probe_char_literal(c, lo, hi, patterns_undecided);
  };
  const std::uint8_t answer = any_char_completion(
      decoder, [&c](std::uint32_t cp) { return probe_char_set(c, cp); }, range_live,
      [&c](std::uint32_t lo, std::uint32_t hi) { return run_by_names(c, lo, hi); });
  // Too many candidates to probe one by one (a 4-byte lead byte): range tests over them, so a
  // lead byte that no name or pattern continues with is refused rather than taken untested.
  return answer == 2 ? completion_by_ranges(decoder, range_live) : answer;
}

bool cursor_key_bytes(const CursorSlab& slab, CursorRef cursor, const FiniteKeyScope& scope,
                      ByteSet& bytes) noexcept {
  if (!scope.pattern_automata.empty()) return false;
  const CursorEntry* live = live_cursor_entry(slab, cursor);
  if (live == nullptr || live->kind != 1) return false;
  const SessionState* state = nested_state_of(slab, cursor);
  if (state == nullptr || state->frames.size() != 1) return false;
  const auto* any = std::get_if<Frame::AnyJson>(&state->frames.front().value);
  if (any == nullptr || any->sub_kind != 5 || any->record >= state->any_objects.size()) {
    return false;
  }
  const AnyObjectRecord& record = state->any_objects[any->record];
  if (record.phase != 2 || !record.key_decoder.is_at_boundary()) return false;
  const auto at = trie_walk(scope, current_key_bytes(*state, 0), {});
  if (!at || *at >= scope.trie_nodes.size()) return false;
  const FiniteKeyTrieNode& node = scope.trie_nodes[*at];
  if (std::uint64_t{node.edge_start} + node.edge_count > scope.trie_edges.size()) return false;
  ByteSet next = ByteSet::of("\"\\");
  for (std::uint32_t e = node.edge_start; e < node.edge_start + node.edge_count; ++e) {
    next.insert(scope.trie_edges[e].byte);
  }
  bytes = next;
  return true;
}

LimitResult<std::uint8_t> cursor_key_allowed(const CursorSlab& slab, CursorRef cursor,
                                             const FiniteKeyScope& scope) {
  constexpr std::uint8_t kNotApplicable = 2;
  const CursorEntry* live = live_cursor_entry(slab, cursor);
  // A free entry of the handle's own generation is no cursor to ask; any other dead handle is.
  const bool free_entry = cursor.slot < slab.entries.size() &&
                          cursor.slot < slab.generations.size() &&
                          slab.generations[cursor.slot] == cursor.generation;
  if (live == nullptr && free_entry) return kNotApplicable;
  if (live == nullptr) {
    const std::uint64_t limit = slab.plan != nullptr ? slab.plan->limits.active_validators : 0;
    return limit_error(LimitKind::ActiveValidators, kNoCount, limit);
  }
  const CursorEntry& entry = *live;
  if (entry.kind != 1) return kNotApplicable;
  const SessionState* state = nested_state_of(slab, cursor);
  if (state == nullptr || state->frames.size() != 1) return kNotApplicable;
  const auto* any = std::get_if<Frame::AnyJson>(&state->frames.front().value);
  if (any == nullptr || any->sub_kind != 5 || any->record >= state->any_objects.size()) {
    return kNotApplicable;
  }
  const AnyObjectRecord& record = state->any_objects[any->record];
  KeyProbeContext c{state, &record, {}, &scope};
  bool closed = false;
  // The record's phase: 2 inside a key, 3 after its closing quote (the key joins the seen keys
  // only at the colon), 6 after a comma (a key must follow). Before the first key ("{" may
  // still close the object) and between members the question does not apply.
  switch (record.phase) {
    case 2:
      c.prefix = current_key_bytes(*state, 0);
      if (!record.key_decoder.is_at_boundary()) {
        return any_char_completion(record.key_decoder, c);
      }
      break;
    case 6:
      break;
    case 3:
      if (!record.key_decoder.is_at_boundary()) return kNotApplicable;
      c.prefix = current_key_bytes(*state, 0);
      closed = true;
      break;
    default:
      return kNotApplicable;
  }
  const bool seen = closed && seen_in(c, c.prefix);
  const bool verdict =
      closed ? !seen && some_pattern_accepts(scope, c.prefix) : lazy_pattern_verdict(c, {});
  const auto at = trie_walk(scope, c.prefix, {});
  if (!at || *at >= scope.trie_nodes.size()) return static_cast<std::uint8_t>(verdict ? 1 : 0);
  if (closed) {
    return static_cast<std::uint8_t>((scope.trie_nodes[*at].terminal && !seen) || verdict ? 1 : 0);
  }
  return static_cast<std::uint8_t>(verdict || some_unseen_candidate(c, *at) ? 1 : 0);
}

}  // namespace velquarix
