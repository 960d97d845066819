#include "core/structured/mask/space_road.hpp"

#include <algorithm>
#include <bitset>
#include <memory>
#include <utility>
#include <vector>

#include "core/primitives/checked_math.hpp"
#include "core/structured/mask/detail/mask_walk_errors.hpp"
#include "core/structured/mask/detail/thread_trie_split.hpp"
#include "core/structured/mask/lexical_context.hpp"
#include "core/structured/mask/number_road.hpp"
#include "core/structured/mask/trie_walk.hpp"
#include "core/structured/session/byte_step.hpp"
#include "core/structured/session/session_footprint.hpp"
#include "core/structured/session/undo_log.hpp"

namespace velquarix {

namespace {

constexpr bool is_json_space(std::uint8_t b) noexcept {
  return b == ' ' || b == '\t' || b == '\n' || b == '\r';
}

// The subtrees of whitespace alone: every node below the root whose path is whitespace and whose
// descendants' paths are too, taken at the highest such node (its parent's path leads elsewhere
// as well, or is the root's).
struct SpaceSplit {
  struct Subtree {
    std::uint32_t node = 0;
    std::vector<std::uint8_t> path;
    std::vector<std::uint32_t> ids;  // every token of the subtree, its own node's included
    std::uint64_t longest = 0;       // the longest token's bytes
    std::uint64_t nodes = 0;         // the subtree's nodes, its own included
  };
  std::vector<Subtree> subtrees;  // by node ascending
  std::size_t depth = 0;
  bool ready = false;

  void clear() noexcept {
    subtrees.clear();
    depth = 0;
    ready = false;
  }
};

// The deepest subtree and the most subtrees kept: deeper or further ones are left to the walk,
// so that an odd vocabulary (a chain of thousands of spaces with something else at its end, or a
// comb of them) costs the split and each mask no more than a bounded look.
constexpr std::size_t kSpaceSubtreeDepth = 64;
constexpr std::size_t kSpaceSubtrees = 1024;

// Reads the nodes of whitespace paths of `trie` in one pass: false when the trie is not
// consistent (the exact walk then reports how).
bool build_space_split(SpaceSplit& split, const ByteTrie& trie, std::uint64_t width) {
  struct Seen {
    std::uint32_t node;
    std::uint32_t parent;  // index in `seen`; UINT32_MAX below the root
    std::size_t depth;
    std::size_t first_id;  // its ids in `ids`
    std::size_t id_count;
    bool pure;  // itself and every node below it: edges of whitespace only
    std::uint8_t byte;
  };
  std::vector<Seen> seen;
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> last_at_depth;  // the latest node seen at each depth
  const auto edges = trie.node_edge_offsets();
  const auto labels = trie.edge_labels();
  // Depth first in bytewise order, below whitespace paths only: a node's descendants follow it.
  const auto visit = [&](std::uint32_t node, std::span<const std::uint8_t> path,
                         std::span<const std::uint32_t> leaf) {
    if (path.empty() || !is_json_space(path.back())) return;
    const std::size_t depth = path.size();
    const std::uint32_t parent = depth > 1 ? last_at_depth[depth - 2] : UINT32_MAX;
    Seen entry{node, parent, depth, ids.size(), leaf.size(), true, path.back()};
    for (std::uint32_t e = edges[node]; e < edges[std::size_t{node} + 1]; ++e) {
      entry.pure =
          entry.pure && labels[e] <= 255 && is_json_space(static_cast<std::uint8_t>(labels[e]));
    }
    ids.insert(ids.end(), leaf.begin(), leaf.end());
    if (last_at_depth.size() < depth) last_at_depth.resize(depth);
    last_at_depth[depth - 1] = static_cast<std::uint32_t>(seen.size());
    seen.push_back(entry);
  };
  const auto descend = [](std::span<const std::uint8_t> path) {
    return path.empty() || is_json_space(path.back());
  };
  if (trie.node_count() == 0) return true;
  if (!detail::visit_subtree(trie, 0, {}, width, visit, descend)) return false;
  // A node is pure when it and every node below it have whitespace edges only: impurity climbs
  // from the leaves to the root (children follow their parent, so the last come first).
  for (std::size_t k = seen.size(); k-- > 0;) {
    if (!seen[k].pure && seen[k].parent != UINT32_MAX) seen[seen[k].parent].pure = false;
  }
  for (std::size_t i = 0; i < seen.size();) {
    const bool head = seen[i].pure &&
                      (seen[i].parent == UINT32_MAX || !seen[seen[i].parent].pure);
    if (!head || seen[i].depth > kSpaceSubtreeDepth) {
      ++i;
      continue;
    }
    if (split.subtrees.size() == kSpaceSubtrees) break;
    // The subtree of `i`: the entries after it deeper than it (each entry is in one subtree).
    std::size_t end = i + 1;
    while (end < seen.size() && seen[end].depth > seen[i].depth) ++end;
    SpaceSplit::Subtree subtree;
    subtree.node = seen[i].node;
    subtree.path.resize(seen[i].depth);
    for (std::uint32_t at = static_cast<std::uint32_t>(i); at != UINT32_MAX; at = seen[at].parent) {
      subtree.path[seen[at].depth - 1] = seen[at].byte;
    }
    subtree.nodes = end - i;
    for (std::size_t k = i; k < end; ++k) {
      const auto from = ids.begin() + static_cast<std::ptrdiff_t>(seen[k].first_id);
      subtree.ids.insert(subtree.ids.end(), from,
                         from + static_cast<std::ptrdiff_t>(seen[k].id_count));
      if (seen[k].id_count != 0) {
        subtree.longest = std::max<std::uint64_t>(subtree.longest, seen[k].depth);
      }
    }
    split.depth = std::max(split.depth, subtree.path.size());
    split.subtrees.push_back(std::move(subtree));
    i = end;
  }
  std::sort(split.subtrees.begin(), split.subtrees.end(),
            [](const auto& a, const auto& b) { return a.node < b.node; });
  return true;
}

const SpaceSplit* space_split(const std::shared_ptr<const StructuredTokenCatalogue>& catalogue,
                              const ByteTrie& trie, std::uint64_t width) {
  return detail::thread_trie_split<SpaceSplit>(catalogue, trie, width, &build_space_split);
}

StructuredResult<void> charge(std::uint64_t& work, std::uint64_t units, std::uint64_t limit) {
  if (work > limit || limit - work < units) {
    return detail::mask_limit_failure(LimitKind::MaskWork, saturating_add(limit, std::uint64_t{1}),
                                      limit);
  }
  work += units;
  return {};
}

}  // namespace

StructuredResult<void> settle_space_subtrees(StructuredSession& session,
                                             const VocabularyHandle& vocabulary,
                                             const ByteTrie& trie, const StructuredLimits& limits,
                                             std::span<std::uint8_t> out, std::uint64_t& work,
                                             std::vector<std::uint32_t>& skip,
                                             std::size_t& depth) {
  depth = 0;
  SessionState& root = *session.root;
  if (root.frames.empty() || root.dead != 0 || vocabulary.canonical == nullptr ||
      retained_bytes(root) > root.limits.session_bytes) {
    return {};
  }
  const auto catalogue = get_or_build_structured_token_catalogue(vocabulary);
  if (catalogue == nullptr) return {};
  const std::uint64_t width = vocabulary.canonical->mask_width();
  const SpaceSplit* split = space_split(catalogue, trie, width);
  if (split == nullptr) return {};
  // The subtrees come in the trie's order, so consecutive paths share their first bytes (`\n\n`,
  // `\n\t`, ...): the state after each byte of the last path stepped is kept, and the next path
  // steps from the longest prefix it shares with it, byte by byte, as the exact walk reaches a
  // node from its parent's state. Not under a string on top, whose runs `step_bytes` journals in
  // one entry (a path stepped whole, as before).
  const bool shared = root.frames.back().value.index() != frame_kind<Frame::String>();
  // The thread's, kept between masks (this road runs once a mask, never nested): most masks that
  // reach it take a few paths, which would otherwise allocate both afresh each time.
  static thread_local std::vector<std::uint8_t> walked;  // the bytes of the last path taken
  static thread_local std::vector<Checkpoint> marks;     // marks[k]: the state after the first k
  walked.clear();
  marks.clear();
  marks.push_back(take_checkpoint(root));
  // Every way out (a limit met, a broken trie) finds the state as the road found it.
  struct Back {
    SessionState& root;
    const Checkpoint start;
    ~Back() { rollback_to_checkpoint(root, start); }
  } back{root, marks.front()};
  // The bytes refused from the state after all of `walked`, with the resources the state held
  // then: most paths share their first byte with others (` `, `  `, ` \n`), and where that byte is
  // refused a step of it from the same state with the same resources is refused again, so a
  // later path is refused there without the step. Resources equal before and after the refusal
  // only: a step that grew them might meet a limit where the next one would not.
  std::bitset<256> refused;
  std::uint64_t refused_retained = 0;
  std::uint64_t refused_capacity = 0;
  const auto same_resources = [&] {
    return retained_bytes(root) == refused_retained && root.undo.capacity() == refused_capacity;
  };
  const auto step_path = [&](std::span<const std::uint8_t> path) -> LimitResult<std::uint64_t> {
    if (!shared) return step_bytes(root, path, false);
    std::size_t common = 0;
    while (common < walked.size() && common < path.size() && walked[common] == path[common]) {
      ++common;
    }
    if (common < walked.size()) refused.reset();
    rollback_to_checkpoint(root, marks[common]);
    walked.resize(common);
    marks.resize(common + 1);
    for (std::size_t k = common; k < path.size(); ++k) {
      if (refused.test(path[k]) && same_resources()) return k;
      const std::uint64_t retained = retained_bytes(root);
      const std::uint64_t capacity = root.undo.capacity();
      auto taken = step_byte(root, path[k], false);
      if (!taken) return std::unexpected(taken.error());
      if (!*taken) {
        rollback_to_checkpoint(root, marks.back());
        if (retained_bytes(root) == retained && root.undo.capacity() == capacity) {
          if (refused.none() || !same_resources()) {
            refused.reset();
            refused_retained = retained;
            refused_capacity = capacity;
          }
          refused.set(path[k]);
        }
        return k;
      }
      refused.reset();
      walked.push_back(path[k]);
      marks.push_back(take_checkpoint(root));
    }
    return path.size();
  };
  for (const SpaceSplit::Subtree& subtree : split->subtrees) {
    const Checkpoint before = marks.front();
    auto stepped = step_path(subtree.path);
    // A limit met on the way is left to the walk, which meets it as a commit would.
    bool settled = stepped.has_value() && *stepped < subtree.path.size();
    bool taken = false;
    std::uint64_t per_edge = 1;
    if (stepped && *stepped == subtree.path.size()) {
      std::uint64_t looked = 0;
      taken = whitespace_keeps_session(root, subtree.longest - subtree.path.size(), looked);
      settled = taken;
      per_edge = byte_units(root);
    }
    // Back to the state after the path's last byte taken (the judgement may have moved it), or,
    // on a limit met or a path stepped whole, to the state before any.
    if (shared && stepped) {
      rollback_to_checkpoint(root, marks.back());
    } else {
      rollback_to_checkpoint(root, before);
      walked.clear();
      marks.resize(1);
      refused.reset();
    }
    if (!settled) continue;
    if (auto grown = detail::grow_mask_scratch(root, [&] { skip.push_back(subtree.node); });
        !grown) {
      return grown;
    }
    depth = std::max(depth, subtree.path.size());
    if (!taken) continue;
    // The units the walk would have spent below the path: a unit a token, and for every edge
    // what a byte costs from the state the path left (every state below it is that state but
    // for its counts, with the same validators alive). A refused path's subtree costs the walk
    // nothing past the edge into it, which the walk counts itself.
    const std::uint64_t units = saturating_add<std::uint64_t>(
        subtree.ids.size(), saturating_mul(subtree.nodes - 1, per_edge));
    if (auto r = charge(work, units, limits.mask_work); !r) return r;
    for (const std::uint32_t id : subtree.ids) {
      if (id >= width || id / 8 >= out.size()) {
        return detail::mask_engine_failure(ErrorCode::ArtifactOutOfBounds,
                                           detail::kMaskWidthMismatch);
      }
      out[id >> 3] |= static_cast<std::uint8_t>(1u << (id & 7));
    }
  }
  rollback_to_checkpoint(root, back.start);
  // What the probes grew is given back, so that the walk meets the capacities a commit would.
  (void)restore_session_footprint(root, session.footprint, false);
  // Sorted whole: a merge of the two runs would ask for a temporary buffer, and the list is short.
  std::sort(skip.begin(), skip.end());
  return {};
}

}  // namespace velquarix
