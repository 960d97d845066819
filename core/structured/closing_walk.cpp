#include "core/structured/closing_walk.hpp"

#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/structured/byte_step.hpp"
#include "core/structured/trie_walk.hpp"
#include "core/structured/undo_log.hpp"
#include "core/vocab/json_string_decoder.hpp"

namespace velquarix {
namespace {

std::unexpected<StructuredError> engine_failure(ErrorCode code, std::string_view message) {
  return std::unexpected(StructuredError{EngineError::make(code, Stage::L4Bind, message)});
}

std::unexpected<StructuredError> limit_failure(LimitKind kind, std::uint64_t observed,
                                               std::uint64_t limit) {
  return std::unexpected(StructuredError{StructuredRuntimeError{kind, observed, limit}});
}

constexpr std::string_view kNodeOutOfRange = "trie node id is out of range";
constexpr std::string_view kTrieMismatch =
    "incremental structured matcher requires its bound byte trie";
constexpr std::string_view kWidthMismatch =
    "structured mask output length does not match vocabulary width";

// The depth of a frame past its path's closing quote: its byte goes through the session.
constexpr std::uint32_t kAfterQuote = 0xFFFF'FFFF;

// Scratch the pending buffer holds for paths of up to `p` bytes: the bytes and the decoder state
// after each of them.
std::uint64_t pending_scratch(std::uint64_t p) noexcept {
  return saturating_add(p, saturating_mul(saturating_add(p, std::uint64_t{1}),
                                          std::uint64_t{sizeof(JsonStringDecoder)}));
}

StructuredResult<void> walk(StructuredSession& session, const CanonicalVocabulary& vocabulary,
                            const ByteTrie& trie, std::uint64_t p, std::span<std::uint8_t> out,
                            std::uint64_t mask_work, std::uint64_t mask_scratch_bytes,
                            std::uint64_t& work) {
  SessionState& state = *session.root;
  std::vector<MaskWalkFrame>& stack = session.walk_stack;
  std::vector<std::uint8_t>& pending = session.pending_bytes;
  std::vector<JsonStringDecoder>& decoders = session.pending_decoders;
  const std::uint64_t extra = pending_scratch(p);
  const std::uint64_t width = vocabulary.mask_width();
  const auto edge_offsets = trie.node_edge_offsets();
  const auto leaf_offsets = trie.node_leaf_offsets();
  const auto labels = trie.edge_labels();
  const auto targets = trie.edge_targets();
  const auto leaf_ids = trie.leaf_token_ids();
  const auto spend = [&]() -> StructuredResult<void> {
    if (work >= mask_work) return limit_failure(LimitKind::MaskWork, mask_work + 1, mask_work);
    ++work;
    return {};
  };
  decoders[0] = JsonStringDecoder{};
  stack.push_back(MaskWalkFrame{0, kWalkFrameRoot, 0, {}});
  while (!stack.empty()) {
    MaskWalkFrame& top = stack.back();
    if (top.edge == kWalkFrameRestore) {
      rollback_to_checkpoint(state, top.checkpoint);
      stack.pop_back();
      continue;
    }
    const std::uint32_t node = top.trie_node;
    const std::uint32_t edge = top.edge;
    std::uint32_t depth = top.depth;  // pending bytes before this frame's byte
    const Checkpoint checkpoint = take_checkpoint(state);
    bool in_session = depth == kAfterQuote;
    if (edge != kWalkFrameRoot) {
      const auto byte = static_cast<std::uint8_t>(edge);
      if (in_session) {
        const auto taken = step_byte(state, byte, false);
        if (!taken || !*taken) {
          stack.pop_back();
          continue;
        }
      } else if (byte == '"' && decoders[depth].is_at_boundary()) {
        // The closing quote: the pending content, then the quote, through the session.
        bool taken = true;
        for (std::uint32_t i = 0; i <= depth && taken; ++i) {
          const auto r = step_byte(state, i < depth ? pending[i] : byte, false);
          taken = r && *r;
        }
        if (!taken) {
          rollback_to_checkpoint(state, checkpoint);
          stack.pop_back();
          continue;
        }
        in_session = true;
      } else {
        if (depth >= p) {
          stack.pop_back();  // longer than the class's longest token: not a closing token's path
          continue;
        }
        JsonStringDecoder decoder = decoders[depth];
        if (decode_string_byte(decoder, byte) == JsonStringDecoder::invalid) {
          stack.pop_back();
          continue;
        }
        pending[depth] = byte;
        decoders[depth + 1] = decoder;
        ++depth;
      }
    }
    const std::uint64_t next = std::uint64_t{node} + 1;
    if (node >= trie.node_count() || next >= edge_offsets.size() || next >= leaf_offsets.size()) {
      return engine_failure(ErrorCode::ArtifactOutOfBounds, kNodeOutOfRange);
    }
    const std::uint32_t leaf_begin = leaf_offsets[node];
    const std::uint32_t leaf_end = leaf_offsets[next];
    const std::uint32_t edge_begin = edge_offsets[node];
    const std::uint32_t edge_end = edge_offsets[next];
    if (leaf_begin > leaf_end || leaf_end > leaf_ids.size() || edge_begin > edge_end ||
        edge_end > labels.size() || edge_end > targets.size()) {
      return engine_failure(ErrorCode::ArtifactOutOfBounds, kNodeOutOfRange);
    }
    // A token ends inside the string only in a trie that is not a closing one: never set.
    if (in_session) {
      for (std::uint32_t i = leaf_begin; i < leaf_end; ++i) {
        if (auto r = spend(); !r) return r;
        const std::uint32_t id = leaf_ids[i];
        if (id >= width || id / 8 >= out.size()) {
          return engine_failure(ErrorCode::ArtifactOutOfBounds, kWidthMismatch);
        }
        out[id >> 3] |= static_cast<std::uint8_t>(1u << (id & 7));
      }
    }
    const std::uint32_t edges = edge_end - edge_begin;
    if (edges == 0) {
      if (in_session) rollback_to_checkpoint(state, checkpoint);
      stack.pop_back();
      continue;
    }
    if (stack.capacity() - stack.size() < edges) {
      if (auto r = reserve_walk_frames(session, edges, extra, mask_scratch_bytes); !r) {
        return std::unexpected(StructuredError{r.error()});
      }
    }
    if (in_session) {
      MaskWalkFrame& restore = stack.back();
      restore.edge = kWalkFrameRestore;
      restore.checkpoint = checkpoint;
    } else {
      stack.pop_back();
    }
    const std::uint32_t child_depth = in_session ? kAfterQuote : depth;
    for (std::uint32_t e = edge_end; e > edge_begin; --e) {
      if (auto r = spend(); !r) return r;
      const std::uint16_t label = labels[e - 1];
      if (label > 255) return engine_failure(ErrorCode::ArtifactMismatch, kTrieMismatch);
      stack.push_back(MaskWalkFrame{targets[e - 1], label, child_depth, {}});
    }
  }
  return {};
}

}  // namespace

StructuredResult<void> string_closing_walk(StructuredSession& session,
                                           const CanonicalVocabulary& vocabulary,
                                           const ByteTrie& closing_trie,
                                           std::uint64_t closing_max_bytes,
                                           std::span<std::uint8_t> out, std::uint64_t mask_work,
                                           std::uint64_t mask_scratch_bytes, std::uint64_t& work) {
  SessionState& state = *session.root;
  const std::uint64_t retained = retained_bytes(state);
  if (retained > state.limits.session_bytes) {
    return limit_failure(LimitKind::SessionBytes, retained, state.limits.session_bytes);
  }
  const std::uint64_t p = closing_max_bytes;
  const std::uint64_t extra = pending_scratch(p);
  std::vector<MaskWalkFrame>& stack = session.walk_stack;
  const auto held = [&]() {
    return saturating_add(saturating_mul(std::uint64_t{stack.capacity()}, kWalkFrameBytes), extra);
  };
  if (held() > mask_scratch_bytes) {
    return limit_failure(LimitKind::MaskScratchBytes, held(), mask_scratch_bytes);
  }
  if (!try_reserve(session.pending_bytes, static_cast<std::size_t>(p)) ||
      !try_reserve(session.pending_decoders, static_cast<std::size_t>(p + 1))) {
    return limit_failure(LimitKind::MaskScratchBytes, held(), mask_scratch_bytes);
  }
  session.pending_bytes.resize(static_cast<std::size_t>(p));
  session.pending_decoders.resize(static_cast<std::size_t>(p + 1));
  stack.clear();
  if (stack.capacity() == 0) {
    if (auto r = reserve_walk_frames(session, 1, extra, mask_scratch_bytes); !r) {
      return std::unexpected(StructuredError{r.error()});
    }
  }
  const Checkpoint first = take_checkpoint(state);
  auto result =
      walk(session, vocabulary, closing_trie, p, out, mask_work, mask_scratch_bytes, work);
  rollback_to_checkpoint(state, first);
  stack.clear();
  return result;
}

}  // namespace velquarix
