#include "core/ir/canonical_hash.hpp"

// The canonical hash: a BLAKE3 content address of an IR's field values, independent of layout.
//
// In: a validated SchemaIR. Out: 32 bytes, kept in the IR's once-only cell. The hash is built
// bottom-up: node n gets a digest of its tag and fields in which every child appears as the
// child's digest, so a walk in index order meets every child first (the validator guarantees
// children have smaller ids). The program digest then combines the root, the definition targets,
// the options, the retrieval URI, the resources and anchors, and the node-to-resource table.
// Diagnostics are not part of it. Integers are fed little-endian; texts as a u64 length and their
// bytes; optional values as 0x00 or 0x01 and the value; runs as a u64 count and their elements
// (count 0 when a run leaves its arena). Cost: one hasher per node and 32 bytes per node.
//
// The function is total even on an IR that was never validated: an invalid text is fed as empty,
// an out-of-range run as empty, and a child that is not a back-edge as 32 zero bytes.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ir/run_range.hpp"
#include "core/primitives/little_endian.hpp"

namespace velquarix {
namespace {

std::atomic<std::uint64_t> g_computations{0};

// Node tags of the hash; NumberLexeme and Ref share 0x11 (their inputs differ in length).
constexpr std::uint8_t kTags[kNodeKindCount] = {
    0x00,  // Null
    0x01,  // Boolean
    0x10,  // Never
    0x02,  // StringConst
    0x03,  // String
    0x04,  // Integer
    0x0C,  // Number
    0x11,  // NumberLexeme
    0x05,  // Enum
    0x06,  // Array
    0x0D,  // Tuple
    0x07,  // Object
    0x0E,  // OpenObject
    0x09,  // Union
    0x0A,  // Intersection
    0x0B,  // ExactlyOne
    0x0F,  // Not
    0x11,  // Ref
    0x13,  // DynamicRef
    0x12,  // Unevaluated
    0x08,  // Unsupported
};

// Feeds the byte encodings of the hash into one hasher.
class Feed {
 public:
  Feed(const SchemaIR& ir, const std::vector<Digest32>& digests, std::size_t limit)
      : ir_(ir), digests_(digests), limit_(limit) {}

  void byte(std::uint8_t v) { h_.update(&v, 1); }
  void u16(std::uint16_t v) { le(v, 2); }
  void u32(std::uint32_t v) { le(v, 4); }
  void u64(std::uint64_t v) { le(v, 8); }
  void i64(std::int64_t v) { le(static_cast<std::uint64_t>(v), 8); }
  void i128(__int128 v) {
    const auto u = static_cast<unsigned __int128>(v);
    le(static_cast<std::uint64_t>(u), 8);
    le(static_cast<std::uint64_t>(u >> 64), 8);
  }
  void bytes(std::string_view s) { h_.update(s); }
  void sized(std::string_view s) {
    u64(s.size());
    bytes(s);
  }

  // An invalid reference is fed as the empty text.
  void text(StrRef ref) { sized(ir_.str_at(ref).value_or(std::string_view{})); }

  // A child's digest; 32 zero bytes for a child that is not a back-edge.
  [[nodiscard]] const Digest32& digest_of(NodeId id) const noexcept {
    static constexpr Digest32 kZero{};
    return id < limit_ ? digests_[id] : kZero;
  }
  void child(NodeId id) {
    const Digest32& d = digest_of(id);
    h_.update(d.data(), d.size());
  }
  void digest(const Digest32& d) { h_.update(d.data(), d.size()); }

  template <class T, class F>
  void opt(const std::optional<T>& v, F&& feed) {
    if (!v) {
      byte(0x00);
      return;
    }
    byte(0x01);
    feed(*v);
  }
  void opt_u32(const std::optional<std::uint32_t>& v) {
    opt(v, [this](std::uint32_t x) { u32(x); });
  }

  void child_run(Run run) {
    if (!run_in_range(run, ir_.node_refs.size())) {
      u64(0);
      return;
    }
    u64(run.count);
    // The digests go to the hasher in batches: one long update lets BLAKE3 compress several of
    // its 1 KiB chunks at once (SIMD), several times faster than 32 bytes at a time. The bytes
    // fed are the same.
    static constexpr std::size_t kBatch = 256;  // 8 KiB of digests
    std::array<std::uint8_t, kBatch * 32> batch;
    std::size_t filled = 0;
    for (std::uint64_t i = run.start; i < static_cast<std::uint64_t>(run.start) + run.count; ++i) {
      const Digest32& d = digest_of(ir_.node_refs[i]);
      std::memcpy(batch.data() + filled, d.data(), d.size());
      filled += d.size();
      if (filled == batch.size()) {
        h_.update(batch.data(), filled);
        filled = 0;
      }
    }
    h_.update(batch.data(), filled);
  }

  // Fields or properties: name, child, required byte.
  void member_run(Run run, RequiredBits required) {
    if (!run_in_range(run, ir_.props.size())) {
      u64(0);
      return;
    }
    u64(run.count);
    for (std::uint32_t k = 0; k < run.count; ++k) {
      const PropRecord& p = ir_.props[static_cast<std::uint64_t>(run.start) + k];
      text(p.name);
      child(p.value);
      byte(is_required_field(ir_, required, k) ? 1 : 0);
    }
  }

  // Pattern properties and dependentSchemas: name (or regex), child.
  void prop_run(Run run) {
    if (!run_in_range(run, ir_.props.size())) {
      u64(0);
      return;
    }
    u64(run.count);
    for (std::uint64_t i = run.start; i < static_cast<std::uint64_t>(run.start) + run.count; ++i) {
      text(ir_.props[i].name);
      child(ir_.props[i].value);
    }
  }

  // Sorted bytewise, so the digest does not depend on the pairs' order in the arena.
  void dependent_required_run(Run run) {
    if (!run_in_range(run, ir_.dependent_required.size())) {
      u64(0);
      return;
    }
    std::vector<std::pair<std::string_view, std::string_view>> pairs;
    pairs.reserve(run.count);
    for (std::uint64_t i = run.start; i < static_cast<std::uint64_t>(run.start) + run.count; ++i) {
      const DependentRequiredPair& p = ir_.dependent_required[i];
      pairs.emplace_back(ir_.str_at(p.trigger).value_or(std::string_view{}),
                         ir_.str_at(p.required_name).value_or(std::string_view{}));
    }
    std::sort(pairs.begin(), pairs.end());
    u64(pairs.size());
    for (const auto& [trigger, required_name] : pairs) {
      sized(trigger);
      sized(required_name);
    }
  }

  void contains(const std::optional<ContainsConstraint>& c) {
    opt(c, [this](const ContainsConstraint& x) {
      switch (x.policy) {
        case ContainsPolicy::False:
          byte(0x00);
          break;
        case ContainsPolicy::True:
          byte(0x01);
          break;
        case ContainsPolicy::Schema:
          byte(0x02);
          child(x.schema);
          break;
      }
      u32(x.min_contains);
      opt_u32(x.max_contains);
    });
  }

  void literal(const ScalarLit& lit) {
    switch (lit.kind) {
      case ScalarLitKind::Null:
        u64(1);
        byte(0x00);
        break;
      case ScalarLitKind::Bool:
        u64(2);
        byte(0x01);
        byte(lit.bool_value ? 1 : 0);
        break;
      case ScalarLitKind::Int:
        u64(9);
        byte(0x02);
        i64(lit.int_value);
        break;
      case ScalarLitKind::Str:
        u64(1 + static_cast<std::uint64_t>(lit.text.size()));
        byte(0x03);
        bytes(lit.text);
        break;
      case ScalarLitKind::Json:
        u64(1 + static_cast<std::uint64_t>(lit.text.size()));
        byte(0x04);
        bytes(lit.text);
        break;
    }
  }

  void bound(const NumberBound& b) {
    i128(b.mantissa);
    u32(b.scale);
    byte(b.exclusive ? 1 : 0);
  }

  [[nodiscard]] Digest32 finalize() const { return h_.finalize(); }

 private:
  void le(std::uint64_t v, std::size_t n) {
    std::uint8_t buf[8];
    store_le(buf, v, n);
    h_.update(buf, n);
  }

  const SchemaIR& ir_;
  const std::vector<Digest32>& digests_;
  std::size_t limit_;  // children below this id have digests
  Blake3Hasher h_;
};

void feed_node(Feed& f, const SchemaIR& ir, const Node& node) {
  f.byte(kTags[static_cast<std::size_t>(node.kind())]);
  switch (node.kind()) {
    case NodeKind::Null:
    case NodeKind::Boolean:
    case NodeKind::Never:
      return;
    case NodeKind::StringConst:
      f.text(node.as<node::StringConst>()->value);
      return;
    case NodeKind::String: {
      const auto& x = *node.as<node::String>();
      f.text(x.pattern);
      f.opt_u32(x.min_length);
      f.opt_u32(x.max_length);
      f.byte(static_cast<std::uint8_t>(x.charset));
      return;
    }
    case NodeKind::Integer: {
      const auto& x = *node.as<node::Integer>();
      f.opt(x.minimum, [&](std::int64_t v) { f.i64(v); });
      f.opt(x.maximum, [&](std::int64_t v) { f.i64(v); });
      f.opt(x.multiple_of, [&](std::uint64_t v) { f.u64(v); });
      return;
    }
    case NodeKind::Number: {
      const auto& x = *node.as<node::Number>();
      f.byte(x.integer_only ? 1 : 0);
      f.opt(x.minimum, [&](const NumberBound& b) { f.bound(b); });
      f.opt(x.maximum, [&](const NumberBound& b) { f.bound(b); });
      f.opt(x.multiple_of, [&](const DecimalMultiple& m) {
        f.u64(m.mantissa);
        f.u32(m.scale);
      });
      return;
    }
    case NodeKind::NumberLexeme:
      f.text(node.as<node::NumberLexeme>()->pattern);
      return;
    case NodeKind::Enum: {
      const Run run = node.as<node::Enum>()->literals;
      if (!run_in_range(run, ir.literals.size())) {
        f.u64(0);
        return;
      }
      f.u64(run.count);
      for (std::uint64_t i = run.start; i < static_cast<std::uint64_t>(run.start) + run.count;
           ++i) {
        f.literal(ir.literals[i]);
      }
      return;
    }
    case NodeKind::Array: {
      const auto& x = *node.as<node::Array>();
      if (x.items.policy == ItemsPolicy::Schema) {
        f.byte(0x00);
        f.child(x.items.schema);
      } else {
        f.byte(0x01);
      }
      f.u32(x.min_items);
      f.opt_u32(x.max_items);
      f.byte(x.unique_items ? 1 : 0);
      f.contains(x.contains);
      f.byte(x.items_keyword ? 1 : 0);
      return;
    }
    case NodeKind::Tuple: {
      const auto& x = *node.as<node::Tuple>();
      f.child_run(x.prefix);
      f.opt(x.tail, [&](NodeId t) { f.child(t); });
      f.u32(x.min_items);
      f.opt_u32(x.max_items);
      f.byte(x.unique_items ? 1 : 0);
      f.contains(x.contains);
      f.byte(x.items_keyword ? 1 : 0);
      return;
    }
    case NodeKind::Object: {
      const auto& x = *node.as<node::Object>();
      f.member_run(x.fields, x.required);
      f.byte(static_cast<std::uint8_t>(x.closure));
      f.prop_run(x.dependent_schemas);
      f.dependent_required_run(x.dependent_required);
      return;
    }
    case NodeKind::OpenObject: {
      const auto& x = *node.as<node::OpenObject>();
      f.member_run(x.properties, x.required);
      f.prop_run(x.pattern_properties);
      switch (x.additional.policy) {
        case AdditionalPolicy::False:
          f.byte(0x00);
          break;
        case AdditionalPolicy::True:
          f.byte(0x01);
          break;
        case AdditionalPolicy::Schema:
          f.byte(0x02);
          f.child(x.additional.schema);
          break;
        case AdditionalPolicy::Absent:
          f.byte(0x03);
          break;
      }
      f.opt(x.property_names, [&](NodeId c) { f.child(c); });
      f.opt_u32(x.min_properties);
      f.opt_u32(x.max_properties);
      f.prop_run(x.dependent_schemas);
      f.dependent_required_run(x.dependent_required);
      return;
    }
    case NodeKind::Union:
      f.child_run(node.as<node::Union>()->branches);
      return;
    case NodeKind::Intersection:
      f.child_run(node.as<node::Intersection>()->branches);
      return;
    case NodeKind::ExactlyOne:
      f.child_run(node.as<node::ExactlyOne>()->branches);
      return;
    case NodeKind::Not:
      f.child(node.as<node::Not>()->child);
      return;
    case NodeKind::Ref:
      // The slot number, not the target's digest: the target may be any node.
      f.u32(node.as<node::Ref>()->slot);
      return;
    case NodeKind::DynamicRef: {
      const auto& x = *node.as<node::DynamicRef>();
      f.u32(x.target);
      f.u32(x.anchor);
      return;
    }
    case NodeKind::Unevaluated: {
      const auto& x = *node.as<node::Unevaluated>();
      f.byte(static_cast<std::uint8_t>(x.kind));
      f.child(x.inner);
      f.child(x.schema);
      return;
    }
    case NodeKind::Unsupported: {
      const auto& x = *node.as<node::Unsupported>();
      f.text(x.keyword);
      f.u32(static_cast<std::uint32_t>(x.reason));
      return;
    }
  }
}

void feed_uri(Feed& f, const SchemaIR& ir, const std::optional<StrRef>& uri) {
  const auto text = uri ? ir.str_at(*uri) : std::nullopt;
  if (!text) {
    f.byte(0x00);
    return;
  }
  f.byte(0x01);
  f.sized(*text);
}

void feed_anchor_run(Feed& f, const SchemaIR& ir, std::uint32_t r, Run run) {
  if (!run_in_range(run, ir.anchors.size())) {
    f.u64(0);
    return;
  }
  f.u64(run.count);
  for (std::uint64_t i = run.start; i < static_cast<std::uint64_t>(run.start) + run.count; ++i) {
    f.u32(r);
    f.text(ir.anchors[i].name);
    f.u32(ir.anchors[i].target);
  }
}

}  // namespace

namespace detail {

Digest32 compute_canonical_hash_uncached(const SchemaIR& ir) {
  const std::size_t n = ir.nodes.size();
  std::vector<Digest32> digests(n);
  for (std::size_t i = 0; i < n; ++i) {
    Feed f(ir, digests, i);
    feed_node(f, ir, ir.nodes[i]);
    digests[i] = f.finalize();
  }

  Feed f(ir, digests, n);
  f.bytes("VQIR-ir-v");
  f.u16(ir.ir_version);
  f.child(ir.root);
  f.u64(ir.def_targets.size());
  for (const NodeId target : ir.def_targets) f.child(target);
  f.byte(static_cast<std::uint8_t>(ir.policy.object_closure));
  f.byte(ir.policy.format_assertion ? 1 : 0);
  f.byte(0x00);  // the unsupported policy has a single value
  f.u32(ir.policy.max_diagnostics);
  feed_uri(f, ir, ir.retrieval_uri);
  f.u64(ir.resources.size());
  for (std::size_t r = 0; r < ir.resources.size(); ++r) {
    const IrResource& res = ir.resources[r];
    feed_uri(f, ir, res.uri);
    f.u32(res.root);
    f.byte(0x00);
    feed_anchor_run(f, ir, static_cast<std::uint32_t>(r), res.static_anchors);
    f.byte(0x01);
    feed_anchor_run(f, ir, static_cast<std::uint32_t>(r), res.dynamic_anchors);
  }
  f.u64(ir.node_resources.size());
  for (const std::uint32_t owner : ir.node_resources) f.u32(owner);
  return f.finalize();
}

std::uint64_t canonical_hash_computations() noexcept {
  return g_computations.load(std::memory_order_relaxed);
}

}  // namespace detail

const Digest32& compute_canonical_hash(const SchemaIR& ir) {
  return ir.canonical_hash_cell.get_or_init([&ir] {
    g_computations.fetch_add(1, std::memory_order_relaxed);
    return detail::compute_canonical_hash_uncached(ir);
  });
}

}  // namespace velquarix
