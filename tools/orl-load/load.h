#pragma once
// Drives several sessions at once, each on a thread of its own, and gathers their latencies.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/orl-load/sessions.h"

namespace load {

struct Plan {
  std::vector<Op> ops;            // each session repeats this cycle
  std::vector<uint16_t> offsets;  // cycled too, each session starting at its own place
  uint32_t requests = 0;          // per session; 0: run for duration_ms after warmup_ms
  uint32_t duration_ms = 0;
  uint32_t warmup_ms = 0;
};

struct Report {
  uint64_t completed = 0;            // measured requests that succeeded
  double seconds = 0;                // measured time
  std::vector<uint32_t> latency_us;  // of the measured requests, sorted
  uint64_t failures = 0;             // a session stops at its first failure
  std::string first_failure;
  double RequestsPerSecond() const;
  double PercentileMs(double fraction) const;  // nearest rank; 0 without samples
};

// The sessions must be connected already.
Report RunLoad(const std::vector<std::unique_ptr<Session>>& sessions, const Plan& plan);

}  // namespace load
