#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "companions/qk/os.h"

namespace qk::os {

namespace {

// A new file's name is durable only once its folder is flushed as well.
bool FlushFolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool flushed = ::fsync(fd) == 0;
  ::close(fd);
  return flushed;
}

template <class Step>
bool Transfer(Step step, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t moved = step(done);
    if (moved < 0 && errno == EINTR) continue;
    if (moved <= 0) return false;
    done += static_cast<size_t>(moved);
  }
  return true;
}

}  // namespace

File::Opened File::Open(const std::string& path, bool create) {
  Close();
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  const bool make = fd < 0 && errno == ENOENT && create;
  // The store is the service's alone: no other local user reads or changes it.
  if (make) fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno == ENOENT ? Opened::kMissing : Opened::kFailed;
  struct stat info = {};
  // The lock keeps a second writer (another process) away from the store and its journal.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0 ||
      (make && !FlushFolderOf(path))) {
    ::close(fd);
    return Opened::kFailed;
  }
  handle_ = fd;
  return Opened::kYes;
}

void File::Close() {
  if (handle_ != kNone) ::close(static_cast<int>(handle_));
  handle_ = kNone;
}

bool File::ReadAt(uint64_t offset, void* data, size_t size) {
  char* bytes = static_cast<char*>(data);
  return Transfer(
      [&](size_t done) {
        return ::pread(static_cast<int>(handle_), bytes + done, size - done,
                       static_cast<off_t>(offset + done));
      },
      size);
}

bool File::WriteAt(uint64_t offset, const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  return Transfer(
      [&](size_t done) {
        return ::pwrite(static_cast<int>(handle_), bytes + done, size - done,
                        static_cast<off_t>(offset + done));
      },
      size);
}

bool File::Flush() { return ::fdatasync(static_cast<int>(handle_)) == 0; }

bool File::Size(uint64_t* size) {
  struct stat info = {};
  if (::fstat(static_cast<int>(handle_), &info) != 0) return false;
  *size = static_cast<uint64_t>(info.st_size);
  return true;
}

bool File::Resize(uint64_t size) {
  return ::ftruncate(static_cast<int>(handle_), static_cast<off_t>(size)) == 0;
}

bool File::StillAt(const std::string& path) {
  struct stat open_file = {};
  struct stat named = {};
  return ::fstat(static_cast<int>(handle_), &open_file) == 0 && open_file.st_nlink > 0 &&
         ::stat(path.c_str(), &named) == 0 && named.st_dev == open_file.st_dev &&
         named.st_ino == open_file.st_ino;
}

bool IsAbsolutePath(const std::string& path) { return !path.empty() && path[0] == '/'; }

}  // namespace qk::os
