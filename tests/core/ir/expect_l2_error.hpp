#pragma once
// The shape of every error of the IR layer: stage L2, a fixed message, no pointer, keyword or
// limit, and an observed text only where the error names one.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/diagnostics/engine_error.hpp"

namespace velquarix {

template <class T>
void expect_error(const Result<T>& got, ErrorCode code, std::string_view message,
                  std::optional<std::string> observed = std::nullopt) {
  ASSERT_FALSE(got.has_value());
  const EngineError& e = got.error();
  EXPECT_EQ(e.code, code);
  EXPECT_EQ(e.stage, Stage::L2);
  EXPECT_EQ(e.message, message);
  EXPECT_EQ(e.observed, observed);
  EXPECT_FALSE(e.pointer || e.keyword || e.limit);
}

}  // namespace velquarix
