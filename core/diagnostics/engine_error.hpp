#pragma once
// The one error record of the engine and its four public enumerations.
//
// Every variant name below is part of the contract with callers (Python receives the names as
// strings), and each numeric value is the order of declaration. Messages are static texts that
// live as long as the program; anything variable goes into `observed`.

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace velquarix {

enum class ErrorCode : std::uint8_t {
  Unsupported = 0,
  Malformed = 1,
  RecursionDetected = 2,
  NonMonotoneRecursion = 3,
  InvalidUri = 4,
  ReferenceResolution = 5,
  DuplicateResource = 6,
  DuplicateAnchor = 7,
  InternalLimitExceeded = 8,
  EmptyToken = 9,
  MalformedTokenizer = 10,
  ArtifactOutOfBounds = 11,
  ProvenanceIncomplete = 12,
  IllegalToken = 13,
  ArtifactMismatch = 14,
  TooManyDiagnostics = 15,
};
inline constexpr int kErrorCodeCount = 16;

enum class Stage : std::uint8_t {
  L1 = 0,
  L2 = 1,
  L3 = 2,
  L4Bind = 3,
  VocabBuild = 4,
  ArtifactValidate = 5,
};
inline constexpr int kStageCount = 6;

enum class LimitKind : std::uint8_t {
  EnumSize = 0,
  ArrayLength = 1,
  NodeCount = 2,
  RecursionDepth = 3,
  StateCount = 4,
  TransitionCount = 5,
  ShuffleFields = 6,
  ShuffleStates = 7,
  ShuffleEdges = 8,
  ProductBranches = 9,
  ProductStates = 10,
  ProductEdges = 11,
  VocabSize = 12,
  TokenByteLen = 13,
  ArtifactBytes = 14,
  PropertyCount = 15,
  DocumentBytes = 16,
  KeyBytes = 17,
  StringBytes = 18,
  NumberBytes = 19,
  ActiveValidators = 20,
  CanonicalBytes = 21,
  UndoEntries = 22,
  MaskWork = 23,
  MaskScratchBytes = 24,
  PlanBytes = 25,
  SessionBytes = 26,
  AllocationBytes = 27,
  DocumentCount = 28,
  AstNodeCount = 29,
  AstBytes = 30,
  ResourceCount = 31,
  InputBytes = 32,
  PatternInputBytes = 33,
  PatternHirNodes = 34,
  PatternNfaBytes = 35,
  PatternDfaBytes = 36,
  PatternCompileWork = 37,
  UriBytes = 38,
  AnchorCount = 39,
  ReferenceCount = 40,
  SchemaLocationCount = 41,
  ResourceDepth = 42,
  DynamicScopeDepth = 43,
  ResolutionWork = 44,
  ResourceGraphBytes = 45,
  ResourceBuildBytes = 46,
};
inline constexpr int kLimitKindCount = 47;

enum class UnsupportedReason : std::uint8_t {
  UnsupportedKeyword = 0,
  UnionType = 1,
  OpenAdditionalProperties = 2,
  AdditionalPropertiesSchema = 3,
  RecursiveReference = 4,
  NonRegularRef = 5,
  InvalidPattern = 6,
  NumericRangeUnsupported = 7,
  SetDistinctness = 8,
  ExactlyOne = 9,
  Complement = 10,
  ConditionalApplicator = 11,
  DeferredObligation = 12,
  AnnotationDependent = 13,
  DynamicScope = 14,
  NonScalarLiteral = 15,
  LengthWithPattern = 16,
  FormatUnsupported = 17,
  FormatWithPattern = 18,
  NonIntegerNumericLiteral = 19,
  AllOfIntersectionUnsupported = 20,
  NumberBoundUnsupported = 21,
  OpenArrayTail = 22,
  StructuredBackendRequired = 23,
  RegexAssertionUnsupported = 24,
  RegexBackreferenceUnsupported = 25,
};
inline constexpr int kUnsupportedReasonCount = 26;

// Variant names; a value outside the enumeration yields the empty text.
[[nodiscard]] std::string_view error_code_name(ErrorCode code) noexcept;
[[nodiscard]] std::string_view stage_name(Stage stage) noexcept;
[[nodiscard]] std::string_view limit_kind_name(LimitKind kind) noexcept;
[[nodiscard]] std::string_view unsupported_reason_name(UnsupportedReason reason) noexcept;
// The human text of a reason; it becomes the message of a diagnostic turned into an error.
[[nodiscard]] std::string_view unsupported_reason_text(UnsupportedReason reason) noexcept;

// Reverse lookups by variant name, for callers that receive names as text.
[[nodiscard]] std::optional<ErrorCode> error_code_from_name(std::string_view name) noexcept;
[[nodiscard]] std::optional<Stage> stage_from_name(std::string_view name) noexcept;
[[nodiscard]] std::optional<LimitKind> limit_kind_from_name(std::string_view name) noexcept;
[[nodiscard]] std::optional<UnsupportedReason> unsupported_reason_from_name(
    std::string_view name) noexcept;

// A named cap that was exceeded: the value that would have resulted and the cap in force.
struct LimitInfo {
  std::uint64_t observed = 0;
  LimitKind kind = LimitKind::EnumSize;
  std::uint64_t maximum = 0;
  friend bool operator==(const LimitInfo&, const LimitInfo&) = default;
};

struct EngineError {
  std::optional<std::string> pointer;
  std::optional<std::string> keyword;
  std::optional<std::string> observed;
  std::optional<LimitInfo> limit;
  std::string_view message;  // always a static text
  Stage stage = Stage::L1;
  ErrorCode code = ErrorCode::Malformed;

  // `message` must be a string literal or other text with static storage. The builders below
  // take a temporary and return a new value (moved, so no text is copied): a reference bound to
  // a chained call, `const EngineError& e = EngineError::make(...).with_observed(...)`, then
  // extends the lifetime of that value instead of dangling into the destroyed temporary.
  [[nodiscard]] static EngineError make(ErrorCode code, Stage stage, std::string_view message) {
    EngineError e;
    e.code = code;
    e.stage = stage;
    e.message = message;
    return e;
  }
  [[nodiscard]] EngineError with_pointer(std::string_view p) && {
    pointer.emplace(p);
    return std::move(*this);
  }
  [[nodiscard]] EngineError with_keyword(std::string_view k) && {
    keyword.emplace(k);
    return std::move(*this);
  }
  [[nodiscard]] EngineError with_observed(std::string_view o) && {
    observed.emplace(o);
    return std::move(*this);
  }
  [[nodiscard]] EngineError with_limit(LimitKind kind, std::uint64_t observed_value,
                                       std::uint64_t maximum) && {
    limit = LimitInfo{observed_value, kind, maximum};
    return std::move(*this);
  }

  // Field-by-field equality, the message compared by its text.
  friend bool operator==(const EngineError& a, const EngineError& b) {
    return a.code == b.code && a.stage == b.stage && a.message == b.message &&
           a.pointer == b.pointer && a.keyword == b.keyword && a.observed == b.observed &&
           a.limit == b.limit;
  }
};

template <class T>
using Result = std::expected<T, EngineError>;

// Shorthand for the failure branch of a Result.
[[nodiscard]] inline std::unexpected<EngineError> fail(ErrorCode code, Stage stage,
                                                       std::string_view message) {
  return std::unexpected(EngineError::make(code, stage, message));
}
[[nodiscard]] inline std::unexpected<EngineError> fail(EngineError error) {
  return std::unexpected(std::move(error));
}

// "[" code "/" stage "] " message, then " (at " pointer ")" when a pointer is present.
[[nodiscard]] std::string fmt_engine_error(const EngineError& error);
std::ostream& operator<<(std::ostream& out, const EngineError& error);

// A deep copy: every present text gets a buffer of its own. Caches hand one to every waiter of a
// failed shared build.
[[nodiscard]] EngineError clone_engine_error(const EngineError& error);

// The structured session's limit error.
struct StructuredRuntimeError {
  LimitKind kind = LimitKind::EnumSize;
  std::uint64_t observed = 0;
  std::uint64_t limit = 0;
  friend bool operator==(const StructuredRuntimeError&, const StructuredRuntimeError&) = default;
};

// "StructuredRuntimeError { kind: K, observed: N, limit: M }"
[[nodiscard]] std::string debug_string(const StructuredRuntimeError& error);

}  // namespace velquarix
