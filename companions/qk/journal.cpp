#include "companions/qk/journal.h"

#include <optional>
#include <vector>

#include "companions/qk/codes.h"
#include "companions/qk/crc32.h"

namespace qk {

namespace {

constexpr uint32_t kMagic = 0x314A4B51;  // "QKJ1"
constexpr size_t kSequenceAt = 4;
constexpr size_t kOffsetAt = 12;
constexpr size_t kLengthAt = 16;
constexpr size_t kChecksumAt = 20;
constexpr size_t kHeaderSize = 24;
// Records of 4 KiB blocks: about 250 writes between two flushes of the store.
constexpr uint64_t kCapacity = uint64_t{1} << 20;
constexpr uint32_t kPiece = 64 * 1024;

void Put(uint8_t* at, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t Get(const uint8_t* at, size_t bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes; ++i) value |= uint64_t{at[i]} << (8 * i);
  return value;
}

uint32_t Get32(const uint8_t* at) { return static_cast<uint32_t>(Get(at, 4)); }

}  // namespace

int32_t Journal::Open(FileLayer& files, const std::string& path, uint64_t store_size) {
  path_ = path;
  if (files.Open(path, true, &file_) != Opened::kYes) return kWriteFailed;
  if (const int32_t code = Replay(store_size)) return code;
  // Whatever an earlier run left in the store's cache, or the replay wrote, must be on the
  // medium before the journal forgets it.
  if (!store_.Flush() || !StartAfresh()) return kWriteFailed;
  return kOk;
}

bool Journal::Fits(uint32_t length) const {
  // A record larger than the whole journal goes alone at its start, the file growing for it.
  return position_ == 0 || position_ + kHeaderSize + uint64_t{length} <= kCapacity;
}

bool Journal::Append(uint32_t offset, const void* data, uint32_t length) {
  uint8_t header[kHeaderSize];
  Put(header, kMagic, 4);
  Put(header + kSequenceAt, next_sequence_, 8);
  Put(header + kOffsetAt, offset, 4);
  Put(header + kLengthAt, length, 4);
  Crc32 checksum;
  checksum.Add(header, kChecksumAt);
  checksum.Add(data, length);
  Put(header + kChecksumAt, checksum.Value(), 4);
  // A failed write leaves the place and number to the next record.
  if (!file_->WriteAt(position_, header, kHeaderSize, data, length)) return false;
  position_ += kHeaderSize + uint64_t{length};
  ++next_sequence_;
  return true;
}

bool Journal::Commit() {
  if (position_ == committed_position_) return true;
  if (!file_->Flush()) return false;
  committed_position_ = position_;
  committed_sequence_ = next_sequence_;
  return true;
}

void Journal::Rewind() {
  position_ = committed_position_;
  next_sequence_ = committed_sequence_;
}

bool Journal::Drop() {
  const bool appended = position_ != committed_position_;
  Rewind();
  if (!appended) return true;
  // The dropped records may reach the medium whenever the system writes them back: a blank
  // header where the first of them begins ends the chain before them.
  const uint8_t blank[kHeaderSize] = {};
  return file_->WriteAt(position_, blank, kHeaderSize) && file_->Flush();
}

void Journal::Restart() { position_ = committed_position_ = 0; }

template <class Step>
bool Journal::ForEachPiece(uint64_t position, uint32_t length, Step step) {
  std::vector<uint8_t> piece(length < kPiece ? length : kPiece);
  for (uint32_t done = 0; done < length;) {
    const uint32_t size = length - done < kPiece ? length - done : kPiece;
    if (!file_->ReadAt(position + done, piece.data(), size) || !step(piece.data(), size, done)) {
      return false;
    }
    done += size;
  }
  return true;
}

int32_t Journal::Replay(uint64_t store_size) {
  uint64_t journal_size = 0;
  if (!file_->Size(&journal_size)) return kReadFailed;
  std::optional<uint64_t> last;
  for (uint64_t position = 0; journal_size - position >= kHeaderSize;) {
    uint8_t header[kHeaderSize];
    if (!file_->ReadAt(position, header, kHeaderSize)) return kReadFailed;
    const uint64_t sequence = Get(header + kSequenceAt, 8);
    const uint32_t offset = Get32(header + kOffsetAt);
    const uint32_t length = Get32(header + kLengthAt);
    const uint64_t data_at = position + kHeaderSize;
    if (Get32(header) != kMagic || (last && sequence != *last + 1) ||
        length > journal_size - data_at) {
      break;  // the end of the chain: zeros, a torn header, or an older chain
    }
    Crc32 checksum;
    checksum.Add(header, kChecksumAt);
    if (!ForEachPiece(data_at, length, [&](const uint8_t* piece, uint32_t size, uint32_t) {
          checksum.Add(piece, size);
          return true;
        })) {
      return kReadFailed;
    }
    if (checksum.Value() != Get32(header + kChecksumAt)) break;  // torn: never acknowledged
    // A record beyond a store made smaller since then has nowhere to go.
    const bool fits = uint64_t{offset} + length <= store_size;
    if (fits &&
        !ForEachPiece(data_at, length, [&](const uint8_t* piece, uint32_t size, uint32_t done) {
          return store_.WriteAt(uint64_t{offset} + done, piece, size);
        })) {
      return kWriteFailed;
    }
    last = sequence;
    position = data_at + length;
  }
  return kOk;
}

bool Journal::StartAfresh() {
  const std::vector<uint8_t> zeros(kCapacity);
  position_ = committed_position_ = 0;
  next_sequence_ = committed_sequence_ = 1;
  // Real zeros rather than a hole, so that appends overwrite and never allocate.
  return file_->Resize(0) && file_->WriteAt(0, zeros.data(), zeros.size()) && file_->Flush();
}

}  // namespace qk
