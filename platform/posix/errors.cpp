#include <cerrno>
#include <cstring>

#include "platform/platform.h"

namespace platform {

uint32_t LastError() { return static_cast<uint32_t>(errno); }

void SetLastError(uint32_t code) { errno = static_cast<int>(code); }

std::string RawErrorText(uint32_t code) {
  // Unlike strerror, this has no text for an unknown code, as the system message table has none.
  const char* text = ::strerrordesc_np(static_cast<int>(code));
  return text ? text : "";
}

uint32_t NotSupportedError() { return ENOSYS; }

}  // namespace platform
