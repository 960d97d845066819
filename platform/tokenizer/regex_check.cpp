#include "platform/tokenizer/regex_check.hpp"

#include <oniguruma.h>

#include <mutex>

namespace velquarix::tokenizer::detail {
namespace {

// Initialises Oniguruma once per process (onig_initialize is not safe to race) and lowers its
// parse depth limit; false when initialisation failed, and then no pattern is accepted.
bool initialise_once() noexcept {
  static std::once_flag flag;
  static bool ok = false;
  try {
    std::call_once(flag, [] {
      OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
      ok = onig_initialize(encodings, 1) == ONIG_NORMAL;
      if (ok) ok = onig_set_parse_depth_limit(kRegexParseDepthLimit) == ONIG_NORMAL;
    });
  } catch (...) {
    return false;
  }
  return ok;
}

}  // namespace

bool oniguruma_compiles(std::string_view pattern) noexcept {
  if (!initialise_once()) return false;
  const auto* start = reinterpret_cast<const OnigUChar*>(pattern.data());
  OnigRegex regex = nullptr;
  OnigErrorInfo info;
  const int rc = onig_new(&regex, start, start + pattern.size(), ONIG_OPTION_NONE,
                          ONIG_ENCODING_UTF8, ONIG_SYNTAX_DEFAULT, &info);
  if (regex != nullptr) onig_free(regex);
  return rc == ONIG_NORMAL;
}

}  // namespace velquarix::tokenizer::detail
