#include "companions/vx/replay_cache.h"

#include <algorithm>
#include <cstring>

#include "companions/vx/crypto.h"

namespace vx {
namespace {

// An envelope made up to this long after its arrival still counts as made about now: clocks
// that agree to within network time differ by far less.
constexpr int64_t kAboutNowMs = 500;
constexpr uint32_t kFirstRingSize = 64;

int64_t Minus(int64_t at, int64_t ms) { return at < INT64_MIN + ms ? INT64_MIN : at - ms; }
int64_t Plus(int64_t at, int64_t ms) { return at > INT64_MAX - ms ? INT64_MAX : at + ms; }

uint32_t IndexSizeFor(uint32_t entries) {
  uint32_t size = 16;
  while (size < 2 * entries) size *= 2;
  return size;
}

}  // namespace

ReplayCache::ReplayCache(size_t capacity, const ReplayRules& rules) : rules_(rules) {
  const uint32_t total = static_cast<uint32_t>(std::clamp<size_t>(capacity, 8, 1u << 24));
  limits_[1] = std::max<uint32_t>(4, total / 4);
  limits_[0] = total - limits_[1];
  for (uint32_t r = 0; r < 2; ++r) {
    rings_[r].size = std::min(kFirstRingSize, limits_[r]);
    rings_[r].entries = std::make_unique<Entry[]>(rings_[r].size);
  }
  // A key holder chooses its ids; a secret key keeps it from choosing them to collide.
  uint8_t key[sizeof hash_key_];
  crypto::NonceBytes(key);
  std::memcpy(hash_key_, key, sizeof key);
  Reindex();
}

ReplayCache::~ReplayCache() = default;

uint64_t ReplayCache::Hash(const EnvelopeId& id) const {
  uint64_t a, b;
  std::memcpy(&a, id.data(), 8);
  std::memcpy(&b, id.data() + 8, 8);
  uint64_t h = (a ^ hash_key_[0]) * 0x9E3779B97F4A7C15u;
  h ^= h >> 29;
  h = (h + (b ^ hash_key_[1])) * 0xBF58476D1CE4E5B9u;
  return h ^ (h >> 32);
}

uint32_t ReplayCache::Find(const EnvelopeId& id) const {
  for (uint32_t slot = Hash(id) & index_mask_;; slot = (slot + 1) & index_mask_) {
    if (index_[slot] == kNone) return kNone;
    if (At(index_[slot]).id == id) return slot;
  }
}

void ReplayCache::Index(uint32_t ref) {
  uint32_t slot = Hash(At(ref).id) & index_mask_;
  while (index_[slot] != kNone) slot = (slot + 1) & index_mask_;
  index_[slot] = ref;
}

// Linear probing's deletion: later entries of the same run move back into the gap.
void ReplayCache::Unindex(uint32_t slot) {
  for (uint32_t next = (slot + 1) & index_mask_;; next = (next + 1) & index_mask_) {
    if (index_[next] == kNone) break;
    const uint32_t home = Hash(At(index_[next]).id) & index_mask_;
    const bool stays = slot < next ? (home > slot && home <= next) : (home > slot || home <= next);
    if (!stays) {
      index_[slot] = index_[next];
      slot = next;
    }
  }
  index_[slot] = kNone;
}

void ReplayCache::Reindex() {
  const uint32_t size = IndexSizeFor(rings_[0].size + rings_[1].size);
  index_ = std::make_unique<uint32_t[]>(size);
  index_mask_ = size - 1;
  std::fill(index_.get(), index_.get() + size, kNone);
  for (uint32_t r = 0; r < 2; ++r) {
    for (uint32_t i = 0; i < rings_[r].count; ++i) {
      Index(r << 31 | ((rings_[r].head + i) % rings_[r].size));
    }
  }
}

void ReplayCache::Grow(uint32_t r) {
  Ring& ring = rings_[r];
  const uint32_t size = std::min(ring.size * 2, limits_[r]);
  auto entries = std::make_unique<Entry[]>(size);
  for (uint32_t i = 0; i < ring.count; ++i) entries[i] = ring.entries[(ring.head + i) % ring.size];
  ring.entries = std::move(entries);
  ring.size = size;
  ring.head = 0;
  Reindex();
}

void ReplayCache::PopFront(uint32_t r) {
  Ring& ring = rings_[r];
  const uint32_t ref = r << 31 | ring.head;
  uint32_t slot = Hash(At(ref).id) & index_mask_;
  while (index_[slot] != ref) slot = (slot + 1) & index_mask_;
  Unindex(slot);
  ring.head = (ring.head + 1) % ring.size;
  --ring.count;
}

// An id made before the horizon is refused by its time anyway: it may go. Entries behind the
// front stay until they reach it, still refusing their ids.
void ReplayCache::Expire(int64_t horizon_ms) {
  for (uint32_t r = 0; r < 2; ++r) {
    while (rings_[r].count && rings_[r].entries[rings_[r].head].made_ms < horizon_ms) PopFront(r);
  }
}

bool ReplayCache::Admit(const EnvelopeId& id, int64_t made_ms, int64_t now_ms) {
  TMutexLock guard(lock_);
  // The latest time seen, so that a clock that steps back cannot revive ids already let go.
  latest_now_ms_ = std::max(latest_now_ms_, now_ms);
  const int64_t now = latest_now_ms_;
  if (made_ms > Plus(now, rules_.ahead_ms)) return false;
  const int64_t horizon =
      std::max(Minus(now, rules_.window_ms), Minus(late_mark_ms_, rules_.tolerance_ms));
  Expire(std::max(horizon, Plus(floor_ms_, 1)));
  if (made_ms < horizon || made_ms <= floor_ms_ || Find(id) != kNone) return false;
  // Made before one already opened and on its way longer than the tolerance: a withheld
  // envelope whose newer resend went first, however close behind it was made. Arrival is this
  // clock and the time made the sender's, so a sender whose clock runs behind by more than the
  // tolerance sees its reordered envelopes refused; its envelopes in order never are.
  if (made_ms < newest_made_ms_ && made_ms < Minus(now, rules_.tolerance_ms)) return false;
  const uint32_t r = made_ms > Plus(now, kAboutNowMs) ? 1 : 0;
  Ring& ring = rings_[r];
  if (ring.count == ring.size && ring.size < limits_[r]) Grow(r);
  if (ring.count == ring.size) {
    if (r == 1) return false;
    floor_ms_ = std::max(floor_ms_, ring.entries[ring.head].made_ms);
    PopFront(0);
  }
  // One made at or before the floor is refused from now on without its id.
  if (made_ms > floor_ms_) {
    const uint32_t at = (ring.head + ring.count) % ring.size;
    ring.entries[at] = Entry{id, made_ms};
    ++ring.count;
    Index(r << 31 | at);
  }
  late_mark_ms_ = std::max(late_mark_ms_, std::min(made_ms, now));
  newest_made_ms_ = std::max(newest_made_ms_, made_ms);
  return true;
}

void ReplayCache::RaiseFloor(int64_t ms) {
  TMutexLock guard(lock_);
  floor_ms_ = std::max(floor_ms_, ms);
}

void ReplayCache::Retune(const ReplayRules& rules) {
  TMutexLock guard(lock_);
  if (rules.window_ms == rules_.window_ms && rules.ahead_ms == rules_.ahead_ms &&
      rules.tolerance_ms == rules_.tolerance_ms) {
    return;
  }
  if (latest_now_ms_ != INT64_MIN) {
    const int64_t horizon = std::max(Minus(latest_now_ms_, rules_.window_ms),
                                     Minus(late_mark_ms_, rules_.tolerance_ms));
    floor_ms_ = std::max(floor_ms_, Minus(horizon, 1));
  }
  rules_ = rules;
}

int64_t ReplayCache::NewestMade() {
  TMutexLock guard(lock_);
  return std::max(newest_made_ms_, floor_ms_);
}

}  // namespace vx
