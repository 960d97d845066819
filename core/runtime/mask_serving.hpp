#pragma once
// Mask serving: for a caller-held automaton state of an IndexArtifact, the token mask row, the
// ascending allowed ids, batches of rows written into a caller's buffer of u32 words or of
// little-endian bytes, and the advance of a byte-DFA session by one token.
//
// A row has words_per_row = ceil(mask width / 32) words; token t is bit t mod 32 of word t / 32;
// the EOS id is never a bit. A state at or above the automaton's state count is the dead state
// everywhere here: an all-zero row, no ids, a rejected token.
//
// Rows of a packed artifact are copied from its table; the batch fills copy them straight into
// the caller's buffer (one memcpy a row on little-endian hosts) and allocate nothing. Rows of every
// other mode are computed on first request and kept in the artifact's row cache while its byte
// budget lasts: a kept row costs 4 x words_per_row + 64 bytes, reserved by a compare-and-swap loop
// on `cached_bytes` against `byte_limit`, so concurrent fills never reserve more than the limit in
// all; once the budget is spent, slots filled afterwards stay "uncached" and their rows are
// computed on every request. A lazy walk holds a serving-gate permit of 8 x max_walk_stack + 6,144
// bytes while it runs; the serving gate never waits, and a refused permit is handed to the caller
// without being kept (the slot stays empty; see RowSlot). A lazy row whose state takes the plain
// string tokens wholesale (every one, or those of at most c characters) is those tokens from the
// artifact's catalogue plus a walk of the other tokens (core/index/catalogue_row.hpp); the state's
// verdict is kept in its row slot, so a state is judged once. Rows and errors are the full walk's.
//
// Threads: any number may serve one artifact. A filled slot is read without a lock; concurrent
// first requests for one state wait for the one initialiser.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/diagnostics/engine_error.hpp"
#include "core/mask/bitmask.hpp"
#include "core/runtime/index_artifact.hpp"

namespace velquarix {

// The transient memory a lazy walk charges beyond its stack.
inline constexpr std::uint64_t kLazyWalkFixedBytes = 6'144;
// The largest transient a lazy walk may charge (64 MiB).
inline constexpr std::uint64_t kLazyWalkTransientCap = 67'108'864;
// A kept row costs 4 x words_per_row plus this.
inline constexpr std::uint64_t kRowCostOverhead = 64;
// The largest batch buffer, in u32 words.
inline constexpr std::uint64_t kMaskBufferWordCap = 67'108'864;

using SharedRow = std::shared_ptr<const TokenMask>;

// The row of `state` computed afresh by the artifact's mode (nothing is cached).
[[nodiscard]] Result<TokenMask> compute_mask_row(const IndexArtifact& artifact,
                                                 std::uint32_t state);

// Row `state` of the packed table, bits at and beyond the mask width cleared; all zero when the
// artifact has no table or the row does not lie wholly inside it. Fails only when the row's
// words cannot be allocated (new_token_mask's error).
[[nodiscard]] Result<TokenMask> copy_packed_row(const IndexArtifact& artifact, std::uint32_t state);

// The row through the row cache (packed artifacts: a fresh copy of the table row). When filling
// the state's slot runs out of memory (the row's computation, its shared handle or the slot's
// record), the slot stays empty, its reservation is given back, and the request fails with "token
// mask allocation failed", observed "row cache" (InternalLimitExceeded, L4Bind).
[[nodiscard]] Result<SharedRow> fetch_mask_row(const IndexArtifact& artifact, std::uint32_t state);

// What one run of a slot's initialiser decided.
struct RowBuildOutcome {
  RowSlot::Fill fill = RowSlot::Fill::Empty;  // Cached, Failed, Uncached, or Empty (refused)
  SharedRow row;                              // Cached
  std::optional<EngineError> error;           // Failed, or the refusal when Empty
};

// The one-time initialiser of `state`'s slot: reserves the row's cost against the budget (or
// decides Uncached), computes the row, and gives the reservation back when the computation fails
// or an allocation throws (the exception then goes on to the caller).
// A refused serving permit comes back as Empty with the refusal. Run by fetch_mask_row.
[[nodiscard]] RowBuildOutcome reserve_and_build_row(const IndexArtifact& artifact,
                                                    std::uint32_t state);

// The allowed ids of `state`, ascending.
[[nodiscard]] Result<std::vector<std::uint32_t>> allowed_token_ids(const IndexArtifact& artifact,
                                                                   std::uint32_t state);

// The number of u32 words a batch of `n` states needs: n rows, or, with explicit row indices,
// largest index + 1 rows.
[[nodiscard]] Result<std::uint64_t> mask_words_length(
    const IndexArtifact& artifact, std::uint64_t n,
    std::optional<std::span<const std::uint64_t>> rows);

// Writes the row of each state into `out`: position i into row i, or with `rows` into row rows[i]
// OR-merged over a buffer zeroed first (rows no state targets stay zero). Stops at the first
// failing state; rows written before stay written.
[[nodiscard]] Result<void> fill_mask_words(const IndexArtifact& artifact,
                                           std::span<const std::uint32_t> states,
                                           std::span<std::uint32_t> out,
                                           std::optional<std::span<const std::uint64_t>> rows);

// As fill_mask_words into a byte buffer of 4 x the words, each word little-endian.
[[nodiscard]] Result<void> fill_mask_bytes(const IndexArtifact& artifact,
                                           std::span<const std::uint32_t> states,
                                           std::span<std::uint8_t> out,
                                           std::optional<std::span<const std::uint64_t>> rows);

// Writes word k little-endian to bytes 4k .. 4k + 3 of `dest`, replacing them (overwrite) or
// OR-ing into them. Writes only the words `dest` has room for.
void write_words_le(std::span<std::uint8_t> dest, std::span<const std::uint32_t> words,
                    bool overwrite) noexcept;

// The byte-DFA part of a session: the artifact and the current state.
struct RegularSession {
  std::shared_ptr<const IndexArtifact> artifact;
  std::uint32_t state = 0;
};

// The rejection of a byte-DFA session step.
struct TokenError {
  enum class Kind : std::uint8_t { IllegalToken = 0 };
  Kind kind = Kind::IllegalToken;
  std::uint32_t token_id = 0;

  [[nodiscard]] static TokenError illegal_token(std::uint32_t id) noexcept {
    return TokenError{Kind::IllegalToken, id};
  }
  friend bool operator==(const TokenError&, const TokenError&) = default;
};

// "[IllegalToken] token " and the id in decimal.
[[nodiscard]] std::string fmt_token_error(const TokenError& error);

// Walks the token's bytes from the session's state and stores the state reached. An unknown id,
// a walk that reaches the dead state, and a state beyond the automaton are IllegalToken, with the
// session's state unchanged.
[[nodiscard]] std::expected<void, TokenError> advance_index_session(RegularSession& session,
                                                                    std::uint32_t token_id);

}  // namespace velquarix
