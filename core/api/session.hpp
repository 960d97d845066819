#pragma once
// Session: one decoding sequence on a BoundSchema (core/api/compiler.hpp). Each step writes the
// current token mask into the caller's bytes, takes one token, or starts over.
//
// Masks are 4 x ceil(mask_width / 32) bytes, little-endian u32 words: token t is bit t % 8 of byte
// t / 8. Unlike the index API, the mask carries the EOS bit, exactly when the current state
// accepts; once EOS has been taken the session is stopped and its mask is the EOS bit alone.
//
// States: running (from open_session and after reset_session) and stopped (after EOS in an
// accepting state). While stopped every advance_session fails with SessionStopped.
//
// Failures change nothing: a rejected token leaves the state as it was (the byte-DFA state is kept;
// the structured session rolls its own work back), a failed mask leaves the caller's buffer all
// zero, and a failed structured reset keeps the old session and its stopped flag. An unknown token
// id is Rejected on a byte-DFA session (the automaton walk refuses it) and UnknownToken on a
// structured one (its bytes are looked up first).
//
// Cost: a byte-DFA step allocates nothing beyond a lazy row's first computation (kept in the
// artifact's row cache); a packed mask is one row copy into the caller's buffer (no zero fill
// first, the copy overwrites every byte) and the EOS bit. A Session belongs to one thread at a
// time; it holds no lock of its own.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "core/api/compiler.hpp"
#include "core/diagnostics/engine_error.hpp"
#include "core/runtime/index_artifact.hpp"
#include "core/runtime/mask_serving.hpp"
#include "core/structured/plan/structured_plan.hpp"
#include "core/structured/session/structured_session.hpp"
#include "core/vocab/canonical.hpp"

namespace velquarix {

// The failure of a session step: one alternative per kind, in the order of `Kind`.
struct SessionError {
  enum class Kind : std::uint8_t {
    Engine = 0,
    Rejected = 1,
    Structured = 2,
    IllegalToken = 3,
    UnknownToken = 4,
    SessionStopped = 5,
    MaskBufferBytes = 6,
  };
  struct IllegalToken {
    std::uint32_t token_id = 0;
    friend bool operator==(const IllegalToken&, const IllegalToken&) = default;
  };
  struct UnknownToken {
    std::uint32_t token_id = 0;
    friend bool operator==(const UnknownToken&, const UnknownToken&) = default;
  };
  struct SessionStopped {
    friend bool operator==(const SessionStopped&, const SessionStopped&) = default;
  };
  struct MaskBufferBytes {
    std::uint64_t expected = 0;
    std::uint64_t got = 0;
    friend bool operator==(const MaskBufferBytes&, const MaskBufferBytes&) = default;
  };

  std::variant<EngineError, TokenError, StructuredError, IllegalToken, UnknownToken,
               SessionStopped, MaskBufferBytes>
      value;

  [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(value.index()); }
  friend bool operator==(const SessionError&, const SessionError&) = default;
};

template <class T>
using SessionResult = std::expected<T, SessionError>;

// The display text: the engine error's own, "[IllegalToken] token " + id for Rejected and
// IllegalToken, the structured error's own, "unknown token id " + id, "[SessionStopped] session
// already committed EOS", "mask byte buffer must contain exactly " + expected + " bytes, got " +
// got; numbers in decimal.
[[nodiscard]] std::string fmt_session_error(const SessionError& error);

// The structured part of a session, boxed: the session state and what it walks the vocabulary
// with.
struct StructuredSessionBox {
  StructuredSession session;
  std::shared_ptr<const StructuredPlanHandle> plan;
  VocabularyHandle vocabulary;
  std::optional<BoundTrie> trie;
};

struct Session {
  std::variant<RegularSession, std::unique_ptr<StructuredSessionBox>> backend;
  std::uint64_t mask_width = 0;
  std::uint32_t eos_token_id = 0;
  bool stopped = false;  // EOS has been taken
};

// A running session at the start: the automaton's start state, or a new structured session
// (its failure is Structured).
[[nodiscard]] SessionResult<Session> open_session(const BoundSchema& bound);

// The current mask into `out`, which must hold exactly 4 x ceil(mask_width / 32) bytes
// (MaskBufferBytes otherwise, `out` untouched). Errors of the row or the structured walk come back
// as Engine or Structured with `out` all zero.
[[nodiscard]] SessionResult<void> write_session_mask(Session& session, std::span<std::uint8_t> out);

// Takes one token: EOS stops an accepting session (IllegalToken otherwise); any other id is walked
// (Rejected when refused) or committed (UnknownToken, IllegalToken when refused, Structured on a
// limit). SessionStopped once stopped.
[[nodiscard]] SessionResult<void> advance_session(Session& session, std::uint32_t token_id);

// Back to the start, running. A structured reset builds a new session from the kept plan; when
// that fails (Structured) the old session and its stopped flag stay.
[[nodiscard]] SessionResult<void> reset_session(Session& session);

}  // namespace velquarix
