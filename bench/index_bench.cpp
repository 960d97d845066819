// Byte tries and packed mask tables on o200k_base (199,998 tokens, width 200,000): the trie build
// every new vocabulary pays once, and the packed fill every packed bind pays once per schema and
// vocabulary (_Catalogue: with the vocabulary's structured token catalogue, as a packed bind
// fills it). JsonStringBody is the densest common table (a free JSON string: 26 states, most
// tokens live from the start); IntegerRange is a small automaton (an integer without bounds)
// whose walk is cut at the first byte for almost every token. The table is zeroed inside the
// timed loop, as every bind hands the fill a zeroed table. Outputs are checked before timing.
//
// BM_JointWalk_StepTableAtCap_O200k / _OverCap_O200k: one lazy row of an automaton that keeps
// every token alive and moves to another state at every byte, with exactly as many state x class
// cells as the pre-order walk's table holds up front (191 x 16 = 3,056), and with one state more
// (rows are then made on demand, and freed as the walk goes deeper than the table has slots).
// BM_JointWalk_RowsOnDemandAtLimit_O200k / _Declined_O200k: the same shape with 4,096 states and
// wider rows (fewer slots): at 88 classes, the widest of a sweep over 16 .. 256 that the walk
// still finishes, freeing rows all along; at 92, the first it declines (after freeing rows until
// a free would gain too little), the memo walk then giving the row. Beside it the memo walk alone
// (_MemoOnly): the difference is the most a declined attempt cost in that sweep.
// BM_JointWalk_RowsOnDemandFreeCap: one walk that frees rows exactly as often as a walk may.
// BM_JointWalk_MaxLengthString*_O200k: the first lazy row of a schema string with a length bound
// ("(?:char){0,64}" quoted: 2,436 states, 43 classes), from just after the opening quote (the
// densest row), by joint_walk_state and by the memo walk alone; likewise an object of two such
// strings (2,151 states, 55 classes), from inside its first string.
// BM_BuildByteTrie_AtNodeFuel: the largest trie the trie caches accept (node fuel minus one).
// BM_BuildDeltaIndex_AtRowLimit: a delta row of the largest length a row may have.
//
// The fixture directory is $VQ_FIXTURES_DIR, else the one the build names.

#include <benchmark/benchmark.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/support/o200k.hpp"
#include "core/automaton/integer_range_regex.hpp"
#include "core/automaton/regex_road.hpp"
#include "core/gates/process_gates.hpp"
#include "core/index/delta_index.hpp"
#include "core/index/detail/preorder_walk.hpp"
#include "core/index/joint_walk.hpp"
#include "core/index/slice.hpp"
#include "core/index/trie.hpp"
#include "core/ir/json_string_patterns.hpp"
#include "core/vocab/buffer_build.hpp"
#include "tests/support/live_chain_automaton.hpp"

namespace velquarix {
namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "index_bench: %s\n", what);
    std::abort();
  }
}

using bench_support::o200k_vocabulary;

const ByteTrie* o200k_trie() {
  static const std::unique_ptr<const ByteTrie> trie = []() -> std::unique_ptr<const ByteTrie> {
    const CanonicalVocabulary* v = o200k_vocabulary();
    if (v == nullptr) return nullptr;
    auto t = build_vocabulary_trie(v->prepared(), v->fingerprint(), kTrieCacheBuildLimits);
    check(t.has_value(), "o200k trie");
    return std::make_unique<const ByteTrie>(std::move(*t));
  }();
  return trie.get();
}

void BM_BuildVocabularyTrie_O200k(benchmark::State& state) {
  const CanonicalVocabulary* v = o200k_vocabulary();
  if (v == nullptr) {
    state.SkipWithError("o200k_base tokens.txt not found (set VQ_FIXTURES_DIR)");
    return;
  }
  {
    auto t = build_vocabulary_trie(v->prepared(), v->fingerprint(), kTrieCacheBuildLimits);
    check(t.has_value(), "trie build");
    check(t->node_count() == 421'661 && t->max_walk_stack() == 320, "trie shape");
  }
  for (auto _ : state) {
    auto t = build_vocabulary_trie(v->prepared(), v->fingerprint(), kTrieCacheBuildLimits);
    benchmark::DoNotOptimize(t);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(v->record_count()));
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(v->prepared().blob.size()));
}
BENCHMARK(BM_BuildVocabularyTrie_O200k)->Unit(benchmark::kMillisecond);

// (state, node) pairs a walk of every state pops with a live state: the work of one fill.
std::uint64_t count_visits(const ByteTrie& trie, const ByteDfa& dfa) {
  std::uint64_t visits = 0;
  std::vector<JointWalkEntry> stack;
  for (std::uint32_t s = 1; s < dfa.state_count(); ++s) {
    stack.push_back({0, s});
    while (!stack.empty()) {
      const JointWalkEntry top = stack.back();
      stack.pop_back();
      ++visits;
      const auto edges = trie_node_edges(trie, top.node);
      for (std::size_t i = 0; i < edges->labels.size(); ++i) {
        const auto next = dfa.step(top.state, static_cast<std::uint8_t>(edges->labels[i]));
        if (next) stack.push_back({edges->targets[i], *next});
      }
    }
  }
  return visits;
}

// The structured token catalogue of o200k, built once.
const StructuredTokenCatalogue* o200k_catalogue() {
  static const std::shared_ptr<const StructuredTokenCatalogue> catalogue = [] {
    auto c = detail::build_structured_token_catalogue(*o200k_vocabulary(), vocab_build_gate());
    check(c != nullptr, "o200k catalogue");
    return c;
  }();
  return catalogue.get();
}

void fill_benchmark(benchmark::State& state, const ByteDfa& dfa, std::uint64_t start_bits,
                    const StructuredTokenCatalogue* catalogue = nullptr) {
  const ByteTrie* trie = o200k_trie();
  const std::uint64_t width = o200k_vocabulary()->mask_width();
  const std::uint64_t wpr = mask_words_for_width(width);
  std::vector<std::uint32_t> table(dfa.state_count() * wpr, 0);
  const auto fill = [&] {
    std::fill(table.begin(), table.end(), 0u);
    return fill_packed_mask_table(*trie, dfa, table, wpr, width, trie->max_walk_stack(),
                                  catalogue);
  };
  check(fill().has_value(), "fill");
  std::uint64_t bits = 0;
  for (std::uint64_t w = 0; w < wpr; ++w) {
    bits += static_cast<std::uint64_t>(std::popcount(table[dfa.start() * wpr + w]));
  }
  check(bits == start_bits, "start row bit count");
  for (auto _ : state) {
    auto r = fill();
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  state.counters["states"] = static_cast<double>(dfa.state_count());
  state.counters["visits"] = static_cast<double>(count_visits(*trie, dfa));
}

void BM_FillPackedMaskTable_JsonStringBody_O200k(benchmark::State& state) {
  if (o200k_vocabulary() == nullptr) {
    state.SkipWithError("o200k_base tokens.txt not found (set VQ_FIXTURES_DIR)");
    return;
  }
  auto dfa = from_regex(JSON_STRING_BODY_PATTERN);
  check(dfa.has_value(), "json string body automaton");
  fill_benchmark(state, *dfa, 195'375);
}
BENCHMARK(BM_FillPackedMaskTable_JsonStringBody_O200k)->Unit(benchmark::kMillisecond);

// The same fill as a packed bind makes it, with the vocabulary's catalogue: the plain tokens of
// every string state from its bitsets, the other tokens by walks of other_trie.
void BM_FillPackedMaskTable_JsonStringBody_Catalogue_O200k(benchmark::State& state) {
  if (o200k_vocabulary() == nullptr) {
    state.SkipWithError("o200k_base tokens.txt not found (set VQ_FIXTURES_DIR)");
    return;
  }
  auto dfa = from_regex(JSON_STRING_BODY_PATTERN);
  check(dfa.has_value(), "json string body automaton");
  fill_benchmark(state, *dfa, 195'375, o200k_catalogue());
}
BENCHMARK(BM_FillPackedMaskTable_JsonStringBody_Catalogue_O200k)->Unit(benchmark::kMillisecond);

// The same rows one state at a time through joint_walk_state, as lazy rows compute them: the
// pre-order walk with its per-walk state x class table (the dead state goes to the memo walk).
void BM_JointWalkAllStates_JsonStringBody_O200k(benchmark::State& state) {
  if (o200k_vocabulary() == nullptr) {
    state.SkipWithError("o200k_base tokens.txt not found (set VQ_FIXTURES_DIR)");
    return;
  }
  auto dfa = from_regex(JSON_STRING_BODY_PATTERN);
  check(dfa.has_value(), "json string body automaton");
  const ByteTrie* trie = o200k_trie();
  auto scratch = new_joint_walk_scratch(trie->max_walk_stack());
  auto mask = new_token_mask(o200k_vocabulary()->mask_width());
  check(scratch.has_value() && mask.has_value(), "scratch");
  for (auto _ : state) {
    for (std::uint32_t s = 0; s < dfa->state_count(); ++s) {
      std::fill(mask->words.begin(), mask->words.end(), 0u);
      auto r = joint_walk_state(*trie, *dfa, s, *scratch, *mask);
      benchmark::DoNotOptimize(r);
    }
  }
}
BENCHMARK(BM_JointWalkAllStates_JsonStringBody_O200k)->Unit(benchmark::kMillisecond);

// Every token live from every state: see live_chain_automaton.
ByteDfa all_live_automaton(std::uint32_t states, std::uint32_t classes) {
  auto dfa = test_support::live_chain_automaton(states, classes);
  check(dfa.has_value() && dfa->class_count() == classes, "all-live automaton");
  return std::move(*dfa);
}

// One row of `dfa` from `state` per iteration, by joint_walk_state or (memo_only) the memo walk;
// the row must have `bits` bits.
void walk_row(benchmark::State& state, const ByteDfa& dfa, std::uint32_t from, bool memo_only,
              std::uint64_t bits) {
  const ByteTrie* trie = o200k_trie();
  auto scratch = new_joint_walk_scratch(trie->max_walk_stack());
  auto mask = new_token_mask(o200k_vocabulary()->mask_width());
  check(scratch.has_value() && mask.has_value(), "scratch");
  for (auto _ : state) {
    std::fill(mask->words.begin(), mask->words.end(), 0u);
    auto r = memo_only ? detail::memo_joint_walk_state(*trie, dfa, from, *scratch, *mask)
                       : joint_walk_state(*trie, dfa, from, *scratch, *mask);
    benchmark::DoNotOptimize(r);
  }
  std::uint64_t set = 0;
  for (const std::uint32_t w : mask->words) set += static_cast<std::uint64_t>(std::popcount(w));
  check(set == bits, "row bit count");
  auto probe = new_token_mask(o200k_vocabulary()->mask_width());
  check(probe.has_value(), "probe");
  const bool fast =
      detail::preorder_joint_walk(*trie, dfa, from, *scratch, *probe) == detail::PreorderWalk::Done;
  state.counters["preorder"] = fast ? 1 : 0;
  state.counters["states"] = static_cast<double>(dfa.state_count());
  state.counters["classes"] = static_cast<double>(dfa.class_count());
}

void walk_all_live(benchmark::State& state, std::uint32_t states, std::uint32_t classes,
                   bool memo_only = false) {
  if (o200k_vocabulary() == nullptr) {
    state.SkipWithError("o200k_base tokens.txt not found (set VQ_FIXTURES_DIR)");
    return;
  }
  const ByteDfa dfa = all_live_automaton(states, classes);
  walk_row(state, dfa, dfa.start(), memo_only, 199'998);
}

void BM_JointWalk_StepTableAtCap_O200k(benchmark::State& state) {
  walk_all_live(state, 191, 16);
}
BENCHMARK(BM_JointWalk_StepTableAtCap_O200k)->Unit(benchmark::kMillisecond);

void BM_JointWalk_StepTableOverCap_O200k(benchmark::State& state) {
  walk_all_live(state, 192, 16);
}
BENCHMARK(BM_JointWalk_StepTableOverCap_O200k)->Unit(benchmark::kMillisecond);

void BM_JointWalk_RowsOnDemandAtLimit_O200k(benchmark::State& state) {
  walk_all_live(state, 4'096, 88);
}
BENCHMARK(BM_JointWalk_RowsOnDemandAtLimit_O200k)->Unit(benchmark::kMillisecond);

void BM_JointWalk_RowsOnDemandDeclined_O200k(benchmark::State& state) {
  walk_all_live(state, 4'096, 92);
}
BENCHMARK(BM_JointWalk_RowsOnDemandDeclined_O200k)->Unit(benchmark::kMillisecond);

void BM_JointWalk_RowsOnDemandDeclined_MemoOnly_O200k(benchmark::State& state) {
  walk_all_live(state, 4'096, 92, true);
}
BENCHMARK(BM_JointWalk_RowsOnDemandDeclined_MemoOnly_O200k)->Unit(benchmark::kMillisecond);

// The bound on frees: rows of 256 classes leave ten slots, and one path of 2,058 distinct states
// ("a" x 2,058 through a cycle of 2,199 states, every byte its own class) takes exactly the 256
// frees a walk may make, each freeing eight rows of 256 cells; the walk finishes.
void BM_JointWalk_RowsOnDemandFreeCap(benchmark::State& state) {
  const ByteDfa dfa = all_live_automaton(2'200, 256);
  const std::string path(2'058, 'a');
  const std::uint32_t ids[] = {0};
  const TrieRecord records[] = {
      {std::span(reinterpret_cast<const std::uint8_t*>(path.data()), path.size()), ids}};
  auto trie = build_byte_trie(records, Digest32{}, 1'000'000, 1'000'000);
  check(trie.has_value(), "path trie");
  auto scratch = new_joint_walk_scratch(trie->max_walk_stack());
  auto mask = new_token_mask(1);
  check(scratch.has_value() && mask.has_value(), "scratch");
  check(detail::preorder_joint_walk(*trie, dfa, dfa.start(), *scratch, *mask) ==
                detail::PreorderWalk::Done &&
            mask->words[0] == 1,
        "the walk finishes at the cap");
  for (auto _ : state) {
    mask->words[0] = 0;
    auto r = detail::preorder_joint_walk(*trie, dfa, dfa.start(), *scratch, *mask);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_JointWalk_RowsOnDemandFreeCap)->Unit(benchmark::kMicrosecond);

// A JSON string of at most `max_chars` characters, quoted.
std::string bounded_string(int max_chars) {
  return "\"" + std::string(JSON_STRING_CHAR_PATTERN) + "{0," + std::to_string(max_chars) + "}\"";
}

// The first row of `pattern` after `prefix`, by joint_walk_state or the memo walk alone.
void walk_schema_row(benchmark::State& state, const std::string& pattern, std::string_view prefix,
                     bool memo_only) {
  if (o200k_vocabulary() == nullptr) {
    state.SkipWithError("o200k_base tokens.txt not found (set VQ_FIXTURES_DIR)");
    return;
  }
  auto dfa = from_regex(pattern);
  check(dfa.has_value(), "schema automaton");
  const auto from = dfa->walk(dfa->start(), prefix);
  check(from.has_value(), "prefix");
  std::uint64_t want = 0;
  const CanonicalVocabulary& v = *o200k_vocabulary();
  for (std::size_t r = 0; r < v.record_count(); ++r) {
    const auto s = record_slices(v.prepared(), r);
    if (dfa->walk(*from, s.bytes)) want += s.ids.size();
  }
  walk_row(state, *dfa, *from, memo_only, want);
}

const std::string& max_length_string() {
  static const std::string pattern = bounded_string(64);
  return pattern;
}
const std::string& two_string_object() {
  static const std::string pattern =
      "\\{\"name\":" + bounded_string(32) + ",\"city\":" + bounded_string(24) + "\\}";
  return pattern;
}

void BM_JointWalk_MaxLengthString_O200k(benchmark::State& state) {
  walk_schema_row(state, max_length_string(), "\"", false);
}
BENCHMARK(BM_JointWalk_MaxLengthString_O200k)->Unit(benchmark::kMillisecond);

void BM_JointWalk_MaxLengthString_MemoOnly_O200k(benchmark::State& state) {
  walk_schema_row(state, max_length_string(), "\"", true);
}
BENCHMARK(BM_JointWalk_MaxLengthString_MemoOnly_O200k)->Unit(benchmark::kMillisecond);

void BM_JointWalk_MaxLengthStringObject_O200k(benchmark::State& state) {
  walk_schema_row(state, two_string_object(), "{\"name\":\"", false);
}
BENCHMARK(BM_JointWalk_MaxLengthStringObject_O200k)->Unit(benchmark::kMillisecond);

void BM_JointWalk_MaxLengthStringObject_MemoOnly_O200k(benchmark::State& state) {
  walk_schema_row(state, two_string_object(), "{\"name\":\"", true);
}
BENCHMARK(BM_JointWalk_MaxLengthStringObject_MemoOnly_O200k)->Unit(benchmark::kMillisecond);

void BM_FillPackedMaskTable_IntegerRange_O200k(benchmark::State& state) {
  if (o200k_vocabulary() == nullptr) {
    state.SkipWithError("o200k_base tokens.txt not found (set VQ_FIXTURES_DIR)");
    return;
  }
  auto dfa = from_regex(integer_range_regex(std::nullopt, std::nullopt));
  check(dfa.has_value(), "integer automaton");
  // Start row: the digit strings without a leading zero, "0" itself, and "-" alone.
  std::uint64_t want = 0;
  const CanonicalVocabulary& v = *o200k_vocabulary();
  for (std::size_t r = 0; r < v.record_count(); ++r) {
    const auto s = record_slices(v.prepared(), r);
    if (dfa->walk(dfa->start(), s.bytes)) want += s.ids.size();
  }
  fill_benchmark(state, *dfa, want);
}
BENCHMARK(BM_FillPackedMaskTable_IntegerRange_O200k)->Unit(benchmark::kMicrosecond);

// The largest trie the trie caches accept: 8,388,607 nodes, one below the node fuel. 2^20 tokens:
// three bytes, the big-endian form of i * 16, give 256 + 65,536 + 2^20 prefix nodes; a tail of
// six 'x' bytes (seven for the first 982,782 tokens) brings the total to the fuel minus one.
void BM_BuildByteTrie_AtNodeFuel(benchmark::State& state) {
  constexpr std::uint32_t kTokens = 1'048'576;
  constexpr std::uint32_t kLongTails = 982'782;
  std::vector<std::uint8_t> blob;
  blob.reserve(std::size_t{kTokens} * 10);
  std::vector<std::uint32_t> ids(kTokens);
  std::vector<std::size_t> starts;
  starts.reserve(kTokens + 1);
  for (std::uint32_t i = 0; i < kTokens; ++i) {
    starts.push_back(blob.size());
    const std::uint32_t k = i * 16;
    blob.push_back(static_cast<std::uint8_t>(k >> 16));
    blob.push_back(static_cast<std::uint8_t>(k >> 8));
    blob.push_back(static_cast<std::uint8_t>(k));
    blob.insert(blob.end(), i < kLongTails ? 7 : 6, static_cast<std::uint8_t>('x'));
    ids[i] = i;
  }
  starts.push_back(blob.size());
  std::vector<TrieRecord> records;
  records.reserve(kTokens);
  for (std::uint32_t i = 0; i < kTokens; ++i) {
    records.push_back({std::span(blob).subspan(starts[i], starts[i + 1] - starts[i]),
                       std::span(ids).subspan(i, 1)});
  }
  const auto build = [&] {
    return build_byte_trie(records, Digest32{}, kTrieCacheBuildLimits.node_fuel,
                           kTrieCacheBuildLimits.leaf_limit);
  };
  {
    auto t = build();
    check(t.has_value(), "trie at the node fuel");
    check(t->node_count() == kTrieCacheBuildLimits.node_fuel - 1, "node count at fuel - 1");
  }
  for (auto _ : state) {
    auto t = build();
    benchmark::DoNotOptimize(t);
  }
  state.counters["nodes"] = static_cast<double>(kTrieCacheBuildLimits.node_fuel - 1);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(blob.size()));
}
BENCHMARK(BM_BuildByteTrie_AtNodeFuel)->Unit(benchmark::kMillisecond)->Iterations(3);

// The delta index at its row limit: one byte string carrying 2,097,152 ids, every one listed in
// the start state's row.
void BM_BuildDeltaIndex_AtRowLimit(benchmark::State& state) {
  std::vector<std::uint32_t> ids(kMaxDeltaRowPairs);
  for (std::uint32_t i = 0; i < ids.size(); ++i) ids[i] = i;
  const std::uint8_t a = 'a';
  const TrieRecord records[] = {{std::span(&a, 1), ids}};
  auto trie = build_byte_trie(records, Digest32{}, kTrieCacheBuildLimits.node_fuel,
                              kTrieCacheBuildLimits.leaf_limit);
  auto dfa = from_regex("a");
  check(trie.has_value() && dfa.has_value(), "delta inputs");
  {
    auto index = build_delta_index(*dfa, *trie, BindMode::TrieDelta, ArtifactProvenance{});
    check(index.has_value() && index->rows[dfa->start()].size() == kMaxDeltaRowPairs,
          "delta row at the limit");
  }
  for (auto _ : state) {
    auto index = build_delta_index(*dfa, *trie, BindMode::TrieDelta, ArtifactProvenance{});
    benchmark::DoNotOptimize(index);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kMaxDeltaRowPairs));
}
BENCHMARK(BM_BuildDeltaIndex_AtRowLimit)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velquarix

BENCHMARK_MAIN();
