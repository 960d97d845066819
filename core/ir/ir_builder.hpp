#pragma once
// The growing IR of one lowering.
//
// Front ends create nodes one at a time, children before parents, through one IrBuilder. It owns
// the arenas of the future SchemaIR exactly as they will stand there, stores every text and every
// run once (a run already stored is found and shared, even when its arena is at its cap),
// hash-conses nodes within the current resource stamp so identical subschemas share one NodeId,
// enforces the IR caps as it goes, hands out definition slots for targets built later, and records
// unsupported constructs as diagnostics. finish_ir (finish_ir.hpp) turns it into a SchemaIR.
//
// The order in which texts are interned and nodes are pushed fixes every offset and id, and with
// them the wire bytes and the canonical hash: each operation below performs its steps in a fixed
// order that callers can rely on.
//
// Every operation is a lookup plus, on a miss, an append; building is linear in the IR's size.
// The indexes hold only (seeded hash, position) pairs and compare candidates against the arenas,
// so caller-chosen texts cannot degrade them and nothing is stored twice. Every error here has
// stage L2 and no pointer, keyword, observed text or limit unless noted. A failed operation stores
// nothing in the arena whose check failed; texts and runs stored by its earlier steps stay.
//
// A builder belongs to one lowering on one thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/diagnostics/engine_error.hpp"
#include "core/ir/decimal.hpp"
#include "core/ir/ids.hpp"
#include "core/ir/ir_records.hpp"
#include "core/ir/lowering_options.hpp"
#include "core/ir/node.hpp"
#include "core/ir/pattern_check.hpp"
#include "core/ir/scalar_lit.hpp"

namespace velquarix {

namespace detail {

// Open-addressing table of (hash, value) pairs with linear probing. The keys live in the
// builder's arenas; the caller decides equality by comparing a candidate value against them.
class ContentIndex {
 public:
  struct Value {
    std::uint32_t a = 0;
    std::uint32_t b = 0;
  };

  template <class Eq>
  [[nodiscard]] std::optional<Value> find(std::uint64_t hash, Eq&& eq) const {
    if (slots_.empty()) return std::nullopt;
    const std::size_t mask = slots_.size() - 1;
    // Terminates: the table is never more than half full.
    for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (!s.used) return std::nullopt;
      if (s.hash == hash && eq(s.value)) return s.value;
    }
  }
  void insert(std::uint64_t hash, Value value);
  [[nodiscard]] std::size_t size() const noexcept { return size_; }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    Value value;
    bool used = false;
  };
  void grow();
  std::vector<Slot> slots_;  // power-of-two size, at most half full
  std::size_t size_ = 0;
};

}  // namespace detail

// A named child: an object field, an open-object property, a pattern property (name = regex
// text), a dependentSchemas entry or an anchor (name, target).
using NamedNode = std::pair<std::string, NodeId>;
// A dependentRequired entry: the trigger and the names it requires.
using DependentRequiredEntry = std::pair<std::string, std::vector<std::string>>;

// The field run and required bits of an object node.
struct ObjectFieldRuns {
  Run fields;
  RequiredBits required;
};

class IrBuilder {
 public:
  explicit IrBuilder(LoweringOptions options = {});
  IrBuilder(IrBuilder&&) noexcept = default;
  IrBuilder& operator=(IrBuilder&&) noexcept = default;
  IrBuilder(const IrBuilder&) = delete;
  IrBuilder& operator=(const IrBuilder&) = delete;
  ~IrBuilder();

  // --- core operations -------------------------------------------------------------------

  // The stored text equal to `bytes`, or a new one appended to the blob. InternalLimitExceeded
  // "strings blob cap" when the blob would pass 8,388,608 bytes.
  [[nodiscard]] Result<StrRef> intern_str(std::string_view bytes);
  // An identical stored run, or the records appended. "props cap" past 262,144 records.
  [[nodiscard]] Result<Run> intern_prop_run(std::span<const PropRecord> records);
  // The same over node references. "node refs cap" past 262,144 references.
  [[nodiscard]] Result<Run> intern_node_ref_run(std::span<const NodeId> ids);
  // An identical node of the current resource stamp, or the node appended with the stamp.
  // "node cap" when 262,144 nodes exist. Checks nothing about the fields.
  [[nodiscard]] Result<NodeId> push_node(const Node& node);
  // A new unassigned definition slot. "def slot cap" when 262,144 exist.
  [[nodiscard]] Result<std::uint32_t> new_def_slot();
  // Sets a slot's target once. Malformed "def slot index out of range" / "def slot already
  // assigned".
  [[nodiscard]] Result<void> assign_def_slot(std::uint32_t slot, NodeId target);
  // Records an unsupported construct: interns the keyword then the pointer, pushes (hash-consed)
  // the Unsupported node and appends a diagnostic naming it. TooManyDiagnostics "diagnostics
  // buffer is full" once 65,536 or max_diagnostics diagnostics exist.
  [[nodiscard]] Result<NodeId> push_unsupported(std::string_view keyword, UnsupportedReason reason,
                                                std::string_view pointer);

  // --- node constructors -----------------------------------------------------------------
  // Each checks what its kind needs, stores its runs through the run indexes and ends with
  // push_node. Errors of the core operations pass through unchanged; a failed constructor pushes
  // no node.

  // Interns the pattern and pushes the String node; bounds and pattern are the validator's.
  [[nodiscard]] Result<NodeId> push_string_node(std::string_view pattern,
                                                std::optional<std::uint32_t> min_length,
                                                std::optional<std::uint32_t> max_length,
                                                Charset charset);
  // Malformed "multipleOf must be a positive integer" for a multiple of 0. Bounds not compared.
  [[nodiscard]] Result<NodeId> push_integer_node(std::optional<std::int64_t> minimum,
                                                 std::optional<std::int64_t> maximum,
                                                 std::optional<std::uint64_t> multiple_of);
  // scan_explicit_anchors, check_pattern (no look-aheads), intern, push.
  [[nodiscard]] Result<NodeId> push_number_lexeme_node(std::string_view regex);
  // Sorts the literals (scalar_lit_cmp) and refuses duplicates, so any order of the same values
  // gives one run and one node. Malformed "an enum must have at least one value" / "duplicate
  // enum value"; InternalLimitExceeded "literals cap" / "literal string bytes cap".
  [[nodiscard]] Result<NodeId> push_enum_node(std::vector<ScalarLit> literals);
  // Malformed "a tuple must have at least one prefix position" for an empty prefix.
  [[nodiscard]] Result<NodeId> push_tuple_node(std::span<const NodeId> prefix,
                                               std::optional<NodeId> tail, std::uint32_t min_items,
                                               std::optional<std::uint32_t> max_items,
                                               bool unique_items,
                                               std::optional<ContainsConstraint> contains,
                                               bool items_keyword);
  // One branch is returned as is (nothing stored); several keep their order and repeats.
  [[nodiscard]] Result<NodeId> push_union_node(std::span<const NodeId> branches);
  [[nodiscard]] Result<NodeId> push_intersection_node(std::span<const NodeId> branches);
  [[nodiscard]] Result<NodeId> push_exactly_one_node(std::span<const NodeId> branches);
  // A closed object; field order is the schema's member order and part of the node's identity.
  [[nodiscard]] Result<NodeId> push_object_node(
      const std::vector<NamedNode>& fields, const std::vector<bool>& required,
      ObjectClosure closure, const std::vector<NamedNode>& dependent_schemas,
      std::vector<DependentRequiredEntry> dependent_required);
  // Malformed "maxProperties is less than minProperties" before anything is stored.
  [[nodiscard]] Result<NodeId> push_open_object_node(
      const std::vector<NamedNode>& properties, const std::vector<bool>& required,
      const std::vector<NamedNode>& pattern_properties, AdditionalSpec additional,
      std::optional<NodeId> property_names, std::optional<std::uint32_t> min_properties,
      std::optional<std::uint32_t> max_properties, const std::vector<NamedNode>& dependent_schemas,
      std::vector<DependentRequiredEntry> dependent_required);

  // Steps shared by the object constructors.
  [[nodiscard]] Result<ObjectFieldRuns> intern_object_fields(const std::vector<NamedNode>& fields,
                                                             const std::vector<bool>& required);
  [[nodiscard]] Result<Run> intern_dependent_schemas(const std::vector<NamedNode>& entries);
  // Pairs sorted by trigger, then by required name; triggers and names must be unique.
  [[nodiscard]] Result<Run> push_dependent_required(std::vector<DependentRequiredEntry> entries);

  // --- state -----------------------------------------------------------------------------

  // The resource index recorded for new nodes and the scope of hash-consing.
  [[nodiscard]] std::uint32_t resource_stamp() const noexcept { return resource_stamp_; }
  void set_resource_stamp(std::uint32_t stamp) noexcept { resource_stamp_ = stamp; }
  [[nodiscard]] const LoweringOptions& options() const noexcept { return options_; }

  [[nodiscard]] const std::vector<Node>& nodes() const noexcept { return nodes_; }
  [[nodiscard]] const std::string& strings() const noexcept { return strings_; }
  [[nodiscard]] const std::vector<ScalarLit>& literals() const noexcept { return literals_; }
  [[nodiscard]] const std::vector<PropRecord>& props() const noexcept { return props_; }
  [[nodiscard]] const std::vector<DependentRequiredPair>& dependent_required() const noexcept {
    return dependent_required_;
  }
  [[nodiscard]] const std::vector<std::uint64_t>& required_words() const noexcept {
    return required_words_;
  }
  [[nodiscard]] const std::vector<NodeId>& node_refs() const noexcept { return node_refs_; }
  [[nodiscard]] const std::vector<std::uint32_t>& node_resources() const noexcept {
    return node_resources_;
  }
  [[nodiscard]] const std::vector<Diagnostic>& diagnostics() const noexcept { return diagnostics_; }
  [[nodiscard]] std::uint64_t literal_text_bytes() const noexcept { return literal_text_bytes_; }
  [[nodiscard]] std::size_t def_slot_count() const noexcept { return def_slots_.size(); }
  // The slot's target; absent while unassigned or when the index is out of range.
  [[nodiscard]] std::optional<NodeId> def_slot_target(std::uint32_t slot) const noexcept {
    return slot < def_slots_.size() ? def_slots_[slot] : std::nullopt;
  }
  // The blob bytes of a reference; empty when the range passes the blob's end.
  [[nodiscard]] std::string_view text(StrRef ref) const noexcept {
    if (static_cast<std::uint64_t>(ref.offset) + ref.len > strings_.size()) return {};
    return std::string_view(strings_).substr(ref.offset, ref.len);
  }

 private:
  friend struct IrBuilderAccess;  // finish_ir takes the arenas apart

  [[nodiscard]] Result<Run> intern_literal_run(const std::vector<ScalarLit>& sorted);
  [[nodiscard]] Result<std::uint32_t> intern_required_words(std::span<const std::uint64_t> words);
  [[nodiscard]] Result<Run> intern_pair_run(std::span<const DependentRequiredPair> pairs);
  [[nodiscard]] Result<NodeId> push_branch_node(std::span<const NodeId> branches, NodeKind kind,
                                                std::string_view empty_message);

  LoweringOptions options_;
  std::uint32_t resource_stamp_ = 0;
  std::uint64_t literal_text_bytes_ = 0;  // bytes of all Str and Json literals stored

  std::vector<Node> nodes_;
  std::string strings_;
  std::vector<ScalarLit> literals_;
  std::vector<PropRecord> props_;
  std::vector<DependentRequiredPair> dependent_required_;
  std::vector<std::uint64_t> required_words_;
  std::vector<NodeId> node_refs_;
  std::vector<std::uint32_t> node_resources_;
  std::vector<Diagnostic> diagnostics_;
  std::vector<std::optional<NodeId>> def_slots_;

  detail::ContentIndex text_index_;     // -> StrRef (offset, len)
  detail::ContentIndex literal_runs_;   // -> Run
  detail::ContentIndex prop_runs_;      // -> Run
  detail::ContentIndex node_ref_runs_;  // -> Run
  detail::ContentIndex required_runs_;  // -> (first word, word count)
  detail::ContentIndex pair_runs_;      // -> Run
  detail::ContentIndex node_index_;     // -> NodeId (its resource is in node_resources)
};

}  // namespace velquarix
