#include "core/structured/mask/closing_walk.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>

#include "core/gates/process_gates.hpp"
#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/primitives/utf8.hpp"
#include "core/structured/mask/detail/mask_walk_errors.hpp"
#include "core/structured/mask/incremental_walk.hpp"
#include "core/structured/mask/lexical_context.hpp"
#include "core/structured/mask/trie_walk.hpp"
#include "core/structured/plan/array_plan.hpp"
#include "core/structured/plan/mask_memo.hpp"
#include "core/structured/session/byte_step.hpp"
#include "core/structured/session/canonical_values.hpp"
#include "core/structured/session/key_scratch.hpp"
#include "core/structured/session/key_set.hpp"
#include "core/structured/session/nested_state.hpp"
#include "core/structured/session/object_frame.hpp"
#include "core/structured/session/session_footprint.hpp"
#include "core/structured/session/undo_log.hpp"
#include "core/vocab/json_string_decoder.hpp"

namespace velquarix {
namespace {

// The depth of a frame past its path's closing quote: its byte goes through the session.
constexpr std::uint32_t kAfterQuote = 0xFFFF'FFFF;
// The depth of a frame whose byte directly follows its path's closing quote.
constexpr std::uint32_t kFirstAfterQuote = 0xFFFF'FFFE;

// The bytes JSON lets follow a string's closing quote: whitespace and the colon after a key,
// whitespace, the comma and a closing bracket after a value. Every reader refuses any other byte
// there, whatever the string held and whatever hears it beside.
constexpr ByteSet kAfterStringQuote = ByteSet::of(" \t\n\r:,]}");

// Whether the closing quote ends an object key after which the object takes the next byte by the
// byte alone (whitespace or the colon), whatever the key was, so that a byte refused there once is
// refused after every key. An object frame refuses a repeated key at its quote, so a key it lets
// close is new; an object of any content is not counted here (its key joins the keys it has read
// only at the colon).
bool closes_a_key(const SessionState& state) {
  if (state.frames.empty()) return false;
  const Frame& top = state.frames.back();
  if (const auto* object = std::get_if<Frame::Object>(&top.value)) {
    return object->phase == static_cast<std::uint8_t>(ObjectFramePhase::InKey);
  }
  return false;
}

// Steps `byte` from the root as its commit would meet the limits. The probes before it in the
// same mask grew capacities that rollbacks keep and no commit of this token would hold, so a byte
// refused by `session_bytes` or `undo_entries` is stepped once more after the walk's growth is
// given back; the pass over the tree counts as work, as the exact walk counts it. A limit met
// then is the token's own.
StructuredResult<LimitResult<bool>> probe_byte(StructuredSession& session, std::uint8_t byte,
                                               std::uint64_t mask_work, std::uint64_t& work) {
  SessionState& state = *session.root;
  auto taken = step_byte(state, byte, false);
  // The canonical sets' budget is met as the walks always met it: this retry gives back only
  // what the session's own meters count.
  if (!taken &&
      (taken.error().kind == LimitKind::SessionBytes ||
       taken.error().kind == LimitKind::UndoEntries) &&
      retry_after_give_back(state, session.footprint, taken.error())) {
    const std::uint64_t pass = session.footprint.order.size();
    if (work > mask_work || mask_work - work < pass) {
      return detail::mask_limit_failure(LimitKind::MaskWork, mask_work + 1, mask_work);
    }
    work += pass;
    taken = step_byte(state, byte, false);
  }
  return taken;
}

// Scratch the pending buffer holds for paths of up to `p` bytes: the bytes and the decoder state
// after each of them.
std::uint64_t pending_scratch(std::uint64_t p) noexcept {
  return saturating_add(p, saturating_mul(saturating_add(p, std::uint64_t{1}),
                                          std::uint64_t{sizeof(JsonStringDecoder)}));
}

std::string_view as_text(std::span<const std::uint8_t> bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// What the state after a closing quote can depend on, judged at the walk's start.
enum class ShareKind : std::uint8_t {
  None,     // anything: every path is walked on its own
  Key,      // a key of an object frame: the member the key admits, when it names no property
  Value,    // a string value whose frame pops at the quote: nothing
  Regular,  // a regular value: the automaton's state after the quote
  // A string item of a uniqueItems array whose builder alone hears it: nothing once the item
  // pops at the quote (the quote refuses a duplicate), but the value the array now holds, which
  // only a later item closed in the same token reads (its entries are walked per content).
  UniqueItem,
  // A key read by every live branch of a combinator, each an object that takes any name: the
  // member every branch admits, when the key names no property and matches no pattern in any.
  UnionKey,
  // A string value read by the cursors of side checks (see `value_tree_marks`): what each of
  // them decided on the content, which the records of the frames above it keep.
  ValueTree,
  // A string value inside an item of a uniqueItems array (not the item itself), whose builder
  // alone hears it besides its reader: nothing once the value pops at the quote but the content
  // the builder filed, which only the bracket closing the item reads (entries whose suffix holds
  // a bracket are walked per content).
  InsideUniqueItem,
};

struct ShareOrigin {
  ShareKind kind = ShareKind::None;
  std::size_t frames = 0;
  std::uint32_t node = 0;    // the regular value's node
  bool may_pop = false;      // the frame below only counts a value that pops at the quote
  // UnionKey: the keys lie inside an item of a uniqueItems array, whose builder files them and
  // reads them only at a closing bracket (entries whose suffix may end the item are walked per
  // content).
  bool in_unique_item = false;
  // Inside a uniqueItems item (InsideUniqueItem, or a UnionKey `in_unique_item`): the closing
  // brackets a suffix must hold to end the item (see `unique_item_closers`).
  std::uint32_t item_closers = 1;
  // UnionKey: what the frames on the way down to the key readers keep apart from the key (see
  // `for_key_tree`), which a shared class must leave as it was.
  std::vector<std::uint64_t> marks;
};

// Whether the frame below the top one, once the top one pops, reads nothing of the value but
// its end: an object's member, an array's item (no enclosing frame hears bytes here), an any
// value's member or item, or no frame at all.
bool parent_counts_only(const SessionState& state) {
  const std::size_t count = state.frames.size();
  if (count < 2) return true;
  const Frame::Variant& parent = state.frames[count - 2].value;
  return std::holds_alternative<Frame::Object>(parent) ||
         std::holds_alternative<Frame::Array>(parent) ||
         std::holds_alternative<Frame::AnyJson>(parent);
}

// The characters of well-formed UTF-8 `text`.
std::uint64_t char_count_of(std::string_view text) noexcept {
  std::uint64_t chars = 0;
  for (const char c : text) chars += (static_cast<std::uint8_t>(c) & 0xC0) != 0x80 ? 1 : 0;
  return chars;
}

// Whether the automaton cursor `cursor` of `state` takes any key whole: every character brings
// its automaton back to the state it stands in (`regular_closure_is_self`), so no content
// refuses it or moves it, and the closing quote leads from there to an accepting state.
bool automaton_takes_any_key(const SessionState& state, CursorRef cursor) {
  const CursorEntry* entry = live_cursor_entry(state.slab, cursor);
  if (entry == nullptr || entry->kind != 0 || state.plan == nullptr) return false;
  const auto* regular = state.plan->node(entry->first).as<NodePlan::Regular>();
  if (regular == nullptr || !regular_closure_is_self(regular->automaton, entry->second)) {
    return false;
  }
  const auto quote = regular->automaton.step(entry->second, '"');
  return quote.has_value() && regular->automaton.is_accepting(*quote);
}

// The character bounds of a propertyNames schema that reads a key by its length alone, its cursor
// (the one that hears the key) a nested state holding one string frame without a pattern, or an
// anyOf whose live branches are each such a state, none pending. Such a cursor takes the key whole
// exactly when some bound holds its character count: a branch refuses the character that passes
// its maximum and the quote below its minimum, and the anyOf lives while one branch does (and
// takes the key when one branch took it whole). Each string must have counted the key read so
// far, `head_chars` characters, and stand between characters. An anyOf whose live branches are
// each an automaton that takes any key whole (`automaton_takes_any_key`: the string reading of a
// schema of any value) reads no length: one bound holds every count. False for any other cursor,
// and for an anyOf with branches of both kinds.
bool key_length_bounds(SessionState& state, const Frame::Object& object, std::uint64_t head_chars,
                       std::vector<std::pair<std::uint64_t, std::uint64_t>>& bounds) {
  bounds.clear();
  if (object.property_names_installed == 0) return false;
  SessionState* names = nested_state_of(state.slab, object.property_names);
  if (names == nullptr || names->frames.size() != 1 || byte_observers_present(*names)) {
    return false;
  }
  const auto bound = [&](const SessionState& one) {
    if (one.frames.size() != 1 || one.dead != 0 || one.value_complete != 0) return false;
    const auto* string = std::get_if<Frame::String>(&one.frames.back().value);
    if (string == nullptr || string->opened == 0 || !string->decoder.is_at_boundary() ||
        string->char_count != head_chars) {
      return false;
    }
    const auto* plan = one.plan->node(string->node).as<NodePlan::String>();
    if (plan == nullptr || plan->pattern.has_value()) return false;
    try {
      bounds.emplace_back(plan->min_length, plan->max_length.value_or(UINT64_MAX));
    } catch (...) {
      return false;
    }
    return true;
  };
  const Frame::Variant& top = names->frames.back().value;
  if (std::holds_alternative<Frame::String>(top)) return bound(*names);
  const auto* combinator = std::get_if<Frame::Combinator>(&top);
  if (combinator == nullptr || names->dead != 0 || names->value_complete != 0 ||
      combinator->record.mode != static_cast<std::uint8_t>(CombinatorMode::Any) ||
      !combinator->record.pending.empty() || !own_cursors_alone_watch_top_value(*names)) {
    return false;
  }
  const CombinatorRecord& record = combinator->record;
  std::size_t strings = 0;
  std::size_t automata = 0;
  for (std::size_t i = 0; i < record.branches.size(); ++i) {
    if (!bit_is_set(record.alive, i)) continue;
    if (automaton_takes_any_key(*names, record.branches[i])) {
      ++automata;
      continue;
    }
    const SessionState* branch = nested_state_of(names->slab, record.branches[i]);
    if (branch == nullptr || !bound(*branch)) return false;
    ++strings;
  }
  if (automata == 0) return !bounds.empty();
  if (strings != 0) return false;
  try {
    bounds.emplace_back(0, UINT64_MAX);
  } catch (...) {
    return false;
  }
  return true;
}

// Whether a key of `chars` characters is taken whole under `bounds` (see `key_length_bounds`).
bool key_length_fits(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& bounds,
                     std::uint64_t chars) noexcept {
  for (const auto& [low, high] : bounds) {
    if (chars >= low && chars <= high) return true;
  }
  return false;
}

// The object on top of `state` when it reads a key that nothing else hears and whose name it
// reads only at the quote (no propertyNames, dependentRequired or dependentSchemas); null
// otherwise.
// With `dependents`, the object may also read the key's name for dependentRequired and
// dependentSchemas (a name of either then being a class of its own, as a property's is), and its
// dependent cursors, the only observers of the bytes, hear the key beside it (`for_key_tree`
// follows them).
const Frame::Object* key_only_object(SessionState& state, bool dependents = false) {
  if (state.frames.empty()) return nullptr;
  const auto* object = std::get_if<Frame::Object>(&state.frames.back().value);
  if (object == nullptr || object->phase != static_cast<std::uint8_t>(ObjectFramePhase::InKey) ||
      object->property_names_installed != 0) {
    return nullptr;
  }
  if ((byte_observers_present(state) || validators_watch_top_value(state)) &&
      !(dependents && own_obligations_alone_watch_top_value(state))) {
    return nullptr;
  }
  const ObjectPlan& plan = object_plan_at(state, state.frames.size() - 1);
  if (plan.property_names || plan.pattern_properties.size() > 64 ||
      (!dependents && (plan.dependent_required || !plan.dependent_schemas.empty()))) {
    return nullptr;
  }
  return object;
}

// The object on top of `state` when it reads a key that only its propertyNames cursor hears
// beside it, a cursor that reads the key by its length alone (`key_length_bounds`), and that it
// reads by name only at the quote (no dependent keywords); null otherwise. After the quote the
// cursor is gone from the frame, so a key it takes leaves the object as under no names schema.
const Frame::Object* length_named_object(SessionState& state) {
  if (state.frames.empty() || !names_cursor_alone_watches_key(state)) return nullptr;
  const auto& object = std::get<Frame::Object>(state.frames.back().value);
  if (object.phase != static_cast<std::uint8_t>(ObjectFramePhase::InKey)) return nullptr;
  const ObjectPlan& plan = object_plan_at(state, state.frames.size() - 1);
  if (plan.pattern_properties.size() > 64 || plan.dependent_required ||
      !plan.dependent_schemas.empty()) {
    return nullptr;
  }
  static thread_local std::vector<std::pair<std::uint64_t, std::uint64_t>> bounds;
  const std::uint64_t head =
      char_count_of(as_text(current_key_bytes(state, state.frames.size() - 1)));
  return key_length_bounds(state, object, head, bounds) ? &object : nullptr;
}

// Whether `key` names a property of `plan` or a trigger or required name of its dependent
// keywords: each is read at the key's end, so such a key is a class of its own.
bool names_of_object(const ObjectPlan& plan, std::string_view key) {
  return plan.names.find(key).has_value() || plan.dependent_triggers.find(key).has_value() ||
         (plan.dependent_required && plan.dependent_required->names.find(key).has_value());
}

// Whether the finite-key scope of an unevaluated frame whose value cursor is `value` is blind to
// the key being read: the key is one of an object nested in a member's value (the value cursor's
// state holds more than its one object), so the frame's key probe does not apply to it
// (`cursor_key_allowed`) and refuses nothing, through the key's contents and its quote alike,
// none of which pops a frame there. The frame then hears the key as a frame without a scope.
bool scope_reads_no_key(const CursorSlab& slab, CursorRef value) {
  const SessionState* nested = nested_state_of(slab, value);
  return nested != nullptr && nested->frames.size() > 1;
}

// Whether a finite key scope takes the key `head` + `rest` at its closing quote, seen keys aside:
// some pattern accepts it, or it is one of the scope's names.
bool scope_takes_closed_key(const FiniteKeyScope& scope, std::span<const std::uint8_t> head,
                            std::string_view rest) noexcept {
  for (const ByteDfa& dfa : scope.pattern_automata) {
    const auto at = dfa.walk(dfa.start(), head);
    if (!at) continue;
    const auto end = dfa.walk(*at, rest);
    if (end && dfa.is_accepting(*end)) return true;
  }
  const std::string_view text = as_text(head);
  const auto& offsets = scope.name_offsets;
  for (std::size_t j = 0; j + 1 < offsets.size(); ++j) {
    const std::uint32_t from = offsets[j];
    const std::uint32_t to = offsets[j + 1];
    if (from > to || to > scope.name_bytes.size()) return false;
    const std::string_view name(reinterpret_cast<const char*>(scope.name_bytes.data()) + from,
                                to - from);
    if (name.size() == text.size() + rest.size() && name.starts_with(text) &&
        name.substr(text.size()) == rest) {
      return true;
    }
  }
  return false;
}

// A finite key scope of an unevaluated frame that reads the key (the frame's value cursor holds
// a lone object of any content, see `scope_reads_no_key`), and the key read so far.
struct ScopedKey {
  const FiniteKeyScope* scope = nullptr;
  std::span<const std::uint8_t> head;
  // The frame is the top one of the root: a key it refuses at the quote refuses the token.
  bool top = false;
};

// The key the finite key scope of an unevaluated frame whose value cursor is `value` reads,
// where the scope refuses no byte of any content of it, nor the quote of any content it takes
// (`scope_takes_closed_key`), a key the object has read aside: between characters inside the key,
// some pattern of the scope takes every continuation; after the key's quote, the scope takes the
// key. Nothing otherwise.
std::optional<std::span<const std::uint8_t>> key_scope_takes(const CursorSlab& slab,
                                                             CursorRef value,
                                                             const FiniteKeyScope& scope) {
  const SessionState* nested = nested_state_of(slab, value);
  if (nested == nullptr || nested->frames.size() != 1) return std::nullopt;
  const auto* any = std::get_if<Frame::AnyJson>(&nested->frames.front().value);
  if (any == nullptr || any->sub_kind != 5 || any->record >= nested->any_objects.size()) {
    return std::nullopt;
  }
  const AnyObjectRecord& record = nested->any_objects[any->record];
  if (!record.key_decoder.is_at_boundary()) return std::nullopt;
  const std::span<const std::uint8_t> key = current_key_bytes(*nested, 0);
  const bool takes = record.phase == 2   ? scope_takes_every_continuation(scope, key)
                     : record.phase == 3 ? scope_takes_closed_key(scope, key, {})
                                         : false;
  if (!takes) return std::nullopt;
  return key;
}

// Frames nested in one another's cursors as far as the key readers below: at most this many
// levels.
constexpr std::size_t kKeyTreeDepth = 16;

// Calls `leaf(nested, any_object)` for every key reader below the frame on top of `state`: the
// frames whose cursors alone hear the bytes (a combinator's live branches; an unevaluated frame
// over properties, with no candidate running and no finite key scope that reads the key (see
// `scope_reads_no_key`), its inner and value cursors; a negation's value cursor, and its negated
// one while that runs), depth first, in order, down to states whose top frame is an object, or an
// object of any content (`any_object` set) with nothing below it but containers that count it. What
// each frame on the way keeps apart from the key is appended to `marks`: a combinator's live, held
// and pending branches, an unevaluated frame's member and candidate, a negation's verdict. False
// when some state on the way is none of these, the tree is deeper than kKeyTreeDepth, or `leaf`
// answers false.
// With `scopes`, an unevaluated frame whose finite key scope reads the key is followed too where
// the scope refuses no content byte of it (`key_scope_takes`); the scope and the key are appended
// to `scopes`, whose caller answers for the contents whose quote the scope refuses.
template <class Leaf>
bool for_key_tree(SessionState& state, std::size_t depth, Leaf&& leaf,
                  std::vector<std::uint64_t>& marks, std::vector<ScopedKey>* scopes = nullptr) {
  if (state.frames.empty() || depth >= kKeyTreeDepth) return false;
  const Frame::Variant& top = state.frames.back().value;
  const auto below = [&](CursorRef cursor) {
    SessionState* nested = nested_state_of(state.slab, cursor);
    return nested != nullptr && for_key_tree(*nested, depth + 1, leaf, marks, scopes);
  };
  const bool cursor_frame = std::holds_alternative<Frame::Combinator>(top) ||
                            std::holds_alternative<Frame::Unevaluated>(top) ||
                            std::holds_alternative<Frame::Negation>(top);
  if (cursor_frame &&
      (byte_observers_present(state) || !own_cursors_alone_watch_top_value(state))) {
    return false;
  }
  if (const auto* combinator = std::get_if<Frame::Combinator>(&top)) {
    const CombinatorRecord& record = combinator->record;
    marks.push_back(1);
    marks.push_back(record.alive.size());
    marks.insert(marks.end(), record.alive.begin(), record.alive.end());
    marks.push_back(record.held.size());
    marks.insert(marks.end(), record.held.begin(), record.held.end());
    marks.push_back(record.pending.size());
    for (std::size_t i = 0; i < record.branches.size(); ++i) {
      if (bit_is_set(record.alive, i) && !below(record.branches[i])) return false;
    }
    return true;
  }
  if (const auto* unevaluated = std::get_if<Frame::Unevaluated>(&top)) {
    const auto* plan = state.plan->node(unevaluated->node).as<NodePlan::Unevaluated>();
    if (plan == nullptr || plan->kind != UnevaluatedKind::Properties ||
        unevaluated->candidate_state == 0) {
      return false;
    }
    if (plan->finite_key_scope.has_value() &&
        !scope_reads_no_key(state.slab, unevaluated->value_cursor)) {
      if (scopes == nullptr) return false;
      const FiniteKeyScope& scope = *plan->finite_key_scope;
      const auto key = key_scope_takes(state.slab, unevaluated->value_cursor, scope);
      if (!key) return false;
      try {
        scopes->push_back(ScopedKey{&scope, *key, depth == 0});
      } catch (...) {
        return false;
      }
    }
    marks.insert(marks.end(), {2, unevaluated->candidate_state, unevaluated->decided,
                               unevaluated->member, unevaluated->observed_kind});
    const CursorRef inner = unevaluated->inner_cursor;
    const CursorRef value = unevaluated->value_cursor;
    return below(inner) && below(value);
  }
  if (const auto* negation = std::get_if<Frame::Negation>(&top)) {
    marks.insert(marks.end(), {3, negation->negated_dead});
    const CursorRef value = negation->value_cursor;
    const CursorRef negated = negation->negated_cursor;
    return below(value) && (negation->negated_dead != 0 || below(negated));
  }
  if (const auto* object = std::get_if<Frame::Object>(&top)) {
    if (!leaf(state, false)) return false;
    if (object->obligations == nullptr) return true;
    // The dependent cursors hear the object's bytes, the key's among them, whether or not their
    // trigger has come.
    const ObligationsRecord& record = *object->obligations;
    marks.push_back(4);
    for (const auto* bits : {&record.alive, &record.held, &record.triggered}) {
      marks.push_back(bits->size());
      marks.insert(marks.end(), bits->begin(), bits->end());
    }
    for (std::size_t d = 0; d < record.cursors.size(); ++d) {
      if (bit_is_set(record.alive, d) && !below(record.cursors[d])) return false;
    }
    return true;
  }
  const auto* any = std::get_if<Frame::AnyJson>(&top);
  if (any == nullptr || any->sub_kind != 5 || any->record >= state.any_objects.size()) return false;
  // Below the object of any content, only containers that count the value it is (an object's
  // member, an array's item, a member or item of any content): the key is none of theirs.
  for (std::size_t i = 0; i + 1 < state.frames.size(); ++i) {
    const Frame::Variant& below = state.frames[i].value;
    if (!std::holds_alternative<Frame::Object>(below) &&
        !std::holds_alternative<Frame::Array>(below) &&
        !std::holds_alternative<Frame::AnyJson>(below)) {
      return false;
    }
  }
  return leaf(state, true);
}

// A closed object (additionalProperties false) whose key's contents may be classed off their
// bytes (`closed_key_content`): its key automaton is live after the key so far, no names schema
// reads the key, and its next member need not be a required one.
bool closed_keys_classable(SessionState& state, const Frame::Object& object,
                           const ObjectPlan& plan) {
  if (!plan.closed_key_automaton.has_value() || object.property_names_installed != 0 ||
      next_member_must_be_required(state, state.frames.size() - 1)) {
    return false;
  }
  const ByteDfa& dfa = *plan.closed_key_automaton;
  return dfa.walk(dfa.start(), current_key_bytes(state, state.frames.size() - 1)).has_value();
}

// A frame on top of the root whose cursors alone hear the bytes (see `for_key_tree`), down to
// nested states each reading a key, between characters: of an object that takes any name (or a
// closed one, `closed_keys_classable`, whose contents `classify_union_keys` reads), or of
// an object of any content. Then a content naming no property, matching no pattern and repeating
// no key in any of them leaves every one where any other such content leaves it, apart from the
// key's bytes, and every frame on the way as it was.
// An object on top that reads the key's name for dependent keywords, and whose dependent
// cursors hear the key, is such a tree too (its own key and theirs).
[[gnu::noinline]] bool union_key_origin(SessionState& state, ShareOrigin& origin) {
  if (state.frames.empty() || std::holds_alternative<Frame::AnyJson>(state.frames.back().value)) {
    return false;
  }
  if (const auto* top = std::get_if<Frame::Object>(&state.frames.back().value)) {
    const ObjectPlan& plan = object_plan_at(state, state.frames.size() - 1);
    if (top->obligations == nullptr && !plan.dependent_required) return false;
  }
  std::vector<std::uint64_t> marks;
  std::vector<ScopedKey> scopes;
  const bool keys = for_key_tree(
      state, 0,
      [&](SessionState& nested, bool any_object) {
        const KeyArena& arena = nested.key_arena;
        if (arena.text.size() > UINT32_MAX || arena.spans.size() > UINT32_MAX) return false;
        if (any_object) {
          const auto& any = std::get<Frame::AnyJson>(nested.frames.back().value);
          const AnyObjectRecord& record = nested.any_objects[any.record];
          return record.phase == 2 && record.key_decoder.is_at_boundary() &&
                 !byte_observers_present(nested) && !validators_watch_top_value(nested);
        }
        const Frame::Object* object = key_only_object(nested, true);
        if (object == nullptr) object = length_named_object(nested);
        if (object == nullptr || !object->key_decoder.is_at_boundary()) return false;
        const ObjectPlan& plan = object_plan_at(nested, nested.frames.size() - 1);
        return plan.additional.mode != AdditionalMode::Closed ||
               closed_keys_classable(nested, *object, plan);
      },
      marks, &scopes);
  if (!keys) return false;
  origin.kind = ShareKind::UnionKey;
  origin.frames = state.frames.size();
  origin.marks = std::move(marks);
  return true;
}

// The closing brackets a token must hold after a quote to end the item of the state's one
// uniqueItems array, the string read on top lying inside that item: one for each container open
// from the item up to the one the string lies in (the key's object for a key), each of which only
// its own bracket ends. 1 where some frame on the way is no container (any bracket may end it).
std::uint32_t unique_item_closers(const SessionState& state) {
  const std::size_t count = state.frames.size();
  std::size_t index = count;
  for (std::size_t i = 0; i < count; ++i) {
    const auto* array = std::get_if<Frame::Array>(&state.frames[i].value);
    if (array != nullptr && array->unique != nullptr) index = i;
  }
  if (index >= count) return 1;
  std::uint32_t closers = 0;
  for (std::size_t i = index + 1; i < count; ++i) {
    const Frame::Variant& frame = state.frames[i].value;
    const auto* any = std::get_if<Frame::AnyJson>(&frame);
    if (std::holds_alternative<Frame::Object>(frame) ||
        std::holds_alternative<Frame::Array>(frame) ||
        (any != nullptr && (any->sub_kind == 4 || any->sub_kind == 5))) {
      ++closers;
    } else if (i + 1 != count) {
      return 1;  // a frame on the way that is no container
    }
  }
  return std::max<std::uint32_t>(closers, 1);
}

// Keys inside an item of a uniqueItems array: down the same tree of key readers as
// `union_key_origin` (in the commonest shape, the lone array branch of a schema without a type),
// every reader an object that takes any name or an object of any content, each of which the
// array's builder alone hears besides its reader (`unique_item_builder_alone_hears_key`). The
// builder files the key's bytes and reads them only at a bracket: where the object ends (it sorts
// its members) or the item does (it meets the held items). So apart from the entries whose suffix
// holds a bracket, a content is of the class `union_key_class` finds, as without the builder.
[[gnu::noinline]] bool unique_item_key_origin(SessionState& state, ShareOrigin& origin) {
  std::vector<std::uint64_t> marks;
  std::uint32_t closers = UINT32_MAX;
  const bool keys = for_key_tree(
      state, 0,
      [&](SessionState& nested, bool any_object) {
        const KeyArena& arena = nested.key_arena;
        if (arena.text.size() > UINT32_MAX || arena.spans.size() > UINT32_MAX ||
            !unique_item_builder_alone_hears_key(nested)) {
          return false;
        }
        closers = std::min(closers, unique_item_closers(nested));
        if (any_object) return true;
        // As for a union of objects: any name taken (a closed object may refuse a content
        // before its quote), a pattern set in one word, a name of a property or of
        // dependentRequired a class of its own. (A names schema's or dependent schemas' cursors
        // hear the key beside the builder: refused above.)
        const ObjectPlan& plan = object_plan_at(nested, nested.frames.size() - 1);
        return plan.pattern_properties.size() <= 64 &&
               plan.additional.mode != AdditionalMode::Closed;
      },
      marks);
  if (!keys) return false;
  origin.kind = ShareKind::UnionKey;
  origin.frames = state.frames.size();
  origin.marks = std::move(marks);
  origin.in_unique_item = true;
  origin.item_closers = closers;
  return true;
}

// Levels of nested states the value tree follows down; deeper trees are walked path by path.
constexpr std::size_t kValueTreeDepth = 16;

void put_evaluated(const EvaluatedSet& set, std::vector<std::uint64_t>& marks) {
  marks.push_back(static_cast<std::uint64_t>(set.kind));
  marks.push_back(set.word);
  marks.push_back(set.words.size());
  marks.insert(marks.end(), set.words.begin(), set.words.end());
}

// What reads the string itself in a value tree, told to a classification of the contents: the
// state whose top frame it is, or an automaton cursor's node and state.
struct TreeReaders {
  virtual ~TreeReaders() = default;
  virtual bool top(SessionState& state) = 0;
  virtual bool automaton(const SessionState& state, NodeId node, std::uint32_t at) = 0;
};

bool value_tree_cursor(SessionState& state, CursorRef cursor, std::size_t depth,
                       std::vector<std::uint64_t>& marks, TreeReaders* readers,
                       std::vector<std::uint64_t>* sizes, bool with_bytes);

// What a limit reads of one state of a value tree, beside its records: its journal, the bytes it
// consumed and retains, its canonical sets, and for the root the tree's shared budget. Two states
// of alike records step every byte alike unless a limit is met, and a limit met from the one with
// no larger counts is met from the other at the same byte. Without `with_bytes`, the bytes
// consumed are left out (0 in their place): only the document's limit reads them, which a caller
// then checks on its own.
void tree_state_sizes(const SessionState& state, std::vector<std::uint64_t>& sizes,
                      bool with_bytes = true) {
  sizes.insert(sizes.end(), {state.undo.size(), state.popped_frames.size(),
                             with_bytes ? state.bytes_consumed : 0, retained_bytes(state),
                             state.canonical_in_use});
  if (state.budget != nullptr && state.depth == 0) {
    const ValidatorBudget& budget = *state.budget;
    sizes.insert(sizes.end(),
                 {budget.active.load(std::memory_order_relaxed), budget.canonical_in_use,
                  budget.journal_bytes, budget.parked_bytes, budget.nested});
  }
}

// The tree of side checks reading a string value: from `state`, every frame and every cursor
// that hears the bytes (a combinator's live branches, a negation's value cursor and its negated
// one while that runs, an unevaluated frame's inner, value and running candidate cursors, the
// contains cursor of an array's item, the live dependent cursors of an object), down to the
// frames that read the string itself (a string of any content, a string frame, an enumeration of
// strings, an automaton). The cursor frames above see of the content only whether each cursor
// below took each byte and ended its value, and none of the frames modelled here keeps the
// content once the quote ends it (no uniqueItems builder, no property names, no key being
// read). So after the quote two contents leave the tree alike when every record below is alike:
// the frames of each state and what each keeps (live and held branches, none pending; verdicts,
// counts, evaluated members, automaton states, dependent cursors alive and triggered), which
// `marks` gets in walk order (an array under maxContains, whose byte step may refuse an item's
// byte for the count it would pass, is not modelled). Apart from the content's length: a limit
// it meets is met first by the longest content of a class, which the walk steps before it shares
// a suffix walk, and a limit any shared step meets walks the class path by path.
// `sizes`, when given, gets each state's counts (`tree_state_sizes`, `with_bytes`) in the same
// order.
// False when some state is none of these or the tree is deeper than kValueTreeDepth.
[[gnu::noinline]] bool value_tree_marks(SessionState& state, std::size_t depth,
                                        std::vector<std::uint64_t>& marks,
                                        TreeReaders* readers = nullptr,
                                        std::vector<std::uint64_t>* sizes = nullptr,
                                        bool with_bytes = true) {
  if (depth >= kValueTreeDepth) return false;
  if (sizes != nullptr) tree_state_sizes(state, *sizes, with_bytes);
  marks.insert(marks.end(), {state.frames.size(), state.dead, state.value_complete, state.accepting,
                             state.root_target.kind});
  put_evaluated(state.root_target.set, marks);
  const std::size_t count = state.frames.size();
  for (std::size_t i = 0; i < count; ++i) {
    const bool top = i + 1 == count;
    const Frame::Variant& value = state.frames[i].value;
    marks.push_back(value.index());
    if (const auto* combinator = std::get_if<Frame::Combinator>(&value)) {
      const CombinatorRecord& record = combinator->record;
      if (!top || !record.pending.empty()) return false;
      marks.insert(marks.end(), {record.node, record.mode, record.alive.size()});
      marks.insert(marks.end(), record.alive.begin(), record.alive.end());
      marks.push_back(record.held.size());
      marks.insert(marks.end(), record.held.begin(), record.held.end());
      for (std::size_t b = 0; b < record.branches.size(); ++b) {
        if (bit_is_set(record.alive, b) && !value_tree_cursor(state, record.branches[b], depth,
                                                              marks, readers, sizes, with_bytes)) {
          return false;
        }
      }
    } else if (const auto* negation = std::get_if<Frame::Negation>(&value)) {
      if (!top) return false;
      marks.insert(marks.end(), {negation->node, negation->negated_dead});
      if (!value_tree_cursor(state, negation->value_cursor, depth, marks, readers, sizes,
                             with_bytes) ||
          (negation->negated_dead == 0 && !value_tree_cursor(state, negation->negated_cursor, depth,
                                                             marks, readers, sizes, with_bytes))) {
        return false;
      }
    } else if (const auto* unevaluated = std::get_if<Frame::Unevaluated>(&value)) {
      marks.insert(marks.end(),
                   {unevaluated->node, unevaluated->member, unevaluated->candidate_state,
                    unevaluated->subschema, unevaluated->decided, unevaluated->kind,
                    unevaluated->observed_kind});
      put_evaluated(unevaluated->evaluated, marks);
      if (!value_tree_cursor(state, unevaluated->inner_cursor, depth, marks, readers, sizes,
                             with_bytes) ||
          !value_tree_cursor(state, unevaluated->value_cursor, depth, marks, readers, sizes,
                             with_bytes) ||
          (unevaluated->candidate_state == 0 &&
           !value_tree_cursor(state, unevaluated->candidate, depth, marks, readers, sizes,
                              with_bytes))) {
        return false;
      }
    } else if (const auto* array = std::get_if<Frame::Array>(&value)) {
      // Under maxContains the byte step may refuse an item's byte for the count it would pass.
      const ArrayPlan* plan = array_plan_of(*state.plan, array->node);
      if (array->unique != nullptr || plan == nullptr ||
          (plan->contains && plan->contains->max_contains)) {
        return false;
      }
      marks.insert(marks.end(), {array->node, array->item_count, array->contains_count,
                                 array->phase, array->item.has_value() ? 1u : 0u});
      put_evaluated(array->evaluated, marks);
      if (array->item.has_value()) {
        if (array->item->builder.has_value()) return false;
        marks.push_back(array->item->contains_verdict);
        if (array->item->contains_verdict == kContainsByCursor &&
            !value_tree_cursor(state, array->item->contains_cursor, depth, marks, readers, sizes,
                               with_bytes)) {
          return false;
        }
      }
    } else if (const auto* any = std::get_if<Frame::AnyJson>(&value)) {
      if (any->sub_kind == 3 && !top) return false;
      marks.insert(marks.end(), {any->sub_kind, any->phase, any->lexer_kind, any->lexer_position,
                                 any->item_flag, any->item_index});
      if (any->sub_kind == 5) {
        // An object of any content whose member's value is read (phase 5): its key is done.
        if (any->record >= state.any_objects.size()) return false;
        const AnyObjectRecord& record = state.any_objects[any->record];
        if (record.phase != 5) return false;
        marks.insert(marks.end(), {record.phase, record.property_count, record.key_version});
      }
      if (any->sub_kind == 3 && readers != nullptr && !readers->top(state)) return false;
    } else if (const auto* object = std::get_if<Frame::Object>(&value)) {
      // An object whose member's value is read, or was just read: its key is done.
      if (object->property_names_installed != 0 ||
          object->phase == static_cast<std::uint8_t>(ObjectFramePhase::InKey)) {
        return false;
      }
      marks.insert(marks.end(),
                   {object->node, object->phase, object->property_count, object->key_generation});
      put_evaluated(object->evaluated, marks);
      // Its dependent cursors hear every byte inside it, triggered or not: each reads the
      // member's value in an object of its own.
      if (object->obligations != nullptr) {
        const ObligationsRecord& record = *object->obligations;
        for (const auto* bits : {&record.alive, &record.held, &record.triggered}) {
          marks.push_back(bits->size());
          marks.insert(marks.end(), bits->begin(), bits->end());
        }
        for (std::size_t d = 0; d < record.cursors.size(); ++d) {
          if (bit_is_set(record.alive, d) &&
              !value_tree_cursor(state, record.cursors[d], depth, marks, readers, sizes,
                                 with_bytes)) {
            return false;
          }
        }
      }
    } else if (const auto* regular = std::get_if<Frame::Regular>(&value)) {
      if (!top) return false;
      marks.insert(marks.end(), {regular->node, regular->state});
      if (readers != nullptr && !readers->top(state)) return false;
    } else if (std::holds_alternative<Frame::String>(value) ||
               std::holds_alternative<Frame::StringEnum>(value)) {
      // The string itself: it pops at its quote.
      if (!top || (readers != nullptr && !readers->top(state))) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool value_tree_cursor(SessionState& state, CursorRef cursor, std::size_t depth,
                       std::vector<std::uint64_t>& marks, TreeReaders* readers,
                       std::vector<std::uint64_t>* sizes, bool with_bytes) {
  const CursorEntry* entry = live_cursor_entry(state.slab, cursor);
  if (entry == nullptr) return false;
  if (entry->kind == 0) {
    marks.insert(marks.end(), {0, entry->first, entry->second});
    return readers == nullptr || readers->automaton(state, entry->first, entry->second);
  }
  SessionState* nested = entry->kind == 1 ? nested_state_of(state.slab, cursor) : nullptr;
  if (nested == nullptr) return false;
  marks.push_back(1);
  return value_tree_marks(*nested, depth + 1, marks, readers, sizes, with_bytes);
}

// A root whose top frame is a cursor frame over a tree of side checks reading a string value
// between characters (see `value_tree_marks`), each reader open at a character boundary; or a
// root with an object below whose dependent cursors hear the value.
[[gnu::noinline]] bool value_tree_origin(SessionState& state, ShareOrigin& origin) {
  if (state.frames.empty()) return false;
  const Frame::Variant& top = state.frames.back().value;
  // Or, below any reader on top, an object whose dependent cursors hear the value.
  if (!std::holds_alternative<Frame::Combinator>(top) &&
      !std::holds_alternative<Frame::Negation>(top) &&
      !std::holds_alternative<Frame::Unevaluated>(top) && state.dependent_objects == 0) {
    return false;
  }
  std::vector<std::uint64_t> marks;
  if (!value_tree_marks(state, 0, marks)) return false;
  origin.kind = ShareKind::ValueTree;
  origin.frames = state.frames.size();
  return true;
}

// The index of `marks` among `classes`, added at the end where it is new; none where `cap`
// classes are already known or the addition cannot be had.
std::optional<std::uint64_t> class_index(std::vector<std::vector<std::uint64_t>>& classes,
                                         const std::vector<std::uint64_t>& marks, std::size_t cap) {
  for (std::size_t i = 0; i < classes.size(); ++i) {
    if (classes[i] == marks) return i;
  }
  if (classes.size() >= cap) return std::nullopt;
  try {
    classes.push_back(marks);
  } catch (...) {
    return std::nullopt;
  }
  return classes.size() - 1;
}

// The distinct records the contents of one walk leave after their quote, a class each; the
// class of a content is its index here. At most kValueTreeClasses: a content past them is walked
// on its own.
constexpr std::size_t kValueTreeClasses = 64;
std::vector<std::vector<std::uint64_t>>& value_tree_classes() {
  static thread_local std::vector<std::vector<std::uint64_t>> classes;
  return classes;
}

// After the quote the frames are as they were, or the cursor frame on top has decided on the
// value and popped, leaving the frames below it, whose records (an array's contains count, say)
// are then the class.
[[gnu::noinline]] std::optional<std::uint64_t> value_tree_class(SessionState& state,
                                                                const ShareOrigin& origin) {
  if (state.frames.size() != origin.frames && state.frames.size() + 1 != origin.frames) {
    return std::nullopt;
  }
  static thread_local std::vector<std::uint64_t> marks;
  marks.clear();
  if (!value_tree_marks(state, 0, marks)) return std::nullopt;
  return class_index(value_tree_classes(), marks, kValueTreeClasses);
}

SessionState* lone_branch_state(SessionState& root, std::vector<std::uint64_t>* marks);

// The reader of a string value inside an item of a uniqueItems array (see
// `unique_item_builder_alone_hears_inner_string`), below lone branches: a string, an automaton or
// a string of any content that pops at its quote into a frame that only counts it (keys keep
// their per-content walk: the objects reading them hold the name after the quote).
// `origin.marks` gets the lone branches' records, `origin.frames` the reader's frames.
[[gnu::noinline]] bool inside_unique_item_origin(SessionState& root, ShareOrigin& origin) {
  std::vector<std::uint64_t> marks;
  SessionState* reader = lone_branch_state(root, &marks);
  if (reader == nullptr || !unique_item_builder_alone_hears_inner_string(*reader)) return false;
  const Frame::Variant& top = reader->frames.back().value;
  const auto* any = std::get_if<Frame::AnyJson>(&top);
  if (!(any != nullptr && any->sub_kind == 3) && !std::holds_alternative<Frame::String>(top) &&
      !std::holds_alternative<Frame::StringEnum>(top) &&
      !std::holds_alternative<Frame::Regular>(top)) {
    return false;
  }
  if (!parent_counts_only(*reader)) return false;
  origin.kind = ShareKind::InsideUniqueItem;
  origin.frames = reader->frames.size();
  origin.item_closers = unique_item_closers(*reader);
  origin.marks = std::move(marks);
  return true;
}

// After a quote inside a uniqueItems item: the lone branches as they were, and the string value
// popped.
[[gnu::noinline]] std::optional<std::uint64_t> inside_unique_item_class(SessionState& root,
                                                                        const ShareOrigin& origin) {
  static thread_local std::vector<std::uint64_t> after;
  after.clear();
  SessionState* reader = lone_branch_state(root, &after);
  if (reader == nullptr || after != origin.marks || reader->frames.size() + 1 != origin.frames) {
    return std::nullopt;
  }
  return 0;
}

// Sharing needs a state where the content leaves no other trace after the quote: no enclosing
// frame hears the bytes (uniqueItems, contains, dependent schemas), and no validator follows the
// key (propertyNames, dependentRequired and dependentSchemas read the key's name), and no side
// validator steps the content beside the top frame.
ShareOrigin share_origin(SessionState& state) {
  ShareOrigin origin;
  if (union_key_origin(state, origin)) return origin;
  if (unique_item_builder_alone_watches(state)) {
    origin.kind = ShareKind::UniqueItem;
    origin.frames = state.frames.size();
    return origin;
  }
  if (inside_unique_item_origin(state, origin)) return origin;
  if (unique_item_key_origin(state, origin)) return origin;
  if (value_tree_origin(state, origin)) return origin;
  // A key whose names schema reads its length alone: classed by its count (`classify_open_keys`).
  const bool length_named = length_named_object(state) != nullptr;
  if (state.frames.empty() || byte_observers_present(state) ||
      (validators_watch_top_value(state) && !length_named)) {
    return origin;
  }
  const std::size_t count = state.frames.size();
  const Frame& top = state.frames.back();
  if (const auto* object = std::get_if<Frame::Object>(&top.value)) {
    if (object->phase != static_cast<std::uint8_t>(ObjectFramePhase::InKey) ||
        (object->property_names_installed != 0 && !length_named)) {
      return origin;
    }
    const ObjectPlan& plan = object_plan_at(state, count - 1);
    if ((plan.property_names && !length_named) || plan.dependent_required ||
        !plan.dependent_schemas.empty() || plan.pattern_properties.size() > 64) {
      return origin;
    }
    origin.kind = ShareKind::Key;
  } else if (std::holds_alternative<Frame::String>(top.value) ||
             std::holds_alternative<Frame::StringEnum>(top.value) ||
             (std::holds_alternative<Frame::AnyJson>(top.value) &&
              std::get<Frame::AnyJson>(top.value).sub_kind == 3)) {
    // The frame pops at its quote, taking the content with it.
    if (!parent_counts_only(state)) return origin;
    origin.kind = ShareKind::Value;
  } else if (const auto* regular = std::get_if<Frame::Regular>(&top.value)) {
    origin.kind = ShareKind::Regular;
    origin.node = regular->node;
    origin.may_pop = parent_counts_only(state);
  } else {
    return origin;
  }
  origin.frames = count;
  return origin;
}

// The sets of patterns each object of a union matched with the keys of one walk, in the order
// `for_key_tree` meets the objects: a class each, whose index is the class. At most
// kUnionKeyClasses: a key past them is its own class.
constexpr std::size_t kUnionKeyClasses = 64;
std::vector<std::vector<std::uint64_t>>& union_key_classes() {
  static thread_local std::vector<std::vector<std::uint64_t>> classes;
  return classes;
}

std::optional<std::uint64_t> union_key_signature(const std::vector<std::uint64_t>& matched) {
  return class_index(union_key_classes(), matched, kUnionKeyClasses);
}

// After a quote under a union of objects reading a key: when the combinator's record is as before
// and every live branch closed a key that names no property (and an object of any content a key
// it has not read), the class of the patterns each object's key matched (each object applies the
// schemas of those patterns to the member, as a lone object does); nothing otherwise (the content
// is its own class).
[[gnu::noinline]] std::optional<std::uint64_t> union_key_class(SessionState& state,
                                                               const ShareOrigin& origin) {
  if (state.frames.size() != origin.frames) return std::nullopt;
  // The thread's scratch: asked once a content walked, it would otherwise allocate both each time.
  static thread_local std::vector<std::uint64_t> marks;
  static thread_local std::vector<std::uint64_t> signature;
  // A finite key scope that read the key took its quote: it keeps nothing of it.
  static thread_local std::vector<ScopedKey> scopes;
  marks.clear();
  signature.clear();
  scopes.clear();
  const bool unchanged = for_key_tree(
      state, 0,
      [&](SessionState& nested, bool any_object) {
        const std::size_t frame = nested.frames.size() - 1;
        const std::span<const std::uint8_t> key = current_key_bytes(nested, frame);
        if (any_object) {
          // An object of any content refuses a repeated key at its closing quote.
          const auto& any = std::get<Frame::AnyJson>(nested.frames.back().value);
          const AnyObjectRecord& record = nested.any_objects[any.record];
          if (record.phase != 3) return false;
          const KeyArena& arena = nested.key_arena;
          for (const std::uint32_t span : keys_with_prefix(arena, record.keys, key, {})) {
            if (key_span_bytes(arena, span).size() == key.size()) return false;
          }
          return true;
        }
        const auto* object = std::get_if<Frame::Object>(&nested.frames.back().value);
        if (object == nullptr ||
            object->phase != static_cast<std::uint8_t>(ObjectFramePhase::AfterKey)) {
          return false;
        }
        const ObjectPlan& plan = object_plan_at(nested, frame);
        if (names_of_object(plan, as_text(key))) return false;
        std::uint64_t matched = 0;
        for (std::size_t i = 0; i < plan.pattern_properties.size(); ++i) {
          if (plan.pattern_properties[i].key_automaton.matches(key)) {
            matched |= std::uint64_t{1} << i;
          }
        }
        signature.push_back(matched);
        return true;
      },
      marks, &scopes);
  if (!unchanged || marks != origin.marks) return std::nullopt;
  return union_key_signature(signature);
}

// The class of the content just closed by its quote: contents of one class leave the same state
// after the quote, apart from the key's bytes, which only a later key of the same object reads
// (for duplicates: suffixes with two quotes or more are walked for each content). None when the
// content is its own class (a key that names a property) or the state is not the expected one.
std::optional<std::uint64_t> post_quote_class(SessionState& state, const ShareOrigin& origin) {
  switch (origin.kind) {
    case ShareKind::Key: {
      if (state.frames.size() != origin.frames) return std::nullopt;
      const auto* object = std::get_if<Frame::Object>(&state.frames.back().value);
      if (object == nullptr ||
          object->phase != static_cast<std::uint8_t>(ObjectFramePhase::AfterKey)) {
        return std::nullopt;
      }
      const ObjectPlan& plan = object_plan_at(state, origin.frames - 1);
      const std::span<const std::uint8_t> key = current_key_bytes(state, origin.frames - 1);
      if (plan.names.find(as_text(key))) return std::nullopt;
      std::uint64_t matched = 0;
      for (std::size_t i = 0; i < plan.pattern_properties.size(); ++i) {
        if (plan.pattern_properties[i].key_automaton.matches(key)) matched |= std::uint64_t{1} << i;
      }
      return matched;
    }
    case ShareKind::Value:
    case ShareKind::UniqueItem:
      if (state.frames.size() + 1 != origin.frames) return std::nullopt;
      return 0;
    case ShareKind::UnionKey:
      return union_key_class(state, origin);
    case ShareKind::InsideUniqueItem:
      return inside_unique_item_class(state, origin);
    case ShareKind::ValueTree:
      return value_tree_class(state, origin);
    case ShareKind::Regular: {
      // A value the quote ends pops at once: nothing of it is left.
      if (origin.may_pop && state.frames.size() + 1 == origin.frames) return std::uint64_t{1} << 32;
      if (state.frames.size() != origin.frames) return std::nullopt;
      const auto* regular = std::get_if<Frame::Regular>(&state.frames.back().value);
      if (regular == nullptr || regular->node != origin.node) return std::nullopt;
      return regular->state;
    }
    case ShareKind::None:
      break;
  }
  return std::nullopt;
}

// A content whose path stopped at its quote, to be walked with its class; `own`: a class of its
// own (a key naming a property), walked without a class to check.
struct ClassMember {
  std::uint64_t signature = 0;
  std::uint32_t prefix = 0;
  bool own = false;
  // A content of its own that is a whole literal of an enumeration reading it: its quote leaves
  // that enumeration matched, which no class's longest content does.
  bool literal = false;
};


// The index of `text` among the table's contents, or kNoClosingPrefix.
std::uint32_t find_prefix(const ClosingSuffixTable& table, std::string_view text) noexcept {
  const auto& sorted = table.sorted_prefixes;
  const auto at = std::lower_bound(sorted.begin(), sorted.end(), text,
                                   [&](std::uint32_t i, std::string_view t) {
                                     return std::string_view(table.prefixes[i]) < t;
                                   });
  if (at == sorted.end() || table.prefixes[*at] != text) return kNoClosingPrefix;
  return *at;
}

// How a closed object's frame reads `content` after the key's bytes `head`, where no name of it
// is still to be required first: 0 when the key automaton, past each character, still accepts
// endlessly many names (the frame's probe then takes the character whatever names are used up,
// as an open object takes any); 2 when the automaton refuses a character with which no name
// begins (the probe refuses it there); 1 otherwise (walked as a class of its own).
std::uint8_t closed_key_content(const ByteDfa& dfa, std::uint32_t head_state, std::string_view head,
                                std::string_view content, const PlanNameTable& names) {
  const auto continuation = [&](std::size_t i) {
    return i < content.size() && (static_cast<std::uint8_t>(content[i]) & 0xC0) == 0x80;
  };
  std::uint32_t s = head_state;
  for (std::size_t i = 0; i < content.size(); ++i) {
    const auto next = dfa.step(s, static_cast<std::uint8_t>(content[i]));
    if (!next) {
      std::size_t end = i + 1;
      while (continuation(end)) ++end;
      const std::string_view piece = content.substr(0, end);
      for (std::uint32_t slot = 0; slot < names.size(); ++slot) {
        const std::string_view name = names.key(slot);
        if (name.size() >= head.size() + piece.size() && name.starts_with(head) &&
            name.substr(head.size()).starts_with(piece)) {
          return 1;
        }
      }
      return 2;
    }
    s = *next;
    if (!continuation(i + 1) && dfa.completion_count(s) != UINT64_MAX) return 1;
  }
  return 0;
}

// Keys of an object that takes any name (no additionalProperties false): every content of the
// table continues the key (the object frame refuses no valid character then) and its quote
// closes it unless the key is a duplicate, so the classes are read off the key's bytes without
// stepping: a name of a property is its own class, another key's class is the set of patterns
// it matches. Limits a content or its quote may meet are found when each class steps its longest
// content. Under a names schema of lengths alone (`length_named_object`) a content whose whole
// key does not fit is refused, and one that fits leaves the frame as without names. A closed
// object reads a content as an open one where its key automaton stays open-ended along it
// (`closed_key_content`), and refuses at the quote a key that no pattern it may take matches.
// False when the object is not such a frame (the trie walk classifies then).
bool classify_open_keys(SessionState& state, const ShareOrigin& origin,
                        const ClosingSuffixTable& table, std::vector<ClassMember>& members) {
  if (origin.kind != ShareKind::Key) return false;
  const std::uint64_t frame = origin.frames - 1;
  const Frame::Object& object = std::get<Frame::Object>(state.frames.back().value);
  const ObjectPlan& plan = object_plan_at(state, frame);
  if (!object.key_decoder.is_at_boundary()) return false;
  const bool closed = plan.additional.mode == AdditionalMode::Closed;
  if (closed && !closed_keys_classable(state, object, plan)) return false;
  const std::span<const std::uint8_t> key = current_key_bytes(state, frame);
  const std::string_view head = as_text(key);
  std::uint32_t closed_head = 0;  // the key automaton's state after the key's bytes
  if (closed) {
    const ByteDfa& dfa = *plan.closed_key_automaton;
    closed_head = dfa.walk(dfa.start(), head).value_or(0);
  }
  static thread_local std::vector<std::uint8_t> verdict;  // 0 a member, 1 own class, 2 refused
  verdict.assign(table.prefixes.size(), 0);
  if (object.property_names_installed != 0) {
    // The names cursor takes the key whole by its characters, those read so far among them.
    static thread_local std::vector<std::pair<std::uint64_t, std::uint64_t>> bounds;
    const std::uint64_t head_chars = char_count_of(as_text(key));
    if (!key_length_bounds(state, object, head_chars, bounds)) return false;
    for (std::uint32_t prefix = 0; prefix < table.prefixes.size(); ++prefix) {
      const std::string& content = table.prefixes[prefix];
      const std::uint64_t chars = char_count_of(content);
      if (!key_length_fits(bounds, head_chars + chars)) verdict[prefix] = 2;
    }
  }
  // Property names: those that extend the key by one of the contents.
  const PlanNameTable& names = plan.names;
  for (std::uint32_t slot = 0; slot < names.size(); ++slot) {
    const std::string_view name = names.key(slot);
    if (!name.starts_with(head)) continue;
    const std::uint32_t prefix = find_prefix(table, name.substr(head.size()));
    if (prefix == kNoClosingPrefix) continue;
    // As the quote asks: the property the table's lookup gives, and whether it is present.
    const auto property = names.find(name);
    if (!property || verdict[prefix] == 2) continue;
    verdict[prefix] = bit_is_set(object.seen, *property) ? 2 : 1;
  }
  // With no key in the set no key repeats one, and the lookup could fail only on an arena past
  // 32-bit offsets.
  const KeyArena& arena = state.key_arena;
  const bool lookups = object.keys.used != 0 || arena.text.size() > UINT32_MAX ||
                       arena.spans.size() > UINT32_MAX;
  static thread_local std::vector<std::uint8_t> whole;
  whole.assign(key.begin(), key.end());
  const std::size_t head_size = whole.size();
  std::optional<std::uint32_t> pattern_start[64];
  for (std::size_t j = 0; j < plan.pattern_properties.size(); ++j) {
    const ByteDfa& dfa = plan.pattern_properties[j].key_automaton;
    pattern_start[j] = dfa.walk(dfa.start(), key);
  }
  for (std::uint32_t prefix = 0; prefix < table.prefixes.size(); ++prefix) {
    if (verdict[prefix] == 2) continue;
    if (verdict[prefix] == 1) {
      members.push_back(ClassMember{0, prefix, true});
      continue;
    }
    const std::string& content = table.prefixes[prefix];
    if (closed) {
      const std::uint8_t read =
          closed_key_content(*plan.closed_key_automaton, closed_head, head, content, plan.names);
      if (read == 2) continue;
      if (read == 1) {
        members.push_back(ClassMember{0, prefix, true});
        continue;
      }
    }
    // The patterns the whole key matches, and those of them whose schema nothing satisfies.
    std::uint64_t matched = 0;
    std::uint64_t unsatisfiable = 0;
    for (std::size_t j = 0; j < plan.pattern_properties.size(); ++j) {
      if (!pattern_start[j]) continue;
      const ByteDfa& dfa = plan.pattern_properties[j].key_automaton;
      const auto end = dfa.walk(*pattern_start[j], std::string_view(content));
      if (!end || !dfa.is_accepting(*end)) continue;
      matched |= std::uint64_t{1} << j;
      if (!plan.pattern_properties[j].satisfiable) unsatisfiable |= std::uint64_t{1} << j;
    }
    // At the quote a closed object takes a key no name gives only where it matches a pattern, and
    // none whose schema nothing satisfies.
    if (closed && (matched == 0 || unsatisfiable != 0)) continue;
    if (lookups) {
      whole.resize(head_size);
      whole.insert(whole.end(), content.begin(), content.end());
      auto found = key_set_lookup(state.key_arena, object.keys, whole, key_digest(state, whole),
                                  state.limits);
      if (!found) {
        // The quote meets a limit: walked on its own, it is left out as the exact walk leaves it.
        members.push_back(ClassMember{0, prefix, true});
        continue;
      }
      if (found->duplicate) continue;
    }
    members.push_back(ClassMember{matched, prefix, false});
  }
  return true;
}

// Keys under a union of objects that take any name (`union_key_origin`): as for one such
// object, every content of the table continues the key in every live branch and its quote closes
// it there, so the classes are read off the key's bytes without stepping: a content that names a
// property or repeats a key in some branch is its own class (walked whole), every other content
// is of the class of the patterns its key matches in each branch (as for one object, the schemas
// those patterns apply to the member are all the key leaves after its quote). False when the
// state is no such union.
[[gnu::noinline]] bool classify_union_keys(SessionState& state, const ShareOrigin& origin,
                                           const ClosingSuffixTable& table,
                                           std::vector<ClassMember>& members) {
  if (origin.kind != ShareKind::UnionKey) return false;
  static thread_local std::vector<std::uint8_t> own;
  own.assign(table.prefixes.size(), 0);
  // Contents whose key some propertyNames cursor refuses by its length: refused in the walk.
  static thread_local std::vector<std::uint8_t> refused;
  refused.assign(table.prefixes.size(), 0);
  static thread_local std::vector<std::pair<std::uint64_t, std::uint64_t>> bounds;
  const auto mark = [&](std::span<const std::uint8_t> whole, std::string_view head) {
    if (whole.size() < head.size()) return;
    const std::string_view text = as_text(whole);
    if (!text.starts_with(head)) return;
    const std::uint32_t prefix = find_prefix(table, text.substr(head.size()));
    if (prefix != kNoClosingPrefix) own[prefix] = 1;
  };
  static thread_local std::vector<std::uint64_t> marks;
  marks.clear();
  static thread_local std::vector<ScopedKey> scopes;
  scopes.clear();
  // Per object met, per content: the patterns its key matches.
  static thread_local std::vector<std::uint64_t> matched;
  matched.clear();
  std::size_t leaves_seen = 0;
  std::size_t readers = 0;              // key readers met, objects of any content among them
  const SessionState* named = nullptr;  // the one that refused some content
  const bool leaves = for_key_tree(
      state, 0,
      [&](SessionState& nested, bool any_object) {
        ++readers;
        const std::size_t frame = nested.frames.size() - 1;
        const std::span<const std::uint8_t> key = current_key_bytes(nested, frame);
        const std::string_view head = as_text(key);
        if (any_object) {
          // Keys the object of any content has read: a repeat is refused at its closing quote.
          const auto& any = std::get<Frame::AnyJson>(nested.frames.back().value);
          const AnyObjectRecord& record = nested.any_objects[any.record];
          if (record.keys.used != 0) {
            for (const std::uint32_t span :
                 keys_with_prefix(nested.key_arena, record.keys, key, {})) {
              mark(key_span_bytes(nested.key_arena, span), head);
            }
          }
          return true;
        }
        const auto* object = std::get_if<Frame::Object>(&nested.frames.back().value);
        if (object == nullptr) return false;
        const ObjectPlan& plan = object_plan_at(nested, frame);
        if (object->property_names_installed != 0) {
          // The key's characters so far, and each content's, against the names' bounds.
          const std::uint64_t head_chars = char_count_of(as_text(key));
          if (!key_length_bounds(nested, *object, head_chars, bounds)) return false;
          for (std::uint32_t prefix = 0; prefix < table.prefixes.size(); ++prefix) {
            const std::string& content = table.prefixes[prefix];
            const std::uint64_t chars = char_count_of(content);
            if (!key_length_fits(bounds, head_chars + chars)) {
              refused[prefix] = 1;
              named = &nested;
            }
          }
        }
        // Names of properties and of dependent keywords, and keys already read, that extend the
        // key by one of the contents.
        const auto mark_names = [&](const PlanNameTable& names) {
          for (std::uint32_t slot = 0; slot < names.size(); ++slot) {
            const std::string_view name = names.key(slot);
            mark({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()}, head);
          }
        };
        mark_names(plan.names);
        mark_names(plan.dependent_triggers);
        if (plan.dependent_required) mark_names(plan.dependent_required->names);
        if (object->keys.used != 0) {
          for (const std::uint32_t span :
               keys_with_prefix(nested.key_arena, object->keys, key, {})) {
            mark(key_span_bytes(nested.key_arena, span), head);
          }
        }
        // A closed object reads a content as an open one only where its key automaton stays
        // open-ended along it; it refuses one the automaton refuses at a character no name
        // begins with, and every other is its own class.
        const bool closed = plan.additional.mode == AdditionalMode::Closed;
        if (closed) {
          const ByteDfa& dfa = *plan.closed_key_automaton;
          const auto start = dfa.walk(dfa.start(), key);
          if (!start) return false;
          for (std::uint32_t prefix = 0; prefix < table.prefixes.size(); ++prefix) {
            if (own[prefix] != 0 || refused[prefix] != 0) continue;
            const std::uint8_t read =
                closed_key_content(dfa, *start, head, table.prefixes[prefix], plan.names);
            if (read == 1) own[prefix] = 1;
            if (read == 2) {
              refused[prefix] = 1;
              named = &nested;
            }
          }
        }
        // Patterns: the set of them each content's whole key matches, one word an object.
        const std::size_t at = leaves_seen++;
        matched.resize(leaves_seen * table.prefixes.size(), 0);
        std::uint64_t unsatisfiable = 0;
        for (std::size_t j = 0; j < plan.pattern_properties.size(); ++j) {
          if (!plan.pattern_properties[j].satisfiable) unsatisfiable |= std::uint64_t{1} << j;
          const ByteDfa& dfa = plan.pattern_properties[j].key_automaton;
          const auto start = dfa.walk(dfa.start(), key);
          if (!start) continue;
          for (std::uint32_t prefix = 0; prefix < table.prefixes.size(); ++prefix) {
            if (own[prefix] != 0) continue;
            const auto end = dfa.walk(*start, std::string_view(table.prefixes[prefix]));
            if (end && dfa.is_accepting(*end)) {
              matched[at * table.prefixes.size() + prefix] |= std::uint64_t{1} << j;
            }
          }
        }
        if (closed) {
          // At the quote a closed object takes a key no name gives only where it matches a
          // pattern, and none whose schema nothing satisfies.
          for (std::uint32_t prefix = 0; prefix < table.prefixes.size(); ++prefix) {
            if (own[prefix] != 0 || refused[prefix] != 0) continue;
            const std::uint64_t m = matched[at * table.prefixes.size() + prefix];
            if (m == 0 || (m & unsatisfiable) != 0) {
              refused[prefix] = 1;
              named = &nested;
            }
          }
        }
        return true;
      },
      marks, &scopes);
  if (!leaves) return false;
  // A finite key scope refuses no byte of any content, but may refuse a key at its quote: the
  // token is refused where the scope's frame is the root's top one (nothing above it may turn the
  // refusal round), and elsewhere the content is its own class.
  for (const ScopedKey& scoped : scopes) {
    for (std::uint32_t prefix = 0; prefix < table.prefixes.size(); ++prefix) {
      if (refused[prefix] != 0 ||
          scope_takes_closed_key(*scoped.scope, scoped.head, table.prefixes[prefix])) {
        continue;
      }
      (scoped.top ? refused : own)[prefix] = 1;
    }
  }
  // A content one reader refuses (by its names, or as a closed object) is refused whole only
  // where that reader is the one live branch of the combinator on top (its refusal leaves no
  // branch, whatever the mode); elsewhere another reader may take it, or a frame on the way turn
  // the refusal round (a negation), and the trie walk classifies by stepping.
  bool direct = false;
  if (const auto* top = std::get_if<Frame::Combinator>(&state.frames.back().value);
      top != nullptr && readers == 1 && named != nullptr) {
    const CombinatorRecord& record = top->record;
    std::size_t live = 0;
    const SessionState* branch = nullptr;
    for (std::size_t i = 0; i < record.branches.size(); ++i) {
      if (!bit_is_set(record.alive, i)) continue;
      ++live;
      branch = nested_state_of(state.slab, record.branches[i]);
    }
    direct = live == 1 && branch == named;
  }
  if (named != nullptr && !direct) return false;
  union_key_classes().clear();
  // A content's signature is its column of `matched`, one word an object met.
  const std::size_t count = table.prefixes.size();
  const auto same_column = [&](std::uint32_t a, std::uint32_t b) {
    for (std::size_t at = 0; at < leaves_seen; ++at) {
      if (matched[at * count + a] != matched[at * count + b]) return false;
    }
    return true;
  };
  static thread_local std::vector<std::uint64_t> signature;
  std::optional<std::uint64_t> last_found;
  // The last content of no class of its own: the signature looked up last is its column.
  std::optional<std::uint32_t> last;
  for (std::uint32_t prefix = 0; prefix < count; ++prefix) {
    if (refused[prefix] != 0) continue;
    std::optional<std::uint64_t> found;
    if (own[prefix] == 0) {
      // Most contents match what the one before matched (no pattern at all, most often): the
      // class of a signature met before is the one it was given then, or none again where the
      // classes were full, so it is not looked up once more.
      if (!last || !same_column(prefix, *last)) {
        signature.clear();
        for (std::size_t at = 0; at < leaves_seen; ++at) {
          signature.push_back(matched[at * count + prefix]);
        }
        last_found = union_key_signature(signature);
      }
      last = prefix;
      found = last_found;
    }
    members.push_back(ClassMember{found.value_or(0), prefix, !found});
  }
  return true;
}

// A closing token with an escape before its quote (an entry of the table's `whole`), classed with
// the plain contents of a key under a union of objects (`classify_union_escaped`) or of a string
// value read by side checks (`classify_value_tree`).
struct EscapedMember {
  std::uint32_t entry = 0;      // index into the table's `whole`
  std::uint32_t quote = 0;      // the closing quote's offset in the token
  std::uint64_t signature = 0;  // the class, numbered as the plain contents' are
  std::uint64_t chars = 0;      // the content's characters
  std::string_view suffix;      // the token's bytes after its quote
};
std::vector<EscapedMember>& escaped_members() {
  static thread_local std::vector<EscapedMember> members;
  return members;
}

// The characters `content` (a token's bytes before its closing quote) stands for, appended to
// `out`, with their count; false where it holds a `\u` escape, or a byte no string body takes
// there. Only escapes of two bytes are read: the key's buffer then grows by one byte where the
// token has two, and every other character is the token's own bytes.
bool decode_two_byte_escapes(std::string_view content, std::string& out, std::uint64_t& chars) {
  JsonStringDecoder decoder;
  for (std::size_t i = 0; i < content.size(); ++i) {
    const auto byte = static_cast<std::uint8_t>(content[i]);
    if (decoder.escape_phase == 1 && byte == 'u') return false;
    const std::uint32_t c = decode_string_byte(decoder, byte);
    if (c == JsonStringDecoder::invalid) return false;
    if (c < JsonStringDecoder::needs_more) {
      std::uint8_t utf8[4];
      const std::size_t n = encode_utf8(c, utf8);
      out.append(reinterpret_cast<const char*>(utf8), n);
    }
  }
  if (!decoder.is_at_boundary()) return false;
  chars = decoder.char_count;
  return true;
}

// The table's tokens with an escape before their quote, one member each (the entry, its quote's
// offset, its content's characters and its suffix), with each content's bytes and the characters
// they stand for; false where a token is none the classifications read (see
// `decode_two_byte_escapes`).
bool read_escaped_contents(const ClosingSuffixTable& table, std::vector<EscapedMember>& members,
                           std::vector<std::string>& raw, std::vector<std::string>& decoded) {
  members.clear();
  raw.clear();
  decoded.clear();
  if (!try_reserve(members, table.whole.size()) || !try_reserve(raw, table.whole.size()) ||
      !try_reserve(decoded, table.whole.size())) {
    return false;
  }
  for (std::size_t i = 0; i < table.whole.size(); ++i) {
    const std::string& token = table.whole[i].suffix;
    JsonStringDecoder decoder;
    std::size_t quote = token.size();
    for (std::size_t k = 0; k < token.size(); ++k) {
      const auto b = static_cast<std::uint8_t>(token[k]);
      if (b == '"' && decoder.is_at_boundary()) {
        quote = k;
        break;
      }
      if (decode_string_byte(decoder, b) == JsonStringDecoder::invalid) break;
    }
    if (quote >= token.size() || quote > UINT32_MAX) return false;
    const std::string_view content = std::string_view(token).substr(0, quote);
    std::string characters;
    std::uint64_t chars = 0;
    if (!decode_two_byte_escapes(content, characters, chars)) return false;
    members.push_back(EscapedMember{static_cast<std::uint32_t>(i),
                                    static_cast<std::uint32_t>(quote), 0, chars,
                                    std::string_view(token).substr(quote + 1)});
    raw.emplace_back(content);
    decoded.push_back(std::move(characters));
  }
  return true;
}

// The escaped contents a value tree's classification reads beside the plain ones: their verdict
// rows (`ends`, one row of them a reader that keeps a row), and whether every reader decides them
// as it decides plain contents (`ok`).
struct EscapedContents {
  std::vector<EscapedMember> members;
  std::vector<std::string> raw;
  std::vector<std::string> decoded;
  std::vector<std::uint32_t> ends;
  bool ok = false;
  template <class End>
  void row(End&& end_of) {
    if (!ok) return;
    if (!try_reserve(ends, ends.size() + raw.size())) {
      ok = false;
      return;
    }
    for (const std::string& bytes : raw) ends.push_back(end_of(bytes));
  }
};

// The tokens with an escape before their quote, for a key under a union of objects that take any
// name (`classify_union_keys` has classed the plain contents): each content continues the key in
// every live branch as a plain one does, and its quote closes it there, so its class is read off
// the characters it stands for, as a plain content's is off its bytes. Only escapes of two bytes
// are read. Per byte of the token, every reader journals and grows its buffers no more than for a
// byte of a plain character (the key's buffer takes a character's bytes once it is whole, and an
// escape's two bytes make one byte there), so a content whose bytes and journal entries are no
// more than a class's longest content meets no limit that one does not meet first (see
// `walk_classes`). False (nothing kept, the trie walks them) where some token is none of these:
// a `\u` escape, a content that names a property, a dependent keyword or a key already read in
// some reader, a reader whose names schema counts the key, an item of a uniqueItems array, or a
// class that no plain content holds.
bool classify_union_escaped(SessionState& state, const ShareOrigin& origin,
                            const ClosingSuffixTable& table, std::vector<EscapedMember>& escaped) {
  escaped.clear();
  if (origin.kind != ShareKind::UnionKey || origin.in_unique_item || table.whole.empty()) {
    return false;
  }
  static thread_local std::vector<std::string> raw;
  static thread_local std::vector<std::string> contents;
  if (!read_escaped_contents(table, escaped, raw, contents)) return false;
  // Per reader met, per token: the patterns its whole key matches.
  static thread_local std::vector<std::uint64_t> matched;
  matched.clear();
  std::size_t leaves_seen = 0;
  bool named = false;  // some token names what a reader reads at the quote
  std::vector<std::uint64_t> marks;
  std::vector<ScopedKey> scopes;
  const bool leaves = for_key_tree(
      state, 0,
      [&](SessionState& nested, bool any_object) {
        const std::size_t frame = nested.frames.size() - 1;
        const std::span<const std::uint8_t> key = current_key_bytes(nested, frame);
        const std::string_view head = as_text(key);
        // Whether `name` is the key one of the tokens completes.
        const auto names_a_token = [&](std::string_view name) {
          if (name.size() <= head.size() || !name.starts_with(head)) return false;
          const std::string_view rest = name.substr(head.size());
          for (const std::string& content : contents) {
            if (content == rest) return true;
          }
          return false;
        };
        const auto read_keys = [&](const KeySet& keys) {
          if (keys.used == 0) return;
          for (const std::uint32_t span : keys_with_prefix(nested.key_arena, keys, key, {})) {
            named = named || names_a_token(as_text(key_span_bytes(nested.key_arena, span)));
          }
        };
        if (any_object) {
          const auto& any = std::get<Frame::AnyJson>(nested.frames.back().value);
          read_keys(nested.any_objects[any.record].keys);
          return true;
        }
        const auto* object = std::get_if<Frame::Object>(&nested.frames.back().value);
        if (object == nullptr || object->property_names_installed != 0) return false;
        const ObjectPlan& plan = object_plan_at(nested, frame);
        // A closed object may refuse an escaped character before the quote: stepped whole.
        if (plan.additional.mode == AdditionalMode::Closed) return false;
        const auto read_names = [&](const PlanNameTable& names) {
          for (std::uint32_t slot = 0; slot < names.size(); ++slot) {
            named = named || names_a_token(names.key(slot));
          }
        };
        read_names(plan.names);
        read_names(plan.dependent_triggers);
        if (plan.dependent_required) read_names(plan.dependent_required->names);
        read_keys(object->keys);
        const std::size_t at = leaves_seen++;
        matched.resize(leaves_seen * contents.size(), 0);
        for (std::size_t j = 0; j < plan.pattern_properties.size(); ++j) {
          const ByteDfa& dfa = plan.pattern_properties[j].key_automaton;
          const auto start = dfa.walk(dfa.start(), key);
          if (!start) continue;
          for (std::size_t i = 0; i < contents.size(); ++i) {
            const auto end = dfa.walk(*start, std::string_view(contents[i]));
            if (end && dfa.is_accepting(*end)) {
              matched[at * contents.size() + i] |= std::uint64_t{1} << j;
            }
          }
        }
        return true;
      },
      marks, &scopes);
  if (!leaves || named || marks != origin.marks) return false;
  // A key a finite key scope refuses at its quote is none of the plain contents' classes.
  for (const ScopedKey& scoped : scopes) {
    for (const std::string& content : contents) {
      if (!scope_takes_closed_key(*scoped.scope, scoped.head, content)) return false;
    }
  }
  // The classes the plain contents were given: a token joins one of them, never a new one.
  const std::vector<std::vector<std::uint64_t>>& classes = union_key_classes();
  std::vector<std::uint64_t> signature;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    signature.clear();
    for (std::size_t at = 0; at < leaves_seen; ++at) {
      signature.push_back(matched[at * contents.size() + i]);
    }
    const auto found = std::find(classes.begin(), classes.end(), signature);
    if (found == classes.end()) return false;
    escaped[i].signature = static_cast<std::uint64_t>(found - classes.begin());
  }
  return true;
}

bool closure_is_self(StructuredSession& session, const StructuredLimits& limits, NodeId node,
                     const ByteDfa& automaton, std::uint32_t state);

// Whether `text` is whole characters a string body may hold as they are: no byte below 0x20, no
// quote or backslash, well-formed UTF-8.
bool plain_content(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<std::uint8_t>(text[i]);
    if (b < 0x20 || b == '"' || b == '\\') return false;
    const std::size_t n = b < 0x80 ? 1 : utf8_sequence_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Enumeration bytes a classification reads at most; a tree with more is walked path by path.
constexpr std::uint64_t kValueTreeLiteralBytes = 1u << 14;

// Readers whose verdicts a classification of a value tree's contents follows (automata other
// than those every character brings back to their state, string frames with bounds); a tree with
// more is walked path by path.
constexpr std::size_t kValueTreeRows = 16;

// Contents of a string value read by a tree of side checks (`ShareKind::ValueTree`), classed off
// their bytes without a step. Each reader of the string decides a content as follows: a string of
// any content, or an automaton that every character brings back to its state, takes every plain
// content alike (a byte limit is met first by the longest content); a string frame without
// pattern takes those whose characters fit its bounds and refuses the others somewhere before
// their quote or at it; an enumeration keeps only contents that lead into one of its literals;
// any other automaton reads a content into the state its bytes lead to, all it keeps of it, or
// refuses it somewhere before its quote. So plain contents that no enumeration keeps, that each
// string frame takes or refuses alike, and that each other automaton leads into the same state
// or refuses alike, are taken or refused alike by each reader and leave the same records after
// their quote: the frames above a reader see only whether it took each byte. Such contents are
// one class (numbered from 0, in the order of their first member); the others, and the contents
// that are not plain, are classes of their own (walked whole, as the trie walk would). False when
// some reader is none of these, a reader is not at a character boundary, the readers followed
// are more than kValueTreeRows or the literals too many bytes.
[[gnu::noinline]] bool classify_value_tree(StructuredSession& session, SessionState& state,
                                           const ShareOrigin& origin,
                                           const ClosingSuffixTable& table,
                                           std::vector<ClassMember>& members) {
  if (origin.kind != ShareKind::ValueTree) return false;
  // The tokens with an escape before their quote, read as their characters: classed beside the
  // plain contents where every reader decides them as it decides one of those (see below).
  EscapedContents escaped;
  escaped.ok = read_escaped_contents(table, escaped.members, escaped.raw, escaped.decoded);
  static thread_local std::vector<std::uint8_t> own;
  own.assign(table.prefixes.size(), 0);
  // The state each followed automaton reads each content into (kDead where it refuses it), and
  // whether each string frame with bounds refuses it, one row of the table's contents a reader.
  std::vector<std::uint32_t> ends;
  struct Readers final : TreeReaders {
    StructuredSession& session;
    const ClosingSuffixTable& table;
    std::vector<std::uint8_t>& own;
    std::vector<std::uint32_t>& ends;
    EscapedContents& escaped;
    std::uint64_t literal_bytes = 0;
    Readers(StructuredSession& s, const ClosingSuffixTable& t, std::vector<std::uint8_t>& o,
            std::vector<std::uint32_t>& e, EscapedContents& x)
        : session(s), table(t), own(o), ends(e), escaped(x) {}
    // Room for one more row of `ends`, within kValueTreeRows rows.
    bool room_for_row() {
      const std::size_t count = table.prefixes.size();
      return ends.size() < kValueTreeRows * count && try_reserve(ends, ends.size() + count);
    }
    bool automaton(const SessionState& state, NodeId node, std::uint32_t at) override {
      const auto* plan = state.plan->node(node).as<NodePlan::Regular>();
      if (plan == nullptr) return false;
      // The automaton reads an escape's bytes as they are.
      const auto end_of = [&](std::string_view bytes) {
        return plan->automaton.walk(at, bytes).value_or(ByteDfa::kDead);
      };
      if (closure_is_self(session, session.root->limits, node, plan->automaton, at)) {
        // Every character brings it back, an escape only where its bytes do.
        for (const std::string& raw : escaped.raw) {
          escaped.ok = escaped.ok && end_of(raw) == at;
        }
        return true;
      }
      const std::size_t count = table.prefixes.size();
      if (!room_for_row()) return false;
      for (std::uint32_t p = 0; p < count; ++p) {
        ends.push_back(end_of(table.prefixes[p]));
      }
      escaped.row(end_of);
      return true;
    }
    bool top(SessionState& state) override {
      const Frame::Variant& value = state.frames.back().value;
      if (const auto* any = std::get_if<Frame::AnyJson>(&value)) {
        return any->pending == 0 && any->decoder.is_at_boundary();
      }
      if (const auto* regular = std::get_if<Frame::Regular>(&value)) {
        return automaton(state, regular->node, regular->state);
      }
      if (const auto* string = std::get_if<Frame::String>(&value)) {
        const auto* plan = state.plan->node(string->node).as<NodePlan::String>();
        if (plan == nullptr || plan->pattern || string->opened == 0 ||
            !string->decoder.is_at_boundary()) {
          return false;
        }
        const std::uint64_t low =
            plan->min_length > string->char_count ? plan->min_length - string->char_count : 0;
        std::uint64_t high = UINT64_MAX;
        if (plan->max_length) {
          if (string->char_count > *plan->max_length) return false;
          high = *plan->max_length - string->char_count;
        }
        if (low == 0 && high == UINT64_MAX) return true;
        // Taken (0) or refused (1) by its length, as an automaton reads a content or refuses it.
        const std::size_t count = table.prefixes.size();
        if (!room_for_row()) return false;
        for (std::uint32_t p = 0; p < count; ++p) {
          const std::uint64_t chars = char_count_of(table.prefixes[p]);
          ends.push_back(chars < low || chars > high ? 1 : 0);
        }
        for (const EscapedMember& m : escaped.members) {
          escaped.ends.push_back(m.chars < low || m.chars > high ? 1 : 0);
        }
        return true;
      }
      const auto* strings = std::get_if<Frame::StringEnum>(&value);
      if (strings == nullptr || strings->opened == 0 || !strings->decoder.is_at_boundary()) {
        return false;
      }
      const auto* plan = state.plan->node(strings->node).as<NodePlan::StringEnum>();
      if (plan == nullptr) return false;
      // The contents that lead into a literal of the range: each prefix of each literal's rest.
      const std::uint64_t count =
          plan->literal_offsets.empty() ? 0 : plan->literal_offsets.size() - 1;
      for (std::uint64_t i = strings->low; i < strings->high && i < count; ++i) {
        const std::uint32_t begin = plan->literal_offsets[i];
        const std::uint32_t end = plan->literal_offsets[i + 1];
        if (begin > end || end > plan->literal_bytes.size()) return false;
        if (end - begin < strings->position) continue;
        literal_bytes += end - begin;
        if (literal_bytes > kValueTreeLiteralBytes) return false;
        const std::string_view rest(
            reinterpret_cast<const char*>(plan->literal_bytes.data()) + begin + strings->position,
            end - begin - strings->position);
        for (std::size_t k = 0; k <= rest.size(); ++k) {
          const std::uint32_t prefix = find_prefix(table, rest.substr(0, k));
          // 2: leads into a literal; 3: is one.
          if (prefix != kNoClosingPrefix)
            own[prefix] = k == rest.size() ? 3 : std::max<std::uint8_t>(own[prefix], 2);
        }
        // An escaped content that leads into a literal would be one of its own.
        for (const std::string& decoded : escaped.decoded) {
          escaped.ok = escaped.ok && !rest.starts_with(decoded);
        }
      }
      return true;
    }
  } readers(session, table, own, ends, escaped);
  std::vector<std::uint64_t> marks;
  if (!value_tree_marks(state, 0, marks, &readers)) return false;
  value_tree_classes().clear();
  // A class's first member stands for it: a content joins the first class whose first member
  // has the same verdict in every row. Past kValueTreeClasses classes, a new one is a content of
  // its own (the search stays within that many comparisons a content).
  const std::size_t count = table.prefixes.size();
  const std::size_t rows = count == 0 ? 0 : ends.size() / count;
  std::vector<std::uint32_t> firsts;
  if (!try_reserve(firsts, kValueTreeClasses)) return false;
  for (std::uint32_t prefix = 0; prefix < count; ++prefix) {
    if (own[prefix] != 0 || !plain_content(table.prefixes[prefix])) {
      if (own[prefix] == 0) own[prefix] = 1;
      continue;
    }
    std::uint64_t k = 0;
    for (; k < firsts.size(); ++k) {
      std::size_t a = 0;
      while (a < rows && ends[a * count + firsts[k]] == ends[a * count + prefix]) ++a;
      if (a == rows) break;
    }
    if (k == firsts.size()) {
      if (firsts.size() == kValueTreeClasses) {
        own[prefix] = 1;
        continue;
      }
      firsts.push_back(prefix);
    }
    members.push_back(ClassMember{k, prefix, false});
  }
  for (std::uint32_t prefix = 0; prefix < table.prefixes.size(); ++prefix) {
    if (own[prefix] != 0) members.push_back(ClassMember{0, prefix, true, own[prefix] == 3});
  }
  // Each escaped content joins the class whose first member has its verdict in every row; where
  // one joins none, all are left to the trie walk.
  const std::size_t escaped_count = escaped.members.size();
  if (escaped.ok && escaped_count > 0 && escaped.ends.size() == rows * escaped_count) {
    bool all = true;
    for (std::size_t e = 0; e < escaped_count && all; ++e) {
      std::uint64_t k = 0;
      for (; k < firsts.size(); ++k) {
        std::size_t a = 0;
        while (a < rows && ends[a * count + firsts[k]] == escaped.ends[a * escaped_count + e]) ++a;
        if (a == rows) break;
      }
      all = k < firsts.size();
      escaped.members[e].signature = k;
    }
    if (all) escaped_members() = std::move(escaped.members);
  }
  return true;
}

// A string value of any content inside a uniqueItems item, read between characters: a content of
// whole plain characters continues it and its quote pops it, so all such contents are one class,
// read off their bytes without a step (limits a content or its quote may meet are found when the
// class steps its longest content); any other content is a class of its own.
bool classify_inside_unique_values(SessionState& root, const ShareOrigin& origin,
                                   const ClosingSuffixTable& table,
                                   std::vector<ClassMember>& members) {
  if (origin.kind != ShareKind::InsideUniqueItem) return false;
  SessionState* reader = lone_branch_state(root, nullptr);
  if (reader == nullptr || reader->frames.size() != origin.frames) return false;
  const auto* any = std::get_if<Frame::AnyJson>(&reader->frames.back().value);
  if (any == nullptr || any->sub_kind != 3 || any->pending != 0 || !any->decoder.is_at_boundary() ||
      !try_reserve(members, table.prefixes.size())) {
    return false;
  }
  for (std::uint32_t prefix = 0; prefix < table.prefixes.size(); ++prefix) {
    members.push_back(ClassMember{0, prefix, !plain_content(table.prefixes[prefix])});
  }
  return true;
}

StructuredResult<void> walk(StructuredSession& session, const CanonicalVocabulary& vocabulary,
                            const ByteTrie& trie, const ClosingSuffixTable* table, std::uint64_t p,
                            std::span<std::uint8_t> out, std::uint64_t mask_work,
                            std::uint64_t mask_scratch_bytes, std::uint64_t& work,
                            const ShareOrigin& origin, std::vector<ClassMember>& members,
                            bool& classified) {
  SessionState& state = *session.root;
  std::vector<MaskWalkFrame>& stack = session.walk_stack;
  std::vector<JsonStringDecoder>& decoders = session.pending_decoders;
  const std::uint64_t extra = pending_scratch(p);
  const std::uint64_t width = vocabulary.mask_width();
  const auto edge_offsets = trie.node_edge_offsets();
  const auto leaf_offsets = trie.node_leaf_offsets();
  const auto labels = trie.edge_labels();
  const auto targets = trie.edge_targets();
  const auto leaf_ids = trie.leaf_token_ids();
  const auto spend = [&](std::uint64_t units) -> StructuredResult<void> {
    if (work > mask_work || mask_work - work < units)
      return detail::mask_limit_failure(LimitKind::MaskWork, mask_work + 1, mask_work);
    work += units;
    return {};
  };
  decoders[0] = JsonStringDecoder{};
  const bool key = closes_a_key(state);
  // Keys of an open object: the contents of the table are classified without the trie, which is
  // walked only for the tokens with an escape before their quote.
  const bool escaped_only = table != nullptr && table->escaped_below.size() == trie.node_count() &&
                            (classify_open_keys(state, origin, *table, members) ||
                             classify_union_keys(state, origin, *table, members) ||
                             classify_value_tree(session, state, origin, *table, members) ||
                             classify_inside_unique_values(state, origin, *table, members));
  classified = escaped_only;
  // Under a union of objects the tokens with an escape are classed too, and the trie holds
  // nothing more to walk.
  if (escaped_only) {
    if (!escaped_members().empty() ||
        classify_union_escaped(state, origin, *table, escaped_members())) {
      return {};
    }
    escaped_members().clear();
  }
  std::array<std::uint8_t, 256> after_key{};  // 0 unknown, 1 taken, 2 refused
  // A child after the quote whose byte the state it would be stepped from refuses as it stands
  // is pushed with this mark and passed over when popped, never stepped: the stack holds the
  // frames it would hold without the look, so its room is met where it was.
  constexpr std::uint32_t kRefusedUnstepped = 0x200;
  stack.push_back(MaskWalkFrame{0, kWalkFrameRoot, 0, {}});
  while (!stack.empty()) {
    MaskWalkFrame& top = stack.back();
    if (top.edge == kWalkFrameRestore) {
      rollback_to_checkpoint(state, top.checkpoint);
      stack.pop_back();
      continue;
    }
    if (top.edge == kRefusedUnstepped) {
      stack.pop_back();
      continue;
    }
    const std::uint32_t node = top.trie_node;
    const std::uint32_t edge = top.edge;
    std::uint32_t depth = top.depth;  // content bytes before this frame's byte
    const Checkpoint checkpoint = take_checkpoint(state);
    bool at_quote = false;  // this frame stepped its path's closing quote
    if (edge != kWalkFrameRoot) {
      const auto byte = static_cast<std::uint8_t>(edge);
      if (depth >= kFirstAfterQuote) {
        const bool first = key && depth == kFirstAfterQuote;
        if ((first && after_key[byte] == 2) ||
            (depth == kFirstAfterQuote && !kAfterStringQuote.contains(byte))) {
          stack.pop_back();
          continue;
        }
        const auto probed = probe_byte(session, byte, mask_work, work);
        if (!probed) return std::unexpected(probed.error());
        const auto& taken = *probed;
        // A limit met is this key's own (its record's bytes), not every key's: not remembered.
        if (first && taken) after_key[byte] = *taken ? 1 : 2;
        if (!taken || !*taken) {
          stack.pop_back();
          continue;
        }
      } else {
        if (escaped_only &&
            (node >= table->escaped_below.size() || table->escaped_below[node] == 0)) {
          stack.pop_back();
          continue;
        }
        at_quote = byte == '"' && decoders[depth].is_at_boundary();
        JsonStringDecoder decoder = decoders[depth];
        if (!at_quote) {
          if (depth >= p) {
            stack.pop_back();  // longer than the class's longest token: not a closing token's path
            continue;
          }
          if (decode_string_byte(decoder, byte) == JsonStringDecoder::invalid) {
            stack.pop_back();
            continue;
          }
        }
        const auto probed = probe_byte(session, byte, mask_work, work);
        if (!probed) return std::unexpected(probed.error());
        const auto& taken = *probed;
        if (!taken || !*taken) {
          stack.pop_back();
          continue;
        }
        if (at_quote && origin.kind != ShareKind::None && node < table->prefix_of_node.size() &&
            table->prefix_of_node[node] != kNoClosingPrefix) {
          if (const auto signature = post_quote_class(state, origin)) {
            members.push_back(ClassMember{*signature, table->prefix_of_node[node]});
            rollback_to_checkpoint(state, checkpoint);
            stack.pop_back();
            continue;
          }
        }
        if (!at_quote) {
          decoders[depth + 1] = decoder;
          ++depth;
        }
      }
    }
    const bool after_quote = at_quote || depth >= kFirstAfterQuote;
    const std::uint64_t next = std::uint64_t{node} + 1;
    if (node >= trie.node_count() || next >= edge_offsets.size() || next >= leaf_offsets.size()) {
      return detail::mask_engine_failure(ErrorCode::ArtifactOutOfBounds,
                                         detail::kTrieNodeOutOfRange);
    }
    const std::uint32_t leaf_begin = leaf_offsets[node];
    const std::uint32_t leaf_end = leaf_offsets[next];
    const std::uint32_t edge_begin = edge_offsets[node];
    const std::uint32_t edge_end = edge_offsets[next];
    if (leaf_begin > leaf_end || leaf_end > leaf_ids.size() || edge_begin > edge_end ||
        edge_end > labels.size() || edge_end > targets.size()) {
      return detail::mask_engine_failure(ErrorCode::ArtifactOutOfBounds,
                                         detail::kTrieNodeOutOfRange);
    }
    // A token ends inside the string only in a trie that is not a closing one: never set.
    if (after_quote) {
      for (std::uint32_t i = leaf_begin; i < leaf_end; ++i) {
        if (auto r = spend(1); !r) return r;
        const std::uint32_t id = leaf_ids[i];
        if (id >= width || id / 8 >= out.size()) {
          return detail::mask_engine_failure(ErrorCode::ArtifactOutOfBounds,
                                             detail::kMaskWidthMismatch);
        }
        out[id >> 3] |= static_cast<std::uint8_t>(1u << (id & 7));
      }
    }
    const std::uint32_t edges = edge_end - edge_begin;
    if (edges == 0) {
      rollback_to_checkpoint(state, checkpoint);
      stack.pop_back();
      continue;
    }
    if (stack.capacity() - stack.size() < edges) {
      if (auto r = reserve_walk_frames(session, edges, extra, mask_scratch_bytes); !r) {
        return std::unexpected(StructuredError{r.error()});
      }
    }
    if (edge != kWalkFrameRoot) {
      MaskWalkFrame& restore = stack.back();
      restore.edge = kWalkFrameRestore;
      restore.checkpoint = checkpoint;
    } else {
      stack.pop_back();
    }
    const std::uint32_t child_depth =
        at_quote ? kFirstAfterQuote : (after_quote ? kAfterQuote : depth);
    const std::uint64_t per_edge = byte_units(state);
    ByteSet worth;
    const bool filtered =
        after_quote && edges > 1 && walk_bytes_worth_stepping(state, worth, edges);
    for (std::uint32_t e = edge_end; e > edge_begin; --e) {
      if (auto r = spend(per_edge); !r) return r;
      const std::uint16_t label = labels[e - 1];
      if (label > 255)
        return detail::mask_engine_failure(ErrorCode::ArtifactMismatch, detail::kTrieMismatch);
      if (filtered && !worth.contains(static_cast<std::uint8_t>(label))) {
        stack.push_back(MaskWalkFrame{targets[e - 1], kRefusedUnstepped, child_depth, {}});
        continue;
      }
      // A content path with no escaped token below it would be passed over once popped: it is
      // not pushed (its edge still costs its unit).
      const std::uint32_t target = targets[e - 1];
      if (escaped_only && child_depth < kFirstAfterQuote &&
          (target >= table->escaped_below.size() || table->escaped_below[target] == 0)) {
        continue;
      }
      stack.push_back(MaskWalkFrame{target, label, child_depth, {}});
    }
  }
  return {};
}

// The first bytes after a quote worth stepping: an object between its members takes only
// whitespace and the punctuation its phase allows and refuses every other byte unchanged (the
// object frame's own table), so such a byte is passed over without a step (a limit it might meet
// first leaves the token out all the same). Every byte is stepped when the state is no such
// object or an enclosing frame hears the bytes.
// A combinator whose live branches alone hear the bytes refuses a byte every branch refuses, so
// under one whose branches are all such objects the bytes worth stepping are their union.
[[gnu::noinline]] bool branch_bytes_worth_stepping(const SessionState& state, ByteSet& bytes) {
  // The frame passes a byte on only once a live branch's value is complete, which no branch in
  // such an object phase is (`object_bytes_worth_stepping` asks for an incomplete value).
  if (state.value_complete != 0) return false;
  return live_branch_bytes_union(state, bytes, [](const SessionState& nested, ByteSet& one) {
    return !byte_observers_present(nested) && object_bytes_worth_stepping(nested, one);
  });
}

bool first_bytes_worth_stepping(const SessionState& state, ByteSet& bytes) {
  if (byte_observers_present(state)) return false;
  return object_bytes_worth_stepping(state, bytes) || branch_bytes_worth_stepping(state, bytes);
}

// The content characters an entry may have to be taken: [low, high].
struct CharWindow {
  std::uint64_t low = 0;
  std::uint64_t high = UINT64_MAX;
};

// Walks the table's suffix trie from the state after a quote, each node one byte stepped (one
// unit), its subtree passed over when the byte is refused; `accept` is called with the token id
// (one unit each) for every entry inside `chars` that `take` admits (every one with `kTakeAll`)
// whose suffix the session takes. A subtree whose entries all have more content characters than
// `chars.high` is not walked, nor one whose node `live` (when given, one flag a node) marks 0:
// no entry below it is taken, nor one below the root whose byte `first` (when given) lacks: the
// state refuses it (`kAfterStringQuote` after a quote), passed over as a refused byte is.
// A step that fails (a limit) counts as a refusal and sets `failed`.
// The caller rolls the session back to before the quote.
// `steps`, when given (one a node, zeroed by the caller), gets what each node's byte did: 1 taken
// (the root too), 2 refused or passed over as refused; a node not reached keeps its 0.
template <bool kTakeAll, class Take, class Accept>
StructuredResult<void> walk_suffix_entries(StructuredSession& session,
                                           const std::vector<SuffixNode>& nodes,
                                           const ClosingEntryColumns& columns,
                                           std::uint64_t longest, CharWindow chars,
                                           const std::uint8_t* live, const ByteSet* first,
                                           Take&& take, Accept&& accept, std::uint64_t mask_work,
                                           std::uint64_t mask_scratch_bytes, std::uint64_t& work,
                                           bool& failed, std::uint8_t* steps = nullptr) {
  SessionState& state = *session.root;
  // One frame per byte stepped, holding the checkpoint taken before it.
  std::vector<MaskWalkFrame>& path = session.walk_stack;
  path.clear();
  if (path.capacity() < longest) {
    if (auto r = reserve_walk_frames(session, longest, 0, mask_scratch_bytes); !r) {
      return std::unexpected(StructuredError{r.error()});
    }
  }
  const std::uint32_t* const ids = columns.ids.data();
  const std::uint32_t* const counts = columns.content_chars.data();
  const std::uint64_t entry_count = std::min(columns.ids.size(), columns.content_chars.size());
  // `accept` takes the token id, and the entry too where it asks for it.
  const auto accept_entry = [&](std::uint64_t e) -> StructuredResult<void> {
    if constexpr (std::is_invocable_v<Accept&, std::uint32_t, std::uint64_t>) {
      return accept(ids[e], e);
    } else {
      return accept(ids[e]);
    }
  };
  const auto visit = [&](const SuffixNode& node) -> StructuredResult<void> {
    const std::uint64_t end = std::min<std::uint64_t>(node.entries_end, entry_count);
    std::uint64_t e = node.entries_begin;
    if (e >= end) return {};
    // Every entry of the node taken: no test per entry, the units counted once the budget holds
    // them all.
    if (kTakeAll && node.own_fewest_chars >= chars.low && node.own_most_chars <= chars.high &&
        mask_work - std::min(work, mask_work) >= end - e) {
      const std::uint64_t from = e;
      for (; e < end; ++e) {
        if (auto r = accept_entry(e); !r) {
          work += e - from + 1;
          return r;
        }
      }
      work += end - from;
      return {};
    }
    for (; e < end; ++e) {
      if (counts[e] < chars.low || counts[e] > chars.high || !take(e)) continue;
      if (work >= mask_work)
        return detail::mask_limit_failure(LimitKind::MaskWork, mask_work + 1, mask_work);
      ++work;
      if (auto r = accept_entry(e); !r) return r;
    }
    return {};
  };
  StructuredResult<void> result;
  if (!nodes.empty()) result = visit(nodes[0]);
  if (steps != nullptr && !nodes.empty()) steps[0] = 1;
  // The bytes worth stepping from the state at each of the first depths (the quote's own at 0),
  // asked once the first child of that depth's node is met: 0 not asked, 1 filtered, 2 none.
  constexpr std::size_t kFilteredDepths = 8;
  std::array<ByteSet, kFilteredDepths> depth_bytes;
  std::array<std::uint8_t, kFilteredDepths> depth_filter{};
  if (first_bytes_worth_stepping(state, depth_bytes[0])) depth_filter[0] = 1;
  // The counted class of the state at each of the first depths, as a slot of
  // `join_counted_class` plus one (0: none). A class begun at depth d is kept in slot d; the
  // states its bytes lead to below are of it too.
  std::array<std::uint8_t, kFilteredDepths + 1> counted_at{};
  std::size_t i = 1;
  while (result && i < nodes.size()) {
    const SuffixNode& node = nodes[i];
    if (node.fewest_chars > chars.high || (live != nullptr && live[i] == 0)) {
      i = std::max<std::size_t>(i + 1, node.subtree_end);
      continue;
    }
    while (path.size() >= node.depth && !path.empty()) {
      rollback_to_checkpoint(state, path.back().checkpoint);
      path.pop_back();
    }
    // A byte the state it is stepped from refuses as it stands is passed over without a step.
    // A node its parent holds alone is stepped first and looked at only when refused: a byte the
    // state takes lies within the look, so the units counted and the bytes passed over are those
    // of the look before the step, which a taken byte never needed.
    const std::size_t from = path.size();
    const bool filtered_depth = from < kFilteredDepths && from + 1 == node.depth;
    const auto passed_over = [&]() {
      if (depth_filter[from] == 0) {
        depth_filter[from] = walk_bytes_worth_stepping(state, depth_bytes[from], 0) ? 1 : 2;
      }
      return depth_filter[from] == 1 && !depth_bytes[from].contains(node.byte);
    };
    const auto pass_over = [&] {
      if (steps != nullptr) steps[i] = 2;
      i = std::max<std::size_t>(i + 1, node.subtree_end);
    };
    if (from == 0 && first != nullptr && !first->contains(node.byte)) {
      pass_over();
      continue;
    }
    const bool look_after = filtered_depth && depth_filter[from] == 0 && node.parent < i &&
                            node.subtree_end >= nodes[node.parent].subtree_end;
    if (filtered_depth && !look_after && passed_over()) {
      pass_over();
      continue;
    }
    const std::uint64_t units = byte_units(state);
    // A byte of the class of the state it is stepped from, whose subtree holds only bytes of the
    // class and which the limits leave room for along its longest path: every node of it is
    // taken as its step would take it, leaving a state of the class, and is charged and settled
    // as stepped, without a step.
    if (from < kFilteredDepths && counted_at[from] != 0) [[unlikely]] {
      const std::size_t slot = counted_at[from] - 1U;
      const std::size_t end =
          std::min<std::size_t>(std::max<std::size_t>(i + 1, node.subtree_end), nodes.size());
      bool whole = true;
      std::uint64_t height = 0;
      std::uint64_t most = 0;  // the units and entries the subtree may charge at most
      for (std::size_t n = i; whole && n < end; ++n) {
        const SuffixNode& sub = nodes[n];
        // A branch the walk passes over without a step asks nothing of the class.
        if (n > i && (sub.fewest_chars > chars.high || (live != nullptr && live[n] == 0))) {
          n = std::max<std::size_t>(n + 1, sub.subtree_end) - 1;
          continue;
        }
        whole = counted_class_holds(slot, sub.byte) && sub.depth > from;
        height = std::max<std::uint64_t>(height, sub.depth - from);
        most = saturating_add(
            saturating_add(most, units),
            std::uint64_t{sub.entries_end - std::min(sub.entries_begin, sub.entries_end)});
      }
      if (whole && work <= mask_work && mask_work - work >= most &&
          counted_class_has_room(slot, state, height)) {
        for (std::size_t n = i; result && n < end;) {
          const SuffixNode& sub = nodes[n];
          if (sub.fewest_chars > chars.high || (live != nullptr && live[n] == 0)) {
            n = std::max<std::size_t>(n + 1, sub.subtree_end);
            continue;
          }
          work += units;
          if (steps != nullptr) steps[n] = 1;
          result = visit(sub);
          ++n;
        }
        i = end;
        continue;
      }
    }
    if (work > mask_work || mask_work - work < units) {
      if (look_after && passed_over()) {
        pass_over();
        continue;
      }
      result = detail::mask_limit_failure(LimitKind::MaskWork, mask_work + 1, mask_work);
      break;
    }
    work += units;
    const Checkpoint before = take_checkpoint(state);
    const bool space =
        node.byte == ' ' || node.byte == '\n' || node.byte == '\t' || node.byte == '\r';
    const std::uint64_t retained = space ? retained_bytes(state) : 0;
    const auto probed = probe_byte(session, node.byte, mask_work, work);
    if (!probed) {
      result = std::unexpected(probed.error());
      break;
    }
    const auto& step = *probed;
    if (!step || !*step) {
      // From the state before the step, the look sees what it would have seen first.
      if (look_after) rollback_to_checkpoint(state, before);
      if (look_after && passed_over()) {
        work -= units;
        pass_over();
        continue;
      }
      failed = failed || !step;
      pass_over();
      continue;
    }
    if (steps != nullptr) steps[i] = 1;
    // Whitespace that only counted itself joins (or begins) the class of the state it was
    // stepped from, which the state it leaves is of too (one that journalled nothing never
    // does: nothing listens, and its step is cheap).
    std::uint8_t counted = 0;
    if (space && from < kFilteredDepths && state.undo.size() > before.undo_len) [[unlikely]] {
      const bool fresh = counted_at[from] == 0;
      const std::size_t slot = fresh ? from : counted_at[from] - 1U;
      if (join_counted_class(slot, fresh, state, before, retained, node.byte)) {
        counted = static_cast<std::uint8_t>(slot + 1);
        counted_at[from] = counted;
      }
    }
    path.push_back(MaskWalkFrame{0, node.byte, 0, before});
    if (path.size() < kFilteredDepths) depth_filter[path.size()] = 0;
    if (path.size() < counted_at.size()) counted_at[path.size()] = counted;
    result = visit(node);
    ++i;
  }
  path.clear();
  return result;
}

[[gnu::noinline, gnu::cold]] StructuredResult<void> token_past_width() {
  return detail::mask_engine_failure(ErrorCode::ArtifactOutOfBounds, detail::kMaskWidthMismatch);
}

// Sets `id` in `out`, checked against the vocabulary's width. Inlined: the remembered lists set
// thousands of tokens a mask, one call each, and the failure is kept out of line.
[[gnu::always_inline]] inline StructuredResult<void> set_token(std::span<std::uint8_t> out,
                                                               std::uint64_t width,
                                                               std::uint32_t id) {
  if (id >= width || id / 8 >= out.size()) [[unlikely]] {
    return token_past_width();
  }
  out[id >> 3] |= static_cast<std::uint8_t>(1u << (id & 7));
  return {};
}

// Steps `bytes` from the current state, one unit each: whether all are taken (a limit a byte
// meets counts as a refusal and sets `failed`). The caller rolls back.
StructuredResult<bool> step_all(StructuredSession& session, std::string_view bytes,
                                std::uint64_t mask_work, std::uint64_t& work, bool& failed) {
  SessionState& state = *session.root;
  for (const char c : bytes) {
    const std::uint64_t units = byte_units(state);
    if (work > mask_work || mask_work - work < units)
      return detail::mask_limit_failure(LimitKind::MaskWork, mask_work + 1, mask_work);
    work += units;
    const auto probed = probe_byte(session, static_cast<std::uint8_t>(c), mask_work, work);
    if (!probed) return std::unexpected(probed.error());
    const auto& step = *probed;
    if (!step || !*step) {
      failed = failed || !step;
      return false;
    }
  }
  return true;
}

// A whole token from the current state, spelt by `pieces` in turn: one unit a byte as `step_all`
// counts them and one for the token taken; the state is rolled back after it.
StructuredResult<void> walk_whole_token(StructuredSession& session,
                                        std::initializer_list<std::string_view> pieces,
                                        std::uint32_t id, std::span<std::uint8_t> out,
                                        std::uint64_t width, std::uint64_t mask_work,
                                        std::uint64_t& work) {
  SessionState& state = *session.root;
  const Checkpoint before = take_checkpoint(state);
  bool failed = false;
  StructuredResult<bool> taken = true;
  for (const std::string_view piece : pieces) {
    taken = step_all(session, piece, mask_work, work, failed);
    if (!taken || !*taken) break;
  }
  rollback_to_checkpoint(state, before);
  if (!taken) return std::unexpected(taken.error());
  if (!*taken) return {};
  if (work >= mask_work)
    return detail::mask_limit_failure(LimitKind::MaskWork, mask_work + 1, mask_work);
  ++work;
  return set_token(out, width, id);
}

// The whole token of `entry` (content, quote, suffix) from the current state; the state is
// rolled back after it.
StructuredResult<void> walk_whole_entry(StructuredSession& session, const ClosingSuffixTable& table,
                                        const ClosingSuffix& entry, std::span<std::uint8_t> out,
                                        std::uint64_t width, std::uint64_t mask_work,
                                        std::uint64_t& work) {
  return walk_whole_token(session, {table.prefixes[entry.prefix], "\"", entry.suffix}, entry.id,
                          out, width, mask_work, work);
}

// Flags the suffix-trie nodes from `node` up to the root, stopping at one already flagged (an
// earlier entry marked the rest). Parents precede their children, so the climb ends.
void mark_branch(const std::vector<SuffixNode>& nodes, std::uint32_t node, std::uint8_t* live) {
  for (std::uint32_t n = node; n < nodes.size() && live[n] == 0;
       n = nodes[n].parent < n ? nodes[n].parent : 0) {
    live[n] = 1;
  }
}

// Adds one to `below` at every node from `node` up to the root. False when a parent does not
// precede its child (a table that would not end the climb).
template <class Count>
bool count_branch(const std::vector<SuffixNode>& nodes, std::uint32_t node, Count* below) {
  for (std::uint32_t n = node; n < nodes.size(); n = nodes[n].parent) {
    ++below[n];
    if (n == 0) return true;
    if (nodes[n].parent >= n) return false;
  }
  return true;
}

// For a class of few entries (the members `done` marks 1), the nodes of the suffix trie on the
// way to an entry the class's walk takes (for keys: no entry where a later key may close), one
// flag a node in `live`: the other branches hold nothing of the class and are not stepped. False
// when the class is large enough that marking would cost about what it saves, or the table is
// inconsistent (the walk then visits every branch).
bool class_branches(const ClosingSuffixTable& table, const std::vector<ClassMember>& members,
                    const std::vector<std::uint8_t>& done, bool keys,
                    std::vector<std::uint8_t>& live) {
  const std::vector<SuffixNode>& nodes = table.suffix_nodes;
  const auto& offsets = table.prefix_entry_offsets;
  if (nodes.empty() || table.suffix_entry_nodes.size() != table.by_suffix.size() ||
      offsets.size() != table.prefixes.size() + 1 ||
      table.suffix_columns.later_keys.size() != table.by_suffix.size()) {
    return false;
  }
  // Read through plain pointers: the byte stores below may alias the vectors' own fields, which
  // the loops would otherwise load again at every member.
  const ClassMember* const member = members.data();
  const std::uint8_t* const flag = done.data();
  const std::size_t member_count = std::min(members.size(), done.size());
  std::uint64_t entries = 0;
  for (std::size_t i = 0; i < member_count; ++i) {
    if (flag[i] != 1) continue;
    const std::uint32_t k = member[i].prefix;
    if (k >= table.prefixes.size()) return false;
    entries += offsets[k + 1] - offsets[k];
    if (4 * entries > nodes.size()) return false;
  }
  live.assign(nodes.size(), 0);
  live[0] = 1;
  for (std::size_t i = 0; i < member_count; ++i) {
    if (flag[i] != 1) continue;
    const std::uint32_t k = member[i].prefix;
    for (std::uint32_t at = offsets[k]; at < offsets[k + 1]; ++at) {
      const std::uint32_t e = table.prefix_entries[at];
      if (keys && table.suffix_columns.later_keys[e] != 0) continue;
      mark_branch(nodes, table.suffix_entry_nodes[e], live.data());
    }
  }
  return true;
}

// For a key's class of most contents (those `in_class` marks): the nodes with an entry of the
// class the walk takes below them, found by taking each left-out content's row from each node's
// count, one flag a node in `live`. False when no content or more than a few are left out (the
// walk then visits every branch), or the table lacks the rows.
bool branches_but_excluded(const ClosingSuffixTable& table,
                           const std::vector<std::uint8_t>& in_class, bool keys,
                           std::vector<std::uint32_t>& below, std::vector<std::uint8_t>& live) {
  const std::vector<SuffixNode>& nodes = table.suffix_nodes;
  const std::uint64_t count = nodes.size();
  const auto& rows = table.prefix_earlier_key_entries_below;
  if (!keys || count == 0 || table.earlier_key_entries_below.size() != count ||
      in_class.size() != table.prefixes.size() || rows.size() != in_class.size() * count) {
    return false;
  }
  std::uint64_t excluded = 0;
  for (std::uint32_t k = 0; k < in_class.size(); ++k) {
    if (in_class[k] == 0 && ++excluded > 8) return false;
  }
  if (excluded == 0) return false;
  below.assign(table.earlier_key_entries_below.begin(), table.earlier_key_entries_below.end());
  std::uint32_t* const to = below.data();
  for (std::uint32_t k = 0; k < in_class.size(); ++k) {
    if (in_class[k] != 0) continue;
    const std::uint16_t* const row = rows.data() + k * count;
    for (std::uint64_t n = 0; n < count; ++n) to[n] -= row[n];
  }
  live.resize(count);
  // Through a plain pointer: the byte stores may alias the vector's own fields.
  std::uint8_t* const flags = live.data();
  for (std::uint64_t n = 0; n < count; ++n) flags[n] = to[n] != 0 ? 1 : 0;
  flags[0] = 1;
  return true;
}

// The bytes JSON lets follow the closing quote of an object key (whitespace or the colon), and
// of a string value inside a container (whitespace, a comma or a closing bracket): every reader
// refuses any other byte there, whatever the string held.
constexpr ByteSet kAfterKeyQuote = ByteSet::of(" \t\n\r:");
constexpr ByteSet kAfterValueQuote = ByteSet::of(" \t\n\r,]}");

// Of the entries with a bracket in their suffix (`bracket_entries`), those `bracket` flags (one
// flag an entry of `by_suffix`) of the contents `in_class` marks, each content's walked exactly:
// its content and quote stepped once, then the branches of the suffix trie that lead to its
// flagged entries. An entry whose suffix begins with a byte outside `follow` (what may follow
// the quote, see above) is refused without a step, and a content with no other entry is not
// stepped.
StructuredResult<void> walk_bracket_entries(StructuredSession& session,
                                            const ClosingSuffixTable& table,
                                            const std::uint8_t* bracket,
                                            const std::vector<std::uint8_t>& in_class,
                                            const ByteSet& follow, std::span<std::uint8_t> out,
                                            std::uint64_t width, std::uint64_t mask_work,
                                            std::uint64_t mask_scratch_bytes, std::uint64_t& work) {
  SessionState& state = *session.root;
  // The flagged entries that may be taken at all.
  const auto walked = [&](std::uint32_t e) {
    const std::string& suffix = table.by_suffix[e].suffix;
    return bracket[e] != 0 &&
           (suffix.empty() || follow.contains(static_cast<std::uint8_t>(suffix.front())));
  };
  const std::vector<SuffixNode>& nodes = table.suffix_nodes;
  const auto& offsets = table.prefix_entry_offsets;
  const bool by_branches = !nodes.empty() &&
                           table.suffix_entry_nodes.size() == table.by_suffix.size() &&
                           offsets.size() == table.prefixes.size() + 1 &&
                           table.prefix_entries.size() == table.by_suffix.size();
  if (!by_branches) {
    for (const std::uint32_t i : table.bracket_entries) {
      const ClosingSuffix& entry = table.by_suffix[i];
      if (!walked(i) || entry.prefix >= in_class.size() || in_class[entry.prefix] == 0) {
        continue;
      }
      if (auto r = walk_whole_entry(session, table, entry, out, width, mask_work, work); !r) {
        return r;
      }
    }
    return {};
  }
  static thread_local std::vector<std::uint8_t> live;
  const std::uint32_t* const prefixes = table.suffix_columns.prefixes.data();
  for (std::uint32_t k = 0; k < in_class.size() && k < table.prefixes.size(); ++k) {
    if (in_class[k] == 0) continue;
    bool any = false;
    for (std::uint32_t at = offsets[k]; at < offsets[k + 1] && !any; ++at) {
      any = walked(table.prefix_entries[at]);
    }
    if (!any) continue;
    live.assign(nodes.size(), 0);
    live[0] = 1;
    for (std::uint32_t at = offsets[k]; at < offsets[k + 1]; ++at) {
      const std::uint32_t e = table.prefix_entries[at];
      if (walked(e)) mark_branch(nodes, table.suffix_entry_nodes[e], live.data());
    }
    const Checkpoint start = take_checkpoint(state);
    bool failed = false;
    auto taken = step_all(session, table.prefixes[k], mask_work, work, failed);
    if (taken && *taken) taken = step_all(session, "\"", mask_work, work, failed);
    if (!taken) {
      rollback_to_checkpoint(state, start);
      return std::unexpected(taken.error());
    }
    if (*taken) {
      // Each entry's own path from the state its content and quote left: a byte refused or a
      // limit met leaves it out, as its exact walk does.
      auto r = walk_suffix_entries<false>(
          session, nodes, table.suffix_columns, table.longest_suffix, CharWindow{}, live.data(),
          &kAfterStringQuote,
          [&](std::uint64_t e) {
            return prefixes[e] == k && walked(static_cast<std::uint32_t>(e));
          },
          [&](std::uint32_t id) { return set_token(out, width, id); }, mask_work,
          mask_scratch_bytes, work, failed);
      if (!r) {
        rollback_to_checkpoint(state, start);
        return r;
      }
    }
    rollback_to_checkpoint(state, start);
  }
  return {};
}

// A content a value tree's classification left on its own (it leads into a literal of an
// enumeration, which keeps it alive up to its quote) that may yet leave the same state after its
// quote as a class's longest content: the records after its quote and the counts a limit reads
// (`tree_state_sizes`). At most kJoinCandidates of them, each of at most kJoinContentBytes.
struct JoinCandidate {
  std::size_t member = 0;
  std::vector<std::uint64_t> marks;
  std::vector<std::uint64_t> sizes;
};
constexpr std::size_t kJoinCandidates = 4;
constexpr std::size_t kJoinContentBytes = 16;

// The records and counts after `content` and its quote from the current state, which is rolled
// back after; false where either byte run is refused, meets a limit, or leaves no value tree.
StructuredResult<bool> records_after_quote(StructuredSession& session, const ShareOrigin& origin,
                                           std::string_view content, std::uint64_t mask_work,
                                           std::uint64_t& work, std::vector<std::uint64_t>& marks,
                                           std::vector<std::uint64_t>& sizes) {
  SessionState& state = *session.root;
  const Checkpoint start = take_checkpoint(state);
  bool failed = false;
  auto taken = step_all(session, content, mask_work, work, failed);
  if (taken && *taken) taken = step_all(session, "\"", mask_work, work, failed);
  bool read = false;
  if (taken && *taken && !failed &&
      (state.frames.size() == origin.frames || state.frames.size() + 1 == origin.frames)) {
    marks.clear();
    sizes.clear();
    read = value_tree_marks(state, 0, marks, nullptr, &sizes);
  }
  rollback_to_checkpoint(state, start);
  if (!taken) return std::unexpected(taken.error());
  return read;
}

// Whether counts `small` are each at most the matching one of `large` (the same states in the
// same order: their records are alike).
bool counts_within(const std::vector<std::uint64_t>& small,
                   const std::vector<std::uint64_t>& large) {
  if (small.size() != large.size()) return false;
  for (std::size_t i = 0; i < small.size(); ++i) {
    if (small[i] > large[i]) return false;
  }
  return true;
}

// What a reader of the open string counts of it: a string frame its characters, a string of any
// content its bytes (the first such reader of a value tree's).
struct OpenStringCount final : TreeReaders {
  std::optional<std::uint64_t> count;
  bool top(SessionState& reader) override {
    if (count || reader.frames.empty()) return true;
    const Frame::Variant& top = reader.frames.back().value;
    if (const auto* string = std::get_if<Frame::String>(&top)) {
      if (string->opened != 0) count = string->char_count;
    } else if (const auto* any = std::get_if<Frame::AnyJson>(&top);
               any != nullptr && any->sub_kind == 3) {
      count = any->byte_count;
    }
    return true;
  }
  bool automaton(const SessionState&, NodeId, std::uint32_t) override { return true; }
};

// Recorded class walks a memo keeps at most (they hold at most a quarter of `mask_memo_bytes`).
constexpr std::size_t kTreeClassWalks = 8;

// The session's record of the class walks inside the open string of a value tree (see
// `ClosingSuffixMemo::TreeClassWalk`), emptied when the string is not the one recorded: the same
// root frames, and the root's bytes grown by as much as the reader's count (another string would
// have grown them by its two quotes more). Null where no reader counts the string or the record
// cannot be had.
ClosingSuffixMemo* tree_class_memo(StructuredSession& session, const ClosingSuffixTable& table) {
  SessionState& state = *session.root;
  if (state.limits.mask_memo_bytes < kMaskMemoEntryBytes) return nullptr;
  static thread_local std::vector<std::uint64_t> marks;
  marks.clear();
  OpenStringCount reader;
  if (!value_tree_marks(state, 0, marks, &reader) || !reader.count) return nullptr;
  if (session.closing_memo == nullptr) {
    try {
      session.closing_memo = std::make_shared<ClosingSuffixMemo>();
    } catch (...) {
      return nullptr;
    }
  }
  ClosingSuffixMemo& memo = *session.closing_memo;
  const std::uint64_t bytes = state.bytes_consumed;
  const std::uint64_t content = *reader.count;
  const bool same = memo.tree_table == &table && memo.tree_fingerprint == table.fingerprint &&
                    memo.tree_frames == state.frames.size() && bytes >= memo.tree_root_bytes &&
                    content >= memo.tree_content &&
                    bytes - memo.tree_root_bytes == content - memo.tree_content;
  if (!same) memo.tree_walks.clear();
  memo.tree_table = &table;
  memo.tree_fingerprint = table.fingerprint;
  memo.tree_frames = state.frames.size();
  memo.tree_root_bytes = bytes;
  memo.tree_content = content;
  return &memo;
}

// What each node's byte did in a suffix walk, `steps` as the walk left them, made whole: a node
// below a refused one is refused too. Parents precede their children.
void settle_steps(const std::vector<SuffixNode>& nodes, std::vector<std::uint8_t>& steps) {
  for (std::size_t i = 1; i < nodes.size() && i < steps.size(); ++i) {
    if (steps[i] == 0 && nodes[i].parent < i && steps[nodes[i].parent] == 2) steps[i] = 2;
  }
}

// Keeps a class's walk in `memo` (its steps settled), the oldest giving way past
// kTreeClassWalks; nothing more kept where the walks would hold more than `budget` bytes, nor
// where the allocator refuses (the memo is then emptied).
void keep_class_walk(ClosingSuffixMemo& memo, const ClosingSuffixTable& table,
                     const std::vector<std::uint64_t>& marks,
                     const std::vector<std::uint64_t>& sizes, std::vector<std::uint8_t>& steps,
                     std::uint64_t budget) {
  if (memo.tree_table != &table || steps.size() != table.suffix_nodes.size()) return;
  settle_steps(table.suffix_nodes, steps);
  if (memo.tree_walks.size() >= kTreeClassWalks) memo.tree_walks.erase(memo.tree_walks.begin());
  std::uint64_t held = 8 * (marks.size() + sizes.size()) + steps.size();
  for (const ClosingSuffixMemo::TreeClassWalk& walked : memo.tree_walks) {
    held += 8 * (walked.marks.size() + walked.sizes.size()) + walked.steps.size();
  }
  if (held > budget) return;
  try {
    memo.tree_walks.push_back(ClosingSuffixMemo::TreeClassWalk{marks, sizes, steps});
  } catch (...) {
    memo.tree_walks.clear();
  }
}

// The entries `take` admits read off a recorded walk's settled steps: taken where their node's
// byte was, refused where it was; one unit each taken, as the walk counts them. False (nothing
// counted) where an admitted entry lies where that walk did not reach.
template <class Take>
StructuredResult<bool> read_class_walk(const ClosingSuffixTable& table,
                                       const std::vector<std::uint8_t>& steps, Take&& take,
                                       std::vector<std::uint32_t>& accepted,
                                       std::uint64_t mask_work, std::uint64_t& work) {
  const std::size_t entries = table.by_suffix.size();
  const ClosingEntryColumns& columns = table.suffix_columns;
  if (table.suffix_entry_nodes.size() != entries || columns.ids.size() != entries ||
      columns.prefixes.size() != entries || columns.later_keys.size() != entries ||
      steps.size() != table.suffix_nodes.size()) {
    return false;
  }
  accepted.clear();
  for (std::size_t e = 0; e < entries; ++e) {
    if (!take(e)) continue;
    const std::uint32_t node = table.suffix_entry_nodes[e];
    if (node >= steps.size() || steps[node] == 0) {
      accepted.clear();
      return false;
    }
    if (steps[node] == 1) accepted.push_back(columns.ids[e]);
  }
  if (work > mask_work || mask_work - work < accepted.size()) {
    return detail::mask_limit_failure(LimitKind::MaskWork, mask_work + 1, mask_work);
  }
  work += accepted.size();
  return true;
}

// The node of `nodes` (a suffix trie in preorder) whose path is `bytes`; none where no suffix of
// the table runs so.
std::optional<std::uint32_t> suffix_node(const std::vector<SuffixNode>& nodes,
                                         std::string_view bytes) noexcept {
  if (nodes.empty()) return std::nullopt;
  std::uint32_t at = 0;
  for (const char c : bytes) {
    const std::uint32_t end =
        std::min<std::uint32_t>(nodes[at].subtree_end, static_cast<std::uint32_t>(nodes.size()));
    std::uint32_t child = at + 1;
    while (child < end && nodes[child].byte != static_cast<std::uint8_t>(c)) {
      if (nodes[child].subtree_end <= child) return std::nullopt;
      child = nodes[child].subtree_end;
    }
    if (child >= end) return std::nullopt;
    at = child;
  }
  return at;
}

// What a suffix walk's `steps` say of the path down to `node`: 1 every byte taken, 2 one refused,
// 0 some byte not reached.
std::uint8_t path_steps(const std::vector<SuffixNode>& nodes,
                        const std::vector<std::uint8_t>& steps, std::uint32_t node) noexcept {
  std::uint8_t verdict = 1;
  for (std::uint32_t n = node; n < nodes.size() && n < steps.size();
       n = nodes[n].parent < n ? nodes[n].parent : 0) {
    if (steps[n] == 2) return 2;
    if (steps[n] == 0) verdict = 0;
    if (n == 0) return verdict;
  }
  return 0;
}

// The bytes of a suffix before the quote that may close a later key: up to the second quote
// after its first comma (the whole suffix where there is none).
std::string_view before_later_key(std::string_view suffix) noexcept {
  const std::size_t comma = suffix.find(',');
  if (comma == std::string_view::npos) return suffix;
  const std::size_t open = suffix.find('"', comma);
  if (open == std::string_view::npos) return suffix;
  return suffix.substr(0, suffix.find('"', open + 1));
}

// Whether a suffix holds a comma with two quotes after it (see `ClosingSuffix::later_key`).
bool suffix_may_close_a_later_key(std::string_view suffix) noexcept {
  const std::size_t comma = suffix.find(',');
  return comma != std::string_view::npos &&
         std::count(suffix.begin() + static_cast<std::ptrdiff_t>(comma), suffix.end(), '"') >= 2;
}

// The classes the trie walk left: for each, the longest content and its quote are stepped once,
// then the suffixes of all the class's contents are walked together. For keys the suffixes where
// a later key may close (and may repeat the key) are walked whole for each content, and so is
// every suffix of a class whose shared walk met a limit. `classed`: the members were classed off
// their bytes. A value tree's classes so classed are told apart by their bytes, not by the
// records after the quote (two classes may leave the same ones), so each asks only that its
// records can be read; and a class of such contents, or a content of its own, whose longest
// content or quote is refused without a limit met has every entry refused. A content of its own
// there (one leading into a literal) whose quote leaves a class's records, with no count a limit
// reads above those its longest content leaves, is taken into that class before its suffix walk
// (`joined`): from alike records every suffix byte is taken or refused alike, and a limit the
// content would meet in the walk is met first from the class's state, which then walks each
// entry whole.
StructuredResult<void> walk_classes(StructuredSession& session,
                                    const CanonicalVocabulary& vocabulary,
                                    const ClosingSuffixTable& table, const ShareOrigin& origin,
                                    const std::vector<ClassMember>& members, bool classed,
                                    std::span<std::uint8_t> out, std::uint64_t mask_work,
                                    std::uint64_t mask_scratch_bytes, std::uint64_t& work,
                                    bool& joined) {
  SessionState& state = *session.root;
  const std::uint64_t width = vocabulary.mask_width();
  const bool tree_classed = classed && origin.kind == ShareKind::ValueTree;
  // Entries whose suffix may close a later key or item read the content: walked per content.
  const bool inside = origin.kind == ShareKind::InsideUniqueItem || origin.in_unique_item;
  const bool keys = origin.kind == ShareKind::Key || origin.kind == ShareKind::UniqueItem ||
                    origin.kind == ShareKind::UnionKey;
  // Inside a uniqueItems item, entries whose suffix may close the item (a bracket) meet the
  // duplicate test, which reads the content: walked per content.
  if (inside && table.bracket_suffix.size() != table.by_suffix.size()) {
    return detail::mask_engine_failure(ErrorCode::ArtifactOutOfBounds, detail::kTrieNodeOutOfRange);
  }
  // Of those, only the entries with as many closing brackets as the item needs to end can end
  // it: the others leave the builder's held items unread, as a shared suffix walk does.
  static thread_local std::vector<std::uint8_t> item_bracket;
  if (inside) {
    item_bracket.assign(table.by_suffix.size(), 0);
    for (const std::uint32_t e : table.bracket_entries) {
      if (e >= item_bracket.size()) {
        return detail::mask_engine_failure(ErrorCode::ArtifactOutOfBounds,
                                           detail::kTrieNodeOutOfRange);
      }
      const std::string& suffix = table.by_suffix[e].suffix;
      const auto closers = static_cast<std::uint64_t>(
          std::count_if(suffix.begin(), suffix.end(), [](char c) { return c == ']' || c == '}'; }));
      item_bracket[e] = closers >= origin.item_closers ? 1 : 0;
    }
  }
  const std::uint8_t* const bracket = inside ? item_bracket.data() : nullptr;
  // What may follow the quote of a class whose suffix walk was shared: a key's under an object
  // or a union of objects, a string value's popped at its quote inside a uniqueItems item
  // (`inside_unique_item_class`), and any string's elsewhere.
  const bool key_quote = origin.kind == ShareKind::Key || origin.kind == ShareKind::UnionKey;
  const ByteSet follow = key_quote ? kAfterKeyQuote : inside ? kAfterValueQuote : kAfterStringQuote;
  static thread_local std::vector<std::uint8_t> in_class;
  static thread_local std::vector<std::uint8_t> done;
  static thread_local std::vector<std::uint32_t> accepted;
  static thread_local std::vector<std::uint8_t> branches;
  static thread_local std::vector<std::uint32_t> below;
  in_class.assign(table.prefixes.size(), 0);
  done.assign(members.size(), 0);
  // The member loops read through plain pointers: their byte stores may alias the vectors' own
  // fields, which would otherwise be loaded again at every member. Neither list is resized below.
  const ClassMember* const member_at = members.data();
  const std::size_t member_count = members.size();
  std::uint8_t* const done_at = done.data();
  std::uint8_t* const in_class_at = in_class.data();
  const std::string* const prefix_text = table.prefixes.data();
  const std::size_t prefix_count = table.prefixes.size();
  // Contents left on their own by the classification whose records after the quote may be a
  // class's: each stepped once here, joined to the first class whose longest content leaves the
  // same records with no smaller counts (see `JoinCandidate`).
  static thread_local std::vector<JoinCandidate> candidates;
  static thread_local std::vector<std::uint64_t> leader_marks;
  static thread_local std::vector<std::uint64_t> leader_sizes;
  std::size_t candidate_count = 0;
  if (tree_classed) {
    for (std::size_t i = 0; i < members.size() && candidate_count < kJoinCandidates; ++i) {
      const ClassMember& m = members[i];
      if (!m.own || m.literal || m.prefix >= table.prefixes.size()) continue;
      const std::string& content = table.prefixes[m.prefix];
      if (content.size() > kJoinContentBytes || !plain_content(content)) continue;
      if (candidates.size() <= candidate_count) {
        if (!try_reserve(candidates, candidate_count + 1)) break;
        candidates.emplace_back();
      }
      JoinCandidate& c = candidates[candidate_count];
      auto read = records_after_quote(session, origin, content, mask_work, work, c.marks, c.sizes);
      if (!read) return std::unexpected(read.error());
      if (!*read) continue;
      c.member = i;
      ++candidate_count;
    }
  }
  // A value tree's classes read their suffix walks off those of the same open string's earlier
  // masks where their records are alike, and leave theirs for the later ones.
  ClosingSuffixMemo* const tree_memo = tree_classed ? tree_class_memo(session, table) : nullptr;
  static thread_local std::vector<std::uint64_t> after_marks;
  static thread_local std::vector<std::uint64_t> after_sizes;
  static thread_local std::vector<std::uint8_t> steps;
  // The tokens with an escape classed with the keys' plain contents (`classify_union_escaped`),
  // those of the class at hand, and the suffix node of each of these (none where no suffix of the
  // table runs as its own).
  const std::vector<EscapedMember>& escaped = escaped_members();
  static thread_local std::vector<const EscapedMember*> class_escaped;
  static thread_local std::vector<std::optional<std::uint32_t>> escaped_nodes;
  for (std::size_t first = 0; first < member_count; ++first) {
    if (done_at[first] != 0) continue;
    // The class of `first`: the later members of its signature (a member of its own class alone).
    const ClassMember& leader = member_at[first];
    const bool leader_own = leader.own;
    const std::uint64_t leader_signature = leader.signature;
    std::uint32_t longest = leader.prefix;
    std::size_t longest_size = 0;  // that of `longest` once the leader is in
    for (std::size_t i = first; i < member_count; ++i) {
      const ClassMember& m = member_at[i];
      if (done_at[i] != 0 || m.own != leader_own || m.signature != leader_signature) continue;
      if (leader_own && i != first) continue;
      const std::uint32_t k = m.prefix;
      if (k >= prefix_count) {
        return detail::mask_engine_failure(ErrorCode::ArtifactOutOfBounds,
                                           detail::kTrieNodeOutOfRange);
      }
      done_at[i] = 1;
      in_class_at[k] = 1;
      const std::size_t size = prefix_text[k].size();
      if (i == first) {
        longest_size = size;
      } else if (size > longest_size) {
        longest = k;
        longest_size = size;
      }
    }
    class_escaped.clear();
    escaped_nodes.clear();
    if (!leader.own) {
      for (const EscapedMember& m : escaped) {
        if (m.signature != leader.signature) continue;
        class_escaped.push_back(&m);
        escaped_nodes.push_back(suffix_node(table.suffix_nodes, m.suffix));
      }
    }
    // Shared: stepped from the longest content, the one that holds the most (limits met by a
    // shorter content are met by it first).
    const Checkpoint start = take_checkpoint(state);
    bool failed = false;
    auto taken = step_all(session, table.prefixes[longest], mask_work, work, failed);
    if (taken && *taken) taken = step_all(session, "\"", mask_work, work, failed);
    if (!taken) {
      rollback_to_checkpoint(state, start);
      return std::unexpected(taken.error());
    }
    const bool refused = !*taken && !failed && (leader.own || tree_classed);
    bool shared = *taken && (leader.own ||
                             (tree_classed ? post_quote_class(state, origin).has_value()
                                           : post_quote_class(state, origin) == leader.signature));
    bool served = false;  // the suffix walk read off an earlier one
    const std::vector<std::uint8_t>* served_steps = nullptr;  // that walk's settled steps
    accepted.clear();
    if (shared && !leader.own && candidate_count > 0) {
      leader_marks.clear();
      leader_sizes.clear();
      if (value_tree_marks(state, 0, leader_marks, nullptr, &leader_sizes)) {
        for (std::size_t c = 0; c < candidate_count; ++c) {
          const JoinCandidate& candidate = candidates[c];
          const std::size_t i = candidate.member;
          if (i <= first || done[i] != 0 || candidate.marks != leader_marks ||
              !counts_within(candidate.sizes, leader_sizes)) {
            continue;
          }
          done[i] = 1;
          in_class[members[i].prefix] = 1;
          joined = true;
        }
      }
    }
    // The records and counts after the quote (the bytes consumed left out, with room in the
    // document for every suffix: only the document's limit reads them), where a walk may be read
    // or kept.
    bool recordable = false;
    if (shared && tree_memo != nullptr) {
      after_marks.clear();
      after_sizes.clear();
      const std::uint64_t document = state.limits.document_bytes;
      recordable = state.bytes_consumed <= document &&
                   document - state.bytes_consumed > table.longest_suffix &&
                   value_tree_marks(state, 0, after_marks, nullptr, &after_sizes, false);
    }
    if (recordable) {
      const std::uint32_t* const prefixes = table.suffix_columns.prefixes.data();
      const std::uint8_t* const later = table.suffix_columns.later_keys.data();
      const std::uint8_t* const member = in_class.data();
      // The entries the walk below would admit.
      const auto admitted = [&](std::uint64_t e) {
        return member[prefixes[e]] != 0 && !(keys && later[e] != 0) &&
               !(bracket != nullptr && bracket[e] != 0);
      };
      for (const ClosingSuffixMemo::TreeClassWalk& walked : tree_memo->tree_walks) {
        if (walked.marks != after_marks || !counts_within(after_sizes, walked.sizes)) continue;
        auto read = read_class_walk(table, walked.steps, admitted, accepted, mask_work, work);
        if (!read) {
          rollback_to_checkpoint(state, start);
          return std::unexpected(read.error());
        }
        if (*read) {
          served = true;
          served_steps = &walked.steps;
          break;
        }
      }
    }
    // Whether the class holds an entry whose suffix may close a later key: its first suffix byte
    // is read off the shared walk's steps below.
    bool later_in_class = false;
    if (keys) {
      for (const std::uint32_t i : table.later_keys) {
        if (i < table.by_suffix.size() && table.by_suffix[i].prefix < in_class.size() &&
            in_class[table.by_suffix[i].prefix] != 0) {
          later_in_class = true;
        }
      }
    }
    const bool keep_steps = recordable || !class_escaped.empty() || later_in_class;
    bool stepped = false;  // `steps` holds what this class's own suffix walk did
    if (shared && !served) {
      const std::uint32_t* const prefixes = table.suffix_columns.prefixes.data();
      const std::uint8_t* const later = table.suffix_columns.later_keys.data();
      const std::uint8_t* const member = in_class.data();
      if (keep_steps) steps.assign(table.suffix_nodes.size(), 0);
      const std::uint8_t* live = nullptr;
      const std::uint64_t node_count = table.suffix_nodes.size();
      if (leader.own && leader.prefix < table.prefixes.size() &&
          table.prefix_branches.size() == table.prefixes.size() * node_count) {
        // Its entries where a later key may close are among the flagged ones: a few branches
        // too many are stepped, none too few.
        live = table.prefix_branches.data() + leader.prefix * node_count;
      } else if (class_branches(table, members, done, keys, branches) ||
                 branches_but_excluded(table, in_class, keys, below, branches)) {
        live = branches.data();
        // The branches of the escaped tokens' suffixes are walked too.
        for (const auto& node : escaped_nodes) {
          if (node && branches.size() == table.suffix_nodes.size()) {
            mark_branch(table.suffix_nodes, *node, branches.data());
          }
        }
      }
      auto r = walk_suffix_entries<false>(
          session, table.suffix_nodes, table.suffix_columns, table.longest_suffix, CharWindow{},
          live, &kAfterStringQuote,
          [&](std::uint64_t e) {
            return member[prefixes[e]] != 0 && !(keys && later[e] != 0) &&
                   !(bracket != nullptr && bracket[e] != 0);
          },
          [&](std::uint32_t id) -> StructuredResult<void> {
            accepted.push_back(id);
            return {};
          },
          mask_work, mask_scratch_bytes, work, failed, keep_steps ? steps.data() : nullptr);
      if (!r) {
        rollback_to_checkpoint(state, start);
        return r;
      }
      shared = !failed;
      stepped = keep_steps && !failed;
      if (recordable && !failed) {
        keep_class_walk(*tree_memo, table, after_marks, after_sizes, steps,
                        state.limits.mask_memo_bytes / 4);
      }
    }
    rollback_to_checkpoint(state, start);
    if (refused) {
      // The class's contents are refused alike, each entry before its suffix.
    } else if (shared) {
      for (const std::uint32_t id : accepted) {
        if (auto r = set_token(out, width, id); !r) return r;
      }
      if (keys) {
        for (const std::uint32_t i : table.later_keys) {
          const ClosingSuffix& entry = table.by_suffix[i];
          if (in_class[entry.prefix] == 0 || (bracket != nullptr && bracket[i] != 0)) continue;
          // Refused at its first byte after the quote, whatever the content: not stepped.
          if (!entry.suffix.empty() &&
              !follow.contains(static_cast<std::uint8_t>(entry.suffix.front()))) {
            continue;
          }
          // The content is read again only at the quote closing a later key: the suffix's bytes
          // before it are taken or refused after this content's quote as after the longest
          // one's, and one the shared walk refused (no limit met there) refuses the token.
          if (stepped) {
            if (const auto node = suffix_node(table.suffix_nodes, before_later_key(entry.suffix));
                node && path_steps(table.suffix_nodes, steps, *node) == 2) {
              continue;
            }
          }
          if (auto r = walk_whole_entry(session, table, entry, out, width, mask_work, work); !r) {
            return r;
          }
        }
      }
      if (bracket != nullptr) {
        if (auto r = walk_bracket_entries(session, table, bracket, in_class, follow, out, width,
                                          mask_work, mask_scratch_bytes, work);
            !r) {
          return r;
        }
      }
    } else {
      for (const ClosingSuffix& entry : table.by_suffix) {
        if (in_class[entry.prefix] == 0) continue;
        if (auto r = walk_whole_entry(session, table, entry, out, width, mask_work, work); !r) {
          return r;
        }
      }
    }
    // The class's tokens with an escape: where the shared walk ran, each whose bytes and journal
    // entries before its quote are no more than the longest content's (so that it meets no limit
    // the longest one does not meet first) is taken where that walk took every byte of its
    // suffix and refused where it refused one; every other one is stepped whole.
    const std::string& longest_content = table.prefixes[longest];
    const std::uint64_t longest_entries = longest_content.size() + char_count_of(longest_content);
    for (std::size_t k = 0; k < class_escaped.size(); ++k) {
      const EscapedMember& m = *class_escaped[k];
      if (m.entry >= table.whole.size()) {
        return detail::mask_engine_failure(ErrorCode::ArtifactOutOfBounds,
                                           detail::kTrieNodeOutOfRange);
      }
      const ClosingSuffix& entry = table.whole[m.entry];
      const bool within =
          m.quote <= longest_content.size() && std::uint64_t{m.quote} + m.chars <= longest_entries;
      const std::uint8_t verdict =
          shared && !refused && within && escaped_nodes[k] &&
                  !suffix_may_close_a_later_key(m.suffix)
              ? path_steps(table.suffix_nodes, served ? *served_steps : steps, *escaped_nodes[k])
              : 0;
      if (verdict == 2) continue;
      if (verdict == 1) {
        if (work >= mask_work)
          return detail::mask_limit_failure(LimitKind::MaskWork, mask_work + 1, mask_work);
        ++work;
        if (auto r = set_token(out, width, entry.id); !r) return r;
        continue;
      }
      if (auto r = walk_whole_token(session, {entry.suffix}, entry.id, out, width, mask_work, work);
          !r) {
        return r;
      }
    }
    for (std::size_t i = first; i < member_count; ++i) {
      if (done_at[i] == 1) {
        in_class_at[member_at[i].prefix] = 0;
        done_at[i] = 2;
      }
    }
  }
  return {};
}

// Room for one more element in `list`, growing it by doubling (at least 16, at most `most`
// elements, what the memo's byte cap leaves, unless one more needs more) rather than by one: the
// memo's lists are filled an element at a time, and growing them by one copied them whole at
// every element.
template <class T>
bool reserve_one_more(std::vector<T>& list, std::uint64_t most) noexcept {
  if (list.size() < list.capacity()) return true;
  const std::uint64_t want = std::max<std::uint64_t>(16, 2 * std::uint64_t{list.size()});
  return try_reserve(list, static_cast<std::size_t>(
                               std::max<std::uint64_t>(std::min(want, most), list.size() + 1)));
}

// Units of the suffix walk: `byte_units` a byte stepped, one a token set.
// Whether `memo` was recorded at the open string `now` stands in, for the same table, with a
// window that holds `window`, and the document leaves room for every suffix after the quote (so
// that no step after it meets the document's limit).
bool memo_serves(const ClosingSuffixMemo& memo, const ClosingSuffixMemo& now,
                 const ClosingSuffixTable& table, ContentWindow window,
                 const SessionState& root) noexcept {
  if (!memo.valid || !now.valid || memo.table != &table || memo.fingerprint != table.fingerprint ||
      memo.frames != now.frames ||
      memo.path != now.path || now.root_bytes < memo.root_bytes || now.content < memo.content ||
      now.root_bytes - memo.root_bytes != now.content - memo.content ||
      window.low != memo.window.low || window.high > memo.window.high) {
    return false;
  }
  const std::uint64_t document = root.limits.document_bytes;
  return root.bytes_consumed <= document &&
         document - root.bytes_consumed > table.longest_suffix;
}

enum class SetRemembered : std::uint8_t { Done, Broken, PastWork };

// The remembered entries [`begin`, `end`) of a table whose ids were all checked against the mask
// at its build: each whose content's characters fall in `window` sets its id, a unit each on
// `work` (stopped where the units run out, or at an entry past the table's `entries`). Out of
// line with its operands in locals: the byte stores into the mask may alias anything, and in
// the caller every operand was reloaded after each.
[[gnu::noinline]] SetRemembered set_remembered_entries(
    const std::uint32_t* begin, const std::uint32_t* end, const std::uint32_t* ids,
    const std::uint32_t* content_chars, std::uint64_t entries, ContentWindow window,
    std::uint8_t* to, std::uint64_t mask_work, std::uint64_t& work) noexcept {
  std::uint64_t counted = work;
  SetRemembered result = SetRemembered::Done;
  const std::uint64_t low = window.low;
  const std::uint64_t high = window.high;
  for (const std::uint32_t* at = begin; at != end; ++at) {
    const std::uint32_t e = *at;
    if (e >= entries) {
      result = SetRemembered::Broken;
      break;
    }
    const std::uint32_t chars = content_chars[e];
    if (chars < low || chars > high) continue;
    if (counted >= mask_work) {
      result = SetRemembered::PastWork;
      break;
    }
    ++counted;
    const std::uint32_t id = ids[e];
    to[id >> 3] |= static_cast<std::uint8_t>(1u << (id & 7));
  }
  work = counted;
  return result;
}

StructuredResult<void> walk_suffixes(StructuredSession& session,
                                     const CanonicalVocabulary& vocabulary,
                                     const ClosingSuffixTable& table, ContentWindow window,
                                     std::span<std::uint8_t> out, std::uint64_t mask_work,
                                     std::uint64_t mask_scratch_bytes, std::uint64_t& work,
                                     ClosingSuffixMemo* memo, const ClosingSuffixMemo& now,
                                     bool closing_room, bool* whole_remembered) {
  SessionState& state = *session.root;
  const std::uint64_t width = vocabulary.mask_width();
  const auto spend = [&]() -> StructuredResult<void> {
    const std::uint64_t units = byte_units(state);
    if (work > mask_work || mask_work - work < units)
      return detail::mask_limit_failure(LimitKind::MaskWork, mask_work + 1, mask_work);
    work += units;
    return {};
  };
  // Tokens with an escape before their quote: whole, by the trie of their bytes.
  const Checkpoint start = take_checkpoint(state);
  bool failed = false;
  // Ids the table's check at its build bounds set their bits without a test of their own.
  const auto bits = [&](const ClosingEntryColumns& columns) {
    return columns.id_bound <= width && (columns.id_bound + 7) / 8 <= out.size();
  };
  std::uint8_t* const to = out.data();
  const auto set = [&](std::uint32_t id) { return set_token(out, width, id); };
  const auto set_bit = [&](std::uint32_t id) -> StructuredResult<void> {
    to[id >> 3] |= static_cast<std::uint8_t>(1u << (id & 7));
    return {};
  };
  const auto any = [](std::uint64_t) { return true; };
  const auto walk_whole = [&](const auto& accept) {
    return walk_suffix_entries<true>(session, table.whole_nodes, table.whole_columns,
                                     table.longest_whole, CharWindow{}, nullptr, nullptr, any,
                                     accept, mask_work, mask_scratch_bytes, work, failed);
  };
  // Within the same open string, with room for every closing token now, the whole tokens taken
  // at the memo's mask are taken again where their content's characters fit today's window.
  const std::uint64_t document = state.limits.document_bytes;
  const bool whole_served = closing_room && memo != nullptr && memo->whole_valid &&
                            memo_serves(*memo, now, table, window, state) &&
                            state.bytes_consumed <= document &&
                            document - state.bytes_consumed > table.longest_whole;
  if (whole_served) {
    if (whole_remembered != nullptr) *whole_remembered = true;
    const std::uint64_t count = table.whole_columns.ids.size();
    const std::uint32_t* const ids = table.whole_columns.ids.data();
    const bool checked = bits(table.whole_columns);
    for (const auto& [e, chars] : memo->whole_taken) {
      if (e >= count) return set(0xFFFF'FFFFu);  // a broken memo fails as a broken table would
      if (chars > window.high) continue;
      if (work >= mask_work) {
        return detail::mask_limit_failure(LimitKind::MaskWork, mask_work + 1, mask_work);
      }
      ++work;
      if (checked) {
        to[ids[e] >> 3] |= static_cast<std::uint8_t>(1u << (ids[e] & 7));
      } else if (auto r = set(ids[e]); !r) {
        return r;
      }
    }
  } else {
    auto whole = bits(table.whole_columns) ? walk_whole(set_bit) : walk_whole(set);
    rollback_to_checkpoint(state, start);
    if (!whole) return whole;
  }
  // A window that starts past the empty content: every reader of the window counts the content's
  // characters and nothing else of it, so the state after the quote that ends `window.low`
  // characters of filler is the state after any content the window admits. Plain ASCII, so the
  // filler's bytes are the fewest such a content holds and every limit it meets, they meet.
  for (std::uint64_t k = 0; k < window.low; ++k) {
    if (auto r = spend(); !r) return r;
    const auto filler = probe_byte(session, 'a', mask_work, work);
    if (!filler) return std::unexpected(filler.error());
    if (!*filler || !**filler) return {};
  }
  if (auto r = spend(); !r) return r;
  const auto quote = probe_byte(session, '"', mask_work, work);
  if (!quote) return std::unexpected(quote.error());
  if (!*quote || !**quote) return {};
  const ClosingEntryColumns& columns = table.suffix_columns;
  const std::uint64_t entries = std::min(columns.ids.size(), columns.content_chars.size());
  if (memo != nullptr && memo_serves(*memo, now, table, window, state)) {
    // The same open string as when the memo was taken: its entries within today's window, one
    // unit each as the walk counts a token taken.
    if (bits(columns)) {
      // Ids within the table's checked bound: set without a test each.
      const SetRemembered r = set_remembered_entries(
          memo->taken.data(), memo->taken.data() + memo->taken.size(), columns.ids.data(),
          columns.content_chars.data(), entries, window, to, mask_work, work);
      if (r == SetRemembered::Broken) return set(0xFFFF'FFFFu);
      if (r == SetRemembered::PastWork) {
        return detail::mask_limit_failure(LimitKind::MaskWork, mask_work + 1, mask_work);
      }
      return {};
    }
    for (const std::uint32_t e : memo->taken) {
      if (e >= entries) return set(0xFFFF'FFFFu);  // a broken memo fails as a broken table would
      const std::uint32_t chars = columns.content_chars[e];
      if (chars < window.low || chars > window.high) continue;
      if (work >= mask_work) {
        return detail::mask_limit_failure(LimitKind::MaskWork, mask_work + 1, mask_work);
      }
      ++work;
      if (auto r = set(columns.ids[e]); !r) return r;
    }
    return {};
  }
  const auto walk_after = [&](const auto& accept) {
    return walk_suffix_entries<true>(session, table.suffix_nodes, table.suffix_columns,
                                     table.longest_suffix, CharWindow{window.low, window.high},
                                     nullptr, &kAfterStringQuote, any, accept, mask_work,
                                     mask_scratch_bytes, work, failed);
  };
  // Remembered only where no step met a limit: the entries the walk takes, kept as it takes them
  // (a memo below one entry keeps nothing, here as in the verdict memo).
  const std::uint64_t memo_bytes = session.root->limits.mask_memo_bytes;
  std::vector<std::uint32_t>* const record =
      memo != nullptr && now.valid && memo_bytes >= kMaskMemoEntryBytes ? &memo->taken : nullptr;
  if (memo != nullptr) memo->valid = false;
  if (record != nullptr) record->clear();
  bool overflow = false;
  const auto keep = [&](std::uint64_t e) {
    if (record == nullptr || overflow) return;
    if (4 * (record->size() + 1) > memo_bytes / 2 || !reserve_one_more(*record, memo_bytes / 8)) {
      overflow = true;
      return;
    }
    record->push_back(static_cast<std::uint32_t>(e));
  };
  auto after = bits(columns) ? walk_after([&](std::uint32_t id, std::uint64_t e) {
    keep(e);
    return set_bit(id);
  })
                             : walk_after([&](std::uint32_t id, std::uint64_t e) {
                                 keep(e);
                                 return set(id);
                               });
  if (!after || failed || record == nullptr || overflow) return after;
  const std::vector<std::uint32_t>& taken = *record;
  // The whole tokens taken, with their content's characters, where no limit could refuse one.
  memo->whole_valid = false;
  std::vector<std::pair<std::uint32_t, std::uint32_t>>& whole_taken = memo->whole_taken;
  whole_taken.clear();
  bool whole_kept = closing_room;
  const std::uint64_t whole_count = std::min(table.whole.size(), table.whole_columns.ids.size());
  for (std::uint64_t e = 0; whole_kept && e < whole_count; ++e) {
    const std::uint32_t id = table.whole_columns.ids[e];
    if (id / 8 >= out.size() || ((out[id / 8] >> (id % 8)) & 1) == 0) continue;
    JsonStringDecoder decoder;
    for (const char c : table.whole[e].suffix) {
      const auto b = static_cast<std::uint8_t>(c);
      if ((b == '"' && decoder.is_at_boundary()) ||
          decode_string_byte(decoder, b) == JsonStringDecoder::invalid) {
        break;
      }
    }
    whole_kept = 4 * taken.size() + 8 * (whole_taken.size() + 1) <=
                     session.root->limits.mask_memo_bytes / 2 &&
                 decoder.char_count <= UINT32_MAX &&
                 reserve_one_more(whole_taken, (session.root->limits.mask_memo_bytes / 2 -
                                                std::min<std::uint64_t>(
                                                    4 * taken.capacity(),
                                                    session.root->limits.mask_memo_bytes / 2)) /
                                                   8);
    if (whole_kept) {
      whole_taken.emplace_back(static_cast<std::uint32_t>(e),
                               static_cast<std::uint32_t>(decoder.char_count));
    }
  }
  if (!whole_kept) whole_taken.clear();
  if (!try_reserve(memo->path, now.path.size())) return after;
  memo->whole_valid = whole_kept;
  memo->table = &table;
  memo->fingerprint = table.fingerprint;
  memo->frames = now.frames;
  memo->root_bytes = now.root_bytes;
  memo->content = now.content;
  memo->path.assign(now.path.begin(), now.path.end());
  memo->window = window;
  memo->valid = true;
  return after;
}

// A document whose one frame is a regular value, or a combinator whose live branches are all
// automaton cursors, is read by automata alone: a regular value's automaton may read a whole
// array or object, strings and all, and keeps no count of a string's content, but its state is
// all the session holds of what was read. So such a mark is the automata's states (each live
// cursor's node and state, in the path after the record's live branches), with the root's bytes
// for the content, which then always grew as much as the root's bytes did: the memo serves where
// the states are the same, whichever string of the value is open.
bool lone_automata_mark(ClosingSuffixMemo& mark, const SessionState& root,
                        const CombinatorRecord& record) {
  const std::size_t before = mark.path.size();
  for (std::size_t i = 0; i < record.branches.size(); ++i) {
    if (!bit_is_set(record.alive, i)) continue;
    const CursorEntry* entry = live_cursor_entry(root.slab, record.branches[i]);
    if (entry == nullptr || entry->kind != 0 || !try_reserve(mark.path, mark.path.size() + 1)) {
      mark.path.resize(before);
      return false;
    }
    mark.path.push_back((std::uint64_t{entry->first} << 32) | entry->second);
  }
  mark.content = root.bytes_consumed;
  mark.valid = true;
  return true;
}

// What names the frame a mark passes through below an unevaluated frame or a negation (a
// combinator's part of the path starts with its live bits instead).
constexpr std::uint64_t kMarkUnevaluated = UINT64_MAX - 1;
constexpr std::uint64_t kMarkNegation = UINT64_MAX - 2;

// The mark of the string `state` reads, `depth` levels below the root, appended to `mark.path`;
// false (the path as it was) where no frame on the way reads it so. Under a combinator its live
// branches are tried in order (an automaton cursor among them keeps no count of the string, and
// one branch's frames may read the value's syntax alone), under an unevaluated frame its inner
// and value cursors, under a negation its value cursor and its negated one while that runs
// (each hears every byte of the value): the first whose frames count the string gives the mark,
// which names it, so a later mark of the same string names the same one.
bool mark_open_string(SessionState& root, SessionState& state, int depth, ClosingSuffixMemo& mark) {
  // The root holds one frame: the document is then one value, the one that frame reads.
  const bool lone_value = root.frames.size() == 1;
  constexpr int kMarkDepth = 9;  // as deep as the window is looked for, and one more
  if (depth >= kMarkDepth || state.frames.empty()) return false;
  const auto& top = state.frames.back().value;
  if (const auto* combinator = std::get_if<Frame::Combinator>(&top)) {
    const CombinatorRecord& record = combinator->record;
    const std::size_t before = mark.path.size();
    bool first = true;
    for (std::size_t i = 0; i < record.branches.size(); ++i) {
      if (!bit_is_set(record.alive, i)) continue;
      const CursorRef branch = record.branches[i];
      if (!try_reserve(mark.path, mark.path.size() + record.alive.size() + 2)) return false;
      mark.path.insert(mark.path.end(), record.alive.begin(), record.alive.end());
      mark.path.push_back((std::uint64_t{branch.slot} << 32) | branch.generation);
      mark.path.push_back(state.frames.size());
      if (first && depth == 0 && lone_value && record.pending.empty()) {
        if (lone_automata_mark(mark, root, record)) return true;
      }
      first = false;
      SessionState* nested = nested_state_of(state.slab, branch);
      if (nested != nullptr && mark_open_string(root, *nested, depth + 1, mark)) return true;
      mark.path.resize(before);
    }
    return false;
  }
  // The cursors of a frame that passes each byte to cursors of its own, tried in order, each
  // named by the frame's kind, the cursor and the frames under it.
  const auto through = [&](std::uint64_t kind, std::initializer_list<CursorRef> cursors) {
    const std::size_t before = mark.path.size();
    for (const CursorRef cursor : cursors) {
      if (!try_reserve(mark.path, mark.path.size() + 3)) return false;
      mark.path.push_back(kind);
      mark.path.push_back((std::uint64_t{cursor.slot} << 32) | cursor.generation);
      mark.path.push_back(state.frames.size());
      SessionState* nested = nested_state_of(state.slab, cursor);
      if (nested != nullptr && mark_open_string(root, *nested, depth + 1, mark)) return true;
      mark.path.resize(before);
    }
    return false;
  };
  if (const auto* unevaluated = std::get_if<Frame::Unevaluated>(&top)) {
    return through(kMarkUnevaluated, {unevaluated->inner_cursor, unevaluated->value_cursor});
  }
  if (const auto* negation = std::get_if<Frame::Negation>(&top)) {
    if (negation->negated_dead != 0) return through(kMarkNegation, {negation->value_cursor});
    return through(kMarkNegation, {negation->value_cursor, negation->negated_cursor});
  }
  if (const auto* string = std::get_if<Frame::String>(&top)) {
    if (string->opened == 0) return false;
    mark.content = string->char_count;
    mark.valid = true;
    return true;
  }
  if (const auto* any = std::get_if<Frame::AnyJson>(&top)) {
    if (any->sub_kind != 3) return false;
    mark.content = any->byte_count;
    mark.valid = true;
    return true;
  }
  if (const auto* regular = std::get_if<Frame::Regular>(&top);
      regular != nullptr && depth == 0 && lone_value) {
    if (!try_reserve(mark.path, mark.path.size() + 1)) return false;
    mark.path.push_back((std::uint64_t{regular->node} << 32) | regular->state);
    mark.content = root.bytes_consumed;
    mark.valid = true;
    return true;
  }
  return false;
}

// The mark of the string the root reads now, as `ClosingSuffixMemo` keeps it (`valid` clear when
// the root does not read a string this way).
void open_string_mark(SessionState& root, ClosingSuffixMemo& mark) {
  // A new mark, but for the capacity of its path.
  std::vector<std::uint64_t> path = std::move(mark.path);
  path.clear();
  mark = ClosingSuffixMemo{};
  mark.path = std::move(path);
  mark.frames = root.frames.size();
  mark.root_bytes = root.bytes_consumed;
  (void)mark_open_string(root, root, 0, mark);
}

// The trie of `entries` (sorted by suffix), in preorder: each suffix opens its nodes past the
// bytes it shares with the previous one.
// `entry_nodes`, when given, receives the node each entry ends at.
std::vector<SuffixNode> suffix_trie(const std::vector<ClosingSuffix>& entries,
                                    std::vector<std::uint32_t>* entry_nodes = nullptr) {
  std::vector<SuffixNode> nodes;
  nodes.push_back(SuffixNode{.fewest_chars = UINT32_MAX});
  std::vector<std::uint32_t> open{0};  // the nodes of the previous suffix's path, root first
  const auto close_to = [&](std::size_t depth) {
    while (open.size() > depth + 1) {
      const std::uint32_t closing = open.back();
      open.pop_back();
      nodes[closing].subtree_end = static_cast<std::uint32_t>(nodes.size());
      nodes[open.back()].fewest_chars =
          std::min(nodes[open.back()].fewest_chars, nodes[closing].fewest_chars);
    }
  };
  for (std::uint32_t i = 0; i < entries.size(); ++i) {
    const std::string& b = entries[i].suffix;
    std::size_t shared = 0;
    if (i > 0) {
      const std::string& a = entries[i - 1].suffix;
      while (shared < a.size() && shared < b.size() && a[shared] == b[shared]) ++shared;
    }
    close_to(shared);
    for (std::size_t d = open.size(); d <= b.size(); ++d) {
      const std::uint32_t parent = open.back();
      open.push_back(static_cast<std::uint32_t>(nodes.size()));
      nodes.push_back(SuffixNode{.entries_begin = i,
                                 .entries_end = i,
                                 .depth = static_cast<std::uint32_t>(d),
                                 .fewest_chars = UINT32_MAX,
                                 .parent = parent,
                                 .byte = static_cast<std::uint8_t>(b[d - 1])});
    }
    if (entry_nodes != nullptr) entry_nodes->push_back(open.back());
    SuffixNode& node = nodes[open.back()];
    const std::uint32_t count = entries[i].content_chars;
    if (node.entries_begin == node.entries_end) {
      node.entries_begin = i;
      node.own_fewest_chars = count;
      node.own_most_chars = count;
    }
    node.entries_end = i + 1;
    node.own_fewest_chars = std::min(node.own_fewest_chars, count);
    node.own_most_chars = std::max(node.own_most_chars, count);
    node.fewest_chars = std::min(node.fewest_chars, entries[i].content_chars);
  }
  close_to(0);
  nodes[0].subtree_end = static_cast<std::uint32_t>(nodes.size());
  return nodes;
}

ClosingEntryColumns entry_columns(const std::vector<ClosingSuffix>& entries) {
  ClosingEntryColumns columns;
  for (const ClosingSuffix& entry : entries) {
    columns.ids.push_back(entry.id);
    columns.prefixes.push_back(entry.prefix);
    columns.content_chars.push_back(entry.content_chars);
    columns.later_keys.push_back(entry.later_key ? 1 : 0);
    columns.id_bound = std::max<std::uint64_t>(columns.id_bound, std::uint64_t{entry.id} + 1);
  }
  return columns;
}

}  // namespace

std::shared_ptr<const ClosingSuffixTable> build_closing_suffix_table(
    const ByteTrie& closing_trie) noexcept {
  try {
    auto table = std::make_shared<ClosingSuffixTable>();
    table->fingerprint = closing_trie.fingerprint();
    const auto edges = closing_trie.node_edge_offsets();
    const auto leaves = closing_trie.node_leaf_offsets();
    const auto labels = closing_trie.edge_labels();
    const auto targets = closing_trie.edge_targets();
    const auto ids = closing_trie.leaf_token_ids();
    struct Entry {
      std::uint32_t node = 0;
      std::uint32_t depth = 0;  // the path's length once the node is entered
      std::uint8_t byte = 0;    // the byte that enters it (none for the root)
    };
    std::string path;
    std::vector<std::uint32_t> nodes;  // the node at each depth of `path`, the root first
    std::map<std::string, std::uint32_t, std::less<>> prefix_index;
    table->prefix_of_node.assign(closing_trie.node_count(), kNoClosingPrefix);
    table->escaped_below.assign(closing_trie.node_count(), 0);
    std::vector<Entry> stack{{0, 0, 0}};
    while (!stack.empty()) {
      const Entry entry = stack.back();
      stack.pop_back();
      const std::uint64_t next = std::uint64_t{entry.node} + 1;
      if (entry.node >= closing_trie.node_count() || next >= edges.size() ||
          next >= leaves.size() || leaves[next] > ids.size() || edges[next] > labels.size() ||
          edges[next] > targets.size()) {
        return nullptr;
      }
      if (entry.depth > 0) {
        path.resize(entry.depth - 1);
        path.push_back(static_cast<char>(entry.byte));
      }
      nodes.resize(entry.depth);
      nodes.push_back(entry.node);
      if (leaves[entry.node] < leaves[next]) {
        // Split at the closing quote: the first quote the decoder meets at a boundary.
        JsonStringDecoder decoder;
        std::size_t quote = path.size();
        bool escaped = false;
        for (std::size_t i = 0; i < path.size(); ++i) {
          const auto b = static_cast<std::uint8_t>(path[i]);
          if (b == '"' && decoder.is_at_boundary()) {
            quote = i;
            break;
          }
          escaped = escaped || b == '\\';
          if (decode_string_byte(decoder, b) == JsonStringDecoder::invalid) break;
        }
        if (quote == path.size()) return nullptr;  // not a closing token
        std::uint32_t prefix = kNoClosingPrefix;
        if (!escaped) {
          const auto [at, fresh] = prefix_index.try_emplace(
              path.substr(0, quote), static_cast<std::uint32_t>(table->prefixes.size()));
          if (fresh) table->prefixes.push_back(at->first);
          prefix = at->second;
          table->prefix_of_node[nodes[quote + 1]] = prefix;
        }
        if (escaped) {
          for (const std::uint32_t n : nodes) table->escaped_below[n] = 1;
        }
        for (std::uint32_t i = leaves[entry.node]; i < leaves[next]; ++i) {
          if (escaped) {
            table->whole.push_back({path, ids[i]});
          } else {
            std::string suffix = path.substr(quote + 1);
            const std::size_t comma = suffix.find(',');
            const bool later_key =
                comma != std::string::npos &&
                std::count(suffix.begin() + static_cast<std::ptrdiff_t>(comma), suffix.end(),
                           '"') >= 2;
            table->by_suffix.push_back({std::move(suffix), ids[i],
                                        static_cast<std::uint32_t>(decoder.char_count), prefix,
                                        later_key});
            table->longest_suffix =
                std::max<std::uint64_t>(table->longest_suffix, path.size() - quote - 1);
          }
        }
      }
      for (std::uint32_t e = edges[entry.node]; e < edges[next]; ++e) {
        if (labels[e] > 255) return nullptr;
        stack.push_back({targets[e], entry.depth + 1, static_cast<std::uint8_t>(labels[e])});
      }
    }
    table->sorted_prefixes.resize(table->prefixes.size());
    for (std::uint32_t i = 0; i < table->prefixes.size(); ++i) table->sorted_prefixes[i] = i;
    std::sort(table->sorted_prefixes.begin(), table->sorted_prefixes.end(),
              [&](std::uint32_t a, std::uint32_t b) {
                return table->prefixes[a] < table->prefixes[b];
              });
    std::sort(table->by_suffix.begin(), table->by_suffix.end(),
              [](const ClosingSuffix& x, const ClosingSuffix& y) { return x.suffix < y.suffix; });
    std::sort(table->whole.begin(), table->whole.end(),
              [](const ClosingSuffix& x, const ClosingSuffix& y) { return x.suffix < y.suffix; });
    for (const ClosingSuffix& token : table->whole) {
      table->longest_whole = std::max<std::uint64_t>(table->longest_whole, token.suffix.size());
    }
    table->suffix_nodes = suffix_trie(table->by_suffix, &table->suffix_entry_nodes);
    table->prefix_entry_offsets.assign(table->prefixes.size() + 1, 0);
    for (const ClosingSuffix& entry : table->by_suffix) {
      ++table->prefix_entry_offsets[entry.prefix + 1];
    }
    for (std::size_t k = 0; k < table->prefixes.size(); ++k) {
      table->prefix_entry_offsets[k + 1] += table->prefix_entry_offsets[k];
    }
    const std::uint64_t node_count = table->suffix_nodes.size();
    if (table->prefixes.size() * node_count <= kMaxPrefixBranchBytes) {
      table->prefix_branches.assign(table->prefixes.size() * node_count, 0);
      for (std::uint32_t i = 0; i < table->by_suffix.size(); ++i) {
        mark_branch(table->suffix_nodes, table->suffix_entry_nodes[i],
                    table->prefix_branches.data() + table->by_suffix[i].prefix * node_count);
      }
    }
    table->earlier_key_entries_below.assign(node_count, 0);
    for (std::uint32_t i = 0; i < table->by_suffix.size(); ++i) {
      if (table->by_suffix[i].later_key) continue;
      if (!count_branch(table->suffix_nodes, table->suffix_entry_nodes[i],
                        table->earlier_key_entries_below.data())) {
        return nullptr;
      }
    }
    if (table->prefixes.size() * node_count * 2 <= kMaxPrefixBranchBytes &&
        table->by_suffix.size() < 65535) {
      auto& rows = table->prefix_earlier_key_entries_below;
      rows.assign(table->prefixes.size() * node_count, 0);
      for (std::uint32_t i = 0; i < table->by_suffix.size(); ++i) {
        if (table->by_suffix[i].later_key) continue;
        // Every climb ended in the counts above, so none fails here.
        (void)count_branch(table->suffix_nodes, table->suffix_entry_nodes[i],
                           rows.data() + table->by_suffix[i].prefix * node_count);
      }
    }
    table->prefix_entries.resize(table->by_suffix.size());
    {
      std::vector<std::uint32_t> fill(table->prefix_entry_offsets.begin(),
                                      table->prefix_entry_offsets.end() - 1);
      for (std::uint32_t i = 0; i < table->by_suffix.size(); ++i) {
        table->prefix_entries[fill[table->by_suffix[i].prefix]++] = i;
      }
    }
    table->whole_nodes = suffix_trie(table->whole);
    table->suffix_columns = entry_columns(table->by_suffix);
    table->whole_columns = entry_columns(table->whole);
    for (std::uint32_t i = 0; i < table->by_suffix.size(); ++i) {
      if (table->by_suffix[i].later_key) table->later_keys.push_back(i);
    }
    table->bracket_suffix.assign(table->by_suffix.size(), 0);
    for (std::uint32_t i = 0; i < table->by_suffix.size(); ++i) {
      if (table->by_suffix[i].suffix.find_first_of("]}") == std::string::npos) continue;
      table->bracket_suffix[i] = 1;
      table->bracket_entries.push_back(i);
    }
    return table;
  } catch (...) {
    return nullptr;
  }
}

namespace {

// A few vocabularies at once are the most a process serves; each table is built once, under
// the lock, and then only read.
struct ClosingSuffixStore {
  std::mutex mutex;
  std::array<std::shared_ptr<const ClosingSuffixTable>, 4> tables;
  std::size_t next = 0;

  // Requires `mutex` to be held.
  [[nodiscard]] std::shared_ptr<const ClosingSuffixTable> find(const Digest32& fingerprint) const {
    for (const auto& table : tables) {
      if (table != nullptr && table->fingerprint == fingerprint) return table;
    }
    return nullptr;
  }
};

// Leaked on purpose: nothing races with its destruction at process exit.
ClosingSuffixStore& closing_suffix_store() {
  static ClosingSuffixStore* const store = new ClosingSuffixStore();
  return *store;
}

}  // namespace

std::shared_ptr<const ClosingSuffixTable> shared_closing_suffix_table(
    const ByteTrie& closing_trie) noexcept {
  ClosingSuffixStore& store = closing_suffix_store();
  const std::lock_guard lock(store.mutex);
  if (auto table = store.find(closing_trie.fingerprint())) return table;
  auto table = build_closing_suffix_table(closing_trie);
  if (table != nullptr) {
    store.tables[store.next] = table;
    store.next = (store.next + 1) % store.tables.size();
  }
  return table;
}

void prepare_closing_suffix_table(const ByteTrie& closing_trie) noexcept {
  // A bound on the table: each trie edge and token id in a few entries, strings and suffix-trie
  // nodes, and the per-content rows at their caps.
  constexpr std::uint64_t kBytesPerItem = 256;
  const std::uint64_t items =
      saturating_add(saturating_add(closing_trie.edge_count(),
                                    std::uint64_t{closing_trie.leaf_token_ids().size()}),
                     std::uint64_t{1});
  const std::uint64_t estimate = saturating_add(saturating_mul(items, kBytesPerItem),
                                                std::uint64_t{3} * kMaxPrefixBranchBytes);
  try {
    {
      ClosingSuffixStore& store = closing_suffix_store();
      const std::lock_guard lock(store.mutex);
      if (store.find(closing_trie.fingerprint()) != nullptr) return;
    }
    // The permit is waited for outside the store's lock, which masks take.
    auto permit = acquire_vocab_build_permit(estimate);
    if (!permit) return;
    (void)shared_closing_suffix_table(closing_trie);
  } catch (...) {
  }
}

bool regular_closure_is_self(const ByteDfa& automaton, std::uint32_t state) noexcept {
  if (state == ByteDfa::kDead || state >= automaton.state_count()) return false;
  // The steps from one state at a time, read from its row laid out by class (rows ascend by
  // class, so this is `ByteDfa::step`), rather than scanning the row for every byte.
  std::array<std::uint32_t, 257> by_class{};
  std::uint32_t loaded = ByteDfa::kDead;
  const auto& class_map = automaton.class_map();
  const auto step = [&](std::uint32_t s, std::uint8_t b) -> std::uint32_t {
    if (s == ByteDfa::kDead || s >= automaton.state_count()) return ByteDfa::kDead;
    if (s != loaded) {
      for (const ByteDfaEdge& e : automaton.row(loaded)) {
        if (e.class_id < by_class.size()) by_class[e.class_id] = ByteDfa::kDead;
      }
      loaded = s;
      for (const ByteDfaEdge& e : automaton.row(s)) {
        if (e.class_id < by_class.size()) by_class[e.class_id] = e.target;
      }
    }
    const std::uint16_t c = class_map[b];
    return c < by_class.size() ? by_class[c] : ByteDfa::kDead;
  };
  for (unsigned b = 0x20; b < 0x80; ++b) {
    if (b == '"' || b == '\\') continue;
    if (step(state, static_cast<std::uint8_t>(b)) != state) return false;
  }
  // Multi-byte characters: (automaton state, continuation range, bytes to go) pairs, at most 64.
  struct Pair {
    std::uint32_t state;
    std::uint8_t low;
    std::uint8_t high;
    std::uint8_t to_go;
  };
  std::array<Pair, 64> pairs{};
  std::size_t count = 0;
  std::size_t last = 0;  // the pair met last: neighbouring bytes mostly lead to the same one
  const auto same = [](const Pair& q, const Pair& p) {
    return q.state == p.state && q.low == p.low && q.high == p.high && q.to_go == p.to_go;
  };
  const auto add = [&](Pair p) {
    if (last < count && same(pairs[last], p)) return true;
    for (std::size_t i = 0; i < count; ++i) {
      if (same(pairs[i], p)) {
        last = i;
        return true;
      }
    }
    if (count == pairs.size()) return false;
    last = count;
    pairs[count++] = p;
    return true;
  };
  for (unsigned b = 0xC2; b <= 0xF4; ++b) {
    const std::uint32_t next = step(state, static_cast<std::uint8_t>(b));
    if (next == ByteDfa::kDead) return false;
    std::uint8_t low = 0x80, high = 0xBF, to_go = 1;
    if (b >= 0xE0 && b <= 0xEF) to_go = 2;
    if (b >= 0xF0) to_go = 3;
    if (b == 0xE0) low = 0xA0;
    if (b == 0xED) high = 0x9F;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;
    if (!add({next, low, high, to_go})) return false;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const Pair p = pairs[i];
    for (unsigned b = p.low; b <= p.high; ++b) {
      const std::uint32_t next = step(p.state, static_cast<std::uint8_t>(b));
      if (next == ByteDfa::kDead) return false;
      if (p.to_go == 1) {
        if (next != state) return false;
      } else if (!add({next, 0x80, 0xBF, static_cast<std::uint8_t>(p.to_go - 1)})) {
        return false;
      }
    }
  }
  return true;
}

namespace {

// Nested combinators the content test follows down; deeper ones are left to the other walks.
constexpr int kInsensitiveDepth = 8;

// Whether a regular value's automaton returns to `state` after every character; remembered in
// the session's memo under check kind 2, with no vocabulary: it reads the automaton alone.
bool closure_is_self(StructuredSession& session, const StructuredLimits& limits, NodeId node,
                     const ByteDfa& automaton, std::uint32_t state) {
  const MaskMemoKey key{Digest32{}, node, state, 1, 2};
  std::uint64_t unused = 0;
  return remembered_verdict(session, key, limits, unused, [&] {
           return LiveCheck{regular_closure_is_self(automaton, state), 0};
         }) == 1;
}

// The window of one cursor of a cursor frame: a nested state's, or an automaton's that returns
// to its state after every character.
std::optional<ContentWindow> cursor_window(StructuredSession& session, SessionState& state,
                                           CursorRef cursor, std::uint64_t longest, int depth);

// The window of a string frame without pattern or of a regular value that returns to its state
// after every character, on top of `state`; nothing for any other top.
std::optional<ContentWindow> top_value_window(StructuredSession& session, SessionState& state,
                                              std::uint64_t longest);

// The one window of every live branch of the combinator `record` on top of `state`: after the
// quote of a content inside it each branch stands where it would after any other such content,
// and outside it every branch refuses the content. Nothing when a branch has no window or two
// differ.
std::optional<ContentWindow> live_branches_window(StructuredSession& session, SessionState& state,
                                                  const CombinatorRecord& record,
                                                  std::uint64_t longest, int depth) {
  std::optional<ContentWindow> common;
  for (std::size_t i = 0; i < record.branches.size(); ++i) {
    if (!bit_is_set(record.alive, i)) continue;
    const auto window = cursor_window(session, state, record.branches[i], longest, depth);
    if (!window) return std::nullopt;
    if (common && (common->low != window->low || common->high != window->high)) {
      return std::nullopt;
    }
    common = window;
  }
  return common;
}

// Whether every closing token of at most `longest` bytes finds room in `state` for all its bytes:
// the suffix walk steps the quote and what follows it, but not the content before the quote,
// whose bytes the exact walk counts against the document's limit and journals (as many entries
// a byte as `walk_undo_need` allows for) within `undo_entries`. Where a token could meet either
// limit inside its content, the walk that skips the content could take a token the exact walk
// refuses. A caller that gives no longest content (UINT64_MAX: a uniqueItems item's walk) steps
// the longest content before any is shared, which meets either limit first, and asks nothing here.
bool contents_have_room(const SessionState& state, std::uint64_t longest) noexcept {
  if (longest == UINT64_MAX) return true;
  const std::uint64_t document = state.limits.document_bytes;
  if (state.bytes_consumed > document || document - state.bytes_consumed < longest) return false;
  const auto [ok, need] = walk_undo_need(state, longest);
  return ok && need <= state.limits.undo_entries;
}

// `closing_content_insensitive` for `state`, the session's root or a cursor's state below it.
std::optional<ContentWindow> insensitive_window(StructuredSession& session, SessionState& state,
                                                std::uint64_t longest, int depth) {
  if (state.frames.empty() || !contents_have_room(state, longest)) return std::nullopt;
  // A combinator whose branches alone hear the string: after the quote each branch stands where
  // it would after any content its window admits, and the branches left alive are the same for
  // every such content when all windows are one. Its own record keeps nothing of the content.
  if (const auto* combinator = std::get_if<Frame::Combinator>(&state.frames.back().value)) {
    if (depth >= kInsensitiveDepth || byte_observers_present(state) ||
        !own_cursors_alone_watch_top_value(state)) {
      return std::nullopt;
    }
    return live_branches_window(session, state, combinator->record, longest, depth);
  }
  // An unevaluated frame: its inner and value cursors must both take the content, so the window
  // is the two windows' overlap, past which the token is refused. The candidate of an unevaluated
  // member refuses nothing: its verdict only marks the member when it ends. So a live one must
  // stand after the quote where every content of that overlap leaves it: its own window must
  // hold the overlap whole (a subschema that takes any string, say).
  if (const auto* unevaluated = std::get_if<Frame::Unevaluated>(&state.frames.back().value)) {
    if (depth >= kInsensitiveDepth || byte_observers_present(state) ||
        !own_cursors_alone_watch_top_value(state)) {
      return std::nullopt;
    }
    const CursorRef value = unevaluated->value_cursor;
    const auto inner = cursor_window(session, state, unevaluated->inner_cursor, longest, depth);
    const auto any = inner ? cursor_window(session, state, value, longest, depth) : std::nullopt;
    if (!any) return std::nullopt;
    ContentWindow both{std::max(inner->low, any->low), std::min(inner->high, any->high)};
    if (both.low > both.high) return std::nullopt;
    if (unevaluated->candidate_state == 0) {
      const auto candidate = cursor_window(session, state, unevaluated->candidate, longest, depth);
      if (!candidate || candidate->low > both.low || candidate->high < both.high) {
        return std::nullopt;
      }
    }
    return both;
  }
  // A negation: its syntax cursor reads the value; the negated cursor, while it runs, decides
  // by what it takes. A live one must stand after the quote where every content the syntax
  // cursor's window admits leaves it: its own window must hold that window whole.
  if (const auto* negation = std::get_if<Frame::Negation>(&state.frames.back().value)) {
    if (depth >= kInsensitiveDepth || byte_observers_present(state) ||
        !own_cursors_alone_watch_top_value(state)) {
      return std::nullopt;
    }
    const auto value = cursor_window(session, state, negation->value_cursor, longest, depth);
    if (!value || negation->negated_dead != 0) return value;
    const auto negated = cursor_window(session, state, negation->negated_cursor, longest, depth);
    if (!negated || negated->low > value->low || negated->high < value->high) return std::nullopt;
    return value;
  }
  // A string of any content read by an any-value frame, between characters: nothing but its byte
  // limit reads the content, and that limit leaves room for every closing token's.
  if (const auto* any = std::get_if<Frame::AnyJson>(&state.frames.back().value)) {
    if (any->sub_kind != 3 || any->pending != 0 || !any->decoder.is_at_boundary() ||
        validators_watch_top_value(state) || byte_observers_present(state) ||
        state.limits.string_bytes < any->byte_count ||
        state.limits.string_bytes - any->byte_count < longest) {
      return std::nullopt;
    }
    return ContentWindow{};
  }
  if (validators_watch_top_value(state)) return std::nullopt;
  // An array hears its items' bytes only under uniqueItems or contains (its observers); else it
  // counts the item and nothing more.
  if (state.frames.size() >= 2 &&
      std::holds_alternative<Frame::Array>(state.frames[state.frames.size() - 2].value) &&
      byte_observers_present(state)) {
    return std::nullopt;
  }
  return top_value_window(session, state, longest);
}

std::optional<ContentWindow> top_value_window(StructuredSession& session, SessionState& state,
                                              std::uint64_t longest) {
  const Frame& top = state.frames.back();
  if (const auto* string = std::get_if<Frame::String>(&top.value)) {
    const auto* plan = state.plan->node(string->node).as<NodePlan::String>();
    if (plan == nullptr || plan->pattern || string->opened == 0 ||
        !string->decoder.is_at_boundary()) {
      return std::nullopt;
    }
    ContentWindow window;
    // A content short of the minimum is refused at its quote; the walk reaches the quote past
    // as many plain characters as the minimum still wants (`walk_suffixes`). No closing content
    // is longer than the longest closing token, so a minimum past it leaves the exact walks.
    if (string->char_count < plan->min_length) {
      window.low = plan->min_length - string->char_count;
      if (window.low > longest) return std::nullopt;
    }
    if (plan->max_length) {
      if (string->char_count > *plan->max_length) return std::nullopt;
      window.high = *plan->max_length - string->char_count;
    }
    return window;
  }
  if (const auto* regular = std::get_if<Frame::Regular>(&top.value)) {
    const auto* plan = state.plan->node(regular->node).as<NodePlan::Regular>();
    if (plan != nullptr &&
        closure_is_self(session, session.root->limits, regular->node, plan->automaton,
                        regular->state)) {
      return ContentWindow{};
    }
  }
  return std::nullopt;
}

std::optional<ContentWindow> cursor_window(StructuredSession& session, SessionState& state,
                                           CursorRef cursor, std::uint64_t longest, int depth) {
  const CursorEntry* entry = live_cursor_entry(state.slab, cursor);
  if (entry == nullptr) return std::nullopt;
  if (entry->kind == 1) {
    SessionState* nested = nested_state_of(state.slab, cursor);
    if (nested == nullptr) return std::nullopt;
    return insensitive_window(session, *nested, longest, depth + 1);
  }
  if (entry->kind == 0) {
    const auto* plan = state.plan->node(entry->first).as<NodePlan::Regular>();
    if (plan != nullptr &&
        closure_is_self(session, session.root->limits, entry->first, plan->automaton,
                        entry->second)) {
      return ContentWindow{};
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<ContentWindow> closing_content_insensitive(StructuredSession& session,
                                                         std::uint64_t longest_content) {
  return insensitive_window(session, *session.root, longest_content, 0);
}

StructuredResult<void> closing_walk_by_suffix(StructuredSession& session,
                                              const CanonicalVocabulary& vocabulary,
                                              const ClosingSuffixTable& table, ContentWindow window,
                                              std::span<std::uint8_t> out, std::uint64_t mask_work,
                                              std::uint64_t mask_scratch_bytes, std::uint64_t& work,
                                              bool closing_room, bool* whole_remembered) {
  SessionState& state = *session.root;
  const std::uint64_t retained = retained_bytes(state);
  if (retained > state.limits.session_bytes) {
    return detail::mask_limit_failure(LimitKind::SessionBytes, retained,
                                      state.limits.session_bytes);
  }
  session.walk_stack.clear();
  // The mark is the thread's scratch, so that its path keeps its capacity from mask to mask.
  static thread_local ClosingSuffixMemo mark;
  open_string_mark(state, mark);
  const ClosingSuffixMemo& now = mark;
  if (session.closing_memo == nullptr && now.valid) {
    try {
      session.closing_memo = std::make_shared<ClosingSuffixMemo>();
    } catch (...) {
      session.closing_memo = nullptr;
    }
  }
  const Checkpoint first = take_checkpoint(state);
  auto result =
      walk_suffixes(session, vocabulary, table, window, out, mask_work, mask_scratch_bytes, work,
                    session.closing_memo.get(), now, closing_room, whole_remembered);
  rollback_to_checkpoint(state, first);
  session.walk_stack.clear();
  return result;
}

namespace {

// The state that reads the item: the root, or below a root whose one frame is a combinator with a
// single live branch (a schema without a type is a union over the types, of which only the array
// is left once `[` is read), that branch's nested state, through at most kInsensitiveDepth such
// combinators. Each such combinator's branch alone hears the bytes and answers for it; while the
// branch neither dies nor completes, the combinator's record stays as it was. `marks` (when given)
// gets each one's live, held and pending branches. Null when a level is no such frame.
[[gnu::noinline]] SessionState* lone_branch_state(SessionState& root,
                                                  std::vector<std::uint64_t>* marks) {
  SessionState* state = &root;
  for (int depth = 0; depth <= kInsensitiveDepth; ++depth) {
    if (state->frames.size() != 1) return state;
    const auto* combinator = std::get_if<Frame::Combinator>(&state->frames.back().value);
    if (combinator == nullptr) return state;
    if (depth == kInsensitiveDepth || byte_observers_present(*state) ||
        !own_cursors_alone_watch_top_value(*state)) {
      return nullptr;
    }
    const CombinatorRecord& record = combinator->record;
    std::size_t live = 0;
    for (const std::uint64_t word : record.alive) {
      live += static_cast<std::size_t>(std::popcount(word));
    }
    if (live != 1) return nullptr;
    if (marks != nullptr) {
      marks->push_back(record.alive.size());
      marks->insert(marks->end(), record.alive.begin(), record.alive.end());
      marks->push_back(record.held.size());
      marks->insert(marks->end(), record.held.begin(), record.held.end());
      marks->push_back(record.pending.size());
    }
    SessionState* nested = nullptr;
    for (std::size_t i = 0; i < record.branches.size(); ++i) {
      if (bit_is_set(record.alive, i)) nested = nested_state_of(state->slab, record.branches[i]);
    }
    if (nested == nullptr) return nullptr;
    state = nested;
  }
  return nullptr;
}

// After the quote of a string item read by a combinator's branches (`frames` frames then): the
// combinator still on top, every live branch accepting and past its value's last byte, and the
// builder holding the whole item, so that the next byte past whitespace judges that value and
// nothing else.
bool unique_item_awaits_judgement(const SessionState& reader, std::size_t frames) {
  if (reader.frames.size() != frames || frames < 2) return false;
  const auto* combinator = std::get_if<Frame::Combinator>(&reader.frames.back().value);
  if (combinator == nullptr || !array_element_complete(reader, frames - 1)) return false;
  const CombinatorRecord& record = combinator->record;
  for (std::size_t i = 0; i < record.branches.size(); ++i) {
    if (!bit_is_set(record.alive, i)) continue;
    const CursorRef branch = record.branches[i];
    if (!cursor_is_accepting(reader.slab, branch) ||
        cursor_can_take_value_byte(reader.slab, branch)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<ContentWindow> unique_item_window(StructuredSession& session) {
  SessionState* reader = lone_branch_state(*session.root, nullptr);
  if (reader == nullptr) return std::nullopt;
  // A string item read by a combinator's branches: their one window, the builder aside (it
  // sees the content only at the quote, where the walk judges it).
  if (unique_item_builder_watches_beside_branches(*reader)) {
    const auto& combinator = std::get<Frame::Combinator>(reader->frames.back().value);
    return live_branches_window(session, *reader, combinator.record, UINT64_MAX, 0);
  }
  if (!unique_item_builder_alone_watches(*reader)) return std::nullopt;
  // An item of any type read as a string: any content. A content whose bytes meet the string's
  // byte limit is met first by the longest one, which the walk steps before any is shared.
  if (std::holds_alternative<Frame::AnyJson>(reader->frames.back().value)) return ContentWindow{};
  return top_value_window(session, *reader, UINT64_MAX);
}

StructuredResult<bool> closing_walk_unique_item(StructuredSession& session,
                                                const CanonicalVocabulary& vocabulary,
                                                const ClosingSuffixTable& table,
                                                ContentWindow window, std::span<std::uint8_t> out,
                                                std::uint64_t mask_work,
                                                std::uint64_t mask_scratch_bytes,
                                                std::uint64_t& work) {
  SessionState& state = *session.root;
  const std::uint64_t retained = retained_bytes(state);
  if (retained > state.limits.session_bytes) {
    return detail::mask_limit_failure(LimitKind::SessionBytes, retained,
                                      state.limits.session_bytes);
  }
  static thread_local std::vector<std::uint64_t> marks;
  marks.clear();
  SessionState* const reader = lone_branch_state(state, &marks);
  if (reader == nullptr || (!unique_item_builder_alone_watches(*reader) &&
                            !unique_item_builder_watches_beside_branches(*reader))) {
    return false;
  }
  const std::size_t frames = reader->frames.size();
  const auto& array = std::get<Frame::Array>(reader->frames[frames - 2].value);
  const auto text = unique_item_text(array);
  // The held values are compared with the item's decoded text: without an escape so far, its
  // raw bytes.
  if (!text || text->find('\\') != std::string_view::npos) return false;
  // The contents that complete a held string: their quote refuses the duplicate.
  static thread_local std::vector<std::string_view> held;
  static thread_local std::vector<std::uint8_t> refused;
  held.clear();
  if (!held_string_values(array, held)) return false;
  refused.assign(table.prefixes.size(), 0);
  for (const std::string_view value : held) {
    if (!value.starts_with(*text)) continue;
    const std::uint32_t prefix = find_prefix(table, value.substr(text->size()));
    if (prefix != kNoClosingPrefix) refused[prefix] = 1;
  }
  // The contents inside the window that no held value refuses: one class, stepped from the
  // longest of them (limits a shorter content meets, it meets first).
  const std::uint32_t* const prefixes = table.suffix_columns.prefixes.data();
  const std::uint32_t* const chars = table.suffix_columns.content_chars.data();
  const std::uint8_t* const later = table.suffix_columns.later_keys.data();
  const std::size_t entries = table.by_suffix.size();
  const std::vector<std::uint32_t>& offsets = table.prefix_entry_offsets;
  if (table.suffix_columns.prefixes.size() != entries ||
      table.suffix_columns.content_chars.size() != entries ||
      table.suffix_columns.later_keys.size() != entries ||
      offsets.size() != table.prefixes.size() + 1 || table.prefix_entries.size() != entries ||
      offsets.back() != entries) {
    return false;
  }
  const auto member = [&](std::uint64_t e) {
    return prefixes[e] < refused.size() && refused[prefixes[e]] == 0 && chars[e] >= window.low &&
           chars[e] <= window.high;
  };
  // A content's entries all have its characters: the contents are judged by their first entry
  // (the lowest), and the longest member is the first entry of the longest, as the entries in
  // order would find it.
  std::optional<std::uint32_t> longest;
  std::uint32_t longest_first = 0;
  for (std::uint32_t k = 0; k < table.prefixes.size(); ++k) {
    if (offsets[k] >= offsets[k + 1]) continue;
    const std::uint32_t first = table.prefix_entries[offsets[k]];
    if (first >= entries || prefixes[first] != k || !member(first)) continue;
    const std::size_t size = table.prefixes[k].size();
    if (!longest || size > table.prefixes[*longest].size() ||
        (size == table.prefixes[*longest].size() && first < longest_first)) {
      longest = k;
      longest_first = first;
    }
  }
  // The entries walked whole below, in order: those whose suffix may close a later item, and
  // every entry of a refused content, inside the window.
  static thread_local std::vector<std::uint32_t> whole_entries;
  whole_entries.clear();
  if (!try_reserve(whole_entries, entries)) return false;
  const auto in_window = [&](std::uint64_t e) {
    return prefixes[e] < refused.size() && chars[e] >= window.low && chars[e] <= window.high;
  };
  for (const std::uint32_t e : table.later_keys) {
    if (e < entries && later[e] != 0 && in_window(e)) whole_entries.push_back(e);
  }
  for (std::uint32_t k = 0; k < refused.size(); ++k) {
    if (refused[k] == 0) continue;
    for (std::uint32_t at = offsets[k]; at < offsets[k + 1]; ++at) {
      const std::uint32_t e = table.prefix_entries[at];
      if (e < entries && in_window(e)) whole_entries.push_back(e);
    }
  }
  std::sort(whole_entries.begin(), whole_entries.end());
  whole_entries.erase(std::unique(whole_entries.begin(), whole_entries.end()), whole_entries.end());
  const std::uint64_t width = vocabulary.mask_width();
  session.walk_stack.clear();
  const Checkpoint start = take_checkpoint(state);
  bool failed = false;
  // Tokens with an escape before their quote: whole, by the trie of their bytes.
  const auto any = [](std::uint64_t) { return true; };
  const auto set = [&](std::uint32_t id) { return set_token(out, width, id); };
  auto whole = walk_suffix_entries<false>(session, table.whole_nodes, table.whole_columns,
                                          table.longest_whole, CharWindow{}, nullptr, nullptr, any,
                                          set, mask_work, mask_scratch_bytes, work, failed);
  rollback_to_checkpoint(state, start);
  if (!whole) return std::unexpected(whole.error());
  if (longest) {
    auto taken = step_all(session, table.prefixes[*longest], mask_work, work, failed);
    if (taken && *taken) taken = step_all(session, "\"", mask_work, work, failed);
    if (!taken) {
      rollback_to_checkpoint(state, start);
      return std::unexpected(taken.error());
    }
    // The item must have popped at its quote, judged and held, or (read by a combinator, which
    // completes at the byte after its value) stand whole in the builder, judged at that byte
    // inside the suffix walk; and the combinators above it stand as they stood: else every
    // entry is stepped.
    static thread_local std::vector<std::uint64_t> after;
    after.clear();
    const bool popped =
        *taken && !failed && lone_branch_state(state, &after) == reader && after == marks &&
        (reader->frames.size() + 1 == frames || unique_item_awaits_judgement(*reader, frames));
    if (!popped) {
      rollback_to_checkpoint(state, start);
      session.walk_stack.clear();
      return false;
    }
    static thread_local std::vector<std::uint32_t> accepted;
    accepted.clear();
    auto r = walk_suffix_entries<false>(
        session, table.suffix_nodes, table.suffix_columns, table.longest_suffix, CharWindow{},
        nullptr, &kAfterStringQuote, [&](std::uint64_t e) { return member(e) && later[e] == 0; },
        [&](std::uint32_t id) -> StructuredResult<void> {
          accepted.push_back(id);
          return {};
        },
        mask_work, mask_scratch_bytes, work, failed);
    rollback_to_checkpoint(state, start);
    session.walk_stack.clear();
    if (!r) return std::unexpected(r.error());
    if (failed) return false;
    for (const std::uint32_t id : accepted) {
      if (auto s = set_token(out, width, id); !s) return std::unexpected(s.error());
    }
  }
  // The entries whose suffix may close a later item, and those of a refused content: whole.
  for (const std::uint32_t e : whole_entries) {
    if (auto r = walk_whole_entry(session, table, table.by_suffix[e], out, width, mask_work, work);
        !r) {
      return std::unexpected(r.error());
    }
  }
  return true;
}

StructuredResult<void> string_closing_walk(
    StructuredSession& session, const CanonicalVocabulary& vocabulary, const ByteTrie& closing_trie,
    const ClosingSuffixTable* table, std::uint64_t closing_max_bytes, std::span<std::uint8_t> out,
    std::uint64_t mask_work, std::uint64_t mask_scratch_bytes, std::uint64_t& work,
    bool* keys_classified, bool* classes_shared, bool* contents_joined) {
  SessionState& state = *session.root;
  const std::uint64_t retained = retained_bytes(state);
  if (retained > state.limits.session_bytes) {
    return detail::mask_limit_failure(LimitKind::SessionBytes, retained,
                                      state.limits.session_bytes);
  }
  const std::uint64_t p = closing_max_bytes;
  const std::uint64_t extra = pending_scratch(p);
  std::vector<MaskWalkFrame>& stack = session.walk_stack;
  const auto held = [&]() {
    return saturating_add(saturating_mul(std::uint64_t{stack.capacity()}, kWalkFrameBytes), extra);
  };
  if (held() > mask_scratch_bytes) {
    return detail::mask_limit_failure(LimitKind::MaskScratchBytes, held(), mask_scratch_bytes);
  }
  if (!try_reserve(session.pending_bytes, static_cast<std::size_t>(p)) ||
      !try_reserve(session.pending_decoders, static_cast<std::size_t>(p + 1))) {
    return detail::mask_limit_failure(LimitKind::MaskScratchBytes, held(), mask_scratch_bytes);
  }
  if (auto grown = detail::grow_mask_scratch(state,
                                              [&] {
                                                session.pending_bytes.resize(
                                                    static_cast<std::size_t>(p));
                                                session.pending_decoders.resize(
                                                    static_cast<std::size_t>(p + 1));
                                              });
      !grown) {
    return grown;
  }
  stack.clear();
  if (stack.capacity() == 0) {
    if (auto r = reserve_walk_frames(session, 1, extra, mask_scratch_bytes); !r) {
      return std::unexpected(StructuredError{r.error()});
    }
  }
  if (table != nullptr && table->fingerprint != closing_trie.fingerprint()) table = nullptr;
  static thread_local std::vector<ClassMember> members;
  members.clear();
  value_tree_classes().clear();
  union_key_classes().clear();
  escaped_members().clear();
  const Checkpoint first = take_checkpoint(state);
  bool classified = false;
  // The walks' marks and classes grow by throwing appends: a refused one fails the walk, rolled
  // back below as on every way out.
  const auto guarded = [&](auto&& run) -> StructuredResult<void> {
    try {
      return run();
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    return detail::mask_allocation_failure(state);
  };
  // What the state after a quote can depend on is judged once, from the state at the mask: the
  // class walks start from it again once the trie walk is rolled back.
  ShareOrigin origin;
  auto result = guarded([&] {
    if (table != nullptr) origin = share_origin(state);
    return walk(session, vocabulary, closing_trie, table, p, out, mask_work, mask_scratch_bytes,
                work, origin, members, classified);
  });
  if (keys_classified != nullptr) *keys_classified = classified;
  rollback_to_checkpoint(state, first);
  stack.clear();
  if (classes_shared != nullptr) *classes_shared = result && !members.empty();
  if (result && !members.empty()) {
    bool joined = false;
    result = guarded([&] {
      return walk_classes(session, vocabulary, *table, origin, members, classified, out, mask_work,
                          mask_scratch_bytes, work, joined);
    });
    if (contents_joined != nullptr) *contents_joined = result && joined;
    rollback_to_checkpoint(state, first);
    stack.clear();
  }
  return result;
}

}  // namespace velquarix
