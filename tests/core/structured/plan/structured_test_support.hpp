#pragma once
// Hand-built IRs for the structured planners: arenas filled directly, without the builder's
// checks, so a test can also build the inconsistent IRs the planners must refuse.

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "core/ir/schema_ir.hpp"

namespace velquarix::testing {

struct HandIr {
  SchemaIR ir;

  // The text appended to the blob.
  StrRef str(std::string_view text) {
    const StrRef ref{static_cast<std::uint32_t>(ir.strings.size()),
                     static_cast<std::uint32_t>(text.size())};
    ir.strings.append(text);
    return ref;
  }
  NodeId node(Node n) {
    ir.nodes.push_back(std::move(n));
    return static_cast<NodeId>(ir.nodes.size() - 1);
  }
  Run refs(std::initializer_list<NodeId> ids) {
    const Run run{static_cast<std::uint32_t>(ir.node_refs.size()),
                  static_cast<std::uint32_t>(ids.size())};
    ir.node_refs.insert(ir.node_refs.end(), ids);
    return run;
  }
  Run props(std::initializer_list<PropRecord> records) {
    const Run run{static_cast<std::uint32_t>(ir.props.size()),
                  static_cast<std::uint32_t>(records.size())};
    ir.props.insert(ir.props.end(), records);
    return run;
  }
  NodeId string(std::string_view pattern, std::optional<std::uint32_t> min_length = {},
                std::optional<std::uint32_t> max_length = {}, Charset charset = Charset::Body) {
    return node(node::String{str(pattern), min_length, max_length, charset});
  }
  NodeId string_const(std::string_view text) { return node(node::StringConst{str(text)}); }
  NodeId negation(NodeId child) { return node(node::Not{child}); }
};

}  // namespace velquarix::testing
