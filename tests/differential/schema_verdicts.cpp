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
//
// Walk mode (`schema_verdicts --walk VOCAB SEED STEPS [--structural]`, for
// test_sample_walks.py): per case a schema text on one line, then the number of walks n; the
// output is n lines per case, each "STATUS HEX" with the document the walk wrote in hexadecimal.
// A walk starts a structured session on the schema's plan (containers and combinators planned
// structurally with --structural) and takes, at each step, a random token the mask allows from
// VOCAB ("bytes": the 256 one-byte tokens; "o200k": the o200k_base fixture). It may end wherever
// the session accepts (it ends there surely from STEPS / 2 on); from STEPS / 3 on it leans towards
// tokens that close strings and containers and away from tokens that open new ones; it takes a
// whitespace-only token now and then only (or when nothing else is allowed). From 2 * STEPS / 3
// on it finishes: a bounded search (iterative deepening over a dozen one-byte tokens, then depth
// first over a few dozen, up to 20 deep and two million steps each) finds an ending, whose tokens
// are then taken one by one as the mask allows them. STATUS: "done" (the session accepts the
// document), "dead" (nothing allowed, not accepting), "refused" (the mask allowed a token the
// session then refused), "deadstate" (the session marked itself dead), "stuck" (no ending found
// within the search's bounds), "error" (a mask or commit error), or, for every walk of a schema
// that has no structured plan, "skip".

#include <charconv>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/compile/compile_node.hpp"
#include "core/frontend/json_schema/compile_schema.hpp"
#include "core/structured/mask/structured_mask.hpp"
#include "core/structured/plan/compile_structured_plan.hpp"
#include "core/structured/session/byte_step.hpp"
#include "core/structured/session/structured_session.hpp"
#include "tests/support/small_vocabulary.hpp"
#include "tests/support/trie_tokens.hpp"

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

std::string hex_of(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

bool closes_something(std::string_view token) {
  return token.find_first_of("\"]}") != std::string_view::npos;
}

// Bytes the finishing search tries, most useful first: UTF-8 continuation bytes (which finish a
// character cut short, and nothing else), closers, separators, a digit and the letters of null;
// then, if that finds nothing, the other literals' letters and more.
constexpr std::string_view kFinishShort = "\x80\xa0\x90\"]},:0nul";
constexpr std::string_view kFinishLong =
    "\x80\xa0\x90\"]},:0nul[{trefas1-.bcdghijkmopqvwxyz23456789";
constexpr std::uint64_t kFinishNodes = 2'000'000;
constexpr int kFinishDepth = 20;

// Depth-first search, to `depth` more bytes of `alphabet`, for bytes after which the state
// accepts; `path` holds them on success. The state is as before on return.
bool search_ending(SessionState& state, std::string_view alphabet, int depth, std::string& path,
                   std::uint64_t& nodes) {
  if (state.accepting != 0) return true;
  if (depth == 0) return false;
  for (const char c : alphabet) {
    if (++nodes > kFinishNodes) return false;
    const Checkpoint checkpoint = take_checkpoint(state);
    const auto taken = step_byte(state, static_cast<std::uint8_t>(c), true);
    if (!taken || !*taken) continue;
    path.push_back(c);
    const bool found = search_ending(state, alphabet, depth - 1, path, nodes);
    rollback_to_checkpoint(state, checkpoint);
    if (found) return true;
    path.pop_back();
  }
  return false;
}

// An ending the search finds within its budget, or nothing: the shortest over the short
// alphabet (iterative deepening), else the first depth-first one over the long alphabet, whose
// order closes what is open before it opens anything.
std::optional<std::string> find_ending(SessionState& state) {
  std::uint64_t nodes = 0;
  for (int depth = 0; depth <= kFinishDepth && nodes <= kFinishNodes; ++depth) {
    std::string path;
    if (search_ending(state, kFinishShort, depth, path, nodes)) return path;
  }
  nodes = 0;
  std::string path;
  if (search_ending(state, kFinishLong, kFinishDepth, path, nodes)) return path;
  return std::nullopt;
}

// One walk; the status and the document written.
std::pair<std::string_view, std::string> walk(
    const std::shared_ptr<const StructuredPlanHandle>& plan,
    const test_support::BoundVocabulary& v, const std::vector<std::string>& texts,
    const std::vector<std::uint32_t>& byte_token, std::mt19937_64& rng, int steps) {
  std::string document;
  auto session = new_structured_session(plan);
  if (!session) return {"error", document};
  std::vector<std::uint8_t> mask(4 * ((v.handle.canonical->mask_width() + 31) / 32), 0);
  std::vector<std::uint32_t> allowed;
  std::vector<std::uint32_t> closers;
  std::vector<std::uint32_t> spaces;
  const auto chance = [&rng](double p) { return std::uniform_real_distribution<>(0, 1)(rng) < p; };
  const auto is_allowed = [&](std::uint32_t id) { return ((mask[id / 8] >> (id % 8)) & 1) != 0; };
  for (int step = 0; step < steps; ++step) {
    const bool accepting = session->root->accepting != 0;
    if (accepting && (step >= steps / 2 || chance(0.15))) return {"done", document};
    if (step >= 2 * steps / 3) {
      // Finishing: the shortest ending of one-byte tokens a bounded search finds, each token
      // taken only when the mask allows it.
      const auto ending = find_ending(*session->root);
      if (!ending) return {"stuck", document};
      for (const char c : *ending) {
        if (!compute_structured_mask(*session, v.handle, v.trie.get(), mask)) {
          return {"error", document};
        }
        const auto id = byte_token[static_cast<std::uint8_t>(c)];
        if (id == UINT32_MAX || !is_allowed(id)) return {"refused", document + c};
        auto taken = commit_token_bytes(
            *session, std::span(reinterpret_cast<const std::uint8_t*>(&c), 1));
        if (!taken) return {"error", document};
        if (!*taken) return {"refused", document + c};
        document += c;
      }
      return {session->root->accepting != 0 ? "done" : "stuck", document};
    }
    if (!compute_structured_mask(*session, v.handle, v.trie.get(), mask)) {
      return {"error", document};
    }
    allowed.clear();
    closers.clear();
    spaces.clear();
    for (std::uint32_t id = 0; id < texts.size(); ++id) {
      if (!is_allowed(id)) continue;
      if (texts[id].find_first_not_of(" \t\n\r") == std::string::npos) {
        spaces.push_back(id);
        continue;
      }
      allowed.push_back(id);
      if (closes_something(texts[id])) closers.push_back(id);
    }
    // Whitespace only now and then: o200k holds hundreds of such tokens, which would crowd out
    // the rest; a mask of whitespace alone is taken as it is.
    if (allowed.empty() || chance(0.05)) allowed.swap(spaces);
    if (allowed.empty()) allowed.swap(spaces);
    if (allowed.empty()) return {accepting ? "done" : "dead", document};
    const bool finishing = step >= steps / 3;
    if (finishing) {
      // No new containers while finishing, when there is anything else: the ending stays short.
      // Where every allowed token opens one (an item that must be an array or object), they stay.
      const std::size_t before = allowed.size();
      std::vector<std::uint32_t> kept = allowed;
      std::erase_if(allowed, [&](std::uint32_t id) {
        return texts[id].find_first_of("[{") != std::string::npos && chance(0.9);
      });
      if (allowed.empty()) allowed = closers;
      if (allowed.empty() && before != 0) allowed.swap(kept);
    }
    const auto& pool = !closers.empty() && chance(finishing ? 0.7 : 0.25) ? closers : allowed;
    const std::string& token = texts[pool[rng() % pool.size()]];
    auto taken = commit_token_bytes(
        *session, std::span(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()));
    if (!taken) return {"error", document};
    if (!*taken) return {"refused", document + token};
    document += token;
    if (session->root->dead != 0) return {"deadstate", document};
  }
  return {session->root->accepting != 0 ? "done" : "stuck", document};
}

int walk_main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "schema_verdicts: --walk VOCAB SEED STEPS [--structural]\n";
    return 2;
  }
  const std::string_view which = argv[2];
  const std::uint64_t seed = std::strtoull(argv[3], nullptr, 10);
  const int steps = std::atoi(argv[4]);
  const bool structural = argc > 5 && std::strcmp(argv[5], "--structural") == 0;
  std::optional<test_support::BoundVocabulary> bytes;
  const test_support::BoundVocabulary* v = nullptr;
  if (which == "bytes") {
    std::vector<std::string> tokens;
    for (int b = 0; b < 256; ++b) tokens.emplace_back(1, static_cast<char>(b));
    bytes = test_support::small_vocabulary(tokens);
    v = bytes ? &*bytes : nullptr;
  } else if (which == "o200k") {
    v = test_support::o200k_bound_vocabulary();
  }
  if (v == nullptr) {
    std::cerr << "schema_verdicts: vocabulary " << which << " is not available\n";
    return 3;
  }
  const auto texts = test_support::token_texts_of(*v->trie, v->handle.canonical->mask_width());
  // The id of each one-byte token (the finishing search's alphabet), or UINT32_MAX.
  std::vector<std::uint32_t> byte_token(256, UINT32_MAX);
  for (std::uint32_t id = 0; id < texts.size(); ++id) {
    if (texts[id].size() == 1) byte_token[static_cast<std::uint8_t>(texts[id][0])] = id;
  }
  std::string schema;
  std::string line;
  std::uint64_t case_index = 0;
  while (std::getline(std::cin, schema) && std::getline(std::cin, line)) {
    const unsigned long count = std::strtoul(line.c_str(), nullptr, 10);
    std::shared_ptr<const StructuredPlanHandle> plan;
    if (auto lowered = compile_schema(schema, {})) {
      if (auto built = detail::compile_structured_plan(lowered->ir, StructuredLimits{},
                                                       detail::PlanBuildOptions{structural})) {
        plan = *built;
      }
    }
    for (unsigned long i = 0; i < count; ++i) {
      if (plan == nullptr) {
        std::cout << "skip -\n";
        continue;
      }
      std::mt19937_64 rng(seed * 1'000'003 + case_index * 7919 + i);
      const auto [status, document] = walk(plan, *v, texts, byte_token, rng, steps);
      std::cout << status << ' ' << hex_of(document) << '\n';
    }
    std::cout.flush();
    ++case_index;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  if (argc > 1 && std::string_view(argv[1]) == "--walk") return walk_main(argc, argv);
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
