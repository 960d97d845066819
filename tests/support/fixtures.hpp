#pragma once
// Where the tests and benchmarks find their data: $VQ_FIXTURES_DIR when it is set and not empty,
// else the directory the build names (the project's own tests/fixtures unless configured
// otherwise). A test whose data is missing skips, naming the missing file. Free of GoogleTest,
// so benchmarks use it too.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velquarix::test_support {

// The build's fixture directory. Only its own source file is compiled with the build's choice,
// so every other test source compiles the same wherever the checkout lives.
const char* configured_fixtures_dir();

// The fixture directory.
inline std::string fixtures_dir() {
  if (const char* env = std::getenv("VQ_FIXTURES_DIR"); env != nullptr && *env != '\0') return env;
  return configured_fixtures_dir();
}

// The path of `relative` (a file or folder under the fixture directory) when it is missing there,
// for the skip message; nothing when it is present.
inline std::optional<std::string> missing_fixture(std::string_view relative) {
  const std::filesystem::path path = std::filesystem::path(fixtures_dir()) / relative;
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) return std::nullopt;
  return path.string();
}

// The file a fixture tokenizer is read from: the id-ordered hex list of the tiktoken tables
// ("o200k_base", "cl100k_base"), the tokenizer.json of the others.
inline std::string tokenizer_fixture(std::string_view name) {
  const bool hex_list = name == "o200k_base" || name == "cl100k_base";
  return "tokenizers/" + std::string(name) + (hex_list ? "/tokens.txt" : "/tokenizer.json");
}

}  // namespace velquarix::test_support

// Skips the running GoogleTest test when the fixture `relative` is missing, naming it.
#define VQ_SKIP_WITHOUT_FIXTURE(relative)                                                   \
  if (const auto vq_missing_fixture = ::velquarix::test_support::missing_fixture(relative); \
      vq_missing_fixture.has_value())                                                       \
  GTEST_SKIP() << "missing fixture " << *vq_missing_fixture << " (set VQ_FIXTURES_DIR)"
