// Deep documents of recursive schemas on a thread with a 256 KiB stack: every byte is taken or
// refused, or the session stops with RecursionDepth; nothing overflows the stack. The nested
// states of these shapes recurse once per document level when they step, build and drop.

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/structured/mask/detail/lone_root.hpp"
#include "tests/core/structured/mask/mask_test_support.hpp"

namespace velquarix {
namespace {

// Runs `body` on a fresh thread whose stack is `bytes` long.
void on_small_stack(std::size_t bytes, const std::function<void()>& body) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

struct DeepShape {
  const char* name;
  const char* schema;
  std::string open;   // one level's opening text
  std::string inner;  // the innermost value
  std::string close;  // one level's closing text
};

const DeepShape kShapes[] = {
    {"dependentSchemas under unevaluatedProperties",
     R"({"$defs":{"n":{"type":["object","null"],"dependentSchemas":{"a":{"properties":{"a":{"$ref":"#/$defs/n"}}}},"unevaluatedProperties":false}},"$ref":"#/$defs/n"})",
     R"({"a":)", "null", "}"},
    {"not beside a reference",
     R"({"$defs":{"n":{"type":["array","null"],"items":{"$ref":"#/$defs/n","not":{"type":"string"}}}},"$ref":"#/$defs/n"})",
     "[", "null", "]"},
    {"oneOf",
     R"({"$defs":{"n":{"oneOf":[{"type":"null"},{"type":"array","items":{"$ref":"#/$defs/n"}}]}},"$ref":"#/$defs/n"})",
     "[", "null", "]"},
    {"if then",
     R"({"$defs":{"n":{"type":["array","null"],"items":{"if":{"type":"array"},"then":{"$ref":"#/$defs/n"}}}},"$ref":"#/$defs/n"})",
     "[", "null", "]"},
    {"contains",
     R"({"$defs":{"n":{"type":["array","null"],"contains":{"$ref":"#/$defs/n"}}},"$ref":"#/$defs/n"})",
     "[", "null", "]"},
};

TEST(SmallStack, DeepRecursiveShapesServedOrRefusedWithRecursionDepth) {
#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the stack bound is the optimised build's";
#endif
  const auto v = test_support::small_vocabulary({"[", "]", "{", "}", "\"a\":", "null", ",", " "});
  ASSERT_TRUE(v.has_value());
  for (const DeepShape& shape : kShapes) {
    const auto plan = mask_test::structural(shape.schema);
    ASSERT_NE(plan, nullptr) << shape.name;
    for (const int levels : {16, 40, 100, 300, 511}) {
      SCOPED_TRACE(std::string(shape.name) + " at " + std::to_string(levels) + " levels");
      std::string document;
      for (int i = 0; i < levels; ++i) document += shape.open;
      document += shape.inner;
      for (int i = 0; i < levels; ++i) document += shape.close;
      std::string outcome;
      bool masked = false;
      on_small_stack(256 * 1024, [&] {
        auto session = new_structured_session(plan);
        if (!session) {
          outcome = "no session: " + fmt_structured_error(session.error());
          return;
        }
        auto out = mask_test::mask_buffer(*v);
        // One token a level on the way down, with a mask before each of the deepest ones.
        for (std::size_t at = 0; at < document.size();) {
          const std::size_t length = at < levels * shape.open.size() ? shape.open.size() : 1;
          if (at + 2 * length >= levels * shape.open.size() &&
              at <= levels * shape.open.size() + shape.inner.size()) {
            auto m = compute_structured_mask(*session, v->handle, v->trie.get(), out);
            if (!m) {
              outcome = "mask: " + fmt_structured_error(m.error());
              return;
            }
            masked = true;
          }
          const std::string piece = document.substr(at, length);
          auto r = commit_token_bytes(
              *session,
              std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
          if (!r) {
            outcome = fmt_structured_error(r.error());
            return;
          }
          if (!*r) {
            outcome = "refused at " + std::to_string(at);
            return;
          }
          at += length;
        }
        outcome = session->root->accepting != 0 ? "accepted" : "incomplete";
      });
      // Deep enough, the stack runs out before the depth limit does: RecursionDepth, a clean stop.
      // The thread library may hand out a larger cached stack; the document then outgrows the
      // session budget first, which is as clean a stop.
      const bool refused_for_depth = outcome.find("RecursionDepth") != std::string::npos ||
                                     outcome.find("SessionBytes") != std::string::npos;
      EXPECT_TRUE(outcome == "accepted" || refused_for_depth) << outcome;
      if (levels <= 16) {
        EXPECT_EQ(outcome, "accepted") << "a shallow document is served";
      }
      if (outcome == "accepted") {
        EXPECT_TRUE(masked);
      }
    }
  }
}

// The exact walk may step the lone branch of a typeless root in the root's place only where no
// stack check below it can fail: that road runs the branch's levels a few frames higher on the
// stack than the root's own step, so near the reserve it took tokens the root's walk refuses with
// RecursionDepth (former fault: on a 256 KiB stack a document 20 levels deep got up to 3 such
// tokens more, at paddings within 1.5 KiB of where the root's walk begins to refuse them). Whether
// the road is taken follows the room left against the levels the branch may still nest.
TEST(SmallStack, TheLoneBranchOfATypelessRootStepsInItsPlaceOnlyFarFromTheReserve) {
#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the stack bound is the optimised build's";
#endif
  constexpr std::size_t kKiB = 1024;
  struct Case {
    std::size_t stack;
    std::uint32_t recursion_depth;
    bool lone;
  };
  // 256 KiB holds 12 levels of 8 KiB above the reserve, not 512; 64 MiB holds 512.
  constexpr Case kCases[] = {
      {256 * kKiB, 512, false},
      {256 * kKiB, 12, true},
      {64 * kKiB * kKiB, 512, true},
  };
  const char* schema = R"({"$defs":{"n":{"items":{"$ref":"#/$defs/n"}}},"$ref":"#/$defs/n"})";
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.stack / kKiB) + " KiB, recursion_depth " +
                 std::to_string(c.recursion_depth));
    StructuredLimits limits;
    limits.recursion_depth = c.recursion_depth;
    const auto plan = mask_test::plan_of(schema, limits, /*structural=*/true);
    ASSERT_NE(plan, nullptr);
    std::optional<bool> lone;
    on_small_stack(c.stack, [&] {
      auto session = new_structured_session(plan);
      if (!session) return;
      for (int level = 0; level < 3; ++level) {
        auto r =
            commit_token_bytes(*session, std::span(reinterpret_cast<const std::uint8_t*>("["), 1));
        if (!r || !*r) return;
      }
      lone = !detail::lone_root_of(*session).given_up;
    });
    ASSERT_TRUE(lone.has_value()) << "three levels are taken";
    EXPECT_EQ(*lone, c.lone);
  }
}

}  // namespace
}  // namespace velquarix
