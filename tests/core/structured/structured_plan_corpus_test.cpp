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

#include <cstdint>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/compile/compile_node.hpp"
#include "core/frontend/ast.hpp"
#include "core/frontend/json_schema/compile_schema.hpp"
#include "core/routing/routing.hpp"
#include "core/structured/compile_structured_plan.hpp"
#include "core/structured/same_instance_graph.hpp"
#include "tests/core/frontend/json_schema/suite_schemas.hpp"
#include "tests/core/structured/plan_checker.hpp"
#include "tests/core/structured/plan_compile_support.hpp"

namespace velquarix::testing {
namespace {

struct Outcomes {
  int schemas = 0;
  int front_end = 0;    // refused by the schema entry
  int resources = 0;    // lowered on the resource path without diagnostics
  int diagnostics = 0;  // "schema has unsupported diagnostics"
  int planned = 0;
  std::map<std::string, int> unsupported;   // by construct
  std::map<std::string, int> non_monotone;  // by detail
  std::map<std::string, int> caps;          // byte-DFA cap failures by node kind

  std::string text() const {
    std::ostringstream os;
    const auto list = [&](const char* name, const std::map<std::string, int>& m) {
      os << ", " << name << " {";
      const char* sep = "";
      for (const auto& [key, count] : m) {
        os << sep << key << ": " << count;
        sep = ", ";
      }
      os << "}";
    };
    os << "schemas " << schemas << ", front end " << front_end << ", resource path " << resources
       << ", diagnostics " << diagnostics << ", planned " << planned;
    list("unsupported", unsupported);
    list("non-monotone", non_monotone);
    list("caps", caps);
    return os.str();
  }
};

bool fallback_kind(NodeKind kind) {
  switch (kind) {
    case NodeKind::Array:
    case NodeKind::Tuple:
    case NodeKind::Object:
    case NodeKind::Union:
    case NodeKind::Intersection:
    case NodeKind::ExactlyOne:
      return true;
    default:
      return false;
  }
}

// The kind of the first node whose own automaton fails as `e` did.
std::string cap_node_kind(const SchemaIR& ir, const EngineError& e) {
  for (NodeId id = 0; id < ir.nodes.size(); ++id) {
    if (fallback_kind(ir.nodes[id].kind())) continue;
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

struct DraftFigures {
  std::string_view with_defaults;
  std::string_view with_switch;
};
constexpr DraftFigures kFigures[] = {
    {"schemas 199, front end 32, resource path 8, diagnostics 0, planned 167"
     ", unsupported {}, non-monotone {}, caps {}",
     "schemas 199, front end 32, resource path 8, diagnostics 0, planned 167"
     ", unsupported {}, non-monotone {}, caps {}"},
    {"schemas 276, front end 30, resource path 21, diagnostics 0, planned 246"
     ", unsupported {}, non-monotone {}, caps {}",
     "schemas 276, front end 30, resource path 21, diagnostics 0, planned 246"
     ", unsupported {}, non-monotone {}, caps {}"},
    {"schemas 321, front end 31, resource path 25, diagnostics 0, planned 290"
     ", unsupported {}, non-monotone {}, caps {}",
     "schemas 321, front end 31, resource path 25, diagnostics 0, planned 290"
     ", unsupported {}, non-monotone {}, caps {}"},
    {"schemas 448, front end 53, resource path 28, diagnostics 12, planned 383"
     ", unsupported {}, non-monotone {}, caps {}",
     "schemas 448, front end 53, resource path 28, diagnostics 12, planned 383"
     ", unsupported {}, non-monotone {}, caps {}"},
    {"schemas 461, front end 25, resource path 47, diagnostics 4, planned 432"
     ", unsupported {}, non-monotone {}, caps {}",
     "schemas 461, front end 25, resource path 47, diagnostics 4, planned 432"
     ", unsupported {}, non-monotone {}, caps {}"},
};

void check_draft(std::size_t i) {
  const ast_test::SuiteDraft& draft = ast_test::kSuiteDrafts[i];
  if (!std::filesystem::is_directory(ast_test::suite_root() / draft.folder)) {
    FAIL() << "the JSON Schema Test Suite is absent: " << (ast_test::suite_root() / draft.folder);
  }
  EXPECT_EQ(run_corpus(draft, false).text(), kFigures[i].with_defaults) << draft.folder;
  EXPECT_EQ(run_corpus(draft, true).text(), kFigures[i].with_switch)
      << draft.folder << ", test switch on";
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
