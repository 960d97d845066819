#include "core/structured/trie_walk.hpp"

#include "core/structured/detail/mask_walk_errors.hpp"

#include <algorithm>

#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/structured/byte_step.hpp"
#include "core/structured/undo_log.hpp"

namespace velquarix {
namespace {

using detail::kMaskWidthMismatch;
using detail::kTrieMismatch;
using detail::kTrieNodeOutOfRange;
using detail::mask_engine_failure;
using detail::mask_limit_failure;

// The walk proper; the caller rolls the session back to the first checkpoint on every exit.
StructuredResult<void> walk(StructuredSession& session, const CanonicalVocabulary& vocabulary,
                            const ByteTrie& trie, std::span<std::uint8_t> out,
                            std::uint64_t mask_work, std::uint64_t mask_scratch_bytes,
                            std::uint64_t& work) {
  SessionState& state = *session.root;
  std::vector<MaskWalkFrame>& stack = session.walk_stack;
  const std::uint64_t width = vocabulary.mask_width();
  const std::uint64_t node_count = trie.node_count();
  const std::span<const std::uint32_t> edge_offsets = trie.node_edge_offsets();
  const std::span<const std::uint32_t> leaf_offsets = trie.node_leaf_offsets();
  const std::span<const std::uint16_t> labels = trie.edge_labels();
  const std::span<const std::uint32_t> targets = trie.edge_targets();
  const std::span<const std::uint32_t> leaf_ids = trie.leaf_token_ids();
  const auto spend = [&]() -> StructuredResult<void> {
    if (work >= mask_work) return mask_limit_failure(LimitKind::MaskWork, mask_work + 1, mask_work);
    ++work;
    return {};
  };

  stack.push_back(MaskWalkFrame{0, kWalkFrameRoot, 0, {}});
  while (!stack.empty()) {
    MaskWalkFrame& top = stack.back();
    if (top.edge == kWalkFrameRestore) {
      rollback_to_checkpoint(state, top.checkpoint);
      stack.pop_back();
      continue;
    }
    const std::uint32_t node = top.trie_node;
    const Checkpoint checkpoint = take_checkpoint(state);
    if (top.edge != kWalkFrameRoot) {
      // A refusal, and a limit the byte meets, leave the state as it was: the token cannot be
      // committed, so its subtree is pruned.
      const auto taken =
          step_byte_from(state, checkpoint, static_cast<std::uint8_t>(top.edge), false);
      if (!taken || !*taken) {
        stack.pop_back();
        continue;
      }
    }
    // Every offset array read below is checked once here: a trie from a cache is trusted no
    // further than its node count and its offsets.
    const std::uint64_t next = std::uint64_t{node} + 1;
    if (node >= node_count || next >= edge_offsets.size() || next >= leaf_offsets.size()) {
      return mask_engine_failure(ErrorCode::ArtifactOutOfBounds, kTrieNodeOutOfRange);
    }
    const std::uint32_t leaf_begin = leaf_offsets[node];
    const std::uint32_t leaf_end = leaf_offsets[next];
    if (leaf_begin > leaf_end || leaf_end > leaf_ids.size()) {
      return mask_engine_failure(ErrorCode::ArtifactOutOfBounds, kTrieNodeOutOfRange);
    }
    for (std::uint32_t i = leaf_begin; i < leaf_end; ++i) {
      if (auto r = spend(); !r) return r;
      const std::uint32_t id = leaf_ids[i];
      if (id >= width || id / 8 >= out.size()) {
        return mask_engine_failure(ErrorCode::ArtifactOutOfBounds, kMaskWidthMismatch);
      }
      out[id >> 3] |= static_cast<std::uint8_t>(1u << (id & 7));
    }
    const std::uint32_t edge_begin = edge_offsets[node];
    const std::uint32_t edge_end = edge_offsets[next];
    if (edge_begin > edge_end || edge_end > labels.size() || edge_end > targets.size()) {
      return mask_engine_failure(ErrorCode::ArtifactOutOfBounds, kTrieNodeOutOfRange);
    }
    const std::uint32_t edges = edge_end - edge_begin;
    if (edges == 0) {
      // Nothing below: roll back now rather than through a restore frame.
      rollback_to_checkpoint(state, checkpoint);
      stack.pop_back();
      continue;
    }
    // The popped slot becomes the restore frame, so the stack needs room for the edges alone.
    // Room within the capacity is within the limit: the capacity's bytes were checked when it
    // was reserved, against the same limit.
    if (stack.capacity() - stack.size() < edges) {
      if (auto r = reserve_walk_frames(session, edges, 0, mask_scratch_bytes); !r) {
        return std::unexpected(StructuredError{r.error()});
      }
    }
    MaskWalkFrame& restore = stack.back();  // the reservation may have moved the stack
    restore.edge = kWalkFrameRestore;
    restore.checkpoint = checkpoint;
    for (std::uint32_t e = edge_end; e > edge_begin; --e) {
      if (auto r = spend(); !r) return r;
      const std::uint16_t label = labels[e - 1];
      if (label > 255) return mask_engine_failure(ErrorCode::ArtifactMismatch, kTrieMismatch);
      stack.push_back(MaskWalkFrame{targets[e - 1], label, 0, {}});
    }
  }
  return {};
}

}  // namespace

LimitResult<void> reserve_walk_frames(StructuredSession& session, std::uint64_t additional,
                                      std::uint64_t extra_bytes, std::uint64_t limit) {
  std::vector<MaskWalkFrame>& stack = session.walk_stack;
  const auto scratch = [&](std::uint64_t frames) {
    return saturating_add(saturating_mul(frames, kWalkFrameBytes), extra_bytes);
  };
  const std::uint64_t needed = saturating_add(stack.size(), additional);
  const std::uint64_t asked = scratch(needed);
  if (asked > limit) return limit_error(LimitKind::MaskScratchBytes, asked, limit);
  if (stack.capacity() < needed) {
    // Doubling, capped by what the limit leaves: growing to exactly the frames needed would copy
    // the whole stack once per level of a long token's chain, quadratic in its length.
    const std::uint64_t room = (limit - extra_bytes) / kWalkFrameBytes;
    const std::uint64_t grown = std::max(needed, std::min(2 * stack.capacity(), room));
    if (!try_reserve(stack, grown)) return limit_error(LimitKind::MaskScratchBytes, asked, limit);
  }
  const std::uint64_t held = scratch(stack.capacity());
  if (held > limit) return limit_error(LimitKind::MaskScratchBytes, held, limit);
  return {};
}

StructuredResult<void> exact_trie_walk(StructuredSession& session,
                                       const CanonicalVocabulary& vocabulary, const ByteTrie& trie,
                                       std::span<std::uint8_t> out, std::uint64_t mask_work,
                                       std::uint64_t mask_scratch_bytes, std::uint64_t& work) {
  SessionState& state = *session.root;
  const std::uint64_t retained = retained_bytes(state);
  if (retained > state.limits.session_bytes) {
    return mask_limit_failure(LimitKind::SessionBytes, retained, state.limits.session_bytes);
  }
  const Checkpoint first = take_checkpoint(state);
  std::vector<MaskWalkFrame>& stack = session.walk_stack;
  stack.clear();
  if (mask_scratch_bytes < kWalkFrameBytes) {
    return mask_limit_failure(LimitKind::MaskScratchBytes, kWalkFrameBytes, mask_scratch_bytes);
  }
  if (stack.capacity() == 0 && !try_reserve(stack, 1)) {
    return mask_limit_failure(LimitKind::MaskScratchBytes, kWalkFrameBytes, mask_scratch_bytes);
  }
  const std::uint64_t held = saturating_mul(stack.capacity(), kWalkFrameBytes);
  if (held > mask_scratch_bytes) {
    return mask_limit_failure(LimitKind::MaskScratchBytes, held, mask_scratch_bytes);
  }
  auto result = walk(session, vocabulary, trie, out, mask_work, mask_scratch_bytes, work);
  rollback_to_checkpoint(state, first);
  stack.clear();
  return result;
}

}  // namespace velquarix
