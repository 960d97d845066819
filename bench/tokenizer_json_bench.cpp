// Tokenizer-definition intake: tokenizer.json text -> VocabularyHandle on the real definitions,
// the reader alone, and the worst shapes just under the 64 MiB text limit.
//
// Heap counters: this program replaces the global operator new/delete (every allocation of the
// engine, simdjson's included, goes through them) and reports the peak of live heap bytes during
// one call, above what was live before it ("heap_peak_MiB"): what was asked for, touched or not.
// "rss_peak_MiB" is the process's peak resident set minus its resident set before the first call
// (the input text already made); it is the calls' own peak when the benchmark runs alone
// (--benchmark_filter), since the peak of the process is never reset.
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
//   ninja -C build/release tokenizer_json_bench
//   build/release/tokenizer_json_bench   (VQ_FIXTURES_DIR=/path/to/fixtures reads another copy)

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/heap_counter.hpp"
#include "core/vocab/canonical.hpp"
#include "core/vocab/processor.hpp"
#include "core/vocab/vocabulary.hpp"
#include "platform/tokenizer/regex_check.hpp"
#include "platform/tokenizer/regex_cost.hpp"
#include "platform/tokenizer/tokenizer_definition.hpp"
#include "tests/support/fixtures.hpp"

namespace {

using velquarix::VocabularyHandle;

using velquarix::test_support::fixtures_dir;

std::optional<std::string> read_definition(std::string_view name) {
  std::ifstream in(fixtures_dir() + "/tokenizers/" + std::string(name) + "/tokenizer.json",
                   std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The whole road the binding takes: intake, then the token-map build under a gate permit.
std::optional<VocabularyHandle> text_to_vocabulary(const std::string& text, std::uint32_t eos) {
  auto map = velquarix::vocabulary_from_tokenizer_json(bytes_of(text), eos);
  if (!map) return std::nullopt;
  auto vocab = velquarix::build_vocabulary_from_token_map(*map, std::nullopt);
  if (!vocab) return std::nullopt;
  return std::move(*vocab);
}

std::int64_t current_rss_bytes() {
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<std::int64_t>(resident) * 4096;
}

std::int64_t max_rss_bytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::int64_t>(usage.ru_maxrss) * 1024;
}

constexpr double kMiB = 1024.0 * 1024.0;

// Runs `body` once per iteration and reports the heap peak of the last call above its baseline.
template <class Body>
void measure(benchmark::State& state, std::size_t text_bytes, std::int64_t rss_before, Body body) {
  std::int64_t heap_peak = 0;
  for (auto _ : state) {
    const std::int64_t base = velquarix::bench_support::start_heap_peak();
    body();
    heap_peak = velquarix::bench_support::heap_peak_since(base);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text_bytes));
  state.counters["heap_peak_MiB"] = static_cast<double>(heap_peak) / kMiB;
  state.counters["rss_peak_MiB"] = static_cast<double>(max_rss_bytes() - rss_before) / kMiB;
}

void fixture_to_vocabulary(benchmark::State& state, std::string_view name, std::uint32_t eos,
                           std::size_t want_records) {
  const auto text = read_definition(name);
  if (!text) {
    state.SkipWithError("fixture tokenizer.json not found (set VQ_FIXTURES_DIR)");
    return;
  }
  const std::int64_t rss_before = current_rss_bytes();
  // Check the output before timing.
  const auto first = text_to_vocabulary(*text, eos);
  if (!first || first->canonical->record_count() != want_records) {
    state.SkipWithError("unexpected intake result");
    return;
  }
  measure(state, text->size(), rss_before, [&] {
    auto vocab = text_to_vocabulary(*text, eos);
    benchmark::DoNotOptimize(vocab);
  });
  state.counters["tokens"] = static_cast<double>(want_records);
}

void BM_TokenizerJson_Gpt2(benchmark::State& state) {
  fixture_to_vocabulary(state, "gpt2", 50'256, 50'256);
}
void BM_TokenizerJson_Phi3Mini(benchmark::State& state) {
  fixture_to_vocabulary(state, "phi3-mini", 32'000, 31'902);
}
void BM_TokenizerJson_Falcon7b(benchmark::State& state) {
  fixture_to_vocabulary(state, "falcon-7b", 11, 65'012);
}
void BM_TokenizerJson_WhisperLargeV3(benchmark::State& state) {
  fixture_to_vocabulary(state, "whisper-large-v3", 50'256, 51'757);
}

void BM_TokenizerReader_Gpt2(benchmark::State& state) {
  const auto text = read_definition("gpt2");
  if (!text) {
    state.SkipWithError("fixture tokenizer.json not found (set VQ_FIXTURES_DIR)");
    return;
  }
  measure(state, text->size(), current_rss_bytes(), [&] {
    auto def = velquarix::tokenizer::read_tokenizer_definition(*text);
    benchmark::DoNotOptimize(def);
  });
}

// A distinct byte-level key for `i`: four characters from the 94 printable ASCII bytes other than
// '"' and '\\' (94^4 > 2^26), then `pad` more.
std::string key_for(std::uint32_t i, std::size_t pad) {
  static constexpr std::string_view kChars =
      "!#$%&'()*+,-./"
      "0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_`abcdefghijklmnopqrstuvwxyz{|}~";
  std::string key;
  for (int d = 0; d < 4; ++d) {
    key.push_back(kChars[i % kChars.size()]);
    i /= static_cast<std::uint32_t>(kChars.size());
  }
  key.append(pad, 'x');
  return key;
}

// A byte-level definition of exactly 64 MiB whose vocab holds the most ids a mask can address
// (ids 0 .. 2,097,150; the EOS id is 2,097,151), keys padded to fill the text.
const std::string& max_vocab_definition() {
  static const std::string text = [] {
    constexpr std::uint32_t kTokens = 2'097'151;
    const std::string head =
        R"({"added_tokens":[],"decoder":{"type":"ByteLevel"},"model":{"type":"BPE","merges":[],"vocab":{)";
    const std::string tail = "}}}";
    // Each entry: "key":id, ; ids take 1 to 7 digits.
    std::size_t fixed = head.size() + tail.size();
    for (std::uint32_t i = 0; i < kTokens; ++i) fixed += 4 + 4 + std::to_string(i).size();
    const std::size_t pad = (velquarix::kMaxTokenizerJsonBytes - fixed) / kTokens;
    std::string out = head;
    out.reserve(velquarix::kMaxTokenizerJsonBytes);
    for (std::uint32_t i = 0; i < kTokens; ++i) {
      if (i > 0) out += ',';
      out += '"';
      out += key_for(i, pad);
      out += "\":";
      out += std::to_string(i);
    }
    out += tail;
    out.resize(velquarix::kMaxTokenizerJsonBytes, ' ');
    return out;
  }();
  return text;
}

// A definition whose pre-tokenizer holds `count` patterns of `bytes` bytes each, every one an
// alternation of distinct short words (Oniguruma's costliest common shape per byte).
std::string regex_definition(std::size_t count, std::size_t bytes) {
  std::string out =
      R"({"decoder":{"type":"ByteLevel"},"model":{"type":"BPE","merges":[],"vocab":{"a":0}},)"
      R"("pre_tokenizer":{"type":"Sequence","pretokenizers":[)";
  std::uint32_t word = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += R"({"type":"Split","pattern":{"Regex":")";
    std::string pattern;
    while (pattern.size() < bytes) {
      if (!pattern.empty()) pattern += '|';
      pattern.append("w").append(std::to_string(word++));
    }
    pattern.resize(bytes, 'x');
    out += pattern;
    out += R"("},"behavior":"Isolated"})";
  }
  return out + "]}}";
}

// The reader alone over `text`, which it must accept.
void time_reader(benchmark::State& state, const std::string& text) {
  const std::int64_t rss_before = current_rss_bytes();
  if (!velquarix::tokenizer::read_tokenizer_definition(text)) {
    state.SkipWithError("definition refused");
    return;
  }
  measure(state, text.size(), rss_before, [&] {
    auto def = velquarix::tokenizer::read_tokenizer_definition(text);
    benchmark::DoNotOptimize(def);
  });
}

void BM_TokenizerReader_MaxVocab64MiB(benchmark::State& state) {
  time_reader(state, max_vocab_definition());
}

void BM_TokenizerJson_MaxVocab64MiB(benchmark::State& state) {
  const std::string& text = max_vocab_definition();
  const std::int64_t rss_before = current_rss_bytes();
  const auto first = text_to_vocabulary(text, 2'097'151);
  if (!first || first->canonical->mask_width() != 2'097'152) {
    state.SkipWithError("unexpected intake result");
    return;
  }
  measure(state, text.size(), rss_before, [&] {
    auto vocab = text_to_vocabulary(text, 2'097'151);
    benchmark::DoNotOptimize(vocab);
  });
}

// The densest document for the DOM parser within the limit: a 64 MiB definition whose normalizer
// is one array of zeros (two tape words per two bytes of text, plus an index per byte pair).
const std::string& max_structurals_definition() {
  static const std::string text = [] {
    std::string out =
        R"({"decoder":{"type":"ByteLevel"},"model":{"vocab":{"a":0}},"normalizer":[0)";
    const std::string tail = "]}";
    out.reserve(velquarix::kMaxTokenizerJsonBytes);
    while (out.size() + 2 + tail.size() <= velquarix::kMaxTokenizerJsonBytes) out += ",0";
    out += tail;
    out.resize(velquarix::kMaxTokenizerJsonBytes, ' ');
    return out;
  }();
  return text;
}

void BM_TokenizerReader_Structurals64MiB(benchmark::State& state) {
  time_reader(state, max_structurals_definition());
}

// The two worst shapes within the reader's regex compile budget (4 MiB, each pattern charged its
// length plus 64 bytes): 64 patterns of the longest length that fits, and as many one-byte ones
// as fit (4,194,304 / 65).
void regex_budget(benchmark::State& state, std::size_t count, std::size_t bytes) {
  time_reader(state, regex_definition(count, bytes));
}

void BM_TokenizerReader_RegexBudgetLongPatterns(benchmark::State& state) {
  regex_budget(state, 64, 65'536 - 64);
}
void BM_TokenizerReader_RegexBudgetManyPatterns(benchmark::State& state) {
  regex_budget(state, 64'527, 1);
}

}  // namespace

// Oniguruma's costly shapes (platform/tokenizer/regex_cost.hpp), each in the normalizer of GPT-2's
// real definition: the largest pattern of each shape that the compile budget admits, read (the
// whole definition, the pattern compiled), and the same shape one piece larger, refused before
// Oniguruma sees it. The shapes, each the costliest per charged unit of its kind as measured:
//  - FoldedRun: "(?i)" then "k1" repeated, one case-insensitive literal run (quadratic in its
//    length; foldable and unfoldable characters alternating cost the most per byte squared);
//  - FoldedClasses: "(?i)" then "[[:alpha:]]|" repeated (a case-insensitive POSIX class folds the
//    whole case-fold table);
//  - Properties: "\p{Lu}|" repeated (one of the largest general categories).
// Plus the reported shape, "(?i)" and 65,000 "k" (20 to 28 s before), now refused at once.
// Each piece is given as pattern text; the definition's JSON escapes it.
std::string json_escaped(std::string_view pattern) {
  std::string out;
  for (const char c : pattern) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::optional<std::string> gpt2_with_pattern(const std::string& pattern) {
  auto text = read_definition("gpt2");
  if (!text) return std::nullopt;
  const std::string_view slot = R"("normalizer": null)";
  const std::size_t at = text->find(slot);
  if (at == std::string::npos) return std::nullopt;
  text->replace(at, slot.size(),
                R"("normalizer": {"type": "Replace", "pattern": {"Regex": ")" +
                    json_escaped(pattern) + R"("}, "content": ""})");
  return text;
}

std::string repeated(std::string_view head, std::string_view piece, std::size_t count) {
  std::string out(head);
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// The most pieces whose pattern fits the compile budget, by bisection on the estimate.
std::size_t most_within_budget(std::string_view head, std::string_view piece) {
  namespace d = velquarix::tokenizer::detail;
  const auto fits = [&](std::size_t count) {
    const std::string p = repeated(head, piece, count);
    return p.size() <= d::kMaxRegexPatternBytes &&
           d::regex_compile_cost(p) + d::kRegexCompileOverheadBytes <= d::kRegexCompileBudgetBytes;
  };
  std::size_t lo = 0;
  std::size_t hi = 1;
  while (fits(hi)) lo = hi, hi *= 2;
  while (hi - lo > 1) {
    const std::size_t mid = lo + (hi - lo) / 2;
    (fits(mid) ? lo : hi) = mid;
  }
  return lo;
}

void read_costly_shape(benchmark::State& state, std::string_view head, std::string_view piece,
                       bool over) {
  const std::size_t count = most_within_budget(head, piece) + (over ? 1 : 0);
  const auto text = gpt2_with_pattern(repeated(head, piece, count));
  if (!text) {
    state.SkipWithError("fixture tokenizer.json not found (set VQ_FIXTURES_DIR)");
    return;
  }
  state.SetLabel("pieces=" + std::to_string(count));
  const auto first = velquarix::tokenizer::read_tokenizer_definition(*text);
  if (first.has_value() == over || (over && !first.error().over_limit)) {
    state.SkipWithError("unexpected reader result");
    return;
  }
  measure(state, text->size(), current_rss_bytes(), [&] {
    auto def = velquarix::tokenizer::read_tokenizer_definition(*text);
    benchmark::DoNotOptimize(def);
  });
}

void BM_TokenizerReader_Gpt2FoldedRun_UnderBudget(benchmark::State& state) {
  read_costly_shape(state, "(?i)", "k1", false);
}
void BM_TokenizerReader_Gpt2FoldedRun_OverBudget(benchmark::State& state) {
  read_costly_shape(state, "(?i)", "k1", true);
}
void BM_TokenizerReader_Gpt2FoldedClasses_UnderBudget(benchmark::State& state) {
  read_costly_shape(state, "(?i)", "[[:alpha:]]|", false);
}
void BM_TokenizerReader_Gpt2FoldedClasses_OverBudget(benchmark::State& state) {
  read_costly_shape(state, "(?i)", "[[:alpha:]]|", true);
}
void BM_TokenizerReader_Gpt2Properties_UnderBudget(benchmark::State& state) {
  read_costly_shape(state, "", "\\p{Lu}|", false);
}
void BM_TokenizerReader_Gpt2Properties_OverBudget(benchmark::State& state) {
  read_costly_shape(state, "", "\\p{Lu}|", true);
}
void BM_TokenizerJson_Gpt2FoldedRun65000(benchmark::State& state) {
  const auto text = gpt2_with_pattern("(?i)" + std::string(65'000, 'k'));
  if (!text) {
    state.SkipWithError("fixture tokenizer.json not found (set VQ_FIXTURES_DIR)");
    return;
  }
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
  const auto first = velquarix::vocabulary_from_tokenizer_json(bytes, 50'256);
  if (first.has_value() ||
      first.error().message != "tokenizer JSON exceeds the accepted byte limit") {
    state.SkipWithError("not refused as too large");
    return;
  }
  measure(state, text->size(), current_rss_bytes(), [&] {
    auto map = velquarix::vocabulary_from_tokenizer_json(bytes, 50'256);
    benchmark::DoNotOptimize(map);
  });
}

// The cost model against Oniguruma itself: random patterns mixing the shapes it charges (literal
// runs of foldable, multi-byte and escaped characters, classes, properties, quantifiers, groups of
// every kind, half of them case-insensitive), each compiled once. Counters: the largest ratio of
// measured compile time to estimated time among the patterns estimated above 0.2 ms (an estimate
// unit is 0.1 microsecond; a ratio below 1 means the estimate held), and the patterns compiled.
void generate_pattern(std::mt19937_64& rng, std::string& out, int depth, int budget,
                      int literal_weight) {
  static constexpr std::string_view kLiterals[] = {
      "k", "1", "a", "\xC3\x9F", "s", "K", "\\x{6b}", "[k]", "\\u006b", "\xEF\xAC\x80",
      "(?#c|)", " ", "\\c|", "\\.", "(?:k)", "(?:)", "{,}", "{x", "st"};
  static constexpr std::string_view kAtoms[] = {
      "[ka]", "[^k]", "\\p{L}", "[\\p{L}]", "[[:alpha:]]", "[a-z&&[^b]]", "\\w", "\\b", ".",
      "\\X", "[\\x{0}-\\x{10ffff}]", "\\p{Lu}", "[\\p{L}\\p{N}]"};
  static constexpr std::string_view kQuantifiers[] = {"*", "+", "?", "{2}", "{3,4}", "*?", "{,5}"};
  static constexpr std::string_view kOpens[] = {"(?:", "(", "(?=", "(?i:", "(?-i:", "(?>"};
  const int n = 1 + static_cast<int>(rng() % static_cast<std::uint64_t>(budget));
  for (int i = 0; i < n; ++i) {
    const int r = static_cast<int>(rng() % 100);
    if (r < literal_weight) {
      for (int j = static_cast<int>(rng() % 400); j > 0; --j) {
        out += kLiterals[rng() % std::size(kLiterals)];
      }
    } else if (r < literal_weight + 15) {
      out += kAtoms[rng() % std::size(kAtoms)];
    } else if (r < literal_weight + 20 && !out.empty()) {
      out += kQuantifiers[rng() % std::size(kQuantifiers)];
    } else if (r < literal_weight + 25) {
      out += '|';
    } else if (depth < 8) {
      out += kOpens[rng() % std::size(kOpens)];
      generate_pattern(rng, out, depth + 1, budget / 2 + 1, literal_weight);
      out += ')';
    }
  }
}

void BM_RegexCostModel_RandomPatterns(benchmark::State& state) {
  namespace d = velquarix::tokenizer::detail;
  std::mt19937_64 rng(38);
  std::vector<std::string> patterns;
  while (patterns.size() < 300) {
    std::string p = rng() % 2 == 0 ? "(?i)" : "";
    generate_pattern(rng, p, 0, 40 + static_cast<int>(rng() % 200),
                     50 + static_cast<int>(rng() % 45));
    if (p.size() <= d::kMaxRegexPatternBytes) patterns.push_back(std::move(p));
  }
  double worst = 0;
  int compiled = 0;
  for (auto _ : state) {
    worst = 0;
    compiled = 0;
    for (const std::string& p : patterns) {
      const auto start = std::chrono::steady_clock::now();
      compiled += d::oniguruma_compiles(p) ? 1 : 0;
      const double us =
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
              .count();
      const double estimate_us =
          0.1 * static_cast<double>(d::regex_compile_cost(p) + d::kRegexCompileOverheadBytes);
      if (estimate_us > 200) worst = std::max(worst, us / estimate_us);
    }
  }
  state.counters["worst_ratio"] = worst;
  state.counters["compiled"] = compiled;
}

BENCHMARK(BM_TokenizerJson_Gpt2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TokenizerJson_Phi3Mini)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TokenizerJson_Falcon7b)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TokenizerJson_WhisperLargeV3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TokenizerReader_Gpt2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TokenizerReader_MaxVocab64MiB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TokenizerJson_MaxVocab64MiB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TokenizerReader_Structurals64MiB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TokenizerReader_RegexBudgetLongPatterns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TokenizerReader_RegexBudgetManyPatterns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TokenizerReader_Gpt2FoldedRun_UnderBudget)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TokenizerReader_Gpt2FoldedRun_OverBudget)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TokenizerReader_Gpt2FoldedClasses_UnderBudget)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TokenizerReader_Gpt2FoldedClasses_OverBudget)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TokenizerReader_Gpt2Properties_UnderBudget)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TokenizerReader_Gpt2Properties_OverBudget)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TokenizerJson_Gpt2FoldedRun65000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegexCostModel_RandomPatterns)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
