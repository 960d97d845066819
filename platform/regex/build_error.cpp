/*
 * Turns a BuildError into text. description picks a fixed phrase by phase. cause builds the single
 * cause from the kind, rendering the offset or limit as a decimal number. to_string joins the
 * description and the cause with ": ". Only this rendering allocates; the stored detail is a view
 * of static text.
 */
#include "platform/regex/build_error.hpp"

namespace velquarix::regex {

std::string_view BuildError::description() const noexcept {
  switch (phase_) {
    case Phase::Parse:
      return "error parsing the pattern";
    case Phase::CompileNfa:
      return "error compiling the NFA";
    case Phase::Determinize:
      return "error determinizing the DFA";
    case Phase::Query:
      return "the DFA has no anchored start state";
  }
  // Reached only when phase_ holds a value outside the enum, since every listed phase returns
  // above.
  return "error building the DFA";
}

std::string BuildError::cause(std::size_t index) const {
  // Only index 0 has a cause, matching cause_count of 1; any other index yields an empty string
  // rather than failing.
  if (index != 0) return {};
  std::string out;
  switch (kind_) {
    case ErrorKind::Syntax:
      out.append(detail_);
      out.append(" at byte offset ");
      out.append(std::to_string(value_));
      break;
    case ErrorKind::NestingLimit:
      out.append("groups and repetitions nest deeper than ");
      out.append(std::to_string(limit_));
      out.append(" at byte offset ");
      out.append(std::to_string(value_));
      break;
    case ErrorKind::NfaSizeLimit:
      out.append("the NFA would exceed its size limit of ");
      out.append(std::to_string(limit_));
      out.append(" bytes");
      break;
    case ErrorKind::DfaSizeLimit:
      out.append("the DFA would exceed its size limit of ");
      out.append(std::to_string(limit_));
      out.append(" bytes");
      break;
    case ErrorKind::DeterminizeSizeLimit:
      out.append("determinization would exceed its size limit of ");
      out.append(std::to_string(limit_));
      out.append(" bytes");
      break;
    case ErrorKind::DeterminizeWorkLimit:
      out.append("determinization would exceed its work limit of ");
      out.append(std::to_string(limit_));
      out.append(" steps");
      break;
    case ErrorKind::StateLimit:
      out.append("the DFA would exceed the maximum of ");
      out.append(std::to_string(limit_));
      out.append(" states");
      break;
    // These two kinds carry their whole text in detail_ and render no number.
    case ErrorKind::OutOfMemory:
    case ErrorKind::NoStartState:
      out.append(detail_);
      break;
  }
  return out;
}

// For an NfaSizeLimit failure in CompileNfa with limit 1000 the result is "error compiling the
// NFA: the NFA would exceed its size limit of 1000 bytes".
std::string BuildError::to_string() const {
  std::string out(description());
  for (std::size_t i = 0; i < cause_count(); ++i) {
    out.append(": ");
    out.append(cause(i));
  }
  return out;
}

}  // namespace velquarix::regex
