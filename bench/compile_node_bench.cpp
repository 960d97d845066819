// The node compiler on the shapes its callers meet, and at its one bound.
//
// - CompileRegularIr_SmallObject: a whole IR that folds into one automaton: an object with a
//   required id (integer 1..2^31-1), a boolean and an enum of three words.
// - CompileNode_ObjectValues: compile_node on each value of a ten-property object, as the
//   structured backend does for an object too wide to fold whole (over 4 fields routes
//   structured, and 2^10 times the member states fails the shuffle estimate): integer ranges, a
//   patterned string, a plain string, a number, a boolean, an enum of 50 words, an array of up to
//   8 strings, 4 x 4 nested integer arrays. One iteration compiles all ten values.
// - CompileNode_NestedArrays/<depth>: arrays of arrays of null with maxItems 1; every level
//   determinises everything below it again. The largest depth is the nesting cap, the worst shape
//   just under the bound.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/compile/compile_node.hpp"
#include "core/ir/finish_ir.hpp"
#include "core/ir/ir_builder.hpp"
#include "core/ir/json_string_patterns.hpp"

namespace velquarix {
namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "compile_node_bench: %s\n", what);
    std::abort();
  }
}

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "compile_node_bench: %s: %s\n", what, fmt_engine_error(r.error()).c_str());
    std::abort();
  }
  return std::move(*r);
}

IrBuilder closed_builder() {
  LoweringOptions options;
  options.object_closure = ObjectClosure::Closed;
  return IrBuilder(options);
}

std::shared_ptr<const SchemaIR> finish(IrBuilder b, NodeId root) {
  std::vector<IrResourceInput> resources(1);
  resources[0].root = root;
  return must(finish_ir(std::move(b), root, std::nullopt, std::move(resources)), "finish_ir");
}

std::vector<ScalarLit> words(int n) {
  std::vector<ScalarLit> out;
  for (int i = 0; i < n; ++i) out.push_back(ScalarLit::str("word" + std::to_string(i)));
  return out;
}

NodeId array_of(IrBuilder& b, NodeId item, std::uint32_t min, std::optional<std::uint32_t> max) {
  node::Array a;
  a.items = {ItemsPolicy::Schema, item};
  a.min_items = min;
  a.max_items = max;
  return must(b.push_node(a), "array");
}

void BM_CompileRegularIr_SmallObject(benchmark::State& state) {
  IrBuilder b = closed_builder();
  const NodeId id = must(b.push_integer_node(1, 2'147'483'647, std::nullopt), "id");
  const NodeId flag = must(b.push_node(node::Boolean{}), "flag");
  const NodeId kind = must(
      b.push_enum_node({ScalarLit::str("alpha"), ScalarLit::str("beta"), ScalarLit::str("gamma")}),
      "enum");
  const NodeId root = must(b.push_object_node({{"id", id}, {"active", flag}, {"kind", kind}},
                                              {true, false, false}, ObjectClosure::Closed, {}, {}),
                           "object");
  const auto ir = finish(std::move(b), root);
  const auto first = must(compile_regular_ir(*ir), "compile");
  check(first.matches(R"({"kind":"beta","id":42,"active":true})"), "accepts a sample");
  for (auto _ : state) {
    auto dfa = compile_regular_ir(*ir);
    benchmark::DoNotOptimize(dfa);
  }
  state.counters["states"] = static_cast<double>(first.state_count());
}
BENCHMARK(BM_CompileRegularIr_SmallObject)->Unit(benchmark::kMicrosecond);

void BM_CompileNode_ObjectValues(benchmark::State& state) {
  IrBuilder b = closed_builder();
  std::vector<NamedNode> fields;
  const auto add = [&](std::string name, NodeId value) { fields.emplace_back(name, value); };
  add("age", must(b.push_integer_node(0, 150, std::nullopt), "age"));
  add("year", must(b.push_integer_node(-5000, 3000, std::nullopt), "year"));
  add("code",
      must(b.push_string_node("[A-Z]{3}-[0-9]{4}", std::nullopt, std::nullopt, Charset::Body),
           "code"));
  const NodeId text = must(b.push_string_node(std::string(JSON_STRING_BODY_PATTERN), std::nullopt,
                                              std::nullopt, Charset::Body),
                           "text");
  add("name", text);
  add("score", must(b.push_node(node::Number{}), "number"));
  add("ok", must(b.push_node(node::Boolean{}), "boolean"));
  add("word", must(b.push_enum_node(words(50)), "enum"));
  add("tags", array_of(b, text, 0, 8));
  const NodeId cell = must(b.push_integer_node(std::nullopt, std::nullopt, std::nullopt), "cell");
  add("grid", array_of(b, array_of(b, cell, 4, 4), 4, 4));
  add("level", must(b.push_integer_node(1, 10, std::nullopt), "level"));
  std::vector<bool> required(fields.size(), false);
  required[0] = true;
  const NodeId root =
      must(b.push_object_node(fields, required, ObjectClosure::Closed, {}, {}), "object");
  const auto ir = finish(std::move(b), root);
  check(!compile_regular_ir(*ir).has_value(), "the whole object does not fold");

  std::vector<NodeId> values;
  for (const auto& [name, value] : fields) values.push_back(value);
  std::uint64_t states = 0;
  for (const NodeId v : values) states += must(compile_node(*ir, v), "value").state_count();
  for (auto _ : state) {
    for (const NodeId v : values) {
      auto dfa = compile_node(*ir, v);
      benchmark::DoNotOptimize(dfa);
    }
  }
  state.counters["states"] = static_cast<double>(states);
}
BENCHMARK(BM_CompileNode_ObjectValues)->Unit(benchmark::kMicrosecond);

void BM_CompileNode_NestedArrays(benchmark::State& state) {
  const auto depth = static_cast<std::uint32_t>(state.range(0));
  SchemaIR ir;
  ir.nodes.push_back(node::Null{});
  for (std::uint32_t k = 0; k < depth; ++k) {
    node::Array a;
    a.items = {ItemsPolicy::Schema, k};
    a.max_items = 1;
    ir.nodes.push_back(a);
  }
  const auto first = compile_node(ir, depth);
  check(first.has_value(), "nested arrays at the cap compile");
  for (auto _ : state) {
    auto dfa = compile_node(ir, depth);
    benchmark::DoNotOptimize(dfa);
  }
  state.counters["states"] = static_cast<double>(first->state_count());
}
BENCHMARK(BM_CompileNode_NestedArrays)
    ->Arg(64)
    ->Arg(256)
    ->Arg(kMaxCompositionDepth)
    ->Unit(benchmark::kMillisecond);

// Other composed shapes, each level holding the one below: objects of one required field
// (arg 0) and exactly-one over the level below and a boolean (arg 1). Their own caps (the shuffle
// and product estimates) stop them before the depth cap; each runs as deep as it compiles.
void BM_CompileNode_NestedObjectsAndProducts(benchmark::State& state) {
  const bool objects = state.range(0) == 0;
  IrBuilder b = closed_builder();
  std::vector<NodeId> levels = {must(b.push_node(node::Null{}), "null")};
  const NodeId flag = must(b.push_node(node::Boolean{}), "boolean");
  for (std::uint32_t k = 0; k < kMaxCompositionDepth; ++k) {
    const std::vector<NodeId> pair = {levels.back(), flag};
    levels.push_back(objects ? must(b.push_object_node({{"k", levels.back()}}, {true},
                                                       ObjectClosure::Closed, {}, {}),
                                    "object")
                             : must(b.push_exactly_one_node(pair), "exactly one"));
  }
  const NodeId top = levels.back();
  const auto ir = finish(std::move(b), top);
  std::size_t lo = 0;  // levels[lo] compiles
  std::size_t hi = levels.size();
  while (hi - lo > 1) {
    const std::size_t mid = (lo + hi) / 2;
    (compile_node(*ir, levels[mid]) ? lo : hi) = mid;
  }
  const auto first = compile_node(*ir, levels[lo]);
  check(first.has_value(), "the deepest level compiles");
  for (auto _ : state) {
    auto dfa = compile_node(*ir, levels[lo]);
    benchmark::DoNotOptimize(dfa);
  }
  state.counters["depth"] = static_cast<double>(lo);
  state.counters["states"] = static_cast<double>(first->state_count());
}
BENCHMARK(BM_CompileNode_NestedObjectsAndProducts)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velquarix
BENCHMARK_MAIN();
