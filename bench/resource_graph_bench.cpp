// Growth of the resource-graph builder with its build-byte accounting, at the largest shapes the
// default budgets admit.
//
//   BM_ChargeBuildBytes_Locations/N: one document and one resource; N schema locations, each as
//     the walk adds it (quick check, document pointer, resource fragment, location, full charge).
//     N = 1,000,000 is `max_schema_locations`; the estimate then stays just under
//     `max_build_bytes`. A from-scratch estimate after every location would be quadratic.
//   BM_RegisterAnchors_MaxTotal: 16 resources of 4,096 anchors each: `max_anchors_per_resource`
//     and `max_total_anchors` (65,536) reached together.
//   BM_RegisterCanonicalResources_Max: `max_resources` (4,096) resources, each with its own
//     canonical URI.
//   BM_BuildResourceGraph_PointerRefs: one generated document just under `max_document_bytes`
//     (4 MiB) with 100,000 "$defs" entries (100,001 locations), each holding a "$ref" (100,000
//     references, JSON Pointer fragments into "$defs"), built under the default limits. Timed:
//     `build_resource_graph` alone; the builder (parse included) is prepared outside the timing.
//   BM_BuildResourceGraph_WithPreparation: the same document, registry to finished graph.
//   BM_BuildResourceGraph_DiscoveredMembers/N: N references to the N members of one object that
//     no walked keyword reaches; every target is found by JSON Pointer navigation through the
//     discovery pass's member index (a scan per reference would grow with N squared). N = 122,680
//     is the largest N whose document (4,194,277 bytes) stays under `max_document_bytes`.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/frontend/resources/graph_builder.hpp"
#include "core/frontend/resources/graph_construction.hpp"
#include "core/frontend/resources/resource_registration.hpp"
#include "core/frontend/resources/resource_registry.hpp"

namespace velquarix {
namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "resource_graph_bench: %s\n", what);
    std::abort();
  }
}

GraphBuilder builder_with_document() {
  GraphBuilder b;
  b.limits = default_resource_limits();
  GraphDocument doc;
  doc.text = std::make_shared<const std::string>(std::string(4'194'304, ' '));
  doc.ast_bytes = 8'000'000;
  check(add_graph_document(b, std::move(doc)).has_value(), "document");
  check(charge_build_bytes(b, 0).has_value(), "first charge");
  return b;
}

void BM_ChargeBuildBytes_Locations(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  std::uint64_t estimate = 0;
  for (auto _ : state) {
    GraphBuilder b = builder_with_document();
    auto resource = register_canonical_resource(b, 0, nullptr);
    check(resource.has_value(), "resource");
    std::string pointer;
    for (std::uint32_t i = 0; i < n; ++i) {
      pointer = "/properties/p";
      pointer += std::to_string(i);
      const std::uint64_t quick = kLocationQuickCharge + 2 * pointer.size();
      check(check_build_headroom(b, quick).has_value(), "quick check");
      check(index_document_pointer(b, 0, pointer, i).value(), "pointer");
      check(index_resource_fragment(b, *resource, pointer, i).value(), "fragment");
      check(append_schema_location(b, SchemaLocation{pointer, nullptr, 0, *resource}).has_value(),
            "location");
      check(charge_build_bytes(b, 0).has_value(), "charge");
    }
    estimate = b.build_bytes;
    benchmark::DoNotOptimize(estimate);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * n);
  state.counters["build_bytes"] = static_cast<double>(estimate);
}
BENCHMARK(BM_ChargeBuildBytes_Locations)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond);

void BM_RegisterAnchors_MaxTotal(benchmark::State& state) {
  constexpr std::uint32_t kResources = 16;
  constexpr std::uint32_t kPerResource = 4096;
  std::uint64_t estimate = 0;
  for (auto _ : state) {
    GraphBuilder b = builder_with_document();
    for (std::uint32_t r = 0; r < kResources; ++r) {
      check(register_canonical_resource(b, 0, nullptr).has_value(), "resource");
      for (std::uint32_t a = 0; a < kPerResource; ++a) {
        const std::string name = "anchor" + std::to_string(a);
        check(register_anchor(b, r, 0, name, (a & 1) != 0).has_value(), "anchor");
      }
    }
    estimate = b.build_bytes;
    benchmark::DoNotOptimize(estimate);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kResources *
                          kPerResource);
  state.counters["build_bytes"] = static_cast<double>(estimate);
}
BENCHMARK(BM_RegisterAnchors_MaxTotal)->Unit(benchmark::kMillisecond);

void BM_RegisterCanonicalResources_Max(benchmark::State& state) {
  constexpr std::uint32_t kResources = 4096;
  std::uint64_t estimate = 0;
  for (auto _ : state) {
    GraphBuilder b = builder_with_document();
    for (std::uint32_t r = 0; r < kResources; ++r) {
      auto uri = std::make_shared<const std::string>("https://example.com/schemas/" +
                                                     std::to_string(r) + ".json");
      check(register_canonical_resource(b, 0, std::move(uri)).has_value(), "resource");
    }
    estimate = b.build_bytes;
    benchmark::DoNotOptimize(estimate);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kResources);
  state.counters["build_bytes"] = static_cast<double>(estimate);
}
BENCHMARK(BM_RegisterCanonicalResources_Max)->Unit(benchmark::kMillisecond);

// 100,000 "$defs" entries d<i> = {"$ref": "#/$defs/d<i+1>"}, the last one pointing back at d0,
// and a "description" bringing the text to just under 4 MiB.
std::string generated_document() {
  constexpr int kDefs = 100'000;
  constexpr std::size_t kTarget = 4'194'304 - 64;
  std::string text = R"({"$id":"https://example.com/big.json","$defs":{)";
  for (int i = 0; i < kDefs; ++i) {
    if (i > 0) text += ',';
    text += "\"d" + std::to_string(i) + "\":{\"$ref\":\"#/$defs/d" +
            std::to_string((i + 1) % kDefs) + "\"}";
  }
  text += "},\"description\":\"";
  check(text.size() < kTarget, "document too large");
  text.append(kTarget - text.size(), 'y');
  text += "\"}";
  return text;
}

ResourceRegistry registry_with(const std::shared_ptr<const std::string>& text) {
  ResourceRegistry registry;
  check(register_resource(registry, std::nullopt, text).has_value(), "register");
  return registry;
}

void BM_BuildResourceGraph_PointerRefs(benchmark::State& state) {
  const auto text = std::make_shared<const std::string>(generated_document());
  std::size_t locations = 0;
  std::size_t references = 0;
  std::uint64_t peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto builder = prepare_graph_builder(registry_with(text));
    check(builder.has_value(), "prepare");
    state.ResumeTiming();
    auto graph = build_resource_graph(std::move(*builder));
    check(graph.has_value(), "build");
    locations = graph->locations.size();
    references = graph->resolved_references.size();
    peak = graph->peak_build_bytes;
    state.PauseTiming();
    graph = ResourceGraph{};
    state.ResumeTiming();
  }
  state.counters["locations"] = static_cast<double>(locations);
  state.counters["references"] = static_cast<double>(references);
  state.counters["document_bytes"] = static_cast<double>(text->size());
  state.counters["peak_build_bytes"] = static_cast<double>(peak);
}
BENCHMARK(BM_BuildResourceGraph_PointerRefs)->Unit(benchmark::kMillisecond);

void BM_BuildResourceGraph_WithPreparation(benchmark::State& state) {
  const auto text = std::make_shared<const std::string>(generated_document());
  for (auto _ : state) {
    auto builder = prepare_graph_builder(registry_with(text));
    check(builder.has_value(), "prepare");
    auto graph = build_resource_graph(std::move(*builder));
    check(graph.has_value(), "build");
    benchmark::DoNotOptimize(graph->retained_bytes);
  }
}
BENCHMARK(BM_BuildResourceGraph_WithPreparation)->Unit(benchmark::kMillisecond);

// N references "#/x/k<i>" to the N distinct members of one object "x" outside the walked keywords:
// the discovery pass walks each member, finding it by JSON Pointer navigation.
void BM_BuildResourceGraph_DiscoveredMembers(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  std::string text = R"({"x":{)";
  for (int i = 0; i < n; ++i) {
    if (i > 0) text += ',';
    text += "\"k" + std::to_string(i) + "\":{}";
  }
  text += R"(},"allOf":[)";
  for (int i = 0; i < n; ++i) {
    if (i > 0) text += ',';
    text += R"({"$ref":"#/x/k)" + std::to_string(i) + "\"}";
  }
  text += "]}";
  const auto shared = std::make_shared<const std::string>(std::move(text));
  for (auto _ : state) {
    auto builder = prepare_graph_builder(registry_with(shared));
    check(builder.has_value(), "prepare");
    auto graph = build_resource_graph(std::move(*builder));
    check(graph.has_value(), "build");
    benchmark::DoNotOptimize(graph->retained_bytes);
  }
  state.counters["document_bytes"] = static_cast<double>(shared->size());
}
BENCHMARK(BM_BuildResourceGraph_DiscoveredMembers)
    ->Arg(10'000)
    ->Arg(40'000)
    ->Arg(122'680)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velquarix

BENCHMARK_MAIN();
