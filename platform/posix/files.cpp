/*
 * Paths, modules and files on POSIX system calls. Failures come back as kNoFile, false or an empty
 * string, with the reason left in errno, where LastError finds it; cleanup on a failure path must
 * therefore preserve errno. A FileHandle is the file descriptor itself, owned by the caller until
 * CloseFile.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/backend.h"
#include "platform/platform.h"

namespace platform {

namespace {

std::string AbsolutePath(const std::string& path) {
  // With a null buffer realpath allocates the result, which must be freed here; if it fails, the
  // path is returned unchanged.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return path;
  std::string result = resolved;
  std::free(resolved);
  return result;
}

bool StatIs(const std::string& path, bool directory) {
  struct stat info {};
  // A missing path is false for both questions; anything that exists and is no directory, a device
  // for example, counts as a file.
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) == directory;
}

}  // namespace

bool IsPathDelimiter(char c) { return c == '/'; }

char PathSeparator() { return '/'; }

std::string ExecutablePath() {
  std::string path(PATH_MAX, '\0');
  while (true) {
    const ssize_t size = ::readlink("/proc/self/exe", path.data(), path.size());
    if (size < 0) return {};
    // readlink cuts a long path without notice, so a completely filled buffer may hold only part
    // of it: double the size and read again.
    if (static_cast<size_t>(size) < path.size()) return path.substr(0, static_cast<size_t>(size));
    path.resize(path.size() * 2);
  }
}

std::string ModulePath(const void* address_in_module) {
  Dl_info info{};
  link_map* module = nullptr;
  if (!::dladdr1(address_in_module, &info, reinterpret_cast<void**>(&module), RTLD_DL_LINKMAP) ||
      !module) {
    return {};
  }
  // The loader keeps no name for the main program itself.
  if (!module->l_name || !module->l_name[0]) return ExecutablePath();
  return AbsolutePath(module->l_name);
}

bool FileExists(const std::string& path) { return StatIs(path, false); }

namespace backend {

bool DirectoryExists(const std::string& path) { return StatIs(path, true); }

// What the service makes (its log folders and files, its lists) is for its own account only:
// other local users may neither read nor change it.
bool MakeDirectory(const std::string& path) {
  // mkdir also fails when the folder exists, perhaps made by another process a moment ago; that
  // still counts as success, but a plain file of that name does not.
  return ::mkdir(path.c_str(), 0700) == 0 || DirectoryExists(path);
}

FileHandle CreateOrReplace(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return kNoFile;
  // The mode given to open applies only to a file it creates, so a replaced file would keep its
  // wider rights without this.
  if (::fchmod(fd, 0600) != 0) {
    const int reason = errno;
    ::close(fd);
    errno = reason;
    return kNoFile;
  }
  return fd;
}

}  // namespace backend

FileHandle OpenOrCreateShareRead(const std::string& path) {
  // No O_TRUNC: existing content stays, and a refused second writer has not harmed it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return kNoFile;
  // An exclusive lock of this open file: a second writer fails, readers take no lock.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // close may overwrite errno, and the caller should see why the lock failed.
    const int reason = errno;
    ::close(fd);
    errno = reason;
    return kNoFile;
  }
  return fd;
}

bool SeekToEnd(FileHandle file) { return ::lseek(static_cast<int>(file), 0, SEEK_END) >= 0; }

bool WriteAll(FileHandle file, const void* data, size_t size) {
  const char* next = static_cast<const char*>(data);
  // write may accept only a part: of 10 bytes with 4 written, the next round offers the remaining
  // 6.
  while (size > 0) {
    const ssize_t written = ::write(static_cast<int>(file), next, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    next += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

bool FlushFile(FileHandle file) {
  if (file == kNoFile) return false;
  int result;
  do {
    result = ::fdatasync(static_cast<int>(file));
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

void CloseFile(FileHandle file) {
  if (file != kNoFile) ::close(static_cast<int>(file));
}

}  // namespace platform
