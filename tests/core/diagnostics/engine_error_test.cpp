/*
 * Pins the public face of the engine's error types. Tables hold every value, name and text of the
 * code, stage, limit-kind and unsupported-reason enums, and these are checked both ways through
 * the name functions. The tests also fix the one-line display form and check that a deep clone
 * copies the owned strings but shares the static message. They check that a reference bound to a
 * chained builder call stays readable, and fix the debug form of the runtime limit error.
 */
#include "core/diagnostics/engine_error.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace velquarix {
namespace {

// The public names and values, one row per variant, as callers receive them.
struct NameCase {
  int value;
  std::string_view name;
};
struct ReasonCase {
  int value;
  std::string_view name;
  std::string_view text;
};

// Rows must stay in declaration order: check_names requires each value to equal its row index.
constexpr NameCase kCodes[] = {
    {0, "Unsupported"},
    {1, "Malformed"},
    {2, "RecursionDetected"},
    {3, "NonMonotoneRecursion"},
    {4, "InvalidUri"},
    {5, "ReferenceResolution"},
    {6, "DuplicateResource"},
    {7, "DuplicateAnchor"},
    {8, "InternalLimitExceeded"},
    {9, "EmptyToken"},
    {10, "MalformedTokenizer"},
    {11, "ArtifactOutOfBounds"},
    {12, "ProvenanceIncomplete"},
    {13, "IllegalToken"},
    {14, "ArtifactMismatch"},
    {15, "TooManyDiagnostics"},
};
constexpr NameCase kStages[] = {
    {0, "L1"}, {1, "L2"}, {2, "L3"}, {3, "L4Bind"}, {4, "VocabBuild"}, {5, "ArtifactValidate"},
};
constexpr NameCase kLimitKinds[] = {
    {0, "EnumSize"},
    {1, "ArrayLength"},
    {2, "NodeCount"},
    {3, "RecursionDepth"},
    {4, "StateCount"},
    {5, "TransitionCount"},
    {6, "ShuffleFields"},
    {7, "ShuffleStates"},
    {8, "ShuffleEdges"},
    {9, "ProductBranches"},
    {10, "ProductStates"},
    {11, "ProductEdges"},
    {12, "VocabSize"},
    {13, "TokenByteLen"},
    {14, "ArtifactBytes"},
    {15, "PropertyCount"},
    {16, "DocumentBytes"},
    {17, "KeyBytes"},
    {18, "StringBytes"},
    {19, "NumberBytes"},
    {20, "ActiveValidators"},
    {21, "CanonicalBytes"},
    {22, "UndoEntries"},
    {23, "MaskWork"},
    {24, "MaskScratchBytes"},
    {25, "PlanBytes"},
    {26, "SessionBytes"},
    {27, "AllocationBytes"},
    {28, "DocumentCount"},
    {29, "AstNodeCount"},
    {30, "AstBytes"},
    {31, "ResourceCount"},
    {32, "InputBytes"},
    {33, "PatternInputBytes"},
    {34, "PatternHirNodes"},
    {35, "PatternNfaBytes"},
    {36, "PatternDfaBytes"},
    {37, "PatternCompileWork"},
    {38, "UriBytes"},
    {39, "AnchorCount"},
    {40, "ReferenceCount"},
    {41, "SchemaLocationCount"},
    {42, "ResourceDepth"},
    {43, "DynamicScopeDepth"},
    {44, "ResolutionWork"},
    {45, "ResourceGraphBytes"},
    {46, "ResourceBuildBytes"},
};
constexpr ReasonCase kReasons[] = {
    {0, "UnsupportedKeyword", "keyword is not supported in this dialect"},
    {1, "UnionType", "a type union is never narrowed; declare one type"},
    {2, "OpenAdditionalProperties",
     "object has open additionalProperties; a closed-object profile is required"},
    {3, "AdditionalPropertiesSchema", "additionalProperties as a subschema is not supported"},
    {4, "RecursiveReference", "a cyclic reference needs a pushdown grammar"},
    {5, "NonRegularRef", "external or network references are not supported"},
    {6, "InvalidPattern", "the regex uses a construct the byte engine cannot accept"},
    {7, "NumericRangeUnsupported", "only signed 64-bit integers with integer bounds are supported"},
    {8, "SetDistinctness", "uniqueItems is context-sensitive"},
    {9, "ExactlyOne", "oneOf is context-sensitive and is not downgraded to a union"},
    {10, "Complement", "not is context-sensitive"},
    {11, "ConditionalApplicator", "conditional applicators are not supported"},
    {12, "DeferredObligation", "dependentRequired is not supported"},
    {13, "AnnotationDependent", "the keyword depends on collected annotations"},
    {14, "DynamicScope", "dynamic scope resolution is not supported"},
    {15, "NonScalarLiteral", "a const/enum member must be a scalar"},
    {16, "LengthWithPattern",
     "a length-bounded string with a pattern or non-ASCII body is not supported"},
    {17, "FormatUnsupported", "this format is not enforced"},
    {18, "FormatWithPattern", "format combined with pattern or a length bound is not supported"},
    {19, "NonIntegerNumericLiteral", "not a plain JSON integer token (fraction/exponent)"},
    {20, "AllOfIntersectionUnsupported",
     "allOf is a language intersection, which needs a product-automaton construction this dialect "
     "does not build; never approximated as a union or concatenation"},
    {21, "NumberBoundUnsupported",
     "a bounded real-number range is not implemented; only unbounded type:number is supported"},
    {22, "OpenArrayTail",
     "unconstrained trailing items admit arbitrary-depth JSON (not regular); use items:false or a "
     "schema-valued items to close the array"},
    {23, "StructuredBackendRequired",
     "this schema needs the structured backend, not the byte-DFA compiler: check "
     "SchemaIR::requires_structured_backend() before calling compile_ir, or use a caller that "
     "already dispatches automatically (Python: Compiler.compile_json_schema(...).bind(...))"},
    {24, "RegexAssertionUnsupported",
     "the regex assertion is outside the supported anchored regular subset"},
    {25, "RegexBackreferenceUnsupported",
     "regex backreferences are not supported by the automaton compiler"},
};

// Checks a name table against an enum, with name_of mapping a value to its name and from_name
// mapping a name back to an optional value. It needs the table size, the declared count and every
// row to agree. It then probes one value past the end and an unknown name.
template <class Enum, std::size_t N, class NameFn, class FromFn>
void check_names(const NameCase (&cases)[N], int count, NameFn name_of, FromFn from_name) {
  // A variant added to the enum without a row here, or a row without a variant, fails on this size
  // check.
  ASSERT_EQ(static_cast<int>(N), count);
  for (int i = 0; i < count; ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value, i) << "values are the order of declaration";
    EXPECT_EQ(name_of(static_cast<Enum>(c.value)), c.name);
    auto back = from_name(c.name);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(static_cast<int>(*back), c.value);
  }
  // The value one past the last variant must map to an empty name, not to a neighbouring entry.
  EXPECT_EQ(name_of(static_cast<Enum>(count)), "");
  EXPECT_FALSE(from_name("NoSuchName").has_value());
}

TEST(EngineErrorNames, EveryVariantNameAndValue) {
  check_names<ErrorCode>(kCodes, kErrorCodeCount, error_code_name, error_code_from_name);
  check_names<Stage>(kStages, kStageCount, stage_name, stage_from_name);
  check_names<LimitKind>(kLimitKinds, kLimitKindCount, limit_kind_name, limit_kind_from_name);
  // Each of the four enums must fit in one byte, so a variant past 255 or a wider underlying type
  // fails here.
  EXPECT_EQ(sizeof(ErrorCode), 1u);
  EXPECT_EQ(sizeof(Stage), 1u);
  EXPECT_EQ(sizeof(LimitKind), 1u);
  EXPECT_EQ(sizeof(UnsupportedReason), 1u);
}

TEST(EngineErrorNames, EveryUnsupportedReasonNameAndText) {
  // The reason table must cover every declared reason. Each row is then checked through name, text
  // and the reverse lookup.
  ASSERT_EQ(static_cast<int>(std::size(kReasons)), kUnsupportedReasonCount);
  for (int i = 0; i < kUnsupportedReasonCount; ++i) {
    const auto& c = kReasons[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value, i);
    const auto reason = static_cast<UnsupportedReason>(i);
    EXPECT_EQ(unsupported_reason_name(reason), c.name);
    EXPECT_EQ(unsupported_reason_text(reason), c.text);
    EXPECT_EQ(unsupported_reason_from_name(c.name), reason);
  }
  // The structured-backend text tells callers what to call. Substring checks keep the two names it
  // cites present even if the wording around them changes.
  const auto structured = unsupported_reason_text(UnsupportedReason::StructuredBackendRequired);
  EXPECT_NE(structured.find("SchemaIR::requires_structured_backend()"), std::string_view::npos);
  EXPECT_NE(structured.find("compile_ir"), std::string_view::npos);
}

TEST(EngineErrorDisplay, CodeStageMessageAndOptionalPointer) {
  struct Case {
    EngineError error;
    std::string_view want;
  };
  // Only code, stage, message and a pointer appear. The last case shows that an empty pointer
  // still prints " (at )", so whether a pointer is set decides this, not whether it is empty.
  const Case cases[] = {
      {EngineError::make(ErrorCode::Malformed, Stage::L1, "bad input"), "[Malformed/L1] bad input"},
      {EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L2, "node cap"),
       "[InternalLimitExceeded/L2] node cap"},
      {EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L2, "node cap")
           .with_pointer("/properties/a"),
       "[InternalLimitExceeded/L2] node cap (at /properties/a)"},
      // keyword, observed and limit never show in the display form
      {EngineError::make(ErrorCode::IllegalToken, Stage::ArtifactValidate, "m")
           .with_keyword("k")
           .with_observed("o")
           .with_limit(LimitKind::StateCount, 65537, 65536),
       "[IllegalToken/ArtifactValidate] m"},
      {EngineError::make(ErrorCode::Unsupported, Stage::L4Bind, "m").with_pointer(""),
       "[Unsupported/L4Bind] m (at )"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmt_engine_error(c.error), c.want);
  }
}

TEST(EngineErrorCopy, DeepCopySharesNoBuffer) {
  // The 40-byte strings are long enough that a small-string buffer would not hold them. Equal data
  // addresses would then mean a shared heap buffer.
  const EngineError src = EngineError::make(ErrorCode::InvalidUri, Stage::L1, "bad uri")
                              .with_pointer(std::string(40, 'p'))
                              .with_keyword(std::string(40, 'k'))
                              .with_observed(std::string(40, 'o'))
                              .with_limit(LimitKind::UriBytes, 9, 8);
  // The clone must compare equal yet own separate pointer, keyword and observed buffers. The
  // message, a static text, keeps the same address.
  const EngineError copy = clone_engine_error(src);
  EXPECT_EQ(copy, src);
  EXPECT_NE(copy.pointer->data(), src.pointer->data());
  EXPECT_NE(copy.keyword->data(), src.keyword->data());
  EXPECT_NE(copy.observed->data(), src.observed->data());
  EXPECT_EQ(copy.message.data(), src.message.data()) << "the static message is shared";
}

// Former fault: the builders returned an rvalue reference into the temporary they were called on,
// so a reference bound to a chained call dangled once the full expression ended
// (AddressSanitizer: stack-use-after-scope). Returned by value, the reference extends the life of
// the result. Long texts keep the strings on the heap, so a dangling read shows under ASan.
TEST(EngineErrorBuilders, ReferenceBoundToAChainedCallStaysValid) {
  const std::string pointer(64, 'p');
  const std::string keyword(64, 'k');
  const std::string observed(64, 'o');
  // Both references are bound to temporaries built by chained calls. Every read below goes through
  // them after the full expression has ended.
  const EngineError& one =
      EngineError::make(ErrorCode::Malformed, Stage::L2, "m").with_observed(observed);
  const EngineError& chained = EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L1, "cap")
                                   .with_pointer(pointer)
                                   .with_keyword(keyword)
                                   .with_observed(observed)
                                   .with_limit(LimitKind::NodeCount, 7, 6);
  EXPECT_EQ(one.observed, observed);
  EXPECT_EQ(one.code, ErrorCode::Malformed);
  EXPECT_EQ(chained.pointer, pointer);
  EXPECT_EQ(chained.keyword, keyword);
  EXPECT_EQ(chained.observed, observed);
  // with_limit takes the kind first, then 7 and 6, while the LimitInfo aggregate lists 7, the
  // kind, then 6.
  EXPECT_EQ(chained.limit, (LimitInfo{7, LimitKind::NodeCount, 6}));
  EXPECT_EQ(chained.message, "cap");
  // The 64-byte pointer shows whole in the display text, read back through the reference.
  EXPECT_EQ(fmt_engine_error(chained), "[InternalLimitExceeded/L1] cap (at " + pointer + ")");
}

TEST(StructuredRuntimeErrorDebug, FieldsByNameInOrder) {
  // The aggregate is built in field order: kind, observed value, limit. The debug string names
  // each field in that same order.
  const StructuredRuntimeError e{LimitKind::MaskWork, 1000001, 1000000};
  EXPECT_EQ(debug_string(e),
            "StructuredRuntimeError { kind: MaskWork, observed: 1000001, limit: 1000000 }");
}

}  // namespace
}  // namespace velquarix
