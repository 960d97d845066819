/*
 * Tests the conversion of each engine error kind into EngineErrorArgs, the seven fields handed to
 * Python as code, stage, pointer, keyword, observed, message and limit. One table gives the
 * expected field values for each converter. A second test checks that the structured and session
 * dispatchers give the same result as the direct converter for each alternative. The last two loop
 * over every code, stage and limit kind by their count constants, so a new enumerator is covered
 * without changing the tests.
 */
#include "py/error_args.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace velquarix {
namespace {

using Text = std::optional<std::string>;

// One expected 7-tuple, in the order Python sees it.
struct Row {
  const char* what;
  // The converted result under test; the fields after it are the expected value of each tuple
  // slot.
  EngineErrorArgs got;
  std::string code;
  std::string stage;
  // An empty optional stands for None on the Python side.
  Text pointer;
  Text keyword;
  Text observed;
  std::string message;
  Text limit;
};

// Sets every optional field, so one row covers the conversion of each. The limit text is kind,
// then the first number, then the second: 70'001 and 65'536 give "StateCount:70001/65536".
EngineError full_engine_error() {
  return EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L3, "automaton too large")
      .with_pointer("/properties/a")
      .with_keyword("pattern")
      .with_observed("a{1000}")
      .with_limit(LimitKind::StateCount, 70'001, 65'536);
}

TEST(ErrorBridge, EveryConversionRow) {
  // The largest 32-bit id must print in full as 4294967295, with no sign wrap.
  constexpr std::uint32_t kMaxId = std::numeric_limits<std::uint32_t>::max();
  // The uint64 maximum in the limit-only row likewise checks full unsigned 64-bit formatting. A
  // structured limit reports its first number as observed under the fixed code
  // InternalLimitExceeded at L4Bind. Intake errors set observed only when they carry a token id,
  // such as 50256. A binding error made from a plain message becomes Unsupported at L4Bind.
  const Row rows[] = {
      {"engine error, every field", engine_error_to_py(full_engine_error()),
       "InternalLimitExceeded", "L3", "/properties/a", "pattern", "a{1000}",
       "automaton too large", "StateCount:70001/65536"},
      {"engine error, bare",
       engine_error_to_py(EngineError::make(ErrorCode::Malformed, Stage::L1, "bad json")),
       "Malformed", "L1", {}, {}, {}, "bad json", {}},
      {"engine error, limit only",
       engine_error_to_py(EngineError::make(ErrorCode::TooManyDiagnostics, Stage::L2, "m")
                              .with_limit(LimitKind::ResourceBuildBytes, 0,
                                          std::numeric_limits<std::uint64_t>::max())),
       "TooManyDiagnostics", "L2", {}, {}, {}, "m",
       "ResourceBuildBytes:0/18446744073709551615"},
      {"structured limit",
       structured_limit_to_py(StructuredRuntimeError{LimitKind::SessionBytes, 4097, 4096}),
       "InternalLimitExceeded", "L4Bind", {}, {}, "4097",
       "structured matcher resource limit exceeded", "SessionBytes:4097/4096"},
      {"illegal token", illegal_token_error(7), "IllegalToken", "ArtifactValidate", {}, {}, "7",
       "token 7", {}},
      {"rejected byte-DFA step", token_error_to_py(TokenError::illegal_token(kMaxId)),
       "IllegalToken", "ArtifactValidate", {}, {}, "4294967295", "token 4294967295", {}},
      {"unknown token", unknown_token_error(12), "UnknownToken", "ArtifactValidate", {}, {}, "12",
       "token 12 is absent from the bound vocabulary", {}},
      {"session stopped", session_stopped_error(), "SessionStopped", "ArtifactValidate", {}, {},
       {}, "session already committed EOS; call reset() first", {}},
      // The one row whose limit is a bare number: required length in limit, given in observed.
      {"mask buffer length", mask_buffer_length_error(16, 12), "MaskBufferLength",
       "ArtifactValidate", {}, {}, "12", "mask buffer must contain exactly 16 bytes, got 12",
       "16"},
      {"intake error without id",
       intake_error_to_py(tokenizer_intake_error(TokenizerIntakeFailure::Unsupported)),
       "MalformedTokenizer", "VocabBuild", {}, {}, {}, "tokenizer model or decoder is unsupported",
       {}},
      {"intake error with the EOS id",
       intake_error_to_py(TokenizerIntakeError{50256, "vocabulary token has zero bytes",
                                               ErrorCode::EmptyToken}),
       "EmptyToken", "VocabBuild", {}, {}, "50256", "vocabulary token has zero bytes", {}},
      {"binding error, engine",
       binding_error_to_py(BindingError{
           EngineError::make(ErrorCode::ArtifactMismatch, Stage::L4Bind, "mismatch")}),
       "ArtifactMismatch", "L4Bind", {}, {}, {}, "mismatch", {}},
      {"binding error, intake",
       binding_error_to_py(BindingError{tokenizer_intake_error(TokenizerIntakeFailure::TooLarge)}),
       "InternalLimitExceeded", "VocabBuild", {}, {}, {},
       "tokenizer JSON exceeds the accepted byte limit", {}},
      {"binding error, message",
       binding_error_to_py(
           BindingError{std::string("token_ids byte length 6 is not a multiple of 4")}),
       "Unsupported", "L4Bind", {}, {}, {}, "token_ids byte length 6 is not a multiple of 4", {}},
      {"gate config invalid", gate_config_error_to_py(GateConfigError::InvalidGateConfig),
       "InvalidGateConfig", "L4Bind", {}, {}, {},
       "max_concurrent and byte_budget must both be at least 1", {}},
      {"gate already initialised",
       gate_config_error_to_py(GateConfigError::GateAlreadyInitialized),
       "GateAlreadyInitialized", "L4Bind", {}, {}, {},
       "the gate already has a policy; configure it before the first use", {}},
  };
  // Comparing field by field makes a failure name the slot that differs, not just the row.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.got.code, row.code);
    EXPECT_EQ(row.got.stage, row.stage);
    EXPECT_EQ(row.got.pointer, row.pointer);
    EXPECT_EQ(row.got.keyword, row.keyword);
    EXPECT_EQ(row.got.observed, row.observed);
    EXPECT_EQ(row.got.message, row.message);
    EXPECT_EQ(row.got.limit, row.limit);
  }
}

// The session and structured dispatchers send every alternative to its row.
TEST(ErrorBridge, SessionAndStructuredErrorsTakeTheirRows) {
  // One engine error and one limit are shared, so the dispatcher and the direct converter see
  // identical input.
  const EngineError engine = full_engine_error();
  const StructuredRuntimeError limit{LimitKind::MaskWork, 9, 8};
  const struct {
    const char* what;
    EngineErrorArgs got;
    EngineErrorArgs want;
  } rows[] = {
      {"structured engine", structured_error_to_py(StructuredError{engine}),
       engine_error_to_py(engine)},
      {"structured limit", structured_error_to_py(StructuredError{limit}),
       structured_limit_to_py(limit)},
      {"session engine", session_error_to_py(SessionError{engine}), engine_error_to_py(engine)},
      {"session rejected", session_error_to_py(SessionError{TokenError::illegal_token(5)}),
       illegal_token_error(5)},
      {"session structured limit", session_error_to_py(SessionError{StructuredError{limit}}),
       structured_limit_to_py(limit)},
      {"session structured engine", session_error_to_py(SessionError{StructuredError{engine}}),
       engine_error_to_py(engine)},
      {"session illegal token", session_error_to_py(SessionError{SessionError::IllegalToken{6}}),
       illegal_token_error(6)},
      {"session unknown token", session_error_to_py(SessionError{SessionError::UnknownToken{99}}),
       unknown_token_error(99)},
      {"session stopped", session_error_to_py(SessionError{SessionError::SessionStopped{}}),
       session_stopped_error()},
      {"session mask buffer",
       session_error_to_py(SessionError{SessionError::MaskBufferBytes{16, 3}}),
       mask_buffer_length_error(16, 3)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Whole-value equality: each dispatcher path must agree with its direct converter in all seven
    // fields.
    EXPECT_EQ(row.got, row.want);
  }
}

// Every code and stage name the engine can produce reaches Python spelled as its variant.
TEST(ErrorBridge, EveryCodeAndStageName) {
  // The casts assume each enum runs contiguously from zero to its count constant minus one.
  for (int c = 0; c < kErrorCodeCount; ++c) {
    for (int s = 0; s < kStageCount; ++s) {
      const auto code = static_cast<ErrorCode>(c);
      const auto stage = static_cast<Stage>(s);
      const EngineErrorArgs args = engine_error_to_py(EngineError::make(code, stage, "x"));
      EXPECT_EQ(args.code, error_code_name(code));
      EXPECT_EQ(args.stage, stage_name(stage));
      // A name lookup that fell through to an empty string for some enumerator would be caught
      // here.
      EXPECT_FALSE(args.code.empty());
      EXPECT_FALSE(args.stage.empty());
    }
  }
}

// Limit texts name every kind exactly and never come out empty.
TEST(ErrorBridge, LimitTextOfEveryKind) {
  for (int k = 0; k < kLimitKindCount; ++k) {
    const auto kind = static_cast<LimitKind>(k);
    // The numbers 3 and 2 are arbitrary; only the kind's name before the colon changes from one
    // pass to the next.
    const EngineErrorArgs args = engine_error_to_py(
        EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L2, "x").with_limit(kind, 3, 2));
    ASSERT_TRUE(args.limit.has_value());
    EXPECT_EQ(*args.limit, std::string(limit_kind_name(kind)) + ":3/2");
  }
}

}  // namespace
}  // namespace velquarix
