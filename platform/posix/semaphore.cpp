/*
 * A counting semaphore made from a mutex and a condition variable. The handle is the heap object
 * itself: a wait blocks until the count is above zero and takes one, and a release adds one and
 * wakes one waiter.
 */
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/platform.h"

namespace platform {

namespace {

struct Semaphore {
  std::mutex lock;
  std::condition_variable available;
  int32_t count;
  const int32_t maximum;
};

}  // namespace

SemHandle MakeSemaphore(int32_t initial, int32_t maximum) {
  if (maximum < 1 || initial < 0 || initial > maximum) return nullptr;
  return new Semaphore{{}, {}, initial, maximum};
}

void ReleaseSemaphore(SemHandle sem) {
  auto* semaphore = static_cast<Semaphore*>(sem);
  if (!semaphore) return;
  {
    std::lock_guard<std::mutex> guard(semaphore->lock);
    // The maximum is at least 1, so a full count already lets a waiter through and this release
    // can be dropped.
    if (semaphore->count == semaphore->maximum) return;
    ++semaphore->count;
  }
  semaphore->available.notify_one();
}

bool WaitSemaphore(SemHandle sem, uint32_t timeout_ms) {
  auto* semaphore = static_cast<Semaphore*>(sem);
  if (!semaphore) return false;
  std::unique_lock<std::mutex> guard(semaphore->lock);
  auto has_count = [semaphore] { return semaphore->count > 0; };
  if (timeout_ms == kWaitForever) {
    semaphore->available.wait(guard, has_count);
  } else if (!semaphore->available.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                                            has_count)) {
    return false;
  }
  // The lock is still held from the check, so no other thread can take this count in between.
  --semaphore->count;
  return true;
}

void CloseSemaphore(SemHandle sem) { delete static_cast<Semaphore*>(sem); }

}  // namespace platform
