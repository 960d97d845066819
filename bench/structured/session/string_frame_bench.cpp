// String frames stepping real tokens: what a mask walk inside a string repeats.
//
// BM_StringFrame_O200k: a session stands inside a string value whose schema has a pattern
// ("^[^<>]*$", so most tokens are taken and a few refused), after the text "ab. Every o200k
// token is stepped under a checkpoint (step_bytes without the accepting test, which stops at the
// first byte refused and takes a run of raw string content at once) and rolled back. Throughput
// counts every token byte offered; `taken` is the share of tokens taken whole; `heap_peak` the
// live heap growth over the timed loop (0: nothing allocated and kept meanwhile; the framework
// itself allocates a little); `pass_heap` the same for one untimed pass (0: nothing allocated).
// BM_StringFrameByByte_O200k steps the same tokens byte by byte (step_byte until a byte is
// refused), as a mask walk does between its checkpoints. Beside them, the byte-by-byte walk over
// a string planned as one automaton (BM_RegularString_O200k: what the stepper and journal cost
// per byte without a string handler) and the bare decoder (BM_StringDecoder_O200k).
//
// Run pinned, with repetitions:
//   taskset -c 3 build/release/string_frame_bench --benchmark_repetitions=5
//     --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "bench/support/check.hpp"
#include "bench/support/heap_counter.hpp"
#include "bench/support/o200k.hpp"
#include "bench/support/structured_session.hpp"
#include "core/frontend/json_schema/compile_schema.hpp"
#include "core/structured/plan/compile_structured_plan.hpp"
#include "core/structured/session/byte_step.hpp"
#include "core/structured/session/structured_session.hpp"
#include "core/structured/session/undo_log.hpp"

namespace velquarix {
namespace {

using bench_support::check;

// Every token's bytes, as one list of spans into the vocabulary.
std::vector<std::span<const std::uint8_t>> o200k_tokens() {
  const CanonicalVocabulary* vocabulary = bench_support::o200k_vocabulary();
  std::vector<std::span<const std::uint8_t>> tokens;
  if (vocabulary == nullptr) return tokens;
  for (std::uint32_t t = 0; t < vocabulary->mask_width(); ++t) {
    const auto bytes = lookup_token_bytes(*vocabulary, t);
    if (bytes && !bytes->empty()) tokens.push_back(*bytes);
  }
  return tokens;
}

std::uint64_t total_bytes(const std::vector<std::span<const std::uint8_t>>& tokens) {
  std::uint64_t n = 0;
  for (const auto& t : tokens) n += t.size();
  return n;
}

// How a token's bytes are offered: all at once (step_bytes) or one step_byte each.
enum class Offer : std::uint8_t { Token, ByteByByte };

// Whether the state took every byte of `token`; a step that fails counts as a refusal when
// `fail_ok`, else stops the benchmark.
bool offer_token(SessionState& state, std::span<const std::uint8_t> token, Offer offer,
                 bool fail_ok) {
  if (offer == Offer::Token) {
    const auto r = step_bytes(state, token, false);
    if (!fail_ok) check(r.has_value(), "step failed");
    return r && *r == token.size();
  }
  for (const std::uint8_t b : token) {
    const auto r = step_byte(state, b, false);
    if (!fail_ok) check(r.has_value(), "step failed");
    if (!r || !*r) return false;
  }
  return true;
}

void token_walk(benchmark::State& bench, std::string_view schema, NodePlanKind want,
                Offer offer) {
  const auto tokens = o200k_tokens();
  if (tokens.empty()) {
    bench.SkipWithError("fixture o200k_base not found (set VQ_FIXTURES_DIR)");
    return;
  }
  StructuredSession session = bench_support::structured_session_at(schema, "\"ab", want);
  SessionState& state = *session.root;

  // One pass to count what is taken and to grow the undo log to its working size.
  std::uint64_t taken = 0;
  for (const auto& token : tokens) {
    const Checkpoint cp = take_checkpoint(state);
    const bool all = offer_token(state, token, offer, false);
    rollback_to_checkpoint(state, cp);
    taken += all ? 1 : 0;
  }
  check(taken > tokens.size() / 2 && taken < tokens.size(), "token set not mixed");

  const auto pass = [&] {
    for (const auto& token : tokens) {
      const Checkpoint cp = take_checkpoint(state);
      benchmark::DoNotOptimize(offer_token(state, token, offer, true));
      rollback_to_checkpoint(state, cp);
    }
  };
  // A whole pass outside the timer: the live heap must not rise above where it stood.
  const std::int64_t before_pass = bench_support::start_heap_peak();
  pass();
  const std::int64_t pass_heap = bench_support::heap_peak_since(before_pass);
  const std::int64_t base = bench_support::start_heap_peak();
  for (auto _ : bench) pass();
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * total_bytes(tokens)));
  bench.counters["taken"] = static_cast<double>(taken) / static_cast<double>(tokens.size());
  bench.counters["heap_peak"] = static_cast<double>(bench_support::heap_peak_since(base));
  bench.counters["pass_heap"] = static_cast<double>(pass_heap);
}

void BM_StringFrame_O200k(benchmark::State& bench) {
  token_walk(bench, R"({"type":"string","pattern":"^[^<>]*$"})", NodePlanKind::String,
             Offer::Token);
}
BENCHMARK(BM_StringFrame_O200k)->Unit(benchmark::kMillisecond);

void BM_StringFrameByByte_O200k(benchmark::State& bench) {
  token_walk(bench, R"({"type":"string","pattern":"^[^<>]*$"})", NodePlanKind::String,
             Offer::ByteByByte);
}
BENCHMARK(BM_StringFrameByByte_O200k)->Unit(benchmark::kMillisecond);

void BM_RegularString_O200k(benchmark::State& bench) {
  token_walk(bench, R"({"type":"string"})", NodePlanKind::Regular, Offer::ByteByByte);
}
BENCHMARK(BM_RegularString_O200k)->Unit(benchmark::kMillisecond);

// The decoder alone over the same bytes, each token from a fresh boundary.
void BM_StringDecoder_O200k(benchmark::State& bench) {
  const auto tokens = o200k_tokens();
  if (tokens.empty()) {
    bench.SkipWithError("fixture o200k_base not found (set VQ_FIXTURES_DIR)");
    return;
  }
  const std::int64_t base = bench_support::start_heap_peak();
  for (auto _ : bench) {
    for (const auto& token : tokens) {
      JsonStringDecoder d;
      for (const std::uint8_t b : token) {
        if (decode_string_byte(d, b) == JsonStringDecoder::invalid) break;
      }
      benchmark::DoNotOptimize(d);
    }
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * total_bytes(tokens)));
  bench.counters["heap_peak"] = static_cast<double>(bench_support::heap_peak_since(base));
}
BENCHMARK(BM_StringDecoder_O200k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velquarix

BENCHMARK_MAIN();
