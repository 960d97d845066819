#pragma once
// Walk support of the structured mask: the session-side checks that decide whether the mask may
// settle whole token classes at once instead of stepping every token through the session.
//
// Two shortcuts use them. The lexical fast path (`classify_lexical_context`,
// `exact_walk_budget_check`) serves a top frame that is one simple lexical context: a string body
// between characters, an open object's key (with its propertyNames automaton, if any), or a
// regular value's automaton. The incremental walk
// (`incremental_walk_blocked`, `reserve_walk_capacity`) lists the session's lexical cursors (one
// automaton state each) so that the walk settles token classes per cursor. Both are sound only
// when no token of the relevant length L can reach a part of the session the shortcut does not
// model and when the walk cannot meet a limit half-way; a check that cannot clear a situation
// answers blocked (not safe), and the caller falls back to the exact walk, which is always right.
//
// What is checked for a token of up to L bytes: the document's remaining bytes, the key's room
// (`key_bytes`), the undo log's growth (`walk_undo_need` entries, within `undo_entries` and,
// simulated, within `session_bytes`), the key scratch's growth, in the root and in every nested
// state a token's bytes reach.
//
// Side validators. Every validator of the state sees every byte a shortcut settles, so each is
// examined: a combinator's live branches, a negation's value cursor, an obligation's list, an
// unevaluated frame's inner and value cursors and the triggered dependent obligations of objects
// must take every settled token (their automata become liveness records, their nested states are
// examined like the root); a negated cursor, an unevaluated candidate, an untriggered obligation
// and a contains cursor the array's bounds do not need only observe (their nested states must
// stay within their limits, nothing more: a closed key set or a finite key scope in them narrows
// no key); a contains cursor the bounds need, and the automaton of a key's propertyNames schema
// run by a nested state, become the walk's one bitset cursor.
// Character bounds join by the frame's rule: the tightest under an obligation or allOf, the
// widest of the live branches under anyOf and oneOf (a token is taken when one branch takes it).
// The key of a closed map whose pattern automaton admits endlessly many keys from every state is
// a lexical context with that automaton. What cannot be modelled (the canonical builder of a
// uniqueItems item, oneOf branches running one node, a finite key scope while the value reads a
// key) declines.
//
// Errors: only `exact_walk_budget_check` and `reserve_walk_capacity` fail (UndoEntries,
// SessionBytes, ActiveValidators and the reservations' own errors); every other check answers.

#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "core/automaton/byte_dfa.hpp"
#include "core/structured/session/charge_meter.hpp"
#include "core/structured/session/key_scratch.hpp"
#include "core/structured/session/session_state.hpp"
#include "core/structured/session/structured_session.hpp"

namespace velquarix {

// The answer of classify_lexical_context.
struct LexicalContext {
  std::uint64_t bound = 2;  // 0 no character bound, 1 bounded by remaining_chars, 2 no fast path
  std::uint64_t remaining_chars = 0;
  std::uint32_t automaton_present = 0;
  std::uint32_t automaton_state = 0;
  const ByteDfa* automaton = nullptr;
  std::uint64_t remaining_bytes = 0;
  std::uint32_t node = 0;
};

// Lexical cursor kinds.
inline constexpr std::uint32_t kLivenessCursor = 0;
inline constexpr std::uint32_t kBitsetCursor = 1;

// Open states the incremental checks can hold at once.
inline constexpr std::size_t kWalkOpenStates = 64;
// Cursors of one state the walk reserves for; a state stepping more declines.
inline constexpr std::size_t kWalkOwnedCursors = 64;

// The record threaded through the incremental walk's checks.
struct WalkCheck {
  bool byte_budget_active = false;
  std::uint64_t bytes_used = 0;
  std::uint64_t byte_limit = 0;
  bool char_bound_present = false;
  std::uint64_t char_bound = 0;
  const SessionState* open[kWalkOpenStates] = {};
  std::size_t open_count = 0;
  std::uint64_t state_budget = 0;
  std::uint64_t longest_token = 0;
  bool string_mode = false;
  bool bound_allowed = true;
  // Set while a cursor that only observes is examined (and everything under it): its refusal of
  // a byte refuses nothing, so only its limits matter.
  bool observing = false;
  // State budget that failed witness searches may take back (see lexical_context.cpp): a failed
  // search is given back what it spent while this lasts, so all the searches together examine at
  // most this many states and cursors more than the state budget.
  std::uint64_t retry_budget = 0;
  // When given, judges the lexical records of a candidate witness as the walk will (true: their
  // automata keep every settled token live), so that a witness whose records would fail is passed
  // over for the next; without it the first candidate is taken.
  const std::function<bool(std::span<const LexicalCursor>)>* judge = nullptr;
};

// The check of a walk from the session's root over tokens of at most `longest` bytes: the root's
// byte budget and what it has used, and a state budget (as many again as a retry budget) of twice
// the tree's active validators plus one.
[[nodiscard]] WalkCheck root_walk_check(const SessionState& root, std::uint64_t longest) noexcept;

// Whether some validator of the state (a cursor it steps with every byte) watches the bytes of
// its top value; the closing of a string whose content it watches depends on that content.
[[nodiscard]] bool validators_watch_top_value(const SessionState& state) noexcept;

// Whether the one thing besides the top frame that hears the top value's bytes is the canonical
// builder of the uniqueItems array right below it, reading a string item (its string frame open
// between characters, an item of any type read as a string, or a regular item): no other
// observer, validator or cursor.
[[nodiscard]] bool unique_item_builder_alone_watches(const SessionState& state) noexcept;

// The same for a string item read by the live branches of a combinator on top (an item without
// a type is a union over the types, of which only the string branch is left once the quote is
// read): the builder of the array right below takes the item as a string, and the combinator's
// live branches are the only cursors stepped besides it. What the branches make of the content
// is for the caller to judge (each branch's window).
[[nodiscard]] bool unique_item_builder_watches_beside_branches(const SessionState& state) noexcept;

// Whether the one thing besides the frames reading it that hears a string inside an item of a
// uniqueItems array (a key or a string value nested in an array or object item, read between
// characters) is that array's canonical builder: the state's one observed array, no contains
// cursor, no other validator or cursor. The builder only files the string's bytes; it judges the
// item at the bracket that closes it.
[[nodiscard]] bool unique_item_builder_alone_hears_inner_string(const SessionState& state) noexcept;

// The same for a key read on top (of an object or an object of any content) that is the item or
// lies inside it: the builder files the key's bytes and reads them only at the bracket that
// closes the object (which sorts its members) or the item.
[[nodiscard]] bool unique_item_builder_alone_hears_key(const SessionState& state) noexcept;

// Whether the cursors of the state's top cursor frame (a combinator's live branches, an
// unevaluated frame's inner, value and live candidate cursors, a negation's value cursor and its
// negated one while that runs) are the only cursors its bytes
// reach (nothing below watches them, no frame the walks cannot model).
[[nodiscard]] bool own_cursors_alone_watch_top_value(const SessionState& state) noexcept;

// Whether the cursors its bytes reach are only the live dependent cursors of the object on top
// (dependentSchemas, which hear every byte of the object, its keys among them), and no frame the
// walks cannot model: no other object below with dependent cursors, no array observing items.
[[nodiscard]] bool own_obligations_alone_watch_top_value(const SessionState& state) noexcept;

// Whether the one cursor the bytes of the key being read on top reach is the object's own
// propertyNames cursor: no dependent cursors, no observers, no frame the walks cannot model.
[[nodiscard]] bool names_cursor_alone_watches_key(const SessionState& state) noexcept;

// The combinator's exclusive-branch flag: set for anyOf and oneOf, where a token may leave some
// branches dead as long as one lives, so that no single branch's character bound bounds it.
[[nodiscard]] bool combinator_branches_exclusive(const CombinatorRecord& record) noexcept;

[[nodiscard]] LexicalContext classify_lexical_context(SessionState& state);

// Whether some pattern of a finite key scope, from where `key` leads it, stays in states that
// accept endlessly many strings through every continuation by whole characters: the scope's key
// probe then refuses no byte of such a continuation.
[[nodiscard]] bool scope_takes_every_continuation(const FiniteKeyScope& scope,
                                                  std::span<const std::uint8_t> key) noexcept;

// The automaton of the admissible keys of an object plan whose key context
// classify_lexical_context gives with an automaton at the object's own node: the closed map's key
// automaton, or an open object's automaton of the keys its false patterns leave. Null otherwise.
[[nodiscard]] const ByteDfa* key_names_automaton(const ObjectPlan& plan) noexcept;

// true: not safe (nothing reserved); false: safe, with undo entries (and key scratch) reserved for
// `byte_budget` bytes.
[[nodiscard]] LimitResult<bool> exact_walk_budget_check(SessionState& state,
                                                        std::uint64_t byte_budget);

// (ok, undo length the log can reach while `longest` bytes are walked).
[[nodiscard]] std::pair<bool, std::uint64_t> walk_undo_need(const SessionState& state,
                                                            std::uint64_t longest) noexcept;

// Whether the top frame's key has room for `longest` more bytes and the key scratch can take
// `request` (growth simulated against the record's byte budget when it is active).
[[nodiscard]] bool check_key_room(std::uint64_t longest, const SessionState& state,
                                  WalkCheck& check, const KeyScratchRequest& request) noexcept;

// true: blocked. Appends the state's lexical cursor records to `cursors`.
[[nodiscard]] bool incremental_walk_blocked(SessionState& state,
                                            std::vector<LexicalCursor>& cursors, WalkCheck& check);

// true: blocked. Examines `handles` of `state`'s slab in order.
[[nodiscard]] bool collect_cursor_contexts(SessionState& state, std::span<const CursorRef> handles,
                                           std::vector<LexicalCursor>& cursors, WalkCheck& check);

// Reserves what a walk of `check.longest_token` bytes needs, so that the walk never grows the
// undo log or the key scratch. On failure the key scratch copies are dropped.
[[nodiscard]] LimitResult<void> reserve_walk_capacity(SessionState& state, WalkCheck& check);

}  // namespace velquarix
