#include "server/uMemoryReturn.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// One worker round at a time, on a clock the test moves; the rounds at which memory went back.
class MemoryReturnTest : public ::testing::Test {
 protected:
  bool Round(bool refused = false, bool flood_over = false) {
    const bool due = memory_.Due(now_, refused, flood_over);
    now_ += 500;  // the worker's rounds are at most this far apart when idle
    return due;
  }
  // Idle rounds until memory goes back or `rounds` have passed; the rounds it took, or -1.
  int RoundsUntilReturn(int rounds) {
    for (int i = 1; i <= rounds; ++i) {
      if (Round()) return i;
    }
    return -1;
  }

  uint64_t now_ = 100000;
  TMemoryReturn memory_;
};

TEST_F(MemoryReturnTest, NothingHappenedNothingIsGivenBack) {
  EXPECT_EQ(RoundsUntilReturn(40), -1);
}

struct Flood {
  const char* name;
  int refusals, disconnects;
};

class AfterAFlood : public MemoryReturnTest, public ::testing::WithParamInterface<Flood> {};

// After refusals or ended connections, memory goes back once it has been quiet for kQuietMs,
// and then not again until something more happens.
TEST_P(AfterAFlood, MemoryGoesBackOnceItHasBeenQuiet) {
  const Flood& f = GetParam();
  ASSERT_TRUE(Round(false, true));  // a return just before, as after an earlier flood
  for (int i = 0; i < f.disconnects; ++i) memory_.Disconnected();
  for (int i = 0; i < f.refusals; ++i) EXPECT_FALSE(Round(true));
  if (f.refusals == 0) {
    EXPECT_FALSE(Round());
  }
  // Quiet from here: one round of 500 ms, then the second is kQuietMs after the last event.
  EXPECT_EQ(RoundsUntilReturn(40), static_cast<int>(TMemoryReturn::kQuietMs / 500));
  EXPECT_EQ(RoundsUntilReturn(40), -1);
}

INSTANTIATE_TEST_SUITE_P(Floods, AfterAFlood,
                         ::testing::Values(Flood{"refusals", 3, 0}, Flood{"one_disconnect", 0, 1},
                                           Flood{"many_disconnects", 0, 5000},
                                           Flood{"both", 2, 300}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MemoryReturnTest, DuringALongFloodMemoryGoesBackNowAndThen) {
  ASSERT_TRUE(Round(false, true));
  std::vector<int> returns;
  for (int round = 1; round <= 60; ++round) {
    memory_.Disconnected();  // a time-out every round, never quiet
    if (Round()) returns.push_back(round);
  }
  const int every = static_cast<int>(TMemoryReturn::kDuringFloodMs / 500);
  std::vector<int> expected;
  for (int round = every; round <= 60; round += every) expected.push_back(round);
  EXPECT_EQ(returns, expected);
}

TEST_F(MemoryReturnTest, TheEndOfAQueueFloodGivesBackAtOnce) {
  EXPECT_FALSE(Round());
  EXPECT_TRUE(Round(false, true));
  EXPECT_TRUE(Round(false, true));
}

TEST_F(MemoryReturnTest, DisconnectsFromOtherThreadsAreSeenByTheNextRound) {
  ASSERT_TRUE(Round(false, true));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < 1000; ++i) memory_.Disconnected();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(Round());
  EXPECT_EQ(RoundsUntilReturn(40), static_cast<int>(TMemoryReturn::kQuietMs / 500));
}

}  // namespace
