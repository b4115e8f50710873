#include "server/uMemoryReturn.h"

void TMemoryReturn::Disconnected() { disconnects_.fetch_add(1, std::memory_order_relaxed); }

bool TMemoryReturn::Due(uint64_t now_ms, bool refused, bool flood_over) {
  const uint64_t events = (refused ? 1 : 0) + disconnects_.exchange(0, std::memory_order_relaxed);
  if (events > 0) {
    events_ += events;
    last_event_ms_ = now_ms;
  }
  const bool due = events_ > 0 && (now_ms - last_event_ms_ >= kQuietMs ||
                                   now_ms - last_return_ms_ >= kDuringFloodMs);
  if (!due && !flood_over) return false;
  events_ = 0;
  last_return_ms_ = now_ms;
  return true;
}
