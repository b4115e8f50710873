#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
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

// The device and index of a file, and nothing more: on kernels with fine-grained timestamps a
// query that includes the times makes the next write stamp a fine-grained one, and the flush
// after it then writes the inode as well as the data.
bool IdentityOf(int folder, const char* path, int flags, uint64_t* device, uint64_t* index) {
#ifdef STATX_INO
  struct statx identity = {};
  if (::statx(folder, path, flags, STATX_INO, &identity) == 0) {
    if (!(identity.stx_mask & STATX_INO)) return false;
    *device = makedev(identity.stx_dev_major, identity.stx_dev_minor);
    *index = identity.stx_ino;
    return true;
  }
  if (errno != ENOSYS) return false;
#endif
  // A system without statx has no fine-grained timestamps either.
  struct stat info = {};
  if (::fstatat(folder, path, &info, flags) != 0) return false;
  *device = static_cast<uint64_t>(info.st_dev);
  *index = static_cast<uint64_t>(info.st_ino);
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
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      !IdentityOf(fd, "", AT_EMPTY_PATH, &device_, &index_) ||
      ::flock(fd, LOCK_EX | LOCK_NB) != 0 || (make && !FlushFolderOf(path))) {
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

bool File::WriteAt(uint64_t offset, const void* head, size_t head_size, const void* body,
                   size_t body_size) {
  iovec pieces[2] = {{const_cast<void*>(head), head_size}, {const_cast<void*>(body), body_size}};
  iovec* next = pieces;
  int left = 2;
  for (;;) {
    while (left > 0 && next->iov_len == 0) {
      ++next;
      --left;
    }
    if (left == 0) return true;
    const ssize_t moved =
        ::pwritev(static_cast<int>(handle_), next, left, static_cast<off_t>(offset));
    if (moved < 0 && errno == EINTR) continue;
    if (moved <= 0) return false;
    offset += static_cast<uint64_t>(moved);
    // A short write: go on from the first byte not written.
    for (size_t done = static_cast<size_t>(moved); done > 0;) {
      const size_t taken = done < next->iov_len ? done : next->iov_len;
      next->iov_base = static_cast<char*>(next->iov_base) + taken;
      next->iov_len -= taken;
      done -= taken;
      if (next->iov_len == 0) {
        ++next;
        --left;
      }
    }
  }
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

// The open file cannot be freed, so no other file can take its identity: the name still
// leading to it means it was neither deleted nor replaced.
bool File::StillAt(const std::string& path) {
  uint64_t device = 0, index = 0;
  return IdentityOf(AT_FDCWD, path.c_str(), 0, &device, &index) && device == device_ &&
         index == index_;
}

bool IsAbsolutePath(const std::string& path) { return !path.empty() && path[0] == '/'; }

const char kDriverManager[] = "libodbc.so.2";

}  // namespace qk::os
