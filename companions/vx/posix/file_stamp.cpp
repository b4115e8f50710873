#include "companions/vx/file_stamp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vx {

FileStamp StampOf(const std::string& path) {
  FileStamp stamp;
  stamp.path = path;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    stamp.unreadable = std::strerror(errno);
    return stamp;
  }
  stamp.exists = true;
  stamp.size = static_cast<uint64_t>(st.st_size);
  stamp.modified = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  stamp.changed = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
  stamp.owner = (uint64_t{st.st_uid} << 32) | st.st_gid;
  stamp.mode = st.st_mode;
  stamp.identity = (uint64_t{st.st_dev} << 40) ^ st.st_ino;
  // Read as the library would read it: the mode alone does not say (the service may run as
  // root, or under an access list). Non-blocking, so that a pipe put there cannot stall it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  char byte;
  if (fd < 0 || ::read(fd, &byte, 1) < 0) stamp.unreadable = std::strerror(errno);
  if (fd >= 0) ::close(fd);
  return stamp;
}

}  // namespace vx
