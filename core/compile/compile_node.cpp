// Compiling IR nodes into one ByteDfa.
//
// In: a validated SchemaIR and a node id. Out: the anchored ByteDfa of the node's JSON texts.
// Entry points: compile_regular_ir (a whole IR), compile_node (with whitespace around),
// compile_node_direct (without).
//
// A compile call owns one NodeCompiler. Its plan walks the directly composed region below the
// requested nodes once (explicit stack, one map entry per node reached), counting each node's
// users and the depth of the longest chain of composed nodes; the depth cap is applied there,
// before anything is built. The compile walk then visits the same region depth first with an
// explicit stack: checks on entry, children in order (a child already built is only referenced),
// the node's own automaton after its last child, and its children's automata dropped once their
// last user is built. Nodes outside the composed region (scalars, strings, plain integers, mixed
// enums, arrays the text lowering takes or refuses) are leaves compiled by lower_to_regex and the
// regex road.
//
// Arrays of exactly one item and tuples of one count are plain concatenations: such a node keeps
// its parts (brackets, separators, its items' parts) instead of an automaton, and the first
// parent that needs one automaton concatenates them once. A union counts its branches as they
// are built and stops at the first that takes them past its admission cap.
//
// Work: every reachable node is compiled once; each composed level that is not a plain
// concatenation determinises the automaton of everything below it again, so a chain of d such
// levels costs O(d * states). Every automaton built and every operand read is charged to the
// call, which is refused past kMaxCompositionWork states: whatever the nesting, a call stays well
// under a second.

#include "core/compile/compile_node.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "core/automaton/bracketed_shuffle.hpp"
#include "core/automaton/epsilon_nfa.hpp"
#include "core/automaton/graph.hpp"
#include "core/automaton/integer_range_dfa.hpp"
#include "core/automaton/multiple_of.hpp"
#include "core/automaton/regex_road.hpp"
#include "core/automaton/string_trie.hpp"
#include "core/compile/detail/node_compiler.hpp"
#include "core/compile/lower_to_regex.hpp"
#include "core/compile/object_compiler.hpp"
#include "core/ir/diagnostic_error.hpp"
#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/routing/child_ids.hpp"
#include "core/routing/routing.hpp"

namespace velquarix {
namespace {

using detail::ChildIds;
using detail::FixedAutomata;

EngineError l2_reference_error(std::string_view message) {
  return EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L2, message);
}

std::unexpected<EngineError> node_id_out_of_range() {
  return fail(l2_reference_error("node id out of range"));
}

// The children a composed node is built from, in the order they are compiled. Runs outside their
// arena give no children; the node's own entry check refuses them.
ChildIds composed_children(const SchemaIR& ir, const Node& node) noexcept {
  ChildIds ids(ir);
  switch (node.kind()) {
    case NodeKind::Array:
      ids.add_one(node.as<node::Array>()->items.schema);
      break;
    case NodeKind::Tuple: {
      const auto& t = *node.as<node::Tuple>();
      ids.add_node_refs(t.prefix);
      if (t.tail) ids.add_one(*t.tail);
      break;
    }
    case NodeKind::Object:
      ids.add_prop_values(node.as<node::Object>()->fields);
      break;
    case NodeKind::Union:
      ids.add_node_refs(node.as<node::Union>()->branches);
      break;
    case NodeKind::Intersection:
      ids.add_node_refs(node.as<node::Intersection>()->branches);
      break;
    case NodeKind::ExactlyOne:
      ids.add_node_refs(node.as<node::ExactlyOne>()->branches);
      break;
    default:
      break;
  }
  return ids;
}

Run branch_run(const Node& node) noexcept {
  switch (node.kind()) {
    case NodeKind::Union:
      return node.as<node::Union>()->branches;
    case NodeKind::Intersection:
      return node.as<node::Intersection>()->branches;
    case NodeKind::ExactlyOne:
      return node.as<node::ExactlyOne>()->branches;
    default:
      return {};
  }
}

EngineError depth_error() {
  return compiler_allocation_error("composition depth");
}

Result<ByteDfa> union_of(std::span<const ByteDfa* const> branches) {
  return union_dfa(branches);
}

// union_of({x, empty}) where that union only marks x's start accepting: `empty` accepts just the
// empty string with one state and no edges, and no edge of x leads back to its start. The subset
// construction of the union then meets {fresh start, x's start, empty's start} first and after it
// only x's states, one at a time and in x's own breadth-first order, so its automaton is x with
// an accepting start, states, classes and rows alike. Taken only well inside the union's caps,
// where the union could not fail on one; nothing otherwise, and the caller builds the union.
std::optional<Result<ByteDfa>> with_empty_string(const ByteDfa& x, const ByteDfa& empty) {
  if (empty.state_count() != 2 || empty.edge_count() != 0 || !empty.is_accepting(empty.start())) {
    return std::nullopt;
  }
  if (x.start() == x.dead() || x.state_count() + 1 > kMaxNfaStates) return std::nullopt;
  std::uint64_t byte_edges = 0;
  for (const ByteDfaEdge& e : x.edges()) {
    if (e.target == x.start()) return std::nullopt;
    byte_edges += x.class_members(e.class_id).size();
  }
  if (byte_edges > std::min(kMaxNfaByteEdges, kMaxSubsetTransitions)) return std::nullopt;
  ByteDfaTables tables;
  tables.class_map = x.class_map();
  if (!try_reserve(tables.row_offsets, x.row_offsets().size()) ||
      !try_reserve(tables.edges, x.edges().size()) ||
      !try_resize(tables.accepting, x.state_count())) {
    return std::nullopt;
  }
  tables.row_offsets.assign(x.row_offsets().begin(), x.row_offsets().end());
  tables.edges.assign(x.edges().begin(), x.edges().end());
  for (std::uint32_t s = 0; s < x.state_count(); ++s) tables.accepting[s] = x.is_accepting(s);
  tables.accepting[x.start()] = 1;
  tables.start = x.start();
  return ByteDfa::from_tables(std::move(tables));
}

Result<ByteDfa> product_of(std::span<const ByteDfa* const> branches, ProductMode mode) {
  auto spec = product_automaton(branches, mode, /*eager=*/true);
  if (!spec) return fail(std::move(spec.error()));
  return from_graph_spec(std::move(*spec));
}

}  // namespace

namespace detail {

// ---- fixed texts ------------------------------------------------------------------------------

Result<const ByteDfa*> FixedAutomata::get(Text text) {
  const ByteDfa*& slot = built_[text];
  if (slot != nullptr) return slot;
  // Built once per process and shared: the automata are immutable, and every compile call needs
  // the same few. A failed build (a refused permit) is not remembered; the next call tries again.
  struct Shared {
    std::mutex lock;
    std::array<std::unique_ptr<const ByteDfa>, kTextCount> dfas;
  };
  static Shared shared;
  {
    const std::lock_guard guard(shared.lock);
    if (shared.dfas[text]) {
      slot = shared.dfas[text].get();
      return slot;
    }
  }
  static const std::string kTexts[kTextCount] = {
      "",
      std::string(kJsonWhitespacePattern),
      std::string(kJsonSeparatorPattern),
      "\\[" + std::string(kJsonWhitespacePattern),
      std::string(kJsonWhitespacePattern) + "\\]",
      "\\{" + std::string(kJsonWhitespacePattern),
      std::string(kJsonWhitespacePattern) + "\\}",
      std::string(kJsonWhitespacePattern) + "\\[" + std::string(kJsonWhitespacePattern),
      std::string(kJsonWhitespacePattern) + "\\]" + std::string(kJsonWhitespacePattern),
      std::string(kJsonWhitespacePattern) + "\\{" + std::string(kJsonWhitespacePattern),
      std::string(kJsonWhitespacePattern) + "\\}" + std::string(kJsonWhitespacePattern),
  };
  auto dfa = from_regex(kTexts[text]);
  if (!dfa) return fail(std::move(dfa.error()));
  std::unique_ptr<const ByteDfa> made(new (std::nothrow) ByteDfa(std::move(*dfa)));
  if (!made) return fail(compiler_allocation_error("fixed automaton allocation"));
  const std::lock_guard guard(shared.lock);
  if (!shared.dfas[text]) shared.dfas[text] = std::move(made);  // else another thread was first
  slot = shared.dfas[text].get();
  return slot;
}

Result<ByteDfa> wrap_between(const ByteDfa& middle, const ByteDfa& prefix, const ByteDfa& suffix) {
  const ByteDfa* const parts[] = {&prefix, &middle, &suffix};
  return concat_dfa(parts);
}

// ---- arrays and tuples ------------------------------------------------------------------------

Result<ByteDfa> bracket(const ByteDfa& body, FixedAutomata& fixed, bool object, bool outer) {
  using F = FixedAutomata;
  auto open = fixed.get(object ? (outer ? F::OuterObjectOpen : F::ObjectOpen)
                               : (outer ? F::OuterArrayOpen : F::ArrayOpen));
  if (!open) return fail(std::move(open.error()));
  auto close = fixed.get(object ? (outer ? F::OuterObjectClose : F::ObjectClose)
                                : (outer ? F::OuterArrayClose : F::ArrayClose));
  if (!close) return fail(std::move(close.error()));
  return wrap_between(body, **open, **close);
}

// Non-dead states and byte edges, as the composition admission counts them.
std::pair<std::uint64_t, std::uint64_t> admission_size(const ByteDfa& dfa) noexcept {
  std::uint64_t bytes = 0;
  for (const ByteDfaEdge& e : dfa.edges()) bytes += dfa.class_members(e.class_id).size();
  return {dfa.state_count() == 0 ? 0 : dfa.state_count() - 1, bytes};
}

// open, item, rest, close as one concatenation (the brackets as `bracket` picks them), when it
// equals bracket(concat(item, rest)): see compose_array. Nothing when it fails or when the
// second of the two steps might have met a cap that the single concatenation does not: that
// step's NFA holds the brackets and at most the result's states and byte edges.
std::optional<ByteDfa> bracket_parts(const ByteDfa& item, const ByteDfa& rest, FixedAutomata& fixed,
                                     bool outer) {
  using F = FixedAutomata;
  auto open = fixed.get(outer ? F::OuterArrayOpen : F::ArrayOpen);
  auto close = fixed.get(outer ? F::OuterArrayClose : F::ArrayClose);
  if (!open || !close) return std::nullopt;
  const ByteDfa* const parts[] = {*open, &item, &rest, *close};
  auto whole = concat_dfas(parts);
  if (!whole) return std::nullopt;
  const auto [states, bytes] = admission_size(*whole);
  const auto [open_states, open_bytes] = admission_size(**open);
  const auto [close_states, close_bytes] = admission_size(**close);
  if (states + open_states + close_states + 1 > kMaxNfaStates ||
      bytes + open_bytes + close_bytes > kMaxNfaByteEdges) {
    return std::nullopt;
  }
  return std::move(*whole);
}

Result<ByteDfa> compose_array(const ByteDfa& item, std::uint32_t min_items,
                              std::optional<std::uint32_t> max_items, FixedAutomata& fixed,
                              bool outer) {
  auto separator = fixed.get(FixedAutomata::Separator);
  if (!separator) return fail(std::move(separator.error()));
  const ByteDfa* const next_parts[] = {*separator, &item};
  auto next = concat_dfas(next_parts);  // one separator, one item
  if (!next) return fail(std::move(next.error()));

  std::optional<std::uint32_t> more_max;
  if (max_items) more_max = *max_items == 0 ? 0 : *max_items - 1;
  Result<ByteDfa> body = fail(ErrorCode::Malformed, Stage::L3, "unreachable");
  if (max_items && min_items > *max_items) {
    // No count lies between the bounds: the array admits no text at all (an IR that skipped
    // validation, or a direct call), not the empty array.
    body = chain_dfa(ChainSpec{});
  } else if (max_items && *max_items == 0) {
    auto empty = fixed.get(FixedAutomata::Empty);
    if (!empty) return fail(std::move(empty.error()));
    body = **empty;
  } else {
    const std::uint32_t more_min = min_items == 0 ? 0 : min_items - 1;
    auto rest = repeat_dfa(*next, more_min, more_max);
    if (!rest) return fail(std::move(rest.error()));
    const ByteDfa* const parts[] = {&item, &*rest};
    if (min_items >= 1) {
      // Bracketing concat(item, rest) determinises it a second time. The subsets of the one
      // concatenation of all four parts pair off with those of the two steps (each holds at most
      // one state of the inner automaton, in the same breadth-first order), so where it stays
      // within every cap it is the same automaton, and neither step could have failed on one.
      // Otherwise the two steps run, with their own outcome.
      if (auto whole = bracket_parts(item, *rest, fixed, outer)) return std::move(*whole);
      body = concat_dfas(parts);
    } else {
      auto some = concat_dfas(parts);
      if (!some) return fail(std::move(some.error()));
      auto empty = fixed.get(FixedAutomata::Empty);
      if (!empty) return fail(std::move(empty.error()));
      if (auto direct = with_empty_string(*some, **empty)) {
        body = std::move(*direct);
      } else {
        const ByteDfa* const either[] = {&*some, *empty};
        body = union_of(either);
      }
    }
  }
  if (!body) return fail(std::move(body.error()));
  return bracket(*body, fixed, /*object=*/false, outer);
}

Result<ByteDfa> item_sequence(std::span<const ByteDfa* const> prefix, const ByteDfa* tail,
                              std::uint32_t count, FixedAutomata& fixed) {
  if (count == 0) {
    auto empty = fixed.get(FixedAutomata::Empty);
    if (!empty) return fail(std::move(empty.error()));
    return **empty;
  }
  auto separator = fixed.get(FixedAutomata::Separator);
  if (!separator) return fail(std::move(separator.error()));
  std::vector<const ByteDfa*> parts;
  // More items than the combinators' NFA holds states are refused as the list they would need:
  // reserving it could ask for tens of gigabytes.
  if (count > kMaxNfaStates || !try_reserve(parts, 2 * static_cast<std::size_t>(count) - 1)) {
    return fail(compiler_allocation_error("tuple sequence allocation"));
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    const ByteDfa* item = i < prefix.size() ? prefix[i] : tail;
    if (item == nullptr) {
      return fail(ErrorCode::Malformed, Stage::L3, "tuple count exceeds closed tail");
    }
    if (i != 0) parts.push_back(*separator);
    parts.push_back(item);
  }
  return concat_dfas(parts);
}

// One chain of items, where the old road built every count from min_items to the highest as its
// own concatenation and unioned them (quadratic in the items, every alternative held until the
// union's cap): item i is prefix[i] while i is below the prefix length and the tail after it,
// separators between them, and the text may end after every item whose count is allowed. With a
// tail and no maximum, every count from min_items on is allowed: the last fixed item (at least
// one, so the first tail item needs no comma before it) leads into a loop of separator and tail.
// The automaton is the union road's own wherever that built one; a chain holds each item once.
Result<ByteDfa> compose_tuple(std::span<const ByteDfa* const> prefix, const ByteDfa* tail,
                              std::uint32_t min_items, std::optional<std::uint32_t> max_items,
                              FixedAutomata& fixed, bool outer) {
  const std::uint64_t n = prefix.size();
  const std::uint64_t m = max_items ? *max_items : n;
  const std::uint64_t hi = tail != nullptr ? m : std::min(m, n);
  const bool open_ended = tail != nullptr && !max_items;
  // Items in the chain: up to the highest count, or up to the first count the loop repeats from.
  std::uint64_t items = 0;
  if (open_ended) {
    items = std::max<std::uint64_t>({n, min_items, 1});
  } else if (min_items <= hi) {
    items = hi;
  }
  const std::uint64_t parts_count = items == 0 ? 0 : 2 * items - 1 + (open_ended ? 2 : 0);

  auto separator = fixed.get(FixedAutomata::Separator);
  if (!separator) return fail(std::move(separator.error()));
  std::vector<const ByteDfa*> parts;
  std::vector<std::uint8_t> ends;
  // Every item and separator keeps at least one state in the chain's NFA, so a chain of more
  // parts than it holds states is refused as the list it would need.
  if (parts_count > kMaxNfaStates || !try_reserve(parts, parts_count) ||
      !try_reserve(ends, parts_count)) {
    return fail(compiler_allocation_error("tuple alternative allocation"));
  }
  for (std::uint64_t i = 0; i < items; ++i) {
    const ByteDfa* item = i < n ? prefix[i] : tail;
    if (i != 0) {
      parts.push_back(*separator);
      ends.push_back(0);
    }
    parts.push_back(item);
    ends.push_back(i + 1 >= min_items ? 1 : 0);
  }
  ChainSpec chain{parts, ends, min_items == 0, std::nullopt};
  if (open_ended) {
    chain.loop_from = static_cast<std::uint32_t>(parts.size());
    parts.push_back(*separator);
    ends.push_back(0);
    parts.push_back(tail);
    ends.push_back(1);
    chain.parts = parts;
    chain.ends_after = ends;
  }
  auto body = chain_dfa(chain);
  if (!body) return fail(std::move(body.error()));
  return bracket(*body, fixed, /*object=*/false, outer);
}

// ---- the node compiler ------------------------------------------------------------------------

struct NodeCompiler::Frame {
  NodeId id;
  ChildIds kids;
  std::size_t next = 0;
  // Objects only. Members stay a head and a value while each pair reads apart (the usual shape of
  // a key and its value): the object is then built without an automaton per member. The first
  // member that does not turns every member into its concatenation, in field order.
  bool paired = true;
  std::vector<ByteDfa> heads;
  std::vector<const ByteDfa*> values;
  std::vector<ByteDfa> members;
  // Their required flags, and the head of the field whose value is being compiled.
  std::vector<std::uint8_t> required;
  std::optional<ByteDfa> head;
  // Unions only: the non-dead states and byte edges of the branches built so far.
  std::uint64_t branch_states = 0;
  std::uint64_t branch_bytes = 0;
};

Result<NodeCompiler::Entry*> NodeCompiler::entry(NodeId id) {
  try {
    return &entries_[id];
  } catch (const std::bad_alloc&) {
    return fail(compiler_allocation_error("node memo allocation"));
  }
}

Result<void> NodeCompiler::plan(std::span<const NodeId> requests) {
  struct PlanFrame {
    NodeId id;
    ChildIds kids;
    std::size_t next;
    std::uint32_t below;  // deepest chain among the children seen so far
  };
  const std::size_t node_count = ir_.node_count();
  std::vector<PlanFrame> stack;
  const auto open = [&](NodeId id, Entry& e) -> Result<void> {
    if (!composes_directly(ir_, ir_.nodes[id])) {
      e.mark = Mark::Done;
      return {};
    }
    if (stack.size() + 1 > kMaxCompositionDepth) return fail(depth_error());
    e.mark = Mark::InProgress;
    try {
      stack.push_back({id, composed_children(ir_, ir_.nodes[id]), 0, 0});
    } catch (const std::bad_alloc&) {
      return fail(compiler_allocation_error("node plan allocation"));
    }
    return {};
  };

  for (const NodeId request : requests) {
    if (request >= node_count) continue;  // refused when it is asked for
    const std::size_t before = entries_.size();
    auto e = entry(request);
    if (!e) return fail(std::move(e.error()));
    ++(*e)->uses;
    if (entries_.size() == before) continue;
    if (auto opened = open(request, **e); !opened) return opened;

    while (!stack.empty()) {
      PlanFrame& top = stack.back();
      if (top.next < top.kids.size()) {
        const NodeId child = top.kids[top.next++];
        if (child >= node_count) continue;  // refused when the compile walk reaches it
        const std::size_t known = entries_.size();
        auto ce = entry(child);
        if (!ce) return fail(std::move(ce.error()));
        Entry& c = **ce;
        ++c.uses;
        if (entries_.size() != known) {
          if (auto opened = open(child, c); !opened) return opened;
        } else if (c.mark == Mark::InProgress) {
          // Only an IR that failed validation can lead back into a node being planned.
          return fail(l2_reference_error("node id out of range").with_observed("node cycle"));
        } else {
          if (stack.size() + c.depth > kMaxCompositionDepth) return fail(depth_error());
          top.below = std::max(top.below, c.depth);
        }
        continue;
      }
      const std::uint32_t depth = top.below + 1;
      Entry& done = entries_.find(top.id)->second;
      done.depth = depth;
      done.mark = Mark::Done;
      stack.pop_back();
      if (!stack.empty()) stack.back().below = std::max(stack.back().below, depth);
    }
  }
  planned_ = true;
  return {};
}

Result<ByteDfa> NodeCompiler::leaf(NodeId id) {
  // An integer without multipleOf skips its text: the direct builder gives the regex road's
  // automaton and errors. The lowering's own refusals (an IR too large to number) stay its own.
  if (id < ir_.node_count() && ir_.node_count() <= std::numeric_limits<NodeId>::max() - 1) {
    const auto* integer = ir_.nodes[id].as<node::Integer>();
    if (integer != nullptr && !integer->multiple_of) {
      return integer_range_dfa(integer->minimum, integer->maximum);
    }
  }
  auto text = lower_to_regex(ir_, id);
  if (!text) return fail(std::move(text.error()));
  return from_regex(*text);
}

Result<void> NodeCompiler::enter(NodeId id, std::vector<Frame>& stack) {
  const Node& node = ir_.nodes[id];
  Frame frame{id, composed_children(ir_, node), 0, true, {}, {}, {}, {}, std::nullopt, 0, 0};
  switch (node.kind()) {
    case NodeKind::Union:
    case NodeKind::Intersection:
    case NodeKind::ExactlyOne:
      if (!run_in_range(branch_run(node), ir_.node_refs.size())) {
        return fail(l2_reference_error("branch ref"));
      }
      break;
    case NodeKind::Tuple:
      if (!run_in_range(node.as<node::Tuple>()->prefix, ir_.node_refs.size())) {
        return fail(l2_reference_error("tuple ref"));
      }
      break;
    case NodeKind::Object: {
      const Run fields = node.as<node::Object>()->fields;
      if (!run_in_range(fields, ir_.props.size())) return fail(l2_reference_error("object ref"));
      if (!try_reserve(frame.members, fields.count) || !try_reserve(frame.heads, fields.count) ||
          !try_reserve(frame.values, fields.count)) {
        return fail(compiler_allocation_error("field engine allocation"));
      }
      if (!try_reserve(frame.required, fields.count)) {
        return fail(compiler_allocation_error("field flag allocation"));
      }
      break;
    }
    default:
      break;
  }
  try {
    stack.push_back(std::move(frame));
  } catch (const std::bad_alloc&) {
    return fail(compiler_allocation_error("node stack allocation"));
  }
  return {};
}

// An object's member is finished just before the next field's head is built, as a compiler
// recursing field by field would: kept as its head and value where they read apart, whose
// concatenation can meet no cap and so has no error to report here; concatenated otherwise.
Result<void> NodeCompiler::before_child(Frame& frame) {
  if (ir_.nodes[frame.id].kind() == NodeKind::Union && frame.next > 0) {
    // Each branch is counted as soon as it is built, as the union's own admission would count
    // it: the branches held are never more than the union could take, plus the one that tips it.
    auto branch = materialise(entries_.find(frame.kids[frame.next - 1])->second);
    if (!branch) return fail(std::move(branch.error()));
    const auto [states, bytes] = admission_size(**branch);
    frame.branch_states += states;
    frame.branch_bytes += bytes;
    if (frame.branch_states > kMaxNfaStates || frame.branch_bytes > kMaxNfaByteEdges) {
      return fail(graph_cap_error("NFA construction cap"));
    }
    return {};
  }
  const auto* object = ir_.nodes[frame.id].as<node::Object>();
  if (object == nullptr) return {};
  if (frame.head) {
    const NodeId value = ir_.props[object->fields.start + frame.next - 1].value;
    auto materialised = materialise(entries_.find(value)->second);
    if (!materialised) return fail(std::move(materialised.error()));
    const ByteDfa* value_dfa = *materialised;
    if (frame.paired && reads_apart(*frame.head, *value_dfa)) {
      frame.heads.push_back(std::move(*frame.head));  // within the reservation
      frame.values.push_back(value_dfa);
    } else {
      if (frame.paired) {
        auto members = concat_object_members(frame.heads, frame.values);
        if (!members) return fail(std::move(members.error()));
        frame.members = std::move(*members);
        frame.paired = false;
      }
      const ByteDfa* const parts[] = {&*frame.head, value_dfa};
      auto member = concat_dfas(parts);
      if (!member) return fail(std::move(member.error()));
      frame.members.push_back(std::move(*member));
    }
    frame.head.reset();
  }
  if (frame.next < frame.kids.size()) {
    auto head = object_member_head(ir_, ir_.props[object->fields.start + frame.next]);
    if (!head) return fail(std::move(head.error()));
    frame.head.emplace(std::move(*head));
    frame.required.push_back(
        is_required_field(ir_, object->required, static_cast<std::uint32_t>(frame.next)) ? 1 : 0);
  }
  return {};
}

Result<ByteDfa> NodeCompiler::finish(Frame& frame) {
  const Node& node = ir_.nodes[frame.id];
  const bool outer = outer_ == frame.id;
  for (std::size_t k = 0; k < frame.kids.size(); ++k) {
    const auto it = entries_.find(frame.kids[k]);
    if (it == entries_.end()) continue;
    if (auto made = materialise(it->second); !made) return fail(std::move(made.error()));
  }
  const auto built = [&](NodeId id) { return entries_.find(id)->second.dfa.get(); };
  const auto built_children =
      [&](std::string_view allocation) -> Result<std::vector<const ByteDfa*>> {
    std::vector<const ByteDfa*> refs;
    if (!try_reserve(refs, frame.kids.size())) return fail(compiler_allocation_error(allocation));
    frame.kids.for_each([&](NodeId id) { refs.push_back(built(id)); });
    return refs;
  };
  switch (node.kind()) {
    case NodeKind::Integer: {
      const auto& i = *node.as<node::Integer>();
      return multiple_of_automaton(i.minimum, i.maximum, *i.multiple_of);
    }
    case NodeKind::Enum: {
      const Run run = node.as<node::Enum>()->literals;
      return enum_strings_automaton(ir_.literals, run.start, run.count);
    }
    case NodeKind::Array: {
      const auto& a = *node.as<node::Array>();
      return compose_array(*built(a.items.schema), a.min_items, a.max_items, fixed_, outer);
    }
    case NodeKind::Tuple: {
      const auto& t = *node.as<node::Tuple>();
      auto refs = built_children("tuple engine allocation");
      if (!refs) return fail(std::move(refs.error()));
      const ByteDfa* tail = t.tail ? built(*t.tail) : nullptr;
      const std::span<const ByteDfa* const> prefix(refs->data(), t.prefix.count);
      return compose_tuple(prefix, tail, t.min_items, t.max_items, fixed_, outer);
    }
    case NodeKind::Object: {
      if (auto last = before_child(frame); !last) return fail(std::move(last.error()));
      if (frame.paired) {
        return compose_object_pairs(frame.heads, frame.values, frame.required, fixed_, outer);
      }
      return compose_object(frame.members, frame.required, fixed_, outer);
    }
    case NodeKind::Union: {
      auto refs = built_children("union engine allocation");
      if (!refs) return fail(std::move(refs.error()));
      return union_of(*refs);
    }
    case NodeKind::Intersection:
    case NodeKind::ExactlyOne: {
      auto refs = built_children("product engine allocation");
      if (!refs) return fail(std::move(refs.error()));
      return product_of(
          *refs, node.kind() == NodeKind::Intersection ? ProductMode::All : ProductMode::Single);
    }
    default:
      return leaf(frame.id);  // not reached: only composed nodes get a frame
  }
}

void NodeCompiler::release_children(NodeId id) {
  composed_children(ir_, ir_.nodes[id]).for_each([&](NodeId child) {
    const auto it = entries_.find(child);
    if (it == entries_.end()) return;
    if (--it->second.uses == 0) {
      it->second.dfa.reset();
      it->second.parts = {};
    }
  });
}

Result<void> NodeCompiler::charge(std::uint64_t states) {
  work_ = saturating_add(work_, states);
  if (work_ > kMaxCompositionWork) return fail(compiler_allocation_error("composition work"));
  return {};
}

Result<ByteDfa*> NodeCompiler::materialise(Entry& e) {
  if (e.dfa) return e.dfa.get();
  std::vector<const ByteDfa*> refs;
  if (!try_reserve(refs, e.parts.size())) {
    return fail(compiler_allocation_error("engine reference allocation"));
  }
  std::uint64_t read = 0;
  for (const auto& part : e.parts) {
    refs.push_back(part.get());
    read += part->state_count();
  }
  auto dfa = concat_dfas(refs);
  if (!dfa) return fail(std::move(dfa.error()));
  if (auto charged = charge(read + dfa->state_count()); !charged) return fail(charged.error());
  try {
    e.dfa = std::make_shared<ByteDfa>(std::move(*dfa));
  } catch (const std::bad_alloc&) {
    return fail(compiler_allocation_error("node automaton allocation"));
  }
  e.parts = {};
  return e.dfa.get();
}

Result<std::optional<NodeCompiler::Parts>> NodeCompiler::sequence_parts(const Frame& frame) {
  const Node& node = ir_.nodes[frame.id];
  std::uint64_t items = 0;
  if (const auto* a = node.as<node::Array>()) {
    if (a->min_items != 1 || a->max_items != 1u) return std::optional<Parts>();
    items = 1;
  } else if (const auto* t = node.as<node::Tuple>()) {
    // One count only: no item end but the last may close the tuple, and nothing repeats.
    const std::uint64_t n = t->prefix.count;
    const std::uint64_t m = t->max_items ? *t->max_items : n;
    const std::uint64_t hi = t->tail ? m : std::min(m, n);
    if (!t->max_items && t->tail) return std::optional<Parts>();
    if (t->min_items != hi || hi == 0) return std::optional<Parts>();
    items = hi;
  } else {
    return std::optional<Parts>();
  }
  using F = FixedAutomata;
  const bool outer = outer_ == frame.id;
  auto open = fixed_.get(outer ? F::OuterArrayOpen : F::ArrayOpen);
  if (!open) return fail(std::move(open.error()));
  auto close = fixed_.get(outer ? F::OuterArrayClose : F::ArrayClose);
  if (!close) return fail(std::move(close.error()));
  auto separator = fixed_.get(F::Separator);
  if (!separator) return fail(std::move(separator.error()));
  // The fixed automata live as long as the process: their parts own nothing.
  const auto unowned = [](const ByteDfa* dfa) {
    return std::shared_ptr<const ByteDfa>(std::shared_ptr<const ByteDfa>(), dfa);
  };
  const auto item_entry = [&](std::uint64_t i) -> const Entry& {
    const auto* t = node.as<node::Tuple>();
    const NodeId id = t == nullptr ? node.as<node::Array>()->items.schema
                      : i < t->prefix.count ? ir_.node_refs[t->prefix.start + i]
                                            : *t->tail;
    return entries_.find(id)->second;
  };
  // Every part keeps at least one state in the concatenation's NFA: more parts than it holds
  // are left to the step-by-step road, whose own caps then decide.
  std::uint64_t count = 2 + (items - 1);
  for (std::uint64_t i = 0; i < items && count <= kMaxNfaStates; ++i) {
    const Entry& e = item_entry(i);
    count += e.dfa ? 1 : e.parts.size();
  }
  if (count > kMaxNfaStates) return std::optional<Parts>();
  Parts parts;
  if (!try_reserve(parts, count)) return fail(compiler_allocation_error("node parts allocation"));
  parts.push_back(unowned(*open));
  for (std::uint64_t i = 0; i < items; ++i) {
    if (i != 0) parts.push_back(unowned(*separator));
    const Entry& e = item_entry(i);
    if (e.dfa) {
      parts.push_back(e.dfa);
    } else {
      parts.insert(parts.end(), e.parts.begin(), e.parts.end());
    }
  }
  parts.push_back(unowned(*close));
  return std::optional<Parts>(std::move(parts));
}

Result<ByteDfa*> NodeCompiler::direct(NodeId id) {
  if (id >= ir_.node_count()) return node_id_out_of_range();
  const auto found = entries_.find(id);
  if (!planned_ || found == entries_.end()) {
    return fail(l2_reference_error("node id out of range").with_observed("node not planned"));
  }
  Entry& target = found->second;
  if (target.built()) return materialise(target);
  const auto build_leaf = [&](NodeId leaf_id, Entry& e) -> Result<void> {
    auto dfa = leaf(leaf_id);
    if (!dfa) return fail(std::move(dfa.error()));
    if (auto charged = charge(dfa->state_count()); !charged) return charged;
    try {
      e.dfa = std::make_shared<ByteDfa>(std::move(*dfa));
    } catch (const std::bad_alloc&) {
      return fail(compiler_allocation_error("node automaton allocation"));
    }
    return {};
  };
  if (!composes_directly(ir_, ir_.nodes[id])) {
    if (auto made = build_leaf(id, target); !made) return fail(std::move(made.error()));
    return target.dfa.get();
  }

  std::vector<Frame> stack;
  if (auto entered = enter(id, stack); !entered) return fail(std::move(entered.error()));
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next < top.kids.size()) {
      if (auto ready = before_child(top); !ready) return fail(std::move(ready.error()));
      const NodeId child = top.kids[top.next++];
      if (child >= ir_.node_count()) return node_id_out_of_range();
      Entry& c = entries_.find(child)->second;
      if (c.built()) continue;
      if (!composes_directly(ir_, ir_.nodes[child])) {
        if (auto made = build_leaf(child, c); !made) return fail(std::move(made.error()));
        continue;
      }
      if (auto entered = enter(child, stack); !entered) return fail(std::move(entered.error()));
      continue;
    }
    const NodeId done = top.id;
    auto parts = sequence_parts(top);
    if (!parts) return fail(std::move(parts.error()));
    if (*parts) {
      entries_.find(done)->second.parts = std::move(**parts);
    } else {
      auto dfa = finish(top);
      if (!dfa) return fail(std::move(dfa.error()));
      std::uint64_t read = dfa->state_count();
      top.kids.for_each([&](NodeId kid) {
        const auto it = entries_.find(kid);
        if (it != entries_.end() && it->second.dfa) read += it->second.dfa->state_count();
      });
      if (auto charged = charge(read); !charged) return fail(std::move(charged.error()));
      try {
        entries_.find(done)->second.dfa = std::make_shared<ByteDfa>(std::move(*dfa));
      } catch (const std::bad_alloc&) {
        return fail(compiler_allocation_error("node automaton allocation"));
      }
    }
    stack.pop_back();
    release_children(done);
  }
  return materialise(target);
}

}  // namespace detail

// ---- public entries ---------------------------------------------------------------------------

bool composes_directly(const SchemaIR& ir, const Node& node) noexcept {
  switch (node.kind()) {
    case NodeKind::Integer:
      return node.as<node::Integer>()->multiple_of.has_value();
    case NodeKind::Enum: {
      const Run run = node.as<node::Enum>()->literals;
      if (!run_in_range(run, ir.literals.size())) return false;
      for (std::uint32_t k = 0; k < run.count; ++k) {
        if (ir.literals[run.start + k].kind != ScalarLitKind::Str) return false;
      }
      return true;
    }
    case NodeKind::Array: {
      const auto& a = *node.as<node::Array>();
      return !a.unique_items && a.items.policy == ItemsPolicy::Schema && !a.contains;
    }
    case NodeKind::Tuple: {
      const auto& t = *node.as<node::Tuple>();
      return !t.unique_items && !t.contains;
    }
    case NodeKind::Object: {
      const auto& o = *node.as<node::Object>();
      return o.dependent_schemas.count == 0 && o.dependent_required.count == 0 &&
             o.dependent_schemas.start <= ir.props.size() &&
             o.dependent_required.start <= ir.dependent_required.size();
    }
    case NodeKind::Union:
    case NodeKind::Intersection:
    case NodeKind::ExactlyOne:
      return true;
    default:
      return false;
  }
}

Result<ByteDfa> compile_regular_ir(const SchemaIR& ir) {
  if (!ir.diagnostics.empty()) return fail(diagnostic_error(ir, ir.diagnostics.front()));
  const std::vector<RouteRecord>& routes = compute_routes(ir);
  if (ir.root >= routes.size() || routes[ir.root].needs_structured != 0) {
    return fail(ErrorCode::Unsupported, Stage::L3,
                unsupported_reason_text(UnsupportedReason::StructuredBackendRequired));
  }
  return compile_node(ir, ir.root);
}

Result<ByteDfa> compile_node(const SchemaIR& ir, NodeId node) {
  if (node >= ir.node_count()) return node_id_out_of_range();
  if (composes_directly(ir, ir.nodes[node])) {
    detail::NodeCompiler compiler(ir);
    const NodeId request[] = {node};
    if (auto planned = compiler.plan(request); !planned) return fail(std::move(planned.error()));
    const NodeKind kind = ir.nodes[node].kind();
    const bool container =
        kind == NodeKind::Array || kind == NodeKind::Tuple || kind == NodeKind::Object;
    if (container) compiler.set_outer(node);
    auto dfa = compiler.direct(node);
    if (!dfa) return fail(std::move(dfa.error()));
    if (container) return std::move(**dfa);
    auto space = compiler.fixed().get(FixedAutomata::Whitespace);
    if (!space) return fail(std::move(space.error()));
    return detail::wrap_between(**dfa, **space, **space);
  }

  std::string wrapped;
  {
    auto text = lower_to_regex(ir, node);
    if (!text) return fail(std::move(text.error()));
    constexpr std::size_t kAround = 2 * kJsonWhitespacePattern.size();
    static_assert(kAround == 38);
    if (text->size() > std::numeric_limits<std::size_t>::max() - kAround) {
      return fail(compiler_allocation_error("wrapped regex length"));
    }
    if (!try_reserve(wrapped, text->size() + kAround)) {
      return fail(compiler_allocation_error("wrapped regex allocation"));
    }
    wrapped.append(kJsonWhitespacePattern).append(*text).append(kJsonWhitespacePattern);
  }
  return from_regex(wrapped);
}

Result<ByteDfa> compile_node_direct(const SchemaIR& ir, NodeId node) {
  if (node >= ir.node_count()) return node_id_out_of_range();
  detail::NodeCompiler compiler(ir);
  const NodeId request[] = {node};
  if (auto planned = compiler.plan(request); !planned) return fail(std::move(planned.error()));
  auto dfa = compiler.direct(node);
  if (!dfa) return fail(std::move(dfa.error()));
  return std::move(**dfa);
}

Result<ByteDfa> compile_array(const SchemaIR& ir, NodeId item, std::uint32_t min_items,
                              std::optional<std::uint32_t> max_items) {
  if (item >= ir.node_count()) return node_id_out_of_range();
  detail::NodeCompiler compiler(ir);
  const NodeId request[] = {item};
  if (auto planned = compiler.plan(request); !planned) return fail(std::move(planned.error()));
  auto dfa = compiler.direct(item);
  if (!dfa) return fail(std::move(dfa.error()));
  return detail::compose_array(**dfa, min_items, max_items, compiler.fixed());
}

Result<ByteDfa> compile_tuple(const SchemaIR& ir, std::uint32_t prefix_start,
                              std::uint32_t prefix_length, std::optional<NodeId> tail,
                              std::uint32_t min_items, std::optional<std::uint32_t> max_items) {
  if (!run_in_range(Run{prefix_start, prefix_length}, ir.node_refs.size())) {
    return fail(l2_reference_error("tuple ref"));
  }
  std::vector<NodeId> requests;
  std::vector<const ByteDfa*> prefix;
  if (!try_reserve(requests, std::size_t{prefix_length} + 1) ||
      !try_reserve(prefix, prefix_length)) {
    return fail(compiler_allocation_error("tuple engine allocation"));
  }
  requests.assign(ir.node_refs.begin() + prefix_start,
                  ir.node_refs.begin() + prefix_start + prefix_length);
  if (tail) requests.push_back(*tail);
  detail::NodeCompiler compiler(ir);
  if (auto planned = compiler.plan(requests); !planned) return fail(std::move(planned.error()));
  for (std::uint32_t i = 0; i < prefix_length; ++i) {
    auto dfa = compiler.direct(requests[i]);
    if (!dfa) return fail(std::move(dfa.error()));
    prefix.push_back(*dfa);
  }
  const ByteDfa* tail_dfa = nullptr;
  if (tail) {
    auto dfa = compiler.direct(*tail);
    if (!dfa) return fail(std::move(dfa.error()));
    tail_dfa = *dfa;
  }
  return detail::compose_tuple(prefix, tail_dfa, min_items, max_items, compiler.fixed());
}

Result<ByteDfa> compile_item_sequence(std::span<const ByteDfa* const> prefix, const ByteDfa* tail,
                                      std::uint32_t count) {
  FixedAutomata fixed;
  return detail::item_sequence(prefix, tail, count, fixed);
}

Result<ByteDfa> compile_product_branches(const SchemaIR& ir, std::uint32_t branch_start,
                                         std::uint32_t branch_length, ProductMode mode) {
  if (!run_in_range(Run{branch_start, branch_length}, ir.node_refs.size())) {
    return fail(l2_reference_error("branch ref"));
  }
  std::vector<const ByteDfa*> branches;
  if (!try_reserve(branches, branch_length)) {
    return fail(compiler_allocation_error("product engine allocation"));
  }
  const std::span<const NodeId> ids(ir.node_refs.data() + branch_start, branch_length);
  detail::NodeCompiler compiler(ir);
  if (auto planned = compiler.plan(ids); !planned) return fail(std::move(planned.error()));
  for (const NodeId id : ids) {
    auto dfa = compiler.direct(id);
    if (!dfa) return fail(std::move(dfa.error()));
    branches.push_back(*dfa);
  }
  return product_of(branches, mode);
}

Result<ByteDfa> concat_dfas(std::span<const ByteDfa* const> parts) {
  return concat_dfa(parts);
}

Result<std::vector<const ByteDfa*>> collect_dfa_refs(std::span<const ByteDfa> dfas) {
  std::vector<const ByteDfa*> refs;
  if (!try_reserve(refs, dfas.size())) {
    return fail(compiler_allocation_error("engine reference allocation"));
  }
  for (const ByteDfa& dfa : dfas) refs.push_back(&dfa);
  return refs;
}

Result<ByteDfa> wrap_dfa(ByteDfa middle, std::string_view prefix, std::string_view suffix) {
  auto p = from_regex(prefix);
  if (!p) return fail(std::move(p.error()));
  auto q = from_regex(suffix);
  if (!q) return fail(std::move(q.error()));
  return detail::wrap_between(middle, *p, *q);
}

}  // namespace velquarix
