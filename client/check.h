#pragma once
// orl-client check: one exchange with the service, for a person or a monitoring system.
#include <cstdint>
#include <memory>
#include <string>

#include "client/client.h"

namespace client {

struct CheckReport {
  int exit_code = 0;  // kExitOk when the service answered well, kExitNoAnswer or kExitLocal
  // For standard output on success, for standard error otherwise; a warning about the
  // service's clock is part of it.
  std::string line;
};

// Reads nothing at offset 0 of the given data type: the service takes the whole way through
// its envelopes and its store, and answers without a block.
CheckReport CheckService(const ClientSettings& settings, uint8_t data_type,
                         std::shared_ptr<vx::EnvelopeEngine> engine);

}  // namespace client
