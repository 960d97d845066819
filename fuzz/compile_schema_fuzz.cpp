// libFuzzer target for the schema entry: untrusted schema text through `compile_schema`.
//
// The input's length picks the object closure (open, closed, diagnostic). Oracles besides the
// sanitizers:
// - a text the reader refuses fails with the reader's very error;
// - the path choice agrees with a recursive reference over the same tree;
// - a document in an unknown dialect or without resource constructs gives exactly what the local
//   driver gives, IR (by wire bytes) or error; every other document gives what the resource entry
//   gives for it alone (no retrieval URI, default budgets, empty registry), and a lowered one has
//   no retrieval URI;
// - on the resource path, two more documents registered in either order give the same result;
//   and a result lowered under tight budgets (picked by the input's length) is the very IR the
//   default budgets give: budgets only refuse, they never change what is lowered;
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
#include "core/frontend/resources/resource_entry.hpp"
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

inline bool same(const velquarix::Result<std::shared_ptr<const velquarix::SchemaIR>>& a,
                 const velquarix::Result<std::shared_ptr<const velquarix::SchemaIR>>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return a.error() == b.error();
  return velquarix::encode_wire(**a) == velquarix::encode_wire(**b);
}

// Two documents beside the root: one the root may refer to, one that refers back to an anchor.
constexpr std::string_view kOtherUri = "http://fuzz.example/other.json";
constexpr std::string_view kOtherText =
    R"({"$id":"http://fuzz.example/other.json","$defs":{"n":{"$anchor":"n","type":"integer"}},)"
    R"("properties":{"next":{"$ref":"#"}}})";
constexpr std::string_view kThirdUri = "http://fuzz.example/third.json";
constexpr std::string_view kThirdText = R"({"$dynamicAnchor":"t","items":{"$ref":"other.json#n"}})";

inline velquarix::Result<std::shared_ptr<const velquarix::SchemaIR>> with_documents(
    std::string_view text, const velquarix::LoweringOptions& options, bool reversed) {
  velquarix::ResourceRegistry registry;
  const std::string_view uris[2] = {kOtherUri, kThirdUri};
  const std::string_view texts[2] = {kOtherText, kThirdText};
  for (int k = 0; k < 2; ++k) {
    const int i = reversed ? 1 - k : k;
    auto registered = velquarix::register_resource(registry, uris[i],
                                                   velquarix::try_make_shared_string(texts[i]));
    require(registered.has_value());
  }
  return velquarix::compile_schema_with_resources(
      text, std::nullopt, options, velquarix::default_resource_limits(), std::move(registry));
}

// Budgets far below the defaults, so that fuzzed inputs meet them.
inline velquarix::ResourceLimits tight_limits(std::size_t size) {
  velquarix::ResourceLimits limits;
  limits.max_resources = 2 + size % 5;
  limits.max_ast_nodes = 8 + size % 200;
  limits.max_ast_bytes = 512 + size % 4096;
  limits.max_uri_bytes = 8 + size % 64;
  limits.max_total_uri_bytes = 64 + size % 256;
  limits.max_anchors_per_resource = size % 3;
  limits.max_total_anchors = size % 5;
  limits.max_references = size % 7;
  limits.max_schema_locations = 4 + size % 50;
  limits.max_resolution_work = 16 + size % 100;
  limits.max_graph_bytes = 1024 + size % 8192;
  limits.max_build_bytes = 2048 + size % 16384;
  limits.max_resource_depth = static_cast<std::uint32_t>(size % 4);
  return limits;
}

// The resource path's own properties, for a document the entry sends there.
inline void check_resource_path(std::string_view text, const velquarix::LoweringOptions& options,
                                const velquarix::Result<velquarix::LoweredSchema>& got) {
  velquarix::ResourceRegistry empty;
  const auto alone = velquarix::compile_schema_with_resources(
      text, std::nullopt, options, velquarix::default_resource_limits(), std::move(empty));
  require(same(got, alone));
  if (got) require(!got->ir->retrieval_uri.has_value() && !got->ir->resources.empty());

  require(same(with_documents(text, options, false), with_documents(text, options, true)));

  const velquarix::ResourceLimits limits = tight_limits(text.size());
  velquarix::ResourceRegistry tight;
  tight.limits = limits;
  const auto narrow = velquarix::compile_schema_with_resources(text, std::nullopt, options, limits,
                                                               std::move(tight));
  if (narrow) require(same(narrow, alone));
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
    check_resource_path(text, options, got);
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
