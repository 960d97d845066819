// The compile–bind–session facade: masks with their EOS bit, the running and stopped states,
// rejected steps that change nothing, buffer sizes, the session error texts, structured binding
// and its differences, bind policies and their figures, the compiler's caches, and masks held to
// the steps they allow along random walks.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/api/compiler.hpp"
#include "core/api/session.hpp"
#include "core/index/cache.hpp"
#include "core/structured/mask/structured_mask.hpp"
#include "tests/core/runtime/runtime_test_support.hpp"

namespace velquarix {
namespace {

using runtime_test::SmallVocabulary;
using Bytes = std::vector<std::uint8_t>;
using Kind = SessionError::Kind;

// true, false, t, x at ids 0 to 3; EOS 4; width 5 (one word, four bytes).
const SmallVocabulary& boolean_tokens() {
  // Built once on first use and shared by every test in the file.
  static const SmallVocabulary v = runtime_test::small_vocabulary(
      {{"true", {0}}, {"false", {1}}, {"t", {2}}, {"x", {3}}}, 4);
  return v;
}

// 1, 0, ., 5, x at ids 0 to 4; EOS 5.
const SmallVocabulary& number_tokens() {
  static const SmallVocabulary v = runtime_test::small_vocabulary(
      {{"1", {0}}, {"0", {1}}, {".", {2}}, {"5", {3}}, {"x", {4}}}, 5);
  return v;
}

// Both caches get kCompilerCacheBytes; only the bind policy varies between callers.
Compiler compiler_with(BindPolicy policy) {
  auto c = new_compiler(kCompilerCacheBytes, kCompilerCacheBytes, policy);
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

// Compiles, then binds to the vocabulary's handle; any failure is reported with the schema text.
BoundSchema bind_schema(const Compiler& compiler, std::string_view schema,
                        const SmallVocabulary& v) {
  auto program = compile_program(compiler, schema);
  EXPECT_TRUE(program.has_value()) << schema << ": " << fmt_engine_error(program.error());
  auto bound = bind_program(*program, v.handle);
  EXPECT_TRUE(bound.has_value()) << schema << ": " << fmt_engine_error(bound.error());
  return std::move(*bound);
}

Session open(const BoundSchema& bound) {
  auto s = open_session(bound);
  EXPECT_TRUE(s.has_value()) << fmt_session_error(s.error());
  return std::move(*s);
}

// The mask, written over a buffer of 0xAA so that a byte left unwritten shows.
Bytes mask_of(Session& s) {
  // Four bytes per 32-bit mask word: width 5 gives one word (4 bytes), and width 33 gives two (8
  // bytes).
  Bytes out(4 * mask_words_for_width(s.mask_width), 0xAA);
  auto r = write_session_mask(s, out);
  EXPECT_TRUE(r.has_value()) << fmt_session_error(r.error());
  return out;
}

// Checks both the error value and its formatted text, since the tests pin both.
void expect_error(const SessionResult<void>& r, const SessionError& want, std::string_view text) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), want);
  EXPECT_EQ(fmt_session_error(r.error()), text);
}

// Assumes a regular backend; std::get throws std::bad_variant_access on a structured one.
const IndexArtifact& artifact_of(const BoundSchema& b) {
  return *std::get<BoundRegular>(b.backend).artifact;
}

// For this small automaton, Adaptive and Eager both bind packed and Lazy binds lazy. The session
// behaves the same way under all three.
TEST(Facade, BooleanSessionStepsUnderEveryPolicy) {
  struct Case {
    BindPolicy policy;
    BindMode mode;
  };
  for (const Case c : {Case{BindPolicy::Adaptive, BindMode::Packed},
                       Case{BindPolicy::Eager, BindMode::Packed},
                       Case{BindPolicy::Lazy, BindMode::Lazy}}) {
    SCOPED_TRACE(static_cast<int>(c.policy));
    const BoundSchema bound = bind_schema(compiler_with(c.policy), R"({"type":"boolean"})",
                                   boolean_tokens());
    EXPECT_EQ(artifact_of(bound).bind_mode, c.mode);
    EXPECT_EQ(bound.mask_width, 5u);
    EXPECT_EQ(bound.eos_token_id, 4u);
    Session s = open(bound);
    // 7 is bits 0 to 2 (true, false, t); bit 3 (x) and bit 4 (EOS) are clear because the start
    // does not accept.
    EXPECT_EQ(mask_of(s), (Bytes{7, 0, 0, 0}));  // true, false, t

    // EOS where the state does not accept: refused, still running.
    expect_error(advance_session(s, 4), SessionError{SessionError::IllegalToken{4}},
                 "[IllegalToken] token 4");
    EXPECT_FALSE(s.stopped);
    EXPECT_EQ(mask_of(s), (Bytes{7, 0, 0, 0}));

    ASSERT_TRUE(advance_session(s, 0).has_value());  // "true"
    // 16 is bit 4: after "true" only EOS is allowed.
    EXPECT_EQ(mask_of(s), (Bytes{16, 0, 0, 0}));     // EOS alone
    // A refused token and an unknown id change nothing.
    expect_error(advance_session(s, 3), SessionError{TokenError::illegal_token(3)},
                 "[IllegalToken] token 3");
    // On an automaton session an id beyond the width (99) is refused like any illegal token, not
    // reported as unknown.
    expect_error(advance_session(s, 99), SessionError{TokenError::illegal_token(99)},
                 "[IllegalToken] token 99");
    EXPECT_EQ(mask_of(s), (Bytes{16, 0, 0, 0}));

    ASSERT_TRUE(advance_session(s, 4).has_value());  // EOS stops it
    EXPECT_TRUE(s.stopped);
    EXPECT_EQ(mask_of(s), (Bytes{16, 0, 0, 0}));
    // Once stopped, every id, including EOS and an unknown one, gives SessionStopped, and the mask
    // stays EOS alone.
    for (const std::uint32_t id : {0u, 4u, 99u}) {
      expect_error(advance_session(s, id), SessionError{SessionError::SessionStopped{}},
                   "[SessionStopped] session already committed EOS");
    }
    EXPECT_EQ(mask_of(s), (Bytes{16, 0, 0, 0}));

    ASSERT_TRUE(reset_session(s).has_value());
    EXPECT_FALSE(s.stopped);
    EXPECT_EQ(mask_of(s), (Bytes{7, 0, 0, 0}));
    // After "t" no token starts with "rue", and the state does not accept, so the mask is all zero
    // while the session is still running.
    ASSERT_TRUE(advance_session(s, 2).has_value());  // "t", then only "rue" would do
    EXPECT_EQ(mask_of(s), (Bytes{0, 0, 0, 0}));
  }
}

// The buffer must be exactly 4 × words bytes. Shorter, longer, empty and one-word buffers are all
// refused, and none of their bytes is written.
TEST(Facade, AMaskBufferOfAnotherLengthIsRefusedUntouched) {
  // Width 33: two words, 8 bytes.
  const SmallVocabulary v = runtime_test::small_vocabulary(
      {{"true", {0}}, {"false", {1}}}, 4, std::uint64_t{33});
  Session s = open(bind_schema(compiler_with(BindPolicy::Adaptive), R"({"type":"boolean"})", v));
  for (const std::size_t length : {7u, 9u, 0u, 4u}) {
    Bytes out(length, 0xAA);
    expect_error(write_session_mask(s, out),
                 SessionError{SessionError::MaskBufferBytes{8, length}},
                 "mask byte buffer must contain exactly 8 bytes, got " + std::to_string(length));
    EXPECT_EQ(out, Bytes(length, 0xAA));
  }
  // 3 is true and false. Ids 2 to 32 have no matching token, and EOS (id 4) is clear because the
  // start does not accept.
  EXPECT_EQ(mask_of(s), (Bytes{3, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(Facade, AnEmptyLanguageAnswersNothing) {
  // The schema `false` accepts nothing: the mask is empty, EOS and ordinary tokens are both
  // refused, and the session never stops.
  Session s = open(bind_schema(compiler_with(BindPolicy::Adaptive), "false", boolean_tokens()));
  EXPECT_EQ(mask_of(s), (Bytes{0, 0, 0, 0}));
  expect_error(advance_session(s, 4), SessionError{SessionError::IllegalToken{4}},
               "[IllegalToken] token 4");
  expect_error(advance_session(s, 0), SessionError{TokenError::illegal_token(0)},
               "[IllegalToken] token 0");
  EXPECT_FALSE(s.stopped);
}

TEST(Facade, AnAcceptingStartSetsTheEosBitInTheFirstMask) {
  // No JSON Schema accepts the empty text, so the bound schema is made from an automaton.
  const SmallVocabulary& v = boolean_tokens();
  for (const BindMode mode : {BindMode::Packed, BindMode::Lazy}) {
    // Built directly with width 5 and EOS 4, because the empty text must be accepted at the start.
    BoundSchema bound{BoundRegular{runtime_test::bind_shared(v, runtime_test::regex_dfa("(true)*"),
                                                             mode)},
                      5, 4};
    Session s = open(bound);
    // 1 | 4 | 16 = 21: "true" (bit 0), "t" (bit 2) and EOS (bit 4), because the start state
    // accepts.
    EXPECT_EQ(mask_of(s), (Bytes{1 | 4 | 16, 0, 0, 0}));  // true, t, EOS
    ASSERT_TRUE(advance_session(s, 4).has_value());
    EXPECT_TRUE(s.stopped);
  }
}

TEST(Facade, SessionErrorTexts) {
  struct Case {
    SessionError error;
    Kind kind;
    std::string_view text;
  };
  // A session-bytes limit with 9 observed against a maximum of 8.
  const StructuredError limit{StructuredRuntimeError{LimitKind::SessionBytes, 9, 8}};
  // One error of each kind with its kind() and text. Engine errors print as [code/stage] message,
  // and MaskBufferBytes prints its sizes in full, even the largest size_t.
  const Case cases[] = {
      {SessionError{EngineError::make(ErrorCode::InternalLimitExceeded, Stage::L4Bind,
                                      "packed mask matrix size overflows")},
       Kind::Engine, "[InternalLimitExceeded/L4Bind] packed mask matrix size overflows"},
      {SessionError{TokenError::illegal_token(7)}, Kind::Rejected, "[IllegalToken] token 7"},
      {SessionError{limit}, Kind::Structured, "structured resource limit SessionBytes: 9/8"},
      {SessionError{SessionError::IllegalToken{4294967295u}}, Kind::IllegalToken,
       "[IllegalToken] token 4294967295"},
      {SessionError{SessionError::UnknownToken{0}}, Kind::UnknownToken, "unknown token id 0"},
      {SessionError{SessionError::SessionStopped{}}, Kind::SessionStopped,
       "[SessionStopped] session already committed EOS"},
      {SessionError{SessionError::MaskBufferBytes{25'000, 18'446'744'073'709'551'615u}},
       Kind::MaskBufferBytes,
       "mask byte buffer must contain exactly 25000 bytes, got 18446744073709551615"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(fmt_session_error(c.error), c.text);
  }
  // Engine and structured session errors print exactly what their own formatters print.
  EXPECT_EQ(fmt_session_error(cases[0].error), fmt_engine_error(std::get<0>(cases[0].error.value)));
  EXPECT_EQ(fmt_session_error(cases[2].error), fmt_structured_error(limit));
}

// A number above 0.5 routes to the structured backend (a plan that exists today).
constexpr std::string_view kStructuredNumber = R"({"type":"number","minimum":0.5})";

// A structured binding carries the trie and plan vocabulary of this handle, and all their
// fingerprints equal the handle's. The width is 6: five tokens plus EOS at id 5.
TEST(Facade, AStructuredProgramBindsToItsPlanVocabularyAndTrie) {
  const SmallVocabulary& v = number_tokens();
  const Compiler compiler = compiler_with(BindPolicy::Eager);
  const BoundSchema bound = bind_schema(compiler, kStructuredNumber, v);
  const auto* structured = std::get_if<BoundStructured>(&bound.backend);
  ASSERT_NE(structured, nullptr);
  ASSERT_TRUE(structured->trie.has_value());
  EXPECT_EQ(structured->trie->fingerprint, v.handle.fingerprint);
  EXPECT_EQ(structured->trie->trie->fingerprint(), v.handle.fingerprint);
  EXPECT_EQ(structured->vocabulary.fingerprint, v.handle.fingerprint);
  EXPECT_EQ(bound.mask_width, 6u);
  EXPECT_EQ(bound.eos_token_id, 5u);

  Session s = open(bound);
  // The mask is the structured matcher's (EOS never among its bits) plus EOS when accepting.
  auto expect_matcher_mask = [&](Session& session) {
    auto& box = *std::get<1>(session.backend);
    Bytes direct(4, 0);
    ASSERT_TRUE(compute_structured_mask(box.session, v.handle, v.trie.get(), direct));
    if (box.session.root->accepting != 0) direct[0] |= 1u << 5;
    EXPECT_EQ(mask_of(session), direct);
  };
  expect_matcher_mask(s);
  const Bytes start = mask_of(s);
  // "x" cannot begin a number; "1" can.
  EXPECT_EQ(start[0] & (1u << 4), 0u);  // x
  EXPECT_NE(start[0] & (1u << 0), 0u);  // 1
  EXPECT_EQ(start[0] & (1u << 5), 0u);  // EOS: nothing read yet

  // On a structured session an id beyond the width is UnknownToken. "x" (4) and EOS (5) before any
  // digit are IllegalToken. None of these changes the mask.
  expect_error(advance_session(s, 99), SessionError{SessionError::UnknownToken{99}},
               "unknown token id 99");
  expect_error(advance_session(s, 4), SessionError{SessionError::IllegalToken{4}},
               "[IllegalToken] token 4");
  expect_error(advance_session(s, 5), SessionError{SessionError::IllegalToken{5}},
               "[IllegalToken] token 5");
  EXPECT_EQ(mask_of(s), start);

  // "0", "." and "5" spell 0.5, which meets the minimum, so the EOS bit is set afterwards and EOS
  // is taken.
  for (const std::uint32_t id : {1u, 2u, 3u}) {  // "0.5"
    ASSERT_TRUE(advance_session(s, id).has_value()) << id;
    expect_matcher_mask(s);
  }
  EXPECT_NE(mask_of(s)[0] & (1u << 5), 0u);
  ASSERT_TRUE(advance_session(s, 5).has_value());
  // 32 is bit 5: a stopped session's mask is EOS alone.
  EXPECT_EQ(mask_of(s), (Bytes{1u << 5, 0, 0, 0}));
  expect_error(advance_session(s, 0), SessionError{SessionError::SessionStopped{}},
               "[SessionStopped] session already committed EOS");
  ASSERT_TRUE(reset_session(s).has_value());
  EXPECT_EQ(mask_of(s), start);
}

// The same unknown id, 99, is an illegal token on an automaton session but an unknown token on a
// structured one.
TEST(Facade, AnUnknownIdIsRejectedOnAnAutomatonAndUnknownOnAStructuredSession) {
  const Compiler compiler = compiler_with(BindPolicy::Adaptive);
  Session regular = open(bind_schema(compiler, R"({"type":"boolean"})", boolean_tokens()));
  expect_error(advance_session(regular, 99), SessionError{TokenError::illegal_token(99)},
               "[IllegalToken] token 99");
  Session structured = open(bind_schema(compiler, kStructuredNumber, boolean_tokens()));
  expect_error(advance_session(structured, 99), SessionError{SessionError::UnknownToken{99}},
               "unknown token id 99");
}

// The open object plans once object plans land; until then this says what it waits for.
TEST(Facade, AnOpenObjectBindsStructured) {
  const Compiler compiler = compiler_with(BindPolicy::Adaptive);
  auto program = compile_program(compiler, R"({"type":"object"})");
  if (!program) {
    GTEST_SKIP() << "{\"type\":\"object\"} does not plan yet (object plans): "
                 << fmt_engine_error(program.error());
  }
  ASSERT_FALSE(program->executable->backend->is_regular());
  auto bound = bind_program(*program, boolean_tokens().handle);
  ASSERT_TRUE(bound.has_value()) << fmt_engine_error(bound.error());
  ASSERT_TRUE(std::holds_alternative<BoundStructured>(bound->backend));
  Session s = open(*bound);
  expect_error(advance_session(s, 99), SessionError{SessionError::UnknownToken{99}},
               "unknown token id 99");
  Session b = open(bind_schema(compiler, R"({"type":"boolean"})", boolean_tokens()));
  expect_error(advance_session(b, 99), SessionError{TokenError::illegal_token(99)},
               "[IllegalToken] token 99");
}

// Reset builds a new structured session from box.plan. With a one-byte session budget that fails
// with a Structured error and keeps the old session, its consumed bytes and its stopped flag.
// Restoring the plan lets reset succeed and start from zero bytes.
TEST(Facade, AFailedStructuredResetKeepsTheOldSessionAndItsFlag) {
  const SmallVocabulary& v = number_tokens();
  Session s = open(bind_schema(compiler_with(BindPolicy::Adaptive), kStructuredNumber, v));
  ASSERT_TRUE(advance_session(s, 0).has_value());  // "1"
  ASSERT_TRUE(advance_session(s, 5).has_value());  // EOS
  ASSERT_TRUE(s.stopped);
  auto& box = *std::get<1>(s.backend);
  const std::uint64_t consumed = box.session.root->bytes_consumed;
  // The kept plan, with a session budget no new session fits in.
  const auto kept = box.plan;
  // Copies of the plan and of its handle, so the shared original in `kept` is left unchanged. The
  // budget is set on both the plan and the handle.
  auto starved_plan = std::make_shared<StructuredPlan>(*kept->plan);
  starved_plan->limits.session_bytes = 1;
  auto starved = std::make_shared<StructuredPlanHandle>(*kept);
  starved->plan = starved_plan;
  starved->limits.session_bytes = 1;
  box.plan = starved;
  auto r = reset_session(s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::Structured);
  EXPECT_TRUE(s.stopped);
  EXPECT_EQ(box.session.root->bytes_consumed, consumed);
  EXPECT_EQ(mask_of(s), (Bytes{1u << 5, 0, 0, 0}));
  box.plan = kept;
  ASSERT_TRUE(reset_session(s).has_value());
  EXPECT_FALSE(s.stopped);
  EXPECT_EQ(box.session.root->bytes_consumed, 0u);
}

// adaptive_bind_mode binds packed only when packed_bind_estimate yields a value with words at or
// under the word cap and bytes at or under the byte cap. Any overflow in words, bytes or scratch
// gives no estimate and so lazy; zero states at zero width is packed.
TEST(Facade, AdaptiveBindModeFigures) {
  struct Case {
    std::uint64_t states, width, stack;
    BindMode want;
  };
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  const Case cases[] = {
      {10'000'499, 32, 0, BindMode::Packed},  // the words bound itself
      {10'000'500, 32, 0, BindMode::Lazy},    // one word more, far below the byte budget
      {1, 32 * 10'000'499, 100, BindMode::Packed},
      {1, 32 * 10'000'499 + 1, 100, BindMode::Lazy},
      // 4 x 2 + 71,680 + 8 x 33,545,471 = 268,435,456 exactly; one more stack slot is over.
      {2, 32, 33'545'471, BindMode::Packed},
      {2, 32, 33'545'472, BindMode::Lazy},
      {kMax, 64, 0, BindMode::Lazy},      // words overflow
      {1ULL << 62, 32, 0, BindMode::Lazy},  // bytes overflow
      {1, 32, kMax / 4, BindMode::Lazy},    // scratch overflows
      {0, 0, 0, BindMode::Packed},
      {1, kMax, 0, BindMode::Lazy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.states << " " << c.width << " " << c.stack);
    EXPECT_EQ(adaptive_bind_mode(c.states, c.width, c.stack), c.want);
    // The same estimate the packed bind checks.
    const auto e = packed_bind_estimate(c.states, c.width, c.stack);
    if (e) {
      // Whenever an estimate exists, its words are states times the words per row.
      EXPECT_EQ(e->words, c.states * mask_words_for_width(c.width));
    }
  }
  const auto at_cap = packed_bind_estimate(2, 32, 33'545'471);
  ASSERT_TRUE(at_cap.has_value());
  // An estimate of exactly kPackedBindCapBytes is still packed, so the byte budget admits
  // equality.
  EXPECT_EQ(at_cap->bytes, kPackedBindCapBytes);
}

// At 65,536 words of 4 bytes a row, 1,024 states are exactly 256 MiB, so more than 1,024 is over.
// Eager fails with the L4Bind limit error, while Adaptive and Lazy both bind lazily and still
// produce masks.
TEST(Facade, AnEagerTableOverTheBudgetFailsAndAdaptiveBindsLazily) {
  // The widest mask (65,536 words a row) times more than 1,024 states passes 256 MiB.
  const SmallVocabulary v = runtime_test::small_vocabulary(
      {{"\"", {0}}, {"a", {1}}, {"é", {2}}}, 3, MAX_MASK_TOKENS);
  const char* schema = R"({"type":"string","maxLength":40})";
  auto program = compile_program(compiler_with(BindPolicy::Eager), schema);
  ASSERT_TRUE(program.has_value());
  ASSERT_TRUE(program->executable->backend->is_regular());
  ASSERT_GT((*program->executable->backend->dfa())->state_count(), 1024u);
  auto eager = bind_program(*program, v.handle);
  ASSERT_FALSE(eager.has_value());
  EXPECT_EQ(eager.error().code, ErrorCode::InternalLimitExceeded);
  EXPECT_EQ(eager.error().stage, Stage::L4Bind);
  EXPECT_EQ(eager.error().message,
            "packed mask table plus walk scratch exceeds the memory budget; select "
            "byte_trie_lazy");
  for (const BindPolicy policy : {BindPolicy::Adaptive, BindPolicy::Lazy}) {
    const BoundSchema bound = bind_schema(compiler_with(policy), schema, v);
    EXPECT_EQ(artifact_of(bound).bind_mode, BindMode::Lazy);
    Session s = open(bound);
    const Bytes m = mask_of(s);
    EXPECT_EQ(m[0], 1u);  // the opening quote only
    ASSERT_TRUE(advance_session(s, 0).has_value());
    // After the opening quote, the quote, "a" and "é" are all allowed (bits 0, 1 and 2).
    EXPECT_EQ(mask_of(s)[0], 1u | 2u | 4u);
  }
}

// Compiling the same text twice gives one shared executable. The first bind builds and caches the
// trie and the second finds it: one entry, one miss, one hit.
TEST(Facade, TheCompilersCachesShareExecutablesAndTries) {
  const Compiler compiler = compiler_with(BindPolicy::Adaptive);
  auto a = compile_program(compiler, R"({"type":"boolean"})");
  auto b = compile_program(compiler, R"({"type":"boolean"})");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->executable, b->executable);
  EXPECT_EQ(a->trie_cache, compiler.trie_cache);
  ASSERT_TRUE(bind_program(*a, boolean_tokens().handle).has_value());
  ASSERT_TRUE(bind_program(*b, boolean_tokens().handle).has_value());
  EXPECT_EQ(trie_cache_entry_count(*compiler.trie_cache), 1u);
  EXPECT_EQ(trie_cache_traffic(*compiler.trie_cache).misses, 1u);
  EXPECT_EQ(trie_cache_traffic(*compiler.trie_cache).hits, 1u);

  // Without caches every result is handed out and none kept; a program outlives its compiler.
  std::optional<SchemaProgram> program;
  {
    // With zero-byte caches, each compile returns a distinct executable and none is stored. The
    // program keeps its own trie-cache pointer, so it binds and runs after its compiler is gone,
    // still keeping no trie.
    auto bare = new_compiler(0, 0, BindPolicy::Lazy);
    ASSERT_TRUE(bare.has_value());
    auto p1 = compile_program(*bare, R"({"type":"boolean"})");
    auto p2 = compile_program(*bare, R"({"type":"boolean"})");
    ASSERT_TRUE(p1 && p2);
    EXPECT_NE(p1->executable, p2->executable);
    EXPECT_EQ(snapshot_executable_cache_stats(*bare->executable_cache).entries, 0u);
    program = std::move(*p1);
  }
  auto bound = bind_program(*program, boolean_tokens().handle);
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(trie_cache_entry_count(*program->trie_cache), 0u);
  Session s = open(*bound);
  EXPECT_EQ(mask_of(s), (Bytes{7, 0, 0, 0}));

  // A compile failure is the executable cache's error.
  auto bad = compile_program(compiler, "{");
  ASSERT_FALSE(bad.has_value());
}

// Documents supplied with the schema: the referenced one decides the program.
TEST(Facade, AProgramFromASchemaWithResources) {
  const Compiler compiler = compiler_with(BindPolicy::Adaptive);
  const std::vector<ResourceDocument> docs = {
      {"https://example.com/b.json", R"({"type":"boolean"})"}};
  const std::string_view root = R"({"$ref":"https://example.com/b.json"})";
  // The root refers only to b.json, so the supplied document decides the program; default
  // ResourceLimits apply.
  auto program =
      compile_program_with_resources(compiler, root, std::nullopt, docs, ResourceLimits{});
  ASSERT_TRUE(program.has_value()) << fmt_engine_error(program.error());
  auto bound = bind_program(*program, boolean_tokens().handle);
  ASSERT_TRUE(bound.has_value());
  Session s = open(*bound);
  EXPECT_EQ(mask_of(s), (Bytes{7, 0, 0, 0}));
  // Without the document the reference cannot resolve.
  auto missing = compile_program_with_resources(compiler, root, std::nullopt, {}, ResourceLimits{});
  EXPECT_FALSE(missing.has_value());
}

// Along random walks, the mask and the steps agree: a token whose bit is set advances, one whose
// bit is clear is refused and changes nothing, and EOS is taken exactly when its bit is set.
TEST(Facade, MasksAgreeWithStepsAlongRandomWalks) {
  // Eleven tokens at ids 0 to 10, with EOS at 11, so the width is 12 and masks still take one
  // 4-byte word.
  const SmallVocabulary v = runtime_test::small_vocabulary(
      {{"[", {0}}, {"]", {1}}, {",", {2}}, {"1", {3}}, {"2", {4}}, {"-", {5}}, {"[1", {6}},
       {"1,", {7}}, {"0", {8}}, {" ", {9}}, {"x", {10}}},
      11);
  struct Case {
    std::string_view schema;
    BindPolicy policy;
  };
  const Case cases[] = {
      {R"({"type":"array","items":{"type":"integer"},"maxItems":3})", BindPolicy::Eager},
      {R"({"type":"array","items":{"type":"integer"},"maxItems":3})", BindPolicy::Lazy},
      {R"({"type":"integer","minimum":3})", BindPolicy::Adaptive},
      {R"({"type":"number","minimum":0.5})", BindPolicy::Adaptive},
  };
  // A fixed seed makes the 400-step walks repeatable.
  std::mt19937 rng(56);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    const BoundSchema bound = bind_schema(compiler_with(c.policy), c.schema, v);
    Session s = open(bound);
    for (int step = 0; step < 400; ++step) {
      const Bytes mask = mask_of(s);
      // Draws ids 0 to 11, so every token and EOS can come up. Bit id % 8 of byte id / 8 holds the
      // id's mask bit.
      const std::uint32_t id = rng() % 12;  // 11 is EOS
      const bool allowed = (mask[id / 8] >> (id % 8)) & 1;
      auto r = advance_session(s, id);
      // Only an allowed EOS can stop the session; the walk then resets and goes on.
      if (s.stopped) {
        ASSERT_TRUE(allowed && id == 11);
        ASSERT_TRUE(reset_session(s).has_value());
        continue;
      }
      // Otherwise the step succeeds exactly when the bit was set, and a refused step leaves the
      // mask as it was.
      ASSERT_EQ(r.has_value(), allowed) << "step " << step << " id " << id;
      if (!r) {
        EXPECT_EQ(mask_of(s), mask);
      }
    }
  }
}

// Several threads compile, bind and step on one compiler; run under ThreadSanitizer too.
TEST(Facade, ThreadsShareOneCompilerAndItsPrograms) {
  // Eight threads run at once on one compiler. Each writes only its own slot of `done`, and any
  // failed step returns early and leaves a 0 there, which the final check catches.
  const Compiler compiler = compiler_with(BindPolicy::Lazy);
  std::vector<int> done(8, 0);
  runtime_test::run_at_once(8, [&](int i) {
    const char* schema = i % 2 == 0 ? R"({"type":"boolean"})" : R"({"enum":[true,"t"]})";
    auto program = compile_program(compiler, schema);
    if (!program) return;
    auto bound = bind_program(*program, boolean_tokens().handle);
    if (!bound) return;
    auto s = open_session(*bound);
    if (!s) return;
    Bytes out(4);
    for (int k = 0; k < 50; ++k) {
      // Stops if the mask cannot be written or allows none of the first eight ids.
      if (!write_session_mask(*s, out) || out[0] == 0) return;
      (void)advance_session(*s, 0);
      (void)advance_session(*s, 4);
      // Resets after the two unchecked steps, so the next round starts from the initial state.
      if (!reset_session(*s)) return;
    }
    done[static_cast<std::size_t>(i)] = 1;
  });
  EXPECT_EQ(done, std::vector<int>(8, 1));
}

}  // namespace
}  // namespace velquarix
