// A token the session refuses, or stops on a limit, leaves no trace: the session retains the bytes
// and answers the next tokens exactly as a twin that never saw it. Rollback keeps the capacity the
// refused bytes grew, and that capacity used to stay charged, so a session near its budget refused
// the next valid token.

#include <gtest/gtest.h>

#include <functional>
#include <random>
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

// Random documents of objects with keys of many lengths, cut at random, each piece first tried
// with a byte no document takes after it: the refused piece reads keys, closes the values above
// an object to read that object's next key, and opens objects that take the storage a closed one
// left. After every piece the session retains what a twin that never saw the refused pieces
// retains, byte for byte.
TEST(RefusedToken, RandomPiecesLeaveTheBytesOfATwin) {
  const struct {
    const char* schema;
    bool array;        // the document is an array of such values
    bool object_members;  // the members of the outer object are objects
  } schemas[] = {
      {R"({"type":"array"})", true, false},
      {R"({"type":"object","additionalProperties":{"type":"object"}})", false, true},
      {R"({"$defs":{"o":{"type":"object","additionalProperties":{"anyOf":[{"type":"integer"},{"$ref":"#/$defs/o"},{"type":"array","items":{"$ref":"#/$defs/o"}}]}}},"$ref":"#/$defs/o"})",
       false, false},
      {R"({"anyOf":[{"type":"object","additionalProperties":{"type":"integer"}},{"type":"object","patternProperties":{"^k":{}}}]})",
       false, false},
      {R"({"type":"object","properties":{"a":{"type":"integer"}},"patternProperties":{"^a":{"minimum":5},"b":{"maxLength":1}}})",
       false, false},
  };
  std::mt19937 rng(74);
  for (const auto& s : schemas) {
    const std::string text = s.schema;
    for (int round = 0; round < 40; ++round) {
      // A value: an integer, an object of up to five keys of 2 to 26 bytes, or an array of
      // objects; the outer value is an object.
      std::string document;
      const std::function<void(int)> value = [&](int depth) {
        const std::uint32_t kind = depth == 0 || (depth == 1 && s.object_members) ? 1
                                   : depth > 3                                    ? 0
                                                                                  : rng() % 3;
        if (kind == 0) {
          document += std::to_string(rng() % 50);
          return;
        }
        if (kind == 1) {
          document += "{";
          const std::uint32_t keys = rng() % 6;
          for (std::uint32_t i = 0; i < keys; ++i) {
            if (i > 0) document += ",";
            document += "\"k" + std::string(rng() % 25, static_cast<char>('a' + i)) +
                        std::to_string(i) + "\":";
            value(depth + 1);
          }
          document += "}";
          return;
        }
        document += "[";
        const std::uint32_t items = rng() % 4;
        for (std::uint32_t i = 0; i < items; ++i) {
          if (i > 0) document += ",";
          document += "{\"a\":";
          value(depth + 1);
          document += "}";
        }
        document += "]";
      };
      if (s.array) document += "[";
      value(0);
      if (s.array) {
        document += ",";
        value(0);
        document += "]";
      }
      SCOPED_TRACE(text + "  " + document);
      const auto plan = mask_test::plan_of(s.schema, StructuredLimits{}, rng() % 2 == 0);
      ASSERT_NE(plan, nullptr);
      auto session = mask_test::session_of(plan);
      auto twin = mask_test::session_of(plan);
      for (std::size_t at = 0; at < document.size();) {
        const std::string piece = document.substr(at, 1 + rng() % 5);
        const auto refused = commit_token_bytes(session, bytes_of(piece + "\x01"));
        ASSERT_TRUE(!refused.has_value() || !*refused);
        ASSERT_TRUE(commit_token_bytes(session, bytes_of(piece)).value_or(false)) << at;
        ASSERT_TRUE(commit_token_bytes(twin, bytes_of(piece)).value_or(false)) << at;
        ASSERT_EQ(retained_bytes(*session.root), retained_bytes(*twin.root))
            << "after " << document.substr(0, at) << " | " << piece;
        at += piece.size();
      }
      EXPECT_TRUE(session.root->accepting);
    }
  }
}

}  // namespace
}  // namespace velquarix
