#include "server/uRequestQueue.h"

#include <chrono>
#include <vector>

#include "server/uStatistics.h"

namespace {

// Tells the processor that this is a wait loop: it spends less and leaves the core to a
// sibling thread.
inline void Relax() {
#if defined(__i386__) || defined(__x86_64__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

std::unique_ptr<TSecurityRequest> TRequestPool::Get() {
  std::unique_ptr<TSecurityRequest> kept;
  {
    TMutexLock lock(lock_);
    if (!free_.empty()) {
      kept = std::move(free_.back());
      free_.pop_back();
    }
  }
  if (!kept) return std::make_unique<TSecurityRequest>();
  kept->Arrived = std::chrono::steady_clock::now();
  return kept;
}

void TRequestPool::Put(std::vector<std::unique_ptr<TSecurityRequest>>& done) {
  for (auto& record : done) {
    TSecurityRequest& r = *record;
    if (r.DecodedData) r.Room = std::move(r.DecodedData);
    if (r.RoomSize > kMaxRoom) {
      r.Room.reset();
      r.RoomSize = 0;
    }
    if (!r.Room) r.RoomSize = 0;
    r.Identity.Server = nullptr;
    r.Identity.ClientId = 0;
    r.Identity.Address.clear();  // keeps its room for the next address
    r.Identity.Tag = 0;
    r.DecodedLength = 0;
    r.Command = 0;
    r.DecodeResult = 0;
    r.Peer = 0;
  }
  {
    TMutexLock lock(lock_);
    for (auto& record : done) {
      if (free_.size() >= capacity_) break;
      free_.push_back(std::move(record));
    }
  }
  done.clear();  // those beyond the capacity are freed here, outside the lock
}

size_t TRequestPool::Size() {
  TMutexLock lock(lock_);
  return free_.size();
}

TRequestQueue::TRequestQueue(size_t max_records, uint64_t max_bytes)
    : max_records_(max_records), max_bytes_(max_bytes) {}

TRequestQueue::~TRequestQueue() { Clear(); }

uint64_t TRequestQueue::Cost(const TSecurityRequest& request) {
  // The address may live on the heap beside the record.
  const uint64_t data = request.DecodedData ? request.DecodedLength : 0;
  return data + sizeof(TSecurityRequest) + ClientIdentity::kAddressLength;
}

void TRequestQueue::Append(std::unique_ptr<TSecurityRequest> request) {
  const uint64_t cost = Cost(*request);
  TMutexLock lock(lock_);
  // Room for the whole record, so that neither bound is passed; an empty queue takes any.
  auto room = [&]() REQUIRES(lock_) {
    return stop_waiting_ || items_.empty() ||
           (items_.size() < max_records_ && bytes_ + cost <= max_bytes_);
  };
  if (!room()) {
    ++appenders_waiting_;
    while (!room()) lock.Wait(room_);
    --appenders_waiting_;
  }
  items_.push_back({std::move(request), cost});
  count_.store(items_.size(), std::memory_order_release);
  Statistics().NoteQueueLength(items_.size());
  bytes_ += cost;
  if (items_.size() > kFloodRecords || bytes_ > kFloodBytes) flooded_ = true;
  const bool wake = takers_waiting_ > 0;
  lock.Unlock();
  if (wake) available_.notify_one();
}

void TRequestQueue::StopWaiting() {
  {
    TMutexLock guard(lock_);
    stop_waiting_ = true;
  }
  room_.notify_all();
}

std::unique_ptr<TSecurityRequest> TRequestQueue::Take(uint32_t timeout_ms, bool* flood_over) {
  std::vector<std::unique_ptr<TSecurityRequest>> one;
  TakeBatch(timeout_ms, 1, 0, one, flood_over);
  return one.empty() ? nullptr : std::move(one.front());
}

size_t TRequestQueue::TakeBatch(uint32_t timeout_ms, size_t max_records, uint64_t max_bytes,
                                std::vector<std::unique_ptr<TSecurityRequest>>& batch,
                                bool* flood_over) {
  if (timeout_ms > 0 && count_.load(std::memory_order_acquire) == 0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kSpinUs);
    while (count_.load(std::memory_order_acquire) == 0 &&
           std::chrono::steady_clock::now() < until) {
      Relax();
    }
  }
  size_t taken = 0;
  TMutexLock lock(lock_);
  bool ready = !items_.empty();
  if (!ready && timeout_ms > 0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    ++takers_waiting_;
    while (!ready && lock.WaitUntil(available_, until) == std::cv_status::no_timeout) {
      ready = !items_.empty();
    }
    --takers_waiting_;
  }
  // A record may have come as the time ran out. The first goes whatever its cost.
  uint64_t bytes = 0;
  while (!items_.empty() && taken < max_records &&
         (taken == 0 || bytes + items_.front().cost <= max_bytes)) {
    bytes += items_.front().cost;
    batch.push_back(std::move(items_.front().request));
    bytes_ -= items_.front().cost;
    items_.pop_front();
    ++taken;
  }
  if (taken > 0) count_.store(items_.size(), std::memory_order_release);
  const bool over = flooded_ && items_.empty();
  if (over) flooded_ = false;
  const bool wake = taken > 0 && appenders_waiting_ > 0;
  lock.Unlock();
  if (flood_over) *flood_over = over;
  if (wake) room_.notify_all();
  return taken;
}

size_t TRequestQueue::Remove(const TTPKTServer* server, int32_t client_id) {
  std::vector<std::unique_ptr<TSecurityRequest>> removed;
  {
    TMutexLock guard(lock_);
    auto kept = items_.begin();
    for (Entry& entry : items_) {
      const ClientIdentity& identity = entry.request->Identity;
      if (identity.Server == server && identity.ClientId == client_id) {
        bytes_ -= entry.cost;
        removed.push_back(std::move(entry.request));
      } else {
        if (&*kept != &entry) *kept = std::move(entry);
        ++kept;
      }
    }
    items_.erase(kept, items_.end());
    count_.store(items_.size(), std::memory_order_release);
  }
  if (!removed.empty()) room_.notify_all();
  return removed.size();  // released here, outside the lock
}

void TRequestQueue::Clear() {
  std::deque<Entry> items;
  {
    TMutexLock guard(lock_);
    items.swap(items_);
    count_.store(0, std::memory_order_release);
    bytes_ = 0;
  }
  room_.notify_all();
}
