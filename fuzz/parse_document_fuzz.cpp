// libFuzzer target for parse_document, the strict reader of untrusted schema documents, and the
// dialect preflight that walks every tree it reads.
//
// Oracles besides the sanitizers:
// - a failure has stage L1, no pointer, keyword or observed text, and one of the reader's
//   messages with its code; only the budget messages carry a limit;
// - a document read with n nodes and b bytes reads to the same tree and counts under budgets
//   (n, b + 1), fails with AstNodeCount (observed n) under n - 1 nodes and with AstBytes under
//   b - 1 bytes;
// - the preflight walks every tree read without failing.
//
// Build and run: fuzz/README.md. The entry point is a plain function, so the front-end unit tests
// also run it over seeds and their mutations.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/frontend/ast.hpp"
#include "core/frontend/json_schema/preflight.hpp"
#include "tests/core/frontend/ast_test_support.hpp"

namespace {

using velquarix::ErrorCode;
using velquarix::kUnlimitedAstBudget;
using velquarix::LimitKind;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr std::array<std::string_view, 19> kMalformedMessages = {
    "trailing bytes after the JSON document",
    "expected a JSON value",
    "invalid literal",
    "expected a digit",
    "unterminated string",
    "control byte in a string",
    "invalid string escape",
    "truncated unicode escape",
    "invalid hex digit",
    "unpaired high surrogate",
    "invalid low surrogate",
    "unexpected low surrogate",
    "invalid UTF-8 lead byte",
    "truncated UTF-8 sequence",
    "invalid UTF-8",
    "expected ',' or ']' in an array",
    "expected an object key",
    "expected ':' after an object key",
    "expected ',' or '}' in an object",
};

void check_error(const velquarix::EngineError& e) {
  require(e.stage == velquarix::Stage::L1);
  require(!e.pointer && !e.keyword && !e.observed);
  if (e.code == ErrorCode::Malformed) {
    bool known = false;
    for (const auto m : kMalformedMessages) known = known || e.message == m;
    require(known && !e.limit);
    return;
  }
  require(e.code == ErrorCode::InternalLimitExceeded);
  if (e.message == "JSON nesting is too deep") {
    require(!e.limit);
  } else {
    require(e.message == "schema AST resource limit exceeded" ||
            e.message == "schema AST size overflow");
    require(e.limit.has_value());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = velquarix::parse_document(text, kUnlimitedAstBudget, kUnlimitedAstBudget);
  if (!doc) {
    check_error(doc.error());
    require(doc.error().message != "schema AST resource limit exceeded");
    return 0;
  }
  const std::uint64_t n = doc->nodes_used;
  const std::uint64_t b = doc->bytes_used;
  require(n == doc->root.node_count());

  auto again = velquarix::parse_document(text, n, b + 1);
  require(again.has_value());
  require(again->nodes_used == n && again->bytes_used == b);
  require(velquarix::ast_test::same_tree(again->root.root(), doc->root.root()));

  auto fewer_nodes = velquarix::parse_document(text, n - 1, kUnlimitedAstBudget);
  require(!fewer_nodes.has_value());
  check_error(fewer_nodes.error());
  require(fewer_nodes.error().limit && fewer_nodes.error().limit->kind == LimitKind::AstNodeCount);
  require(fewer_nodes.error().limit->observed == n && fewer_nodes.error().limit->maximum == n - 1);

  if (b > 0) {
    auto fewer_bytes = velquarix::parse_document(text, kUnlimitedAstBudget, b - 1);
    require(!fewer_bytes.has_value());
    check_error(fewer_bytes.error());
    require(fewer_bytes.error().limit && fewer_bytes.error().limit->kind == LimitKind::AstBytes);
    require(fewer_bytes.error().limit->maximum == b - 1);
    require(fewer_bytes.error().limit->observed > b - 1);
  }

  auto finding = velquarix::schema_preflight(doc->root.root());
  require(finding.has_value());
  if (*finding) {
    require((*finding)->keyword == "$schema");
    require((*finding)->pointer.ends_with("/$schema"));
  }
  return 0;
}
