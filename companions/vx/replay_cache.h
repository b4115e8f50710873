#pragma once
// The ids of the envelopes of one type that were opened within the replay window, so that
// each envelope opens once. Memory stays within the capacity whatever the traffic: when the
// cache is full its oldest entry is dropped and the cache tightens instead — from then on it
// refuses every envelope made at or before that entry's time, so an id it no longer holds
// can never be opened twice. Under normal load entries leave only when they expire.
#include <array>
#include <cstdint>
#include <mutex>
#include <set>
#include <unordered_set>

namespace vx {

using EnvelopeId = std::array<uint8_t, 16>;

class ReplayCache {
 public:
  ReplayCache(size_t capacity, int64_t window_ms) : capacity_(capacity), window_ms_(window_ms) {}

  // True when an envelope with this id and time made may be opened now, and then remembers
  // it; false for an id already opened, one made at or before the tightened floor, or one
  // older than the window before the latest time seen.
  bool Admit(const EnvelopeId& id, int64_t made_ms, int64_t now_ms);

 private:
  struct IdHash {
    size_t operator()(const EnvelopeId& id) const;
  };
  void Expire(int64_t horizon_ms);

  const size_t capacity_;
  const int64_t window_ms_;
  std::mutex lock_;
  std::unordered_set<EnvelopeId, IdHash> ids_;
  std::set<std::pair<int64_t, EnvelopeId>> by_time_;
  int64_t floor_ms_ = INT64_MIN;
  int64_t latest_now_ms_ = INT64_MIN;
};

}  // namespace vx
