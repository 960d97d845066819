// Object plans: the estimate, the name tables, pattern automata, the closed-key automaton and the
// dependentSchemas and dependentRequired tables.

#include "core/structured/plan/object_plan.hpp"

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/automaton/graph.hpp"
#include "core/automaton/product.hpp"
#include "core/frontend/pattern/ecma_pattern_dfa.hpp"
#include "core/ir/run_range.hpp"
#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/primitives/seeded_hash.hpp"
#include "core/structured/plan/detail/plan_ir_views.hpp"

namespace velquarix {
namespace {

// Bounds the pattern count so that kClosedKeyEntryReserve × n cannot wrap: with 16 per entry, n <
// 2^60 keeps the product below 2^64, so build_closed_key_automaton can multiply without a check.
constexpr std::uint64_t kMaxClosedKeyEntries = std::uint64_t{1} << 60;
// Per-item working budgets, held while a step runs and released once it finishes: per pattern
// entry in the closed-key build, per dependentSchemas record, per dependentRequired pair.
constexpr std::uint64_t kClosedKeyEntryReserve = 16;
constexpr std::uint64_t kDependentSchemaReserve = 24;
constexpr std::uint64_t kDependentRequiredReserve = 44;
// Charged for every distinct (trigger, required) pair kept, not per group, so the charge covers at
// least as many groups as there are.
constexpr std::uint64_t kDependentGroupBytes = 12;
// One 64-bit word of required-property bits.
constexpr std::uint64_t kRequiredWordBytes = 8;

// Overflow-checked sums and products of plan-byte figures: the allocation error on overflow.
class ByteSum {
 public:
  // Once a sum or product has overflowed, total_ stays empty and every later add leaves it so.
  ByteSum& add(std::uint64_t amount) noexcept {
    if (total_) total_ = checked_add(*total_, amount);
    return *this;
  }
  // An overflowing product empties the total even when the running sum is still small.
  ByteSum& add(std::uint64_t factor, std::uint64_t count) noexcept {
    const auto product = checked_mul(factor, count);
    if (!product) total_.reset();
    return product ? add(*product) : *this;
  }
  // Any earlier overflow is reported only here, so a chain of adds needs a single check.
  [[nodiscard]] Result<std::uint64_t> value() const {
    if (!total_) return fail(plan_allocation_error());
    return *total_;
  }

 private:
  std::optional<std::uint64_t> total_ = 0;
};

// The sum of the names' lengths, or the malformed error `detail` at the first name that is not a
// UTF-8 blob range.
Result<std::uint64_t> name_bytes(const SchemaIR& ir, std::span<const PropRecord> records,
                                 std::string_view detail) {
  ByteSum sum;
  for (const PropRecord& r : records) {
    const auto text = ir.str_at(r.name);
    if (!text) return fail(malformed_structured_ir(detail));
    sum.add(text->size());
  }
  return sum.value();
}

// The position of the first record whose name repeats an earlier one; records.size() when none.
Result<std::size_t> first_repeated_name(const SchemaIR& ir, std::span<const PropRecord> records) {
  // With fewer than two records nothing can repeat, and the sort is skipped.
  std::size_t first = records.size();
  if (records.size() < 2) return first;
  try {
    std::vector<std::pair<std::string_view, std::size_t>> keyed;
    keyed.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      // An unreadable name sorts as the empty string; callers check each name's reference
      // themselves.
      keyed.emplace_back(ir.str_at(records[i].name).value_or(std::string_view()), i);
    }
    // Pairs sort by name, then by index, so within a run of equal names every entry after the
    // first is a later record. For names a, b, a, a at 0 to 3 the order is (a,0), (a,2), (a,3),
    // (b,1), and the least later index found is 2.
    std::sort(keyed.begin(), keyed.end());
    for (std::size_t i = 1; i < keyed.size(); ++i) {
      if (keyed[i].first == keyed[i - 1].first) first = std::min(first, keyed[i].second);
    }
  } catch (const std::bad_alloc&) {
    return fail(plan_allocation_error());
  } catch (const std::length_error&) {
    return fail(plan_allocation_error());
  }
  return first;
}

// Combines the branch automata under `mode` into one graph and builds the automaton from it; an
// error from either stage is returned.
Result<ByteDfa> product_of(std::span<const ByteDfa* const> branches, ProductMode mode) {
  auto spec = product_automaton(branches, mode, false);
  if (!spec) return fail(std::move(spec.error()));
  return from_graph_spec(std::move(*spec));
}

Result<void> plan_pattern_entries(const SchemaIR& ir, PlanBuildContext& context,
                                  std::span<const PropRecord> records, ObjectPlan& plan) {
  for (const PropRecord& r : records) {
    const auto text = ir.str_at(r.name);
    if (!text) return fail(malformed_structured_ir("pattern property regex string reference"));
    // The compile's working memory is reserved from the context beforehand and released straight
    // after, whether or not the compile succeeded; only then is a failed compile reported.
    const auto estimate = pattern_automaton_reserve(text->size());
    if (!estimate) return fail(std::move(estimate.error()));
    if (auto r2 = reserve_plan_bytes(context, *estimate); !r2) return r2;
    auto dfa = compile_ecma_pattern_dfa(*text);
    if (auto r2 = release_plan_bytes(context, *estimate); !r2) return r2;
    if (!dfa) return fail(std::move(dfa.error()));
    // The entry's own size (kPatternEntryBytes, charged with the plan) holds the record.
    if (auto r2 = charge_plan_bytes(context, dfa_heap_bytes(*dfa)); !r2) return r2;
    // The entry keeps whether its value schema can hold any value; build_closed_key_automaton
    // splits the entries on that flag.
    plan.pattern_properties.push_back(
        PatternEntry{std::move(*dfa), r.value, !detail::is_never(ir, r.value)});
    schedule_node(context, r.value);
  }
  return {};
}

// Children in order of first appearance, each scheduled once; triggers to the child's index.
Result<void> plan_dependent_schemas(const SchemaIR& ir, PlanBuildContext& context,
                                    std::span<const PropRecord> records, ObjectPlan& plan) {
  const std::uint64_t count = records.size();
  // The per-record budget is held only while this step builds its vectors and hash map, and
  // released at the end once the trigger table exists.
  const auto reserve = checked_mul(kDependentSchemaReserve, count);
  if (!reserve) return fail(plan_allocation_error());
  if (auto r = reserve_plan_bytes(context, *reserve); !r) return r;
  // Found up front so the loop can stop at the exact record whose trigger repeats an earlier one.
  auto repeated = first_repeated_name(ir, records);
  if (!repeated) return fail(std::move(repeated.error()));
  std::vector<PlanNameTable::Input> triggers;
  try {
    std::unordered_map<NodeId, std::uint32_t> index_of;
    triggers.reserve(records.size());
    plan.dependent_schemas.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      const PropRecord& r = records[i];
      const auto name = ir.str_at(r.name);
      if (!name) return fail(malformed_structured_ir("dependentSchemas trigger string reference"));
      if (r.value >= ir.nodes.size()) {
        return fail(malformed_structured_ir("dependentSchemas child node"));
      }
      // Children are shared by value: triggers x→N5, y→N5, z→N7 leave dependent_schemas as N5, N7
      // and map x and y to 0, z to 1, with N5 scheduled once.
      auto [it, fresh] =
          index_of.emplace(r.value, static_cast<std::uint32_t>(plan.dependent_schemas.size()));
      if (fresh) {
        if (plan.dependent_schemas.size() > std::numeric_limits<std::uint32_t>::max()) {
          return fail(plan_allocation_error());
        }
        plan.dependent_schemas.push_back(r.value);
        schedule_node(context, r.value);
      }
      // Checked after the child is recorded, so a duplicate trigger fails before its name enters
      // the triggers.
      if (i == *repeated) {
        return fail(malformed_structured_ir("duplicate dependentSchemas trigger"));
      }
      triggers.push_back(PlanNameTable::Input{*name, it->second});
    }
  } catch (const std::bad_alloc&) {
    return fail(plan_allocation_error());
  } catch (const std::length_error&) {
    return fail(plan_allocation_error());
  }
  auto table = PlanNameTable::build(triggers, count);
  if (!table) return fail(std::move(table.error()));
  plan.dependent_triggers = std::move(*table);
  return release_plan_bytes(context, *reserve);
}

}  // namespace

// A fixed-shape object has no pattern properties, propertyNames or count limits, so those keep the
// input's defaults; an open closure allows any other key and every other closure none.
ObjectPlanInput object_plan_input(const node::Object& object) noexcept {
  ObjectPlanInput input;
  input.properties = object.fields;
  input.required = object.required;
  input.additional.policy =
      object.closure == ObjectClosure::Open ? AdditionalPolicy::True : AdditionalPolicy::False;
  input.dependent_schemas = object.dependent_schemas;
  input.dependent_required = object.dependent_required;
  return input;
}

ObjectPlanInput object_plan_input(const node::OpenObject& object) noexcept {
  // Aggregate order follows ObjectPlanInput's members, so a change there must be mirrored here.
  return ObjectPlanInput{
      object.properties,     object.required,          object.pattern_properties,
      object.additional,     object.property_names,    object.min_properties,
      object.max_properties, object.dependent_schemas, object.dependent_required};
}

Result<ObjectPlan> plan_object(const SchemaIR& ir, PlanBuildContext& context,
                               const ObjectPlanInput& input) {
  // 1. Every run within its arena: the records are read by index below.
  if (!run_in_range(input.dependent_schemas, ir.props.size())) {
    return fail(malformed_structured_ir("dependentSchemas property slice"));
  }
  if (!run_in_range(input.dependent_required, ir.dependent_required.size())) {
    return fail(malformed_structured_ir("dependentRequired pair slice"));
  }
  if (!run_in_range(input.properties, ir.props.size())) {
    return fail(malformed_structured_ir("property slice"));
  }
  if (!run_in_range(input.pattern_properties, ir.props.size())) {
    return fail(malformed_structured_ir("pattern property slice"));
  }
  // Spans over the props arena, valid after the range checks above.
  const auto properties = detail::prop_run(ir, input.properties);
  const auto patterns = detail::prop_run(ir, input.pattern_properties);
  const auto dependents = detail::prop_run(ir, input.dependent_schemas);
  const std::uint64_t property_count = properties.size();
  const std::uint64_t dependent_count = dependents.size();
  // Required bits are laid out 64 to a word, bit i in word i / 64.
  const std::uint64_t required_words = detail::bit_words(property_count);

  // 2-4. Names checked and the whole plan estimated before anything is allocated.
  auto property_bytes = name_bytes(ir, properties, "property name string reference");
  if (!property_bytes) return fail(std::move(property_bytes.error()));
  auto trigger_bytes = name_bytes(ir, dependents, "dependentSchemas trigger string reference");
  if (!trigger_bytes) return fail(std::move(trigger_bytes.error()));
  // Every figure is one the finished plan will keep; the estimate is only tested here, and the
  // plan is charged at step 12 from the sizes actually built.
  const auto estimate = ByteSum()
                            .add(*property_bytes)
                            .add(kPropertyEntryBytes, property_count)
                            .add(kRequiredWordBytes, required_words)
                            .add(kPatternEntryBytes, patterns.size())
                            .add(kNameSlotBytes, property_count)
                            .add(*trigger_bytes)
                            .add(kNodeIdBytes, dependent_count)
                            .add(kNameSlotBytes, dependent_count)
                            .value();
  if (!estimate) return fail(std::move(estimate.error()));
  if (auto r = test_plan_bytes(context, *estimate); !r) return fail(std::move(r.error()));

  ObjectPlan plan;
  plan.property_names = input.property_names;
  plan.min_properties = input.min_properties;
  plan.max_properties = input.max_properties;

  // 5. Properties: entry i is property i; a repeated name maps to its later index.
  {
    std::vector<PlanNameTable::Input> names;
    // Reserved to full size so the push_backs below never allocate, and pattern_properties is
    // ready for step 7.
    if (!try_reserve(names, properties.size()) ||
        !try_reserve(plan.properties, properties.size()) ||
        !try_reserve(plan.pattern_properties, patterns.size())) {
      return fail(plan_allocation_error());
    }
    for (std::size_t i = 0; i < properties.size(); ++i) {
      const PropRecord& r = properties[i];
      // name_bytes has already found every property name readable, so the dereference has a value.
      names.push_back(PlanNameTable::Input{*ir.str_at(r.name), static_cast<std::uint32_t>(i)});
      // Each property's child is scheduled for planning, and its entry notes whether that child
      // can hold any value.
      plan.properties.push_back(PropertyEntry{r.value, !detail::is_never(ir, r.value)});
      schedule_node(context, r.value);
    }
    auto table = PlanNameTable::build(names, property_count);
    if (!table) return fail(std::move(table.error()));
    plan.names = std::move(*table);
  }

  // 6. Required bits; a word missing from the IR leaves its bits clear.
  if (!try_resize(plan.required, required_words, std::uint64_t{0})) {
    return fail(plan_allocation_error());
  }
  // Bits past the property count, or past the IR's bit count, are never read. With first_word 3,
  // bit 70 comes from IR word 4, bit 6, and lands in plan word 1, bit 6.
  const std::uint64_t required_bits =
      std::min<std::uint64_t>(property_count, input.required.bit_count);
  for (std::uint64_t i = 0; i < required_bits; ++i) {
    const std::uint64_t word = std::uint64_t{input.required.first_word} + i / 64;
    if (word < ir.required_words.size() && ((ir.required_words[word] >> (i % 64)) & 1) != 0) {
      plan.required[i / 64] |= std::uint64_t{1} << (i % 64);
    }
  }

  // 7. Pattern members.
  if (auto r = plan_pattern_entries(ir, context, patterns, plan); !r) return fail(r.error());

  // 8. Keys outside the named properties.
  switch (input.additional.policy) {
    case AdditionalPolicy::False: {
      plan.additional.mode = AdditionalMode::Closed;
      // Needs the pattern entries of step 7; the automaton is kept on the plan for keys outside
      // the named properties.
      auto keys = build_closed_key_automaton(plan.pattern_properties, context);
      if (!keys) return fail(std::move(keys.error()));
      plan.closed_key_automaton = std::move(*keys);
      break;
    }
    case AdditionalPolicy::True:
      plan.additional.mode = AdditionalMode::Any;
      break;
    case AdditionalPolicy::Schema:
      plan.additional = ObjectAdditional{AdditionalMode::Schema, input.additional.schema};
      schedule_node(context, input.additional.schema);
      break;
    // Absent is kept apart from True, each with its own mode.
    case AdditionalPolicy::Absent:
      plan.additional.mode = AdditionalMode::Absent;
      break;
  }

  // 9. propertyNames.
  if (input.property_names) schedule_node(context, *input.property_names);

  // 10-11. dependentSchemas, dependentRequired.
  if (auto r = plan_dependent_schemas(ir, context, dependents, plan); !r) return fail(r.error());
  // The subspan stays within the arena: step 1 checked this run against ir.dependent_required.
  const auto pairs = std::span<const DependentRequiredPair>(ir.dependent_required)
                         .subspan(input.dependent_required.start, input.dependent_required.count);
  auto required = plan_dependent_required(ir, pairs, context);
  if (!required) return fail(std::move(required.error()));
  plan.dependent_required = std::move(*required);

  // 12. What the plan keeps.
  const auto kept = ByteSum()
                        .add(kPropertyEntryBytes, property_count)
                        .add(kNameSlotBytes, plan.names.capacity())
                        .add(kNameSlotBytes, plan.dependent_triggers.capacity())
                        .add(plan.dependent_triggers.key_bytes())
                        .add(kNodeIdBytes, dependent_count)
                        .add(kRequiredWordBytes, plan.required.size())
                        .add(kPatternEntryBytes, plan.pattern_properties.size())
                        .add(plan.names.key_bytes())
                        .value();
  if (!kept) return fail(std::move(kept.error()));
  if (auto r = charge_plan_bytes(context, *kept); !r) return fail(std::move(r.error()));

  // 13.
  plan.dependent_schemas.shrink_to_fit();
  return plan;
}

// The automaton of keys some satisfiable pattern matches and no unsatisfiable one does: the union
// of the admitted patterns minus the union of the refused ones. No automaton comes back when no
// pattern is satisfiable, and the union alone when none is refused.
Result<std::optional<ByteDfa>> build_closed_key_automaton(std::span<const PatternEntry> patterns,
                                                          PlanBuildContext& context) {
  const std::uint64_t n = patterns.size();
  if (n >= kMaxClosedKeyEntries) return fail(plan_allocation_error());
  const std::uint64_t entry_reserve = kClosedKeyEntryReserve * n;
  // This budget is held through both unions and the difference, and released just before the
  // result is charged.
  if (auto r = reserve_plan_bytes(context, entry_reserve); !r) return fail(std::move(r.error()));
  std::vector<const ByteDfa*> admitted;
  std::vector<const ByteDfa*> refused;
  if (!try_reserve(admitted, patterns.size()) || !try_reserve(refused, patterns.size())) {
    return fail(plan_allocation_error());
  }
  for (const PatternEntry& e : patterns) {
    (e.satisfiable ? admitted : refused).push_back(&e.key_automaton);
  }
  if (admitted.empty()) {
    if (auto r = release_plan_bytes(context, entry_reserve); !r) return fail(std::move(r.error()));
    return std::optional<ByteDfa>();
  }
  auto any = product_of(admitted, ProductMode::Any);
  if (!any) return fail(std::move(any.error()));
  if (refused.empty()) {
    if (auto r = release_plan_bytes(context, entry_reserve); !r) return fail(std::move(r.error()));
    if (auto r = charge_plan_bytes(context, dfa_heap_bytes(*any)); !r) {
      return fail(std::move(r.error()));
    }
    return std::optional<ByteDfa>(std::move(*any));
  }
  auto blocked = product_of(refused, ProductMode::Any);
  if (!blocked) return fail(std::move(blocked.error()));
  // The two unions stay alive during the difference, so their retained bytes are reserved for as
  // long as it runs.
  const auto both = checked_add(dfa_retained_bytes(*any), dfa_retained_bytes(*blocked));
  if (!both) return fail(plan_allocation_error());
  if (auto r = reserve_plan_bytes(context, *both); !r) return fail(std::move(r.error()));
  const ByteDfa* pair[] = {&*any, &*blocked};
  auto difference = product_of(pair, ProductMode::Difference);
  if (!difference) return fail(std::move(difference.error()));
  if (auto r = release_plan_bytes(context, *both); !r) return fail(std::move(r.error()));
  if (auto r = release_plan_bytes(context, entry_reserve); !r) return fail(std::move(r.error()));
  // Only the difference is charged; the two unions are freed when the function returns.
  if (auto r = charge_plan_bytes(context, dfa_heap_bytes(*difference)); !r) {
    return fail(std::move(r.error()));
  }
  return std::optional<ByteDfa>(std::move(*difference));
}

Result<std::optional<DependentRequiredPlan>> plan_dependent_required(
    const SchemaIR& ir, std::span<const DependentRequiredPair> pairs, PlanBuildContext& context) {
  // Empty input gives no plan and touches no budget.
  if (pairs.empty()) return std::optional<DependentRequiredPlan>();
  const std::uint64_t count = pairs.size();
  const auto reserve = checked_mul(kDependentRequiredReserve, count);
  if (!reserve) return fail(plan_allocation_error());
  if (auto r = reserve_plan_bytes(context, *reserve); !r) return fail(std::move(r.error()));

  DependentRequiredPlan plan;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ids;  // (trigger, required)
  std::vector<PlanNameTable::Input> names;
  try {
    // Ids in order of first appearance, the trigger of a pair before its required name; the
    // lookup keys view the IR's blob, the table below copies them once.
    std::unordered_map<std::string_view, std::uint32_t, SeededStringHash> id_of;
    id_of.reserve(2 * pairs.size());
    names.reserve(2 * pairs.size());
    ids.reserve(pairs.size());
    // Gives a name its id, adding it to `names` the first time; nothing when the ids would pass 32
    // bits.
    const auto id_for = [&](std::string_view name) -> std::optional<std::uint32_t> {
      const auto [it, fresh] = id_of.emplace(name, static_cast<std::uint32_t>(names.size()));
      if (fresh) {
        if (names.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        names.push_back(PlanNameTable::Input{name, it->second});
      }
      return it->second;
    };
    for (const DependentRequiredPair& p : pairs) {
      const auto trigger = ir.str_at(p.trigger);
      if (!trigger) {
        return fail(malformed_structured_ir("dependentRequired trigger string reference"));
      }
      const auto required = ir.str_at(p.required_name);
      if (!required) {
        return fail(malformed_structured_ir("dependentRequired name string reference"));
      }
      const auto t = id_for(*trigger);
      // The required name is looked up only when the trigger got an id, so either overflow ends in
      // the allocation error below.
      const auto q = t ? id_for(*required) : std::nullopt;
      if (!q) return fail(plan_allocation_error());
      ids.emplace_back(*t, *q);
    }
    // Sorting by (trigger, required) and dropping repeats leaves each trigger's required ids
    // contiguous. Pairs (a,b), (a,c), (a,b), (b,c) give ids a 0, b 1, c 2, kept pairs (0,1),
    // (0,2), (1,2), required_ids 1, 2, 2 and groups (0, 0, 2) and (1, 2, 1).
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    plan.required_ids.reserve(ids.size());
    for (std::size_t start = 0; start < ids.size();) {
      std::size_t end = start;
      while (end < ids.size() && ids[end].first == ids[start].first) {
        plan.required_ids.push_back(ids[end].second);
        ++end;
      }
      // Both fit: there are at most 2^32 - 1 pairs in a run of the IR.
      plan.groups.push_back(DependentRequiredGroup{ids[start].first,
                                                   static_cast<std::uint32_t>(start),
                                                   static_cast<std::uint32_t>(end - start)});
      start = end;
    }
  } catch (const std::bad_alloc&) {
    return fail(plan_allocation_error());
  } catch (const std::length_error&) {
    return fail(plan_allocation_error());
  }
  // The table gets twice the pair count, the most names the pairs can bring.
  auto table = PlanNameTable::build(names, 2 * count);
  if (!table) return fail(std::move(table.error()));
  plan.names = std::move(*table);
  plan.name_count = static_cast<std::uint32_t>(names.size());

  // The working budget is swapped for the bytes the plan keeps, figured from the built table and
  // the deduplicated pairs.
  if (auto r = release_plan_bytes(context, *reserve); !r) return fail(std::move(r.error()));
  const auto kept = ByteSum()
                        .add(plan.names.key_bytes())
                        .add(kNameSlotBytes, plan.names.capacity())
                        .add(kDependentGroupBytes, ids.size())
                        .add(kNodeIdBytes, ids.size())
                        .value();
  if (!kept) return fail(std::move(kept.error()));
  if (auto r = charge_plan_bytes(context, *kept); !r) return fail(std::move(r.error()));
  return std::optional<DependentRequiredPlan>(std::move(plan));
}

// Node `id`'s plan viewed as an Object plan through `as`.
const ObjectPlan* object_plan_of(const StructuredPlan& plan, NodeId id) noexcept {
  return plan.node(id).as<NodePlan::Object>();
}

}  // namespace velquarix
