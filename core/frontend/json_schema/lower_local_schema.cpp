/*
 * Turns one self-contained schema document into a finished IR. A dialect finding from the
 * preflight short-circuits everything into a one-diagnostic IR; otherwise the location index and
 * root draft rules seed a lowering context, the root is lowered, and its node becomes both the IR
 * root and the sole resource root.
 */
#include "core/frontend/json_schema/lower_local_schema.hpp"

#include <utility>
#include <vector>

#include "core/frontend/json_schema/lower_schema.hpp"
#include "core/frontend/json_schema/lowering_context.hpp"
#include "core/frontend/json_schema/lowering_helpers.hpp"
#include "core/frontend/json_schema/preflight.hpp"
#include "core/ir/finish_ir.hpp"

namespace velquarix {
namespace {

// The one resource of a self-contained document: no anchors, no canonical URI.
std::vector<IrResourceInput> single_resource(NodeId root) {
  // Only the root is set; every other field of the record keeps its default.
  std::vector<IrResourceInput> resources(1);
  resources[0].root = root;
  return resources;
}

}  // namespace

Result<std::shared_ptr<const SchemaIR>> lower_local_schema(AstNode root,
                                                           const LoweringOptions& options) {
  auto finding = schema_preflight(root);
  // Preflight yields an error, no finding (continue lowering), or a finding (report only it).
  if (!finding) return std::unexpected(std::move(finding.error()));
  if (*finding) {
    // Nothing else of a document in an unknown dialect is read, so nothing else is reported.
    IrBuilder builder(options);
    auto node =
        builder.push_unsupported((*finding)->keyword, (*finding)->reason, (*finding)->pointer);
    if (!node) return std::unexpected(std::move(node.error()));
    return finish_ir(std::move(builder), *node, std::nullopt, single_resource(*node));
  }

  LocationIndex index;
  // The empty pointer names the document root, so every indexed pointer is relative to it.
  if (auto indexed = build_location_index(root, "", index); !indexed) {
    return std::unexpected(std::move(indexed.error()));
  }

  LoweringContext context(options);
  context.document_root = root;
  context.anchor_index = std::move(index.anchors);
  context.pointer_index = std::move(index.pointers);
  // Without a root "$schema" the context keeps its default draft flags.
  if (const auto uri = find_schema_uri(root)) context.draft_flags = classify_legacy_draft(*uri);

  auto lowered = lower_at_location(context, root, "", 0);
  if (!lowered) return std::unexpected(std::move(lowered.error()));
  // The builder is moved out of the context, so the context must not build anything after this.
  return finish_ir(std::move(context.builder), *lowered, std::nullopt, single_resource(*lowered));
}

}  // namespace velquarix
