#pragma once
// Finite-key probes: can the key an object is reading still become a key that its finite-key
// scope admits and that the object has not used yet?
//
// In: the key read so far (the prefix), the object's seen keys (an any-object record of a nested
// state, with that state's key arena and hash keys), and the `FiniteKeyScope` of the
// unevaluatedProperties false that watches the object. Out: yes / no per probed code point,
// 0 / 1 / 2 (no, yes, undecided) per code-point range or partial character. Entry points:
// `probe_char_set`, `probe_char_literal`, `any_char_completion_set`, the bounded
// `any_char_completion`, and `cursor_key_allowed`, the key probe of an unevaluated frame's
// syntax cursor.
//
// Names are judged exactly: the trie walk reaches the names below the prefix and each is tested
// against the seen keys. Patterns are judged by counting: an automaton state that still accepts
// more strings than the keys already used under it can still take a new key. With two or more
// automata the strings they accept may overlap, so only an unused state (no used key matches
// a pattern) counts. Seen keys do not restrict the range probe's pattern part, so a range can be
// live there although every completion is used: the close of the key still refuses it, and the
// answer only delays the refusal.
//
// Cost: the trie walk is one binary search per byte; a pattern walk is linear in the prefix times
// the automata; the used-pattern count reads every seen key once. Nothing allocates; nothing
// changes state.

#include <cstdint>
#include <span>

#include "core/structured/plan/node_plan.hpp"
#include "core/structured/session/charge_meter.hpp"
#include "core/structured/session/frame.hpp"
#include "core/vocab/json_string_decoder.hpp"

namespace velquarix {

struct SessionState;
struct CursorSlab;

struct KeyProbeContext {
  // The state owning the record's key arena and hash keys; with a null record no key is seen.
  const SessionState* state = nullptr;
  const AnyObjectRecord* record = nullptr;
  std::span<const std::uint8_t> prefix;
  const FiniteKeyScope* scope = nullptr;
};

[[nodiscard]] bool key_seen(const SessionState& state, const AnyObjectRecord& record,
                            std::span<const std::uint8_t> bytes) noexcept;

// The seen keys that start with prefix + extra and that some pattern automaton accepts whole.
[[nodiscard]] std::uint64_t used_pattern_count(const KeyProbeContext& context,
                                               std::span<const std::uint8_t> extra) noexcept;

// Whether prefix + extra leads, in some pattern automaton, to a state that still accepts a key
// not yet used (`used` = `used_pattern_count` of the same bytes).
[[nodiscard]] bool pattern_verdict(const KeyProbeContext& context,
                                   std::span<const std::uint8_t> extra,
                                   std::uint64_t used) noexcept;

// Can the prefix followed by `cp` still become an admitted key not yet used.
[[nodiscard]] bool probe_char_set(const KeyProbeContext& context, std::uint32_t cp) noexcept;

// Can the prefix continue with some code point of lo..=hi (one UTF-8 length, no surrogate)
// towards an admitted key not yet used: 0, 1 or 2 (undecided). `patterns_undecided`: a pattern
// automaton that takes the range answers 2 instead of 1.
[[nodiscard]] std::uint8_t probe_char_literal(const KeyProbeContext& context, std::uint32_t lo,
                                              std::uint32_t hi,
                                              bool patterns_undecided = false) noexcept;

// Some completion of the partial character `decoder` holds passes `probe_char_set`; candidates
// past the walker's bound count as no.
[[nodiscard]] bool any_char_completion_set(const JsonStringDecoder& decoder,
                                           const KeyProbeContext& context) noexcept;

// The bounded walker over a finite key set: 0, 1, or 2 when a range cannot be decided. Where
// more than 4,096 code points would be probed, range tests over them decide instead.
[[nodiscard]] std::uint8_t any_char_completion(const JsonStringDecoder& decoder,
                                                    const KeyProbeContext& context) noexcept;

// The key probe of a syntax cursor whose nested state reads one object: 0 the key can no longer
// become admitted and unused, 1 it can, 2 the question does not apply (an automaton cursor, a
// free entry, a state that is not a lone any-value object, or no key being read).
// ActiveValidators (observed u64 max) for a handle that is not live.
[[nodiscard]] LimitResult<std::uint8_t> cursor_key_allowed(const CursorSlab& slab,
                                                           CursorRef cursor,
                                                           const FiniteKeyScope& scope);

// The bytes that can follow inside the key a syntax cursor's lone any-value object is reading,
// at a character boundary, under a scope of names alone: each byte that continues the key along
// the names' trie (their UTF-8 bytes), the quote and the backslash. After any other byte
// `cursor_key_allowed` answers 0: an ASCII byte appends a character no name continues with, and
// a lead byte begins only characters none does (every candidate's probe, or range test, walks
// the trie through that byte). False, `bytes` as it was, wherever that probe would not apply or
// the scope has patterns.
[[nodiscard]] bool cursor_key_bytes(const CursorSlab& slab, CursorRef cursor,
                                    const FiniteKeyScope& scope, ByteSet& bytes) noexcept;

}  // namespace velquarix
