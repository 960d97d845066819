#include "core/routing/routing.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "core/ir/json_string_patterns.hpp"
#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/routing/child_ids.hpp"

namespace velquarix {
namespace {

using detail::ChildIds;

constexpr std::uint8_t kNew = 0;
constexpr std::uint8_t kInProgress = 1;
constexpr std::uint8_t kDone = 2;

// An intermediate verdict only: the node's own construct folds. Never stored.
constexpr std::uint8_t kOwnFoldable = 10;

constexpr std::uint8_t cls(RouteClass c) {
  return std::to_underlying(c);
}

// The record of a node the walk never decided, and of every node when the walk could not get its
// working memory: the structured backend, which takes any node.
constexpr RouteRecord kConservativeRecord{true, 1, 1, cls(RouteClass::StructuredOnly)};

// Exact byte equality with one of the canonical pattern texts. They are ASCII, so equal bytes are
// also valid UTF-8.
bool pattern_is(const SchemaIR& ir, StrRef ref, std::string_view canonical) noexcept {
  if (static_cast<std::uint64_t>(ref.offset) + ref.len > ir.strings.size()) return false;
  return ref.len == canonical.size() &&
         std::memcmp(ir.strings.data() + ref.offset, canonical.data(), canonical.size()) == 0;
}

// Whether an Enum node is a large string enum. The answer needs a scan of the node's whole literal
// run, and any number of product nodes (or entries of one branch run) may name the same long Enum,
// so from the second long Enum asked about on, answers are kept per node and each node is scanned
// at most once; asking afresh every time would make the analysis quadratic. Without its table
// (refused allocation) the memo answers every question by a scan.
class LargeEnumMemo {
 public:
  explicit LargeEnumMemo(const SchemaIR& ir) noexcept : ir_(ir) {}

  [[nodiscard]] bool test(NodeId id) noexcept {
    const Node& node = ir_.nodes[id];
    const auto* e = node.as<node::Enum>();
    // Short or out-of-range runs are answered without a scan.
    if (e == nullptr || e->literals.count <= kLargeStringEnumThreshold ||
        !run_in_range(e->literals, ir_.literals.size())) {
      return false;
    }
    if (answer_.empty() && scans_++ == 1) (void)try_resize(answer_, ir_.nodes.size(), kUnknown);
    if (answer_.empty()) return is_large_string_enum(ir_, node);
    if (answer_[id] == kUnknown) answer_[id] = is_large_string_enum(ir_, node) ? kYes : kNo;
    return answer_[id] == kYes;
  }

 private:
  static constexpr std::uint8_t kUnknown = 0;
  static constexpr std::uint8_t kNo = 1;
  static constexpr std::uint8_t kYes = 2;

  const SchemaIR& ir_;
  std::uint64_t scans_ = 0;           // long-Enum questions before the table existed
  std::vector<std::uint8_t> answer_;  // per node once allocated
};

// any_needs_structured with the large-enum answers of `large_enums`.
bool product_refuses(const SchemaIR& ir, Run run, LargeEnumMemo& large_enums) noexcept;

// Whether one automaton of this oneOf would decide it on spellings (defined below).
bool exactly_one_reads_spellings(const SchemaIR& ir, Run branches) noexcept;


// What the decision needs of the records of a node's children that exist.
struct Gathered {
  std::size_t count = 0;
  const RouteRecord* first = nullptr;
  bool any_foldable = false;
  std::optional<std::uint8_t> first_structured_class;
  // Union: 1 + the sum of the estimates; Intersection, ExactlyOne: their product. Frozen once
  // too_large is set.
  bool combined_too_large = false;
  std::uint64_t combined = 1;
};

struct Estimate {
  bool too_large = false;
  std::uint64_t value = 0;
};

Estimate string_estimate(const node::String& s) {
  if (!s.max_length) return {false, 64};
  if (s.charset != Charset::PerChar) return {false, 32};
  const std::uint64_t m = *s.max_length;
  return {m > 8'190, 8 * m + 16};
}

Estimate enum_estimate(const SchemaIR& ir, NodeId id) {
  // A large string enum is built as a trie of its literals: its size follows their bytes, not
  // their count (2,450 words of 24 bytes are some 52,000 states, not 2,451).
  const detail::EnumLiteralStates s =
      detail::enum_literal_states(ir, ir.nodes[id].as<node::Enum>()->literals);
  return {s.too_large, s.value};
}

// A string constant is one path of states through its quoted bytes; short ones keep the flat
// rate of the other leaves.
Estimate string_const_estimate(const SchemaIR& ir, const node::StringConst& c) {
  const std::uint64_t bytes = ir.str_at(c.value) ? c.value.len : 0;
  const std::uint64_t v = std::max<std::uint64_t>(32, bytes + 2);
  return {v > kRouteCostCap, v};
}

// A tuple is one chain through every prefix item, then as many tail items as its counts need
// (with a tail and no maximum, up to the first repeated count and one more for the loop).
// Unlike an array's, a tuple's estimate reads every child, so a closed tuple of thousands of
// items routes to the structured backend before anything is compiled.
Estimate tuple_estimate(const SchemaIR& ir, const node::Tuple& t,
                        const std::vector<RouteRecord>& records,
                        const std::vector<std::uint8_t>& state, std::uint8_t done) {
  const auto record = [&](NodeId c) -> const RouteRecord* {
    return c < records.size() && state[c] == done ? &records[c] : nullptr;
  };
  std::uint64_t v = 1;
  const auto add = [&](const RouteRecord* r, std::uint64_t copies) {
    if (r == nullptr) return true;  // decided elsewhere: a child without a record
    if (r->too_large) return false;
    v = saturating_add(v, saturating_mul(copies, r->estimate));
    return v <= kRouteCostCap;
  };
  if (run_in_range(t.prefix, ir.node_refs.size())) {
    for (std::uint32_t k = 0; k < t.prefix.count; ++k) {
      if (!add(record(ir.node_refs[t.prefix.start + k]), 1)) return {true, v};
    }
  }
  if (t.tail) {
    const std::uint64_t n = t.prefix.count;
    std::uint64_t copies = 0;
    if (!t.max_items) {
      copies = std::max<std::uint64_t>({n, t.min_items, 1}) - n + 1;
    } else if (*t.max_items > n) {
      copies = *t.max_items - n;
    }
    if (!add(record(*t.tail), copies)) return {true, v};
  }
  return {false, v};
}

// Items times the first child's estimate, bounded; one child without max_items repeats freely.
Estimate repetition_estimate(std::optional<std::uint32_t> max_items, const RouteRecord* first) {
  if (max_items) {
    const std::uint64_t m = *max_items;
    const std::uint64_t p = first ? saturating_mul(m, first->estimate) : m;
    return {(first && first->too_large) || p > kRouteCostCap - 1,
            saturating_add<std::uint64_t>(p, 1)};
  }
  if (!first) return {false, 17};
  if (first->too_large) return {true, first->estimate};
  return {first->estimate > kRouteCostCap - 16, saturating_add<std::uint64_t>(first->estimate, 16)};
}

// The shuffle of k fields: 2^(k-1) interleavings of the summed field estimates, plus one state per
// subset of present fields.
Estimate object_estimate(const SchemaIR& ir, const node::Object& o, RouteCostMemo& memo) {
  const std::uint32_t k = o.fields.count;
  std::uint64_t s = 0;
  for (std::uint32_t i = 0; i < k; ++i) {
    const RouteCost c = memo.cost(ir.props[o.fields.start + i].value);
    if (c.too_large) return {true, s};
    s = saturating_add(s, c.estimate);
    if (s > kRouteCostCap) return {true, s};
  }
  if (k > 16) return {true, s};
  const std::uint64_t p = (std::uint64_t{1} << (k - 1)) * s;
  if (p > kRouteCostCap) return {true, p};
  const std::uint64_t v = p + (std::uint64_t{1} << k);
  return {v > kRouteCostCap, v};
}

std::uint8_t own_verdict(const SchemaIR& ir, const Node& node, bool f, bool t,
                         LargeEnumMemo& large_enums) {
  const auto foldable_unless_t = [&] { return t ? cls(RouteClass::Oversize) : kOwnFoldable; };
  switch (node.kind()) {
    case NodeKind::String: {
      const auto& s = *node.as<node::String>();
      std::uint8_t verdict = cls(RouteClass::BodyPattern);
      switch (s.charset) {
        case Charset::Body:
          if (pattern_is(ir, s.pattern, JSON_STRING_BODY_PATTERN)) verdict = kOwnFoldable;
          break;
        case Charset::Repeated:
          verdict = kOwnFoldable;
          break;
        case Charset::PerChar: {
          const bool long_bound =
              (s.min_length && *s.min_length > 256) || (s.max_length && *s.max_length > 256);
          verdict = long_bound && pattern_is(ir, s.pattern, JSON_STRING_CHAR_PATTERN)
                        ? cls(RouteClass::Repetition)
                        : kOwnFoldable;
          break;
        }
        default:  // no such charset in a validated IR
          break;
      }
      return verdict == kOwnFoldable ? foldable_unless_t() : verdict;
    }
    case NodeKind::Number: {
      const auto& x = *node.as<node::Number>();
      const bool plain = !x.integer_only && !x.minimum && !x.maximum && !x.multiple_of;
      return plain ? kOwnFoldable : cls(RouteClass::StructuredOnly);
    }
    case NodeKind::Array: {
      const auto& a = *node.as<node::Array>();
      if (a.unique_items || a.items.policy != ItemsPolicy::Schema || a.contains) {
        return cls(RouteClass::StructuredOnly);
      }
      const bool wide = a.min_items > 64 || (a.max_items && *a.max_items > 64);
      return wide || f ? cls(RouteClass::Repetition) : kOwnFoldable;
    }
    case NodeKind::Tuple: {
      const auto& x = *node.as<node::Tuple>();
      if (x.unique_items || x.contains) return cls(RouteClass::StructuredOnly);
      const bool wide = x.min_items > 64 || (x.max_items && *x.max_items > 64);
      return wide || f ? cls(RouteClass::Repetition) : kOwnFoldable;
    }
    case NodeKind::Object: {
      const auto& o = *node.as<node::Object>();
      const bool dependent =
          (o.dependent_schemas.count != 0 && run_in_range(o.dependent_schemas, ir.props.size())) ||
          (o.dependent_required.count != 0 &&
           run_in_range(o.dependent_required, ir.dependent_required.size()));
      if (dependent) return cls(RouteClass::Deferred);
      const bool many_fields = run_in_range(o.fields, ir.props.size()) && o.fields.count > 4;
      return many_fields || t ? cls(RouteClass::WideObject) : kOwnFoldable;
    }
    case NodeKind::OpenObject:
      return cls(RouteClass::OpenObject);
    case NodeKind::Ref:
    case NodeKind::DynamicRef:
      return cls(RouteClass::Reference);
    case NodeKind::Unevaluated:
      return cls(RouteClass::Deferred);
    case NodeKind::Not:
    case NodeKind::Unsupported:
      return cls(RouteClass::StructuredOnly);
    case NodeKind::Intersection:
    case NodeKind::ExactlyOne: {
      const Run branches = node.kind() == NodeKind::Intersection
                               ? node.as<node::Intersection>()->branches
                               : node.as<node::ExactlyOne>()->branches;
      if (node.kind() == NodeKind::ExactlyOne && exactly_one_reads_spellings(ir, branches)) {
        return cls(RouteClass::StructuredOnly);
      }
      return t || product_refuses(ir, branches, large_enums) ? cls(RouteClass::Product)
                                                             : kOwnFoldable;
    }
    case NodeKind::Union:
    case NodeKind::Null:
    case NodeKind::Boolean:
    case NodeKind::Never:
    case NodeKind::StringConst:
    case NodeKind::Integer:
    case NodeKind::NumberLexeme:
    case NodeKind::Enum:
      return foldable_unless_t();
  }
  return cls(RouteClass::StructuredOnly);  // no such kind
}

// Whether an automaton of a node accepts, of each value, exactly the canonical spellings and
// refuses every other: string constants, enumerations of null, booleans and strings (their
// literals' canonical texts), integers (the canonical integer texts), null and booleans. An array
// or object literal keeps the text it was written in ([1.0] and [1] are two texts of one value),
// so an enumeration that holds one is not among them.
bool canonical_spellings_only(const SchemaIR& ir, const Node& node) noexcept {
  switch (node.kind()) {
    case NodeKind::StringConst:
    case NodeKind::Integer:
    case NodeKind::Null:
    case NodeKind::Boolean:
    case NodeKind::Never:
      return true;
    case NodeKind::Enum: {
      const Run run = node.as<node::Enum>()->literals;
      if (!run_in_range(run, ir.literals.size())) return false;
      for (std::uint64_t i = run.start; i < std::uint64_t{run.start} + run.count; ++i) {
        const ScalarLitKind kind = ir.literals[i].kind;
        if (kind == ScalarLitKind::Json || kind == ScalarLitKind::Int) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

// Nodes a spelling check looks at below one oneOf before it gives up and answers "spelled".
constexpr std::uint32_t kSpellingWalkNodes = 4096;

// Whether one automaton for the node would decide exactly-one on spellings where it must decide
// on values: some branch reads a spelling (a string, a constant, an integer, an object's keys,
// anywhere below it) and some branch does not refuse every non-canonical spelling, so that a
// document in another spelling can leave exactly one branch accepting its text while two accept
// its value. Branches that all take canonical spellings only refuse the same texts together.
bool exactly_one_reads_spellings(const SchemaIR& ir, Run branches) noexcept {
  if (branches.count == 0 || !run_in_range(branches, ir.node_refs.size())) return false;
  // Branches that are all one node agree on every text: they match together or not at all.
  const NodeId first = ir.node_refs[branches.start];
  bool distinct = false;
  for (std::uint32_t k = 1; k < branches.count && !distinct; ++k) {
    distinct = ir.node_refs[branches.start + k] != first;
  }
  if (!distinct) return false;
  bool all_canonical = true;
  std::vector<NodeId> stack;
  std::uint32_t visited = 0;
  bool spelled = false;
  for (std::uint32_t k = 0; k < branches.count; ++k) {
    const NodeId id = ir.node_refs[branches.start + k];
    if (id >= ir.nodes.size()) continue;
    if (!canonical_spellings_only(ir, ir.nodes[id])) all_canonical = false;
    if (!spelled) {
      if (stack.capacity() == 0 && !try_reserve(stack, 64)) return true;
      stack.push_back(id);
    }
    while (!spelled && !stack.empty()) {
      const Node& node = ir.nodes[stack.back()];
      stack.pop_back();
      if (++visited > kSpellingWalkNodes) return true;
      switch (node.kind()) {
        case NodeKind::Array:
        case NodeKind::Tuple:
        case NodeKind::Union:
        case NodeKind::Intersection:
        case NodeKind::ExactlyOne: {
          const ChildIds kids = detail::node_children(ir, node);
          const std::size_t needed = stack.size() + kids.size();
          if (needed > stack.capacity() &&
              !try_reserve(stack, std::max(needed, 2 * stack.capacity()))) {
            return true;
          }
          kids.for_each([&](NodeId c) {
            if (c < ir.nodes.size()) stack.push_back(c);
          });
          break;
        }
        default:
          spelled = !automaton_reads_value(ir, node);
      }
    }
  }
  return spelled && !all_canonical;
}

RouteRecord decide(const SchemaIR& ir, NodeId id, const ChildIds& kids,
                   const std::vector<RouteRecord>& records, const std::vector<std::uint8_t>& state,
                   RouteCostMemo& memo, LargeEnumMemo& large_enums) {
  const Node& node = ir.nodes[id];
  const NodeKind kind = node.kind();
  const bool sums = kind == NodeKind::Union;
  const bool multiplies = kind == NodeKind::Intersection || kind == NodeKind::ExactlyOne;

  Gathered g;
  kids.for_each([&](NodeId id) {
    if (id >= records.size() || state[id] != kDone) return;
    const RouteRecord& r = records[id];
    ++g.count;
    if (g.first == nullptr) g.first = &r;
    if (r.needs_structured == 0) {
      g.any_foldable = true;
    } else if (!g.first_structured_class) {
      g.first_structured_class = r.route_class;
    }
    if ((sums || multiplies) && !g.combined_too_large) {
      if (r.too_large) {
        g.combined_too_large = true;
        return;
      }
      g.combined =
          sums ? saturating_add(g.combined, r.estimate) : saturating_mul(g.combined, r.estimate);
      g.combined_too_large = g.combined > kRouteCostCap;
    }
  });

  Estimate e{false, 32};
  bool object_with_fields = false;
  switch (kind) {
    case NodeKind::String:
      e = string_estimate(*node.as<node::String>());
      break;
    case NodeKind::NumberLexeme: {
      const auto pattern = ir.str_at(node.as<node::NumberLexeme>()->pattern);
      e = pattern ? Estimate{pattern->size() > 65'520, pattern->size() + 16} : Estimate{true, 0};
      break;
    }
    case NodeKind::Enum:
      e = enum_estimate(ir, id);
      break;
    case NodeKind::Array:
      e = repetition_estimate(node.as<node::Array>()->max_items, g.first);
      break;
    case NodeKind::Tuple:
      e = tuple_estimate(ir, *node.as<node::Tuple>(), records, state, kDone);
      break;
    case NodeKind::StringConst:
      e = string_const_estimate(ir, *node.as<node::StringConst>());
      break;
    case NodeKind::Object: {
      const auto& o = *node.as<node::Object>();
      object_with_fields = o.fields.count != 0 && run_in_range(o.fields, ir.props.size());
      e = object_with_fields ? object_estimate(ir, o, memo) : Estimate{false, 1};
      break;
    }
    case NodeKind::Union:
    case NodeKind::Intersection:
    case NodeKind::ExactlyOne:
      e = {g.combined_too_large, g.combined};
      break;
    default:
      break;
  }

  const bool f = e.too_large;
  const bool t = f || e.value > (object_with_fields ? kRouteObjectCap : kRouteCostCap);
  const std::uint8_t verdict = own_verdict(ir, node, f, t, large_enums);

  RouteRecord r{f, e.value, 0, 0};
  if (verdict != kOwnFoldable) {
    r.route_class = verdict;
    r.needs_structured = g.any_foldable ? 2 : 1;
  } else if (g.count < kids.size()) {
    r.route_class = cls(RouteClass::Reference);
    r.needs_structured = 2;
  } else if (g.first_structured_class) {
    r.route_class = *g.first_structured_class;
    r.needs_structured = 2;
  }
  return r;
}

bool product_refuses(const SchemaIR& ir, Run run, LargeEnumMemo& large_enums) noexcept {
  if (run.count == 0 || !run_in_range(run, ir.node_refs.size())) return false;
  for (std::uint32_t k = 0; k < run.count; ++k) {
    const NodeId id = ir.node_refs[run.start + k];
    if (id >= ir.nodes.size()) continue;
    const Node& node = ir.nodes[id];
    switch (node.kind()) {
      case NodeKind::Integer:
        if (node.as<node::Integer>()->multiple_of) return true;
        break;
      case NodeKind::Number:
        if (node.as<node::Number>()->multiple_of) return true;
        break;
      case NodeKind::Array: {
        const auto& m = node.as<node::Array>()->max_items;
        if (!m || *m >= 6) return true;
        break;
      }
      case NodeKind::Tuple: {
        const auto& m = node.as<node::Tuple>()->max_items;
        if (!m || *m >= 6) return true;
        break;
      }
      case NodeKind::Object: {
        const Run fields = node.as<node::Object>()->fields;
        if (fields.count >= 2 && run_in_range(fields, ir.props.size())) return true;
        break;
      }
      case NodeKind::OpenObject: {
        const Run props = node.as<node::OpenObject>()->properties;
        if (props.count >= 2 && run_in_range(props, ir.props.size())) return true;
        break;
      }
      case NodeKind::Enum:
        if (large_enums.test(id)) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

}  // namespace

bool any_needs_structured(const SchemaIR& ir, std::uint32_t start, std::uint32_t count) noexcept {
  LargeEnumMemo large_enums(ir);
  return product_refuses(ir, Run{start, count}, large_enums);
}

namespace detail {

ChildIds node_children(const SchemaIR& ir, const Node& node) noexcept {
  ChildIds ids(ir);
  const auto add_contains = [&](const std::optional<ContainsConstraint>& c) {
    if (c && c->policy == ContainsPolicy::Schema) ids.add_one(c->schema);
  };
  switch (node.kind()) {
    case NodeKind::Array: {
      const auto& a = *node.as<node::Array>();
      if (a.items.policy == ItemsPolicy::Schema) ids.add_one(a.items.schema);
      add_contains(a.contains);
      break;
    }
    case NodeKind::Tuple: {
      const auto& t = *node.as<node::Tuple>();
      ids.add_node_refs(t.prefix);
      if (t.tail) ids.add_one(*t.tail);
      add_contains(t.contains);
      break;
    }
    case NodeKind::Object: {
      const auto& o = *node.as<node::Object>();
      ids.add_prop_values(o.fields);
      ids.add_prop_values(o.dependent_schemas);
      break;
    }
    case NodeKind::OpenObject: {
      const auto& o = *node.as<node::OpenObject>();
      ids.add_prop_values(o.properties);
      ids.add_prop_values(o.pattern_properties);
      if (o.additional.policy == AdditionalPolicy::Schema) ids.add_one(o.additional.schema);
      if (o.property_names) ids.add_one(*o.property_names);
      ids.add_prop_values(o.dependent_schemas);
      break;
    }
    case NodeKind::Union:
      ids.add_node_refs(node.as<node::Union>()->branches);
      break;
    case NodeKind::Intersection:
      ids.add_node_refs(node.as<node::Intersection>()->branches);
      break;
    case NodeKind::ExactlyOne:
      ids.add_node_refs(node.as<node::ExactlyOne>()->branches);
      break;
    case NodeKind::Not:
      ids.add_one(node.as<node::Not>()->child);
      break;
    case NodeKind::Ref: {
      const std::uint32_t slot = node.as<node::Ref>()->slot;
      if (slot < ir.def_targets.size()) ids.add_one(ir.def_targets[slot]);
      break;
    }
    case NodeKind::DynamicRef:
      ids.add_one(node.as<node::DynamicRef>()->target);
      break;
    case NodeKind::Unevaluated: {
      const auto& u = *node.as<node::Unevaluated>();
      ids.add_one(u.inner);
      ids.add_one(u.schema);
      break;
    }
    default:
      break;
  }
  return ids;
}


std::vector<RouteRecord> analyse_routes(const SchemaIR& ir) {
  const std::size_t n = ir.nodes.size();
  std::vector<RouteRecord> records(n, kConservativeRecord);

  struct Frame {
    NodeId node;
    std::size_t remaining;  // children not yet looked at; visited from the last to the first
  };
  std::vector<std::uint8_t> state;
  std::vector<Frame> stack;
  // Each node is in progress at most once, so n frames suffice and the stack never reallocates.
  if (!try_resize(state, n, kNew) || !try_reserve(stack, n)) return records;
  RouteCostMemo memo(ir);
  LargeEnumMemo large_enums(ir);

  // A depth-first walk that starts from every node in ascending order and enters the children of
  // a node from the last to the first. A child already in progress is a recursion (only possible
  // through Ref or DynamicRef in a validated IR) and is decided without its record.
  for (std::size_t start = 0; start < n; ++start) {
    if (state[start] != kNew) continue;
    state[start] = kInProgress;
    stack.push_back({static_cast<NodeId>(start), node_children(ir, ir.nodes[start]).size()});
    while (!stack.empty()) {
      Frame& top = stack.back();
      const Node& node = ir.nodes[top.node];
      const ChildIds kids = node_children(ir, node);
      std::optional<NodeId> next;
      while (top.remaining > 0) {
        const NodeId c = kids[--top.remaining];
        if (c < n && state[c] == kNew) {
          next = c;
          break;
        }
      }
      if (next) {
        state[*next] = kInProgress;
        stack.push_back({*next, node_children(ir, ir.nodes[*next]).size()});
        continue;
      }
      records[top.node] = decide(ir, top.node, kids, records, state, memo, large_enums);
      state[top.node] = kDone;
      stack.pop_back();
    }
  }
  return records;
}

}  // namespace detail

const std::vector<RouteRecord>& compute_routes(const SchemaIR& ir) {
  return ir.routes_cell.get_or_init([&] { return detail::analyse_routes(ir); });
}

bool requires_structured_backend(const SchemaIR& ir) {
  const std::vector<RouteRecord>& routes = compute_routes(ir);
  return ir.root >= routes.size() || routes[ir.root].needs_structured != 0;
}

bool automaton_reads_value(const SchemaIR& ir, const Node& node) noexcept {
  switch (node.kind()) {
    case NodeKind::Null:
    case NodeKind::Boolean:
    case NodeKind::Never:
    case NodeKind::NumberLexeme:
      return true;
    case NodeKind::Number: {
      const auto& x = *node.as<node::Number>();
      return !x.integer_only && !x.minimum && !x.maximum && !x.multiple_of;
    }
    case NodeKind::Enum: {
      const Run run = node.as<node::Enum>()->literals;
      if (!run_in_range(run, ir.literals.size())) return false;
      for (std::uint64_t i = run.start; i < std::uint64_t{run.start} + run.count; ++i) {
        const ScalarLitKind kind = ir.literals[i].kind;
        if (kind != ScalarLitKind::Null && kind != ScalarLitKind::Bool) return false;
      }
      return true;
    }
    default:
      return false;
  }
}


}  // namespace velquarix
