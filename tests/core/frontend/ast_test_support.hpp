#pragma once
// Shared helpers of the reader tests: a compact dump of a tree and a tree equality, both walking
// with an explicit stack so that they also serve the deepest documents.

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "core/frontend/ast.hpp"

namespace velquarix::ast_test {

inline void dump_text(std::string& out, std::string_view text) {
  out.push_back('"');
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20 || c >= 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out.append(buf);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
}

// null, true, false, numbers as their source text, strings quoted with \xHH for bytes outside
// printable ASCII, [a,b], {"k":v} in document order.
inline std::string dump(AstNode root) {
  std::string out;
  // (node, next child) frames; a scalar is written at once.
  std::vector<std::pair<AstNode, std::size_t>> stack;
  const auto open = [&](AstNode n) {
    switch (n.tag()) {
      case AstTag::Null:
        out += "null";
        break;
      case AstTag::Bool:
        out += n.bool_value() ? "true" : "false";
        break;
      case AstTag::Number:
        out += n.text();
        break;
      case AstTag::String:
        dump_text(out, n.text());
        break;
      case AstTag::Array:
        out += '[';
        stack.emplace_back(n, 0);
        break;
      case AstTag::Object:
        out += '{';
        stack.emplace_back(n, 0);
        break;
    }
  };
  open(root);
  while (!stack.empty()) {
    auto& [node, next] = stack.back();
    if (next == node.size()) {
      out += node.is_array() ? ']' : '}';
      stack.pop_back();
      continue;
    }
    if (next != 0) out += ',';
    const std::size_t i = next++;
    if (node.is_object()) {
      dump_text(out, node.member(i).key);
      out += ':';
    }
    open(node.child(i));
  }
  return out;
}

// Same kinds, texts, keys and children, in the same order.
inline bool same_tree(AstNode a, AstNode b) {
  std::vector<std::pair<AstNode, AstNode>> stack{{a, b}};
  while (!stack.empty()) {
    auto [x, y] = stack.back();
    stack.pop_back();
    if (x.tag() != y.tag() || x.bool_value() != y.bool_value() || x.text() != y.text() ||
        x.size() != y.size()) {
      return false;
    }
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (x.is_object() && x.member(i).key != y.member(i).key) return false;
      stack.emplace_back(x.child(i), y.child(i));
    }
  }
  return true;
}

}  // namespace velquarix::ast_test
