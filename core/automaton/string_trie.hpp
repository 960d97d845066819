#pragma once
// Automata straight from finite sets of literals, without regex text.
//
// `literal_trie_graph`: a trie over byte strings, accepting exactly those strings.
//
// `enum_strings_automaton`: the JSON string tokens, quotes included, whose decoded value is one
// of an enum's string literals, in every spelling JSON allows. The literals' characters form a
// trie over code points; the JSON string graph lays it out between an entry state (before the
// opening quote) and one accepting state (after the closing quote), and writes every spelling of
// each trie edge as a byte path between the two trie states:
//
//   graph state   role
//   0             before the opening quote
//   1 .. T        trie state t is graph state t + 1
//   T + 1         after the closing quote, the only accepting state
//   T + 2 ...     inside multi-byte spellings, in creation order
//
// Spellings of one character, in this order (the order fixes the numbering): its raw UTF-8
// bytes (not for the quotation mark, the reverse solidus and characters below U+0020); its
// two-character escape (\" \\ \/ \b \f \n \r \t); then "\u" with four hexadecimal digits in
// every mix of letter case, or, above U+FFFF, every surrogate pair of such escapes. Paths leaving
// one state share their prefixes, so the graph is a trie per source state and stays
// deterministic. No whitespace is accepted inside or around the token.
//
// Caps: 65,536 trie states ("byte trie state cap", "string trie state cap") and 65,536 graph
// states ("JSON string graph state cap"), each the graph cap error (InternalLimitExceeded at L3,
// "automaton graph cap"). Each builder holds a 64 MiB permit of the automaton-build gate while it
// builds its graph; `enum_strings_automaton` gives it back before `from_graph` runs.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/automaton/byte_dfa.hpp"
#include "core/automaton/graph.hpp"
#include "core/diagnostics/engine_error.hpp"
#include "core/ir/scalar_lit.hpp"

namespace velquarix {

inline constexpr std::uint64_t kMaxTrieStates = 65'536;
inline constexpr std::uint64_t kMaxJsonStringGraphStates = 65'536;
inline constexpr std::uint64_t kStringTriePermitBytes = 67'108'864;

// The trie of `strings` (root 0, states in creation order): no strings accept nothing, the empty
// string marks the root, repeats change nothing.
[[nodiscard]] Result<AutomatonGraph> literal_trie_graph(std::span<const std::string_view> strings);

// The automaton of an Enum run `literals[run_start .. run_start + run_length)`; literals that are
// not strings are skipped, and a run of no strings has the empty language. A run outside the
// table is InternalLimitExceeded at L2, "enum ref".
[[nodiscard]] Result<ByteDfa> enum_strings_automaton(std::span<const ScalarLit> literals,
                                                     std::uint32_t run_start,
                                                     std::uint32_t run_length);

// The "\u" spellings of one UTF-16 code unit: 2^k texts for k letter digits, all lower case
// first, each letter doubling the list with its upper-case copies appended (for 0xABCD: \uabcd
// first, \uABCD last).
[[nodiscard]] Result<std::vector<std::string>> unicode_escape_spellings(std::uint16_t unit);

// A JSON string graph under construction: states in creation order, each with its transitions
// in the order they were added (linked through `next`, so adding one never moves others).
struct JsonStringGraph {
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  struct Edge {
    std::uint8_t byte = 0;
    std::uint32_t target = 0;
    std::uint32_t next = kNone;  // the state's next edge
  };
  struct State {
    std::uint32_t first = kNone;
    std::uint32_t last = kNone;
    bool accepting = false;
  };
  std::vector<State> states;
  std::vector<Edge> edges;
};

// Adds the byte path `bytes` from state `from` to state `to`, following transitions already
// there and creating inner states as needed. A last byte that already leads elsewhere is
// Malformed at L3, "JSON scalar spellings are not deterministic". `from` and `to` must be states
// of the graph.
[[nodiscard]] Result<void> insert_spelling_path(JsonStringGraph& graph, std::uint32_t from,
                                                std::uint32_t to, std::string_view bytes);

}  // namespace velquarix
