// The array branch of the typed keywords: an Array node (homogeneous items) or, with
// "prefixItems", a Tuple node (positional prefix and an optional tail); an unsatisfiable
// combination of counts gives Never. "additionalItems" is never read, and an array given as
// "items" is lowered as a schema, which refuses it like every non-object schema.
//
// Order: "minItems", "maxItems", "uniqueItems"; then either the prefix, the tail and "contains"
// (tuple) or "contains" and "items" (array). Sub-schemas ("items", each "prefixItems" element,
// "contains") are lowered at depth + 1 with both unevaluated flags cleared, one step at a time
// (child_schema_step.hpp).

#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/frontend/json_pointer.hpp"
#include "core/frontend/json_schema/child_schema_step.hpp"
#include "core/frontend/json_schema/lower_typed_keywords.hpp"
#include "core/frontend/json_schema/lowering_helpers.hpp"
#include "core/ir/node.hpp"
#include "core/primitives/fallible_reserve.hpp"

namespace velquarix {
namespace {

using Step = ChildSchemaStep;

enum class ArrayPhase : std::uint8_t { Start, Prefix, Tail, Contains, ContainsCounts, Items, Push };
// Where the node of the sub-schema being lowered goes.
enum class ArrayTarget : std::uint8_t { Prefix, Tail, Contains, Items };

struct ArrayState {
  ArrayState(const AstNode::MemberRange& m, std::string_view p) : members(m), pointer(p) {}

  AstNode::MemberRange members;
  std::string_view pointer;
  ArrayPhase phase = ArrayPhase::Start;
  ArrayTarget target = ArrayTarget::Prefix;
  std::string child_pointer;

  std::uint32_t min_items = 0;
  std::optional<std::uint32_t> max_items;
  bool unique_items = false;
  std::optional<AstNode> items;         // the first "items" member
  std::optional<AstNode> prefix_items;  // tuple road when present
  std::vector<NodeId> prefix;
  std::optional<NodeId> tail;
  std::optional<ContainsConstraint> contains;
  ItemsSpec items_spec;          // array road
  EmptySchemaMemo empty_schema;  // for prefixes of "{}" or "true"
};

[[gnu::noinline]] EngineError prefix_items_error(std::string_view pointer,
                                                 std::string_view message) {
  return malformed_error(json_pointer_child(pointer, "prefixItems"), "prefixItems", message);
}

Step finished(NodeId node) {
  return Step{Step::Kind::Finished, AstNode(), true, node};
}

Result<Step> never(LoweringContext& context) {
  auto node = context.builder.push_node(node::Never{});
  if (!node) return fail(std::move(node.error()));
  return finished(*node);
}

bool is_true(const std::optional<AstNode>& value) {
  return value && value->is_bool() && value->bool_value();
}

// The counts and "uniqueItems", and the road; a finished step when the counts cannot be met.
Result<std::optional<Step>> start(LoweringContext& context, ArrayState& s) {
  auto min = parse_count_keyword(s.members, "minItems", s.pointer);
  if (!min) return fail(std::move(min.error()));
  if (min->kind == CountValue::Kind::TooLarge) return never(context);
  if (min->kind == CountValue::Kind::Count) s.min_items = min->count;
  auto max = parse_count_keyword(s.members, "maxItems", s.pointer);
  if (!max) return fail(std::move(max.error()));
  if (max->kind == CountValue::Kind::Count) {
    if (max->count < s.min_items) return never(context);
    s.max_items = max->count;
  }
  if (const auto unique = find_member(s.members, "uniqueItems")) {
    if (!unique->is_bool()) {
      return fail(malformed_error(s.pointer, "uniqueItems", "uniqueItems must be a boolean"));
    }
    s.unique_items = unique->bool_value();
  }
  s.items = find_member(s.members, "items");
  s.prefix_items = find_member(s.members, "prefixItems");
  if (!s.prefix_items) {
    s.phase = ArrayPhase::Contains;
    return std::nullopt;
  }
  const AstNode prefix_items = *s.prefix_items;
  if (!prefix_items.is_array()) {
    return fail(prefix_items_error(s.pointer, "prefixItems must be an array"));
  }
  if (prefix_items.size() == 0) {
    return fail(prefix_items_error(s.pointer, "prefixItems must be non-empty"));
  }
  if (prefix_items.size() > std::numeric_limits<std::uint32_t>::max()) {
    return fail(ErrorCode::InternalLimitExceeded, Stage::L1, "tuple prefix length");
  }
  if (!try_reserve(s.prefix, prefix_items.size())) {
    return fail(ErrorCode::InternalLimitExceeded, Stage::L1, "tuple prefix allocation");
  }
  s.phase = ArrayPhase::Prefix;
  return std::nullopt;
}

Step schema_step(ArrayState& s, ArrayTarget target, AstNode value, std::string pointer) {
  s.target = target;
  s.child_pointer = std::move(pointer);
  return Step{Step::Kind::Schema, value, true, 0};
}

Result<NodeId> push_array_node(LoweringContext& context, const ArrayState& s) {
  if (s.prefix_items) {
    // A maximum below the prefix length is kept as written; later stages decide what it admits.
    return context.builder.push_tuple_node(s.prefix, s.tail, s.min_items, s.max_items,
                                           s.unique_items, s.contains,
                                           s.tail.has_value() && s.items.has_value());
  }
  node::Array array;
  array.items = s.items_spec;
  array.min_items = s.min_items;
  array.max_items = s.max_items;
  array.unique_items = s.unique_items;
  array.contains = s.contains;
  array.items_keyword = has_items_member(s.members);
  return context.builder.push_node(array);
}

Result<Step> push_array(LoweringContext& context, const ArrayState& s) {
  auto node = push_array_node(context, s);
  if (!node) return fail(std::move(node.error()));
  return finished(*node);
}

// Runs the checks up to the next sub-schema (returned as a step) or to the finished node.
Result<Step> advance(LoweringContext& context, ArrayState& s) {
  for (;;) {
    switch (s.phase) {
      case ArrayPhase::Start: {
        auto early = start(context, s);
        if (!early) return fail(std::move(early.error()));
        if (*early) return **early;
        break;
      }
      case ArrayPhase::Prefix: {
        const std::size_t i = s.prefix.size();
        if (i < s.prefix_items->size()) {
          return schema_step(
              s, ArrayTarget::Prefix, s.prefix_items->child(i),
              json_pointer_child(json_pointer_child(s.pointer, "prefixItems"), std::to_string(i)));
        }
        s.phase = ArrayPhase::Tail;
        break;
      }
      case ArrayPhase::Tail:
        s.phase = ArrayPhase::Contains;
        if (!s.items || is_true(s.items)) {
          // Any further element: the empty schema.
          s.target = ArrayTarget::Tail;
          s.child_pointer.assign(s.pointer);
          return Step{Step::Kind::AnyValue, AstNode(), true, 0};
        }
        if (s.items->is_bool()) {
          if (s.prefix.size() < s.min_items) return never(context);
          break;
        }
        return schema_step(s, ArrayTarget::Tail, *s.items, json_pointer_child(s.pointer, "items"));
      case ArrayPhase::Contains: {
        s.phase = s.prefix_items ? ArrayPhase::Push : ArrayPhase::Items;
        const auto value = find_member(s.members, "contains");
        if (!value) break;
        s.phase = ArrayPhase::ContainsCounts;
        s.contains = ContainsConstraint{};
        if (value->is_bool()) {
          s.contains->policy = value->bool_value() ? ContainsPolicy::True : ContainsPolicy::False;
          break;
        }
        return schema_step(s, ArrayTarget::Contains, *value,
                           json_pointer_child(s.pointer, "contains"));
      }
      case ArrayPhase::ContainsCounts: {
        s.phase = s.prefix_items ? ArrayPhase::Push : ArrayPhase::Items;
        auto min = parse_count_keyword(s.members, "minContains", s.pointer);
        if (!min) return fail(std::move(min.error()));
        if (min->kind == CountValue::Kind::TooLarge) return never(context);
        s.contains->min_contains = min->kind == CountValue::Kind::Count ? min->count : 1;
        auto max = parse_count_keyword(s.members, "maxContains", s.pointer);
        if (!max) return fail(std::move(max.error()));
        if (max->kind == CountValue::Kind::Count) {
          if (max->count < s.contains->min_contains) return never(context);
          s.contains->max_contains = max->count;
        }
        break;
      }
      case ArrayPhase::Items:
        s.phase = ArrayPhase::Push;
        // Absent or true: no items schema; any other value, false included, is a schema.
        if (s.items && !is_true(s.items)) {
          return schema_step(s, ArrayTarget::Items, *s.items,
                             json_pointer_child(s.pointer, "items"));
        }
        break;
      case ArrayPhase::Push:
        return push_array(context, s);
    }
  }
}

void deliver(ArrayState& s, NodeId node) {
  switch (s.target) {
    case ArrayTarget::Prefix:
      s.prefix.push_back(node);  // reserved in full
      break;
    case ArrayTarget::Tail:
      s.tail = node;
      break;
    case ArrayTarget::Contains:
      s.contains->policy = ContainsPolicy::Schema;
      s.contains->schema = node;
      break;
    case ArrayTarget::Items:
      s.items_spec = ItemsSpec{ItemsPolicy::Schema, node};
      break;
  }
}

[[gnu::noinline]] Result<Step> advance_guarded(LoweringContext& context, ArrayState& s) {
  try {
    return advance(context, s);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return fail(ErrorCode::InternalLimitExceeded, Stage::L1, "array keyword allocation");
}

[[gnu::noinline]] std::unique_ptr<ArrayState> new_state(const AstNode::MemberRange& members,
                                                        std::string_view pointer) noexcept {
  return std::unique_ptr<ArrayState>(new (std::nothrow) ArrayState(members, pointer));
}

}  // namespace

// The loop keeps one step and one child result; everything else is in the heap-held state.
Result<NodeId> lower_array_keywords(LoweringContext& context, const AstNode::MemberRange& members,
                                    std::string_view pointer, std::uint32_t depth) {
  const std::unique_ptr<ArrayState> state = new_state(members, pointer);
  if (!state) return fail(ErrorCode::InternalLimitExceeded, Stage::L1, "array keyword allocation");
  for (;;) {
    Result<Step> step = advance_guarded(context, *state);
    if (!step) return fail(std::move(step.error()));
    if (step->kind == Step::Kind::Finished) return step->node;
    Result<NodeId> child =
        lower_child_step(context, *step, state->child_pointer, depth, state->empty_schema);
    if (!child) return child;
    deliver(*state, *child);
  }
}

}  // namespace velquarix
