// The object branch of the typed keywords: a closed Object node, an OpenObject node, Never for
// unsatisfiable property counts, or a diagnostic (an unsupported pattern-property regex, or an
// object without "additionalProperties" that the caller wants reported).
//
// Keywords are read by their first member, in a fixed order: "required", "properties", the
// missing required names, "patternProperties", "dependentSchemas" and "dependencies",
// "dependentRequired", "propertyNames", "minProperties", "maxProperties", "additionalProperties".
// Schemas wider than a few names are common (generated tool signatures run to thousands of
// properties), so every membership test goes through a hash table keyed under the process seed:
// the branch is linear in the number of names.
//
// Property values, pattern-property values, missing required names, "propertyNames" and
// "additionalProperties" are lowered with both unevaluated flags cleared; the dependent schemas
// are in-place parts of this schema and keep the flags in force.
//
// A required name without a property schema takes the schema the other keywords apply to that
// name: any value when a "patternProperties" regex matches it (the pattern schemas then apply
// through the node), else the "additionalProperties" schema (false makes the object Never). With
// neither, inside the scope of "unevaluatedProperties", the name must not count as evaluated, so
// it gets no field: the object is intersected with the negation of "an object without it". The
// same presence-only form stands in when a regex cannot be matched here.

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/frontend/json_pointer.hpp"
#include "core/frontend/json_schema/child_schema_step.hpp"
#include "core/frontend/json_schema/lower_typed_keywords.hpp"
#include "core/frontend/json_schema/lowering_helpers.hpp"
#include "core/frontend/pattern/ecma_pattern_dfa.hpp"
#include "core/ir/ir_builder.hpp"
#include "core/ir/node.hpp"
#include "core/ir/pattern_check.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/primitives/seeded_hash.hpp"

namespace velquarix {
namespace {

// The names of "required" in order, found by name through a flat table keyed by the seeded hash
// (one probe per lookup, no allocation per name), each with a mark for "has a property schema".
class RequiredNames {
 public:
  [[nodiscard]] bool reserve(std::size_t n) noexcept {
    return try_reserve(names_, n) && try_reserve(has_field_, n);
  }
  // Appends `name`; false when it is there already.
  bool add(std::string_view name) {
    const std::uint64_t hash = SeededStringHash{}(name);
    if (find(name, hash)) return false;
    index_.insert(hash, {static_cast<std::uint32_t>(names_.size()), 0});
    names_.push_back(name);
    has_field_.push_back(false);
    return true;
  }
  // Whether `name` is required; marks it as having a property schema.
  bool mark_field(std::string_view name) {
    const auto position = find(name, SeededStringHash{}(name));
    if (!position) return false;
    has_field_[*position] = true;
    return true;
  }
  [[nodiscard]] std::size_t size() const noexcept { return names_.size(); }
  [[nodiscard]] std::string_view name(std::size_t i) const noexcept { return names_[i]; }
  [[nodiscard]] bool has_field(std::size_t i) const noexcept { return has_field_[i]; }

 private:
  [[nodiscard]] std::optional<std::uint32_t> find(std::string_view name, std::uint64_t hash) const {
    const auto found =
        index_.find(hash, [&](detail::ContentIndex::Value v) { return names_[v.a] == name; });
    if (!found) return std::nullopt;
    return found->a;
  }

  detail::ContentIndex index_;
  std::vector<std::string_view> names_;
  std::vector<bool> has_field_;
};

enum class ObjectPhase : std::uint8_t {
  Start,
  Properties,
  Missing,
  Patterns,
  DependentSchemas,
  DependencySchemas,
  PropertyNames,
  Counts,
  Push,
};
// Where the node of the sub-schema being lowered goes.
enum class ObjectTarget : std::uint8_t {
  Field,
  MissingField,
  Pattern,
  DependentSchema,
  PropertyNames,
  Additional,
};

// The walk over the keywords and everything the node constructors take, gathered step by step.
struct ObjectState {
  ObjectState(const AstNode::MemberRange& m, std::string_view p) : members(m), pointer(p) {}

  AstNode::MemberRange members;
  std::string_view pointer;
  ObjectPhase phase = ObjectPhase::Start;
  ObjectTarget target = ObjectTarget::Field;
  std::size_t index = 0;      // position within the phase's members
  std::string_view name;      // the name or regex of the sub-schema being lowered
  std::string child_pointer;  // its pointer

  std::optional<AstNode> properties;
  std::optional<AstNode> pattern_members;
  std::optional<AstNode> dependent_schema_members;
  std::vector<AstMember> dependency_schemas;  // schema entries of "dependencies"
  DependencyPairs dependency_lists;           // array entries of "dependencies"

  RequiredNames required_names;
  std::vector<NamedNode> fields;
  std::vector<bool> required;
  std::vector<NamedNode> pattern_properties;
  std::vector<NamedNode> dependent_schemas;
  std::vector<DependentRequiredEntry> dependent_required;
  bool has_property_names = false;
  std::optional<NodeId> property_names;
  std::optional<std::uint32_t> min_properties;
  std::optional<std::uint32_t> max_properties;
  // Property schemas are often all "{}" or "true": one lowering serves them all.
  EmptySchemaMemo empty_schema;
  AdditionalSpec additional;  // keyword absent

  // Missing required names: the fields that take the "additionalProperties" node once it is
  // lowered, and the names required without a field.
  std::vector<std::size_t> additional_fields;
  std::vector<std::string_view> presence_only;
  // The "patternProperties" regexes as automata, built on first need; none where one cannot be
  // built.
  bool patterns_compiled = false;
  std::vector<std::optional<ByteDfa>> pattern_automata;
};

// What a required name without a property schema takes.
enum class MissingName : std::uint8_t { AnyValue, Additional, PresenceOnly, Unsatisfiable };

using Step = ChildSchemaStep;

[[gnu::noinline]] EngineError keyword_error(std::string_view pointer, std::string_view key,
                                            std::string_view message) {
  return malformed_error(json_pointer_child(pointer, key), key, message);
}

[[gnu::noinline]] EngineError allocation_error() {
  return EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L1,
                           "object keyword allocation");
}

Step finished(NodeId node) {
  return Step{Step::Kind::Finished, AstNode(), true, node};
}

Result<Step> finished(Result<NodeId> node) {
  if (!node) return fail(std::move(node.error()));
  return finished(*node);
}

// The sub-schema `value` named `name` of keyword `key`, at pointer + "/" + key + "/" + name.
Step member_step(ObjectState& s, ObjectTarget target, std::string_view key, AstMember member,
                 bool clear_flags) {
  s.target = target;
  s.name = member.key;
  // pointer + "/" + key + "/" + name, escaped, in the buffer the previous member used (`pointer`
  // is the parent's text, never this buffer).
  std::string& out = s.child_pointer;
  out.assign(s.pointer);
  out.push_back('/');
  if (!append_escaped_token(out, key)) throw std::bad_alloc();
  out.push_back('/');
  if (!append_escaped_token(out, member.key)) throw std::bad_alloc();
  return Step{Step::Kind::Schema, member.value, clear_flags, 0};
}

// The sub-schema `value` of keyword `key`, at pointer + "/" + key, flags cleared.
Step keyword_step(ObjectState& s, ObjectTarget target, std::string_view key, AstNode value) {
  s.target = target;
  s.child_pointer = json_pointer_child(s.pointer, key);
  return Step{Step::Kind::Schema, value, true, 0};
}

// "required", and the check of "properties".
Result<void> start(ObjectState& s) {
  if (const auto value = find_member(s.members, "required")) {
    if (!value->is_array()) {
      return fail(keyword_error(s.pointer, "required", "required must be an array"));
    }
    if (!s.required_names.reserve(value->size())) return fail(allocation_error());
    for (const AstNode name : value->elements()) {
      if (!name.is_string()) {
        return fail(keyword_error(s.pointer, "required", "required names must be strings"));
      }
      if (!s.required_names.add(name.text())) {
        return fail(keyword_error(s.pointer, "required", "duplicate required name"));
      }
    }
  }
  s.properties = find_member(s.members, "properties");
  if (s.properties && !s.properties->is_object()) {
    return fail(keyword_error(s.pointer, "properties", "properties must be an object"));
  }
  const std::size_t capacity = (s.properties ? s.properties->size() : 0) + s.required_names.size();
  if (!try_reserve(s.fields, capacity) || !try_reserve(s.required, capacity)) {
    return fail(allocation_error());
  }
  return {};
}

Result<void> start_patterns(ObjectState& s) {
  s.pattern_members = find_member(s.members, "patternProperties");
  if (!s.pattern_members) return {};
  if (!s.pattern_members->is_object()) {
    return fail(
        keyword_error(s.pointer, "patternProperties", "patternProperties must be an object"));
  }
  if (!try_reserve(s.pattern_properties, s.pattern_members->size())) {
    return fail(allocation_error());
  }
  return {};
}

// "dependentSchemas" checked; "dependencies" split into schemas and name lists, the lists read.
Result<void> start_dependencies(ObjectState& s) {
  s.dependent_schema_members = find_member(s.members, "dependentSchemas");
  if (s.dependent_schema_members && !s.dependent_schema_members->is_object()) {
    return fail(keyword_error(s.pointer, "dependentSchemas", "dependentSchemas must be an object"));
  }
  std::size_t schema_count = s.dependent_schema_members ? s.dependent_schema_members->size() : 0;
  if (const auto dependencies = find_member(s.members, "dependencies")) {
    if (!dependencies->is_object()) {
      return fail(keyword_error(s.pointer, "dependencies", "dependencies must be an object"));
    }
    std::vector<AstMember> lists;
    for (const AstMember m : dependencies->members()) {
      if (m.value.is_bool() || m.value.is_object()) {
        s.dependency_schemas.push_back(m);
      } else if (m.value.is_array()) {
        lists.push_back(m);
      } else {
        return fail(malformed_error(
            json_pointer_child(json_pointer_child(s.pointer, "dependencies"), m.key),
            "dependencies", "a dependencies entry must be an array or a schema"));
      }
    }
    auto read =
        read_dependency_pairs("dependencies", lists, json_pointer_child(s.pointer, "dependencies"));
    if (!read) return fail(std::move(read.error()));
    s.dependency_lists = std::move(*read);
    schema_count += s.dependency_schemas.size();
  }
  if (!try_reserve(s.dependent_schemas, schema_count)) return fail(allocation_error());
  return {};
}

void append_pairs(DependencyPairs& pairs, std::vector<DependentRequiredEntry>& out) {
  for (DependencyPair& pair : pairs) {
    out.emplace_back(std::move(pair.trigger), std::move(pair.names));
  }
}

// "dependentRequired", then the name lists of "dependencies".
Result<void> read_dependent_lists(ObjectState& s) {
  auto required = read_dependent_required(s.members, s.pointer);
  if (!required) return fail(std::move(required.error()));
  if (!try_reserve(s.dependent_required, required->size() + s.dependency_lists.size())) {
    return fail(allocation_error());
  }
  append_pairs(*required, s.dependent_required);
  append_pairs(s.dependency_lists, s.dependent_required);
  return {};
}

// Property counts and "additionalProperties": Never, the additional schema to lower, or none.
Result<std::optional<Step>> read_counts(LoweringContext& context, ObjectState& s) {
  auto min = parse_count_keyword(s.members, "minProperties", s.pointer);
  if (!min) return fail(std::move(min.error()));
  if (min->kind == CountValue::Kind::TooLarge) {
    return finished(context.builder.push_node(node::Never{}));
  }
  if (min->kind == CountValue::Kind::Count) s.min_properties = min->count;
  auto max = parse_count_keyword(s.members, "maxProperties", s.pointer);
  if (!max) return fail(std::move(max.error()));
  if (max->kind == CountValue::Kind::Count) {
    if (s.min_properties && max->count < *s.min_properties) {
      return finished(context.builder.push_node(node::Never{}));
    }
    s.max_properties = max->count;
  }
  const auto additional = find_member(s.members, "additionalProperties");
  if (additional && !additional->is_bool()) {
    return keyword_step(s, ObjectTarget::Additional, "additionalProperties", *additional);
  }
  return std::nullopt;
}

// The node for the gathered parts, chosen by "additionalProperties", the object closure policy
// and the unevaluated-properties scope.
Result<NodeId> push_object(LoweringContext& context, ObjectState& s) {
  IrBuilder& b = context.builder;
  const bool plain = !s.has_property_names && !s.min_properties && !s.max_properties &&
                     s.pattern_properties.empty();
  const auto additional = find_member(s.members, "additionalProperties");
  if (additional && additional->is_bool()) {
    if (!additional->bool_value() && plain) {
      return b.push_object_node(s.fields, s.required, ObjectClosure::ClosedByKeyword,
                                s.dependent_schemas, std::move(s.dependent_required));
    }
    s.additional.policy =
        additional->bool_value() ? AdditionalPolicy::True : AdditionalPolicy::False;
  } else if (!additional && !context.in_unevaluated_properties && plain) {
    if (context.object_closure == ObjectClosure::Closed) {
      return b.push_object_node(s.fields, s.required, ObjectClosure::Closed, s.dependent_schemas,
                                std::move(s.dependent_required));
    }
    if (context.object_closure == ObjectClosure::Diagnostic) {
      return b.push_unsupported("additionalProperties", UnsupportedReason::OpenAdditionalProperties,
                                s.pointer);
    }
  }
  return b.push_open_object_node(s.fields, s.required, s.pattern_properties, s.additional,
                                 s.property_names, s.min_properties, s.max_properties,
                                 s.dependent_schemas, std::move(s.dependent_required));
}

void compile_pattern_automata(ObjectState& s) {
  s.patterns_compiled = true;
  const auto patterns = find_member(s.members, "patternProperties");
  if (!patterns || !patterns->is_object()) return;
  s.pattern_automata.resize(patterns->size());
  for (std::size_t i = 0; i < patterns->size(); ++i) {
    // A regex the pattern check refuses makes the object an error or a diagnostic later on.
    const std::string_view regex = patterns->member(i).key;
    if (!check_pattern(regex, /*allow_lookaheads=*/true)) continue;
    if (auto dfa = compile_ecma_pattern_dfa(regex)) s.pattern_automata[i] = std::move(*dfa);
  }
}

MissingName classify_missing_name(const LoweringContext& context, ObjectState& s,
                                  std::string_view name) {
  if (!s.patterns_compiled) compile_pattern_automata(s);
  bool unknown = false;
  for (const auto& dfa : s.pattern_automata) {
    if (!dfa) {
      unknown = true;
    } else if (dfa->matches(name)) {
      return MissingName::AnyValue;
    }
  }
  if (unknown) return MissingName::PresenceOnly;
  if (const auto additional = find_member(s.members, "additionalProperties")) {
    if (!additional->is_bool()) return MissingName::Additional;
    return additional->bool_value() ? MissingName::AnyValue : MissingName::Unsatisfiable;
  }
  return context.in_unevaluated_properties ? MissingName::PresenceOnly : MissingName::AnyValue;
}

// The object node, then for each name required without a field, "not an object without it":
// Not(OpenObject{name: Never, additional true}).
Result<NodeId> push_object_with_presence(LoweringContext& context, ObjectState& s) {
  auto object = push_object(context, s);
  if (!object || s.presence_only.empty()) return object;
  IrBuilder& b = context.builder;
  std::vector<NodeId> parts;
  if (!try_reserve(parts, s.presence_only.size() + 1)) return fail(allocation_error());
  parts.push_back(*object);
  auto never = b.push_node(node::Never{});
  if (!never) return never;
  for (const std::string_view name : s.presence_only) {
    const std::vector<NamedNode> fields = {NamedNode{std::string(name), *never}};
    auto absent =
        b.push_open_object_node(fields, {false}, {}, AdditionalSpec{AdditionalPolicy::True},
                                std::nullopt, std::nullopt, std::nullopt, {}, {});
    if (!absent) return absent;
    auto present = b.push_node(node::Not{*absent});
    if (!present) return present;
    parts.push_back(*present);
  }
  return b.push_intersection_node(parts);
}

// Runs the checks up to the next sub-schema (returned as a step) or to the finished node.
Result<Step> advance(LoweringContext& context, ObjectState& s) {
  for (;;) {
    switch (s.phase) {
      case ObjectPhase::Start:
        if (auto r = start(s); !r) return fail(std::move(r.error()));
        s.phase = ObjectPhase::Properties;
        s.index = 0;
        break;
      case ObjectPhase::Properties:
        if (s.properties && s.index < s.properties->size()) {
          return member_step(s, ObjectTarget::Field, "properties", s.properties->member(s.index++),
                             true);
        }
        s.phase = ObjectPhase::Missing;
        s.index = 0;
        break;
      case ObjectPhase::Missing:
        while (s.index < s.required_names.size()) {
          const std::size_t i = s.index++;
          if (s.required_names.has_field(i)) continue;
          const std::string_view name = s.required_names.name(i);
          switch (classify_missing_name(context, s, name)) {
            case MissingName::AnyValue:
              s.target = ObjectTarget::MissingField;
              s.name = name;
              s.child_pointer.assign(s.pointer);
              return Step{Step::Kind::AnyValue, AstNode(), true, 0};
            case MissingName::Additional:
              // The node is filled in when "additionalProperties" has been lowered.
              s.additional_fields.push_back(s.fields.size());
              s.fields.emplace_back(std::string(name), 0);
              s.required.push_back(true);
              break;
            case MissingName::PresenceOnly:
              s.presence_only.push_back(name);
              break;
            case MissingName::Unsatisfiable:
              return finished(context.builder.push_node(node::Never{}));
          }
        }
        if (auto r = start_patterns(s); !r) return fail(std::move(r.error()));
        s.phase = ObjectPhase::Patterns;
        s.index = 0;
        break;
      case ObjectPhase::Patterns:
        if (s.pattern_members && s.index < s.pattern_members->size()) {
          const AstMember m = s.pattern_members->member(s.index++);
          if (auto checked = check_pattern(m.key, /*allow_lookaheads=*/true); !checked) {
            // Malformed regex syntax (or a builder limit) fails; what the engine cannot take
            // is reported and stands for the whole object.
            if (checked.error().code != ErrorCode::Unsupported) {
              return fail(std::move(checked.error()));
            }
            return finished(context.builder.push_unsupported(
                "patternProperties", classify_pattern_error(m.key),
                json_pointer_child(s.pointer, "patternProperties")));
          }
          return member_step(s, ObjectTarget::Pattern, "patternProperties", m, true);
        }
        if (auto r = start_dependencies(s); !r) return fail(std::move(r.error()));
        s.phase = ObjectPhase::DependentSchemas;
        s.index = 0;
        break;
      case ObjectPhase::DependentSchemas:
        // In-place parts of this schema: the unevaluated flags stay in force.
        if (s.dependent_schema_members && s.index < s.dependent_schema_members->size()) {
          return member_step(s, ObjectTarget::DependentSchema, "dependentSchemas",
                             s.dependent_schema_members->member(s.index++), false);
        }
        s.phase = ObjectPhase::DependencySchemas;
        s.index = 0;
        break;
      case ObjectPhase::DependencySchemas:
        if (s.index < s.dependency_schemas.size()) {
          return member_step(s, ObjectTarget::DependentSchema, "dependencies",
                             s.dependency_schemas[s.index++], false);
        }
        if (auto r = read_dependent_lists(s); !r) return fail(std::move(r.error()));
        s.phase = ObjectPhase::PropertyNames;
        break;
      case ObjectPhase::PropertyNames: {
        s.phase = ObjectPhase::Counts;
        const auto value = find_member(s.members, "propertyNames");
        s.has_property_names = value.has_value();
        if (value) return keyword_step(s, ObjectTarget::PropertyNames, "propertyNames", *value);
        break;
      }
      case ObjectPhase::Counts: {
        s.phase = ObjectPhase::Push;
        auto step = read_counts(context, s);
        if (!step) return fail(std::move(step.error()));
        if (*step) return **step;
        break;
      }
      case ObjectPhase::Push:
        return finished(push_object_with_presence(context, s));
    }
  }
}

void deliver(ObjectState& s, NodeId node) {
  // Every list was reserved in full before its phase began.
  switch (s.target) {
    case ObjectTarget::Field:
      s.fields.emplace_back(std::string(s.name), node);
      s.required.push_back(s.required_names.mark_field(s.name));
      break;
    case ObjectTarget::MissingField:
      s.fields.emplace_back(std::string(s.name), node);
      s.required.push_back(true);
      break;
    case ObjectTarget::Pattern:
      s.pattern_properties.emplace_back(std::string(s.name), node);
      break;
    case ObjectTarget::DependentSchema:
      s.dependent_schemas.emplace_back(std::string(s.name), node);
      break;
    case ObjectTarget::PropertyNames:
      s.property_names = node;
      break;
    case ObjectTarget::Additional:
      s.additional = AdditionalSpec{AdditionalPolicy::Schema, node};
      for (const std::size_t i : s.additional_fields) s.fields[i].second = node;
      break;
  }
}

[[gnu::noinline]] Result<Step> advance_guarded(LoweringContext& context, ObjectState& s) {
  try {
    return advance(context, s);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return fail(allocation_error());
}

[[gnu::noinline]] bool deliver_guarded(ObjectState& s, NodeId node) noexcept {
  try {
    deliver(s, node);
    return true;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return false;
}

[[gnu::noinline]] std::unique_ptr<ObjectState> new_state(const AstNode::MemberRange& members,
                                                         std::string_view pointer) noexcept {
  return std::unique_ptr<ObjectState>(new (std::nothrow) ObjectState(members, pointer));
}

}  // namespace

// The loop keeps one step and one child result; everything else is in the heap-held state.
Result<NodeId> lower_object_keywords(LoweringContext& context, const AstNode::MemberRange& members,
                                     std::string_view pointer, std::uint32_t depth) {
  const std::unique_ptr<ObjectState> state = new_state(members, pointer);
  if (!state) return fail(allocation_error());
  for (;;) {
    Result<Step> step = advance_guarded(context, *state);
    if (!step) return fail(std::move(step.error()));
    if (step->kind == Step::Kind::Finished) return step->node;
    Result<NodeId> child =
        lower_child_step(context, *step, state->child_pointer, depth, state->empty_schema);
    if (!child) return child;
    if (!deliver_guarded(*state, *child)) return fail(allocation_error());
  }
}

}  // namespace velquarix
