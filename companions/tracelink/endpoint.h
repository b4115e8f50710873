#pragma once
// Where the log server is: "tcp://host:port" or "udp://host:port"; an IPv6 address goes in
// brackets ("udp://[::1]:514").
#include <cstdint>
#include <optional>
#include <string>

namespace tracelink {

struct Endpoint {
  bool stream;  // TCP with octet-counting framing; otherwise one UDP datagram per line
  std::string host;
  uint16_t port;
};

// None for anything else: no log server then, every line is refused.
std::optional<Endpoint> ParseEndpoint(const std::string& parameter);

}  // namespace tracelink
