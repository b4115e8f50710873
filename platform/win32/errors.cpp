/*
 * Wraps the thread's last-error code and turns a code into the system's message text, or an empty
 * string when there is none.
 */
#include "platform/platform.h"
#include "platform/win32/windows_api.h"

namespace platform {

uint32_t LastError() { return ::GetLastError(); }

void SetLastError(uint32_t code) { ::SetLastError(code); }

std::string RawErrorText(uint32_t code) {
  char* text = nullptr;
  const DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  // The system allocates the buffer and stores its address in text, hence the cast; LocalFree must
  // release it after the copy.
  const DWORD size =
      ::FormatMessageA(flags, nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string result = size && text ? std::string(text, size) : std::string();
  if (text) ::LocalFree(text);
  return result;
}

uint32_t NotSupportedError() { return ERROR_NOT_SUPPORTED; }

}  // namespace platform
