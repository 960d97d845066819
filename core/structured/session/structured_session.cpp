#include "core/structured/session/structured_session.hpp"

#include <new>

#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/structured/session/byte_step.hpp"
#include "core/structured/session/scope_table.hpp"
#include "core/structured/session/validator_budget.hpp"

namespace velquarix {
namespace {

std::unexpected<StructuredError> limit_failure(StructuredRuntimeError error) {
  return std::unexpected(StructuredError{error});
}

std::unexpected<StructuredError> limit_failure(LimitKind kind, std::uint64_t observed,
                                               std::uint64_t limit) {
  return limit_failure(StructuredRuntimeError{kind, observed, limit});
}

}  // namespace

std::string fmt_structured_error(const StructuredError& error) {
  if (const auto* engine = std::get_if<EngineError>(&error.value)) {
    return fmt_engine_error(*engine);
  }
  const auto& limit = std::get<StructuredRuntimeError>(error.value);
  std::string out = "structured resource limit ";
  out += limit_kind_name(limit.kind);
  out += ": ";
  out += std::to_string(limit.observed);
  out += '/';
  out += std::to_string(limit.limit);
  return out;
}

StructuredResult<StructuredSession> new_structured_session(
    std::shared_ptr<const StructuredPlanHandle> handle) {
  std::shared_ptr<const StructuredPlan> plan = handle->plan;
  const StructuredLimits limits = plan->limits;
  const auto refused = [&limits] {
    return limit_failure(LimitKind::SessionBytes, kNoCount, limits.session_bytes);
  };

  std::shared_ptr<ValidatorBudget> budget;
  try {
    budget = std::make_shared<ValidatorBudget>();
  } catch (const std::bad_alloc&) {
    return refused();
  }
  budget->limit = limits.active_validators;

  // A dynamic scope can be entered once per live validator and once by the root.
  std::uint64_t nodes = 1;
  if (plan->uses_dynamic_scopes) {
    if (limits.active_validators == kNoCount) {
      return limit_failure(LimitKind::ActiveValidators, kNoCount, kNoCount);
    }
    nodes = limits.active_validators + 1;
  }
  if (nodes > UINT32_MAX) return limit_failure(LimitKind::ActiveValidators, nodes, UINT32_MAX);
  const std::uint64_t slots = plan->dynamic_anchors.anchor_name_ids.size();
  auto table = try_new_scope_table(static_cast<std::uint32_t>(nodes), slots);
  if (table == nullptr) return refused();

  if (plan->root >= plan->node_resources.size()) {
    return limit_failure(LimitKind::ActiveValidators, kNoCount, 0);
  }
  auto lease = take_scope_node(table, plan->node_resources[plan->root], nullptr);
  if (!lease) return limit_failure(LimitKind::ActiveValidators, nodes + 1, nodes);

  auto state = new_session_state(plan, plan->root, 0, budget, std::move(*lease));
  if (!state) return limit_failure(state.error());

  // The shared records are charged to the root state, which outlives neither of them.
  const std::uint64_t table_bytes =
      saturating_add(saturating_add(saturating_mul(kScopeNodeBytes, nodes),
                                    saturating_mul(kBindingSlotBytes, slots)),
                     kScopeTableBytes);
  // Beside everything the state already retains (its slab's count included): a session never
  // starts past its budget, which every mask would then refuse while its commits go on.
  for (const std::uint64_t amount : {kValidatorBudgetBytes, table_bytes}) {
    const std::uint64_t in_use = saturating_add(retained_bytes(*state), amount);
    if (in_use > limits.session_bytes) {
      return limit_failure(LimitKind::SessionBytes, in_use, limits.session_bytes);
    }
    if (auto r = state->meter.charge(amount, limits.session_bytes, LimitKind::SessionBytes); !r) {
      return limit_failure(r.error());
    }
  }

  StructuredSession session;
  session.root.reset(new (std::nothrow) SessionState(std::move(*state)));
  if (session.root == nullptr) return refused();
  session.plan = std::move(handle);
  return session;
}

StructuredResult<bool> commit_token_bytes(StructuredSession& session,
                                          std::span<const std::uint8_t> bytes) {
  // A token refused or stopped by a limit is rolled back, and rollback keeps the capacity its
  // bytes grew. Kept, that capacity would stay charged, and the session would answer the next
  // token differently from one that never saw the refused token: so it is given back.
  const bool recorded = record_session_footprint(*session.root, session.footprint);
  auto committed = commit_token_bytes(*session.root, bytes);
  if ((!committed || !*committed) && recorded) {
    restore_session_footprint(*session.root, session.footprint);
  }
  if (recorded) close_session_footprint(*session.root, session.footprint);
  if (!committed) return limit_failure(committed.error());
  if (*committed) {
    session.document.update(bytes);
    session.document_length += bytes.size();
    for (const std::uint8_t byte : bytes) {
      const std::uint8_t q = session.document_quote;
      session.document_quote = q == 2                   ? 1
                               : byte == '"'            ? (q == 0 ? 1 : 0)
                               : q == 1 && byte == '\\' ? 2
                                                        : q;
    }
    for (const std::uint8_t byte : bytes) {
      if (session.head_length >= kDocumentHeadBytes) {
        session.head_length = kDocumentHeadBytes + 1;
        break;
      }
      session.head[session.head_length++] = byte;
    }
  }
  return *committed;
}

}  // namespace velquarix
