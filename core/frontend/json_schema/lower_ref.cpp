#include "core/frontend/json_schema/lower_ref.hpp"

#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/frontend/json_pointer.hpp"
#include "core/frontend/json_schema/lower_schema.hpp"
#include "core/frontend/json_schema/lowering_helpers.hpp"
#include "core/frontend/resources/resource_graph.hpp"
#include "core/ir/node.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/primitives/utf8.hpp"

// Stack use: lower_ref sits on the lowering's recursion path (a reference target is lowered from
// inside it), so it keeps few locals and leaves decoding, cycle analysis, map updates and error
// building to separate non-inlined functions whose frames are gone before the target is lowered.

namespace velquarix {
namespace {

constexpr std::string_view kRef = "$ref";
constexpr std::string_view kMemo = "lowered reference memo";

[[gnu::noinline]] std::unexpected<EngineError> ref_error(std::string_view pointer,
                                                         std::string_view message) {
  return std::unexpected(malformed_error(pointer, kRef, message));
}

[[gnu::noinline]] std::unexpected<EngineError> ref_child_error(std::string_view pointer,
                                                               std::string_view message) {
  return std::unexpected(malformed_error(json_pointer_child(pointer, kRef), kRef, message));
}

[[gnu::noinline]] std::unexpected<EngineError> memo_error() {
  return fail(ErrorCode::InternalLimitExceeded, Stage::L1, kMemo);
}

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The fragment of a local reference text, percent-decoded. Unlike URI fragments elsewhere, a "%"
// that does not start an escape is an error here, not a literal byte.
Result<std::string> decode_local_fragment(std::string_view text) {
  if (text.empty() || text.front() != '#') {
    return ref_error("", "local reference must begin with a fragment marker");
  }
  const std::string_view fragment = text.substr(1);
  std::string out;
  if (!try_reserve(out, fragment.size())) {
    return fail(ErrorCode::InternalLimitExceeded, Stage::L1, "reference fragment allocation");
  }
  // Within the reservation: decoding never lengthens the text.
  for (std::size_t i = 0; i < fragment.size(); ++i) {
    if (fragment[i] != '%') {
      out.push_back(fragment[i]);
      continue;
    }
    const int hi = fragment.size() - i >= 3 ? hex_value(fragment[i + 1]) : -1;
    const int lo = fragment.size() - i >= 3 ? hex_value(fragment[i + 2]) : -1;
    if (hi < 0 || lo < 0) return ref_error("", "invalid percent-encoded fragment");
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  if (!is_valid_utf8(out)) return ref_error("", "reference fragment is not valid UTF-8");
  return out;
}

// The node a decoded fragment names: a pointer fragment is followed through the document, any
// other is an anchor name. May throw on allocation (callers catch).
std::optional<AstNode> find_fragment_target(const LoweringContext& context,
                                            std::string_view fragment) {
  if (fragment.empty()) return context.document_root;
  if (fragment.front() == '/') return context.pointer_index.find(fragment);
  const auto it = context.anchor_index.find(fragment);
  if (it == context.anchor_index.end()) return std::nullopt;
  return it->second;
}

// The explicit-stack walk of the reference graph. Each frame is one reference text on the current
// chain with its edge list and the next edge to visit; `position_` finds a text on the chain, and
// `unmarked_` is a disjoint-set forest over chain positions (1-based; a position points to itself
// while unmarked, to a lower position once marked) so that marking a closed cycle skips the part
// of the chain already marked and a long chain with many back edges stays linear.
class CycleWalk {
 public:
  explicit CycleWalk(LoweringContext& context) : context_(context) {}

  Result<void> run(std::string_view text) {
    auto visited = visit(text);
    if (!visited) return visited;
    while (!frames_.empty()) {
      Frame& top = frames_.back();
      if (top.next == top.edges->refs.size()) {
        leave();
        continue;
      }
      const std::string_view edge = top.edges->refs[top.next++];
      visited = visit(edge);
      if (!visited) return visited;
    }
    return {};
  }

 private:
  struct Frame {
    std::string_view text;  // the caller's text or an entry of a `ref_targets` list; both stay put
    RefTargetEdges* edges;
    std::size_t next;
  };

  Result<void> visit(std::string_view text) {
    if (context_.ref_recursion.find(text) != context_.ref_recursion.end()) return {};
    if (const auto it = position_.find(text); it != position_.end()) {
      mark_from(it->second);
      return {};
    }
    auto edges = target_edges(text);
    if (!edges) return std::unexpected(std::move(edges.error()));
    const auto pos = static_cast<std::uint32_t>(frames_.size());
    // A settled target's texts all have their flags: visiting them would change nothing.
    frames_.push_back({text, *edges, (*edges)->settled ? (*edges)->refs.size() : 0});
    position_.emplace(text, pos);
    unmarked_.push_back(pos + 1);
    return {};
  }

  void leave() {
    const Frame top = frames_.back();
    if (context_.ref_recursion.find(top.text) == context_.ref_recursion.end()) {
      context_.ref_recursion.emplace(std::string(top.text), false);
    }
    top.edges->settled = true;
    position_.erase(top.text);
    frames_.pop_back();
    unmarked_.pop_back();
  }

  // Marks true every text from chain position `first` (0-based) to the top.
  void mark_from(std::uint32_t first) {
    for (std::uint32_t q = find_unmarked(static_cast<std::uint32_t>(frames_.size())); q > first;
         q = find_unmarked(q - 1)) {
      const std::string_view text = frames_[q - 1].text;
      if (const auto it = context_.ref_recursion.find(text); it != context_.ref_recursion.end()) {
        it->second = true;
      } else {
        context_.ref_recursion.emplace(std::string(text), true);
      }
      unmarked_[q - 1] = q - 1;
    }
  }

  // The highest unmarked 1-based chain position at or below `q`, 0 when there is none.
  std::uint32_t find_unmarked(std::uint32_t q) {
    std::uint32_t root = q;
    while (root != 0 && unmarked_[root - 1] != root) root = unmarked_[root - 1];
    while (q != root) {
      const std::uint32_t next = unmarked_[q - 1];
      unmarked_[q - 1] = root;
      q = next;
    }
    return root;
  }

  // The edge list of a text's target: resolved and scanned once per decoded fragment. (Each text
  // is pushed at most once per lowering, so keying by fragment loses nothing.)
  Result<RefTargetEdges*> target_edges(std::string_view text) {
    auto fragment = decode_local_fragment(text);
    if (!fragment) return std::unexpected(std::move(fragment.error()));
    if (const auto it = context_.ref_edges.find(*fragment); it != context_.ref_edges.end()) {
      return &context_.ref_targets[it->second];
    }
    RefTargetEdges edges;
    if (const auto target = find_fragment_target(context_, *fragment)) {
      auto collected = collect_ref_strings(*target, edges.refs);
      if (!collected) return std::unexpected(std::move(collected.error()));
    }
    const auto index = static_cast<std::uint32_t>(context_.ref_targets.size());
    context_.ref_targets.push_back(std::move(edges));
    context_.ref_edges.emplace(std::move(*fragment), index);
    return &context_.ref_targets.back();
  }

  LoweringContext& context_;
  std::vector<Frame> frames_;
  std::unordered_map<std::string_view, std::uint32_t, SeededStringHash> position_;
  std::vector<std::uint32_t> unmarked_;
};

// The slot of a reference text on a cycle, when it has one.
std::optional<std::uint32_t> find_ref_slot(const LoweringContext& context,
                                           std::string_view text) noexcept {
  const auto it = context.ref_slots.find(text);
  if (it == context.ref_slots.end()) return std::nullopt;
  return it->second;
}

[[gnu::noinline]] Result<void> record_ref_slot(LoweringContext& context, std::string_view text,
                                               std::uint32_t slot) {
  try {
    context.ref_slots.emplace(std::string(text), slot);
    return {};
  } catch (const std::bad_alloc&) {
    return memo_error();
  } catch (const std::length_error&) {
    return memo_error();
  }
}

[[gnu::noinline]] Result<void> record_lowered_ref(LoweringContext& context, LocalRefKey&& key,
                                                  NodeId node) {
  try {
    // A later lowering of the same key replaces an earlier one; either node is the target's.
    context.lowered_refs.insert_or_assign(std::move(key), node);
    return {};
  } catch (const std::bad_alloc&) {
    return memo_error();
  } catch (const std::length_error&) {
    return memo_error();
  }
}

// A reference off every cycle: its target at the holding schema's pointer, once per memo key. The
// key is the resolved target, not the reference text: texts that differ only in their percent
// escapes (or a pointer and an anchor naming one schema) would otherwise each lower the target
// again, and a small document can hold thousands of spellings.
Result<NodeId> lower_in_place(LoweringContext& context, AstNode target, std::string_view pointer,
                              std::uint32_t depth) {
  LocalRefKey key{target.identity(), context.in_unevaluated_properties,
                  context.in_unevaluated_items};
  if (const auto it = context.lowered_refs.find(key); it != context.lowered_refs.end()) {
    return it->second;
  }
  Result<NodeId> node = lower_at_location(context, target, pointer, depth + 1);
  if (!node) return node;
  auto recorded = record_lowered_ref(context, std::move(key), *node);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  return node;
}

// A reference on a cycle: a new slot, which every use of the text met while its target is lowered
// refers to; then the slot's target, and a Ref to the slot.
Result<NodeId> lower_recursive(LoweringContext& context, std::string_view text, AstNode target,
                               std::string_view pointer, std::uint32_t depth) {
  auto slot = context.builder.new_def_slot();
  if (!slot) return std::unexpected(std::move(slot.error()));
  auto recorded = record_ref_slot(context, text, *slot);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  Result<NodeId> node = lower_at_location(context, target, pointer, depth + 1);
  if (!node) return node;
  auto assigned = context.builder.assign_def_slot(*slot, *node);
  if (!assigned) return std::unexpected(std::move(assigned.error()));
  return context.builder.push_node(node::Ref{*slot});
}

// What a local reference text becomes before any target is lowered.
struct LocalRefPlan {
  AstNode target;
  bool recursive = false;
};

[[gnu::noinline]] Result<LocalRefPlan> plan_local_ref(LoweringContext& context,
                                                      std::string_view text,
                                                      std::string_view pointer) {
  auto target = resolve_local_ref(context, text);
  if (!target) return std::unexpected(std::move(target.error()));
  if (!*target) return ref_child_error(pointer, "$ref target not found");
  auto recursive = is_recursive_ref(context, text);
  if (!recursive) return std::unexpected(std::move(recursive.error()));
  return LocalRefPlan{**target, *recursive};
}

[[gnu::noinline]] std::unexpected<EngineError> occurrence_error(std::string_view message) {
  return fail(ErrorCode::Malformed, Stage::L1, message);
}

[[gnu::noinline]] std::unexpected<EngineError> slot_map_error(std::string_view message) {
  return fail(ErrorCode::InternalLimitExceeded, Stage::L1, message);
}

[[gnu::noinline]] Result<NodeId> non_regular_ref(LoweringContext& context,
                                                 std::string_view pointer) {
  return context.builder.push_unsupported(kRef, UnsupportedReason::NonRegularRef,
                                          json_pointer_child(pointer, kRef));
}

}  // namespace

Result<std::optional<AstNode>> resolve_local_ref(const LoweringContext& context,
                                                 std::string_view text) {
  auto fragment = decode_local_fragment(text);
  if (!fragment) return std::unexpected(std::move(fragment.error()));
  try {
    return find_fragment_target(context, *fragment);
  } catch (const std::bad_alloc&) {
    return fail(ErrorCode::InternalLimitExceeded, Stage::L1, "reference fragment allocation");
  } catch (const std::length_error&) {
    return fail(ErrorCode::InternalLimitExceeded, Stage::L1, "reference fragment allocation");
  }
}

Result<void> analyse_ref_recursion(LoweringContext& context, std::string_view text) {
  try {
    CycleWalk walk(context);
    return walk.run(text);
  } catch (const std::bad_alloc&) {
    return memo_error();
  } catch (const std::length_error&) {
    return memo_error();
  }
}

Result<bool> is_recursive_ref(LoweringContext& context, std::string_view text) {
  if (const auto it = context.ref_recursion.find(text); it != context.ref_recursion.end()) {
    return it->second;
  }
  auto analysed = analyse_ref_recursion(context, text);
  if (!analysed) return std::unexpected(std::move(analysed.error()));
  const auto it = context.ref_recursion.find(text);
  return it != context.ref_recursion.end() && it->second;
}

Result<ReferenceTarget> find_reference_target(const LoweringContext& context,
                                              std::string_view pointer, std::string_view keyword,
                                              bool dynamic) {
  const ResourceGraph& graph = *context.resource_graph;
  const auto location = find_schema_location(context, pointer);
  if (!location) {
    return std::unexpected(malformed_error(pointer, keyword, "reference location is not indexed"));
  }
  if (*location >= graph.reference_slots.size()) {
    return occurrence_error("reference location index is invalid");
  }
  const ReferenceSlots& slots = graph.reference_slots[*location];
  const std::uint32_t index = dynamic ? slots.dynamic_reference : slots.static_reference;
  if (index >= graph.resolved_references.size()) {
    return occurrence_error("resolved reference occurrence is not indexed");
  }
  const ResolvedReference& occurrence = graph.resolved_references[index];
  if (occurrence.location != *location || occurrence.is_dynamic != dynamic) {
    return occurrence_error("resolved reference occurrence is inconsistent");
  }
  ReferenceTarget target;
  target.kind = static_cast<std::uint32_t>(occurrence.target_kind);
  if (target.kind <= static_cast<std::uint32_t>(TargetKind::PointerFragment)) {
    target.location = occurrence.target;
    return target;
  }
  if (occurrence.target >= graph.anchors.size()) return occurrence_error("anchor ID is invalid");
  target.anchor = occurrence.target;
  target.location = graph.anchors[occurrence.target].location;
  return target;
}

Result<NodeId> slot_for_location(LoweringContext& context, std::uint32_t location) {
  if (const auto it = context.location_slots.find(location); it != context.location_slots.end()) {
    return context.builder.push_node(node::Ref{it->second});
  }
  auto slot = context.builder.new_def_slot();
  if (!slot) return std::unexpected(std::move(slot.error()));
  try {
    context.location_slots.emplace(location, *slot);
  } catch (const std::bad_alloc&) {
    return slot_map_error("reference location slot");
  }
  try {
    context.pending_locations.push_back(location);
  } catch (const std::bad_alloc&) {
    return slot_map_error("pending reference location");
  } catch (const std::length_error&) {
    return slot_map_error("pending reference location");
  }
  return context.builder.push_node(node::Ref{*slot});
}

Result<NodeId> lower_ref(LoweringContext& context, AstNode value, std::string_view pointer,
                         std::uint32_t depth) {
  if (!value.is_string()) return ref_child_error(pointer, "$ref must be a string");
  if (context.resource_graph != nullptr) {
    // The graph resolved every reference already: the reference is a slot for its target.
    auto target = find_reference_target(context, pointer, kRef, false);
    if (!target) return std::unexpected(std::move(target.error()));
    return slot_for_location(context, target->location);
  }
  const std::string_view text = value.text();
  if (const auto slot = find_ref_slot(context, text)) {
    return context.builder.push_node(node::Ref{*slot});
  }
  if (text.empty() || text.front() != '#') return non_regular_ref(context, pointer);
  auto plan = plan_local_ref(context, text, pointer);
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (plan->recursive) return lower_recursive(context, text, plan->target, pointer, depth);
  return lower_in_place(context, plan->target, pointer, depth);
}

}  // namespace velquarix
