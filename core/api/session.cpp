// The four session operations and the display of their errors; the essay is in the header.

#include "core/api/session.hpp"

#include <cstring>
#include <new>
#include <utility>

#include "core/mask/bitmask.hpp"
#include "core/structured/mask/structured_mask.hpp"

namespace velquarix {

namespace {

// Wraps any one alternative of SessionError's variant in an unexpected, so each failure site can
// pass an EngineError, a TokenError or one of the small structs directly.
std::unexpected<SessionError> session_fail(auto value) {
  return std::unexpected(SessionError{std::move(value)});
}

void zero(std::span<std::uint8_t> out) noexcept {
  // The empty check keeps an empty span's data pointer away from memset.
  if (!out.empty()) std::memset(out.data(), 0, out.size());
}

// Bit e % 8 of byte e / 8: the same bit as bit e % 32 of little-endian word e / 32.
void set_eos_bit(std::span<std::uint8_t> out, std::uint32_t eos) noexcept {
  // An EOS id whose byte lies past the buffer sets nothing; for example, id 10 in a 4-byte buffer
  // sets bit 2 of byte 1.
  const std::size_t byte = eos / 8;
  if (byte < out.size()) out[byte] = static_cast<std::uint8_t>(out[byte] | (1u << (eos % 8)));
}

bool regular_accepts(const RegularSession& s) noexcept {
  const ByteDfa& dfa = *s.artifact->dfa;
  // A state at or past state_count counts as not accepting instead of being read out of range.
  return s.state < dfa.state_count() && dfa.is_accepting(s.state);
}

bool structured_accepts(const StructuredSessionBox& box) noexcept {
  return box.session.root != nullptr && box.session.root->accepting != 0;
}

bool accepts(const Session& session) noexcept {
  if (const auto* regular = std::get_if<RegularSession>(&session.backend)) {
    return regular_accepts(*regular);
  }
  // With the regular alternative ruled out, index 1 is the boxed structured session.
  return structured_accepts(*std::get<1>(session.backend));
}

// The box keeps the plan, vocabulary and trie handles of the bound schema, so reset_session can
// later rebuild the session from the plan without the BoundSchema.
SessionResult<std::unique_ptr<StructuredSessionBox>> open_structured(const BoundStructured& bound) {
  auto created = new_structured_session(bound.plan);
  if (!created) return session_fail(std::move(created.error()));
  try {
    return std::make_unique<StructuredSessionBox>(
        StructuredSessionBox{std::move(*created), bound.plan, bound.vocabulary, bound.trie});
  } catch (const std::bad_alloc&) {
    // A failed box allocation comes back as an EngineError at the bind stage instead of leaving as
    // an exception.
    return session_fail(
                        EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L4Bind,
                                          "session allocation"));
  }
}

}  // namespace

// Rejected arrives as a TokenError, and IllegalToken is shown through TokenError::illegal_token,
// so both have the same text; the final else is reached only by MaskBufferBytes, the one
// alternative left.
std::string fmt_session_error(const SessionError& error) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, EngineError>) {
          return fmt_engine_error(v);
        } else if constexpr (std::is_same_v<V, TokenError>) {
          return fmt_token_error(v);
        } else if constexpr (std::is_same_v<V, StructuredError>) {
          return fmt_structured_error(v);
        } else if constexpr (std::is_same_v<V, SessionError::IllegalToken>) {
          return fmt_token_error(TokenError::illegal_token(v.token_id));
        } else if constexpr (std::is_same_v<V, SessionError::UnknownToken>) {
          return "unknown token id " + std::to_string(v.token_id);
        } else if constexpr (std::is_same_v<V, SessionError::SessionStopped>) {
          return "[SessionStopped] session already committed EOS";
        } else {
          return "mask byte buffer must contain exactly " + std::to_string(v.expected) +
                 " bytes, got " + std::to_string(v.got);
        }
      },
      error.value);
}

SessionResult<Session> open_session(const BoundSchema& bound) {
  Session session;
  // Width and EOS id are copied before the backend is chosen, because the mask and advance steps
  // of either backend read them.
  session.mask_width = bound.mask_width;
  session.eos_token_id = bound.eos_token_id;
  if (const auto* regular = std::get_if<BoundRegular>(&bound.backend)) {
    session.backend = RegularSession{regular->artifact, regular->artifact->dfa->start()};
    return session;
  }
  auto box = open_structured(std::get<BoundStructured>(bound.backend));
  // When the structured session cannot be made, its error is returned and no Session exists.
  if (!box) return std::unexpected(std::move(box.error()));
  session.backend = std::move(*box);
  return session;
}

SessionResult<void> write_session_mask(Session& session, std::span<std::uint8_t> out) {
  // mask_width < 2^64, so 4 x its words cannot overflow.
  const std::uint64_t expected = 4 * mask_words_for_width(session.mask_width);
  // The size check comes first, so a wrong buffer is refused before any byte of it is written.
  if (out.size() != expected) {
    return session_fail(
                        SessionError::MaskBufferBytes{expected, out.size()});
  }
  if (session.stopped) {
    // A stopped session's mask is the EOS bit alone, whatever state the backend still holds.
    zero(out);
    set_eos_bit(out, session.eos_token_id);
    return {};
  }
  if (auto* regular = std::get_if<RegularSession>(&session.backend)) {
    // One state, no row indices: the fill writes every byte of `out`, so no zero fill comes first.
    const std::uint32_t states[] = {regular->state};
    if (auto filled = fill_mask_bytes(*regular->artifact, states, out, std::nullopt); !filled) {
      // The fill may have written part of the buffer before failing, so it is zeroed to keep the
      // all-zero rule.
      zero(out);
      return session_fail(std::move(filled.error()));
    }
    // The EOS bit is set after the row copy; setting it earlier would let the copy overwrite it.
    if (regular_accepts(*regular)) set_eos_bit(out, session.eos_token_id);
    return {};
  }
  StructuredSessionBox& box = *std::get<1>(session.backend);
  // A schema bound without a trie passes a null trie to the structured walk.
  const ByteTrie* trie = box.trie ? box.trie->trie.get() : nullptr;
  if (auto masked = compute_structured_mask(box.session, box.vocabulary, trie, out); !masked) {
    zero(out);
    return session_fail(std::move(masked.error()));
  }
  if (structured_accepts(box)) set_eos_bit(out, session.eos_token_id);
  return {};
}

SessionResult<void> advance_session(Session& session, std::uint32_t token_id) {
  if (session.stopped) {
    return session_fail(SessionError::SessionStopped{});
  }
  // EOS is handled before either backend sees the id; in a non-accepting state it fails as
  // IllegalToken and the session keeps running.
  if (token_id == session.eos_token_id) {
    if (!accepts(session)) {
      return session_fail(SessionError::IllegalToken{token_id});
    }
    session.stopped = true;
    return {};
  }
  if (auto* regular = std::get_if<RegularSession>(&session.backend)) {
    if (auto moved = advance_index_session(*regular, token_id); !moved) {
      return session_fail(moved.error());
    }
    return {};
  }
  StructuredSessionBox& box = *std::get<1>(session.backend);
  // The token's bytes are looked up before any commit, so an id with no bytes fails as
  // UnknownToken and the structured session is left unchanged.
  const auto bytes = lookup_token_bytes(*box.vocabulary.canonical, token_id);
  if (!bytes) {
    return session_fail(SessionError::UnknownToken{token_id});
  }
  // Two failure layers: an error here is a structured limit, while a false value means the bytes
  // were refused and is reported as IllegalToken.
  auto committed = commit_token_bytes(box.session, *bytes);
  if (!committed) return session_fail(std::move(committed.error()));
  if (!*committed) {
    return session_fail(SessionError::IllegalToken{token_id});
  }
  return {};
}

SessionResult<void> reset_session(Session& session) {
  if (auto* regular = std::get_if<RegularSession>(&session.backend)) {
    regular->state = regular->artifact->dfa->start();
  } else {
    StructuredSessionBox& box = *std::get<1>(session.backend);
    // The new structured session is built before the old one is replaced; on failure the function
    // returns before the stopped flag is cleared, so the old session and its flag both stay.
    auto created = new_structured_session(box.plan);
    if (!created) return session_fail(std::move(created.error()));
    box.session = std::move(*created);
  }
  session.stopped = false;
  return {};
}

}  // namespace velquarix
