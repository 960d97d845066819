#include "platform/tokenizer/regex_check.hpp"

#include <dlfcn.h>
#include <oniguruma.h>

#include <mutex>

namespace velquarix::tokenizer::detail {
namespace {

// Oniguruma is loaded with dlopen(RTLD_LOCAL) instead of being linked: its shared library also
// exports the POSIX names regcomp, regexec and regfree, and a program linked against it binds
// those names to Oniguruma's versions in place of the C library's, for every caller in the
// process (GoogleTest's death-test matchers were the first to break). Loaded locally, only the
// functions looked up here are reached.
struct OnigurumaApi {
  decltype(&onig_initialize) initialize = nullptr;
  decltype(&onig_set_parse_depth_limit) set_parse_depth_limit = nullptr;
  decltype(&onig_new) compile = nullptr;
  decltype(&onig_free) release = nullptr;
  OnigEncoding utf8 = nullptr;
  OnigSyntaxType* default_syntax = nullptr;
};

template <class F>
bool look_up(void* library, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(library, name));
  return out != nullptr;
}

// Loads and initialises Oniguruma once per process (onig_initialize is not safe to race) and
// lowers its parse depth limit; nullptr when any step failed, and then no pattern is accepted.
const OnigurumaApi* oniguruma() noexcept {
  static std::once_flag flag;
  static OnigurumaApi api;
  static bool ok = false;
  try {
    std::call_once(flag, [] {
      void* library = dlopen("libonig.so.5", RTLD_NOW | RTLD_LOCAL);
      if (library == nullptr) library = dlopen("libonig.so", RTLD_NOW | RTLD_LOCAL);
      if (library == nullptr) return;
      // The library stays loaded for the life of the process.
      OnigSyntaxType** default_syntax = nullptr;
      if (!look_up(library, "onig_initialize", api.initialize) ||
          !look_up(library, "onig_set_parse_depth_limit", api.set_parse_depth_limit) ||
          !look_up(library, "onig_new", api.compile) ||
          !look_up(library, "onig_free", api.release) ||
          !look_up(library, "OnigEncodingUTF8", api.utf8) ||
          !look_up(library, "OnigDefaultSyntax", default_syntax) || *default_syntax == nullptr) {
        return;
      }
      api.default_syntax = *default_syntax;
      OnigEncoding encodings[] = {api.utf8};
      ok = api.initialize(encodings, 1) == ONIG_NORMAL &&
           api.set_parse_depth_limit(kRegexParseDepthLimit) == ONIG_NORMAL;
    });
  } catch (...) {
    return nullptr;
  }
  return ok ? &api : nullptr;
}

}  // namespace

bool oniguruma_compiles(std::string_view pattern) noexcept {
  const OnigurumaApi* api = oniguruma();
  if (api == nullptr) return false;
  const auto* start = reinterpret_cast<const OnigUChar*>(pattern.data());
  OnigRegex regex = nullptr;
  OnigErrorInfo info;
  const int rc = api->compile(&regex, start, start + pattern.size(), ONIG_OPTION_NONE, api->utf8,
                              api->default_syntax, &info);
  if (regex != nullptr) api->release(regex);
  return rc == ONIG_NORMAL;
}

}  // namespace velquarix::tokenizer::detail
