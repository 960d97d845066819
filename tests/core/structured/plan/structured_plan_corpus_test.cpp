// Every schema of the JSON Schema Test Suite (all drafts, optional/ too) through the schema entry
// and the structured plan compiler, with default flags and with the test switch that keeps
// containers and combinators structural. Each schema is fed as the conformance run feeds it (the
// folder's dialect where an object schema names none).
//
// Every schema must end in a listed outcome: refused by the schema entry (Unsupported or a
// reviewed error), refused for unsupported diagnostics, refused as a construct without a
// structured plan, refused as non-monotone recursion, refused at a byte-DFA cap (by node kind),
// or planned; a planned one must pass the plan checker. Any other error (Malformed above all) is
// a fault, never a figure. Per draft the figures must equal the committed table, so a change of
// coverage is seen and reviewed.
//
// A group that the schema entry lowers on the resource path holds references behind definition
// slots, so its root needs the structured backend even where the same schema on the local path
// would fold into one automaton; its references plan as Reference plans, and a DynamicRef appears
// only where its target is a dynamic anchor.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/compile/compile_node.hpp"
#include "core/frontend/ast.hpp"
#include "core/frontend/json_schema/compile_schema.hpp"
#include "core/routing/routing.hpp"
#include "core/structured/plan/compile_node_plan.hpp"
#include "core/structured/plan/compile_structured_plan.hpp"
#include "core/structured/plan/same_instance_graph.hpp"
#include "tests/core/frontend/json_schema/suite_schemas.hpp"
#include "tests/core/structured/plan/plan_checker.hpp"
#include "tests/core/structured/plan/plan_compile_support.hpp"

namespace velquarix::testing {
namespace {

struct Outcomes {
  int schemas = 0;
  int front_end = 0;    // refused by the schema entry
  int resources = 0;    // lowered on the resource path without diagnostics
  int diagnostics = 0;  // "schema has unsupported diagnostics"
  int planned = 0;
  int unevaluated = 0;  // unevaluated plans in planned schemas
  int scoped = 0;       // ... with a finite-key scope
  std::map<std::string, int> unsupported;   // by construct
  std::map<std::string, int> non_monotone;  // by detail
  std::map<std::string, int> caps;          // byte-DFA cap failures by node kind

  // schemas, front end, resource path, diagnostics, planned, unevaluated plans, scoped
  std::array<int, 7> counts() const {
    return {schemas, front_end, resources, diagnostics, planned, unevaluated, scoped};
  }
  // The refusals of the plan compiler, each kind by construct, detail or node kind.
  std::string refusals() const {
    std::ostringstream os;
    const auto list = [&](const char* name, const std::map<std::string, int>& m) {
      os << name << " {";
      const char* sep = "";
      for (const auto& [key, count] : m) {
        os << sep << key << ": " << count;
        sep = ", ";
      }
      os << "}";
    };
    list("unsupported", unsupported);
    list(", non-monotone", non_monotone);
    list(", caps", caps);
    return os.str();
  }
};

// The kind of the first node whose own automaton fails as `e` did.
std::string cap_node_kind(const SchemaIR& ir, const EngineError& e) {
  for (NodeId id = 0; id < ir.nodes.size(); ++id) {
    if (detail::structural_fallback(ir.nodes[id].kind())) continue;
    auto dfa = compile_node(ir, id);
    if (!dfa && dfa.error().code == e.code && dfa.error().message == e.message) {
      return std::string(node_kind_name(ir.nodes[id].kind()));
    }
  }
  return "?";
}

std::string describe(const EngineError& e) {
  std::ostringstream os;
  os << error_code_name(e.code) << " \"" << e.message << "\" keyword " << e.keyword.value_or("-")
     << " observed " << e.observed.value_or("-");
  return os.str();
}

// A lowered resource-path schema: references behind slots, a root that needs the structured
// backend, and its reference nodes planned as references.
void check_resource_path(const SchemaIR& ir, const StructuredPlan* plan, const std::string& text) {
  bool has_ref = false;
  for (const Node& node : ir.nodes) has_ref = has_ref || node.is<node::Ref>();
  EXPECT_TRUE(has_ref && !ir.def_targets.empty()) << "no reference slot: " << text;
  EXPECT_TRUE(requires_structured_backend(ir)) << "root folds: " << text;
  if (plan == nullptr) return;
  for (NodeId id = 0; id < ir.nodes.size(); ++id) {
    const NodePlan& entry = plan->node(id);
    if (entry.kind() == NodePlanKind::Unplanned) continue;
    if (ir.nodes[id].is<node::Ref>()) {
      EXPECT_EQ(entry.kind(), NodePlanKind::Reference) << "node " << id << ": " << text;
    }
    if (const auto* d = ir.nodes[id].as<node::DynamicRef>()) {
      const auto* r = entry.as<NodePlan::DynamicReference>();
      ASSERT_NE(r, nullptr) << "node " << id << ": " << text;
      EXPECT_EQ(r->initial_target, d->target);
      EXPECT_EQ(r->anchor, d->anchor);
      // The initial target, through its definition slots, is the anchor's node.
      NodeId target = d->target;
      for (std::size_t moves = 0; moves < ir.nodes.size() && target < ir.nodes.size(); ++moves) {
        const auto* ref = ir.nodes[target].as<node::Ref>();
        if (ref == nullptr || ref->slot >= ir.def_targets.size()) break;
        target = ir.def_targets[ref->slot];
      }
      bool dynamic_anchor = false;
      for (const IrResource& res : ir.resources) {
        const auto& run = res.dynamic_anchors;
        dynamic_anchor = dynamic_anchor ||
                         (d->anchor >= run.start && d->anchor - run.start < run.count &&
                          ir.anchors[d->anchor].target == target);
      }
      EXPECT_TRUE(dynamic_anchor) << "node " << id << ": " << text;
    }
  }
}

Outcomes run_corpus(const ast_test::SuiteDraft& draft, bool force_structural) {
  Outcomes got;
  for (const std::string& text : ast_test::suite_schemas(draft.folder, draft.dialect)) {
    ++got.schemas;
    auto lowered = compile_schema(text, {});
    if (!lowered) {
      if (lowered.error().code == ErrorCode::Unsupported ||
          ast_test::is_reviewed_error(lowered.error())) {
        ++got.front_end;
      } else {
        ADD_FAILURE() << text << " -> schema entry " << describe(lowered.error());
      }
      continue;
    }
    const SchemaIR& ir = *lowered->ir;
    // Lowered on the resource path without diagnostics.
    bool resource_path = false;
    if (ir.diagnostics.empty()) {
      auto tree = parse_document(text, kUnlimitedAstBudget, kUnlimitedAstBudget);
      EXPECT_TRUE(tree.has_value()) << text;
      if (tree) {
        auto path = choose_lowering_path(tree->root.root());
        resource_path = path && *path == LoweringPath::Resource;
      }
    }
    got.resources += resource_path ? 1 : 0;

    auto handle = build(lowered->ir, force_structural);
    if (handle) {
      ++got.planned;
      const StructuredPlan& plan = *(*handle)->plan;
      for (const NodePlan& entry : plan.nodes) {
        if (const auto* u = entry.as<NodePlan::Unevaluated>()) {
          ++got.unevaluated;
          got.scoped += u->finite_key_scope ? 1 : 0;
        }
      }
      for (const std::string& fault : check_structured_plan(plan)) {
        ADD_FAILURE() << text << ": " << fault;
      }
      if (resource_path) check_resource_path(ir, &plan, text);
      continue;
    }
    if (resource_path) check_resource_path(ir, nullptr, text);
    const EngineError& e = handle.error();
    if (e.code == ErrorCode::Unsupported && e.message == "schema has unsupported diagnostics") {
      ++got.diagnostics;
    } else if (e.code == ErrorCode::Unsupported && e.keyword) {
      ++got.unsupported[*e.keyword];
    } else if (e.code == ErrorCode::NonMonotoneRecursion) {
      ++got.non_monotone[e.observed.value_or("?")];
    } else if (e.code == ErrorCode::InternalLimitExceeded && e.stage == Stage::L3 &&
               e.message != kPlanBytesMessage && e.message != kPlanAllocationMessage &&
               e.message != kRecursionWorkMessage) {
      ++got.caps[cap_node_kind(ir, e)];
    } else {
      ADD_FAILURE() << text << " -> plan " << describe(e);
    }
  }
  return got;
}

// Each draft's figures with default flags and with the test switch on.
struct DraftFigures {
  std::array<int, 7> counts;  // as Outcomes::counts
  std::string_view refusals;
  std::array<int, 7> switched_counts;
  std::string_view switched_refusals;
};
constexpr std::string_view kNoRefusals = "unsupported {}, non-monotone {}, caps {}";
constexpr DraftFigures kFigures[] = {
    {{199, 32, 8, 0, 167, 0, 0}, kNoRefusals, {199, 32, 8, 0, 167, 0, 0}, kNoRefusals},
    {{276, 30, 21, 0, 246, 0, 0}, kNoRefusals, {276, 30, 21, 0, 246, 0, 0}, kNoRefusals},
    {{321, 31, 25, 0, 290, 0, 0}, kNoRefusals, {321, 31, 25, 0, 290, 0, 0}, kNoRefusals},
    {{448, 53, 28, 12, 383, 63, 34}, kNoRefusals, {448, 53, 28, 12, 383, 63, 34}, kNoRefusals},
    {{461, 25, 47, 4, 432, 84, 34}, kNoRefusals, {461, 25, 47, 4, 432, 84, 34}, kNoRefusals},
};

void check_draft(std::size_t i) {
  const ast_test::SuiteDraft& draft = ast_test::kSuiteDrafts[i];
  VQ_SKIP_WITHOUT_SUITE_FIXTURE(draft.folder);
  const Outcomes defaults = run_corpus(draft, false);
  EXPECT_EQ(defaults.counts(), kFigures[i].counts) << draft.folder;
  EXPECT_EQ(defaults.refusals(), kFigures[i].refusals) << draft.folder;
  const Outcomes switched = run_corpus(draft, true);
  EXPECT_EQ(switched.counts(), kFigures[i].switched_counts) << draft.folder << ", switch on";
  EXPECT_EQ(switched.refusals(), kFigures[i].switched_refusals) << draft.folder << ", switch on";
}

// The checker itself: a sound plan passes, and each kind of damage is found.
TEST(StructuredPlanCorpus, CheckerFindsDamagedPlans) {
  auto ir = lower(R"({"allOf":[{"properties":{"a":{"type":"integer"}}},{"minProperties":1}],)"
                  R"("unevaluatedProperties":false})");
  ASSERT_NE(ir, nullptr);
  auto handle = build(ir, true);
  ASSERT_TRUE(handle.has_value()) << handle.error().message;
  const StructuredPlan& sound = *(*handle)->plan;
  EXPECT_TRUE(check_structured_plan(sound).empty());
  const auto* u = sound.node(sound.root).as<NodePlan::Unevaluated>();
  ASSERT_TRUE(u != nullptr && u->finite_key_scope.has_value());

  struct Case {
    std::string_view what;
    std::function<void(StructuredPlan&)> damage;
  };
  const Case cases[] = {
      {"retained bytes", [](StructuredPlan& p) { p.retained_bytes += 1; }},
      {"names unplanned",
       [](StructuredPlan& p) {
         p.nodes[p.root].as<NodePlan::Unevaluated>()->schema =
             static_cast<NodeId>(p.nodes.size());
       }},
      {"same-instance cycle",
       [](StructuredPlan& p) {
         auto& plan = *p.nodes[p.root].as<NodePlan::Unevaluated>();
         p.nodes[plan.applicator] = NodePlan(NodePlan::Reference{p.root});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StructuredPlan damaged = sound;
    c.damage(damaged);
    const auto faults = check_structured_plan(damaged);
    ASSERT_FALSE(faults.empty());
    bool named = false;
    for (const std::string& f : faults) named = named || f.find(c.what) != std::string::npos;
    EXPECT_TRUE(named) << faults.front();
  }
}

TEST(StructuredPlanCorpus, Draft4) {
  check_draft(0);
}
TEST(StructuredPlanCorpus, Draft6) {
  check_draft(1);
}
TEST(StructuredPlanCorpus, Draft7) {
  check_draft(2);
}
TEST(StructuredPlanCorpus, Draft2019_09) {
  check_draft(3);
}
TEST(StructuredPlanCorpus, Draft2020_12) {
  check_draft(4);
}

}  // namespace
}  // namespace velquarix::testing
