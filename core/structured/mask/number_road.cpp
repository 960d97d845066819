#include "core/structured/mask/number_road.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "core/index/slice.hpp"
#include "core/index/trie.hpp"
#include "core/primitives/checked_math.hpp"
#include "core/structured/mask/detail/mask_walk_errors.hpp"
#include "core/structured/mask/detail/thread_trie_split.hpp"
#include "core/structured/mask/lexical_context.hpp"
#include "core/structured/mask/trie_walk.hpp"
#include "core/structured/plan/array_plan.hpp"
#include "core/structured/plan/number_lexeme_table.hpp"
#include "core/structured/plan/value_cover.hpp"
#include "core/structured/session/any_frame.hpp"
#include "core/structured/session/array_frame.hpp"
#include "core/structured/session/byte_dispatch.hpp"
#include "core/structured/session/byte_step.hpp"
#include "core/structured/session/canonical_values.hpp"
#include "core/structured/session/combinator_frame.hpp"
#include "core/structured/session/cursor_queries.hpp"
#include "core/structured/session/frame_stack.hpp"
#include "core/structured/session/nested_state.hpp"
#include "core/structured/session/number_check.hpp"
#include "core/structured/session/object_frame.hpp"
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

// JSON's four whitespace bytes, in the order of NumberTokenSplit::spaces.
constexpr std::array<std::uint8_t, 4> kSpaceBytes = {' ', '\t', '\n', '\r'};

constexpr std::size_t space_index(std::uint8_t b) noexcept {
  return b == ' ' ? 0 : b == '\t' ? 1 : b == '\n' ? 2 : 3;
}

// Whether a token that is no number token may be taken after a started number: after its number
// bytes, whitespace (which ends the number) and then nothing but a comma, a closing bracket or
// its end. Any other byte there ends the number, or follows its end, and goes to the frame
// below, which takes only whitespace, a comma or a closing bracket after a value. JSON's grammar
// also decides the first byte after that one, whatever the schema: after a comma (and
// whitespace) a key's quote or a value's first byte; after a closing bracket, which ends a value
// of the frame below it (or the document), a comma or a closing bracket again. This is the test
// for automata that may stand inside a number without a number frame saying so
// (automata_inside_number checks them to this depth).
bool may_follow_started_number(std::span<const std::uint8_t> bytes) noexcept {
  auto at = std::find_if_not(bytes.begin(), bytes.end(), is_number_byte);
  at = std::find_if_not(at, bytes.end(), is_json_space);
  if (at == bytes.end()) return true;
  const std::uint8_t closing = *at;
  if (closing != ',' && closing != ']' && closing != '}') return false;
  at = std::find_if_not(at + 1, bytes.end(), is_json_space);
  if (at == bytes.end()) return true;
  const std::uint8_t b = *at;
  if (closing != ',') return b == ',' || b == ']' || b == '}';
  return b == '"' || b == '{' || b == '[' || b == '-' || (b >= '0' && b <= '9') || b == 't' ||
         b == 'f' || b == 'n';
}

constexpr bool is_digit(std::uint8_t b) noexcept {
  return b >= '0' && b <= '9';
}

// Whether `bytes`, read after a comma and any whitespace, may begin a key or a value as JSON
// writes them: a quote (then anything: a string's bytes), a digit, a `-` before a digit, a
// literal's prefix (then anything once it is whole), an object's `{` before whitespace, a quote
// or its `}`, an array's `[` before whitespace, a value's first byte or its `]`.
bool may_begin_member(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.empty()) return true;
  const std::uint8_t b = bytes.front();
  const auto rest = bytes.subspan(1);
  const auto next = std::find_if_not(rest.begin(), rest.end(), is_json_space);
  switch (b) {
    case '"':
      return true;
    case '-':
      return rest.empty() || is_digit(rest.front());
    case '{':
      return next == rest.end() || *next == '"' || *next == '}';
    case '[':
      return next == rest.end() || *next == ']' || *next == '"' || *next == '{' || *next == '[' ||
             *next == '-' || is_digit(*next) || *next == 't' || *next == 'f' || *next == 'n';
    case 't':
    case 'f':
    case 'n': {
      const std::string_view literal = b == 't' ? "true" : b == 'f' ? "false" : "null";
      const std::size_t n = std::min(bytes.size(), literal.size());
      return std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n),
                        literal.begin());
    }
    default:
      return is_digit(b);
  }
}

// The same test where a number frame (or a scalar any-value frame) reads the number, so that its
// bytes are a JSON number's and what follows is JSON's grammar all through the token: a number's
// last byte is a digit (an `e` is let through: a literal's last byte, where an automaton reads
// one), and after each closing bracket whitespace, a comma or a closing bracket again, up to a
// comma, after which a key or a value begins (may_begin_member).
bool may_follow_number_frame(std::span<const std::uint8_t> bytes) noexcept {
  auto at = std::find_if_not(bytes.begin(), bytes.end(), is_number_byte);
  if (at != bytes.begin() && at != bytes.end() && !is_digit(*(at - 1)) && *(at - 1) != 'e') {
    return false;
  }
  while (true) {
    at = std::find_if_not(at, bytes.end(), is_json_space);
    if (at == bytes.end()) return true;
    if (*at == ']' || *at == '}') {
      ++at;
      continue;
    }
    if (*at != ',') return false;
    at = std::find_if_not(at + 1, bytes.end(), is_json_space);
    return may_begin_member(std::span(at, bytes.end()));
  }
}

// Number bytes, then whitespace: the bytes the number's own frames read (whitespace ends the
// number and stays in its frame).
bool is_number_token(std::span<const std::uint8_t> bytes) noexcept {
  const auto at = std::find_if_not(bytes.begin(), bytes.end(), is_number_byte);
  return !bytes.empty() && std::all_of(at, bytes.end(), is_json_space);
}

struct NumberCursor {
  const NodePlan::Number* plan = nullptr;
  NumberLexer lexer;
  std::uint32_t state = 0;
  // Beside `state`, so that the copy of a row ends on whole words and a read of `state` after it
  // meets one store, not two.
  bool alive = true;
  std::uint64_t number_bytes = 0;  // the byte limit of a number in the cursor's state
};

// What a Number frame's judgement of number tokens reads of its plan where the plan steps the
// process's lexeme table (number_lexeme_table.hpp), which outlives every plan: the table, and the
// bounds, integer flag and multipleOf the range test reads (number_check.hpp). Plans alike in
// these judge every token alike, whichever schema they came from.
struct NumberPlanContent {
  const NumberLexemeTable* table = nullptr;
  std::optional<NumberBound> minimum;
  std::optional<NumberBound> maximum;
  std::optional<DecimalMultiple> multiple_of;
  bool integer_only = false;
  NumberBoundsSummary bounds;

  [[nodiscard]] static NumberPlanContent of(const NodePlan::Number& plan) {
    return {plan.lexeme_table, plan.minimum,      plan.maximum,
            plan.multiple_of,  plan.integer_only, plan.bounds};
  }
  [[nodiscard]] bool is(const NodePlan::Number& plan) const noexcept {
    return table == plan.lexeme_table && integer_only == plan.integer_only &&
           minimum == plan.minimum && maximum == plan.maximum && multiple_of == plan.multiple_of &&
           bounds == plan.bounds;
  }
};

// The number tokens as a small trie (children by byte, ids at their node) and the ByteTrie of
// every other token.
struct TreeJudgements;

struct NumberTokenSplit {
  struct Node {
    std::vector<std::pair<std::uint8_t, std::uint32_t>> children;
    std::vector<std::uint32_t> ids;
    // The ids of the node and every node below it, [below_first, below_end) of `below_ids`;
    // the nodes below it; and whether every byte below it is whitespace.
    std::uint32_t below_first = 0;
    std::uint32_t below_end = 0;
    std::uint32_t below_nodes = 0;
    bool spaces_below = true;
  };
  std::vector<Node> nodes;
  std::vector<std::uint32_t> below_ids;
  // The same trie flat, for the judgements that visit it node by node: each node's edges
  // [edges_first, edges_end) of `edge_bytes` and `edge_targets` (in the order of its children)
  // and its ids [ids_first, ids_end) of `node_ids`, at the node's index. The nodes were made in
  // the tokens' bytewise order, so the indices are preorder and a judgement reads these arrays
  // mostly forward instead of chasing two lists a node.
  struct Flat {
    std::uint32_t edges_first = 0;
    std::uint32_t edges_end = 0;
    std::uint32_t ids_first = 0;
    std::uint32_t ids_end = 0;
  };
  std::vector<Flat> flat;
  std::vector<std::uint8_t> edge_bytes;
  std::vector<std::uint32_t> edge_targets;
  std::vector<std::uint32_t> node_ids;
  // The root's children grouped by the shape of what the judgements visit below them (the
  // number bytes alone: a walk skips every other edge): a child is `like` the first child before
  // it, or itself, whose nodes below match its own edge for edge, and `to` gives, at a node's
  // offset from `like`, the node of this child in its place (UINT32_MAX where the judgements
  // visit none). A judgement from a child then visits, steps, answers and charges as one from
  // `like` with the same model does, node for node: one judgement serves them all.
  struct StartShape {
    std::uint32_t node = 0;
    std::uint32_t like = 0;
    std::vector<std::uint32_t> to;
  };
  std::vector<StartShape> start_shapes;
  std::uint64_t max_bytes = 0;
  std::uint64_t pure_max_bytes = 0;  // the longest number token without whitespace
  std::optional<ByteTrie> rest;
  // The rest and the number tokens that end in whitespace after a number byte: what the
  // readers' road walks where a number frame reads the number (only those JSON lets follow a
  // number's bytes, may_follow_number_frame), and where automata alone read it (those
  // may_follow_started_number lets through).
  std::optional<ByteTrie> rest_spaced;
  std::optional<ByteTrie> rest_spaced_loose;
  // The tokens of whitespace alone, by their first byte (space, tab, line feed, return): their
  // ids, their trie and their longest length.
  struct Spaces {
    std::vector<std::uint32_t> ids;
    std::optional<ByteTrie> trie;
    std::uint64_t max_bytes = 0;
  };
  std::array<Spaces, 4> spaces;
  // The judgements of a lone cursor whose plan sets no bound (its lexeme state alone decides each
  // number token), by the shared lexeme table and state: at most kUnconstrainedStates of them,
  // each the ids taken (no more than the split's number tokens), the units the judgement spent,
  // and whether it decided every token. Kept on the split's thread, dropped with the split.
  struct Unconstrained {
    const NumberLexemeTable* table = nullptr;
    std::uint32_t state = 0;
    bool decided = false;
    std::uint64_t units = 0;
    std::vector<std::uint32_t> ids;
  };
  mutable std::vector<Unconstrained> unconstrained;
  // The judgements of any other set of lone cursors, by the cursors themselves (lexeme state and
  // lexer, and the plan: by its content where every cursor's plan steps the process's lexeme
  // table, so that an entry serves every plan alike; else by the plan, held weakly by the plan
  // that owns it, so that an entry serves that plan only): at most kConstrainedJudgements of
  // them, replaced in turn, each as an Unconstrained entry keeps its judgement. What the numbers
  // of one plan's instances, and of the schemas alike, begin with alike asks again.
  struct Constrained {
    std::vector<std::weak_ptr<const StructuredPlan>> owners;
    std::vector<NumberPlanContent> contents;  // by content: one a cursor, `owners` empty
    std::vector<NumberCursor> cursors;
    std::uint64_t key = 0;  // cursors_key of `cursors`
    bool decided = false;
    std::uint64_t units = 0;
    std::vector<std::uint32_t> ids;
  };
  mutable std::vector<Constrained> constrained;
  mutable std::size_t constrained_next = 0;
  // The readers' judgements of the number tokens below a node, by the tree model that made them
  // (tree_judgements below). Kept on the split's thread, dropped with the split. Those of value
  // starts and those of numbers already begun are kept apart, so that neither crowds out the
  // other.
  mutable std::shared_ptr<TreeJudgements> judgements;
  mutable std::shared_ptr<TreeJudgements> begun_judgements;
  bool ready = false;

  void clear() noexcept {
    nodes.clear();
    below_ids.clear();
    flat.clear();
    edge_bytes.clear();
    edge_targets.clear();
    node_ids.clear();
    start_shapes.clear();
    max_bytes = 0;
    pure_max_bytes = 0;
    rest.reset();
    rest_spaced.reset();
    rest_spaced_loose.reset();
    spaces = {};
    unconstrained.clear();
    constrained.clear();
    constrained_next = 0;
    judgements.reset();
    begun_judgements.reset();
    ready = false;
  }
};
inline constexpr std::size_t kUnconstrainedStates = 32;
inline constexpr std::size_t kConstrainedJudgements = 64;

// Fills each node's record of what lies below it (NumberTokenSplit::Node), depth first. False
// when the counts do not fit.
bool index_below(NumberTokenSplit& split) {
  split.below_ids.clear();
  // (node, next child to visit)
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stack{{0, 0}};
  split.nodes[0].below_first = 0;
  split.below_ids.insert(split.below_ids.end(), split.nodes[0].ids.begin(),
                         split.nodes[0].ids.end());
  while (!stack.empty()) {
    auto& [at, next] = stack.back();
    NumberTokenSplit::Node& node = split.nodes[at];
    if (next < node.children.size()) {
      const auto [byte, child] = node.children[next++];
      NumberTokenSplit::Node& below = split.nodes[child];
      below.below_first = static_cast<std::uint32_t>(split.below_ids.size());
      split.below_ids.insert(split.below_ids.end(), below.ids.begin(), below.ids.end());
      if (!is_json_space(byte)) node.spaces_below = false;
      stack.emplace_back(child, 0);
      continue;
    }
    if (split.below_ids.size() > UINT32_MAX) return false;
    node.below_end = static_cast<std::uint32_t>(split.below_ids.size());
    const std::uint32_t done = at;
    stack.pop_back();
    if (stack.empty()) break;
    NumberTokenSplit::Node& parent = split.nodes[stack.back().first];
    const NumberTokenSplit::Node& child = split.nodes[done];
    parent.below_nodes += child.below_nodes + 1;
    parent.spaces_below = parent.spaces_below && child.spaces_below;
  }
  return true;
}

// Fills the split's flat arrays from its nodes. False when the counts do not fit.
bool flatten_nodes(NumberTokenSplit& split) {
  std::uint64_t edges = 0;
  std::uint64_t ids = 0;
  for (const NumberTokenSplit::Node& node : split.nodes) {
    edges += node.children.size();
    ids += node.ids.size();
  }
  if (edges > UINT32_MAX || ids > UINT32_MAX) return false;
  split.flat.reserve(split.nodes.size());
  split.edge_bytes.reserve(edges);
  split.edge_targets.reserve(edges);
  split.node_ids.reserve(ids);
  for (const NumberTokenSplit::Node& node : split.nodes) {
    NumberTokenSplit::Flat flat;
    flat.edges_first = static_cast<std::uint32_t>(split.edge_bytes.size());
    for (const auto& [byte, child] : node.children) {
      split.edge_bytes.push_back(byte);
      split.edge_targets.push_back(child);
    }
    flat.edges_end = static_cast<std::uint32_t>(split.edge_bytes.size());
    flat.ids_first = static_cast<std::uint32_t>(split.node_ids.size());
    split.node_ids.insert(split.node_ids.end(), node.ids.begin(), node.ids.end());
    flat.ids_end = static_cast<std::uint32_t>(split.node_ids.size());
    split.flat.push_back(flat);
  }
  return true;
}

// Whether the nodes below `node` that a judgement visits match those below `like` edge for edge
// (the number bytes of each, in order), each of them set at its counterpart's offset from `like`
// in `to`. False where they differ, or lie outside the nodes below `like`.
bool same_number_shape(const NumberTokenSplit& split, std::uint32_t like, std::uint32_t node,
                       std::vector<std::uint32_t>& to) {
  to.assign(std::size_t{split.nodes[like].below_nodes} + 1, UINT32_MAX);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stack{{like, node}};
  while (!stack.empty()) {
    const auto [u, v] = stack.back();
    stack.pop_back();
    if (u < like || u - like >= to.size() || u >= split.flat.size() || v >= split.flat.size()) {
      return false;
    }
    to[u - like] = v;
    const NumberTokenSplit::Flat& a = split.flat[u];
    const NumberTokenSplit::Flat& b = split.flat[v];
    std::uint32_t i = a.edges_first;
    std::uint32_t j = b.edges_first;
    for (;;) {
      while (i < a.edges_end && !is_number_byte(split.edge_bytes[i])) ++i;
      while (j < b.edges_end && !is_number_byte(split.edge_bytes[j])) ++j;
      if (i == a.edges_end || j == b.edges_end) break;
      if (split.edge_bytes[i] != split.edge_bytes[j]) return false;
      stack.emplace_back(split.edge_targets[i++], split.edge_targets[j++]);
    }
    if (i != a.edges_end || j != b.edges_end) return false;
  }
  return true;
}

// Groups the root's children by shape (NumberTokenSplit::StartShape).
bool shape_starts(NumberTokenSplit& split) {
  if (split.nodes.empty()) return true;
  for (const auto& [byte, node] : split.nodes.front().children) {
    NumberTokenSplit::StartShape shape;
    shape.node = node;
    shape.like = node;
    for (const NumberTokenSplit::StartShape& earlier : split.start_shapes) {
      if (earlier.like == earlier.node && same_number_shape(split, earlier.node, node, shape.to)) {
        shape.like = earlier.node;
        break;
      }
    }
    if (shape.like == node && !same_number_shape(split, node, node, shape.to)) return false;
    split.start_shapes.push_back(std::move(shape));
  }
  return true;
}

// Reads every token of `trie` (ids below `width`) into the split. False when the trie is not
// consistent (the exact walk of it then reports how) or the rest cannot be built.
bool build_split(NumberTokenSplit& split, const ByteTrie& trie, std::uint64_t width) {
  // The tokens of the rest, as (byte offset, byte end, id offset, id end) into two pools.
  std::vector<std::uint8_t> blob;
  std::vector<std::uint32_t> ids;
  std::vector<std::array<std::uint64_t, 4>> kept;
  std::vector<std::array<std::uint64_t, 4>> kept_spaced;
  std::vector<std::array<std::uint64_t, 4>> kept_loose;
  std::array<std::vector<std::array<std::uint64_t, 4>>, 4> kept_spaces;
  split.nodes.assign(1, {});
  split.max_bytes = 0;
  split.pure_max_bytes = 0;
  // The tokens come out in ascending bytewise order, as the trie build wants them.
  const auto visit = [&](std::uint32_t, std::span<const std::uint8_t> path,
                         std::span<const std::uint32_t> leaf) {
    if (leaf.empty()) return;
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
      if (std::all_of(path.begin(), path.end(), is_number_byte)) {
        split.pure_max_bytes = std::max<std::uint64_t>(split.pure_max_bytes, path.size());
      } else {
        const std::array<std::uint64_t, 4> record = {blob.size(), blob.size() + path.size(),
                                                     ids.size(), ids.size() + leaf.size()};
        if (is_number_byte(path.front())) {
          kept_loose.push_back(record);
          if (may_follow_number_frame(path)) kept_spaced.push_back(record);
        } else {
          const auto lead = space_index(path.front());
          kept_spaces[lead].push_back(record);
          auto& spaces = split.spaces[lead];
          spaces.ids.insert(spaces.ids.end(), leaf.begin(), leaf.end());
          spaces.max_bytes = std::max<std::uint64_t>(spaces.max_bytes, path.size());
        }
        blob.insert(blob.end(), path.begin(), path.end());
        ids.insert(ids.end(), leaf.begin(), leaf.end());
      }
    } else if (may_follow_started_number(path)) {
      // Any other token that reads number bytes and then a byte no value is followed by is
      // refused wherever the road serves (see may_follow_started_number): left out.
      const std::array<std::uint64_t, 4> record = {blob.size(), blob.size() + path.size(),
                                                   ids.size(), ids.size() + leaf.size()};
      kept_loose.push_back(record);
      if (may_follow_number_frame(path)) {
        kept.push_back(record);
        kept_spaced.push_back(record);
      }
      blob.insert(blob.end(), path.begin(), path.end());
      ids.insert(ids.end(), leaf.begin(), leaf.end());
    }
  };
  const auto every = [](std::span<const std::uint8_t>) { return true; };
  if (trie.node_count() > 0 && !detail::visit_subtree(trie, 0, {}, width, visit, every)) {
    return false;
  }
  const auto trie_of = [&](const std::vector<std::array<std::uint64_t, 4>>& list) {
    std::vector<TrieRecord> records;
    records.reserve(list.size());
    for (const auto& [b0, b1, i0, i1] : list) {
      records.push_back({std::span<const std::uint8_t>(blob.data() + b0, b1 - b0),
                         std::span<const std::uint32_t>(ids.data() + i0, i1 - i0)});
    }
    return build_byte_trie(records, trie.fingerprint(), kCatalogueTrieNodeFuel,
                           kCatalogueTrieLeafLimit);
  };
  auto rest = trie_of(kept);
  if (!rest) return false;
  auto spaced = trie_of(kept_spaced);
  if (!spaced) return false;
  auto loose = trie_of(kept_loose);
  if (!loose) return false;
  for (std::size_t lead = 0; lead < kept_spaces.size(); ++lead) {
    if (kept_spaces[lead].empty()) continue;
    auto spaces = trie_of(kept_spaces[lead]);
    if (!spaces) return false;
    split.spaces[lead].trie.emplace(std::move(*spaces));
  }
  if (!index_below(split)) return false;
  if (!flatten_nodes(split)) return false;
  if (!shape_starts(split)) return false;
  split.rest.emplace(std::move(*rest));
  split.rest_spaced.emplace(std::move(*spaced));
  split.rest_spaced_loose.emplace(std::move(*loose));
  return true;
}

// The split of `trie`, made once per trie on each thread. Null when it cannot be made.
const NumberTokenSplit* number_token_split(
    const std::shared_ptr<const StructuredTokenCatalogue>& catalogue, const ByteTrie& trie,
    std::uint64_t width) {
  return detail::thread_trie_split<NumberTokenSplit>(catalogue, trie, width, &build_split);
}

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
                       true, root.limits.number_bytes});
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
    cursors.push_back({&number_plan_of(*nested->plan, number->node), number->lexer, number->state,
                       true, nested->limits.number_bytes});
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

// Whether more whitespace leaves the cursor as it is: the number has ended (its lexer then
// ignores whitespace) and its lexeme automaton loops on every whitespace byte.
bool number_spaces_stay(const NumberCursor& cursor) noexcept {
  return cursor.lexer.ended &&
         std::all_of(kSpaceBytes.begin(), kSpaceBytes.end(), [&](std::uint8_t b) {
           return number_lexeme_step(*cursor.plan, cursor.state, b) == cursor.state;
         });
}

// The judged `ids` into `taken` when given (checked whole, then appended at once), else into
// `out`, each checked against the vocabulary's width.
StructuredResult<void> take_ids(std::span<const std::uint32_t> ids, std::span<std::uint8_t> out,
                                std::uint64_t width, std::vector<std::uint32_t>* taken) {
  if (taken != nullptr) {
    // Most nodes of the number tokens' trie end one token or none: those skip the range append.
    if (ids.size() <= 1) {
      if (ids.empty()) return {};
      if (ids.front() >= width) {
        return detail::mask_engine_failure(ErrorCode::ArtifactOutOfBounds,
                                           detail::kMaskWidthMismatch);
      }
      taken->push_back(ids.front());
      return {};
    }
    if (std::any_of(ids.begin(), ids.end(), [width](std::uint32_t id) { return id >= width; })) {
      return detail::mask_engine_failure(ErrorCode::ArtifactOutOfBounds,
                                         detail::kMaskWidthMismatch);
    }
    taken->insert(taken->end(), ids.begin(), ids.end());
    return {};
  }
  for (const std::uint32_t id : ids) {
    if (id >= width || id / 8 >= out.size()) {
      return detail::mask_engine_failure(ErrorCode::ArtifactOutOfBounds,
                                         detail::kMaskWidthMismatch);
    }
    out[id >> 3] |= static_cast<std::uint8_t>(1u << (id & 7));
  }
  return {};
}

// Marks the number tokens some cursor keeps, depth first over the split's trie with one row of
// cursors per depth. One unit per live cursor stepped. False when some cursor's answer is
// Unknown (the mask then partly written).
// With `taken` given, the ids go there instead of `out`.
StructuredResult<bool> judge_number_tokens(const NumberTokenSplit& split,
                                           std::span<const NumberCursor> start,
                                           std::span<std::uint8_t> out, std::uint64_t width,
                                           std::uint64_t mask_work, std::uint64_t& work,
                                           std::vector<std::uint32_t>* taken = nullptr) {
  const std::size_t n = start.size();
  // Kept by the thread from one judgement to the next and never shrunk: each row below the first
  // is written before it is read, so what an earlier judgement left there is never seen.
  static thread_local std::vector<NumberCursor> rows;
  const std::size_t need = n * (split.max_bytes + 1);
  if (rows.size() < need) rows.resize(need);
  std::copy(start.begin(), start.end(), rows.begin());
  // (next edge to visit, the node's edge end, depth)
  struct Entry {
    std::uint32_t edge;
    std::uint32_t end;
    std::uint32_t depth;
  };
  std::vector<Entry> stack{{split.flat[0].edges_first, split.flat[0].edges_end, 0}};
  while (!stack.empty()) {
    Entry& top = stack.back();
    if (top.edge >= top.end) {
      stack.pop_back();
      continue;
    }
    const std::uint8_t byte = split.edge_bytes[top.edge];
    const std::uint32_t target = split.edge_targets[top.edge];
    ++top.edge;
    const std::uint32_t depth = top.depth + 1;
    const NumberCursor* from = rows.data() + std::size_t{top.depth} * n;
    NumberCursor* to = rows.data() + std::size_t{depth} * n;
    bool any = false;
    for (std::size_t c = 0; c < n; ++c) {
      // A dead cursor's row is read for its flag alone: not copied.
      if (!from[c].alive) {
        to[c].alive = false;
        continue;
      }
      to[c] = from[c];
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
    const NumberTokenSplit::Flat& reached = split.flat[target];
    // Below a whitespace byte that ended the number, where each live cursor's lexeme stays put
    // on whitespace, further whitespace leaves every cursor as it is: each token below is kept
    // as this one is, charged as the walk below would charge it.
    const bool settled = is_json_space(byte) && split.nodes[target].spaces_below &&
                         std::all_of(to, to + n, [](const NumberCursor& c) {
                           return !c.alive || number_spaces_stay(c);
                         });
    std::span<const std::uint32_t> ids(split.node_ids.data() + reached.ids_first,
                                       reached.ids_end - reached.ids_first);
    if (settled) {
      const NumberTokenSplit::Node& below = split.nodes[target];
      const auto live = static_cast<std::uint64_t>(
          std::count_if(to, to + n, [](const NumberCursor& c) { return c.alive; }));
      const std::uint64_t units = std::uint64_t{below.below_nodes} * live;
      if (work > mask_work || mask_work - work < units) {
        return detail::mask_limit_failure(LimitKind::MaskWork, mask_work + 1, mask_work);
      }
      work += units;
      ids = std::span(split.below_ids)
                .subspan(below.below_first, below.below_end - below.below_first);
    }
    if (auto r = take_ids(ids, out, width, taken); !r) return std::unexpected(r.error());
    // A node without children has nothing more to visit: not stacked.
    if (!settled && reached.edges_first != reached.edges_end) {
      stack.push_back({reached.edges_first, reached.edges_end, depth});
    }
  }
  return true;
}

// `judge_number_tokens` for one cursor whose plan sets no bound: its answer for every token
// follows from its lexeme state alone (no range is checked), so it is made once per shared
// lexeme table and state on the split's thread and set from there, charged the units it took.
StructuredResult<bool> judge_unconstrained(const NumberTokenSplit& split,
                                           const NumberCursor& cursor,
                                           std::span<std::uint8_t> out, std::uint64_t width,
                                           std::uint64_t mask_work, std::uint64_t& work) {
  const NumberLexemeTable* table = cursor.plan->lexeme_table;
  const NumberTokenSplit::Unconstrained* kept = nullptr;
  for (const auto& entry : split.unconstrained) {
    if (entry.table == table && entry.state == cursor.state) kept = &entry;
  }
  if (kept == nullptr) {
    NumberTokenSplit::Unconstrained fresh;
    fresh.table = table;
    fresh.state = cursor.state;
    std::uint64_t spent = work;
    auto judged = judge_number_tokens(split, std::span(&cursor, 1), out, width, mask_work, spent,
                                      &fresh.ids);
    if (!judged) return judged;
    fresh.decided = *judged;
    fresh.units = spent - work;
    if (split.unconstrained.size() >= kUnconstrainedStates) {
      split.unconstrained.erase(split.unconstrained.begin());
    }
    split.unconstrained.push_back(std::move(fresh));
    kept = &split.unconstrained.back();
  } else if (work > mask_work || mask_work - work < kept->units) {
    return detail::mask_limit_failure(LimitKind::MaskWork, mask_work + 1, mask_work);
  }
  work += kept->units;
  if (!kept->decided) return false;
  for (const std::uint32_t id : kept->ids) {
    if (id >= width || id / 8 >= out.size()) {
      return detail::mask_engine_failure(ErrorCode::ArtifactOutOfBounds,
                                         detail::kMaskWidthMismatch);
    }
    out[id >> 3] |= static_cast<std::uint8_t>(1u << (id & 7));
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

// The readers' road: a number heard by several cursors, each the top of a state in a tree of
// nested states under combinators, negations, unevaluated frames and containers (a typeless item
// or member, a union of types, a oneOf of objects whose members are numbers). Every state of
// the tree reads the same number, so its top frame is a Number frame, a scalar any-value frame
// inside a number, an automaton (a Regular frame or an automaton cursor), or a cursor frame whose
// cursors lead to further states; the frames below the tops are containers that hear nothing of a
// value's bytes. A number byte never ends the number it continues, so a token of number bytes
// is taken exactly when the tree's rule keeps the root alive after its last byte: a reader keeps
// a byte or dies; an anyOf or oneOf lives while some live branch does, an allOf while all do, a
// negation (decided) and an unevaluated frame while their value cursors (and the inner one) do.
// A combinator also refuses a byte after which no live branch can take a further byte unless
// its mode holds now; a branch that reads a number, or holds a container, can always take one, and
// where that is all that could keep the frame going the road declines. The dependent schemas
// of the objects below hear the bytes too: a triggered one must take them, one not yet triggered
// observes, as a negated cursor that cannot refuse and an unevaluated candidate do. The readers
// are judged on copies, identical ones once; the tree's rule over their answers is remembered per
// answer set. A negation whose negated cursor reads the number refuses a byte after which every
// completion of it lies among the negated schema's numbers (cursor_number_cannot_escape): a guard
// reader stands for that question, its cover nodes mirroring the negated state shape for shape
// (a number frame's plan, an anyOf some live branch of which covers, an allOf all of whose
// branches do), asked over the readers after each byte; once it has refused, the token and every
// longer one are. What is not modelled declines: observed arrays (uniqueItems, contains), two live
// oneOf branches of one identity, a finite key scope asked about a key, anything deeper than 32
// states or with more than 32 distinct readers.

constexpr std::uint32_t kTreeDepth = 32;
constexpr std::size_t kTreeReaders = 32;
constexpr std::uint64_t kTreeTokenBytes = 16;

struct TreeReader {
  // Guard: a negation's question of its negated number; alive until some byte left every
  // completion among the negated schema's numbers (`state` is the root of its cover nodes).
  enum class Kind : std::uint8_t { Number, Scalar, Automaton, Guard };
  Kind kind = Kind::Number;
  bool frame = false;  // an automaton read by a Regular frame (its own end is known)
  bool alive = true;
  bool continues = true;
  const NodePlan::Number* plan = nullptr;
  const ByteDfa* dfa = nullptr;
  // A shared judgement's Number reader: its plan's lexeme table, the plan dropped.
  const NumberLexemeTable* table = nullptr;
  NumberLexer lexer;
  std::uint32_t state = 0;  // lexeme state, automaton state, or scalar position

  [[nodiscard]] bool same_as(const TreeReader& other) const noexcept {
    return kind == other.kind && frame == other.frame && plan == other.plan && dfa == other.dfa &&
           state == other.state && lexer == other.lexer;
  }
};

struct TreeNode {
  enum class Kind : std::uint8_t { Leaf, Union, Meet };
  Kind kind = Kind::Leaf;
  std::uint32_t reader = 0;
  std::uint32_t first = 0;  // children in TreeModel::children
  std::uint32_t count = 0;
  // Meet: the child whose ability to go on is the node's (a value cursor), or none (any child).
  std::uint32_t goes_on_by = UINT32_MAX;
  bool viability = false;   // a combinator: alive with no child able to go on is not decided
  bool refuses = false;     // a leaf whose value has ended: it refuses every number byte
  bool containers = false;  // a state with frames below its top: alive means it can go on
  friend bool operator==(const TreeNode&, const TreeNode&) = default;
};

struct TreeModel {
  std::vector<TreeReader> readers;
  std::vector<TreeNode> nodes;
  std::vector<std::uint32_t> children;
  std::uint32_t root = 0;
  std::uint64_t room = 0;  // the longest token's bytes
  std::uint64_t examined = 0;
  // The undo entries each stepped state needs, and the states whose Regular frame may close,
  // reserved once the whole tree is modelled (so that a declined tree changes nothing).
  std::vector<std::pair<SessionState*, std::uint64_t>> journals;
  std::vector<SessionState*> closing;
  bool number_seen = false;
  // Whether every reader and every automaton that hears a byte of the tree (observers included)
  // takes the four whitespace bytes alike from where it stands (see space_leads_alike); a guard
  // is not looked into, and counts as one that may not.
  bool spaces_alike = true;

  void clear() noexcept {
    readers.clear();
    nodes.clear();
    children.clear();
    root = 0;
    room = 0;
    examined = 0;
    journals.clear();
    closing.clear();
    number_seen = false;
    spaces_alike = true;
  }
};

// The rule's answers by the readers' (alive, goes on) bits, at most kTreeAnswers of them: an
// open-addressed table (a key is never 0: some reader is alive) of 0 dead, 1 alive, 2 undecided.
constexpr std::size_t kTreeAnswers = 256;
constexpr std::size_t kTreeAnswerSlots = 512;
struct TreeAnswers {
  std::array<std::uint64_t, kTreeAnswerSlots> keys{};
  std::array<std::uint8_t, kTreeAnswerSlots> verdicts{};
  // The slots filled, so that emptying the table touches only them.
  std::array<std::uint16_t, kTreeAnswers> filled{};
  std::size_t count = 0;

  void clear() noexcept {
    for (std::size_t i = 0; i < count; ++i) keys[filled[i]] = 0;
    count = 0;
  }
  [[nodiscard]] std::size_t slot_of(std::uint64_t key) const noexcept {
    std::size_t at = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 55);
    while (keys[at] != 0 && keys[at] != key) at = (at + 1) % kTreeAnswerSlots;
    return at;
  }
  // 3 when the key has no answer yet.
  [[nodiscard]] std::uint8_t find(std::uint64_t key) const noexcept {
    const std::size_t at = slot_of(key);
    return keys[at] == key ? verdicts[at] : 3;
  }
  void keep(std::uint64_t key, std::uint8_t verdict) noexcept {
    if (count >= kTreeAnswers) return;
    const std::size_t at = slot_of(key);
    if (keys[at] == key) return;
    keys[at] = key;
    verdicts[at] = verdict;
    filled[count++] = static_cast<std::uint16_t>(at);
  }
};

// A node being visited: its next edge, its edge end (NumberTokenSplit::Flat) and its depth.
struct TreeWalkEntry {
  std::uint32_t edge;
  std::uint32_t end;
  std::uint32_t depth;
};

// What `continues_with_value_byte` answered for automaton states during one judgement, direct
// mapped by state: the judgement asks it after every byte an automaton reader takes, of the few
// states the number's bytes lead to, and the answer is the automaton's alone. Emptied at the
// start of each judgement, so that an automaton freed since never answers.
struct ContinuesCache {
  static constexpr std::size_t kSlots = 64;
  std::array<const ByteDfa*, kSlots> dfa{};
  std::array<std::uint32_t, kSlots> state{};
  std::array<bool, kSlots> continues{};

  void clear() noexcept { dfa.fill(nullptr); }
  [[nodiscard]] bool ask(const ByteDfa& automaton, std::uint32_t at) noexcept {
    const std::size_t slot = at % kSlots;
    if (dfa[slot] == &automaton && state[slot] == at) return continues[slot];
    const bool answer = continues_with_value_byte(automaton, at);
    dfa[slot] = &automaton;
    state[slot] = at;
    continues[slot] = answer;
    return answer;
  }
};

// The storage of the readers' road, kept by the thread from one mask to the next (each use
// empties it), so that a mask does not allocate it afresh. Held by pointer, off the thread's
// static TLS.
struct TreeScratch {
  TreeModel model;
  std::vector<TreeReader> rows;
  std::vector<TreeWalkEntry> stack;
  TreeAnswers answers;
  ContinuesCache continues;
  std::vector<std::uint32_t> taken;
  std::vector<std::uint32_t> offsets;  // the nodes a shaped judgement took
};

// The thread's scratch, emptied; null when it cannot be allocated (the road then declines).
TreeScratch* tree_scratch() noexcept {
  static thread_local std::unique_ptr<TreeScratch> scratch;
  if (scratch == nullptr) scratch.reset(new (std::nothrow) TreeScratch);
  if (scratch != nullptr) scratch->model.clear();
  return scratch.get();
}

// What judge_tree_tokens decided from a node of the split for one tree model: the model's
// readers, nodes and rule (which alone decide the judgement; the readers name nodes of their
// plan, so the entry holds the plan weakly and serves that plan only), the ids taken and the
// units the judgement spent. Only judgements that decided every token are kept. At most
// kTreeJudgements entries a set of begun numbers, kStartJudgements one of value starts (each
// judges up to eleven first bytes, a set each), each at most the split's number tokens: what the
// value starts of a plan's arrays and members, and the documents' first values, ask again and
// again.
struct TreeJudgement {
  std::weak_ptr<const StructuredPlan> owner;
  std::vector<TreeReader> readers;
  std::vector<TreeNode> nodes;
  std::vector<std::uint32_t> children;
  std::uint32_t root = 0;
  std::uint64_t room = 0;
  std::uint32_t start = 0;
  std::uint64_t width = 0;
  std::uint64_t units = 0;
  std::vector<std::uint32_t> ids;
  // Kept by what its readers read of their plans (plan_bounds_only below): each reader's, at its
  // index (a scalar's empty).
  std::vector<NumberPlanContent> contents;
  // A judgement that serves every start shaped as `start` (NumberTokenSplit::StartShape) keeps
  // the nodes it took, as offsets from `start`, in place of `ids`: each start takes its own.
  bool shaped = false;
  std::vector<std::uint32_t> offsets;
  // The ids each start took from it, by the start's index in the split's shapes, once taken:
  // the judgement is asked again and again, and the ids of a start never change.
  mutable std::vector<std::optional<std::vector<std::uint32_t>>> ids_by_start;
};
constexpr std::size_t kTreeJudgements = 32;
constexpr std::size_t kStartJudgements = kTreeJudgements * 11;
struct TreeJudgements {
  std::vector<TreeJudgement> entries;
  std::size_t next = 0;
  // Those whose readers name nothing of their plan (plan_free below): they serve every plan,
  // kept apart so that the plans' own do not crowd them out.
  std::vector<TreeJudgement> shared;
  std::size_t shared_next = 0;
  // Those of the rest whose readers read nothing of their plans but their bounds
  // (plan_bounds_only below): they serve every plan whose readers are bounded alike.
  std::vector<TreeJudgement> alike;
  std::size_t alike_next = 0;
  // Each entry's judgement_key, at the entry's index: a full set holds hundreds of entries, and
  // a look for one reads these contiguous words rather than every entry's records.
  std::vector<std::uint64_t> entry_keys;
  std::vector<std::uint64_t> shared_keys;
  std::vector<std::uint64_t> alike_keys;
};

// The fields a judgement is found by but its readers (start, width, the model's root, room,
// nodes and children, and how many readers), folded into one word: judgements whose fields are
// equal have equal keys, so an entry whose key differs is not the one looked for.
std::uint64_t judgement_key(const TreeModel& model, std::uint32_t start,
                            std::uint64_t width) noexcept {
  std::uint64_t h = 0x9E3779B97F4A7C15ull;
  const auto mix = [&h](std::uint64_t v) {
    h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    h *= 0xBF58476D1CE4E5B9ull;
  };
  mix(start);
  mix(width);
  mix(model.root);
  mix(model.room);
  mix(model.readers.size());
  mix(model.nodes.size());
  mix(model.children.size());
  for (const TreeNode& n : model.nodes) {
    mix(static_cast<std::uint64_t>(n.kind) | (std::uint64_t{n.viability} << 8) |
        (std::uint64_t{n.refuses} << 9) | (std::uint64_t{n.containers} << 10) |
        (std::uint64_t{n.reader} << 32));
    mix(std::uint64_t{n.first} | (std::uint64_t{n.count} << 32));
    mix(n.goes_on_by);
  }
  for (const std::uint32_t c : model.children) mix(c);
  return h;
}

// Whether a reader judges by nothing of its plan: a scalar any-value frame (its position alone),
// or a Number frame whose plan sets no bound and steps the process's lexeme table (its lexeme
// state alone, see same_reader).
bool plan_free(const TreeReader& r) noexcept {
  if (r.kind == TreeReader::Kind::Scalar) return true;
  return r.kind == TreeReader::Kind::Number && r.plan != nullptr &&
         r.plan->lexeme_table != nullptr && !number_plan_constrained(*r.plan);
}

// Whether a reader judges by nothing of its plan but what NumberPlanContent holds: a plan-free
// reader, or a Number frame whose plan steps the process's lexeme table.
bool plan_bounds_only(const TreeReader& r) noexcept {
  if (r.kind == TreeReader::Kind::Scalar) return true;
  return r.kind == TreeReader::Kind::Number && r.plan != nullptr && r.plan->lexeme_table != nullptr;
}

// Whether the reader `r` (plan_bounds_only) judges as `kept`, of a judgement kept by the
// contents of its readers' plans, does, its plan's `content`.
bool same_bounded_reader(const TreeReader& kept, const NumberPlanContent& content,
                         const TreeReader& r) noexcept {
  if (kept.kind != r.kind || kept.alive != r.alive || kept.continues != r.continues ||
      kept.frame != r.frame || kept.state != r.state || !(kept.lexer == r.lexer)) {
    return false;
  }
  return r.kind != TreeReader::Kind::Number || (r.plan != nullptr && content.is(*r.plan));
}

// A reader as a shared judgement keeps it: its plan dropped (the judgement may outlive it), its
// lexeme table kept in its place.
TreeReader without_plan(TreeReader r) noexcept {
  if (r.kind == TreeReader::Kind::Number && r.plan != nullptr) r.table = r.plan->lexeme_table;
  r.plan = nullptr;
  r.lexer = NumberLexer{};
  return r;
}

// Whether the plan-free reader `r` judges as the shared judgement's `kept` does.
bool same_free_reader(const TreeReader& kept, const TreeReader& r) noexcept {
  if (!plan_free(r)) return false;
  const TreeReader bare = without_plan(r);
  return kept.kind == bare.kind && kept.alive == bare.alive && kept.continues == bare.continues &&
         kept.frame == bare.frame && kept.dfa == bare.dfa && kept.state == bare.state &&
         kept.table == bare.table;
}

// Whether two readers judge every number token alike. A Number frame whose plan sets no bound
// judges by its lexeme state alone (no range is checked), so its lexer's value does not count.
bool same_reader(const TreeReader& a, const TreeReader& b) noexcept {
  if (a.alive != b.alive || a.continues != b.continues) return false;
  if (a.kind == TreeReader::Kind::Number && b.kind == TreeReader::Kind::Number &&
      a.plan == b.plan && a.plan != nullptr && !number_plan_constrained(*a.plan)) {
    return a.frame == b.frame && a.dfa == b.dfa && a.state == b.state;
  }
  return a.same_as(b);
}

bool same_plan(const std::weak_ptr<const StructuredPlan>& owner,
               const std::shared_ptr<const StructuredPlan>& plan) noexcept {
  return plan != nullptr && !owner.expired() && !owner.owner_before(plan) &&
         !plan.owner_before(owner);
}

// The automata whose tables are compared whole for a judgement of another plan: larger ones are
// left to their own plan's judgements.
constexpr std::uint64_t kAlikeAutomatonStates = 64;
constexpr std::uint64_t kAlikeAutomatonEdges = 1024;

// Whether two automata step alike from every state: the same start, classes (the map, whose
// members follow from it), rows and edges, and accepting states. Whether a value byte continues
// from a state, and every step, follow from those alone.
bool same_automaton(const ByteDfa& a, const ByteDfa& b) noexcept {
  if (&a == &b) return true;
  if (a.state_count() > kAlikeAutomatonStates || a.edge_count() > kAlikeAutomatonEdges ||
      a.start() != b.start() || a.state_count() != b.state_count() ||
      a.class_count() != b.class_count() || a.edge_count() != b.edge_count() ||
      a.class_map() != b.class_map()) {
    return false;
  }
  const auto rows_a = a.row_offsets();
  const auto rows_b = b.row_offsets();
  const auto edges_a = a.edges();
  const auto edges_b = b.edges();
  if (!std::equal(rows_a.begin(), rows_a.end(), rows_b.begin(), rows_b.end()) ||
      !std::equal(edges_a.begin(), edges_a.end(), edges_b.begin(), edges_b.end(),
                  [](const ByteDfaEdge& x, const ByteDfaEdge& y) {
                    return x.class_id == y.class_id && x.target == y.target;
                  })) {
    return false;
  }
  for (std::uint32_t state = 0; state < a.state_count(); ++state) {
    if (a.is_accepting(state) != b.is_accepting(state)) return false;
  }
  return true;
}

// Whether the reader `r` of one plan judges every number token as `kept`, of a judgement of
// another plan (alive while asked), does: the same kind, flags and state, and what each reads of
// its plan the same in content (a Number frame's lexeme table and bounds with the same lexer, an
// automaton's tables). A guard reads its plan's negated numbers through the model: not compared.
bool same_reader_content(const TreeReader& kept, const TreeReader& r) noexcept {
  if (kept.kind != r.kind || kept.alive != r.alive || kept.continues != r.continues ||
      kept.frame != r.frame || kept.state != r.state) {
    return false;
  }
  switch (r.kind) {
    case TreeReader::Kind::Scalar:
      return true;
    case TreeReader::Kind::Number:
      return kept.plan != nullptr && r.plan != nullptr && r.plan->lexeme_table != nullptr &&
             kept.lexer == r.lexer && NumberPlanContent::of(*kept.plan).is(*r.plan);
    case TreeReader::Kind::Automaton:
      return kept.dfa != nullptr && r.dfa != nullptr && same_automaton(*kept.dfa, *r.dfa);
    case TreeReader::Kind::Guard:
      return false;
  }
  return false;
}

// The split's judgement for `model` from `start`, or null.
const TreeJudgement* find_tree_judgement(const std::shared_ptr<TreeJudgements>& judgements,
                                         const TreeModel& model,
                                         const std::shared_ptr<const StructuredPlan>& plan,
                                         std::uint32_t start, std::uint64_t width,
                                         bool shaped) noexcept {
  if (judgements == nullptr) return nullptr;
  const std::uint64_t key = judgement_key(model, start, width);
  const auto scan = [key](const std::vector<std::uint64_t>& keys,
                          const std::vector<TreeJudgement>& list,
                          const auto& matches) -> const TreeJudgement* {
    const std::size_t n = std::min(keys.size(), list.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (keys[i] == key && matches(list[i])) return &list[i];
    }
    return nullptr;
  };
  const auto same_fields = [&](const TreeJudgement& j) {
    return j.start == start && j.shaped == shaped && j.width == width && j.root == model.root &&
           j.room == model.room && j.readers.size() == model.readers.size() &&
           j.nodes == model.nodes && j.children == model.children;
  };
  // A shared judgement's readers match plan-free readers alone, one kept by its plans' bounds
  // readers that read no more of their plans, and a plan's own judgement holds some reader that
  // reads more (keep_tree_judgement sorts them so; a reader that judges alike has the same plan,
  // one bounded alike, or none): a model is looked for in the one set that can hold it.
  if (std::all_of(model.readers.begin(), model.readers.end(), plan_free)) {
    return scan(judgements->shared_keys, judgements->shared, [&](const TreeJudgement& j) {
      return same_fields(j) && std::equal(j.readers.begin(), j.readers.end(), model.readers.begin(),
                                          same_free_reader);
    });
  }
  if (std::all_of(model.readers.begin(), model.readers.end(), plan_bounds_only)) {
    return scan(judgements->alike_keys, judgements->alike, [&](const TreeJudgement& j) {
      if (!same_fields(j) || j.contents.size() != j.readers.size()) return false;
      for (std::size_t i = 0; i < j.readers.size(); ++i) {
        if (!same_bounded_reader(j.readers[i], j.contents[i], model.readers[i])) return false;
      }
      return true;
    });
  }
  // A plan's own judgement serves that plan, and another plan alike in what its readers read
  // (the same schema compiled again, or under another draft) while the plan that made it lives.
  return scan(judgements->entry_keys, judgements->entries, [&](const TreeJudgement& j) {
    if (!same_fields(j)) return false;
    if (same_plan(j.owner, plan)) {
      return std::equal(j.readers.begin(), j.readers.end(), model.readers.begin(), same_reader);
    }
    const auto kept_plan = j.owner.lock();
    return kept_plan != nullptr && plan != nullptr &&
           std::equal(j.readers.begin(), j.readers.end(), model.readers.begin(),
                      same_reader_content);
  });
}

// Keeps `entry` under `key` in a ring of `capacity`: appended while there is room, else in place
// of the oldest. The key is placed only once its entry is: the keys' room is reserved first, so a
// refused append leaves both as they were.
void keep_in_ring(std::vector<TreeJudgement>& entries, std::vector<std::uint64_t>& keys,
                  std::size_t& next, std::size_t capacity, TreeJudgement&& entry,
                  std::uint64_t key) {
  if (entries.size() < capacity) {
    keys.reserve(capacity);
    entries.push_back(std::move(entry));
    keys.push_back(key);
  } else {
    entries[next] = std::move(entry);
    keys[next] = key;
    next = (next + 1) % capacity;
  }
}

thread_local std::uint64_t judgements_kept = 0;

// Keeps a judgement that decided every token (a refused allocation only leaves it out).
void keep_tree_judgement(std::shared_ptr<TreeJudgements>& judgements, const TreeModel& model,
                         const std::shared_ptr<const StructuredPlan>& plan, std::uint32_t start,
                         std::uint64_t width, std::uint64_t units,
                         std::span<const std::uint32_t> ids, std::size_t capacity,
                         std::span<const std::uint32_t> offsets, bool shaped) noexcept {
  if (plan == nullptr) return;
  ++judgements_kept;
  try {
    if (judgements == nullptr) judgements = std::make_shared<TreeJudgements>();
    TreeJudgements& kept = *judgements;
    const std::uint64_t key = judgement_key(model, start, width);
    TreeJudgement entry{plan,        model.readers,
                        model.nodes, model.children,
                        model.root,  model.room,
                        start,       width,
                        units,       std::vector<std::uint32_t>(ids.begin(), ids.end()),
                        {},          shaped,
                        {},          {}};
    entry.offsets.assign(offsets.begin(), offsets.end());
    if (std::all_of(model.readers.begin(), model.readers.end(), plan_free)) {
      entry.owner.reset();
      for (TreeReader& r : entry.readers) r = without_plan(r);
      keep_in_ring(kept.shared, kept.shared_keys, kept.shared_next, capacity, std::move(entry),
                   key);
      return;
    }
    if (std::all_of(model.readers.begin(), model.readers.end(), plan_bounds_only)) {
      entry.owner.reset();
      entry.contents.resize(entry.readers.size());
      for (std::size_t i = 0; i < entry.readers.size(); ++i) {
        TreeReader& r = entry.readers[i];
        if (r.kind == TreeReader::Kind::Number) {
          entry.contents[i] = NumberPlanContent::of(*r.plan);
          r.table = r.plan->lexeme_table;
        }
        r.plan = nullptr;
      }
      keep_in_ring(kept.alike, kept.alike_keys, kept.alike_next, capacity, std::move(entry), key);
      return;
    }
    keep_in_ring(kept.entries, kept.entry_keys, kept.next, capacity, std::move(entry), key);
  } catch (...) {
  }
}

// Whether the frame below a top hears none of a value's bytes but through its dependent
// schemas (taken apart): an object without names schema, an array whose item nothing observes,
// an any-value container.
bool silent_container(const Frame& frame) noexcept {
  if (const auto* object = std::get_if<Frame::Object>(&frame.value)) {
    return object->property_names_installed == 0;
  }
  if (const auto* array = std::get_if<Frame::Array>(&frame.value)) {
    return !array->item.has_value() || (!array->item->builder.has_value() &&
                                        array->item->contains_verdict != kContainsByCursor);
  }
  if (const auto* any = std::get_if<Frame::AnyJson>(&frame.value)) {
    return any->sub_kind == 4 || any->sub_kind == 5;
  }
  return false;
}

// Whether the state's value is whole, or the top frame is a container that no observer watches
// standing after a member or item (the number that was its last one has ended).
bool value_ended(const SessionState& state) noexcept {
  if (state.value_complete != 0) return true;
  if (state.frames.empty() || state.observed_arrays != 0 ||
      !std::all_of(state.frames.begin(), state.frames.end(), silent_container)) {
    return false;
  }
  const Frame& top = state.frames.back();
  if (const auto* object = std::get_if<Frame::Object>(&top.value)) {
    return object->phase == static_cast<std::uint8_t>(ObjectFramePhase::AfterValue);
  }
  if (const auto* array = std::get_if<Frame::Array>(&top.value)) {
    return array->phase == static_cast<std::uint8_t>(ArrayFramePhase::AfterItem);
  }
  const auto* any = std::get_if<Frame::AnyJson>(&top.value);
  if (any == nullptr) return false;
  if (any->sub_kind == 4) return any->phase == 1;
  return any->sub_kind == 5 && any->record < state.any_objects.size() &&
         state.any_objects[any->record].phase == 5;
}

// Whether `count` more bytes of a number fit `limit` beside the `used` ones, with one to spare
// (so that each reader can still go on after the token).
bool number_room(std::uint64_t used, std::uint64_t count, std::uint64_t limit) noexcept {
  return saturating_add(saturating_add(used, count), std::uint64_t{1}) <= limit;
}

std::optional<std::uint32_t> add_reader(TreeModel& model, const TreeReader& reader) {
  for (std::uint32_t i = 0; i < model.readers.size(); ++i) {
    if (model.readers[i].same_as(reader)) return i;
  }
  if (model.readers.size() >= kTreeReaders) return std::nullopt;
  model.readers.push_back(reader);
  return static_cast<std::uint32_t>(model.readers.size() - 1);
}

std::optional<std::uint32_t> add_node(TreeModel& model, const TreeNode& node) {
  if (model.nodes.size() >= 4096) return std::nullopt;
  model.nodes.push_back(node);
  return static_cast<std::uint32_t>(model.nodes.size() - 1);
}

// Whether an automaton takes the four whitespace bytes alike: one class holds them all, so every
// step and every question of its classes answers the same for each.
bool automaton_reads_spaces_alike(const ByteDfa& dfa) noexcept {
  const auto& map = dfa.class_map();
  return map[' '] == map['\t'] && map[' '] == map['\n'] && map[' '] == map['\r'];
}

// Whether a Number frame's lexeme leads the four whitespace bytes to one state from `state`.
bool lexeme_reads_spaces_alike(const NodePlan::Number& plan, std::uint32_t state) noexcept {
  const std::uint32_t to = number_lexeme_step(plan, state, ' ');
  return number_lexeme_step(plan, state, '\t') == to &&
         number_lexeme_step(plan, state, '\n') == to && number_lexeme_step(plan, state, '\r') == to;
}

// Whether a scalar any-value frame's number lexer takes the four whitespace bytes alike.
bool scalar_reads_spaces_alike(std::uint8_t position) noexcept {
  const ScalarLex to = scalar_lexer_step(4, position, ' ');
  return std::all_of(kSpaceBytes.begin() + 1, kSpaceBytes.end(),
                     [&](std::uint8_t b) { return scalar_lexer_step(4, position, b) == to; });
}

std::optional<std::uint32_t> leaf_node(TreeModel& model, const TreeReader& reader, bool observing) {
  if (observing) return add_node(model, TreeNode{});
  const auto index = add_reader(model, reader);
  if (!index) return std::nullopt;
  TreeNode node;
  node.reader = *index;
  return add_node(model, node);
}

std::optional<std::uint32_t> collect_tree_state(TreeModel& model, SessionState& state,
                                                std::uint32_t depth, bool observing);

// The node of a cursor of `state`: an automaton leaf or a nested state.
std::optional<std::uint32_t> collect_tree_cursor(TreeModel& model, SessionState& state,
                                                 CursorRef cursor, std::uint32_t depth,
                                                 bool observing) {
  const CursorEntry* entry = live_cursor_entry(state.slab, cursor);
  if (entry == nullptr) return std::nullopt;
  if (entry->kind == 0) {
    const auto* regular = state.slab.plan != nullptr
                              ? state.slab.plan->node(entry->first).as<NodePlan::Regular>()
                              : nullptr;
    if (regular == nullptr) return std::nullopt;
    TreeReader reader;
    reader.kind = TreeReader::Kind::Automaton;
    reader.dfa = &regular->automaton;
    reader.state = entry->second;
    // An automaton cursor's ability to go on is not judged here: counted as none.
    reader.continues = false;
    model.spaces_alike = model.spaces_alike && automaton_reads_spaces_alike(regular->automaton);
    return leaf_node(model, reader, observing);
  }
  SessionState* nested = nested_state_of(state.slab, cursor);
  if (nested == nullptr) return std::nullopt;
  return collect_tree_state(model, *nested, depth + 1, observing);
}

// The cursors of `state` under a node of `kind` (every child must live for a Meet).
std::optional<std::uint32_t> tree_parent(TreeModel& model, TreeNode node,
                                         std::span<const std::uint32_t> kids) {
  node.first = static_cast<std::uint32_t>(model.children.size());
  node.count = static_cast<std::uint32_t>(kids.size());
  model.children.insert(model.children.end(), kids.begin(), kids.end());
  return add_node(model, node);
}

// Whether a negation's running negated cursor refuses nothing while a number grows: the negation
// refuses a byte for its negated cursor only when the value's class is one the negated schema
// covers whole (the class is fixed by the value's first byte, a number's here, so only the number
// class counts) or when the negated cursor reads a number (alone, or under a union of such) that
// can no longer escape it; a negated state of any other shape never does.
bool negated_only_observes(const SessionState& state, std::uint32_t node, CursorRef negated) {
  const auto* plan = state.plan->node(node).as<NodePlan::Negation>();
  if (plan == nullptr || (plan->covered_classes & kValueNumber) != 0) return false;
  const CursorEntry* entry = live_cursor_entry(state.slab, negated);
  if (entry == nullptr) return false;
  if (entry->kind == 0) return true;
  const SessionState* inner = nested_state_of(state.slab, negated);
  if (inner == nullptr) return false;
  if (inner->frames.size() != 1 || inner->value_complete != 0) return true;
  const auto& only = inner->frames.front().value;
  return !std::holds_alternative<Frame::Number>(only) &&
         !std::holds_alternative<Frame::Combinator>(only);
}

// Whether the readers in `rows` leave every completion of the number among the numbers the cover
// nodes from `index` stand for, as cursor_number_cannot_escape asks after each byte: a live number
// reader whose prefix cannot escape its plan, a union (anyOf) some child of which covers, a meet
// (allOf) every child of which does; a refusing node never covers. Its depth is bounded by the
// collection's.
bool tree_covers(const TreeModel& model, std::span<const TreeReader> rows, std::uint32_t index) {
  const TreeNode& node = model.nodes[index];
  if (node.refuses) return false;
  if (node.kind == TreeNode::Kind::Leaf) {
    const TreeReader& reader = rows[node.reader];
    return reader.alive && reader.plan != nullptr &&
           !number_prefix_escapes(reader.lexer, *reader.plan);
  }
  for (std::uint32_t k = 0; k < node.count; ++k) {
    const bool covers = tree_covers(model, rows, model.children[node.first + k]);
    if (node.kind == TreeNode::Kind::Union && covers) return true;
    if (node.kind == TreeNode::Kind::Meet && !covers) return false;
  }
  return node.kind == TreeNode::Kind::Meet && node.count > 0;
}

// The cover nodes of the negated cursor `cursor` (see tree_covers), shape for shape what
// cursor_number_cannot_escape reads from `depth` on: a number frame alone in its state is a leaf
// over a reader of it, an anyOf or allOf alone a union or meet of its branches (a dead one never
// covers, as the session counts it), and every other shape, where the session answers false, a
// node that never covers. A number frame also reads only numbers here, so its state keeps that
// shape while the token's number bytes go on. Nothing when a number has no room for the token.
std::optional<std::uint32_t> collect_cover(TreeModel& model, const CursorSlab& slab,
                                           CursorRef cursor, int depth) {
  TreeNode never;
  never.refuses = true;
  const CursorEntry* entry = live_cursor_entry(slab, cursor);
  if (entry == nullptr || entry->kind == 0 || depth > kNumberEscapeDepth) {
    return add_node(model, never);
  }
  const SessionState* state = nested_state_of(slab, cursor);
  if (state == nullptr || state->frames.size() != 1 || state->value_complete != 0) {
    return add_node(model, never);
  }
  const auto& value = state->frames.front().value;
  if (const auto* number = std::get_if<Frame::Number>(&value)) {
    if (!number->lexer.started || number->lexer.ended ||
        !number_room(number->lexer.byte_count, model.room, state->limits.number_bytes)) {
      return std::nullopt;
    }
    TreeReader reader;
    reader.plan = &number_plan_of(*state->plan, number->node);
    reader.lexer = number->lexer;
    reader.state = number->state;
    return leaf_node(model, reader, false);
  }
  const auto* combinator = std::get_if<Frame::Combinator>(&value);
  if (combinator == nullptr || combinator->record.mode > 1) return add_node(model, never);
  const CombinatorRecord& record = combinator->record;
  std::vector<std::uint32_t> kids;
  for (std::uint64_t i = 0; i < record.branches.size(); ++i) {
    const auto kid = bit_is_set(record.alive, i)
                         ? collect_cover(model, state->slab, record.branches[i], depth + 1)
                         : add_node(model, never);
    if (!kid) return std::nullopt;
    kids.push_back(*kid);
  }
  TreeNode parent;
  parent.kind = record.mode == 1 ? TreeNode::Kind::Union : TreeNode::Kind::Meet;
  return tree_parent(model, parent, kids);
}

// The guard of a negation whose negated cursor may read the number (see above): a Guard reader
// over the negated cursor's cover nodes, as a leaf the negation's meet holds. Nothing where the
// negated schema covers the number class whole (its first byte was refused; not modelled) or its
// cover cannot be collected, and where it covers already (the byte before would have been
// refused: not a state the session holds).
std::optional<std::uint32_t> negation_guard(TreeModel& model, const SessionState& state,
                                            std::uint32_t node, CursorRef negated) {
  const auto* plan = state.plan->node(node).as<NodePlan::Negation>();
  if (plan == nullptr || (plan->covered_classes & kValueNumber) != 0) return std::nullopt;
  const auto cover = collect_cover(model, state.slab, negated, 0);
  if (!cover || tree_covers(model, model.readers, *cover)) return std::nullopt;
  TreeReader guard;
  guard.kind = TreeReader::Kind::Guard;
  guard.state = *cover;
  // Not looked into for whitespace: the model's whitespace is then stepped lead by lead.
  model.spaces_alike = false;
  return leaf_node(model, guard, false);
}

// The arrays below the top of `state` whose items are observed (a uniqueItems builder, a contains
// cursor) while the top reads a number: each observer only hears its bytes. A number byte ends
// nothing, so the builder appends it to the number's text and judges nothing before the item
// ends, and the contains cursor's death only settles the item as not contained, which refuses a
// byte only where the array then cannot reach its minContains: so that bound must be met without
// the item. The tests of arrays that judge their items (uniqueItems, maxContains) as a number
// grows are kept out: there the top frame must be a Number frame or a scalar any-value frame (no
// forced ending of an automaton or a combinator over literals), and no Number item of a
// uniqueItems array may have both bounds (a constant the array may hold). Containers below are
// silent as the readers' form asks. The contains cursors join the tree as observers; the result
// is the undo entries the observers journal per byte, or nothing where one is not known to only
// hear. Out of line, off the collection's recursion frame.
[[gnu::noinline]] std::optional<std::uint64_t> observers_only_hear(TreeModel& model,
                                                                   SessionState& state,
                                                                   std::uint32_t depth) {
  const std::size_t top = state.frames.size() - 1;
  const auto& value = state.frames[top].value;
  const auto* any = std::get_if<Frame::AnyJson>(&value);
  const bool scalar_top = std::holds_alternative<Frame::Number>(value) ||
                          (any != nullptr && any->sub_kind == 2 && any->lexer_kind == 4);
  std::uint64_t per_byte = 0;
  for (std::size_t i = 0; i < top; ++i) {
    const Frame& frame = state.frames[i];
    if (silent_container(frame)) continue;
    const auto* array = std::get_if<Frame::Array>(&frame.value);
    if (array == nullptr || !array->item.has_value()) return std::nullopt;
    const ArrayPlan* plan = array_plan_of(*state.plan, array->node);
    if (plan == nullptr) return std::nullopt;
    const bool counted =
        array->unique != nullptr || (plan->contains && plan->contains->max_contains);
    const auto& item = state.frames[i + 1].value;
    if (counted && (!scalar_top || std::holds_alternative<Frame::Combinator>(item))) {
      return std::nullopt;
    }
    if (array->item->builder.has_value()) {
      if (const auto* number = std::get_if<Frame::Number>(&item)) {
        const NodePlan::Number& bounds = number_plan_of(*state.plan, number->node);
        if (bounds.minimum && bounds.maximum) return std::nullopt;
      }
      if (!unique_item_takes_number_bytes(state, *array, model.room)) return std::nullopt;
      ++per_byte;
    }
    if (array->item->contains_verdict == kContainsByCursor) {
      if (!plan->contains) return std::nullopt;
      const std::uint64_t best = saturating_add<std::uint64_t>(
          array->contains_count, contains_places_after(*plan, array->item_count));
      if (best < plan->contains->min_contains ||
          !collect_tree_cursor(model, state, array->item->contains_cursor, depth, true)) {
        return std::nullopt;
      }
      ++per_byte;
    }
  }
  return per_byte;
}

// Undo entries `bytes` bytes may journal in a state whose top frame steps `cursors` cursors:
// a mark per cursor and three more a byte (a frame's own entry, a verdict or a closed frame and
// the value's end), and room asked for every cursor before the byte.
std::optional<std::uint64_t> tree_undo_need(std::uint64_t bytes, std::uint64_t cursors) noexcept {
  const auto per_byte = checked_add(cursors, std::uint64_t{3});
  const auto all = per_byte ? checked_mul(bytes, *per_byte) : std::nullopt;
  return all ? checked_add(*all, cursors) : std::nullopt;
}

std::optional<std::uint32_t> collect_tree_state(TreeModel& model, SessionState& state,
                                                std::uint32_t depth, bool observing) {
  ++model.examined;
  if (depth > kTreeDepth || state.dead != 0) return std::nullopt;
  // A nested state whose value ended with a byte before (an automaton that nothing could
  // extend closed on it) reads no number: its container, or its end, refuses a number byte.
  if (depth > 0 && value_ended(state)) {
    TreeNode ended;
    ended.refuses = true;
    return add_node(model, ended);
  }
  if (state.value_complete != 0 || state.frames.empty() ||
      retained_bytes(state) > state.limits.session_bytes ||
      !number_room(state.bytes_consumed, model.room, state.limits.document_bytes)) {
    return std::nullopt;
  }
  const std::size_t top = state.frames.size() - 1;
  std::uint64_t observers = 0;
  if (state.observed_arrays != 0) {
    const auto heard = observers_only_hear(model, state, depth);
    if (!heard) return std::nullopt;
    observers = *heard;
  } else {
    for (std::size_t i = 0; i < top; ++i) {
      if (!silent_container(state.frames[i])) return std::nullopt;
    }
  }
  auto& value = state.frames[top].value;
  std::uint64_t own = 0;
  std::optional<std::uint32_t> node;
  std::vector<std::uint32_t> kids;
  if (auto* number = std::get_if<Frame::Number>(&value)) {
    if (!number->lexer.started || number->lexer.ended ||
        !number_room(number->lexer.byte_count, model.room, state.limits.number_bytes)) {
      return std::nullopt;
    }
    TreeReader reader;
    reader.plan = &number_plan_of(*state.plan, number->node);
    reader.lexer = number->lexer;
    reader.state = number->state;
    model.number_seen = true;
    model.spaces_alike =
        model.spaces_alike && lexeme_reads_spaces_alike(*reader.plan, reader.state);
    node = leaf_node(model, reader, observing);
  } else if (auto* any = std::get_if<Frame::AnyJson>(&value)) {
    if (any->sub_kind != 2 || any->lexer_kind != 4 ||
        !number_room(any->byte_count, model.room, state.limits.number_bytes)) {
      return std::nullopt;
    }
    TreeReader reader;
    reader.kind = TreeReader::Kind::Scalar;
    reader.state = any->lexer_position;
    model.number_seen = true;
    model.spaces_alike = model.spaces_alike && scalar_reads_spaces_alike(any->lexer_position);
    node = leaf_node(model, reader, observing);
  } else if (auto* regular = std::get_if<Frame::Regular>(&value)) {
    TreeReader reader;
    reader.kind = TreeReader::Kind::Automaton;
    reader.frame = true;
    reader.dfa = &regular_dfa_of(*state.plan, regular->node);
    reader.state = regular->state;
    reader.continues = continues_with_value_byte(*reader.dfa, reader.state);
    model.spaces_alike = model.spaces_alike && automaton_reads_spaces_alike(*reader.dfa);
    // It closes on a byte after which nothing can extend it: with room for the popped frame
    // (reserved before the judgement) and no observed array to judge the element, the close
    // refuses nothing, and the container then on top refuses the number bytes after it.
    model.closing.push_back(&state);
    node = leaf_node(model, reader, observing);
  } else if (auto* combinator = std::get_if<Frame::Combinator>(&value)) {
    const CombinatorRecord& record = combinator->record;
    const std::uint64_t n = record.branches.size();
    if (record.mode > 2 || n == 0) return std::nullopt;
    for (std::uint64_t i = 0; i < n; ++i) {
      if (!bit_is_set(record.alive, i)) {
        // An allOf lives only while every branch does.
        if (record.mode == 0) return std::nullopt;
        continue;
      }
      // oneOf counts live branches of one identity as none that can go on: not modelled.
      if (record.mode == 2) {
        for (std::uint64_t j = 0; j < i; ++j) {
          if (bit_is_set(record.alive, j) &&
              branches_share_identity(state.slab, record.branches[i], record.branches[j])) {
            return std::nullopt;
          }
        }
      }
      const CursorRef branch = record.branches[i];
      const auto kid = collect_tree_cursor(model, state, branch, depth, observing);
      if (!kid) return std::nullopt;
      kids.push_back(*kid);
      ++own;
    }
    if (kids.empty()) return std::nullopt;
    TreeNode parent;
    parent.kind = record.mode == 0 ? TreeNode::Kind::Meet : TreeNode::Kind::Union;
    parent.viability = true;
    // Reserved per byte for every branch, live or not.
    own = std::max<std::uint64_t>(own, n);
    node = tree_parent(model, parent, kids);
  } else if (auto* negation = std::get_if<Frame::Negation>(&value)) {
    const CursorRef cursor = negation->value_cursor;
    const CursorRef negated = negation->negated_cursor;
    const bool negated_runs = negation->negated_dead == 0;
    // A negated number that may come to cover the value refuses the byte then: its guard joins
    // the meet (under an observing cursor, whose refusals do not count, it is not modelled).
    std::optional<std::uint32_t> guard;
    if (negated_runs && !negated_only_observes(state, negation->node, negated)) {
      if (observing) return std::nullopt;
      guard = negation_guard(model, state, negation->node, negated);
      if (!guard) return std::nullopt;
    }
    const auto kid = collect_tree_cursor(model, state, cursor, depth, observing);
    if (!kid) return std::nullopt;
    kids.push_back(*kid);
    if (guard) kids.push_back(*guard);
    own = 1;
    if (negated_runs) {
      if (!collect_tree_cursor(model, state, negated, depth, true)) return std::nullopt;
      own = 2;
    }
    TreeNode parent;
    parent.kind = TreeNode::Kind::Meet;
    parent.goes_on_by = 0;
    parent.viability = true;
    node = tree_parent(model, parent, kids);
  } else if (auto* obligation = std::get_if<Frame::Obligation>(&value)) {
    // Every cursor must take the byte; one that refuses it ends the frame before it (or
    // refuses), and the container below refuses a number byte.
    for (const CursorRef cursor : obligation->cursors) {
      const auto kid = collect_tree_cursor(model, state, cursor, depth, observing);
      if (!kid) return std::nullopt;
      kids.push_back(*kid);
    }
    if (kids.empty()) return std::nullopt;
    own = kids.size();
    TreeNode parent;
    parent.kind = TreeNode::Kind::Meet;
    node = tree_parent(model, parent, kids);
  } else if (auto* unevaluated = std::get_if<Frame::Unevaluated>(&value)) {
    const auto* plan = state.plan->node(unevaluated->node).as<NodePlan::Unevaluated>();
    if (plan == nullptr) return std::nullopt;
    const CursorRef inner = unevaluated->inner_cursor;
    const CursorRef read = unevaluated->value_cursor;
    // A finite key scope asks only about a key the value cursor reads as a lone object's: inside
    // a member's value (frames above the object) or a value that is no object, it answers no.
    if (plan->kind == UnevaluatedKind::Properties && plan->finite_key_scope.has_value()) {
      const SessionState* read_state = nested_state_of(state.slab, read);
      if (read_state == nullptr || read_state->frames.empty()) return std::nullopt;
      const auto* object = std::get_if<Frame::AnyJson>(&read_state->frames.front().value);
      if (read_state->frames.size() == 1 && (object == nullptr || object->sub_kind == 5)) {
        return std::nullopt;
      }
    }
    const CursorRef candidate = unevaluated->candidate;
    const bool candidate_live = unevaluated->candidate_state == 0;
    const auto first = collect_tree_cursor(model, state, inner, depth, observing);
    if (!first) return std::nullopt;
    const auto second = collect_tree_cursor(model, state, read, depth, observing);
    if (!second) return std::nullopt;
    kids = {*first, *second};
    own = 2;
    // The candidate only observes: what it refuses decides the member when it ends.
    if (candidate_live) {
      if (!collect_tree_cursor(model, state, candidate, depth, true)) return std::nullopt;
      own = 3;
    }
    // A value cursor that can take nothing more completes the frame, which judges the members
    // then: not modelled.
    TreeNode parent;
    parent.kind = TreeNode::Kind::Meet;
    parent.goes_on_by = 1;
    parent.viability = true;
    node = tree_parent(model, parent, kids);
  } else {
    return std::nullopt;
  }
  if (!node) return std::nullopt;
  // The dependent schemas of the objects below hear every byte the top takes: one triggered by
  // a key must take it (its death marks the state dead, and the byte is refused), one not yet
  // triggered only observes (its death drops it).
  if (state.dependent_objects != 0) {
    kids.assign(1, *node);
    for (std::size_t i = 0; i < top; ++i) {
      const auto* object = std::get_if<Frame::Object>(&state.frames[i].value);
      if (object == nullptr || object->obligations == nullptr) continue;
      const ObligationsRecord& record = *object->obligations;
      for (std::size_t d = 0; d < record.cursors.size(); ++d) {
        if (!bit_is_set(record.alive, d)) continue;
        const CursorRef cursor = record.cursors[d];
        const bool triggered = bit_is_set(record.triggered, d);
        const auto kid = collect_tree_cursor(model, state, cursor, depth, observing || !triggered);
        if (!kid) return std::nullopt;
        if (triggered) kids.push_back(*kid);
        ++own;
      }
    }
    TreeNode held;
    held.kind = TreeNode::Kind::Meet;
    held.goes_on_by = 0;
    node = tree_parent(model, held, kids);
    if (!node) return std::nullopt;
  }
  // With only silent containers below, the top frame's cursors, the dependent schemas and the
  // items' observers are all that hear the bytes.
  const auto entries = tree_undo_need(model.room, saturating_add(own, observers));
  if (!entries || *entries > state.limits.undo_entries) return std::nullopt;
  model.journals.emplace_back(&state, *entries);
  if (top == 0) return node;
  TreeNode framed;
  framed.kind = TreeNode::Kind::Meet;
  framed.containers = true;
  const std::uint32_t kid = *node;
  return tree_parent(model, framed, std::span(&kid, 1));
}

struct TreeAnswer {
  bool alive = false;
  bool goes_on = false;
  bool unknown = false;
};

// The tree's rule at `index` over the readers' answers. Its depth is bounded by the collection.
TreeAnswer tree_answer(const TreeModel& model, std::span<const TreeReader> readers,
                       std::uint32_t index) {
  const TreeNode& node = model.nodes[index];
  if (node.refuses) return {};
  if (node.kind == TreeNode::Kind::Leaf) {
    const TreeReader& reader = readers[node.reader];
    return {reader.alive, reader.alive && reader.continues, false};
  }
  bool any = false;
  bool all = true;
  bool some_goes_on = false;
  bool chosen_goes_on = false;
  for (std::uint32_t k = 0; k < node.count; ++k) {
    const TreeAnswer kid = tree_answer(model, readers, model.children[node.first + k]);
    if (kid.unknown) return kid;
    any = any || kid.alive;
    all = all && kid.alive;
    some_goes_on = some_goes_on || (kid.alive && kid.goes_on);
    if (k == node.goes_on_by) chosen_goes_on = kid.alive && kid.goes_on;
  }
  const bool alive = node.kind == TreeNode::Kind::Union ? any : all;
  bool goes_on = node.goes_on_by != UINT32_MAX ? chosen_goes_on : some_goes_on;
  if (node.containers) goes_on = alive;
  if (alive && node.viability && !goes_on) return {false, false, true};
  return {alive, alive && goes_on, false};
}

// One number byte through a reader's copy.
void tree_reader_step(TreeReader& reader, std::uint8_t byte, ContinuesCache& cache) noexcept {
  switch (reader.kind) {
    case TreeReader::Kind::Number: {
      const NodePlan::Number& plan = *reader.plan;
      const std::uint32_t to = number_lexeme_step(plan, reader.state, byte);
      if (to == ByteDfa::kDead) {
        reader.alive = false;
        break;
      }
      const std::uint64_t divisor = plan.multiple_of.has_value() ? plan.multiple_of->mantissa : 1;
      number_lexer_feed(reader.lexer, byte, divisor);
      reader.state = to;
      reader.alive = !detail::number_out_of_range(reader.lexer, plan);
      break;
    }
    case TreeReader::Kind::Scalar: {
      const ScalarLex next = scalar_lexer_step(4, static_cast<std::uint8_t>(reader.state), byte);
      reader.alive = next.kind == 4;
      reader.state = next.position;
      break;
    }
    case TreeReader::Kind::Automaton: {
      const auto to = reader.dfa->step(reader.state, byte);
      reader.alive = to.has_value();
      if (to) reader.state = *to;
      reader.continues = reader.frame && to && cache.ask(*reader.dfa, *to);
      break;
    }
    case TreeReader::Kind::Guard:
      // Asked once the row's other readers have taken the byte (judge_tree_tokens).
      break;
  }
  if (reader.kind != TreeReader::Kind::Automaton) reader.continues = reader.alive;
}

// Marks the tokens of number bytes alone that the tree takes, depth first over the split's trie
// (whitespace children are the rest's), one row of readers per depth. One unit per live reader
// stepped, and one per node whenever the rule is asked for a new set of answers. False when the
// rule cannot decide some token (the mask then partly written).
// From `start` (the node of the bytes already stepped), with `taken` (when given) receiving the
// ids instead of `out`.
StructuredResult<bool> judge_tree_tokens(const NumberTokenSplit& split, TreeScratch& scratch,
                                         std::span<std::uint8_t> out, std::uint64_t width,
                                         std::uint64_t mask_work, std::uint64_t& work,
                                         std::uint32_t start = 0,
                                         std::vector<std::uint32_t>* taken = nullptr,
                                         const NumberTokenSplit::StartShape* shape = nullptr,
                                         std::vector<std::uint32_t>* offsets = nullptr) {
  const TreeModel& model = scratch.model;
  // Walked from the node the start is shaped as, each node taken in its counterpart's place.
  if (shape != nullptr) start = shape->like;
  const std::size_t n = model.readers.size();
  // Never shrunk: each row below the first is written before it is read.
  std::vector<TreeReader>& rows = scratch.rows;
  const std::size_t need = n * (model.room + 1);
  if (rows.size() < need) rows.resize(need);
  std::copy(model.readers.begin(), model.readers.end(), rows.begin());
  TreeAnswers& remembered = scratch.answers;
  remembered.clear();
  scratch.continues.clear();
  std::vector<TreeWalkEntry>& stack = scratch.stack;
  stack.assign(1, TreeWalkEntry{split.flat[start].edges_first, split.flat[start].edges_end, 0});
  const auto charge = [&](std::uint64_t units) -> StructuredResult<void> {
    if (work > mask_work || mask_work - work < units) {
      return detail::mask_limit_failure(LimitKind::MaskWork,
                                        saturating_add(mask_work, std::uint64_t{1}), mask_work);
    }
    work += units;
    return {};
  };
  while (!stack.empty()) {
    TreeWalkEntry& top = stack.back();
    if (top.edge >= top.end) {
      stack.pop_back();
      continue;
    }
    const std::uint8_t byte = split.edge_bytes[top.edge];
    const std::uint32_t target = split.edge_targets[top.edge];
    ++top.edge;
    if (!is_number_byte(byte)) continue;
    const std::uint32_t depth = top.depth + 1;
    // Past the room the states were checked for: not served.
    if (depth > model.room) return false;
    const TreeReader* from = rows.data() + std::size_t{top.depth} * n;
    TreeReader* to = rows.data() + std::size_t{depth} * n;
    std::uint64_t key = 0;
    bool guarded = false;
    for (std::size_t r = 0; r < n; ++r) {
      // A dead reader's row is read for its flag alone (tree_answer): not copied.
      if (!from[r].alive) {
        to[r].alive = false;
        continue;
      }
      to[r] = from[r];
      if (auto c = charge(1); !c) return std::unexpected(c.error());
      tree_reader_step(to[r], byte, scratch.continues);
      guarded = guarded || to[r].kind == TreeReader::Kind::Guard;
    }
    // A guard reads the numbers its negation negates after the byte: once they cover the value,
    // the byte is refused, and so is every token through it.
    for (std::size_t r = 0; guarded && r < n; ++r) {
      if (to[r].kind != TreeReader::Kind::Guard || !to[r].alive) continue;
      to[r].alive = !tree_covers(model, std::span<const TreeReader>(to, n), to[r].state);
      to[r].continues = to[r].alive;
    }
    for (std::size_t r = 0; r < n; ++r) {
      if (!to[r].alive) continue;
      key |= std::uint64_t{1} << r;
      key |= (to[r].continues ? std::uint64_t{1} : 0) << (r + 32);
    }
    if ((key & 0xffffffffu) == 0) continue;
    std::uint8_t verdict = remembered.find(key);
    if (verdict == 3) {
      if (auto c = charge(model.nodes.size()); !c) return std::unexpected(c.error());
      const TreeAnswer answer = tree_answer(model, std::span<const TreeReader>(to, n), model.root);
      verdict = answer.unknown ? 2 : answer.alive ? 1 : 0;
      remembered.keep(key, verdict);
    }
    if (verdict == 2) return false;
    if (verdict == 0) continue;
    const NumberTokenSplit::Flat& reached = split.flat[target];
    const NumberTokenSplit::Flat* own = &reached;
    if (shape != nullptr) {
      const std::uint32_t offset = target - start;
      if (offset >= shape->to.size() || shape->to[offset] >= split.flat.size()) return false;
      own = &split.flat[shape->to[offset]];
      if (offsets != nullptr) offsets->push_back(offset);
    }
    const std::span<const std::uint32_t> ids(split.node_ids.data() + own->ids_first,
                                             own->ids_end - own->ids_first);
    if (auto r = take_ids(ids, out, width, taken); !r) return std::unexpected(r.error());
    // A node without children has nothing more to visit: not stacked.
    if (reached.edges_first != reached.edges_end) {
      stack.push_back(TreeWalkEntry{reached.edges_first, reached.edges_end, depth});
    }
  }
  return true;
}

// judge_tree_tokens into `taken` through the split's judgements (`judgements`, one of its two
// sets, holding at most `capacity`): a model judged before from the same node takes its ids again
// and is charged the units that judgement spent; a budget that cannot pay them judges afresh, so
// as to fail where that judgement fails.
StructuredResult<bool> remembered_tree_tokens(
    const NumberTokenSplit& split, std::shared_ptr<TreeJudgements>& judgements,
    TreeScratch& scratch, const std::shared_ptr<const StructuredPlan>& plan, std::uint64_t width,
    std::uint64_t mask_work, std::uint64_t& work, std::uint32_t start,
    std::vector<std::uint32_t>& taken, std::size_t capacity,
    const NumberTokenSplit::StartShape* shape = nullptr) {
  const bool shaped = shape != nullptr;
  const std::uint32_t like = shaped ? shape->like : start;
  if (const TreeJudgement* kept =
          find_tree_judgement(judgements, scratch.model, plan, like, width, shaped);
      kept != nullptr && work <= mask_work && mask_work - work >= kept->units) {
    if (!shaped) {
      taken.insert(taken.end(), kept->ids.begin(), kept->ids.end());
    } else {
      const auto index = static_cast<std::size_t>(shape - split.start_shapes.data());
      if (index < kept->ids_by_start.size() && kept->ids_by_start[index]) {
        const std::vector<std::uint32_t>& ids = *kept->ids_by_start[index];
        taken.insert(taken.end(), ids.begin(), ids.end());
        work += kept->units;
        return true;
      }
      // Each node the judgement took, in this start's place (checked as the judgement checks).
      const std::size_t before = taken.size();
      for (const std::uint32_t offset : kept->offsets) {
        const std::uint32_t node = offset < shape->to.size() ? shape->to[offset] : UINT32_MAX;
        if (node >= split.flat.size()) {
          taken.resize(before);
          return false;
        }
        const NumberTokenSplit::Flat& own = split.flat[node];
        for (std::uint32_t i = own.ids_first; i < own.ids_end; ++i) {
          const std::uint32_t id = split.node_ids[i];
          if (id >= width) {
            return detail::mask_engine_failure(ErrorCode::ArtifactOutOfBounds,
                                               detail::kMaskWidthMismatch);
          }
          taken.push_back(id);
        }
      }
      // Kept for the next time where there is room (a refused allocation only leaves it out).
      try {
        if (kept->ids_by_start.size() <= index) kept->ids_by_start.resize(index + 1);
        kept->ids_by_start[index].emplace(taken.begin() + static_cast<std::ptrdiff_t>(before),
                                          taken.end());
      } catch (...) {
      }
    }
    work += kept->units;
    return true;
  }
  const std::size_t before = taken.size();
  const std::uint64_t spent = work;
  std::vector<std::uint32_t>& offsets = scratch.offsets;
  offsets.clear();
  auto judged = judge_tree_tokens(split, scratch, {}, width, mask_work, work, start, &taken, shape,
                                  shaped ? &offsets : nullptr);
  if (judged && *judged) {
    keep_tree_judgement(judgements, scratch.model, plan, like, width, work - spent,
                        shaped ? std::span<const std::uint32_t>()
                               : std::span<const std::uint32_t>(taken).subspan(before),
                        capacity, offsets, shaped);
  }
  return judged;
}

// Whitespace after the number. Once one whitespace byte has ended the number, every state of a
// modelled tree stands where more whitespace changes nothing but counts and journals: a
// container between its members or items takes it as it is, a Number frame ended by whitespace
// and an automaton loop on it, a whole value takes only it; the cursor frames above such states
// ask the same questions of the same states, so they answer as for the first. So a token of
// whitespace alone is taken exactly when its first byte is (stepped once) and the states it
// leaves are of that kind with room for the token's other bytes; anywhere else the tokens of
// that first byte are walked exactly.

struct SpaceCheck {
  std::vector<std::pair<SessionState*, std::uint64_t>> journals;  // (state, cursors it steps)
  std::uint64_t states = 0;
};

bool cursor_stays_on_spaces(SpaceCheck& check, SessionState& state, CursorRef cursor,
                            std::uint32_t depth);

// Whether the top frame of `state` takes whitespace as it stands without handing it to an
// observer: a container outside its keys (a typed object or array, or an any-value one). The
// item observers and dependent schemas below then never hear more whitespace.
bool top_takes_spaces_unheard(const SessionState& state) noexcept {
  const auto& value = state.frames.back().value;
  if (const auto* object = std::get_if<Frame::Object>(&value)) {
    return object->phase != static_cast<std::uint8_t>(ObjectFramePhase::InKey) &&
           object->phase != static_cast<std::uint8_t>(ObjectFramePhase::BeforeOpen);
  }
  if (const auto* array = std::get_if<Frame::Array>(&value)) {
    return array->phase != static_cast<std::uint8_t>(ArrayFramePhase::BeforeOpen);
  }
  const auto* any = std::get_if<Frame::AnyJson>(&value);
  if (any == nullptr) return false;
  if (any->sub_kind == 4) return true;
  return any->sub_kind == 5 && any->record < state.any_objects.size() &&
         state.any_objects[any->record].phase != 2;
}

// Whether the observers of the item of the array frame at `index` (a uniqueItems builder, a
// contains cursor) stay as they are under more whitespace; `own` counts the journal entries they
// add a byte. The array's checks after a byte read only what stays, so they answer as they did
// for the first whitespace byte. A builder that whitespace would change (a number of the item
// that the container holding it ended, not yet told) stays where the top frame never hands it
// whitespace.
[[gnu::noinline]] bool item_observers_stay_on_spaces(SpaceCheck& check, SessionState& state,
                                                     std::size_t index, std::uint32_t depth,
                                                     std::uint64_t& own) {
  const auto* array = std::get_if<Frame::Array>(&state.frames[index].value);
  if (array == nullptr || !array->item.has_value()) return false;
  if (array->item->builder.has_value()) {
    if (!unique_item_builder_ignores_whitespace(*array) && !top_takes_spaces_unheard(state)) {
      return false;
    }
    ++own;
  }
  if (array->item->contains_verdict == kContainsByCursor) {
    if (!cursor_stays_on_spaces(check, state, array->item->contains_cursor, depth)) return false;
    ++own;
  }
  return true;
}

// Whether the live dependent schemas of the objects of `state`, which hear the bytes its frames
// take, each stay as they are under more whitespace (one that died would kill the state, or drop
// out); `own` counts the journal entry each adds a byte. Asked only where the top frame hands
// whitespace on (see top_takes_spaces_unheard).
[[gnu::noinline]] bool dependents_stay_on_spaces(SpaceCheck& check, SessionState& state,
                                                 std::uint32_t depth, std::uint64_t& own) {
  for (const Frame& frame : state.frames) {
    const auto* object = std::get_if<Frame::Object>(&frame.value);
    if (object == nullptr || object->obligations == nullptr) continue;
    const ObligationsRecord& record = *object->obligations;
    for (std::size_t d = 0; d < record.cursors.size(); ++d) {
      if (!bit_is_set(record.alive, d)) continue;
      if (!cursor_stays_on_spaces(check, state, record.cursors[d], depth)) return false;
      ++own;
    }
  }
  return true;
}

// Whether more whitespace leaves `state` as it is but for counts and journals (see above).
bool stays_on_spaces(SpaceCheck& check, SessionState& state, std::uint32_t depth) {
  ++check.states;
  if (depth > kTreeDepth || check.states > 4096 || state.dead != 0) return false;
  if (state.value_complete != 0) {
    check.journals.emplace_back(&state, 0);
    return true;
  }
  if (state.frames.empty()) return false;
  const std::size_t top = state.frames.size() - 1;
  std::uint64_t own = 0;
  for (std::size_t i = 0; i <= top; ++i) {
    if (silent_container(state.frames[i])) continue;
    if (i == top && !std::holds_alternative<Frame::Array>(state.frames[i].value)) continue;
    if (state.observed_arrays == 0 || !item_observers_stay_on_spaces(check, state, i, depth, own)) {
      return false;
    }
  }
  if (state.dependent_objects != 0 && !top_takes_spaces_unheard(state) &&
      !dependents_stay_on_spaces(check, state, depth, own)) {
    return false;
  }
  const auto& value = state.frames[top].value;
  bool stays = false;
  if (const auto* object = std::get_if<Frame::Object>(&value)) {
    stays = object->property_names_installed == 0 &&
            object->phase != static_cast<std::uint8_t>(ObjectFramePhase::InKey) &&
            object->phase != static_cast<std::uint8_t>(ObjectFramePhase::BeforeOpen);
  } else if (const auto* array = std::get_if<Frame::Array>(&value)) {
    stays = array->phase != static_cast<std::uint8_t>(ArrayFramePhase::BeforeOpen);
  } else if (const auto* any = std::get_if<Frame::AnyJson>(&value)) {
    if (any->sub_kind == 4) {
      stays = true;
    } else if (any->sub_kind == 5) {
      stays = any->record < state.any_objects.size() && state.any_objects[any->record].phase != 2;
    } else if (any->sub_kind == 2) {
      stays = any->lexer_kind == 0;
    }
  } else if (const auto* number = std::get_if<Frame::Number>(&value)) {
    const NodePlan::Number& plan = number_plan_of(*state.plan, number->node);
    stays = number->lexer.ended &&
            std::all_of(kSpaceBytes.begin(), kSpaceBytes.end(), [&](std::uint8_t b) {
              return number_lexeme_step(plan, number->state, b) == number->state;
            });
  } else if (const auto* regular = std::get_if<Frame::Regular>(&value)) {
    const ByteDfa& dfa = regular_dfa_of(*state.plan, regular->node);
    stays = std::all_of(kSpaceBytes.begin(), kSpaceBytes.end(), [&](std::uint8_t b) {
      const auto to = dfa.step(regular->state, b);
      return to.has_value() && *to == regular->state;
    });
  } else if (const auto* combinator = std::get_if<Frame::Combinator>(&value)) {
    const CombinatorRecord& record = combinator->record;
    stays = true;
    for (std::uint64_t i = 0; i < record.branches.size() && stays; ++i) {
      if (!bit_is_set(record.alive, i)) continue;
      stays = cursor_stays_on_spaces(check, state, record.branches[i], depth);
    }
    own += record.branches.size();
  } else if (const auto* negation = std::get_if<Frame::Negation>(&value)) {
    const CursorRef read = negation->value_cursor;
    const CursorRef negated = negation->negated_cursor;
    const bool negated_runs = negation->negated_dead == 0;
    stays = cursor_stays_on_spaces(check, state, read, depth) &&
            (!negated_runs || cursor_stays_on_spaces(check, state, negated, depth));
    own += 2;
  } else if (const auto* unevaluated = std::get_if<Frame::Unevaluated>(&value)) {
    const auto* plan = state.plan->node(unevaluated->node).as<NodePlan::Unevaluated>();
    const CursorRef inner = unevaluated->inner_cursor;
    const CursorRef read = unevaluated->value_cursor;
    // No member waits for its verdict, and no key of a finite scope is being read.
    stays = plan != nullptr && unevaluated->candidate_state == 2;
    if (stays && plan->kind == UnevaluatedKind::Properties && plan->finite_key_scope) {
      const SessionState* read_state = nested_state_of(state.slab, read);
      const auto* object = read_state != nullptr && read_state->frames.size() == 1
                               ? std::get_if<Frame::AnyJson>(&read_state->frames.front().value)
                               : nullptr;
      stays = read_state != nullptr &&
              (object == nullptr ||
               (object->sub_kind == 5 && object->record < read_state->any_objects.size() &&
                read_state->any_objects[object->record].phase == 5));
    }
    stays = stays && cursor_stays_on_spaces(check, state, inner, depth) &&
            cursor_stays_on_spaces(check, state, read, depth);
    own += 3;
  } else if (const auto* obligation = std::get_if<Frame::Obligation>(&value)) {
    stays = true;
    for (const CursorRef cursor : obligation->cursors) {
      stays = stays && cursor_stays_on_spaces(check, state, cursor, depth);
    }
    own += obligation->cursors.size();
  }
  if (!stays) return false;
  check.journals.emplace_back(&state, own);
  return true;
}

bool cursor_stays_on_spaces(SpaceCheck& check, SessionState& state, CursorRef cursor,
                            std::uint32_t depth) {
  const CursorEntry* entry = live_cursor_entry(state.slab, cursor);
  if (entry == nullptr) return false;
  if (entry->kind == 0) {
    const auto* regular = state.slab.plan != nullptr
                              ? state.slab.plan->node(entry->first).as<NodePlan::Regular>()
                              : nullptr;
    return regular != nullptr &&
           std::all_of(kSpaceBytes.begin(), kSpaceBytes.end(), [&](std::uint8_t b) {
             const auto to = regular->automaton.step(entry->second, b);
             return to.has_value() && *to == entry->second;
           });
  }
  SessionState* nested = nested_state_of(state.slab, cursor);
  return nested != nullptr && stays_on_spaces(check, *nested, depth + 1);
}

bool spaces_stay(SessionState& root, SpaceCheck& check);
bool spaces_have_room(const SpaceCheck& check, std::uint64_t more);

// The outcome of one whitespace lead: whether its first byte settled its tokens, whether it took
// them all, and the states looked at.
struct SpaceLead {
  bool settled = false;
  bool all = false;
  std::uint64_t looked = 0;
};

// The leads of the tokens of whitespace alone where the tree takes the four whitespace bytes
// alike (`alike`): the space is stepped once for them all. Each of its readers and automata
// (observers included) leads the four to one state and every other frame of the modelled tree
// reads them as JSON whitespace, so each lead's byte leaves the same tree, refused or taken alike,
// and the same states stay on whitespace; only the room for each lead's longest token is asked
// of each. False where the space meets a limit (each lead is then stepped alone).
bool space_leads_alike(SessionState& root, const NumberTokenSplit& split,
                       std::array<SpaceLead, 4>& leads) {
  constexpr std::uint8_t kSpace = ' ';
  const Checkpoint before = take_checkpoint(root);
  auto taken = step_bytes(root, std::span(&kSpace, 1), false);
  if (!taken) return false;
  if (*taken == 0) {
    for (SpaceLead& lead : leads) lead = SpaceLead{true, false, 0};
    return true;
  }
  SpaceCheck check;
  const bool stays = spaces_stay(root, check);
  for (std::size_t lead = 0; lead < leads.size(); ++lead) {
    const auto& spaces = split.spaces[lead];
    if (spaces.ids.empty() || !spaces.trie) continue;
    const bool all = stays && spaces_have_room(check, spaces.max_bytes - 1);
    leads[lead] = SpaceLead{all, all, check.states};
  }
  rollback_to_checkpoint(root, before);
  return true;
}

// The tokens of whitespace alone. For each first byte: stepped once (and rolled back); refused,
// its tokens are; taken, they are all taken where the states stay on whitespace with room for
// the longest token's other bytes; else its tokens are walked exactly. Where the tree takes the
// four whitespace bytes alike (`alike`), the space answers for them all (space_leads_alike).
StructuredResult<void> mark_space_tokens(StructuredSession& session,
                                         const CanonicalVocabulary& canonical,
                                         const NumberTokenSplit& split,
                                         const StructuredLimits& limits,
                                         std::span<std::uint8_t> out, std::uint64_t& work,
                                         std::uint32_t& settled_leads, bool alike) {
  SessionState& root = *session.root;
  const std::uint64_t width = canonical.mask_width();
  std::array<SpaceLead, 4> shared{};
  const bool sharing = alike && space_leads_alike(root, split, shared);
  for (std::size_t lead = 0; lead < split.spaces.size(); ++lead) {
    const auto& spaces = split.spaces[lead];
    if (spaces.ids.empty() || !spaces.trie) continue;
    const std::uint8_t byte = kSpaceBytes[lead];
    bool settled = false;
    bool all = false;
    std::uint64_t looked = 0;
    if (sharing) {
      settled = shared[lead].settled;
      all = shared[lead].all;
      looked = shared[lead].looked;
    } else {
      const Checkpoint before = take_checkpoint(root);
      auto taken = step_bytes(root, std::span(&byte, 1), false);
      if (taken && *taken == 0) {
        settled = true;  // refused: none of its tokens
      } else if (taken) {
        settled = whitespace_keeps_session(root, spaces.max_bytes - 1, looked);
        all = settled;
      }
      if (taken && *taken != 0) rollback_to_checkpoint(root, before);
    }
    // One unit per state looked at, as a walk's step.
    if (work > limits.mask_work || limits.mask_work - work < looked + 1) {
      return detail::mask_limit_failure(LimitKind::MaskWork,
                                        saturating_add(limits.mask_work, std::uint64_t{1}),
                                        limits.mask_work);
    }
    work += looked + 1;
    if (!settled) {
      auto walked = exact_trie_walk(session, canonical, *spaces.trie, out, limits.mask_work,
                                    limits.mask_scratch_bytes, work);
      if (!walked) return std::unexpected(walked.error());
      continue;
    }
    if (!all) continue;
    ++settled_leads;
    // One unit a token, as the walks count a token taken.
    if (limits.mask_work - work < spaces.ids.size()) {
      return detail::mask_limit_failure(LimitKind::MaskWork,
                                        saturating_add(limits.mask_work, std::uint64_t{1}),
                                        limits.mask_work);
    }
    work += spaces.ids.size();
    for (const std::uint32_t id : spaces.ids) {
      if (id >= width || id / 8 >= out.size()) {
        return detail::mask_engine_failure(ErrorCode::ArtifactOutOfBounds,
                                           detail::kMaskWidthMismatch);
      }
      out[id >> 3] |= static_cast<std::uint8_t>(1u << (id & 7));
    }
  }
  return {};
}

// The tokens of `rest` (those not of number bytes alone) by the exact walk, then those of
// whitespace alone by `mark_space_tokens`; `spent` becomes the mask's work. Ok(true).
StructuredResult<bool> walk_rest_and_spaces(StructuredSession& session,
                                            const CanonicalVocabulary& canonical,
                                            const NumberTokenSplit& split, const ByteTrie& rest,
                                            const StructuredLimits& limits,
                                            std::span<std::uint8_t> out, std::uint64_t spent,
                                            std::uint64_t& work, std::uint32_t& space_leads,
                                            bool spaces_alike = false) {
  auto walked = exact_trie_walk(session, canonical, rest, out, limits.mask_work,
                                limits.mask_scratch_bytes, spent);
  if (!walked) return std::unexpected(walked.error());
  auto spaced =
      mark_space_tokens(session, canonical, split, limits, out, spent, space_leads, spaces_alike);
  if (!spaced) return std::unexpected(spaced.error());
  work = spent;
  return true;
}

// Whether an automaton past its start may stand inside a number (the readers' form takes such
// automata, see automata_inside_number): some number byte goes on from its state.
bool automaton_may_read_number(const ByteDfa& dfa, std::uint32_t state) noexcept {
  if (state == dfa.start()) return false;
  for (const ByteDfaEdge& edge : dfa.row(state)) {
    const auto members = dfa.class_members(edge.class_id);
    if (std::any_of(members.begin(), members.end(), is_number_byte)) return true;
  }
  return false;
}

// The test automata_inside_number (below) makes of one automaton from `start`: true with the
// states it looked at in `count`.
bool automaton_stands_inside_number(const ByteDfa& dfa, std::uint32_t start,
                                    std::size_t& count) noexcept {
  constexpr std::size_t kInsideNumberStates = 64;
  // Where a path stands: in the number's bytes, in whitespace after them, after a comma, after a
  // closing bracket (each with any whitespace after it).
  enum Phase : std::uint8_t { InNumber, Spaced, AfterComma, AfterClose };
  constexpr ByteSet kAfterComma = ByteSet::of("\"{[-0123456789tfn");
  constexpr ByteSet kClosing = ByteSet::of(",]}");
  if (!automaton_may_read_number(dfa, start)) return false;
  std::array<std::pair<std::uint32_t, Phase>, kInsideNumberStates> seen{};
  count = 0;
  seen[count++] = {start, InNumber};
  for (std::size_t next = 0; next < count; ++next) {
    const auto [state, phase] = seen[next];
    for (const ByteDfaEdge& edge : dfa.row(state)) {
      for (const std::uint8_t b : dfa.class_members(edge.class_id)) {
        Phase to = phase;
        if (is_json_space(b)) {
          to = phase == InNumber ? Spaced : phase;
        } else if (phase == AfterComma) {
          if (!kAfterComma.contains(b)) return false;
          continue;
        } else if (phase == AfterClose) {
          if (!kClosing.contains(b)) return false;
          continue;
        } else if (b == ',') {
          to = AfterComma;
        } else if (b == ']' || b == '}') {
          to = AfterClose;
        } else if (phase != InNumber || !is_number_byte(b)) {
          return false;
        }
        const std::pair<std::uint32_t, Phase> at{edge.target, to};
        if (std::find(seen.begin(), seen.begin() + count, at) != seen.begin() + count) continue;
        if (count == kInsideNumberStates) return false;
        seen[count++] = at;
      }
    }
  }
  return true;
}

// Whether every reader is an automaton (a Regular frame's or a cursor's) standing inside a number
// where no Number frame says so: an integer read by its automaton, a number inside a constant, a
// literal before its last `e`. The split this road walks leaves out the tokens that
// may_follow_started_number refuses, which JSON refuses after a number's bytes; an automaton
// elsewhere (inside a string, at a value start) may take some of them. So each automaton must
// refuse them itself: from its state (past its start, with an edge for a number byte) it goes on
// with number bytes, then whitespace, then `,` `]` `}` alone, and after those closing bytes only
// with what JSON lets follow them. At most kInsideNumberStates states a reader are looked at, each
// counted in `model.examined` (one unit, as a state the road examines).
[[gnu::noinline]] bool automata_inside_number(TreeModel& model) noexcept {
  const auto reads_number = [&](const TreeReader& r) {
    std::size_t count = 0;
    if (r.kind != TreeReader::Kind::Automaton || r.dfa == nullptr ||
        !automaton_stands_inside_number(*r.dfa, r.state, count)) {
      return false;
    }
    model.examined += count;
    return true;
  };
  return std::all_of(model.readers.begin(), model.readers.end(), reads_number);
}

bool tree_top(const SessionState& root) noexcept;

// Whether some cursor the readers' collection follows from `state` may stand on a number that
// has begun and not ended: a Number frame or a scalar any-value frame inside a number, or an
// automaton that stands inside a number as automata_inside_number asks of each reader (not one
// inside a string, which a digit extends too), on top of a state the tops' cursors lead to. Read
// only, with no model built: a false here is a false of both forms (the lone form reads a started
// Number frame; the readers' form needs one of those frames, or else every reader, each one of
// these tops, to pass that test), so the road declines at once. Conservative
// (true) where the collection would follow cursors this does not look at: dependent schemas,
// observed arrays, past the tree's depth.
[[gnu::noinline]] bool may_hear_started_number(const SessionState& state, std::uint32_t depth) {
  if (state.frames.empty() || state.value_complete != 0) return false;
  // A top frame on which no reader stands (a string, a container) begins no tree, whatever else
  // hears its bytes: the collection declines at it before any observer or dependent counts.
  if (!tree_top(state)) return false;
  if (depth > kTreeDepth || state.dependent_objects != 0 || state.observed_arrays != 0) {
    return true;
  }
  const auto reads_inside_number = [](const ByteDfa& dfa, std::uint32_t at) {
    std::size_t count = 0;
    return automaton_stands_inside_number(dfa, at, count);
  };
  const auto cursor = [&](CursorRef ref) {
    const CursorEntry* entry = live_cursor_entry(state.slab, ref);
    if (entry == nullptr) return false;
    if (entry->kind == 0) {
      const auto* regular = state.slab.plan != nullptr
                                ? state.slab.plan->node(entry->first).as<NodePlan::Regular>()
                                : nullptr;
      return regular != nullptr && reads_inside_number(regular->automaton, entry->second);
    }
    const SessionState* nested = nested_state_of(state.slab, ref);
    return nested != nullptr && may_hear_started_number(*nested, depth + 1);
  };
  const auto& top = state.frames.back().value;
  if (const auto* number = std::get_if<Frame::Number>(&top)) {
    return number->lexer.started && !number->lexer.ended;
  }
  if (const auto* regular = std::get_if<Frame::Regular>(&top)) {
    return state.plan != nullptr &&
           reads_inside_number(regular_dfa_of(*state.plan, regular->node), regular->state);
  }
  if (const auto* any = std::get_if<Frame::AnyJson>(&top)) {
    return any->sub_kind == 2 && any->lexer_kind == 4;
  }
  if (const auto* combinator = std::get_if<Frame::Combinator>(&top)) {
    const CombinatorRecord& record = combinator->record;
    for (std::uint64_t i = 0; i < record.branches.size(); ++i) {
      if (bit_is_set(record.alive, i) && cursor(record.branches[i])) return true;
    }
    return false;
  }
  if (const auto* negation = std::get_if<Frame::Negation>(&top)) {
    return cursor(negation->value_cursor) ||
           (negation->negated_dead == 0 && cursor(negation->negated_cursor));
  }
  if (const auto* obligation = std::get_if<Frame::Obligation>(&top)) {
    return std::any_of(obligation->cursors.begin(), obligation->cursors.end(), cursor);
  }
  if (const auto* unevaluated = std::get_if<Frame::Unevaluated>(&top)) {
    return cursor(unevaluated->inner_cursor) || cursor(unevaluated->value_cursor) ||
           (unevaluated->candidate_state == 0 && cursor(unevaluated->candidate));
  }
  return false;
}

// Whether the root's top frame may begin a tree of number readers (a cheap first test).
bool tree_top(const SessionState& root) noexcept {
  if (root.frames.empty() || root.value_complete != 0) return false;
  const auto& top = root.frames.back().value;
  if (const auto* any = std::get_if<Frame::AnyJson>(&top)) {
    return any->sub_kind == 2 && any->lexer_kind == 4;
  }
  return std::holds_alternative<Frame::Number>(top) ||
         std::holds_alternative<Frame::Regular>(top) ||
         std::holds_alternative<Frame::Combinator>(top) ||
         std::holds_alternative<Frame::Negation>(top) ||
         std::holds_alternative<Frame::Obligation>(top) ||
         std::holds_alternative<Frame::Unevaluated>(top);
}

// The readers' road (see above): Ok(true) with the mask written whole, Ok(false) when it does
// not serve (nothing counted; `out` may be partly written).
[[gnu::noinline]] StructuredResult<bool> number_tree_mask(
    StructuredSession& session, const VocabularyHandle& vocabulary, const ByteTrie& trie,
    const StructuredLimits& limits, std::span<std::uint8_t> out, std::uint64_t& work,
    std::uint32_t& space_leads) {
  SessionState& root = *session.root;
  if (!tree_top(root)) return false;
  const auto catalogue = get_or_build_structured_token_catalogue(vocabulary);
  if (catalogue == nullptr) return false;
  const CanonicalVocabulary& canonical = *vocabulary.canonical;
  const NumberTokenSplit* split = number_token_split(catalogue, trie, canonical.mask_width());
  if (split == nullptr || !split->rest_spaced || !split->rest_spaced_loose) return false;
  TreeScratch* scratch = tree_scratch();
  if (scratch == nullptr) return false;
  TreeModel& model = scratch->model;
  // The readers take at most so many bytes of one token; a longer one they all keep declines.
  model.room = std::min<std::uint64_t>(split->pure_max_bytes, kTreeTokenBytes);
  const auto top = collect_tree_state(model, root, 0, false);
  if (!top || model.readers.empty() || !(model.number_seen || automata_inside_number(model))) {
    return false;
  }
  model.root = *top;
  // The journals' room and the popped frames' (given back with the mask's footprint); where one
  // cannot be had, the exact walk meets the limit as the session does.
  for (const auto& [state, entries] : model.journals) {
    if (!reserve_undo(*state, entries)) return false;
  }
  for (SessionState* state : model.closing) {
    if (!reserve_popped_frame(*state)) return false;
  }
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  std::uint64_t spent = work;
  // One unit per state examined, as a walk's step of a state.
  if (spent > limits.mask_work || limits.mask_work - spent < model.examined) {
    return detail::mask_limit_failure(
        LimitKind::MaskWork, saturating_add(limits.mask_work, std::uint64_t{1}), limits.mask_work);
  }
  spent += model.examined;
  // The judgement of a model seen before (the numbers of one plan's items and members read
  // alike) is taken again, charged as judged.
  std::vector<std::uint32_t>& taken = scratch->taken;
  taken.clear();
  auto judged = remembered_tree_tokens(*split, split->begun_judgements, *scratch, root.plan,
                                       canonical.mask_width(), limits.mask_work, spent, 0, taken,
                                       kTreeJudgements);
  if (!judged) return std::unexpected(judged.error());
  if (!*judged) return false;
  for (const std::uint32_t id : taken) {
    if (id / 8 >= out.size()) {
      return detail::mask_engine_failure(ErrorCode::ArtifactOutOfBounds,
                                         detail::kMaskWidthMismatch);
    }
    out[id >> 3] |= static_cast<std::uint8_t>(1u << (id & 7));
  }
  // Where a number frame reads the number, every reader reads a JSON number's bytes (see above),
  // and what follows them is JSON's grammar all through the token; automata alone may stand
  // inside a string that looks like a number, and are checked only as deep as the looser split.
  const ByteTrie& rest = model.number_seen ? *split->rest_spaced : *split->rest_spaced_loose;
  return walk_rest_and_spaces(session, canonical, *split, rest, limits, out, spent, work,
                              space_leads, model.spaces_alike);
}

// The cursors' lexeme states, flags and lexers folded into one word: cursors equal in those
// have equal words, so an entry whose word differs is not the one looked for.
std::uint64_t cursors_key(std::span<const NumberCursor> cursors) noexcept {
  std::uint64_t h = cursors.size();
  const auto mix = [&h](std::uint64_t v) {
    h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    h *= 0xBF58476D1CE4E5B9ull;
  };
  for (const NumberCursor& c : cursors) {
    const NumberLexer& l = c.lexer;
    mix(std::uint64_t{c.state} | (std::uint64_t{c.alive} << 32));
    mix(static_cast<std::uint64_t>(l.exponent));
    mix(l.remainder);
    mix(std::uint64_t{l.fraction_digits} | (std::uint64_t{l.significant_digits} << 32));
    mix(std::uint64_t{l.pending_zeros} | (std::uint64_t{l.byte_count} << 32));
    mix(std::uint64_t{l.kept_count} | (std::uint64_t{l.negative} << 8) |
        (std::uint64_t{l.point} << 9) | (std::uint64_t{l.exponent_seen} << 10) |
        (std::uint64_t{l.exponent_negative} << 11) | (std::uint64_t{l.exponent_fixed} << 12) |
        (std::uint64_t{l.started} << 13) | (std::uint64_t{l.ended} << 14));
    for (std::size_t k = 0; k < l.kept_count && k < kKeptDigits; ++k) mix(l.kept[k]);
  }
  return h;
}

// `judge_number_tokens` for lone cursors that judge_unconstrained does not serve, through the
// split's judgements of such cursors: the same cursors, of the same plans (`owners`, one a
// cursor), judged before on this thread take the ids that judgement took and are charged the
// units it spent. A budget that cannot pay them judges afresh, so as to fail where that
// judgement fails.
StructuredResult<bool> judge_remembered(
    const NumberTokenSplit& split, std::span<const NumberCursor> cursors,
    std::span<const std::shared_ptr<const StructuredPlan>* const> owners,
    std::span<std::uint8_t> out, std::uint64_t width, std::uint64_t mask_work,
    std::uint64_t& work) {
  const bool by_content = std::all_of(cursors.begin(), cursors.end(), [](const NumberCursor& c) {
    return c.plan->lexeme_table != nullptr;
  });
  // An entry kept by content holds cursors whose plans may be gone: their plan is never read.
  const auto same = [&](const NumberTokenSplit::Constrained& entry) {
    if (entry.cursors.size() != cursors.size() || entry.owners.empty() != by_content) {
      return false;
    }
    for (std::size_t i = 0; i < cursors.size(); ++i) {
      const NumberCursor& a = entry.cursors[i];
      const NumberCursor& b = cursors[i];
      if (a.state != b.state || a.alive != b.alive || !(a.lexer == b.lexer)) return false;
      if (by_content ? !entry.contents[i].is(*b.plan)
                     : !same_plan(entry.owners[i], *owners[i]) || a.plan != b.plan) {
        return false;
      }
    }
    return true;
  };
  const auto set = [&](const NumberTokenSplit::Constrained& judged) -> StructuredResult<bool> {
    if (!judged.decided) return false;
    for (const std::uint32_t id : judged.ids) {
      if (id >= width || id / 8 >= out.size()) {
        return detail::mask_engine_failure(ErrorCode::ArtifactOutOfBounds,
                                           detail::kMaskWidthMismatch);
      }
      out[id >> 3] |= static_cast<std::uint8_t>(1u << (id & 7));
    }
    return true;
  };
  const std::uint64_t key = cursors_key(cursors);
  auto kept = split.constrained.end();
  for (auto it = split.constrained.begin(); it != split.constrained.end(); ++it) {
    if (it->key == key && same(*it)) {
      kept = it;
      break;
    }
  }
  if (kept != split.constrained.end() && work <= mask_work && mask_work - work >= kept->units) {
    work += kept->units;
    return set(*kept);
  }
  NumberTokenSplit::Constrained fresh;
  std::uint64_t spent = work;
  auto judged = judge_number_tokens(split, cursors, out, width, mask_work, spent, &fresh.ids);
  if (!judged) return judged;
  fresh.decided = *judged;
  fresh.units = spent - work;
  work = spent;
  if (kept != split.constrained.end()) return set(fresh);
  if (by_content) {
    for (const NumberCursor& c : cursors) fresh.contents.push_back(NumberPlanContent::of(*c.plan));
  } else {
    for (const auto* owner : owners) fresh.owners.emplace_back(*owner);
  }
  fresh.cursors.assign(cursors.begin(), cursors.end());
  fresh.key = key;
  std::size_t at = split.constrained.size();
  if (at < kConstrainedJudgements) {
    split.constrained.push_back(std::move(fresh));
  } else {
    at = split.constrained_next;
    split.constrained[at] = std::move(fresh);
    split.constrained_next = (at + 1) % kConstrainedJudgements;
  }
  return set(split.constrained[at]);
}

// The road of numbers read by lone Number frames (see number_road.hpp).
StructuredResult<bool> lone_number_mask(StructuredSession& session,
                                        const VocabularyHandle& vocabulary, const ByteTrie& trie,
                                        const StructuredLimits& limits, std::span<std::uint8_t> out,
                                        std::uint64_t& work) {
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
  const bool unconstrained = cursors.size() == 1 && cursors[0].plan->lexeme_table != nullptr &&
                             !number_plan_constrained(*cursors[0].plan);
  // The plan of each cursor: the root's, or its branch state's.
  std::vector<const std::shared_ptr<const StructuredPlan>*> owners;
  for (std::size_t i = 0; i < cursors.size(); ++i) {
    owners.push_back(nested.empty() ? &root.plan : &nested[i]->plan);
  }
  auto judged = unconstrained ? judge_unconstrained(*split, cursors[0], out, canonical.mask_width(),
                                                    limits.mask_work, spent)
                              : judge_remembered(*split, cursors, owners, out,
                                                 canonical.mask_width(), limits.mask_work, spent);
  if (!judged) return std::unexpected(judged.error());
  if (!*judged) return false;
  auto walked = exact_trie_walk(session, canonical, *split->rest, out, limits.mask_work,
                                limits.mask_scratch_bytes, spent);
  if (!walked) return std::unexpected(walked.error());
  work = spent;
  return true;
}

// Whether every reader is an automaton that has read nothing but `first` (its state is the one
// `first` leads to from its start): each then reads a value that `first` begins, a number, as a
// number frame would. An automaton inside a string or a key holds another state (what may follow
// there differs), so this is what keeps the readers' rule to numbers where no number frame says so.
bool read_only_first(const TreeModel& model, std::uint8_t first) noexcept {
  return std::all_of(model.readers.begin(), model.readers.end(), [first](const TreeReader& r) {
    if (r.kind != TreeReader::Kind::Automaton || r.dfa == nullptr) return false;
    const auto to = r.dfa->step(r.dfa->start(), first);
    return to.has_value() && *to == r.state;
  });
}

// The tokens that may follow a whole value. Where the root's frames refuse every first byte but
// whitespace, a comma and a closing bracket (walk_bytes_worth_stepping), the text read ends with
// a whole value and perhaps whitespace: whitespace changes nothing of what may follow it there,
// and inside a string, a key, a number or a literal some other byte goes on. What may follow is
// then JSON's grammar all through a token, as after a number a number frame read (see
// may_follow_number_frame): every token that is not in the split's rest, whose first bytes JSON
// refuses there, or of whitespace alone, is refused. The rest is walked exactly, and the tokens
// of whitespace alone are settled as after a number. Ok(false): not such a position.
StructuredResult<bool> after_value_mask(StructuredSession& session,
                                        const VocabularyHandle& vocabulary, const ByteTrie& trie,
                                        const StructuredLimits& limits, std::span<std::uint8_t> out,
                                        std::uint64_t& work, std::uint32_t& space_leads) {
  SessionState& root = *session.root;
  if (root.frames.empty() || root.value_complete != 0 || root.dead != 0) return false;
  // A string's frames always take its quote, or some byte of its content: never such a position.
  const Frame::Variant& top = root.frames.back().value;
  if (std::holds_alternative<Frame::String>(top) ||
      std::holds_alternative<Frame::StringEnum>(top)) {
    return false;
  }
  constexpr ByteSet kAfterValueBytes = ByteSet::of(" \t\n\r,]}");
  ByteSet first;
  if (!walk_bytes_worth_stepping(root, first, UINT64_MAX)) return false;
  std::uint64_t spent = work;
  // An automaton cursor that accepts may have read a key as well as a value, so the colon is
  // among the bytes worth stepping: stepped once, it must be refused (one unit, as a walk's step).
  constexpr std::uint8_t kColon = ':';
  if (first.contains(kColon)) {
    if (spent >= limits.mask_work) {
      return detail::mask_limit_failure(LimitKind::MaskWork,
                                        saturating_add(limits.mask_work, std::uint64_t{1}),
                                        limits.mask_work);
    }
    ++spent;
    const Checkpoint before = take_checkpoint(root);
    auto taken = step_bytes(root, std::span(&kColon, 1), false);
    if (taken && *taken != 0) rollback_to_checkpoint(root, before);
    if (!taken || *taken != 0) return false;
    first.words[kColon >> 6] &= ~(std::uint64_t{1} << (kColon & 63));
  }
  for (std::size_t w = 0; w < first.words.size(); ++w) {
    if ((first.words[w] & ~kAfterValueBytes.words[w]) != 0) return false;
  }
  const auto catalogue = get_or_build_structured_token_catalogue(vocabulary);
  if (catalogue == nullptr || vocabulary.canonical == nullptr) return false;
  const CanonicalVocabulary& canonical = *vocabulary.canonical;
  const NumberTokenSplit* split = number_token_split(catalogue, trie, canonical.mask_width());
  if (split == nullptr || !split->rest) return false;
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  return walk_rest_and_spaces(session, canonical, *split, *split->rest, limits, out, spent, work,
                              space_leads);
}

}  // namespace

namespace {

// Whether more whitespace leaves the tree as it stands (stays_on_spaces from the root), `check`
// holding the states looked at and the journals to reserve.
bool spaces_stay(SessionState& root, SpaceCheck& check) {
  // The check only reads the tree; where its list cannot grow, the whitespace is not settled
  // here and the walk takes it exactly.
  try {
    return stays_on_spaces(check, root, 0);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return false;
}

// Whether the document and the journals `check` holds leave room for `more` whitespace bytes,
// the journals' room reserved.
bool spaces_have_room(const SpaceCheck& check, std::uint64_t more) {
  return std::all_of(check.journals.begin(), check.journals.end(), [&](const auto& j) {
    SessionState& state = *j.first;
    const auto entries = tree_undo_need(more, j.second);
    return saturating_add(state.bytes_consumed, more) <= state.limits.document_bytes &&
           entries.has_value() && reserve_undo(state, *entries).has_value();
  });
}

}  // namespace

bool whitespace_keeps_session(SessionState& root, std::uint64_t more, std::uint64_t& looked) {
  SpaceCheck check;
  const bool stays = spaces_stay(root, check);
  looked = check.states;
  return stays && spaces_have_room(check, more);
}

StructuredResult<bool> number_rests_taken(StructuredSession& session,
                                          const VocabularyHandle& vocabulary,
                                          const ByteTrie& trie, const StructuredLimits& limits,
                                          std::uint8_t first, std::vector<std::uint32_t>& taken,
                                          std::uint64_t& work) {
  SessionState& root = *session.root;
  if (!is_number_byte(first) || root.dead != 0 || !tree_top(root)) return false;
  const auto catalogue = get_or_build_structured_token_catalogue(vocabulary);
  if (catalogue == nullptr || vocabulary.canonical == nullptr) return false;
  const CanonicalVocabulary& canonical = *vocabulary.canonical;
  const NumberTokenSplit* split = number_token_split(catalogue, trie, canonical.mask_width());
  if (split == nullptr || split->nodes.empty()) return false;
  const auto& children = split->nodes.front().children;
  const auto child = std::find_if(children.begin(), children.end(),
                                  [first](const auto& c) { return c.first == first; });
  if (child == children.end()) return false;
  TreeScratch* scratch = tree_scratch();
  if (scratch == nullptr) return false;
  TreeModel& model = scratch->model;
  model.room = std::min<std::uint64_t>(split->pure_max_bytes, kTreeTokenBytes);
  const auto top = collect_tree_state(model, root, 0, false);
  // One unit per state examined, as a walk's step of a state, served or not.
  std::uint64_t spent = saturating_add(work, model.examined);
  if (spent > limits.mask_work) {
    work = spent;
    return detail::mask_limit_failure(
        LimitKind::MaskWork, saturating_add(limits.mask_work, std::uint64_t{1}), limits.mask_work);
  }
  if (!top || model.readers.empty() || !(model.number_seen || read_only_first(model, first))) {
    work = spent;
    return false;
  }
  model.root = *top;
  for (const auto& [state, entries] : model.journals) {
    if (!reserve_undo(*state, entries)) {
      work = spent;
      return false;
    }
  }
  for (SessionState* state : model.closing) {
    if (!reserve_popped_frame(*state)) {
      work = spent;
      return false;
    }
  }
  // The first bytes whose number tokens are shaped alike share one judgement of a model.
  const auto shape =
      std::find_if(split->start_shapes.begin(), split->start_shapes.end(),
                   [&](const NumberTokenSplit::StartShape& s) { return s.node == child->second; });
  const std::size_t before = taken.size();
  auto judged =
      remembered_tree_tokens(*split, split->judgements, *scratch, root.plan, canonical.mask_width(),
                             limits.mask_work, spent, child->second, taken, kStartJudgements,
                             shape != split->start_shapes.end() ? &*shape : nullptr);
  work = spent;
  if (!judged) return std::unexpected(judged.error());
  if (!*judged) taken.resize(before);
  return *judged;
}

std::uint64_t number_judgements_kept() noexcept {
  return judgements_kept;
}

bool number_road_may_serve(const StructuredSession& session) {
  return session.root != nullptr && may_hear_started_number(*session.root, 0);
}

StructuredResult<bool> number_road_mask(StructuredSession& session,
                                        const VocabularyHandle& vocabulary, const ByteTrie& trie,
                                        const StructuredLimits& limits, std::span<std::uint8_t> out,
                                        std::uint64_t& work, bool* by_readers,
                                        std::uint32_t* space_leads) {
  if (by_readers != nullptr) *by_readers = false;
  if (space_leads != nullptr) *space_leads = 0;
  // Both forms serve only a started number; the caller has asked `number_road_may_serve`, which
  // says so cheaply where most masks are elsewhere.
  if (session.root == nullptr) return false;
  // The cursor rows, judgement lists and token lists grow by throwing appends.
  return detail::guarded_mask_road(*session.root, [&]() -> StructuredResult<bool> {
    auto lone = lone_number_mask(session, vocabulary, trie, limits, out, work);
    if (!lone || *lone) return lone;
    std::uint32_t leads = 0;
    auto tree = number_tree_mask(session, vocabulary, trie, limits, out, work, leads);
    if (tree && *tree && by_readers != nullptr) *by_readers = true;
    if (tree && *tree && space_leads != nullptr) *space_leads = leads;
    return tree;
  });
}

StructuredResult<bool> after_value_road_mask(StructuredSession& session,
                                             const VocabularyHandle& vocabulary,
                                             const ByteTrie& trie, const StructuredLimits& limits,
                                             std::span<std::uint8_t> out, std::uint64_t& work,
                                             std::uint32_t& space_leads) {
  space_leads = 0;
  if (session.root == nullptr) return false;
  // The walks grow the tree's journals and cursor lists by throwing appends.
  return detail::guarded_mask_road(*session.root, [&]() -> StructuredResult<bool> {
    return after_value_mask(session, vocabulary, trie, limits, out, work, space_leads);
  });
}

void prepare_number_token_split(const VocabularyHandle& vocabulary, const ByteTrie& trie) noexcept {
  try {
    const auto catalogue = get_or_build_structured_token_catalogue(vocabulary);
    if (catalogue == nullptr || vocabulary.canonical == nullptr) return;
    (void)number_token_split(catalogue, trie, vocabulary.canonical->mask_width());
  } catch (...) {
  }
}

}  // namespace velquarix
