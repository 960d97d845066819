// Schema executables: the route decision (tags 0, 1, 2 against the root's route record), the
// errors of IRs with diagnostics on either road, the byte-DFA step's refusal of a structured root,
// the shared semantic bytes and canonical hash, and the retained size with its saturation.

#include "core/runtime/schema_executable.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "core/compile/compile_node.hpp"
#include "core/frontend/json_schema/compile_schema.hpp"
#include "core/ir/canonical_hash.hpp"
#include "core/ir/diagnostic_error.hpp"
#include "core/routing/routing.hpp"
#include "core/runtime/detail/byte_dfa_retained_bytes.hpp"
#include "core/structured/plan/compile_structured_plan.hpp"
#include "core/wire/wire_envelope.hpp"

namespace velquarix {
namespace {

std::shared_ptr<const SchemaIR> lower(std::string_view text) {
  auto lowered = compile_schema(text, {});
  EXPECT_TRUE(lowered.has_value()) << text;
  return lowered ? lowered->ir : nullptr;
}

std::uint8_t root_route(const SchemaIR& ir) {
  return compute_routes(ir).at(ir.root).needs_structured;
}

SharedBytes wire_of(const SchemaIR& ir) {
  return std::make_shared<const std::vector<std::uint8_t>>(encode_wire(ir));
}

// `ir` with two more diagnostics, the first naming "/x" and "pattern" from its own blob, the
// second "/y" and no keyword.
std::shared_ptr<const SchemaIR> with_diagnostics(const SchemaIR& ir) {
  auto copy = std::make_shared<SchemaIR>(ir);
  const auto at = static_cast<std::uint32_t>(copy->strings.size());
  copy->strings += "/xpattern/y";
  Diagnostic d;
  d.node = copy->root;
  d.pointer = StrRef{at, 2};
  d.keyword = StrRef{at + 2, 7};
  d.reason = UnsupportedReason::RegexAssertionUnsupported;
  copy->diagnostics.push_back(d);
  d.pointer = StrRef{at + 9, 2};
  d.keyword = StrRef{at, 0};
  d.reason = UnsupportedReason::Complement;
  copy->diagnostics.push_back(d);
  return copy;
}

TEST(SchemaExecutable, RoutesByTheRootsRecord) {
  struct Case {
    std::string_view schema;
    std::uint8_t route;  // the root's needs_structured, read from the IR too
  };
  constexpr Case kCases[] = {
      {R"({"type":"boolean"})", 0},
      {R"({"type":"object","properties":{"a":{"type":"integer"}},"additionalProperties":false})",
       0},
      {R"({"type":"number","minimum":0.5})", 1},  // a constrained number: structured only
      {R"({"not":{"type":"string"}})", 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.schema);
    auto ir = lower(c.schema);
    ASSERT_NE(ir, nullptr);
    ASSERT_EQ(root_route(*ir), c.route);
    auto backend = build_executable_backend(ir);
    ASSERT_TRUE(backend.has_value()) << fmt_engine_error(backend.error());
    EXPECT_EQ((*backend)->tag, c.route);
    EXPECT_EQ((*backend)->is_regular(), c.route == 0);
    if (c.route == 0) {
      ASSERT_NE((*backend)->dfa(), nullptr);
      EXPECT_NE(*(*backend)->dfa(), nullptr);
    } else {
      ASSERT_NE((*backend)->plan(), nullptr);
      EXPECT_NE(*(*backend)->plan(), nullptr);
    }
  }
  // The boolean automaton is the real one: JSON whitespace around, nothing else.
  auto backend = build_executable_backend(lower(R"({"type":"boolean"})"));
  ASSERT_TRUE(backend.has_value());
  const ByteDfa& dfa = **(*backend)->dfa();
  EXPECT_TRUE(dfa.matches(" true\n"));
  EXPECT_TRUE(dfa.matches("false"));
  EXPECT_FALSE(dfa.matches("1"));
}

// {"type":"object"} routes to the structured backend; whatever the plan compiler answers for it
// (a plan, or its refusal of a construct it does not take yet) comes back unchanged, never a
// byte automaton in its place.
TEST(SchemaExecutable, AnOpenObjectTakesItsRootsRoute) {
  auto ir = lower(R"({"type":"object"})");
  ASSERT_NE(ir, nullptr);
  const std::uint8_t route = root_route(*ir);
  auto backend = build_executable_backend(ir);
  if (route == 0) {
    ASSERT_TRUE(backend.has_value());
    EXPECT_EQ((*backend)->tag, 0u);
    return;
  }
  auto direct = compile_structured_plan(ir);
  ASSERT_EQ(backend.has_value(), direct.has_value());
  if (backend) {
    EXPECT_EQ((*backend)->tag, route == 1 ? 1u : 2u);
  } else {
    EXPECT_EQ(backend.error(), direct.error());
  }
}

// Arrays of at most one item nested one level past the compiler's composition depth: routed as
// foldable, so the compiler's refusal is the answer, never a structured plan in its place.
TEST(SchemaExecutable, AFoldableRootOverACompilerCapFails) {
  auto ir = std::make_shared<SchemaIR>();  // hand-made: nothing is built, so no validation
  ir->nodes.push_back(node::Null{});
  for (std::uint32_t k = 0; k <= kMaxCompositionDepth; ++k) {
    node::Array a;
    a.items = {ItemsPolicy::Schema, k};
    a.max_items = 1;
    ir->nodes.push_back(a);
  }
  ir->root = kMaxCompositionDepth + 1;
  ASSERT_EQ(root_route(*ir), 0);
  auto backend = build_executable_backend(ir);
  ASSERT_FALSE(backend.has_value());
  EXPECT_EQ(backend.error(), EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L3,
                                               "compiler allocation limit")
                                 .with_observed("composition depth"));
}

TEST(SchemaExecutable, DiagnosticsFailOnEitherRoad) {
  // A foldable root: the first diagnostic, Unsupported at L2, with its pointer and keyword.
  auto foldable = with_diagnostics(*lower(R"({"type":"boolean"})"));
  ASSERT_EQ(root_route(*foldable), 0);
  auto regular = build_executable_backend(foldable);
  ASSERT_FALSE(regular.has_value());
  EXPECT_EQ(regular.error(), diagnostic_error(*foldable, foldable->diagnostics.front()));
  EXPECT_EQ(regular.error().stage, Stage::L2);
  EXPECT_EQ(regular.error().message,
            unsupported_reason_text(UnsupportedReason::RegexAssertionUnsupported));
  EXPECT_EQ(regular.error().pointer, std::optional<std::string>("/x"));
  EXPECT_EQ(regular.error().keyword, std::optional<std::string>("pattern"));

  // A structured root lowered with a diagnostic: the plan compiler's refusal.
  auto structured = lower(R"j({"type":"string","pattern":"(?=a)"})j");
  ASSERT_FALSE(structured->diagnostics.empty());
  ASSERT_NE(root_route(*structured), 0);
  auto refused = build_executable_backend(structured);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), EngineError::make(ErrorCode::Unsupported, Stage::L3,
                                               "schema has unsupported diagnostics"));
}

TEST(SchemaExecutable, TheByteDfaStepRefusesAStructuredRoot) {
  auto ir = lower(R"({"type":"number","minimum":0.5})");
  auto refused = compile_regular_ir(*ir);
  ASSERT_FALSE(refused.has_value());
  const EngineError& e = refused.error();
  EXPECT_EQ(e.code, ErrorCode::Unsupported);
  EXPECT_EQ(e.stage, Stage::L3);
  EXPECT_EQ(e.message,
            "this schema needs the structured backend, not the byte-DFA compiler: check "
            "SchemaIR::requires_structured_backend() before calling compile_ir, or use a caller "
            "that already dispatches automatically (Python: "
            "Compiler.compile_json_schema(...).bind(...))");
  EXPECT_EQ(e.message.size(), 249u);
  EXPECT_FALSE(e.pointer || e.keyword || e.observed || e.limit);
}

TEST(SchemaExecutable, SharesTheSemanticBytesAndCarriesTheCanonicalHash) {
  for (const std::string_view schema : {R"({"type":"boolean"})", R"({"not":{"type":"string"}})"}) {
    SCOPED_TRACE(schema);
    auto ir = lower(schema);
    const SharedBytes semantic = wire_of(*ir);
    const Digest32 hash = detail::compute_canonical_hash_uncached(*ir);
    auto executable = build_schema_executable(ir, semantic);
    ASSERT_TRUE(executable.has_value());
    EXPECT_EQ((*executable)->semantic_bytes.get(), semantic.get());  // shared, not copied
    EXPECT_EQ((*executable)->canonical_hash, hash);
  }
}

TEST(SchemaExecutable, RetainedSizeCountsBackendMaskStoreSemanticBytesAnd392) {
  auto regular_ir = lower(R"({"type":"boolean"})");
  const SharedBytes regular_wire = wire_of(*regular_ir);
  auto regular = build_schema_executable(regular_ir, regular_wire);
  ASSERT_TRUE(regular.has_value());
  const ByteDfa& dfa = **(*regular)->backend->dfa();
  EXPECT_EQ(executable_retained_size(**regular),
            detail::byte_dfa_retained_bytes(dfa) + regular_wire->size() + 392);
  // The automaton's record (its class map and member lists inside) and its arrays' capacity: at
  // least 4 per row offset, 8 per edge and 41 per state, exactly that for a copy.
  EXPECT_EQ(detail::byte_dfa_retained_bytes(dfa), sizeof(ByteDfa) + dfa.heap_bytes());
  EXPECT_GE(dfa.heap_bytes(),
            4 * dfa.row_offsets().size() + 8 * dfa.edge_count() + 41 * dfa.state_count());
  const ByteDfa copy = dfa;
  EXPECT_EQ(detail::byte_dfa_retained_bytes(copy),
            sizeof(ByteDfa) + 4 * dfa.row_offsets().size() + 8 * dfa.edge_count() +
                41 * dfa.state_count());

  auto structured_ir = lower(R"({"not":{"type":"string"}})");
  const SharedBytes structured_wire = wire_of(*structured_ir);
  auto structured = build_schema_executable(structured_ir, structured_wire);
  ASSERT_TRUE(structured.has_value());
  const std::uint64_t plan_bytes = (*(*structured)->backend->plan())->plan->retained_bytes;
  EXPECT_GT(plan_bytes, 0u);
  // The handle's shared mask store is counted at what it may come to hold, its cap and record,
  // although it is empty when the executable is sized.
  const auto& store = (*(*structured)->backend->plan())->shared_masks;
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->bytes_held(), 0u);
  EXPECT_EQ(store->retained_bound(), kSharedMaskStoreBytes + sizeof(SharedMaskStore));
  EXPECT_EQ(executable_retained_size(**structured),
            plan_bytes + store->retained_bound() + structured_wire->size() + 392);
  // Without a store only the plan counts.
  SchemaExecutable storeless{
      std::make_shared<const ExecutableBackend>(ExecutableBackend{
          1, std::make_shared<const StructuredPlanHandle>(StructuredPlanHandle{
                 (*(*structured)->backend->plan())->plan, {}, nullptr})}),
      structured_wire,
      {}};
  EXPECT_EQ(executable_retained_size(storeless), plan_bytes + structured_wire->size() + 392);

  // A plan figure near the top saturates instead of wrapping.
  auto huge_plan = std::make_shared<StructuredPlan>();
  huge_plan->retained_bytes = std::numeric_limits<std::uint64_t>::max() - 100;
  auto handle =
      std::make_shared<const StructuredPlanHandle>(StructuredPlanHandle{huge_plan, {}, nullptr});
  SchemaExecutable huge{std::make_shared<const ExecutableBackend>(ExecutableBackend{1, handle}),
                        structured_wire, {}};
  EXPECT_EQ(executable_retained_size(huge), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace velquarix
