#pragma once
// One connection to the log server. Every operation is bounded by the time-out; none is
// retried here (the log server client decides when to try again).
#include <chrono>
#include <memory>
#include <string>

#include "companions/tracelink/endpoint.h"

namespace tracelink {

class Transport {
 public:
  virtual ~Transport() = default;
  // Resolves the host and connects; false when the server is not reachable in time.
  virtual bool Open() = 0;
  // True when the server took the whole message; false leaves the transport unusable.
  virtual bool Deliver(const std::string& message) = 0;
};

std::unique_ptr<Transport> MakeTransport(const Endpoint& endpoint,
                                         std::chrono::milliseconds timeout);

}  // namespace tracelink
