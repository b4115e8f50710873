#pragma once
// A store kept in one file of a fixed size, with its journal beside it (the same name with
// ".jnl" added).
#include <cstdint>
#include <string>

#include "companions/qk/journal.h"
#include "companions/qk/os.h"
#include "companions/qk/settings.h"

namespace qk {

class FileStore {
 public:
  FileStore() : journal_(data_) {}

  // A code of the result table; the store is usable only after kOk.
  int32_t Open(const StoreSettings& settings);
  int32_t Read(void* buffer, uint32_t offset, uint32_t length);
  int32_t Write(const void* buffer, uint32_t offset, uint32_t length);

 private:
  // The checks every access makes first: bounds, an earlier failure, the file still there.
  int32_t Usable(uint32_t offset, uint32_t length, int32_t failure_code);

  std::string path_;
  uint64_t size_ = 0;
  os::File data_;
  Journal journal_;
  // A write that reached the journal but failed in place leaves the store unreliable until
  // the next opening replays it.
  bool failed_ = false;
};

}  // namespace qk
