#include "companions/vx/file_stamp.h"

#include <windows.h>
#include <aclapi.h>

#include "companions/vx/text.h"
#include "platform/system_text.h"

namespace vx {
namespace {

std::string Reason(DWORD code) {
  const std::string text = SystemErrorText(code);
  const std::string number = "system error " + std::to_string(code);
  return text.empty() ? number : text + " (" + number + ")";
}

int64_t Ticks(const FILETIME& time) {
  return static_cast<int64_t>((uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime);
}

// The owner and access list as one number: a change of either changes it.
uint64_t SecurityDigest(HANDLE file) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                      nullptr, nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS) {
    return 0;
  }
  const DWORD length = GetSecurityDescriptorLength(sd);
  const uint64_t digest = text::Fnv1a({static_cast<const char*>(sd), length});
  LocalFree(sd);
  return digest;
}

}  // namespace

FileStamp StampOf(const std::string& path) {
  FileStamp stamp;
  stamp.path = path;
  HANDLE file = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    stamp.unreadable = Reason(GetLastError());
    return stamp;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  if (GetFileInformationByHandle(file, &info)) {
    stamp.exists = true;
    stamp.size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    stamp.modified = Ticks(info.ftLastWriteTime);
    stamp.mode = info.dwFileAttributes;
    stamp.identity = ((uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow) ^
                     (uint64_t{info.dwVolumeSerialNumber} << 32);
    if (GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) {
      stamp.changed = basic.ChangeTime.QuadPart;
    }
    stamp.owner = SecurityDigest(file);
  } else {
    stamp.unreadable = Reason(GetLastError());
  }
  CloseHandle(file);
  if (!stamp.exists) return stamp;
  // Read as the library would read it: a folder, or an access list that shuts the service
  // out, fails here.
  HANDLE reading = CreateFileA(path.c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  char byte;
  DWORD read = 0;
  if (reading == INVALID_HANDLE_VALUE || !ReadFile(reading, &byte, 1, &read, nullptr)) {
    stamp.unreadable = Reason(GetLastError());
  }
  if (reading != INVALID_HANDLE_VALUE) CloseHandle(reading);
  return stamp;
}

}  // namespace vx
