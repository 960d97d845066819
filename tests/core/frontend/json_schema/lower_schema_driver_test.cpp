// The per-location driver and the lowering context: the nesting bound at 64 levels on a 512 KiB
// thread stack, the expansion budget, scoped switches restored on success and failure, the
// unevaluated flags as they flow into applicators, the validation-vocabulary gate, and the local
// driver's dialect rules.

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>
#include <string_view>

#include "core/frontend/json_schema/lower_schema.hpp"
#include "core/frontend/json_schema/lowering_context.hpp"
#include "tests/core/frontend/json_schema/ir_dump.hpp"
#include "tests/core/frontend/json_schema/lowering_test_support.hpp"

namespace velquarix {
namespace {

using lowering_test::dump_ir;
using lowering_test::lower_text;
using lowering_test::parse;

// Runs `body` on a thread with a 512 KiB stack, the smallest a host may give us.
void on_small_stack(const std::function<void()>& body) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
  pthread_t thread;
  auto* arg = const_cast<std::function<void()>*>(&body);
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* p) -> void* {
                  (*static_cast<std::function<void()>*>(p))();
                  return nullptr;
                },
                arg),
            0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
}

// `levels` nested schemas below the root, cycling through every route a sub-schema takes here.
std::string nested_schema(int levels, bool mixed) {
  std::string open, close;
  for (int i = 0; i < levels; ++i) {
    switch (mixed ? i % 6 : 0) {
      case 0:
        open += R"({"not":)";
        close.insert(0, "}");
        break;
      case 1:
        open += R"({"anyOf":[true,)";
        close.insert(0, "]}");
        break;
      case 2:
        open += R"({"allOf":[)";
        close.insert(0, R"(,{"type":"null"}]})");
        break;
      case 3:
        open += R"({"if":true,"then":)";
        close.insert(0, "}");
        break;
      case 4:
        open += R"({"oneOf":[)";
        close.insert(0, "]}");
        break;
      default:
        open += R"({"unevaluatedProperties":)";
        close.insert(0, "}");
        break;
    }
  }
  return open + R"({"type":"string"})" + close;
}

TEST(LowerSchemaDriver, SixtyFourLevelsOnASmallStack) {
  for (const bool mixed : {false, true}) {
    SCOPED_TRACE(mixed ? "mixed applicators" : "nested not");
    on_small_stack([&] {
      auto deepest = lower_text(nested_schema(64, mixed));
      EXPECT_TRUE(deepest.has_value()) << (deepest ? "" : deepest.error().message);
      auto beyond = lower_text(nested_schema(65, mixed));
      ASSERT_FALSE(beyond.has_value());
      const EngineError& e = beyond.error();
      EXPECT_EQ(e.code, ErrorCode::InternalLimitExceeded);
      EXPECT_EQ(e.stage, Stage::L1);
      EXPECT_EQ(e.message, "schema nesting depth");
      EXPECT_FALSE(e.pointer || e.keyword || e.observed || e.limit);
    });
  }
}

TEST(LowerSchemaDriver, SixtyFourNotsGiveSixtyFourComplements) {
  auto ir = lower_text(nested_schema(64, false));
  ASSERT_TRUE(ir.has_value());
  ASSERT_EQ((*ir)->nodes.size(), 65u);
  EXPECT_EQ((*ir)->nodes[0].kind(), NodeKind::String);
  for (std::size_t i = 1; i < 65; ++i) {
    const auto* n = (*ir)->nodes[i].as<node::Not>();
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->child, i - 1);
  }
}

void expect_budget_error(const EngineError& e, std::string_view pointer) {
  EXPECT_EQ(e.code, ErrorCode::InternalLimitExceeded);
  EXPECT_EQ(e.stage, Stage::L1);
  EXPECT_EQ(e.message, "expanded schema-node budget exceeded");
  EXPECT_EQ(e.pointer, std::string(pointer));
  EXPECT_EQ(e.observed, std::string("lowering expansion at this schema location"));
  ASSERT_TRUE(e.limit.has_value());
  EXPECT_EQ(e.limit->kind, LimitKind::NodeCount);
  EXPECT_EQ(e.limit->observed, 100001u);
  EXPECT_EQ(e.limit->maximum, 100000u);
  EXPECT_FALSE(e.keyword.has_value());
}

// Every schema lowered costs one unit, boolean schemas included: the root and 99,999 branches
// fit, one more branch does not, and the error names the first schema beyond the budget.
TEST(LowerSchemaDriver, ExpansionBudgetOfOneHundredThousandSchemas) {
  const auto any_of = [](int branches) {
    std::string text = R"({"anyOf":[)";
    for (int i = 0; i < branches; ++i) text += i == 0 ? "true" : ",true";
    return text + "]}";
  };
#ifndef __SANITIZE_ADDRESS__
  // Slow under the sanitizers; the fit at the edge is also shown per call by BudgetChargedPerCall.
  auto fits = lower_text(any_of(99999));
  EXPECT_TRUE(fits.has_value());
#endif
  auto over = lower_text(any_of(100000));
  ASSERT_FALSE(over.has_value());
  expect_budget_error(over.error(), "/anyOf/99999");
}

TEST(LowerSchemaDriver, BudgetChargedPerCall) {
  const SchemaAst ast = parse(R"({"anyOf":[{},false,{"not":true}]})");
  for (std::uint32_t budget = 0; budget <= 5; ++budget) {
    SCOPED_TRACE(budget);
    LoweringContext context(LoweringOptions{});
    context.expansion_budget = budget;
    auto got = lower_at_location(context, ast.root(), "", 0);
    if (budget == 5) {
      EXPECT_TRUE(got.has_value());
      EXPECT_EQ(context.expansion_budget, 0u);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    constexpr std::string_view kPointers[] = {"", "/anyOf/0", "/anyOf/1", "/anyOf/2",
                                              "/anyOf/2/not"};
    expect_budget_error(got.error(), kPointers[budget]);
  }
}

// The empty property schemas of one object ("{}", "true") are lowered once and then taken from
// the branch's memo; each still costs its unit of budget, in member order, and still obeys the
// depth bound.
TEST(LowerSchemaDriver, EmptySchemasOfAnObjectChargedEachTime) {
  const SchemaAst ast = parse(R"({"properties":{"a":{},"b":true,"c":{},"d":{"not":{}}}})");
  for (std::uint32_t budget = 0; budget <= 6; ++budget) {
    SCOPED_TRACE(budget);
    LoweringContext context(LoweringOptions{});
    context.expansion_budget = budget;
    auto got = lower_at_location(context, ast.root(), "", 0);
    if (budget == 6) {
      EXPECT_TRUE(got.has_value());
      EXPECT_EQ(context.expansion_budget, 0u);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    constexpr std::string_view kPointers[] = {"",
                                              "/properties/a",
                                              "/properties/b",
                                              "/properties/c",
                                              "/properties/d",
                                              "/properties/d/not"};
    expect_budget_error(got.error(), kPointers[budget]);
  }

  // 64 nested "properties" put the innermost empty schema at depth 64; one more is too deep.
  const auto nested = [](int levels, const char* leaf) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += R"({"properties":{"x":)";
    text += leaf;
    for (int i = 0; i < levels; ++i) text += "}}";
    return text;
  };
  for (const char* leaf : {"{}", "true"}) {
    SCOPED_TRACE(leaf);
    EXPECT_TRUE(lower_text(nested(64, leaf)).has_value());
    auto beyond = lower_text(nested(65, leaf));
    ASSERT_FALSE(beyond.has_value());
    EXPECT_EQ(beyond.error().message, "schema nesting depth");
  }
}

// Every empty schema of one branch gets the node its first lowering made: property schemas,
// missing required names and tuple prefixes, also inside an "unevaluatedProperties" scope (where
// a missing required name gets no field).
// (The IRs themselves are pinned by the golden tables, which lower through the memo.)
TEST(LowerSchemaDriver, EmptySchemaMemoKeepsTheIr) {
  const auto field_nodes = [](const SchemaIR& ir) {
    std::vector<NodeId> out;
    for (const Node& n : ir.nodes) {
      velquarix::Run run;
      if (const auto* o = n.as<node::OpenObject>()) {
        run = o->properties;
      } else if (const auto* c = n.as<node::Object>()) {
        run = c->fields;
      } else {
        continue;
      }
      for (std::uint32_t i = 0; i < run.count; ++i) out.push_back(ir.props[run.start + i].value);
    }
    return out;
  };
  for (const char* text : {
           R"({"properties":{"a":{},"b":true,"c":{}},"required":["z","a"]})",
           R"({"unevaluatedProperties":false,"properties":{"a":true,"b":{},"c":{}},)"
           R"("required":["a"]})",
       }) {
    SCOPED_TRACE(text);
    auto ir = lower_text(text);
    ASSERT_TRUE(ir.has_value());
    const std::vector<NodeId> fields = field_nodes(**ir);
    ASSERT_GE(fields.size(), 3u);
    for (const NodeId f : fields) EXPECT_EQ(f, fields[0]);
    EXPECT_TRUE((*ir)->diagnostics.empty());
  }
  auto tuple = lower_text(R"({"prefixItems":[{},true,{}],"items":{}})");
  ASSERT_TRUE(tuple.has_value());
  int tuples = 0;
  for (const Node& n : (*tuple)->nodes) {
    const auto* t = n.as<node::Tuple>();
    if (t == nullptr) continue;
    ++tuples;
    const auto& refs = (*tuple)->node_refs;
    ASSERT_EQ(t->prefix.count, 3u);
    EXPECT_EQ(refs[t->prefix.start], refs[t->prefix.start + 1]);
    EXPECT_EQ(refs[t->prefix.start], refs[t->prefix.start + 2]);
  }
  EXPECT_EQ(tuples, 1);
}

// The switches a lowering makes are undone when it returns, also when it fails part-way.
TEST(LowerSchemaDriver, ScopedSwitchesRestoredOnFailure) {
  const char* const failing[] = {
      R"({"not":5})",
      R"({"unevaluatedProperties":false,"anyOf":[{"not":{"unevaluatedItems":[]}}]})",
      R"({"unevaluatedItems":{"type":[]}})",
      R"({"unevaluatedProperties":{"not":{"unevaluatedItems":true,"oneOf":[]}}})",
  };
  for (const char* text : failing) {
    SCOPED_TRACE(text);
    const SchemaAst ast = parse(text);
    for (const bool inherited : {false, true}) {
      LoweringContext context(LoweringOptions{});
      context.in_unevaluated_properties = inherited;
      context.in_unevaluated_items = !inherited;
      ASSERT_FALSE(lower_at_location(context, ast.root(), "", 0).has_value());
      EXPECT_EQ(context.in_unevaluated_properties, inherited);
      EXPECT_EQ(context.in_unevaluated_items, !inherited);
    }
  }
}

TEST(LoweringContext, ScopeGuardsNestAndRestore) {
  LoweringContext context(LoweringOptions{});
  context.builder.set_resource_stamp(5);
  context.current_resource = 2;
  context.current_document = 1;
  {
    const ResourceScope outer(context, 7);
    EXPECT_EQ(context.builder.resource_stamp(), 7u);
    EXPECT_EQ(context.current_resource, 7u);
    {
      const ResourceScope inner(context, 9);
      const DocumentScope document(context, 4);
      const ClearedUnevaluatedScope cleared(context);
      EXPECT_EQ(context.builder.resource_stamp(), 9u);
      EXPECT_EQ(context.current_document, 4u);
    }
    EXPECT_EQ(context.builder.resource_stamp(), 7u);
    EXPECT_EQ(context.current_resource, 7u);
    EXPECT_EQ(context.current_document, 1u);
  }
  EXPECT_EQ(context.builder.resource_stamp(), 5u);
  EXPECT_EQ(context.current_resource, 2u);
}

TEST(LoweringContext, DialectOfTheCurrentResourceWins) {
  LoweringContext context(LoweringOptions{});
  context.draft_flags = DraftFlags{true, false};
  EXPECT_EQ(context.flags_in_force(), (DraftFlags{true, false}));
  context.resource_dialects[3] = DraftFlags{false, true};
  context.current_resource = 4;  // no entry: the root's rules
  EXPECT_EQ(context.flags_in_force(), (DraftFlags{true, false}));
  context.current_resource = 3;
  EXPECT_EQ(context.flags_in_force(), (DraftFlags{false, true}));
}

std::size_t count_kind(const SchemaIR& ir, NodeKind kind) {
  std::size_t n = 0;
  for (const Node& node : ir.nodes) n += node.kind() == kind ? 1 : 0;
  return n;
}

// "if" alone is kept (as if-or-not-if) only where an unevaluated keyword can see it: through
// in-place applicators, not through "not" or the unevaluated schema itself.
TEST(LowerSchemaDriver, UnevaluatedFlagsFlowIntoInPlaceApplicatorsOnly) {
  struct Case {
    std::string_view schema;
    std::size_t if_nodes;  // 1 when "if" was lowered, 0 when it gave the empty schema
  };
  const Case cases[] = {
      {R"({"allOf":[{"if":{"const":1}}]})", 0},
      {R"({"unevaluatedItems":false,"allOf":[{"if":{"const":1}}]})", 1},
      {R"({"unevaluatedProperties":false,"anyOf":[{"oneOf":[{"if":{"const":1}}]}]})", 1},
      {R"({"unevaluatedProperties":false,"if":true,"then":{"if":{"const":1}}})", 1},
      {R"({"unevaluatedItems":false,"not":{"if":{"const":1}}})", 0},
      {R"({"unevaluatedItems":{"if":{"const":1}}})", 0},
      {R"({"unevaluatedProperties":{"unevaluatedItems":false,"if":{"const":1}}})", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    auto ir = lower_text(c.schema);
    ASSERT_TRUE(ir.has_value());
    std::size_t ones = 0;
    for (const Node& node : (*ir)->nodes) {
      const auto* n = node.as<node::Number>();
      ones += n != nullptr && n->minimum && n->minimum->mantissa == 1 ? 1 : 0;
    }
    EXPECT_EQ(ones, c.if_nodes) << dump_ir(**ir);
  }
}

// Without the validation vocabulary "type" and the numeric keywords are not read; const, enum
// and the other typed keywords still apply.
TEST(LowerSchemaDriver, ValidationVocabularyGate) {
  struct Case {
    std::string_view schema;
    std::string_view dump;
  };
  const Case cases[] = {
      {R"({"type":5,"minimum":"x","maxDigits":0})",
       "#0 OpenObject(add=absent); #1 Null; #2 Boolean; #3 String(any); #4 Number; #5 Array; "
       "#6 Union(#1,#2,#3,#4,#5,#0); root #6"},
      {R"({"type":"string","const":1})", "#0 Number(min=1 max=1); root #0"},
      {R"({"type":"null","minLength":1})",
       "#0 OpenObject(add=absent); #1 Null; #2 Boolean; "
       "#3 String(char min=1); #4 Number; #5 Array; "
       "#6 Union(#1,#2,#3,#4,#5,#0); root #6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    auto ir = lowering_test::lower_in_context(c.schema, LoweringOptions{}, false);
    ASSERT_TRUE(ir.has_value()) << ir.error().message;
    std::string dump = dump_ir(**ir);
    // Diagnostics are not part of these expectations.
    dump = dump.substr(0, dump.find(" | "));
    EXPECT_EQ(dump, c.dump);
  }
}

// The root's "$schema" decides the draft rules; nested ones and later duplicates do not.
TEST(LowerLocalSchema, RootDialect) {
  struct Case {
    std::string_view schema;
    bool ref_alone;     // "$ref" replaces its siblings
    bool conditionals;  // "if" is lowered
  };
  const Case cases[] = {
      {R"({"$schema":"http://json-schema.org/draft-07/schema#","$ref":"#","if":{"const":1},"then":false})",
       true, true},
      {R"({"$schema":"http://json-schema.org/draft-04/schema#","$ref":"#","if":{"const":1},"then":false})",
       true, false},
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema","$ref":"#","if":{"const":1},"then":false})",
       false, true},
      {R"({"$ref":"#","if":{"const":1},"then":false})", false, true},
      {R"({"$schema":5,"$ref":"#","if":{"const":1},"then":false})", false, true},
      {R"({"allOf":[{"$schema":"http://json-schema.org/draft-06/schema#","$ref":"#","if":{"const":1},"then":false}]})",
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    auto ir = lower_text(c.schema);
    ASSERT_TRUE(ir.has_value());
    const bool ref_alone = (*ir)->nodes.size() == 1;
    EXPECT_EQ(ref_alone, c.ref_alone) << dump_ir(**ir);
    if (!c.ref_alone) {
      EXPECT_EQ(count_kind(**ir, NodeKind::Not) == 1, c.conditionals);
    }
  }
}

}  // namespace
}  // namespace velquarix
