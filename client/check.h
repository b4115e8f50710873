#pragma once
// orl-client check: one exchange with the service, for a person or a monitoring system. Its
// one line and exit code follow the conventions of monitoring plugins: a status word first,
// performance data after " | ", exit 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN.
#include <cstdint>
#include <memory>
#include <string>

#include "client/client.h"

namespace client {

// The monitoring statuses, which are also the check's exit codes.
constexpr int kStatusOk = 0, kStatusWarning = 1, kStatusCritical = 2, kStatusUnknown = 3;

struct CheckThresholds {
  // An answer slower than warn_ms is a warning, slower than crit_ms critical.
  uint32_t warn_ms = 100;
  uint32_t crit_ms = 1000;
};

struct CheckReport {
  int exit_code = kStatusOk;
  std::string line;  // for standard output, without its line end
};

// "ORL <STATUS> - <text>": the line of a check that could not be made at all.
std::string UnknownLine(const std::string& text);

// Microseconds as milliseconds with two decimals, rounded: "0.31", "1500.00".
std::string Milliseconds(int64_t us);

// Reads nothing at offset 0 of the given data type: the service takes the whole way through
// its envelopes and its store, and answers without a block.
CheckReport CheckService(const ClientSettings& settings, uint8_t data_type,
                         std::shared_ptr<vx::EnvelopeEngine> engine,
                         const CheckThresholds& thresholds = {});

}  // namespace client
