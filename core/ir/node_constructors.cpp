// The IrBuilder's node constructors: composite nodes with the checks their kind needs.
//
// Each constructor runs its checks in a fixed order, stores its texts and runs through the
// builder (so identical runs are shared) and ends with push_node, which hash-conses the node in
// the current resource. The order of interning inside a constructor is part of the IR's identity:
// names are interned in the order the caller gives them (dependentRequired in sorted order).

#include <algorithm>
#include <limits>

#include "core/ir/ir_builder.hpp"
#include "core/ir/ir_caps.hpp"
#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/primitives/flat_string_map.hpp"
#include "core/primitives/seeded_hash.hpp"

namespace velquarix {
namespace {

// Bits per required-flag word: field i is bit i % 64 of word i / 64.
constexpr std::uint64_t kWordBits = 64;

// A Malformed error at stage L2 with the given message.
std::unexpected<EngineError> malformed(std::string_view message) {
  return fail(ErrorCode::Malformed, Stage::L2, message);
}

// An InternalLimitExceeded error at stage L2, for counts and allocations past a cap.
std::unexpected<EngineError> limit(std::string_view message) {
  return fail(ErrorCode::InternalLimitExceeded, Stage::L2, message);
}

}  // namespace

// Only the pattern is interned; min_length and max_length are stored without being compared, and
// the validator's check_string refuses a maximum below the minimum.
Result<NodeId> IrBuilder::push_string_node(std::string_view pattern,
                                           std::optional<std::uint32_t> min_length,
                                           std::optional<std::uint32_t> max_length,
                                           Charset charset) {
  auto ref = intern_str(pattern);
  if (!ref) return fail(std::move(ref.error()));
  return push_node(node::String{*ref, min_length, max_length, charset});
}

// Zero multipleOf is refused and an absent one is allowed; the minimum and maximum order is left
// to the validator.
Result<NodeId> IrBuilder::push_integer_node(std::optional<std::int64_t> minimum,
                                            std::optional<std::int64_t> maximum,
                                            std::optional<std::uint64_t> multiple_of) {
  if (multiple_of && *multiple_of == 0) return malformed("multipleOf must be a positive integer");
  return push_node(node::Integer{minimum, maximum, multiple_of});
}

// Runs the same pair of checks as the validator's strict pattern check, anchors first and then the
// scan with look-aheads refused, before anything is interned.
Result<NodeId> IrBuilder::push_number_lexeme_node(std::string_view regex) {
  if (auto ok = scan_explicit_anchors(regex); !ok) return fail(std::move(ok.error()));
  if (auto ok = check_pattern(regex, /*allow_lookaheads=*/false); !ok) {
    return fail(std::move(ok.error()));
  }
  auto ref = intern_str(regex);
  if (!ref) return fail(std::move(ref.error()));
  return push_node(node::NumberLexeme{*ref});
}

// The literals are taken by value so they can be sorted into scalar_lit_cmp order, the strictly
// ascending order the validator's check_enum demands; {"b", 1, null} becomes {null, 1, "b"}.
Result<NodeId> IrBuilder::push_enum_node(std::vector<ScalarLit> literals) {
  if (literals.empty()) return malformed("an enum must have at least one value");
  // A single literal needs neither sorting nor a duplicate check.
  if (literals.size() >= 2) {
    std::sort(literals.begin(), literals.end(),
              [](const ScalarLit& a, const ScalarLit& b) { return scalar_lit_cmp(a, b) < 0; });
    // adjacent_find uses operator==, which is scalar_lit_cmp equality, so after the sort equal
    // literals are neighbours; {2, 2} is refused.
    if (std::adjacent_find(literals.begin(), literals.end()) != literals.end()) {
      return malformed("duplicate enum value");
    }
  }
  // The run holds the sorted order, so two enums listing the same values in different orders yield
  // the same run.
  auto run = intern_literal_run(literals);
  if (!run) return fail(std::move(run.error()));
  return push_node(node::Enum{*run});
}

// Only an empty prefix is refused here; back-edges, maxItems against minItems and a closed tuple's
// minItems are checked by the validator's check_tuple.
Result<NodeId> IrBuilder::push_tuple_node(std::span<const NodeId> prefix,
                                          std::optional<NodeId> tail, std::uint32_t min_items,
                                          std::optional<std::uint32_t> max_items, bool unique_items,
                                          std::optional<ContainsConstraint> contains,
                                          bool items_keyword) {
  if (prefix.empty()) return malformed("a tuple must have at least one prefix position");
  auto run = intern_node_ref_run(prefix);
  if (!run) return fail(std::move(run.error()));
  return push_node(
      node::Tuple{*run, tail, min_items, max_items, unique_items, items_keyword, contains});
}

// Shared by union, intersection and exactly-one; empty_message is the error text for an empty
// branch list.
Result<NodeId> IrBuilder::push_branch_node(std::span<const NodeId> branches, NodeKind kind,
                                           std::string_view empty_message) {
  // One branch: its own id is returned, and no run or node is made.
  if (branches.size() == 1) return branches[0];
  if (branches.empty()) return malformed(empty_message);
  auto run = intern_node_ref_run(branches);
  if (!run) return fail(std::move(run.error()));
  // Any kind other than Intersection or ExactlyOne builds a Union.
  switch (kind) {
    case NodeKind::Intersection:
      return push_node(node::Intersection{*run});
    case NodeKind::ExactlyOne:
      return push_node(node::ExactlyOne{*run});
    default:
      return push_node(node::Union{*run});
  }
}

Result<NodeId> IrBuilder::push_union_node(std::span<const NodeId> branches) {
  return push_branch_node(branches, NodeKind::Union, "a type union must have at least one branch");
}

Result<NodeId> IrBuilder::push_intersection_node(std::span<const NodeId> branches) {
  return push_branch_node(branches, NodeKind::Intersection,
                          "an intersection must have at least one branch");
}

Result<NodeId> IrBuilder::push_exactly_one_node(std::span<const NodeId> branches) {
  return push_branch_node(branches, NodeKind::ExactlyOne,
                          "an exactly-one must have at least one branch");
}

// Field step shared by closed and open objects: it checks that the flags align, refuses duplicate
// names, interns names in field order and packs the required flags into words, returning the field
// run and the required bits.
Result<ObjectFieldRuns> IrBuilder::intern_object_fields(const std::vector<NamedNode>& fields,
                                                        const std::vector<bool>& required) {
  if (required.size() != fields.size()) {
    return malformed("required flags do not align with fields");
  }
  // Names come from the schema: the set hashes them under the process key.
  {
    // The duplicate check finishes before any name is interned, so a refused object adds no name
    // to the blob.
    FlatStringMap<std::string_view, bool> seen;
    seen.reserve(fields.size());
    for (const auto& [name, value] : fields) {
      if (!seen.emplace(name, true).second) return malformed("duplicate object key");
    }
  }
  std::vector<PropRecord> records;
  records.reserve(fields.size());
  for (const auto& [name, value] : fields) {
    auto ref = intern_str(name);
    if (!ref) return fail(std::move(ref.error()));
    records.push_back(PropRecord{*ref, value});
  }
  // bit_count is 32-bit, so the count must fit before the cast below.
  if (fields.size() > std::numeric_limits<std::uint32_t>::max()) {
    return limit("object field count");
  }
  const std::size_t n = fields.size();
  // The word count rounds up: 65 fields take 2 words and field 64 is bit 0 of word 1, while zero
  // fields take no words. Bits above n stay zero, as the validator's padding check requires.
  std::vector<std::uint64_t> words((n + kWordBits - 1) / kWordBits, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (required[i]) words[i / kWordBits] |= std::uint64_t{1} << (i % kWordBits);
  }
  // The field run is interned before the required words.
  auto field_run = intern_prop_run(records);
  if (!field_run) return fail(std::move(field_run.error()));
  auto first_word = intern_required_words(words);
  if (!first_word) return fail(std::move(first_word.error()));
  return ObjectFieldRuns{*field_run, RequiredBits{*first_word, static_cast<std::uint32_t>(n)}};
}

// dependentSchemas names are interned in the caller's order with no duplicate check here; the
// validator's check_dependent_schemas refuses duplicate keys.
Result<Run> IrBuilder::intern_dependent_schemas(const std::vector<NamedNode>& entries) {
  std::vector<PropRecord> records;
  records.reserve(entries.size());
  for (const auto& [name, schema] : entries) {
    auto ref = intern_str(name);
    if (!ref) return fail(std::move(ref.error()));
    records.push_back(PropRecord{*ref, schema});
  }
  return intern_prop_run(records);
}

// Entries are taken by value so they can be sorted. The total pair count is capped first, then
// triggers are sorted and checked for repeats, names within each trigger are sorted and checked,
// and only then is anything interned.
Result<Run> IrBuilder::push_dependent_required(std::vector<DependentRequiredEntry> entries) {
  std::uint64_t total = 0;
  for (const auto& [trigger, names] : entries) {
    // checked_add catches overflow, and the cap is tested after each entry, so the loop stops at
    // the first entry that crosses kMaxDependentRequired.
    auto sum = checked_add<std::uint64_t>(total, names.size());
    if (!sum || *sum > kMaxDependentRequired) return limit("dependentRequired pair count");
    total = *sum;
  }
  // std::string compares bytes as unsigned char, which is the bytewise order.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  // After the sort, equal triggers sit next to each other, so one neighbour comparison finds every
  // repeat.
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (entries[i - 1].first == entries[i].first) {
      return malformed("duplicate dependentRequired trigger");
    }
  }
  for (auto& [trigger, names] : entries) {
    // Names are sorted within their trigger; a repeated name such as ["x", "x"] is refused.
    std::sort(names.begin(), names.end());
    if (std::adjacent_find(names.begin(), names.end()) != names.end()) {
      return malformed("duplicate dependentRequired pair");
    }
  }
  std::vector<DependentRequiredPair> pairs;
  // One reservation covers every pair, and a failed reservation becomes a limit error.
  if (!try_reserve(pairs, static_cast<std::size_t>(total))) {
    return limit("dependentRequired pair arena");
  }
  for (const auto& [trigger, names] : entries) {
    auto t = intern_str(trigger);  // interned even when it requires nothing
    if (!t) return fail(std::move(t.error()));
    // Pairs are flat and grouped by trigger in sorted order: {"a": ["y", "x"]} yields (a, x) then
    // (a, y).
    for (const std::string& name : names) {
      auto r = intern_str(name);
      if (!r) return fail(std::move(r.error()));
      pairs.push_back(DependentRequiredPair{*t, *r});
    }
  }
  return intern_pair_run(pairs);
}

// Fields, dependentSchemas and dependentRequired are interned in that order, and the first failure
// is returned.
Result<NodeId> IrBuilder::push_object_node(const std::vector<NamedNode>& fields,
                                           const std::vector<bool>& required, ObjectClosure closure,
                                           const std::vector<NamedNode>& dependent_schemas,
                                           std::vector<DependentRequiredEntry> dependent_required) {
  auto field_runs = intern_object_fields(fields, required);
  if (!field_runs) return fail(std::move(field_runs.error()));
  auto schemas = intern_dependent_schemas(dependent_schemas);
  if (!schemas) return fail(std::move(schemas.error()));
  auto pairs = push_dependent_required(std::move(dependent_required));
  if (!pairs) return fail(std::move(pairs.error()));
  return push_node(
      node::Object{field_runs->fields, field_runs->required, closure, *schemas, *pairs});
}

// Bounds are checked before anything is interned; then properties, pattern properties,
// dependentSchemas and dependentRequired are interned in that order.
Result<NodeId> IrBuilder::push_open_object_node(
    const std::vector<NamedNode>& properties, const std::vector<bool>& required,
    const std::vector<NamedNode>& pattern_properties, AdditionalSpec additional,
    std::optional<NodeId> property_names, std::optional<std::uint32_t> min_properties,
    std::optional<std::uint32_t> max_properties, const std::vector<NamedNode>& dependent_schemas,
    std::vector<DependentRequiredEntry> dependent_required) {
  // Only compared when both bounds are present; equal bounds pass.
  if (min_properties && max_properties && *max_properties < *min_properties) {
    return malformed("maxProperties is less than minProperties");
  }
  auto field_runs = intern_object_fields(properties, required);
  if (!field_runs) return fail(std::move(field_runs.error()));
  // Pattern-property regexes are checked by the validator, look-aheads allowed.
  std::vector<PropRecord> pattern_records;
  pattern_records.reserve(pattern_properties.size());
  // Regex texts are interned in the caller's order with no duplicate check.
  for (const auto& [regex, schema] : pattern_properties) {
    auto ref = intern_str(regex);
    if (!ref) return fail(std::move(ref.error()));
    pattern_records.push_back(PropRecord{*ref, schema});
  }
  auto patterns = intern_prop_run(pattern_records);
  if (!patterns) return fail(std::move(patterns.error()));
  auto schemas = intern_dependent_schemas(dependent_schemas);
  if (!schemas) return fail(std::move(schemas.error()));
  auto pairs = push_dependent_required(std::move(dependent_required));
  if (!pairs) return fail(std::move(pairs.error()));
  return push_node(node::OpenObject{field_runs->fields, field_runs->required, *patterns, additional,
                                    property_names, min_properties, max_properties, *schemas,
                                    *pairs});
}

}  // namespace velquarix
