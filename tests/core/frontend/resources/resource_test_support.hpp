#pragma once
// Shared checks of the resource-road tests: every field of an expected error.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/diagnostics/engine_error.hpp"
#include "core/frontend/resources/resource_errors.hpp"
#include "core/frontend/resources/shared_string.hpp"

namespace velquarix::testing_support {

// A budget failure: InternalLimitExceeded, L1, the limit message, the kind, observed and maximum,
// and nothing else.
inline void expect_limit_error(const EngineError& e, LimitKind kind, std::uint64_t observed,
                               std::uint64_t maximum) {
  EXPECT_EQ(e.code, ErrorCode::InternalLimitExceeded);
  EXPECT_EQ(e.stage, Stage::L1);
  EXPECT_EQ(e.message, "schema resource limit exceeded");
  ASSERT_TRUE(e.limit.has_value());
  EXPECT_EQ(e.limit->kind, kind);
  EXPECT_EQ(e.limit->observed, observed);
  EXPECT_EQ(e.limit->maximum, maximum);
  EXPECT_FALSE(e.pointer.has_value());
  EXPECT_FALSE(e.keyword.has_value());
  EXPECT_FALSE(e.observed.has_value());
}

// Any other failure: code, L1, message and observed text, with no limit, pointer or keyword.
inline void expect_plain_error(const EngineError& e, ErrorCode code, std::string_view message,
                               std::optional<std::string_view> observed) {
  EXPECT_EQ(e.code, code);
  EXPECT_EQ(e.stage, Stage::L1);
  EXPECT_EQ(e.message, message);
  EXPECT_EQ(e.observed, observed ? std::optional<std::string>(*observed) : std::nullopt);
  EXPECT_FALSE(e.limit.has_value());
  EXPECT_FALSE(e.pointer.has_value());
  EXPECT_FALSE(e.keyword.has_value());
}

inline SharedString shared(std::string_view text) {
  return std::make_shared<const std::string>(text);
}

}  // namespace velquarix::testing_support
