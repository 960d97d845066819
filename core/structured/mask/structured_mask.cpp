#include "core/structured/mask/structured_mask.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/index/catalogue_row.hpp"
#include "core/mask/bitmask.hpp"
#include "core/primitives/bit_count.hpp"
#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/primitives/utf8.hpp"
#include "core/structured/mask/closing_walk.hpp"
#include "core/structured/mask/detail/judged_trie_walk.hpp"
#include "core/structured/mask/detail/mask_walk_errors.hpp"
#include "core/structured/mask/escape_road.hpp"
#include "core/structured/mask/first_mask_content.hpp"
#include "core/structured/mask/incremental_walk.hpp"
#include "core/structured/mask/known_live_states.hpp"
#include "core/structured/mask/lexical_context.hpp"
#include "core/structured/mask/lone_automaton_road.hpp"
#include "core/structured/mask/number_road.hpp"
#include "core/structured/mask/pattern_closing.hpp"
#include "core/structured/mask/quoted_prefix_road.hpp"
#include "core/structured/mask/space_road.hpp"
#include "core/structured/mask/state_classes.hpp"
#include "core/structured/mask/trie_walk.hpp"
#include "core/structured/plan/mask_memo.hpp"
#include "core/structured/session/byte_dispatch.hpp"
#include "core/structured/session/char_completion.hpp"
#include "core/structured/session/cursor_slab.hpp"
#include "core/structured/session/key_scratch.hpp"
#include "core/structured/session/nested_state.hpp"
#include "core/structured/session/object_frame.hpp"
#include "core/structured/session/string_frame.hpp"
#include "core/structured/session/undo_log.hpp"
#include "core/vocab/json_string_decoder.hpp"

namespace velquarix {
namespace {

// The memo's check kind of "the catalogue-row judgment finds a character bound" (the kinds in
// mask_memo.hpp and the roads' own go up to 16).
constexpr std::uint8_t kCharacterBoundCheck = 17;

using Kind = MaskShortcut::Kind;

// ORs `value_of(k)` into the whole little-endian words k of `to` from `i` to `whole`; returns
// `whole`. Kept free of branches, so that the loop is vectorised.
template <class ValueOf>
std::uint64_t or_words_into(std::uint8_t* __restrict to, std::uint64_t i, std::uint64_t whole,
                            ValueOf&& value_of) noexcept {
  for (; i < whole; ++i) {
    std::uint64_t current;
    std::memcpy(&current, to + 8 * i, 8);
    current |= value_of(i);
    std::memcpy(to + 8 * i, &current, 8);
  }
  return i;
}

// Whether the top frame is an open string body with a maximum and without pattern, between
// characters.
bool bounded_string_body(const SessionState& root, const LexicalContext& context) {
  if (context.bound != 1 || context.automaton != nullptr || root.frames.empty()) return false;
  const auto* string = std::get_if<Frame::String>(&root.frames.back().value);
  if (string == nullptr || string->opened == 0 || !string->decoder.is_at_boundary()) return false;
  const auto* plan = root.plan->node(string->node).as<NodePlan::String>();
  return plan != nullptr && !plan->pattern;
}

// Whether the top frame reads the inside of a string or of a key with its decoder between
// characters, as the catalogue's classes are cut: a token the catalogue calls invalid then
// reaches its invalid byte inside that string (no unescaped quote comes before it), and the
// frame refuses that byte, so no invalid token is taken and none needs a walk. A combinator on
// top refuses a byte that each of its live branches refuses, so it refuses them too when every
// live branch is a nested state that does (checked down to kInvalidRefusalDepth levels).
inline constexpr int kInvalidRefusalDepth = 8;

[[gnu::noinline]] bool top_refuses_invalid_tokens(const SessionState& root, int depth = 0) {
  if (root.frames.empty() || root.dead != 0 || root.value_complete != 0) return false;
  const auto& top = root.frames.back().value;
  if (const auto* string = std::get_if<Frame::String>(&top)) {
    return string->opened != 0 && string->decoder.is_at_boundary();
  }
  if (const auto* object = std::get_if<Frame::Object>(&top)) {
    return object->phase == static_cast<std::uint8_t>(ObjectFramePhase::InKey) &&
           object->key_decoder.is_at_boundary();
  }
  if (const auto* combinator = std::get_if<Frame::Combinator>(&top);
      combinator != nullptr && depth < kInvalidRefusalDepth) {
    const CombinatorRecord& record = combinator->record;
    bool live = false;
    for (std::size_t i = 0; i < record.branches.size(); ++i) {
      if (!bit_is_set(record.alive, i)) continue;
      const SessionState* branch = nested_state_of(root.slab, record.branches[i]);
      if (branch == nullptr || !top_refuses_invalid_tokens(*branch, depth + 1)) return false;
      live = true;
    }
    return live;
  }
  return false;
}

// Steps 6 and 7 of the choice: the lexical fast path for the top frame's context. Sets
// `try_plain` when its budget check is not safe (the incremental walk in plain mode decides), and
// `invalid_refused` when the invalid tokens need no walk.
StructuredResult<MaskShortcut> lexical_fast_path(StructuredSession& session,
                                                 const VocabularyHandle& vocabulary,
                                                 const StructuredLimits& limits, bool& try_plain,
                                                 bool& invalid_refused) {
  SessionState& root = *session.root;
  MaskShortcut none;
  LexicalContext context = classify_lexical_context(root);
  if ((context.automaton != nullptr) != (context.automaton_present != 0)) return none;
  if (context.automaton != nullptr) {
    const ByteDfa& dfa = *context.automaton;
    const std::uint32_t s = context.automaton_state;
    if (s == ByteDfa::kDead || s >= dfa.state_count() || !dfa.step(s, 'a') || !dfa.step(s, 'z')) {
      // A key's automaton that refuses letters (digits only, say) still narrows the key to one
      // bitset: the incremental walk in plain mode collects it.
      try_plain = std::holds_alternative<Frame::Object>(root.frames.back().value);
      return none;
    }
  }
  const auto catalogue = get_or_build_structured_token_catalogue(vocabulary);
  if (catalogue == nullptr || catalogue->plain_max_bytes > context.remaining_bytes) return none;
  std::uint64_t byte_budget = catalogue->plain_max_bytes;
  std::optional<CatalogueSlice> selection;
  if (context.bound == 1) {
    selection =
        select_catalogue_slice(*catalogue, context.remaining_bytes, context.remaining_chars);
    if (!selection) return none;
    byte_budget = std::min(saturating_mul(context.remaining_chars, std::uint64_t{4}),
                           catalogue->plain_max_bytes);
  }
  // A string body with a maximum refuses every byte the body without it refuses, so it refuses
  // every invalid token as that body does (the walk safe for their length). When its maximum
  // leaves room for the longest escaped token, it refuses no escaped token either (a token adds
  // at most one character a byte, a cut character included): the mask is the body's in string
  // mode, with the budget the string-mode walk checks.
  const bool body = bounded_string_body(root, context);
  const bool wide = body && context.remaining_chars >= catalogue->escaped_max_bytes;
  std::uint64_t body_budget = std::max(byte_budget, catalogue->invalid_max_bytes);
  if (wide) {
    body_budget = std::max({body_budget, catalogue->escaped_max_bytes,
                            catalogue->closing_max_bytes});
  }
  auto unsafe = exact_walk_budget_check(root, body ? body_budget : byte_budget);
  if (!unsafe) return std::unexpected(StructuredError{unsafe.error()});
  const bool body_safe = body && !*unsafe;
  const bool string_mode = wide && body_safe;
  if (body && *unsafe) {
    unsafe = exact_walk_budget_check(root, byte_budget);
    if (!unsafe) return std::unexpected(StructuredError{unsafe.error()});
  }
  if (*unsafe) {
    try_plain = true;
    return none;
  }
  context = classify_lexical_context(root);
  if (context.bound == 2) return none;
  MaskShortcut content;
  content.kind = Kind::Content;
  if (selection) {
    content.plain_selection = selection;
    content.long_plain = selection->partial;
  }
  if (string_mode) {
    content.kind = Kind::StringBody;
    content.string_mode = true;
    // Room for every plain token: all of plain_ids, as without a maximum.
    if (selection && !selection->second) content.plain_selection.reset();
    return content;
  }
  invalid_refused = body_safe;
  if (context.automaton_present == 0 || context.automaton == nullptr) return content;
  const MaskMemoKey key{vocabulary.fingerprint, context.node, context.automaton_state, 0, 0};
  std::uint64_t work = 0;
  const auto* keyed = std::get_if<Frame::Object>(&root.frames.back().value);
  const bool key_names = keyed != nullptr && keyed->node == context.node;
  // Kept across plans by the automaton's content too, under the tags the incremental walk's
  // cursors give the same two checks.
  const std::uint8_t verdict = remembered_automaton_verdict(
      session, key, limits, work, *context.automaton, key_names ? 1 : 0, [&] {
        return closure_with_known_states(session, vocabulary.fingerprint, limits,
                                         *context.automaton, context.automaton_state, *catalogue,
                                         key_names);
      });
  content.work = work;
  none.work = work;
  if (verdict == 1) return content;
  // Some plain token kills the automaton of a pattern string or of a key's propertyNames: inside
  // a string or a key no byte can end the value, so a plain token is taken exactly when its
  // bytes keep the automaton live, the tokens of one shared bitset. A regular value ends at a
  // byte its automaton refuses after an accepting state: the bitset serves it only where no
  // plain token meets an accepting state (inside a string value, say); else the exact walk.
  if (std::holds_alternative<Frame::Regular>(root.frames.back().value)) {
    const MaskMemoKey open_key{vocabulary.fingerprint, context.node, context.automaton_state, 0,
                               3};
    const std::uint8_t open = remembered_verdict(session, open_key, limits, work, [&] {
      return live_paths_never_accept(*context.automaton, context.automaton_state,
                                     catalogue->plain_trie, limits.mask_work,
                                     limits.mask_scratch_bytes);
    });
    none.work = work;
    if (open != 1) return none;
  }
  // An automaton that counts characters (a bounded string read as a regular value, say) keeps
  // live exactly the plain tokens of at most so many characters: the catalogue's character
  // slice, with the longer ones chosen by their count, instead of a pass over the plain trie.
  if (!selection) {
    // The catalogue-row judgment, charged the checks it makes (at least kClosureJudgeUnits).
    // Whether it finds a bound is remembered per node and state; the bound itself is judged again
    // where it is found, so a state without one costs nothing once judged.
    PlainRowVerdict row;
    bool judged_here = false;
    const auto judge = [&] {
      std::uint64_t judged = 0;
      row = judge_plain_row(*context.automaton, context.automaton_state, *catalogue, nullptr,
                            limits.mask_work > work ? limits.mask_work - work : 0, judged);
      judged_here = true;
      return LiveCheck{row.road == PlainRowVerdict::Road::CharBound,
                       std::max(judged, kClosureJudgeUnits)};
    };
    const MaskMemoKey bound_key{vocabulary.fingerprint, context.node, context.automaton_state, 0,
                                kCharacterBoundCheck};
    if (remembered_verdict(session, bound_key, limits, work, judge) == 1 && !judged_here) {
      work = saturating_add(work, judge().work);
    }
    if (row.road == PlainRowVerdict::Road::CharBound) {
      const auto slice =
          select_catalogue_slice(*catalogue, catalogue->plain_max_bytes, row.chars_left);
      if (slice) {
        content.plain_selection = *slice;
        content.long_plain = slice->partial;
        content.plain_char_room = row.chars_left;
        content.work = work;
        return content;
      }
    }
  }
  content.filter = live_token_bitset(session, vocabulary, *catalogue, limits, key,
                                     *context.automaton, false, work);
  content.work = work;
  none.work = work;
  return content.filter != nullptr ? content : none;
}

// The state budget of the walk's check where that check, with room for a token of `longest` bytes
// (so that no limit refuses one here), finds nothing blocking and the lexical cursors it gathers
// pass `readers`; none otherwise.
template <class Readers>
std::optional<std::uint64_t> read_alone(StructuredSession& session, std::uint64_t longest,
                                        Readers&& readers) {
  SessionState& root = *session.root;
  WalkCheck check = root_walk_check(root, longest);
  // The budget as the check found it, before the walk's check spends from it.
  const std::uint64_t state_budget = check.state_budget;
  check.bound_allowed = false;
  std::vector<LexicalCursor>& cursors = session.cursor_list;
  cursors.clear();
  const bool alone = !incremental_walk_blocked(root, cursors, check) && readers(cursors);
  cursors.clear();
  if (!alone) return std::nullopt;
  return state_budget;
}

// Whether one liveness cursor reads the bytes: `string`'s pattern, from its state.
bool only_pattern_reads(const std::vector<LexicalCursor>& cursors, const Frame::String& string) {
  return cursors.size() == 1 && cursors[0].kind == kLivenessCursor &&
         cursors[0].node == string.node && cursors[0].state == string.pattern_state;
}

const Frame::String* lone_pattern_string(const SessionState& root);

// A string with a pattern read alone (`lone_pattern_string`: on top, or the one live branch of a
// combinator on top), between characters: inside the string no byte ends the value, so a plain
// token is taken exactly when its bytes keep the pattern's automaton live, the tokens of one
// bitset kept in the plan's shared store (as the lexical fast path serves a pattern string on
// top whose automaton takes letters). The walk's check must find that string's automaton the
// only lexical context and every limit met by the longest plain token; the walk's capacity is
// then reserved as the incremental walk reserves it. Nothing otherwise.
[[gnu::noinline]] StructuredResult<MaskShortcut> lone_pattern_shortcut(
    StructuredSession& session, const VocabularyHandle& vocabulary,
    const StructuredLimits& limits) {
  MaskShortcut none;
  SessionState& root = *session.root;
  const Frame::String* string = lone_pattern_string(root);
  if (string == nullptr) return none;
  const auto* plan = root.plan->node(string->node).as<NodePlan::String>();
  const auto catalogue = get_or_build_structured_token_catalogue(vocabulary);
  if (plan == nullptr || !plan->pattern || catalogue == nullptr) return none;
  const std::uint32_t node = string->node;
  const std::uint32_t state = string->pattern_state;
  if (state == ByteDfa::kDead || state >= plan->pattern->state_count()) return none;
  const std::uint64_t longest = catalogue->plain_max_bytes;
  drop_key_scratch_copies(root);
  const auto state_budget = read_alone(
      session, longest, [&](const auto& cursors) { return only_pattern_reads(cursors, *string); });
  if (!state_budget) return none;
  const MaskMemoKey key{vocabulary.fingerprint, node, state, 0, 0};
  MaskShortcut content;
  content.kind = Kind::Content;
  // Kept in the plan's store and across plans by the automaton's content.
  content.filter = live_token_bitset(session, vocabulary, *catalogue, limits, key, *plan->pattern,
                                     false, content.work);
  none.work = content.work;
  if (content.filter == nullptr) return none;
  WalkCheck reserve;
  reserve.state_budget = *state_budget;
  reserve.longest_token = longest;
  if (auto r = reserve_walk_capacity(root, reserve); !r) {
    return std::unexpected(StructuredError{r.error()});
  }
  return content;
}

}  // namespace

const Frame::String* detail::pattern_string_read_alone(StructuredSession& session,
                                                       std::uint64_t longest) {
  SessionState& root = *session.root;
  const Frame::String* string = lone_pattern_string(root);
  if (string == nullptr) return nullptr;
  const auto* plan = root.plan->node(string->node).as<NodePlan::String>();
  if (plan == nullptr || !plan->pattern || string->pattern_state == ByteDfa::kDead ||
      string->pattern_state >= plan->pattern->state_count()) {
    return nullptr;
  }
  drop_key_scratch_copies(root);
  const auto alone = read_alone(
      session, longest, [&](const auto& cursors) { return only_pattern_reads(cursors, *string); });
  return alone ? string : nullptr;
}

namespace {

// Nesting looked through by `reads_no_lexeme`.
inline constexpr int kNoLexemeDepth = 16;

// Whether no lexical context can read the next bytes of `state`: the incremental walk's check
// finds it blocked whatever it judges on the way. So it is where the value is dead or whole, or
// the top frame waits for a value to begin or reads a container's punctuation (an array, a
// number, a string not opened yet, an object outside its keys with no names schema, an any-value
// scalar or container outside a key). Under a combinator on top the check blocks as soon as it
// meets a live branch it cannot read (a nested state of that kind, or a cursor of no lexical
// kind): every rule it has for branches (all of them read, a witness with the others observed,
// or each read in turn) reads every live branch before it lets the walk on.
bool reads_no_lexeme(const SessionState& state, int depth = 0) {
  if (state.dead != 0 || state.value_complete != 0 || state.frames.empty()) return true;
  const auto& top = state.frames.back().value;
  if (std::holds_alternative<Frame::Array>(top) || std::holds_alternative<Frame::Number>(top)) {
    return true;
  }
  if (const auto* string = std::get_if<Frame::String>(&top)) return string->opened == 0;
  if (const auto* object = std::get_if<Frame::Object>(&top)) {
    return object->phase != static_cast<std::uint8_t>(ObjectFramePhase::InKey) &&
           object->property_names_installed == 0;
  }
  if (const auto* any = std::get_if<Frame::AnyJson>(&top)) {
    if (any->sub_kind == 2 || any->sub_kind == 4) return true;
    return any->sub_kind == 5 && any->record < state.any_objects.size() &&
           state.any_objects[any->record].phase != 2;
  }
  const auto* combinator = std::get_if<Frame::Combinator>(&top);
  if (combinator == nullptr || depth >= kNoLexemeDepth) return false;
  const CombinatorRecord& record = combinator->record;
  const CursorSlab& slab = state.slab;
  bool live = false;
  for (std::size_t i = 0; i < record.branches.size(); ++i) {
    if (!bit_is_set(record.alive, i)) continue;
    live = true;
    const CursorRef cursor = record.branches[i];
    if (cursor.slot >= slab.entries.size() || cursor.slot >= slab.generations.size() ||
        slab.generations[cursor.slot] != cursor.generation) {
      return true;
    }
    const CursorEntry& entry = slab.entries[cursor.slot];
    if (entry.kind == 0) continue;  // an automaton: a record, read on
    if (entry.kind != 1 || entry.first >= slab.nested.size() ||
        slab.nested[entry.first] == nullptr ||
        reads_no_lexeme(*slab.nested[entry.first], depth + 1)) {
      return true;
    }
  }
  return !live;
}

// Steps 4 to 8: which shortcut serves this position.
StructuredResult<MaskShortcut> choose_shortcut(StructuredSession& session,
                                               const VocabularyHandle& vocabulary,
                                               const StructuredLimits& limits, MaskTrace& trace,
                                               bool& invalid_refused) {
  // Where no lexical context reads the next bytes (most value starts), both incremental walks
  // are blocked, the lexical fast path has no context and no pattern string is read alone: every
  // shortcut declines. Said at once, without judging the automata of branches on the way (their
  // verdicts could not unblock the walk), the walks' one change to the session made as they
  // make it.
  if (reads_no_lexeme(*session.root)) {
    if (get_or_build_structured_token_catalogue(vocabulary) != nullptr &&
        vocabulary.canonical != nullptr) {
      drop_key_scratch_copies(*session.root);
    }
    return MaskShortcut{};
  }
  auto shortcut = incremental_trie_walk(session, vocabulary, limits, true);
  if (!shortcut) return shortcut;
  trace.shortcut_work = saturating_add(trace.shortcut_work, shortcut->work);
  if (shortcut->kind != Kind::None) {
    trace.road = MaskRoad::IncrementalString;
    return shortcut;
  }
  bool try_plain = classify_lexical_context(*session.root).bound == 2;
  if (!try_plain) {
    auto fast = lexical_fast_path(session, vocabulary, limits, try_plain, invalid_refused);
    if (!fast) return fast;
    trace.shortcut_work = saturating_add(trace.shortcut_work, fast->work);
    if (fast->kind != Kind::None) {
      trace.road = MaskRoad::LexicalFast;
      return fast;
    }
  }
  invalid_refused = false;
  if (try_plain) {
    shortcut = incremental_trie_walk(session, vocabulary, limits, false);
    if (!shortcut) return shortcut;
    trace.shortcut_work = saturating_add(trace.shortcut_work, shortcut->work);
    if (shortcut->kind != Kind::None) {
      trace.road = MaskRoad::IncrementalPlain;
      return shortcut;
    }
  }
  shortcut = lone_pattern_shortcut(session, vocabulary, limits);
  if (!shortcut) return shortcut;
  trace.shortcut_work = saturating_add(trace.shortcut_work, shortcut->work);
  if (shortcut->kind != Kind::None) trace.road = MaskRoad::LexicalFast;
  return shortcut;
}

// ORs the plain selection (first AND character slice AND filter) into `out`, word by word.
void or_plain_selection(std::span<std::uint8_t> out, const CatalogueSlice& selection,
                        const std::vector<std::uint64_t>* filter) noexcept {
  // Past the character slice or the filter every word is 0: nothing to OR there.
  std::uint64_t count = std::min<std::uint64_t>(selection.first.size(), (out.size() + 7) / 8);
  if (selection.second) count = std::min<std::uint64_t>(count, selection.second->size());
  if (filter != nullptr) count = std::min<std::uint64_t>(count, filter->size());
  const std::uint64_t* __restrict first = selection.first.data();
  const std::uint64_t* __restrict second = selection.second ? selection.second->data() : nullptr;
  const std::uint64_t* __restrict keep = filter != nullptr ? filter->data() : nullptr;
  std::uint8_t* __restrict to = out.data();
  const auto word = [&](std::uint64_t i) {
    std::uint64_t value = first[i];
    if (second != nullptr) value &= second[i];
    if (keep != nullptr) value &= keep[i];
    return value;
  };
  std::uint64_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // One loop per combination, each free of branches so that it is vectorised.
    const std::uint64_t whole = std::min<std::uint64_t>(count, out.size() / 8);
    const auto run = [&](auto&& value_of) { i = or_words_into(to, i, whole, value_of); };
    if (second != nullptr && keep != nullptr) {
      run([&](std::uint64_t k) { return first[k] & second[k] & keep[k]; });
    } else if (second != nullptr) {
      run([&](std::uint64_t k) { return first[k] & second[k]; });
    } else if (keep != nullptr) {
      run([&](std::uint64_t k) { return first[k] & keep[k]; });
    } else {
      run([&](std::uint64_t k) { return first[k]; });
    }
  }
  for (; i < count; ++i) {
    const std::uint64_t value = word(i);
    const std::uint64_t end = std::min<std::uint64_t>(8, out.size() - 8 * i);
    for (std::uint64_t b = 0; b < end; ++b) {
      to[8 * i + b] |= static_cast<std::uint8_t>(value >> (8 * b));
    }
  }
}

// The session's closing-suffix table for `closing_trie`, built on first use; null when it cannot
// be.
const ClosingSuffixTable* closing_table(StructuredSession& session, const ByteTrie& closing_trie) {
  if (session.closing_suffixes == nullptr ||
      session.closing_suffixes->fingerprint != closing_trie.fingerprint()) {
    session.closing_suffixes = shared_closing_suffix_table(closing_trie);
  }
  return session.closing_suffixes.get();
}

// Writes a[i] | b[i] over the whole of `out` (the two bitsets have one length; bytes past them
// are zeroed), least significant byte first: the mask's first write, so nothing is read back.
void store_bitset_pair_into_mask(std::span<std::uint8_t> out, const std::vector<std::uint64_t>& a,
                                 const std::vector<std::uint64_t>& b) noexcept {
  const std::uint64_t count = std::min<std::uint64_t>(a.size(), (out.size() + 7) / 8);
  std::uint64_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // Restrict-qualified, so that the loop is vectorised: `out` does not overlap the bitsets.
    const std::uint64_t* __restrict x = a.data();
    const std::uint64_t* __restrict y = b.data();
    std::uint8_t* __restrict to = out.data();
    const std::uint64_t whole = std::min<std::uint64_t>(count, out.size() / 8);
    for (; i < whole; ++i) {
      const std::uint64_t value = x[i] | y[i];
      std::memcpy(to + 8 * i, &value, 8);
    }
  }
  for (; i < count; ++i) {
    const std::uint64_t value = a[i] | b[i];
    const std::uint64_t end = std::min<std::uint64_t>(8, out.size() - 8 * i);
    for (std::uint64_t k = 0; k < end; ++k) {
      out[8 * i + k] = static_cast<std::uint8_t>(value >> (8 * k));
    }
  }
  const std::uint64_t written = std::min<std::uint64_t>(8 * count, out.size());
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(written), out.end(), std::uint8_t{0});
}

// Writes (plain[i] | escaped[i]) & filter[i] over the whole of `out`, least significant byte
// first, a word past a bitset's end reading 0 from it (escaped and filter when given): what
// zeroing `out` and ORing each class through the filter into it gives, in one pass.
void store_classes_into_mask(std::span<std::uint8_t> out, const std::vector<std::uint64_t>& plain,
                             const std::vector<std::uint64_t>* escaped,
                             const std::vector<std::uint64_t>* filter) noexcept {
  std::uint64_t count = std::min<std::uint64_t>((out.size() + 7) / 8, plain.size());
  if (escaped != nullptr) {
    count = std::max<std::uint64_t>(count,
                                    std::min<std::uint64_t>((out.size() + 7) / 8, escaped->size()));
  }
  if (filter != nullptr) count = std::min<std::uint64_t>(count, filter->size());
  const std::uint64_t plain_count = std::min<std::uint64_t>(count, plain.size());
  const std::uint64_t escaped_count =
      escaped != nullptr ? std::min<std::uint64_t>(count, escaped->size()) : 0;
  const std::uint64_t* __restrict a = plain.data();
  const std::uint64_t* __restrict b = escaped != nullptr ? escaped->data() : nullptr;
  const std::uint64_t* __restrict keep = filter != nullptr ? filter->data() : nullptr;
  std::uint8_t* __restrict to = out.data();
  const auto word = [&](std::uint64_t i) {
    std::uint64_t value = i < plain_count ? a[i] : 0;
    if (i < escaped_count) value |= b[i];
    if (keep != nullptr) value &= keep[i];
    return value;
  };
  std::uint64_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // The words both classes hold, free of branches so that the loop is vectorised.
    const std::uint64_t whole = std::min<std::uint64_t>(
        {escaped != nullptr ? std::min(plain_count, escaped_count) : plain_count, out.size() / 8});
    const auto run = [&](auto&& value_of) {
      for (; i < whole; ++i) {
        const std::uint64_t value = value_of(i);
        std::memcpy(to + 8 * i, &value, 8);
      }
    };
    if (b != nullptr && keep != nullptr) {
      run([&](std::uint64_t k) { return (a[k] | b[k]) & keep[k]; });
    } else if (b != nullptr) {
      run([&](std::uint64_t k) { return a[k] | b[k]; });
    } else if (keep != nullptr) {
      run([&](std::uint64_t k) { return a[k] & keep[k]; });
    } else {
      run([&](std::uint64_t k) { return a[k]; });
    }
  }
  for (; i < count; ++i) {
    const std::uint64_t value = word(i);
    const std::uint64_t end = std::min<std::uint64_t>(8, out.size() - 8 * i);
    for (std::uint64_t k = 0; k < end; ++k) {
      to[8 * i + k] = static_cast<std::uint8_t>(value >> (8 * k));
    }
  }
  const std::uint64_t written = std::min<std::uint64_t>(8 * count, out.size());
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(written), out.end(), std::uint8_t{0});
}

// The mask image of a plain string body, plain_ids OR escaped_ids over a mask of `length` bytes,
// made once per catalogue on each thread: the commonest mask then starts as one copy. Tied to
// the catalogue's control block (a weak reference), so another catalogue at the same address
// never reads a stale image. Null when it cannot be allocated.
const std::vector<std::uint8_t>* string_body_image(
    const std::shared_ptr<const StructuredTokenCatalogue>& catalogue, std::uint64_t length) {
  struct Image {
    std::weak_ptr<const StructuredTokenCatalogue> owner;
    std::vector<std::uint8_t> bytes;
  };
  static thread_local Image image;
  const bool same = !image.owner.owner_before(catalogue) && !catalogue.owner_before(image.owner);
  if (same && !image.owner.expired() && image.bytes.size() == length) return &image.bytes;
  image.owner.reset();
  if (!try_resize(image.bytes, static_cast<std::size_t>(length))) {
    image.bytes = {};
    return nullptr;
  }
  store_bitset_pair_into_mask(image.bytes, catalogue->plain_ids, catalogue->escaped_ids);
  image.owner = catalogue;
  return &image.bytes;
}

// The tokens of the long-plain trie (plain, 33 characters or more) as (characters, id), by
// characters ascending, read once per catalogue on each thread (tied to it as the image above).
// Null when the trie is inconsistent or the list cannot be allocated.
const std::vector<std::pair<std::uint32_t, std::uint32_t>>* long_plain_counts(
    const std::shared_ptr<const StructuredTokenCatalogue>& catalogue) {
  struct Counts {
    std::weak_ptr<const StructuredTokenCatalogue> owner;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> tokens;
  };
  static thread_local Counts counts;
  const bool same =
      !counts.owner.owner_before(catalogue) && !catalogue.owner_before(counts.owner);
  if (same && !counts.owner.expired()) return &counts.tokens;
  counts.owner.reset();
  counts.tokens.clear();
  const ByteTrie& trie = catalogue->long_plain_trie;
  const auto edges = trie.node_edge_offsets();
  const auto leaves = trie.node_leaf_offsets();
  const auto labels = trie.edge_labels();
  const auto targets = trie.edge_targets();
  const auto ids = trie.leaf_token_ids();
  try {
    // Depth first with an explicit stack: (node, characters on its path). A character starts at
    // every byte that is no UTF-8 continuation byte.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stack;
    if (trie.node_count() > 0) stack.emplace_back(0, 0);
    while (!stack.empty()) {
      const auto [node, chars] = stack.back();
      stack.pop_back();
      const std::uint64_t next = std::uint64_t{node} + 1;
      if (node >= trie.node_count() || next >= edges.size() || next >= leaves.size() ||
          leaves[node] > leaves[next] || leaves[next] > ids.size() || edges[node] > edges[next] ||
          edges[next] > labels.size() || edges[next] > targets.size() ||
          stack.size() + (edges[next] - edges[node]) > trie.node_count()) {
        return nullptr;
      }
      for (std::uint32_t i = leaves[node]; i < leaves[next]; ++i) {
        counts.tokens.emplace_back(chars, ids[i]);
      }
      for (std::uint32_t e = edges[node]; e < edges[next]; ++e) {
        if (labels[e] > 255) return nullptr;
        stack.emplace_back(targets[e], chars + ((labels[e] & 0xC0) != 0x80 ? 1 : 0));
      }
    }
    std::sort(counts.tokens.begin(), counts.tokens.end());
  } catch (...) {
    counts.tokens.clear();
    return nullptr;
  }
  counts.owner = catalogue;
  return &counts.tokens;
}

// The tokens of the escaped trie as (characters they start, id), by characters ascending: the
// characters a fresh string decoder completes on their bytes, and one more where it ends inside a
// character, an escape or a surrogate pair. Read once per catalogue on each thread (tied to it
// as the lists above). Null when the trie is inconsistent, a token is not what the escaped class
// holds (the decoder refuses a byte) or the list cannot be allocated.
const std::vector<std::pair<std::uint32_t, std::uint32_t>>* escaped_start_counts(
    const std::shared_ptr<const StructuredTokenCatalogue>& catalogue) {
  struct Counts {
    std::weak_ptr<const StructuredTokenCatalogue> owner;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> tokens;
    bool valid = false;
  };
  static thread_local Counts counts;
  const bool same = !counts.owner.owner_before(catalogue) && !catalogue.owner_before(counts.owner);
  if (same && !counts.owner.expired()) return counts.valid ? &counts.tokens : nullptr;
  counts.owner.reset();
  counts.tokens.clear();
  counts.valid = false;
  const ByteTrie& trie = catalogue->escaped_trie;
  const auto edges = trie.node_edge_offsets();
  const auto leaves = trie.node_leaf_offsets();
  const auto labels = trie.edge_labels();
  const auto targets = trie.edge_targets();
  const auto ids = trie.leaf_token_ids();
  struct Entry {
    std::uint32_t node = 0;
    std::uint32_t completed = 0;
    JsonStringDecoder decoder;
  };
  try {
    // Depth first with an explicit stack.
    std::vector<Entry> stack;
    if (trie.node_count() > 0) stack.push_back(Entry{});
    bool consistent = true;
    while (consistent && !stack.empty()) {
      const Entry entry = stack.back();
      stack.pop_back();
      const std::uint32_t node = entry.node;
      const std::uint64_t next = std::uint64_t{node} + 1;
      if (node >= trie.node_count() || next >= edges.size() || next >= leaves.size() ||
          leaves[node] > leaves[next] || leaves[next] > ids.size() || edges[node] > edges[next] ||
          edges[next] > labels.size() || edges[next] > targets.size() ||
          stack.size() + (edges[next] - edges[node]) > trie.node_count()) {
        consistent = false;
        break;
      }
      const std::uint32_t started = entry.completed + (entry.decoder.is_at_boundary() ? 0u : 1u);
      for (std::uint32_t i = leaves[node]; i < leaves[next]; ++i) {
        counts.tokens.emplace_back(started, ids[i]);
      }
      for (std::uint32_t e = edges[node]; e < edges[next]; ++e) {
        if (labels[e] > 255) {
          consistent = false;
          break;
        }
        Entry child{targets[e], entry.completed, entry.decoder};
        const std::uint32_t c =
            decode_string_byte(child.decoder, static_cast<std::uint8_t>(labels[e]));
        if (c == JsonStringDecoder::invalid) {
          consistent = false;
          break;
        }
        if (c != JsonStringDecoder::needs_more) ++child.completed;
        stack.push_back(child);
      }
    }
    if (!consistent) return nullptr;
    std::sort(counts.tokens.begin(), counts.tokens.end());
  } catch (...) {
    counts.tokens.clear();
    return nullptr;
  }
  counts.owner = catalogue;
  counts.valid = true;
  return &counts.tokens;
}

// The characters a plain string body still takes, when the lexical fast path settled the
// position: the top frame is a string without pattern, between characters, whose maximum alone
// bounds it, and nothing else reads its bytes. A plain token is then taken exactly when its
// characters fit (the character slices rest on the same), so the long plain tokens need no
// walk. Nothing otherwise.
std::optional<std::uint64_t> plain_body_room(const SessionState& root,
                                             const MaskShortcut& shortcut,
                                             const MaskTrace& trace) {
  if (trace.road != MaskRoad::LexicalFast || shortcut.filter != nullptr ||
      !shortcut.plain_selection || root.frames.empty() || byte_observers_present(root) ||
      validators_watch_top_value(root)) {
    return std::nullopt;
  }
  const auto* string = std::get_if<Frame::String>(&root.frames.back().value);
  if (string == nullptr || string->opened == 0 || !string->decoder.is_at_boundary()) {
    return std::nullopt;
  }
  const auto* plan = root.plan->node(string->node).as<NodePlan::String>();
  if (plan == nullptr || plan->pattern || !plan->max_length ||
      string->char_count > *plan->max_length) {
    return std::nullopt;
  }
  return *plan->max_length - string->char_count;
}

// The String frame with a pattern that alone reads the next bytes: the top frame, or the top
// frame of the one live branch of a combinator on top (its other branches dead), open between
// characters, without a maximum, with no other cursor, observer or builder hearing its bytes.
// Null otherwise.
const Frame::String* lone_pattern_string(const SessionState& root) {
  if (root.frames.empty() || root.dead != 0 || root.value_complete != 0 ||
      byte_observers_present(root) || root.observed_arrays != 0 || root.dependent_objects != 0) {
    return nullptr;
  }
  const SessionState* state = &root;
  if (const auto* combinator = std::get_if<Frame::Combinator>(&root.frames.back().value)) {
    const CombinatorRecord& record = combinator->record;
    if (!record.pending.empty() || !own_cursors_alone_watch_top_value(root)) return nullptr;
    const SessionState* lone = nullptr;
    for (std::size_t i = 0; i < record.branches.size(); ++i) {
      if (!bit_is_set(record.alive, i)) continue;
      if (lone != nullptr) return nullptr;
      lone = nested_state_of(root.slab, record.branches[i]);
      if (lone == nullptr) return nullptr;
    }
    if (lone == nullptr || lone->frames.size() != 1 || lone->dead != 0 ||
        lone->value_complete != 0 || byte_observers_present(*lone) || lone->observed_arrays != 0 ||
        lone->dependent_objects != 0) {
      return nullptr;
    }
    state = lone;
  } else if (validators_watch_top_value(root)) {
    return nullptr;
  }
  const auto* string = std::get_if<Frame::String>(&state->frames.back().value);
  if (string == nullptr || string->opened == 0 || !string->decoder.is_at_boundary() ||
      string->pattern_present == 0 || string->char_count > UINT32_MAX / 2) {
    return nullptr;
  }
  const auto* plan = state->plan->node(string->node).as<NodePlan::String>();
  if (plan == nullptr || !plan->pattern || plan->max_length) return nullptr;
  return string;
}

// The plan's shared store, where it may keep a bitset of the vocabulary within the memo's and
// the scratch's bytes; null otherwise.
SharedMaskStore* escape_store(const StructuredSession& session, const VocabularyHandle& vocabulary,
                              const StructuredLimits& limits) {
  SharedMaskStore* store = shared_mask_store(session, limits);
  const std::uint64_t words = (vocabulary.canonical->mask_width() + 63) / 64;
  if (store == nullptr || saturating_mul(words, std::uint64_t{8}) >
                              std::min(limits.mask_memo_bytes / 2, limits.mask_scratch_bytes)) {
    return nullptr;
  }
  return store;
}

// Sets in `out` the escaped tokens kept under `key` in the plan's shared store, charging one
// unit a token as the walks count a token taken; where none are kept, `judge` fills a bitset of
// them (false where it cannot, and the escaped trie is walked exactly instead), and they are kept
// with their count (what a later copy charges). False where no bitset can be had. `found`: what
// the caller found under `key` already (null: looked up here).
template <class Judge>
StructuredResult<bool> or_remembered_escapes(
    StructuredSession& session, const VocabularyHandle& vocabulary,
    const StructuredTokenCatalogue& catalogue, const StructuredLimits& limits,
    SharedMaskStore& store, const MaskMemoKey& key, std::span<std::uint8_t> out,
    std::uint64_t& work, Judge&& judge,
    std::shared_ptr<const std::vector<std::uint64_t>> found = nullptr) {
  const std::uint64_t words = (vocabulary.canonical->mask_width() + 63) / 64;
  const SharedMaskKey shared_key{key, limits.mask_work, limits.mask_scratch_bytes};
  std::shared_ptr<const std::vector<std::uint64_t>> taken =
      found != nullptr ? std::move(found) : store.find_bitset(shared_key);
  if (taken != nullptr && taken->size() == words + 1) {
    const std::uint64_t tokens = taken->back();
    if (work > limits.mask_work || limits.mask_work - work < tokens) {
      return detail::mask_limit_failure(LimitKind::MaskWork, limits.mask_work + 1,
                                        limits.mask_work);
    }
    work += tokens;
    or_token_bitset_into_mask(out.data(), out.size(), taken->data(), words, nullptr, 0);
    return true;
  }
  std::vector<std::uint64_t> bits;
  if (!try_reserve(bits, static_cast<std::size_t>(words + 1))) return false;
  bits.assign(static_cast<std::size_t>(words), 0);
  if (!judge(bits)) {
    std::vector<std::uint8_t> walked;
    if (!try_resize(walked, out.size())) return false;
    if (auto r = exact_trie_walk(session, *vocabulary.canonical, catalogue.escaped_trie, walked,
                                 limits.mask_work, limits.mask_scratch_bytes, work);
        !r) {
      return std::unexpected(r.error());
    }
    std::fill(bits.begin(), bits.end(), std::uint64_t{0});
    for (std::size_t i = 0; i < walked.size() && i / 8 < bits.size(); ++i) {
      bits[i / 8] |= std::uint64_t{walked[i]} << (8 * (i % 8));
    }
  }
  bits.push_back(bit_count_of_words(bits));
  try {
    taken = std::make_shared<const std::vector<std::uint64_t>>(std::move(bits));
  } catch (...) {
    return false;
  }
  store.keep_bitset(shared_key, taken);
  or_token_bitset_into_mask(out.data(), out.size(), taken->data(), words, nullptr, 0);
  return true;
}

// The escaped tokens of pattern string bodies kept across plans, under the pattern automaton's
// digest (incremental_walk.hpp), in a store of their own so that they never crowd out the
// bitsets of the other roads: some eighty o200k bitsets.
constexpr std::uint32_t kPatternBodyEscapesTag = 6;
constexpr std::uint64_t kPatternEscapeBytes = 2u << 20;
// Leaked on purpose, as the process's other stores: nothing races with its destruction at exit.
SharedMaskStore& pattern_escape_store() noexcept {
  static SharedMaskStore* const store =
      new SharedMaskStore(std::weak_ptr<const StructuredPlan>{}, kPatternEscapeBytes);
  return *store;
}

// The escaped and invalid tokens a string body with a pattern takes, where that body alone reads
// them (`lone_pattern_string`) and no token of those classes can meet a limit: none holds an
// unescaped quote, so each stays inside the body, whose state is then all that decides it, and
// that state is its plan node and its pattern's state (its decoder between characters, no
// maximum). Between characters the body refuses every invalid token, so only the escaped ones
// are walked exactly, once per node and state, and their tokens are kept in the plan's shared
// store; later masks OR them in. False (nothing done) where the
// position is not such a body or the store cannot keep them.
[[gnu::noinline]] StructuredResult<bool> pattern_body_escapes(
    StructuredSession& session, const VocabularyHandle& vocabulary,
    const StructuredTokenCatalogue& catalogue, const StructuredLimits& limits,
    std::span<std::uint8_t> out, std::uint64_t& work) {
  SessionState& root = *session.root;
  const Frame::String* string = lone_pattern_string(root);
  if (string == nullptr || !top_refuses_invalid_tokens(root)) return false;
  SharedMaskStore* store = escape_store(session, vocabulary, limits);
  if (store == nullptr) return false;
  // Room for the longest token of both classes.
  const auto lone = [&](const auto& cursors) { return only_pattern_reads(cursors, *string); };
  if (!read_alone(session, std::max(catalogue.escaped_max_bytes, catalogue.invalid_max_bytes),
                  lone)) {
    return false;
  }
  MaskMemoKey key{vocabulary.fingerprint, string->node, string->pattern_state, 0, 5};
  // What the body takes depends on the pattern's state only as far as the strings it accepts
  // from there: a state not met yet takes what an equivalent one took, kept under the smallest.
  const auto* pattern_plan = root.plan->node(string->node).as<NodePlan::String>();
  auto found = store->find_bitset(SharedMaskKey{key, limits.mask_work, limits.mask_scratch_bytes});
  std::optional<SharedMaskKey> wide;
  if (found == nullptr && pattern_plan != nullptr && pattern_plan->pattern) {
    key.state = detail::state_class(session, limits, *pattern_plan->pattern, key.state, work);
    // Nor does it depend on the plan beyond the pattern's automaton (its table is that
    // automaton's rows): plans built alike, one a dialect, share what one of them walked.
    const SharedMaskKey own{key, limits.mask_work, limits.mask_scratch_bytes};
    found = store->find_bitset(own);
    if (found == nullptr) {
      wide = detail::automaton_verdict_key(session, key, limits, *pattern_plan->pattern,
                                           kPatternBodyEscapesTag, work);
    }
    if (wide) {
      const std::uint64_t words = (vocabulary.canonical->mask_width() + 63) / 64;
      auto shared = pattern_escape_store().find_bitset(*wide);
      if (shared != nullptr && shared->size() == words + 1) {
        store->keep_bitset(own, shared);
        found = std::move(shared);
        wide.reset();
      }
    }
  }
  auto served = or_remembered_escapes(
      session, vocabulary, catalogue, limits, *store, key, out, work,
      [&](std::vector<std::uint64_t>& bits) {
        // The body refuses every invalid token (it reads between characters): only the escaped
        // ones are judged, byte by byte as the body would, else walked exactly.
        const auto* plan = root.plan->node(string->node).as<NodePlan::String>();
        std::uint64_t judged = work;
        if (plan != nullptr &&
            pattern_escaped_tokens(catalogue.escaped_trie, *plan, *string, bits, limits.mask_work,
                                   limits.mask_scratch_bytes, judged)) {
          work = judged;
          return true;
        }
        return false;
      },
      std::move(found));
  if (served && *served && wide) {
    const auto kept =
        store->find_bitset(SharedMaskKey{key, limits.mask_work, limits.mask_scratch_bytes});
    if (kept != nullptr) pattern_escape_store().keep_bitset(*wide, kept);
  }
  return served;
}

// The escaped tokens of a key of a map whose patterns alone bound its keys, as
// pattern_key_escapes keeps them, across plans: they depend on nothing of the plan but the key
// automaton's content and state (the guards there leave no name, present key, names schema or
// observer to read them, and room for each under every limit), so they are also kept in the
// process-wide store of automata built alike, under the automaton's digest. With `take`, a
// bitset kept there and not yet in the plan's store is copied into it (finding the digest adds
// its units to `work`); otherwise the plan's bitset is kept there. Where either store is full,
// nothing is shared.
[[gnu::noinline]] void share_key_escapes(const StructuredSession& session,
                                         const VocabularyHandle& vocabulary,
                                         const StructuredLimits& limits, SharedMaskStore& store,
                                         const MaskMemoKey& key, const ByteDfa& keys, bool open,
                                         std::uint64_t& work, bool take) {
  // An open map's automaton holds the keys its false patterns leave, a closed map's those its
  // patterns admit: alike content, other readings, so each kind under a tag of its own.
  const std::uint32_t tag = open ? 4 : 3;
  const SharedMaskKey own{key, limits.mask_work, limits.mask_scratch_bytes};
  const auto kept = store.find_bitset(own);
  if (take == (kept != nullptr)) return;
  const auto wide = detail::automaton_verdict_key(session, key, limits, keys, tag, work);
  if (!wide) return;
  SharedMaskStore& shared = detail::automaton_bitset_store();
  const std::uint64_t words = (vocabulary.canonical->mask_width() + 63) / 64;
  if (!take) {
    shared.keep_bitset(*wide, kept);
    return;
  }
  // With the count of its tokens after the words, as the plan's store keeps it.
  const auto found = shared.find_bitset(*wide);
  if (found != nullptr && found->size() == words + 1) store.keep_bitset(own, found);
}

// The escaped tokens (an escape or a cut character among their bytes, no unescaped quote) that
// the key of an open map takes from `state` of its key automaton `keys` (the state the key so
// far leads to, between characters), judged byte by byte as the key step does: a byte the
// decoder refuses is refused; a whole character must keep the automaton live; a partial one
// must have a completion that does (the same walker over the same probes and range tests as the
// key's). Where the map takes no name, no required name presses and no names schema reads the
// key, that is all the key's step reads. One unit an edge, one a token set. False (words partly
// set) when the budget or the trie does not allow it, or when the exact walk of these tokens
// might not fit its scratch (a frame for each node along a path and for each of its edges).
[[gnu::always_inline]] inline bool judge_open_key_escapes(
    const ByteTrie& trie, const ByteDfa& keys, std::uint32_t state,
    const JsonStringDecoder& decoder, std::uint64_t longest, std::span<std::uint64_t> words,
    std::uint64_t budget, std::uint64_t scratch_limit, std::uint64_t& work) {
  struct Entry {
    std::uint32_t node = 0;
    std::uint32_t state = 0;
    JsonStringDecoder decoder;
  };
  const std::uint64_t slots = std::max<std::uint64_t>(trie.max_walk_stack(), 1);
  if (saturating_mul(saturating_add(slots, saturating_add(longest, std::uint64_t{2})),
                     kWalkFrameBytes) > scratch_limit ||
      saturating_mul(slots, std::uint64_t{sizeof(Entry)}) > scratch_limit ||
      trie.node_count() == 0 || state == ByteDfa::kDead || state >= keys.state_count()) {
    return false;
  }
  std::vector<Entry> stack;
  if (!try_reserve(stack, static_cast<std::size_t>(slots))) return false;
  // Whether some completion of the partial character keeps the automaton live from `from`.
  const auto completes = [&](const JsonStringDecoder& decoder, std::uint32_t from) {
    const auto probe = [&](std::uint32_t cp) {
      std::uint8_t bytes[4];
      const std::size_t n = encode_utf8(cp, bytes);
      return keys.walk(from, std::span<const std::uint8_t>(bytes, n)).has_value();
    };
    const auto range_live = [&](std::uint32_t lo, std::uint32_t hi) -> std::uint8_t {
      if (hi < lo || hi > 0x10FFFF) return 0;
      const auto length = [](std::uint32_t cp) {
        return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
      };
      if (length(lo) != length(hi)) return 2;
      return keys.any_code_point_live(from, lo, hi);
    };
    const std::uint8_t answer = any_char_completion(decoder, probe, range_live);
    return (answer == 2 ? completion_by_ranges(decoder, range_live) : answer) != 0;
  };
  if (!decoder.is_at_boundary()) return false;
  return detail::walk_judged_trie(
      trie, stack, Entry{0, state, decoder}, words, budget, work,
      [&](const Entry& entry, std::uint8_t byte, Entry& child) {
        const std::uint32_t c = decode_string_byte(child.decoder, byte);
        if (c == JsonStringDecoder::invalid) return false;
        if (c < JsonStringDecoder::needs_more) {
          std::uint8_t bytes[4];
          const std::size_t n = encode_utf8(c, bytes);
          const auto to = keys.walk(entry.state, std::span<const std::uint8_t>(bytes, n));
          if (!to) return false;
          child.state = *to;
        }
        return child.decoder.is_at_boundary() || completes(child.decoder, child.state);
      });
}

// The escaped tokens a key takes inside a map whose keys its patterns alone bound (no names, no
// propertyNames, no required name pressing): a closed map's keys are those its patterns admit,
// an open map's those its false patterns leave. Where the object alone reads the key and holds
// no key yet, none of those tokens holds an unescaped quote, so each stays inside the key, and
// each of its characters is judged by that key automaton from the state the key so far leads to
// (no name to narrow, no present key to count as used; which schema the value takes is read only
// once the key ends). The object is on top, or is the one frame of the one live branch of a
// combinator on top that nothing else watches (a schema of no type reads an object so). With
// room for the longest of them under every limit (the walk's check), what the key takes depends
// on the plan node and that state alone: walked exactly once per node and state, and kept in the
// plan's shared store; later masks OR them in. Between characters the key refuses every invalid
// token. False (nothing done) where the position is not such a key or the store cannot keep
// them.
[[gnu::noinline]] StructuredResult<bool> pattern_key_escapes(
    StructuredSession& session, const VocabularyHandle& vocabulary,
    const StructuredTokenCatalogue& catalogue, const StructuredLimits& limits,
    std::span<std::uint8_t> out, std::uint64_t& work) {
  SessionState& root = *session.root;
  const auto unobserved = [](const SessionState& state) {
    return !state.frames.empty() && state.dead == 0 && state.value_complete == 0 &&
           !byte_observers_present(state) && state.observed_arrays == 0 &&
           state.dependent_objects == 0;
  };
  if (!unobserved(root)) return false;
  SessionState* state = &root;
  if (const auto* combinator = std::get_if<Frame::Combinator>(&root.frames.back().value)) {
    const CombinatorRecord& record = combinator->record;
    if (!record.pending.empty() || !own_cursors_alone_watch_top_value(root)) return false;
    SessionState* lone = nullptr;
    for (std::size_t i = 0; i < record.branches.size(); ++i) {
      if (!bit_is_set(record.alive, i)) continue;
      if (lone != nullptr) return false;
      lone = nested_state_of(root.slab, record.branches[i]);
      if (lone == nullptr) return false;
    }
    if (lone == nullptr || lone->frames.size() != 1 || !unobserved(*lone)) return false;
    state = lone;
  } else if (validators_watch_top_value(root)) {
    return false;
  }
  const std::uint64_t top = state->frames.size() - 1;
  const auto* object = std::get_if<Frame::Object>(&state->frames[top].value);
  if (object == nullptr || object->phase != static_cast<std::uint8_t>(ObjectFramePhase::InKey) ||
      !object->key_decoder.is_at_boundary() || object->property_names_installed != 0 ||
      object->keys.used != 0) {
    return false;
  }
  const std::uint32_t node = object->node;
  const auto* plan = state->plan->node(node).as<NodePlan::Object>();
  if (plan == nullptr || plan->names.size() != 0 || next_member_must_be_required(*state, top) ||
      !top_refuses_invalid_tokens(root)) {
    return false;
  }
  const bool open = plan->additional.mode != AdditionalMode::Closed;
  const ByteDfa* automaton =
      open ? plan->open_key_automaton.get()
           : (plan->closed_key_automaton.has_value() ? &*plan->closed_key_automaton : nullptr);
  if (automaton == nullptr) return false;
  const ByteDfa& keys = *automaton;
  const auto at = keys.walk(keys.start(), current_key_bytes(*state, top));
  if (!at) return false;
  SharedMaskStore* store = escape_store(session, vocabulary, limits);
  if (store == nullptr) return false;
  const auto own = [&](const std::vector<LexicalCursor>& cursors) {
    return std::all_of(cursors.begin(), cursors.end(),
                       [&](const LexicalCursor& c) { return c.node == node && c.state == *at; });
  };
  if (!read_alone(session, std::max(catalogue.escaped_max_bytes, catalogue.invalid_max_bytes),
                  own)) {
    return false;
  }
  const MaskMemoKey key{vocabulary.fingerprint, node, *at, 0, 7};
  share_key_escapes(session, vocabulary, limits, *store, key, keys, open, work, true);
  auto served = or_remembered_escapes(
      session, vocabulary, catalogue, limits, *store, key, out, work,
      [&](std::vector<std::uint64_t>& bits) {
        // An open map's key reads nothing but its automaton here; a closed one's is walked. A
        // root past its session bytes is left to the exact walk, which fails there.
        std::uint64_t judged = work;
        if (open && retained_bytes(root) <= root.limits.session_bytes &&
            judge_open_key_escapes(catalogue.escaped_trie, keys, *at, object->key_decoder,
                                   catalogue.escaped_max_bytes, bits, limits.mask_work,
                                   limits.mask_scratch_bytes, judged)) {
          work = judged;
          return true;
        }
        return false;
      });
  if (served && *served) {
    share_key_escapes(session, vocabulary, limits, *store, key, keys, open, work, false);
  }
  return served;
}

// The escaped and invalid tokens of a regular value read alone, kept in the plan's shared store
// under its node and state: the bits, then the count of tokens taken and the edges looked at.
inline constexpr std::uint8_t kRegularBodyEscapesCheck = 17;
inline constexpr std::size_t kRegularBodyTail = 2;

// Whether the top frame is a regular value, live and not accepting, that only its own bytes
// reach: the root neither dead nor whole, no byte observer, no validator watching the value.
// Such a frame refuses a byte its automaton refuses (the value is not whole) and keeps one whose
// target state does not accept, with nothing else hearing it.
bool lone_regular_top(const SessionState& root) {
  if (root.frames.empty() || root.dead != 0 || root.value_complete != 0 ||
      byte_observers_present(root) || validators_watch_top_value(root)) {
    return false;
  }
  const auto* regular = std::get_if<Frame::Regular>(&root.frames.back().value);
  if (regular == nullptr) return false;
  const auto* plan = root.plan->node(regular->node).as<NodePlan::Regular>();
  if (plan == nullptr) return false;
  const ByteDfa& dfa = plan->automaton;
  return regular->state != ByteDfa::kDead && regular->state < dfa.state_count() &&
         !dfa.is_accepting(regular->state);
}

// Whether the walk's check, with room for a token of `longest` bytes under every limit, finds one
// reader of the next bytes: the liveness cursor of `regular`'s own automaton at its state.
bool regular_read_alone(StructuredSession& session, const Frame::Regular& regular,
                        std::uint64_t longest) {
  const std::uint32_t node = regular.node;
  const std::uint32_t state = regular.state;
  const auto lone = [&](const std::vector<LexicalCursor>& cursors) {
    return cursors.size() == 1 && cursors[0].kind == kLivenessCursor && cursors[0].node == node &&
           cursors[0].state == state;
  };
  return read_alone(session, longest, lone).has_value();
}

// The escaped and invalid tokens where a regular value is the top frame and alone hears the next
// bytes (a whole array of bounded strings planned as one automaton, read inside an item), its
// state not accepting. Such a frame refuses a byte its automaton refuses while the value is not
// whole, and keeps one that leads to a state that does not accept; so a token none of whose
// bytes reaches an accepting state is decided by the automaton alone, from the frame's node and
// state. Those tokens hold no unescaped quote before their first invalid byte, and inside a
// string no such byte ends the value; where one would (an accepting state met), nothing is set
// and both classes are walked exactly. Kept in the plan's shared store; each mask charges what
// the walk looked at, `byte_units` an edge and one unit a token, remembered or not. Room for the
// longest token of both classes as the walk's check finds it; anything short of it declines,
// and the exact walks meet the limit as the session does. False (nothing set) where it declines.
[[gnu::noinline]] StructuredResult<bool> regular_body_escapes(
    StructuredSession& session, const VocabularyHandle& vocabulary,
    const StructuredTokenCatalogue& catalogue, const StructuredLimits& limits,
    std::span<std::uint8_t> out, std::uint64_t& work) {
  SessionState& root = *session.root;
  if (!lone_regular_top(root)) return false;
  const auto* regular = std::get_if<Frame::Regular>(&root.frames.back().value);
  const ByteDfa& dfa = root.plan->node(regular->node).as<NodePlan::Regular>()->automaton;
  SharedMaskStore* store = escape_store(session, vocabulary, limits);
  if (store == nullptr) return false;
  if (!regular_read_alone(session, *regular,
                          std::max(catalogue.escaped_max_bytes, catalogue.invalid_max_bytes))) {
    return false;
  }
  const std::uint64_t words = (vocabulary.canonical->mask_width() + 63) / 64;
  const MaskMemoKey key{vocabulary.fingerprint, regular->node, regular->state, 0,
                        kRegularBodyEscapesCheck};
  const SharedMaskKey shared_key{key, limits.mask_work, limits.mask_scratch_bytes};
  std::shared_ptr<const std::vector<std::uint64_t>> taken = store->find_bitset(shared_key);
  if (taken == nullptr || taken->size() != words + kRegularBodyTail) {
    std::vector<std::uint64_t> bits;
    if (!try_reserve(bits, static_cast<std::size_t>(words + kRegularBodyTail))) return false;
    bits.assign(static_cast<std::size_t>(words), 0);
    std::uint64_t edges = 0;
    // A token whose bytes die is refused there, as the frame refuses a byte its automaton
    // refuses before the value is whole; where a byte would reach an accepting state (the frame
    // may close there and hand later bytes below), nothing is kept and the walks decide.
    if (!collect_live_tokens(dfa, regular->state, catalogue.escaped_trie, bits, edges,
                             limits.mask_work, limits.mask_scratch_bytes, true) ||
        !collect_live_tokens(dfa, regular->state, catalogue.invalid_trie, bits, edges,
                             limits.mask_work, limits.mask_scratch_bytes, true)) {
      return false;
    }
    bits.push_back(bit_count_of_words(bits));
    bits.push_back(edges);
    try {
      taken = std::make_shared<const std::vector<std::uint64_t>>(std::move(bits));
    } catch (...) {
      return false;
    }
    store->keep_bitset(shared_key, taken);
  }
  const std::uint64_t tokens = (*taken)[words];
  const std::uint64_t edges = (*taken)[words + 1];
  const std::uint64_t units = saturating_add(saturating_mul(edges, byte_units(root)), tokens);
  // Past the budget the exact walks fail as the session's walk does.
  if (work > limits.mask_work || limits.mask_work - work < units) return false;
  work += units;
  or_token_bitset_into_mask(out.data(), out.size(), taken->data(), words, nullptr, 0);
  return true;
}

// What a regular value's automaton settles of the closing tokens from one state, kept in the
// plan's shared store under its node and state: the tokens it takes (bits), then the edges and
// tokens the exact walk would have charged there, the deepest subtree left out, whether anything
// is left for the exact walk, the count of the subtrees left out, and their nodes (ascending).
inline constexpr std::uint8_t kRegularClosingCheck = 18;
inline constexpr std::size_t kRegularClosingTail = 5;

// The split of `trie` (the closing tokens) from `state` of `dfa`: see `regular_closing_tokens`.
// Null when the trie, the scratch or an allocation does not allow it.
std::shared_ptr<const std::vector<std::uint64_t>> regular_closing_split(
    const ByteDfa& dfa, std::uint32_t state, const ByteTrie& trie, std::uint64_t words,
    std::uint64_t scratch_limit) {
  const auto edge_at = trie.node_edge_offsets();
  const auto leaf_at = trie.node_leaf_offsets();
  const auto labels = trie.edge_labels();
  const auto targets = trie.edge_targets();
  const auto ids = trie.leaf_token_ids();
  const std::uint64_t nodes = trie.node_count();
  if (nodes == 0 || edge_at.size() <= nodes || leaf_at.size() <= nodes) return nullptr;
  // One entry per node met: the node, its parent's entry, its depth, the automaton's state after
  // its byte (kDead: refused there), and whether the exact walk enters it (a node whose byte
  // reaches an accepting state, or a node on the path to one).
  struct Met {
    std::uint32_t node = 0;
    std::uint32_t parent = 0;
    std::uint32_t depth = 0;
    std::uint32_t state = ByteDfa::kDead;
    bool walked = false;
  };
  std::vector<Met> met;
  std::vector<std::uint32_t> open;
  if (saturating_mul(nodes, std::uint64_t{sizeof(Met) + sizeof(std::uint32_t)}) > scratch_limit ||
      !try_reserve(met, static_cast<std::size_t>(nodes)) ||
      !try_reserve(open, static_cast<std::size_t>(nodes))) {
    return nullptr;
  }
  met.push_back(Met{0, 0, 0, state, false});
  open.push_back(0);
  while (!open.empty()) {
    const std::uint32_t at = open.back();
    open.pop_back();
    const Met entry = met[at];
    if (entry.node >= nodes || edge_at[entry.node] > edge_at[entry.node + 1] ||
        edge_at[entry.node + 1] > std::min(labels.size(), targets.size())) {
      return nullptr;
    }
    for (std::uint32_t e = edge_at[entry.node]; e < edge_at[entry.node + 1]; ++e) {
      // More entries than nodes: not a tree.
      if (labels[e] > 255 || met.size() == met.capacity()) return nullptr;
      const auto to = dfa.step(entry.state, static_cast<std::uint8_t>(labels[e]));
      met.push_back(Met{targets[e], at, entry.depth + 1, to.value_or(ByteDfa::kDead), false});
      if (to && dfa.is_accepting(*to)) {
        // The value may end at this byte: the exact walk takes this node and the path to it.
        for (auto k = static_cast<std::uint32_t>(met.size() - 1); !met[k].walked;
             k = met[k].parent) {
          met[k].walked = true;
          if (k == 0) break;
        }
      } else if (to) {
        open.push_back(static_cast<std::uint32_t>(met.size() - 1));
      }
    }
  }
  std::vector<std::uint64_t> split;
  std::vector<std::uint32_t>& skipped = open;
  std::uint64_t skip_depth = 0;
  std::uint64_t edges = 0;
  std::uint64_t tokens = 0;
  if (!try_reserve(split, static_cast<std::size_t>(words + kRegularClosingTail))) return nullptr;
  split.assign(static_cast<std::size_t>(words), 0);
  for (std::size_t k = 0; k < met.size(); ++k) {
    const Met& m = met[k];
    if (m.walked) continue;
    if (k != 0 && met[m.parent].walked) {
      skipped.push_back(m.node);
      skip_depth = std::max<std::uint64_t>(skip_depth, m.depth);
    }
    if (m.state == ByteDfa::kDead) continue;
    if (leaf_at[m.node] > leaf_at[m.node + 1] || leaf_at[m.node + 1] > ids.size()) return nullptr;
    edges += edge_at[m.node + 1] - edge_at[m.node];
    for (std::uint32_t l = leaf_at[m.node]; l < leaf_at[m.node + 1]; ++l) {
      if (ids[l] / 64 >= words) return nullptr;
      split[ids[l] / 64] |= std::uint64_t{1} << (ids[l] % 64);
      ++tokens;
    }
  }
  std::sort(skipped.begin(), skipped.end());
  try {
    split.insert(split.end(), {edges, tokens, skip_depth, met[0].walked ? 1u : 0u, skipped.size()});
    split.insert(split.end(), skipped.begin(), skipped.end());
    return std::make_shared<const std::vector<std::uint64_t>>(std::move(split));
  } catch (...) {
    return nullptr;
  }
}

// The closing tokens where a regular value read alone is the top frame, its state not accepting
// (a string item of an array planned as one automaton, say). Until a byte reaches an accepting
// state the frame alone takes or refuses each byte, by its automaton from its state (see
// `lone_regular_top`), so a token none of whose bytes reaches one is decided without a step: taken
// where every byte keeps the automaton live, refused from the first that kills it. At a byte that
// reaches an accepting state the value may end and hand the rest to the frames below: those
// subtrees, and the paths to them, are walked exactly; every other subtree is left out of that
// walk and settled by the automaton (what it settles depends on the node and state alone, and is
// kept in the plan's shared store). With room for the longest closing token under every limit
// (the walk's check), no limit refuses a byte the automaton keeps. Units as the exact walk counts
// them over the settled subtrees (`byte_units` an edge of an entered node, one a token) before the
// walk of the rest; where they pass the budget, or the trie or the scratch does not allow the
// split, nothing is set and false tells the caller to walk the whole trie exactly.
[[gnu::noinline]] StructuredResult<bool> regular_closing_tokens(
    StructuredSession& session, const VocabularyHandle& vocabulary,
    const StructuredTokenCatalogue& catalogue, const StructuredLimits& limits,
    std::span<std::uint8_t> out, std::uint64_t& work) {
  SessionState& root = *session.root;
  if (!lone_regular_top(root)) return false;
  const auto* regular = std::get_if<Frame::Regular>(&root.frames.back().value);
  const ByteDfa& dfa = root.plan->node(regular->node).as<NodePlan::Regular>()->automaton;
  const std::uint32_t node = regular->node;
  const std::uint32_t from = regular->state;
  if (!regular_read_alone(session, *regular, catalogue.closing_max_bytes)) return false;
  const std::uint64_t words = (vocabulary.canonical->mask_width() + 63) / 64;
  // A mask shorter than the vocabulary: the exact walk reports it.
  if (saturating_mul<std::uint64_t>(out.size(), 8) < vocabulary.canonical->mask_width()) {
    return false;
  }
  SharedMaskStore* store = escape_store(session, vocabulary, limits);
  const SharedMaskKey key{MaskMemoKey{vocabulary.fingerprint, node, from, 0, kRegularClosingCheck},
                          limits.mask_work, limits.mask_scratch_bytes};
  const auto whole = [&](const std::shared_ptr<const std::vector<std::uint64_t>>& split) {
    return split != nullptr && split->size() >= words + kRegularClosingTail &&
           split->size() - words - kRegularClosingTail == (*split)[words + 4];
  };
  std::shared_ptr<const std::vector<std::uint64_t>> split =
      store != nullptr ? store->find_bitset(key) : nullptr;
  if (!whole(split)) {
    split =
        regular_closing_split(dfa, from, catalogue.closing_trie, words, limits.mask_scratch_bytes);
    if (!whole(split)) return false;
    if (store != nullptr) store->keep_bitset(key, split);
  }
  const std::uint64_t* tail = split->data() + words;
  const std::uint64_t units = saturating_add(saturating_mul(tail[0], byte_units(root)), tail[1]);
  // Past the budget the exact walk fails as the session's walk does.
  if (work > limits.mask_work || limits.mask_work - work < units) return false;
  // The walk reads the nodes left out as 32-bit ids.
  std::vector<std::uint32_t> skipped;
  if (tail[3] != 0 && !try_reserve(skipped, static_cast<std::size_t>(tail[4]))) return false;
  work += units;
  or_token_bitset_into_mask(out.data(), out.size(), split->data(), words, nullptr, 0);
  if (tail[3] == 0) return true;
  for (std::uint64_t k = 0; k < tail[4]; ++k) {
    skipped.push_back(static_cast<std::uint32_t>(tail[kRegularClosingTail + k]));
  }
  auto walked = exact_trie_walk(session, *vocabulary.canonical, catalogue.closing_trie, out,
                                limits.mask_work, limits.mask_scratch_bytes, work,
                                WalkSkip{skipped, static_cast<std::size_t>(tail[2]), {}, {}});
  if (!walked) return std::unexpected(walked.error());
  return true;
}

// Sets the tokens of `tokens` (characters, id; by characters ascending) of at most `room`
// characters, one unit each as the walk would count a leaf.
StructuredResult<void> set_counted_tokens(
    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& tokens, std::uint64_t room,
    const CanonicalVocabulary& canonical, const StructuredLimits& limits,
    std::span<std::uint8_t> out, std::uint64_t& work) {
  const std::uint64_t width = canonical.mask_width();
  for (const auto& [chars, id] : tokens) {
    if (chars > room) break;
    if (id >= width || id / 8 >= out.size()) {
      return detail::mask_engine_failure(ErrorCode::ArtifactOutOfBounds,
                                         detail::kMaskWidthMismatch);
    }
    if (work >= limits.mask_work) {
      return detail::mask_limit_failure(LimitKind::MaskWork, limits.mask_work + 1,
                                        limits.mask_work);
    }
    ++work;
    out[id >> 3] |= static_cast<std::uint8_t>(1u << (id & 7));
  }
  return {};
}

std::optional<SharedMaskKey> value_start_mask_key(const StructuredSession& session,
                                                  const VocabularyHandle& vocabulary,
                                                  const StructuredLimits& limits,
                                                  std::span<const std::uint8_t> out,
                                                  std::uint64_t work) noexcept;
bool remembered_value_start_mask(const SharedMaskKey& key, const StructuredLimits& limits,
                                 std::span<std::uint8_t> out, std::uint64_t& work, MaskTrace& t);
void keep_value_start_mask(const SharedMaskKey& key, std::span<const std::uint8_t> out,
                           std::uint64_t units, const MaskTrace& t) noexcept;

// Step 9: the wholesale classes, then the exact walks of what they leave open.
StructuredResult<void> compose_mask(StructuredSession& session, const VocabularyHandle& vocabulary,
                                    const ByteTrie& trie, const MaskShortcut& shortcut,
                                    const StructuredLimits& limits, bool invalid_refused,
                                    std::span<std::uint8_t> out, std::uint64_t& work,
                                    MaskTrace& trace) {
  const CanonicalVocabulary& canonical = *vocabulary.canonical;
  const auto exact = [&](const ByteTrie& t) {
    return exact_trie_walk(session, canonical, t, out, limits.mask_work, limits.mask_scratch_bytes,
                           work);
  };
  const auto catalogue =
      shortcut.kind == Kind::None ? nullptr : get_or_build_structured_token_catalogue(vocabulary);
  if (catalogue == nullptr) {
    // Where a value may begin, its string tokens are settled after their quote, and its number
    // tokens after their first byte; a mask kept there by another session at the same bytes under
    // a plan of the same content is copied.
    const auto kept = value_start_mask_key(session, vocabulary, limits, out, work);
    if (kept && remembered_value_start_mask(*kept, limits, out, work, trace)) {
      trace.road = MaskRoad::QuotedPrefix;
      return {};
    }
    const std::uint64_t before = work;
    const std::uint64_t judgements = number_judgements_kept();
    auto settled = quoted_prefix_mask(
        session, vocabulary, trie, limits, out, work, trace.quoted_prefixes, trace.pattern_prefixes,
        trace.number_starts, trace.whitespace_leads, trace.whitespace_after_space,
        trace.space_subtrees, trace.closing_by_suffix, trace.closing_after_prefix,
        trace.whitespace_rests_shared, trace.own_tokens_taken, trace.walked_prefix_paths);
    if (!settled) return std::unexpected(settled.error());
    if (*settled) {
      trace.road = MaskRoad::QuotedPrefix;
      // A judgement of number tokens kept here would charge a later computation otherwise: the
      // mask is kept by a computation that found its judgements, as the later ones will.
      if (kept && number_judgements_kept() == judgements) {
        keep_value_start_mask(*kept, out, work - before, trace);
      }
      return {};
    }
    // Inside a key a scope of unevaluated names reads, which no shortcut settles: its plain
    // tokens by their first bytes.
    auto first = key_first_bytes_mask(session, vocabulary, limits, out, work);
    if (!first) return std::unexpected(first.error());
    if (*first) {
      trace.road = MaskRoad::LexicalFast;
      trace.key_first_bytes = true;
      return {};
    }
    // After a whole value: the tokens JSON lets follow it, walked alone.
    auto after = after_value_road_mask(session, vocabulary, trie, limits, out, work,
                                       trace.number_space_leads);
    if (!after) return std::unexpected(after.error());
    if (*after) {
      trace.road = MaskRoad::Number;
      return {};
    }
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    // The subtrees of whitespace alone settled by their paths; the walk leaves them out. The
    // thread's list, kept between masks (no road nests this one): it would grow afresh each time.
    static thread_local std::vector<std::uint32_t> skipped;
    skipped.clear();
    std::size_t depth = 0;
    if (auto r =
            settle_space_subtrees(session, vocabulary, trie, limits, out, work, skipped, depth);
        !r) {
      return r;
    }
    trace.space_subtrees = static_cast<std::uint32_t>(skipped.size());
    return exact_trie_walk(session, canonical, trie, out, limits.mask_work,
                           limits.mask_scratch_bytes, work, WalkSkip{skipped, depth, {}, {}});
  }
  const std::vector<std::uint64_t>* filter = shortcut.filter.get();
  const std::uint64_t* filter_words = filter != nullptr ? filter->data() : nullptr;
  const std::uint64_t filter_count = filter != nullptr ? filter->size() : 0;
  const bool merged = !shortcut.plain_selection && filter == nullptr && shortcut.string_mode &&
                      catalogue->plain_ids.size() == catalogue->escaped_ids.size();
  if (merged) {
    // The commonest case, inside a plain string: both classes in one pass, which also zeroes
    // the rest.
    if (const auto* image = string_body_image(catalogue, out.size())) {
      std::memcpy(out.data(), image->data(), out.size());
    } else {
      store_bitset_pair_into_mask(out, catalogue->plain_ids, catalogue->escaped_ids);
    }
  } else if (!shortcut.plain_selection) {
    // The plain tokens (and in string mode the escaped ones), through the filter, in the mask's
    // one write, which also zeroes the rest: not zeroed first and ORed into after.
    store_classes_into_mask(out, catalogue->plain_ids,
                            shortcut.string_mode ? &catalogue->escaped_ids : nullptr, filter);
  } else {
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    or_plain_selection(out, *shortcut.plain_selection, filter);
  }
  // A room for escapes comes only with a plain selection: without one, the escaped tokens went
  // into the mask's one write above.
  if (shortcut.string_mode && !merged && shortcut.escaped_char_room) {
    // Those whose characters fit, one unit each as the walk would count a leaf; the trie is
    // walked where the counts cannot be had.
    const auto* counted = escaped_start_counts(catalogue);
    if (counted == nullptr) {
      if (auto r = exact(catalogue->escaped_trie); !r) return r;
    } else {
      trace.escapes_counted = true;
      if (auto r = set_counted_tokens(*counted, *shortcut.escaped_char_room, canonical, limits, out,
                                      work);
          !r) {
        return r;
      }
    }
  } else if (shortcut.string_mode && !merged && shortcut.plain_selection) {
    or_token_bitset_into_mask(out.data(), out.size(), catalogue->escaped_ids.data(),
                              catalogue->escaped_ids.size(), filter_words, filter_count);
  }
  // The closing tokens: where what follows the quote cannot depend on the content before it
  // (apart from its length), the quote is stepped once and the tokens share the steps of the
  // bytes after it; otherwise the string-closing walk (string body) or the exact walk.
  const auto walk_closing = [&]() -> StructuredResult<void> {
    const auto window = closing_content_insensitive(session, catalogue->closing_max_bytes);
    if (window && closing_table(session, catalogue->closing_trie) != nullptr) {
      trace.closing_by_suffix = true;
      return closing_walk_by_suffix(session, canonical, *session.closing_suffixes, *window, out,
                                    limits.mask_work, limits.mask_scratch_bytes, work,
                                    shortcut.string_mode, &trace.closing_whole_remembered);
    }
    if (shortcut.kind == Kind::StringBody) {
      // A string item of a uniqueItems array: the duplicates refused by name, the rest shared.
      if (const auto unique = unique_item_window(session);
          unique && closing_table(session, catalogue->closing_trie) != nullptr) {
        auto served = closing_walk_unique_item(session, canonical, *session.closing_suffixes,
                                               *unique, out, limits.mask_work,
                                               limits.mask_scratch_bytes, work);
        if (!served) return std::unexpected(served.error());
        if (*served) {
          trace.closing_by_suffix = true;
          return {};
        }
      }
      return string_closing_walk(session, canonical, catalogue->closing_trie,
                                 closing_table(session, catalogue->closing_trie),
                                 catalogue->closing_max_bytes, out, limits.mask_work,
                                 limits.mask_scratch_bytes, work, &trace.keys_classified,
                                 &trace.closing_classes, &trace.closing_joined);
    }
    // A pattern string read alone: its contents judged by its automaton, the rest shared.
    if (const Frame::String* string = lone_pattern_string(*session.root);
        string != nullptr && closing_table(session, catalogue->closing_trie) != nullptr) {
      auto served =
          pattern_string_closing(session, vocabulary, *catalogue, session.closing_suffixes, *string,
                                 limits, out, work, &trace.pattern_closing_remembered);
      if (!served) return std::unexpected(served.error());
      if (*served) {
        trace.pattern_closing = true;
        return {};
      }
    }
    // A regular value read alone: its automaton settles what its state decides.
    if (shortcut.kind == Kind::Content) {
      auto served = regular_closing_tokens(session, vocabulary, *catalogue, limits, out, work);
      if (!served) return std::unexpected(served.error());
      if (*served) {
        trace.regular_closing = true;
        return {};
      }
    }
    return exact(catalogue->closing_trie);
  };
  if (shortcut.kind == Kind::Content) {
    // What is not settled: the exit tokens in string mode, every token that is not plain
    // otherwise; the classes are disjoint, so each is walked on its own. The invalid tokens
    // are not walked where the lexical path found them all refused, nor inside a string or a
    // key that refuses them.
    invalid_refused = invalid_refused || top_refuses_invalid_tokens(*session.root);
    bool remembered = false;
    if (!shortcut.string_mode) {
      auto served = pattern_body_escapes(session, vocabulary, *catalogue, limits, out, work);
      if (!served) return std::unexpected(served.error());
      remembered = *served;
      if (!remembered) {
        served = pattern_key_escapes(session, vocabulary, *catalogue, limits, out, work);
        if (!served) return std::unexpected(served.error());
        remembered = *served;
      }
      trace.escapes_remembered = remembered;
      if (!remembered) {
        served = regular_body_escapes(session, vocabulary, *catalogue, limits, out, work);
        if (!served) return std::unexpected(served.error());
        remembered = *served;
        trace.regular_escapes = remembered;
      }
      if (!remembered) {
        if (auto r = exact(catalogue->escaped_trie); !r) return r;
      }
    }
    if (!invalid_refused && !remembered) {
      if (auto r = exact(catalogue->invalid_trie); !r) return r;
    }
  }
  if (auto r = walk_closing(); !r) return r;
  if (!shortcut.long_plain) return {};
  const auto room = shortcut.plain_char_room && shortcut.filter == nullptr
                        ? shortcut.plain_char_room
                        : plain_body_room(*session.root, shortcut, trace);
  const auto* long_plain = room ? long_plain_counts(catalogue) : nullptr;
  if (long_plain == nullptr) return exact(catalogue->long_plain_trie);
  // Those that fit, one unit each as the walk would count a leaf.
  return set_counted_tokens(*long_plain, *room, canonical, limits, out, work);
}

// The document's first mask is the same for every session of a plan that starts alike: before
// any byte, a session's state is the plan's first frames, and only the resources it holds (which
// the limits weigh) could tell two apart. So the first mask a session computes is kept in the
// plan's shared store with those resources (the bytes it retains, its journal's length and room,
// its frames), and a later session starting with the same ones copies it instead of computing it.
// The count of the tokens it takes is kept beside it, so that a copy charges them unrecounted.
// The mask and its mark are two entries of the store, so that plans whose first masks are equal
// (most schemas of a few keywords start alike) hold one image of it: each new image is taken
// from those the thread kept before where one has the same words, and is otherwise new memory
// that the masks of the first sessions would touch page by page.
// The same holds where the document so far is `{"`, the start of an object's first key (the
// costliest mask of most object documents: every class of key content closed and followed by a
// value), and where it is `[`, `[[` or `[{`, an array's first item begun and no string open
// (every kind of value, or of key, may begin there, each walked through the item's schema and
// its array's checks). The state
// there is the plan's first frames stepped through those bytes, a function of the plan and the
// bytes alone (besides the resources, marked as at the start), so the mask after them is kept
// under the bytes as the first one is under none. (Not so after `["`: the
// walk there leaves the open string's closing steps to the masks after it, which a copy would
// not.) Its copy charges the units its computation spent, not its tokens (most of the vocabulary
// there, settled wholesale), so that no budget refuses the copy that the computation met; and the
// process-wide store keeps these masks apart from the first ones, which they would otherwise
// crowd out.
struct FirstMaskMark {
  std::uint64_t retained = 0;
  std::uint64_t undo_size = 0;
  std::uint64_t undo_capacity = 0;
  std::uint64_t frames = 0;
  // The document's bytes so far, least significant first, and their count in the top byte: the
  // state of the keys (0 at the start).
  std::uint32_t head = 0;
};
inline constexpr std::size_t kFirstMaskMarkWords = 5;  // the mark, then the tokens taken

// Whether the document's head is one whose mask is remembered: the opening `{"`, or an opening
// `[`, `[[` or `[{`, where a value or a key begins and no string is open.
bool remembered_head(const StructuredSession& session) noexcept {
  const std::uint8_t* h = session.head;
  switch (session.head_length) {
    case 1:
      return h[0] == '[';
    case 2:
      return (h[0] == '{' && h[1] == '"') || (h[0] == '[' && (h[1] == '[' || h[1] == '{'));
    default:
      return false;
  }
}

std::optional<FirstMaskMark> first_mask_mark(const StructuredSession& session) noexcept {
  const SessionState& root = *session.root;
  if (root.dead != 0 || root.value_complete != 0) return std::nullopt;
  std::uint32_t head = 0;
  if (root.bytes_consumed != 0) {
    // The head is the document only where it counts every byte the root consumed.
    if (root.bytes_consumed != session.head_length || !remembered_head(session)) {
      return std::nullopt;
    }
    for (std::uint8_t i = 0; i < session.head_length; ++i) {
      head |= std::uint32_t{session.head[i]} << (8 * i);
    }
    head |= std::uint32_t{session.head_length} << 24;
  }
  return FirstMaskMark{retained_bytes(root), root.undo.size(), root.undo.capacity(),
                       root.frames.size(), head};
}

SharedMaskStore& content_store_of(const FirstMaskMark& mark) noexcept {
  return mark.head != 0 ? head_mask_content_store() : first_mask_content_store();
}

SharedMaskKey first_mask_key(const VocabularyHandle& vocabulary, const SessionState& root,
                             const StructuredLimits& limits, const FirstMaskMark& mark,
                             std::uint8_t check = 6) noexcept {
  return SharedMaskKey{MaskMemoKey{vocabulary.fingerprint, root.plan->root, mark.head, 0, check},
                       limits.mask_work, limits.mask_scratch_bytes};
}
// The store's check of the first mask's mark (the image's is 6).
inline constexpr std::uint8_t kFirstMaskMarkCheck = 14;

// The images of first masks the thread kept, held weakly (a plan's store holds each), at most
// kFirstMaskImages, found by a hash of their words and then compared whole, each with its set
// bits where they were counted (kNoCount where not). Held by pointer, off the thread's static TLS.
inline constexpr std::size_t kFirstMaskImages = 64;
struct FirstMaskImages {
  std::array<std::weak_ptr<const std::vector<std::uint64_t>>, kFirstMaskImages> images;
  std::array<std::uint64_t, kFirstMaskImages> hashes{};
  std::array<std::uint64_t, kFirstMaskImages> counts{};
  std::size_t next = 0;
};

// `bits` as an image kept before with the same words, or as a new copy of them (then remembered in
// place of the oldest); null when it cannot be allocated. Plans of different content often share
// their first mask: the words are looked for before any image is allocated. With `count`, `set`
// is the words' set bits, counted once per kept image.
std::shared_ptr<const std::vector<std::uint64_t>> first_mask_image(
    std::span<const std::uint64_t> bits, bool count, std::uint64_t& set) noexcept {
  static thread_local std::unique_ptr<FirstMaskImages> kept;
  // Four lanes over the words in turn, so that each word's multiplication does not wait on the
  // word before's; the hash only picks which kept image is compared whole.
  const auto mix = [](std::uint64_t lane, std::uint64_t word) {
    lane = (lane ^ word) * 0x9E3779B97F4A7C15ull;
    return lane ^ (lane >> 29);
  };
  std::uint64_t a = bits.size(), b = 1, c = 2, d = 3;
  std::size_t w = 0;
  for (; w + 4 <= bits.size(); w += 4) {
    a = mix(a, bits[w]);
    b = mix(b, bits[w + 1]);
    c = mix(c, bits[w + 2]);
    d = mix(d, bits[w + 3]);
  }
  for (; w < bits.size(); ++w) a = mix(a, bits[w]);
  const std::uint64_t hash = mix(mix(mix(mix(0, a), b), c), d);
  if (kept == nullptr) kept.reset(new (std::nothrow) FirstMaskImages);
  if (kept != nullptr) {
    for (std::size_t i = 0; i < kFirstMaskImages; ++i) {
      if (kept->hashes[i] != hash) continue;
      auto image = kept->images[i].lock();
      if (image != nullptr && std::equal(image->begin(), image->end(), bits.begin(), bits.end())) {
        if (count && kept->counts[i] == kNoCount) kept->counts[i] = bit_count_of_words(bits);
        set = kept->counts[i];
        return image;
      }
    }
  }
  std::shared_ptr<const std::vector<std::uint64_t>> image;
  try {
    image = std::make_shared<const std::vector<std::uint64_t>>(bits.begin(), bits.end());
  } catch (...) {
    return nullptr;
  }
  const std::uint64_t counted = count ? bit_count_of_words(bits) : kNoCount;
  set = counted;
  if (kept != nullptr) {
    kept->images[kept->next] = image;
    kept->hashes[kept->next] = hash;
    kept->counts[kept->next] = counted;
    kept->next = (kept->next + 1) % kFirstMaskImages;
  }
  return image;
}

// `out` as a kept image (`first_mask_image`): its words are gathered in a scratch of the
// thread's, kept between masks, so that an image already kept is found without allocating and
// copying a new one. Null where the scratch or the image cannot be allocated.
std::shared_ptr<const std::vector<std::uint64_t>> mask_image_of(std::span<const std::uint8_t> out,
                                                                bool count,
                                                                std::uint64_t& set) noexcept {
  thread_local std::vector<std::uint64_t> bits;
  const std::uint64_t words = (out.size() + 7) / 8;
  if (!try_reserve(bits, static_cast<std::size_t>(words))) return nullptr;
  // Within the reserved capacity: no allocation. The copy writes every word but a last one that
  // `out` fills in part, which alone is zeroed first.
  bits.resize(static_cast<std::size_t>(words));
  if (words != 0) bits.back() = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(bits.data(), out.data(), out.size());
  } else {
    std::fill(bits.begin(), bits.end(), std::uint64_t{0});
    for (std::uint64_t i = 0; i < out.size(); ++i) {
      bits[i / 8] |= std::uint64_t{out[i]} << (8 * (i % 8));
    }
  }
  return first_mask_image(bits, count, set);
}

// Writes a kept image's words into the mask `out` (as many bytes as it has).
void copy_image_into(std::span<std::uint8_t> out,
                     const std::vector<std::uint64_t>& image) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out.data(), image.data(), out.size());
  } else {
    for (std::uint64_t i = 0; i < out.size(); ++i) {
      out[i] = static_cast<std::uint8_t>(image[i / 8] >> (8 * (i % 8)));
    }
  }
}

// Keeps a first mask's image under `image_key` and its mark under the same key with the mark's
// check.
void keep_first_mask_entries(SharedMaskStore& store, const SharedMaskKey& image_key,
                             const std::shared_ptr<const std::vector<std::uint64_t>>& image,
                             const std::shared_ptr<const std::vector<std::uint64_t>>& mark) {
  SharedMaskKey mark_key = image_key;
  mark_key.memo.check = kFirstMaskMarkCheck;
  store.keep_bitset(image_key, image);
  store.keep_bitset(mark_key, mark);
}

// Copies the remembered first mask into `out` (one unit a token it takes); false when there is
// none for this start. Where the plan's store has none, a plan of the same content may have
// kept one (first_mask_content.hpp): `content` is then its key, and `by_content` tells it served.
[[gnu::noinline]] StructuredResult<bool> remembered_first_mask(
    StructuredSession& session, const VocabularyHandle& vocabulary, const StructuredLimits& limits,
    const FirstMaskMark& mark, std::span<std::uint8_t> out, std::uint64_t& work,
    std::optional<SharedMaskKey>& content, bool& by_content) {
  SharedMaskStore* store = shared_mask_store(session, limits);
  if (store == nullptr) return false;
  const std::uint64_t words = (out.size() + 7) / 8;
  // The mark (the resources the mask was computed with, and its token count) beside its image.
  const auto marked =
      [&](const SharedMaskStore& from,
          const SharedMaskKey& image_key) -> std::shared_ptr<const std::vector<std::uint64_t>> {
    SharedMaskKey mark_key = image_key;
    mark_key.memo.check = kFirstMaskMarkCheck;
    const auto kept = from.find_bitset(mark_key);
    if (kept == nullptr || kept->size() != kFirstMaskMarkWords) return nullptr;
    const std::uint64_t* tail = kept->data();
    if (tail[0] != mark.retained || tail[1] != mark.undo_size || tail[2] != mark.undo_capacity ||
        tail[3] != mark.frames) {
      return nullptr;
    }
    return kept;
  };
  const SharedMaskKey own_key = first_mask_key(vocabulary, *session.root, limits, mark);
  auto kept = store->find_bitset(own_key);
  auto kept_mark = marked(*store, own_key);
  if (kept == nullptr || kept->size() != words || kept_mark == nullptr) {
    content = first_mask_content_key(session, vocabulary, limits, work);
    if (!content) return false;
    content->memo.state = mark.head;
    const SharedMaskStore& by_content_store = content_store_of(mark);
    kept = by_content_store.find_bitset(*content);
    kept_mark = marked(by_content_store, *content);
    if (kept == nullptr || kept->size() != words || kept_mark == nullptr) return false;
    by_content = true;
    keep_first_mask_entries(*store, own_key, kept, kept_mark);
  }
  // One unit a token, as the walks count a token taken. At a head, the units the walks spent,
  // within the budget they met (the store's key holds it): the copy never fails where they did
  // not.
  std::uint64_t tokens = (*kept_mark)[4];
  if (mark.head != 0) {
    tokens = std::min(tokens, limits.mask_work - std::min(work, limits.mask_work));
  }
  if (work > limits.mask_work || limits.mask_work - work < tokens) {
    return detail::mask_limit_failure(LimitKind::MaskWork, limits.mask_work + 1, limits.mask_work);
  }
  work += tokens;
  copy_image_into(out, *kept);
  return true;
}

// Keeps the first mask `out` just computed from the start `mark`, where the store has room;
// `spent`: the units its computation spent.
[[gnu::noinline]] void keep_first_mask(StructuredSession& session,
                                       const VocabularyHandle& vocabulary,
                                       const StructuredLimits& limits, const FirstMaskMark& mark,
                                       const std::optional<SharedMaskKey>& content,
                                       std::span<const std::uint8_t> out, std::uint64_t spent) {
  SharedMaskStore* store = shared_mask_store(session, limits);
  const std::uint64_t words = (out.size() + 7) / 8;
  if (store == nullptr || saturating_mul(words, std::uint64_t{8}) >
                              std::min(limits.mask_memo_bytes / 2, limits.mask_scratch_bytes)) {
    return;
  }
  // A first mask charges one unit a token; a head mask the units its walks spent.
  std::uint64_t set = 0;
  const auto image = mask_image_of(out, mark.head == 0, set);
  if (image == nullptr) return;
  const std::uint64_t tokens = mark.head != 0 ? spent : set;
  try {
    auto marked = std::make_shared<const std::vector<std::uint64_t>>(std::vector<std::uint64_t>{
        mark.retained, mark.undo_size, mark.undo_capacity, mark.frames, tokens});
    keep_first_mask_entries(*store, first_mask_key(vocabulary, *session.root, limits, mark), image,
                            marked);
    if (content) keep_first_mask_entries(content_store_of(mark), *content, image, marked);
  } catch (...) {
  }
}

// Inside a number the state is the plan's first frames stepped through the document's bytes, a
// function of the plan's content, the limits, the vocabulary and those bytes (besides the
// resources held, the head's mark: the bytes retained, the journal's entries and capacity, the
// frames). The number road's mask there is kept process-wide under a digest of all of them, with
// the units its computation spent and what it told the trace; a later session at the same bytes
// under a plan of the same content (the same schema compiled again, or under another draft that
// builds the same plan) copies it, charged those units, so that its work is what the walks
// would spend. Only where the plan's content digest is already kept (a first mask made it,
// charged there): the digest is read, never made, so no mask here charges for it.
inline constexpr std::uint8_t kNumberMaskCheck = 15;
inline constexpr std::uint8_t kNumberMaskMarkCheck = 16;
inline constexpr std::size_t kNumberMaskMarkWords = 3;  // units, readers' form, space leads

std::optional<SharedMaskKey> number_mask_key(const StructuredSession& session,
                                             const VocabularyHandle& vocabulary,
                                             const StructuredLimits& limits,
                                             std::span<const std::uint8_t> out,
                                             std::uint8_t check = kNumberMaskCheck,
                                             std::span<const std::uint64_t> more = {}) noexcept {
  const std::uint64_t words = (out.size() + 7) / 8;
  if (saturating_mul(words, std::uint64_t{8}) >
      std::min(limits.mask_memo_bytes / 2, limits.mask_scratch_bytes)) {
    return std::nullopt;
  }
  // The digest is the document only where it holds every byte the root consumed.
  const SessionState& root = *session.root;
  if (root.bytes_consumed != session.document_length) return std::nullopt;
  const auto content = kept_plan_content_digest(session, vocabulary, limits);
  if (!content) return std::nullopt;
  const Digest32 document = session.document.finalize();
  const std::array<std::uint64_t, 5> held = {session.document_length, retained_bytes(root),
                                             root.undo.size(), root.undo.capacity(),
                                             root.frames.size()};
  Blake3Hasher key;
  key.update(content->data(), content->size());
  key.update(document.data(), document.size());
  const auto put = [&key](std::uint64_t word) {
    std::array<std::uint8_t, 8> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<std::uint8_t>(word >> (8 * i));
    }
    key.update(bytes.data(), bytes.size());
  };
  for (const std::uint64_t word : held) put(word);
  for (const std::uint64_t word : more) put(word);
  return SharedMaskKey{MaskMemoKey{key.finalize(), root.plan->root, 0, 0, check}, limits.mask_work,
                       limits.mask_scratch_bytes};
}

// A mask kept process-wide under a key of the document's bytes (a mask inside a number, or where
// a value begins): its image under the key, and beside it, under the key with `mark_check`, a
// mark whose first word is the units its computation spent and whose others tell the trace what
// the road told it. The copy writes the image into `out` and charges those units; null where
// either is missing or of another size, or the units left cannot take them (the road then
// computes the mask, and meets the budget as the first computation would).
std::shared_ptr<const std::vector<std::uint64_t>> copied_content_mask(
    const SharedMaskStore& store, const SharedMaskKey& key, std::uint8_t mark_check,
    std::size_t mark_words, const StructuredLimits& limits, std::span<std::uint8_t> out,
    std::uint64_t& work) {
  SharedMaskKey mark_key = key;
  mark_key.memo.check = mark_check;
  auto mark = store.find_bitset(mark_key);
  if (mark == nullptr || mark->size() != mark_words) return nullptr;
  const auto image = store.find_bitset(key);
  if (image == nullptr || image->size() != (out.size() + 7) / 8) return nullptr;
  const std::uint64_t units = (*mark)[0];
  if (work > limits.mask_work || limits.mask_work - work < units) return nullptr;
  copy_image_into(out, *image);
  work += units;
  return mark;
}

// Keeps `out` and its `mark` so (see above), where the store, capped at `cap` bytes, has room: a
// full store takes no more entries, and their image is not made.
void keep_content_mask(SharedMaskStore& store, std::uint64_t cap, const SharedMaskKey& key,
                       std::uint8_t mark_check, std::span<const std::uint8_t> out,
                       std::initializer_list<std::uint64_t> mark) noexcept {
  if (store.bytes_held() > cap - 2 * kSharedBitsetOverheadBytes) return;
  std::uint64_t set = 0;
  const auto image = mask_image_of(out, false, set);
  if (image == nullptr) return;
  SharedMaskKey mark_key = key;
  mark_key.memo.check = mark_check;
  try {
    auto marked = std::make_shared<const std::vector<std::uint64_t>>(mark);
    // The image first: a mark is only looked for beside it, and a store too full for the image
    // then keeps no mark either.
    store.keep_bitset(key, image);
    if (store.find_bitset(key) == image) store.keep_bitset(mark_key, marked);
  } catch (...) {
  }
}

// Copies the number mask kept under `key` into `out`, charging its units; false where none is
// kept or the units left cannot take them (the road then computes it, and meets the budget as
// the first computation would).
bool remembered_number_mask(const SharedMaskKey& key, const StructuredLimits& limits,
                            std::span<std::uint8_t> out, std::uint64_t& work, MaskTrace& t) {
  const auto mark = copied_content_mask(number_mask_content_store(), key, kNumberMaskMarkCheck,
                                        kNumberMaskMarkWords, limits, out, work);
  if (mark == nullptr) return false;
  t.number_readers = (*mark)[1] != 0;
  t.number_space_leads = static_cast<std::uint32_t>((*mark)[2]);
  t.number_by_content = true;
  return true;
}

// Keeps the number road's mask `out` under `key`: `units` what its computation spent.
[[gnu::noinline]] void keep_number_mask(const SharedMaskKey& key, std::span<const std::uint8_t> out,
                                        std::uint64_t units, const MaskTrace& t) noexcept {
  keep_content_mask(number_mask_content_store(), kNumberMaskContentBytes, key, kNumberMaskMarkCheck,
                    out, {units, t.number_readers ? 1u : 0u, t.number_space_leads});
}

// Where a value begins outside any string, the quoted-prefix road's mask is kept and copied as
// a mask inside a number is, under the same key and the units spent before the road (the
// shortcut's choice): the state there is the plan's first frames stepped through the document's
// bytes, so an equal key meets an equal state, limits and budget, and the road would compute the
// same mask, spend the same units and tell the trace the same. What the road leaves in the
// session for later masks is kept under the open string it walked after a prefix (the prefix's
// own closing table, which no mask of that string reads), and what it leaves in the number
// split's judgements is charged alike when read: a copy leaves the later masks as the road would.
// Not inside a string: there a mask leaves closing steps to the masks after it.
inline constexpr std::uint8_t kValueStartMaskCheck = 17;
inline constexpr std::uint8_t kValueStartMaskMarkCheck = 18;
inline constexpr std::size_t kValueStartMaskMarkWords = 12;  // units, then the trace's counts

std::optional<SharedMaskKey> value_start_mask_key(const StructuredSession& session,
                                                  const VocabularyHandle& vocabulary,
                                                  const StructuredLimits& limits,
                                                  std::span<const std::uint8_t> out,
                                                  std::uint64_t work) noexcept {
  if (session.document_quote != 0) return std::nullopt;
  // Which of the session's own stores earlier masks made: the walks' units may differ with them.
  const std::uint64_t stores = (session.closing_memo != nullptr ? 1u : 0u) |
                               (session.closing_suffixes != nullptr ? 2u : 0u) |
                               (session.pattern_closing_memo != nullptr ? 4u : 0u) |
                               (session.memo.capacity != 0 ? 8u : 0u);
  const std::array<std::uint64_t, 2> more = {work, stores};
  return number_mask_key(session, vocabulary, limits, out, kValueStartMaskCheck, more);
}

// Copies the value-start mask kept under `key` into `out`, charging its units and telling the
// trace what the road told it; false where none is kept or the units left cannot take them.
bool remembered_value_start_mask(const SharedMaskKey& key, const StructuredLimits& limits,
                                 std::span<std::uint8_t> out, std::uint64_t& work, MaskTrace& t) {
  const auto mark =
      copied_content_mask(value_start_mask_content_store(), key, kValueStartMaskMarkCheck,
                          kValueStartMaskMarkWords, limits, out, work);
  if (mark == nullptr) return false;
  const std::uint64_t* m = mark->data();
  t.quoted_prefixes = static_cast<std::uint32_t>(m[1]);
  t.pattern_prefixes = static_cast<std::uint32_t>(m[2]);
  t.number_starts = static_cast<std::uint32_t>(m[3]);
  t.whitespace_leads = m[4] != 0;
  t.whitespace_after_space = m[5] != 0;
  t.space_subtrees = static_cast<std::uint32_t>(m[6]);
  t.closing_by_suffix = m[7] != 0;
  t.closing_after_prefix = m[8] != 0;
  t.whitespace_rests_shared = m[9] != 0;
  t.own_tokens_taken = static_cast<std::uint32_t>(m[10]);
  t.walked_prefix_paths = static_cast<std::uint32_t>(m[11]);
  t.value_start_by_content = true;
  return true;
}

// Keeps the quoted-prefix road's mask `out` under `key`: `units` what its computation spent.
[[gnu::noinline]] void keep_value_start_mask(const SharedMaskKey& key,
                                             std::span<const std::uint8_t> out, std::uint64_t units,
                                             const MaskTrace& t) noexcept {
  keep_content_mask(
      value_start_mask_content_store(), kValueStartMaskContentBytes, key, kValueStartMaskMarkCheck,
      out,
      {units, t.quoted_prefixes, t.pattern_prefixes, t.number_starts, t.whitespace_leads ? 1u : 0u,
       t.whitespace_after_space ? 1u : 0u, t.space_subtrees, t.closing_by_suffix ? 1u : 0u,
       t.closing_after_prefix ? 1u : 0u, t.whitespace_rests_shared ? 1u : 0u, t.own_tokens_taken,
       t.walked_prefix_paths});
}

StructuredResult<void> compose_structured_mask(StructuredSession& session,
                                               const VocabularyHandle& vocabulary,
                                               const ByteTrie& trie, const StructuredLimits& limits,
                                               std::span<std::uint8_t> out, std::uint64_t& work,
                                               MaskTrace& t, bool& invalid_refused,
                                               const std::optional<FirstMaskMark>& first,
                                               const std::optional<SharedMaskKey>& content);

}  // namespace

StructuredResult<void> detail::compute_structured_mask_traced(StructuredSession& session,
                                                              const VocabularyHandle& vocabulary,
                                                              const ByteTrie* trie,
                                                              std::span<std::uint8_t> out,
                                                              MaskTrace* trace) {
  const CanonicalVocabulary* canonical = vocabulary.canonical.get();
  if (canonical == nullptr || session.root == nullptr) {
    return detail::mask_engine_failure(
        ErrorCode::ArtifactMismatch, "incremental structured matcher requires its bound byte trie");
  }
  const std::uint64_t words = mask_words_for_width(canonical->mask_width());
  if (words > UINT64_MAX / 4 || out.size() != 4 * words) {
    return detail::mask_engine_failure(
        ErrorCode::ArtifactOutOfBounds,
        "structured mask output length does not match vocabulary width");
  }
  // `out` is zeroed (or written whole) by the composition, once the shortcut is known.
  if (trie == nullptr || trie->fingerprint() != canonical->fingerprint()) {
    return detail::mask_engine_failure(
        ErrorCode::ArtifactMismatch, "incremental structured matcher requires its bound byte trie");
  }
  const StructuredLimits limits = session.root->limits;
  std::uint64_t work = 0;
  MaskTrace local;
  MaskTrace& t = trace != nullptr ? *trace : local;
  t = MaskTrace{};
  bool invalid_refused = false;
  // A remembered first mask is copied without a byte stepped: the session is only read, so there
  // is nothing to record and give back.
  const std::optional<FirstMaskMark> first = first_mask_mark(session);
  std::optional<SharedMaskKey> content;
  if (first) {
    try {
      auto kept = remembered_first_mask(session, vocabulary, limits, *first, out, work, content,
                                        t.first_by_content);
      if (!kept) return std::unexpected(kept.error());
      if (*kept) {
        t.road = MaskRoad::Remembered;
        t.work = work;
        return {};
      }
    } catch (const std::bad_alloc&) {
      t.work = work;
      return detail::mask_limit_failure(LimitKind::AllocationBytes, kNoCount,
                                        limits.mask_scratch_bytes);
    } catch (const std::length_error&) {
      t.work = work;
      return detail::mask_limit_failure(LimitKind::AllocationBytes, kNoCount,
                                        limits.mask_scratch_bytes);
    }
  }
  // Whatever the walks grow in the tree is given back on every way out: a mask leaves the
  // session's charges and capacities as it found them.
  if (!record_session_footprint(*session.root, session.footprint)) {
    return detail::mask_limit_failure(LimitKind::AllocationBytes, kNoCount,
                                      limits.mask_scratch_bytes);
  }
  struct GiveBack {
    StructuredSession& session;
    ~GiveBack() {
      restore_session_footprint(*session.root, session.footprint);
      close_session_footprint(*session.root, session.footprint);
    }
  } give_back{session};
  // A growth the allocator refuses fails the mask, never the caller: the roads convert their
  // own where they can go on or fail alone, and whatever still unwinds to here finds the session
  // rolled back to where the mask found it before the give-back above runs.
  const Checkpoint entry = take_checkpoint(*session.root);
  try {
    return compose_structured_mask(session, vocabulary, *trie, limits, out, work, t,
                                   invalid_refused, first, content);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  rollback_to_checkpoint(*session.root, entry);
  t.work = work;
  return detail::mask_limit_failure(LimitKind::AllocationBytes, kNoCount,
                                    limits.mask_scratch_bytes);
}

StructuredResult<void> compute_structured_mask(StructuredSession& session,
                                               const VocabularyHandle& vocabulary,
                                               const ByteTrie* trie, std::span<std::uint8_t> out) {
  return detail::compute_structured_mask_traced(session, vocabulary, trie, out, nullptr);
}

namespace {

// The roads in turn after the remembered first mask (`first` its start and `content` its key by
// content, as the caller looked for it), from the first that settles the position to the
// composition of the exact walks; the session's footprint is recorded and given back by the
// caller.
StructuredResult<void> compose_structured_mask(StructuredSession& session,
                                               const VocabularyHandle& vocabulary,
                                               const ByteTrie& trie, const StructuredLimits& limits,
                                               std::span<std::uint8_t> out, std::uint64_t& work,
                                               MaskTrace& t, bool& invalid_refused,
                                               const std::optional<FirstMaskMark>& first,
                                               const std::optional<SharedMaskKey>& content) {
  if (number_road_may_serve(session)) {
    const auto kept = number_mask_key(session, vocabulary, limits, out);
    if (kept && remembered_number_mask(*kept, limits, out, work, t)) {
      t.road = MaskRoad::Number;
      t.work = work;
      return {};
    }
    const std::uint64_t before = work;
    auto number = number_road_mask(session, vocabulary, trie, limits, out, work, &t.number_readers,
                                   &t.number_space_leads);
    if (!number) return std::unexpected(number.error());
    if (*number) {
      t.road = MaskRoad::Number;
      t.work = work;
      if (kept) keep_number_mask(*kept, out, work - before, t);
      return {};
    }
  }
  {
    auto alone = lone_automaton_mask(session, vocabulary, trie, limits, out, work);
    if (!alone) return std::unexpected(alone.error());
    if (*alone) {
      t.road = MaskRoad::LexicalFast;
      t.kind = Kind::Content;
      t.lone_automaton = true;
      t.work = work;
      return {};
    }
  }
  {
    auto escape = escape_road_mask(session, vocabulary, limits, out, work);
    if (!escape) return std::unexpected(escape.error());
    if (*escape) {
      t.road = MaskRoad::LexicalFast;
      t.kind = Kind::Content;
      t.escape_first_bytes = true;
      t.work = work;
      return {};
    }
  }
  auto shortcut = choose_shortcut(session, vocabulary, limits, t, invalid_refused);
  if (!shortcut) return std::unexpected(shortcut.error());
  work = t.shortcut_work;
  t.kind = shortcut->kind;
  t.filtered = shortcut->filter != nullptr;
  // The shortcut's reservations proved that the tokens it settles fit the budget; the exact walks
  // of the rest must meet the budget as their commits would, from the session's own capacities.
  restore_session_footprint(*session.root, session.footprint);
  auto result =
      compose_mask(session, vocabulary, trie, *shortcut, limits, invalid_refused, out, work, t);
  t.work = work;
  if (result && first) keep_first_mask(session, vocabulary, limits, *first, content, out, work);
  return result;
}

}  // namespace

void or_token_bitset_into_mask(std::uint8_t* out, std::uint64_t out_length,
                               const std::uint64_t* words, std::uint64_t word_count,
                               const std::uint64_t* filter, std::uint64_t filter_count) noexcept {
  std::uint64_t count = std::min(word_count, out_length / 8 + (out_length % 8 != 0));
  // Past the filter every word is 0: nothing to OR there.
  if (filter != nullptr) count = std::min(count, filter_count);
  std::uint64_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // Whole words of `out` take the value's bytes in memory order: least significant first. One
    // loop with a filter and one without, each free of branches so that it is vectorised.
    const std::uint64_t* __restrict from = words;
    const std::uint64_t* __restrict keep = filter;
    std::uint8_t* __restrict to = out;
    const std::uint64_t whole = std::min(count, out_length / 8);
    const auto run = [&](auto&& value_of) { i = or_words_into(to, i, whole, value_of); };
    if (keep != nullptr) {
      run([&](std::uint64_t k) { return from[k] & keep[k]; });
    } else {
      run([&](std::uint64_t k) { return from[k]; });
    }
  }
  for (; i < count; ++i) {
    std::uint64_t value = words[i];
    if (filter != nullptr) value &= filter[i];
    const std::uint64_t end = std::min<std::uint64_t>(8, out_length - 8 * i);
    for (std::uint64_t b = 0; b < end; ++b) {
      out[8 * i + b] |= static_cast<std::uint8_t>(value >> (8 * b));
    }
  }
}

// Out of the way of the mask's own code: only tests call it.
[[gnu::cold]] bool detail::open_key_escaped_tokens(
    const ByteTrie& trie, const ByteDfa& keys, std::uint32_t state,
    const JsonStringDecoder& decoder, std::uint64_t longest, std::span<std::uint64_t> words,
    std::uint64_t budget, std::uint64_t scratch_limit, std::uint64_t& work) {
  return judge_open_key_escapes(trie, keys, state, decoder, longest, words, budget, scratch_limit,
                                work);
}

}  // namespace velquarix
