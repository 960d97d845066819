// The object branch of the typed keywords: a closed Object node, an OpenObject node, Never for
// unsatisfiable property counts, or a diagnostic (an unsupported pattern-property regex, or an
// object without "additionalProperties" that the caller wants reported).
//
// Keywords are read by their first member, in a fixed order: "required", "properties", the
// missing required names, "patternProperties", "dependentSchemas" and "dependencies",
// "dependentRequired", "propertyNames", "minProperties", "maxProperties", "additionalProperties".
// Schemas wider than a few names are common (generated tool signatures run to thousands of
// properties), so every membership test goes through a hash set keyed under the process seed:
// the branch is linear in the number of names.
//
// Property values, pattern-property values, missing required names, "propertyNames" and
// "additionalProperties" are lowered with both unevaluated flags cleared; the dependent schemas
// are in-place parts of this schema and keep the flags in force.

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
#include "core/frontend/json_schema/lower_schema.hpp"
#include "core/frontend/json_schema/lower_type.hpp"
#include "core/frontend/json_schema/lower_typed_keywords.hpp"
#include "core/frontend/json_schema/lowering_helpers.hpp"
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

// Everything the node constructors take, gathered step by step.
struct ObjectParts {
  RequiredNames required_names;
  std::vector<NamedNode> fields;
  std::vector<bool> required;
  std::vector<NamedNode> pattern_properties;
  std::vector<NamedNode> dependent_schemas;
  std::vector<DependentRequiredEntry> dependent_required;
  std::optional<NodeId> property_names;
  std::optional<std::uint32_t> min_properties;
  std::optional<std::uint32_t> max_properties;
};

[[gnu::noinline]] EngineError keyword_error(std::string_view pointer, std::string_view key,
                                            std::string_view message) {
  return malformed_error(json_pointer_child(pointer, key), key, message);
}

[[gnu::noinline]] EngineError allocation_error() {
  return EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L1,
                           "object keyword allocation");
}

// The schema `value` at pointer + "/" + key + "/" + name, with both flags cleared or unchanged.
Result<NodeId> lower_member_schema(LoweringContext& context, AstNode value,
                                   std::string_view pointer, std::string_view key,
                                   std::string_view name, bool clear_flags, std::uint32_t depth) {
  const std::string child = json_pointer_child(json_pointer_child(pointer, key), name);
  if (!clear_flags) return lower_at_location(context, value, child, depth + 1);
  const ClearedUnevaluatedScope cleared(context);
  return lower_at_location(context, value, child, depth + 1);
}

// The schema `value` of keyword `key` at pointer + "/" + key, flags cleared.
Result<NodeId> lower_keyword_schema(LoweringContext& context, AstNode value,
                                    std::string_view pointer, std::string_view key,
                                    std::uint32_t depth) {
  const ClearedUnevaluatedScope cleared(context);
  return lower_at_location(context, value, json_pointer_child(pointer, key), depth + 1);
}

// The empty schema, for a required name without a property schema.
Result<NodeId> lower_any_value(LoweringContext& context, std::string_view pointer,
                               std::uint32_t depth) {
  const ClearedUnevaluatedScope cleared(context);
  return lower_untyped(context, no_members(), pointer, depth + 1);
}

Result<void> read_required(const AstNode::MemberRange& members, std::string_view pointer,
                           ObjectParts& parts) {
  const auto value = find_member(members, "required");
  if (!value) return {};
  if (!value->is_array())
    return fail(keyword_error(pointer, "required", "required must be an array"));
  if (!parts.required_names.reserve(value->size())) return fail(allocation_error());
  for (const AstNode name : value->elements()) {
    if (!name.is_string()) {
      return fail(keyword_error(pointer, "required", "required names must be strings"));
    }
    if (!parts.required_names.add(name.text())) {
      return fail(keyword_error(pointer, "required", "duplicate required name"));
    }
  }
  return {};
}

// "properties" in document order, then every required name that has no property schema.
Result<void> lower_fields(LoweringContext& context, const AstNode::MemberRange& members,
                          std::string_view pointer, std::uint32_t depth, ObjectParts& parts) {
  const auto properties = find_member(members, "properties");
  if (properties && !properties->is_object()) {
    return fail(keyword_error(pointer, "properties", "properties must be an object"));
  }
  const std::size_t declared = properties ? properties->size() : 0;
  const std::size_t capacity = declared + parts.required_names.size();
  if (!try_reserve(parts.fields, capacity) || !try_reserve(parts.required, capacity)) {
    return fail(allocation_error());
  }
  if (properties) {
    for (const AstMember m : properties->members()) {
      auto schema = lower_member_schema(context, m.value, pointer, "properties", m.key,
                                        /*clear_flags=*/true, depth);
      if (!schema) return fail(std::move(schema.error()));
      parts.fields.emplace_back(std::string(m.key), *schema);
      parts.required.push_back(parts.required_names.mark_field(m.key));
    }
  }
  const RequiredNames& required = parts.required_names;
  for (std::size_t i = 0; i < required.size(); ++i) {
    if (required.has_field(i)) continue;
    auto schema = lower_any_value(context, pointer, depth);
    if (!schema) return fail(std::move(schema.error()));
    parts.fields.emplace_back(std::string(required.name(i)), *schema);
    parts.required.push_back(true);
  }
  return {};
}

// The pattern properties; a regex the engine cannot take makes its diagnostic the branch's result
// (returned as a node), a malformed one fails.
Result<std::optional<NodeId>> lower_pattern_properties(LoweringContext& context,
                                                       const AstNode::MemberRange& members,
                                                       std::string_view pointer,
                                                       std::uint32_t depth, ObjectParts& parts) {
  const auto value = find_member(members, "patternProperties");
  if (!value) return std::nullopt;
  if (!value->is_object()) {
    return fail(keyword_error(pointer, "patternProperties", "patternProperties must be an object"));
  }
  if (!try_reserve(parts.pattern_properties, value->size())) return fail(allocation_error());
  for (const AstMember m : value->members()) {
    if (auto checked = check_pattern(m.key, /*allow_lookaheads=*/true); !checked) {
      if (checked.error().code != ErrorCode::Unsupported) return fail(std::move(checked.error()));
      auto node =
          context.builder.push_unsupported("patternProperties", classify_pattern_error(m.key),
                                           json_pointer_child(pointer, "patternProperties"));
      if (!node) return fail(std::move(node.error()));
      return *node;
    }
    auto schema = lower_member_schema(context, m.value, pointer, "patternProperties", m.key,
                                      /*clear_flags=*/true, depth);
    if (!schema) return fail(std::move(schema.error()));
    parts.pattern_properties.emplace_back(std::string(m.key), *schema);
  }
  return std::nullopt;
}

void append_pairs(DependencyPairs& pairs, std::vector<DependentRequiredEntry>& out) {
  for (DependencyPair& pair : pairs) {
    out.emplace_back(std::move(pair.trigger), std::move(pair.names));
  }
}

// "dependentSchemas", then the entries of "dependencies": its schemas are lowered after those of
// "dependentSchemas", its name lists join those of "dependentRequired".
Result<void> lower_dependencies(LoweringContext& context, const AstNode::MemberRange& members,
                                std::string_view pointer, std::uint32_t depth, ObjectParts& parts) {
  const auto dependent_schemas = find_member(members, "dependentSchemas");
  if (dependent_schemas && !dependent_schemas->is_object()) {
    return fail(keyword_error(pointer, "dependentSchemas", "dependentSchemas must be an object"));
  }
  const auto dependencies = find_member(members, "dependencies");
  std::vector<AstMember> schema_entries;
  std::vector<AstMember> list_entries;
  DependencyPairs lists;
  if (dependencies) {
    if (!dependencies->is_object()) {
      return fail(keyword_error(pointer, "dependencies", "dependencies must be an object"));
    }
    for (const AstMember m : dependencies->members()) {
      if (m.value.is_bool() || m.value.is_object()) {
        schema_entries.push_back(m);
      } else if (m.value.is_array()) {
        list_entries.push_back(m);
      } else {
        return fail(
            malformed_error(json_pointer_child(json_pointer_child(pointer, "dependencies"), m.key),
                            "dependencies", "a dependencies entry must be an array or a schema"));
      }
    }
    auto read = read_dependency_pairs("dependencies", list_entries,
                                      json_pointer_child(pointer, "dependencies"));
    if (!read) return fail(std::move(read.error()));
    lists = std::move(*read);
  }

  const std::size_t schema_count =
      (dependent_schemas ? dependent_schemas->size() : 0) + schema_entries.size();
  if (!try_reserve(parts.dependent_schemas, schema_count)) return fail(allocation_error());
  if (dependent_schemas) {
    for (const AstMember m : dependent_schemas->members()) {
      auto schema = lower_member_schema(context, m.value, pointer, "dependentSchemas", m.key,
                                        /*clear_flags=*/false, depth);
      if (!schema) return fail(std::move(schema.error()));
      parts.dependent_schemas.emplace_back(std::string(m.key), *schema);
    }
  }
  for (const AstMember m : schema_entries) {
    auto schema = lower_member_schema(context, m.value, pointer, "dependencies", m.key,
                                      /*clear_flags=*/false, depth);
    if (!schema) return fail(std::move(schema.error()));
    parts.dependent_schemas.emplace_back(std::string(m.key), *schema);
  }

  auto required = read_dependent_required(members, pointer);
  if (!required) return fail(std::move(required.error()));
  if (!try_reserve(parts.dependent_required, required->size() + lists.size())) {
    return fail(allocation_error());
  }
  append_pairs(*required, parts.dependent_required);
  append_pairs(lists, parts.dependent_required);
  return {};
}

// The node for the gathered parts, chosen by "additionalProperties", the object closure policy
// and the unevaluated-properties scope.
Result<NodeId> push_object(LoweringContext& context, const AstNode::MemberRange& members,
                           std::string_view pointer, std::uint32_t depth, ObjectParts& parts,
                           bool has_property_names) {
  IrBuilder& b = context.builder;
  const bool plain = !has_property_names && !parts.min_properties && !parts.max_properties &&
                     parts.pattern_properties.empty();
  const auto additional = find_member(members, "additionalProperties");
  AdditionalSpec spec;  // keyword absent
  if (additional && !additional->is_bool()) {
    auto schema =
        lower_keyword_schema(context, *additional, pointer, "additionalProperties", depth);
    if (!schema) return schema;
    spec = AdditionalSpec{AdditionalPolicy::Schema, *schema};
  } else if (additional) {
    if (!additional->bool_value() && plain) {
      return b.push_object_node(parts.fields, parts.required, ObjectClosure::ClosedByKeyword,
                                parts.dependent_schemas, std::move(parts.dependent_required));
    }
    spec.policy = additional->bool_value() ? AdditionalPolicy::True : AdditionalPolicy::False;
  } else if (!context.in_unevaluated_properties && plain) {
    if (context.object_closure == ObjectClosure::Closed) {
      return b.push_object_node(parts.fields, parts.required, ObjectClosure::Closed,
                                parts.dependent_schemas, std::move(parts.dependent_required));
    }
    if (context.object_closure == ObjectClosure::Diagnostic) {
      return b.push_unsupported("additionalProperties", UnsupportedReason::OpenAdditionalProperties,
                                pointer);
    }
  }
  return b.push_open_object_node(parts.fields, parts.required, parts.pattern_properties, spec,
                                 parts.property_names, parts.min_properties, parts.max_properties,
                                 parts.dependent_schemas, std::move(parts.dependent_required));
}

Result<NodeId> lower_object_parts(LoweringContext& context, const AstNode::MemberRange& members,
                                  std::string_view pointer, std::uint32_t depth,
                                  ObjectParts& parts) {
  if (auto r = read_required(members, pointer, parts); !r) return fail(std::move(r.error()));
  if (auto r = lower_fields(context, members, pointer, depth, parts); !r) {
    return fail(std::move(r.error()));
  }
  auto diagnostic = lower_pattern_properties(context, members, pointer, depth, parts);
  if (!diagnostic) return fail(std::move(diagnostic.error()));
  if (*diagnostic) return **diagnostic;
  if (auto r = lower_dependencies(context, members, pointer, depth, parts); !r) {
    return fail(std::move(r.error()));
  }
  const auto property_names = find_member(members, "propertyNames");
  if (property_names) {
    auto schema = lower_keyword_schema(context, *property_names, pointer, "propertyNames", depth);
    if (!schema) return schema;
    parts.property_names = *schema;
  }
  auto min = parse_count_keyword(members, "minProperties", pointer);
  if (!min) return fail(std::move(min.error()));
  if (min->kind == CountValue::Kind::TooLarge) return context.builder.push_node(node::Never{});
  if (min->kind == CountValue::Kind::Count) parts.min_properties = min->count;
  auto max = parse_count_keyword(members, "maxProperties", pointer);
  if (!max) return fail(std::move(max.error()));
  if (max->kind == CountValue::Kind::Count) {
    if (parts.min_properties && max->count < *parts.min_properties) {
      return context.builder.push_node(node::Never{});
    }
    parts.max_properties = max->count;
  }
  return push_object(context, members, pointer, depth, parts, property_names.has_value());
}

}  // namespace

Result<NodeId> lower_object_keywords(LoweringContext& context, const AstNode::MemberRange& members,
                                     std::string_view pointer, std::uint32_t depth) {
  // The parts live on the heap: this frame is on the recursive path of every nested object.
  try {
    auto parts = std::make_unique<ObjectParts>();
    return lower_object_parts(context, members, pointer, depth, *parts);
  } catch (const std::bad_alloc&) {
    return fail(allocation_error());
  } catch (const std::length_error&) {
    return fail(allocation_error());
  }
}

}  // namespace velquarix
