// Nesting at the cap, read and walked on a thread with a 512 KiB stack, as a host's worker
// thread may have.

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>

#include "core/frontend/ast.hpp"
#include "core/frontend/json_schema/preflight.hpp"

namespace velquarix {
namespace {

// Runs `body` on a new thread whose stack is 512 KiB.
void on_small_stack(const std::function<void()>& body) {
  // The attribute sets the stack size for the one thread made below and is destroyed after the
  // join.
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
  pthread_t thread;
  // pthread_create passes its argument as void*, so the const has to be cast away. The thread only
  // calls body and never changes it.
  auto* arg = const_cast<std::function<void()>*>(&body);
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* p) -> void* {
                  (*static_cast<std::function<void()>*>(p))();
                  return nullptr;
                },
                arg),
            0);
  // The join comes before the function returns, so body, held by reference, outlives the thread
  // that calls it.
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
}

// Builds depth nested containers. With objects each level adds "k" as its key, and the innermost
// value is null unless inner is given; for example nested(2, '{', '}') gives {"k":{"k":null}}.
// With arrays the default inner is empty, so nested(2, '[', ']') gives [[]].
std::string nested(std::size_t depth, char open, char close, std::string_view inner = "") {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) {
    s += open;
    if (open == '{') s += "\"k\":";
  }
  if (open == '{' && depth > 0)
    s += inner.empty() ? "null" : inner;
  else
    s += inner;
  s.append(depth, close);
  return s;
}

TEST(ParseDocumentDepth, CapOnSmallStack) {
  // 1024 levels is the deepest accepted, and 1025 is one past it.
  const std::string arrays_ok = nested(1024, '[', ']');
  const std::string arrays_deep = nested(1025, '[', ']');
  const std::string objects_ok = nested(1024, '{', '}');
  const std::string objects_deep = nested(1025, '{', '}');
  // The deepest object holds an unknown dialect; the preflight must reach it.
  const std::string deep_finding =
      nested(1023, '{', '}', R"({"$schema":"http://json-schema.org/draft-03/schema"})");
  bool ran = false;
  on_small_stack([&] {
    auto ok = parse_document(arrays_ok, kUnlimitedAstBudget, kUnlimitedAstBudget);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->nodes_used, 1024u);
    auto walked = schema_preflight(ok->root.root());
    ASSERT_TRUE(walked.has_value());
    // The walk succeeds and finds nothing in plain arrays, so the inner optional is empty.
    EXPECT_FALSE(walked->has_value());

    auto deep = parse_document(arrays_deep, kUnlimitedAstBudget, kUnlimitedAstBudget);
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().message, "JSON nesting is too deep");
    EXPECT_EQ(deep.error().code, ErrorCode::InternalLimitExceeded);
    // A depth refusal carries no limit record, unlike the node-budget refusal in the next test.
    EXPECT_FALSE(deep.error().limit.has_value());

    ok = parse_document(objects_ok, kUnlimitedAstBudget, kUnlimitedAstBudget);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->nodes_used, 1025u);  // 1024 objects and the innermost null
    deep = parse_document(objects_deep, kUnlimitedAstBudget, kUnlimitedAstBudget);
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().message, "JSON nesting is too deep");

    auto doc = parse_document(deep_finding, kUnlimitedAstBudget, kUnlimitedAstBudget);
    ASSERT_TRUE(doc.has_value());
    auto found = schema_preflight(doc->root.root());
    ASSERT_TRUE(found.has_value());
    ASSERT_TRUE(found->has_value());
    std::string want;
    for (int i = 0; i < 1023; ++i) want += "/k";
    want += "/$schema";
    // The pointer must hold one /k per wrapping object, 1023 of them, then /$schema. This shows
    // the walk reached the bottom on the small stack.
    EXPECT_EQ((*found)->pointer, want);
    ran = true;
  });
  EXPECT_TRUE(ran);
}

TEST(ParseDocumentDepth, NodeCountedBeforeDepthTest) {
  // The 1025th container is counted (and refused by the node budget) before its depth is tested.
  const std::string deep = nested(1025, '[', ']');
  // With a budget of 1024 nodes, the 1025th array fails the node count before depth is tested. The
  // error reports 1025 as the observed value.
  auto got = parse_document(deep, 1024, kUnlimitedAstBudget);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "schema AST resource limit exceeded");
  ASSERT_TRUE(got.error().limit.has_value());
  EXPECT_EQ(got.error().limit->observed, 1025u);
  // Raising the budget to 1025 lets the count pass, so the same input now stops at the depth test
  // instead.
  got = parse_document(deep, 1025, kUnlimitedAstBudget);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "JSON nesting is too deep");
}

}  // namespace
}  // namespace velquarix
