// Whole plans of object and array schemas, lowered by the front end and compiled end to end:
// golden dumps with and without the switch that forces structural plans, references through a
// resource path, and the build's limits on objects.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "bench/support/structured_plan_schemas.hpp"
#include "core/structured/plan/array_plan.hpp"
#include "core/structured/plan/object_plan.hpp"
#include "tests/core/structured/plan/plan_compile_support.hpp"
#include "tests/core/structured/plan/plan_dump.hpp"

namespace velquarix::testing {
namespace {

std::string dump_of(std::string_view schema, bool force_structural) {
  auto built = build(lower(schema), force_structural);
  if (!built) {
    return "error: " + std::string(built.error().message) + " " +
           std::string(built.error().observed.value_or(""));
  }
  return dump_plan(*(*built)->plan);
}

constexpr std::string_view kClosedRecord = R"({
  "type": "object", "additionalProperties": false,
  "properties": {"id": {"type": "integer", "minimum": 1},
                 "name": {"type": "string", "maxLength": 64},
                 "tags": {"type": "array", "uniqueItems": true, "items": {"enum": ["a", "b", "c"]}},
                 "score": {"type": "number", "minimum": 0}}
})";

// The plans of the benchmark schemas and of a closed record. The switch that forces structural
// plans changes none of them: each root and nested object already needs the structured backend.
// The retained figures are the build's own, taken from a run with g++ 12 on x86-64 (a table slot
// is sizeof(NodePlan), 1,824 bytes there, and automata count their reserved capacity);
// check_structured_plan recomputes them independently in the corpus test.
constexpr std::string_view kClosedRecordDump = R"(0 Regular dfa(5)
1 String length=0..64
2 StringEnum a b c
3 Array items=2 count=0..- unique unique_bound=3 items_keyword
4 Number min
5 Object props{id:0 name:1 score:4 tags:3} required[0] additional=closed
retained 14259 demand 1
)";

constexpr std::string_view kApiObjectDump = R"(0 Regular dfa(14)
1 String length=0..64
2 String length=0..- pattern=dfa(5)
3 Regular dfa(129)
4 Regular dfa(9)
5 Number min
6 Regular dfa(11)
7 String length=0..32
8 String length=0..128
9 String length=0..- pattern=dfa(7)
10 Object props{city:1 street:8 zip:9} required[2] additional=closed
11 String length=0..16
12 Array items=11 count=0..8 unique items_keyword
13 Regular dfa(81)
14 Number min max
15 Object props{address:10 age:4 balance:5 created:7 email:2 id:0 name:1 role:13 score:14 status:3 tags:12 verified:6} required[b] additional=closed
retained 58997 demand 1
)";

constexpr std::string_view kTreeDump = R"(0 Regular dfa(9)
1 String length=0..32
2 Reference 4
3 Array items=2 count=0..- items_keyword
4 Object props{children:3 label:1 value:0} required[1] additional=closed
retained 11673 demand 1
)";

// The discriminating constants sit in oneOf branches, so they are followed by their decoded
// characters: a branch that refused an escaped spelling of its constant could leave another
// branch the only one to accept.
constexpr std::string_view kOneOfDump = R"(0 StringEnum circle
1 Number min
2 Object props{kind:0 radius:1} required[3] additional=closed
3 StringEnum square
4 Object props{kind:3 side:1} required[3] additional=closed
5 StringEnum rect
6 Object props{height:1 kind:5 width:1} required[7] additional=closed
7 Combinator 2 [2,4,6]
retained 17815 demand 3
)";

constexpr std::string_view kWide100Dump = R"(0 Regular dfa(9)
1 String length=0..9
2 Number min
3 Regular dfa(11)
4 Regular dfa(105)
5 Regular dfa(9)
6 String length=0..14
7 Number min
8 Regular dfa(105)
9 Regular dfa(10)
10 String length=0..19
11 Number min
12 Regular dfa(123)
13 Regular dfa(10)
14 String length=0..24
15 Number min
16 Regular dfa(123)
17 Regular dfa(11)
18 String length=0..29
19 Number min
20 Regular dfa(123)
21 Regular dfa(11)
22 String length=0..34
23 Number min
24 Regular dfa(123)
25 Regular dfa(11)
26 String length=0..39
27 Number min
28 Regular dfa(123)
29 Regular dfa(11)
30 String length=0..44
31 Number min
32 Regular dfa(123)
33 Regular dfa(11)
34 String length=0..49
35 Number min
36 Regular dfa(123)
37 Regular dfa(11)
38 String length=0..54
39 Number min
40 Regular dfa(123)
41 Regular dfa(11)
42 String length=0..59
43 Number min
44 Regular dfa(123)
45 Regular dfa(11)
46 String length=0..64
47 Number min
48 Regular dfa(123)
49 Regular dfa(11)
50 String length=0..69
51 Number min
52 Regular dfa(123)
53 Regular dfa(11)
54 String length=0..74
55 Number min
56 Regular dfa(123)
57 Regular dfa(11)
58 String length=0..79
59 Number min
60 Regular dfa(123)
61 Regular dfa(11)
62 String length=0..84
63 Number min
64 Regular dfa(123)
65 Regular dfa(11)
66 String length=0..89
67 Number min
68 Regular dfa(123)
69 Regular dfa(11)
70 String length=0..94
71 Number min
72 Regular dfa(123)
73 Regular dfa(11)
74 String length=0..99
75 Number min
76 Regular dfa(123)
77 Regular dfa(11)
78 String length=0..104
79 Number min
80 Regular dfa(123)
81 Object props{field_0:0 field_1:1 field_10:9 field_11:10 field_12:11 field_13:3 field_14:12 field_15:13 field_16:14 field_17:15 field_18:3 field_19:16 field_2:2 field_20:17 field_21:18 field_22:19 field_23:3 field_24:20 field_25:21 field_26:22 field_27:23 field_28:3 field_29:24 field_3:3 field_30:25 field_31:26 field_32:27 field_33:3 field_34:28 field_35:29 field_36:30 field_37:31 field_38:3 field_39:32 field_4:4 field_40:33 field_41:34 field_42:35 field_43:3 field_44:36 field_45:37 field_46:38 field_47:39 field_48:3 field_49:40 field_5:5 field_50:41 field_51:42 field_52:43 field_53:3 field_54:44 field_55:45 field_56:46 field_57:47 field_58:3 field_59:48 field_6:6 field_60:49 field_61:50 field_62:51 field_63:3 field_64:52 field_65:53 field_66:54 field_67:55 field_68:3 field_69:56 field_7:7 field_70:57 field_71:58 field_72:59 field_73:3 field_74:60 field_75:61 field_76:62 field_77:63 field_78:3 field_79:64 field_8:3 field_80:65 field_81:66 field_82:67 field_83:3 field_84:68 field_85:69 field_86:70 field_87:71 field_88:3 field_89:72 field_9:8 field_90:73 field_91:74 field_92:75 field_93:3 field_94:76 field_95:77 field_96:78 field_97:79 field_98:3 field_99:80} required[1004010040100401,4010040] additional=closed
retained 365177 demand 1
)";

struct Golden {
  std::string_view label;
  std::string schema;
  std::string_view expected;
};

TEST(ObjectPlanGolden, Dumps) {
  const Golden cases[] = {
      {"closed record", std::string(kClosedRecord), kClosedRecordDump},
      {"api object", std::string(bench_schemas::kApiObject), kApiObjectDump},
      {"tree", std::string(bench_schemas::kTree), kTreeDump},
      {"one of", std::string(bench_schemas::kOneOf), kOneOfDump},
      {"wide 100", bench_schemas::wide100(), kWide100Dump},
  };
  for (const Golden& c : cases) {
    for (const bool force_structural : {false, true}) {
      const std::string actual = dump_of(c.schema, force_structural);
      EXPECT_EQ(actual, c.expected)
          << c.label << (force_structural ? ", structural\n" : "\n") << actual;
    }
  }
}

// A closed object that one automaton can take is Regular; the switch makes it an object plan.
TEST(ObjectPlanGolden, SwitchTurnsAFoldableObjectIntoAnObjectPlan) {
  constexpr std::string_view kSmall =
      R"({"type": "object", "additionalProperties": false, "required": ["a"],
          "properties": {"a": {"type": "integer"}, "b": {"type": "boolean"}}})";
  EXPECT_EQ(dump_of(kSmall, false), "2 Regular dfa(60)\nretained 13713 demand 0\n");
  // Three slots and resource ids (828), two automata, and the object plan's own 122 bytes.
  EXPECT_EQ(dump_of(kSmall, true),
            "0 Regular dfa(9)\n1 Regular dfa(11)\n"
            "2 Object props{a:0 b:1} required[1] additional=closed\nretained 9894 demand 1\n");
}

TEST(ObjectPlanGolden, ReferenceThroughTheResourcePathPlansTheRoot) {
  auto built = build(lower(R"({"$id": "http://x/s", "properties": {"next": {"$ref": "#"}}})"));
  ASSERT_TRUE(built.has_value()) << built.error().message;
  const StructuredPlan& plan = *(*built)->plan;
  // Without "type" the root is a union of every JSON type; its object branch holds "next".
  const ObjectPlan* root = nullptr;
  for (NodeId id = 0; id < plan.nodes.size(); ++id) {
    if (object_plan_of(plan, id) != nullptr) root = object_plan_of(plan, id);
  }
  ASSERT_NE(root, nullptr) << dump_plan(plan);
  EXPECT_TRUE(plan.node(plan.root).is<NodePlan::Combinator>());
  const auto next = root->names.find("next");
  ASSERT_TRUE(next.has_value());
  const NodeId ref = root->properties[*next].value;
  const auto* reference = plan.node(ref).as<NodePlan::Reference>();
  ASSERT_NE(reference, nullptr) << dump_plan(plan);
  EXPECT_EQ(reference->target, plan.root);
  EXPECT_EQ(object_plan_of(plan, ref), nullptr);
  EXPECT_EQ(array_plan_of(plan, plan.root), nullptr);
  EXPECT_EQ(dump_plan(plan), R"(0 Reference 7
1 Object props{next:0} required[0] additional=absent
2 Regular dfa(7)
3 Regular dfa(11)
4 Regular dfa(28)
5 Number
6 Array items=any count=0..-
7 Combinator 1 [2,3,4,5,6,1]
retained 30366 demand 1
)");
  EXPECT_EQ(object_plan_of(plan, 1'000'000), nullptr);
}

// Every object of an allOf can hold a key cursor at once: one more than the session may run is
// refused when the plan is built.
TEST(ObjectPlanGolden, TooManyObjectPlansOnOneInstance) {
  for (const int count : {4'096, 4'097}) {
    std::string schema = R"({"allOf": [)";
    for (int i = 0; i < count; ++i) {
      schema += (i ? "," : "") + std::string(R"({"type": "object", "properties": {"p)") +
                std::to_string(i) + R"(": {"type": "integer"}}})";
    }
    schema += "]}";
    auto built = build(lower(schema), /*force_structural=*/true);
    if (count == 4'096) {
      ASSERT_TRUE(built.has_value()) << built.error().message;
      EXPECT_EQ((*built)->plan->validator_demand, 4'096u);
      continue;
    }
    ASSERT_FALSE(built.has_value());
    const EngineError& e = built.error();
    EXPECT_EQ(e.code, ErrorCode::InternalLimitExceeded);
    EXPECT_EQ(e.stage, Stage::L3);
    EXPECT_EQ(e.message, "structured engine resource limit exceeded");
    ASSERT_TRUE(e.limit.has_value());
    EXPECT_EQ(e.limit->kind, LimitKind::ActiveValidators);
    EXPECT_EQ(e.limit->observed, 4'097u);
    EXPECT_EQ(e.limit->maximum, 4'096u);
  }
}

TEST(ObjectPlanGolden, DependentSchemasCycleIsRefused) {
  auto built = build(lower(R"({
    "$ref": "#/$defs/a",
    "$defs": {"a": {"type": "object", "dependentSchemas": {"x": {"$ref": "#/$defs/a"}}}}
  })"));
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().code, ErrorCode::NonMonotoneRecursion);
  EXPECT_EQ(built.error().stage, Stage::L3);
  EXPECT_EQ(built.error().observed.value_or(""), "dependentSchemas recursion");
}

// An array whose counted repetition is too large for one automaton is an array plan over an items
// automaton.
TEST(ObjectPlanGolden, LongCountedArrayIsAnArrayPlan) {
  const auto ir = lower(R"({"type": "array", "items": {"type": "integer", "minimum": 0,
                            "maximum": 999999}, "minItems": 4000, "maxItems": 4000})");
  ASSERT_NE(ir, nullptr);
  auto built = build(ir);
  ASSERT_TRUE(built.has_value()) << built.error().message;
  EXPECT_EQ(dump_plan(*(*built)->plan),
            "0 Regular dfa(19)\n1 Array items=0 count=4000..4000 items_keyword\n"
            "retained 6829 demand 0\n");
}

}  // namespace
}  // namespace velquarix::testing
