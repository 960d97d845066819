#include "core/structured/mask/lone_automaton_road.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/structured/mask/detail/mask_walk_errors.hpp"
#include "core/structured/mask/incremental_walk.hpp"
#include "core/structured/mask/trie_walk.hpp"
#include "core/structured/plan/mask_memo.hpp"
#include "core/structured/session/automaton_continuation.hpp"
#include "core/structured/session/byte_dispatch.hpp"
#include "core/structured/session/cursor_slab.hpp"
#include "core/structured/session/undo_log.hpp"

namespace velquarix {
namespace {

// The most bytes the automaton's state may take for the road to serve: a structural position of
// a value takes a few dozen (digits, brackets, literals' letters, whitespace); a string's content
// takes almost all of them, and there the whole vocabulary would be walked.
constexpr std::uint64_t kMostLiveBytes = 64;
// The most edges the walk looks at before it gives the position back to the other roads: a
// structural position looks at a few thousand.
constexpr std::uint64_t kMostEdges = 12288;
// The most edges `lone_automaton_tokens` looks at: a trie of a few thousand tokens (those that
// are not plain content) walked from any state, even one inside a string.
constexpr std::uint64_t kMostTokenEdges = 65536;

struct LoneAutomaton {
  const ByteDfa* dfa = nullptr;
  std::uint32_t node = 0;
  std::uint32_t state = 0;
  std::uint64_t branches = 0;
};

// The automaton that alone reads the document's value (see the header), or nothing.
std::optional<LoneAutomaton> lone_automaton(const SessionState& root) noexcept {
  if (root.frames.size() != 1 || root.dead != 0 || root.value_complete != 0 ||
      byte_observers_present(root) || root.slab.plan == nullptr) {
    return std::nullopt;
  }
  const auto* combinator = std::get_if<Frame::Combinator>(&root.frames.front().value);
  if (combinator == nullptr) return std::nullopt;
  const CombinatorRecord& record = combinator->record;
  const std::uint64_t n = record.branches.size();
  // An allOf lives only while all its branches do: one live branch is the whole frame only when
  // it is the only one.
  if (n == 0 || record.mode > 2 || (record.mode == 0 && n != 1)) return std::nullopt;
  std::optional<CursorRef> lone;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (!bit_is_set(record.alive, i)) continue;
    if (lone) return std::nullopt;
    lone = record.branches[i];
  }
  if (!lone) return std::nullopt;
  const CursorEntry* entry = live_cursor_entry(root.slab, *lone);
  if (entry == nullptr || entry->kind != 0) return std::nullopt;
  const auto* regular = root.slab.plan->node(entry->first).as<NodePlan::Regular>();
  if (regular == nullptr) return std::nullopt;
  const ByteDfa& dfa = regular->automaton;
  if (entry->second == ByteDfa::kDead || entry->second >= dfa.state_count()) return std::nullopt;
  return LoneAutomaton{&dfa, entry->first, entry->second, n};
}

// How many bytes `state` of `dfa` takes, counted up to `most` + 1.
std::uint64_t live_byte_count(const ByteDfa& dfa, std::uint32_t state,
                              std::uint64_t most) noexcept {
  std::uint64_t count = 0;
  for (const ByteDfaEdge& edge : dfa.row(state)) {
    if (edge.target == ByteDfa::kDead) continue;
    count += dfa.class_members(edge.class_id).size();
    if (count > most) break;
  }
  return count;
}

// Whether `state` and every state one byte leads to take at most `most` bytes each: the tokens
// the walk follows are then few (a string's content two bytes ahead, after an escape's last
// digit or an opening quote, would have it walk most of the vocabulary). A state only UTF-8
// continuation bytes lead to is not asked: few tokens begin with one (the rest of a character
// cut by the one before).
bool few_bytes_ahead(const ByteDfa& dfa, std::uint32_t state, std::uint64_t most) noexcept {
  if (live_byte_count(dfa, state, most) > most) return false;
  for (const ByteDfaEdge& edge : dfa.row(state)) {
    if (edge.target == ByteDfa::kDead || edge.target == state) continue;
    const auto members = dfa.class_members(edge.class_id);
    const bool continuation = std::all_of(members.begin(), members.end(),
                                          [](std::uint8_t b) { return (b & 0xC0) == 0x80; });
    if (!continuation && live_byte_count(dfa, edge.target, most) > most) return false;
  }
  return true;
}

// A trie node the walk entered: the automaton's state after its bytes, or the value whole
// (only whitespace goes on), and its depth below the root.
struct Visit {
  std::uint32_t node = 0;
  std::uint32_t state = 0;
  std::uint32_t depth = 0;
  bool whole = false;
  // The exact walk's frames on the way down to the node at most: a restore frame per node
  // expanded above it and a step frame per edge of each.
  std::uint64_t held = 1;
};

// What the walk found from one automaton state, which nothing else decides (the trie is the
// vocabulary's): the ids taken, the edges looked at, and the depth of the deepest byte looked at.
struct Walked {
  std::vector<std::uint32_t> ids;
  std::uint64_t edges = 0;
  std::uint64_t depth = 0;
  std::uint64_t held = 0;  // the most of `Visit::held` below an expanded node
};

// The walk's scratch, kept by the thread from one mask to the next.
struct WalkScratch {
  std::vector<Visit> stack;
  Walked walked;
};
WalkScratch& walk_scratch() noexcept {
  static thread_local WalkScratch scratch;
  return scratch;
}

enum class WalkEnd : std::uint8_t { Done, Declined, TooWide, IdPastWidth };

// Whether the frame keeps a byte that led the automaton to `to`: a byte other than whitespace
// may still come, or the value is whole. Asked once per state of a small cache.
class Viability {
 public:
  explicit Viability(const ByteDfa& dfa) noexcept : dfa_(dfa) {}
  bool operator()(std::uint32_t to) noexcept {
    Slot& slot = slots_[to % kSlots];
    if (slot.state != to + 1) {
      slot.state = to + 1;
      slot.viable = automaton_continues_past_whitespace(dfa_, to) || dfa_.is_accepting(to);
    }
    return slot.viable;
  }

 private:
  static constexpr std::size_t kSlots = 64;
  struct Slot {
    std::uint64_t state = 0;  // the state + 1; 0 empty
    bool viable = false;
  };
  const ByteDfa& dfa_;
  std::array<Slot, kSlots> slots_{};
};

// The walk of the whole trie through the frame's rule (see the header) from `state`, into
// `walked`. Declined where the trie is not consistent (the exact walk reports it) or more than
// `most_edges` edges would be looked at.
WalkEnd walk_trie(const ByteDfa& dfa, std::uint32_t state, const ByteTrie& trie,
                  std::uint64_t width, WalkScratch& scratch,
                  std::uint64_t most_edges = kMostEdges) {
  Walked& walked = scratch.walked;
  walked.ids.clear();
  walked.edges = 0;
  walked.depth = 0;
  walked.held = 0;
  std::vector<Visit>& stack = scratch.stack;
  stack.clear();
  const auto edges = trie.node_edge_offsets();
  const auto leaves = trie.node_leaf_offsets();
  const auto labels = trie.edge_labels();
  const auto targets = trie.edge_targets();
  const auto ids = trie.leaf_token_ids();
  const std::uint64_t node_count = trie.node_count();
  if (node_count == 0 || !try_reserve(stack, 64) || !try_reserve(walked.ids, 1024)) {
    return WalkEnd::Declined;
  }
  Viability viable(dfa);
  stack.push_back(Visit{0, state, 0, false});
  while (!stack.empty()) {
    const Visit at = stack.back();
    stack.pop_back();
    const std::uint64_t next = std::uint64_t{at.node} + 1;
    if (at.node >= node_count || next >= edges.size() || next >= leaves.size() ||
        leaves[at.node] > leaves[next] || leaves[next] > ids.size() ||
        edges[at.node] > edges[next] || edges[next] > labels.size() ||
        edges[next] > targets.size()) {
      return WalkEnd::Declined;
    }
    for (std::uint32_t i = leaves[at.node]; i < leaves[next]; ++i) {
      if (ids[i] >= width) return WalkEnd::IdPastWidth;
      if (walked.ids.size() == walked.ids.capacity() &&
          !try_reserve(walked.ids, 2 * walked.ids.capacity())) {
        return WalkEnd::Declined;
      }
      walked.ids.push_back(ids[i]);
    }
    if (edges[at.node] == edges[next]) continue;
    const std::uint32_t depth = at.depth + 1;
    walked.depth = std::max<std::uint64_t>(walked.depth, depth);
    const std::uint64_t held = saturating_add(at.held, std::uint64_t{edges[next] - edges[at.node]});
    walked.held = std::max(walked.held, held);
    walked.edges += edges[next] - edges[at.node];
    if (walked.edges > most_edges) return WalkEnd::TooWide;
    for (std::uint32_t e = edges[at.node]; e < edges[next]; ++e) {
      if (labels[e] > 255) return WalkEnd::Declined;
      const auto byte = static_cast<std::uint8_t>(labels[e]);
      Visit child{targets[e], 0, depth, true, held};
      if (at.whole) {
        // The document's value is whole: only whitespace follows it.
        if (!is_json_whitespace(byte)) continue;
      } else if (const auto to = dfa.step(at.state, byte)) {
        if (!viable(*to)) continue;
        child.state = *to;
        child.whole = false;
      } else if (!dfa.is_accepting(at.state) || !is_json_whitespace(byte)) {
        // Refused by the automaton: the value ends before the byte where it was whole, and the
        // document then takes whitespace alone.
        continue;
      }
      if (stack.size() == stack.capacity() && !try_reserve(stack, 2 * stack.capacity())) {
        return WalkEnd::Declined;
      }
      stack.push_back(child);
    }
  }
  return WalkEnd::Done;
}

// The check of the remembered walks in the stores (mask_memo.hpp).
constexpr std::uint8_t kLoneAutomatonCheck = 15;
// What a remembered walk keeps after its ids (two to a word): their count, the edges looked at
// and the deepest byte.
constexpr std::size_t kWalkedTail = 3;

// The walk as kept in the stores: the ids two to a word, then the tail.
std::shared_ptr<const std::vector<std::uint64_t>> packed(const Walked& walked) {
  std::vector<std::uint64_t> words;
  if (!try_reserve(words, (walked.ids.size() + 1) / 2 + kWalkedTail)) return nullptr;
  for (std::size_t i = 0; i < walked.ids.size(); i += 2) {
    const std::uint64_t high = i + 1 < walked.ids.size() ? walked.ids[i + 1] : 0;
    words.push_back(walked.ids[i] | (high << 32));
  }
  words.push_back(walked.ids.size());
  words.push_back(walked.edges);
  words.push_back(walked.depth);
  try {
    return std::make_shared<const std::vector<std::uint64_t>>(std::move(words));
  } catch (...) {
    return nullptr;
  }
}

// Whether `words` is a walk as `packed` keeps it.
bool well_packed(const std::vector<std::uint64_t>& words) noexcept {
  if (words.size() < kWalkedTail) return false;
  const std::uint64_t count = words[words.size() - kWalkedTail];
  return count <= UINT32_MAX && (count + 1) / 2 + kWalkedTail == words.size();
}

}  // namespace

StructuredResult<bool> lone_automaton_mask(StructuredSession& session,
                                           const VocabularyHandle& vocabulary, const ByteTrie& trie,
                                           const StructuredLimits& limits,
                                           std::span<std::uint8_t> out, std::uint64_t& work) {
  if (session.root == nullptr || vocabulary.canonical == nullptr) return false;
  SessionState& root = *session.root;
  const auto lone = lone_automaton(root);
  if (!lone || !few_bytes_ahead(*lone->dfa, lone->state, kMostLiveBytes)) return false;
  // The cursor's step refuses to run past the session's bytes; the close pops the frame.
  if (root.meter.current > root.limits.session_bytes || root.bytes_consumed == kNoCount ||
      root.bytes_consumed > root.limits.document_bytes || !reserve_popped_frame(root)) {
    return false;
  }
  const std::uint64_t width = vocabulary.canonical->mask_width();
  // The walk depends on the automaton, its state and the vocabulary alone: kept in the plan's
  // store under the cursor's node, and across plans under the automaton's content.
  const MaskMemoKey key{vocabulary.fingerprint, lone->node, lone->state, 0, kLoneAutomatonCheck};
  const SharedMaskKey own{key, limits.mask_work, limits.mask_scratch_bytes};
  SharedMaskStore* store = shared_mask_store(session, limits);
  std::uint64_t spent = work;
  std::shared_ptr<const std::vector<std::uint64_t>> kept;
  if (store != nullptr) kept = store->find_bitset(own);
  std::optional<SharedMaskKey> wide;
  if (kept == nullptr && store != nullptr) {
    wide = detail::automaton_verdict_key(session, key, limits, *lone->dfa, 0, spent);
    if (wide) kept = detail::automaton_bitset_store().find_bitset(*wide);
    if (kept != nullptr && well_packed(*kept)) store->keep_bitset(own, kept);
  }
  if (kept == nullptr || !well_packed(*kept)) {
    // A walk that looked at too many edges is not tried again from the same state.
    if (store != nullptr && store->find_verdict(own) == 0) return false;
    WalkScratch& scratch = walk_scratch();
    const WalkEnd end = walk_trie(*lone->dfa, lone->state, trie, width, scratch);
    if (end == WalkEnd::IdPastWidth) {
      return detail::mask_engine_failure(ErrorCode::ArtifactOutOfBounds,
                                         detail::kMaskWidthMismatch);
    }
    if (end == WalkEnd::TooWide && store != nullptr) store->keep_verdict(own, 0);
    if (end != WalkEnd::Done) return false;
    kept = packed(scratch.walked);
    if (kept == nullptr) return false;
    if (store != nullptr) store->keep_bitset(own, kept);
    if (wide) detail::automaton_bitset_store().keep_bitset(*wide, kept);
  }
  const std::vector<std::uint64_t>& words = *kept;
  const std::uint64_t count = words[words.size() - kWalkedTail];
  const std::uint64_t edges = words[words.size() - 2];
  const std::uint64_t depth = words.back();
  // Every byte looked at must be within the document limit (else the session fails there, and
  // the exact walk says so), and the journal must hold what the frame reserves before each byte
  // (every branch's mark) and what the close adds (the popped frame and the value's end), below
  // every byte already taken.
  if (root.limits.document_bytes - root.bytes_consumed < depth) return false;
  const auto need = checked_add(depth, saturating_add(lone->branches, std::uint64_t{2}));
  if (!need || !reserve_undo(root, *need)) return false;
  // One unit a leaf and `byte_units` an edge looked at, as the exact walk counts them.
  const std::uint64_t units = saturating_add(saturating_mul(edges, byte_units(root)), count);
  if (spent > limits.mask_work || limits.mask_work - spent < units) {
    return detail::mask_limit_failure(LimitKind::MaskWork, limits.mask_work + 1, limits.mask_work);
  }
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t id = (words[i / 2] >> (32 * (i % 2))) & 0xFFFFFFFFu;
    if (id >= width || id / 8 >= out.size()) {
      return detail::mask_engine_failure(ErrorCode::ArtifactOutOfBounds,
                                         detail::kMaskWidthMismatch);
    }
    out[id >> 3] |= static_cast<std::uint8_t>(1u << (id & 7));
  }
  work = saturating_add(spent, units);
  return true;
}

StructuredResult<bool> lone_automaton_tokens(StructuredSession& session,
                                             const VocabularyHandle& vocabulary,
                                             const ByteTrie& trie, const StructuredLimits& limits,
                                             std::span<std::uint8_t> out, std::uint64_t& work) {
  if (session.root == nullptr || vocabulary.canonical == nullptr) return false;
  SessionState& root = *session.root;
  const auto lone = lone_automaton(root);
  // The exact walk fails at once past the session's bytes: it says so itself.
  if (!lone || retained_bytes(root) > root.limits.session_bytes ||
      root.meter.current > root.limits.session_bytes || root.bytes_consumed == kNoCount ||
      root.bytes_consumed > root.limits.document_bytes || !reserve_popped_frame(root)) {
    return false;
  }
  const std::uint64_t width = vocabulary.canonical->mask_width();
  WalkScratch& scratch = walk_scratch();
  const WalkEnd end = walk_trie(*lone->dfa, lone->state, trie, width, scratch, kMostTokenEdges);
  if (end == WalkEnd::IdPastWidth) {
    return detail::mask_engine_failure(ErrorCode::ArtifactOutOfBounds, detail::kMaskWidthMismatch);
  }
  if (end != WalkEnd::Done) return false;
  const Walked& walked = scratch.walked;
  // The limits as the lone road asks them (see the header), and the exact walk's own: its stack,
  // which it would hold within the scratch bytes.
  if (root.limits.document_bytes - root.bytes_consumed < walked.depth ||
      saturating_mul(walked.held, kWalkFrameBytes) > limits.mask_scratch_bytes) {
    return false;
  }
  const auto need = checked_add(walked.depth, saturating_add(lone->branches, std::uint64_t{2}));
  if (!need || !reserve_undo(root, *need)) return false;
  const std::uint64_t units = saturating_add(saturating_mul(walked.edges, byte_units(root)),
                                             std::uint64_t{walked.ids.size()});
  if (work > limits.mask_work || limits.mask_work - work < units) {
    return detail::mask_limit_failure(LimitKind::MaskWork, limits.mask_work + 1, limits.mask_work);
  }
  for (const std::uint32_t id : walked.ids) {
    if (id / 8 >= out.size()) {
      return detail::mask_engine_failure(ErrorCode::ArtifactOutOfBounds,
                                         detail::kMaskWidthMismatch);
    }
    out[id >> 3] |= static_cast<std::uint8_t>(1u << (id & 7));
  }
  work = saturating_add(work, units);
  return true;
}

}  // namespace velquarix
