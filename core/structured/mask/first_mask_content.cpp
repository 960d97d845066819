#include "core/structured/mask/first_mask_content.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <variant>

#include "core/primitives/blake3_digest.hpp"
#include "core/primitives/checked_math.hpp"
#include "core/structured/plan/structured_plan.hpp"

namespace velquarix {
namespace {

// The digest must read every field the session can read: a record that grows a field fails here
// until the digest reads it (and the size below is brought up to date).
static_assert(std::variant_size_v<NodePlan::Payload> == 12);
static_assert(sizeof(StructuredPlan) == 256 && sizeof(StructuredLimits) == 112);
static_assert(sizeof(ByteDfa) == 1416 && sizeof(NodePlan::Regular) == 1416);
static_assert(sizeof(ObjectPlan) == 1824 && sizeof(ArrayPlan) == 88 && sizeof(ContainsPlan) == 24);
static_assert(sizeof(NodePlan::String) == 1464 && sizeof(NodePlan::StringEnum) == 48);
static_assert(sizeof(NodePlan::Number) == 2000 && sizeof(CombinatorPlan) == 80);
static_assert(sizeof(NodePlan::Negation) == 8 && sizeof(NodePlan::Reference) == 4);
static_assert(sizeof(PropertyEntry) == 8 && sizeof(PatternEntry) == 1424);
static_assert(sizeof(DependentRequiredPlan) == 120 && sizeof(DependentRequiredGroup) == 12);
static_assert(sizeof(UnevaluatedPlan) == 176 && sizeof(FiniteKeyScope) == 152);
static_assert(sizeof(FiniteKeyTrieNode) == 12 && sizeof(FiniteKeyTrieEdge) == 8);
static_assert(sizeof(PlanNameTable) == 64);

// Feeds the plan's fields to the hasher (no padding byte is read); `ok` turns false at a field it
// does not read in full. Each field is written in a self-delimiting form, so that the hashed text
// still names one sequence of fields: a value below 0x80 as its one byte, any other as a byte
// 0x80 + n followed by its n low-order bytes, least significant first (n the fewest that hold
// it). Most fields are small (class ids, flags, digits), and the hashing, which costs by the
// byte, reads a fraction of what eight bytes a field would give it.
class PlanDigest {
 public:
  void put(std::uint64_t value) noexcept {
    // Gathered in a block first: one hasher update per field would cost more than the hashing.
    if (used_ + kLongestField > block_.size()) flush();
    used_ = static_cast<std::size_t>(encode(block_.data() + used_, value) - block_.data());
    ++fields_;
  }
  // Puts `value_of(0)` .. `value_of(count - 1)`, a block's room at a time through a local cursor:
  // field by field, each byte stored could alias the block's counts, reloaded after every field.
  template <class ValueOf>
  void put_run(std::size_t count, const ValueOf& value_of) noexcept {
    for (std::size_t i = 0; i < count;) {
      if (used_ + kLongestField > block_.size()) flush();
      const std::size_t end = i + std::min(count - i, (block_.size() - used_) / kLongestField);
      std::uint8_t* at = block_.data() + used_;
      // Where every value of the stretch is short (class maps, digits, most ids), each is its
      // own byte: written without a test per value, both loops vectorised.
      std::uint64_t any = 0;
      for (std::size_t k = i; k < end; ++k) any |= value_of(k);
      if (any < 0x80) {
        std::uint8_t* __restrict bytes = at;
        for (std::size_t k = i; k < end; ++k) bytes[k - i] = static_cast<std::uint8_t>(value_of(k));
        at += end - i;
        i = end;
      }
      for (; i < end; ++i) at = encode(at, value_of(i));
      used_ = static_cast<std::size_t>(at - block_.data());
    }
    fields_ += count;
  }
  // Eight bytes a word, for a key of its own (not the plan's content digest).
  void put_bytes(const Digest32& bytes) noexcept {
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
      std::uint64_t word = 0;
      for (std::size_t j = 0; j < 8; ++j) word |= std::uint64_t{bytes[i + j]} << (8 * j);
      put(word);
    }
  }
  void put_optional(const std::optional<std::uint32_t>& value) noexcept {
    put(value.has_value() ? 1 : 0);
    put(value.value_or(0));
  }
  template <class T>
  void put_words(const std::vector<T>& values) noexcept {
    static_assert(std::is_integral_v<T> || std::is_enum_v<T>);
    put(values.size());
    put_run(values.size(), [&](std::size_t i) { return static_cast<std::uint64_t>(values[i]); });
  }
  void put_dfa(const ByteDfa& dfa) noexcept {
    put(dfa.start());
    put(dfa.state_count());
    put(dfa.class_count());
    const auto& classes = dfa.class_map();
    put_run(classes.size(), [&](std::size_t i) { return std::uint64_t{classes[i]}; });
    for (std::uint32_t q = 0; q < dfa.state_count(); ++q) {
      const auto row = dfa.row(q);
      put(dfa.is_accepting(q) ? 1 : 0);
      put(dfa.completion_count(q));
      put(row.size());
      put_edges(row);
    }
  }
  // A row's edges, a field each, written as the class and then the target, each in its own
  // self-delimiting form: both are short, where the two as one word would take six bytes.
  void put_edges(std::span<const ByteDfaEdge> row) noexcept {
    for (std::size_t i = 0; i < row.size();) {
      if (used_ + 2 * kLongestField > block_.size()) flush();
      const std::size_t end =
          i + std::min(row.size() - i, (block_.size() - used_) / (2 * kLongestField));
      std::uint8_t* at = block_.data() + used_;
      for (; i < end; ++i) at = encode(encode(at, row[i].class_id), row[i].target);
      used_ = static_cast<std::size_t>(at - block_.data());
    }
    fields_ += row.size();
  }
  void put_bound(const std::optional<NumberBound>& bound) noexcept {
    put(bound.has_value() ? 1 : 0);
    if (!bound) return;
    const auto wide = static_cast<unsigned __int128>(bound->mantissa);
    put(static_cast<std::uint64_t>(wide));
    put(static_cast<std::uint64_t>(wide >> 64));
    put(bound->scale);
    put(bound->exclusive ? 1 : 0);
  }
  void put_digits(const DecimalDigits& d) noexcept {
    put_run(std::size(d.digits), [&](std::size_t i) { return std::uint64_t{d.digits[i]}; });
    put(d.count);
    put(static_cast<std::uint64_t>(d.lead));
  }
  void put_summary(const NumberBoundsSummary& s) noexcept {
    put(s.ready ? 1 : 0);
    put(s.zero_in_range ? 1 : 0);
    put(s.lattice_mantissa);
    put(s.lattice_scale);
    for (const NumberBoundsSummary::Side& side : s.sides) {
      put((side.none ? 1 : 0) | (side.lower_present ? 2 : 0) | (side.lower_exclusive ? 4 : 0) |
          (side.upper_present ? 8 : 0) | (side.upper_exclusive ? 16 : 0) | (side.snapped ? 32 : 0) |
          (side.lattice_none ? 64 : 0));
      put_digits(side.lower);
      put_digits(side.upper);
      put_digits(side.snapped_lower);
      put_digits(side.snapped_upper);
    }
  }
  void put_limits(const StructuredLimits& l) noexcept {
    for (const std::uint64_t v :
         {l.plan_bytes, l.session_bytes, l.document_bytes, l.key_bytes, l.string_bytes,
          l.number_bytes, l.active_validators, l.canonical_bytes, l.undo_entries, l.mask_work,
          l.mask_scratch_bytes, l.mask_memo_bytes}) {
      put(v);
    }
    for (const std::uint64_t v :
         {std::uint64_t{l.recursion_depth}, std::uint64_t{l.dynamic_scope_depth},
          std::uint64_t{l.property_count}, std::uint64_t{l.array_length}}) {
      put(v);
    }
  }

  void node(const NodePlan& plan) noexcept {
    put(static_cast<std::uint64_t>(plan.kind()));
    std::visit([this](const auto& payload) { this->payload(payload); }, plan.payload);
  }

  [[nodiscard]] bool ok() const noexcept { return ok_; }
  // The fields read: the work of the digest, counted as eight bytes a field.
  [[nodiscard]] std::uint64_t fields() const noexcept { return fields_; }
  [[nodiscard]] Digest32 finalize() noexcept {
    flush();
    return hasher_.finalize();
  }

 private:
  void payload(const NodePlan::Regular& p) noexcept { put_dfa(p.automaton); }
  void put_names(const PlanNameTable& names) noexcept {
    // What the session reads of it: each key and its value, in slot order, and the capacity the
    // plan charged for it.
    put(names.size());
    put(names.capacity());
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string_view key = names.key(i);
      put(key.size());
      put_run(key.size(),
              [&](std::size_t k) { return std::uint64_t{static_cast<std::uint8_t>(key[k])}; });
      put(names.value(i));
    }
  }
  void payload(const NodePlan::Object& p) noexcept {
    put(p.properties.size());
    for (const PropertyEntry& e : p.properties) {
      put(e.value);
      put(e.satisfiable ? 1 : 0);
    }
    put(p.pattern_properties.size());
    for (const PatternEntry& e : p.pattern_properties) {
      put_dfa(e.key_automaton);
      put(e.value);
      put(e.satisfiable ? 1 : 0);
    }
    put_words(p.required);
    put_optional(p.property_names);
    put_optional(p.min_properties);
    put_optional(p.max_properties);
    put(static_cast<std::uint64_t>(p.additional.mode));
    put(p.additional.node);
    put_names(p.names);
    put_names(p.dependent_triggers);
    put_words(p.dependent_schemas);
    put(p.closed_key_automaton.has_value() ? 1 : 0);
    if (p.closed_key_automaton) put_dfa(*p.closed_key_automaton);
    put(p.open_key_automaton != nullptr ? 1 : 0);
    if (p.open_key_automaton != nullptr) put_dfa(*p.open_key_automaton);
    put(p.dependent_required.has_value() ? 1 : 0);
    if (p.dependent_required) {
      const DependentRequiredPlan& d = *p.dependent_required;
      put_names(d.names);
      put(d.groups.size());
      for (const DependentRequiredGroup& g : d.groups) {
        put(g.trigger);
        put(g.start);
        put(g.count);
      }
      put_words(d.required_ids);
      put(d.name_count);
    }
  }
  void payload(const NodePlan::Array& p) noexcept {
    put_words(p.prefix);
    put(static_cast<std::uint64_t>(p.items.mode));
    put(p.items.node);
    put(p.min_items);
    put_optional(p.max_items);
    put(p.unique_items ? 1 : 0);
    put(p.items_keyword ? 1 : 0);
    put_optional(p.unique_bound);
    put(p.contains.has_value() ? 1 : 0);
    if (p.contains) {
      put(static_cast<std::uint64_t>(p.contains->policy));
      put(p.contains->node);
      put(p.contains->min_contains);
      put_optional(p.contains->max_contains);
      put(p.contains->tail_may_match ? 1 : 0);
      put(p.contains->covered_classes);
    }
  }
  void payload(const NodePlan::String& p) noexcept {
    put_optional(p.max_length);
    put(p.min_length);
    put(p.pattern.has_value() ? 1 : 0);
    if (p.pattern) put_dfa(*p.pattern);
    put_words(p.pattern_table);
  }
  void payload(const NodePlan::StringEnum& p) noexcept {
    put_words(p.literal_bytes);
    put_words(p.literal_offsets);
  }
  void payload(const NodePlan::Number& p) noexcept {
    put_bound(p.minimum);
    put_bound(p.maximum);
    put(p.multiple_of.has_value() ? 1 : 0);
    if (p.multiple_of) {
      put(p.multiple_of->mantissa);
      put(p.multiple_of->scale);
    }
    put(p.integer_only ? 1 : 0);
    put_dfa(p.lexeme);
    // The process's one shared table, or none: which of the two, not where it lies.
    put(p.lexeme_table != nullptr ? 1 : 0);
    put_summary(p.bounds);
  }
  void payload(const NodePlan::Reference& p) noexcept { put(p.target); }
  void payload(const NodePlan::DynamicReference&) noexcept { ok_ = false; }
  void payload(const NodePlan::Combinator& p) noexcept {
    put_words(p.branches);
    put(static_cast<std::uint64_t>(p.mode));
    put(p.any_value ? 1 : 0);
    put(p.literal_bytes.size());
    put_run(p.literal_bytes.size(), [&](std::size_t i) {
      return std::uint64_t{static_cast<std::uint8_t>(p.literal_bytes[i])};
    });
    put_words(p.literal_offsets);
  }
  void payload(const NodePlan::Negation& p) noexcept {
    put(p.child);
    put(p.covered_classes);
  }
  void payload(const NodePlan::Unevaluated& p) noexcept {
    put(p.applicator);
    put(p.schema);
    put(static_cast<std::uint64_t>(p.kind));
    put(p.schema_is_never ? 1 : 0);
    put(p.schema_takes_every_value ? 1 : 0);
    put(p.finite_key_scope.has_value() ? 1 : 0);
    if (!p.finite_key_scope) return;
    const FiniteKeyScope& f = *p.finite_key_scope;
    put(f.pattern_automata.size());
    for (const ByteDfa& dfa : f.pattern_automata) put_dfa(dfa);
    put(f.trie_nodes.size());
    for (const FiniteKeyTrieNode& n : f.trie_nodes) {
      put(n.edge_start);
      put(n.edge_count);
      put(n.terminal ? 1 : 0);
    }
    put(f.trie_edges.size());
    for (const FiniteKeyTrieEdge& e : f.trie_edges) put((std::uint64_t{e.byte} << 32) | e.target);
    put_words(f.name_bytes);
    put_words(f.name_offsets);
    put_words(f.candidates);
    put(f.words_per_row);
  }
  void payload(const NodePlan::Unplanned&) noexcept {}

  // Writes `value` at `at` in its self-delimiting form; past it.
  static std::uint8_t* encode(std::uint8_t* at, std::uint64_t value) noexcept {
    if (value < 0x80) {
      *at = static_cast<std::uint8_t>(value);
      return at + 1;
    }
    const auto length = static_cast<std::size_t>((71 - std::countl_zero(value)) / 8);
    *at = static_cast<std::uint8_t>(0x80 + length);
    std::uint64_t low_first = value;
    if constexpr (std::endian::native == std::endian::big) low_first = std::byteswap(value);
    // All eight bytes are written (the block keeps room for them); only `length` are kept.
    std::memcpy(at + 1, &low_first, sizeof low_first);
    return at + 1 + length;
  }

  void flush() noexcept {
    hasher_.update(block_.data(), used_);
    used_ = 0;
  }

  static constexpr std::size_t kLongestField = 1 + sizeof(std::uint64_t);
  Blake3Hasher hasher_;
  std::array<std::uint8_t, 4096> block_;  // only the bytes written are read
  std::size_t used_ = 0;
  std::uint64_t fields_ = 0;
  bool ok_ = true;
};

// The session's plan where its content may be digested: a memo budget that holds an entry, and a
// plan of bounded size without dynamic scopes; null otherwise.
const StructuredPlan* digestible_plan(const StructuredSession& session,
                                      const StructuredLimits& limits) noexcept {
  if (limits.mask_memo_bytes < kMaskMemoEntryBytes || session.plan == nullptr ||
      session.plan->plan == nullptr || session.root == nullptr ||
      session.root->plan != session.plan->plan) {
    return nullptr;
  }
  const StructuredPlan& plan = *session.plan->plan;
  if (plan.retained_bytes > kFirstMaskDigestPlanBytes || plan.uses_dynamic_scopes ||
      !plan.dynamic_anchors.anchor_name_ids.empty() || !plan.dynamic_anchors.entries.empty()) {
    return nullptr;
  }
  return &plan;
}

// The parts of a content digest that can change between calls (the vocabulary and the handle's
// and the call's limits): the plan's store keeps the digest under them.
Digest32 varying_inputs(const StructuredSession& session, const VocabularyHandle& vocabulary,
                        const StructuredLimits& limits) noexcept {
  PlanDigest varying;
  varying.put_bytes(vocabulary.fingerprint);
  varying.put_limits(session.plan->limits);
  varying.put_limits(limits);
  return varying.finalize();
}

}  // namespace

std::optional<SharedMaskKey> first_mask_content_key(const StructuredSession& session,
                                                    const VocabularyHandle& vocabulary,
                                                    const StructuredLimits& limits,
                                                    std::uint64_t& work) noexcept {
  const StructuredPlan* digested = digestible_plan(session, limits);
  if (digested == nullptr) return std::nullopt;
  const StructuredPlan& plan = *digested;
  // The plan's part never changes, so the digest is computed once per plan store and kept there
  // under a digest of the parts that can change between calls (the vocabulary and the handle's
  // and the call's limits; the plan's own limits are the plan's).
  SharedMaskStore* store = session.plan->shared_masks.get();
  if (store != nullptr && !store->serves(session.plan->plan)) store = nullptr;
  Digest32 inputs{};
  if (store != nullptr) {
    inputs = varying_inputs(session, vocabulary, limits);
    if (const auto kept = store->find_content_digest(inputs)) {
      work = saturating_add(work, kept->units);
      if (!kept->ok) return std::nullopt;
      return SharedMaskKey{MaskMemoKey{kept->digest, plan.root, 0, 0, 6}, limits.mask_work,
                           limits.mask_scratch_bytes};
    }
  }
  PlanDigest digest;
  digest.put(vocabulary.fingerprint.size());
  for (const std::uint8_t b : vocabulary.fingerprint) digest.put(b);
  digest.put_limits(plan.limits);
  digest.put_limits(session.plan->limits);
  digest.put_limits(limits);
  digest.put(plan.root);
  digest.put(plan.validator_demand);
  digest.put(plan.retained_bytes);
  digest.put_words(plan.annotation_nodes);
  digest.put_words(plan.node_resources);
  digest.put(plan.nodes.size());
  for (const NodePlan& node : plan.nodes) {
    digest.node(node);
    if (!digest.ok()) break;
  }
  // One unit per eight fields read.
  const std::uint64_t units = digest.fields() / 8;
  work = saturating_add(work, units);
  const Digest32 content = digest.ok() ? digest.finalize() : Digest32{};
  if (store != nullptr) store->keep_content_digest({inputs, content, units, digest.ok()});
  if (!digest.ok()) return std::nullopt;
  return SharedMaskKey{MaskMemoKey{content, plan.root, 0, 0, 6}, limits.mask_work,
                       limits.mask_scratch_bytes};
}

std::optional<Digest32> kept_plan_content_digest(const StructuredSession& session,
                                                 const VocabularyHandle& vocabulary,
                                                 const StructuredLimits& limits) noexcept {
  if (digestible_plan(session, limits) == nullptr) return std::nullopt;
  const SharedMaskStore* store = session.plan->shared_masks.get();
  if (store == nullptr || !store->serves(session.plan->plan)) return std::nullopt;
  // Under the same inputs as first_mask_content_key keeps it.
  const auto kept = store->find_content_digest(varying_inputs(session, vocabulary, limits));
  if (!kept || !kept->ok) return std::nullopt;
  return kept->digest;
}

// The process's stores are leaked on purpose: nothing races with their destruction at exit.
SharedMaskStore& first_mask_content_store() noexcept {
  static SharedMaskStore* const store =
      new SharedMaskStore(std::weak_ptr<const StructuredPlan>{}, kFirstMaskContentBytes);
  return *store;
}

SharedMaskStore& head_mask_content_store() noexcept {
  static SharedMaskStore* const store =
      new SharedMaskStore(std::weak_ptr<const StructuredPlan>{}, kFirstMaskContentBytes);
  return *store;
}

SharedMaskStore& number_mask_content_store() noexcept {
  static SharedMaskStore* const store =
      new SharedMaskStore(std::weak_ptr<const StructuredPlan>{}, kNumberMaskContentBytes);
  return *store;
}

SharedMaskStore& value_start_mask_content_store() noexcept {
  static SharedMaskStore* const store =
      new SharedMaskStore(std::weak_ptr<const StructuredPlan>{}, kValueStartMaskContentBytes);
  return *store;
}

}  // namespace velquarix
