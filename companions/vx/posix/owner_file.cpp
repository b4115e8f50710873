/*
 * Writes private files with POSIX calls and checks their permissions. ReplaceOwnerOnlyFile builds
 * on WriteOwnerOnlyFile: it fills a file named path plus ".new", renames it over the target and
 * then flushes the folder.
 */
#include "companions/vx/owner_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vx {

bool WriteOwnerOnlyFile(const std::string& path, const std::string& content, std::string* error) {
  // O_EXCL makes the call fail if the path exists, so the unlink below is reached only for a file
  // created here.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "cannot create \"" + path + "\": " + std::strerror(errno);
    return false;
  }
  bool ok = ::fchmod(fd, 0600) == 0;  // whatever the umask left
  for (size_t done = 0; ok && done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    // An interrupted write is tried again; a short one goes on from done.
    ok = n > 0 || (n < 0 && errno == EINTR);
    if (n > 0) done += static_cast<size_t>(n);
  }
  // The calls stand left of && so that both run after an earlier failure too.
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    *error = "cannot write \"" + path + "\": " + std::strerror(errno);
    ::unlink(path.c_str());
  }
  return ok;
}

bool ReplaceOwnerOnlyFile(const std::string& path, const std::string& content, std::string* error) {
  const std::string fresh = path + ".new";
  ::unlink(fresh.c_str());  // left by a crash
  if (!WriteOwnerOnlyFile(fresh, content, error)) return false;
  if (::rename(fresh.c_str(), path.c_str()) != 0) {
    *error = "cannot replace \"" + path + "\": " + std::strerror(errno);
    ::unlink(fresh.c_str());
    return false;
  }
  // The rename is durable once the folder's entry is.
  const size_t slash = path.rfind('/');
  // The slash is kept so that "/key" gives "/", not an empty name.
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool synced = fd >= 0 && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  if (!synced) *error = "cannot flush the folder of \"" + path + "\": " + std::strerror(errno);
  // False here still leaves the new content at path.
  return synced;
}

bool IsOwnerOnly(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) == 0 && st.st_uid == ::geteuid();
}

}  // namespace vx
