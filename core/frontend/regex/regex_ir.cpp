/*
 * Lowers a bare regex into a one-resource SchemaIR. `regex_to_ir` pre-scans the pattern and
 * refuses unsupported or malformed text. A plain pattern becomes a String node over its raw text.
 * A pattern with leading look-aheads goes through `lower_lookahead_regex`, which translates the
 * body and each assertion, wraps negated assertions in Not, and intersects all branches in the
 * caller's builder before `finish_ir` seals the result.
 */
#include "core/frontend/regex/regex_ir.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "core/frontend/pattern/ecma_translate.hpp"
#include "core/ir/finish_ir.hpp"
#include "core/primitives/fallible_reserve.hpp"

namespace velquarix {
namespace {

// A String node over the whole body with the converted text as its pattern.
Result<NodeId> push_converted(IrBuilder& builder, std::string_view text, bool no_tail,
                              const ConverterErrorMap& converter_error) {
  // The body passes `split.anchored_end` as `no_tail`, so a "$"-ended pattern gets no "(?s:.)*"
  // tail; assertions pass false and so only need to match a prefix.
  auto converted = translate_ecma_pattern(text, no_tail);
  if (!converted) {
    // Only translation errors go through the map; a failure of `push_string_node` is returned
    // unchanged.
    if (converter_error) return fail(converter_error(std::move(converted.error())));
    return fail(std::move(converted.error()));
  }
  return builder.push_string_node(*converted, std::nullopt, std::nullopt, Charset::Body);
}

}  // namespace

Result<NodeId> lower_lookahead_regex(IrBuilder& builder, const LookaheadSplit& split,
                                     const ConverterErrorMap& converter_error) {
  auto body = push_converted(builder, split.body, split.anchored_end, converter_error);
  if (!body) return body;
  // The body and at most eight assertions.
  std::vector<NodeId> branches;
  // Reserving up front lets the later `push_back` calls stay within capacity, since the loop adds
  // at most `kMaxLeadingLookaheads` branches after the body.
  if (!try_reserve(branches, kMaxLeadingLookaheads + 1)) {
    return fail(ErrorCode::InternalLimitExceeded, Stage::L2, "regex assertion branch allocation");
  }
  branches.push_back(*body);
  for (std::size_t i = 0; i < split.count && i < kMaxLeadingLookaheads; ++i) {
    // An assertion holds when the string starts with a match of it: open at the end.
    auto node = push_converted(builder, split.assertion_text(i), false, converter_error);
    if (!node) return node;
    // An assertion slot with a null pointer is treated as positive.
    if (split.assertions[i] && split.assertions[i]->negated) {
      node = builder.push_node(node::Not{*node});
      if (!node) return node;
    }
    branches.push_back(*node);
  }
  // With zero assertions the list holds only the body node.
  return builder.push_intersection_node(branches);
}

Result<std::shared_ptr<const SchemaIR>> regex_to_ir(std::string_view pattern,
                                                    LoweringOptions options) {
  IrBuilder builder(options);
  const EcmaRegexScan scan = scan_ecma_regex(pattern, /*allow_dotall_group=*/false);
  Result<NodeId> root;
  switch (scan.kind) {
    case EcmaScanKind::UnsupportedConstruct:
      return fail(
          EngineError::make(ErrorCode::Unsupported, Stage::L2, "unsupported regex construct")
              .with_observed(scan.text));
    case EcmaScanKind::MalformedSyntax:
      return fail(EngineError::make(ErrorCode::Malformed, Stage::L2, "malformed regex syntax")
                      .with_observed(scan.text));
    case EcmaScanKind::Supported:
      // Read in the engine's own dialect against the whole body: no conversion, no anchoring.
      root = builder.push_string_node(pattern, std::nullopt, std::nullopt, Charset::Body);
      break;
    case EcmaScanKind::SupportedWithLookaheads:
      // No converter map is passed here, so translation errors keep stage L2 unchanged.
      root = lower_lookahead_regex(builder, scan.split);
      break;
  }
  if (!root) return fail(std::move(root.error()));
  // The single resource is rooted at the same node as the IR itself.
  std::vector<IrResourceInput> resources(1);
  resources[0].root = *root;
  return finish_ir(std::move(builder), *root, std::nullopt, std::move(resources));
}

}  // namespace velquarix
