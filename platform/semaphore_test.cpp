#include <gtest/gtest.h>

#include <thread>

#include "platform/platform.h"

namespace {

class Semaphore {
 public:
  Semaphore(int32_t initial, int32_t maximum)
      : handle_(platform::MakeSemaphore(initial, maximum)) {}
  // Runs for a null handle too, which closing must accept.
  ~Semaphore() { platform::CloseSemaphore(handle_); }
  platform::SemHandle get() const { return handle_; }

 private:
  platform::SemHandle handle_;
};

TEST(Semaphore, PollOnZeroCountFails) {
  Semaphore sem(0, 10);
  ASSERT_NE(sem.get(), nullptr);
  EXPECT_FALSE(platform::WaitSemaphore(sem.get(), 0));
}

TEST(Semaphore, EachWaitTakesOneCount) {
  Semaphore sem(2, 10);
  EXPECT_TRUE(platform::WaitSemaphore(sem.get(), 0));
  EXPECT_TRUE(platform::WaitSemaphore(sem.get(), 0));
  EXPECT_FALSE(platform::WaitSemaphore(sem.get(), 0));
  platform::ReleaseSemaphore(sem.get());
  EXPECT_TRUE(platform::WaitSemaphore(sem.get(), 1));
  EXPECT_FALSE(platform::WaitSemaphore(sem.get(), 1));
}

// The count goes from 1 to 2 with the first release and the other two are dropped, so exactly two
// polls succeed.
TEST(Semaphore, ReleaseAtTheMaximumChangesNothing) {
  Semaphore sem(1, 2);
  platform::ReleaseSemaphore(sem.get());
  platform::ReleaseSemaphore(sem.get());
  platform::ReleaseSemaphore(sem.get());
  EXPECT_TRUE(platform::WaitSemaphore(sem.get(), 0));
  EXPECT_TRUE(platform::WaitSemaphore(sem.get(), 0));
  EXPECT_FALSE(platform::WaitSemaphore(sem.get(), 0));
}

// The largest maximum, as the connection manager's semaphore has it.
TEST(Semaphore, ReleaseAtTheLargestCountIsHarmless) {
  Semaphore full(INT32_MAX, INT32_MAX);
  ASSERT_NE(full.get(), nullptr);
  platform::ReleaseSemaphore(full.get());
  EXPECT_TRUE(platform::WaitSemaphore(full.get(), 0));
}

TEST(Semaphore, ImpossibleCountsGiveNoSemaphore) {
  // A negative start, a start above the maximum, and two maximums below 1.
  const std::pair<int32_t, int32_t> cases[] = {{-1, 5}, {3, 2}, {0, 0}, {0, -1}};
  for (const auto& [initial, maximum] : cases) {
    SCOPED_TRACE(std::to_string(initial) + "/" + std::to_string(maximum));
    platform::SemHandle sem = platform::MakeSemaphore(initial, maximum);
    EXPECT_EQ(sem, nullptr);
    platform::CloseSemaphore(sem);
  }
}

TEST(Semaphore, NoSemaphoreIsNeverSignalled) {
  EXPECT_FALSE(platform::WaitSemaphore(nullptr, 0));
  platform::ReleaseSemaphore(nullptr);
  platform::CloseSemaphore(nullptr);
}

TEST(Semaphore, ReleaseWakesAWaiterOnAnotherThread) {
  Semaphore sem(0, 1);
  bool taken = false;
  // Either order passes: a release that comes before the wait leaves a count of 1 to take. The
  // limit of a minute turns a lost wake-up into a failure instead of a hang.
  std::thread waiter([&] { taken = platform::WaitSemaphore(sem.get(), 60000); });
  platform::ReleaseSemaphore(sem.get());
  // The flag is a plain bool, so it may be read only after the join.
  waiter.join();
  EXPECT_TRUE(taken);
  EXPECT_FALSE(platform::WaitSemaphore(sem.get(), 0));
}

TEST(Semaphore, WaitForeverReturnsWithTheCount) {
  // The maximum is above the 50 releases, so none is dropped even if all of them come before the
  // first wait.
  Semaphore sem(0, 100);
  constexpr int kReleases = 50;
  std::thread releaser([&] {
    for (int i = 0; i < kReleases; ++i) platform::ReleaseSemaphore(sem.get());
  });
  int taken = 0;
  for (int i = 0; i < kReleases; ++i)
    taken += platform::WaitSemaphore(sem.get(), platform::kWaitForever);
  releaser.join();
  EXPECT_EQ(taken, kReleases);
  EXPECT_FALSE(platform::WaitSemaphore(sem.get(), 0));
}

}  // namespace
