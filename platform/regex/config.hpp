#pragma once
// Settings of one build of the regular-expression engine.
//
// The engine always builds the same kind of automaton: an anchored dense DFA over bytes, with
// byte classes, all-match semantics (no pruning after a match), no minimisation, no quit bytes
// and matches reported one byte late. What a caller chooses is the syntax mode and, for tests,
// smaller limits. Every limit of the engine lives in `Limits`; the defaults are the production
// values.

#include <cstdint>
#include <string_view>

namespace velquarix::regex {

// The engine's name as it appears in messages of its callers.
inline constexpr std::string_view kEngineName = "velquarix-regex";

// Bytes: a pattern denotes a set of byte strings; "\xHH" is one byte, classes are byte sets and
// "." is any byte but 0x0A. Unicode: a pattern denotes a set of UTF-8 strings; escapes and
// classes name code points and match their UTF-8 encodings.
enum class SyntaxMode : std::uint8_t { Bytes = 0, Unicode = 1 };

struct Limits {
  // Heap bytes of the Thompson NFA, checked on the exact size before any state is emitted.
  std::uint64_t nfa_bytes = std::uint64_t{16} << 20;
  // Heap bytes of the finished DFA (its transition table and match flags).
  std::uint64_t dfa_bytes = std::uint64_t{64} << 20;
  // Heap bytes of the determinizer's working data (state keys, their hash table and the
  // closure cache).
  std::uint64_t determinize_bytes = std::uint64_t{64} << 20;
  // Steps of determinization: NFA states taken by epsilon closures and entries of cached
  // closures (2 steps each over an NFA of more than 2^16 states, 4 over more than 2^18),
  // sorted key entries (weighted by their logarithm), key words hashed and compared, each
  // lookup and each new state (which touch memory at random), and per DFA row its transition
  // entries and columns. A step costs 1 to 3 ns on one core of a current x86-64 machine (the
  // upper end on a busy one), so 2^26 steps bound the determinization of any pattern to a few
  // tenths of a second; parsing and compiling a pattern of up to 64 KiB takes less. A pattern
  // that needs more fails as a size limit. The automata callers keep (up to 65,536 states)
  // fit: 65,538 states over 3 classes take about 3.6 x 10^7 steps, 1,903 states whose keys
  // grow to thousands of NFA states about 6.5 x 10^7.
  std::uint64_t determinize_work = std::uint64_t{1} << 26;
  // Deepest nesting of groups and repetitions the parser accepts.
  std::uint32_t nesting = 4096;
};

struct Config {
  SyntaxMode mode = SyntaxMode::Bytes;
  Limits limits{};
};

}  // namespace velquarix::regex
