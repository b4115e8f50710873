#include "server/uStatistics.h"

#include <algorithm>
#include <bit>
#include <iterator>

#include "log/uLog.h"
#include "platform/platform.h"
#include "protocol/layout.h"
#include "server/uRequestExecutor.h"
#include "server/uSettings.h"

namespace {

// The names of the counts in the line, in TCount's order.
constexpr const char* kCountNames[] = {
    "reads_ok",           "reads_denied",        "reads_failed",          "writes_ok",
    "writes_denied",      "writes_failed",       "bad_requests",          "audit_failures",
    "connections_opened", "connections_refused", "connections_timed_out", "flushes",
};
static_assert(std::size(kCountNames) == static_cast<size_t>(TCount::kCounts));

constexpr uint64_t kMinuteMs = 60 * 1000;

}  // namespace

size_t TTimeHistogram::PlaceOf(uint64_t us) {
  if (us < 16) return static_cast<size_t>(us);
  const int power = std::bit_width(us) - 1;  // 4 and more
  const size_t place = 16 * static_cast<size_t>(power - 3) + ((us >> (power - 4)) & 15);
  return place < kPlaces ? place : kPlaces - 1;
}

uint64_t TTimeHistogram::UpperOf(size_t place) {
  if (place < 16) return place;
  const int shift = static_cast<int>(place / 16) - 1;  // the power of two less 4
  const uint64_t lower = (16 + place % 16) << shift;
  return lower + (uint64_t{1} << shift) - 1;
}

TTimeHistogram::Counts TTimeHistogram::Take() {
  Counts taken{};
  for (size_t i = 0; i < kPlaces; ++i) {
    taken[i] = counts_[i].exchange(0, std::memory_order_relaxed);
  }
  return taken;
}

uint64_t TTimeHistogram::Percentile(const Counts& counts, unsigned per_cent) {
  uint64_t total = 0;
  for (uint64_t n : counts) total += n;
  if (total == 0) return 0;
  // The smallest time with at least per_cent of the counts at or below it.
  const uint64_t rank = std::max<uint64_t>(1, (total * per_cent + 99) / 100);
  uint64_t seen = 0;
  for (size_t place = 0; place < kPlaces; ++place) {
    seen += counts[place];
    if (seen >= rank) return UpperOf(place);
  }
  return UpperOf(kPlaces - 1);
}

void TStatistics::CountRequest(const TExecution& done) {
  if (done.Withheld) return;
  const bool read = done.Access == TAccess::kRead;
  uint16_t envelope_result = 0;
  const size_t at = read ? layout::kReadEnvelopeResultAt : layout::kWriteEnvelopeResultAt;
  if (done.Answer.size() >= at + 2) envelope_result = layout::GetU16(&done.Answer[at]);
  TCount what = read ? TCount::kReadsOk : TCount::kWritesOk;
  if (done.Denied) {
    what = read ? TCount::kReadsDenied : TCount::kWritesDenied;
  } else if (done.StoreResult != 0 || envelope_result != 0) {
    what = read ? TCount::kReadsFailed : TCount::kWritesFailed;
  }
  Count(what);
}

void TStatistics::ConnectionOpened() {
  open_.fetch_add(1, std::memory_order_relaxed);
  Count(TCount::kConnectionsOpened);
}

void TStatistics::NoteQueueLength(size_t length) {
  uint64_t seen = queue_max_.load(std::memory_order_relaxed);
  while (length > seen &&
         !queue_max_.compare_exchange_weak(seen, length, std::memory_order_relaxed)) {
  }
}

void TStatistics::Answered(std::chrono::steady_clock::duration since_arrival) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since_arrival).count();
  times_.Add(us > 0 ? static_cast<uint64_t>(us) : 0);
}

std::string TStatistics::TakeLine(uint64_t period_ms) {
  std::array<uint64_t, static_cast<size_t>(TCount::kCounts)> taken{};
  for (size_t i = 0; i < taken.size(); ++i) {
    taken[i] = counts_[i].exchange(0, std::memory_order_relaxed);
  }
  const TTimeHistogram::Counts times = times_.Take();
  uint64_t answered = 0;
  for (uint64_t n : times) answered += n;
  std::string line = "Statistics: period_s=" + std::to_string((period_ms + 500) / 1000);
  auto field = [&line](const char* name, auto value) {
    line += std::string(" ") + name + "=" + std::to_string(value);
  };
  auto count = [&](TCount what) { field(kCountNames[Index(what)], taken[Index(what)]); };
  for (TCount what : {TCount::kReadsOk, TCount::kReadsDenied, TCount::kReadsFailed,
                      TCount::kWritesOk, TCount::kWritesDenied, TCount::kWritesFailed,
                      TCount::kBadRequests, TCount::kAuditFailures}) {
    count(what);
  }
  field("connections_open", open_.load(std::memory_order_relaxed));
  count(TCount::kConnectionsOpened);
  count(TCount::kConnectionsRefused);
  count(TCount::kConnectionsTimedOut);
  field("queue_max", queue_max_.exchange(0, std::memory_order_relaxed));
  field("answered", answered);
  field("p50_us", TTimeHistogram::Percentile(times, 50));
  field("p99_us", TTimeHistogram::Percentile(times, 99));
  count(TCount::kFlushes);
  return line;
}

TStatistics& Statistics() {
  static TStatistics statistics;
  return statistics;
}

TStatisticsSchedule::TStatisticsSchedule(uint32_t period_min, uint64_t now_ms)
    : period_ms_(uint64_t{period_min} * kMinuteMs),
      begun_ms_(now_ms),
      next_ms_(period_min == 0 ? UINT64_MAX : now_ms + period_ms_) {}

std::optional<std::string> TStatisticsSchedule::Due(TStatistics& statistics, uint64_t now_ms) {
  if (now_ms < next_ms_) return std::nullopt;
  std::string line = statistics.TakeLine(now_ms - begun_ms_);
  begun_ms_ = now_ms;
  // From now: a worker held up longer than a period writes one line for all of it.
  next_ms_ = now_ms + period_ms_;
  return line;
}

std::optional<std::string> TStatisticsSchedule::AtStop(TStatistics& statistics, uint64_t now_ms) {
  if (period_ms_ == 0) return std::nullopt;
  next_ms_ = now_ms;
  return Due(statistics, now_ms);
}

namespace {
// The worker's; made before its thread starts.
std::optional<TStatisticsSchedule> ProcessSchedule;
}  // namespace

void BeginStatistics() {
  Statistics().Reset();
  ProcessSchedule.emplace(StatisticsPeriodMin, platform::MonotonicMs());
}

void WriteStatisticsWhenDue() {
  if (!ProcessSchedule) return;
  if (auto line = ProcessSchedule->Due(Statistics(), platform::MonotonicMs())) WriteLog(*line);
}

void WriteStatisticsAtStop() {
  if (!ProcessSchedule) return;
  if (auto line = ProcessSchedule->AtStop(Statistics(), platform::MonotonicMs())) {
    WriteLog(*line);
  }
}
