// String enumeration plans: building one and following values through it byte by byte.
//
// The input is a sorted set of 100,000 distinct identifiers of 4 to 19 bytes over a 16-letter
// alphabet, so candidate ranges share long prefixes and narrow slowly. The walk follows every
// literal from the full range to its end, as a session does while a string value is read.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/structured/plan/plan_build_context.hpp"
#include "core/structured/plan/string_plan.hpp"

namespace velquarix {
namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "string_enum_bench: %s\n", what);
    std::abort();
  }
}

const SchemaIR& enum_ir() {
  static const SchemaIR* const ir = [] {
    auto* out = new SchemaIR();
    std::mt19937 rng(40);
    std::set<std::string> set;
    while (set.size() < 100'000) {
      std::string s(4 + rng() % 16, 'a');
      for (char& ch : s) ch = static_cast<char>('a' + rng() % 16);
      set.insert(std::move(s));
    }
    for (const std::string& s : set) out->literals.push_back(ScalarLit::str(s));
    return out;
  }();
  return *ir;
}

void BM_StringEnum_Plan(benchmark::State& state) {
  const SchemaIR& ir = enum_ir();
  const auto count = static_cast<std::uint32_t>(ir.literals.size());
  for (auto _ : state) {
    PlanBuildContext context;
    auto plan = plan_string_enum(ir, 0, count, context);
    check(plan.has_value(), "plan failed");
    benchmark::DoNotOptimize(plan);
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_StringEnum_Plan)->Unit(benchmark::kMillisecond);

void BM_StringEnum_NarrowEveryLiteral(benchmark::State& state) {
  const SchemaIR& ir = enum_ir();
  const auto count = static_cast<std::uint32_t>(ir.literals.size());
  PlanBuildContext context;
  auto plan = plan_string_enum(ir, 0, count, context);
  check(plan.has_value(), "plan failed");
  std::int64_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::string& text = ir.literals[i].text;
      EnumRange range{0, count};
      for (std::size_t p = 0; p < text.size(); ++p) {
        const auto next =
            narrow_enum_range(*plan, range.lo, range.hi, p, static_cast<std::uint8_t>(text[p]));
        check(next.has_value(), "a literal fell out of its range");
        range = *next;
      }
      check(enum_literal_complete(*plan, range.lo, range.hi, text.size()), "not complete");
      bytes += static_cast<std::int64_t>(text.size());
    }
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_StringEnum_NarrowEveryLiteral)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velquarix

BENCHMARK_MAIN();
