// The passes an accepted VQIR envelope costs, on the worst shapes the decoder's reading-work bound
// still accepts: each shape is the largest IR of its kind (many nodes naming one long run or text)
// whose reading work stays within kMaxDecodedReadingWork.
//
//   BM_AcceptedEnvelope/<shape>   decode_wire (payload decode, caps, validation) + canonical hash
//                                 + routing, the whole cost of one accepted envelope
//   BM_Pass/<shape>/<pass>        one pass alone (decode_validate, hash, routing), to see where
//                                 the time goes
//
// Counters: payload bytes, reading-work units and ns per unit.

#include <benchmark/benchmark.h>

#include <string>

#include "core/ir/canonical_hash.hpp"
#include "core/routing/routing.hpp"
#include "core/wire/wire_envelope.hpp"
#include "tests/core/wire/work_shapes.hpp"

namespace {

using velquarix::wire_test::kWorkShapes;
using velquarix::wire_test::WorkShape;

struct Prepared {
  velquarix::SchemaIR ir;
  std::vector<std::uint8_t> bytes;
  std::uint64_t work = 0;
};

Prepared prepare(WorkShape shape) {
  const std::uint32_t heavy = velquarix::wire_test::largest_accepted_heavy_count(shape);
  Prepared p{velquarix::wire_test::make_work_shape(shape, heavy), {}, 0};
  p.bytes = velquarix::encode_wire(p.ir);
  p.work = velquarix::decoded_reading_work(p.ir);
  return p;
}

void counters(benchmark::State& state, const Prepared& p) {
  state.counters["payload_bytes"] = static_cast<double>(p.bytes.size());
  state.counters["work_units"] = static_cast<double>(p.work);
  state.counters["ns_per_unit"] = benchmark::Counter(
      static_cast<double>(p.work) * 1e-9,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void accepted_envelope(benchmark::State& state, WorkShape shape) {
  const Prepared p = prepare(shape);
  for (auto _ : state) {
    auto ir = velquarix::decode_wire(p.bytes);
    if (!ir) {
      state.SkipWithError(velquarix::fmt_engine_error(ir.error()).c_str());
      return;
    }
    benchmark::DoNotOptimize(velquarix::detail::compute_canonical_hash_uncached(**ir));
    benchmark::DoNotOptimize(velquarix::detail::analyse_routes(**ir));
  }
  counters(state, p);
}

enum class Pass { DecodeValidate, Hash, Routing };

void one_pass(benchmark::State& state, WorkShape shape, Pass pass) {
  const Prepared p = prepare(shape);
  for (auto _ : state) {
    switch (pass) {
      case Pass::DecodeValidate: {
        auto ir = velquarix::decode_wire(p.bytes);
        if (!ir) {
          state.SkipWithError(velquarix::fmt_engine_error(ir.error()).c_str());
          return;
        }
        benchmark::DoNotOptimize(ir);
        break;
      }
      case Pass::Hash:
        benchmark::DoNotOptimize(velquarix::detail::compute_canonical_hash_uncached(p.ir));
        break;
      case Pass::Routing:
        benchmark::DoNotOptimize(velquarix::detail::analyse_routes(p.ir));
        break;
    }
  }
  counters(state, p);
}

}  // namespace

int main(int argc, char** argv) {
  for (const auto& s : kWorkShapes) {
    const std::string name(s.name);
    benchmark::RegisterBenchmark(("BM_AcceptedEnvelope/" + name).c_str(), accepted_envelope,
                                 s.shape)
        ->Unit(benchmark::kMillisecond);
  }
  for (const auto& s : kWorkShapes) {
    const std::string name(s.name);
    benchmark::RegisterBenchmark(("BM_Pass/" + name + "/decode_validate").c_str(), one_pass,
                                 s.shape, Pass::DecodeValidate)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_Pass/" + name + "/hash").c_str(), one_pass, s.shape,
                                 Pass::Hash)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_Pass/" + name + "/routing").c_str(), one_pass, s.shape,
                                 Pass::Routing)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
