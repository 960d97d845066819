/*
 * Maps the diagnostic enums to and from their names, and formats engine errors as text. Each enum
 * value is cast to an index into a fixed table of string views: name_of reads from value to name,
 * lookup goes from a name back to a value, and the public functions are thin wrappers over the
 * two. fmt_engine_error composes code name, stage name, message and optional pointer; operator<<
 * streams that text, and debug_string spells out a StructuredRuntimeError's limit kind and its two
 * numbers.
 */
#include "core/diagnostics/engine_error.hpp"

#include <array>

namespace velquarix {
namespace {

// Indexed by the ErrorCode value, so these names must follow the enum's declaration order;
// kErrorCodeCount fixes the size.
constexpr std::array<std::string_view, kErrorCodeCount> kErrorCodeNames = {
    "Unsupported",          "Malformed",          "RecursionDetected",
    "NonMonotoneRecursion", "InvalidUri",         "ReferenceResolution",
    "DuplicateResource",    "DuplicateAnchor",    "InternalLimitExceeded",
    "EmptyToken",           "MalformedTokenizer", "ArtifactOutOfBounds",
    "ProvenanceIncomplete", "IllegalToken",       "ArtifactMismatch",
    "TooManyDiagnostics",
};

// Indexed by Stage in declaration order, like the other tables.
constexpr std::array<std::string_view, kStageCount> kStageNames = {
    "L1", "L2", "L3", "L4Bind", "VocabBuild", "ArtifactValidate",
};

constexpr std::array<std::string_view, kLimitKindCount> kLimitKindNames = {
    "EnumSize",           "ArrayLength",        "NodeCount",
    "RecursionDepth",     "StateCount",         "TransitionCount",
    "ShuffleFields",      "ShuffleStates",      "ShuffleEdges",
    "ProductBranches",    "ProductStates",      "ProductEdges",
    "VocabSize",          "TokenByteLen",       "ArtifactBytes",
    "PropertyCount",      "DocumentBytes",      "KeyBytes",
    "StringBytes",        "NumberBytes",        "ActiveValidators",
    "CanonicalBytes",     "UndoEntries",        "MaskWork",
    "MaskScratchBytes",   "PlanBytes",          "SessionBytes",
    "AllocationBytes",    "DocumentCount",      "AstNodeCount",
    "AstBytes",           "ResourceCount",      "InputBytes",
    "PatternInputBytes",  "PatternHirNodes",    "PatternNfaBytes",
    "PatternDfaBytes",    "PatternCompileWork", "UriBytes",
    "AnchorCount",        "ReferenceCount",     "SchemaLocationCount",
    "ResourceDepth",      "DynamicScopeDepth",  "ResolutionWork",
    "ResourceGraphBytes", "ResourceBuildBytes",
};

// Parallel to kReasonTexts below: one UnsupportedReason value indexes its identifier here and its
// explanation there, so the two tables must keep the same order.
constexpr std::array<std::string_view, kUnsupportedReasonCount> kReasonNames = {
    "UnsupportedKeyword",
    "UnionType",
    "OpenAdditionalProperties",
    "AdditionalPropertiesSchema",
    "RecursiveReference",
    "NonRegularRef",
    "InvalidPattern",
    "NumericRangeUnsupported",
    "SetDistinctness",
    "ExactlyOne",
    "Complement",
    "ConditionalApplicator",
    "DeferredObligation",
    "AnnotationDependent",
    "DynamicScope",
    "NonScalarLiteral",
    "LengthWithPattern",
    "FormatUnsupported",
    "FormatWithPattern",
    "NonIntegerNumericLiteral",
    "AllOfIntersectionUnsupported",
    "NumberBoundUnsupported",
    "OpenArrayTail",
    "StructuredBackendRequired",
    "RegexAssertionUnsupported",
    "RegexBackreferenceUnsupported",
};

// User-facing sentences, one per reason at the same index as kReasonNames; adjacent literals
// within an entry join into one string at compile time.
constexpr std::array<std::string_view, kUnsupportedReasonCount> kReasonTexts = {
    "keyword is not supported in this dialect",
    "a type union is never narrowed; declare one type",
    "object has open additionalProperties; a closed-object profile is required",
    "additionalProperties as a subschema is not supported",
    "a cyclic reference needs a pushdown grammar",
    "external or network references are not supported",
    "the regex uses a construct the byte engine cannot accept",
    "only signed 64-bit integers with integer bounds are supported",
    "uniqueItems is context-sensitive",
    "oneOf is context-sensitive and is not downgraded to a union",
    "not is context-sensitive",
    "conditional applicators are not supported",
    "dependentRequired is not supported",
    "the keyword depends on collected annotations",
    "dynamic scope resolution is not supported",
    "a const/enum member must be a scalar",
    "a length-bounded string with a pattern or non-ASCII body is not supported",
    "this format is not enforced",
    "format combined with pattern or a length bound is not supported",
    "not a plain JSON integer token (fraction/exponent)",
    "allOf is a language intersection, which needs a product-automaton construction this "
    "dialect does not build; never approximated as a union or concatenation",
    "a bounded real-number range is not implemented; only unbounded type:number is supported",
    "unconstrained trailing items admit arbitrary-depth JSON (not regular); use items:false or a "
    "schema-valued items to close the array",
    "this schema needs the structured backend, not the byte-DFA compiler: check "
    "SchemaIR::requires_structured_backend() before calling compile_ir, or use a caller that "
    "already dispatches automatically (Python: Compiler.compile_json_schema(...).bind(...))",
    "the regex assertion is outside the supported anchored regular subset",
    "regex backreferences are not supported by the automaton compiler",
};

template <class Enum, std::size_t N>
std::string_view name_of(const std::array<std::string_view, N>& names, Enum value) noexcept {
  // The cast relies on the enum's values running from 0 in table order; a value at or past N, as
  // from an unchecked integer cast, yields an empty view instead of reading past the array.
  const auto index = static_cast<std::size_t>(value);
  return index < N ? names[index] : std::string_view{};
}

template <class Enum, std::size_t N>
std::optional<Enum> lookup(const std::array<std::string_view, N>& names,
                           std::string_view name) noexcept {
  // Linear, exact and case-sensitive comparison; the first matching index wins, so "L4Bind" gives
  // the Stage at index 3, while "l2" finds nothing.
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string_view error_code_name(ErrorCode code) noexcept {
  return name_of(kErrorCodeNames, code);
}
std::string_view stage_name(Stage stage) noexcept {
  return name_of(kStageNames, stage);
}
std::string_view limit_kind_name(LimitKind kind) noexcept {
  return name_of(kLimitKindNames, kind);
}
std::string_view unsupported_reason_name(UnsupportedReason reason) noexcept {
  return name_of(kReasonNames, reason);
}
std::string_view unsupported_reason_text(UnsupportedReason reason) noexcept {
  return name_of(kReasonTexts, reason);
}

// Inverse of the name functions above; an unknown name gives std::nullopt.
std::optional<ErrorCode> error_code_from_name(std::string_view name) noexcept {
  return lookup<ErrorCode>(kErrorCodeNames, name);
}
std::optional<Stage> stage_from_name(std::string_view name) noexcept {
  return lookup<Stage>(kStageNames, name);
}
std::optional<LimitKind> limit_kind_from_name(std::string_view name) noexcept {
  return lookup<LimitKind>(kLimitKindNames, name);
}
std::optional<UnsupportedReason> unsupported_reason_from_name(std::string_view name) noexcept {
  return lookup<UnsupportedReason>(kReasonNames, name);
}

std::string fmt_engine_error(const EngineError& error) {
  std::string out;
  // A starting capacity only: 8 covers the punctuation "[", "/", "] " with room over, and 6 is the
  // length of " (at " plus ")" around the pointer; the two names are not counted, so appending may
  // still grow the string.
  out.reserve(8 + error.message.size() + (error.pointer ? error.pointer->size() + 6 : 0));
  // An error with code InternalLimitExceeded, stage L2, message "object ref" and no pointer
  // becomes "[InternalLimitExceeded/L2] object ref".
  out += '[';
  out += error_code_name(error.code);
  out += '/';
  out += stage_name(error.stage);
  out += "] ";
  out += error.message;
  // Only with a pointer is the location appended, e.g. " (at /properties/a)".
  if (error.pointer) {
    out += " (at ";
    out += *error.pointer;
    out += ')';
  }
  return out;
}

std::ostream& operator<<(std::ostream& out, const EngineError& error) {
  // Formats into a temporary string first, then writes it in one insertion.
  return out << fmt_engine_error(error);
}

EngineError clone_engine_error(const EngineError& error) {
  // std::string's copy constructor allocates a fresh buffer of the source's length.
  return error;
}

std::string debug_string(const StructuredRuntimeError& error) {
  // Gives, e.g., "StructuredRuntimeError { kind: StringBytes, observed: 70, limit: 64 }"; both
  // numbers are written in decimal by std::to_string.
  std::string out = "StructuredRuntimeError { kind: ";
  out += limit_kind_name(error.kind);
  out += ", observed: ";
  out += std::to_string(error.observed);
  out += ", limit: ";
  out += std::to_string(error.limit);
  out += " }";
  return out;
}

}  // namespace velquarix
