#pragma once
// The files a store keeps its bytes in, as the store sees them: the system's (os.h) in the
// library, a layer of a test's own (one that loses what was not flushed, or fails on demand)
// in the tests, both through the same seam.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace qk {

enum class Opened { kYes, kMissing, kFailed };

// One open file, open for reading and writing by this process alone.
class StoreFile {
 public:
  virtual ~StoreFile() = default;

  // Each moves all the bytes or answers false.
  virtual bool ReadAt(uint64_t offset, void* data, size_t size) = 0;
  virtual bool WriteAt(uint64_t offset, const void* data, size_t size) = 0;
  // head and then body from offset on, in one system call where there is one: a journal
  // record costs one call, not two.
  virtual bool WriteAt(uint64_t offset, const void* head, size_t head_size, const void* body,
                       size_t body_size) = 0;
  // Everything written so far is on the medium when this answers true.
  virtual bool Flush() = 0;
  virtual bool Size(uint64_t* size) = 0;
  virtual bool Resize(uint64_t size) = 0;
  // False once the file was deleted or another took its name; asks for no more than the
  // file's identity.
  virtual bool StillAt(const std::string& path) = 0;
};

class FileLayer {
 public:
  virtual ~FileLayer() = default;
  // Opens an existing file or, when create is set, makes a missing one (its folder entry on
  // the medium when this returns); *file is set only for kYes. kMissing: no such file (or
  // folder).
  virtual Opened Open(const std::string& path, bool create, std::unique_ptr<StoreFile>* file) = 0;
};

// The operating system's files (os.h).
FileLayer& SystemFiles();

}  // namespace qk
