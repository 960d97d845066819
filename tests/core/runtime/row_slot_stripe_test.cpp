// The fill locks of the row cache are shared: the slots of states s, s + 64, s + 128, ... fill
// under one stripe's mutex and wait on one condition variable. A slot held Building (as by an
// initialiser still walking) must not hold up its stripe mates, and a waiter woken by a mate's
// publish must go on waiting for its own slot.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/runtime/detail/row_slot_access.hpp"
#include "tests/core/runtime/runtime_test_support.hpp"

namespace velquarix {
namespace {

using Fill = RowSlot::Fill;

const std::vector<runtime_test::TokenSpec> kTokens = {{"a", {0}},  {"ab", {1}}, {"b", {2}},
                                                      {"ba", {3}}, {"c", {4}},  {"cc", {5}}};

// Puts `slot` into `fill` as the fill protocol does: under its stripe's mutex, then a wake-up.
void set_fill(RowSlot& slot, RowSlotStripe& stripe, Fill fill) {
  {
    std::lock_guard lock(stripe.mutex);
    RowSlotAccess::fill(slot).store(fill, std::memory_order_release);
  }
  stripe.filled.notify_all();
}

TEST(RowSlotStripes, StripeMatesFillWhileOneSlotIsBuilding) {
  const auto v = runtime_test::small_vocabulary(kTokens, 12, 100);  // 4 words: cost 80
  const auto dfa = runtime_test::regex_dfa("[abc]{0,140}");
  const index_test::TokenList list = index_test::token_list_of(*v.handle.canonical);
  for (const BindMode mode : {BindMode::Lazy, BindMode::TrieDelta}) {
    SCOPED_TRACE(static_cast<int>(mode));
    const auto a = runtime_test::bind_shared(v, dfa, mode);
    LazyRowCache& cache = *a->row_cache;
    const std::uint32_t held = dfa->start();
    ASSERT_GT(dfa->state_count(), held + 2 * kRowSlotStripeCount);
    const std::uint32_t mates[] = {held + static_cast<std::uint32_t>(kRowSlotStripeCount),
                                   held + static_cast<std::uint32_t>(2 * kRowSlotStripeCount)};
    RowSlotStripe& stripe = cache.stripe_of(held);
    for (const std::uint32_t m : mates) ASSERT_EQ(&cache.stripe_of(m), &stripe);

    // `held` is being filled by someone else; a waiter asks for it.
    set_fill(cache.slots[held], stripe, Fill::Building);
    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
    SharedRow waited;
    std::thread waiter([&] {
      started.store(true);
      auto row = fetch_mask_row(*a, held);
      if (row) waited = std::move(*row);
      done.store(true);
    });
    while (!started.load()) std::this_thread::yield();
    // Give the waiter the chance to reach its wait, so that the publishes below wake it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

    // Its stripe mates fill, each publishing with a wake-up of the whole stripe; the waiter
    // wakes, finds its own slot still Building, and waits on.
    for (const std::uint32_t m : mates) {
      EXPECT_EQ(runtime_test::served_row(*a, m), index_test::reference_row(*dfa, m, list, 100));
      EXPECT_EQ(cache.slots[m].fill(), Fill::Cached);
    }
    EXPECT_FALSE(done.load());
    EXPECT_EQ(cache.slots[held].fill(), Fill::Building);
    EXPECT_EQ(cache.cached_bytes.load(), 2u * 80);

    // The other initialiser gives up (as on a refused permit): the slot is empty again, and the
    // waiter runs the initialiser itself.
    set_fill(cache.slots[held], stripe, Fill::Empty);
    waiter.join();
    EXPECT_TRUE(done.load());
    ASSERT_NE(waited, nullptr);
    EXPECT_EQ(waited->words, index_test::reference_row(*dfa, held, list, 100));
    EXPECT_EQ(cache.slots[held].fill(), Fill::Cached);
    EXPECT_EQ(cache.cached_bytes.load(), 3u * 80);
  }
}

TEST(RowSlotStripes, ManyThreadsOnStripeMatesComputeEachRowOnce) {
  // Threads ask for three states of one stripe and one of another at once: each row is computed
  // once (one reservation each) and every thread of a state holds that one row.
  const auto v = runtime_test::small_vocabulary(kTokens, 12, 100);
  const auto dfa = runtime_test::regex_dfa("[abc]{0,140}");
  const index_test::TokenList list = index_test::token_list_of(*v.handle.canonical);
  const auto a = runtime_test::bind_shared(v, dfa, BindMode::Lazy);
  const std::uint32_t s = dfa->start();
  const auto k = static_cast<std::uint32_t>(kRowSlotStripeCount);
  const std::uint32_t states[] = {s, s + k, s + 2 * k, s + 1};
  constexpr int kThreads = 16;
  const std::vector<SharedRow> got =
      runtime_test::fetch_rows_at_once(*a, kThreads, [&](int i) { return states[i % 4]; });
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_NE(got[i], nullptr);
    EXPECT_EQ(got[i].get(), got[i % 4].get());
    EXPECT_EQ(got[i]->words, index_test::reference_row(*dfa, states[i % 4], list, 100));
  }
  EXPECT_EQ(a->row_cache->cached_bytes.load(), 4u * 80);
}

}  // namespace
}  // namespace velquarix
