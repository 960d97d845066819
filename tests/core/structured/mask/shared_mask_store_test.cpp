// The store of closure verdicts and token bitsets that the sessions of one plan handle share: a
// new session of a plan finds the verdicts an earlier one computed, and its masks stay equal to
// those of a fresh plan, over one or two vocabularies and under concurrent sessions.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/structured/mask/first_mask_content.hpp"
#include "core/structured/mask/incremental_walk.hpp"
#include "core/structured/plan/mask_memo.hpp"
#include "tests/core/structured/mask/mask_test_support.hpp"
#include "tests/support/trie_tokens.hpp"

namespace velquarix {
namespace {

using mask_test::commit_text;
using mask_test::mask_buffer;
using mask_test::plan_of;
using mask_test::session_of;
using test_support::BoundVocabulary;

struct Case {
  std::string_view schema;
  std::string_view instance;
};

constexpr Case kCases[] = {
    {R"({"type":"object","properties":{"name":{"type":"string"},"email":{"type":"string"}},)"
     R"("required":["name"]})",
     R"({"name":"Ada Lovelace","email":"ada@example.org"})"},
    {R"({"type":"object","properties":{"code":{"type":"string","pattern":"^[A-Z]+$"},)"
     R"("city":{"type":"string","maxLength":40},"n":{"type":"integer","maximum":99}}})",
     R"({"code":"ABC","city":"London","n":42})"},
    {R"({"type":"array","items":{"type":"string"}})", R"(["one","two, three"])"},
    {R"({"type":"string","pattern":"^[a-z]*$"})", R"("letters")"},
};

// One position of a walk: its mask and trace.
struct Step {
  std::vector<std::uint8_t> mask;
  MaskTrace trace;
};

// The masks of a session of `plan` along `tokens`, with every commit checked.
std::vector<Step> walk(const std::shared_ptr<const StructuredPlanHandle>& plan,
                       const BoundVocabulary& v, const std::vector<std::string>& tokens) {
  std::vector<Step> steps;
  auto session = session_of(plan);
  for (const std::string& token : tokens) {
    Step step{mask_buffer(v), {}};
    const auto r = detail::compute_structured_mask_traced(session, v.handle, v.trie.get(),
                                                          step.mask, &step.trace);
    EXPECT_TRUE(r.has_value());
    steps.push_back(std::move(step));
    if (!commit_text(session, token)) break;
  }
  return steps;
}

std::vector<std::string> tokens_of(const BoundVocabulary& v, std::string_view text) {
  const auto texts = test_support::token_texts_of(*v.trie, v.handle.canonical->mask_width());
  std::vector<std::string> out;
  for (const std::uint32_t id : test_support::greedy_tokenize(*v.trie, text)) {
    out.push_back(texts[id]);
  }
  return out;
}

std::vector<std::vector<std::uint8_t>> masks_of(const std::vector<Step>& steps) {
  std::vector<std::vector<std::uint8_t>> out;
  for (const Step& s : steps) out.push_back(s.mask);
  return out;
}

TEST(SharedMaskStore, KeepsWithinItsCapAndAnswersOnlyItsOwnKeys) {
  const std::shared_ptr<const StructuredPlan> plan = std::make_shared<StructuredPlan>();
  SharedMaskStore store(plan, 3 * kSharedVerdictBytes);
  EXPECT_TRUE(store.serves(plan));
  EXPECT_FALSE(store.serves(std::make_shared<StructuredPlan>()));
  EXPECT_FALSE(store.serves(nullptr));

  Digest32 other{};
  other[0] = 1;
  const SharedMaskKey key{MaskMemoKey{Digest32{}, 4, 7, 1, 0}, 1000, 4096};
  store.keep_verdict(key, 1);
  store.keep_verdict(key, 0);  // already there: neither replaced nor counted twice
  EXPECT_EQ(store.find_verdict(key), 1);
  EXPECT_EQ(store.bytes_held(), kSharedVerdictBytes);
  // Another vocabulary, budget, scratch limit or check kind is another key.
  for (const SharedMaskKey& miss :
       {SharedMaskKey{MaskMemoKey{other, 4, 7, 1, 0}, 1000, 4096},
        SharedMaskKey{MaskMemoKey{Digest32{}, 4, 7, 1, 0}, 999, 4096},
        SharedMaskKey{MaskMemoKey{Digest32{}, 4, 7, 1, 0}, 1000, 511},
        SharedMaskKey{MaskMemoKey{Digest32{}, 4, 7, 1, 1}, 1000, 4096},
        SharedMaskKey{MaskMemoKey{Digest32{}, 4, 7, 0, 0}, 1000, 4096}}) {
    EXPECT_EQ(store.find_verdict(miss), 2);
  }
  for (std::uint32_t s = 10; s < 20; ++s) {
    store.keep_verdict(SharedMaskKey{MaskMemoKey{Digest32{}, 4, s, 1, 0}, 1000, 4096}, 0);
  }
  // Full at three entries: the rest are refused, what is there stays.
  EXPECT_EQ(store.bytes_held(), 3 * kSharedVerdictBytes);
  EXPECT_EQ(store.find_verdict(SharedMaskKey{MaskMemoKey{Digest32{}, 4, 11, 1, 0}, 1000, 4096}),
            0);
  EXPECT_EQ(store.find_verdict(SharedMaskKey{MaskMemoKey{Digest32{}, 4, 12, 1, 0}, 1000, 4096}),
            2);
  EXPECT_EQ(store.find_verdict(key), 1);

  // A bitset larger than the room left is refused; one that fits is kept once.
  SharedMaskStore bits(plan, 1024);
  const auto small = std::make_shared<const std::vector<std::uint64_t>>(8, 1);
  const auto large = std::make_shared<const std::vector<std::uint64_t>>(200, 1);
  bits.keep_bitset(key, large);
  EXPECT_EQ(bits.find_bitset(key), nullptr);
  bits.keep_bitset(key, small);
  bits.keep_bitset(key, small);
  EXPECT_EQ(bits.find_bitset(key), small);
  EXPECT_EQ(bits.bytes_held(), 8 * 8 + kSharedBitsetOverheadBytes);

  // Words the store already holds under another key count once (the plans of one first mask
  // share its image); equal words of another image are words of their own.
  SharedMaskStore images(plan, 1500);
  const auto image = std::make_shared<const std::vector<std::uint64_t>>(100, 1);
  const auto copy = std::make_shared<const std::vector<std::uint64_t>>(100, 1);
  const SharedMaskKey second{MaskMemoKey{other, 4, 7, 1, 0}, 1000, 4096};
  const SharedMaskKey third{MaskMemoKey{other, 5, 7, 1, 0}, 1000, 4096};
  images.keep_bitset(key, image);
  images.keep_bitset(second, image);
  EXPECT_EQ(images.find_bitset(second), image);
  EXPECT_EQ(images.bytes_held(), 100 * 8 + 2 * kSharedBitsetOverheadBytes);
  images.keep_bitset(third, copy);  // its 800 bytes do not fit
  EXPECT_EQ(images.find_bitset(third), nullptr);
  EXPECT_EQ(images.bytes_held(), 100 * 8 + 2 * kSharedBitsetOverheadBytes);
}

TEST(SharedMaskStore, ASecondSessionOfOnePlanSpendsNoClosureWorkAndMatchesAFreshPlan) {
  VQ_O200K_BOUND_OR_SKIP(v);
  std::uint64_t index = 0;
  for (const Case& c : kCases) {
    const auto tokens = tokens_of(*v, c.instance);
    // A work limit no other plan has: the verdicts kept by automaton content for every process
    // (which another test's plans built alike may have left) are keyed by the limits too, so the
    // first session starts cold.
    StructuredLimits limits;
    limits.mask_work = StructuredLimits{}.mask_work - 1000 - index++;
    const auto plan = plan_of(c.schema, limits);
    ASSERT_NE(plan, nullptr);
    const std::vector<Step> first = walk(plan, *v, tokens);
    const std::vector<Step> second = walk(plan, *v, tokens);
    const auto fresh = plan_of(c.schema, limits);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(masks_of(second), masks_of(walk(fresh, *v, tokens))) << c.schema;
    ASSERT_EQ(first.size(), second.size());
    bool cold_string_body = false;
    for (std::size_t i = 0; i < second.size(); ++i) {
      const MaskTrace& cold = first[i].trace;
      const MaskTrace& warm = second[i].trace;
      // The document's first mask, and the one after an opening `{"`: the first session left
      // them in the plan's store.
      if (i == 0 || (i == 1 && tokens[0] == "{\"")) {
        EXPECT_EQ(warm.road, MaskRoad::Remembered) << c.schema << " step " << i;
        EXPECT_EQ(warm.shortcut_work, 0u) << c.schema;
        continue;
      }
      EXPECT_EQ(warm.road, cold.road) << c.schema << " step " << i;
      EXPECT_EQ(warm.kind, cold.kind) << c.schema << " step " << i;
      EXPECT_EQ(warm.shortcut_work, 0u) << c.schema << " step " << i;
      if (warm.escapes_remembered || warm.pattern_closing) {
        // A pattern string's escaped tokens and its closing contents: the first session walked
        // them.
        EXPECT_LE(warm.work, cold.work - cold.shortcut_work) << c.schema << " step " << i;
      } else {
        EXPECT_EQ(warm.work, cold.work - cold.shortcut_work) << c.schema << " step " << i;
      }
      if (warm.kind == MaskShortcut::Kind::StringBody && cold.shortcut_work > 0) {
        // A first string-body mask of the plan: the closure work went into the first session.
        cold_string_body = true;
        EXPECT_LT(4 * warm.work, cold.work) << c.schema << " step " << i;
      }
    }
    if (c.schema.find("email") != std::string_view::npos) {
      EXPECT_TRUE(cold_string_body);
    }
  }
}

TEST(SharedMaskStore, TheBitsetOneSessionCollectedServesTheNextSession) {
  VQ_O200K_BOUND_OR_SKIP(v);
  const auto catalogue = get_or_build_structured_token_catalogue(v->handle);
  ASSERT_NE(catalogue, nullptr);
  // Lower-case letters only: some plain tokens die, so the bitset is collected.
  const auto plan = plan_of(R"({"type":"string","pattern":"^[a-z]+$"})");
  ASSERT_NE(plan, nullptr);
  std::shared_ptr<const std::vector<std::uint64_t>> filters[2];
  std::uint64_t work[2] = {};
  for (int i = 0; i < 2; ++i) {
    auto session = session_of(plan);
    ASSERT_TRUE(commit_text(session, "\""));
    const Frame::Variant& top = session.root->frames.back().value;
    const auto* regular = std::get_if<Frame::Regular>(&top);
    const auto* string = std::get_if<Frame::String>(&top);
    ASSERT_TRUE(regular != nullptr || string != nullptr);
    const LexicalCursor cursor[] = {
        {kBitsetCursor, regular != nullptr ? regular->node : string->node,
         regular != nullptr ? regular->state : string->pattern_state}};
    const MaskShortcut shortcut =
        detail::settle_lexical_cursors(session, v->handle, *catalogue, session.root->limits,
                                       cursor, false, MaskShortcut{});
    ASSERT_EQ(shortcut.kind, MaskShortcut::Kind::Content);
    ASSERT_NE(shortcut.filter, nullptr);
    EXPECT_NE(*shortcut.filter, catalogue->plain_ids);
    // The session's own one-entry cache keeps it too where the memo's bytes leave it room.
    if (session.bitset_cache.kind == 0) {
      EXPECT_EQ(session.bitset_cache.words, shortcut.filter);
    }
    filters[i] = shortcut.filter;
    work[i] = shortcut.work;
  }
  EXPECT_GT(work[0], 0u);
  EXPECT_EQ(work[1], 0u);
  EXPECT_EQ(filters[0], filters[1]);  // one bitset, not a copy
}

TEST(SharedMaskStore, OnePlanServesTwoVocabulariesAsTwoFreshPlansWould) {
  // The two vocabularies differ in one token only: the pattern's automaton dies on "A", so the
  // content check passes over the first and fails over the second.
  const std::vector<std::string> lower = {"a", "bc", "x", "\"", "\",", "a\"", "\xc3"};
  std::vector<std::string> upper = lower;
  upper[2] = "A";
  const auto a = test_support::small_vocabulary(lower);
  const auto b = test_support::small_vocabulary(upper);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  const std::vector<std::string> tokens = {"\"", "a", "bc", "a\""};
  const std::string_view schema = R"({"type":"string","pattern":"^[a-z]*$"})";
  const auto shared = plan_of(schema);
  ASSERT_NE(shared, nullptr);
  std::vector<Step> want[2];
  for (int i = 0; i < 2; ++i) {
    const auto fresh = plan_of(schema);
    ASSERT_NE(fresh, nullptr);
    want[i] = walk(fresh, i == 0 ? *a : *b, tokens);
  }
  // The verdicts the store holds for one vocabulary must not answer for the other, in either
  // order.
  for (const int first : {0, 1, 0, 1, 1, 0}) {
    const std::vector<Step> got = walk(shared, first == 0 ? *a : *b, tokens);
    EXPECT_EQ(masks_of(got), masks_of(want[first])) << first;
  }
  // The content check did decide differently for them: every plain token over the first, those
  // the automaton keeps live (one bitset) over the second.
  EXPECT_EQ(want[0][1].trace.road, MaskRoad::LexicalFast);
  EXPECT_FALSE(want[0][1].trace.filtered);
  EXPECT_EQ(want[1][1].trace.road, MaskRoad::LexicalFast);
  EXPECT_TRUE(want[1][1].trace.filtered);
  EXPECT_GT(shared->shared_masks->bytes_held(), 0u);
}

TEST(SharedMaskStore, TheKeptContentDigestIsTheOneComputedAfresh) {
  // The content digest is kept in the plan's store under the vocabulary and limits; each call,
  // in any order and through handles that share the store under other limits, must get the key
  // and the units that a handle without a store computes in full.
  const auto a = test_support::small_vocabulary({"a", "bc", "x", "\"", "\",", "{", "[", "1"});
  const auto b = test_support::small_vocabulary({"a", "bc", "A", "\"", "\",", "{", "[", "1"});
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  StructuredLimits tight;
  tight.mask_work = 1u << 20;
  for (const Case& c : kCases) {
    const auto shared = plan_of(c.schema);
    ASSERT_NE(shared, nullptr);
    ASSERT_NE(shared->shared_masks, nullptr);
    // A second handle on the same plan and store, under other limits.
    auto other = std::make_shared<StructuredPlanHandle>(*shared);
    other->limits = tight;
    const std::shared_ptr<const StructuredPlanHandle> handles[] = {shared, other};
    struct Call {
      int handle;
      const BoundVocabulary* vocabulary;
      const StructuredLimits* limits;
    };
    const Call calls[] = {{0, &*a, &shared->limits}, {0, &*a, &shared->limits},
                          {0, &*b, &shared->limits}, {0, &*a, &tight},
                          {1, &*a, &shared->limits}, {1, &*a, &shared->limits},
                          {0, &*a, &shared->limits}, {1, &*b, &tight}};
    for (const Call& call : calls) {
      const auto& handle = handles[call.handle];
      auto bare = std::make_shared<StructuredPlanHandle>(*handle);
      bare->shared_masks = nullptr;
      const StructuredSession kept_session = session_of(handle);
      const StructuredSession bare_session = session_of(bare);
      std::uint64_t kept_work = 7;
      std::uint64_t bare_work = 7;
      const auto kept =
          first_mask_content_key(kept_session, call.vocabulary->handle, *call.limits, kept_work);
      const auto fresh =
          first_mask_content_key(bare_session, call.vocabulary->handle, *call.limits, bare_work);
      ASSERT_TRUE(fresh.has_value()) << c.schema;
      ASSERT_TRUE(kept.has_value()) << c.schema;
      EXPECT_EQ(kept->memo.fingerprint, fresh->memo.fingerprint) << c.schema;
      EXPECT_TRUE(*kept == *fresh) << c.schema;
      EXPECT_EQ(kept_work, bare_work) << c.schema;
      EXPECT_GT(bare_work, 7u) << c.schema;
    }
  }
}

TEST(SharedMaskStore, TheContentDigestTellsApartPlansThatDifferInOneField) {
  // Fields are digested in a self-delimiting form whose length grows with the value: plans that
  // differ in one bound on either side of each length must get keys of their own, and a plan
  // compiled again the key it had.
  const auto v = test_support::small_vocabulary({"a", "bc", "\"", "\",", "{", "[", "1"});
  ASSERT_TRUE(v.has_value());
  constexpr std::string_view kSchemas[] = {
      R"({"type":"string","maxLength":127})",
      R"({"type":"string","maxLength":128})",
      R"({"type":"string","maxLength":255})",
      R"({"type":"string","maxLength":256})",
      R"({"type":"string","maxLength":512})",
      R"({"type":"string","maxLength":65536})",
      R"({"type":"string","maxLength":131072})",
      R"({"type":"string","maxLength":4294967295})",
      R"({"type":"integer","maximum":127})",
      R"({"type":"integer","maximum":128})",
      R"({"type":"integer","maximum":32768})",
      R"({"type":"integer","maximum":18446744073709551615})",
      R"({"type":"integer","maximum":18446744073709551616})",
      R"({"type":"integer","minimum":-128})",
      R"({"type":"string","pattern":"^[a-z]{2,200}$"})",
      R"({"type":"string","pattern":"^[a-z]{2,201}$"})",
  };
  std::vector<SharedMaskKey> keys;
  for (const std::string_view schema : kSchemas) {
    SCOPED_TRACE(schema);
    std::optional<SharedMaskKey> twice[2];
    for (auto& key : twice) {
      const auto plan = plan_of(schema);
      ASSERT_NE(plan, nullptr);
      const StructuredSession session = session_of(plan);
      std::uint64_t work = 0;
      key = first_mask_content_key(session, v->handle, plan->limits, work);
      ASSERT_TRUE(key.has_value());
    }
    EXPECT_TRUE(*twice[0] == *twice[1]);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      EXPECT_FALSE(keys[i] == *twice[0]) << "the same key as " << kSchemas[i];
    }
    keys.push_back(*twice[0]);
  }
}

// Runs under ThreadSanitizer in the build that enables it (-DVQ_TSAN=ON). Without the o200k_base
// fixture it runs on a small vocabulary and then reports itself skipped, naming the file.
TEST(SharedMaskStoreThreads, ConcurrentSessionsOfColdSharedPlansAgreeWithASerialRun) {
  const auto missing = test_support::missing_fixture("tokenizers/o200k_base/tokens.txt");
  const BoundVocabulary* v = test_support::o200k_bound_vocabulary();
  ASSERT_TRUE(v != nullptr || missing.has_value()) << "o200k_base does not build";
  std::optional<BoundVocabulary> small;
  if (v == nullptr) {
    small = test_support::small_vocabulary(
        {"{", "}", "\"", "\":", "\",", "a", "name", "Ada", " ", "[", "]", ",", "A", "42", "\"}"});
    ASSERT_TRUE(small.has_value());
    v = &*small;
  }
  std::vector<std::vector<std::string>> tokens;
  std::vector<std::vector<std::vector<std::uint8_t>>> serial;
  std::vector<std::shared_ptr<const StructuredPlanHandle>> shared;
  for (const Case& c : kCases) {
    tokens.push_back(tokens_of(*v, c.instance));
    const auto fresh = plan_of(c.schema);
    ASSERT_NE(fresh, nullptr);
    serial.push_back(masks_of(walk(fresh, *v, tokens.back())));
    shared.push_back(plan_of(c.schema));  // cold: the threads fill its store together
    ASSERT_NE(shared.back(), nullptr);
  }
  constexpr std::size_t kThreads = 8;
  std::vector<std::vector<std::vector<std::vector<std::uint8_t>>>> parallel(kThreads);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t round = 0; round < 2; ++round) {
        for (std::size_t k = 0; k < std::size(kCases); ++k) {
          const std::size_t c = (k + t) % std::size(kCases);  // each thread its own order
          parallel[t].push_back(masks_of(walk(shared[c], *v, tokens[c])));
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t t = 0; t < kThreads; ++t) {
    ASSERT_EQ(parallel[t].size(), 2 * std::size(kCases));
    for (std::size_t i = 0; i < parallel[t].size(); ++i) {
      EXPECT_EQ(parallel[t][i], serial[(i % std::size(kCases) + t) % std::size(kCases)])
          << "thread " << t << " walk " << i;
    }
  }
  if (missing) {
    GTEST_SKIP() << "missing fixture " << *missing
                 << " (set VQ_FIXTURES_DIR): checked on a small vocabulary only";
  }
}

}  // namespace
}  // namespace velquarix
