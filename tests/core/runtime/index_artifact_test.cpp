#include "core/runtime/index_artifact.hpp"

#include <gtest/gtest.h>

#include "core/gates/process_gates.hpp"
#include "core/index/cache.hpp"
#include "core/index/walk_work.hpp"
#include "core/runtime/mask_serving.hpp"
#include "tests/core/runtime/runtime_test_support.hpp"

namespace velquarix {
namespace {

using runtime_test::digest_of;
using runtime_test::expect_error;

const std::vector<runtime_test::TokenSpec> kTokens = {
    {"a", {0}}, {"ab", {1}}, {"b", {2, 5}}, {"ba", {3}}, {"c", {4}}};

TEST(Provenance, ChecksInOrderFirstFailureWins) {
  const Digest32 h = digest_of(1);
  const Digest32 zero{};
  using K = ProvenanceKind;
  struct Case {
    std::optional<Digest32> source, ir;
    bool cache_valid;
    K kind;
    std::string_view want;  // empty: accepted
  };
  const Case cases[] = {
      // An all-zero hash is refused before anything else, whatever the kind would accept.
      {zero, h, true, K::CachedArtifact, "an all-zero hash is never a valid fingerprint"},
      {h, zero, false, K::ReferenceBuild, "an all-zero hash is never a valid fingerprint"},
      {std::nullopt, zero, true, K::IrProfile, "an all-zero hash is never a valid fingerprint"},
      {std::nullopt, h, true, K::CachedArtifact,
       "every provenance record requires a source_input_hash"},
      {h, std::nullopt, false, K::CachedArtifact, "a cached artifact requires an ir_hash"},
      {h, h, false, K::CachedArtifact, "a cached artifact must be cache-valid"},
      {h, std::nullopt, true, K::IrProfile, "an IR-profile artifact requires an ir_hash"},
      {h, h, true, K::IrProfile, "an IR-profile artifact is never cache-valid"},
      {h, std::nullopt, true, K::ReferenceBuild, "a reference-build artifact is never cache-valid"},
      {h, h, true, K::ReferenceBuild, "a reference-build artifact is never cache-valid"},
      {h, h, true, K::CachedArtifact, ""},
      {h, h, false, K::IrProfile, ""},
      {h, std::nullopt, false, K::ReferenceBuild, ""},
      {h, h, false, K::ReferenceBuild, ""},  // an ir_hash is allowed on a reference build
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    ArtifactProvenance p{c.source, c.ir, c.cache_valid, c.kind};
    auto got = validate_provenance(p);
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << fmt_engine_error(got.error());
    } else {
      ASSERT_FALSE(got.has_value());
      expect_error(got.error(), ErrorCode::ProvenanceIncomplete, Stage::ArtifactValidate, c.want);
    }
  }
}

TEST(AssembleArtifact, DeadStartAcceptingStateAndProvenanceOrder) {
  const auto v = runtime_test::small_vocabulary(kTokens, 6);
  const auto empty_language = runtime_test::chain_dfa(1, false);  // only the dead state
  const auto no_accepting = runtime_test::chain_dfa(3, false);
  ArtifactProvenance bad_provenance;  // no source hash

  struct Case {
    std::shared_ptr<const ByteDfa> dfa;
    ArtifactProvenance provenance;
    BindMode mode;
    std::optional<EngineError> want;
  };
  const EngineError no_accept =
      EngineError::make(ErrorCode::Malformed, Stage::ArtifactValidate,
                        "a non-empty-language artifact has no accepting state");
  const EngineError no_source =
      EngineError::make(ErrorCode::ProvenanceIncomplete, Stage::ArtifactValidate,
                        "every provenance record requires a source_input_hash");
  const Case cases[] = {
      // A dead start needs no accepting state, in every mode.
      {empty_language, runtime_test::reference_provenance(), BindMode::Naive, std::nullopt},
      {empty_language, runtime_test::reference_provenance(), BindMode::Packed, std::nullopt},
      {no_accepting, runtime_test::reference_provenance(), BindMode::Lazy, no_accept},
      // The provenance is checked before the automaton.
      {no_accepting, bad_provenance, BindMode::Lazy, no_source},
      {empty_language, bad_provenance, BindMode::Packed, no_source},
  };
  for (const Case& c : cases) {
    auto got = assemble_artifact(c.dfa, v.handle.canonical, c.provenance, c.mode, nullptr, nullptr,
                                 std::nullopt);
    if (!c.want) {
      ASSERT_TRUE(got.has_value()) << fmt_engine_error(got.error());
      EXPECT_TRUE(got->start_is_dead);
      EXPECT_EQ(got->row_cache != nullptr, c.mode != BindMode::Packed);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.want) << fmt_engine_error(got.error());
    }
  }
}

TEST(AssembleArtifact, KeepsExactlyTheModesParts) {
  const auto v = runtime_test::small_vocabulary(kTokens, 6);
  const auto dfa = runtime_test::regex_dfa("ab*");
  auto delta =
      build_delta_index(*dfa, *v.trie, BindMode::TrieDelta, runtime_test::reference_provenance());
  ASSERT_TRUE(delta.has_value());
  const auto shared_delta = std::make_shared<const DeltaIndex>(std::move(*delta));
  PackedMaskTable table{std::vector<std::uint32_t>(dfa->state_count(), 0), 1};
  for (const BindMode mode : {BindMode::Naive, BindMode::TrieDelta, BindMode::Lazy,
                              BindMode::Packed, BindMode::ClassTrieDelta}) {
    SCOPED_TRACE(static_cast<int>(mode));
    auto a = assemble_artifact(dfa, v.handle.canonical, runtime_test::reference_provenance(), mode,
                               shared_delta, v.trie, table);
    ASSERT_TRUE(a.has_value());
    EXPECT_FALSE(a->start_is_dead);
    EXPECT_EQ(a->bind_mode, mode);
    EXPECT_EQ(a->row_cache != nullptr, mode != BindMode::Packed);
    EXPECT_EQ(a->delta_index != nullptr,
              mode == BindMode::TrieDelta || mode == BindMode::ClassTrieDelta);
    EXPECT_EQ(a->trie != nullptr, mode == BindMode::Lazy);
    EXPECT_EQ(a->packed.has_value(), mode == BindMode::Packed);
    if (a->row_cache) {
      EXPECT_EQ(a->row_cache->slot_count, dfa->state_count());
      EXPECT_EQ(a->row_cache->cached_bytes.load(), 0u);
      EXPECT_EQ(a->row_cache->byte_limit.load(), 67'108'864u);
    }
  }
  EXPECT_EQ(bind_mode_name(BindMode::Lazy), "byte_trie_lazy");
  EXPECT_EQ(bind_mode_name(BindMode::Packed), "byte_trie");
  EXPECT_EQ(bind_mode_name(BindMode::Naive), "naive");
  for (const int value : {1, 4, 5, 200, 255}) {
    EXPECT_EQ(bind_mode_name(static_cast<BindMode>(value)), "internal") << value;
  }
}

TEST(BindExecutable, FingerprintChecksComeBeforeAnyMode) {
  const auto v = runtime_test::small_vocabulary(kTokens, 6);
  const auto other = runtime_test::small_vocabulary({{"x", {0}}}, 1);
  const auto dfa = runtime_test::regex_dfa("a+");
  for (const BindMode mode : {BindMode::Naive, BindMode::TrieDelta, BindMode::Lazy,
                              BindMode::Packed, BindMode::ClassTrieDelta}) {
    SCOPED_TRACE(static_cast<int>(mode));
    // Fetched under another fingerprint: refused even where the mode itself would fail.
    auto moved = bind_executable(v.handle, dfa, runtime_test::reference_provenance(), mode,
                                 BoundTrie{v.trie, other.handle.fingerprint});
    ASSERT_FALSE(moved.has_value());
    expect_error(moved.error(), ErrorCode::ArtifactMismatch, Stage::L4Bind,
                 "bound trie does not match this vocabulary handle");
    // The right fingerprint on another vocabulary's trie, or on no trie at all.
    for (const auto& trie : {other.trie, std::shared_ptr<const ByteTrie>()}) {
      auto stamped = bind_executable(v.handle, dfa, runtime_test::reference_provenance(), mode,
                                     BoundTrie{trie, v.handle.fingerprint});
      ASSERT_FALSE(stamped.has_value());
      expect_error(stamped.error(), ErrorCode::ArtifactMismatch, Stage::L4Bind,
                   "trie was built from a different vocabulary than the one being bound");
    }
  }
  // Mode errors of the delta build pass through: Naive is not a delta mode, and no trie here
  // carries a class partition.
  for (const BindMode mode : {BindMode::Naive, BindMode::ClassTrieDelta}) {
    auto got =
        bind_executable(v.handle, dfa, runtime_test::reference_provenance(), mode, v.bound());
    ASSERT_FALSE(got.has_value());
    expect_error(got.error(), ErrorCode::ArtifactOutOfBounds, Stage::L4Bind,
                 "bind mode does not match the trie alphabet");
  }
  EXPECT_EQ(dfa.use_count(), 1);
}

TEST(BindExecutable, PackedCapIsFixedAndCheckedBeforeThePermit) {
  // One token "a" makes a trie whose walk stack is 1, so the estimate is
  // 4 x states x words_per_row + 71,680 + 8. 1,241 states x 54,062 words give exactly
  // 268,435,456; every estimate is a multiple of 4, so the smallest one above the cap is 4 bytes
  // more: 3,257 states x 20,599 words.
  const auto exact = runtime_test::small_vocabulary({{"a", {0}}}, 1, 54'062ULL * 32);
  const auto over = runtime_test::small_vocabulary({{"a", {0}}}, 1, 20'599ULL * 32);
  ASSERT_EQ(exact.trie->max_walk_stack(), 1u);
  const GateStats before = vocab_build_gate_stats();
  ASSERT_LT(before.peak_bytes, 268'435'456u);

  auto refused =
      bind_executable(over.handle, runtime_test::chain_dfa(3'257),
                      runtime_test::reference_provenance(), BindMode::Packed, over.bound());
  ASSERT_FALSE(refused.has_value());
  expect_error(refused.error(), ErrorCode::InternalLimitExceeded, Stage::L4Bind,
               "packed mask table plus walk scratch exceeds the memory budget; select "
               "byte_trie_lazy");
  // No permit was asked for: neither a rejection nor a grant of that size.
  EXPECT_EQ(vocab_build_gate_stats(), before);

  auto bound =
      bind_executable(exact.handle, runtime_test::chain_dfa(1'241),
                      runtime_test::reference_provenance(), BindMode::Packed, exact.bound());
  ASSERT_TRUE(bound.has_value()) << fmt_engine_error(bound.error());
  ASSERT_TRUE(bound->packed.has_value());
  EXPECT_EQ(bound->packed->words.size(), 1'241u * 54'062u);
  // The permit was exactly the estimate and is back.
  const GateStats after = vocab_build_gate_stats();
  EXPECT_EQ(after.active_bytes, 0u);
  EXPECT_EQ(after.peak_bytes, std::max<std::uint64_t>(before.peak_bytes, 268'435'456u));
  // Token "a" may follow every live state of the chain, and nothing follows the dead one.
  EXPECT_EQ(bound->packed->row(0)[0], 0u);
  EXPECT_EQ(bound->packed->row(1'240)[0], 1u);
}

// Former fault: a packed bind walked every row whatever that cost, and only the table's bytes were
// capped: a string of at most 2,000 printable characters bound in 11 s on o200k_base. A fill
// whose walk work passes the cap is declined to lazy rows, before any permit or table; the rows
// served are those a packed table would hold.
TEST(BindExecutable, PackedFillPastTheWalkCapDeclinesToLazy) {
  VQ_SKIP_WITHOUT_FIXTURE("tokenizers/o200k_base/tokens.txt");
  const runtime_test::SmallVocabulary* v = runtime_test::o200k();
  ASSERT_NE(v, nullptr);
  const auto ids = [](const IndexArtifact& a, std::uint32_t state) {
    auto got = allowed_token_ids(a, state);
    EXPECT_TRUE(got.has_value());
    return got ? *got : std::vector<std::uint32_t>{};
  };
  // Just past the cap (the printable-string bound of bench/packed_walk_bench.cpp is near 50), and
  // far past it.
  for (const int length : {200, 2'000}) {
    SCOPED_TRACE(length);
    const auto dfa = runtime_test::regex_dfa("\"[ -~]{0," + std::to_string(length) + "}\"");
    ASSERT_GT(packed_walk_work(*v->trie, *dfa, kPackedWalkWorkCap), kPackedWalkWorkCap);
    // The lazy artifact carries the vocabulary's catalogue, built once under a permit of its own:
    // build it first, so that the gate shows the bind itself took nothing.
    ASSERT_NE(get_or_build_structured_token_catalogue(v->handle), nullptr);
    const GateStats before = vocab_build_gate_stats();
    const auto declined = runtime_test::bind_shared(*v, dfa, BindMode::Packed);
    ASSERT_NE(declined, nullptr);
    EXPECT_EQ(declined->bind_mode, BindMode::Lazy);
    EXPECT_FALSE(declined->packed.has_value());
    EXPECT_EQ(declined->trie, v->trie);
    EXPECT_NE(declined->row_cache, nullptr);
    EXPECT_NE(declined->catalogue, nullptr);
    EXPECT_EQ(vocab_build_gate_stats(), before);
    // The string's first character, and a state deep inside it.
    const std::uint32_t open = *dfa->walk(dfa->start(), std::string_view("\""));
    const std::uint32_t deep = *dfa->walk(open, std::string(length / 2, 'x'));
    const auto lazy = runtime_test::bind_shared(*v, dfa, BindMode::Lazy);
    for (const std::uint32_t state : {dfa->start(), open, deep}) {
      EXPECT_EQ(ids(*declined, state), ids(*lazy, state));
    }
  }
  // A short string stays packed, and its rows agree with lazy rows.
  const auto dfa = runtime_test::regex_dfa("\"[ -~]{0,8}\"");
  ASSERT_LE(packed_walk_work(*v->trie, *dfa, kPackedWalkWorkCap), kPackedWalkWorkCap);
  const auto packed = runtime_test::bind_shared(*v, dfa, BindMode::Packed);
  ASSERT_NE(packed, nullptr);
  EXPECT_EQ(packed->bind_mode, BindMode::Packed);
  const auto lazy = runtime_test::bind_shared(*v, dfa, BindMode::Lazy);
  const std::uint32_t open = *dfa->walk(dfa->start(), std::string_view("\""));
  EXPECT_GT(ids(*packed, open).size(), 100'000u);
  EXPECT_EQ(ids(*packed, open), ids(*lazy, open));
}

TEST(ArtifactRetainedBytes, PackedAndLazyOfOneAutomaton) {
  const auto v = runtime_test::small_vocabulary(kTokens, 6, 100);
  const auto dfa = runtime_test::regex_dfa("(ab|ba)*c?");
  auto packed = bind_executable(v.handle, dfa, runtime_test::reference_provenance(),
                                BindMode::Packed, v.bound());
  auto lazy = bind_executable(v.handle, dfa, runtime_test::reference_provenance(), BindMode::Lazy,
                              v.bound());
  ASSERT_TRUE(packed.has_value() && lazy.has_value());
  const std::uint64_t states = dfa->state_count();
  const std::uint64_t table_bytes = 4 * states * 4;  // width 100: 4 words a row
  // The trie is charged as the trie cache charges it, without the cache's fixed 320 bytes.
  const std::uint64_t trie_bytes = trie_retained_bytes(*v.trie) - 320;
  const std::uint64_t packed_bytes = artifact_retained_bytes(*packed);
  const std::uint64_t lazy_bytes = artifact_retained_bytes(*lazy);
  ASSERT_GT(packed_bytes, table_bytes);
  // Both hold the same automaton: what is left after the mode's own parts is equal. The row cache
  // is its slots at 24 bytes each, its fixed lock stripes and its row budget.
  EXPECT_EQ(packed_bytes - table_bytes,
            lazy_bytes - 24 * states - kRowSlotStripeBytes - 67'108'864 - trie_bytes);
  // The automaton's part: its record (classes and class members inside) and the capacity of its
  // offsets, edges, flags, counts and live sets, at least what they hold.
  const std::uint64_t dfa_bytes = sizeof(ByteDfa) + dfa->heap_bytes();
  EXPECT_GE(dfa->heap_bytes(),
            4 * (states + 1) + 8 * dfa->edge_count() + states + 8 * states + 32 * states);
  EXPECT_EQ(packed_bytes, dfa_bytes + table_bytes);
  // The row budget is charged as it stands.
  lazy->row_cache->byte_limit.store(1000);
  EXPECT_EQ(artifact_retained_bytes(*lazy), lazy_bytes - 67'108'864 + 1000);
}

}  // namespace
}  // namespace velquarix
