#include "platform/platform.h"
#include "platform/win32/windows_api.h"

namespace platform {

SemHandle MakeSemaphore(int32_t initial, int32_t maximum) {
  return ::CreateSemaphoreA(nullptr, initial, maximum, nullptr);
}

void ReleaseSemaphore(SemHandle sem) {
  // At the maximum the system refuses the release, which is what the callers want.
  if (sem) ::ReleaseSemaphore(sem, 1, nullptr);
}

bool WaitSemaphore(SemHandle sem, uint32_t timeout_ms) {
  return sem && ::WaitForSingleObject(sem, timeout_ms) == WAIT_OBJECT_0;
}

void CloseSemaphore(SemHandle sem) {
  if (sem) ::CloseHandle(sem);
}

}  // namespace platform
