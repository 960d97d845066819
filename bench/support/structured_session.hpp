#pragma once
// A structured session standing inside a value, for the benchmarks that probe or step bytes from
// there. Not part of the engine.

#include <string_view>
#include <utility>

#include "bench/support/check.hpp"
#include "core/frontend/json_schema/compile_schema.hpp"
#include "core/structured/plan/compile_structured_plan.hpp"
#include "core/structured/session/structured_session.hpp"

namespace velquarix::bench_support {

// A session of `schema`'s structured plan after `prefix` was committed (nothing for an empty
// one); stops the program when the schema does not lower, the plan's root is not of kind `want`,
// or the prefix is refused.
inline StructuredSession structured_session_at(std::string_view schema, std::string_view prefix,
                                               NodePlanKind want) {
  auto lowered = compile_schema(schema, LoweringOptions{});
  check(lowered.has_value(), "schema did not lower");
  auto handle = compile_structured_plan(lowered->ir);
  check(handle.has_value(), "plan did not build");
  const StructuredPlan& plan = *(*handle)->plan;
  check(plan.node(plan.root).kind() == want, "unexpected root plan");
  auto session = new_structured_session(*handle);
  check(session.has_value(), "session did not start");
  if (!prefix.empty()) {
    auto taken = commit_token_bytes(
        *session, {reinterpret_cast<const std::uint8_t*>(prefix.data()), prefix.size()});
    check(taken.has_value() && *taken, "prefix refused");
  }
  return std::move(*session);
}

}  // namespace velquarix::bench_support
