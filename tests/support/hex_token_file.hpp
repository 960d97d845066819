#pragma once
// Reader of the id-ordered hex token lists in the tokenizer fixtures (o200k_base, cl100k_base):
// line i holds the bytes of token id i in lower-case hex, and an empty line marks an id without a
// byte string. Shared by the vocabulary tests and benchmarks; not part of the engine.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fixtures.hpp"

namespace velquarix::test_support {

// The file in the id-ordered form the vocabulary builds take.
struct HexTokenFile {
  std::vector<std::uint8_t> token_bytes;
  std::vector<std::uint32_t> byte_offsets{0};  // one more entry than `present`
  std::vector<std::uint8_t> present;           // 1 where the line held a token
};

namespace detail {
inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace detail

// Reads `path`; nothing when the file is missing or a line is not even-length hex.
inline std::optional<HexTokenFile> read_hex_token_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  in.seekg(0, std::ios::end);
  text.resize(static_cast<std::size_t>(in.tellg()));
  in.seekg(0, std::ios::beg);
  if (!in.read(text.data(), static_cast<std::streamsize>(text.size()))) return std::nullopt;
  HexTokenFile file;
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  file.token_bytes.reserve(text.size() / 2);
  file.byte_offsets.reserve(lines + 1);
  file.present.reserve(lines);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    if ((end - pos) % 2 != 0) return std::nullopt;
    for (std::size_t i = pos; i < end; i += 2) {
      const int hi = detail::hex_value(text[i]);
      const int lo = detail::hex_value(text[i + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      file.token_bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    file.present.push_back(end > pos ? 1 : 0);
    file.byte_offsets.push_back(static_cast<std::uint32_t>(file.token_bytes.size()));
    pos = end + 1;
  }
  return file;
}

// The hex token list of a fixture tokenizer ("o200k_base", "cl100k_base").
inline std::optional<HexTokenFile> read_fixture_tokens(const std::string& name) {
  return read_hex_token_file(fixtures_dir() + "/tokenizers/" + name + "/tokens.txt");
}

}  // namespace velquarix::test_support
