#pragma once
// Plans from schema texts, sessions on them, and masks as id sets, for the structured mask tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/frontend/json_schema/compile_schema.hpp"
#include "core/mask/bitmask.hpp"
#include "core/structured/mask/structured_mask.hpp"
#include "core/structured/plan/compile_structured_plan.hpp"
#include "core/structured/session/structured_session.hpp"
#include "tests/support/small_vocabulary.hpp"

namespace velquarix::mask_test {

using test_support::BoundVocabulary;

// The plan of `schema` under `limits`; containers and combinators planned structurally when
// `structural` is set. Null (with a test failure) when the schema does not compile.
inline std::shared_ptr<const StructuredPlanHandle> plan_of(std::string_view schema,
                                                           const StructuredLimits& limits = {},
                                                           bool structural = false) {
  auto lowered = compile_schema(schema, LoweringOptions{});
  if (!lowered) {
    ADD_FAILURE() << schema << ": " << fmt_engine_error(lowered.error());
    return nullptr;
  }
  auto plan =
      detail::compile_structured_plan(lowered->ir, limits, detail::PlanBuildOptions{structural});
  if (!plan) {
    ADD_FAILURE() << schema << ": " << fmt_engine_error(plan.error());
    return nullptr;
  }
  return *plan;
}

// The plan of `schema` as a caller compiles it (containers and combinators planned as the
// compiler chooses), or null when the session cannot serve it.
inline std::shared_ptr<const StructuredPlanHandle> default_plan(std::string_view schema,
                                                                const StructuredLimits& limits = {}) {
  auto lowered = compile_schema(schema, LoweringOptions{});
  if (!lowered) return nullptr;
  auto plan = detail::compile_structured_plan(lowered->ir, limits, detail::PlanBuildOptions{});
  if (!plan || !new_structured_session(*plan)) return nullptr;
  return *plan;
}

// The same plan, its document limited to `document_bytes` (0: the default limit).
inline std::shared_ptr<const StructuredPlanHandle> default_plan_within(
    std::string_view schema, std::uint64_t document_bytes) {
  StructuredLimits limits;
  if (document_bytes != 0) limits.document_bytes = document_bytes;
  return default_plan(schema, limits);
}

// The plan of `schema` with containers and combinators planned structurally.
inline std::shared_ptr<const StructuredPlanHandle> structural(std::string_view schema) {
  return plan_of(schema, StructuredLimits{}, /*structural=*/true);
}

inline StructuredSession session_of(const std::shared_ptr<const StructuredPlanHandle>& plan) {
  auto session = new_structured_session(plan);
  EXPECT_TRUE(session.has_value());
  return std::move(*session);
}

inline std::vector<std::uint8_t> mask_buffer(const BoundVocabulary& v) {
  return std::vector<std::uint8_t>(4 * mask_words_for_width(v.handle.canonical->mask_width()), 0);
}

inline bool has_bit(const std::vector<std::uint8_t>& mask, std::uint64_t id) {
  return id / 8 < mask.size() && ((mask[id / 8] >> (id % 8)) & 1) != 0;
}

// Whether `mask` takes the token whose text (in `texts`, by id) is `text`; a token the texts do not
// hold fails the test.
inline bool takes_text(const std::vector<std::uint8_t>& mask, const std::vector<std::string>& texts,
                       std::string_view text) {
  for (std::size_t id = 0; id < texts.size(); ++id) {
    if (texts[id] == text) return has_bit(mask, id);
  }
  ADD_FAILURE() << "no token " << text;
  return false;
}

// The trace of the mask at the session's position; fails the test on an error.
inline MaskTrace trace_at(StructuredSession& session, const BoundVocabulary& v) {
  auto out = mask_buffer(v);
  MaskTrace trace;
  EXPECT_TRUE(detail::compute_structured_mask_traced(session, v.handle, v.trie.get(), out, &trace));
  return trace;
}

// The mask at the session's position; fails the test on an error.
inline std::vector<std::uint8_t> mask_of(StructuredSession& session, const BoundVocabulary& v) {
  auto out = mask_buffer(v);
  auto r = compute_structured_mask(session, v.handle, v.trie.get(), out);
  EXPECT_TRUE(r.has_value()) << (r ? "" : fmt_structured_error(r.error()));
  return out;
}

// The texts of the small vocabulary's tokens whose bits are set.
inline std::vector<std::string> allowed(const std::vector<std::uint8_t>& mask,
                                        const std::vector<std::string>& tokens) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (has_bit(mask, i)) out.push_back(tokens[i]);
  }
  return out;
}

inline bool commit_text(StructuredSession& session, std::string_view text) {
  auto r = commit_token_bytes(
      session, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  EXPECT_TRUE(r.has_value()) << (r ? "" : fmt_structured_error(r.error()));
  return r.has_value() && *r;
}

}  // namespace velquarix::mask_test

// Skips when the fixture is missing; fails when it is there and does not build.
#define VQ_O200K_BOUND_OR_SKIP(var)                                                  \
  VQ_SKIP_WITHOUT_FIXTURE("tokenizers/o200k_base/tokens.txt");                       \
  const test_support::BoundVocabulary* var = test_support::o200k_bound_vocabulary(); \
  ASSERT_NE(var, nullptr) << "o200k_base does not build"
