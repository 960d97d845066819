/*
 * Two regex checks on a pattern string. check_pattern turns the ECMA pre-scan's verdict into
 * success or an L2 error, with dot-all groups always admitted. scan_explicit_anchors refuses an
 * unescaped "^" or "$" outside a character class.
 */
#include "core/ir/pattern_check.hpp"

#include "core/ir/ecma_regex_scan.hpp"

namespace velquarix {

Result<void> check_pattern(std::string_view regex, bool allow_lookaheads) {
  // The builder's own patterns may use "(?s:" groups, so the check admits them.
  const EcmaRegexScan scan = scan_ecma_regex(regex, /*allow_dotall_group=*/true);
  // Each of the four scan kinds has a case; MalformedSyntax falls out of the switch to the
  // Malformed return below.
  switch (scan.kind) {
    case EcmaScanKind::Supported:
      return {};
    case EcmaScanKind::SupportedWithLookaheads:
      if (allow_lookaheads) return {};
      return fail(
          EngineError::make(ErrorCode::Unsupported, Stage::L2, "unsupported regex construct")
              .with_observed("look-ahead"));
    case EcmaScanKind::UnsupportedConstruct:
      return fail(
          EngineError::make(ErrorCode::Unsupported, Stage::L2, "unsupported regex construct")
              .with_observed(scan.text));
    case EcmaScanKind::MalformedSyntax:
      break;
  }
  return fail(EngineError::make(ErrorCode::Malformed, Stage::L2, "malformed regex syntax")
                  .with_observed(scan.text));
}

Result<void> scan_explicit_anchors(std::string_view regex) {
  bool in_class = false;
  for (std::size_t p = 0; p < regex.size(); ++p) {
    switch (regex[p]) {
      case '\\':
        // Skipping the next byte keeps "\^" and "\$" from counting as anchors; a trailing
        // backslash moves p past the end, which ends the loop.
        ++p;  // the escaped byte is never an anchor
        break;
      case '[':
        // Classes are not nested: the first "]" ends one, so "[$]" and "[^a]" pass while "a$" and
        // "^a" fail.
        in_class = true;
        break;
      case ']':
        in_class = false;
        break;
      case '^':
      case '$':
        if (!in_class) {
          return fail(ErrorCode::Unsupported, Stage::L2, "explicit anchors are not allowed");
        }
        break;
      default:
        break;
    }
  }
  return {};
}

}  // namespace velquarix
