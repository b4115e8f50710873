#pragma once
// A store kept in one file of a fixed size, with its journal beside it (the same name with
// ".jnl" added), in the files of the layer it is given.
//
// A store of up to kImageLimit bytes is also kept in memory, and its reads are served from
// there without a system call; a larger one is read from its file as before. Deferred writes
// are seen by reads at once: through the image, or, without one, laid over what the file
// holds until their commit has applied them in place.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "companions/qk/block_store.h"
#include "companions/qk/file_layer.h"
#include "companions/qk/journal.h"
#include "companions/qk/settings.h"

namespace qk {

class FileStore final : public BlockStore {
 public:
  static constexpr uint64_t kImageLimit = uint64_t{16} << 20;
  // How long a read or a deferred write relies on the last look at the store's file that
  // found it there (every write on its own and every commit looks anew, and every call while
  // it is missing). A removed or replaced store file answers kAbsent within this time; a look
  // costs a system call, which at this period is at most 100 a second however many reads
  // there are.
  static constexpr std::chrono::milliseconds kLookPeriod{10};

  explicit FileStore(FileLayer& files,
                     std::chrono::steady_clock::duration look_period = kLookPeriod)
      : files_(files), look_period_(look_period) {}

  // A code of the result table; the store is usable only after kOk.
  int32_t Open(const StoreSettings& settings);
  int32_t Read(void* buffer, uint32_t offset, uint32_t length) override;
  int32_t Write(const void* buffer, uint32_t offset, uint32_t length) override;
  int32_t WriteDeferred(const void* buffer, uint32_t offset, uint32_t length) override;
  int32_t Commit() override;

 private:
  struct Deferred {
    uint32_t offset, length;
    size_t at;  // in deferred_bytes_
  };

  // The checks every access makes first: bounds, an earlier failure, the file still there
  // (looked at now, or as lately seen).
  int32_t Usable(uint32_t offset, uint32_t length, int32_t failure_code, bool look_now);
  bool StillThere(bool look_now);
  // Appends a record, first making room when the journal is full.
  int32_t Append(const void* data, uint32_t offset, uint32_t length);
  // The deferred writes in place, after their records' commit; false fails the store.
  bool ApplyDeferred();
  // Forgets the deferred writes not yet committed, the image back as the file holds it.
  bool DropDeferred();
  // Commits and applies what is appended; a failure fails the store.
  int32_t CommitDeferred();
  bool HasDeferred() const { return deferred_count_ > 0; }
  void Remember(const void* data, uint32_t offset, uint32_t length);

  FileLayer& files_;
  const std::chrono::steady_clock::duration look_period_;
  std::string path_;
  uint64_t size_ = 0;
  std::unique_ptr<StoreFile> data_;
  std::unique_ptr<Journal> journal_;
  // A write whose fate on the medium is unknown (its record committed but not in place, or a
  // commit that failed) leaves the store unreliable until the next opening replays the journal.
  bool failed_ = false;
  // The last look at the store's file.
  bool there_ = true;
  std::chrono::steady_clock::time_point looked_at_;
  // The store's bytes, deferred writes included, when it is small enough.
  std::vector<uint8_t> image_;
  // Deferred writes appended but not yet in place: with an image, the range they touch;
  // without, their data.
  uint32_t deferred_count_ = 0;
  uint64_t dirty_begin_ = 0, dirty_end_ = 0;
  std::vector<Deferred> deferred_;
  std::vector<uint8_t> deferred_bytes_;
};

}  // namespace qk
