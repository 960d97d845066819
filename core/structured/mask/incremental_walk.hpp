#pragma once
// The incremental walk of the structured mask and the three checks that run one automaton against
// a catalogue trie.
//
// `incremental_trie_walk` asks the session for its lexical cursors (lexical_context.hpp) and, per
// cursor, whether the token classes of the vocabulary's catalogue can be settled wholesale:
//   liveness cursor  every plain token (and in string mode every escaped token) keeps the
//                    cursor's automaton live: `content_closure_live`, then `trie_all_live` on the
//                    escaped trie; in string mode the escape check then decides whether the
//                    invalid tokens are all refused, so that only the closing tokens need a walk;
//   bitset cursor    the tokens the automaton allows are collected into one shared bitset
//                    (`collect_live_tokens`), the walk's filter; one per walk.
// Verdicts go to the session's memo and the bitset to its one-entry cache, keyed by vocabulary
// fingerprint, node, state and string mode, and to the plan handle's shared store, which the
// session asks when its own memo or cache misses (mask_memo.hpp). The answer is a `MaskShortcut`:
// `None` (walk every token exactly), `Content` (plain and, in string mode, escaped tokens
// wholesale; the rest walked exactly) or `StringBody` (as Content, and only the closing tokens
// walked, through the string's end). Every obstacle declines with `None`; only
// `reserve_walk_capacity`'s limits are errors. Under a character bound the plain tokens are those
// of at most so many characters; in string mode, where the bound is tighter than the longest
// escaped token, the escaped tokens are too, by the characters each starts (`escaped_char_room`).
//
// The checks answer (passes, work units) and never fail: a budget used up, a stack beyond the
// scratch limit, a broken trie or a refused allocation answers "does not pass". Every trie edge
// examined and every leaf id set is one unit. The content check asks the catalogue-row judgment
// (core/index/catalogue_row.hpp) first, which settles the plain class from the automaton's states
// alone, and walks the plain trie only when that judgment leaves the state open.
//
// A token whose bytes would meet a limit of the session is refused by the exact walk; the
// shortcuts are taken only where the walk-support checks prove no token of the relevant length
// can meet one, so both agree.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/automaton/byte_dfa.hpp"
#include "core/index/slice.hpp"
#include "core/index/trie.hpp"
#include "core/primitives/checked_math.hpp"
#include "core/structured/mask/lexical_context.hpp"
#include "core/structured/plan/mask_memo.hpp"
#include "core/structured/session/structured_session.hpp"
#include "core/vocab/canonical.hpp"

namespace velquarix {

struct MaskShortcut {
  enum class Kind : std::uint8_t { Content, StringBody, None };
  Kind kind = Kind::None;
  bool string_mode = false;
  std::shared_ptr<const std::vector<std::uint64_t>> filter;
  // Absent: all of plain_ids. Present: its first bitset AND its optional character slice.
  std::optional<CatalogueSlice> plain_selection;
  bool long_plain = false;
  // When set, a plain token is taken exactly when its characters are at most this many (every
  // cursor keeps every plain token live): the long plain tokens are then chosen by count.
  std::optional<std::uint64_t> plain_char_room;
  // In string mode, when set: an escaped token is taken exactly when the characters it starts
  // (one completed by a later token counted) are at most this many; otherwise every one is.
  std::optional<std::uint64_t> escaped_char_room;
  std::uint64_t work = 0;
};

struct LiveCheck {
  bool passes = false;
  std::uint64_t work = 0;
};

// The least a catalogue-row judgment is charged: beyond it, the checks it counts (its first pass
// over the byte classes, its tables, the entries its levels merge), held to the work left.
inline constexpr std::uint64_t kClosureJudgeUnits = 256;

// content_closure_live for the automaton of a key's admissible names: first whether every string
// of whole plain characters keeps it live (a look at its states, which settles a search pattern's
// automaton whatever the vocabulary), else the catalogue's judgment and the trie.
[[nodiscard]] LiveCheck key_closure_live(const ByteDfa& automaton, std::uint32_t state,
                                         const StructuredTokenCatalogue& catalogue,
                                         std::uint64_t budget,
                                         std::uint64_t scratch_limit) noexcept;

// The first state with the moves and the acceptance of `state`, which it is equivalent to (so
// its verdicts and bitsets are the state's); `state` itself when none comes before it, or when
// the automaton has more than kTwinSearchStates states.
inline constexpr std::uint32_t kTwinSearchStates = 256;
[[nodiscard]] std::uint32_t twin_state(const ByteDfa& automaton, std::uint32_t state) noexcept;

// Every plain token of the catalogue keeps `automaton` live from `state`.
[[nodiscard]] LiveCheck content_closure_live(const ByteDfa& automaton, std::uint32_t state,
                                             const StructuredTokenCatalogue& catalogue,
                                             std::uint64_t budget,
                                             std::uint64_t scratch_limit) noexcept;

// Every token of `trie` keeps `automaton` live from `state` (leaves do not matter).
[[nodiscard]] LiveCheck trie_all_live(const ByteDfa& automaton, std::uint32_t state,
                                      const ByteTrie& trie, std::uint64_t budget,
                                      std::uint64_t scratch_limit) noexcept;

// No token of `trie` reaches an accepting state of `automaton` from `state` (nor is `state`
// accepting) while it keeps the automaton live: a value the automaton reads cannot end inside
// such a token, so the token is taken exactly when it keeps the automaton live.
[[nodiscard]] LiveCheck live_paths_never_accept(const ByteDfa& automaton, std::uint32_t state,
                                                const ByteTrie& trie, std::uint64_t budget,
                                                std::uint64_t scratch_limit) noexcept;

// Sets in `words` every token of `trie` whose bytes keep `automaton` live from `state`; adds the
// units spent to `work`. False when the budget, the words or the trie do not allow it, and, with
// `until_accepting`, where a byte reaches an accepting state.
[[nodiscard]] bool collect_live_tokens(const ByteDfa& automaton, std::uint32_t state,
                                       const ByteTrie& trie, std::span<std::uint64_t> words,
                                       std::uint64_t& work, std::uint64_t budget,
                                       std::uint64_t scratch_limit,
                                       bool until_accepting = false) noexcept;

// Inside a string: every invalid token is refused by `automaton` from `state` before it could
// complete or reach an accepting state, and none holds an unescaped quote on the way.
[[nodiscard]] LiveCheck escape_check(const ByteDfa& automaton, std::uint32_t state,
                                     const ByteTrie& invalid_trie, std::uint64_t budget,
                                     std::uint64_t scratch_limit) noexcept;

// The plan handle's shared store when this session may use it: the handle keeps one for the
// session's own plan and the session's memo is on (a memo below one entry keeps nothing, at
// either level). Null otherwise.
[[nodiscard]] SharedMaskStore* shared_mask_store(const StructuredSession& session,
                                                 const StructuredLimits& limits) noexcept;

// A check's verdict (0 or 1) for `key`: from the session's memo, else from the plan's shared
// store, else by running `check` (a callable answering a LiveCheck, whose work is added to
// `work`). What the shared store answers or the check finds goes into the session's memo as the
// memo's rule says; a check's verdict also into the shared store.
template <class Check>
[[nodiscard]] std::uint8_t remembered_verdict(StructuredSession& session, const MaskMemoKey& key,
                                              const StructuredLimits& limits, std::uint64_t& work,
                                              Check&& check) {
  std::uint8_t verdict = memo_lookup(session.memo, key);
  if (verdict != 2) return verdict;
  SharedMaskStore* shared = shared_mask_store(session, limits);
  const SharedMaskKey shared_key{key, limits.mask_work, limits.mask_scratch_bytes};
  if (shared != nullptr) verdict = shared->find_verdict(shared_key);
  if (verdict == 2) {
    const LiveCheck found = check();
    verdict = found.passes ? 1 : 0;
    work = saturating_add(work, found.work);
    if (shared != nullptr) shared->keep_verdict(shared_key, verdict);
  }
  memo_insert(session.memo, key, verdict, limits.mask_memo_bytes);
  return verdict;
}

// A verdict of a check that reads nothing but `automaton` from `key.state`, the vocabulary's
// catalogue and the limits (the content, escape and key-closure checks): as `remembered_verdict`,
// and where neither the session's memo nor the plan's store holds it, from a process-wide store
// keyed by the automaton's content instead of its plan node, so that plans built alike (every
// schema whose values are of any type, say) share it. What a check finds goes there too. `tag`
// tells apart checks that answer under the same key kind (1 the key-closure check, 0 others).
template <class Check>
[[nodiscard]] std::uint8_t remembered_automaton_verdict(StructuredSession& session,
                                                        const MaskMemoKey& key,
                                                        const StructuredLimits& limits,
                                                        std::uint64_t& work,
                                                        const ByteDfa& automaton,
                                                        std::uint32_t tag, Check&& check);

// The plain (and in string mode the escaped) tokens whose bytes keep `automaton` live from
// `key.state`: from the session's one-entry cache, else the plan's shared store, else the
// process-wide store of automata built alike (finding the automaton's digest adds its units),
// else collected (its units added to `work`) and kept in all three as their rules allow. Null when
// the bitset is beyond the memo's or the scratch's bytes, or the collection fails.
[[nodiscard]] std::shared_ptr<const std::vector<std::uint64_t>> live_token_bitset(
    StructuredSession& session, const VocabularyHandle& vocabulary,
    const StructuredTokenCatalogue& catalogue, const StructuredLimits& limits,
    const MaskMemoKey& key, const ByteDfa& automaton, bool string_mode, std::uint64_t& work);

[[nodiscard]] StructuredResult<MaskShortcut> incremental_trie_walk(
    StructuredSession& session, const VocabularyHandle& vocabulary, const StructuredLimits& limits,
    bool string_mode);

namespace detail {

// The process-wide store of `remembered_automaton_verdict`, and its keys: the vocabulary's print
// and the automaton's digest joined, `key`'s state (its class's smallest, state_classes.hpp),
// mode and check, and `tag` for its node. The digest is kept per plan and automaton on each
// thread (a unit a state and an edge the first time, and the classes' units once per content).
// Nothing when the automaton is beyond kAutomatonDigestStates states, or when the memo is off.
inline constexpr std::uint64_t kAutomatonDigestStates = 4096;
inline constexpr std::uint64_t kAutomatonVerdictBytes = 1u << 20;
[[nodiscard]] SharedMaskStore& automaton_verdict_store() noexcept;
// The live-token bitsets of `live_token_bitset` under the same keys, in a store of their own so
// that they never crowd the verdicts out (some eighty o200k bitsets).
inline constexpr std::uint64_t kAutomatonBitsetBytes = 2u << 20;
[[nodiscard]] SharedMaskStore& automaton_bitset_store() noexcept;
[[nodiscard]] std::optional<SharedMaskKey> automaton_verdict_key(const StructuredSession& session,
                                                                 const MaskMemoKey& key,
                                                                 const StructuredLimits& limits,
                                                                 const ByteDfa& automaton,
                                                                 std::uint32_t tag,
                                                                 std::uint64_t& work);

// The per-cursor part of incremental_trie_walk (step 5 on): settles `cursors` against the
// catalogue and starts from `shortcut`'s plain selection.
[[nodiscard]] MaskShortcut settle_lexical_cursors(StructuredSession& session,
                                                  const VocabularyHandle& vocabulary,
                                                  const StructuredTokenCatalogue& catalogue,
                                                  const StructuredLimits& limits,
                                                  std::span<const LexicalCursor> cursors,
                                                  bool string_mode, MaskShortcut shortcut);

}  // namespace detail

template <class Check>
std::uint8_t remembered_automaton_verdict(StructuredSession& session, const MaskMemoKey& key,
                                          const StructuredLimits& limits, std::uint64_t& work,
                                          const ByteDfa& automaton, std::uint32_t tag,
                                          Check&& check) {
  return remembered_verdict(session, key, limits, work, [&]() -> LiveCheck {
    std::uint64_t spent = 0;
    const auto wide = detail::automaton_verdict_key(session, key, limits, automaton, tag, spent);
    if (wide) {
      const std::uint8_t kept = detail::automaton_verdict_store().find_verdict(*wide);
      if (kept != 2) return {kept == 1, spent};
    }
    LiveCheck found = check();
    if (wide) detail::automaton_verdict_store().keep_verdict(*wide, found.passes ? 1 : 0);
    found.work = saturating_add(found.work, spent);
    return found;
  });
}

}  // namespace velquarix
