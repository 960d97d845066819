#pragma once
// StructuredSession: one sequence's structured matcher state. It owns the root `SessionState`,
// keeps the plan alive through its handle, and carries the scratch the mask computation reuses
// from step to step (walk stack, pending bytes, memo, one cached token bitset, lexical cursors).
// A session is owned by one handle and never shared; a reset builds a new one.
//
// Creation (`new_structured_session`): a validator budget, a scope-lease table (active_validators
// + 1 nodes when the plan uses dynamic scopes, else one; one binding slot per dynamic-anchor name
// entry), the root scope leased, the root state built, then 32 bytes for the budget record and
// 32 per scope node + 32 per binding slot + 56 for the table charged to the root state's meter.
// All or nothing: a failure releases every reference taken.
//
// Commit (`commit_token_bytes`): the token protocol of byte_step.hpp on the root state; a refused
// or failed token leaves the state as it was.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/diagnostics/engine_error.hpp"
#include "core/primitives/blake3_digest.hpp"
#include "core/structured/plan/mask_memo.hpp"
#include "core/structured/plan/structured_plan.hpp"
#include "core/structured/session/session_footprint.hpp"
#include "core/structured/session/session_state.hpp"

namespace velquarix {

// The error of the structured session API: an engine error or a session limit.
struct StructuredError {
  std::variant<EngineError, StructuredRuntimeError> value;

  [[nodiscard]] bool is_limit() const noexcept {
    return std::holds_alternative<StructuredRuntimeError>(value);
  }
  friend bool operator==(const StructuredError&, const StructuredError&) = default;
};

template <class T>
using StructuredResult = std::expected<T, StructuredError>;

// "structured resource limit " kind ": " observed "/" limit, or the engine error's display form.
[[nodiscard]] std::string fmt_structured_error(const StructuredError& error);

// One frame of the mask computation's explicit walk stack; counted as 40 bytes of scratch.
struct MaskWalkFrame {
  std::uint32_t trie_node = 0;
  std::uint32_t edge = 0;
  std::uint32_t depth = 0;
  Checkpoint checkpoint;
};

// A lexical cursor: kind, node id and automaton state.
struct LexicalCursor {
  std::uint32_t kind = 0;
  std::uint32_t node = 0;
  std::uint32_t state = 0;
};

struct ClosingSuffixTable;
struct ClosingSuffixMemo;
struct PatternClosingMemo;

// The document bytes a session keeps as its head (`StructuredSession::head`).
inline constexpr std::uint8_t kDocumentHeadBytes = 2;

struct StructuredSession {
  std::vector<MaskWalkFrame> walk_stack;
  std::vector<std::uint8_t> pending_bytes;
  // The string-closing walk's decoder after each pending byte (index: pending length).
  std::vector<JsonStringDecoder> pending_decoders;
  // The closing tokens split at their quote, built at the first string-body mask that can use it.
  std::shared_ptr<const ClosingSuffixTable> closing_suffixes;
  // What the walk after the quote of the open string took, for the next masks in that string.
  std::shared_ptr<ClosingSuffixMemo> closing_memo;
  // What the closing tokens of the open pattern string took at its last state seen.
  std::shared_ptr<PatternClosingMemo> pattern_closing_memo;
  MaskMemo memo;
  TokenBitsetCache bitset_cache;
  std::vector<LexicalCursor> cursor_list;
  // What the tree held when the current mask started: the mask gives back what it grew.
  SessionFootprint footprint;
  // The document's first bytes as its commits took them, `head_length` of them, while it has
  // read at most kDocumentHeadBytes (one more than that once it has read past them): where the
  // document is its head alone, the state is the plan's first frames stepped through those bytes,
  // and a mask there is remembered for the plan (structured_mask.cpp).
  std::uint8_t head[kDocumentHeadBytes] = {};
  std::uint8_t head_length = 0;
  std::unique_ptr<SessionState> root;
  std::shared_ptr<const StructuredPlanHandle> plan;
  // Every byte the commits took, digested, and their count: with the plan's content, the limits
  // and the resources held, the state a mask inside a number is kept under (structured_mask.cpp).
  // Last: the masks read the fields above far more often.
  Blake3Hasher document;
  std::uint64_t document_length = 0;
  // Where the document's bytes leave the JSON text: 0 outside a string, 1 inside one, 2 just
  // after a backslash inside one. A value-start mask is kept only outside a string.
  std::uint8_t document_quote = 0;
};

// Fixed charges of session creation.
inline constexpr std::uint64_t kValidatorBudgetBytes = 32;
inline constexpr std::uint64_t kScopeNodeBytes = 8 + 24;
inline constexpr std::uint64_t kBindingSlotBytes = 32;
inline constexpr std::uint64_t kScopeTableBytes = 56;

[[nodiscard]] StructuredResult<StructuredSession> new_structured_session(
    std::shared_ptr<const StructuredPlanHandle> handle);

// True when every byte was taken and committed; false when the token was refused (the state is
// exactly as before, also after an error). An empty token is refused.
[[nodiscard]] StructuredResult<bool> commit_token_bytes(StructuredSession& session,
                                                        std::span<const std::uint8_t> bytes);

}  // namespace velquarix
