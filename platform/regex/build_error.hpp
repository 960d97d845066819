#pragma once
// The one failure type of the regular-expression engine.
//
// A failure names what went wrong (`description`, the phase that failed) and a chain of causes
// underneath it; `to_string` renders the description followed by ": " and each cause. Callers
// decide how to report a failure by one question, `is_size_limit`: whether the pattern was
// refused because something it needs is too large (the NFA, the DFA, the determinizer's working
// memory or its work, the number of DFA states, or memory the system refused), as opposed to a
// pattern the engine cannot read or represent.
//
// Texts are static; variable parts (an offset, a limit) are kept as numbers and rendered on
// demand, so creating a failure never allocates.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velquarix::regex {

enum class ErrorKind : std::uint8_t {
  Syntax = 0,                // malformed text, or a construct the engine does not take
  NestingLimit = 1,          // groups and repetitions nested beyond the parser's limit
  NfaSizeLimit = 2,          // the NFA would exceed its byte limit
  DfaSizeLimit = 3,          // the DFA would exceed its byte limit
  DeterminizeSizeLimit = 4,  // the determinizer's working data would exceed its byte limit
  StateLimit = 5,            // more DFA states than state ids can name
  OutOfMemory = 6,           // an allocation was refused
  NoStartState = 7,          // a query for the start of an automaton that was never built
  DeterminizeWorkLimit = 8,  // determinization would take more steps than its work limit
};

// The phase a failure happened in; it decides the failure's description.
enum class Phase : std::uint8_t { Parse = 0, CompileNfa = 1, Determinize = 2, Query = 3 };

class BuildError {
 public:
  // `detail` must be a static text. `value` is the byte offset of a syntax or nesting failure;
  // `limit` is the limit that was exceeded.
  constexpr BuildError(ErrorKind kind, Phase phase, std::string_view detail,
                       std::uint64_t value = 0, std::uint64_t limit = 0) noexcept
      : kind_(kind), phase_(phase), detail_(detail), value_(value), limit_(limit) {}

  [[nodiscard]] constexpr ErrorKind kind() const noexcept { return kind_; }
  [[nodiscard]] constexpr Phase phase() const noexcept { return phase_; }
  // Byte offset in the pattern of a syntax or nesting failure; 0 otherwise.
  [[nodiscard]] constexpr std::uint64_t offset() const noexcept { return value_; }
  [[nodiscard]] constexpr std::uint64_t limit() const noexcept { return limit_; }

  [[nodiscard]] constexpr bool is_size_limit() const noexcept {
    switch (kind_) {
      case ErrorKind::NfaSizeLimit:
      case ErrorKind::DfaSizeLimit:
      case ErrorKind::DeterminizeSizeLimit:
      case ErrorKind::DeterminizeWorkLimit:
      case ErrorKind::StateLimit:
      case ErrorKind::OutOfMemory:
        return true;
      case ErrorKind::Syntax:
      case ErrorKind::NestingLimit:
      case ErrorKind::NoStartState:
        return false;
    }
    return false;
  }

  // What failed, e.g. "error parsing the pattern".
  [[nodiscard]] std::string_view description() const noexcept;
  // The chain of causes under the description, outermost first.
  [[nodiscard]] std::size_t cause_count() const noexcept { return 1; }
  [[nodiscard]] std::string cause(std::size_t index) const;
  // The description followed, for each cause in order, by ": " and the cause.
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const BuildError&, const BuildError&) = default;

 private:
  ErrorKind kind_;
  Phase phase_;
  std::string_view detail_;
  std::uint64_t value_;
  std::uint64_t limit_;
};

template <class T>
using Result = std::expected<T, BuildError>;

}  // namespace velquarix::regex
