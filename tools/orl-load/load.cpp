/*
 * Runs one thread per session against a shared plan and merges their timings into one sorted
 * report. The threads wait at a latch until the time window is set, then each repeats requests and
 * writes to its own result slot. Once all are joined, the slots are merged without locking.
 */
#include "tools/orl-load/load.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <latch>
#include <thread>

namespace load {
namespace {

using Clock = std::chrono::steady_clock;

struct Window {
  Clock::time_point measure_from, end;
};

struct SessionResult {
  std::vector<uint32_t> latency_us;
  std::string failure;
};

void Drive(Session& session, size_t index, const Plan& plan, const Window& window,
           SessionResult* result) {
  for (uint64_t k = 0;; ++k) {
    const Clock::time_point begin = Clock::now();
    // The end is tested before a request starts, so one begun just before it still runs to
    // completion and is counted.
    if (plan.requests ? k >= plan.requests : begin >= window.end) return;
    const Op op = plan.ops[k % plan.ops.size()];
    // With three offsets, session 1 starts at the second one and goes on to the third, then the
    // first. Both plan lists must be non-empty, as their sizes are divisors here.
    const uint16_t offset = plan.offsets[(index + k) % plan.offsets.size()];
    std::string failed = session.Do(op, offset);
    if (!failed.empty()) {
      result->failure = std::move(failed);
      return;
    }
    // A warm-up request is not timed, but its failure has already ended the session above.
    if (begin < window.measure_from) continue;
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begin);
    result->latency_us.push_back(static_cast<uint32_t>(took.count()));
  }
}

}  // namespace

double Report::RequestsPerSecond() const { return seconds > 0 ? completed / seconds : 0; }

double Report::PercentileMs(double fraction) const {
  if (latency_us.empty()) return 0;
  // For three samples and 0.5, ceil(1.5) gives rank 2, hence index 1. The clamp keeps fraction 0
  // at the first sample. The samples must be sorted.
  const auto rank = static_cast<size_t>(std::ceil(fraction * latency_us.size()));
  return latency_us[std::clamp<size_t>(rank, 1, latency_us.size()) - 1] / 1000.0;
}

Report RunLoad(const std::vector<std::unique_ptr<Session>>& sessions, const Plan& plan) {
  std::vector<SessionResult> results(sessions.size());
  // The extra arrival is this thread's own: it holds the sessions back until window is filled in.
  std::latch start(static_cast<std::ptrdiff_t>(sessions.size()) + 1);
  Window window;
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < sessions.size(); ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        Drive(*sessions[i], i, plan, window, &results[i]);
      });
    }
    const Clock::time_point now = Clock::now();
    window.measure_from = now + std::chrono::milliseconds(plan.requests ? 0 : plan.warmup_ms);
    window.end = window.measure_from + std::chrono::milliseconds(plan.duration_ms);
    start.arrive_and_wait();
  }
  // The jthreads were joined at the end of the block above, so every result is final here.
  const Clock::time_point finished = Clock::now();
  Report report;
  for (SessionResult& r : results) {
    report.latency_us.insert(report.latency_us.end(), r.latency_us.begin(), r.latency_us.end());
    if (r.failure.empty()) continue;
    // First means the lowest session index, not the earliest in time.
    if (report.failures++ == 0) report.first_failure = r.failure;
  }
  std::sort(report.latency_us.begin(), report.latency_us.end());
  report.completed = report.latency_us.size();
  // With a request count the time runs until the slowest session is done; otherwise it is the
  // planned window.
  const auto measured =
      plan.requests ? finished - window.measure_from : window.end - window.measure_from;
  report.seconds = std::chrono::duration<double>(measured).count();
  return report;
}

}  // namespace load
