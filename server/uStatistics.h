#pragma once
// The service's statistics line: what the worker, the transport's threads and the connection
// manager did in a period, written to the log every [Log] StatisticsPeriodMin and at stop.
// Counting takes no lock: each count is an atomic of its own, and the line takes each with an
// exchange, so a count made while the line is made falls in this period or the next, never in
// none and never in both.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

struct TExecution;

// The counts of the line, in its order.
enum class TCount : size_t {
  kReadsOk,
  kReadsDenied,
  kReadsFailed,  // the store or the envelope library answered an error code
  kWritesOk,
  kWritesDenied,
  kWritesFailed,
  kBadRequests,
  kAuditFailures,
  kConnectionsOpened,
  kConnectionsRefused,
  kConnectionsTimedOut,
  kFlushes,
  kCounts
};

// Request times in microseconds: exact below 16 µs, then 16 places to each power of two, so a
// percentile is within 1/16 of the true time whatever the load, in fixed memory.
class TTimeHistogram {
 public:
  static constexpr size_t kPlaces = 16 * 29;  // the last holds 2^31 µs and more
  using Counts = std::array<uint64_t, kPlaces>;

  void Add(uint64_t us) { counts_[PlaceOf(us)].fetch_add(1, std::memory_order_relaxed); }
  // The counts so far, which begin again from 0.
  Counts Take();

  static size_t PlaceOf(uint64_t us);
  static uint64_t UpperOf(size_t place);  // the longest time of the place
  // The time that `per_cent` of the counted times do not exceed, as the upper end of its
  // place; 0 when nothing was counted.
  static uint64_t Percentile(const Counts& counts, unsigned per_cent);

 private:
  std::array<std::atomic<uint64_t>, kPlaces> counts_{};
};

class TStatistics {
 public:
  void Count(TCount what) { counts_[Index(what)].fetch_add(1, std::memory_order_relaxed); }
  // A read or write carried out or refused by the rights, by its result. One left without
  // an answer for its audit record counts as kAuditFailures only.
  void CountRequest(const TExecution& done);
  // The connections open now, which is no count of the period.
  void ConnectionOpened();
  void ConnectionClosed() { open_.fetch_sub(1, std::memory_order_relaxed); }
  // The queue's length after an append: the period's largest is the line's queue_max.
  void NoteQueueLength(size_t length);
  // An answer handed to the transport, this long after its message arrived.
  void Answered(std::chrono::steady_clock::duration since_arrival);

  // "Statistics: period_s=<s> reads_ok=<n> ... flushes=<n>" for a period of period_ms; the
  // counts of the next period begin from 0.
  std::string TakeLine(uint64_t period_ms);
  // Every count of the period to 0, for a new start.
  void Reset() { TakeLine(0); }

 private:
  static constexpr size_t Index(TCount what) { return static_cast<size_t>(what); }

  std::array<std::atomic<uint64_t>, static_cast<size_t>(TCount::kCounts)> counts_{};
  std::atomic<int64_t> open_{0};
  std::atomic<uint64_t> queue_max_{0};
  TTimeHistogram times_;
};

// The process's statistics, counted by every part of the server.
TStatistics& Statistics();

// When the line is due: every period_min minutes from the start, and at stop; never with 0.
class TStatisticsSchedule {
 public:
  TStatisticsSchedule(uint32_t period_min, uint64_t now_ms);
  // The line once a period has ended by now_ms; costs one comparison when none has.
  std::optional<std::string> Due(TStatistics& statistics, uint64_t now_ms);
  // The line of the period under way.
  std::optional<std::string> AtStop(TStatistics& statistics, uint64_t now_ms);

 private:
  uint64_t period_ms_;
  uint64_t begun_ms_;
  uint64_t next_ms_;
};

// For the worker, on the process's statistics and the settings' period (on the monotonic
// clock, into the log): begins a period at its start, writes the line when one is due in its
// loop and once more at its end.
void BeginStatistics();
void WriteStatisticsWhenDue();
void WriteStatisticsAtStop();
