// A token the session refuses, or stops on a limit, leaves no trace: the session retains the bytes
// and answers the next tokens exactly as a twin that never saw it. Rollback keeps the capacity the
// refused bytes grew, and that capacity used to stay charged, so a session near its budget refused
// the next valid token.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/core/structured/mask/mask_test_support.hpp"

namespace velquarix {
namespace {

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct RefusedCase {
  const char* schema;
  std::uint64_t session_bytes;
  std::vector<std::string> prefix;  // committed by both
  std::string refused;              // committed by the session alone, refused or stopped
  std::vector<std::string> after;   // the twin's answer to each must be the session's
};

TEST(RefusedToken, LeavesTheSessionAsATwinThatNeverSawIt) {
  const std::string long_string = "\"" + std::string(3000, 'a') + "\"x";
  const std::vector<RefusedCase> cases = {
      // Stopped by the session budget inside a uniqueItems array whose item is negated.
      {R"({"type":"array","uniqueItems":true,"items":{"not":{"type":"null"}}})",
       8'192, {"["}, "99,", {"\"a", "\"", ",", "[", "]"}},
      // Refused at its last byte after growing the undo log by thousands of entries.
      {R"({"type":"array","items":{"type":"string"}})", 1 << 20, {"["}, long_string,
       {"\"b\"", ",", "\"c\"", "]"}},
      {R"({"anyOf":[{"type":"array","items":{"type":"string"}},{"type":"array"}]})", 1 << 20,
       {"["}, long_string, {"\"b\"", "]"}},
  };
  for (const bool structural : {true, false}) {
    for (const RefusedCase& c : cases) {
      SCOPED_TRACE(std::string(c.schema) + (structural ? " structural" : " folded"));
      StructuredLimits limits;
      limits.session_bytes = c.session_bytes;
      limits.undo_entries = c.session_bytes < 10'000 ? 24 : limits.undo_entries;
      limits.number_bytes = 8;
      const auto plan = mask_test::plan_of(c.schema, limits, structural);
      ASSERT_NE(plan, nullptr);
      auto session = mask_test::session_of(plan);
      auto twin = mask_test::session_of(plan);
      for (const std::string& piece : c.prefix) {
        ASSERT_TRUE(commit_token_bytes(session, bytes_of(piece)).value_or(false));
        ASSERT_TRUE(commit_token_bytes(twin, bytes_of(piece)).value_or(false));
      }
      const auto refused = commit_token_bytes(session, bytes_of(c.refused));
      ASSERT_TRUE(!refused.has_value() || !*refused) << "the token was meant to be refused";
      EXPECT_EQ(retained_bytes(*session.root), retained_bytes(*twin.root));
      for (const std::string& piece : c.after) {
        SCOPED_TRACE(piece);
        const auto s = commit_token_bytes(session, bytes_of(piece));
        const auto t = commit_token_bytes(twin, bytes_of(piece));
        ASSERT_EQ(s.has_value(), t.has_value());
        if (s) {
          ASSERT_EQ(*s, *t);
        } else {
          ASSERT_EQ(s.error(), t.error());
        }
        EXPECT_EQ(retained_bytes(*session.root), retained_bytes(*twin.root));
      }
    }
  }
}

}  // namespace
}  // namespace velquarix
