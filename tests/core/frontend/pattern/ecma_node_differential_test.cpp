// Differential test against a real ECMA-262 engine: Node's RegExp with the "u" flag.
//
// A few hundred generated patterns (classes, ranges, escapes including the mended ones, ".", the
// shorthand classes, anchors, alternation, counted repetition, non-ASCII and astral characters,
// leading look-aheads) are run against a few hundred generated strings (line terminators, U+2028,
// NBSP, astral characters) in one node process: the test writes a fixed script and a JSON input
// into a fresh temporary directory and reads one answer line per pattern back.
// `RegExp(p, "u").test(s)` must equal the acceptance of s's UTF-8 bytes by
// compile_ecma_pattern_dfa(p), and for patterns without look-aheads by
// from_regex_unicode(translate_ecma_body(p)), wherever both sides accept p. Patterns that only
// one side accepts are listed in the test's output by kind.
//
// Without node on the PATH the test skips and says so.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/automaton/regex_road.hpp"
#include "core/frontend/pattern/ecma_pattern_dfa.hpp"
#include "core/frontend/pattern/ecma_translate.hpp"
#include "core/ir/ecma_regex_scan.hpp"

extern char** environ;

namespace velquarix {
namespace {

#ifdef __SANITIZE_ADDRESS__
constexpr int kRandomPatterns = 150;
#else
constexpr int kRandomPatterns = 500;
#endif
constexpr int kRandomStrings = 260;

constexpr std::string_view kNodeScript = R"(
'use strict';
const fs = require('fs');
const input = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const lines = [];
for (const p of input.patterns) {
  let re;
  try { re = new RegExp(p, 'u'); } catch (e) { lines.push('E'); continue; }
  let line = '';
  for (const s of input.strings) line += re.test(s) ? '1' : '0';
  lines.push(line);
}
fs.writeFileSync(process.argv[3], lines.join('\n') + '\n');
)";

// Atoms both sides should read alike, and a few that only one side accepts.
constexpr std::string_view kAtoms[] = {
    "a",
    "b",
    "x",
    "1",
    "_",
    " ",
    "é",
    "😀",
    "Ω",
    ".",
    ".",
    R"(\d)",
    R"(\D)",
    R"(\w)",
    R"(\W)",
    R"(\s)",
    R"(\s)",
    R"(\S)",
    "[abc]",
    "[^a]",
    "[a-c]",
    R"([\d_])",
    R"([\w-])",
    R"([\s])",
    R"([^\s])",
    "[é-ü]",
    "[😀-😂]",
    "[^😀]",
    R"([\b])",
    "[[]",
    "[]",
    "[^]",
    R"([\s\S])",
    R"(\uD83D\uDE00)",
    R"([\uD83D\uDE00-\uD83D\uDE4F])",
    R"(\u00e9)",
    R"(\u{1F600})",
    R"(\x41)",
    R"(\t)",
    R"(\n)",
    R"(\r)",
    R"(\v)",
    R"(\f)",
    R"(\/)",
    R"(\.)",
    R"(\$)",
    R"(\[)",
    R"(\])",
    R"(\u2028)",
    R"([\u2028\u2029])",
    R"(\xA0)",
    R"([\-x])",
    R"([.])",
    "[-a]",
    "[a-]",
    R"([\^])",
    R"(\uFEFF)",
    "[a[]",
};
// Property classes: thousands of ranges each, so their automata are costly; drawn rarely.
constexpr std::string_view kPropertyAtoms[] = {R"(\p{L})", R"(\P{L})", R"(\p{Lu})", R"([\p{Ll}1])"};
// Atoms that one side refuses or both do, drawn rarely.
constexpr std::string_view kRefusedAtoms[] = {
    R"(\uD83D)", R"([\a])", R"(\0)", R"(\cA)", "]",       "}",    R"(\x{41})",
    R"([\!])",   R"(\-)",   R"(\b)", R"(\B)",  R"([\D])", "[&&]",
};
constexpr std::string_view kQuantifiers[] = {"",    "",      "",     "",   "*",  "+",   "?",
                                             "{2}", "{1,2}", "{0,}", "*?", "+?", "{2,}"};

// Characters the strings are made of: line terminators, white space, astral, class edges.
constexpr std::string_view kChars[] = {
    "a",      "b",      "c",
    "x",      "1",      "9",
    "_",      "A",      "Z",
    " ",      "\t",     "\n",
    "\r",     "\v",     "\f",
    "\u2028", "\u2029", "\u00A0",
    "\uFEFF", "\u3000", "é",
    "ü",      "Ω",      "😀",
    "😁",      "😂",      "😃",
    "\b",     "[",      "]",
    "-",      ".",      "/",
    "$",      "^",      "\\",
    "€",      "\x7F",   std::string_view("\0", 1),
};

class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }

  std::string term(int depth) {
    std::string t;
    if (depth > 0 && pick(5) == 0) {
      t = pick(2) == 0 ? "(" : "(?:";
      t += alternation(depth - 1);
      t += ")";
    } else {
      const std::size_t rare = pick(60);
      t = rare < 2   ? kRefusedAtoms[pick(std::size(kRefusedAtoms))]
          : rare < 3 ? kPropertyAtoms[pick(std::size(kPropertyAtoms))]
                     : kAtoms[pick(std::size(kAtoms))];
    }
    return t + std::string(kQuantifiers[pick(std::size(kQuantifiers))]);
  }
  std::string sequence(int depth) {
    std::string s;
    const std::size_t n = 1 + pick(3);
    for (std::size_t i = 0; i < n; ++i) s += term(depth);
    return s;
  }
  std::string alternation(int depth) {
    std::string s = sequence(depth);
    if (pick(4) == 0) {
      s += '|';
      s += sequence(depth);
    }
    return s;
  }
  std::string pattern() {
    std::string p;
    const bool lookaheads = pick(4) == 0;
    if (lookaheads || pick(3) == 0) p += "^";
    if (lookaheads) {
      const std::size_t n = 1 + pick(2);
      for (std::size_t i = 0; i < n; ++i) {
        p += pick(2) == 0 ? "(?=" : "(?!";
        if (pick(2) == 0) p += ".*";
        p += alternation(0);
        if (pick(4) == 0) p += "$";
        p += ")";
      }
      p += sequence(1);
    } else {
      p += alternation(1);
    }
    if (pick(3) == 0) p += "$";
    return p;
  }
  std::string subject() {
    std::string s;
    const std::size_t n = pick(7);
    for (std::size_t i = 0; i < n; ++i) s += kChars[pick(std::size(kChars))];
    return s;
  }

 private:
  std::mt19937_64 rng_;
};

// JSON string literal of UTF-8 text, every non-ASCII character as \u escapes (surrogate pairs
// beyond the BMP), so the file is plain ASCII.
std::string json_string(std::string_view text) {
  std::string out = "\"";
  char buf[16];  // room for any unsigned, though only 16-bit units are written
  const auto escape_unit = [&](std::uint32_t u) {
    std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(u));
    out += buf;
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::uint32_t cp;
    std::size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if (c < 0xE0) {
      cp = c & 0x1F;
      len = 2;
    } else if (c < 0xF0) {
      cp = c & 0x0F;
      len = 3;
    } else {
      cp = c & 0x07;
      len = 4;
    }
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
    i += len;
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp >= 0x20 && cp < 0x7F) {
      out += static_cast<char>(cp);
    } else if (cp < 0x10000) {
      escape_unit(cp);
    } else {
      escape_unit(0xD800 + ((cp - 0x10000) >> 10));
      escape_unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
  }
  return out + "\"";
}

// Runs node on the fixed script; the answer lines, or nothing when node cannot be started.
std::optional<std::vector<std::string>> run_node(const std::vector<std::string>& patterns,
                                                 const std::vector<std::string>& strings,
                                                 std::string& failure) {
  std::string dir_template =
      (std::filesystem::temp_directory_path() / "vq-ecma-diff-XXXXXX").string();
  if (mkdtemp(dir_template.data()) == nullptr) {
    failure = "cannot create a temporary directory";
    return std::nullopt;
  }
  const std::filesystem::path dir = dir_template;
  const auto script = dir / "check.js";
  const auto input = dir / "input.json";
  const auto output = dir / "output.txt";
  {
    std::ofstream(script) << kNodeScript;
    std::ofstream in(input);
    in << "{\"patterns\":[";
    for (std::size_t i = 0; i < patterns.size(); ++i)
      in << (i ? "," : "") << json_string(patterns[i]);
    in << "],\"strings\":[";
    for (std::size_t i = 0; i < strings.size(); ++i)
      in << (i ? "," : "") << json_string(strings[i]);
    in << "]}";
  }
  std::string a0 = "node", a1 = script.string(), a2 = input.string(), a3 = output.string();
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "node", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  std::optional<std::vector<std::string>> lines;
  if (spawned != 0) {
    failure = "node is not on the PATH";
  } else {
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      failure = WIFEXITED(status) && WEXITSTATUS(status) == 127 ? "node is not on the PATH"
                                                                : "node failed";
    } else {
      std::ifstream out(output);
      lines.emplace();
      for (std::string line; std::getline(out, line);) lines->push_back(line);
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return lines;
}

std::string refusal_kind(const EngineError& e) {
  return std::string(e.message) + (e.observed ? " / " + *e.observed : "");
}

TEST(EcmaNodeDifferential, RegExpWithTheUnicodeFlagAgrees) {
  Generator gen(0x5EC7A1E5);
  std::vector<std::string> patterns = {
      "^[a-z][a-z0-9_]*$",
      R"(\d{3}-\d{4})",
      R"(^\S+@\S+\.\S+$)",
      R"(^(?=.*\d)(?!.*x)[a-z0-9]+$)",
      R"(^\p{L}+$)",
      "abc",
      "^abc$",
      "^a|b$",
      "a|^b",
      "^",
      "$",
      "",
      "^$",
      "a.b",
      "[a.b]",
      R"([\s\S])",
      R"([^\s])",
      R"(\d+)",
      R"([\d_])",
      "[\\b]",
      "[[]",
      "a[]",
      "[^]",
      R"(\uD83D\uDE00)",
      R"([\uD83D\uDE00-\uD83D\uDE4F]+$)",
      "^(?!x)",
      R"(^(?=.*\d)[a-z0-9]{4,}$)",
      "^(?=a|b$)",
      "^(?=a)(?=.*b)(?=.*c$)(?!.*d)",
      R"(^\s*$)",
      R"(^[\s\S]{2}$)",
      R"(^.$)",
      R"(^.{2}$)",
      R"(\S\s\S)",
      R"(^\w+\W\w+$)",
      "😀+",
      "^é?ü*$",
  };
  const std::size_t fixed = patterns.size();
  while (patterns.size() < fixed + kRandomPatterns) patterns.push_back(gen.pattern());
  std::vector<std::string> strings = {"",       "a",      "ab", "abc", "abc1",     "xab",   "\n",
                                      "\u2028", "\u00A0", "😀",  "a😀c", "123-4567", "x@y.z", "ab1x",
                                      "é",      "\b",     "[",  "]",   "a\nb",     "a b"};
  while (strings.size() < kRandomStrings) strings.push_back(gen.subject());

  std::string failure;
  const auto answers = run_node(patterns, strings, failure);
  if (!answers) {
    if (failure == "node is not on the PATH") {
      GTEST_SKIP() << "node is not on the PATH: the differential test against ECMA-262 RegExp "
                      "needs it";
    }
    FAIL() << failure;
  }
  ASSERT_EQ(answers->size(), patterns.size());

  std::size_t compared = 0, compared_lookahead = 0, mismatches = 0;
  std::map<std::string, std::size_t> only_node, only_ours;
  std::map<std::string, std::string> example;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    const std::string& p = patterns[i];
    const std::string& node_line = (*answers)[i];
    auto dfa = compile_ecma_pattern_dfa(p);
    const bool lookaheads = scan_ecma_regex(p, false).kind == EcmaScanKind::SupportedWithLookaheads;
    std::optional<ByteDfa> search;
    if (!lookaheads) {
      if (auto text = translate_ecma_body(p); text) {
        if (auto built = from_regex_unicode(*text); built) search = std::move(*built);
      }
    }
    if (node_line == "E") {
      if (dfa) {
        ++only_ours["node refuses"];
        example.emplace("ours:" + p, p);
      }
      continue;
    }
    if (!dfa) {
      const std::string kind = refusal_kind(dfa.error());
      if (only_node[kind]++ == 0) example[kind] = p;
      continue;
    }
    ASSERT_EQ(node_line.size(), strings.size());
    ++compared;
    if (lookaheads) ++compared_lookahead;
    for (std::size_t k = 0; k < strings.size(); ++k) {
      const bool want = node_line[k] == '1';
      if (dfa->matches(strings[k]) != want && mismatches++ < 20) {
        ADD_FAILURE() << "pattern " << json_string(p) << " on " << json_string(strings[k])
                      << ": node says " << want;
      }
      if (search && search->matches(strings[k]) != want && mismatches++ < 20) {
        ADD_FAILURE() << "search form of " << json_string(p) << " on " << json_string(strings[k])
                      << ": node says " << want;
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
  std::cout << "compared " << compared << " of " << patterns.size() << " patterns ("
            << compared_lookahead << " with look-aheads) on " << strings.size() << " strings\n";
  for (const auto& [kind, n] : only_node) {
    std::cout << "  only node accepts (" << n << "): " << kind << ", e.g. "
              << json_string(example[kind]) << "\n";
  }
  std::size_t shown = 0;
  for (const auto& [key, p] : example) {
    if (key.starts_with("ours:") && shown++ < 12) {
      std::cout << "  only ours accepts: " << json_string(p) << "\n";
    }
  }
  // Most of what the generator writes is read alike by both sides.
  EXPECT_GT(compared, patterns.size() / 2);
}

}  // namespace
}  // namespace velquarix
