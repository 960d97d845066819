#pragma once
// The regular-expression engine's worst cases: short patterns that once took seconds or minutes
// to determinize, with what each must come to. Shared by the engine's worst-case test, which
// asserts each outcome, and by bench/regex_worst_case_bench.cpp, which times each build.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/regex/build_error.hpp"
#include "platform/regex/config.hpp"

namespace velquarix::regex::test_support {

struct WorstCase {
  std::string name;  // the benchmark's row name
  std::string pattern;
  SyntaxMode mode;
  std::uint32_t states;  // when it builds; 0 when it is refused
  ErrorKind refusal;     // when it is refused
};

// 256 one-byte alternatives, as a group.
inline std::string every_byte() {
  std::string out = "(?:";
  static constexpr char kHex[] = "0123456789abcdef";
  for (int b = 0; b < 256; ++b) {
    if (b > 0) out += '|';
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out + ")";
}

// All 256 bytes in a row, as a group: every byte a class of its own.
inline std::string all_bytes_literal() {
  std::string out = "(?:";
  static constexpr char kHex[] = "0123456789abcdef";
  for (int b = 0; b < 256; ++b) {
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out + ")";
}

inline std::vector<WorstCase> worst_case_patterns() {
  constexpr auto kBytes = SyntaxMode::Bytes;
  constexpr auto kUnicode = SyntaxMode::Unicode;
  constexpr auto kNone = ErrorKind::Syntax;  // unused for rows that build
  constexpr auto kWork = ErrorKind::DeterminizeWorkLimit;
  const std::string all = every_byte();
  return {
      // Empty-width bodies repeated: one copy each, so only the window of counted bytes
      // remains: 2^13 windows of "1[01]{12}" (and the late-match bit) plus the dead state.
      {"EmptyGroup30000", "(?:(?:){30000}[01])*1[01]{12}", kBytes, 16386, kNone},
      {"EmptyGroup1000000", "(?:(?:){1000000}[01])*1[01]{12}", kBytes, 16386, kNone},
      {"EmptyClassOptional250000", R"((?:(?:[^\x00-\xff]?){250000}[01])*1[01]{8})", kBytes, 1026,
       kNone},
      {"EmptyAlternatives100000", "(?:(?:|){100000}[01])*1[01]{8}", kBytes, 1026, kNone},
      // Subset construction that is truly large: refused by the work limit, before the
      // determinization memory runs out.
      {"NestedCounts500x500", "(?:a{0,500}){0,500}", kBytes, 0, kWork},
      {"NestedCounts30x30x30", "((a{0,30}){0,30}){0,30}", kBytes, 0, kWork},
      {"NthFromLast30", "(a|b)*a(a|b){30}", kBytes, 0, kWork},
      {"EveryByteNthFromLast20", all + "*\\x61" + all + "{20}", kBytes, 0, kWork},
      {"UnicodeDotNthFromLast20", "(?s:.)*a(?s:.){20}", kUnicode, 0, kWork},
      {"UnicodeLetters1000", R"(\p{L}{1000})", kUnicode, 0, kWork},
      // A million states of one key word each: cheap steps, but each state costs memory
      // traffic, which the limit counts too.
      {"MillionBytes", "a{1000000}", kBytes, 0, kWork},
      // A hundred thousand targets after one byte, each with a long closure to probe: the limit
      // is checked within a closure, not only between them.
      {"ManyTargetsLongClosures", "(?:(?:^a?|){100000}[01])*1[01]{8}", kBytes, 0, kWork},
      // A wide row: 65,538 states, and every byte a class of its own: the DFA's table passes
      // its memory limit first.
      {"WindowsThenAllBytes", "(?:[ab]*a[ab]{14})" + all_bytes_literal() + "?", kBytes, 0,
       ErrorKind::DfaSizeLimit},
      // Small automata over many classes build at once.
      {"EveryByteUpTo500", all + "{0,500}", kBytes, 503, kNone},
      {"EveryByteStarThen30", all + "*" + all + "{30}", kBytes, 34, kNone},
      // Repetitions of empty-width bodies with the largest counts.
      {"EmptyGroupMaxCount", "(?:){4294967295}", kBytes, 3, kNone},
      {"EmptyAlternativesMaxCount", "(?:|){4294967295}", kBytes, 3, kNone},
      {"StartAssertionMaxCount", "(?:^){4294967295}", kBytes, 3, kNone},
  };
}

}  // namespace velquarix::regex::test_support
