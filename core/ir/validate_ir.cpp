#include "core/ir/validate_ir.hpp"

// The IR validator.
//
// In: the sixteen fields of a SchemaIR, either assembled by finish_ir or decoded from wire bytes
// and therefore arbitrary apart from valid enumeration tags. Out: success, or the error of the
// first failed check. Checks run in a fixed order: whole-IR counts and the retrieval URI, the
// resource and anchor tables, every node in index order, the definition targets, the diagnostics.
//
// Nothing is assumed about the arrays: every id is compared with its table's length before it is
// used, and every run end is computed in 64 bits (start + count of two u32 never wraps there).
// Cost: one pass over each table; name and pair uniqueness uses open-addressing sets sized once per
// run, and each distinct pattern text is scanned once per kind of check (a set sized once for the
// IR remembers the texts that passed), so the only allocations are those scratch tables.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/ir/decimal.hpp"
#include "core/ir/json_string_patterns.hpp"
#include "core/ir/pattern_check.hpp"
#include "core/ir/run_range.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/primitives/seeded_hash.hpp"
#include "core/primitives/uri_normalize.hpp"
#include "core/primitives/utf8.hpp"

namespace velquarix {
namespace {

[[nodiscard]] std::unexpected<EngineError> malformed(std::string_view message) {
  return fail(ErrorCode::Malformed, Stage::L2, message);
}

struct StringKeyHash {
  std::uint64_t operator()(std::string_view s) const noexcept { return SeededStringHash{}(s); }
};

// A pattern text and how it was checked: strictly (no explicit anchors, no look-aheads) or
// leniently (leading look-aheads allowed).
struct PatternKey {
  StrRef ref;
  bool strict = false;
  friend bool operator==(const PatternKey&, const PatternKey&) = default;
};

struct PatternKeyHash {
  std::uint64_t operator()(const PatternKey& k) const noexcept {
    return seeded_mix(seeded_mix(k.ref.offset, k.ref.len), k.strict ? 1 : 0);
  }
};

struct PairKey {
  std::string_view trigger;
  std::string_view required_name;
  friend bool operator==(const PairKey&, const PairKey&) = default;
};

struct PairKeyHash {
  std::uint64_t operator()(const PairKey& k) const noexcept {
    return seeded_mix(SeededStringHash{}(k.trigger), SeededStringHash{}(k.required_name));
  }
};

// A set of keys with linear probing, prepared once per run for the run's length so that inserting
// never allocates. Keys are views into the IR's blob. The table only grows; each run clears just
// the part it uses, so many small runs after one large run stay linear.
template <class Key, class Hash>
class ScratchSet {
 public:
  // Prepares room for `n` keys; false when the table cannot be allocated.
  [[nodiscard]] bool prepare(std::size_t n) noexcept {
    std::size_t cap = 8;
    while (cap / 2 < n) cap *= 2;
    if (slots_.size() < cap && !try_resize(slots_, cap)) return false;
    std::fill_n(slots_.begin(), cap, Slot{});
    mask_ = cap - 1;
    return true;
  }

  [[nodiscard]] bool contains(const Key& key) const noexcept {
    std::size_t i = static_cast<std::size_t>(Hash{}(key)) & mask_;
    while (slots_[i].used) {
      if (slots_[i].key == key) return true;
      i = (i + 1) & mask_;
    }
    return false;
  }

  // Inserts `key`; false when an equal key is already present.
  [[nodiscard]] bool insert(const Key& key) noexcept {
    std::size_t i = static_cast<std::size_t>(Hash{}(key)) & mask_;
    while (slots_[i].used) {
      if (slots_[i].key == key) return false;
      i = (i + 1) & mask_;
    }
    slots_[i] = Slot{key, true};
    return true;
  }

 private:
  struct Slot {
    Key key{};
    bool used = false;
  };
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

class Validator {
 public:
  explicit Validator(const SchemaIR& ir)
      : ir_(ir), node_count_(ir.nodes.size()), blob_is_utf8_(is_valid_utf8(ir.strings)) {}

  Result<void> run() {
    if (auto r = prepare_patterns(); !r) return r;
    if (auto r = check_whole_ir(); !r) return r;
    if (auto r = check_resources(); !r) return r;
    for (std::size_t n = 0; n < node_count_; ++n) {
      if (auto r = check_node(static_cast<NodeId>(n)); !r) return r;
    }
    for (const NodeId target : ir_.def_targets) {
      if (target >= node_count_) return malformed("def target node id out of range");
    }
    return check_diagnostics();
  }

 private:
  // Room for every distinct pattern the IR can name: one per String or NumberLexeme node and one
  // per property record.
  Result<void> prepare_patterns() {
    std::size_t n = ir_.props.size();
    for (const Node& node : ir_.nodes) {
      n += node.kind() == NodeKind::String || node.kind() == NodeKind::NumberLexeme ? 1 : 0;
    }
    if (!patterns_.prepare(n)) {
      return fail(ErrorCode::InternalLimitExceeded, Stage::L2, "pattern validation set");
    }
    return {};
  }

  // The text of a StrRef, or nothing when its range leaves the blob or is not UTF-8. When the
  // whole blob is UTF-8 (as every builder-made blob is), a range is UTF-8 exactly when both of its
  // ends lie on character boundaries, so no text is scanned twice.
  [[nodiscard]] std::optional<std::string_view> text(StrRef ref) const noexcept {
    const std::string& blob = ir_.strings;
    const std::uint64_t end = static_cast<std::uint64_t>(ref.offset) + ref.len;
    if (end > blob.size()) return std::nullopt;
    if (!blob_is_utf8_) return ir_.str_at(ref);
    const auto continuation = [&](std::uint64_t p) {
      return p < blob.size() && (static_cast<unsigned char>(blob[p]) & 0xC0) == 0x80;
    };
    if (ref.len != 0 && (continuation(ref.offset) || continuation(end))) return std::nullopt;
    return std::string_view(blob).substr(ref.offset, ref.len);
  }

  [[nodiscard]] bool valid_text(StrRef ref) const noexcept { return text(ref).has_value(); }

  // ---- whole IR -------------------------------------------------------------------------------

  Result<void> check_whole_ir() {
    if (ir_.ir_version != IR_VERSION) {
      return fail(ErrorCode::ArtifactMismatch, Stage::L2, "ir_version does not match");
    }
    if (ir_.policy.max_diagnostics < 1) {
      return malformed("max_diagnostics must be at least one");
    }
    if (ir_.root >= node_count_) return malformed("root node id out of range");
    std::uint64_t literal_bytes = 0;
    for (const ScalarLit& lit : ir_.literals) {
      if (lit.kind != ScalarLitKind::Str && lit.kind != ScalarLitKind::Json) continue;
      literal_bytes += lit.text.size();
      if (literal_bytes > kMaxLiteralTextBytes) {
        return fail(ErrorCode::InternalLimitExceeded, Stage::L2, "literal string bytes");
      }
    }
    if (ir_.dependent_required.size() > kMaxDependentRequired) {
      return malformed("dependentRequired pair count exceeds cap");
    }
    if (ir_.resources.size() < kMinResources || ir_.resources.size() > kMaxResources) {
      return malformed("resource table is empty or exceeds its cap");
    }
    if (ir_.anchors.size() > kMaxAnchors) return malformed("anchor table exceeds its cap");
    if (ir_.node_resources.size() != node_count_) {
      return malformed("node-to-resource table length mismatch");
    }
    if (ir_.retrieval_uri) {
      const auto uri = text(*ir_.retrieval_uri);
      if (!uri) return malformed("retrieval URI string run is invalid");
      if (auto r = check_resource_uri(*uri); !r) return r;
    }
    for (const std::uint32_t owner : ir_.node_resources) {
      if (owner >= ir_.resources.size())
        return malformed("node is assigned to an invalid resource");
    }
    return {};
  }

  // ---- resources and anchors ------------------------------------------------------------------

  // Checks one anchor run of resource r: every record names r, targets a node of r, and the names
  // are valid and strictly ascending.
  Result<void> check_anchor_run(std::uint32_t r, Run run) {
    std::optional<std::string_view> previous;
    for (std::uint64_t a = run.start; a < static_cast<std::uint64_t>(run.start) + run.count; ++a) {
      const IrAnchor& anchor = ir_.anchors[a];
      if (anchor.resource != r) return malformed("anchor run contains another resource");
      if (anchor.target >= node_count_ || ir_.node_resources[anchor.target] != r) {
        return malformed("anchor target or resource is invalid");
      }
      const auto name = text(anchor.name);
      if (!name) return malformed("anchor name string run is invalid");
      if (previous && !(*previous < *name)) {
        return malformed("anchor names are duplicate or not canonical");
      }
      previous = name;
    }
    return {};
  }

  // Both runs are strictly ascending by now, so a merge finds a shared name without a set.
  [[nodiscard]] bool runs_share_a_name(Run a, Run b) const noexcept {
    std::uint64_t i = a.start;
    std::uint64_t j = b.start;
    const std::uint64_t a_end = static_cast<std::uint64_t>(a.start) + a.count;
    const std::uint64_t b_end = static_cast<std::uint64_t>(b.start) + b.count;
    while (i < a_end && j < b_end) {
      const std::string_view x = *text(ir_.anchors[i].name);
      const std::string_view y = *text(ir_.anchors[j].name);
      if (x == y) return true;
      if (x < y) {
        ++i;
      } else {
        ++j;
      }
    }
    return false;
  }

  Result<void> check_resources() {
    std::uint64_t cursor = 0;
    std::optional<std::string_view> last_uri;
    for (std::size_t i = 0; i < ir_.resources.size(); ++i) {
      const auto r = static_cast<std::uint32_t>(i);
      const IrResource& res = ir_.resources[i];
      if (res.root >= node_count_) return malformed("resource root is out of range");
      if (ir_.node_resources[res.root] != r) {
        return malformed("resource root has an inconsistent owner");
      }
      if (res.uri) {
        const auto uri = text(*res.uri);
        if (!uri) return malformed("resource URI string run is invalid");
        if (auto c = check_resource_uri(*uri); !c) return c;
        // string_view compares bytes as unsigned and puts a proper prefix first.
        if (last_uri && !(*last_uri < *uri)) {
          return malformed("resource URIs are duplicate or not canonical");
        }
        last_uri = uri;
      } else if (r != 0) {
        return malformed("anonymous resource ordering is not canonical");
      }
      const Run st = res.static_anchors;
      const Run dy = res.dynamic_anchors;
      if (st.start != cursor) return malformed("anchor runs are not in canonical order");
      if (!run_in_range(st, ir_.anchors.size())) return malformed("anchor run is out of range");
      if (auto c = check_anchor_run(r, st); !c) return c;
      if (dy.start != static_cast<std::uint64_t>(st.start) + st.count) {
        return malformed("anchor runs are not in canonical order");
      }
      if (!run_in_range(dy, ir_.anchors.size())) return malformed("anchor run is out of range");
      if (auto c = check_anchor_run(r, dy); !c) return c;
      if (runs_share_a_name(st, dy)) {
        return malformed("static and dynamic anchors collide inside one resource");
      }
      cursor = static_cast<std::uint64_t>(dy.start) + dy.count;
    }
    if (cursor != ir_.anchors.size()) return malformed("anchor table has unclaimed records");
    return {};
  }

  // ---- nodes ----------------------------------------------------------------------------------

  Result<void> check_node(NodeId n) {
    const Node& node = ir_.nodes[n];
    switch (node.kind()) {
      case NodeKind::Null:
      case NodeKind::Boolean:
      case NodeKind::Never:
        return {};
      case NodeKind::StringConst:
        if (!valid_text(node.as<node::StringConst>()->value)) {
          return malformed("string const reference out of range");
        }
        return {};
      case NodeKind::String:
        return check_string(*node.as<node::String>());
      case NodeKind::Integer: {
        const auto& x = *node.as<node::Integer>();
        if (x.minimum && x.maximum && *x.maximum < *x.minimum) {
          return malformed("integer maximum is less than minimum");
        }
        if (x.multiple_of && *x.multiple_of == 0) {
          return malformed("multipleOf must be a positive integer");
        }
        return {};
      }
      case NodeKind::Number: {
        const auto& x = *node.as<node::Number>();
        if (x.minimum && x.maximum) {
          const auto order = compare_decimals(x.minimum->mantissa, x.minimum->scale,
                                              x.maximum->mantissa, x.maximum->scale);
          const bool ok = order == std::strong_ordering::less ||
                          (order == std::strong_ordering::equal && !x.minimum->exclusive &&
                           !x.maximum->exclusive);
          if (!ok) return malformed("number maximum is not above minimum");
        }
        if (x.multiple_of && x.multiple_of->mantissa == 0) {
          return malformed("multipleOf must be positive");
        }
        return {};
      }
      case NodeKind::NumberLexeme: {
        const StrRef ref = node.as<node::NumberLexeme>()->pattern;
        const auto pattern = text(ref);
        if (!pattern) return malformed("lexical number pattern out of range");
        return check_pattern_once(ref, *pattern, /*strict=*/true);
      }
      case NodeKind::Enum:
        return check_enum(node.as<node::Enum>()->literals);
      case NodeKind::Array:
        return check_array(n, *node.as<node::Array>());
      case NodeKind::Tuple:
        return check_tuple(n, *node.as<node::Tuple>());
      case NodeKind::Object:
        return check_object(n, *node.as<node::Object>());
      case NodeKind::OpenObject:
        return check_open_object(n, *node.as<node::OpenObject>());
      case NodeKind::Union:
        return check_branches(n, node.as<node::Union>()->branches, "union branch run out of range",
                              "a type union must have at least one branch",
                              "union branch is not a back-edge");
      case NodeKind::Intersection:
        return check_branches(n, node.as<node::Intersection>()->branches,
                              "intersection branch run out of range",
                              "an intersection must have at least one branch",
                              "intersection branch is not a back-edge");
      case NodeKind::ExactlyOne:
        return check_branches(n, node.as<node::ExactlyOne>()->branches,
                              "exactly-one branch run out of range",
                              "an exactly-one must have at least one branch",
                              "exactly-one branch is not a back-edge");
      case NodeKind::Not:
        if (node.as<node::Not>()->child >= n) return malformed("not target is not a back-edge");
        return {};
      case NodeKind::Ref:
        if (node.as<node::Ref>()->slot >= ir_.def_targets.size()) {
          return malformed("ref names a def slot out of range");
        }
        return {};
      case NodeKind::DynamicRef:
        return check_dynamic_ref(*node.as<node::DynamicRef>());
      case NodeKind::Unevaluated: {
        const auto& x = *node.as<node::Unevaluated>();
        if (x.inner >= n || x.schema >= n) return malformed("unevaluated child is not a back-edge");
        return {};
      }
      case NodeKind::Unsupported:
        if (!valid_text(node.as<node::Unsupported>()->keyword)) {
          return malformed("unsupported keyword reference out of range");
        }
        return {};
    }
    return {};
  }

  Result<void> check_string(const node::String& x) {
    const auto pattern = text(x.pattern);
    if (!pattern) return malformed("pattern reference out of range");
    // A whole-body pattern other than the canonical one may open with look-aheads; the canonical
    // body and the one-character patterns of charsets 1 and 2 are checked strictly.
    const bool strict = x.charset != Charset::Body || *pattern == JSON_STRING_BODY_PATTERN;
    if (auto r = check_pattern_once(x.pattern, *pattern, strict); !r) return r;
    if (x.min_length && x.max_length && *x.max_length < *x.min_length) {
      return malformed("string maxLength is less than minLength");
    }
    return {};
  }

  // A pattern check, done once per text and kind of check: many nodes may name one pattern
  // (every length-bounded string names the one JSON character pattern), and scanning it again
  // for each would make validation cost the pattern's length per node. A strict check refuses
  // explicit anchors and look-aheads; a lenient one allows leading look-aheads.
  Result<void> check_pattern_once(StrRef ref, std::string_view pattern, bool strict) {
    const PatternKey key{ref, strict};
    if (patterns_.contains(key)) return {};
    if (strict) {
      if (auto r = scan_explicit_anchors(pattern); !r) return r;
    }
    if (auto r = check_pattern(pattern, /*allow_lookaheads=*/!strict); !r) return r;
    (void)patterns_.insert(key);  // room was prepared for every pattern the IR can name
    return {};
  }

  Result<void> check_enum(Run run) {
    if (!run_in_range(run, ir_.literals.size())) return malformed("enum literal run out of range");
    if (run.count == 0) return malformed("an enum must have at least one value");
    const std::uint64_t end = static_cast<std::uint64_t>(run.start) + run.count;
    for (std::uint64_t i = run.start; i + 1 < end; ++i) {
      if (scalar_lit_cmp(ir_.literals[i], ir_.literals[i + 1]) != std::strong_ordering::less) {
        return malformed("enum values must be canonically sorted and unique");
      }
    }
    return {};
  }

  // A contains schema is a child like the item schema and must come before its parent.
  static bool contains_is_back_edge(const std::optional<ContainsConstraint>& c, NodeId n) noexcept {
    return !c || c->policy != ContainsPolicy::Schema || c->schema < n;
  }

  Result<void> check_array(NodeId n, const node::Array& x) {
    if (x.items.policy == ItemsPolicy::Schema && x.items.schema >= n) {
      return malformed("array item is not a back-edge");
    }
    if (x.max_items && *x.max_items < x.min_items) {
      return malformed("array maxItems is less than minItems");
    }
    if (!contains_is_back_edge(x.contains, n)) {
      return malformed("array contains schema is not a back-edge");
    }
    return {};
  }

  Result<void> check_tuple(NodeId n, const node::Tuple& x) {
    if (!run_in_range(x.prefix, ir_.node_refs.size())) {
      return malformed("tuple prefix run out of range");
    }
    if (x.prefix.count == 0) return malformed("a tuple must have at least one prefix position");
    const std::uint64_t end = static_cast<std::uint64_t>(x.prefix.start) + x.prefix.count;
    for (std::uint64_t i = x.prefix.start; i < end; ++i) {
      if (ir_.node_refs[i] >= n) return malformed("tuple prefix element is not a back-edge");
    }
    if (x.tail && *x.tail >= n) return malformed("tuple tail is not a back-edge");
    if (x.max_items && *x.max_items < x.min_items) {
      return malformed("tuple maxItems is less than minItems");
    }
    if (!x.tail && x.min_items > x.prefix.count) {
      return malformed("closed tuple minItems exceeds the prefix length");
    }
    if (!contains_is_back_edge(x.contains, n)) {
      return malformed("tuple contains schema is not a back-edge");
    }
    return {};
  }

  // Named members (object fields, open-object properties): valid unique names, back-edge values.
  Result<void> check_named_members(NodeId n, Run run, std::string_view run_message,
                                   std::string_view name_message, std::string_view value_message) {
    if (!run_in_range(run, ir_.props.size())) return malformed(run_message);
    if (auto r = prepare_names(run.count); !r) return r;
    const std::uint64_t end = static_cast<std::uint64_t>(run.start) + run.count;
    for (std::uint64_t i = run.start; i < end; ++i) {
      const PropRecord& prop = ir_.props[i];
      const auto name = text(prop.name);
      if (!name) return malformed(name_message);
      if (!names_.insert(*name)) return malformed("duplicate object key");
      if (prop.value >= n) return malformed(value_message);
    }
    return {};
  }

  Result<void> prepare_names(std::size_t count) {
    if (!names_.prepare(count)) {
      return fail(ErrorCode::InternalLimitExceeded, Stage::L2, "object key validation set");
    }
    return {};
  }

  Result<void> check_required_bits(RequiredBits bits, std::uint32_t n) {
    if (bits.bit_count != n) return malformed("required bitset width does not match field count");
    const std::uint64_t words = (static_cast<std::uint64_t>(n) + 63) / 64;
    if (static_cast<std::uint64_t>(bits.first_word) + words > ir_.required_words.size()) {
      return malformed("required bitset out of range");
    }
    if (n % 64 != 0) {
      const std::uint64_t last = ir_.required_words[bits.first_word + n / 64];
      if ((last >> (n % 64)) != 0) return malformed("required bitset has non-zero padding bits");
    }
    return {};
  }

  Result<void> check_dependent_schemas(Run run, NodeId parent) {
    if (!run_in_range(run, ir_.props.size())) {
      return malformed("dependentSchemas prop run out of range");
    }
    if (auto r = prepare_names(run.count); !r) return r;
    const std::uint64_t end = static_cast<std::uint64_t>(run.start) + run.count;
    for (std::uint64_t i = run.start; i < end; ++i) {
      const PropRecord& prop = ir_.props[i];
      const auto name = text(prop.name);
      if (!name) return malformed("dependentSchemas key out of range");
      if (!names_.insert(*name)) return malformed("duplicate dependentSchemas key");
      if (prop.value >= parent) return malformed("dependentSchemas value is not a back-edge");
    }
    return {};
  }

  // The pairs need not be sorted: the builder sorts them, a decoded IR may hold any order.
  Result<void> check_dependent_required(Run run) {
    if (!run_in_range(run, ir_.dependent_required.size())) {
      return malformed("dependentRequired pair run out of range");
    }
    if (run.count > kMaxDependentRequired) {
      return malformed("dependentRequired pair count exceeds cap");
    }
    if (!pairs_.prepare(run.count)) {
      return fail(ErrorCode::InternalLimitExceeded, Stage::L2, "dependentRequired validation set");
    }
    const std::uint64_t end = static_cast<std::uint64_t>(run.start) + run.count;
    for (std::uint64_t i = run.start; i < end; ++i) {
      const DependentRequiredPair& pair = ir_.dependent_required[i];
      const auto trigger = text(pair.trigger);
      if (!trigger) return malformed("dependentRequired trigger out of range");
      const auto required_name = text(pair.required_name);
      if (!required_name) return malformed("dependentRequired required name out of range");
      if (!pairs_.insert(PairKey{*trigger, *required_name})) {
        return malformed("duplicate dependentRequired pair");
      }
    }
    return {};
  }

  Result<void> check_object(NodeId n, const node::Object& x) {
    if (auto r = check_named_members(n, x.fields, "object field run out of range",
                                     "object field name out of range",
                                     "object field value is not a back-edge");
        !r) {
      return r;
    }
    if (auto r = check_required_bits(x.required, x.fields.count); !r) return r;
    if (auto r = check_dependent_schemas(x.dependent_schemas, n); !r) return r;
    return check_dependent_required(x.dependent_required);
  }

  Result<void> check_open_object(NodeId n, const node::OpenObject& x) {
    if (auto r = check_named_members(n, x.properties, "open object known props out of range",
                                     "open object field name out of range",
                                     "open object field value is not a back-edge");
        !r) {
      return r;
    }
    if (auto r = check_required_bits(x.required, x.properties.count); !r) return r;
    if (!run_in_range(x.pattern_properties, ir_.props.size())) {
      return malformed("open object pattern props out of range");
    }
    const std::uint64_t end =
        static_cast<std::uint64_t>(x.pattern_properties.start) + x.pattern_properties.count;
    for (std::uint64_t i = x.pattern_properties.start; i < end; ++i) {
      const PropRecord& prop = ir_.props[i];
      const auto regex = text(prop.name);
      if (!regex) return malformed("open object pattern regex out of range");
      if (auto r = check_pattern_once(prop.name, *regex, /*strict=*/false); !r) return r;
      if (prop.value >= n) return malformed("open object pattern value is not a back-edge");
    }
    if (x.additional.policy == AdditionalPolicy::Schema && x.additional.schema >= n) {
      return malformed("open object additional schema is not a back-edge");
    }
    if (x.property_names && *x.property_names >= n) {
      return malformed("open object propertyNames schema is not a back-edge");
    }
    if (x.min_properties && x.max_properties && *x.max_properties < *x.min_properties) {
      return malformed("open object maxProperties is less than minProperties");
    }
    if (auto r = check_dependent_schemas(x.dependent_schemas, n); !r) return r;
    return check_dependent_required(x.dependent_required);
  }

  Result<void> check_branches(NodeId n, Run run, std::string_view run_message,
                              std::string_view empty_message, std::string_view edge_message) {
    if (!run_in_range(run, ir_.node_refs.size())) return malformed(run_message);
    if (run.count == 0) return malformed(empty_message);
    const std::uint64_t end = static_cast<std::uint64_t>(run.start) + run.count;
    for (std::uint64_t i = run.start; i < end; ++i) {
      if (ir_.node_refs[i] >= n) return malformed(edge_message);
    }
    return {};
  }

  // Runs after the resource checks, so every resource's dynamic run lies within the anchors.
  Result<void> check_dynamic_ref(const node::DynamicRef& x) {
    if (x.target >= node_count_) return malformed("dynamic reference target is out of range");
    if (x.anchor >= ir_.anchors.size())
      return malformed("dynamic reference anchor is out of range");
    const IrAnchor& anchor = ir_.anchors[x.anchor];
    if (anchor.resource >= ir_.resources.size()) {
      return malformed("dynamic reference anchor resource is out of range");
    }
    const Run dy = ir_.resources[anchor.resource].dynamic_anchors;
    if (x.anchor < dy.start || x.anchor >= static_cast<std::uint64_t>(dy.start) + dy.count) {
      return malformed("dynamic reference names an anchor that is not dynamic");
    }
    bool agrees = x.target == anchor.target;
    if (!agrees) {
      // The initial target may also be a Ref whose definition slot holds the anchor's node.
      const auto* ref = ir_.nodes[x.target].as<node::Ref>();
      agrees = ref != nullptr && ref->slot < ir_.def_targets.size() &&
               ir_.def_targets[ref->slot] == anchor.target;
    }
    if (!agrees) return malformed("dynamic reference target disagrees with its initial anchor");
    return {};
  }

  // ---- diagnostics ----------------------------------------------------------------------------

  Result<void> check_diagnostics() {
    if (ir_.diagnostics.size() > ir_.policy.max_diagnostics) {
      return fail(ErrorCode::TooManyDiagnostics, Stage::L2,
                  "more diagnostics than the configured cap");
    }
    for (const Diagnostic& d : ir_.diagnostics) {
      if (d.node >= node_count_) return malformed("diagnostic references a node out of range");
      const auto* unsupported = ir_.nodes[d.node].as<node::Unsupported>();
      if (unsupported == nullptr) {
        return malformed("a diagnostic must point at an Unsupported node");
      }
      if (d.keyword != unsupported->keyword) {
        return malformed("diagnostic keyword disagrees with its node");
      }
      if (d.reason != unsupported->reason) {
        return malformed("diagnostic reason disagrees with its node");
      }
      if (!valid_text(d.keyword) || !valid_text(d.pointer)) {
        return malformed("diagnostic string reference out of range");
      }
      if (d.span && d.span->start > d.span->end) {
        return malformed("diagnostic span start is past its end");
      }
    }
    return {};
  }

  const SchemaIR& ir_;
  const std::size_t node_count_;
  const bool blob_is_utf8_;
  ScratchSet<std::string_view, StringKeyHash> names_;
  ScratchSet<PairKey, PairKeyHash> pairs_;
  ScratchSet<PatternKey, PatternKeyHash> patterns_;
};

}  // namespace

Result<void> check_resource_uri(std::string_view text) {
  switch (classify_canonical_uri(text)) {
    case UriCanonicalForm::NotAbsolute:
      return malformed("canonical resource URI is invalid");
    case UriCanonicalForm::NotCanonical:
      return malformed("resource URI is not fragmentless canonical RFC 3986 form");
    case UriCanonicalForm::Canonical:
      break;
  }
  return {};
}

Result<void> validate_ir(const SchemaIR& ir) {
  return Validator(ir).run();
}

}  // namespace velquarix
