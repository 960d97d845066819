#pragma once
// Random JSON documents for the reader's property tests and fuzz replay: valid documents with
// every string escape, raw UTF-8, duplicate keys, numbers in all notations and random
// whitespace, and a mutator that prefers the bytes JSON gives meaning to.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/primitives/utf8.hpp"
#include "tests/support/fixtures.hpp"

namespace velquarix::ast_test {

struct GenOptions {
  int max_depth = 5;
  int max_width = 5;
  // Numbers stay within what a double holds exactly enough for a second reader to agree.
  bool double_friendly_numbers = false;
};

class JsonGenerator {
 public:
  JsonGenerator(std::mt19937_64& rng, GenOptions options) : rng_(rng), opt_(options) {}

  std::string document() {
    std::string out;
    ws(out);
    value(out, 0);
    ws(out);
    return out;
  }

 private:
  std::uint64_t pick(std::uint64_t n) { return rng_() % n; }

  void ws(std::string& out) {
    if (pick(3) != 0) return;
    static constexpr char kWs[] = {' ', '\t', '\n', '\r'};
    for (auto k = pick(4); k-- > 0;) out += kWs[pick(4)];
  }

  void value(std::string& out, int depth) {
    const auto kind = pick(depth >= opt_.max_depth ? 4 : 6);
    switch (kind) {
      case 0: {
        static constexpr const char* kLit[] = {"null", "true", "false"};
        out += kLit[pick(3)];
        break;
      }
      case 1:
        number(out);
        break;
      case 2:
      case 3:
        string(out);
        break;
      case 4: {
        out += '[';
        ws(out);
        const auto n = pick(static_cast<std::uint64_t>(opt_.max_width) + 1);
        for (std::uint64_t i = 0; i < n; ++i) {
          if (i) out += ',', ws(out);
          value(out, depth + 1);
          ws(out);
        }
        out += ']';
        break;
      }
      default: {
        out += '{';
        ws(out);
        const auto n = pick(static_cast<std::uint64_t>(opt_.max_width) + 1);
        for (std::uint64_t i = 0; i < n; ++i) {
          if (i) out += ',', ws(out);
          // A small key set makes duplicates common.
          if (pick(2) == 0) {
            static constexpr const char* kKeys[] = {"\"a\"", "\"$schema\"", "\"type\"",
                                                    "\"\\u0061\"", "\"\""};
            out += kKeys[pick(5)];
          } else {
            string(out);
          }
          ws(out);
          out += ':';
          ws(out);
          value(out, depth + 1);
          ws(out);
        }
        out += '}';
        break;
      }
    }
  }

  void digits(std::string& out, std::uint64_t max_count, bool leading_nonzero) {
    const auto n = 1 + pick(max_count);
    for (std::uint64_t i = 0; i < n; ++i) {
      out += static_cast<char>('0' + (i == 0 && leading_nonzero ? 1 + pick(9) : pick(10)));
    }
  }

  void number(std::string& out) {
    if (pick(2)) out += '-';
    if (pick(4) == 0) {
      out += '0';
    } else {
      digits(out, opt_.double_friendly_numbers ? 6 : 25, true);
    }
    if (pick(3) == 0) {
      out += '.';
      digits(out, opt_.double_friendly_numbers ? 6 : 20, false);
    }
    if (pick(4) == 0) {
      out += pick(2) ? 'e' : 'E';
      const auto sign = pick(3);
      if (sign == 1) out += '+';
      if (sign == 2) out += '-';
      digits(out, opt_.double_friendly_numbers ? 2 : 4, false);
    }
  }

  std::uint32_t scalar_value() {
    for (;;) {
      std::uint32_t cp;
      switch (pick(4)) {
        case 0:
          cp = static_cast<std::uint32_t>(pick(0x80));
          break;
        case 1:
          cp = static_cast<std::uint32_t>(0x80 + pick(0x800 - 0x80));
          break;
        case 2:
          cp = static_cast<std::uint32_t>(0x800 + pick(0x10000 - 0x800));
          break;
        default:
          cp = static_cast<std::uint32_t>(0x10000 + pick(0x110000 - 0x10000));
          break;
      }
      if (cp < 0xD800 || cp > 0xDFFF) return cp;
    }
  }

  void hex4(std::string& out, std::uint32_t v) {
    static constexpr char kHex[] = "0123456789abcdefABCDEF";
    for (int shift = 12; shift >= 0; shift -= 4) {
      const auto d = (v >> shift) & 0xF;
      // Either letter case for a-f.
      out += d >= 10 && pick(2) ? kHex[d + 6] : kHex[d];
    }
  }

  void string(std::string& out) {
    out += '"';
    const auto n = pick(12);
    for (std::uint64_t i = 0; i < n; ++i) {
      switch (pick(8)) {
        case 0: {
          static constexpr const char* kShort[] = {"\\\"", "\\\\", "\\/", "\\b",
                                                   "\\f",  "\\n",  "\\r", "\\t"};
          out += kShort[pick(8)];
          break;
        }
        case 1: {
          const std::uint32_t cp = pick(8) == 0 ? 0 : scalar_value();
          out += "\\u";
          if (cp < 0x10000) {
            hex4(out, cp);
          } else {
            hex4(out, 0xD800 + ((cp - 0x10000) >> 10));
            out += "\\u";
            hex4(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
          }
          break;
        }
        case 2: {
          std::uint8_t buf[4];
          const auto len = encode_utf8(scalar_value(), buf);
          const auto c = buf[0];
          if (len == 1 && (c < 0x20 || c == '"' || c == '\\')) break;
          out.append(reinterpret_cast<const char*>(buf), len);
          break;
        }
        default:
          out += static_cast<char>('a' + pick(26));
      }
    }
    out += '"';
  }

  std::mt19937_64& rng_;
  GenOptions opt_;
};

// 1 to `max_edits` edits: insert, overwrite or erase a byte, preferring bytes that JSON gives a
// meaning to, or truncate.
inline void mutate_json(std::string& s, std::mt19937_64& rng, int max_edits = 3) {
  static constexpr std::string_view kBytes = "\"\\,:[]{}0-.eE+u tnfD\x80\xC3\xED\xF4\xFF\x01";
  const auto byte = [&]() -> char {
    return rng() % 4 == 0 ? static_cast<char>(rng()) : kBytes[rng() % kBytes.size()];
  };
  for (int m = 1 + static_cast<int>(rng() % static_cast<unsigned>(max_edits)); m > 0; --m) {
    const std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 5) {
      case 0:
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), byte());
        break;
      case 1:
        if (at < s.size()) s[at] = byte();
        break;
      case 2:
        if (at < s.size()) s.erase(at, 1);
        break;
      case 3:
        if (rng() % 8 == 0) s.resize(at);
        break;
      default:
        if (at < s.size()) s.erase(at, 1 + rng() % 4);
    }
  }
}

// The fixtures directory: $VQ_FIXTURES_DIR when set, else the one the build names.
inline std::filesystem::path fixtures_dir() { return test_support::fixtures_dir(); }

// The JSON Schema Test Suite's tests/ folder: $VQ_JSON_SCHEMA_SUITE_DIR when set, else under the
// fixtures.
inline std::filesystem::path suite_root() {
  if (const char* dir = std::getenv("VQ_JSON_SCHEMA_SUITE_DIR"); dir != nullptr && *dir != '\0') {
    return dir;
  }
  return fixtures_dir() / "json-schema-test-suite" / "tests";
}

// The suite's tests/<relative> (a draft's folder or one of its files) when it is missing, for the
// skip message; nothing when it is present.
inline std::optional<std::string> missing_suite_fixture(std::string_view relative) {
  const std::filesystem::path path = suite_root() / relative;
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) return std::nullopt;
  return path.string();
}

// Skips the running GoogleTest test when the suite's tests/<relative> is missing, naming it.
#define VQ_SKIP_WITHOUT_SUITE_FIXTURE(relative)                                             \
  if (const auto vq_missing_suite = ::velquarix::ast_test::missing_suite_fixture(relative); \
      vq_missing_suite.has_value())                                                         \
  GTEST_SKIP() << "missing fixture " << *vq_missing_suite << " (set VQ_FIXTURES_DIR)"

// The test suite's documents under tests/<dir>, sorted by path, or none when the fixture is
// absent.
inline std::vector<std::string> suite_documents(std::string_view dir) {
  std::vector<std::filesystem::path> paths;
  const std::filesystem::path root = suite_root() / dir;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file() && it->path().extension() == ".json") paths.push_back(it->path());
  }
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> out;
  for (const auto& p : paths) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    out.push_back(ss.str());
  }
  return out;
}

}  // namespace velquarix::ast_test
