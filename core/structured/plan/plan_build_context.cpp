// The plan-byte budget of a structured plan build: one test shared by charges and reservations,
// checked in 64 bits before anything changes, so a failed call leaves the context as it was.

#include "core/structured/plan/plan_build_context.hpp"

#include <limits>
#include <new>
#include <stdexcept>

#include "core/primitives/checked_math.hpp"

namespace velquarix {
namespace {

constexpr std::uint64_t kNoValue = std::numeric_limits<std::uint64_t>::max();

}  // namespace

EngineError plan_bytes_error(std::uint64_t observed, std::uint64_t plan_bytes) {
  return EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L3, kPlanBytesMessage)
      .with_limit(LimitKind::PlanBytes, observed, plan_bytes);
}

EngineError plan_allocation_error() {
  return EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L3, kPlanAllocationMessage);
}

EngineError malformed_structured_ir(std::string_view detail) {
  return EngineError::make(ErrorCode::Malformed, Stage::L3, kMalformedStructuredIrMessage)
      .with_observed(detail);
}

EngineError unsupported_structured(std::string_view construct) {
  return EngineError::make(ErrorCode::Unsupported, Stage::L3, kUnsupportedStructuredMessage)
      .with_keyword(construct);
}

Result<void> test_plan_bytes(const PlanBuildContext& context, std::uint64_t amount) {
  // The additions in the order charged, held, reserved, amount: any overflow is a size that
  // cannot be represented, not a total that could be reported.
  auto sum = checked_add(context.charged, context.held);
  if (sum) sum = checked_add(*sum, context.reserved);
  if (sum) sum = checked_add(*sum, amount);
  if (!sum) return fail(plan_allocation_error());
  if (*sum > context.limits.plan_bytes)
    return fail(plan_bytes_error(*sum, context.limits.plan_bytes));
  return {};
}

Result<void> charge_plan_bytes(PlanBuildContext& context, std::uint64_t amount) {
  if (auto tested = test_plan_bytes(context, amount); !tested) return tested;
  const auto charged = checked_add(context.charged, amount);
  if (!charged) return fail(plan_bytes_error(kNoValue, context.limits.plan_bytes));
  context.charged = *charged;
  return {};
}

Result<void> reserve_plan_bytes(PlanBuildContext& context, std::uint64_t amount) {
  if (auto tested = test_plan_bytes(context, amount); !tested) return tested;
  const auto reserved = checked_add(context.reserved, amount);
  if (!reserved) return fail(plan_allocation_error());
  context.reserved = *reserved;
  return {};
}

Result<void> release_plan_bytes(PlanBuildContext& context, std::uint64_t amount) {
  // Releasing more than is reserved would wrap `reserved` round and silently lift the budget for
  // the rest of the build.
  if (amount > context.reserved) return fail(plan_bytes_error(kNoValue, context.limits.plan_bytes));
  context.reserved -= amount;
  return {};
}

Result<std::uint64_t> pattern_automaton_reserve(std::uint64_t length) {
  constexpr std::uint64_t kPerByte = 128;
  // A pattern this long would overflow the estimate.
  constexpr std::uint64_t kMaxLength = std::uint64_t{1} << 57;
  if (length >= kMaxLength) return fail(plan_allocation_error());
  return kPerByte * length + kPatternAutomatonBaseBytes;
}

void schedule_node(PlanBuildContext& context, NodeId id) {
  if (id >= context.visited.size() || context.visited[id] != 0) return;
  context.visited[id] = 1;
  // Each node is pushed at most once, into room the build reserved for the node count.
  context.worklist.push_back(id);
}

Result<std::string> copy_plan_name(std::string_view bytes) {
  try {
    return std::string(bytes);
  } catch (const std::bad_alloc&) {
    return fail(plan_allocation_error());
  } catch (const std::length_error&) {
    return fail(plan_allocation_error());
  }
}

std::uint64_t dfa_retained_bytes(const ByteDfa& dfa) noexcept {
  return byte_dfa_retained_bytes(dfa);
}

std::uint64_t dfa_heap_bytes(const ByteDfa& dfa) noexcept {
  return dfa.heap_bytes();
}

}  // namespace velquarix
