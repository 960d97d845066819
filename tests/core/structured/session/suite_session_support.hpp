#pragma once
// Runs a JSON Schema Test Suite instance on a fresh structured session, whole or split into
// tokens, for the suite tests of the structured sessions.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "core/frontend/json_schema/compile_schema.hpp"
#include "core/structured/plan/compile_structured_plan.hpp"
#include "core/structured/session/structured_session.hpp"

namespace velquarix::test_support {

// Whether a fresh session on `plan` takes `text` in tokens of `step` bytes (0: one token) and
// then accepts it as a whole document; the error when the session cannot start or a commit
// fails. The verdict is the session's own accepting flag, not whether its outermost frame has
// closed: a frame that holds cursors (allOf, anyOf, oneOf, not) closes only when a later byte
// kills its branches, so at the end of the document it is still open while it accepts.
inline StructuredResult<bool> commit_in_tokens(
    const std::shared_ptr<const StructuredPlanHandle>& plan, std::string_view text,
    std::size_t step) {
  auto session = new_structured_session(plan);
  if (!session) return std::unexpected(session.error());
  if (step == 0) step = text.size();
  for (std::size_t at = 0; at < text.size(); at += step) {
    const std::string_view token = text.substr(at, step);
    const auto r = commit_token_bytes(
        *session, {reinterpret_cast<const std::uint8_t*>(token.data()), token.size()});
    if (!r) return std::unexpected(r.error());
    if (!*r) return false;
  }
  return session->root->accepting != 0;
}

// The verdict of `commit_in_tokens`; an error fails the test and counts as a refusal.
inline bool session_accepts(const std::shared_ptr<const StructuredPlanHandle>& plan,
                            std::string_view text, std::size_t step) {
  const auto r = commit_in_tokens(plan, text, step);
  EXPECT_TRUE(r.has_value()) << (r ? "" : fmt_structured_error(r.error()));
  return r && *r;
}

// A document and whether the schema takes it.
struct DocumentVerdict {
  std::string_view text;
  bool valid;
};

// The plan of `schema` as the compiler builds it; null (and a failed test) when it cannot.
inline std::shared_ptr<const StructuredPlanHandle> plan_of_schema(std::string_view schema) {
  auto lowered = compile_schema(schema, LoweringOptions{});
  if (!lowered) {
    ADD_FAILURE() << "the schema does not compile: " << schema;
    return nullptr;
  }
  auto plan = compile_structured_plan(lowered->ir);
  if (!plan) {
    ADD_FAILURE() << plan.error().message << ": " << schema;
    return nullptr;
  }
  return *plan;
}

// Expects fresh sessions on `plan` to give each document its verdict, committed whole and in
// tokens of one and of three bytes.
inline void expect_verdicts(const std::shared_ptr<const StructuredPlanHandle>& plan,
                            const std::vector<DocumentVerdict>& documents) {
  for (const DocumentVerdict& d : documents) {
    for (const std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
      EXPECT_EQ(session_accepts(plan, d.text, step), d.valid) << d.text << " in tokens of " << step;
    }
  }
}

}  // namespace velquarix::test_support
