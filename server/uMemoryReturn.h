#pragma once
// When the worker gives freed memory back to the system (platform::ReturnFreeMemory). A flood's
// records, frames and connection buffers are freed in many pieces on many threads, which the
// heap keeps otherwise. Refusals leave memory so, and so does every connection that ends,
// whatever ended it: a time-out, a full send queue, bad framing, the idle sweep, or the peer
// (a key holder that never read its answers leaves them queued until it goes). Memory is given
// back once those have stopped for a while, and now and then while they go on.
#include <atomic>
#include <cstdint>

class TMemoryReturn {
 public:
  static constexpr uint64_t kQuietMs = 1000, kDuringFloodMs = 5000;

  // Any thread: a connection ended.
  void Disconnected();
  // The worker, once a round: whether to give memory back now. `refused`: the round refused a
  // request; `flood_over`: the queue has just emptied after a flood.
  bool Due(uint64_t now_ms, bool refused, bool flood_over);

 private:
  std::atomic<uint64_t> disconnects_{0};
  // The worker's own.
  uint64_t events_ = 0;
  uint64_t last_event_ms_ = 0;
  uint64_t last_return_ms_ = 0;
};
