/*
 * Builds the IR's arenas with content deduplication: every text, run and node is hashed with a
 * per-process seeded SipHash, looked up in an open-addressed ContentIndex, and compared against
 * the arena itself before anything is appended. A hit returns the stored offset or id; a miss
 * checks the arena's cap, appends, and records the new position in the index. Nodes are keyed
 * together with the current resource stamp, so identical nodes of two resources get distinct ids.
 * Definition slots start empty and are filled through assign_def_slot, which refuses a second
 * assignment.
 */
#include "core/ir/ir_builder.hpp"

#include <array>
#include <cstring>
#include <type_traits>

#include "core/ir/ir_caps.hpp"
#include "core/primitives/seeded_hash.hpp"

namespace velquarix {

// --- ContentIndex ------------------------------------------------------------------------------

namespace detail {

// Entries are never checked for duplicates here; callers only insert after their lookup has
// missed.
void ContentIndex::insert(std::uint64_t hash, Value value) {
  // Keeps the table at most half full, which also guarantees the probe loop below finds a free
  // slot. Example: with 16 slots the 9th insert sees (8 + 1) * 2 = 18 > 16 and grows to 32; on an
  // empty table 2 > 0 grows to 16.
  if ((size_ + 1) * 2 > slots_.size()) grow();
  const std::size_t mask = slots_.size() - 1;
  // Capacity is always a power of two (16, then doubling), so masking the hash picks a slot.
  std::size_t i = static_cast<std::size_t>(hash) & mask;
  while (slots_[i].used) i = (i + 1) & mask;
  slots_[i] = Slot{hash, value, true};
  ++size_;
}

// Each slot keeps its full hash, so entries are re-placed by masking with the new size without
// hashing any content again.
void ContentIndex::grow() {
  const std::size_t capacity = slots_.empty() ? 16 : slots_.size() * 2;
  std::vector<Slot> fresh(capacity);
  const std::size_t mask = capacity - 1;
  for (const Slot& s : slots_) {
    if (!s.used) continue;
    std::size_t i = static_cast<std::size_t>(s.hash) & mask;
    while (fresh[i].used) i = (i + 1) & mask;
    fresh[i] = s;
  }
  slots_ = std::move(fresh);
}

}  // namespace detail

namespace {

using Value = detail::ContentIndex::Value;

// Seeded hashes of the builder's keys. The process key keeps crafted schemas from aiming at
// collisions; equality is always decided against the arenas, so a collision costs time only.
namespace builder_hash {

std::uint64_t bytes(std::string_view b) noexcept {
  const HashSeed& seed = process_hash_seed();
  return siphash13(seed.k0, seed.k1, b);
}

// Records without padding hash as their raw bytes; equal records have equal bytes.
template <class T>
std::uint64_t records(std::span<const T> items) noexcept {
  // Padding bytes would be indeterminate, so equal records could hash differently; the assertion
  // rejects such types at compile time.
  static_assert(std::has_unique_object_representations_v<T>);
  return bytes(std::string_view(reinterpret_cast<const char*>(items.data()), items.size_bytes()));
}

// Two words per literal (kind, value; a text counts by its own seeded hash), hashed in one pass.
std::uint64_t literals(std::span<const ScalarLit> items) {
  // Each literal contributes exactly two words, so the sequence of kinds and values cannot shift
  // into a different literal list with the same words.
  std::vector<std::uint64_t> words;
  words.reserve(items.size() * 2);
  for (const ScalarLit& l : items) {
    words.push_back(static_cast<std::uint64_t>(l.kind));
    switch (l.kind) {
      case ScalarLitKind::Null:
        words.push_back(0);
        break;
      case ScalarLitKind::Bool:
        words.push_back(l.bool_value ? 1 : 0);
        break;
      case ScalarLitKind::Int:
        words.push_back(static_cast<std::uint64_t>(l.int_value));
        break;
      case ScalarLitKind::Str:
      case ScalarLitKind::Json:
        // Texts are reduced to their own seeded hash, since the literal record holds them out of
        // line and their raw bytes cannot be hashed in place.
        words.push_back(bytes(l.text));
        break;
    }
  }
  return records(std::span<const std::uint64_t>(words));
}

// The fields of a node as 64-bit words, exactly those that node equality compares: the schema id
// of an items, contains or `AdditionalSpec` only counts under its Schema policy.
class NodeWords {
 public:
  void put(std::uint64_t w) noexcept { words_[n_++] = w; }
  // Offset goes into the high 32 bits and length into the low ones, so a reference becomes one
  // word.
  void put(StrRef r) noexcept { put((static_cast<std::uint64_t>(r.offset) << 32) | r.len); }
  void put(Run r) noexcept { put((static_cast<std::uint64_t>(r.start) << 32) | r.count); }
  void put(RequiredBits r) noexcept {
    put((static_cast<std::uint64_t>(r.first_word) << 32) | r.bit_count);
  }
  template <class T>
  void put_opt(const std::optional<T>& v) noexcept {
    // A presence word precedes the value, so an absent option and a present zero produce different
    // words.
    put(v.has_value() ? 1 : 0);
    put(v.has_value() ? static_cast<std::uint64_t>(*v) : 0);
  }
  void put_bound(const std::optional<NumberBound>& b) noexcept {
    put(b.has_value() ? 1 : 0);
    // The 128-bit mantissa is written as its low half, then its high half.
    const auto m = b ? static_cast<unsigned __int128>(b->mantissa) : 0;
    put(static_cast<std::uint64_t>(m));
    put(static_cast<std::uint64_t>(m >> 64));
    // The scale is shifted left one bit to make room for the exclusive flag in bit 0.
    put(b ? ((static_cast<std::uint64_t>(b->scale) << 1) | (b->exclusive ? 1 : 0)) : 0);
  }
  void put_contains(const std::optional<ContainsConstraint>& c) noexcept {
    put(c.has_value() ? 1 : 0);
    // An absent constraint writes only the presence word; the presence word keeps it distinct from
    // any present one.
    if (!c) return;
    put(static_cast<std::uint64_t>(c->policy));
    put(c->policy == ContainsPolicy::Schema ? c->schema : 0);
    put(c->min_contains);
    put_opt(c->max_contains);
  }
  void put_items(const ItemsSpec& s) noexcept {
    put(static_cast<std::uint64_t>(s.policy));
    put(s.policy == ItemsPolicy::Schema ? s.schema : 0);
  }
  void put_additional(const AdditionalSpec& s) noexcept {
    put(static_cast<std::uint64_t>(s.policy));
    put(s.policy == AdditionalPolicy::Schema ? s.schema : 0);
  }
  [[nodiscard]] std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(words_.data()), n_ * sizeof(std::uint64_t)};
  }

 private:
  std::array<std::uint64_t, 32> words_{};  // the widest kind needs 15
  std::size_t n_ = 0;
};

void put_fields(NodeWords&, const node::Null&) noexcept {}
void put_fields(NodeWords&, const node::Boolean&) noexcept {}
void put_fields(NodeWords&, const node::Never&) noexcept {}
void put_fields(NodeWords& w, const node::StringConst& n) noexcept {
  w.put(n.value);
}
void put_fields(NodeWords& w, const node::String& n) noexcept {
  w.put(n.pattern);
  w.put_opt(n.min_length);
  w.put_opt(n.max_length);
  w.put(static_cast<std::uint64_t>(n.charset));
}
void put_fields(NodeWords& w, const node::Integer& n) noexcept {
  w.put_opt(n.minimum);
  w.put_opt(n.maximum);
  w.put_opt(n.multiple_of);
}
void put_fields(NodeWords& w, const node::Number& n) noexcept {
  w.put(n.integer_only ? 1 : 0);
  w.put_bound(n.minimum);
  w.put_bound(n.maximum);
  w.put(n.multiple_of.has_value() ? 1 : 0);
  w.put(n.multiple_of ? n.multiple_of->mantissa : 0);
  w.put(n.multiple_of ? n.multiple_of->scale : 0);
}
void put_fields(NodeWords& w, const node::NumberLexeme& n) noexcept {
  w.put(n.pattern);
}
void put_fields(NodeWords& w, const node::Enum& n) noexcept {
  w.put(n.literals);
}
void put_fields(NodeWords& w, const node::Array& n) noexcept {
  w.put_items(n.items);
  w.put(n.min_items);
  w.put_opt(n.max_items);
  w.put(n.unique_items ? 1 : 0);
  w.put_contains(n.contains);
  w.put(n.items_keyword ? 1 : 0);
}
void put_fields(NodeWords& w, const node::Tuple& n) noexcept {
  w.put(n.prefix);
  w.put_opt(n.tail);
  w.put(n.min_items);
  w.put_opt(n.max_items);
  w.put(n.unique_items ? 1 : 0);
  w.put(n.items_keyword ? 1 : 0);
  w.put_contains(n.contains);
}
void put_fields(NodeWords& w, const node::Object& n) noexcept {
  w.put(n.fields);
  w.put(n.required);
  w.put(static_cast<std::uint64_t>(n.closure));
  w.put(n.dependent_schemas);
  w.put(n.dependent_required);
}
void put_fields(NodeWords& w, const node::OpenObject& n) noexcept {
  w.put(n.properties);
  w.put(n.required);
  w.put(n.pattern_properties);
  w.put_additional(n.additional);
  w.put_opt(n.property_names);
  w.put_opt(n.min_properties);
  w.put_opt(n.max_properties);
  w.put(n.dependent_schemas);
  w.put(n.dependent_required);
}
void put_fields(NodeWords& w, const node::Union& n) noexcept {
  w.put(n.branches);
}
void put_fields(NodeWords& w, const node::Intersection& n) noexcept {
  w.put(n.branches);
}
void put_fields(NodeWords& w, const node::ExactlyOne& n) noexcept {
  w.put(n.branches);
}
void put_fields(NodeWords& w, const node::Not& n) noexcept {
  w.put(n.child);
}
void put_fields(NodeWords& w, const node::Ref& n) noexcept {
  w.put(n.slot);
}
void put_fields(NodeWords& w, const node::DynamicRef& n) noexcept {
  w.put(n.target);
  w.put(n.anchor);
}
void put_fields(NodeWords& w, const node::Unevaluated& n) noexcept {
  w.put(static_cast<std::uint64_t>(n.kind));
  w.put(n.inner);
  w.put(n.schema);
}
void put_fields(NodeWords& w, const node::Unsupported& n) noexcept {
  w.put(n.keyword);
  w.put(static_cast<std::uint64_t>(n.reason));
}

// The resource stamp is part of the key: identical nodes of two resources stay distinct.
std::uint64_t node(std::uint32_t stamp, const Node& n) noexcept {
  NodeWords w;
  // Stamp and kind lead the words, so two kinds whose payloads write the same words still get
  // different keys.
  w.put(stamp);
  w.put(static_cast<std::uint64_t>(n.kind()));
  // Overload resolution on the payload type picks the matching put_fields.
  std::visit([&](const auto& payload) { put_fields(w, payload); }, n.payload);
  return bytes(w.view());
}

}  // namespace builder_hash

constexpr Run run_of(Value v) noexcept {
  return Run{v.a, v.b};
}

// Whether arena[start, start + count) equals `items` element by element.
template <class T>
bool slice_equals(const std::vector<T>& arena, Value v, std::span<const T> items) {
  // The length check comes first, so the element loop never reads past the stored run.
  if (v.b != items.size()) return false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!(arena[v.a + i] == items[i])) return false;
  }
  return true;
}

// Appends a run to its arena under a cap, through its index; a stored identical run wins even
// at the cap.
template <class T>
Result<Run> intern_run(std::vector<T>& arena, detail::ContentIndex& index, std::span<const T> items,
                       std::uint32_t cap, std::string_view cap_message) {
  const std::uint64_t h = builder_hash::records(items);
  // The hash only narrows the search; slice_equals decides against the arena itself.
  if (auto found = index.find(h, [&](Value v) { return slice_equals(arena, v, items); })) {
    return run_of(*found);
  }
  // The sum is taken in 64 bits so a large arena plus a long run cannot wrap below the cap.
  if (static_cast<std::uint64_t>(arena.size()) + items.size() > cap) {
    return fail(ErrorCode::InternalLimitExceeded, Stage::L2, cap_message);
  }
  const Value v{static_cast<std::uint32_t>(arena.size()), static_cast<std::uint32_t>(items.size())};
  // The index entry is added only after the arena holds the items, so the stored positions are
  // always valid to compare against.
  arena.insert(arena.end(), items.begin(), items.end());
  index.insert(h, v);
  return run_of(v);
}

}  // namespace

IrBuilder::IrBuilder(LoweringOptions options) : options_(options) {}
IrBuilder::~IrBuilder() = default;

Result<StrRef> IrBuilder::intern_str(std::string_view bytes) {
  const std::uint64_t h = builder_hash::bytes(bytes);
  // Length is compared first; for empty texts memcmp is skipped, so any stored empty text matches.
  const auto same_text = [&](Value v) {
    return v.b == bytes.size() &&
           (v.b == 0 || std::memcmp(strings_.data() + v.a, bytes.data(), bytes.size()) == 0);
  };
  // An identical text already in the blob is shared, even when the blob is at its cap.
  if (auto found = text_index_.find(h, same_text)) return StrRef{found->a, found->b};
  // 64-bit sum: the blob is at most 8 MiB, so the addition cannot wrap.
  if (static_cast<std::uint64_t>(strings_.size()) + bytes.size() > kMaxStringBlobBytes) {
    return fail(ErrorCode::InternalLimitExceeded, Stage::L2, "strings blob cap");
  }
  // Offset is the blob's size before appending; the cap check above keeps both values within 32
  // bits.
  const StrRef ref{static_cast<std::uint32_t>(strings_.size()),
                   static_cast<std::uint32_t>(bytes.size())};
  strings_.append(bytes);
  text_index_.insert(h, Value{ref.offset, ref.len});
  return ref;
}

Result<Run> IrBuilder::intern_prop_run(std::span<const PropRecord> records) {
  return intern_run(props_, prop_runs_, records, kMaxProps, "props cap");
}

Result<Run> IrBuilder::intern_node_ref_run(std::span<const NodeId> ids) {
  return intern_run(node_refs_, node_ref_runs_, ids, kMaxNodeRefs, "node refs cap");
}

Result<NodeId> IrBuilder::push_node(const Node& node) {
  const std::uint32_t stamp = resource_stamp_;
  const std::uint64_t h = builder_hash::node(stamp, node);
  const auto same_node = [&](Value v) {
    // The stamp test comes first: a node equal in content but created under another resource stamp
    // is not reused.
    return node_resources_[v.a] == stamp && nodes_[v.a] == node;
  };
  // A repeated node returns the existing id; ids therefore identify content within a resource.
  if (auto found = node_index_.find(h, same_node)) return found->a;
  if (nodes_.size() >= kMaxNodes) {
    return fail(ErrorCode::InternalLimitExceeded, Stage::L2, "node cap");
  }
  const auto id = static_cast<NodeId>(nodes_.size());
  nodes_.push_back(node);
  // node_resources_ stays parallel to nodes_, indexed by node id, so same_node can read the stamp
  // of any stored node.
  node_resources_.push_back(stamp);
  // Nodes need no length, so the second value of the entry is unused and set to 0.
  node_index_.insert(h, Value{id, 0});
  return id;
}

Result<std::uint32_t> IrBuilder::new_def_slot() {
  if (def_slots_.size() >= kMaxDefSlots) {
    return fail(ErrorCode::InternalLimitExceeded, Stage::L2, "def slot cap");
  }
  // The slot is created empty so references can point at it before its target exists; finish_ir
  // rejects any still empty.
  def_slots_.emplace_back(std::nullopt);
  return static_cast<std::uint32_t>(def_slots_.size() - 1);
}

Result<void> IrBuilder::assign_def_slot(std::uint32_t slot, NodeId target) {
  if (slot >= def_slots_.size()) {
    return fail(ErrorCode::Malformed, Stage::L2, "def slot index out of range");
  }
  // A slot takes its target exactly once; a second assignment fails instead of overwriting.
  if (def_slots_[slot].has_value()) {
    return fail(ErrorCode::Malformed, Stage::L2, "def slot already assigned");
  }
  def_slots_[slot] = target;
  return {};
}

Result<NodeId> IrBuilder::push_unsupported(std::string_view keyword, UnsupportedReason reason,
                                           std::string_view pointer) {
  // Both the fixed cap and the options' limit are checked before anything is interned, so a full
  // buffer adds nothing.
  if (diagnostics_.size() >= kMaxDiagnostics || diagnostics_.size() >= options_.max_diagnostics) {
    return fail(ErrorCode::TooManyDiagnostics, Stage::L2, "diagnostics buffer is full");
  }
  auto k = intern_str(keyword);
  if (!k) return fail(std::move(k.error()));
  auto p = intern_str(pointer);
  if (!p) return fail(std::move(p.error()));
  // push_node may return an existing node for the same keyword and reason, yet a diagnostic is
  // recorded for every call, each with its own pointer. If this step fails, the keyword and
  // pointer texts stay in the blob.
  auto u = push_node(node::Unsupported{*k, reason});
  if (!u) return u;
  diagnostics_.push_back(Diagnostic{*u, *k, *p, std::nullopt, reason});
  return *u;
}

// --- runs used by the node constructors ----------------------------------------------------

Result<Run> IrBuilder::intern_literal_run(const std::vector<ScalarLit>& sorted) {
  const std::span<const ScalarLit> items(sorted);
  // Literals hash through builder_hash::literals rather than raw bytes, because each one holds its
  // text out of line.
  const std::uint64_t h = builder_hash::literals(items);
  if (auto found =
          literal_runs_.find(h, [&](Value v) { return slice_equals(literals_, v, items); })) {
    return run_of(*found);
  }
  if (static_cast<std::uint64_t>(literals_.size()) + items.size() > kMaxLiterals) {
    return fail(ErrorCode::InternalLimitExceeded, Stage::L2, "literals cap");
  }
  // The text-byte total counts every stored literal run; it is computed on a copy and committed
  // only after all checks pass, so a failure leaves it unchanged and a deduplicated run adds
  // nothing.
  std::uint64_t text_bytes = literal_text_bytes_;
  for (const ScalarLit& l : items) {
    if (l.kind == ScalarLitKind::Str || l.kind == ScalarLitKind::Json) {
      text_bytes += l.text.size();  // each text is below 2^63 bytes: no wrap within the cap
      if (text_bytes > kMaxLiteralTextBytes) {
        return fail(ErrorCode::InternalLimitExceeded, Stage::L2, "literal string bytes cap");
      }
    }
  }
  const Value v{static_cast<std::uint32_t>(literals_.size()),
                static_cast<std::uint32_t>(items.size())};
  literals_.insert(literals_.end(), items.begin(), items.end());
  literal_text_bytes_ = text_bytes;
  literal_runs_.insert(h, v);
  return run_of(v);
}

// Only the start word is returned; the caller's bit count determines how many words belong to it.
Result<std::uint32_t> IrBuilder::intern_required_words(std::span<const std::uint64_t> words) {
  const std::uint64_t h = builder_hash::records(words);
  if (auto found = required_runs_.find(
          h, [&](Value v) { return slice_equals(required_words_, v, words); })) {
    // An identical word sequence already stored is shared, so objects with the same required set
    // point at the same words.
    return found->a;
  }
  if (static_cast<std::uint64_t>(required_words_.size()) + words.size() > kMaxRequiredWords) {
    return fail(ErrorCode::InternalLimitExceeded, Stage::L2, "required words cap");
  }
  const Value v{static_cast<std::uint32_t>(required_words_.size()),
                static_cast<std::uint32_t>(words.size())};
  required_words_.insert(required_words_.end(), words.begin(), words.end());
  required_runs_.insert(h, v);
  return v.a;
}

Result<Run> IrBuilder::intern_pair_run(std::span<const DependentRequiredPair> pairs) {
  return intern_run(dependent_required_, pair_runs_, pairs, kMaxDependentRequired,
                    "dependentRequired pair arena");
}

}  // namespace velquarix
