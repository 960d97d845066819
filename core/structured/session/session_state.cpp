#include "core/structured/session/session_state.hpp"

#include <atomic>
#include <memory>
#include <new>
#include <random>

#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/structured/session/frame_stack.hpp"
#include "core/structured/session/number_check.hpp"
#include "core/structured/session/string_frame.hpp"

namespace velquarix {
namespace {

std::atomic<std::uint64_t> g_next_session_id{1};

// The calling thread's key pair, drawn once from the platform's random source; every state takes
// the current pair and moves the first key on, so no two states share one.
struct ThreadHashKeys {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
  ThreadHashKeys() {
    std::random_device source;
    const auto word = [&source] {
      return (std::uint64_t{source()} << 32) | std::uint64_t{source()};
    };
    k0 = word();
    k1 = word();
  }
};

}  // namespace

SessionState init_session_state(std::shared_ptr<const StructuredPlan> plan,
                                std::shared_ptr<ValidatorBudget> budget) {
  SessionState state;
  state.slab.plan = plan;
  state.slab.budget = budget;
  state.limits = plan->limits;
  state.plan = std::move(plan);
  state.canonical_share = TreeCanonicalShare(budget.get());
  state.journal_share = TreeJournalShare(budget.get());
  state.held_share = TreeJournalShare(budget.get());
  state.parked_share = TreeParkedShare(budget.get());
  state.budget = std::move(budget);
  state.session_id = g_next_session_id.fetch_add(1, std::memory_order_relaxed);
  thread_local ThreadHashKeys keys;
  state.hash_keys[0] = keys.k0;
  state.hash_keys[1] = keys.k1;
  keys.k0 += 1;
  return state;
}

LimitResult<void> prepare_first_frame(SessionState& state, std::uint64_t depth) {
  state.depth = depth;
  const std::uint64_t levels = saturating_add(depth, std::uint64_t{1});
  if (levels > state.limits.recursion_depth) {
    return limit_error(LimitKind::RecursionDepth, levels, state.limits.recursion_depth);
  }
  if (!try_reserve(state.frames, 1) || !try_reserve(state.leases, 1)) {
    return limit_error(LimitKind::SessionBytes, kNoCount, state.limits.session_bytes);
  }
  return {};
}

LimitResult<void> charge_first_frame(SessionState& state) {
  const std::uint64_t session_bytes = state.limits.session_bytes;
  const auto slots = checked_add(
      checked_mul<std::uint64_t>(kFrameSlotBytes, state.frames.capacity()).value_or(kNoCount),
      checked_mul<std::uint64_t>(kLeaseSlotBytes, state.leases.capacity()).value_or(kNoCount));
  const auto charge =
      slots ? checked_add(*slots, frame_heap_bytes(state.frames.back())) : std::nullopt;
  if (!charge) return limit_error(LimitKind::SessionBytes, kNoCount, session_bytes);
  return state.meter.charge(*charge, session_bytes, LimitKind::SessionBytes);
}

namespace {

// The node's resolution in `scope`, whose lease becomes the state's first; the node resolved.
[[gnu::noinline]] LimitResult<NodeId> open_first_frame(SessionState& state, NodeId node,
                                                       std::uint64_t depth, ScopeLease&& scope) {
  auto resolved = acquire_scope_lease(*state.plan, node, std::move(scope));
  if (!resolved) return std::unexpected(resolved.error());
  if (auto r = prepare_first_frame(state, depth); !r) return std::unexpected(r.error());
  state.leases.push_back(std::move(resolved->second));
  return resolved->first;
}

bool first_frame_admits_nothing(const StructuredPlan& plan, const Frame& frame) noexcept {
  if (const auto* number = std::get_if<Frame::Number>(&frame.value)) {
    const auto* p = plan.node(number->node).as<NodePlan::Number>();
    return p != nullptr && !number_prefix_viable(NumberLexer{}, *p);
  }
  if (const auto* string = std::get_if<Frame::String>(&frame.value)) {
    const auto* p = plan.node(string->node).as<NodePlan::String>();
    return p != nullptr && !string_plan_inhabited(*p);
  }
  return false;
}

// The first frame built for `node` (null: its storage was refused) goes on the stack, and the
// base is recorded.
[[gnu::noinline]] LimitResult<void> push_first_frame(
    SessionState& state, NodeId node,
    std::unique_ptr<LimitResult<std::optional<BuiltFrame>>>&& built) {
  const std::uint64_t session_bytes = state.limits.session_bytes;
  if (built == nullptr || !*built) {
    state.leases.pop_back();
    if (built == nullptr) return limit_error(LimitKind::SessionBytes, kNoCount, session_bytes);
    return std::unexpected(built->error());
  }
  if (!built->value().has_value()) {
    // The node admits no value: the state could never take a byte.
    state.leases.pop_back();
    state.dead = 1;
    return limit_error(LimitKind::SessionBytes, kNoCount, session_bytes);
  }
  state.frames.push_back(std::move((*built)->value().frame));
  built.reset();
  // A number or string whose plan nothing satisfies takes no byte at all: the state is a dead
  // end from the start, as after a byte that led nowhere.
  if (first_frame_admits_nothing(*state.plan, state.frames.back())) state.dead = 1;
  note_frame_entering(state, state.frames.back());
  if (auto r = charge_first_frame(state); !r) return r;
  state.base_node = node;
  state.base = take_checkpoint(state);
  state.base_valid = true;
  return {};
}

}  // namespace

LimitResult<void> build_first_frame(SessionState& state, NodeId node, std::uint64_t depth,
                                    ScopeLease&& scope) {
  const auto resolved = open_first_frame(state, node, depth, std::move(scope));
  if (!resolved) return std::unexpected(resolved.error());
  // The frame is built where it is kept, off the stack: a branch's frame builds its own branch
  // states, so this function is on the stack once per nesting level.
  std::unique_ptr<LimitResult<std::optional<BuiltFrame>>> built(
      new (std::nothrow) LimitResult<std::optional<BuiltFrame>>(
          frame_for_node(state, *resolved, 0, 0)));
  return push_first_frame(state, *resolved, std::move(built));
}

LimitResult<SessionState> new_session_state(std::shared_ptr<const StructuredPlan> plan, NodeId node,
                                            std::uint64_t depth,
                                            std::shared_ptr<ValidatorBudget> budget,
                                            ScopeLease scope) {
  SessionState state = init_session_state(std::move(plan), std::move(budget));
  if (auto r = build_first_frame(state, node, depth, std::move(scope)); !r) {
    return std::unexpected(r.error());
  }
  return state;
}

LimitResult<std::uint64_t> session_budget_left(const SessionState& state) noexcept {
  const std::uint64_t estimate = slab_estimate(state.slab);
  if (estimate > state.limits.session_bytes) {
    return limit_error(LimitKind::SessionBytes, kNoCount, state.limits.session_bytes);
  }
  return state.limits.session_bytes - estimate;
}

bool session_budget_allows(const SessionState& state, std::uint64_t n) noexcept {
  const auto budget = session_budget_left(state);
  if (!budget || state.meter.exhausted) return false;
  if (n == 0) return true;
  const auto after = checked_add(state.meter.current, n);
  return after && *after <= *budget;
}

LimitResult<void> charge_session_bytes(SessionState& state, std::uint64_t n) noexcept {
  const auto budget = session_budget_left(state);
  if (!budget) return std::unexpected(budget.error());
  return state.meter.charge(n, *budget, LimitKind::SessionBytes);
}

LimitResult<void> charge_live_bytes(SessionState& state, std::uint64_t n) noexcept {
  if (!session_budget_allows(state, n)) {
    return limit_error(LimitKind::SessionBytes, n, state.limits.session_bytes);
  }
  return state.meter.charge(n, state.limits.session_bytes, LimitKind::SessionBytes);
}

void credit_session_bytes(SessionState& state, std::uint64_t n) noexcept {
  state.meter.credit(n);
}

}  // namespace velquarix
