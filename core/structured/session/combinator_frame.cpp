#include "core/structured/session/combinator_frame.hpp"

#include <algorithm>
#include <bit>

#include "core/primitives/bit_count.hpp"
#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/structured/plan/detail/plan_ir_views.hpp"
#include "core/structured/session/cursor_queries.hpp"
#include "core/structured/session/cursor_slab.hpp"
#include "core/structured/session/evaluated_set.hpp"
#include "core/structured/session/internal_fault.hpp"
#include "core/structured/session/nested_state.hpp"
#include "core/structured/session/undo_log.hpp"

namespace velquarix {
namespace {

constexpr std::string_view kFaultCombinatorFrame =
    "internal error: entered unreachable code: expected a combinator frame";
constexpr std::uint64_t kPendingMarkBytes = 56;

std::unexpected<StructuredRuntimeError> no_validator(const SessionState& state) {
  return limit_error(LimitKind::ActiveValidators, kNoCount, state.limits.active_validators);
}

CombinatorRecord& record_at(SessionState& state, std::uint64_t frame) {
  auto* payload = std::get_if<Frame::Combinator>(&frame_at(state, frame).value);
  if (payload == nullptr) internal_fault(kFaultCombinatorFrame);
  return payload->record;
}

bool mode_holds(std::uint8_t mode, std::uint64_t count, std::uint64_t branches) noexcept {
  switch (mode) {
    case 0:
      return count == branches;
    case 1:
      return count >= 1;
    default:
      return count == 1;
  }
}

std::uint64_t live_count(const CombinatorRecord& record) noexcept {
  std::uint64_t live = 0;
  for (const std::uint64_t word : record.alive) live += bit_count(word);
  return live;
}

// What `branches_share_identity` reads of one branch, from one lookup of its entry: its
// identity (`branch_identity`), and whether it runs under dynamic scopes (then it shares none).
struct BranchIdentity {
  NodeId node = 0;
  bool known = false;
  bool dynamic = false;
};

BranchIdentity read_branch_identity(const CursorSlab& slab, CursorRef cursor) noexcept {
  const CursorEntry* entry = live_cursor_entry(slab, cursor);
  if (entry == nullptr) return {};
  if (entry->kind == 0) return BranchIdentity{entry->first, true, false};
  if (entry->kind != 1 || entry->first >= slab.nested.size()) return {};
  const SessionState* nested = slab.nested[entry->first].get();
  if (nested == nullptr) return {};
  return BranchIdentity{nested->base_node.value_or(0), nested->base_node.has_value(),
                        nested->plan != nullptr && nested->plan->uses_dynamic_scopes};
}

// `branches_share_identity` of two branches read by `read_branch_identity`.
bool identities_shared(const BranchIdentity& a, const BranchIdentity& b) noexcept {
  return !a.dynamic && !b.dynamic && a.known == b.known && (!a.known || a.node == b.node);
}

// Whether some live branch can still take a byte other than whitespace; for oneOf only a branch
// whose identity no other live branch shares counts (all branches without one share one). The
// settle of every byte asks, so each branch's entry is looked up once per compare.
bool some_branch_continues(const CombinatorRecord& record, const CursorSlab& slab) {
  const std::uint64_t n = record.branches.size();
  for (std::uint64_t i = 0; i < n; ++i) {
    if (!bit_is_set(record.alive, i)) continue;
    if (!cursor_can_take_value_byte(slab, record.branches[i])) continue;
    if (record.mode != 2) return true;
    const BranchIdentity mine = read_branch_identity(slab, record.branches[i]);
    bool shared = false;
    for (std::uint64_t j = 0; j < n && !shared && !mine.dynamic; ++j) {
      shared = j != i && bit_is_set(record.alive, j) &&
               identities_shared(mine, read_branch_identity(slab, record.branches[j]));
    }
    if (!shared) return true;
  }
  return false;
}

// Gives back storage taken and charged for a frame whose construction failed: credited, and a
// pooled record returns to the pool (its slot is free, it was just taken from there).
void give_back_storage(SessionState& state, CombinatorRecord&& record, bool pooled) {
  credit_session_bytes(state, record.charged);
  if (pooled) state.combinator_pool.push_back(std::move(record));
}

}  // namespace

LimitResult<void> reserve_combinator_pool(SessionState& state, NodeId node) {
  if (!state.plan->node(node).is<NodePlan::Combinator>()) return {};
  auto& pool = state.combinator_pool;
  const bool present = std::any_of(pool.begin(), pool.end(),
                                   [node](const CombinatorRecord& r) { return r.node == node; });
  if (present) return {};
  return reserve_pool_slot(pool);
}

namespace {

// A combinator frame of `node` with storage from the pool or fresh (charged here) and no branch
// installed yet; `pooled` says which.
[[gnu::noinline]] LimitResult<std::optional<BuiltFrame>> empty_combinator_frame(
    SessionState& state, NodeId node, bool& pooled) {
  const auto* plan = state.plan->node(node).as<NodePlan::Combinator>();
  if (plan == nullptr) return no_validator(state);
  const std::uint64_t n = plan->branches.size();
  // The whole construction is checked against the validator budget before any cursor is built.
  if (state.budget != nullptr) {
    const std::uint64_t active = state.budget->active.load(std::memory_order_relaxed);
    const std::uint64_t needed = saturating_add(active, n);
    if (needed > state.budget->limit) {
      return limit_error(LimitKind::ActiveValidators, needed, state.budget->limit);
    }
  }
  const std::uint64_t words = detail::bit_words(n);
  CombinatorRecord record;
  auto& pool = state.combinator_pool;
  const auto hit = std::find_if(pool.begin(), pool.end(),
                                [node](const CombinatorRecord& r) { return r.node == node; });
  if (hit != pool.end()) {
    record = std::move(*hit);
    if (hit != pool.end() - 1) *hit = std::move(pool.back());
    pool.pop_back();
    pooled = true;
    record.branches.clear();
    record.pending.clear();
    if (record.alive.size() != words || record.held.size() != words) {
      internal_fault(kFaultCombinatorFrame);
    }
  } else {
    if (!try_reserve(record.branches, n) || !try_resize(record.alive, words, std::uint64_t{0}) ||
        !try_resize(record.held, words, std::uint64_t{0}) || !try_reserve(record.pending, n)) {
      return limit_error(LimitKind::SessionBytes, kNoCount, state.limits.session_bytes);
    }
    record.charged = saturating_add(
        saturating_add(saturating_mul<std::uint64_t>(8, n), saturating_mul<std::uint64_t>(16, words)),
        saturating_mul<std::uint64_t>(kPendingMarkBytes, record.pending.capacity()));
  }
  fill_low_bits(record.alive, n);
  fill_low_bits(record.held, n);
  record.node = node;
  record.mode = static_cast<std::uint8_t>(plan->mode);
  const auto depth = checked_add<std::uint64_t>(state.depth, state.frames.size());
  const auto uncharged = [&state, &record, pooled] {
    if (pooled) state.combinator_pool.push_back(std::move(record));
  };
  if (!depth || *depth == kNoCount) {
    uncharged();
    return limit_error(LimitKind::RecursionDepth, kNoCount, state.limits.recursion_depth);
  }
  // Pooled or fresh, the record is charged: the pool is a cache that is not counted, and a
  // record of this node is charged the same either way.
  if (!session_budget_allows(state, record.charged)) {
    const std::uint64_t in_use = saturating_add(retained_bytes(state), record.charged);
    uncharged();
    return limit_error(LimitKind::SessionBytes, in_use, state.limits.session_bytes);
  }
  if (auto r = charge_session_bytes(state, record.charged); !r) {
    uncharged();
    return std::unexpected(r.error());
  }
  return BuiltFrame{Frame{Frame::Combinator{std::move(record)}}, 0};
}

// Releases the branches installed so far, newest first; the error of the install that failed.
[[gnu::noinline, gnu::cold]] std::unexpected<StructuredRuntimeError> release_branches(
    SessionState& state, CombinatorRecord& record, const StructuredRuntimeError& error) {
  for (auto it = record.branches.rbegin(); it != record.branches.rend(); ++it) {
    release_owned_cursor(state, *it);
  }
  record.branches.clear();
  return std::unexpected(error);
}

// One cursor per branch of the record's node, one level below the state's frames; a failed
// install releases the ones installed before it, newest first.
[[gnu::always_inline]] inline LimitResult<void> install_branches(SessionState& state,
                                                     CombinatorRecord& record) {
  const auto& branches = state.plan->node(record.node).as<NodePlan::Combinator>()->branches;
  const std::uint64_t depth = state.depth + state.frames.size() + 1;  // checked when built
  for (const NodeId branch : branches) {
    auto installed = install_candidate(state, branch, depth);
    if (!installed) return release_branches(state, record, installed.error());
    record.branches.push_back(*installed);  // within the reserved capacity
  }
  return {};
}

// A frame whose branches could not all be installed gives its storage back and becomes the
// error.
[[gnu::noinline, gnu::cold]] void give_back_failed(SessionState& state,
                                                   LimitResult<std::optional<BuiltFrame>>& built,
                                                   bool pooled,
                                                   const StructuredRuntimeError& error) {
  auto& record = std::get_if<Frame::Combinator>(&(*built)->frame.value)->record;
  give_back_storage(state, std::move(record), pooled);
  built = std::unexpected(error);
}

}  // namespace

LimitResult<std::optional<BuiltFrame>> combinator_frame_for_node(SessionState& state,
                                                                 NodeId node) {
  // The frame is built in the caller's result and only named here: each branch install builds
  // the branch's own frames, so this function is on the stack once per nesting level.
  // A new frame may take the place, and the handles, of one whose answers were learnt.
  state.combinator_bases.valid = false;
  bool pooled = false;
  LimitResult<std::optional<BuiltFrame>> built = empty_combinator_frame(state, node, pooled);
  if (!built) return built;
  CombinatorRecord& record = std::get_if<Frame::Combinator>(&(*built)->frame.value)->record;
  if (auto r = install_branches(state, record); !r) {
    give_back_failed(state, built, pooled, r.error());
  }
  return built;
}

std::optional<NodeId> branch_identity(const CursorSlab& slab, CursorRef cursor) noexcept {
  const CursorEntry* entry = live_cursor_entry(slab, cursor);
  if (entry == nullptr) return std::nullopt;
  if (entry->kind == 0) return entry->first;
  const SessionState* nested = nested_state_of(slab, cursor);
  return nested != nullptr ? nested->base_node : std::nullopt;
}

bool branches_share_identity(const CursorSlab& slab, CursorRef a, CursorRef b) noexcept {
  const auto dynamic = [&](CursorRef cursor) {
    const SessionState* nested = nested_state_of(slab, cursor);
    return nested != nullptr && nested->plan != nullptr && nested->plan->uses_dynamic_scopes;
  };
  if (dynamic(a) || dynamic(b)) return false;
  return branch_identity(slab, a) == branch_identity(slab, b);
}

std::uint64_t count_accepting_branches(const CombinatorRecord& record, const CursorSlab& slab) {
  std::uint64_t count = 0;
  for (std::uint64_t w = 0; w < record.alive.size(); ++w) {
    for (std::uint64_t bits = record.alive[w]; bits != 0; bits &= bits - 1) {
      const std::uint64_t i = w * 64 + static_cast<std::uint64_t>(std::countr_zero(bits));
      if (i >= record.branches.size()) break;
      // `cursor_is_accepting`, with a nested branch's flag read here: every byte a combinator
      // state takes is followed by this count.
      const CursorRef cursor = record.branches[i];
      const CursorEntry* entry = live_cursor_entry(slab, cursor);
      if (entry == nullptr) continue;
      if (entry->kind == 1) {
        const SessionState* nested =
            entry->first < slab.nested.size() ? slab.nested[entry->first].get() : nullptr;
        if (nested != nullptr && nested->accepting != 0) ++count;
      } else if (cursor_is_accepting(slab, cursor)) {
        ++count;
      }
    }
  }
  return count;
}

bool combinator_accepts(const CombinatorRecord& record, const CursorSlab& slab) {
  return mode_holds(record.mode, count_accepting_branches(record, slab), record.branches.size());
}

LimitResult<void> restore_combinator_pending(SessionState& state, std::uint64_t frame) {
  CombinatorRecord& record = record_at(state, frame);
  while (!record.pending.empty()) {
    const PendingBranchMark& entry = record.pending.back();
    const std::uint64_t w = entry.branch / 64;
    const std::uint64_t bit = std::uint64_t{1} << (entry.branch % 64);
    if (w >= record.alive.size()) internal_fault(kFaultCombinatorFrame);
    if ((record.alive[w] & bit) == 0) {
      record.alive[w] |= bit;  // died during this byte: its cursor was put back then
    } else if (auto r = restore_cursor(state.slab, entry.cursor, entry.mark); !r) {
      return r;
    }
    record.pending.pop_back();
  }
  return {};
}

LimitResult<bool> complete_combinator_frame(SessionState& state, std::uint64_t frame) {
  auto hook = parent_array_element_hook(state, frame);
  if (!hook) return std::unexpected(hook.error());
  if (!*hook) return false;
  if (frame == 0) {
    // The outermost value's annotations are what the owner of this state reads through its
    // cursor: the accepting branches' evaluated members are merged into the root target.
    const CombinatorRecord& record = record_at(state, frame);
    for (std::uint64_t i = 0; i < record.branches.size(); ++i) {
      const CombinatorRecord& current = record_at(state, frame);
      if (!bit_is_set(current.alive, i)) continue;
      const CursorRef cursor = current.branches[i];
      if (!cursor_is_accepting(state.slab, cursor)) continue;
      auto extent = annotation_extent(state.slab, cursor);
      if (!extent) return std::unexpected(extent.error());
      if (extent->kind == AnnotationExtent::kNothing) continue;
      const bool object = extent->kind == AnnotationExtent::kObject;
      auto target = ensure_root_target(state, object);
      if (!target) return std::unexpected(target.error());
      if (auto r = merge_cursor_annotation(state, AnnotationTarget{*target, 0}, cursor); !r) {
        return std::unexpected(r.error());
      }
    }
  }
  if (auto r = close_frame(state); !r) return std::unexpected(r.error());
  return true;
}

namespace {

// The cold end of a byte that met an error among the branches: every branch fed so far goes back
// to its mark, then the error is returned.
[[gnu::noinline, gnu::cold]] LimitResult<FrameStep> abandon_byte(
    SessionState& state, std::uint64_t frame, const StructuredRuntimeError& error) {
  if (auto r = restore_combinator_pending(state, frame); !r) return std::unexpected(r.error());
  return std::unexpected(error);
}

// The frame's value ended before a byte every live branch refused (they stand as before the
// byte, `accepting` of them accepting): it completes when the mode held, else the byte is refused.
LimitResult<FrameStep> complete_before_byte(SessionState& state, std::uint64_t frame,
                                            std::uint64_t accepting) {
  const CombinatorRecord& record = record_at(state, frame);
  if (!mode_holds(record.mode, accepting, record.branches.size())) return FrameStep::Reject;
  auto closed = complete_combinator_frame(state, frame);
  if (!closed) return std::unexpected(closed.error());
  return *closed ? FrameStep::Passed : FrameStep::Reject;
}

// Every live branch died on the byte: they go back to their marks, and the frame completes when
// its value was already complete before the byte (what accepts now accepted then).
[[gnu::noinline]] LimitResult<FrameStep> all_branches_refused(SessionState& state,
                                                              std::uint64_t frame) {
  if (auto r = restore_combinator_pending(state, frame); !r) return std::unexpected(r.error());
  const CombinatorRecord& restored = record_at(state, frame);
  return complete_before_byte(state, frame, count_accepting_branches(restored, state.slab));
}

// The arrays a pass over a frame's branches reads, taken once: stores into the nested states
// could otherwise alias them, and every branch would read the vectors' bounds again.
struct BranchView {
  const CursorRef* branches;
  const std::uint64_t* alive;
  std::uint64_t count;  // branches, all below the alive words' end
  const CursorEntry* entries;
  std::uint64_t entry_count;
  const std::uint32_t* generations;
  std::uint64_t generation_count;
  const std::unique_ptr<SessionState>* nested;
  std::uint64_t nested_count;

  BranchView(const CombinatorRecord& record, const CursorSlab& slab) noexcept
      : branches(record.branches.data()),
        alive(record.alive.data()),
        count(std::min<std::uint64_t>(record.branches.size(), record.alive.size() * 64)),
        entries(slab.entries.data()),
        entry_count(slab.entries.size()),
        generations(slab.generations.data()),
        generation_count(slab.generations.size()),
        nested(slab.nested.data()),
        nested_count(slab.nested.size()) {}

  [[nodiscard]] bool live(std::uint64_t i) const noexcept {
    return ((alive[i / 64] >> (i % 64)) & 1) != 0;
  }
  // `nested_state_of` for branch i.
  [[nodiscard]] SessionState* state_of(std::uint64_t i) const noexcept {
    const CursorRef cursor = branches[i];
    if (cursor.slot >= entry_count) return nullptr;
    if (cursor.slot >= generation_count) [[unlikely]]
      internal_fault(kFaultOwnedCursor);
    if (generations[cursor.slot] != cursor.generation) return nullptr;
    const CursorEntry& entry = entries[cursor.slot];
    if (entry.kind != 1 || entry.first >= nested_count) return nullptr;
    return nested[entry.first].get();
  }
};

// The state's learnt base answers when they are those of this frame's branches as they stand:
// same frame, first branch (still live, no commit since: same epoch), branch count and live
// branches; null otherwise.
CombinatorBaseAnswers* learnt_answers(SessionState& state, std::uint64_t frame,
                                      const CombinatorRecord& record) noexcept {
  CombinatorBaseAnswers& answers = state.combinator_bases;
  if (!answers.valid || answers.frame != frame || record.branches.empty() ||
      answers.branches != record.branches.size() || record.alive.size() != 1 ||
      answers.alive != record.alive[0] || answers.first != record.branches[0]) {
    return nullptr;
  }
  const CursorRef first = answers.first;
  if (live_cursor_entry(state.slab, first) == nullptr || first.slot >= state.slab.epochs.size() ||
      state.slab.epochs[first.slot] != answers.first_epoch) {
    return nullptr;
  }
  return &answers;
}

// The learnt answers when, besides, the branches are known to stand at their bases.
CombinatorBaseAnswers* base_answers_of(SessionState& state, std::uint64_t frame,
                                       const CombinatorRecord& record) noexcept {
  CombinatorBaseAnswers* answers = learnt_answers(state, frame, record);
  return answers != nullptr && answers->at_bases ? answers : nullptr;
}

// Records what every live branch, each at its base, did with `byte` (all refused it, or all took
// it without leaving their bases), starting afresh when the answers were another frame's.
void learn_base_answer(SessionState& state, std::uint64_t frame, const CombinatorRecord& record,
                       std::uint8_t byte, bool refused, std::uint64_t accepting) noexcept {
  const std::uint64_t n = record.branches.size();
  if (n == 0 || n > CombinatorBaseAnswers::kMaxBranches || record.alive.size() != 1) return;
  const CursorRef first = record.branches[0];
  if (first.slot >= state.slab.epochs.size()) return;
  CombinatorBaseAnswers& answers = state.combinator_bases;
  if (learnt_answers(state, frame, record) == nullptr) {
    answers = CombinatorBaseAnswers{};
    answers.frame = frame;
    answers.first = first;
    answers.first_epoch = state.slab.epochs[first.slot];
    answers.branches = n;
    answers.alive = record.alive[0];
    answers.accepting = accepting;
    answers.valid = true;
  }
  if (!answers.at_bases) {
    const BranchView view(record, state.slab);
    answers.state_count = 0;
    for (std::uint64_t i = 0; i < view.count; ++i) {
      if (view.live(i)) answers.states[answers.state_count++] = view.state_of(i);
    }
    answers.at_bases = true;
  }
  std::uint64_t* bits = refused ? answers.refused : answers.kept;
  bits[byte / 64] |= std::uint64_t{1} << (byte % 64);
}

// Counts one byte more (`more`) or one less in every live branch's nested state, up to branch
// `end`.
void count_kept_byte(const CombinatorRecord& record, const CursorSlab& slab, bool more,
                     std::uint64_t end) {
  const BranchView view(record, slab);
  end = std::min(end, view.count);
  for (std::uint64_t i = 0; i < end; ++i) {
    if (!view.live(i)) continue;
    SessionState* inner = view.state_of(i);
    if (inner == nullptr) internal_fault(kFaultCombinatorFrame);
    inner->bytes_consumed = more ? inner->bytes_consumed + 1 : inner->bytes_consumed - 1;
  }
}

// How the live branches answered a byte from their bases, when every one of them could.
struct BaseAnswer {
  enum Kind : std::uint8_t { Stepped, AllRefused, AllKept } kind = Stepped;
  std::uint64_t accepting = 0;  // AllRefused: live branches accepting (before the byte)
};

// AllRefused or AllKept when every live branch is a nested state standing at its base that
// refused `byte` there before, or took it there without leaving the base (and the byte has room:
// below each document limit, this state within its budget, see `step_cursor_at_base`); AllKept
// has counted the byte in each. Stepped otherwise, with nothing changed: the branches take the
// byte one by one. One pass: a whitespace byte costs each branch a few compares.
BaseAnswer answer_from_bases(SessionState& state, std::uint64_t frame, CombinatorRecord& record,
                             std::uint8_t byte) noexcept {
  const BranchView view(record, state.slab);
  if (view.count != record.branches.size()) return {};
  const std::uint64_t word = byte / 64;
  const std::uint64_t bit = std::uint64_t{1} << (byte % 64);
  // Past the budget the steps report it; checked once, since nothing here changes a size, and
  // only when a branch could count the byte as kept (inside a value no branch is at its base).
  std::uint8_t room = 2;  // 0 no, 1 yes, 2 not asked yet
  const auto has_room = [&state, &room] {
    if (room == 2) room = retained_bytes(state) <= state.limits.session_bytes ? 1 : 0;
    return room == 1;
  };
  std::uint64_t refused = 0;
  std::uint64_t kept = 0;
  std::uint64_t accepting = 0;
  std::uint64_t i = 0;
  for (; i < view.count; ++i) {
    if (!view.live(i)) continue;
    SessionState* inner = view.state_of(i);
    if (inner == nullptr || !at_base(*inner)) break;
    accepting += inner->accepting != 0 ? 1 : 0;
    if ((inner->base_refused[word] & bit) != 0) {
      if (kept != 0) break;
      ++refused;
    } else if ((inner->base_kept[word] & bit) != 0 && refused == 0 && has_room() &&
               inner->bytes_consumed < inner->limits.document_bytes) {
      ++kept;
      inner->bytes_consumed += 1;
    } else {
      break;
    }
  }
  if (i < view.count) {
    if (kept != 0) count_kept_byte(record, state.slab, false, i);
    return {};
  }
  if (refused == 0 && kept == 0) return {};
  learn_base_answer(state, frame, record, byte, refused != 0, accepting);
  if (refused != 0) return {BaseAnswer::AllRefused, accepting};
  return {BaseAnswer::AllKept, 0};
}

// `answer_from_bases` from the answers learnt for this frame's branches when they hold, without
// asking each branch; the branches are asked when they do not know the byte.
BaseAnswer answer_from_learnt(SessionState& state, std::uint64_t frame, CombinatorRecord& record,
                              std::uint8_t byte) noexcept {
  CombinatorBaseAnswers* answers = base_answers_of(state, frame, record);
  if (answers == nullptr) return answer_from_bases(state, frame, record, byte);
  const std::uint64_t word = byte / 64;
  const std::uint64_t bit = std::uint64_t{1} << (byte % 64);
  if ((answers->refused[word] & bit) != 0) return {BaseAnswer::AllRefused, answers->accepting};
  if ((answers->kept[word] & bit) == 0 || retained_bytes(state) > state.limits.session_bytes) {
    return answer_from_bases(state, frame, record, byte);
  }
  for (std::uint64_t k = 0; k < answers->state_count; ++k) {
    SessionState& inner = *answers->states[k];
    if (inner.bytes_consumed >= inner.limits.document_bytes) {
      for (std::uint64_t j = 0; j < k; ++j) answers->states[j]->bytes_consumed -= 1;
      return answer_from_bases(state, frame, record, byte);
    }
    inner.bytes_consumed += 1;
  }
  return {BaseAnswer::AllKept, 0};
}

// Whether the live branches as they stand leave the frame able to go on: some branch can take a
// further byte, or the mode holds now (the byte step's test after every branch took the byte).
bool frame_viable(const CombinatorRecord& record, const CursorSlab& slab) {
  const std::uint64_t n = record.branches.size();
  const std::uint64_t live = live_count(record);
  if (record.mode == 0 ? live < n : live == 0) return false;
  return some_branch_continues(record, slab) ||
         mode_holds(record.mode, count_accepting_branches(record, slab), n);
}

// `frame_viable` for branches that all stand at their bases, where the answer does not change
// (the count of bytes, which alone moves, decides nothing): asked once per learnt key.
bool viable_at_bases(SessionState& state, std::uint64_t frame, const CombinatorRecord& record) {
  CombinatorBaseAnswers* answers = base_answers_of(state, frame, record);
  if (answers == nullptr) return frame_viable(record, state.slab);
  if (answers->viable == 0) answers->viable = frame_viable(record, state.slab) ? 1 : 2;
  return answers->viable == 1;
}

// The byte when every live branch answers it from its base: refused by all (nothing stepped),
// or taken by all, journalled by one entry. None otherwise, with nothing changed: the branches
// are stepped. Out of line: the byte path holds `combinator_byte` once per nesting level.
[[gnu::noinline]] LimitResult<std::optional<FrameStep>> byte_from_bases(SessionState& state,
                                                                        std::uint64_t frame,
                                                                        std::uint8_t byte) {
  CombinatorRecord& record = record_at(state, frame);
  const BaseAnswer quick = answer_from_learnt(state, frame, record, byte);
  if (quick.kind == BaseAnswer::AllRefused) {
    auto done = complete_before_byte(state, frame, quick.accepting);
    if (!done) return std::unexpected(done.error());
    return std::optional<FrameStep>(*done);
  }
  if (quick.kind == BaseAnswer::AllKept) {
    if (viable_at_bases(state, frame, record)) {
      push_undo_entry<UndoEntry::CombinatorBasesKept>(state, UndoEntry::FrameField{frame});
      if (auto r = canonical_feed_byte(state, frame, byte); !r) return std::unexpected(r.error());
      return std::optional<FrameStep>(FrameStep::Consumed);
    }
    // The frame refuses the byte: the branches take it one by one to say how.
    count_kept_byte(record, state.slab, false, record.branches.size());
  }
  return std::optional<FrameStep>{};
}

}  // namespace

void uncount_kept_base_byte(SessionState& state, std::uint64_t frame) {
  CombinatorRecord& record = record_at(state, frame);
  if (const CombinatorBaseAnswers* answers = base_answers_of(state, frame, record)) {
    for (std::uint64_t k = 0; k < answers->state_count; ++k) {
      answers->states[k]->bytes_consumed -= 1;
    }
    return;
  }
  count_kept_byte(record, state.slab, false, record.branches.size());
}

// The byte's first steps: the frame's checks and journal room, then the answer of branches at
// their bases (whitespace before the value and the bytes no branch can begin with are most of a
// mask's probes); none when the branches are to be stepped.
[[gnu::noinline]] LimitResult<std::optional<FrameStep>> begin_byte(SessionState& state,
                                                                   std::uint64_t frame,
                                                                   std::uint8_t byte) {
  CombinatorRecord& record = record_at(state, frame);
  if (record.branches.size() > std::uint64_t{UINT32_MAX} + 1) return no_validator(state);
  if (auto r = reserve_undo(state, record.branches.size()); !r) return std::unexpected(r.error());
  record.pending.clear();
  return byte_from_bases(state, frame, byte);
}

// Branch `i` before the byte: true when it answers from its base (a refusal kills it), else its
// mark goes on the pending list and it is to be stepped.
[[gnu::noinline]] LimitResult<bool> mark_branch(SessionState& state, CombinatorRecord& record,
                                                std::uint32_t i, std::uint8_t byte) {
  const CursorRef cursor = record.branches[i];
  // Capacity for every branch was reserved with the record: no allocation.
  const BaseStep quick = step_cursor_at_base(state, cursor, byte);
  if (quick.answered) {
    // A refusal's entry only lets a failed byte revive the branch.
    record.pending.push_back(PendingBranchMark{quick.mark, cursor, i});
    if (quick.outcome == kCursorDead) record.alive[i / 64] &= ~(std::uint64_t{1} << (i % 64));
    return true;
  }
  if (quick.marked) {
    record.pending.push_back(PendingBranchMark{quick.mark, cursor, i});
  } else {
    auto mark = snapshot_cursor(state.slab, cursor);
    if (!mark) return std::unexpected(mark.error());
    record.pending.push_back(PendingBranchMark{*mark, cursor, i});
  }
  // The branch may leave its base: the learnt answers are used again once the branches are seen
  // at their bases.
  state.combinator_bases.at_bases = false;
  return false;
}

// The byte's end, every live branch fed: the frame refuses it, completes before it, or keeps
// it with the branches' marks journalled.
[[gnu::noinline]] LimitResult<FrameStep> settle_byte(SessionState& state, std::uint64_t frame,
                                                     std::uint8_t byte) {
  CombinatorRecord& record = record_at(state, frame);
  const std::uint64_t n = record.branches.size();
  const std::uint64_t live = live_count(record);
  if (record.mode == 0 ? live < n : live == 0) return all_branches_refused(state, frame);
  if (!frame_viable(record, state.slab)) {
    if (auto r = restore_combinator_pending(state, frame); !r) return std::unexpected(r.error());
    return FrameStep::Reject;
  }
  // Room for these entries was reserved before the branches were stepped.
  for (const PendingBranchMark& entry : record.pending) {
    if (bit_is_set(record.alive, entry.branch)) {
      push_undo_entry<UndoEntry::CombinatorCursorMark>(
          state, UndoEntry::CursorRestore{entry.cursor, entry.mark});
    } else {
      push_undo_entry<UndoEntry::CombinatorBranchAlive>(state, UndoEntry::FrameField{frame},
                                                        entry.branch);
      hold_cursor(state.slab, entry.cursor);
    }
  }
  record.pending.clear();
  if (auto r = canonical_feed_byte(state, frame, byte); !r) return std::unexpected(r.error());
  return FrameStep::Consumed;
}

namespace {

constexpr std::uint64_t kNoLoneBranch = kNoCount;

// The branch an anyOf or oneOf has left when it is the only live one, a nested state that has
// left its base: a union whose other branches died on the value's first bytes (a schema without
// a type after `[` or `{`). kNoLoneBranch for any other record, or when the state's learnt base
// answers are marked as standing, which the general road would consult.
std::uint64_t lone_stepped_branch(const SessionState& state,
                                  const CombinatorRecord& record) noexcept {
  if (record.mode == 0) return kNoLoneBranch;
  if (state.combinator_bases.valid && state.combinator_bases.at_bases) return kNoLoneBranch;
  std::uint64_t lone = kNoLoneBranch;
  for (std::uint64_t w = 0; w < record.alive.size(); ++w) {
    const std::uint64_t word = record.alive[w];
    if (word == 0) continue;
    if (lone != kNoLoneBranch || (word & (word - 1)) != 0) return kNoLoneBranch;
    lone = w * 64 + static_cast<std::uint64_t>(std::countr_zero(word));
  }
  if (lone >= record.branches.size()) return kNoLoneBranch;
  const CursorSlab& slab = state.slab;
  const CursorRef cursor = record.branches[lone];
  const CursorEntry* entry = live_cursor_entry(slab, cursor);
  if (entry == nullptr || entry->kind != 1 || cursor.slot >= slab.epochs.size() ||
      entry->first >= slab.nested.size()) {
    return kNoLoneBranch;
  }
  const SessionState* inner = slab.nested[entry->first].get();
  if (inner == nullptr || at_base(*inner)) return kNoLoneBranch;
  return lone;
}

}  // namespace

SessionState* lone_union_branch(SessionState& state, std::uint64_t frame,
                                std::uint64_t& branches) noexcept {
  if (frame >= state.frames.size()) return nullptr;
  auto* combinator = std::get_if<Frame::Combinator>(&state.frames[frame].value);
  if (combinator == nullptr) return nullptr;
  const CombinatorRecord& record = combinator->record;
  const std::uint64_t lone = lone_stepped_branch(state, record);
  if (lone == kNoLoneBranch) return nullptr;
  branches = record.branches.size();
  return state.slab.nested[state.slab.entries[record.branches[lone].slot].first].get();
}

// A union's lone branch as `begin_lone_byte` finds it: its index (kNoLoneBranch for none) and
// its nested state, which a step of that state leaves where it is (the parent's slab does not
// change while a nested state steps).
struct LoneBranch {
  std::uint64_t index = kNoLoneBranch;
  SessionState* inner = nullptr;
};

// The first steps of a byte for a union left with one live branch that has left its base
// (`lone_stepped_branch`), the branch found; kNoLoneBranch, with nothing changed, for any other
// frame. The general road does the same for it with every branch looped over: the same checks
// and journal room; no base answer (the learnt ones are not marked as standing, and the branch,
// off its base, answers none, so `byte_from_bases` changes nothing and steps); the branch's mark
// on the pending list, the learnt answers no longer marked as standing, then its step.
[[gnu::noinline]] LimitResult<LoneBranch> begin_lone_byte(SessionState& state,
                                                          CombinatorRecord& record) {
  const std::uint64_t lone = lone_stepped_branch(state, record);
  if (lone == kNoLoneBranch) return LoneBranch{};
  if (record.branches.size() > std::uint64_t{UINT32_MAX} + 1) return no_validator(state);
  if (auto r = reserve_undo(state, record.branches.size()); !r) return std::unexpected(r.error());
  record.pending.clear();
  const CursorRef cursor = record.branches[lone];
  const std::uint32_t index = state.slab.entries[cursor.slot].first;
  SessionState* inner = state.slab.nested[index].get();
  const CursorMark mark{1, index, take_checkpoint(*inner), cursor.generation,
                        state.slab.epochs[cursor.slot]};
  // Capacity for every branch was reserved with the record: no allocation.
  record.pending.push_back(PendingBranchMark{mark, cursor, static_cast<std::uint32_t>(lone)});
  state.combinator_bases.at_bases = false;
  return LoneBranch{lone, inner};
}

// The end of a byte the lone branch took or refused, as `settle_byte` ends it: with no other
// branch live, the frame goes on when the branch can take a further byte or accepts (anyOf and
// oneOf hold with one accepting branch, and no other live branch shares its identity); a branch
// that refused leaves no branch live. Whether the branch goes on is `nested_goes_on` asked of its
// nested state, found before the step.
[[gnu::noinline]] LimitResult<FrameStep> settle_lone_byte(SessionState& state, std::uint64_t frame,
                                                          CombinatorRecord& record,
                                                          const LoneBranch& lone,
                                                          std::uint8_t outcome, std::uint8_t byte) {
  if (outcome == kCursorDead) {
    // `all_branches_refused`, the branches' accepting count read from the one branch's state as
    // its own step left it (rolled back): the count once it is live again.
    record.alive[lone.index / 64] &= ~(std::uint64_t{1} << (lone.index % 64));
    if (auto r = restore_combinator_pending(state, frame); !r) return std::unexpected(r.error());
    return complete_before_byte(state, frame, lone.inner->accepting != 0 ? 1 : 0);
  }
  const CursorRef cursor = record.branches[lone.index];
  if (!nested_goes_on(*lone.inner)) {
    if (auto r = restore_combinator_pending(state, frame); !r) return std::unexpected(r.error());
    return FrameStep::Reject;
  }
  // Room for this entry was reserved before the branch was stepped.
  push_undo_entry<UndoEntry::CombinatorCursorMark>(
      state, UndoEntry::CursorRestore{cursor, record.pending.front().mark});
  record.pending.clear();
  if (auto r = canonical_feed_byte(state, frame, byte); !r) return std::unexpected(r.error());
  return FrameStep::Consumed;
}

// Per nesting level the byte path holds this frame, `step_cursor`'s and `step_byte`'s: locals are
// kept few, and the rare paths live in the functions above.
LimitResult<FrameStep> combinator_byte(SessionState& state, std::uint64_t frame,
                                       std::uint8_t byte) {
  // A nested step changes its own state only: this frame's record stays where it is.
  CombinatorRecord* record = &record_at(state, frame);
  const std::uint64_t n = record->branches.size();
  // A union with one live branch off its base steps it without the loops over the branches.
  if (auto lone = begin_lone_byte(state, *record); !lone) {
    return std::unexpected(lone.error());
  } else if (lone->index != kNoLoneBranch) {
    auto outcome = step_cursor(state, record->branches[lone->index], byte);
    if (!outcome) return abandon_byte(state, frame, outcome.error());
    return settle_lone_byte(state, frame, *record, *lone, *outcome, byte);
  }
  if (auto quick = begin_byte(state, frame, byte); !quick) {
    return std::unexpected(quick.error());
  } else if (quick->has_value()) {
    return **quick;
  }
  for (std::uint32_t i = 0; i < n; ++i) {
    if (!bit_is_set(record->alive, i)) continue;
    auto answered = mark_branch(state, *record, i, byte);
    if (!answered) return abandon_byte(state, frame, answered.error());
    if (*answered) continue;
    auto outcome = step_cursor(state, record->branches[i], byte);
    if (!outcome) return abandon_byte(state, frame, outcome.error());
    // A cursor that refuses a byte is left as it was: there is nothing to put back.
    if (*outcome == kCursorDead) record->alive[i / 64] &= ~(std::uint64_t{1} << (i % 64));
  }
  return settle_byte(state, frame, byte);
}

LimitResult<bool> combinator_top_byte(SessionState& state, std::uint8_t byte) {
  auto step = combinator_byte(state, state.frames.size() - 1, byte);
  if (!step) return std::unexpected(step.error());
  if (*step != FrameStep::Passed) return *step == FrameStep::Consumed;
  // Completed before the byte: the frame below takes it, as the dispatcher would hand it on.
  return dispatch_byte(state, byte);
}

}  // namespace velquarix
