// Every call within its work bound: the shapes whose masks and commits step many side validators,
// with a mask before every o200k_base token as a decoding loop asks for them, and the worst shapes
// found just under the bound.
//
// BM_MaskWorkBound_Walk_O200k/<case>: the case's document cut by greedy longest match, a mask
// before every token, then the token committed; one round, the vocabulary's catalogue built
// before. Every mask must either hold the token that follows or fail with MaskWork, and every
// token must be taken. Counters: masks, failed (masks that failed with MaskWork), worst_ms (the
// slowest call's CPU time, mask or commit), worst_work (the units that call spent), worst_at
// (its token index), total_s (the whole walk's CPU time) and ns_per_unit (the most time one
// call of a million units or more spent per unit). VQ_BENCH_PRINT=1 prints every call.
//
// BM_MaskWorkBound_MaskJustUnder_O200k: one mask whose work lands just under `mask_work`;
// BM_MaskWorkBound_Commit: the commits the journal allowance bounds first (see each).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/support/structured_mask.hpp"
#include "tests/support/repeat_join.hpp"
#include "tests/support/small_vocabulary.hpp"
#include "tests/support/trie_tokens.hpp"

namespace velquarix {
namespace {

using bench_support::plan_or_abort;
using bench_support::thread_cpu_micros;

using test_support::repeat_join;

struct WalkCase {
  const char* name;
  std::string schema;
  std::string document;
};

std::vector<WalkCase> walk_cases() {
  const auto s = [](int i) { return std::to_string(i); };
  std::vector<WalkCase> cases;
  const auto k_objects = [&](const char* keyword, int n) {
    return std::string(R"({")") + keyword + R"(":[)" + repeat_join(n, ",", [&](int i) {
             return R"({"properties":{"k":{"const":)" + s(i) + R"(}},"required":["k"]})";
           }) + "]}";
  };
  cases.push_back({"anyOf65Objects", k_objects("anyOf", 65), R"({"k": 5})"});
  cases.push_back({"oneOf65Objects", k_objects("oneOf", 65), R"({"k": 5})"});
  cases.push_back({"anyOf256Objects", k_objects("anyOf", 256), R"({"k": 200})"});
  cases.push_back({"anyOf16Objects", k_objects("anyOf", 16), R"({"k": 5})"});
  cases.push_back({"anyOf32Objects", k_objects("anyOf", 32), R"({"k": 5})"});
  {
    std::string schema = R"({"type":"array","items":{"anyOf":[)";
    for (int b = 0; b < 30; ++b) {
      schema += (b == 0 ? "" : ",") + std::string(R"({"type":"object","properties":{)");
      schema += repeat_join(30, ",", [&](int p) {
        return "\"p" + s(p) + "\":{\"type\":\"integer\",\"minimum\":" + s(b) + "}";
      });
      schema += R"(},"required":["p)" + s(b) + "\"]}";
    }
    schema += "]}}";
    std::string document = "[";
    while (document.size() < 2'000) {
      if (document.size() > 1) document += ",";
      document += "{" + repeat_join(30, ",", [&](int p) { return "\"p" + s(p) + "\":99"; }) + "}";
    }
    document += "]";
    cases.push_back({"anyOf30x30", schema, document});
  }
  {
    std::string schema = R"({"type":"object","dependentSchemas":{)";
    std::string document = "{";
    for (int i = 0; i < 200; ++i) {
      schema += (i == 0 ? "\"d" : ",\"d") + s(i) +
                R"(":{"properties":{"v":{"type":"array","items":{"type":"integer"}}}})";
      document += "\"d" + s(i) + "\":1,";
    }
    schema += "}}";
    document += "\"v\":[";
    while (document.size() < 4'000) document += "1234,";
    document += "1]}";
    cases.push_back({"dependentSchemas200", schema, document});
  }
  {
    const std::string schema =
        R"({"$defs":{"n":{"anyOf":[{"type":"array","uniqueItems":true,"items":{"$ref":"#/$defs/n"}},)"
        R"({"type":"array","uniqueItems":true,"minItems":2,"items":{"$ref":"#/$defs/n"}}]}},)"
        R"("$ref":"#/$defs/n"})";
    cases.push_back(
        {"nestedUniqueItems", schema, std::string(9, '[') + std::string(9, ']')});
  }
  {
    const std::string schema =
        R"({"type":"object","allOf":[{"properties":{"a":{}},)"
        R"("patternProperties":{"^k[0-9]+$":{}}}],"unevaluatedProperties":false})";
    std::string document = "{";
    for (int i = 0; i < 2'000; ++i) document += (i == 0 ? "\"k" : ", \"k") + s(i) + "\": 0";
    document += "}";
    cases.push_back({"finiteKeys2000", schema, document});
  }
  cases.push_back({"stringAllOf32Patterns",
                   R"({"type":"string","allOf":[)" + repeat_join(32, ",", [&](int i) {
                     return R"({"pattern":"^[a-z ]*)" + std::string(1, char('a' + i % 26)) +
                            R"([a-z ]*$"})";
                   }) + "]}",
                   R"("the quick brown fox jumps over a lazy dog and very big whales")"});
  cases.push_back(
      {"allOf32RefsUnevaluated",
       R"({"$defs":{)" + repeat_join(32, ",", [&](int i) {
         return R"("d)" + s(i) + R"(":{"properties":{"a)" + s(i) + R"(":{"type":"integer"}}})";
       }) + R"(},"allOf":[)" + repeat_join(32, ",", [&](int i) {
         return R"({"$ref":"#/$defs/d)" + s(i) + R"("})";
       }) + R"(],"unevaluatedProperties":false})",
       R"({"a0": 1, "a7": 2, "a31": 3})"});
  {
    // A union of objects whose member is itself a union of objects, every branch live: a value's
    // first byte builds a branch state under each outer branch, 576 states in all.
    std::string schema = R"({"$defs":{"u":{"anyOf":[)" + repeat_join(24, ",", [&](int i) {
      return R"({"type":"object","properties":{"w":{"minimum":-)" + s(i) +
             R"(}},"required":["w"]})";
    }) + R"(]}},"anyOf":[)" + repeat_join(24, ",", [&](int i) {
      return R"({"properties":{"k":{"minimum":-)" + s(i) +
             R"(},"v":{"$ref":"#/$defs/u"}},"required":["k"]})";
    }) + "]}";
    cases.push_back({"anyOf24OfAnyOf24", schema, R"({"k": 5, "v": {"w": 3}})"});
  }
  cases.push_back({"recursiveArrays120",
                   R"({"$defs":{"a":{"anyOf":[{"type":"integer"},{"type":"array","items":{"$ref":"#/$defs/a"}}]}},"$ref":"#/$defs/a"})",
                   std::string(120, '[') + "1" + std::string(120, ']')});
  return cases;
}

void BM_MaskWorkBound_Walk_O200k(benchmark::State& state) {
  const test_support::BoundVocabulary* v = test_support::o200k_bound_vocabulary();
  if (v == nullptr) {
    state.SkipWithError("fixture o200k_base/tokens.txt not found (set VQ_FIXTURES_DIR)");
    return;
  }
  if (get_or_build_structured_token_catalogue(v->handle) == nullptr) std::abort();
  const std::vector<WalkCase> cases = walk_cases();
  const WalkCase& c = cases[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(c.name);
  const auto texts = test_support::token_texts_of(*v->trie, v->handle.canonical->mask_width());
  const std::vector<std::uint32_t> ids = test_support::greedy_tokenize(*v->trie, c.document);
  const auto plan = plan_or_abort(c.schema);
  std::vector<std::uint8_t> out(4 * mask_words_for_width(v->handle.canonical->mask_width()));
  const bool print = std::getenv("VQ_BENCH_PRINT") != nullptr;
  double worst = 0;
  double worst_work = 0;
  double worst_at = 0;
  double per_unit = 0;
  double total = 0;
  double failed = 0;
  for (auto _ : state) {
    auto session = new_structured_session(plan);
    if (!session) std::abort();
    failed = 0;
    const double start = thread_cpu_micros();
    std::string prefix;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      MaskTrace trace;
      const double t0 = thread_cpu_micros();
      auto r =
          detail::compute_structured_mask_traced(*session, v->handle, v->trie.get(), out, &trace);
      const double t1 = thread_cpu_micros();
      const std::uint32_t id = ids[i];
      if (!r) {
        const auto* limit = std::get_if<StructuredRuntimeError>(&r.error().value);
        if (limit == nullptr || limit->kind != LimitKind::MaskWork) {
          std::fprintf(stderr, "%s: mask %zu: %s\n", c.name, i,
                       fmt_structured_error(r.error()).c_str());
          std::abort();
        }
        failed += 1;
      } else if (((out[id / 8] >> (id % 8)) & 1) == 0) {
        std::fprintf(stderr, "%s: token %zu [%s] not in its mask\n", c.name, i, texts[id].c_str());
        std::abort();
      }
      const std::string& token = texts[id];
      auto taken = commit_token_bytes(
          *session, {reinterpret_cast<const std::uint8_t*>(token.data()), token.size()});
      const double t2 = thread_cpu_micros();
      if (!taken || !*taken) {
        std::fprintf(stderr, "%s: token %zu [%s] refused: %s\n", c.name, i, token.c_str(),
                     taken ? "refused" : fmt_structured_error(taken.error()).c_str());
        std::abort();
      }
      const double commit_work = static_cast<double>(session->root->budget->commit_work);
      if (print) {
        std::fprintf(stderr,
                     "%s %zu: mask %s road %d work %llu %.1f us; commit work %.0f %.1f us [%s]\n",
                     c.name, i, r ? "ok" : "MaskWork", static_cast<int>(trace.road),
                     static_cast<unsigned long long>(trace.work), t1 - t0, commit_work, t2 - t1,
                     token.c_str());
      }
      const auto note = [&](double micros, double work) {
        if (micros > worst) {
          worst = micros;
          worst_work = work;
          worst_at = static_cast<double>(i);
        }
        // Small calls are mostly fixed costs: the rate is read where the work is large.
        if (work >= 1e6) per_unit = std::max(per_unit, micros * 1e3 / work);
      };
      note(t1 - t0, static_cast<double>(trace.work));
      note(t2 - t1, commit_work);
      prefix += token;
    }
    if (session->root->accepting == 0) {
      std::fprintf(stderr, "%s: the document did not end accepted\n", c.name);
      std::abort();
    }
    total = (thread_cpu_micros() - start) / 1e6;
  }
  state.counters["masks"] = static_cast<double>(ids.size());
  state.counters["failed"] = failed;
  state.counters["worst_ms"] = worst / 1e3;
  state.counters["worst_work"] = worst_work;
  state.counters["worst_at"] = worst_at;
  state.counters["total_s"] = total;
  state.counters["ns_per_unit"] = per_unit;
}
BENCHMARK(BM_MaskWorkBound_Walk_O200k)
    ->DenseRange(0, 12)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// One mask whose work lands just under `mask_work`: inside the key of an anyOf of N objects
// (o200k), where every key token steps every branch state; N is chosen so the walk's units come
// just under the bound. Counters: work, ok (1 when the mask completed), cpu_ms, ns_per_unit.
void BM_MaskWorkBound_MaskJustUnder_O200k(benchmark::State& state) {
  const test_support::BoundVocabulary* v = test_support::o200k_bound_vocabulary();
  if (v == nullptr) {
    state.SkipWithError("fixture o200k_base/tokens.txt not found (set VQ_FIXTURES_DIR)");
    return;
  }
  if (get_or_build_structured_token_catalogue(v->handle) == nullptr) std::abort();
  const int branches = static_cast<int>(state.range(0));
  const auto s = [](int i) { return std::to_string(i); };
  const auto plan = plan_or_abort(R"({"anyOf":[)" + repeat_join(branches, ",", [&](int i) {
    return R"({"properties":{"k":{"const":)" + s(i) +
           R"(}},"required":["k"],"propertyNames":{"maxLength":1}})";
  }) + "]}");
  std::vector<std::uint8_t> out(4 * mask_words_for_width(v->handle.canonical->mask_width()));
  double micros = 0;
  double work = 0;
  double ok = 0;
  for (auto _ : state) {
    auto session = new_structured_session(plan);
    if (!session || !bench_support::commit_text(*session, "{\"")) std::abort();
    MaskTrace trace;
    const double t0 = thread_cpu_micros();
    auto r =
        detail::compute_structured_mask_traced(*session, v->handle, v->trie.get(), out, &trace);
    micros = thread_cpu_micros() - t0;
    work = static_cast<double>(trace.work);
    ok = r ? 1 : 0;
  }
  state.counters["work"] = work;
  state.counters["ok"] = ok;
  state.counters["cpu_ms"] = micros / 1e3;
  state.counters["ns_per_unit"] = work > 0 ? micros * 1e3 / work : 0;
}
BENCHMARK(BM_MaskWorkBound_MaskJustUnder_O200k)
    ->Arg(145)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// One commit sent whole: an object of whitespace, each byte stepped through every branch of an
// anyOf of 65 objects. Such a commit journals every nested step, and the session's fixed journal
// allowance stops it (UndoEntries) long before its work nears `mask_work`: 23,950 spaces are
// refused after about 400,000 units, 150 spaces are the longest taken, just under the allowance.
// Room for 1.25 GiB and 64 Mi undo entries, so that neither the session budget nor the entry
// limit of one state stops it first. Counters: commit_work, taken, cpu_ms, ns_per_unit.
void BM_MaskWorkBound_Commit(benchmark::State& state) {
  const int branches = static_cast<int>(state.range(0));
  const std::size_t length = static_cast<std::size_t>(state.range(1));
  const auto s = [](int i) { return std::to_string(i); };
  const std::string schema = R"({"anyOf":[)" + repeat_join(branches, ",", [&](int i) {
    return R"({"properties":{"k":{"const":)" + s(i) + R"(}}})";
  }) + "]}";
  const std::string document = "{" + std::string(length, ' ') + "}";
  auto lowered = compile_schema(schema, LoweringOptions{});
  if (!lowered) std::abort();
  StructuredLimits limits;
  limits.session_bytes = 5ull << 28;
  limits.undo_entries = 1ull << 26;
  auto plan = detail::compile_structured_plan(lowered->ir, limits, {});
  if (!plan) std::abort();
  double micros = 0;
  double work = 0;
  double taken = 0;
  std::string label;
  for (auto _ : state) {
    auto session = new_structured_session(*plan);
    if (!session) std::abort();
    const double t0 = thread_cpu_micros();
    auto r = commit_token_bytes(
        *session, {reinterpret_cast<const std::uint8_t*>(document.data()), document.size()});
    micros = thread_cpu_micros() - t0;
    work = static_cast<double>(session->root->budget->commit_work);
    taken = r && *r ? 1 : 0;
    label = r ? (*r ? "taken" : "refused") : fmt_structured_error(r.error());
  }
  state.SetLabel(label);
  state.counters["commit_work"] = work;
  state.counters["taken"] = taken;
  state.counters["cpu_ms"] = micros / 1e3;
  state.counters["ns_per_unit"] = work > 0 ? micros * 1e3 / work : 0;
}
BENCHMARK(BM_MaskWorkBound_Commit)
    ->Args({65, 23'950})
    ->Args({65, 150})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace velquarix

BENCHMARK_MAIN();
