#pragma once
// A received message as a request record with its outer envelope removed, and the first-in
// first-out queue that hands records from the transport's threads to the worker.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "platform/mutex.h"
#include "server/uClientIdentity.h"

class TTPKTServer;

// Filled on the lane that received the message (uOuterEnvelope.h opens it); nothing in it
// reaches back into the transport.
struct TSecurityRequest {
  virtual ~TSecurityRequest() = default;

  ClientIdentity Identity;
  uint16_t DecodedLength = 0;
  std::unique_ptr<uint8_t[]> DecodedData;  // none unless decoding succeeded
  // The room a record kept from its earlier use (TRequestPool), for DecodedData to take:
  // RoomSize is the size of whichever of the two holds it.
  std::unique_ptr<uint8_t[]> Room;
  uint32_t RoomSize = 0;
  uint8_t Command = 0;
  int32_t DecodeResult = 0;
  // The library's token for the client key that opened the envelope (0: none given): the
  // answer is made for that key, whichever key the library opened last.
  uint32_t Peer = 0;
  // When the transport handed the message over, before its envelope was opened.
  std::chrono::steady_clock::time_point Arrived = std::chrono::steady_clock::now();
};

// Records the worker is done with, for the lanes to fill again with their room for decoded
// data: a request then allocates nothing. Small and bounded, so that after a flood the memory
// of the records beyond it goes back to the system with the rest.
class TRequestPool {
 public:
  explicit TRequestPool(size_t capacity) : capacity_(capacity) { free_.reserve(capacity); }
  // A record as new but for its kept room (Arrived now), from the pool or made.
  std::unique_ptr<TSecurityRequest> Get();
  // Takes back every record of `done` (which ends empty) while there is room; frees the rest.
  void Put(std::vector<std::unique_ptr<TSecurityRequest>>& done);
  size_t Size();

  // Rooms larger than this are not kept: the pool stays within capacity times this.
  static constexpr uint32_t kMaxRoom = 8 * 1024;

 private:
  const size_t capacity_;
  TMutex lock_;
  std::vector<std::unique_ptr<TSecurityRequest>> free_ GUARDED_BY(lock_);
};

// Bounded for the whole service: at the bound Append waits for the worker, which stops the
// transport thread that delivered the message from reading any of its clients.
class TRequestQueue {
 public:
  // At least one record is always let in, whatever the bounds.
  TRequestQueue(size_t max_records, uint64_t max_bytes);
  virtual ~TRequestQueue();
  TRequestQueue(const TRequestQueue&) = delete;
  TRequestQueue& operator=(const TRequestQueue&) = delete;

  // What a record counts against the byte bound.
  static uint64_t Cost(const TSecurityRequest& request);

  // Waits while the queue is at its bound, unless StopWaiting was called.
  void Append(std::unique_ptr<TSecurityRequest> request);
  // Releases every waiting Append and lets all further ones in at once: the transport's
  // stop waits for its callbacks.
  void StopWaiting();
  // The head record, or none when nothing arrived within the time-out (0 only polls). An
  // empty queue is watched for kSpinUs before the caller sleeps: under load the next record
  // usually comes within that, and the one who appends it then need not wake anyone.
  // flood_over, when given, tells whether the queue is empty now after holding more than
  // kFloodRecords or kFloodBytes since it last told so: the moment to give memory back.
  std::unique_ptr<TSecurityRequest> Take(uint32_t timeout_ms, bool* flood_over = nullptr);
  // As Take for the head record, then every record behind it that is there already, up to
  // max_records in all and, after the first, max_bytes of their costs: appended to `batch`,
  // in arrival order. Nothing is waited for once the first is there. How many were taken.
  size_t TakeBatch(uint32_t timeout_ms, size_t max_records, uint64_t max_bytes,
                   std::vector<std::unique_ptr<TSecurityRequest>>& batch,
                   bool* flood_over = nullptr);
  // Drops every waiting record of this client; how many.
  size_t Remove(const TTPKTServer* server, int32_t client_id);
  void Clear();

  static constexpr size_t kFloodRecords = 256;
  static constexpr uint64_t kFloodBytes = uint64_t{1} << 20;
  static constexpr uint32_t kSpinUs = 50;

 private:
  struct Entry {
    std::unique_ptr<TSecurityRequest> request;
    uint64_t cost;
  };

  const size_t max_records_;
  const uint64_t max_bytes_;
  TMutex lock_;
  std::condition_variable available_, room_;
  std::deque<Entry> items_ GUARDED_BY(lock_);
  // items_.size(), for the spin outside the lock; written with the lock held.
  std::atomic<size_t> count_{0};
  // Threads waiting in Take and in Append: the others notify only when someone waits.
  int takers_waiting_ GUARDED_BY(lock_) = 0;
  int appenders_waiting_ GUARDED_BY(lock_) = 0;
  uint64_t bytes_ GUARDED_BY(lock_) = 0;
  bool flooded_ GUARDED_BY(lock_) = false;
  bool stop_waiting_ GUARDED_BY(lock_) = false;
};
