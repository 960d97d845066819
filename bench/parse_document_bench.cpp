// The schema JSON reader and the dialect preflight.
//
// Inputs: every file of the JSON-Schema-Test-Suite's tests/draft2019-09 and tests/draft2020-12
// (optional/ included), joined as the elements of one array (about 1.1 MB, pretty-printed); the
// same with every whitespace byte outside strings removed; one 4 MiB string of ASCII text; and
// 1,024 nested arrays, the deepest document the reader takes. The fixtures directory is
// $VQ_FIXTURES_DIR, else the one the build names; a benchmark whose fixture is missing reports
// an error instead of a figure.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/frontend/ast.hpp"
#include "core/frontend/json_schema/preflight.hpp"
#include "tests/support/fixtures.hpp"

namespace velquarix {
namespace {

std::filesystem::path fixtures_dir() { return test_support::fixtures_dir(); }

// "[" + the files, separated by ",\n" + "]"; empty when the fixture is missing.
std::string suite_array() {
  std::vector<std::filesystem::path> paths;
  for (const char* dir : {"draft2019-09", "draft2020-12"}) {
    const auto root = fixtures_dir() / "json-schema-test-suite" / "tests" / dir;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file() && it->path().extension() == ".json") paths.push_back(it->path());
    }
  }
  if (paths.empty()) return {};
  std::sort(paths.begin(), paths.end());
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) out += ",\n";
    std::ifstream in(paths[i], std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    out += ss.str();
  }
  out += "]";
  return out;
}

// The document without whitespace outside strings.
std::string minify(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      out += c;
      if (c == '\\') {
        out += text[++i];
      } else if (c == '"') {
        in_string = false;
      }
    } else if (!is_json_whitespace(c)) {
      out += c;
      in_string = c == '"';
    }
  }
  return out;
}

std::string long_string() {
  constexpr std::size_t kBytes = 4 << 20;
  std::string out = "\"";
  static constexpr std::string_view kWords = "the quick brown fox jumps over the lazy dog ";
  while (out.size() < kBytes + 1) out += kWords;
  out.resize(kBytes + 1);
  out += '"';
  return out;
}

void read_benchmark(benchmark::State& state, const std::string& text) {
  if (text.empty()) {
    state.SkipWithError("json-schema-test-suite fixture not found");
    return;
  }
  auto check = parse_document(text, kUnlimitedAstBudget, kUnlimitedAstBudget);
  if (!check) {
    state.SkipWithError("document not read");
    return;
  }
  for (auto _ : state) {
    auto doc = parse_document(text, kUnlimitedAstBudget, kUnlimitedAstBudget);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["nodes"] = static_cast<double>(check->nodes_used);
  state.counters["charged_bytes"] = static_cast<double>(check->bytes_used);
}

const std::string& suite() {
  static const std::string text = suite_array();
  return text;
}

void BM_ParseDocument_SuiteArray(benchmark::State& state) {
  read_benchmark(state, suite());
}
BENCHMARK(BM_ParseDocument_SuiteArray);

void BM_ParseDocument_SuiteArrayMinified(benchmark::State& state) {
  static const std::string text = suite().empty() ? std::string() : minify(suite());
  read_benchmark(state, text);
}
BENCHMARK(BM_ParseDocument_SuiteArrayMinified);

void BM_ParseDocument_String4MiB(benchmark::State& state) {
  static const std::string text = long_string();
  read_benchmark(state, text);
}
BENCHMARK(BM_ParseDocument_String4MiB);

// The nesting cap's worst shape: 1,024 nested arrays.
void BM_ParseDocument_NestedArrays1024(benchmark::State& state) {
  const std::string text = std::string(1024, '[') + std::string(1024, ']');
  read_benchmark(state, text);
}
BENCHMARK(BM_ParseDocument_NestedArrays1024);

void BM_SchemaPreflight_SuiteArray(benchmark::State& state) {
  if (suite().empty()) {
    state.SkipWithError("json-schema-test-suite fixture not found");
    return;
  }
  auto doc = parse_document(suite(), kUnlimitedAstBudget, kUnlimitedAstBudget);
  if (!doc) {
    state.SkipWithError("document not read");
    return;
  }
  for (auto _ : state) {
    auto finding = schema_preflight(doc->root.root());
    benchmark::DoNotOptimize(finding);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * suite().size()));
  state.counters["nodes"] = static_cast<double>(doc->nodes_used);
}
BENCHMARK(BM_SchemaPreflight_SuiteArray);

}  // namespace
}  // namespace velquarix

BENCHMARK_MAIN();
