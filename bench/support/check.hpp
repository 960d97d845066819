#pragma once
// Stops a benchmark program when what it is about to measure is not what it claims to be: a
// figure taken on a wrong answer is worse than none. The message names the program, so a run of
// several benchmark binaries shows which one stopped. Not part of the engine.

#include <errno.h>

#include <cstdio>
#include <cstdlib>

namespace velquarix::bench_support {

inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what);
    std::abort();
  }
}

}  // namespace velquarix::bench_support
