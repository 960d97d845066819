// Byte tries and JSON string graphs.
//
// In: byte strings, or an Enum run of string literals. Out: an AutomatonGraph (the literal trie)
// or a ByteDfa (the enum). Entry points: literal_trie_graph, enum_strings_automaton, plus the two
// steps unicode_escape_spellings and insert_spelling_path.
//
// Tries keep each state's transitions as a linked run in one flat edge array (creation order,
// looked up by a linear scan; fan-out is bounded by the alphabet), so building never allocates
// per state. The finished graph is handed to AutomatonGraph::create in compressed rows.
//
// Work: O(total literal bytes * fan-out) for the tries; the JSON string graph adds, per trie
// edge, at most 1 + 1 + 16 spellings of 6 bytes, or 1 + 256 surrogate spellings of 12 bytes.

#include "core/automaton/string_trie.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "core/automaton/compiler_allocation_error.hpp"
#include "core/automaton/detail/growth.hpp"
#include "core/gates/process_gates.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/primitives/utf8.hpp"

namespace velquarix {

namespace {

using detail::grow;

std::unexpected<EngineError> cap_error(std::string_view observed) {
  return fail(graph_cap_error(observed));
}

// A trie whose transitions are labelled with u32 symbols (bytes or code points).
class SymbolTrie {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  [[nodiscard]] bool init() {
    if (!try_reserve(states_, 4)) return false;
    states_.push_back({});
    return true;
  }
  [[nodiscard]] std::size_t size() const noexcept { return states_.size(); }

  // The child of `state` on `symbol`, or kNone.
  [[nodiscard]] std::uint32_t find(std::uint32_t state, std::uint32_t symbol) const noexcept {
    for (std::uint32_t e = states_[state].first; e != kNone; e = edges_[e].next) {
      if (edges_[e].symbol == symbol) return edges_[e].target;
    }
    return kNone;
  }

  enum class Grow : std::uint8_t { Ok, Cap, StateRefused, EdgeRefused };
  // Appends a new state reached from `state` on `symbol` (which must not be there yet).
  [[nodiscard]] Grow add_child(std::uint32_t state, std::uint32_t symbol, std::uint32_t& child) {
    if (states_.size() >= kMaxTrieStates) return Grow::Cap;
    if (!grow(states_, states_.size() + 1)) return Grow::StateRefused;
    if (!grow(edges_, edges_.size() + 1)) return Grow::EdgeRefused;
    child = static_cast<std::uint32_t>(states_.size());
    states_.push_back({});
    const auto e = static_cast<std::uint32_t>(edges_.size());
    edges_.push_back({symbol, child, kNone});
    if (states_[state].last == kNone) {
      states_[state].first = e;
    } else {
      edges_[states_[state].last].next = e;
    }
    states_[state].last = e;
    return Grow::Ok;
  }

  void mark_accepting(std::uint32_t state) noexcept { states_[state].accepting = true; }
  [[nodiscard]] bool accepting(std::uint32_t state) const noexcept {
    return states_[state].accepting;
  }

  // Calls f(symbol, target) for each transition of `state` in creation order.
  template <class F>
  [[nodiscard]] Result<void> for_each_edge(std::uint32_t state, F&& f) const {
    for (std::uint32_t e = states_[state].first; e != kNone; e = edges_[e].next) {
      if (auto r = f(edges_[e].symbol, edges_[e].target); !r) return r;
    }
    return {};
  }
  [[nodiscard]] std::size_t edge_count() const noexcept { return edges_.size(); }

 private:
  struct Edge {
    std::uint32_t symbol = 0;
    std::uint32_t target = 0;
    std::uint32_t next = kNone;
  };
  struct State {
    std::uint32_t first = kNone;
    std::uint32_t last = kNone;
    bool accepting = false;
  };
  std::vector<State> states_;
  std::vector<Edge> edges_;
};

// The "\u" spellings of one code unit, without allocating: up to 16 texts of 6 bytes.
struct EscapeSpellings {
  std::array<std::array<char, 6>, 16> text{};
  std::uint32_t count = 0;
};

EscapeSpellings escape_spellings(std::uint16_t unit) noexcept {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  EscapeSpellings out;
  out.count = 1;
  out.text[0][0] = '\\';
  out.text[0][1] = 'u';
  for (std::uint32_t d = 0; d < 4; ++d) {
    const std::uint32_t digit = (unit >> (12 - 4 * d)) & 0xF;
    const std::uint32_t before = out.count;
    if (digit >= 10) {
      for (std::uint32_t i = 0; i < before; ++i) {
        out.text[out.count] = out.text[i];
        out.text[out.count][2 + d] = kUpper[digit];
        ++out.count;
      }
    }
    for (std::uint32_t i = 0; i < before; ++i) out.text[i][2 + d] = kLower[digit];
  }
  return out;
}

std::string_view view(const std::array<char, 6>& text) noexcept {
  return {text.data(), 6};
}

// The two-character escape of a character, or the empty text when it has none.
std::string_view short_escape(std::uint32_t c) noexcept {
  switch (c) {
    case 0x22:
      return "\\\"";
    case 0x5C:
      return "\\\\";
    case 0x2F:
      return "\\/";
    case 0x08:
      return "\\b";
    case 0x0C:
      return "\\f";
    case 0x0A:
      return "\\n";
    case 0x0D:
      return "\\r";
    case 0x09:
      return "\\t";
    default:
      return {};
  }
}

// Adds every spelling of character `c` as a path from `from` to `to`, in the fixed order.
Result<void> insert_character(JsonStringGraph& graph, std::uint32_t from, std::uint32_t to,
                              std::uint32_t c) {
  if (c >= 0x20 && c != 0x22 && c != 0x5C) {
    std::array<std::uint8_t, 4> raw{};
    const std::size_t len = encode_utf8(c, raw.data());
    const std::string_view bytes(reinterpret_cast<const char*>(raw.data()), len);
    if (auto r = insert_spelling_path(graph, from, to, bytes); !r) return r;
  }
  if (const std::string_view esc = short_escape(c); !esc.empty()) {
    if (auto r = insert_spelling_path(graph, from, to, esc); !r) return r;
  }
  if (c < 0x10000) {
    const EscapeSpellings spellings = escape_spellings(static_cast<std::uint16_t>(c));
    for (std::uint32_t i = 0; i < spellings.count; ++i) {
      if (auto r = insert_spelling_path(graph, from, to, view(spellings.text[i])); !r) return r;
    }
    return {};
  }
  const EscapeSpellings high =
      escape_spellings(static_cast<std::uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
  const EscapeSpellings low = escape_spellings(static_cast<std::uint16_t>(0xDC00 + (c & 0x3FF)));
  std::array<char, 12> pair{};
  for (std::uint32_t h = 0; h < high.count; ++h) {
    std::copy(high.text[h].begin(), high.text[h].end(), pair.begin());
    for (std::uint32_t l = 0; l < low.count; ++l) {
      std::copy(low.text[l].begin(), low.text[l].end(), pair.begin() + 6);
      if (auto r = insert_spelling_path(graph, from, to, {pair.data(), pair.size()}); !r) return r;
    }
  }
  return {};
}

// The graph's states and transitions in compressed rows, transitions in the order added.
Result<FlatGraphSpec> flatten(const JsonStringGraph& graph) {
  FlatGraphSpec flat;
  if (!try_reserve(flat.accepting, graph.states.size()) ||
      !try_reserve(flat.row_offsets, graph.states.size() + 1) ||
      !try_reserve(flat.transitions, graph.edges.size())) {
    return cap_error("JSON string graph allocation");
  }
  flat.row_offsets.push_back(0);
  for (const JsonStringGraph::State& s : graph.states) {
    flat.accepting.push_back(s.accepting ? 1 : 0);
    for (std::uint32_t e = s.first; e != JsonStringGraph::kNone; e = graph.edges[e].next) {
      flat.transitions.push_back({graph.edges[e].byte, graph.edges[e].target});
    }
    flat.row_offsets.push_back(static_cast<std::uint32_t>(flat.transitions.size()));
  }
  flat.start = 0;
  return flat;
}

}  // namespace

Result<AutomatonGraph> literal_trie_graph(std::span<const std::string_view> strings) {
  auto permit = acquire_memory_permit(automaton_build_gate(), kStringTriePermitBytes);
  if (!permit) return fail(std::move(permit.error()));
  SymbolTrie trie;
  if (!trie.init()) return cap_error("byte trie root allocation");
  for (const std::string_view s : strings) {
    std::uint32_t state = 0;
    for (const char ch : s) {
      const auto byte = static_cast<std::uint8_t>(ch);
      std::uint32_t next = trie.find(state, byte);
      if (next == SymbolTrie::kNone) {
        switch (trie.add_child(state, byte, next)) {
          case SymbolTrie::Grow::Ok:
            break;
          case SymbolTrie::Grow::Cap:
            return cap_error("byte trie state cap");
          case SymbolTrie::Grow::StateRefused:
            return cap_error("byte trie state allocation");
          case SymbolTrie::Grow::EdgeRefused:
            return cap_error("byte trie edge allocation");
        }
      }
      state = next;
    }
    trie.mark_accepting(state);
  }
  FlatGraphSpec flat;
  if (!try_reserve(flat.accepting, trie.size()) ||
      !try_reserve(flat.row_offsets, trie.size() + 1) ||
      !try_reserve(flat.transitions, trie.edge_count())) {
    return cap_error("byte trie graph allocation");
  }
  flat.row_offsets.push_back(0);
  for (std::uint32_t s = 0; s < trie.size(); ++s) {
    flat.accepting.push_back(trie.accepting(s) ? 1 : 0);
    // Within the reservations; the callback cannot fail.
    (void)trie.for_each_edge(s, [&](std::uint32_t symbol, std::uint32_t target) -> Result<void> {
      flat.transitions.push_back({static_cast<std::uint8_t>(symbol), target});
      return {};
    });
    flat.row_offsets.push_back(static_cast<std::uint32_t>(flat.transitions.size()));
  }
  return AutomatonGraph::create(flat);
}

Result<std::vector<std::string>> unicode_escape_spellings(std::uint16_t unit) {
  const EscapeSpellings spellings = escape_spellings(unit);
  std::vector<std::string> out;
  if (!try_reserve(out, spellings.count)) return cap_error("unicode escape alternatives");
  for (std::uint32_t i = 0; i < spellings.count; ++i) {
    std::string text;
    if (!try_reserve(text, 6)) return cap_error("unicode escape path allocation");
    text.assign(view(spellings.text[i]));
    out.push_back(std::move(text));
  }
  return out;
}

Result<void> insert_spelling_path(JsonStringGraph& graph, std::uint32_t from, std::uint32_t to,
                                  std::string_view bytes) {
  std::uint32_t state = from;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<std::uint8_t>(bytes[i]);
    const bool last = i + 1 == bytes.size();
    std::uint32_t found = JsonStringGraph::kNone;
    for (std::uint32_t e = graph.states[state].first; e != JsonStringGraph::kNone;
         e = graph.edges[e].next) {
      if (graph.edges[e].byte == byte) {
        found = graph.edges[e].target;
        break;
      }
    }
    if (found != JsonStringGraph::kNone) {
      if (!last) {
        state = found;
        continue;
      }
      if (found == to) return {};
      return fail(ErrorCode::Malformed, Stage::L3, "JSON scalar spellings are not deterministic");
    }
    std::uint32_t target = to;
    if (!last) {
      if (graph.states.size() >= kMaxJsonStringGraphStates) {
        return cap_error("JSON string graph state cap");
      }
      if (!grow(graph.states, graph.states.size() + 1)) {
        return cap_error("JSON string graph state allocation");
      }
      target = static_cast<std::uint32_t>(graph.states.size());
      graph.states.push_back({});
    }
    if (!grow(graph.edges, graph.edges.size() + 1)) return cap_error("path edge allocation");
    const auto e = static_cast<std::uint32_t>(graph.edges.size());
    graph.edges.push_back({byte, target, JsonStringGraph::kNone});
    JsonStringGraph::State& s = graph.states[state];
    if (s.last == JsonStringGraph::kNone) {
      s.first = e;
    } else {
      graph.edges[s.last].next = e;
    }
    s.last = e;
    state = target;
  }
  return {};
}

Result<ByteDfa> enum_strings_automaton(std::span<const ScalarLit> literals, std::uint32_t run_start,
                                       std::uint32_t run_length) {
  if (std::uint64_t{run_start} + run_length > literals.size()) {
    return fail(ErrorCode::InternalLimitExceeded, Stage::L2, "enum ref");
  }
  const auto run = literals.subspan(run_start, run_length);
  std::vector<std::string_view> texts;
  if (!try_reserve(texts, run.size())) {
    return fail(compiler_allocation_error("enum string reference allocation"));
  }
  for (const ScalarLit& lit : run) {
    if (lit.kind == ScalarLitKind::Str) texts.push_back(lit.text);
  }

  Result<AutomatonGraph> graph = [&]() -> Result<AutomatonGraph> {
    auto permit = acquire_memory_permit(automaton_build_gate(), kStringTriePermitBytes);
    if (!permit) return fail(std::move(permit.error()));

    // The code-point trie.
    SymbolTrie trie;
    if (!trie.init()) return cap_error("string trie root allocation");
    for (const std::string_view text : texts) {
      std::uint32_t state = 0;
      for (std::size_t i = 0; i < text.size();) {
        const std::size_t len = utf8_sequence_length(text, i);
        if (len == 0) {
          // String literals are checked as UTF-8 when the IR is built; a text that is not
          // cannot be spelled as a JSON string.
          return fail(ErrorCode::Malformed, Stage::L3, "enum string literal is not valid UTF-8");
        }
        std::uint32_t c = static_cast<std::uint8_t>(text[i]);
        if (len > 1) {
          c &= 0x7Fu >> len;
          for (std::size_t j = 1; j < len; ++j) {
            c = (c << 6) | (static_cast<std::uint8_t>(text[i + j]) & 0x3Fu);
          }
        }
        i += len;
        std::uint32_t next = trie.find(state, c);
        if (next == SymbolTrie::kNone) {
          switch (trie.add_child(state, c, next)) {
            case SymbolTrie::Grow::Ok:
              break;
            case SymbolTrie::Grow::Cap:
              return cap_error("string trie state cap");
            case SymbolTrie::Grow::StateRefused:
              return cap_error("string trie state allocation");
            case SymbolTrie::Grow::EdgeRefused:
              return cap_error("string trie edge allocation");
          }
        }
        state = next;
      }
      trie.mark_accepting(state);
    }

    // The JSON string graph: entry 0, trie states 1 .. T, the accepting state T + 1.
    const std::size_t t_count = trie.size();
    const std::size_t accept = t_count + 1;  // at most 65,537: fits 32 bits
    JsonStringGraph g;
    // Each trie edge adds about four inner states for its escapes; reserving for that keeps the
    // common case free of regrowth.
    if (!try_reserve(g.states, std::max<std::size_t>(t_count + 2, 4) + 4 * trie.edge_count()) ||
        !try_reserve(g.edges, 8 * trie.edge_count() + t_count + 2)) {
      return cap_error("JSON string graph allocation");
    }
    g.states.resize(t_count + 2);
    g.states[accept].accepting = true;
    const auto accept_id = static_cast<std::uint32_t>(accept);
    if (auto r = insert_spelling_path(g, 0, 1, "\""); !r) return fail(std::move(r.error()));
    for (std::uint32_t t = 0; t < t_count; ++t) {
      const std::uint32_t s = t + 1;
      if (trie.accepting(t)) {
        if (auto r = insert_spelling_path(g, s, accept_id, "\""); !r) {
          return fail(std::move(r.error()));
        }
      }
      auto r = trie.for_each_edge(t, [&](std::uint32_t c, std::uint32_t target) {
        return insert_character(g, s, target + 1, c);
      });
      if (!r) return fail(std::move(r.error()));
    }
    auto flat = flatten(g);
    if (!flat) return fail(std::move(flat.error()));
    g = {};
    return AutomatonGraph::create(*flat);
  }();
  if (!graph) return fail(std::move(graph.error()));
  return from_graph(*graph);
}

}  // namespace velquarix
