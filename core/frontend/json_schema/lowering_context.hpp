#pragma once
// The mutable state of one JSON Schema lowering, and the scoped switches made on it.
//
// A driver (the local driver for a self-contained document, the resource entry for documents with
// identifiers and external references) creates one `LoweringContext`, lowers from the root through
// `lower_at_location` (lower_schema.hpp) and finally moves the builder out to finish the IR. Every
// lowering routine receives the context by exclusive reference; nothing else holds it. The maps own
// their keys; `AstNode`s point into the parsed document, which outlives the context.
//
// Temporary switches (the two unevaluated flags, the current resource with the builder's resource
// stamp, the current document) are made only through the scope guards below, so they are undone
// when the routine that made them returns, on success and on failure alike.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "core/frontend/ast.hpp"
#include "core/frontend/json_pointer.hpp"
#include "core/frontend/json_schema/lowering_helpers.hpp"
#include "core/frontend/json_schema/preflight.hpp"
#include "core/ir/ids.hpp"
#include "core/ir/ir_builder.hpp"
#include "core/ir/lowering_options.hpp"
#include "core/primitives/seeded_hash.hpp"

namespace velquarix {

// The identifiers, anchors and references of the documents of the resource path; defined with the
// resource machinery. The local path never has one.
struct ResourceGraph;

// Schemas one input may lower in total, expansions of in-place reference targets included.
inline constexpr std::uint32_t kLoweringExpansionBudget = 100000;
// The deepest nesting level lowered; the root is level 0.
inline constexpr std::uint32_t kMaxSchemaNestingDepth = 64;

// The memo key of a local reference lowered in place: the target node it resolves to (its
// identity, so every spelling of one target, percent-encoded or not, shares one entry) and the two
// unevaluated flags in force where it was met (the flags change what the target lowers to).
using LocalRefKey = std::tuple<std::pair<const void*, std::uint32_t>, bool, bool>;

// A map keyed by reference texts, which come from the caller: seeded hashing, and lookups by view.
template <class V>
using RefTextMap = std::unordered_map<std::string, V, SeededStringHash, std::equal_to<>>;

// The "$ref" texts inside one reference target, in document order, shared by every reference text
// that names the same target.
struct RefTargetEdges {
  std::vector<std::string> refs;
  // Set when the cycle analysis of a reference to this target has finished; from then on every
  // text in `refs` has its recursion flag, so a later reference to the target need not visit them.
  bool settled = false;
};

struct LoweringContext {
  // Receives every node; moved out whole at the end to finish the IR.
  IrBuilder builder;
  // Resource mode: locations that received a definition slot and still have to be lowered.
  std::vector<std::uint32_t> pending_locations;
  // Resource mode: the resource that owns the schema being lowered.
  std::optional<std::uint32_t> current_resource;
  // Local mode: the document's root, the target of the reference "#".
  AstNode document_root;
  // Local mode: "$anchor" name -> the object that carries it.
  SchemaTextMap anchor_index;
  // Local mode: the document's nodes by JSON Pointer.
  DocumentPointerIndex pointer_index;
  // Local mode: "$ref" text -> definition slot, for references on a reference cycle.
  RefTextMap<std::uint32_t> ref_slots;
  // Local mode: reference targets lowered in place, each once per key.
  std::map<LocalRefKey, NodeId> lowered_refs;
  // Local mode: whether a reference lies on a reference cycle.
  RefTextMap<bool> ref_recursion;
  // Local mode: the "$ref" texts found inside each reference's target, keyed by the decoded
  // fragment (an index into `ref_targets`). Texts naming one target share one list, so each
  // target is resolved and scanned once and the lists never hold more than the document.
  RefTextMap<std::uint32_t> ref_edges;
  // Local mode: the edge lists, one per decoded fragment met (the deque keeps them in place).
  std::deque<RefTargetEdges> ref_targets;
  // Resource mode: per-resource dialect rules.
  std::unordered_map<std::uint32_t, DraftFlags> resource_dialects;
  // Resource mode: per-resource `validation_vocabulary`, from the meta-schema each resource names.
  std::unordered_map<std::uint32_t, bool> resource_validation;
  // Resource mode: each schema location is lowered once.
  std::unordered_map<std::uint32_t, NodeId> lowered_locations;
  // Resource mode: the definition slot that stands for a referenced location.
  std::unordered_map<std::uint32_t, std::uint32_t> location_slots;
  // Resource mode: locations whose definition slot already has its target.
  std::set<std::uint32_t> assigned_locations;
  // Resource mode: anchor id -> the anchor operand of "$dynamicRef" nodes.
  std::unordered_map<std::uint32_t, std::uint32_t> dynamic_anchor_indices;
  // Present in resource mode, absent in local mode.
  const ResourceGraph* resource_graph = nullptr;
  // Resource mode: member lookup for the navigations to the locations lowered on their own, so
  // that many locations inside one wide object do not each scan its members.
  PointerNavigationIndex location_navigation;
  // Schemas that may still be lowered.
  std::uint32_t expansion_budget = kLoweringExpansionBudget;
  // Resource mode: the document in which JSON Pointers are looked up; 0 in local mode.
  std::uint32_t current_document = 0;
  // The rules of the root document's "$schema", used where no per-resource rules apply.
  DraftFlags draft_flags;
  // The schema being lowered is an in-place part of a schema with "unevaluatedProperties"
  // (respectively "unevaluatedItems").
  bool in_unevaluated_properties = false;
  bool in_unevaluated_items = false;
  // Whether "format" asserts (read by the string keywords).
  bool format_assertion = false;
  // Gates "type" and the numeric keywords.
  bool validation_vocabulary = true;
  // Treatment of objects without "additionalProperties".
  ObjectClosure object_closure = ObjectClosure::Open;

  // A fresh context in local mode's initial state for a builder holding `options`; the driver
  // fills in the document, the indexes and the dialect.
  explicit LoweringContext(const LoweringOptions& options)
      : builder(options),
        format_assertion(options.format_assertion),
        object_closure(options.object_closure) {}
  LoweringContext(const LoweringContext&) = delete;
  LoweringContext& operator=(const LoweringContext&) = delete;

  // The dialect rules in force: the current resource's, when it has an entry, else the root's.
  [[nodiscard]] DraftFlags flags_in_force() const {
    if (current_resource) {
      if (const auto it = resource_dialects.find(*current_resource);
          it != resource_dialects.end()) {
        return it->second;
      }
    }
    return draft_flags;
  }
};

// Sets both unevaluated flags for the guard's lifetime and restores the previous values after.
class UnevaluatedFlagsScope {
 public:
  UnevaluatedFlagsScope(LoweringContext& context, bool properties, bool items) noexcept
      : context_(context),
        saved_properties_(context.in_unevaluated_properties),
        saved_items_(context.in_unevaluated_items) {
    context.in_unevaluated_properties = properties;
    context.in_unevaluated_items = items;
  }
  ~UnevaluatedFlagsScope() {
    context_.in_unevaluated_properties = saved_properties_;
    context_.in_unevaluated_items = saved_items_;
  }
  UnevaluatedFlagsScope(const UnevaluatedFlagsScope&) = delete;
  UnevaluatedFlagsScope& operator=(const UnevaluatedFlagsScope&) = delete;

 private:
  LoweringContext& context_;
  bool saved_properties_;
  bool saved_items_;
};

// Both unevaluated flags cleared: "not", the unevaluated schemas themselves and every sub-schema
// of the typed keywords are lowered this way.
class ClearedUnevaluatedScope : public UnevaluatedFlagsScope {
 public:
  explicit ClearedUnevaluatedScope(LoweringContext& context) noexcept
      : UnevaluatedFlagsScope(context, false, false) {}
};

// Makes `resource` the current resource and the builder's resource stamp (and its validation
// vocabulary, when it has an entry) for the guard's lifetime, restoring them after.
class ResourceScope {
 public:
  ResourceScope(LoweringContext& context, std::uint32_t resource) noexcept
      : context_(context),
        saved_stamp_(context.builder.resource_stamp()),
        saved_resource_(context.current_resource),
        saved_validation_(context.validation_vocabulary) {
    context.builder.set_resource_stamp(resource);
    context.current_resource = resource;
    if (const auto it = context.resource_validation.find(resource);
        it != context.resource_validation.end()) {
      context.validation_vocabulary = it->second;
    }
  }
  ~ResourceScope() {
    context_.builder.set_resource_stamp(saved_stamp_);
    context_.current_resource = saved_resource_;
    context_.validation_vocabulary = saved_validation_;
  }
  ResourceScope(const ResourceScope&) = delete;
  ResourceScope& operator=(const ResourceScope&) = delete;

 private:
  LoweringContext& context_;
  std::uint32_t saved_stamp_;
  std::optional<std::uint32_t> saved_resource_;
  bool saved_validation_;
};

// Makes `document` the current document for the guard's lifetime, restoring it after.
class DocumentScope {
 public:
  DocumentScope(LoweringContext& context, std::uint32_t document) noexcept
      : context_(context), saved_(context.current_document) {
    context.current_document = document;
  }
  ~DocumentScope() { context_.current_document = saved_; }
  DocumentScope(const DocumentScope&) = delete;
  DocumentScope& operator=(const DocumentScope&) = delete;

 private:
  LoweringContext& context_;
  std::uint32_t saved_;
};

}  // namespace velquarix
