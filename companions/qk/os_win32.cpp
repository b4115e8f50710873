#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstring>
#include <vector>

#include "companions/qk/os.h"
#include "platform/win32/owner_only.h"

namespace qk::os {

namespace {

HANDLE AsHandle(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

OVERLAPPED At(uint64_t offset) {
  OVERLAPPED position{};
  position.Offset = static_cast<DWORD>(offset);
  position.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return position;
}

// A chunk at most, so that the count fits a DWORD.
DWORD Chunk(size_t left) { return left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left); }

// ReadFile or WriteFile at a position, as often as it takes to move every byte.
template <class Bytes, class Call>
bool Transfer(HANDLE file, uint64_t offset, Bytes* bytes, size_t size, Call call) {
  for (size_t done = 0; done < size;) {
    OVERLAPPED position = At(offset + done);
    DWORD moved = 0;
    if (!call(file, bytes + done, Chunk(size - done), &moved, &position) || moved == 0) {
      return false;
    }
    done += moved;
  }
  return true;
}

bool IsMissing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

HANDLE OpenHandle(const std::string& path, DWORD disposition,
                  SECURITY_ATTRIBUTES* security = nullptr) {
  // Without FILE_SHARE_DELETE or FILE_SHARE_WRITE: the store cannot be removed or written by
  // others while it is in use.
  return ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, security,
                       disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

File::Opened File::Open(const std::string& path, bool create) {
  Close();
  HANDLE file = OpenHandle(path, OPEN_EXISTING);
  if (file == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_FILE_NOT_FOUND && create) {
    // The store and its journal are the service's alone, whatever the folder allows.
    platform::win32::OwnerOnlySecurity security;
    if (security.Attributes()) file = OpenHandle(path, CREATE_NEW, security.Attributes());
  }
  if (file == INVALID_HANDLE_VALUE) {
    return IsMissing(::GetLastError()) ? Opened::kMissing : Opened::kFailed;
  }
  handle_ = reinterpret_cast<intptr_t>(file);
  return Opened::kYes;
}

void File::Close() {
  if (handle_ != kNone) ::CloseHandle(AsHandle(handle_));
  handle_ = kNone;
}

bool File::ReadAt(uint64_t offset, void* data, size_t size) {
  return Transfer(AsHandle(handle_), offset, static_cast<char*>(data), size, ::ReadFile);
}

bool File::WriteAt(uint64_t offset, const void* data, size_t size) {
  return Transfer(AsHandle(handle_), offset, static_cast<const char*>(data), size, ::WriteFile);
}

// WriteFileGather takes only unbuffered, page-aligned writes: a record of ordinary size is
// joined here instead, so that it still goes out in one call.
bool File::WriteAt(uint64_t offset, const void* head, size_t head_size, const void* body,
                   size_t body_size) {
  constexpr size_t kJoined = 64 * 1024;
  if (head_size + body_size > kJoined) {
    return WriteAt(offset, head, head_size) && WriteAt(offset + head_size, body, body_size);
  }
  std::vector<char> joined(head_size + body_size);
  if (head_size) std::memcpy(joined.data(), head, head_size);
  if (body_size) std::memcpy(joined.data() + head_size, body, body_size);
  return WriteAt(offset, joined.data(), joined.size());
}

bool File::Flush() { return ::FlushFileBuffers(AsHandle(handle_)) != 0; }

bool File::Size(uint64_t* size) {
  LARGE_INTEGER value{};
  if (!::GetFileSizeEx(AsHandle(handle_), &value)) return false;
  *size = static_cast<uint64_t>(value.QuadPart);
  return true;
}

bool File::Resize(uint64_t size) {
  LARGE_INTEGER end{};
  end.QuadPart = static_cast<LONGLONG>(size);
  return ::SetFilePointerEx(AsHandle(handle_), end, nullptr, FILE_BEGIN) &&
         ::SetEndOfFile(AsHandle(handle_));
}

// The handle keeps the name from being deleted or renamed; what remains is a medium that
// went away (or, under Wine, a deletion from outside Windows).
bool File::StillAt(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool IsAbsolutePath(const std::string& path) {
  return (!path.empty() && (path[0] == '\\' || path[0] == '/')) ||
         (path.size() > 1 && path[1] == ':');
}

const char kDriverManager[] = "odbc32.dll";

}  // namespace qk::os
