// The executable cache: its counting as one table of requests (two levels, budget 0, an entry of
// exactly the budget, purges), hits that compute nothing, the roads that meet at one IR key, the
// resource road, single flight under eight threads (one build, a failing build, a purge during a
// held build, a builder that throws), weak entries whose executable died, and the queue
// compaction under random traffic against an LRU model.

#include "core/runtime/executable_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/frontend/json_schema/compile_schema.hpp"
#include "core/ir/canonical_hash.hpp"
#include "core/wire/wire_envelope.hpp"
#include "tests/support/build_coordinator.hpp"

namespace velquarix {

using BuildCoordinator = test_support::BuildCoordinator<ExecutableInputKind>;

struct ExecutableCacheTestAccess {
  static void install(ExecutableCache& cache, BuildCoordinator& coordinator) {
    cache.hooks_.context = &coordinator;
    cache.hooks_.before_build = [](void* context, const ExecutableInputKey& key) {
      static_cast<BuildCoordinator*>(context)->on_build(key.kind);
    };
    cache.hooks_.on_join = [](void* context, const ExecutableInputKey&) {
      static_cast<BuildCoordinator*>(context)->on_join();
    };
  }

  // Digests of the kept entries of `kind`.
  static std::set<Digest32> kept(const ExecutableCache& cache, ExecutableInputKind kind) {
    std::lock_guard lock(cache.mutex_);
    std::set<Digest32> out;
    for (const auto& [digest, list] : cache.ready_) {
      for (const ExecutableEntry& e : list) {
        if (e.key.kind == kind) out.insert(digest);
      }
    }
    return out;
  }

  // The retention invariants, or the first one that fails: `bytes_` and `entries_` are the sums
  // over the entries, bytes within the budget, each entry sized by its kind's rule and with
  // exactly one current item in the queue, the queue within its compaction bound, nothing left in
  // flight.
  static std::string violation(const ExecutableCache& cache) {
    std::lock_guard lock(cache.mutex_);
    std::uint64_t sum = 0;
    std::uint64_t count = 0;
    for (const auto& [digest, list] : cache.ready_) {
      if (list.empty()) return "an empty list is kept";
      for (const ExecutableEntry& e : list) {
        sum += e.size;
        count += 1;
        const auto current = std::count_if(
            cache.lru_.begin(), cache.lru_.end(), [&](const ExecutableCache::LruItem& item) {
              return item.digest == digest && item.stamp == e.stamp;
            });
        if (current != 1) return "an entry has " + std::to_string(current) + " current items";
        if (e.key.kind == ExecutableInputKind::Ir) {
          if (e.value.index() != 0) return "an IR entry is weak";
          if (e.size != executable_retained_size(*std::get<0>(e.value))) return "IR entry size";
        } else {
          if (e.value.index() != 1) return "an input entry is strong";
          if (e.size != e.key.input_bytes().size() + 344) return "input entry size";
        }
        if (executable_input_digest(e.key) != digest) return "an entry under a foreign digest";
      }
    }
    if (sum != cache.bytes_) return "bytes is not the sum of the entries";
    if (count != cache.entries_) return "entries is not the number of entries";
    if (cache.bytes_ > cache.byte_budget_) return "bytes exceeds the budget";
    const std::size_t bound = 4 * std::max<std::uint64_t>(cache.entries_, 1) + 64;
    if (cache.lru_.size() > bound) return "queue above its compaction bound";
    if (!cache.in_flight_.empty()) return "a build is left in flight";
    return {};
  }
};

namespace {

constexpr std::uint64_t kRoomy = 1 << 24;

std::shared_ptr<const SchemaIR> lower(std::string_view text) {
  auto lowered = compile_schema(text, {});
  EXPECT_TRUE(lowered.has_value()) << text;
  return lowered ? lowered->ir : nullptr;
}

Result<ExecutablePtr> text_request(ExecutableCache& cache, std::string_view text) {
  return get_or_compile_schema(cache, text, LoweringOptions{});
}

// `threads` calls of `request` at once; every result, in thread order.
std::vector<Result<ExecutablePtr>> together(int threads,
                                            const std::function<Result<ExecutablePtr>()>& request) {
  std::vector<std::optional<Result<ExecutablePtr>>> slots(threads);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&, i] { slots[i].emplace(request()); });
  for (auto& t : pool) t.join();
  std::vector<Result<ExecutablePtr>> out;
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

// `ir` with one more (made-up) diagnostic: its builds fail with that diagnostic's error.
std::shared_ptr<const SchemaIR> with_diagnostic(const SchemaIR& ir) {
  auto copy = std::make_shared<SchemaIR>(ir);
  const auto at = static_cast<std::uint32_t>(copy->strings.size());
  copy->strings += "/x";
  Diagnostic d;
  d.node = copy->root;
  d.pointer = StrRef{at, 2};
  d.keyword = StrRef{at, 0};
  copy->diagnostics.push_back(d);
  return copy;
}

constexpr std::string_view kBoolean = R"({"type":"boolean"})";
constexpr std::string_view kBooleanSpaced = R"({ "type" : "boolean" })";
constexpr std::string_view kNull = R"({"type":"null"})";

std::uint64_t input_entry(std::string_view text) { return text.size() + 344; }

TEST(ExecutableCache, CountsRequestsAsTheyGo) {
  ExecutableCache sizing(kRoomy);
  const auto boolean = text_request(sizing, kBoolean);
  const auto null = text_request(sizing, kNull);
  ASSERT_TRUE(boolean && null);
  const std::uint64_t sx = executable_retained_size(**boolean);
  const std::uint64_t sn = executable_retained_size(**null);
  ASSERT_LT(sn, sx);  // the exact-budget case evicts the smaller entry

  ExecutableCache cache(kRoomy);
  ExecutableCache none(0);
  ExecutableCache exact(sx);
  ExecutableCache short_by_one(sx - 1);
  std::vector<ExecutablePtr> got;
  const auto take = [&](Result<ExecutablePtr> r) {
    ASSERT_TRUE(r.has_value()) << fmt_engine_error(r.error());
    got.push_back(*r);
  };
  struct Step {
    const char* what;
    ExecutableCache* cache;
    std::function<void()> run;
    CacheStats want;  // hits, misses, evictions, oversized_bypasses, entries, bytes
  };
  const std::uint64_t wb = input_entry(kBoolean);
  const std::uint64_t ws = input_entry(kBooleanSpaced);
  const Step steps[] = {
      {"a new text: a miss per level, a weak and a strong entry", &cache,
       [&] { take(text_request(cache, kBoolean)); }, {0, 2, 0, 0, 2, wb + sx}},
      {"the same text: the weak entry answers", &cache,
       [&] { take(text_request(cache, kBoolean)); }, {1, 2, 0, 0, 2, wb + sx}},
      {"another text lowering to the same IR: a miss, then a hit on the IR", &cache,
       [&] { take(text_request(cache, kBooleanSpaced)); }, {2, 3, 0, 0, 3, wb + ws + sx}},
      {"a purge keeps the traffic counters", &cache, [&] { purge_executable_cache(cache); },
       {2, 3, 0, 0, 0, 0}},
      {"the same text after the purge builds again", &cache,
       [&] { take(text_request(cache, kBoolean)); }, {2, 5, 0, 0, 2, wb + sx}},
      {"budget 0: two bypasses per text", &none, [&] { take(text_request(none, kBoolean)); },
       {0, 2, 0, 2, 0, 0}},
      {"budget 0: and again, nothing was kept", &none,
       [&] { take(text_request(none, kBoolean)); }, {0, 4, 0, 4, 0, 0}},
      {"budget of exactly one executable: a smaller one first", &exact,
       [&] { take(get_or_build_executable(exact, lower(kNull))); }, {0, 1, 0, 0, 1, sn}},
      {"an entry of exactly the budget is kept once the other is evicted", &exact,
       [&] { take(get_or_build_executable(exact, lower(kBoolean))); }, {0, 2, 1, 0, 1, sx}},
      {"one byte larger than the budget is a bypass", &short_by_one,
       [&] { take(get_or_build_executable(short_by_one, lower(kBoolean))); },
       {0, 1, 0, 1, 0, 0}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.run();
    EXPECT_EQ(snapshot_executable_cache_stats(*step.cache), step.want);
    EXPECT_EQ(ExecutableCacheTestAccess::violation(*step.cache), "");
  }
  // Steps 1 to 3 answered with one executable; the purge and budget 0 give fresh ones.
  ASSERT_EQ(got.size(), 9u);
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(got[0], got[2]);
  EXPECT_NE(got[0], got[3]);
  EXPECT_NE(got[4], got[5]);
}

TEST(ExecutableCache, AHitComputesNoCanonicalHashOrBackend) {
  ExecutableCache cache(kRoomy);
  BuildCoordinator coordinator;
  ExecutableCacheTestAccess::install(cache, coordinator);
  const auto first = text_request(cache, kBoolean);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(coordinator.builds, 2);

  // A fresh IR object, its hash and route cells empty, asked at the IR level; then the text.
  auto fresh = lower(kBoolean);
  const SchemaIR* observed = fresh.get();
  std::shared_ptr<const SchemaIR> watch = fresh;
  const std::uint64_t hashes = detail::canonical_hash_computations();
  const auto by_ir = get_or_build_executable(cache, std::move(fresh));
  const auto by_text = text_request(cache, kBoolean);
  ASSERT_TRUE(by_ir && by_text);
  EXPECT_EQ(*by_ir, *first);
  EXPECT_EQ(*by_text, *first);
  EXPECT_EQ(detail::canonical_hash_computations(), hashes);
  EXPECT_EQ(observed->routes_cell.get(), nullptr);
  EXPECT_EQ(observed->canonical_hash_cell.get(), nullptr);
  EXPECT_EQ(coordinator.builds, 2);
  EXPECT_EQ(watch.use_count(), 1);  // the cache gave its share back
  EXPECT_EQ(snapshot_executable_cache_stats(cache).hits, 2u);
}

TEST(ExecutableCache, RoadsMeetAtTheIrKey) {
  ExecutableCache cache(kRoomy);
  auto ir = lower(R"({"not":{"type":"string"}})");
  const std::vector<std::uint8_t> wire = encode_wire(*ir);

  // Text road and wire road: two first-level misses, one executable.
  const auto by_text = text_request(cache, R"({"not":{"type":"string"}})");
  const auto by_wire = get_or_decode_ir(cache, wire);
  ASSERT_TRUE(by_text && by_wire);
  EXPECT_EQ(*by_text, *by_wire);
  EXPECT_EQ((*by_wire)->backend->tag, 2u);
  EXPECT_EQ(*(*by_wire)->semantic_bytes, wire);
  const std::uint64_t bytes = input_entry(R"({"not":{"type":"string"}})") + wire.size() + 344 +
                              executable_retained_size(**by_text);
  EXPECT_EQ(snapshot_executable_cache_stats(cache), (CacheStats{1, 3, 0, 0, 3, bytes}));
  EXPECT_EQ(get_or_decode_ir(cache, wire).value(), *by_text);  // the wire entry answers

  // Bytes the hash leaves out (here an unused byte at the end of the string blob; equally the
  // diagnostics) make other semantic bytes: a second executable with the same canonical hash.
  auto padded = std::make_shared<SchemaIR>(*ir);
  padded->strings.push_back('#');
  const auto other = get_or_build_executable(cache, padded);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*other, *by_text);
  EXPECT_NE(*(*other)->semantic_bytes, wire);
  EXPECT_EQ((*other)->canonical_hash, (*by_text)->canonical_hash);
  auto diagnosed = with_diagnostic(*ir);
  EXPECT_EQ(compute_canonical_hash(*diagnosed), (*by_text)->canonical_hash);
  EXPECT_NE(encode_wire(*diagnosed), wire);

  // A failed decode is a miss and keeps nothing.
  const std::vector<std::uint8_t> garbage(50, 0);
  const auto before = snapshot_executable_cache_stats(cache);
  EXPECT_FALSE(get_or_decode_ir(cache, garbage).has_value());
  const auto after = snapshot_executable_cache_stats(cache);
  EXPECT_EQ(after.misses, before.misses + 1);
  EXPECT_EQ(after.entries, before.entries);
  EXPECT_EQ(ExecutableCacheTestAccess::violation(cache), "");
}

TEST(ExecutableCache, ResourceRoad) {
  ExecutableCache cache(kRoomy);
  const std::string_view root = R"({"$ref":"https://example.com/b.json"})";
  const std::vector<ResourceDocument> docs = {
      {"https://example.com/b.json", R"({"type":"boolean"})"},
      {"https://example.com/a.json", R"({"type":"null"})"}};
  const std::vector<ResourceDocument> reversed = {docs[1], docs[0]};
  const auto first = get_or_compile_schema_with_resources(cache, root, std::nullopt, docs, {},
                                                          default_resource_limits());
  ASSERT_TRUE(first.has_value()) << fmt_engine_error(first.error());
  EXPECT_EQ(snapshot_executable_cache_stats(cache).misses, 2u);
  // The same documents listed the other way round: the same key, a hit.
  const auto again = get_or_compile_schema_with_resources(cache, root, std::nullopt, reversed, {},
                                                          default_resource_limits());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(snapshot_executable_cache_stats(cache).hits, 1u);

  // Nothing registered and no URI: still its own key, apart from the schema text's.
  const auto plain = get_or_compile_schema_with_resources(cache, kBoolean, std::nullopt, {}, {},
                                                          default_resource_limits());
  const auto text = text_request(cache, kBoolean);
  ASSERT_TRUE(plain && text);
  EXPECT_EQ(*plain, *text);
  // The resource road built the boolean IR (a miss at both levels); the text's own request then
  // missed its first level and met that IR at the second.
  EXPECT_EQ(snapshot_executable_cache_stats(cache),
            (CacheStats{2, 5, 0, 0, 5, snapshot_executable_cache_stats(cache).bytes}));

  // A registration failure is the build's result: a miss, nothing kept, the same error again.
  const std::vector<ResourceDocument> duplicate = {docs[0], docs[0]};
  const auto refused = get_or_compile_schema_with_resources(cache, root, std::nullopt, duplicate,
                                                            {}, default_resource_limits());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, ErrorCode::DuplicateResource);
  const auto refused_again = get_or_compile_schema_with_resources(
      cache, root, std::nullopt, duplicate, {}, default_resource_limits());
  ASSERT_FALSE(refused_again.has_value());
  EXPECT_EQ(refused_again.error(), refused.error());
  EXPECT_EQ(snapshot_executable_cache_stats(cache).misses, 7u);
  EXPECT_EQ(snapshot_executable_cache_stats(cache).entries, 5u);
  EXPECT_EQ(ExecutableCacheTestAccess::violation(cache), "");
}

TEST(ExecutableCache, EightCallersOfANewKeyShareOneBuild) {
  struct Road {
    const char* name;
    std::function<Result<ExecutablePtr>(ExecutableCache&)> request;
    CacheStats want;
  };
  const auto ir = lower(R"({"type":"number","minimum":0.5})");
  const Road roads[] = {
      {"IR", [&](ExecutableCache& c) { return get_or_build_executable(c, ir); },
       {7, 1, 0, 0, 1, 0}},
      {"schema text",
       [&](ExecutableCache& c) { return text_request(c, R"({"type":"number","minimum":0.5})"); },
       {7, 2, 0, 0, 2, 0}},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    ExecutableCache cache(kRoomy);
    BuildCoordinator coordinator;
    coordinator.joins_to_await = 7;
    ExecutableCacheTestAccess::install(cache, coordinator);
    const auto results = together(8, [&] { return road.request(cache); });
    EXPECT_EQ(coordinator.builds, static_cast<int>(road.want.misses));
    ASSERT_TRUE(results[0].has_value());
    for (const auto& r : results) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, *results[0]);
    }
    CacheStats stats = snapshot_executable_cache_stats(cache);
    stats.bytes = 0;
    EXPECT_EQ(stats, road.want);
    EXPECT_EQ(ExecutableCacheTestAccess::violation(cache), "");
  }
}

TEST(ExecutableCache, AFailingBuildGivesEveryCallerItsErrorAndKeepsNothing) {
  ExecutableCache cache(kRoomy);
  BuildCoordinator coordinator;
  coordinator.joins_to_await = 7;
  ExecutableCacheTestAccess::install(cache, coordinator);
  const auto failing = with_diagnostic(*lower(kBoolean));
  const auto results = together(8, [&] { return get_or_build_executable(cache, failing); });
  EXPECT_EQ(coordinator.builds, 1);
  ASSERT_FALSE(results[0].has_value());
  EXPECT_EQ(results[0].error().stage, Stage::L2);
  for (const auto& r : results) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), results[0].error());
  }
  EXPECT_EQ(snapshot_executable_cache_stats(cache), (CacheStats{0, 1, 0, 0, 0, 0}));
  // Nothing was kept: the next request builds again.
  coordinator.joins_to_await = 0;
  EXPECT_FALSE(get_or_build_executable(cache, failing).has_value());
  EXPECT_EQ(coordinator.builds, 2);
  EXPECT_EQ(snapshot_executable_cache_stats(cache), (CacheStats{0, 2, 0, 0, 0, 0}));
  EXPECT_EQ(ExecutableCacheTestAccess::violation(cache), "");
}

TEST(ExecutableCache, APurgeDuringABuildKeepsNothing) {
  ExecutableCache cache(kRoomy);
  BuildCoordinator coordinator;
  coordinator.held = ExecutableInputKind::Ir;
  ExecutableCacheTestAccess::install(cache, coordinator);
  std::optional<Result<ExecutablePtr>> builder;
  std::thread t([&] { builder.emplace(text_request(cache, kBoolean)); });
  coordinator.await_builds(2);  // the text's build, then its IR's, held
  purge_executable_cache(cache);
  coordinator.release();
  t.join();
  ASSERT_TRUE(builder->has_value());
  EXPECT_EQ(snapshot_executable_cache_stats(cache), (CacheStats{0, 2, 0, 0, 0, 0}));
  // The next request builds both levels again, and keeps them.
  const auto again = text_request(cache, kBoolean);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(*again, **builder);
  EXPECT_EQ(coordinator.builds, 4);
  EXPECT_EQ(snapshot_executable_cache_stats(cache).entries, 2u);
  EXPECT_EQ(ExecutableCacheTestAccess::violation(cache), "");
}

TEST(ExecutableCache, ABuilderThatThrowsFailsEveryWaiterThenTheKeyBuildsAgain) {
  ExecutableCache cache(kRoomy);
  BuildCoordinator coordinator;
  coordinator.joins_to_await = 7;
  coordinator.unwind = true;
  ExecutableCacheTestAccess::install(cache, coordinator);
  const auto ir = lower(kNull);
  const auto results = together(8, [&] { return get_or_build_executable(cache, ir); });
  EXPECT_EQ(coordinator.builds, 1);
  const EngineError want = EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L3,
                                             "schema executable builder failed to publish");
  for (const auto& r : results) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), want);
  }
  EXPECT_EQ(snapshot_executable_cache_stats(cache), (CacheStats{}));
  EXPECT_EQ(ExecutableCacheTestAccess::violation(cache), "");

  coordinator.unwind = false;
  coordinator.joins_to_await = 0;
  const auto rebuilt = get_or_build_executable(cache, ir);
  ASSERT_TRUE(rebuilt.has_value());
  EXPECT_EQ(coordinator.builds, 2);
  EXPECT_EQ(snapshot_executable_cache_stats(cache).misses, 1u);
}

TEST(ExecutableCache, AWeakEntryAnswersWhileItsExecutableLivesAndIsDroppedAfter) {
  ExecutableCache sizing(kRoomy);
  const std::uint64_t sb = executable_retained_size(*text_request(sizing, kBoolean).value());
  const std::uint64_t sn = executable_retained_size(*text_request(sizing, kNull).value());
  ASSERT_GE(sb, input_entry(kNull));
  // Room for the boolean text's two entries and the null IR's: the null text's weak entry then
  // evicts the oldest, the boolean IR's strong entry.
  ExecutableCache cache(sb + input_entry(kBoolean) + sn);
  BuildCoordinator coordinator;
  ExecutableCacheTestAccess::install(cache, coordinator);
  ExecutablePtr held = text_request(cache, kBoolean).value();
  ASSERT_TRUE(text_request(cache, kNull).has_value());
  const CacheStats evicted = snapshot_executable_cache_stats(cache);
  EXPECT_EQ(evicted.evictions, 1u);
  EXPECT_EQ(evicted.entries, 3u);
  EXPECT_TRUE(ExecutableCacheTestAccess::kept(cache, ExecutableInputKind::Ir).size() == 1);

  // A holder elsewhere keeps the executable: the weak entry still answers.
  EXPECT_EQ(text_request(cache, kBoolean).value(), held);
  EXPECT_EQ(snapshot_executable_cache_stats(cache).hits, evicted.hits + 1);

  // Once the last holder lets go, the next lookup drops the entry (no eviction) and builds.
  const std::weak_ptr<const SchemaExecutable> gone = held;
  held.reset();
  ASSERT_TRUE(gone.expired());
  coordinator.held = ExecutableInputKind::SchemaText;
  std::optional<Result<ExecutablePtr>> rebuilt;
  std::thread t([&] { rebuilt.emplace(text_request(cache, kBoolean)); });
  coordinator.await_builds(5);
  const CacheStats during = snapshot_executable_cache_stats(cache);
  EXPECT_EQ(during.evictions, evicted.evictions);
  EXPECT_EQ(during.entries, evicted.entries - 1);
  EXPECT_EQ(during.bytes, evicted.bytes - input_entry(kBoolean));
  EXPECT_EQ(during.misses, evicted.misses);
  coordinator.release();
  t.join();
  ASSERT_TRUE(rebuilt->has_value());
  EXPECT_EQ(snapshot_executable_cache_stats(cache).misses, evicted.misses + 2);
  EXPECT_EQ(ExecutableCacheTestAccess::violation(cache), "");
}

// Random traffic over schemas of different sizes with a budget that holds only some of them:
// after every call the retention invariants hold (bytes within the budget, one current queue item
// per entry, the queue bounded), and on IR-only traffic the kept set is exactly what a plain LRU
// list of the same sizes keeps, so compaction never changes which entry is evicted next.
TEST(ExecutableCache, QueueCompactionKeepsEvictionExactUnderRandomTraffic) {
  std::vector<std::string> texts;
  for (int n = 1; n <= 12; ++n) {
    texts.push_back(R"({"type":"string","maxLength":)" + std::to_string(n) + "}");
    texts.push_back(R"({"type":"integer","minimum":0,"maximum":)" + std::to_string(n * 37) +
                    "}");
  }
  std::vector<std::shared_ptr<const SchemaIR>> irs;
  std::vector<std::uint64_t> sizes;
  std::vector<Digest32> digests;
  ExecutableCache sizing(kRoomy);
  for (const std::string& t : texts) {
    irs.push_back(lower(t));
    sizes.push_back(executable_retained_size(*get_or_build_executable(sizing, irs.back()).value()));
    const ExecutableInputKey key{ExecutableInputKind::Ir,
                                 std::make_shared<const std::vector<std::uint8_t>>(
                                     encode_wire(*irs.back())),
                                 irs.back()->policy, std::nullopt};
    digests.push_back(executable_input_digest(key));
  }
  const std::uint64_t largest = *std::max_element(sizes.begin(), sizes.end());
  std::mt19937_64 rng(55);

  {  // IR keys only, against the model.
    const std::uint64_t budget = 3 * largest;
    ExecutableCache cache(budget);
    std::vector<std::size_t> model;  // least recently used first
    std::uint64_t model_bytes = 0;
    for (int call = 0; call < 3000; ++call) {
      // Skewed: a few hot schemas, so hits dominate and the queue needs compacting.
      const std::size_t i = rng() % 4 == 0 ? rng() % irs.size() : rng() % 3;
      ASSERT_TRUE(get_or_build_executable(cache, irs[i]).has_value());
      const auto at = std::find(model.begin(), model.end(), i);
      if (at != model.end()) {
        model.erase(at);
      } else {
        while (model_bytes + sizes[i] > budget) {
          model_bytes -= sizes[model.front()];
          model.erase(model.begin());
        }
        model_bytes += sizes[i];
      }
      model.push_back(i);
      std::set<Digest32> want;
      for (const std::size_t k : model) want.insert(digests[k]);
      ASSERT_EQ(ExecutableCacheTestAccess::kept(cache, ExecutableInputKind::Ir), want)
          << "call " << call;
      ASSERT_EQ(ExecutableCacheTestAccess::violation(cache), "") << "call " << call;
    }
    const CacheStats stats = snapshot_executable_cache_stats(cache);
    EXPECT_GT(stats.evictions, 100u);
    EXPECT_GT(stats.hits, 2000u);  // far more touches than the queue bound: it was compacted
  }
  {  // Both levels, with purges now and then.
    ExecutableCache cache(2 * largest + 2 * (texts.back().size() + 344));
    for (int call = 0; call < 3000; ++call) {
      const std::size_t i = rng() % 8 == 0 ? rng() % texts.size() : rng() % 2;
      if (rng() % 500 == 0) purge_executable_cache(cache);
      ASSERT_TRUE(text_request(cache, texts[i]).has_value());
      ASSERT_EQ(ExecutableCacheTestAccess::violation(cache), "") << "call " << call;
    }
    EXPECT_GT(snapshot_executable_cache_stats(cache).evictions, 100u);
  }
}

TEST(ExecutableCache, TheProcessCacheIsOneInstance) {
  ExecutableCache& a = process_executable_cache();
  ExecutableCache* b = nullptr;
  std::thread t([&] { b = &process_executable_cache(); });
  t.join();
  EXPECT_EQ(&a, b);
  EXPECT_EQ(a.byte_budget(), 268'435'456u);
}

}  // namespace
}  // namespace velquarix
