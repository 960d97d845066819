// libFuzzer target for the regular-expression engine, through the regex road: the input is a
// pattern, built by `from_regex` (byte mode) and by `from_regex_unicode` (Unicode mode).
//
// Oracles besides the sanitizers and the timeout (a build is bounded by the engine's limits on
// memory and work, so a slow input is a finding):
// - a failure is a Malformed or InternalLimitExceeded of stage L3, and a Malformed one is the
//   engine's refusal of the same text for a reason other than size;
// - a built automaton agrees with a direct simulation of the pattern's Thompson NFA on strings
//   derived from the input: the empty string, the pattern's own bytes and pieces of them,
//   strings the automaton accepts (random walks to accepting states) and one-byte edits of
//   them, and random strings over the pattern's bytes;
// - in Unicode mode every accepted string is UTF-8.
//
// Build and run: fuzz/README.md. The entry point is a plain function, so the automaton unit
// tests also run it over the seeds (`kRegexFuzzSeeds` and `kRegexFuzzHeavySeeds`, the engine's
// worst cases among them) and mutations of them.

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/automaton/regex_road.hpp"
#include "platform/regex/nfa.hpp"
#include "platform/regex/parser.hpp"
#include "platform/regex/regex_engine.hpp"
#include "tests/platform/regex/nfa_simulation.hpp"

namespace regex_fuzz {

// Patterns the engine once took seconds or minutes on (now quick or refused at once), and other
// shapes near its limits and its syntax.
inline constexpr std::string_view kRegexFuzzSeeds[] = {
    R"((?:(?:[^\x00-\xff]?){250000}[01])*1[01]{8})",
    "(?:(?:|){100000}[01])*1[01]{8}",
    "(?:){4294967295}",
    "(?:^){7}a(?:$)+",
    R"(\p{RGI_Emoji}|\p{Emoji}+)",
    "a**|^*|x{2}{3}|a*?b+?c??",
    R"(-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?)",
    R"([\x20-\x21\x23-\x5b\x5d-\xff]*)",
    R"(\w+@[\p{Greek}\d]{2,4}(?:\.\x{1F600})?)",
    "(?:[ab]*a[ab]{8})",
    "(?:(?:||||||)[01])*1[01]{6}",
    "(?:(?:)(?:)(?:|)[ab])*b(?:$|c)",
};

// Worst cases that build tens of thousands of states, or use one of the engine's limits whole
// before they are refused: a fraction of a second each in a Release build, seconds under the
// sanitizers.
inline constexpr std::string_view kRegexFuzzHeavySeeds[] = {
    "(?:(?:){30000}[01])*1[01]{12}",
    "(?:(?:){1000000}[01])*1[01]{12}",
    "(?:a{0,500}){0,500}",
    "((a{0,30}){0,30}){0,30}",
    "(a|b)*a(a|b){30}",
    "(?s:.)*a(?s:.){20}",
    R"(\p{L}{1000})",
    // Found by this target: a million small states, which once fitted the work limit while
    // taking about half a second to build.
    "(?:(?::){1000000}\n\n\n1000000}\n\n)*12[01]{12}",
    // Found by this target: after the first byte, a hundred thousand targets whose closures
    // were probed one by one without a check of the work limit (minutes).
    "(?:(?:^a?|){100000}[01])*1[01]{8}",
};

inline void require(bool ok) {
  if (!ok) __builtin_trap();
}

// NFA states above which the simulation is skipped: it costs the NFA size per input byte.
inline constexpr std::size_t kMaxSimulatedStates = 20000;
inline constexpr std::size_t kMaxDerived = 48;

[[nodiscard]] inline bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t c = at(i);
    std::size_t len = 1;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c <= 0x7F) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (s.size() - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if (at(i + k) < (k == 1 ? lo : 0x80) || at(i + k) > (k == 1 ? hi : 0xBF)) return false;
    }
    i += len;
  }
  return true;
}

// A string the automaton accepts, by a random walk that stops at an accepting state; empty
// when the walk finds none within a few dozen steps.
[[nodiscard]] inline std::string accepted_walk(const velquarix::ByteDfa& dfa, std::mt19937_64& rng,
                                               bool& found) {
  std::string out;
  found = false;
  std::uint32_t s = dfa.start();
  if (s == velquarix::ByteDfa::kDead) return out;
  for (int steps = 0; steps < 64; ++steps) {
    if (dfa.is_accepting(s) && (dfa.row(s).empty() || rng() % 4 == 0)) {
      found = true;
      return out;
    }
    const auto row = dfa.row(s);
    if (row.empty()) return out;
    const velquarix::ByteDfaEdge& e = row[rng() % row.size()];
    const auto members = dfa.class_members(e.class_id);
    out.push_back(static_cast<char>(members[rng() % members.size()]));
    s = e.target;
  }
  return out;
}

[[nodiscard]] inline std::vector<std::string> derived_strings(std::string_view pattern,
                                                              const velquarix::ByteDfa& dfa,
                                                              std::uint64_t seed) {
  std::vector<std::string> out;
  out.emplace_back();
  out.emplace_back(pattern.substr(0, 64));
  // The pattern without its metacharacters, and short pieces of it.
  std::string plain;
  for (const char c : pattern.substr(0, 256)) {
    if (std::string_view("\\()[]{}*+?|^$.").find(c) == std::string_view::npos) plain += c;
  }
  out.push_back(plain.substr(0, 64));
  for (std::size_t len = 1; len <= 3 && len <= plain.size(); ++len) {
    out.push_back(plain.substr(0, len));
    out.push_back(plain.substr(plain.size() - len));
  }
  std::mt19937_64 rng(seed);
  // Accepted strings and their one-byte edits.
  for (int i = 0; i < 12 && out.size() + 3 < kMaxDerived; ++i) {
    bool found = false;
    std::string s = accepted_walk(dfa, rng, found);
    if (!found) continue;
    out.push_back(s);
    if (!s.empty()) {
      std::string flipped = s;
      flipped[rng() % s.size()] ^= static_cast<char>(1u << (rng() % 8));
      out.push_back(std::move(flipped));
      std::string shorter = s;
      shorter.erase(rng() % s.size(), 1);
      out.push_back(std::move(shorter));
    }
    std::string longer = s;
    const char extra = plain.empty() ? 'a' : plain[rng() % plain.size()];
    longer.insert(longer.begin() + static_cast<std::ptrdiff_t>(s.empty() ? 0 : rng() % s.size()),
                  extra);
    out.push_back(std::move(longer));
  }
  // Random strings over the pattern's bytes.
  while (out.size() < kMaxDerived && !pattern.empty()) {
    std::string s;
    const std::size_t len = rng() % 12;
    for (std::size_t k = 0; k < len; ++k) s += pattern[rng() % pattern.size()];
    out.push_back(std::move(s));
  }
  return out;
}

inline void check_mode(std::string_view pattern, velquarix::regex::SyntaxMode mode,
                       std::uint64_t seed) {
  namespace rx = velquarix::regex;
  const bool unicode = mode == rx::SyntaxMode::Unicode;
  auto dfa = unicode ? velquarix::from_regex_unicode(pattern) : velquarix::from_regex(pattern);
  rx::Config config;
  config.mode = mode;
  if (!dfa) {
    const velquarix::EngineError& e = dfa.error();
    require(e.stage == velquarix::Stage::L3);
    if (e.code == velquarix::ErrorCode::Malformed) {
      // Only the parser refuses for reasons other than size, so asking again is cheap.
      require(e.message == velquarix::kRegexBuildFailedMessage);
      auto engine = rx::build_dense_dfa(pattern, config);
      require(!engine.has_value() && !engine.error().is_size_limit());
    } else {
      require(e.code == velquarix::ErrorCode::InternalLimitExceeded);
    }
    return;
  }
  auto ast = rx::detail::parse(pattern, config);
  require(ast.has_value());
  auto nfa = rx::detail::compile_nfa(*ast, config.limits);
  require(nfa.has_value());
  if (nfa->states.size() > kMaxSimulatedStates) return;
  velquarix::regex::test_support::NfaSimulator sim(*nfa);
  for (const std::string& s : derived_strings(pattern, *dfa, seed)) {
    const bool accepted = dfa->matches(s);
    require(accepted == sim.accepts(s));
    if (unicode && accepted) require(is_utf8(s));
  }
}

}  // namespace regex_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view pattern(reinterpret_cast<const char*>(data), size);
  std::uint64_t seed = 0x9E3779B97F4A7C15ULL ^ size;
  for (std::size_t i = 0; i < size && i < 64; ++i) seed = (seed ^ data[i]) * 0x100000001B3ULL;
  regex_fuzz::check_mode(pattern, velquarix::regex::SyntaxMode::Bytes, seed);
  regex_fuzz::check_mode(pattern, velquarix::regex::SyntaxMode::Unicode, seed + 1);
  return 0;
}
