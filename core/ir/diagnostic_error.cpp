/*
 * Builds an Unsupported error at stage L2 from an IR diagnostic: the message is its reason's text,
 * and keyword and pointer are set only when str_at yields them.
 */
#include "core/ir/diagnostic_error.hpp"

namespace velquarix {

EngineError diagnostic_error(const SchemaIR& ir, const Diagnostic& diagnostic) {
  EngineError e = EngineError::make(ErrorCode::Unsupported, Stage::L2,
                                    unsupported_reason_text(diagnostic.reason));
  if (auto keyword = ir.str_at(diagnostic.keyword)) e.keyword.emplace(*keyword);
  if (auto pointer = ir.str_at(diagnostic.pointer)) e.pointer.emplace(*pointer);
  return e;
}

}  // namespace velquarix
