/*
 * Turns hand-built IRs and schema texts into shared SchemaIR records, compiles them into
 * structured plans with default limits, and checks the three error shapes the planners return. A
 * test builds a HandIr and finishes it with finish_hand_ir, or lowers text with lower, then passes
 * the result to build. It then either reads the plan or hands the error to one of the expect
 * helpers. Each helper compares code, stage and message, plus the one optional field that its
 * error shape carries.
 */
#pragma once
// Helpers of the plan-compilation tests: hand-built IRs finished into shared records, schema
// texts lowered by the front end, and the checks every error of the planners shares.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/frontend/json_schema/compile_schema.hpp"
#include "core/structured/plan/compile_structured_plan.hpp"
#include "tests/core/structured/plan/structured_test_support.hpp"

namespace velquarix::testing {

// The IR with `root`, one resource owning every node (unless the test set its own).
inline std::shared_ptr<const SchemaIR> finish_hand_ir(HandIr& h, NodeId root) {
  // h.ir is moved out below, so each HandIr can be finished only once.
  h.ir.root = root;
  // A default resource is added only when the test pushed none; its root is the IR root and its
  // runs are empty.
  if (h.ir.resources.empty()) h.ir.resources.push_back(IrResource{{}, root, {}, {}});
  // This is sized to the node count at this moment, so nodes added to the IR after this call would
  // have no resource entry.
  if (h.ir.node_resources.empty()) h.ir.node_resources.assign(h.ir.nodes.size(), 0);
  return std::make_shared<const SchemaIR>(std::move(h.ir));
}

inline std::shared_ptr<const SchemaIR> lower(std::string_view schema) {
  // A failed lowering records a non-fatal failure naming the schema and returns null, so callers
  // must check before dereferencing.
  auto lowered = compile_schema(schema, LoweringOptions{});
  EXPECT_TRUE(lowered.has_value()) << schema;
  return lowered ? lowered->ir : nullptr;
}

inline Result<std::shared_ptr<const StructuredPlanHandle>> build(
    std::shared_ptr<const SchemaIR> ir, bool force_structural = false) {
  // Default limits are used here, so plan-byte errors from build report the maximum that
  // expect_plan_bytes checks.
  return detail::compile_structured_plan(std::move(ir), StructuredLimits{},
                                         detail::PlanBuildOptions{force_structural});
}

inline void expect_malformed(const EngineError& e, std::string_view detail) {
  EXPECT_EQ(e.code, ErrorCode::Malformed);
  EXPECT_EQ(e.stage, Stage::L3);
  EXPECT_EQ(e.message, "invalid structured IR");
  EXPECT_EQ(e.observed.value_or("<none>"), detail);
  EXPECT_FALSE(e.limit.has_value());
}

inline void expect_unsupported(const EngineError& e, std::string_view construct) {
  EXPECT_EQ(e.code, ErrorCode::Unsupported);
  EXPECT_EQ(e.stage, Stage::L3);
  EXPECT_EQ(e.message, "construct not yet supported by the incremental structured engine");
  // The unsupported construct travels in keyword, and observed must stay empty for this shape.
  EXPECT_EQ(e.keyword.value_or("<none>"), construct);
  EXPECT_FALSE(e.observed.has_value());
}

inline void expect_plan_bytes(const EngineError& e, std::uint64_t observed) {
  EXPECT_EQ(e.code, ErrorCode::InternalLimitExceeded);
  EXPECT_EQ(e.stage, Stage::L3);
  EXPECT_EQ(e.message, "structured engine resource limit exceeded");
  // ASSERT returns only from this helper, so the calling test keeps running after a missing limit.
  ASSERT_TRUE(e.limit.has_value());
  EXPECT_EQ(e.limit->kind, LimitKind::PlanBytes);
  EXPECT_EQ(e.limit->observed, observed);
  EXPECT_EQ(e.limit->maximum, 67'108'864u);
}

}  // namespace velquarix::testing
