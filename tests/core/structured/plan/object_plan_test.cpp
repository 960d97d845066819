// Object and array plans from hand-built IRs: name tables, required words, additional modes,
// closed-key automata, dependentSchemas and dependentRequired tables, their charges and every
// malformed record.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/automaton/product.hpp"
#include "core/structured/plan/array_plan.hpp"
#include "core/structured/plan/compile_node_plan.hpp"
#include "core/structured/plan/object_plan.hpp"
#include "core/structured/plan/value_cover.hpp"
#include "tests/core/structured/plan/plan_compile_support.hpp"

namespace velquarix::testing {
namespace {

// gtest's Test::Run hides the IR's Run inside test bodies.
using IrRun = velquarix::Run;

// Sizes the per-node tables to the IR's node count so that every node id a plan schedules falls
// inside visited, since schedule_node drops ids past that table. try_dfa starts all zero here, and
// a test that needs the per-node flag set overwrites it, as the enum test at the end does.
PlanBuildContext context_for(const SchemaIR& ir) {
  PlanBuildContext context;
  context.try_dfa.assign(ir.nodes.size(), 0);
  context.visited.assign(ir.nodes.size(), 0);
  context.worklist.reserve(ir.nodes.size());
  return context;
}

// walk returns no state when the text leaves the automaton, and that case counts as a rejection;
// otherwise the text is accepted only if the state it ends in is accepting.
bool accepts(const ByteDfa& dfa, std::string_view text) {
  const auto end = dfa.walk(dfa.start(), text);
  return end && dfa.is_accepting(*end);
}

// Every object test builds its own IR through this fixture. any is a Null node used as a value a
// property may take, while never is a Never node, so a property or pattern whose value is never
// plans as unsatisfiable.
struct ObjectFixture {
  HandIr h;
  NodeId any = 0;
  NodeId never = 0;
  ObjectFixture() {
    any = h.node(node::Null{});
    never = h.node(node::Never{});
  }
  // Interns the name in the IR's string arena and pairs it with the value node, giving the record
  // shape that props() and the run fields expect.
  PropRecord prop(std::string_view name, NodeId value) { return PropRecord{h.str(name), value}; }
  // Plans against a caller's context, so the test can read charged, reserved and the worklist
  // afterwards.
  Result<ObjectPlan> plan(const ObjectPlanInput& input, PlanBuildContext& context) {
    return plan_object(h.ir, context, input);
  }
  // Plans against a fresh context built for the current IR, so its charges and scheduled nodes are
  // thrown away with it.
  Result<ObjectPlan> plan(const ObjectPlanInput& input) {
    auto context = context_for(h.ir);
    return plan(input, context);
  }
};

// additionalProperties false: the plan reports AdditionalMode::Closed and, once pattern members
// are present, may carry a closed-key automaton.
ObjectPlanInput closed_input(IrRun properties) {
  ObjectPlanInput input;
  input.properties = properties;
  input.additional.policy = AdditionalPolicy::False;
  return input;
}

// Six inputs with beta given twice collapse to five keys in byte order. Capacity stays at the six
// requested, and a repeated name keeps the index of its last input. prefix_range returns the
// half-open index span of keys that start with the prefix, or an empty span at the place the
// prefix would sort when nothing matches.
TEST(PlanNameTable, SortedLookupsPrefixRangesAndLaterIndexWins) {
  const std::vector<PlanNameTable::Input> inputs = {{"beta", 0}, {"alpha", 1}, {"al", 2},
                                                    {"beta", 3}, {"", 4},      {"b", 5}};
  auto table = PlanNameTable::build(inputs, 6);
  ASSERT_TRUE(table.has_value());
  ASSERT_EQ(table->size(), 5u);
  EXPECT_EQ(table->capacity(), 6u);
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < table->size(); ++i) keys.emplace_back(table->key(i));
  EXPECT_EQ(keys, (std::vector<std::string>{"", "al", "alpha", "b", "beta"}));
  EXPECT_EQ(table->find("beta"), 3u);
  EXPECT_EQ(table->find(""), 4u);
  EXPECT_EQ(table->find("alp"), std::nullopt);
  // Distinct keys only, so the first beta is not counted: 0 + 2 + 5 + 1 + 4 = 12.
  EXPECT_EQ(table->key_bytes(), 0u + 2 + 5 + 1 + 4);
  // The 12 key bytes plus the extra 10 give 22.
  EXPECT_EQ(map_key_bytes(*table, 10), 22u);
  // Adding the 12 key bytes to this value passes the uint64 range, and the overflow comes back as
  // no value rather than a wrapped sum.
  EXPECT_EQ(map_key_bytes(*table, ~std::uint64_t{0} - 5), std::nullopt);
  // al and alpha sit at indexes 1 and 2, so the span is [1, 3); the empty prefix spans the whole
  // table.
  EXPECT_EQ(table->prefix_range("al"), (PlanNameRange{1, 3}));
  EXPECT_EQ(table->prefix_range("b"), (PlanNameRange{3, 5}));
  EXPECT_EQ(table->prefix_range(""), (PlanNameRange{0, 5}));
  EXPECT_EQ(table->prefix_range("c"), (PlanNameRange{5, 5}));
  // No key starts with alphabet, so the empty span sits at 3, right after alpha, where it would
  // sort.
  EXPECT_EQ(table->prefix_range("alphabet"), (PlanNameRange{3, 3}));
}

// find returns each property's index in the run, not its sorted place: b is record 0 and a is
// record 1.
TEST(ObjectPlan, TwoPropertiesChargeTheirFixedAmounts) {
  ObjectFixture f;
  const NodeId s = f.h.string(".*");
  const IrRun run = f.h.props({f.prop("b", s), f.prop("a", f.never)});
  auto context = context_for(f.h.ir);
  auto plan = f.plan(closed_input(run), context);
  ASSERT_TRUE(plan.has_value()) << plan.error().message;
  // 8 per property, 48 per name slot of the requested capacity 2, one required word, 2 key bytes.
  EXPECT_EQ(context.charged, 122u);
  // That is 2 * 8 + 2 * 48 + 8 + 2 = 122, and nothing stays reserved once the plan is built.
  EXPECT_EQ(context.reserved, 0u);
  EXPECT_EQ(plan->names.find("b"), 0u);
  EXPECT_EQ(plan->names.find("a"), 1u);
  ASSERT_EQ(plan->properties.size(), 2u);
  EXPECT_TRUE(plan->properties[0].satisfiable);
  // A Never value plans as unsatisfiable but is still scheduled, as the worklist below shows.
  EXPECT_FALSE(plan->properties[1].satisfiable);
  EXPECT_EQ(plan->additional.mode, AdditionalMode::Closed);
  // With no pattern members there is no closed-key automaton, even though the object is closed.
  EXPECT_FALSE(plan->closed_key_automaton.has_value());
  // Value nodes are scheduled in property order, s first.
  EXPECT_EQ(context.worklist, (std::vector<NodeId>{s, f.never}));
}

// The word count is (count + 63) / 64: 0 gives none, 1 and 64 give one, and 65 gives two.
TEST(ObjectPlan, RequiredWordsFollowThePropertyCount) {
  for (const std::uint32_t count : {0u, 1u, 64u, 65u}) {
    ObjectFixture f;
    std::vector<PropRecord> records;
    for (std::uint32_t i = 0; i < count; ++i) {
      records.push_back(f.prop("p" + std::to_string(i), f.any));
    }
    // The run starts at the arena's current end, so it covers exactly the records appended next.
    const IrRun run{static_cast<std::uint32_t>(f.h.ir.props.size()), count};
    f.h.ir.props.insert(f.h.ir.props.end(), records.begin(), records.end());
    // Words 1 and 2 of the arena; bit 0 and bit 64 required, and a bit past the count that the
    // plan must not carry.
    f.h.ir.required_words = {~std::uint64_t{0}, 1, 0b11};
    ObjectPlanInput input = closed_input(run);
    // The required bits start at arena word 1 and span 66 bits, more than any count tried, so the
    // plan has to cut them to its own property count.
    input.required = RequiredBits{1, 66};
    auto plan = f.plan(input);
    ASSERT_TRUE(plan.has_value()) << count;
    EXPECT_EQ(plan->required.size(), (count + 63) / 64) << count;
    if (count >= 1) {
      // Arena word 1 holds only bit 0.
      EXPECT_EQ(plan->required[0], 1u) << count;
    }
    if (count == 65) {
      // Arena word 2 is 0b11, but bit 65 is at or past the count of 65, so only bit 64 survives,
      // as 1 in the plan's second word.
      EXPECT_EQ(plan->required[1], 1u);
    }
  }
  // A required word missing from the arena leaves its bits clear.
  ObjectFixture f;
  ObjectPlanInput input = closed_input(f.h.props({f.prop("a", f.any)}));
  input.required = RequiredBits{7, 1};
  auto plan = f.plan(input);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->required, (std::vector<std::uint64_t>{0}));
}

// One input sets every kind of member once, so the worklist shows the order in which the planner
// schedules them.
TEST(ObjectPlan, AdditionalModesAndSchedulingOrder) {
  ObjectFixture f;
  const NodeId value = f.h.node(node::Boolean{});
  const NodeId pattern_value = f.h.string("x");
  const NodeId extra = f.h.node(node::Number{});
  const NodeId names = f.h.string("[a-z]+");
  const NodeId child = f.h.node(node::Integer{});
  ObjectPlanInput input;
  input.properties = f.h.props({f.prop("a", value)});
  input.pattern_properties = f.h.props({f.prop("^x", pattern_value)});
  input.additional = AdditionalSpec{AdditionalPolicy::Schema, extra};
  input.property_names = names;
  input.min_properties = 1;
  input.max_properties = 3;
  input.dependent_schemas = f.h.props({f.prop("a", child)});
  auto context = context_for(f.h.ir);
  auto plan = f.plan(input, context);
  ASSERT_TRUE(plan.has_value()) << plan.error().message;
  // Property values come first, then pattern values, the additional schema, propertyNames, and
  // last the dependentSchemas children.
  EXPECT_EQ(context.worklist, (std::vector<NodeId>{value, pattern_value, extra, names, child}));
  EXPECT_EQ(plan->additional.mode, AdditionalMode::Schema);
  EXPECT_EQ(plan->additional.node, extra);
  EXPECT_EQ(plan->property_names, names);
  EXPECT_EQ(plan->min_properties, 1u);
  EXPECT_EQ(plan->max_properties, 3u);
  ASSERT_EQ(plan->pattern_properties.size(), 1u);
  // The pattern ^x is anchored only at its start, so xyz matches through its first byte while yx
  // does not begin with x.
  EXPECT_TRUE(accepts(plan->pattern_properties[0].key_automaton, "xyz"));
  EXPECT_FALSE(accepts(plan->pattern_properties[0].key_automaton, "yx"));

  // Absent and Any differ only in mode.
  ObjectPlanInput open = input;
  open.additional = AdditionalSpec{AdditionalPolicy::Absent, 0};
  auto absent = f.plan(open);
  open.additional = AdditionalSpec{AdditionalPolicy::True, 0};
  auto any = f.plan(open);
  ASSERT_TRUE(absent.has_value() && any.has_value());
  EXPECT_EQ(absent->additional.mode, AdditionalMode::Absent);
  EXPECT_EQ(any->additional.mode, AdditionalMode::Any);
  // Only a closed object gets a closed-key automaton.
  EXPECT_FALSE(absent->closed_key_automaton || any->closed_key_automaton);

  // An Object node: closed unless its closure is Open; no pattern members or bounds.
  node::Object object{input.properties, {}, ObjectClosure::ClosedByKeyword, {}, {}};
  EXPECT_EQ(object_plan_input(object).additional.policy, AdditionalPolicy::False);
  object.closure = ObjectClosure::Open;
  EXPECT_EQ(object_plan_input(object).additional.policy, AdditionalPolicy::True);
  EXPECT_EQ(object_plan_input(object).pattern_properties.count, 0u);
}

// A closed object's key automaton accepts a key matched by a satisfiable pattern, unless a
// Never-valued pattern also matches it.
TEST(ObjectPlan, ClosedKeyAutomatonAndNeverPatterns) {
  ObjectFixture f;
  ObjectPlanInput only_never = closed_input({});
  only_never.pattern_properties = f.h.props({f.prop("^x", f.never)});
  // With only a Never pattern there is nothing to accept, and no automaton is kept.
  auto none = f.plan(only_never);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->closed_key_automaton.has_value());

  ObjectPlanInput mixed = closed_input({});
  mixed.pattern_properties =
      f.h.props({f.prop("^x", f.any), f.prop("^xy", f.never), f.prop("z$", f.any)});
  auto context = context_for(f.h.ir);
  auto plan = f.plan(mixed, context);
  ASSERT_TRUE(plan.has_value()) << plan.error().message;
  ASSERT_TRUE(plan->closed_key_automaton.has_value());
  const ByteDfa& keys = *plan->closed_key_automaton;
  // xyz matches ^x and z$ but also ^xy, whose Never value rejects it; az is taken by z$ alone.
  for (const std::string_view key : {"x", "xz", "xax", "az", "xyz"}) {
    EXPECT_EQ(accepts(keys, key), key != "xyz") << key;
  }
  // xy and xyq are rejected by ^xy, and y and the empty key match no pattern.
  for (const std::string_view key : {"xy", "xyq", "y", ""}) EXPECT_FALSE(accepts(keys, key)) << key;
  // Nothing stays reserved once the automaton is built.
  EXPECT_EQ(context.reserved, 0u);

  // With no pattern entries at all the reservation is made and given back.
  auto empty_context = context_for(f.h.ir);
  auto empty = build_closed_key_automaton({}, empty_context);
  ASSERT_TRUE(empty.has_value());
  // Success with an empty optional: no entries means no automaton, not an error.
  EXPECT_FALSE(empty->has_value());
  EXPECT_EQ(empty_context.charged + empty_context.reserved, 0u);
}

// A closed object of n patterns x<i>\p{L}*$ (unanchored, 121 joint byte classes): the
// closed-key product is estimated before it is built, 16 patterns under the product's work bound,
// 17 over it. 255 (5 KB of schema, which once built the product for seconds before its edge
// budget refused it) do not reach the product: their automata alone pass the plan budget.
TEST(ObjectPlan, ClosedKeyProductIsEstimatedBeforeItIsBuilt) {
  // Builds the schema text: pattern keys x0, x1 and so on, each followed by \p{L}*$, each with an
  // empty subschema. The raw string's double backslash is the JSON escape for one backslash.
  const auto schema = [](int n) {
    std::string s = R"({"type":"object","additionalProperties":false,"patternProperties":{)";
    for (int i = 0; i < n; ++i) {
      s += (i == 0 ? "\"x" : ",\"x") + std::to_string(i) + R"(\\p{L}*$":{})";
    }
    return s + "}}";
  };
  // Sixteen patterns stay under the product's work bound, so the root Object plan carries the
  // product.
  auto built = build(lower(schema(16)));
  ASSERT_TRUE(built.has_value()) << built.error().message;
  const NodePlan& root = (*built)->plan->node((*built)->plan->root);
  ASSERT_NE(root.as<NodePlan::Object>(), nullptr);
  const auto& keys = root.as<NodePlan::Object>()->closed_key_automaton;
  ASSERT_TRUE(keys.has_value());
  // The leading a is allowed because the patterns are unanchored at the start, and after x15 the
  // escaped bytes are letters that \p{L}* takes up to the end.
  EXPECT_TRUE(accepts(*keys, "ax15\xC3\xA9t\xC3\xA9"));
  // Only x0 to x15 exist, and in x16a the 6 after x1 is not a letter.
  EXPECT_FALSE(accepts(*keys, "x16a"));
  // The hyphen is not a letter, and $ demands the end right after the letters.
  EXPECT_FALSE(accepts(*keys, "x1-"));
  // 255 patterns fail earlier, on the plan-bytes limit, before any product estimate is made.
  auto over_budget = build(lower(schema(255)));
  ASSERT_FALSE(over_budget.has_value());
  ASSERT_TRUE(over_budget.error().limit.has_value());
  EXPECT_EQ(over_budget.error().limit->kind, LimitKind::PlanBytes);
  // Seventeen patterns pass the plan budget, but their estimate exceeds kMaxProductWorkBytes, so
  // the refusal names the product edges limit.
  for (const int n : {17}) {
    SCOPED_TRACE(n);
    auto refused = build(lower(schema(n)));
    ASSERT_FALSE(refused.has_value());
    const EngineError& e = refused.error();
    EXPECT_EQ(e.code, ErrorCode::InternalLimitExceeded);
    EXPECT_EQ(e.stage, Stage::L3);
    EXPECT_EQ(e.message, "product cap");
    EXPECT_EQ(e.observed.value_or("<none>"), "product work estimate");
    ASSERT_TRUE(e.limit.has_value());
    EXPECT_EQ(e.limit->kind, LimitKind::ProductEdges);
    EXPECT_EQ(e.limit->maximum, kMaxProductWorkBytes);
    // The expected value comes from the same estimator for 121 classes and n patterns, so the
    // check holds without fixing a number here.
    EXPECT_EQ(e.limit->observed, product_work_estimate(~std::uint64_t{0}, 121, n));
  }
}

// Children are deduplicated by node id in first-seen order, and each trigger name maps to its
// child's index in that list.
TEST(ObjectPlan, DependentSchemasShareChildrenAndRefuseRepeatedTriggers) {
  ObjectFixture f;
  const NodeId shared = f.h.node(node::Integer{});
  const NodeId other = f.h.node(node::Boolean{});
  ObjectPlanInput input = closed_input({});
  input.dependent_schemas =
      f.h.props({f.prop("a", shared), f.prop("b", other), f.prop("c", shared)});
  auto context = context_for(f.h.ir);
  auto plan = f.plan(input, context);
  ASSERT_TRUE(plan.has_value()) << plan.error().message;
  // c shares a's child, so only two children are kept and c maps to index 0 alongside a.
  EXPECT_EQ(plan->dependent_schemas, (std::vector<NodeId>{shared, other}));
  EXPECT_EQ(plan->dependent_triggers.find("a"), 0u);
  EXPECT_EQ(plan->dependent_triggers.find("b"), 1u);
  EXPECT_EQ(plan->dependent_triggers.find("c"), 0u);
  // Each child is scheduled once, even though shared appears twice.
  EXPECT_EQ(context.worklist, (std::vector<NodeId>{shared, other}));
  // 48 per trigger slot, 3 key bytes, 4 per record; no property, so no required word.
  EXPECT_EQ(context.charged, 3 * 48u + 3 + 3 * 4u);

  // A repeated trigger is malformed even when the two records name different children.
  input.dependent_schemas = f.h.props({f.prop("a", shared), f.prop("a", other)});
  expect_malformed(f.plan(input).error(), "duplicate dependentSchemas trigger");
  // The records are checked in order: a bad child before the repeat is reported first.
  input.dependent_schemas = f.h.props({f.prop("a", shared), f.prop("b", 999), f.prop("a", other)});
  expect_malformed(f.plan(input).error(), "dependentSchemas child node");
}

// Each pair holds a trigger and a required name. The repeated (a, b) pair collapses, leaving one
// group per trigger.
TEST(ObjectPlan, DependentRequiredGroups) {
  ObjectFixture f;
  const auto pair = [&](std::string_view t, std::string_view r) {
    return DependentRequiredPair{f.h.str(t), f.h.str(r)};
  };
  f.h.ir.dependent_required = {pair("a", "b"), pair("a", "b"), pair("c", "a")};
  auto context = context_for(f.h.ir);
  auto plan = plan_dependent_required(f.h.ir, f.h.ir.dependent_required, context);
  ASSERT_TRUE(plan.has_value());
  ASSERT_TRUE(plan->has_value());
  const DependentRequiredPlan& d = **plan;
  // Three distinct names, a, b and c, fill the name table from the trigger and required sides
  // alike.
  EXPECT_EQ(d.name_count, 3u);
  EXPECT_EQ(d.names.find("a"), 0u);
  EXPECT_EQ(d.names.find("b"), 1u);
  EXPECT_EQ(d.names.find("c"), 2u);
  // The groups list the triggers a and c, and each points into required_ids by start and count.
  ASSERT_EQ(d.groups.size(), 2u);
  EXPECT_EQ(d.groups[0].trigger, 0u);
  EXPECT_EQ(d.groups[0].start, 0u);
  EXPECT_EQ(d.groups[0].count, 1u);
  EXPECT_EQ(d.groups[1].trigger, 2u);
  EXPECT_EQ(d.groups[1].start, 1u);
  EXPECT_EQ(d.groups[1].count, 1u);
  // a requires b (id 1), and c requires a (id 0).
  EXPECT_EQ(d.required_ids, (std::vector<std::uint32_t>{1, 0}));
  // 3 key bytes, 48 per slot of twice the pair count, 12 + 4 per remaining pair.
  EXPECT_EQ(context.charged, 3 + 48 * 6u + 2 * 16u);
  EXPECT_EQ(context.reserved, 0u);

  // An empty pair list succeeds with no plan rather than an empty one.
  auto none = plan_dependent_required(f.h.ir, {}, context);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

// Records 0 to 2 hold an out-of-range name, a non-UTF-8 name and a good one. Each case points one
// input field at records that should fail it.
TEST(ObjectPlan, EveryMalformedRecord) {
  ObjectFixture f;
  const StrRef bad{1'000'000, 1};
  const StrRef not_utf8 = f.h.str("\xff");
  const StrRef ok = f.h.str("k");
  f.h.ir.props.push_back(PropRecord{bad, f.any});       // 0
  f.h.ir.props.push_back(PropRecord{not_utf8, f.any});  // 1
  f.h.ir.props.push_back(PropRecord{ok, f.any});        // 2
  f.h.ir.dependent_required = {{bad, ok}, {ok, not_utf8}};
  // Start 2 with count 5 runs past the three records.
  const IrRun past{2, 5};
  struct Case {
    ObjectPlanInput input;
    std::string_view detail;
  };
  // Starts from a default input and applies one edit, so each case has a single bad field.
  const auto with = [](auto edit) {
    ObjectPlanInput input;
    edit(input);
    return input;
  };
  const std::vector<Case> cases = {
      {with([&](auto& i) { i.dependent_schemas = past; }), "dependentSchemas property slice"},
      {with([&](auto& i) { i.dependent_required = IrRun{1, 2}; }), "dependentRequired pair slice"},
      {with([&](auto& i) { i.properties = past; }), "property slice"},
      {with([&](auto& i) { i.pattern_properties = past; }), "pattern property slice"},
      {with([&](auto& i) { i.properties = IrRun{0, 1}; }), "property name string reference"},
      {with([&](auto& i) { i.properties = IrRun{1, 1}; }), "property name string reference"},
      {with([&](auto& i) { i.dependent_schemas = IrRun{1, 1}; }),
       "dependentSchemas trigger string reference"},
      {with([&](auto& i) { i.pattern_properties = IrRun{0, 1}; }),
       "pattern property regex string reference"},
      {with([&](auto& i) { i.dependent_required = IrRun{0, 1}; }),
       "dependentRequired trigger string reference"},
      {with([&](auto& i) { i.dependent_required = IrRun{1, 1}; }),
       "dependentRequired name string reference"},
  };
  // Each case must fail with the malformed-IR error whose detail names the bad record kind. The
  // non-UTF-8 name and the out-of-range offset both report a bad string reference.
  for (const Case& c : cases) {
    auto plan = f.plan(c.input);
    ASSERT_FALSE(plan.has_value()) << c.detail;
    expect_malformed(plan.error(), c.detail);
  }
  // dependentSchemas child node and duplicate trigger: see DependentSchemas above.
}

// The planner estimates its whole charge before scheduling or building anything, so a refusal
// leaves the worklist empty.
TEST(ObjectPlan, BudgetIsTestedBeforeAnythingIsBuilt) {
  ObjectFixture f;
  const IrRun run = f.h.props({f.prop("a", f.any), f.prop("b", f.any)});
  auto context = context_for(f.h.ir);
  // The estimate of two properties: 2 name bytes + 16 + 8 + 96.
  context.charged = context.limits.plan_bytes - 121;
  auto refused = f.plan(closed_input(run), context);
  ASSERT_FALSE(refused.has_value());
  // Observed is the running total plus the estimate: limit - 121 + 122.
  expect_plan_bytes(refused.error(), context.limits.plan_bytes + 1);
  EXPECT_TRUE(context.worklist.empty());
  // With exactly 122 bytes left the plan fits and the charge lands on the limit, so the estimate
  // equals what is charged.
  context.charged = context.limits.plan_bytes - 122;
  EXPECT_TRUE(f.plan(closed_input(run), context).has_value());
  EXPECT_EQ(context.charged, context.limits.plan_bytes);
}

// ---- Arrays ---------------------------------------------------------------------------------

TEST(ArrayPlan, UniqueBoundItemsModesAndItemSchemas) {
  // Literals 0 to 2 are strings and literal 3 is an integer. The first enum covers the three
  // strings, the second covers b, c and the integer, and ref slots 0 and 1 lead to them.
  HandIr h;
  h.ir.literals = {ScalarLit::str("a"), ScalarLit::str("b"), ScalarLit::str("c"),
                   ScalarLit::integer(1)};
  const NodeId strings = h.node(node::Enum{IrRun{0, 3}});
  const NodeId mixed = h.node(node::Enum{IrRun{1, 3}});
  h.ir.def_targets = {strings, mixed};
  const NodeId ref = h.node(node::Ref{0});
  const NodeId ref_mixed = h.node(node::Ref{1});
  auto context = context_for(h.ir);
  // Sizes are resolved once per IR and passed to plan_array for the uniqueItems bound.
  auto sizes = resolve_string_set_sizes(h.ir);
  ASSERT_TRUE(sizes.has_value());

  // uniqueItems over a three-string enum reached through a ref: at most 3 distinct items can
  // exist, so that is the bound.
  node::Array array{ItemsSpec{ItemsPolicy::Schema, ref}, 4, std::nullopt, true, std::nullopt, true};
  auto plan = plan_array(array, *sizes, context);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->unique_bound, 3u);
  EXPECT_EQ(plan->min_items, 4u);
  EXPECT_TRUE(plan->items_keyword);
  // With no prefix, every index gets the items schema.
  EXPECT_EQ(array_item_schema(*plan, 7).mode, ItemsMode::Schema);
  EXPECT_EQ(array_item_schema(*plan, 7).node, ref);
  array.items.schema = ref_mixed;
  // The mixed enum holds an integer, so it has no string-set size and gives no bound.
  EXPECT_EQ(plan_array(array, *sizes, context)->unique_bound, std::nullopt);
  array.unique_items = false;
  array.items.schema = ref;
  // Without uniqueItems there is no bound, even for the string enum.
  EXPECT_EQ(plan_array(array, *sizes, context)->unique_bound, std::nullopt);

  // With no items schema the items mode is Any, and with nothing to count, uniqueItems gives no
  // bound.
  node::Array free{ItemsSpec{ItemsPolicy::None, 0}, 0, 2, true, std::nullopt, false};
  auto any = plan_array(free, *sizes, context);
  ASSERT_TRUE(any.has_value());
  EXPECT_EQ(any->items.mode, ItemsMode::Any);
  EXPECT_EQ(any->unique_bound, std::nullopt);
  EXPECT_EQ(any->max_items, 2u);

  const IrRun prefix = h.refs({strings, mixed});
  node::Tuple tuple{prefix, std::nullopt, 1, std::nullopt, true, false, std::nullopt};
  const std::uint64_t before = context.charged;
  auto closed = plan_tuple(h.ir, tuple, context);
  ASSERT_TRUE(closed.has_value());
  // A prefix of two refs with no tail is charged 8 bytes.
  EXPECT_EQ(context.charged - before, 8u);
  EXPECT_EQ(closed->prefix, (std::vector<NodeId>{strings, mixed}));
  EXPECT_EQ(closed->unique_bound, std::nullopt);
  EXPECT_EQ(array_item_schema(*closed, 1).node, mixed);
  // Past the prefix with no tail, the item position is closed.
  EXPECT_EQ(array_item_schema(*closed, 2).mode, ItemsMode::Closed);
  tuple.tail = ref;
  // With a tail, positions past the prefix take the tail schema.
  EXPECT_EQ(array_item_schema(*plan_tuple(h.ir, tuple, context), 2).node, ref);
  // Start 1 with nine entries runs past the two refs.
  tuple.prefix = IrRun{1, 9};
  expect_malformed(plan_tuple(h.ir, tuple, context).error(), "tuple prefix slice");
}

// A True policy is planned as node 0 and does not schedule its subschema. A Schema policy
// schedules it after the items schema.
TEST(ArrayPlan, ContainsPlansScheduleOnlyTheirSubschema) {
  HandIr h;
  const NodeId sub = h.node(node::Null{});
  const NodeId items = h.node(node::Boolean{});
  auto context = context_for(h.ir);
  // No contains constraint gives no plan.
  EXPECT_FALSE(plan_contains(std::nullopt, context).has_value());
  const auto truthy = plan_contains(ContainsConstraint{ContainsPolicy::True, sub, 2, 5}, context);
  ASSERT_TRUE(truthy.has_value());
  EXPECT_EQ(truthy->node, 0u);
  EXPECT_EQ(truthy->min_contains, 2u);
  EXPECT_EQ(truthy->max_contains, 5u);
  EXPECT_TRUE(context.worklist.empty());
  node::Array array{ItemsSpec{ItemsPolicy::Schema, items},
                    0,
                    std::nullopt,
                    false,
                    ContainsConstraint{ContainsPolicy::Schema, sub, 0, std::nullopt},
                    false};
  // Empty sizes are enough here, since uniqueItems is false.
  auto plan = plan_array(array, {}, context);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->contains->node, sub);
  EXPECT_EQ(context.worklist, (std::vector<NodeId>{items, sub}));
}

// Ref nodes follow def_targets slots. A chain ending at a string node takes that node's size,
// while a cycle, a slot naming a missing node, or a slot past the table all give no size.
TEST(StringSetSizes, ChainsCyclesAndBrokenSlotsResolvedOnce) {
  HandIr h;
  const NodeId text = h.string_const("x");  // 0
  h.ir.def_targets = {text, 2, 3, 99, 4};
  const NodeId to_text = h.node(node::Ref{0});     // 1
  const NodeId cycle_a = h.node(node::Ref{2});     // 2 -> 3
  const NodeId cycle_b = h.node(node::Ref{1});     // 3 -> 2
  const NodeId broken = h.node(node::Ref{3});      // 4 -> 99
  const NodeId via_broken = h.node(node::Ref{4});  // 5 -> 4
  const NodeId bad_slot = h.node(node::Ref{50});   // 6
  auto sizes = resolve_string_set_sizes(h.ir);
  ASSERT_TRUE(sizes.has_value());
  // The constant string x admits one value.
  EXPECT_EQ((*sizes)[text], 1u);
  EXPECT_EQ((*sizes)[to_text], 1u);
  // Nodes 2 and 3 lead into each other, node 4 names node 99, node 5 leads to node 4, and slot 50
  // does not exist.
  for (const NodeId id : {cycle_a, cycle_b, broken, via_broken, bad_slot}) {
    EXPECT_EQ((*sizes)[id], std::nullopt) << id;
    EXPECT_EQ(string_set_size(h.ir, id), std::nullopt) << id;
  }
  // The single-node query agrees with the resolved table.
  EXPECT_EQ(string_set_size(h.ir, to_text), 1u);
}

// The items enum of a uniqueItems array is followed literal by literal even where one automaton
// could take it; without uniqueItems or contains the same enum is one automaton.
// A string schema's bound on uniqueItems is the number of distinct values its pattern admits:
// one per string, however many spellings the pattern names it by, and none for an infinite
// language, a schema that admits other kinds too, or a pattern past the compiled size.
TEST(ArrayPlan, StringPatternsBoundTheItemsByTheirDistinctStrings) {
  // The 600-byte branch pushes the pattern past the compiled size, so its two strings give no
  // bound.
  const std::string long_pattern = "^(" + std::string(600, 'a') + "|b)$";
  const std::string long_schema = R"({"type":"string","pattern":")" + long_pattern + R"("})";
  const struct {
    std::string_view schema;
    std::optional<std::uint32_t> bound;
  } cases[] = {
      {R"({"type":"string","pattern":"^(a|b)$"})", 2},
      {R"({"type":"string","pattern":"^(a|\\u0061|\\x61)$"})", 1},
      {R"({"type":"string","pattern":"^[ab]{1,2}$"})", 6},
      {R"({"type":"string","pattern":"^[\u00e0-\u00ff]?$"})", 33},
      {R"({"type":"string","pattern":"^\\d\\d$"})", 100},
      {R"({"type":"string","pattern":"^(x|\ud83d\ude00|\u00e9)$"})", 3},
      {R"({"type":"string","maxLength":0})", 1},
      {R"({"anyOf":[{"type":"string","pattern":"^(a|b)$"},{"type":"boolean"}]})", 4},
      {R"j({"type":"string","pattern":"^(a|b)"})j", std::nullopt},
      {R"({"type":"string","pattern":"^a{2,}$"})", std::nullopt},
      {R"({"type":"string","pattern":"^(a|b)$","minLength":1})", 2},
      {R"({"pattern":"^(a|b)$"})", std::nullopt},
      {long_schema, std::nullopt},
  };
  // Each schema is lowered and its root's bound compared. ^[ab]{1,2}$ gives 2 + 4 = 6, and ^\d\d$
  // gives 10 * 10. The optional class adds the empty string to its 32 code points for 33, and
  // maxLength 0 leaves only the empty string. The boolean branch adds true and false to a and b
  // for 4, and ^(a|b) without $ lets any suffix follow.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    const auto ir = lower(c.schema);
    ASSERT_NE(ir, nullptr);
    EXPECT_EQ(finite_value_bound(*ir, ir->root), c.bound);
  }
}

// Every node is flagged for an automaton attempt and only 100 bytes are left, so the enum's plan
// depends on whether the array holding it has uniqueItems.
TEST(ArrayPlan, ValueTrackedEnumSkipsTheAutomatonAttempt) {
  for (const bool unique : {true, false}) {
    HandIr h;
    h.ir.literals = {ScalarLit::str("a"), ScalarLit::str("b")};
    const NodeId e = h.node(node::Enum{IrRun{0, 2}});
    // The enum is the items schema of an array, with uniqueItems taken from the loop.
    h.node(node::Array{ItemsSpec{ItemsPolicy::Schema, e}, 0, std::nullopt, unique, std::nullopt,
                       true});
    PlanBuildContext context = context_for(h.ir);
    context.try_dfa.assign(h.ir.nodes.size(), 1);
    // Room for the enumeration but not for an automaton attempt.
    context.charged = context.limits.plan_bytes - 100;
    auto plan = compile_node_plan(h.ir, e, context);
    if (unique) {
      ASSERT_TRUE(plan.has_value()) << plan.error().message;
      // Tracked by value, the enum is planned literal by literal within the 100 bytes.
      EXPECT_TRUE(plan->is<NodePlan::StringEnum>());
    } else {
      ASSERT_FALSE(plan.has_value());
      // Without uniqueItems, the automaton attempt asks for 8,840 bytes and is refused, reported
      // on top of the running charge.
      expect_plan_bytes(plan.error(), context.limits.plan_bytes - 100 + 8'840);
    }
  }
}

}  // namespace
}  // namespace velquarix::testing
