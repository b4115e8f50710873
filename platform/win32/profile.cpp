#include "platform/platform.h"
#include "platform/win32/windows_api.h"

namespace platform {

std::string ProfileString(const std::string& file, const std::string& section,
                          const std::string& key, const std::string& default_value) {
  char buffer[2048];
  const DWORD size = ::GetPrivateProfileStringA(section.c_str(), key.c_str(), default_value.c_str(),
                                                buffer, sizeof buffer, file.c_str());
  return std::string(buffer, size);
}

}  // namespace platform
