#include "companions/qk/store.h"

#include <algorithm>
#include <cstring>

#include "companions/qk/codes.h"

namespace qk {

int32_t FileStore::Open(const StoreSettings& settings) {
  path_ = settings.path;
  size_ = settings.size;
  switch (files_.Open(path_, settings.create, &data_)) {
    case Opened::kMissing: return kAbsent;
    case Opened::kFailed: return kReadFailed;
    case Opened::kYes: break;
  }
  uint64_t actual = 0;
  if (!data_->Size(&actual)) return kReadFailed;
  // A new file, or one made for a smaller size: the rest reads as zeros.
  if (actual < size_ && !data_->Resize(size_)) return kWriteFailed;
  journal_ = std::make_unique<Journal>(*data_);
  if (const int32_t code = journal_->Open(files_, path_ + ".jnl", size_)) return code;
  if (size_ <= kImageLimit) {
    image_.resize(static_cast<size_t>(size_));
    if (!data_->ReadAt(0, image_.data(), image_.size())) return kReadFailed;
  }
  looked_at_ = std::chrono::steady_clock::now();
  return kOk;
}

bool FileStore::StillThere(bool look_now) {
  const auto now = std::chrono::steady_clock::now();
  // A file found missing is looked for at every call, so that it serves again as soon as it
  // is back.
  if (look_now || !there_ || now - looked_at_ >= look_period_) {
    there_ = data_->StillAt(path_);
    looked_at_ = now;
  }
  return there_;
}

int32_t FileStore::Usable(uint32_t offset, uint32_t length, int32_t failure_code, bool look_now) {
  if (uint64_t{offset} + length > size_) return kOutOfBounds;
  if (failed_) return failure_code;
  if (!StillThere(look_now)) return kAbsent;
  return kOk;
}

int32_t FileStore::Read(void* buffer, uint32_t offset, uint32_t length) {
  if (const int32_t code = Usable(offset, length, kReadFailed, false)) return code;
  if (length == 0) return kOk;
  if (!image_.empty()) {
    std::memcpy(buffer, image_.data() + offset, length);
    return kOk;
  }
  if (!data_->ReadAt(offset, buffer, length)) return kReadFailed;
  // Deferred writes not yet in place, laid over the file's bytes in the order they came.
  const uint64_t end = uint64_t{offset} + length;
  for (const Deferred& write : deferred_) {
    const uint64_t from = std::max<uint64_t>(offset, write.offset);
    const uint64_t to = std::min<uint64_t>(end, uint64_t{write.offset} + write.length);
    if (from >= to) continue;
    std::memcpy(static_cast<uint8_t*>(buffer) + (from - offset),
                deferred_bytes_.data() + write.at + (from - write.offset), to - from);
  }
  return kOk;
}

void FileStore::Remember(const void* data, uint32_t offset, uint32_t length) {
  ++deferred_count_;
  if (!image_.empty()) {
    std::memcpy(image_.data() + offset, data, length);
    if (dirty_begin_ == dirty_end_) {
      dirty_begin_ = offset;
      dirty_end_ = uint64_t{offset} + length;
    } else {
      dirty_begin_ = std::min<uint64_t>(dirty_begin_, offset);
      dirty_end_ = std::max<uint64_t>(dirty_end_, uint64_t{offset} + length);
    }
    return;
  }
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  deferred_.push_back({offset, length, deferred_bytes_.size()});
  deferred_bytes_.insert(deferred_bytes_.end(), bytes, bytes + length);
}

bool FileStore::ApplyDeferred() {
  bool applied = true;
  if (!image_.empty()) {
    // The image holds the last word on every byte of the range; bytes in it that no deferred
    // write touched are what the file holds already.
    if (dirty_end_ > dirty_begin_) {
      applied = data_->WriteAt(dirty_begin_, image_.data() + dirty_begin_,
                               static_cast<size_t>(dirty_end_ - dirty_begin_));
    }
  } else {
    for (const Deferred& write : deferred_) {
      applied =
          applied && data_->WriteAt(write.offset, deferred_bytes_.data() + write.at, write.length);
    }
  }
  deferred_count_ = 0;
  dirty_begin_ = dirty_end_ = 0;
  deferred_.clear();
  deferred_bytes_.clear();  // keeps its room for the next batch
  if (!applied) failed_ = true;
  return applied;
}

bool FileStore::DropDeferred() {
  bool restored = journal_->Drop();
  if (!image_.empty() && dirty_end_ > dirty_begin_) {
    // The open file holds what the last commit left: the batch's bytes went in place only at a
    // commit.
    restored = restored && data_->ReadAt(dirty_begin_, image_.data() + dirty_begin_,
                                         static_cast<size_t>(dirty_end_ - dirty_begin_));
  }
  deferred_count_ = 0;
  dirty_begin_ = dirty_end_ = 0;
  deferred_.clear();
  deferred_bytes_.clear();
  return restored;
}

int32_t FileStore::CommitDeferred() {
  if (!journal_->Commit() || !ApplyDeferred()) {
    failed_ = true;
    return kWriteFailed;
  }
  return kOk;
}

int32_t FileStore::Append(const void* data, uint32_t offset, uint32_t length) {
  if (!journal_->Fits(length)) {
    // The chain may start again once the store holds all of it on the medium.
    if (const int32_t code = CommitDeferred()) return code;
    if (!data_->Flush()) return kWriteFailed;
    journal_->Restart();
  }
  return journal_->Append(offset, data, length) ? kOk : kWriteFailed;
}

int32_t FileStore::Write(const void* buffer, uint32_t offset, uint32_t length) {
  if (const int32_t code = Usable(offset, length, kWriteFailed, true)) return code;
  if (length == 0) return kOk;
  if (!journal_->StillThere()) return kWriteFailed;
  if (const int32_t code = Append(buffer, offset, length)) return code;
  const bool alone = !HasDeferred();  // a wrap on the way committed those before it
  if (!journal_->Commit()) {
    // Alone, the write was never acknowledged and nothing else waits on the flush: the store
    // goes on as before it. Behind deferred writes, their fate is unknown.
    if (alone) {
      journal_->Rewind();
    } else {
      failed_ = true;
    }
    return kWriteFailed;
  }
  if (!ApplyDeferred() || !data_->WriteAt(offset, buffer, length)) {
    failed_ = true;
    return kWriteFailed;
  }
  if (!image_.empty()) std::memcpy(image_.data() + offset, buffer, length);
  return kOk;
}

int32_t FileStore::WriteDeferred(const void* buffer, uint32_t offset, uint32_t length) {
  if (const int32_t code = Usable(offset, length, kWriteFailed, false)) return code;
  if (length == 0) return kOk;
  if (const int32_t code = Append(buffer, offset, length)) return code;
  Remember(buffer, offset, length);
  return kOk;
}

int32_t FileStore::Commit() {
  if (failed_) return kWriteFailed;
  if (!HasDeferred()) return kOk;
  // The store's file is gone before anything was flushed: nothing of the batch reached the
  // store, so it is dropped and the store answers "absent" until its file is back, as a write
  // on its own does.
  if (!StillThere(true)) {
    if (!DropDeferred()) failed_ = true;
    return kAbsent;
  }
  if (!journal_->StillThere()) {
    failed_ = true;
    return kWriteFailed;
  }
  return CommitDeferred();
}

}  // namespace qk
