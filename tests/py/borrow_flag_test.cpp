#include "py/borrow_flag.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace velquarix {
namespace {

TEST(BorrowFlag, SharedAndExclusiveClash) {
  BorrowFlag flag;
  EXPECT_EQ(flag.value(), 0);
  ASSERT_EQ(flag.borrow_shared(), BorrowOutcome::Taken);
  ASSERT_EQ(flag.borrow_shared(), BorrowOutcome::Taken);
  EXPECT_EQ(flag.value(), 2);
  EXPECT_EQ(flag.borrow_exclusive(), BorrowOutcome::AlreadyBorrowed);
  EXPECT_EQ(flag.value(), 2);  // a refused borrow changes nothing
  flag.release_shared();
  flag.release_shared();
  ASSERT_EQ(flag.borrow_exclusive(), BorrowOutcome::Taken);
  EXPECT_EQ(flag.value(), -1);
  EXPECT_EQ(flag.borrow_shared(), BorrowOutcome::AlreadyMutablyBorrowed);
  EXPECT_EQ(flag.borrow_exclusive(), BorrowOutcome::AlreadyBorrowed);
  EXPECT_EQ(flag.value(), -1);
  flag.release_exclusive();
  EXPECT_EQ(flag.value(), 0);
}

// Many threads take shared borrows at once while others try an exclusive one: no shared count is
// lost, and an exclusive borrow is granted only while no shared borrower holds the flag.
TEST(BorrowFlag, ConcurrentBorrowersNeverOverlap) {
  BorrowFlag flag;
  std::atomic<int> inside_shared{0};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20'000; ++i) {
        if (t % 4 == 0) {
          if (flag.borrow_exclusive() == BorrowOutcome::Taken) {
            if (inside_shared.load() != 0) overlaps.fetch_add(1);
            flag.release_exclusive();
          }
        } else if (flag.borrow_shared() == BorrowOutcome::Taken) {
          inside_shared.fetch_add(1);
          inside_shared.fetch_sub(1);
          flag.release_shared();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(flag.value(), 0);
}

}  // namespace
}  // namespace velquarix
