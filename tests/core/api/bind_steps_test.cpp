// The binding's compile and bind steps: compile_and_bind's refusals, provenance and its fallback
// from a packed to a lazy bind at the word budget; bind_with_handle on both kinds of executable;
// resource_schema_to_ir's order of registration and its two byte budgets.

#include "core/api/bind_steps.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/api/compiler.hpp"
#include "core/frontend/json_schema/compile_schema.hpp"
#include "core/ir/canonical_hash.hpp"
#include "core/ir/diagnostic_error.hpp"
#include "core/runtime/executable_cache.hpp"
#include "tests/core/runtime/runtime_test_support.hpp"

namespace velquarix {
namespace {

using runtime_test::SmallVocabulary;

// Returns the narrow vocabulary when no width is given, or else one vocabulary per requested mask
// width. Each is built on first use and kept in static storage, so later calls with the same width
// get the same handle. The vector holds unique_ptrs, so references already handed out stay valid
// when it grows.
const SmallVocabulary& boolean_tokens(std::optional<std::uint64_t> width = std::nullopt) {
  static const SmallVocabulary narrow = runtime_test::small_vocabulary(
      {{"true", {0}}, {"false", {1}}, {"t", {2}}, {"x", {3}}}, 4);
  if (!width) return narrow;
  static std::vector<std::unique_ptr<SmallVocabulary>> wide;
  // Linear search by mask width; the first vocabulary with that width is reused.
  for (const auto& v : wide) {
    if (v->handle.canonical->mask_width() == *width) return *v;
  }
  wide.push_back(std::make_unique<SmallVocabulary>(runtime_test::small_vocabulary(
      {{"true", {0}}, {"false", {1}}, {"t", {2}}, {"x", {3}}}, 4, width)));
  return *wide.back();
}

// Lowers the schema text with binding_lowering_options(false), the same options that
// compile_schema(…, true) is compared with in the last test.
std::shared_ptr<const SchemaIR> lower(std::string_view schema) {
  auto lowered = compile_schema(schema, binding_lowering_options(false));
  EXPECT_TRUE(lowered.has_value()) << fmt_engine_error(lowered.error());
  return lowered->ir;
}

// Diagnostics are checked before the structured-root refusal. The $recursiveRef schema fails with
// its first diagnostic at L2, while an object schema with no diagnostics reaches L3 and is refused
// with the fixed text below and no limit.
TEST(CompileAndBind, RefusesDiagnosticsThenStructuredRoots) {
  const SmallVocabulary& v = boolean_tokens();
  const auto unsupported = lower(R"({"properties":{"a":{"$recursiveRef":"#"}}})");
  ASSERT_FALSE(unsupported->diagnostics.empty());
  auto got = compile_and_bind(*unsupported, v.handle, BindMode::Packed, v.bound());
  ASSERT_FALSE(got.has_value());
  // The error is the one diagnostic_error builds from the first diagnostic, not a generic one.
  EXPECT_EQ(got.error(), diagnostic_error(*unsupported, unsupported->diagnostics.front()));
  EXPECT_EQ(got.error().code, ErrorCode::Unsupported);
  EXPECT_EQ(got.error().stage, Stage::L2);

  got = compile_and_bind(*lower(R"({"type":"object"})"), v.handle, BindMode::Packed, v.bound());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, ErrorCode::Unsupported);
  EXPECT_EQ(got.error().stage, Stage::L3);
  EXPECT_FALSE(got.error().limit.has_value());
  EXPECT_EQ(got.error().message,
            "this schema needs the structured backend, not the byte-DFA compiler: check "
            "SchemaIR::requires_structured_backend() before calling compile_ir, or use a caller "
            "that already dispatches automatically (Python: "
            "Compiler.compile_json_schema(...).bind(...))");
  // Pins the length of the text above, so any edit to the message must change both expectations.
  EXPECT_EQ(got.error().message.size(), 249u);
}

// A fresh compile records a default ArtifactProvenance whose only filled field is the IR's
// canonical hash, and it honours the requested mode in both cases.
TEST(CompileAndBind, ModesAndProvenance) {
  const SmallVocabulary& v = boolean_tokens();
  const auto ir = lower(R"({"type":"boolean"})");
  for (const BindMode mode : {BindMode::Packed, BindMode::Lazy}) {
    auto artifact = compile_and_bind(*ir, v.handle, mode, v.bound());
    ASSERT_TRUE(artifact.has_value()) << fmt_engine_error(artifact.error());
    EXPECT_EQ(artifact->bind_mode, mode);
    ArtifactProvenance want;
    want.source_input_hash = compute_canonical_hash(*ir);
    EXPECT_EQ(artifact->provenance, want);
  }
}

// rows x words at the word budget binds packed; one word more per row binds lazy, far below the
// byte budget (the byte figures of the shared rule are tested with the facade). The automaton
// needs more than 10,000,499 / 65,536 states, the widest vocabulary's words per row.
TEST(CompileAndBind, PackedFallsBackToLazyPastTheWordBudget) {
  // A const of 300 'a's gives an automaton with many states; its state count is read from a lazy
  // bind, which has no word budget to fall back from.
  const auto ir = lower(R"({"const":")" + std::string(300, 'a') + R"("})");
  auto lazy = compile_and_bind(*ir, boolean_tokens().handle, BindMode::Lazy,
                               boolean_tokens().bound());
  ASSERT_TRUE(lazy.has_value()) << fmt_engine_error(lazy.error());
  const std::uint64_t rows = lazy->state_count();
  // Precondition for the cases below: rows above cap / (words per row at the widest width) makes
  // words, and words + 1, narrower than MAX_MASK_TOKENS, so the widened vocabulary can be built.
  ASSERT_GT(rows, kAdaptivePackedWordCap / (MAX_MASK_TOKENS / 32));
  // The largest per-row word count with rows × words at or under the cap. With 10,000,499 as the
  // cap and 400 rows, this is 25,001: 25,001 × 400 = 10,000,400 fits, and 25,002 × 400 =
  // 10,000,800 does not.
  const std::uint64_t words = kAdaptivePackedWordCap / rows;
  struct Case {
    std::uint64_t words;
    BindMode requested, want;
  };
  // At the bound a packed request stays packed; one word more makes it fall back to lazy; and a
  // lazy request stays lazy regardless.
  for (const Case c : {Case{words, BindMode::Packed, BindMode::Packed},
                       Case{words + 1, BindMode::Packed, BindMode::Lazy},
                       Case{words + 1, BindMode::Lazy, BindMode::Lazy}}) {
    SCOPED_TRACE(c.words);
    // A width of 32 × words tokens gives exactly `words` 32-bit words per row.
    const SmallVocabulary& v = boolean_tokens(32 * c.words);
    const auto estimate =
        packed_bind_estimate(rows, 32 * c.words, v.trie->max_walk_stack());
    ASSERT_TRUE(estimate.has_value());
    // Every case stays under the byte budget, so only the word count can decide the mode.
    EXPECT_LT(estimate->bytes, kPackedBindCapBytes);
    EXPECT_EQ(estimate->words > kAdaptivePackedWordCap, c.want == BindMode::Lazy);
    auto artifact = compile_and_bind(*ir, v.handle, c.requested, v.bound());
    ASSERT_TRUE(artifact.has_value()) << fmt_engine_error(artifact.error());
    EXPECT_EQ(artifact->bind_mode, c.want);
  }
}

// bind_with_handle refuses a structured executable. For a regular one, in either mode, it records
// CachedArtifact provenance with the executable's canonical hash in both hash fields and binds the
// executable's own DFA.
TEST(BindWithHandle, RegularExecutablesOnly) {
  const SmallVocabulary& v = boolean_tokens();
  ExecutableCache cache(kCompilerCacheBytes);
  auto structured = get_or_compile_schema(cache, R"({"type":"object"})", {});
  ASSERT_TRUE(structured.has_value());
  auto refused = bind_with_handle(**structured, v.handle, BindMode::Packed);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            EngineError::make(ErrorCode::Unsupported, Stage::L3,
                              "vocabulary-bound byte artifacts require a regular schema "
                              "executable"));

  auto regular = get_or_compile_schema(cache, R"({"type":"boolean"})", {});
  ASSERT_TRUE(regular.has_value());
  for (const BindMode mode : {BindMode::Packed, BindMode::Lazy}) {
    auto artifact = bind_with_handle(**regular, v.handle, mode);
    ASSERT_TRUE(artifact.has_value()) << fmt_engine_error(artifact.error());
    EXPECT_EQ(artifact->bind_mode, mode);
    const ArtifactProvenance want{(*regular)->canonical_hash, (*regular)->canonical_hash, true,
                                  ProvenanceKind::CachedArtifact};
    EXPECT_EQ(artifact->provenance, want);
    EXPECT_EQ(artifact->dfa, *(*regular)->backend->dfa());
  }
}

// A root that only refers to resource "a", so it resolves only through the supplied documents.
constexpr std::string_view kRefRoot = R"({"$ref":"http://example.com/a"})";

// Builds a boolean schema exactly `size` bytes long by padding the description with 'x'. The
// prefix is 33 bytes and the tail 2, so 40 gives five x's.
std::string document_of_size(std::size_t size) {
  std::string text = R"({"type":"boolean","description":")";
  const std::string tail = "\"}";
  text.append(size - text.size() - tail.size(), 'x');
  return text + tail;
}

// The documents are given b before a. The 40-byte "a" is reported, not the 60-byte "b", because
// registration goes by URI and stops at the first document over the per-document budget.
TEST(ResourceSchemaToIr, RegistersInUriOrderAndReportsTheFirstFailure) {
  const std::string a = document_of_size(40), b = document_of_size(60);
  const ResourceDocument given[] = {{"http://example.com/b", b}, {"http://example.com/a", a}};
  // Both documents are over a 30-byte budget: "a" is registered first, so its length is the one
  // reported.
  auto failed = resource_schema_to_ir(kRefRoot, std::nullopt, given, false, 30, std::nullopt);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, ErrorCode::InternalLimitExceeded);
  ASSERT_TRUE(failed.error().limit.has_value());
  EXPECT_EQ(failed.error().limit->kind, LimitKind::InputBytes);
  EXPECT_EQ(failed.error().limit->observed, 40u);
  EXPECT_EQ(failed.error().limit->maximum, 30u);

  // With both budgets left at their defaults, both short documents fit and the schema resolves.
  auto ir = resource_schema_to_ir(kRefRoot, std::nullopt, given, false, std::nullopt,
                                  std::nullopt);
  ASSERT_TRUE(ir.has_value()) << fmt_engine_error(ir.error());
  EXPECT_TRUE((*ir)->is_supported());
  // The caller's order makes no difference.
  const ResourceDocument sorted[] = {given[1], given[0]};
  auto same = resource_schema_to_ir(kRefRoot, std::nullopt, sorted, false, std::nullopt,
                                    std::nullopt);
  ASSERT_TRUE(same.has_value());
  // Equal canonical hashes show that the lowered IR does not depend on the order the caller
  // supplied.
  EXPECT_EQ(compute_canonical_hash(**ir), compute_canonical_hash(**same));

  // Equal URIs keep their order: the second is the duplicate.
  const ResourceDocument twice[] = {{"http://example.com/a", a}, {"http://example.com/a", b}};
  // Equal URIs are not reordered, so the second entry is the one reported as DuplicateResource.
  auto duplicate = resource_schema_to_ir(kRefRoot, std::nullopt, twice, false, std::nullopt,
                                         std::nullopt);
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error().code, ErrorCode::DuplicateResource);
}

// The defaults are 4 MiB per document and 16 MiB in total. An explicit value replaces only its own
// budget; the other keeps its default.
TEST(ResourceSchemaToIr, ByteBudgetsDefaultAndReplaceOnlyThemselves) {
  constexpr std::uint64_t kDocument = 4'194'304, kTotal = 16'777'216;
  const std::string at_bound = document_of_size(kDocument);
  const std::string over = document_of_size(kDocument + 1);
  const auto run = [](std::span<const ResourceDocument> documents,
                      std::optional<std::uint64_t> per_document,
                      std::optional<std::uint64_t> total) {
    return resource_schema_to_ir(kRefRoot, std::nullopt, documents, false, per_document, total);
  };
  const ResourceDocument fits[] = {{"http://example.com/a", at_bound}};
  EXPECT_TRUE(run(fits, std::nullopt, std::nullopt).has_value());
  const ResourceDocument too_long[] = {{"http://example.com/a", over}};
  auto refused = run(too_long, std::nullopt, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  ASSERT_TRUE(refused.error().limit.has_value());
  EXPECT_EQ(refused.error().limit->observed, kDocument + 1);
  EXPECT_EQ(refused.error().limit->maximum, kDocument);
  // Raising only the per-document budget by one byte admits the longer document.
  EXPECT_TRUE(run(too_long, kDocument + 1, std::nullopt).has_value());

  // Four documents at the per-document bound leave no room in the total for the root.
  const ResourceDocument four[] = {{"http://example.com/a", at_bound},
                                   {"http://example.com/b", at_bound},
                                   {"http://example.com/c", at_bound},
                                   {"http://example.com/d", at_bound}};
  // Four documents of exactly 4 MiB fill the 16 MiB total; the root's bytes also count, so the
  // total is exceeded. Adding the root's size to the total lets it pass.
  auto total = run(four, std::nullopt, std::nullopt);
  ASSERT_FALSE(total.has_value());
  ASSERT_TRUE(total.error().limit.has_value());
  EXPECT_EQ(total.error().limit->maximum, kTotal);
  EXPECT_TRUE(run(four, std::nullopt, kTotal + kRefRoot.size()).has_value());
  // Moving the total leaves the per-document bound where it was, and the reverse.
  EXPECT_FALSE(run(too_long, std::nullopt, kTotal * 2).has_value());
  EXPECT_FALSE(run(four, kDocument * 2, std::nullopt).has_value());
}

// The fourth argument (assume closed) changes the lowered IR. With no resources, the closed result
// hashes the same as compile_schema with binding_lowering_options(true).
TEST(ResourceSchemaToIr, AssumeClosedAndTheSelfContainedCase) {
  constexpr std::string_view object = R"({"type":"object"})";
  auto open = resource_schema_to_ir(object, std::nullopt, {}, false, std::nullopt, std::nullopt);
  auto closed = resource_schema_to_ir(object, std::nullopt, {}, true, std::nullopt, std::nullopt);
  ASSERT_TRUE(open.has_value() && closed.has_value());
  EXPECT_NE(compute_canonical_hash(**open), compute_canonical_hash(**closed));
  auto plain = compile_schema(object, binding_lowering_options(true));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(compute_canonical_hash(**closed), compute_canonical_hash(*plain->ir));
}

}  // namespace
}  // namespace velquarix
