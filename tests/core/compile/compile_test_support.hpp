/*
 * Builds small validated IRs for the compile tests. An IrMaker wraps an IrBuilder that lowers
 * objects as closed. Each helper pushes one node and returns its id. finish hands the builder to
 * finish_ir with a single resource rooted at the chosen node. The helpers dereference the
 * builder's results directly, so they assume each push succeeds. finish is rvalue-qualified
 * because it moves the builder out, so each IrMaker finishes once.
 */
#pragma once
// Validated test IRs for the node compiler: an IrBuilder with short helpers, finished into a
// SchemaIR with one anonymous resource.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ir/finish_ir.hpp"
#include "core/ir/ir_builder.hpp"
#include "core/ir/json_string_patterns.hpp"

namespace velquarix::compile_test {

struct IrMaker {
  // The builder is constructed with Closed object closure so lowering treats objects as closed;
  // object() also passes Closed explicitly for each node it pushes.
  IrBuilder b{[] {
    LoweringOptions options;
    options.object_closure = ObjectClosure::Closed;
    return options;
  }()};

  NodeId null() { return *b.push_node(node::Null{}); }
  NodeId boolean() { return *b.push_node(node::Boolean{}); }
  NodeId integer(std::optional<std::int64_t> lo = std::nullopt,
                 std::optional<std::int64_t> hi = std::nullopt,
                 std::optional<std::uint64_t> multiple = std::nullopt) {
    return *b.push_integer_node(lo, hi, multiple);
  }
  NodeId string_const(std::string_view text) {
    return *b.push_node(node::StringConst{*b.intern_str(text)});
  }
  // Accepts any JSON string body through the shared body pattern with the Body charset and no
  // length bounds.
  NodeId any_string() {
    return *b.push_string_node(std::string(JSON_STRING_BODY_PATTERN), std::nullopt, std::nullopt,
                               Charset::Body);
  }
  NodeId enumeration(std::vector<ScalarLit> values) { return *b.push_enum_node(std::move(values)); }
  NodeId array(NodeId item, std::uint32_t min, std::optional<std::uint32_t> max) {
    node::Array a;
    a.items = {ItemsPolicy::Schema, item};
    a.min_items = min;
    a.max_items = max;
    return *b.push_node(a);
  }
  NodeId tuple(const std::vector<NodeId>& prefix, std::optional<NodeId> tail, std::uint32_t min,
               std::optional<std::uint32_t> max) {
    return *b.push_tuple_node(prefix, tail, min, max, false, std::nullopt, false);
  }
  NodeId object(const std::vector<NamedNode>& fields, const std::vector<bool>& required) {
    return *b.push_object_node(fields, required, ObjectClosure::Closed, {}, {});
  }
  NodeId any_of(const std::vector<NodeId>& branches) { return *b.push_union_node(branches); }
  NodeId all_of(const std::vector<NodeId>& branches) { return *b.push_intersection_node(branches); }
  NodeId one_of(const std::vector<NodeId>& branches) { return *b.push_exactly_one_node(branches); }

  // On failure the test records a non-fatal failure carrying the formatted engine error and gets
  // nullptr back, so callers must check the pointer before use.
  std::shared_ptr<const SchemaIR> finish(NodeId root) && {
    std::vector<IrResourceInput> resources(1);
    resources[0].root = root;
    auto ir = finish_ir(std::move(b), root, std::nullopt, std::move(resources));
    EXPECT_TRUE(ir.has_value()) << (ir ? "" : fmt_engine_error(ir.error()));
    return ir ? *ir : nullptr;
  }
};

}  // namespace velquarix::compile_test
