#pragma once
// Finishing: the end of every lowering. A builder, its root, an optional retrieval URI and the
// schema resources with their anchors become one validated, frozen SchemaIR.
//
// The resource records are copied as given, neither sorted nor deduplicated: callers supply the
// canonical layout the validator demands (at most one record without URI, first; URIs strictly
// ascending; anchor names strictly ascending per list; no name both static and dynamic in one
// resource; targets created under the resource's stamp). Texts are interned in a fixed order
// (retrieval URI, then per resource its URI, static anchor names, dynamic anchor names), which the
// offsets of the IR's blob reflect.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/diagnostics/engine_error.hpp"
#include "core/ir/ids.hpp"
#include "core/ir/ir_builder.hpp"
#include "core/ir/schema_ir.hpp"

namespace velquarix {

// One schema resource handed to finish_ir; its position in the list is its resource index.
struct IrResourceInput {
  std::vector<NamedNode> static_anchors;     // (name, target), in the order to store
  std::vector<NamedNode> dynamic_anchors;    // likewise
  std::optional<std::string> canonical_uri;  // absolute, without fragment
  NodeId root = 0;
};

// Lays out resources and anchors, turns definition slots into definition targets (Malformed "def
// slot never assigned a target" for the first slot left without one), assembles the IR and runs
// validate_ir. All errors have stage L2; the builder and the records are consumed in every case.
[[nodiscard]] Result<std::shared_ptr<const SchemaIR>> finish_ir(
    IrBuilder&& builder, NodeId root, std::optional<std::string> retrieval_uri,
    std::vector<IrResourceInput> resources);

}  // namespace velquarix
