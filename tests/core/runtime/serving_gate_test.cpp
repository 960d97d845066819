// Lazy rows under a tiny serving gate. The gate takes its policy only before its first use, so
// each case runs in a child process of its own (a death-test child) whose first act configures
// the gate; the child's exit code names the first check that failed.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include "core/gates/process_gates.hpp"
#include "tests/core/runtime/runtime_test_support.hpp"

namespace velquarix {
namespace {

const std::vector<runtime_test::TokenSpec> kTokens = {
    {"a", {0}}, {"ab", {1}}, {"b", {2}}, {"ba", {3}}, {"c", {4}}};

bool is_refusal(const Result<SharedRow>& got) {
  return !got.has_value() && got.error().code == ErrorCode::InternalLimitExceeded &&
         got.error().stage == Stage::L4Bind &&
         got.error().message == "serving memory budget is fully committed; try again shortly" &&
         !got.error().observed && !got.error().limit;
}

// A lazy artifact for one pattern over kTokens, under a gate of one permit of exactly one walk's
// transient, configured here (the child's first act); nullopt if the gate was already installed.
struct GatedArtifact {
  runtime_test::SmallVocabulary v;
  std::uint64_t transient = 0;
  std::shared_ptr<const ByteDfa> dfa;
  std::shared_ptr<const IndexArtifact> a;
};

std::optional<GatedArtifact> gated_lazy_artifact(std::string_view pattern) {
  GatedArtifact g{runtime_test::small_vocabulary(kTokens, 5, 64), 0, nullptr, nullptr};
  g.transient = 8 * g.v.trie->max_walk_stack() + 6'144;
  if (configure_vocab_serving_gate(1, g.transient) != GateConfigOutcome::Installed) {
    return std::nullopt;
  }
  g.dfa = runtime_test::regex_dfa(pattern);
  g.a = runtime_test::bind_shared(g.v, g.dfa, BindMode::Lazy);
  return g;
}

// How many of `threads` racing requests, request i for state_of(i), are refused.
template <class StateOf>
int refusals_at_once(const IndexArtifact& a, int threads, StateOf state_of) {
  std::atomic<int> refusals{0};
  runtime_test::run_at_once(threads, [&](int i) {
    if (is_refusal(fetch_mask_row(a, state_of(i)))) refusals.fetch_add(1);
  });
  return refusals.load();
}

// One permit of exactly one walk's transient. While the test holds that permit every walk is
// refused: the refusal reaches the caller, the slot stays empty and nothing stays reserved; the
// first request after the release computes and caches the row.
int refused_then_cached() {
  const auto gated = gated_lazy_artifact("(a|b)*");
  if (!gated) return 2;
  const auto& [v, transient, dfa, a] = *gated;
  const std::uint32_t s = dfa->start();
  auto held = try_acquire_serving_permit(1);
  if (!held) return 3;
  for (int i = 0; i < 2; ++i) {
    if (!is_refusal(fetch_mask_row(*a, s))) return 4;
    if (a->row_cache->slots[s].fill() != RowSlot::Fill::Empty) return 5;
    if (a->row_cache->cached_bytes.load() != 0) return 6;
  }
  const std::uint32_t one[] = {s};
  std::vector<std::uint32_t> words(2);
  const auto batch = fill_mask_words(*a, one, words, std::nullopt);
  if (batch.has_value() ||
      batch.error().message != "serving memory budget is fully committed; try again shortly")
    return 7;
  if (vocab_serving_gate_stats().rejected != 3) return 8;

  release_memory_permit(std::move(*held));
  auto row = fetch_mask_row(*a, s);
  if (!row || a->row_cache->slots[s].fill() != RowSlot::Fill::Cached) return 9;
  // "a", "ab", "b", "ba": ids 0 to 3.
  if ((*row)->words != std::vector<std::uint32_t>{0xF, 0}) return 10;
  if (a->row_cache->cached_bytes.load() != 4 * 2 + 64) return 11;
  const GateStats stats = vocab_serving_gate_stats();
  if (stats.active_bytes != 0 || stats.peak_bytes != transient || stats.rejected != 3) return 12;
  return 0;
}

// Sixteen first requests for one state while every walk is refused: no waiter is left hanging,
// each caller receives a refusal, and each refusal is its own (the gate counts sixteen), because
// a waiter that finds the slot empty again runs the initialiser itself.
int waiters_run_the_initialiser_themselves() {
  const auto gated = gated_lazy_artifact("(a|b)*");
  if (!gated) return 2;
  const auto& [v, transient, dfa, a] = *gated;
  auto held = try_acquire_serving_permit(1);
  if (!held) return 3;
  constexpr int kThreads = 16;
  if (refusals_at_once(*a, kThreads, [&](int) { return dfa->start(); }) != kThreads) return 4;
  if (vocab_serving_gate_stats().rejected != kThreads) return 5;
  if (a->row_cache->slots[dfa->start()].fill() != RowSlot::Fill::Empty) return 6;
  release_memory_permit(std::move(*held));
  if (!fetch_mask_row(*a, dfa->start())) return 7;
  return 0;
}

// A refusal in one slot leaves its stripe mates free. Slots s and s + 64 share a fill lock; while
// every walk is refused, eight threads on each get eight refusals each and neither slot is kept;
// once the gate has room, the mate is filled while the refused slot stays empty until its own
// next request.
int refusal_leaves_stripe_mates_free() {
  const auto gated = gated_lazy_artifact("[ab]{0,80}");
  if (!gated) return 2;
  const auto& [v, transient, dfa, a] = *gated;
  const std::uint32_t s = dfa->start();
  const auto mate = static_cast<std::uint32_t>(s + kRowSlotStripeCount);
  if (mate >= dfa->state_count() || &a->row_cache->stripe_of(s) != &a->row_cache->stripe_of(mate))
    return 3;
  auto held = try_acquire_serving_permit(1);
  if (!held) return 4;
  constexpr int kThreads = 16;
  const auto state_of = [&](int i) { return i % 2 == 0 ? s : mate; };
  if (refusals_at_once(*a, kThreads, state_of) != kThreads) return 5;
  for (const std::uint32_t state : {s, mate}) {
    if (a->row_cache->slots[state].fill() != RowSlot::Fill::Empty) return 6;
  }
  release_memory_permit(std::move(*held));
  auto row = fetch_mask_row(*a, mate);
  if (!row || a->row_cache->slots[mate].fill() != RowSlot::Fill::Cached) return 7;
  if (a->row_cache->slots[s].fill() != RowSlot::Fill::Empty) return 8;
  // "a", "ab", "b", "ba": ids 0 to 3, from both states.
  if ((*row)->words != std::vector<std::uint32_t>{0xF, 0}) return 9;
  auto first = fetch_mask_row(*a, s);
  if (!first || (*first)->words != (*row)->words) return 10;
  if (a->row_cache->slots[s].fill() != RowSlot::Fill::Cached) return 11;
  if (a->row_cache->cached_bytes.load() != 2 * (4 * 2 + 64)) return 12;
  return 0;
}

TEST(ServingGateDeathTest, RefusedRowIsNotKeptThenCachedByTheNextGrant) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(refused_then_cached()), testing::ExitedWithCode(0), "");
}

TEST(ServingGateDeathTest, WaitersRunTheInitialiserThemselves) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(waiters_run_the_initialiser_themselves()), testing::ExitedWithCode(0), "");
}

TEST(ServingGateDeathTest, RefusalLeavesStripeMatesFree) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(refusal_leaves_stripe_mates_free()), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velquarix
