#include "core/structured/mask/number_road.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/index/slice.hpp"
#include "core/index/trie.hpp"
#include "core/primitives/checked_math.hpp"
#include "core/structured/mask/detail/mask_walk_errors.hpp"
#include "core/structured/mask/lexical_context.hpp"
#include "core/structured/mask/trie_walk.hpp"
#include "core/structured/plan/number_lexeme_table.hpp"
#include "core/structured/session/byte_dispatch.hpp"
#include "core/structured/session/combinator_frame.hpp"
#include "core/structured/session/frame_stack.hpp"
#include "core/structured/session/nested_state.hpp"
#include "core/structured/session/undo_log.hpp"

namespace velquarix {

namespace {

// Every byte a JSON number may hold; no such byte may follow a finished value.
constexpr bool is_number_byte(std::uint8_t b) noexcept {
  return (b >= '0' && b <= '9') || b == '.' || b == 'e' || b == 'E' || b == '+' || b == '-';
}

constexpr bool is_json_space(std::uint8_t b) noexcept {
  return b == ' ' || b == '\t' || b == '\n' || b == '\r';
}

// Whether a token that is no number token may be taken after a started number: after its number
// bytes, whitespace (which ends the number) and then nothing but a comma, a closing bracket or
// its end. Any other byte there ends the number, or follows its end, and goes to the frame
// below, which takes only whitespace, a comma or a closing bracket after a value.
bool may_follow_started_number(std::span<const std::uint8_t> bytes) noexcept {
  auto at = std::find_if_not(bytes.begin(), bytes.end(), is_number_byte);
  at = std::find_if_not(at, bytes.end(), is_json_space);
  return at == bytes.end() || *at == ',' || *at == ']' || *at == '}';
}

// Number bytes, then whitespace: the bytes the number's own frames read (whitespace ends the
// number and stays in its frame).
bool is_number_token(std::span<const std::uint8_t> bytes) noexcept {
  const auto at = std::find_if_not(bytes.begin(), bytes.end(), is_number_byte);
  return !bytes.empty() && std::all_of(at, bytes.end(), is_json_space);
}

// The number tokens as a small trie (children by byte, ids at their node) and the ByteTrie of
// every other token.
struct NumberTokenSplit {
  struct Node {
    std::vector<std::pair<std::uint8_t, std::uint32_t>> children;
    std::vector<std::uint32_t> ids;
  };
  std::weak_ptr<const StructuredTokenCatalogue> owner;
  std::vector<Node> nodes;
  std::uint64_t max_bytes = 0;
  std::optional<ByteTrie> rest;
  const ByteTrie* trie = nullptr;
  Digest32 fingerprint{};
  std::array<std::uint64_t, 4> shape{};
  bool ready = false;

  void clear() noexcept {
    owner.reset();
    trie = nullptr;
    nodes.clear();
    max_bytes = 0;
    rest.reset();
    ready = false;
  }
};

// Reads every token of `trie` (ids below `width`) into the split. False when the trie is not
// consistent (the exact walk of it then reports how) or the rest cannot be built.
bool build_split(NumberTokenSplit& split, const ByteTrie& trie, std::uint64_t width) {
  const auto edges = trie.node_edge_offsets();
  const auto leaves = trie.node_leaf_offsets();
  const auto labels = trie.edge_labels();
  const auto targets = trie.edge_targets();
  const auto leaf_ids = trie.leaf_token_ids();
  // The tokens of the rest, as (byte offset, byte end, id offset, id end) into two pools.
  std::vector<std::uint8_t> blob;
  std::vector<std::uint32_t> ids;
  std::vector<std::array<std::uint64_t, 4>> kept;
  std::vector<std::uint8_t> path;
  split.nodes.assign(1, {});
  split.max_bytes = 0;
  // Depth first in edge order, children pushed last to first so that the tokens come out in
  // ascending bytewise order, as the trie build wants them: (node, depth, entering byte).
  struct Entry {
    std::uint32_t node;
    std::uint32_t depth;
    std::uint16_t label;
  };
  std::vector<Entry> stack;
  if (trie.node_count() > 0) stack.push_back({0, 0, 256});
  while (!stack.empty()) {
    const Entry e = stack.back();
    stack.pop_back();
    const std::uint64_t node = e.node;
    const std::uint64_t next = node + 1;
    if (node >= trie.node_count() || next >= edges.size() || next >= leaves.size() ||
        leaves[node] > leaves[next] || leaves[next] > leaf_ids.size() ||
        edges[node] > edges[next] || edges[next] > labels.size() ||
        edges[next] > targets.size() || e.depth > path.size() + 1 ||
        stack.size() + (edges[next] - edges[node]) > trie.node_count()) {
      return false;
    }
    if (e.depth > 0) {
      path.resize(e.depth - 1);
      path.push_back(static_cast<std::uint8_t>(e.label));
    }
    if (leaves[node] < leaves[next]) {
      for (std::uint32_t i = leaves[node]; i < leaves[next]; ++i) {
        if (leaf_ids[i] >= width) return false;
      }
      const std::span<const std::uint32_t> leaf(leaf_ids.data() + leaves[node],
                                                leaves[next] - leaves[node]);
      if (is_number_token(path)) {
        std::uint32_t at = 0;
        for (const std::uint8_t b : path) {
          auto& children = split.nodes[at].children;
          const auto it = std::find_if(children.begin(), children.end(),
                                       [b](const auto& c) { return c.first == b; });
          if (it != children.end()) {
            at = it->second;
            continue;
          }
          const auto fresh = static_cast<std::uint32_t>(split.nodes.size());
          children.emplace_back(b, fresh);
          split.nodes.emplace_back();
          at = fresh;
        }
        split.nodes[at].ids.insert(split.nodes[at].ids.end(), leaf.begin(), leaf.end());
        split.max_bytes = std::max<std::uint64_t>(split.max_bytes, path.size());
      } else if (may_follow_started_number(path)) {
        // Any other token that reads number bytes and then a byte no value is followed by is
        // refused wherever the road serves (see may_follow_started_number): left out.
        kept.push_back(
            {blob.size(), blob.size() + path.size(), ids.size(), ids.size() + leaf.size()});
        blob.insert(blob.end(), path.begin(), path.end());
        ids.insert(ids.end(), leaf.begin(), leaf.end());
      }
    }
    for (std::uint32_t k = edges[next]; k > edges[node]; --k) {
      if (labels[k - 1] > 255) return false;
      stack.push_back({targets[k - 1], e.depth + 1, labels[k - 1]});
    }
  }
  std::vector<TrieRecord> records;
  records.reserve(kept.size());
  for (const auto& [b0, b1, i0, i1] : kept) {
    records.push_back({std::span<const std::uint8_t>(blob.data() + b0, b1 - b0),
                       std::span<const std::uint32_t>(ids.data() + i0, i1 - i0)});
  }
  auto rest =
      build_byte_trie(records, trie.fingerprint(), kCatalogueTrieNodeFuel, kCatalogueTrieLeafLimit);
  if (!rest) return false;
  split.rest.emplace(std::move(*rest));
  return true;
}

// The split of `trie`, made once per trie on each thread and kept with the catalogue's control
// block, the trie's address and its shape (so that another catalogue or trie at the same address
// never reads a stale one). Null when it cannot be made.
const NumberTokenSplit* number_token_split(
    const std::shared_ptr<const StructuredTokenCatalogue>& catalogue, const ByteTrie& trie,
    std::uint64_t width) {
  static thread_local NumberTokenSplit split;
  const std::array<std::uint64_t, 4> shape = {trie.node_count(), trie.edge_labels().size(),
                                              trie.leaf_token_ids().size(), width};
  const bool same = !split.owner.owner_before(catalogue) && !catalogue.owner_before(split.owner);
  if (same && !split.owner.expired() && split.trie == &trie &&
      split.fingerprint == trie.fingerprint() && split.shape == shape) {
    return split.ready ? &split : nullptr;
  }
  split.clear();
  try {
    split.ready = build_split(split, trie, width);
  } catch (...) {
    split.clear();
  }
  if (!split.ready) split.clear();
  split.owner = catalogue;
  split.trie = &trie;
  split.fingerprint = trie.fingerprint();
  split.shape = shape;
  return split.ready ? &split : nullptr;
}

struct NumberCursor {
  const NodePlan::Number* plan = nullptr;
  NumberLexer lexer;
  std::uint32_t state = 0;
  std::uint64_t number_bytes = 0;  // the byte limit of a number in the cursor's state
  bool alive = true;
};

// A nested or root state that reads one number and nothing else hears its bytes.
const Frame::Number* lone_number(const SessionState& state) noexcept {
  if (state.frames.size() != 1 || state.value_complete != 0 || byte_observers_present(state) ||
      validators_watch_top_value(state)) {
    return nullptr;
  }
  return std::get_if<Frame::Number>(&state.frames.front().value);
}

// The live number cursors of the position, or false when some live cursor reads anything else.
bool collect_number_cursors(SessionState& root, std::vector<NumberCursor>& cursors,
                            std::vector<SessionState*>& states) {
  if (root.frames.empty() || root.value_complete != 0 || byte_observers_present(root)) {
    return false;
  }
  const auto& top = root.frames.back().value;
  if (const auto* number = std::get_if<Frame::Number>(&top)) {
    if (validators_watch_top_value(root)) return false;
    cursors.push_back({&number_plan_of(*root.plan, number->node), number->lexer, number->state,
                       root.limits.number_bytes});
    return true;
  }
  const auto* combinator = std::get_if<Frame::Combinator>(&top);
  if (combinator == nullptr) return false;
  const CombinatorRecord& record = combinator->record;
  // The branches alone hear the bytes: no side validator of the root steps with them.
  if ((record.mode != 1 && record.mode != 2) || !own_cursors_alone_watch_top_value(root)) {
    return false;
  }
  for (std::uint64_t i = 0; i < record.branches.size(); ++i) {
    if (!bit_is_set(record.alive, i)) continue;
    SessionState* nested = nested_state_of(root.slab, record.branches[i]);
    const Frame::Number* number = nested != nullptr ? lone_number(*nested) : nullptr;
    if (number == nullptr) return false;
    cursors.push_back({&number_plan_of(*nested->plan, number->node), number->lexer,
                       number->state, nested->limits.number_bytes});
    states.push_back(nested);
    // oneOf counts two live branches of one identity as one that cannot continue: the frame's
    // own rule then differs from the union, and the road declines.
    if (record.mode == 2) {
      for (std::uint64_t j = 0; j < i; ++j) {
        if (bit_is_set(record.alive, j) &&
            branches_share_identity(root.slab, record.branches[i], record.branches[j])) {
          return false;
        }
      }
    }
  }
  return !cursors.empty();
}

enum class CursorStep : std::uint8_t { Kept, Refused, Unknown };

// What the cursor's Number frame does with `byte` (a number byte or whitespace): keeps it when
// its lexeme automaton takes it and some completion still meets the plan (whitespace ends the
// number and stays in the frame). A number byte the automaton does not take ends the number or
// is refused, and no number byte may follow a value: refused. Whitespace the automaton does not
// take from an accepting state closes the number before it: Unknown, the road declines.
CursorStep number_cursor_step(NumberCursor& cursor, std::uint8_t byte) noexcept {
  const NodePlan::Number& plan = *cursor.plan;
  const std::uint32_t to = number_lexeme_step(plan, cursor.state, byte);
  if (to == ByteDfa::kDead) {
    return is_json_space(byte) && number_lexeme_accepting(plan, cursor.state)
               ? CursorStep::Unknown
               : CursorStep::Refused;
  }
  const std::uint64_t divisor = plan.multiple_of.has_value() ? plan.multiple_of->mantissa : 1;
  number_lexer_feed(cursor.lexer, byte, divisor);
  cursor.state = to;
  return detail::number_out_of_range(cursor.lexer, plan) ? CursorStep::Refused : CursorStep::Kept;
}

// Marks the number tokens some cursor keeps, depth first over the split's trie with one row of
// cursors per depth. One unit per live cursor stepped. False when some cursor's answer is
// Unknown (the mask then partly written).
StructuredResult<bool> judge_number_tokens(const NumberTokenSplit& split,
                                           std::span<const NumberCursor> start,
                                           std::span<std::uint8_t> out, std::uint64_t width,
                                           std::uint64_t mask_work, std::uint64_t& work) {
  const std::size_t n = start.size();
  std::vector<NumberCursor> rows(start.begin(), start.end());
  rows.resize(n * (split.max_bytes + 1));
  // (node, depth, next child to visit)
  struct Entry {
    std::uint32_t node;
    std::uint32_t depth;
    std::uint32_t child;
  };
  std::vector<Entry> stack{{0, 0, 0}};
  while (!stack.empty()) {
    Entry& top = stack.back();
    const auto& node = split.nodes[top.node];
    if (top.child >= node.children.size()) {
      stack.pop_back();
      continue;
    }
    const auto [byte, target] = node.children[top.child++];
    const std::uint32_t depth = top.depth + 1;
    const NumberCursor* from = rows.data() + std::size_t{top.depth} * n;
    NumberCursor* to = rows.data() + std::size_t{depth} * n;
    bool any = false;
    for (std::size_t c = 0; c < n; ++c) {
      to[c] = from[c];
      if (!to[c].alive) continue;
      if (work >= mask_work) {
        return detail::mask_limit_failure(LimitKind::MaskWork, mask_work + 1, mask_work);
      }
      ++work;
      const CursorStep step = number_cursor_step(to[c], byte);
      if (step == CursorStep::Unknown) return false;
      to[c].alive = step == CursorStep::Kept;
      any = any || to[c].alive;
    }
    if (!any) continue;
    for (const std::uint32_t id : split.nodes[target].ids) {
      if (id >= width || id / 8 >= out.size()) {
        return detail::mask_engine_failure(ErrorCode::ArtifactOutOfBounds,
                                           detail::kMaskWidthMismatch);
      }
      out[id >> 3] |= static_cast<std::uint8_t>(1u << (id & 7));
    }
    stack.push_back({target, depth, 0});
  }
  return true;
}

// Whether every number token fits the limits its steps meet: the byte limit of a number, the
// document's bytes, and the undo entries each state journals per byte (reserved here, given back
// with the mask's footprint). Where one might not, the road declines, and the exact walk meets
// the limit as the session does.
bool room_for_number_tokens(SessionState& root, std::span<SessionState* const> nested,
                            std::span<const NumberCursor> cursors, std::uint64_t max_bytes) {
  for (const NumberCursor& cursor : cursors) {
    if (saturating_add(std::uint64_t{cursor.lexer.byte_count}, max_bytes) > cursor.number_bytes) {
      return false;
    }
  }
  const auto fits = [&](SessionState& state, std::uint64_t per_byte) {
    if (saturating_add(state.bytes_consumed, max_bytes) > state.limits.document_bytes) {
      return false;
    }
    const auto entries = checked_mul(max_bytes, per_byte);
    return entries.has_value() && reserve_undo(state, *entries).has_value();
  };
  // A combinator journals up to one entry per branch and its own; a number frame one.
  if (!fits(root, saturating_add(std::uint64_t{nested.size()}, std::uint64_t{2}) * 2)) {
    return false;
  }
  return std::all_of(nested.begin(), nested.end(),
                     [&](SessionState* state) { return fits(*state, 2); });
}

}  // namespace

StructuredResult<bool> number_road_mask(StructuredSession& session,
                                        const VocabularyHandle& vocabulary, const ByteTrie& trie,
                                        const StructuredLimits& limits,
                                        std::span<std::uint8_t> out, std::uint64_t& work) {
  SessionState& root = *session.root;
  std::vector<NumberCursor> cursors;
  std::vector<SessionState*> nested;
  if (!collect_number_cursors(root, cursors, nested)) return false;
  // A number begun and not yet ended by whitespace: its next bytes are number bytes, or end it.
  for (const NumberCursor& cursor : cursors) {
    if (!cursor.lexer.started || cursor.lexer.ended) return false;
  }
  const auto catalogue = get_or_build_structured_token_catalogue(vocabulary);
  if (catalogue == nullptr) return false;
  const CanonicalVocabulary& canonical = *vocabulary.canonical;
  const NumberTokenSplit* split = number_token_split(catalogue, trie, canonical.mask_width());
  if (split == nullptr) return false;
  if (!room_for_number_tokens(root, nested, cursors, split->max_bytes)) return false;
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  std::uint64_t spent = work;
  auto judged =
      judge_number_tokens(*split, cursors, out, canonical.mask_width(), limits.mask_work, spent);
  if (!judged) return std::unexpected(judged.error());
  if (!*judged) return false;
  auto walked = exact_trie_walk(session, canonical, *split->rest, out, limits.mask_work,
                                limits.mask_scratch_bytes, spent);
  if (!walked) return std::unexpected(walked.error());
  work = spent;
  return true;
}

}  // namespace velquarix
