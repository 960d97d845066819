#include <gtest/gtest.h>

#include "core/ir/diagnostic_error.hpp"
#include "core/ir/json_string_patterns.hpp"
#include "core/ir/node.hpp"
#include "core/ir/scalar_lit.hpp"
#include "core/ir/schema_ir.hpp"
#include "tests/core/ir/ir_fixture.hpp"

namespace velquarix {
namespace {

TEST(ScalarLitOrder, OneChainAcrossAllKinds) {
  // null < false < true < -2 < 5 < "" < "a" < "ab" < "b" < "\xc3\xa9" < any JSON text
  const ScalarLit chain[] = {
      ScalarLit::null(),          ScalarLit::boolean(false), ScalarLit::boolean(true),
      ScalarLit::integer(-2),     ScalarLit::integer(5),     ScalarLit::str(""),
      ScalarLit::str("a"),        ScalarLit::str("ab"),      ScalarLit::str("b"),
      ScalarLit::str("\xc3\xa9"),  // high bytes compare unsigned, after ASCII
      ScalarLit::json("[1]"),     ScalarLit::json("[]"),     ScalarLit::json("{}"),
  };
  const std::size_t n = std::size(chain);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      SCOPED_TRACE(testing::Message() << i << " vs " << j);
      EXPECT_EQ(scalar_lit_cmp(chain[i], chain[j]), i <=> j);
    }
  }
  EXPECT_EQ(scalar_lit_cmp(ScalarLit::integer(INT64_MIN), ScalarLit::integer(INT64_MAX)),
            std::strong_ordering::less);
  EXPECT_EQ(ScalarLit::str("x"), ScalarLit::str("x"));
  EXPECT_EQ(ScalarLit::null(), ScalarLit::null());
  // A Json text never equals the Str of the same characters.
  EXPECT_EQ(scalar_lit_cmp(ScalarLit::str("[]"), ScalarLit::json("[]")),
            std::strong_ordering::less);
}

SchemaIR ir_with_blob(std::string blob) {
  SchemaIR ir;
  ir.strings = std::move(blob);
  return ir;
}

TEST(SchemaIrStrAt, BlobBoundaryAndUtf8) {
  const SchemaIR ir = ir_with_blob("ab\xc3\xa9");  // 4 bytes, the last two one code point
  struct Case {
    std::uint32_t offset, len;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {0, 4, "ab\xc3\xa9"},                                  // ends exactly at the blob's end
      {0, 5, std::nullopt},                                  // one byte past it
      {4, 0, ""},                                            // empty range at the end
      {5, 0, std::nullopt},                                  // empty range past the end
      {0, 3, std::nullopt},                                  // cuts the two-byte sequence
      {3, 1, std::nullopt},                                  // starts inside it
      {1, 1, "b"},          {0xFFFFFFFFu, 2, std::nullopt},  // offset + len would wrap in 32 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.len);
    EXPECT_EQ(ir.str_at(c.offset, c.len), c.want);
  }
}

TEST(DiagnosticError, KeywordAndPointerResolvedOrLeftAbsent) {
  // blob: "pattern" (0..7) "/a" (7..9) "\xff\xfe" (9..11)
  SchemaIR ir = ir_with_blob("pattern/a\xff\xfe");
  const auto reason = UnsupportedReason::InvalidPattern;
  struct Case {
    StrRef keyword, pointer;
    std::optional<std::string> want_keyword, want_pointer;
    std::string display;
  };
  const std::string msg(unsupported_reason_text(reason));
  const Case cases[] = {
      {{0, 7}, {7, 2}, "pattern", "/a", "[Unsupported/L2] " + msg + " (at /a)"},
      // keyword range ending exactly at the blob's end is read; one byte past is absent
      {{9, 2}, {7, 2}, std::nullopt, "/a", ""},
      {{7, 4}, {7, 2}, std::nullopt, "/a", ""},
      {{4, 7}, {7, 2}, std::nullopt, "/a", ""},
      {{2, 9}, {7, 2}, std::nullopt, "/a", ""},
      // pointer bytes that are not UTF-8: no pointer, so the display ends with the message
      {{0, 7}, {9, 2}, "pattern", std::nullopt, "[Unsupported/L2] " + msg},
  };
  // A keyword that ends exactly at the blob end and is valid UTF-8.
  SchemaIR tail = ir_with_blob("/bkw");
  Diagnostic at_end{0, {2, 2}, {0, 2}, std::nullopt, reason};
  auto e_end = diagnostic_error(tail, at_end);
  EXPECT_EQ(e_end.keyword, "kw");
  EXPECT_EQ(e_end.pointer, "/b");
  Diagnostic past_end{0, {2, 3}, {0, 2}, std::nullopt, reason};
  auto e_past = diagnostic_error(tail, past_end);
  EXPECT_FALSE(e_past.keyword.has_value());
  EXPECT_EQ(e_past.pointer, "/b");

  for (const auto& c : cases) {
    Diagnostic d{0, c.keyword, c.pointer, std::nullopt, reason};
    const EngineError e = diagnostic_error(ir, d);
    EXPECT_EQ(e.code, ErrorCode::Unsupported);
    EXPECT_EQ(e.stage, Stage::L2);
    EXPECT_EQ(e.message, msg);
    EXPECT_FALSE(e.observed.has_value());
    EXPECT_FALSE(e.limit.has_value());
    EXPECT_EQ(e.keyword, c.want_keyword);
    EXPECT_EQ(e.pointer, c.want_pointer);
    if (!c.display.empty()) {
      EXPECT_EQ(fmt_engine_error(e), c.display);
    }
  }
}

TEST(LargeStringEnum, ThresholdKindsAndBounds) {
  SchemaIR ir;
  for (int i = 0; i < 129; ++i) ir.literals.push_back(ScalarLit::str(std::to_string(1000 + i)));
  const auto enum_node = [](std::uint32_t start, std::uint32_t count) {
    return Node(node::Enum{velquarix::Run{start, count}});
  };
  EXPECT_FALSE(is_large_string_enum(ir, enum_node(0, 128)));
  EXPECT_TRUE(is_large_string_enum(ir, enum_node(0, 129)));
  EXPECT_FALSE(is_large_string_enum(ir, enum_node(1, 129))) << "run reaches past the arena";
  EXPECT_FALSE(is_large_string_enum(ir, enum_node(0xFFFFFFFFu, 129))) << "no 32-bit wrap";
  EXPECT_FALSE(is_large_string_enum(ir, Node(node::Null{})));
  ir.literals[64] = ScalarLit::integer(7);
  EXPECT_FALSE(is_large_string_enum(ir, enum_node(0, 129))) << "one Int among strings";
}

TEST(NodeEquality, KindThenEveryField) {
  node::Object closed_by_option{
      velquarix::Run{0, 2}, RequiredBits{0, 2}, ObjectClosure::Closed, {}, {}};
  node::Object closed_by_keyword = closed_by_option;
  closed_by_keyword.closure = ObjectClosure::ClosedByKeyword;
  EXPECT_NE(Node(closed_by_option), Node(closed_by_keyword));
  EXPECT_EQ(Node(closed_by_option), Node(closed_by_option));

  // No item schema differs from an item schema, whatever it accepts.
  node::Array unconstrained;
  unconstrained.items = {ItemsPolicy::None, 0};
  node::Array with_schema;
  with_schema.items = {ItemsPolicy::Schema, 0};
  EXPECT_NE(Node(unconstrained), Node(with_schema));
  node::Array spelled = unconstrained;
  spelled.items_keyword = true;
  EXPECT_NE(Node(unconstrained), Node(spelled));

  // The schema id of a contains constraint counts only with the Schema policy.
  ContainsConstraint t1{ContainsPolicy::True, 3, 1, std::nullopt};
  ContainsConstraint t2{ContainsPolicy::True, 9, 1, std::nullopt};
  EXPECT_EQ(t1, t2);
  ContainsConstraint s1{ContainsPolicy::Schema, 3, 1, std::nullopt};
  ContainsConstraint s2{ContainsPolicy::Schema, 9, 1, std::nullopt};
  EXPECT_NE(s1, s2);
  ContainsConstraint m = s1;
  m.max_contains = 4;
  EXPECT_NE(s1, m);

  // Field-less kinds are equal by kind alone; different kinds never equal.
  EXPECT_EQ(Node(node::Null{}), Node(node::Null{}));
  EXPECT_NE(Node(node::Null{}), Node(node::Boolean{}));
  EXPECT_NE(Node(node::Union{velquarix::Run{0, 2}}),
            Node(node::Intersection{velquarix::Run{0, 2}}));
  EXPECT_EQ(Node(node::Unsupported{}).kind(), NodeKind::Unsupported);
  EXPECT_EQ(node_kind_name(NodeKind::OpenObject), "OpenObject");
}

TEST(JsonStringPatterns, ExactLengths) {
  EXPECT_EQ(JSON_STRING_BODY_PATTERN.size(), 334u);
  EXPECT_EQ(JSON_STRING_CHAR_PATTERN.size(), 449u);
  EXPECT_TRUE(JSON_STRING_BODY_PATTERN.starts_with("(?:[\\x20-\\x21\\x23-\\x5b"));
  EXPECT_TRUE(JSON_STRING_BODY_PATTERN.ends_with("|u[0-9a-fA-F]{4}))*"));
  EXPECT_TRUE(JSON_STRING_CHAR_PATTERN.ends_with("\\xf4[\\x80-\\x8f][\\x80-\\xbf][\\x80-\\xbf])"));
}

TEST(SchemaIrCopy, CopyKeepsFieldsAndStartsWithEmptyCells) {
  SchemaIR ir = ir_with_blob("abc");
  ir.nodes.push_back(Node(node::Null{}));
  ir.canonical_hash_cell.try_set(Digest32{});
  SchemaIR copy(ir);
  EXPECT_EQ(copy.strings, "abc");
  EXPECT_EQ(copy.nodes, ir.nodes);
  EXPECT_EQ(copy.canonical_hash_cell.get(), nullptr);
  EXPECT_TRUE(copy.is_supported());
}

// Copy and move carry every stored field (an IR with every table filled), and neither carries
// the derived cells.
TEST(SchemaIrCopy, CopyAndMoveCarryEveryFieldButNoCell) {
  SchemaIR ir = testing_ir::rich_ir();
  ir.canonical_hash_cell.try_set(Digest32{});
  ir.routes_cell.try_set(std::vector<RouteRecord>{});
  const SchemaIRFields& fields = ir;
  EXPECT_FALSE(fields == SchemaIRFields{});

  const SchemaIR copy(ir);
  EXPECT_TRUE(static_cast<const SchemaIRFields&>(copy) == fields);
  EXPECT_EQ(copy.canonical_hash_cell.get(), nullptr);
  EXPECT_EQ(copy.routes_cell.get(), nullptr);

  SchemaIR source(ir);
  const SchemaIR moved(std::move(source));
  EXPECT_TRUE(static_cast<const SchemaIRFields&>(moved) == fields);
  EXPECT_EQ(moved.canonical_hash_cell.get(), nullptr);
}

}  // namespace
}  // namespace velquarix
