// The lock that keeps image loads and readers of the image buffer apart.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "image/image.h"

namespace {

TEST(ImageGuard, OnlyOneThreadAtATimeHoldsIt) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  long counter = 0;  // deliberately not atomic: the guard alone protects it
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        ImageGuard guard;
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        long seen = counter;
        std::this_thread::yield();
        counter = seen + 1;
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, long{kThreads} * kRounds);
}

TEST(ImageGuard, TheHoldingThreadMayTakeItAgain) {
  // An export that holds the guard and calls another export that takes it.
  std::optional<ImageGuard> outer;
  outer.emplace();
  { ImageGuard inner; }
  std::atomic<bool> taken{false};
  std::thread other([&] {
    ImageGuard guard;
    taken = true;
  });
  std::this_thread::yield();
  EXPECT_FALSE(taken.load());  // cannot be true while outer is held
  outer.reset();
  other.join();
  EXPECT_TRUE(taken.load());
}

}  // namespace
