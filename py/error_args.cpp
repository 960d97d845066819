/*
 * Converts each engine-side failure type into the flat EngineErrorArgs record of strings that the
 * extension raises. Two private helpers do the shared work: make_args fills code, stage and
 * message, and limit_text formats a limit as its kind name, a colon, then observed and maximum in
 * decimal. The direct converters build one record each. The variant-holding types
 * (StructuredError, SessionError, BindingError) dispatch to those direct converters, so every path
 * ends in make_args. No Python object is touched anywhere in these functions.
 */
#include "py/error_args.hpp"

#include <string_view>
#include <utility>

namespace velquarix {
namespace {

// Stage text shared by every token and session refusal below, given as a literal rather than
// through stage_name.
constexpr std::string_view kArtifactValidate = "ArtifactValidate";

// Leaves pointer, keyword, observed and limit empty; each caller sets whichever of them apply.
EngineErrorArgs make_args(std::string_view code, std::string_view stage, std::string message) {
  EngineErrorArgs args;
  args.code = code;
  args.stage = stage;
  args.message = std::move(message);
  return args;
}

// Builds the text by appending in place, so a kind named K with observed 70 and maximum 64 gives
// "K:70/64", the name coming from limit_kind_name.
std::string limit_text(LimitKind kind, std::uint64_t observed, std::uint64_t maximum) {
  std::string text(limit_kind_name(kind));
  text += ':';
  text += std::to_string(observed);
  text += '/';
  text += std::to_string(maximum);
  return text;
}

}  // namespace

// Copies pointer, keyword and observed straight through. A limit, when present, is flattened to
// text from its own observed and maximum, so an observed count can appear both here and inside the
// limit string.
EngineErrorArgs engine_error_to_py(const EngineError& error) {
  EngineErrorArgs args =
      make_args(error_code_name(error.code), stage_name(error.stage), std::string(error.message));
  args.pointer = error.pointer;
  args.keyword = error.keyword;
  args.observed = error.observed;
  if (error.limit) {
    args.limit = limit_text(error.limit->kind, error.limit->observed, error.limit->maximum);
  }
  return args;
}

// The code and stage are fixed whichever limit kind tripped; the observed count is set once bare
// and once inside the limit text.
EngineErrorArgs structured_limit_to_py(const StructuredRuntimeError& error) {
  EngineErrorArgs args = make_args("InternalLimitExceeded", stage_name(Stage::L4Bind),
                                   "structured matcher resource limit exceeded");
  args.observed = std::to_string(error.observed);
  args.limit = limit_text(error.kind, error.observed, error.limit);
  return args;
}

// Token 42 gives the message "token 42" and observed "42"; the id text is built once, copied into
// the message, then moved into observed.
EngineErrorArgs illegal_token_error(std::uint32_t token_id) {
  std::string id = std::to_string(token_id);
  EngineErrorArgs args = make_args("IllegalToken", kArtifactValidate, "token " + id);
  args.observed = std::move(id);
  return args;
}

EngineErrorArgs token_error_to_py(const TokenError& error) {
  // The kind of rejection is dropped; only the token id reaches the record.
  return illegal_token_error(error.token_id);
}

// Same shape as illegal_token_error, differing only in the code and a longer message.
EngineErrorArgs unknown_token_error(std::uint32_t token_id) {
  std::string id = std::to_string(token_id);
  EngineErrorArgs args = make_args("UnknownToken", kArtifactValidate,
                                   "token " + id + " is absent from the bound vocabulary");
  args.observed = std::move(id);
  return args;
}

EngineErrorArgs session_stopped_error() {
  // Carries nothing beyond code, stage and message: no observed, no limit.
  return make_args("SessionStopped", kArtifactValidate,
                   "session already committed EOS; call reset() first");
}

// Unlike the limit rows, limit and observed are bare decimal byte counts: expected 128 and got 100
// give limit "128" and observed "100".
EngineErrorArgs mask_buffer_length_error(std::uint64_t expected, std::uint64_t got) {
  std::string want = std::to_string(expected);
  std::string have = std::to_string(got);
  EngineErrorArgs args =
      make_args("MaskBufferLength", kArtifactValidate,
                "mask buffer must contain exactly " + want + " bytes, got " + have);
  args.observed = std::move(have);
  args.limit = std::move(want);
  return args;
}

// A runtime resource limit takes the structured_limit_to_py row; every other alternative is read
// with std::get as an EngineError.
EngineErrorArgs structured_error_to_py(const StructuredError& error) {
  if (const auto* limit = std::get_if<StructuredRuntimeError>(&error.value)) {
    return structured_limit_to_py(*limit);
  }
  return engine_error_to_py(std::get<EngineError>(error.value));
}

// One overload per SessionError alternative with no generic fallback, so std::visit fails to
// compile if an alternative is added without its own row.
EngineErrorArgs session_error_to_py(const SessionError& error) {
  struct Visitor {
    EngineErrorArgs operator()(const EngineError& e) const { return engine_error_to_py(e); }
    EngineErrorArgs operator()(const TokenError& e) const { return token_error_to_py(e); }
    EngineErrorArgs operator()(const StructuredError& e) const {
      return structured_error_to_py(e);
    }
    // This alternative and a TokenError both end in illegal_token_error, so they produce identical
    // records.
    EngineErrorArgs operator()(const SessionError::IllegalToken& e) const {
      return illegal_token_error(e.token_id);
    }
    EngineErrorArgs operator()(const SessionError::UnknownToken& e) const {
      return unknown_token_error(e.token_id);
    }
    EngineErrorArgs operator()(const SessionError::SessionStopped&) const {
      return session_stopped_error();
    }
    EngineErrorArgs operator()(const SessionError::MaskBufferBytes& e) const {
      return mask_buffer_length_error(e.expected, e.got);
    }
  };
  return std::visit(Visitor{}, error.value);
}

// The stage is always VocabBuild here; observed is set only when the intake error carries an id.
EngineErrorArgs intake_error_to_py(const TokenizerIntakeError& error) {
  EngineErrorArgs args = make_args(error_code_name(error.code), stage_name(Stage::VocabBuild),
                                   std::string(error.message));
  if (error.observed_id) args.observed = std::to_string(*error.observed_id);
  return args;
}

EngineErrorArgs binding_error_to_py(const BindingError& error) {
  struct Visitor {
    EngineErrorArgs operator()(const EngineError& e) const { return engine_error_to_py(e); }
    EngineErrorArgs operator()(const TokenizerIntakeError& e) const {
      return intake_error_to_py(e);
    }
    // A bare message is copied into the record unchanged as its advisory text.
    EngineErrorArgs operator()(const std::string& text) const {
      return make_args(error_code_name(ErrorCode::Unsupported), stage_name(Stage::L4Bind), text);
    }
  };
  return std::visit(Visitor{}, error.error);
}

// Any value other than InvalidGateConfig, including GateAlreadyInitialized, takes the second row.
EngineErrorArgs gate_config_error_to_py(GateConfigError error) {
  const std::string_view stage = stage_name(Stage::L4Bind);
  if (error == GateConfigError::InvalidGateConfig) {
    return make_args("InvalidGateConfig", stage,
                     "max_concurrent and byte_budget must both be at least 1");
  }
  return make_args("GateAlreadyInitialized", stage,
                   "the gate already has a policy; configure it before the first use");
}

}  // namespace velquarix
