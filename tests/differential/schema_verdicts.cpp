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
//
// With "--sessions SEED" the schema's structured plan is judged instead, whatever road its root
// takes: each instance is committed to a fresh session in tokens of 1 to 6 bytes cut at random
// places (seeded by SEED and the case's position), and is accepted when every token is taken and
// the session then accepts. A schema without a plan is "skip plan ..." and why.

#include <charconv>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "core/compile/compile_node.hpp"
#include "core/frontend/json_schema/compile_schema.hpp"
#include "core/structured/plan/compile_structured_plan.hpp"
#include "core/structured/session/structured_session.hpp"

namespace {

using namespace velquarix;

// '1' when the session takes `text` in random cuts and accepts it, '0' when it refuses; 'e' on an
// error of the session.
char session_verdict(const std::shared_ptr<const StructuredPlanHandle>& plan,
                     std::string_view text, std::mt19937_64& rng) {
  auto session = new_structured_session(plan);
  if (!session) return 'e';
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t n = std::min<std::size_t>(1 + rng() % 6, text.size() - at);
    const auto r = commit_token_bytes(
        *session, {reinterpret_cast<const std::uint8_t*>(text.data() + at), n});
    if (!r) return 'e';
    if (!*r) return '0';
    at += n;
  }
  return session->root->accepting != 0 ? '1' : '0';
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  std::optional<std::uint64_t> session_seed;
  if (argc == 3 && std::strcmp(argv[1], "--sessions") == 0) {
    std::uint64_t seed = 0;
    const std::string_view arg = argv[2];
    if (std::from_chars(arg.data(), arg.data() + arg.size(), seed).ec != std::errc()) {
      std::cerr << "schema_verdicts: bad seed \"" << arg << "\"\n";
      return 2;
    }
    session_seed = seed;
  } else if (argc != 1) {
    std::cerr << "schema_verdicts: usage: schema_verdicts [--sessions SEED] < cases\n";
    return 2;
  }
  std::uint64_t case_index = 0;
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
    std::shared_ptr<const StructuredPlanHandle> plan;
    if (!lowered) {
      skip = "error " + std::string(lowered.error().message);
    } else if (!lowered->ir->is_supported()) {
      skip = "diagnostic";
    } else if (session_seed) {
      if (auto made = compile_structured_plan(lowered->ir); !made) {
        skip = "plan " + fmt_engine_error(made.error());
      } else {
        plan = std::move(*made);
      }
    } else if (auto compiled = compile_regular_ir(*lowered->ir); !compiled) {
      skip = "structured " + std::string(compiled.error().message);
    } else {
      dfa = std::move(*compiled);
    }
    std::mt19937_64 rng(session_seed.value_or(0) * 0x9E3779B97F4A7C15ull + case_index++);
    for (unsigned long i = 0; i < count; ++i) {
      if (!std::getline(std::cin, line)) {
        std::cerr << "schema_verdicts: a case ends before its instances\n";
        return 2;
      }
      if (dfa) verdicts.push_back(dfa->matches(line) ? '1' : '0');
      if (plan) verdicts.push_back(session_verdict(plan, line, rng));
    }
    std::cout << (dfa || plan ? verdicts : "skip " + skip) << '\n';
  }
  return 0;
}
