#pragma once
// Character-completion walkers: whether some character that completes a partly read one would be
// accepted by a probe.
//
// In: a copy of a string body's decoder that is not at a character boundary (inside a UTF-8
// sequence, after a backslash, inside the hex digits of "\u", or between the halves of a
// surrogate pair), a per-code-point probe and a per-range liveness test. Out: 0 (no completion
// is accepted), 1 (some completion is accepted) or 2 (undecided: the byte is taken untested).
// Entry point: `any_char_completion`, and its two instances for string patterns and string
// enumerations.
//
// The candidates of every partial character form at most two runs of code points, so they are
// computed, not found by feeding decoder copies:
//   UTF-8 sequence   one contiguous run: the value so far shifted by the bytes still due, the first
//                    of them within the decoder's bounds (which already exclude overlong forms,
//                    surrogates and values past U+10FFFF);
//   "\u" + k digits  the values with those leading hex digits; without a pending high surrogate,
//                    its values outside the surrogate block, and the supplementary code points
//                    its high surrogates can begin (one range test); with one, its low
//                    surrogates paired with the pending half;
//   pending half     the 1,024 code points the high surrogate can begin;
//   backslash        any code point: five range tests split at the UTF-8 lengths and around the
//                    surrogate block; a range the test cannot decide counts as live.
// A run of candidates goes to the caller's run test first (a pattern's automaton walks the run's
// byte ranges at once), and is probed code point by code point only where that test leaves it.
// Bounds: at most 4,096 probed code points (1,024 for a pending surrogate), more answer 2 without
// a probe (after the lead bytes 0xF1 to 0xF3 there would be 262,144); the answer stops at the
// first accepted completion. The frames then judge an undecided partial character by range tests
// over its candidates (`completion_by_ranges`: one run inside a UTF-8 sequence, every code point
// after "\u"), so that a byte is taken untested only when a range test cannot decide. The
// walker allocates nothing; the caller's decoder is never changed.

#include <algorithm>
#include <cstdint>
#include <optional>

#include "core/automaton/byte_dfa.hpp"
#include "core/structured/session/string_frame.hpp"
#include "core/vocab/json_string_decoder.hpp"

namespace velquarix {

inline constexpr std::uint32_t kMaxCompletionCandidates = 4'096;

namespace detail {

// Probes the code points lo..=hi in ascending order, skipping the surrogate block: 1 at the first
// the probe accepts, else 0.
template <class Probe>
[[nodiscard]] std::uint8_t probe_run(std::uint32_t lo, std::uint32_t hi, Probe& probe) {
  for (std::uint32_t cp = lo; cp <= hi; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xDFFF;
      continue;
    }
    if (probe(cp)) return 1;
  }
  return 0;
}

// Whether some code point of lo..=hi (surrogates skipped) is accepted: the run test first, and
// the probes, one by one, only where it leaves the answer to them (2).
template <class Probe, class RunLive>
[[nodiscard]] std::uint8_t decide_run(std::uint32_t lo, std::uint32_t hi, Probe& probe,
                                      RunLive& run_live) {
  const std::uint8_t live = run_live(lo, hi);
  if (live != 2) return live;
  return probe_run(lo, hi, probe);
}

// Whether some code point of lo..=hi (surrogates skipped) passes a range test: lo..=hi cut at
// the UTF-8 lengths and around the surrogate block, one range test per piece; 1 when a piece is
// live, 2 when none is but some piece is undecided, else 0. Exact wherever the range test is.
template <class RangeLive>
[[nodiscard]] std::uint8_t run_live_by_ranges(std::uint32_t lo, std::uint32_t hi,
                                              RangeLive& range_live) {
  constexpr std::uint32_t kPieces[5][2] = {
      {0x0, 0x7F}, {0x80, 0x7FF}, {0x800, 0xD7FF}, {0xE000, 0xFFFF}, {0x10000, 0x10FFFF}};
  bool undecided = false;
  for (const auto& piece : kPieces) {
    const std::uint32_t from = std::max(lo, piece[0]);
    const std::uint32_t to = std::min(hi, piece[1]);
    if (from > to) continue;
    const std::uint8_t live = range_live(from, to);
    if (live == 1) return 1;
    undecided = undecided || live == 2;
  }
  return undecided ? 2 : 0;
}

// The code point a high surrogate and a low surrogate stand for.
[[nodiscard]] constexpr std::uint32_t surrogate_pair(std::uint32_t high, std::uint32_t low) {
  return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

}  // namespace detail

// The walker over any probe. `probe(cp) -> bool` says whether the character cp is accepted;
// `range_live(lo, hi) -> 0 | 1 | 2` whether some code point of lo..=hi (never a surrogate, all of
// one UTF-8 length) is, 2 for undecided. `run_live(lo, hi) -> 0 | 1 | 2` answers the same for a
// run of candidates the walker would probe (at most 4,096 code points, possibly of several
// UTF-8 lengths or around the surrogate block, which it skips); where it answers 2 the run is
// probed code point by code point. It must answer exactly what the probes would: it only spares
// them, and the candidate bounds (and their answer 2) stay the walker's.
template <class Probe, class RangeLive, class RunLive>
[[nodiscard]] std::uint8_t any_char_completion(const JsonStringDecoder& d, Probe&& probe,
                                               RangeLive&& range_live, RunLive&& run_live) {
  using detail::surrogate_pair;
  const auto decide = [&](std::uint32_t lo, std::uint32_t hi) {
    return detail::decide_run(lo, hi, probe, run_live);
  };
  if (d.is_at_boundary()) return 0;  // nothing to complete

  if (d.pending_high != 0) {
    const std::uint32_t high = d.high_surrogate;
    if (high < 0xD800 || high > 0xDBFF) return 0;
    std::uint32_t lo = 0xDC00;
    std::uint32_t hi = 0xDFFF;
    if (d.escape_phase == 2) {
      // The low half's hex digits read so far narrow it.
      const std::uint32_t span = 1u << (4 * (4 - d.hex_digits));
      lo = std::max<std::uint32_t>(lo, std::uint32_t{d.hex_value} * span);
      hi = std::min<std::uint32_t>(hi, std::uint32_t{d.hex_value} * span + span - 1);
      if (lo > hi) return 0;
    }
    // The pairs stand for one run of supplementary code points.
    return decide(surrogate_pair(high, lo), surrogate_pair(high, hi));
  }

  // Every code point can still follow, through "\u": five range tests.
  if (d.escape_phase == 1) return detail::run_live_by_ranges(0, 0x10FFFF, range_live);

  if (d.escape_phase == 2) {
    const std::uint32_t span = 1u << (4 * (4 - d.hex_digits));
    const std::uint32_t lo = std::uint32_t{d.hex_value} * span;
    const std::uint32_t hi = lo + span - 1;
    if (hi < 0xD800 || lo > 0xDFFF) {
      if (span > kMaxCompletionCandidates) return 2;
      return decide(lo, hi);
    }
    const std::uint32_t surrogates = std::min(hi, 0xDFFFu) - std::max(lo, 0xD800u) + 1;
    if (span - surrogates > kMaxCompletionCandidates) return 2;
    if (decide(lo, hi) == 1) return 1;
    // High surrogates stand for the supplementary code points they begin.
    const std::uint32_t first_high = std::max(lo, 0xD800u);
    const std::uint32_t last_high = std::min(hi, 0xDBFFu);
    if (first_high > last_high) return 0;
    return range_live(surrogate_pair(first_high, 0xDC00), surrogate_pair(last_high, 0xDFFF));
  }

  if (d.utf8_phase == 2 || d.utf8_remaining == 0 || d.utf8_remaining > 3) return 2;
  // Inside a UTF-8 sequence: one run of code points.
  const auto run = detail::utf8_completion_run(d);
  if (!run) return 0;
  if (run->hi - run->lo + 1 > kMaxCompletionCandidates) return 2;
  return decide(run->lo, run->hi);
}

// The walker with every run left to the probes.
template <class Probe, class RangeLive>
[[nodiscard]] std::uint8_t any_char_completion(const JsonStringDecoder& d, Probe&& probe,
                                               RangeLive&& range_live) {
  return any_char_completion(d, probe, range_live,
                             [](std::uint32_t, std::uint32_t) { return std::uint8_t{2}; });
}

// The candidates of a partial character the walker leaves undecided for their number, judged by
// range tests alone: inside a UTF-8 sequence they are one run of one encoded length; after "\u"
// with no digit read, every code point (the five ranges of a backslash). 2 for any other state.
template <class RangeLive>
[[nodiscard]] std::uint8_t completion_by_ranges(const JsonStringDecoder& d,
                                                RangeLive&& range_live) {
  if (d.pending_high != 0) return 2;
  if (d.escape_phase == 2 && d.hex_digits == 0) {
    JsonStringDecoder after_backslash = d;
    after_backslash.escape_phase = 1;
    return any_char_completion(
        after_backslash, [](std::uint32_t) { return false; }, range_live);
  }
  if (d.escape_phase != 0 || d.utf8_phase == 2 || d.utf8_remaining == 0 ||
      d.utf8_remaining > 3) {
    return 2;
  }
  const auto run = detail::utf8_completion_run(d);
  return run ? range_live(run->lo, run->hi) : 0;
}

// The walker of a String frame's pattern: `probe_char_dfa` from `state`, the automaton's own
// range test.
[[nodiscard]] std::uint8_t any_char_completion_string(const JsonStringDecoder& decoder,
                                                      const ByteDfa& dfa, std::uint32_t state);

// The walker of a StringEnum frame: `probe_char_enum` and `enum_code_point_range_live`.
[[nodiscard]] std::uint8_t any_char_completion_enum(const JsonStringDecoder& decoder,
                                                    const EnumProbeContext& context);

}  // namespace velquarix
