#include "companions/vx/owner_file.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace vx {
namespace {

// The access a new file gets: an owner and group to give it (or -1: the creator's) and a mode.
struct Access {
  uid_t owner = static_cast<uid_t>(-1);
  gid_t group = static_cast<gid_t>(-1);
  mode_t mode = 0600;
};

// Creates `path` new with the content and the access, flushed before it returns.
bool WriteNewFile(const std::string& path, const std::string& content, const Access& access,
                  std::string* error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "cannot create \"" + path + "\": " + std::strerror(errno);
    return false;
  }
  // Owner and group first: a change of owner clears the set-id bits of the mode.
  const bool other_owner =
      (access.owner != static_cast<uid_t>(-1) && access.owner != ::geteuid()) ||
      (access.group != static_cast<gid_t>(-1) && access.group != ::getegid());
  if (other_owner && ::fchown(fd, access.owner, access.group) != 0) {
    *error = "cannot give \"" + path +
             "\" the owner and group of the file it replaces: " + std::strerror(errno);
    ::close(fd);
    ::unlink(path.c_str());
    return false;
  }
  bool ok = ::fchmod(fd, access.mode) == 0;  // whatever the umask left
  for (size_t done = 0; ok && done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    ok = n > 0 || (n < 0 && errno == EINTR);
    if (n > 0) done += static_cast<size_t>(n);
  }
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    *error = "cannot write \"" + path + "\": " + std::strerror(errno);
    ::unlink(path.c_str());
  }
  return ok;
}

bool ReplaceWith(const std::string& path, const std::string& content, const Access& access,
                 std::string* error) {
  const std::string fresh = path + ".new";
  ::unlink(fresh.c_str());  // left by a crash
  if (!WriteNewFile(fresh, content, access, error)) return false;
  if (::rename(fresh.c_str(), path.c_str()) != 0) {
    *error = "cannot replace \"" + path + "\": " + std::strerror(errno);
    ::unlink(fresh.c_str());
    return false;
  }
  // The rename is durable once the folder's entry is.
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool synced = fd >= 0 && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  if (!synced) *error = "cannot flush the folder of \"" + path + "\": " + std::strerror(errno);
  return synced;
}

}  // namespace

bool WriteOwnerOnlyFile(const std::string& path, const std::string& content, std::string* error) {
  return WriteNewFile(path, content, Access{}, error);
}

bool ReplaceOwnerOnlyFile(const std::string& path, const std::string& content, std::string* error) {
  return ReplaceWith(path, content, Access{}, error);
}

bool ReplaceFileKeepingAccess(const std::string& path, const std::string& content,
                              std::string* error) {
  struct stat old {};
  if (::stat(path.c_str(), &old) != 0) {
    if (errno != ENOENT) {
      *error = "cannot look at \"" + path + "\": " + std::strerror(errno);
      return false;
    }
    return ReplaceWith(path, content, Access{}, error);
  }
  return ReplaceWith(path, content, Access{old.st_uid, old.st_gid, old.st_mode & 07777}, error);
}

std::string AccessOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return "owner " + std::to_string(st.st_uid) + " group " + std::to_string(st.st_gid) + " mode " +
         mode;
}

bool IsOwnerOnly(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) == 0 && st.st_uid == ::geteuid();
}

bool OthersMayRead(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 0004) != 0;
}

bool OwnerOfMayRead(const std::string& owned, const std::string& path, std::string* owner) {
  struct stat record {
  }, file{};
  if (::stat(owned.c_str(), &record) != 0 || ::stat(path.c_str(), &file) != 0) return true;
  std::vector<char> buffer(16384);
  struct passwd entry {
  }, *found = nullptr;
  ::getpwuid_r(record.st_uid, &entry, buffer.data(), buffer.size(), &found);
  *owner = found ? found->pw_name : std::to_string(record.st_uid);
  if (record.st_uid == 0) return true;
  if (record.st_uid == file.st_uid) return (file.st_mode & 0400) != 0;
  std::vector<gid_t> groups(256);
  int count = static_cast<int>(groups.size());
  if (!found || ::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) count = 0;
  for (int i = 0; i < count; ++i) {
    if (groups[static_cast<size_t>(i)] == file.st_gid) return (file.st_mode & 0040) != 0;
  }
  return (file.st_mode & 0004) != 0;
}

}  // namespace vx
