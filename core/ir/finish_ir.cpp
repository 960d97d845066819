/*
 * Assembles a validated, immutable SchemaIR from a consumed IrBuilder: it interns the retrieval
 * URI, each resource's URI and its anchor names through the builder, so the builder's string blob
 * must still be live while that happens. It then copies the definition slots into def_targets,
 * moves all builder arenas into the IR, and runs validate_ir before freezing the result behind a
 * shared pointer. IrBuilderAccess is the one place that reaches into the builder's private arenas.
 */
#include "core/ir/finish_ir.hpp"

#include "core/ir/validate_ir.hpp"
#include "core/primitives/fallible_reserve.hpp"

namespace velquarix {

// Moves the builder's arenas out; only finish_ir may take a builder apart.
struct IrBuilderAccess {
  // Called only after every interning step, because intern_str appends to strings_, which is moved
  // out here; the policy is copied from the builder's options.
  static void move_arenas(IrBuilder& b, SchemaIR& ir) {
    ir.nodes = std::move(b.nodes_);
    ir.strings = std::move(b.strings_);
    ir.literals = std::move(b.literals_);
    ir.props = std::move(b.props_);
    ir.dependent_required = std::move(b.dependent_required_);
    ir.required_words = std::move(b.required_words_);
    ir.node_refs = std::move(b.node_refs_);
    ir.node_resources = std::move(b.node_resources_);
    ir.diagnostics = std::move(b.diagnostics_);
    ir.policy = b.options_;
  }
  static const std::vector<std::optional<NodeId>>& def_slots(const IrBuilder& b) {
    return b.def_slots_;
  }
};

namespace {

// Appends one anchor list of resource r; returns its run in the anchor table.
Result<Run> append_anchors(IrBuilder& builder, std::vector<IrAnchor>& anchors, std::uint32_t r,
                           const std::vector<NamedNode>& list) {
  // The validator caps the table at 262,144 records; positions stay 32-bit well before that.
  const auto start = static_cast<std::uint32_t>(anchors.size());
  // Names are interned in list order and records appended in that order, so the run covers exactly
  // this list.
  for (const auto& [name, target] : list) {
    auto ref = builder.intern_str(name);
    if (!ref) return fail(std::move(ref.error()));
    anchors.push_back(IrAnchor{r, *ref, target});
  }
  // Example: with 3 anchors already stored and a list of 2, the run is {3, 2}.
  return Run{start, static_cast<std::uint32_t>(anchors.size() - start)};
}

}  // namespace

Result<std::shared_ptr<const SchemaIR>> finish_ir(IrBuilder&& builder_in, NodeId root,
                                                  std::optional<std::string> retrieval_uri,
                                                  std::vector<IrResourceInput> resources_in) {
  // Take ownership at once: the builder and the records are dropped on every path.
  IrBuilder builder = std::move(builder_in);
  const std::vector<IrResourceInput> inputs = std::move(resources_in);

  SchemaIR ir;
  if (retrieval_uri) {
    auto ref = builder.intern_str(*retrieval_uri);
    if (!ref) return fail(std::move(ref.error()));
    ir.retrieval_uri = *ref;
  }

  // A failed reservation becomes an InternalLimitExceeded error instead of an allocation
  // exception.
  if (!try_reserve(ir.resources, inputs.size())) {
    return fail(ErrorCode::InternalLimitExceeded, Stage::L2, "resource allocation");
  }
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const IrResourceInput& in = inputs[i];
    const auto r = static_cast<std::uint32_t>(i);
    std::optional<StrRef> uri;
    if (in.canonical_uri) {
      auto ref = builder.intern_str(*in.canonical_uri);
      if (!ref) return fail(std::move(ref.error()));
      uri = *ref;
    }
    // Static anchors are appended before dynamic ones, so a resource's dynamic run directly
    // follows its static run in the anchor table.
    auto static_run = append_anchors(builder, ir.anchors, r, in.static_anchors);
    if (!static_run) return fail(std::move(static_run.error()));
    auto dynamic_run = append_anchors(builder, ir.anchors, r, in.dynamic_anchors);
    if (!dynamic_run) return fail(std::move(dynamic_run.error()));
    ir.resources.push_back(IrResource{uri, in.root, *static_run, *dynamic_run});
  }

  const auto& slots = IrBuilderAccess::def_slots(builder);
  ir.def_targets.reserve(slots.size());
  for (const auto& slot : slots) {
    // Any slot left empty by new_def_slot without a matching assign_def_slot stops finishing here.
    if (!slot) return fail(ErrorCode::Malformed, Stage::L2, "def slot never assigned a target");
    ir.def_targets.push_back(*slot);
  }

  ir.ir_version = IR_VERSION;
  ir.root = root;
  IrBuilderAccess::move_arenas(builder, ir);

  // The IR is made const and shared only after validation succeeds; on failure it is discarded
  // with its arenas.
  if (auto valid = validate_ir(ir); !valid) return fail(std::move(valid.error()));
  return std::make_shared<const SchemaIR>(std::move(ir));
}

}  // namespace velquarix
