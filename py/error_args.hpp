#pragma once
// The record that carries one engine failure out of the extension module as `VelquarixError`,
// and the conversion of every engine-side error type into it.
//
// Every failure leaves the module as the same 7-tuple (code, stage, pointer, keyword, observed,
// message, limit) of strings, the last four possibly None. The record is built here without
// touching any Python object, so a conversion may run with or without the interpreter lock; the
// Python strings are made only when the exception is raised (errors.hpp). This header does not
// include Python.h, so the conversion table is tested as plain C++.
//
// A limit reads "Kind:observed/maximum" in decimal. The one exception is the mask-buffer length
// error, whose `limit` holds the required byte length and `observed` the given one, both bare.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/api/session.hpp"
#include "core/diagnostics/engine_error.hpp"
#include "core/runtime/mask_serving.hpp"
#include "core/vocab/processor.hpp"

namespace velquarix {

struct EngineErrorArgs {
  std::string code;     // an ErrorCode name or one of the five binding-only codes
  std::string stage;    // a Stage name
  std::string message;  // advisory text
  std::optional<std::string> pointer;
  std::optional<std::string> keyword;
  std::optional<std::string> observed;
  std::optional<std::string> limit;
  friend bool operator==(const EngineErrorArgs&, const EngineErrorArgs&) = default;
};

// The two refusals of the memory-gate configuration functions.
enum class GateConfigError : std::uint8_t { InvalidGateConfig, GateAlreadyInitialized };

// The binding's own failure on its vocabulary-ingestion and bind paths. A bare message always
// becomes "Unsupported" at stage "L4Bind".
struct BindingError {
  std::variant<EngineError, TokenizerIntakeError, std::string> error;
};

[[nodiscard]] EngineErrorArgs engine_error_to_py(const EngineError& error);
// A structured session's resource limit: "InternalLimitExceeded" at "L4Bind".
[[nodiscard]] EngineErrorArgs structured_limit_to_py(const StructuredRuntimeError& error);
[[nodiscard]] EngineErrorArgs illegal_token_error(std::uint32_t token_id);
// A byte-DFA step's rejection; every kind is an illegal token.
[[nodiscard]] EngineErrorArgs token_error_to_py(const TokenError& error);
// The session-only refusals.
[[nodiscard]] EngineErrorArgs unknown_token_error(std::uint32_t token_id);
[[nodiscard]] EngineErrorArgs session_stopped_error();
[[nodiscard]] EngineErrorArgs mask_buffer_length_error(std::uint64_t expected, std::uint64_t got);
// The two dispatchers over the rows above: an engine error as itself, a limit as
// structured_limit_to_py, a rejected or illegal token as illegal_token_error.
[[nodiscard]] EngineErrorArgs structured_error_to_py(const StructuredError& error);
[[nodiscard]] EngineErrorArgs session_error_to_py(const SessionError& error);
[[nodiscard]] EngineErrorArgs intake_error_to_py(const TokenizerIntakeError& error);
[[nodiscard]] EngineErrorArgs binding_error_to_py(const BindingError& error);
[[nodiscard]] EngineErrorArgs gate_config_error_to_py(GateConfigError error);

}  // namespace velquarix
