/*
 * Reads INI files through the system's profile calls: either one value, or the distinct key names
 * of a section.
 */
#include "platform/platform.h"
#include "platform/win32/windows_api.h"

namespace platform {

std::string ProfileString(const std::string& file, const std::string& section,
                          const std::string& key, const std::string& default_value) {
  char buffer[2048];
  // The count returned leaves out the ending NUL; a value longer than 2047 characters is cut.
  const DWORD size = ::GetPrivateProfileStringA(section.c_str(), key.c_str(), default_value.c_str(),
                                                buffer, sizeof buffer, file.c_str());
  return std::string(buffer, size);
}

std::vector<std::string> ProfileKeys(const std::string& file, const std::string& section) {
  // The list comes as names ended by NUL; a buffer too small gives its size less two.
  std::vector<char> buffer(1 << 16);
  DWORD size = 0;
  for (;;) {
    size = ::GetPrivateProfileStringA(section.c_str(), nullptr, "", buffer.data(),
                                      static_cast<DWORD>(buffer.size()), file.c_str());
    // Doubles from 64 KiB until the list fits, and gives up growing at 16 MiB, keeping what was
    // read.
    if (size + 2 < buffer.size() || buffer.size() >= (1u << 24)) break;
    buffer.resize(buffer.size() * 2);
  }
  std::vector<std::string> keys;
  // Steps from name to name over the NULs: for "A" and "BC", at goes 0, 2, 5 and the loop ends.
  for (size_t at = 0; at < size;) {
    const std::string key(buffer.data() + at);
    at += key.size() + 1;
    if (key.empty()) continue;
    bool known = false;
    // Names that differ only in case are one key; the first spelling is kept.
    for (const std::string& seen : keys) known = known || UpperCaseAnsi(seen) == UpperCaseAnsi(key);
    if (!known) keys.push_back(key);
  }
  return keys;
}

}  // namespace platform
