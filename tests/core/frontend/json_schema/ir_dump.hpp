/*
 * Renders a lowered schema IR as one line of text, so a test can compare a whole lowering against
 * a golden string. `dump_ir` walks the nodes in index order, then appends the root, the definition
 * slots and the diagnostics. `dump_node` picks the arguments for each node kind. Small helpers
 * print 128-bit integers, scaled decimals, runs of node ids, runs of named properties, enum
 * literals and contains constraints. Every function is a pure read of a const `SchemaIR` with no
 * shared state. Every string lookup goes through `text_of`, so a bad string reference prints a
 * marker instead of stopping the dump.
 */
#pragma once
// A compact one-line dump of an IR in node order, for golden tables of the schema lowering:
//   "#0 Null; #1 String(any); #2 Union(#0,#1); root #2"
// then "; slot k = #n" for every definition slot and its target, and
// " | diag #n "keyword" at "pointer" Reason" for every diagnostic.
//
// Strings: String(any) is the plain body node, String(char min=m max=n) the length node, any
// other pattern String(body "..."). Numbers print as decimals ("1.5"); an exclusive bound is
// marked "min>" / "max<". Texts are quoted with \xHH for bytes outside printable ASCII.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/ir/json_string_patterns.hpp"
#include "core/ir/schema_ir.hpp"
#include "tests/core/frontend/ast_test_support.hpp"

namespace velquarix::lowering_test {

// Texts are quoted as the reader tests quote them.
using ast_test::dump_text;

// Builds the digits by hand, since `std::to_string` has no 128-bit overload. Zero is returned
// early because the digit loop below emits nothing for it.
inline std::string dump_i128(i128 v) {
  if (v == 0) return "0";
  const bool negative = v < 0;
  // Negating as -(v+1)+1 in unsigned arithmetic keeps the most negative value from overflowing.
  // For example, -42 gives m = 41 + 1 = 42, which later prints as "-42".
  unsigned __int128 m =
      negative ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
  std::string digits;
  while (m != 0) {
    // Digits come out least significant first, so each one is inserted at the front.
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  }
  return negative ? "-" + digits : digits;
}

// mantissa × 10^(−scale) as a decimal text: (15, 1) is "1.5", (-5, 3) is "-0.005".
inline std::string dump_decimal(i128 mantissa, std::uint32_t scale) {
  std::string digits = dump_i128(mantissa);
  // The sign is stripped before padding so the zeros go between the sign and the digits.
  const bool negative = !digits.empty() && digits[0] == '-';
  if (negative) digits.erase(0, 1);
  // With scale 0 the integer text is returned unchanged, so (7, 0) prints "7".
  if (scale > 0) {
    // Pads so at least one digit stays before the point. For (-5, 3), "5" becomes "0005", the
    // point goes at 4-3=1 giving "0.005", and the sign is restored as "-0.005".
    if (digits.size() <= scale) digits.insert(0, scale + 1 - digits.size(), '0');
    digits.insert(digits.size() - scale, ".");
  }
  return negative ? "-" + digits : digits;
}

inline std::string id(NodeId n) {
  return "#" + std::to_string(n);
}

// A reference `str_at` cannot resolve prints "<bad text>" so the dump still completes and the
// mismatch shows up in the golden comparison.
inline std::string text_of(const SchemaIR& ir, StrRef ref) {
  const auto t = ir.str_at(ref);
  return t ? std::string(*t) : std::string("<bad text>");
}

// Entries of `run` index `node_refs`, not `nodes`, and are joined by commas with no spaces. An
// empty run gives an empty string, which is why a golden can read "prefix=" with nothing after it.
inline std::string dump_ids(const SchemaIR& ir, Run run) {
  std::string out;
  for (std::uint32_t i = 0; i < run.count; ++i) {
    if (i != 0) out += ',';
    out += id(ir.node_refs[run.start + i]);
  }
  return out;
}

// Each entry prints as a quoted name, then ':' and the value's id. An empty run yields "", which
// produces the "fields= closure=1" seen in the object goldens.
inline std::string dump_props(const SchemaIR& ir, Run run) {
  std::string out;
  for (std::uint32_t i = 0; i < run.count; ++i) {
    if (i != 0) out += ',';
    const PropRecord& p = ir.props[run.start + i];
    dump_text(out, text_of(ir, p.name));
    out += ':' + id(p.value);
  }
  return out;
}

// Strings are quoted like other texts, while Json literals are printed raw as stored. "?" is
// reached only for a kind value outside the cases listed.
inline std::string dump_literal(const ScalarLit& l) {
  switch (l.kind) {
    case ScalarLitKind::Null:
      return "null";
    case ScalarLitKind::Bool:
      return l.bool_value ? "true" : "false";
    case ScalarLitKind::Int:
      return std::to_string(l.int_value);
    case ScalarLitKind::Str: {
      std::string out;
      dump_text(out, l.text);
      return out;
    }
    case ScalarLitKind::Json:
      return l.text;
  }
  return "?";
}

// A Schema policy prints its target id, and the other policies print "true" or "false". The
// minimum is always written and the maximum only when set, e.g. "#0 min=1" or "false min=1 max=3".
inline std::string dump_contains(const ContainsConstraint& c) {
  std::string out = c.policy == ContainsPolicy::Schema ? id(c.schema)
                    : c.policy == ContainsPolicy::True ? "true"
                                                       : "false";
  out += " min=" + std::to_string(c.min_contains);
  if (c.max_contains) out += " max=" + std::to_string(*c.max_contains);
  return out;
}

// The kind name always comes first. Arguments collect in `args` and are wrapped in parentheses
// only when non-empty, so a bare array prints "Array". `arg` separates with one space. Branches
// that write `args` directly instead produce comma lists or raw quoted text.
inline std::string dump_node(const SchemaIR& ir, const Node& node) {
  std::string out(node_kind_name(node.kind()));
  std::string args;
  const auto arg = [&](const std::string& a) {
    if (!args.empty()) args += ' ';
    args += a;
  };
  if (const auto* n = node.as<node::StringConst>()) {
    dump_text(args, text_of(ir, n->value));
  } else if (const auto* n = node.as<node::String>()) {
    const std::string pattern = text_of(ir, n->pattern);
    // Three spellings are used. A Body charset with the body pattern is "any". A non-Body charset
    // with the per-character pattern is "char" or "repeated". Any other pattern is quoted after a
    // "body " or "char " prefix.
    if (n->charset == Charset::Body && pattern == JSON_STRING_BODY_PATTERN) {
      arg("any");
    } else if (n->charset != Charset::Body && pattern == JSON_STRING_CHAR_PATTERN) {
      arg(n->charset == Charset::PerChar ? "char" : "repeated");
    } else {
      std::string q;
      dump_text(q, pattern);
      arg((n->charset == Charset::Body ? "body " : "char ") + q);
    }
    // Length bounds follow the pattern part, e.g. "String(char min=1 max=3)".
    if (n->min_length) arg("min=" + std::to_string(*n->min_length));
    if (n->max_length) arg("max=" + std::to_string(*n->max_length));
  } else if (const auto* n = node.as<node::Integer>()) {
    if (n->minimum) arg("min=" + std::to_string(*n->minimum));
    if (n->maximum) arg("max=" + std::to_string(*n->maximum));
    if (n->multiple_of) arg("mult=" + std::to_string(*n->multiple_of));
  } else if (const auto* n = node.as<node::Number>()) {
    if (n->integer_only) arg("int");
    if (n->minimum) {
      // An exclusive bound swaps '=' for '>' or '<', so an exclusive minimum of (15, 1) prints
      // "min>1.5".
      arg((n->minimum->exclusive ? "min>" : "min=") +
          dump_decimal(n->minimum->mantissa, n->minimum->scale));
    }
    if (n->maximum) {
      arg((n->maximum->exclusive ? "max<" : "max=") +
          dump_decimal(n->maximum->mantissa, n->maximum->scale));
    }
    if (n->multiple_of) {
      // The multiple's mantissa is converted to `i128` so the same decimal printer serves all
      // three bounds.
      arg("mult=" +
          dump_decimal(static_cast<i128>(n->multiple_of->mantissa), n->multiple_of->scale));
    }
  } else if (const auto* n = node.as<node::NumberLexeme>()) {
    dump_text(args, text_of(ir, n->pattern));
  } else if (const auto* n = node.as<node::Enum>()) {
    for (std::uint32_t i = 0; i < n->literals.count; ++i) {
      if (i != 0) args += ',';
      args += dump_literal(ir.literals[n->literals.start + i]);
    }
  } else if (const auto* n = node.as<node::Array>()) {
    if (n->items.policy == ItemsPolicy::Schema) arg("items=" + id(n->items.schema));
    // A minimum of 0 is omitted, and the maximum is printed only when present.
    if (n->min_items != 0) arg("min=" + std::to_string(n->min_items));
    if (n->max_items) arg("max=" + std::to_string(*n->max_items));
    if (n->unique_items) arg("unique");
    if (n->contains) arg("contains=" + dump_contains(*n->contains));
    if (n->items_keyword) arg("items_kw");
  } else if (const auto* n = node.as<node::Tuple>()) {
    arg("prefix=" + dump_ids(ir, n->prefix));
    if (n->tail) arg("tail=" + id(*n->tail));
    if (n->min_items != 0) arg("min=" + std::to_string(n->min_items));
    if (n->max_items) arg("max=" + std::to_string(*n->max_items));
    if (n->unique_items) arg("unique");
    if (n->contains) arg("contains=" + dump_contains(*n->contains));
    if (n->items_keyword) arg("items_kw");
  } else if (const auto* n = node.as<node::Object>()) {
    arg("fields=" + dump_props(ir, n->fields));
    // The closure is printed as its integer value; the goldens show 1 when the policy closes the
    // object and 2 when "additionalProperties": false does.
    arg("closure=" + std::to_string(static_cast<int>(n->closure)));
    if (n->dependent_schemas.count) arg("depschemas=" + dump_props(ir, n->dependent_schemas));
    // Only the number of dependent-required entries is shown, not their names.
    if (n->dependent_required.count) arg("depreq=" + std::to_string(n->dependent_required.count));
  } else if (const auto* n = node.as<node::OpenObject>()) {
    if (n->properties.count) arg("props=" + dump_props(ir, n->properties));
    if (n->pattern_properties.count) arg("patterns=" + dump_props(ir, n->pattern_properties));
    switch (n->additional.policy) {
      case AdditionalPolicy::False:
        arg("add=false");
        break;
      case AdditionalPolicy::True:
        arg("add=true");
        break;
      case AdditionalPolicy::Schema:
        arg("add=" + id(n->additional.schema));
        break;
      case AdditionalPolicy::Absent:
        arg("add=absent");
        break;
    }
    if (n->property_names) arg("names=" + id(*n->property_names));
    if (n->min_properties) arg("min=" + std::to_string(*n->min_properties));
    if (n->max_properties) arg("max=" + std::to_string(*n->max_properties));
    if (n->dependent_schemas.count) arg("depschemas=" + dump_props(ir, n->dependent_schemas));
    if (n->dependent_required.count) arg("depreq=" + std::to_string(n->dependent_required.count));
  } else if (const auto* n = node.as<node::Union>()) {
    // The combinators replace `args` outright with the comma list of their branch ids.
    args = dump_ids(ir, n->branches);
  } else if (const auto* n = node.as<node::Intersection>()) {
    args = dump_ids(ir, n->branches);
  } else if (const auto* n = node.as<node::ExactlyOne>()) {
    args = dump_ids(ir, n->branches);
  } else if (const auto* n = node.as<node::Not>()) {
    args = id(n->child);
  } else if (const auto* n = node.as<node::Ref>()) {
    args = "slot=" + std::to_string(n->slot);
  } else if (const auto* n = node.as<node::DynamicRef>()) {
    args = id(n->target) + " anchor=" + std::to_string(n->anchor);
  } else if (const auto* n = node.as<node::Unevaluated>()) {
    // Prints which kind is meant ("props" or "items"), then the inner node and the schema applied
    // to what it leaves unevaluated.
    args = std::string(n->kind == UnevaluatedKind::Properties ? "props" : "items") + "," +
           id(n->inner) + "," + id(n->schema);
  } else if (const auto* n = node.as<node::Unsupported>()) {
    dump_text(args, text_of(ir, n->keyword));
    args += ' ';
    args += unsupported_reason_name(n->reason);
  }
  if (!args.empty()) out += "(" + args + ")";
  return out;
}

// Each node is followed by "; ", so the text before "root" always ends in a separator, even for an
// empty node list.
inline std::string dump_ir(const SchemaIR& ir) {
  std::string out;
  for (std::size_t i = 0; i < ir.nodes.size(); ++i) {
    out += id(static_cast<NodeId>(i)) + " " + dump_node(ir, ir.nodes[i]) + "; ";
  }
  out += "root " + id(ir.root);
  // Slot k prints the node its definition target points at.
  for (std::size_t i = 0; i < ir.def_targets.size(); ++i) {
    out += "; slot " + std::to_string(i) + " = " + id(ir.def_targets[i]);
  }
  // Each diagnostic is set off by " | " and gives the node id, the quoted keyword, the quoted
  // pointer and the reason name.
  for (const Diagnostic& d : ir.diagnostics) {
    out += " | diag " + id(d.node) + " ";
    dump_text(out, text_of(ir, d.keyword));
    out += " at ";
    dump_text(out, text_of(ir, d.pointer));
    out += ' ';
    out += unsupported_reason_name(d.reason);
  }
  return out;
}

}  // namespace velquarix::lowering_test
