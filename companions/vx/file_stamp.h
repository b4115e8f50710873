#pragma once
// What the envelope library sees of a settings or key file when it looks whether it changed:
// its times and size, and what the platform tells of which file it is and who may read it,
// so that a file replaced, given away or closed to the service is noticed even when its
// time and size stay. And whether it can be read at all, with the reason when not.
#include <cstdint>
#include <string>

namespace vx {

struct FileStamp {
  std::string path;
  bool exists = false;
  int64_t modified = 0;  // in the file system's own unit
  uint64_t size = 0;
  // POSIX: the owner, the mode, the device and inode, the change time. Windows: a digest of
  // the owner and access list, the attributes, the volume and file index, the change time.
  uint64_t owner = 0, mode = 0, identity = 0;
  int64_t changed = 0;
  std::string unreadable;  // why it cannot be read ("Permission denied"); empty when it can
  bool operator==(const FileStamp&) const = default;
};

// The file as it is now; never raises.
FileStamp StampOf(const std::string& path);

}  // namespace vx
