#pragma once
// Texts of many similar parts (schema branches, document members) for the structured tests and
// benchmarks. Not part of the engine.

#include <string>

namespace velquarix::test_support {

// `item(0)`, ..., `item(n - 1)` with `separator` between them.
std::string repeat_join(int n, const std::string& separator, const auto& item) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += separator;
    out += item(i);
  }
  return out;
}

}  // namespace velquarix::test_support
