// libFuzzer target for the schema entry: untrusted schema text through `compile_schema`.
//
// The input's length picks the object closure (open, closed, diagnostic). Oracles besides the
// sanitizers:
// - a text the reader refuses fails with the reader's very error;
// - the path choice agrees with a recursive reference over the same tree;
// - a document in an unknown dialect or without resource constructs gives exactly what the local
//   driver gives, IR (by wire bytes) or error; every other document is refused as the entry
//   currently refuses resource documents;
// - the entry is deterministic.
//
// Build and run: fuzz/README.md. The front-end unit tests include this file with
// VQ_FUZZ_NO_ENTRY_POINT defined and replay seeds through `compile_schema_fuzz::one_input`.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/frontend/ast.hpp"
#include "core/frontend/json_schema/compile_schema.hpp"
#include "core/frontend/json_schema/lower_local_schema.hpp"
#include "core/frontend/json_schema/preflight.hpp"
#include "core/wire/wire_envelope.hpp"

namespace velquarix::compile_schema_fuzz {

inline void require(bool ok) {
  if (!ok) __builtin_trap();
}

// The path choice written plainly; the reader's nesting cap bounds the recursion.
inline bool needs_resources_reference(velquarix::AstNode node) {
  for (const velquarix::AstMember m : node.members()) {
    if (m.key == "$id" || m.key == "$anchor" || m.key == "$dynamicRef" ||
        m.key == "$dynamicAnchor") {
      return true;
    }
    if (m.key == "$ref" && m.value.is_string() &&
        (m.value.text().empty() || m.value.text().front() != '#')) {
      return true;
    }
  }
  for (const velquarix::AstNode child : node.elements()) {
    if (needs_resources_reference(child)) return true;
  }
  for (const velquarix::AstMember m : node.members()) {
    if (needs_resources_reference(m.value)) return true;
  }
  return false;
}

inline bool same(const velquarix::Result<velquarix::LoweredSchema>& a,
                 const velquarix::Result<std::shared_ptr<const velquarix::SchemaIR>>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return a.error() == b.error();
  return velquarix::encode_wire(*a->ir) == velquarix::encode_wire(**b);
}

inline int one_input(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  velquarix::LoweringOptions options;
  constexpr velquarix::ObjectClosure kClosures[] = {velquarix::ObjectClosure::Open,
                                                    velquarix::ObjectClosure::Closed,
                                                    velquarix::ObjectClosure::Diagnostic};
  options.object_closure = kClosures[size % 3];

  const auto got = velquarix::compile_schema(text, options);
  auto doc = velquarix::parse_document(text, velquarix::kUnlimitedAstBudget,
                                       velquarix::kUnlimitedAstBudget);
  if (!doc) {
    require(!got && got.error() == doc.error());
    return 0;
  }
  const velquarix::AstNode root = doc->root.root();
  const auto path = velquarix::choose_lowering_path(root);
  require(path.has_value());
  const bool resource = needs_resources_reference(root);
  require((*path == velquarix::LoweringPath::Resource) == resource);

  const auto finding = velquarix::schema_preflight(root);
  require(finding.has_value());
  if (*finding || !resource) {
    require(same(got, velquarix::lower_local_schema(root, options)));
  } else {
    require(!got && got.error().code == velquarix::ErrorCode::Unsupported &&
            got.error().stage == velquarix::Stage::L1);
  }
  const auto again = velquarix::compile_schema(text, options);
  require(again.has_value() == got.has_value());
  if (got) {
    require(velquarix::encode_wire(*again->ir) == velquarix::encode_wire(*got->ir));
  } else {
    require(again.error() == got.error());
  }
  return 0;
}

}  // namespace velquarix::compile_schema_fuzz

#ifndef VQ_FUZZ_NO_ENTRY_POINT
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return velquarix::compile_schema_fuzz::one_input(data, size);
}
#endif
