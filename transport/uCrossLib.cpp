/*
 * Passes the semaphore calls straight to the platform layer.
 */
#include "transport/uCrossLib.h"

platform::SemHandle SemaphoreCreate(int32_t initial) {
  // The largest possible maximum, so the count has no practical limit.
  return platform::MakeSemaphore(initial, INT32_MAX);
}

void SemaphoreRelease(platform::SemHandle sem) { platform::ReleaseSemaphore(sem); }

bool SemaphoreWait(platform::SemHandle sem, uint32_t timeout_ms) {
  return platform::WaitSemaphore(sem, timeout_ms);
}

void SemaphoreClose(platform::SemHandle sem) { platform::CloseSemaphore(sem); }
