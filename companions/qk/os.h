#pragma once
// The file operations the store needs from the operating system (os_posix.cpp, os_win32.cpp):
// positional reads and writes, and a flush that reaches the medium.
#include <cstddef>
#include <cstdint>
#include <string>

#include "companions/qk/file_layer.h"

namespace qk::os {

// A file open for reading and writing by this process alone; other processes may read it.
class File final : public StoreFile {
 public:
  using Opened = qk::Opened;

  File() = default;
  ~File() override { Close(); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens an existing file or, when create is set, makes a missing one; the folder entry of a
  // file made here is on the medium when this returns. kMissing: no such file (or folder).
  Opened Open(const std::string& path, bool create);
  void Close();
  bool IsOpen() const { return handle_ != kNone; }

  // StoreFile's calls, each one system call where the system has one.
  bool ReadAt(uint64_t offset, void* data, size_t size) override;
  bool WriteAt(uint64_t offset, const void* data, size_t size) override;
  bool WriteAt(uint64_t offset, const void* head, size_t head_size, const void* body,
               size_t body_size) override;
  bool Flush() override;
  bool Size(uint64_t* size) override;
  bool Resize(uint64_t size) override;
  bool StillAt(const std::string& path) override;

 private:
  static constexpr intptr_t kNone = -1;
  intptr_t handle_ = kNone;
  // The open file's identity where the system has one (device and index), taken at opening.
  [[maybe_unused]] uint64_t device_ = 0;
  [[maybe_unused]] uint64_t index_ = 0;
};

bool IsAbsolutePath(const std::string& path);

// The ODBC driver manager of the system, loaded by name when a replicated store first connects.
extern const char kDriverManager[];

}  // namespace qk::os
