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

// The smallest session budget, in steps of 16 bytes, under which `prefix` commits and `refused`
// stops on a limit (0 when none up to 64 KiB): a budget met in the middle of the token.
std::uint64_t budget_stopping_inside(const char* schema, bool structural,
                                     const std::vector<std::string>& prefix,
                                     const std::string& refused) {
  for (std::uint64_t budget = 256; budget <= 65'536; budget += 16) {
    StructuredLimits limits;
    limits.session_bytes = budget;
    auto lowered = compile_schema(schema, LoweringOptions{});
    if (!lowered) return 0;
    auto plan =
        detail::compile_structured_plan(lowered->ir, limits, detail::PlanBuildOptions{structural});
    if (!plan) continue;
    auto session = new_structured_session(*plan);
    if (!session) continue;
    bool ok = true;
    for (const std::string& piece : prefix) {
      ok = ok && commit_token_bytes(*session, bytes_of(piece)).value_or(false);
    }
    if (!ok) continue;
    const auto r = commit_token_bytes(*session, bytes_of(refused));
    if (!r && r.error().is_limit()) return budget;
    if (r) return 0;
  }
  return 0;
}

struct RefusedCase {
  const char* schema;
  std::uint64_t session_bytes;      // 0: the budget that stops `refused` in its middle
  std::vector<std::string> prefix;  // committed by both
  std::string refused;              // committed by the session alone, refused or stopped
  std::vector<std::string> after;   // the twin's answer to each must be the session's
};

TEST(RefusedToken, LeavesTheSessionAsATwinThatNeverSawIt) {
  const std::string long_string = "\"" + std::string(3000, 'a') + "\"x";
  const std::string long_item = "\"" + std::string(600, 'b') + "\",";
  const std::vector<RefusedCase> cases = {
      // Stopped by the session budget inside a uniqueItems array whose items are negated.
      {R"({"type":"array","uniqueItems":true,"items":{"not":{"type":"null"}}})", 0, {"["},
       "99," + long_item + long_item, {"\"a", "\"", ",", "[", "]"}},
      {R"({"anyOf":[{"type":"array","items":{"type":"string"}},{"type":"array"}]})", 0, {"["},
       long_item + long_item + long_item, {"\"b\"", "]"}},
      // Refused at its last byte after journalling thousands of bytes.
      {R"({"type":"array","items":{"type":"string"}})", 1 << 20, {"["}, long_string,
       {"\"b\"", ",", "\"c\"", "]"}},
      {R"({"anyOf":[{"type":"array","items":{"type":"string"}},{"type":"array"}]})", 1 << 20,
       {"["}, long_string, {"\"b\"", "]"}},
      // Its items build nested states in slots where parked states of earlier items wait.
      {R"({"$defs":{"r":{"anyOf":[{"type":"integer"},{"type":"array","items":{"$ref":"#/$defs/r"}}]}},"anyOf":[{"not":{"$ref":"#/$defs/r"}},{"type":"array","contains":{"const":1}}]})",
       1 << 20, {"[1, 1, ", "1, "}, "[1, [1, 1], 1, x", {"[1, 1]", ", 1", "]"}},
  };
  for (const bool structural : {true, false}) {
    for (const RefusedCase& c : cases) {
      SCOPED_TRACE(std::string(c.schema) + (structural ? " structural" : " folded"));
      StructuredLimits limits;
      limits.session_bytes = c.session_bytes;
      if (c.session_bytes == 0) {
        limits.session_bytes = budget_stopping_inside(c.schema, structural, c.prefix, c.refused);
        ASSERT_NE(limits.session_bytes, 0u) << "no budget stops the token in its middle";
      }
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
