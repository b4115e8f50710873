/*
 * Implements the file layer on Win32: module paths, existence tests, creation of folders and
 * files, and writing through opaque handles. The creating calls build an OwnerOnlySecurity first
 * and create nothing when it has no attributes to give. An opened handle can go through SeekToEnd,
 * WriteAll and FlushFile, and the caller must end with CloseFile. Failed system calls show up as
 * false, an empty string or an invalid handle.
 */
#include "platform/backend.h"
#include "platform/platform.h"
#include "platform/win32/owner_only.h"
#include "platform/win32/windows_api.h"

namespace platform {

namespace {

// GetModuleFileNameA cuts a long path to the buffer without saying so except by filling it.
std::string ModuleFileName(HMODULE module) {
  // Grows from 260 by doubling while the answer fills the buffer; the last try is at 33280, the
  // first size past the 32768 limit, and a path still cut there gives an empty string.
  std::string path(MAX_PATH, '\0');
  while (true) {
    const DWORD size = ::GetModuleFileNameA(module, path.data(), static_cast<DWORD>(path.size()));
    if (size == 0) return {};
    if (size < path.size()) return path.substr(0, size);
    if (path.size() >= 32768) return {};
    path.resize(path.size() * 2);
  }
}

HANDLE AsHandle(FileHandle file) { return reinterpret_cast<HANDLE>(file); }

}  // namespace

bool IsPathDelimiter(char c) { return c == '\\' || c == ':'; }

char PathSeparator() { return '\\'; }

std::string ExecutablePath() { return ModuleFileName(nullptr); }

std::string ModulePath(const void* address_in_module) {
  HMODULE module = nullptr;
  // The first flag lets the call take an address inside the module instead of a name; the second
  // leaves the reference count alone, so there is nothing to free afterwards.
  const DWORD flags =
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
  if (!::GetModuleHandleExA(flags, static_cast<const char*>(address_in_module), &module)) return {};
  return ModuleFileName(module);
}

bool FileExists(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

namespace backend {

bool DirectoryExists(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// What the service makes is for its own account and the machine's administrators only (see
// owner_only.h); a folder or file that was there already keeps its access list.
bool MakeDirectory(const std::string& path) {
  win32::OwnerOnlySecurity security;
  // Creating comes first and the check second, so a folder that somebody else makes in between
  // still counts as success.
  if (security.Attributes() && ::CreateDirectoryA(path.c_str(), security.Attributes())) return true;
  return DirectoryExists(path);
}

FileHandle CreateOrReplace(const std::string& path) {
  win32::OwnerOnlySecurity security;
  if (!security.Attributes()) return kNoFile;
  // Share mode 0 keeps others from opening the file until this handle is closed; CREATE_ALWAYS
  // empties a file that already exists.
  HANDLE file = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, security.Attributes(), CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  return reinterpret_cast<FileHandle>(file);
}

}  // namespace backend

FileHandle OpenOrCreateShareRead(const std::string& path) {
  win32::OwnerOnlySecurity security;
  if (!security.Attributes()) return kNoFile;
  // OPEN_ALWAYS keeps existing content but the position starts at 0, so a caller that appends must
  // call SeekToEnd first.
  HANDLE file = ::CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, security.Attributes(),
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  return reinterpret_cast<FileHandle>(file);
}

bool SeekToEnd(FileHandle file) {
  // With the high half asked for, the low half alone cannot tell a failure from an offset.
  LONG high = 0;
  ::SetLastError(NO_ERROR);
  const DWORD low = ::SetFilePointer(AsHandle(file), 0, &high, FILE_END);
  // A file of 0xFFFFFFFF bytes has a valid low half equal to INVALID_SET_FILE_POINTER; the
  // NO_ERROR set before the call then marks it as a success.
  return low != INVALID_SET_FILE_POINTER || ::GetLastError() == NO_ERROR;
}

bool WriteAll(FileHandle file, const void* data, size_t size) {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    // WriteFile takes a 32-bit count, so a large block goes out in pieces of at most 1 GiB: 2.5
    // GiB becomes 1, 1 and 0.5 when each write is complete.
    const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD written = 0;
    // A call that succeeds but writes nothing counts as a failure, or the loop might never end.
    if (!::WriteFile(AsHandle(file), next, chunk, &written, nullptr) || written == 0) return false;
    next += written;
    size -= written;
  }
  return true;
}

bool FlushFile(FileHandle file) {
  return file != kNoFile && ::FlushFileBuffers(AsHandle(file)) != 0;
}

void CloseFile(FileHandle file) {
  if (file != kNoFile) ::CloseHandle(AsHandle(file));
}

}  // namespace platform
