// Mask serving on o200k_base (199,998 tokens, width 200,000: 6,250 words, 25,000 bytes a row),
// bound to the free JSON string body (26 states; the start row allows 195,375 tokens).
//
// BM_ServeMaskStep_*: one decoding step as a session takes it with the interpreter lock
// released: fill_mask_bytes of one state into a 25,000-byte buffer, then advance_index_session by
// one token ("a", which loops on the body, from the state after a first "a"). Packed copies from
// the table; LazyCached reads a row cached before timing. BM_RowCopyBaseline_O200k is the floor: a
// bare memcpy of one row. BM_ServeMaskBatch64_*: 64 states (cycling through all 26) into one 1.6 MB
// buffer, beside 64 bare copies of those rows (BM_RowCopyBaseline64_O200k). BM_FirstLazyMask_O200k:
// the first request of the densest row on a fresh lazy artifact: the serving permit, the walk
// scratch, the joint walk over the whole trie, the row's reservation and the copy out (the bind
// itself is outside the timing). BM_FirstLazyMask_MaxLengthString_O200k: the same for a larger
// automaton, a JSON string of at most 64 characters, from just after its opening quote.
//
// BM_ServeReplay_SuiteDfa_O200k: every JSON Schema Test Suite schema (all drafts, optional/ too)
// that compiles to one automaton, bound lazily afresh each iteration (bind untimed), walked along
// each of its valid instances (canonical text, those the automaton accepts), tokenised by greedy
// longest match over o200k: one fill_mask_bytes per step, timed on its own, the first mask of
// every schema included, then the untimed advance. Counters: the mean, p50, p99 and largest time
// per mask in microseconds over all iterations, and the number of masks per iteration.
// BM_ServeReplay_SuiteDfa_FullWalk_O200k: the same without the catalogue (every row the full
// walk), for comparison.
//
// Bounds: BM_BindPacked_AtCap binds a packed table whose estimate is exactly the fixed 256 MiB
// cap (allocation, zeroing and fill); BM_FillMaskBytes_AtBufferCap writes a batch of exactly
// 67,108,864 words (256 MiB). Outputs are checked before timing.
//
// The fixture directory is $VQ_FIXTURES_DIR, else the one the build names.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/json_schema_suite.hpp"
#include "core/automaton/regex_road.hpp"
#include "core/compile/compile_node.hpp"
#include "core/frontend/ast.hpp"
#include "core/frontend/json_schema/compile_schema.hpp"
#include "core/frontend/json_schema/lowering_helpers.hpp"
#include "core/gates/process_gates.hpp"
#include "core/index/trie.hpp"
#include "core/ir/json_string_patterns.hpp"
#include "core/runtime/index_artifact.hpp"
#include "core/runtime/mask_serving.hpp"
#include "core/vocab/buffer_build.hpp"
#include "tests/support/hex_token_file.hpp"

namespace velquarix {
namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "runtime_bench: %s\n", what);
    std::abort();
  }
}

ArtifactProvenance provenance() {
  ArtifactProvenance p;
  Digest32 h{};
  h.fill(7);
  p.source_input_hash = h;
  return p;
}

struct O200k {
  VocabularyHandle handle;
  std::shared_ptr<const ByteTrie> trie;
  std::shared_ptr<const ByteDfa> dfa;
  std::shared_ptr<const IndexArtifact> packed;
  std::shared_ptr<const IndexArtifact> lazy;
  std::uint32_t token_a = 0;
};

std::shared_ptr<const IndexArtifact> bind(const O200k& o, BindMode mode) {
  auto a =
      bind_executable(o.handle, o.dfa, provenance(), mode, BoundTrie{o.trie, o.handle.fingerprint});
  check(a.has_value(), "bind");
  return std::make_shared<const IndexArtifact>(std::move(*a));
}

const O200k* o200k() {
  static const std::unique_ptr<const O200k> data = []() -> std::unique_ptr<const O200k> {
    const auto f = test_support::read_fixture_tokens("o200k_base");
    if (!f) return nullptr;
    auto out = std::make_unique<O200k>();
    auto permit = acquire_vocab_build_permit(1'073'741'824ULL);
    check(permit.has_value(), "permit");
    auto v = build_vocabulary_from_id_ordered(f->token_bytes, f->byte_offsets, f->present, 199'999,
                                              std::nullopt, *permit);
    check(v.has_value(), "o200k vocabulary");
    out->handle = std::move(*v);
    auto t = build_vocabulary_trie(out->handle.canonical->prepared(), out->handle.fingerprint,
                                   kTrieCacheBuildLimits);
    check(t.has_value(), "o200k trie");
    out->trie = std::make_shared<const ByteTrie>(std::move(*t));
    auto dfa = from_regex(JSON_STRING_BODY_PATTERN);
    check(dfa.has_value() && dfa->state_count() == 26, "JSON string body automaton");
    out->dfa = std::make_shared<const ByteDfa>(std::move(*dfa));
    out->packed = bind(*out, BindMode::Packed);
    out->lazy = bind(*out, BindMode::Lazy);
    for (std::uint32_t id = 0; id < 256; ++id) {
      const auto bytes = lookup_token_bytes(*out->handle.canonical, id);
      if (bytes && bytes->size() == 1 && (*bytes)[0] == 'a') out->token_a = id;
    }
    const auto ids = allowed_token_ids(*out->lazy, out->dfa->start());
    check(ids.has_value() && ids->size() == 195'375, "densest start row");
    return out;
  }();
  return data.get();
}

#define VQ_O200K_OR_SKIP(o)                                                       \
  const O200k* o = o200k();                                                       \
  if (o == nullptr) {                                                             \
    state.SkipWithError("o200k_base tokens.txt not found (set VQ_FIXTURES_DIR)"); \
    return;                                                                       \
  }

void serve_steps(benchmark::State& state, const std::shared_ptr<const IndexArtifact>& artifact,
                 const O200k& o) {
  // The state after one "a" is the body's loop state; "a" keeps the session there.
  RegularSession session{artifact, o.dfa->start()};
  std::vector<std::uint8_t> buffer(25'000);
  const std::uint32_t token = o.token_a;
  check(advance_index_session(session, token).has_value(), "first \"a\"");
  {
    const std::uint32_t one[] = {session.state};
    check(fill_mask_bytes(*artifact, one, buffer, std::nullopt).has_value(), "first mask");
    RegularSession probe = session;
    check(advance_index_session(probe, token).has_value() && probe.state == session.state,
          "\"a\" loops on the body");
  }
  for (auto _ : state) {
    const std::uint32_t one[] = {session.state};
    auto filled = fill_mask_bytes(*artifact, one, buffer, std::nullopt);
    benchmark::DoNotOptimize(filled);
    auto moved = advance_index_session(session, token);
    benchmark::DoNotOptimize(moved);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * 25'000);
}

void BM_ServeMaskStep_Packed_O200k(benchmark::State& state) {
  VQ_O200K_OR_SKIP(o);
  serve_steps(state, o->packed, *o);
}
BENCHMARK(BM_ServeMaskStep_Packed_O200k);

void BM_ServeMaskStep_LazyCached_O200k(benchmark::State& state) {
  VQ_O200K_OR_SKIP(o);
  serve_steps(state, o->lazy, *o);
}
BENCHMARK(BM_ServeMaskStep_LazyCached_O200k);

void BM_RowCopyBaseline_O200k(benchmark::State& state) {
  VQ_O200K_OR_SKIP(o);
  const auto row = o->packed->packed->row(o->dfa->start());
  std::vector<std::uint8_t> buffer(25'000);
  for (auto _ : state) {
    std::memcpy(buffer.data(), row.data(), 25'000);
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * 25'000);
}
BENCHMARK(BM_RowCopyBaseline_O200k);

std::vector<std::uint32_t> batch_states(const O200k& o) {
  std::vector<std::uint32_t> states(64);
  for (std::size_t i = 0; i < states.size(); ++i) {
    states[i] = static_cast<std::uint32_t>(i % o.dfa->state_count());
  }
  return states;
}

void serve_batch(benchmark::State& state, const IndexArtifact& artifact, const O200k& o) {
  const auto states = batch_states(o);
  for (const std::uint32_t s : states) check(fetch_mask_row(artifact, s).has_value(), "warm");
  std::vector<std::uint8_t> buffer(64 * 25'000);
  for (auto _ : state) {
    auto filled = fill_mask_bytes(artifact, states, buffer, std::nullopt);
    benchmark::DoNotOptimize(filled);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * 64 * 25'000);
}

void BM_ServeMaskBatch64_Packed_O200k(benchmark::State& state) {
  VQ_O200K_OR_SKIP(o);
  serve_batch(state, *o->packed, *o);
}
BENCHMARK(BM_ServeMaskBatch64_Packed_O200k);

void BM_ServeMaskBatch64_LazyCached_O200k(benchmark::State& state) {
  VQ_O200K_OR_SKIP(o);
  serve_batch(state, *o->lazy, *o);
}
BENCHMARK(BM_ServeMaskBatch64_LazyCached_O200k);

void BM_RowCopyBaseline64_O200k(benchmark::State& state) {
  VQ_O200K_OR_SKIP(o);
  const auto states = batch_states(*o);
  std::vector<std::uint8_t> buffer(64 * 25'000);
  for (auto _ : state) {
    for (std::size_t i = 0; i < states.size(); ++i) {
      std::memcpy(buffer.data() + i * 25'000, o->packed->packed->row(states[i]).data(), 25'000);
    }
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * 64 * 25'000);
}
BENCHMARK(BM_RowCopyBaseline64_O200k);

// The first mask from one state, each iteration on a fresh lazy artifact (bound untimed).
void time_first_lazy_mask(benchmark::State& state, const O200k& o, std::uint32_t from_state) {
  std::vector<std::uint8_t> buffer(25'000);
  const std::uint32_t from[] = {from_state};
  for (auto _ : state) {
    state.PauseTiming();
    auto fresh = bind(o, BindMode::Lazy);
    state.ResumeTiming();
    auto filled = fill_mask_bytes(*fresh, from, buffer, std::nullopt);
    benchmark::DoNotOptimize(filled);
    benchmark::ClobberMemory();
    state.PauseTiming();
    check(filled.has_value() && fresh->row_cache->cached_bytes.load() == 25'064, "first mask");
    fresh.reset();
    state.ResumeTiming();
  }
}

void BM_FirstLazyMask_O200k(benchmark::State& state) {
  VQ_O200K_OR_SKIP(o);
  time_first_lazy_mask(state, *o, o->dfa->start());
}
BENCHMARK(BM_FirstLazyMask_O200k)->Unit(benchmark::kMicrosecond);

// The first lazy mask of a larger automaton: a JSON string of at most 64 characters (2,436 states,
// 43 classes), from just after its opening quote, on a fresh lazy artifact.
void BM_FirstLazyMask_MaxLengthString_O200k(benchmark::State& state) {
  VQ_O200K_OR_SKIP(o);
  auto dfa = from_regex("\"" + std::string(JSON_STRING_CHAR_PATTERN) + "{0,64}\"");
  check(dfa.has_value() && dfa->state_count() == 2'436, "bounded string automaton");
  const auto inside = dfa->walk(dfa->start(), "\"");
  check(inside.has_value(), "opening quote");
  O200k bounded{o->handle, o->trie, std::make_shared<const ByteDfa>(std::move(*dfa)),
                nullptr,   nullptr, 0};
  time_first_lazy_mask(state, bounded, *inside);
}
BENCHMARK(BM_FirstLazyMask_MaxLengthString_O200k)->Unit(benchmark::kMicrosecond);

// One suite schema that compiles to one automaton, with the token ids of its valid instances.
struct ReplaySchema {
  std::shared_ptr<const ByteDfa> dfa;
  std::vector<std::vector<std::uint32_t>> instances;
};

// The longest token that starts `text` at `at`, by the o200k trie (its first id); every byte is a
// token of o200k, so there is always one.
std::pair<std::uint32_t, std::size_t> longest_token(const ByteTrie& trie, std::string_view text,
                                                    std::size_t at) {
  const auto edge_offsets = trie.node_edge_offsets();
  const auto labels = trie.edge_labels();
  const auto targets = trie.edge_targets();
  std::uint32_t node = 0;
  std::pair<std::uint32_t, std::size_t> best{0, 0};
  for (std::size_t i = at; i < text.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(text[i]);
    std::uint32_t next = 0;
    for (std::uint32_t e = edge_offsets[node]; e < edge_offsets[node + 1]; ++e) {
      if (labels[e] == b) next = targets[e];
    }
    if (next == 0) break;
    node = next;
    if (const auto ids = trie.leaf_ids(node); !ids.empty()) best = {ids[0], i + 1 - at};
  }
  return best;
}

const std::vector<ReplaySchema>* suite_replay(const O200k& o) {
  static const std::unique_ptr<const std::vector<ReplaySchema>> data = [&o] {
    auto out = std::make_unique<std::vector<ReplaySchema>>();
    for (const bench_support::SuiteDraft& draft : bench_support::kSuiteDrafts) {
      bench_support::for_each_suite_group(draft, [&](AstNode group) {
        std::optional<AstNode> schema;
        std::optional<AstNode> tests;
        for (const AstMember m : group.members()) {
          if (m.key == "schema") schema = m.value;
          if (m.key == "tests") tests = m.value;
        }
        if (!schema || !tests) return;
        const auto text = bench_support::schema_with_dialect(*schema, draft.dialect);
        check(text.has_value(), "schema text");
        const auto lowered = compile_schema(*text, {});
        if (!lowered || !lowered->ir->is_supported()) return;
        auto dfa = compile_regular_ir(*lowered->ir);
        if (!dfa) return;
        ReplaySchema r;
        r.dfa = std::make_shared<const ByteDfa>(std::move(*dfa));
        for (const AstNode test : tests->elements()) {
          std::optional<AstNode> data_node;
          bool valid = false;
          for (const AstMember m : test.members()) {
            if (m.key == "data") data_node = m.value;
            if (m.key == "valid") valid = m.value.bool_value();
          }
          if (!data_node || !valid) continue;
          std::string instance;
          check(write_canonical_json(*data_node, instance).has_value(), "instance text");
          if (!r.dfa->matches(instance)) continue;
          std::vector<std::uint32_t> ids;
          for (std::size_t at = 0; at < instance.size();) {
            const auto [id, length] = longest_token(*o.trie, instance, at);
            check(length > 0, "a token at every position");
            ids.push_back(id);
            at += length;
          }
          r.instances.push_back(std::move(ids));
        }
        out->push_back(std::move(r));
      });
    }
    return out;
  }();
  return data.get();
}

// The replay; `full_walk` drops the catalogue from each artifact, so every row is the full walk.
void serve_replay(benchmark::State& state, bool full_walk) {
  VQ_O200K_OR_SKIP(o);
  const std::vector<ReplaySchema>& schemas = *suite_replay(*o);
  if (schemas.empty()) {
    state.SkipWithError("the JSON Schema Test Suite is absent");
    return;
  }
  std::vector<std::uint8_t> buffer(25'000);
  std::vector<double> micros;
  std::size_t masks_per_pass = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::size_t before = micros.size();
    for (const ReplaySchema& r : schemas) {
      auto bound = bind_executable(o->handle, r.dfa, provenance(), BindMode::Lazy,
                                   BoundTrie{o->trie, o->handle.fingerprint});
      check(bound.has_value(), "replay bind");
      if (full_walk) bound->catalogue = nullptr;
      const auto artifact = std::make_shared<const IndexArtifact>(std::move(*bound));
      for (const auto& ids : r.instances) {
        RegularSession session{artifact, r.dfa->start()};
        for (const std::uint32_t id : ids) {
          const std::uint32_t from[] = {session.state};
          const auto t0 = std::chrono::steady_clock::now();
          auto filled = fill_mask_bytes(*artifact, from, buffer, std::nullopt);
          const auto t1 = std::chrono::steady_clock::now();
          benchmark::DoNotOptimize(filled);
          check(filled.has_value(), "replay mask");
          micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
          check(advance_index_session(session, id).has_value(), "replay token");
        }
      }
    }
    masks_per_pass = micros.size() - before;
    state.ResumeTiming();
  }
  std::vector<double> sorted = micros;
  std::sort(sorted.begin(), sorted.end());
  double sum = 0;
  for (const double m : sorted) sum += m;
  const auto at = [&](double q) {
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * sorted.size()))];
  };
  state.counters["schemas"] = static_cast<double>(schemas.size());
  state.counters["masks"] = static_cast<double>(masks_per_pass);
  state.counters["mean_us"] = sum / static_cast<double>(sorted.size());
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = sorted.back();
}

void BM_ServeReplay_SuiteDfa_O200k(benchmark::State& state) {
  serve_replay(state, false);
}
BENCHMARK(BM_ServeReplay_SuiteDfa_O200k)->Unit(benchmark::kMillisecond)->Iterations(20);

// The same replay with every row by the full walk, as before the catalogue served rows.
void BM_ServeReplay_SuiteDfa_FullWalk_O200k(benchmark::State& state) {
  serve_replay(state, true);
}
BENCHMARK(BM_ServeReplay_SuiteDfa_FullWalk_O200k)->Unit(benchmark::kMillisecond)->Iterations(20);

// One token "a" gives a trie whose walk stack is 1: 1,241 states x 54,062 words make the
// estimate 4 x 67,090,942 + 71,680 + 8 = 268,435,456, exactly the cap.
void BM_BindPacked_AtCap(benchmark::State& state) {
  std::vector<std::uint8_t> bytes = {'a'};
  std::vector<std::uint32_t> offsets = {0, 1};
  std::vector<std::uint32_t> ids = {0};
  std::vector<std::uint32_t> id_offsets = {0, 1};
  auto permit = acquire_vocab_build_permit(1'073'741'824ULL);
  check(permit.has_value(), "permit");
  auto handle =
      build_vocabulary_from_packed(bytes, offsets, ids, id_offsets, 1, 54'062ULL * 32, *permit);
  check(handle.has_value(), "vocabulary");
  release_memory_permit(std::move(*permit));
  auto trie = build_vocabulary_trie(handle->canonical->prepared(), handle->fingerprint,
                                    kTrieCacheBuildLimits);
  check(trie.has_value() && trie->max_walk_stack() == 1, "trie");
  const BoundTrie bound{std::make_shared<const ByteTrie>(std::move(*trie)), handle->fingerprint};
  ByteDfaTables t;
  t.row_offsets = {0, 0};
  for (std::uint32_t s = 1; s < 1'241; ++s) {
    t.edges.push_back({0, s + 1 < 1'241 ? s + 1 : s});
    t.row_offsets.push_back(static_cast<std::uint32_t>(t.edges.size()));
  }
  t.accepting.assign(1'241, 0);
  t.accepting.back() = 1;
  t.start = 1;
  auto dfa = ByteDfa::from_tables(std::move(t));
  check(dfa.has_value(), "chain automaton");
  const auto shared = std::make_shared<const ByteDfa>(std::move(*dfa));
  for (auto _ : state) {
    auto a = bind_executable(*handle, shared, provenance(), BindMode::Packed, bound);
    check(a.has_value(), "bind at the cap");
    benchmark::DoNotOptimize(a);
  }
  state.SetBytesProcessed(state.iterations() * 268'363'768);
}
BENCHMARK(BM_BindPacked_AtCap)->Unit(benchmark::kMillisecond)->Iterations(5);

// 1,024 rows of 65,536 words (width 2,097,152): exactly the batch buffer cap.
void BM_FillMaskBytes_AtBufferCap(benchmark::State& state) {
  std::vector<std::uint8_t> bytes = {'a'};
  std::vector<std::uint32_t> offsets = {0, 1};
  std::vector<std::uint32_t> ids = {0};
  std::vector<std::uint32_t> id_offsets = {0, 1};
  auto permit = acquire_vocab_build_permit(1'073'741'824ULL);
  check(permit.has_value(), "permit");
  auto handle =
      build_vocabulary_from_packed(bytes, offsets, ids, id_offsets, 1, 2'097'152, *permit);
  check(handle.has_value(), "vocabulary");
  release_memory_permit(std::move(*permit));
  auto trie = build_vocabulary_trie(handle->canonical->prepared(), handle->fingerprint,
                                    kTrieCacheBuildLimits);
  check(trie.has_value(), "trie");
  auto dfa = from_regex("a*");
  check(dfa.has_value(), "automaton");
  auto a = bind_executable(
      *handle, std::make_shared<const ByteDfa>(std::move(*dfa)), provenance(), BindMode::Lazy,
      BoundTrie{std::make_shared<const ByteTrie>(std::move(*trie)), handle->fingerprint});
  check(a.has_value(), "bind");
  const std::vector<std::uint32_t> states(1'024, a->dfa->start());
  check(mask_words_length(*a, states.size(), std::nullopt) == 67'108'864ULL, "at the cap");
  std::vector<std::uint8_t> out(4 * 67'108'864ULL);
  for (auto _ : state) {
    auto filled = fill_mask_bytes(*a, states, out, std::nullopt);
    check(filled.has_value(), "fill");
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * 4 * 67'108'864LL);
}
BENCHMARK(BM_FillMaskBytes_AtBufferCap)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace velquarix

BENCHMARK_MAIN();
