#include "companions/vx/replay_cache.h"

#include <algorithm>
#include <cstring>

namespace vx {

size_t ReplayCache::IdHash::operator()(const EnvelopeId& id) const {
  // Ids are random and authenticated before they get here, so any of their bits will do.
  size_t hash = 0;
  std::memcpy(&hash, id.data(), sizeof hash);
  return hash;
}

bool ReplayCache::Admit(const EnvelopeId& id, int64_t made_ms, int64_t now_ms) {
  std::lock_guard<std::mutex> guard(lock_);
  // Expiry follows the latest time seen, so a clock that steps back cannot revive envelopes
  // whose ids were already let go.
  latest_now_ms_ = std::max(latest_now_ms_, now_ms);
  const int64_t horizon = latest_now_ms_ - window_ms_;
  Expire(horizon);
  if (made_ms < horizon || made_ms <= floor_ms_ || !ids_.insert(id).second) return false;
  by_time_.emplace(made_ms, id);
  while (ids_.size() > capacity_) {
    const auto oldest = by_time_.begin();
    floor_ms_ = std::max(floor_ms_, oldest->first);
    ids_.erase(oldest->second);
    by_time_.erase(oldest);
  }
  return made_ms > floor_ms_;
}

// An envelope made before the horizon is refused by its time anyway: its id may go.
void ReplayCache::Expire(int64_t horizon_ms) {
  while (!by_time_.empty() && by_time_.begin()->first < horizon_ms) {
    ids_.erase(by_time_.begin()->second);
    by_time_.erase(by_time_.begin());
  }
}

}  // namespace vx
