// regex_to_ir and lower_lookahead_regex: the IR shapes of both roads and every refusal.

#include "core/frontend/regex/regex_ir.hpp"

#include "core/frontend/pattern/ecma_translate.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velquarix {
namespace {

// A StrRef is an offset and a length into the IR's single strings blob; the returned view borrows
// from the IR and must not outlive it.
std::string_view text_of(const SchemaIR& ir, StrRef ref) {
  return std::string_view(ir.strings).substr(ref.offset, ref.len);
}

// The pattern of a String node over the whole body without bounds; fails the test otherwise.
std::string body_pattern(const SchemaIR& ir, NodeId id) {
  // as<> yields null when the node holds another kind. The helper then records a non-fatal failure
  // and returns an empty string so the caller's comparison fails too, because gtest's ASSERT
  // macros cannot be used in a function that returns a value.
  const node::String* s = ir.nodes.at(id).as<node::String>();
  if (s == nullptr) {
    ADD_FAILURE() << "node " << id << " is not a String node";
    return {};
  }
  // Lowering must produce a body-charset string with no length bounds, so both optionals must be
  // empty.
  EXPECT_EQ(s->charset, Charset::Body);
  EXPECT_FALSE(s->min_length || s->max_length);
  return std::string(text_of(ir, s->pattern));
}

// An Intersection does not hold its branches itself: it names a start and count range in the
// shared node_refs array, and this copies [start, start + count) into a vector.
std::vector<NodeId> branches_of(const SchemaIR& ir, NodeId id) {
  const node::Intersection* x = ir.nodes.at(id).as<node::Intersection>();
  if (x == nullptr) {
    ADD_FAILURE() << "node " << id << " is not an Intersection";
    return {};
  }
  return {ir.node_refs.begin() + x->branches.start,
          ir.node_refs.begin() + x->branches.start + x->branches.count};
}

// A lowered regex yields exactly one resource with no URI, rooted at the IR root, and no
// diagnostics, definitions, anchors or retrieval URI.
void expect_one_plain_resource(const SchemaIR& ir) {
  EXPECT_TRUE(ir.diagnostics.empty());
  EXPECT_TRUE(ir.def_targets.empty());
  EXPECT_FALSE(ir.retrieval_uri);
  ASSERT_EQ(ir.resources.size(), 1u);
  EXPECT_FALSE(ir.resources[0].uri);
  EXPECT_EQ(ir.resources[0].root, ir.root);
  EXPECT_TRUE(ir.anchors.empty());
}

TEST(RegexToIr, WithoutLookaheadsTheTextStaysInTheEngineDialect) {
  // "\bx\a" is refused by the ECMA translator but passes through here unchanged: without a
  // look-ahead no conversion runs.
  for (const std::string_view pattern : {"[a-z]+", R"(\d+.)", R"(\bx\a)", "", "^a$", "a|b"}) {
    SCOPED_TRACE(pattern);
    auto ir = regex_to_ir(pattern, LoweringOptions{});
    ASSERT_TRUE(ir.has_value()) << ir.error();
    expect_one_plain_resource(**ir);
    // A single String node at the root, with no Intersection.
    EXPECT_EQ((*ir)->nodes.size(), 1u);
    EXPECT_EQ(body_pattern(**ir, (*ir)->root), pattern);
  }
}

TEST(RegexToIr, OptionsAreKept) {
  LoweringOptions options;
  options.max_diagnostics = 17;
  options.object_closure = ObjectClosure::Closed;
  auto ir = regex_to_ir("a", options);
  ASSERT_TRUE(ir.has_value()) << ir.error();
  EXPECT_EQ((*ir)->policy, options);
}

TEST(RegexToIr, LookaheadShapes) {
  {
    auto ir = regex_to_ir(R"(^(?=.*\d)[a-z0-9]{4,}$)", LoweringOptions{});
    ASSERT_TRUE(ir.has_value()) << ir.error();
    expect_one_plain_resource(**ir);
    const auto branches = branches_of(**ir, (*ir)->root);
    ASSERT_EQ(branches.size(), 2u);
    // The leading "^" and final "$" are stripped from the body, and because of the "$" it gets no
    // "(?s:.)*" tail.
    EXPECT_EQ(body_pattern(**ir, branches[0]), "(?:[a-z0-9]{4,})");
    // The assertion ".*\d" is converted as ECMA: "." becomes the class without line terminators
    // and "\d" becomes [0-9]. The tail lets it match any prefix of the input.
    EXPECT_EQ(body_pattern(**ir, branches[1]), R"((?:[^\n\r\x{2028}\x{2029}]*[0-9])(?s:.)*)");
  }
  {
    auto ir = regex_to_ir("^(?!x)", LoweringOptions{});
    ASSERT_TRUE(ir.has_value()) << ir.error();
    const auto branches = branches_of(**ir, (*ir)->root);
    ASSERT_EQ(branches.size(), 2u);
    // The empty body has no "$", so it becomes "(?:)" plus a tail and accepts any string.
    EXPECT_EQ(body_pattern(**ir, branches[0]), "(?:)(?s:.)*");
    const node::Not* negated = (*ir)->nodes.at(branches[1]).as<node::Not>();
    ASSERT_NE(negated, nullptr);
    // The negative look-ahead becomes a Not over "x" with a tail, which rejects inputs that start
    // with x.
    EXPECT_EQ(body_pattern(**ir, negated->child), "(?:x)(?s:.)*");
  }
  {
    // Body first, then the assertions in pattern order, each negative one under a Not.
    auto ir = regex_to_ir(R"(^(?=a)(?!b)(?=\w)(?!$)c$)", LoweringOptions{});
    ASSERT_TRUE(ir.has_value()) << ir.error();
    const auto branches = branches_of(**ir, (*ir)->root);
    ASSERT_EQ(branches.size(), 5u);
    EXPECT_EQ(body_pattern(**ir, branches[0]), "(?:c)");
    EXPECT_EQ(body_pattern(**ir, branches[1]), "(?:a)(?s:.)*");
    // Returns a sentinel text instead of asserting, so a wrong node kind shows up as a failed
    // EXPECT_EQ on that branch.
    const auto negated_text = [&](NodeId id) {
      const node::Not* n = (*ir)->nodes.at(id).as<node::Not>();
      return n == nullptr ? std::string("<not a Not node>") : body_pattern(**ir, n->child);
    };
    EXPECT_EQ(negated_text(branches[2]), "(?:b)(?s:.)*");
    EXPECT_EQ(body_pattern(**ir, branches[3]), "(?:[0-9A-Z_a-z])(?s:.)*");
    // The assertion "$" converts to "(?:)", which matches only the empty string, so its Not
    // rejects empty input.
    EXPECT_EQ(negated_text(branches[4]), "(?:)");
  }
  {
    // Equal converted texts share one node; the intersection keeps every branch.
    auto ir = regex_to_ir("^(?=a)(?=a)a", LoweringOptions{});
    ASSERT_TRUE(ir.has_value()) << ir.error();
    const auto branches = branches_of(**ir, (*ir)->root);
    ASSERT_EQ(branches.size(), 3u);
    EXPECT_EQ(branches[0], branches[1]);
    EXPECT_EQ(branches[1], branches[2]);
  }
}

// Every refusal is reported at stage L2 and carries none of pointer, keyword or limit, whatever
// its code.
TEST(RegexToIr, Refusals) {
  const struct {
    std::string_view pattern;
    ErrorCode code;
    std::string_view message;
    std::string_view observed;
  } cases[] = {
      {"(?<=a)b", ErrorCode::Unsupported, "unsupported regex construct", "look-behind"},
      {R"((a)\1)", ErrorCode::Unsupported, "unsupported regex construct", "numeric backreference"},
      {R"((a)\k<x>)", ErrorCode::Unsupported, "unsupported regex construct", "named backreference"},
      {"a(?=b)", ErrorCode::Unsupported, "unsupported regex construct",
       "non-leading or nested look-ahead"},
      {"^(?=x)a|b", ErrorCode::Unsupported, "unsupported regex construct",
       "non-leading or nested look-ahead"},
      {"(?s:a)", ErrorCode::Unsupported, "unsupported regex construct",
       "unsupported ECMA group construct"},
      {"(a", ErrorCode::Malformed, "malformed regex syntax", "unclosed parenthesis"},
      {"a)", ErrorCode::Malformed, "malformed regex syntax", "unmatched closing parenthesis"},
      {"[a", ErrorCode::Malformed, "malformed regex syntax", "unclosed character class"},
      {"a\\", ErrorCode::Malformed, "malformed regex syntax", "trailing regex escape"},
      // The look-ahead road converts as ECMA-262 and refuses what the conversion refuses.
      {R"(^(?=\bx)a)", ErrorCode::Unsupported, "unsupported ECMA regex subset",
       "word-boundary assertion"},
      {R"(^(?=x)\-)", ErrorCode::Unsupported, "unsupported ECMA regex subset",
       "identity escape under Unicode pattern semantics"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto got = regex_to_ir(c.pattern, LoweringOptions{});
    ASSERT_FALSE(got.has_value());
    const EngineError& e = got.error();
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.stage, Stage::L2);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.observed, std::string(c.observed));
    EXPECT_FALSE(e.pointer || e.keyword || e.limit);
  }
}

// The error is the builder's own "strings blob cap", so on this look-ahead-free road the ECMA byte
// budget does not stop the text.
TEST(RegexToIr, BuilderCapsPassThrough) {
  // The string blob holds at most 8,388,608 bytes.
  const std::string huge(8'388'609, 'a');
  auto got = regex_to_ir(huge, LoweringOptions{});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, ErrorCode::InternalLimitExceeded);
  EXPECT_EQ(got.error().stage, Stage::L2);
  EXPECT_EQ(got.error().message, "strings blob cap");
}

// Node 0 is pushed before lowering, so it can show that new nodes are appended after it and that
// an identical text reuses it.
TEST(LowerLookaheadRegex, WritesIntoTheCallersBuilder) {
  IrBuilder builder;
  ASSERT_TRUE(builder.push_string_node("(?:a)(?s:.)*", std::nullopt, std::nullopt, Charset::Body));
  const EcmaRegexScan scan = scan_ecma_regex("^(?=a)(?!b)c", false);
  ASSERT_EQ(scan.kind, EcmaScanKind::SupportedWithLookaheads);
  auto root = lower_lookahead_regex(builder, scan.split);
  ASSERT_TRUE(root.has_value()) << root.error();
  // The assertion "a" reuses the caller's identical node 0.
  const std::vector<std::string_view> texts = {"(?:a)(?s:.)*", "(?:c)(?s:.)*", "(?:b)(?s:.)*"};
  // Index 1 is body "c" (it has a tail, since there is no "$"), 2 is "b", 3 is the Not over 2, and
  // 4 is the Intersection.
  ASSERT_EQ(builder.nodes().size(), 5u);  // a, c, b, Not b, the intersection
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const node::String* s = builder.nodes()[i].as<node::String>();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(builder.text(s->pattern), texts[i]);
  }
  EXPECT_EQ(*root, 4u);
  const node::Intersection* x = builder.nodes()[4].as<node::Intersection>();
  ASSERT_NE(x, nullptr);
  ASSERT_EQ(x->branches.count, 3u);
  const auto* refs = builder.node_refs().data() + x->branches.start;
  // Branch order is body, then assertions: body 1, then "a" reusing node 0, then the Not at 3,
  // never the bare string 2.
  EXPECT_EQ(refs[0], 1u);
  EXPECT_EQ(refs[1], 0u);
  EXPECT_EQ(refs[2], 3u);

  // A conversion error leaves the builder usable.
  const EcmaRegexScan bad = scan_ecma_regex(R"(^(?=[\D])c)", false);
  ASSERT_EQ(bad.kind, EcmaScanKind::SupportedWithLookaheads);
  auto refused = lower_lookahead_regex(builder, bad.split);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ecma_subset_error("negated shorthand inside a class"));
}

}  // namespace
}  // namespace velquarix
