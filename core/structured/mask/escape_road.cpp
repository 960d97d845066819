#include "core/structured/mask/escape_road.hpp"

#include <optional>
#include <variant>

#include "core/index/slice.hpp"
#include "core/primitives/checked_math.hpp"
#include "core/structured/mask/detail/mask_walk_errors.hpp"
#include "core/structured/mask/incremental_walk.hpp"
#include "core/structured/mask/lexical_context.hpp"
#include "core/structured/mask/lone_automaton_road.hpp"
#include "core/structured/mask/trie_walk.hpp"
#include "core/structured/session/byte_dispatch.hpp"
#include "core/structured/session/byte_step.hpp"
#include "core/structured/session/cursor_slab.hpp"
#include "core/structured/session/nested_state.hpp"
#include "core/structured/session/session_footprint.hpp"
#include "core/structured/session/string_frame.hpp"
#include "core/structured/session/undo_log.hpp"
#include "core/vocab/json_string_decoder.hpp"

namespace velquarix {
namespace {

// The most bytes stepped before the decoder is between characters again: a backslash's letter
// and the four hex digits of `\u`, with one to spare.
constexpr std::size_t kEscapeBytes = 6;

// The ASCII bytes that may follow inside an escape: a backslash's letters and the hex digits.
constexpr bool escape_letter(unsigned b) noexcept {
  return b == '"' || b == '\\' || b == '/' || b == 'b' || b == 'f' || b == 'n' || b == 'r' ||
         b == 't' || b == 'u';
}
constexpr bool hex_digit(unsigned b) noexcept {
  return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F');
}
constexpr bool escape_follower(unsigned b) noexcept { return escape_letter(b) || hex_digit(b); }

constexpr int kEscapeStateDepth = 8;

// Whether the regular value of `node` in `at` reads as a JSON string just after a backslash (its
// ASCII bytes are escape letters) or within the digits of `\u` (its ASCII bytes are hex digits,
// `0` to `7` among them).
bool regular_inside_escape(const SessionState& state, std::uint32_t node, std::uint32_t at) {
  const auto* plan = state.plan->node(node).as<NodePlan::Regular>();
  // An accepting state may end the value at a byte it refuses: never inside an escape.
  if (plan == nullptr || at == ByteDfa::kDead || at >= plan->automaton.state_count() ||
      plan->automaton.is_accepting(at)) {
    return false;
  }
  // Class by class along the state's row: a state of plain content fails at its first class.
  bool letters = true;
  bool digits = true;
  bool some = false;
  for (const ByteDfaEdge& edge : plan->automaton.row(at)) {
    if (edge.target == ByteDfa::kDead) continue;
    for (const std::uint8_t b : plan->automaton.class_members(edge.class_id)) {
      if (b >= 0x80) continue;
      letters = letters && escape_letter(b);
      digits = digits && hex_digit(b);
      some = true;
      if (!letters && !digits) return false;
    }
  }
  if (!some) return false;
  if (letters) return true;
  const auto live = [&](char b) {
    return plan->automaton.step(at, static_cast<std::uint8_t>(b)).has_value();
  };
  for (char b = '0'; b <= '7'; ++b) {
    if (!live(b)) return false;
  }
  return true;
}

// Whether the state reads the inside of an escape or a character of a string: its top frame is a
// string body whose decoder is between the bytes of one, or a regular value that reads as inside
// an escape (`regular_inside_escape`), or a combinator whose live branches all do. Only where the
// road is worth a try: its answer is exact wherever it serves.
bool inside_open_escape(const SessionState& state, int depth = 0) {
  if (state.frames.empty() || state.dead != 0 || state.value_complete != 0) return false;
  const Frame::Variant& top = state.frames.back().value;
  if (const auto* string = std::get_if<Frame::String>(&top)) {
    return string->opened != 0 && !string->decoder.is_at_boundary();
  }
  if (const auto* regular = std::get_if<Frame::Regular>(&top)) {
    return regular_inside_escape(state, regular->node, regular->state);
  }
  if (const auto* combinator = std::get_if<Frame::Combinator>(&top);
      combinator != nullptr && depth < kEscapeStateDepth) {
    const CombinatorRecord& record = combinator->record;
    bool live = false;
    for (std::size_t i = 0; i < record.branches.size(); ++i) {
      if (!bit_is_set(record.alive, i)) continue;
      const CursorEntry* entry = live_cursor_entry(state.slab, record.branches[i]);
      if (entry == nullptr) return false;
      if (entry->kind == 0) {
        // A branch that is one automaton: its node and state.
        if (!regular_inside_escape(state, entry->first, entry->second)) return false;
      } else {
        const SessionState* branch = nested_state_of(state.slab, record.branches[i]);
        if (branch == nullptr || !inside_open_escape(*branch, depth + 1)) return false;
      }
      live = true;
    }
    return live;
  }
  return false;
}

// One walk of the road: the plain trie's arrays, the output and the units.
struct EscapeWalk {
  StructuredSession& session;
  const VocabularyHandle& vocabulary;
  const StructuredLimits& limits;
  SessionState& root;
  const ByteTrie& plain;
  std::span<std::uint8_t> out;
  std::uint64_t width = 0;
  std::uint64_t byte_cost = 1;
  std::uint64_t mask_work = 0;
  std::uint64_t& work;
};

// Whether the plain trie's row of `node` is whole: its edges in order and inside the edge arrays.
bool plain_row_sound(const EscapeWalk& walk, std::uint32_t node) noexcept {
  const auto edges = walk.plain.node_edge_offsets();
  const std::uint64_t next = std::uint64_t{node} + 1;
  return next < edges.size() && edges[node] <= edges[next] &&
         edges[next] <= walk.plain.edge_labels().size() &&
         edges[next] <= walk.plain.edge_targets().size();
}

// `byte` stepped from the root, `before` taken just before: taken or refused, or nothing where the
// step failed (rolled back to `before`: the road declines). A taken byte is rolled back by the
// caller once it has read the state after it.
std::optional<bool> step_edge_byte(EscapeWalk& walk, std::uint8_t byte, const Checkpoint& before) {
  const auto taken = step_byte(walk.root, byte, false);
  if (!taken) {
    rollback_to_checkpoint(walk.root, before);
    return std::nullopt;
  }
  return *taken;
}

// One edge's byte charged to the mask's work; past `mask_work` the mask fails. Inlined: every
// edge is charged, and a result returned through memory costs more than the charge.
[[gnu::always_inline]] inline StructuredResult<void> charge_byte(EscapeWalk& walk) {
  if (walk.work > walk.mask_work || walk.mask_work - walk.work < walk.byte_cost) {
    return detail::mask_limit_failure(LimitKind::MaskWork, walk.mask_work + 1, walk.mask_work);
  }
  walk.work += walk.byte_cost;
  return {};
}

// Sets the ids of the leaves of nodes [from, to), one unit each.
StructuredResult<void> set_leaf_range(EscapeWalk& walk, std::uint32_t from, std::uint32_t to) {
  const auto leaves = walk.plain.node_leaf_offsets();
  const auto ids = walk.plain.leaf_token_ids();
  if (from > to || to >= leaves.size() || leaves[from] > leaves[to] || leaves[to] > ids.size()) {
    return detail::mask_engine_failure(ErrorCode::ArtifactOutOfBounds,
                                       detail::kTrieNodeOutOfRange);
  }
  for (std::uint32_t i = leaves[from]; i < leaves[to]; ++i) {
    const std::uint32_t id = ids[i];
    if (id >= walk.width || id / 8 >= walk.out.size()) {
      return detail::mask_engine_failure(ErrorCode::ArtifactOutOfBounds,
                                         detail::kMaskWidthMismatch);
    }
    if (walk.work >= walk.mask_work) {
      return detail::mask_limit_failure(LimitKind::MaskWork, walk.mask_work + 1, walk.mask_work);
    }
    ++walk.work;
    walk.out[id / 8] |= static_cast<std::uint8_t>(1u << (id % 8));
  }
  return {};
}

// Whether the session, after the bytes stepped, takes every plain token whole: the incremental
// walk in plain mode settles them all, with no filter and no character bound (its checks cover
// the longest plain token, and its reservations are given back with the rest). A limit its
// reservations meet only declines: the exact walk decides that position.
bool takes_every_plain_token(EscapeWalk& walk) {
  auto shortcut = incremental_trie_walk(walk.session, walk.vocabulary, walk.limits, false);
  if (!shortcut) return false;
  walk.work = saturating_add(walk.work, shortcut->work);
  return shortcut->kind != MaskShortcut::Kind::None && shortcut->filter == nullptr &&
         !shortcut->plain_selection && !shortcut->plain_char_room;
}

// The deepest a closed escape's subtree is stepped below the byte that closed it: past it the
// road declines (the thread stack holds the recursion, one frame a byte).
constexpr std::size_t kClosedSubtreeBytes = 48;

// The plain tokens below `node` (whose subtree ends before `end`), whose byte closed the escape
// and was taken, `depth` bytes below it: each edge's byte stepped once, a token set where all of
// its bytes are taken, as the exact walk finds them. Ok(false): the road declines (a limit met,
// a broken trie, a path too deep).
StructuredResult<bool> step_closed_subtree(EscapeWalk& walk, std::uint32_t node, std::uint32_t end,
                                           std::size_t depth) {
  if (!plain_row_sound(walk, node)) return false;
  const auto edges = walk.plain.node_edge_offsets();
  const auto labels = walk.plain.edge_labels();
  const auto targets = walk.plain.edge_targets();
  const std::uint64_t next = std::uint64_t{node} + 1;
  if (edges[node] != edges[next] && depth >= kClosedSubtreeBytes) return false;
  // The bytes the frames refuse as they stand are refused unstepped, as the exact walk does.
  ByteSet worth;
  const bool filtered = edges[node] != edges[next] &&
                        walk_bytes_worth_stepping(walk.root, worth, edges[next] - edges[node]);
  for (std::uint32_t e = edges[node]; e < edges[next]; ++e) {
    const std::uint32_t child = targets[e];
    const std::uint32_t child_end = e + 1 < edges[next] ? targets[e + 1] : end;
    if (child <= node || child >= child_end || child_end > end) return false;
    if (auto charged = charge_byte(walk); !charged) return std::unexpected(charged.error());
    if (filtered && (labels[e] > 255 || !worth.contains(static_cast<std::uint8_t>(labels[e])))) {
      continue;
    }
    const Checkpoint before = take_checkpoint(walk.root);
    const std::optional<bool> taken =
        step_edge_byte(walk, static_cast<std::uint8_t>(labels[e]), before);
    if (!taken) return false;
    if (!*taken) continue;
    StructuredResult<bool> served = true;
    if (auto r = set_leaf_range(walk, child, child + 1); !r) {
      served = std::unexpected(r.error());
    } else {
      served = step_closed_subtree(walk, child, child_end, depth + 1);
    }
    rollback_to_checkpoint(walk.root, before);
    if (!served || !*served) return served;
  }
  return true;
}

// The plain tokens at and below `child` once its byte is taken: all of them where the session
// takes every plain token from here (`every_plain`); else the token that ends here, the longer
// ones stepped byte by byte (some plain content is refused: a pattern's one character, say).
StructuredResult<bool> serve_below_taken(EscapeWalk& walk, std::uint32_t child,
                                         std::uint32_t child_end, bool every_plain) {
  if (every_plain) {
    if (auto r = set_leaf_range(walk, child, child_end); !r) return std::unexpected(r.error());
    return true;
  }
  if (auto r = set_leaf_range(walk, child, child + 1); !r) return std::unexpected(r.error());
  return step_closed_subtree(walk, child, child_end, 0);
}

StructuredResult<bool> visit(EscapeWalk& walk, std::uint32_t node, std::uint32_t end,
                             std::size_t depth);

// The plain tokens at and below `child`, whose byte `label` was just taken `depth` bytes into the
// open escape. Each road returns its result directly: a result built first and assigned after
// costs a clear of the whole error's storage on every taken byte.
StructuredResult<bool> serve_taken_edge(EscapeWalk& walk, std::uint32_t label,
                                        std::uint32_t child, std::uint32_t child_end,
                                        std::size_t depth) {
  // Escapes and characters go on with ASCII bytes only: a plain token taken on another is
  // left to the other roads.
  if (label >= 0x80) return false;
  if (!inside_open_escape(walk.root)) {
    return serve_below_taken(walk, child, child_end, takes_every_plain_token(walk));
  }
  // Still inside the escape: the token that ends here is taken, the longer ones are judged by
  // their next byte.
  if (depth + 1 >= kEscapeBytes) return false;
  if (auto r = set_leaf_range(walk, child, child + 1); !r) return std::unexpected(r.error());
  return visit(walk, child, child_end, depth + 1);
}

// The plain tokens below `node` (whose subtree ends before `end`), `depth` bytes into the open
// escape: each edge's byte stepped once. Ok(false): the road declines.
StructuredResult<bool> visit(EscapeWalk& walk, std::uint32_t node, std::uint32_t end,
                             std::size_t depth) {
  if (!plain_row_sound(walk, node)) return false;
  const auto edges = walk.plain.node_edge_offsets();
  const auto labels = walk.plain.edge_labels();
  const auto targets = walk.plain.edge_targets();
  const std::uint64_t next = std::uint64_t{node} + 1;
  for (std::uint32_t e = edges[node]; e < edges[next]; ++e) {
    const std::uint32_t child = targets[e];
    const std::uint32_t child_end = e + 1 < edges[next] ? targets[e + 1] : end;
    // A builder's trie numbers a subtree's nodes in one run.
    if (child <= node || child >= child_end || child_end > end) return false;
    if (auto charged = charge_byte(walk); !charged) return std::unexpected(charged.error());
    // Inside an escape (every visit is) no reader takes another ASCII byte: refused unstepped.
    if (labels[e] < 0x80 && !escape_follower(labels[e])) continue;
    const Checkpoint before = take_checkpoint(walk.root);
    const std::optional<bool> taken =
        step_edge_byte(walk, static_cast<std::uint8_t>(labels[e]), before);
    if (!taken) return false;
    if (!*taken) continue;
    const StructuredResult<bool> served = serve_taken_edge(walk, labels[e], child, child_end, depth);
    rollback_to_checkpoint(walk.root, before);
    if (!served || !*served) return served;
  }
  return true;
}

// A String frame on top of the root, inside an escape, judged byte by byte by the frame's own
// rule instead of stepped: its plan, pattern and the states a byte inside an escape leaves as
// they are (the count, the pattern's states, the maximum reached or not).
struct EscapeJudge {
  const NodePlan::String* plan = nullptr;
  const ByteDfa* pattern = nullptr;
  std::uint32_t pattern_state = 0;
  std::uint32_t partial = 0;
  bool at_max = false;
};

// The judge of the root's state, where the bytes of the open escape are judged: the String frame
// on top reads an escape, nothing hears its bytes, and the document's and the journal's limits
// have room for every byte the escape may still take, so that no step inside it could meet
// one. None elsewhere: the bytes are stepped.
std::optional<EscapeJudge> escape_judge(const SessionState& root) {
  if (root.frames.empty() || root.dead != 0 || root.value_complete != 0 ||
      byte_observers_present(root)) {
    return std::nullopt;
  }
  const auto* frame = std::get_if<Frame::String>(&root.frames.back().value);
  if (frame == nullptr || frame->opened == 0 || frame->decoder.escape_phase == 0 ||
      frame->decoder.utf8_phase != 2) {
    return std::nullopt;
  }
  const auto* plan = root.plan->node(frame->node).as<NodePlan::String>();
  if (plan == nullptr) return std::nullopt;
  const std::uint64_t room = 4 * kEscapeBytes;
  const std::uint64_t undo = root.undo.size();
  if (root.bytes_consumed > root.limits.document_bytes ||
      root.limits.document_bytes - root.bytes_consumed <= room || root.undo.capacity() < undo ||
      root.undo.capacity() - undo < room || root.limits.undo_entries < undo ||
      root.limits.undo_entries - undo < room) {
    return std::nullopt;
  }
  EscapeJudge judge;
  judge.plan = plan;
  judge.pattern =
      plan->pattern.has_value() && frame->pattern_present != 0 ? &*plan->pattern : nullptr;
  judge.pattern_state = frame->pattern_state;
  judge.partial = frame->pattern_partial;
  judge.at_max = plan->max_length.has_value() && frame->char_count >= *plan->max_length;
  return judge;
}

enum class EscapeVerdict : std::uint8_t { Refused, Taken, Stepped };

// What the String frame does with `byte` after the escape bytes that left `decoder`: refused,
// taken with the character still partly read (`decoder` then holds the decoder after it), or
// Stepped: the byte ends the character or leaves the escape, and is stepped through the session.
EscapeVerdict judge_escape_byte(const EscapeJudge& judge, JsonStringDecoder& decoder,
                                std::uint8_t byte) {
  const std::uint32_t c = decode_string_byte(decoder, byte);
  if (c == JsonStringDecoder::invalid) return EscapeVerdict::Refused;
  if (c != JsonStringDecoder::needs_more || decoder.utf8_phase != 2) return EscapeVerdict::Stepped;
  if (judge.at_max) return EscapeVerdict::Refused;
  return detail::partial_char_taken(decoder, *judge.plan, judge.pattern, judge.pattern_state,
                                    judge.partial)
             ? EscapeVerdict::Taken
             : EscapeVerdict::Refused;
}

// The bytes judged taken and not stepped, from the root's state down to the node visited.
struct PendingEscape {
  std::uint8_t bytes[kEscapeBytes] = {};
};

// Steps the bytes judged taken; false (the state rolled back to `before`) where one is not taken
// after all or a step fails: the road declines.
bool step_pending(EscapeWalk& walk, const PendingEscape& pending, std::size_t count,
                  const Checkpoint& before) {
  for (std::size_t k = 0; k < count; ++k) {
    const auto taken = step_byte(walk.root, pending.bytes[k], false);
    if (!taken || !*taken) {
      rollback_to_checkpoint(walk.root, before);
      return false;
    }
  }
  return true;
}

// `visit` with the bytes of the escape judged: a byte the String frame takes with the escape
// still open is judged, its tokens settled as `visit` settles them, and the walk goes on below
// it from the decoder after it; a byte that ends the character or leaves the escape takes
// `visit`'s road, from the session's state after the bytes judged above it, stepped then. Same
// edges, same order, same units and ids as `visit`.
StructuredResult<bool> visit_judged(EscapeWalk& walk, const EscapeJudge& judge,
                                    const JsonStringDecoder& decoder, PendingEscape& pending,
                                    std::uint32_t node, std::uint32_t end, std::size_t depth) {
  if (!plain_row_sound(walk, node)) return false;
  const auto edges = walk.plain.node_edge_offsets();
  const auto labels = walk.plain.edge_labels();
  const auto targets = walk.plain.edge_targets();
  const std::uint64_t next = std::uint64_t{node} + 1;
  // Set while the bytes judged above the node are stepped: the state to return to.
  std::optional<Checkpoint> stepped;
  for (std::uint32_t e = edges[node]; e < edges[next]; ++e) {
    const std::uint32_t child = targets[e];
    const std::uint32_t child_end = e + 1 < edges[next] ? targets[e + 1] : end;
    if (child <= node || child >= child_end || child_end > end) {
      if (stepped) rollback_to_checkpoint(walk.root, *stepped);
      return false;
    }
    const auto byte = static_cast<std::uint8_t>(labels[e]);
    // ASCII no escape goes on with is refused unstepped, as `visit` refuses it; a label past a
    // byte takes `visit`'s road.
    if (labels[e] < 0x80 && !escape_follower(labels[e])) {
      if (auto charged = charge_byte(walk); !charged) return std::unexpected(charged.error());
      continue;
    }
    JsonStringDecoder after = decoder;
    const EscapeVerdict verdict =
        labels[e] > 0xFF ? EscapeVerdict::Stepped : judge_escape_byte(judge, after, byte);
    if (verdict == EscapeVerdict::Stepped) {
      // The bytes judged above the node are stepped once for the node's stepped edges, and the
      // edge is then `visit`'s.
      if (!stepped) {
        stepped = take_checkpoint(walk.root);
        if (!step_pending(walk, pending, depth, *stepped)) return false;
      }
      if (auto charged = charge_byte(walk); !charged) {
        rollback_to_checkpoint(walk.root, *stepped);
        return std::unexpected(charged.error());
      }
      const Checkpoint before = take_checkpoint(walk.root);
      const std::optional<bool> taken = step_edge_byte(walk, byte, before);
      if (!taken) {
        rollback_to_checkpoint(walk.root, *stepped);
        return false;
      }
      if (!*taken) continue;
      auto served = serve_taken_edge(walk, labels[e], child, child_end, depth);
      rollback_to_checkpoint(walk.root, before);
      if (!served || !*served) {
        rollback_to_checkpoint(walk.root, *stepped);
        return served;
      }
      continue;
    }
    if (auto charged = charge_byte(walk); !charged) return std::unexpected(charged.error());
    if (verdict == EscapeVerdict::Refused) continue;
    // The walk below a judged byte steps from the state the road started at.
    if (stepped) {
      rollback_to_checkpoint(walk.root, *stepped);
      stepped.reset();
    }
    // As `serve_taken_edge` serves a byte taken inside the escape.
    if (labels[e] >= 0x80 || depth + 1 >= kEscapeBytes) return false;
    if (auto r = set_leaf_range(walk, child, child + 1); !r) return std::unexpected(r.error());
    // A token with no longer one below it is settled (a sound row without edges: nothing
    // below to visit).
    if (child + 1 == child_end && plain_row_sound(walk, child) &&
        edges[child] == edges[std::uint64_t{child} + 1]) {
      continue;
    }
    pending.bytes[depth] = byte;
    auto served = visit_judged(walk, judge, after, pending, child, child_end, depth + 1);
    if (!served || !*served) return served;
  }
  if (stepped) rollback_to_checkpoint(walk.root, *stepped);
  return true;
}

// The key a state reads between characters under a scope of unevaluated names that are finitely
// many and without patterns: the key of the any-value object the scope's value cursor reads, by
// the scope on top or on top of every live branch of a combinator on top (each a nested state).
// Only where the first-bytes road is worth a try: its answer is exact wherever it serves. There
// the scope refuses every key byte no name continues with, which the exact walk steps through
// each branch and cursor; elsewhere (an object's own names, a names schema, keys that may go on
// endlessly) the exact walk costs less than the road's two walks (plain tokens, then the others).
bool reads_key_between_characters(const SessionState& state, int depth = 0, bool scoped = false) {
  if (state.frames.empty() || state.dead != 0 || state.value_complete != 0) return false;
  const Frame::Variant& top = state.frames.back().value;
  if (const auto* any = std::get_if<Frame::AnyJson>(&top)) {
    if (!scoped || any->sub_kind != 5 || any->record >= state.any_objects.size()) return false;
    const AnyObjectRecord& record = state.any_objects[any->record];
    return record.phase == 2 && record.key_decoder.is_at_boundary();
  }
  if (depth >= kEscapeStateDepth) return false;
  if (const auto* unevaluated = std::get_if<Frame::Unevaluated>(&top)) {
    const auto* plan = state.plan->node(unevaluated->node).as<NodePlan::Unevaluated>();
    if (plan == nullptr || plan->kind != UnevaluatedKind::Properties ||
        !plan->finite_key_scope.has_value() || !plan->finite_key_scope->pattern_automata.empty()) {
      return false;
    }
    const SessionState* value = nested_state_of(state.slab, unevaluated->value_cursor);
    return value != nullptr && reads_key_between_characters(*value, depth + 1, true);
  }
  if (const auto* combinator = std::get_if<Frame::Combinator>(&top)) {
    const CombinatorRecord& record = combinator->record;
    bool live = false;
    for (std::size_t i = 0; i < record.branches.size(); ++i) {
      if (!bit_is_set(record.alive, i)) continue;
      const SessionState* branch = nested_state_of(state.slab, record.branches[i]);
      if (branch == nullptr || !reads_key_between_characters(*branch, depth + 1)) return false;
      live = true;
    }
    return live;
  }
  return false;
}

// The plain tokens of the trie's root, each first byte stepped once: refused, none of its tokens
// is taken; taken, every token below it is where the session then takes every plain token (an
// ASCII byte: a whole character), else they are stepped byte by byte.
StructuredResult<bool> visit_first_bytes(EscapeWalk& walk, std::uint32_t end) {
  if (!plain_row_sound(walk, 0)) return false;
  const auto edges = walk.plain.node_edge_offsets();
  const auto labels = walk.plain.edge_labels();
  const auto targets = walk.plain.edge_targets();
  ByteSet worth;
  const bool filtered = walk_bytes_worth_stepping(walk.root, worth, edges[1] - edges[0]);
  for (std::uint32_t e = edges[0]; e < edges[1]; ++e) {
    const std::uint32_t child = targets[e];
    const std::uint32_t child_end = e + 1 < edges[1] ? targets[e + 1] : end;
    if (child == 0 || child >= child_end || child_end > end || labels[e] > 255) return false;
    if (auto charged = charge_byte(walk); !charged) return std::unexpected(charged.error());
    const auto byte = static_cast<std::uint8_t>(labels[e]);
    if (filtered && !worth.contains(byte)) continue;
    const Checkpoint before = take_checkpoint(walk.root);
    const std::optional<bool> taken = step_edge_byte(walk, byte, before);
    if (!taken) return false;
    if (!*taken) continue;
    const StructuredResult<bool> served =
        serve_below_taken(walk, child, child_end, byte < 0x80 && takes_every_plain_token(walk));
    rollback_to_checkpoint(walk.root, before);
    if (!served || !*served) return served;
  }
  return true;
}

// The plain trie visited by `visit` from the root's state, then the other tokens walked exactly;
// nothing written or charged where the visit declines.
template <class Visit>
StructuredResult<bool> serve_by_first_bytes(StructuredSession& session,
                                            const VocabularyHandle& vocabulary,
                                            const StructuredLimits& limits,
                                            std::span<std::uint8_t> out, std::uint64_t& work,
                                            Visit&& visit_plain) {
  SessionState& root = *session.root;
  const auto catalogue = get_or_build_structured_token_catalogue(vocabulary);
  if (catalogue == nullptr) return false;
  const ByteTrie& plain = catalogue->plain_trie;
  if (!plain.builder_shaped() || plain.node_count() == 0 ||
      plain.node_count() > UINT32_MAX - 1) {
    return false;
  }
  std::uint64_t spent = work;
  EscapeWalk walk{session,
                  vocabulary,
                  limits,
                  root,
                  plain,
                  out,
                  vocabulary.canonical->mask_width(),
                  byte_units(root),
                  limits.mask_work,
                  spent};
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  const Checkpoint first = take_checkpoint(root);
  auto served = visit_plain(walk, static_cast<std::uint32_t>(plain.node_count()));
  rollback_to_checkpoint(root, first);
  // What the checks reserved is given back: the exact walk below meets the session's own
  // capacities, as its commits would.
  restore_session_footprint(root, session.footprint);
  if (!served) return std::unexpected(served.error());
  if (!*served) {
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    return false;
  }
  // Where one automaton alone reads the document, the other tokens are walked through it (the
  // session's rule over that automaton, with no step of the session), else exactly.
  auto lone = lone_automaton_tokens(session, vocabulary, catalogue->other_trie, limits, out, spent);
  if (!lone) return std::unexpected(lone.error());
  if (!*lone) {
    // What the declined walk reserved is given back too.
    restore_session_footprint(root, session.footprint);
    if (auto r = exact_trie_walk(session, *vocabulary.canonical, catalogue->other_trie, out,
                                 limits.mask_work, limits.mask_scratch_bytes, spent);
        !r) {
      return std::unexpected(r.error());
    }
  }
  work = spent;
  return true;
}

}  // namespace

StructuredResult<bool> escape_road_mask(StructuredSession& session,
                                        const VocabularyHandle& vocabulary,
                                        const StructuredLimits& limits, std::span<std::uint8_t> out,
                                        std::uint64_t& work) {
  if (!inside_open_escape(*session.root) || vocabulary.canonical == nullptr) return false;
  return serve_by_first_bytes(
      session, vocabulary, limits, out, work,
      [](EscapeWalk& walk, std::uint32_t end) -> StructuredResult<bool> {
        if (const std::optional<EscapeJudge> judge = escape_judge(walk.root)) {
          PendingEscape pending;
          const JsonStringDecoder decoder =
              std::get_if<Frame::String>(&walk.root.frames.back().value)->decoder;
          return visit_judged(walk, *judge, decoder, pending, 0, end, 0);
        }
        return visit(walk, 0, end, 0);
      });
}

StructuredResult<bool> key_first_bytes_mask(StructuredSession& session,
                                            const VocabularyHandle& vocabulary,
                                            const StructuredLimits& limits,
                                            std::span<std::uint8_t> out, std::uint64_t& work) {
  if (!reads_key_between_characters(*session.root) || vocabulary.canonical == nullptr) {
    return false;
  }
  return serve_by_first_bytes(session, vocabulary, limits, out, work, &visit_first_bytes);
}

}  // namespace velquarix
