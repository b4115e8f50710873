/*
 * Checks the counting semaphores with a zero timeout, so that each wait answers at once whether a
 * count was there to take.
 */
#include "transport/uCrossLib.h"

#include <gtest/gtest.h>

namespace {

TEST(CrossLibSemaphores, CountsAreTakenOneByOne) {
  platform::SemHandle empty = SemaphoreCreate(0);
  EXPECT_FALSE(SemaphoreWait(empty, 0));
  SemaphoreRelease(empty);
  EXPECT_TRUE(SemaphoreWait(empty, 0));
  EXPECT_FALSE(SemaphoreWait(empty, 0));
  SemaphoreClose(empty);

  platform::SemHandle two = SemaphoreCreate(2);
  EXPECT_TRUE(SemaphoreWait(two, 0));
  EXPECT_TRUE(SemaphoreWait(two, 0));
  EXPECT_FALSE(SemaphoreWait(two, 0));
  SemaphoreClose(two);
}

TEST(CrossLibSemaphores, ReleaseAtTheLargestCountIsHarmless) {
  platform::SemHandle full = SemaphoreCreate(INT32_MAX);
  ASSERT_NE(full, nullptr);
  // INT32_MAX is the largest count the parameter can carry; a release on top must leave the
  // semaphore usable.
  SemaphoreRelease(full);
  EXPECT_TRUE(SemaphoreWait(full, 0));
  SemaphoreClose(full);
}

}  // namespace
