/*
 * Reads the system's tick counters and local time; the 32-bit count wraps to zero after about 49.7
 * days.
 */
#include "platform/platform.h"
#include "platform/win32/windows_api.h"

namespace platform {

uint32_t TickCount() { return ::GetTickCount(); }

uint64_t MonotonicMs() { return ::GetTickCount64(); }

DateTime LocalNow() {
  SYSTEMTIME now;
  ::GetLocalTime(&now);
  return {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds};
}

}  // namespace platform
