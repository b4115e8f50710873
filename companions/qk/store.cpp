/*
 * Keeps a store in a data file with a journal next to it. Opening brings the data file up to its
 * size before it opens the journal, and a write goes to the journal before it goes in place. Reads
 * and writes start with the same check, and a non-zero code from it ends the call.
 */
#include "companions/qk/store.h"

#include "companions/qk/codes.h"

namespace qk {

int32_t FileStore::Open(const StoreSettings& settings) {
  path_ = settings.path;
  size_ = settings.size;
  switch (data_.Open(path_, settings.create)) {
    case os::File::Opened::kMissing: return kAbsent;
    case os::File::Opened::kFailed: return kReadFailed;
    case os::File::Opened::kYes: break;
  }
  uint64_t actual = 0;
  if (!data_.Size(&actual)) return kReadFailed;
  // A new file, or one made for a smaller size: the rest reads as zeros.
  if (actual < size_ && !data_.Resize(size_)) return kWriteFailed;
  return journal_.Open(path_ + ".jnl", size_);
}

int32_t FileStore::Usable(uint32_t offset, uint32_t length, int32_t failure_code) {
  // Widened before adding: offset 0xFFFFFFFF with length 1 gives 4294967296, where 32 bits would
  // wrap to 0 and pass.
  if (uint64_t{offset} + length > size_) return kOutOfBounds;
  if (failed_) return failure_code;
  if (!data_.StillAt(path_)) return kAbsent;
  return kOk;
}

int32_t FileStore::Read(void* buffer, uint32_t offset, uint32_t length) {
  if (const int32_t code = Usable(offset, length, kReadFailed)) return code;
  if (length == 0) return kOk;
  return data_.ReadAt(offset, buffer, length) ? kOk : kReadFailed;
}

int32_t FileStore::Write(const void* buffer, uint32_t offset, uint32_t length) {
  if (const int32_t code = Usable(offset, length, kWriteFailed)) return code;
  if (length == 0) return kOk;
  if (!journal_.StillThere() || !journal_.Append(offset, buffer, length)) return kWriteFailed;
  if (!data_.WriteAt(offset, buffer, length)) {
    failed_ = true;
    return kWriteFailed;
  }
  return kOk;
}

}  // namespace qk
