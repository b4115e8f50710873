#include <chrono>
#include <condition_variable>

#include "platform/mutex.h"
#include "platform/platform.h"

namespace platform {

namespace {

struct Semaphore {
  TMutex lock;
  std::condition_variable available;
  int32_t count GUARDED_BY(lock);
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
    TMutexLock guard(semaphore->lock);
    if (semaphore->count == semaphore->maximum) return;
    ++semaphore->count;
  }
  semaphore->available.notify_one();
}

bool WaitSemaphore(SemHandle sem, uint32_t timeout_ms) {
  auto* semaphore = static_cast<Semaphore*>(sem);
  if (!semaphore) return false;
  TMutexLock guard(semaphore->lock);
  if (timeout_ms == kWaitForever) {
    while (semaphore->count <= 0) guard.Wait(semaphore->available);
  } else {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (semaphore->count <= 0 &&
           guard.WaitUntil(semaphore->available, until) == std::cv_status::no_timeout) {
    }
    if (semaphore->count <= 0) return false;
  }
  --semaphore->count;
  return true;
}

void CloseSemaphore(SemHandle sem) { delete static_cast<Semaphore*>(sem); }

}  // namespace platform
