#pragma once
// Shared steps of the schema lowering tests: schema text through the reader and the local driver,
// hand-built IRs finished like the driver finishes its own, and wire bytes for comparing both.

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/frontend/ast.hpp"
#include "core/frontend/json_schema/lower_local_schema.hpp"
#include "core/frontend/json_schema/lower_schema.hpp"
#include "core/frontend/json_schema/lowering_context.hpp"
#include "core/ir/finish_ir.hpp"
#include "core/ir/ir_builder.hpp"
#include "core/wire/wire_envelope.hpp"

namespace velquarix::lowering_test {

inline SchemaAst parse(std::string_view text) {
  auto doc = parse_document(text, kUnlimitedAstBudget, kUnlimitedAstBudget);
  EXPECT_TRUE(doc.has_value()) << text;
  if (!doc) return {};
  return std::move(doc->root);
}

// Schema text lowered by the local driver.
inline Result<std::shared_ptr<const SchemaIR>> lower_text(std::string_view text,
                                                          const LoweringOptions& options = {}) {
  const SchemaAst ast = parse(text);
  if (!ast.has_value()) return fail(ErrorCode::Malformed, Stage::L1, "test: unreadable schema");
  return lower_local_schema(ast.root(), options);
}

// Schema text lowered from a bare context (no reference indexes, the root's dialect not read) and
// finished as the local driver finishes: no retrieval URI, one resource. `validation_vocabulary`
// is set by hand here, where the driver takes it from the dialect.
inline Result<std::shared_ptr<const SchemaIR>> lower_in_context(std::string_view text,
                                                                const LoweringOptions& options,
                                                                bool validation_vocabulary = true) {
  const SchemaAst ast = parse(text);
  if (!ast.has_value()) return fail(ErrorCode::Malformed, Stage::L1, "test: unreadable schema");
  LoweringContext context(options);
  context.validation_vocabulary = validation_vocabulary;
  context.document_root = ast.root();
  auto root = lower_at_location(context, ast.root(), "", 0);
  if (!root) return fail(std::move(root.error()));
  std::vector<IrResourceInput> resources(1);
  resources[0].root = *root;
  return finish_ir(std::move(context.builder), *root, std::nullopt, std::move(resources));
}

// Expects each field of `e`; a field given as absent must be absent.
inline void expect_error_fields(const EngineError& e, ErrorCode code, Stage stage,
                                std::string_view message, std::optional<std::string_view> pointer,
                                std::optional<std::string_view> keyword,
                                std::optional<std::string_view> observed) {
  const auto copy = [](std::optional<std::string_view> v) {
    return v ? std::optional<std::string>(*v) : std::nullopt;
  };
  EXPECT_EQ(error_code_name(e.code), error_code_name(code));
  EXPECT_EQ(stage_name(e.stage), stage_name(stage));
  EXPECT_EQ(e.message, message);
  EXPECT_EQ(e.pointer, copy(pointer));
  EXPECT_EQ(e.keyword, copy(keyword));
  EXPECT_EQ(e.observed, copy(observed));
}

// The value of a builder step; a failed step fails the test and yields node 0.
inline NodeId must(Result<NodeId> r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : std::string(r.error().message));
  return r ? *r : 0;
}

// Finishes a hand-built IR as the local driver does: no retrieval URI, one resource.
inline std::shared_ptr<const SchemaIR> finish_local(IrBuilder&& builder, NodeId root) {
  std::vector<IrResourceInput> resources(1);
  resources[0].root = root;
  auto ir = finish_ir(std::move(builder), root, std::nullopt, std::move(resources));
  EXPECT_TRUE(ir.has_value()) << (ir ? "" : std::string(ir.error().message));
  return ir ? *ir : nullptr;
}

// Runs `body` on a thread with a 512 KiB stack, the smallest a host may give us.
inline void run_on_small_stack(const std::function<void()>& body) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
  pthread_t thread;
  auto* arg = const_cast<std::function<void()>*>(&body);
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* p) -> void* {
                  (*static_cast<std::function<void()>*>(p))();
                  return nullptr;
                },
                arg),
            0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
}

}  // namespace velquarix::lowering_test
