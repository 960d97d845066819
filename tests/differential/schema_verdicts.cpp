// The engine's side of the JSON Schema differential test (test_json_schema_differential.py):
// reads cases from stdin and prints, per case, what the byte-DFA road says of each instance.
//
// Input, line by line: a schema text on one line, then the number of instances n, then n
// instance texts, one per line (compact JSON never holds a raw line break); repeated to the end.
// Output, one line per case: the verdicts as a string of '1' (accepted) and '0' (refused), one per
// instance in order, or "skip " and why the schema is not on the byte-DFA road ("error ...",
// "diagnostic", "structured ...").
//
// The schema goes through the schema entry with default options and the whole IR through the
// byte-DFA compiler, as a caller without the structured backend would run it.

#include <charconv>
#include <iostream>
#include <optional>
#include <string>
#include <utility>

#include "core/compile/compile_node.hpp"
#include "core/frontend/json_schema/compile_schema.hpp"

int main() {
  using namespace velquarix;
  std::ios::sync_with_stdio(false);
  std::string schema;
  std::string line;
  while (std::getline(std::cin, schema)) {
    if (!std::getline(std::cin, line)) {
      std::cerr << "schema_verdicts: a case ends before its instance count\n";
      return 2;
    }
    unsigned long count = 0;
    if (std::from_chars(line.data(), line.data() + line.size(), count).ec != std::errc()) {
      std::cerr << "schema_verdicts: bad instance count \"" << line << "\"\n";
      return 2;
    }
    std::string verdicts;
    std::string skip;
    const auto lowered = compile_schema(schema, {});
    std::optional<ByteDfa> dfa;
    if (!lowered) {
      skip = "error " + std::string(lowered.error().message);
    } else if (!lowered->ir->is_supported()) {
      skip = "diagnostic";
    } else if (auto compiled = compile_regular_ir(*lowered->ir); !compiled) {
      skip = "structured " + std::string(compiled.error().message);
    } else {
      dfa = std::move(*compiled);
    }
    for (unsigned long i = 0; i < count; ++i) {
      if (!std::getline(std::cin, line)) {
        std::cerr << "schema_verdicts: a case ends before its instances\n";
        return 2;
      }
      if (dfa) verdicts.push_back(dfa->matches(line) ? '1' : '0');
    }
    std::cout << (dfa ? verdicts : "skip " + skip) << '\n';
  }
  return 0;
}
