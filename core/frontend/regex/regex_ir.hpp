#pragma once
// The bare-regex front end: a regular expression as the whole description of the output.
//
// `regex_to_ir` makes a one-resource SchemaIR whose root accepts a JSON string whose body the
// pattern matches. The pattern is pre-scanned as ECMA-262 text (no backreferences, look-behind,
// "(?" groups other than "(?:", or look-aheads other than up to eight directly after a leading
// "^"). Without look-aheads the text is kept unchanged, read in the engine's own dialect against
// the whole body. With leading look-aheads `lower_lookahead_regex` converts the body and each
// assertion as ECMA-262, anchored at the start, and intersects them; the keyword lowering uses it
// too, for "pattern" values that open with look-aheads.
//
// Both write into an IrBuilder and keep nothing; a failed call leaves nothing behind but the
// caller's builder. Every error here has stage L2 and no pointer, keyword or limit; builder and
// finishing errors pass through unchanged.

#include <functional>
#include <memory>
#include <string_view>

#include "core/diagnostics/engine_error.hpp"
#include "core/ir/ecma_regex_scan.hpp"
#include "core/ir/ids.hpp"
#include "core/ir/ir_builder.hpp"
#include "core/ir/lowering_options.hpp"
#include "core/ir/schema_ir.hpp"

namespace velquarix {

// Pre-scan refusals: Unsupported "unsupported regex construct" or Malformed "malformed regex
// syntax", the scanner's text as observed. Records no diagnostics and measures no times.
[[nodiscard]] Result<std::shared_ptr<const SchemaIR>> regex_to_ir(std::string_view pattern,
                                                                  LoweringOptions options);

// Rewrites an error of the pattern converter before `lower_lookahead_regex` returns it; the schema
// lowering points such errors at its "pattern" keyword.
using ConverterErrorMap = std::function<EngineError(EngineError)>;

// Intersection of a String node for the body (closed at the end when the pattern ended with an
// unescaped "$") and one String node per assertion in pattern order, each negative one under a
// Not. InternalLimitExceeded "regex assertion branch allocation" when the branch list cannot be
// reserved. Errors of the converter go through `converter_error` when it is set; builder errors
// and the branch allocation are returned unchanged.
[[nodiscard]] Result<NodeId> lower_lookahead_regex(IrBuilder& builder, const LookaheadSplit& split,
                                                   const ConverterErrorMap& converter_error = {});

}  // namespace velquarix
