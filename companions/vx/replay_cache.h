#pragma once
// The replay state of one type's opened envelopes: the ids opened recently, so that each
// envelope opens once, and the marks that refuse an envelope delivered late.
//
// - Late delivery: an envelope made more than the reorder tolerance before the newest one
//   opened is refused. The newest is counted no later than its arrival, so an envelope dated
//   in the future cannot push the mark ahead of the receiver's clock. And an envelope made
//   before the newest one opened is refused once it arrives more than the tolerance after it
//   was made: a write withheld while the sender wrote the same block again a moment later.
// - Ids are kept in arrival order in two fixed rings, one for envelopes that arrive made about
//   now or earlier, one for those dated ahead of the receiver. An id leaves when its envelope
//   would be refused by time anyway. When the first ring is full, its oldest arrival goes and
//   the floor rises to its time made: since that envelope arrived no later than now, the floor
//   never passes an honest sender's clock. The ring for envelopes dated ahead never forgets:
//   when full it refuses newcomers dated ahead, so a flood of them cannot lock anyone out.
// The rings grow by doubling up to their share of the capacity; between growths an envelope
// allocates nothing.
#include <array>
#include <cstdint>
#include <memory>

#include "platform/mutex.h"

namespace vx {

using EnvelopeId = std::array<uint8_t, 16>;

struct ReplayRules {
  int64_t window_ms = 120000;   // either side of now
  int64_t ahead_ms = 5000;      // at most this far in the receiver's future
  int64_t tolerance_ms = 2000;  // at most this far behind the newest opened, or on the way
                                // when made before it
};

class ReplayCache {
 public:
  // capacity: the ids remembered, split between the two rings.
  ReplayCache(size_t capacity, const ReplayRules& rules);
  ~ReplayCache();
  ReplayCache(const ReplayCache&) = delete;
  ReplayCache& operator=(const ReplayCache&) = delete;

  // True when an envelope with this id and time made may be opened now, and then remembers
  // it; false for an id already opened, one made at or before the floor, outside the window,
  // too far ahead, delivered late (made more than the tolerance before the newest, or made
  // before it and arriving more than the tolerance after it was made), or dated ahead while
  // that ring is full.
  bool Admit(const EnvelopeId& id, int64_t made_ms, int64_t now_ms);

  // Refuses every envelope made at or before ms from now on.
  void RaiseFloor(int64_t ms);
  // Takes other rules, as changed settings give them. Ids already let go stay refused: the
  // floor rises to what the old rules refused by time.
  void Retune(const ReplayRules& rules);
  // What a restart must refuse: the latest time made admitted or the floor, or INT64_MIN.
  int64_t NewestMade();

 private:
  struct Entry {
    EnvelopeId id;
    int64_t made_ms;
  };
  struct Ring {
    std::unique_ptr<Entry[]> entries;
    uint32_t size = 0, head = 0, count = 0;
  };
  static constexpr uint32_t kNone = UINT32_MAX;

  uint64_t Hash(const EnvelopeId& id) const REQUIRES(lock_);
  uint32_t Find(const EnvelopeId& id) const REQUIRES(lock_);  // index slot, or kNone
  void Index(uint32_t ref) REQUIRES(lock_);
  void Unindex(uint32_t slot) REQUIRES(lock_);
  void Reindex() REQUIRES(lock_);
  void Grow(uint32_t ring) REQUIRES(lock_);
  void PopFront(uint32_t ring) REQUIRES(lock_);
  void Expire(int64_t horizon_ms) REQUIRES(lock_);
  const Entry& At(uint32_t ref) const REQUIRES(lock_) {
    return rings_[ref >> 31].entries[ref & 0x7FFFFFFF];
  }

  mutable TMutex lock_;
  ReplayRules rules_ GUARDED_BY(lock_);
  // 0: made about now or before its arrival; 1: dated ahead.
  Ring rings_[2] GUARDED_BY(lock_);
  uint32_t limits_[2] GUARDED_BY(lock_) = {};  // the sizes the rings may grow to
  // Open addressing over ring references.
  std::unique_ptr<uint32_t[]> index_ GUARDED_BY(lock_);
  uint32_t index_mask_ GUARDED_BY(lock_) = 0;
  uint64_t hash_key_[2] GUARDED_BY(lock_) = {};
  int64_t floor_ms_ GUARDED_BY(lock_) = INT64_MIN;
  int64_t latest_now_ms_ GUARDED_BY(lock_) = INT64_MIN;
  int64_t late_mark_ms_ GUARDED_BY(lock_) = INT64_MIN;
  int64_t newest_made_ms_ GUARDED_BY(lock_) = INT64_MIN;
};

}  // namespace vx
