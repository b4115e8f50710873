#pragma once
// The addresses of the services a client may reach: one, or the services of a group, of
// which one leads at a time.
#include <cstdint>
#include <string>
#include <vector>

namespace client {

struct ServiceAddress {
  std::string host;
  uint16_t port = 0;
  bool bracketed = false;  // given as [IPv6]: shown so again
  // As the client's messages name it: "host:port", or "[host]:port" when given in brackets.
  std::string Shown() const;
};

// A --host value: addresses separated by commas, each HOST, HOST:PORT, [IPv6] or
// [IPv6]:PORT; one without a port takes default_port, and a bare IPv6 address (more than one
// colon, no brackets) is a host. Empty text on success, otherwise the mistake, one line.
std::string ParseServiceAddresses(const std::string& list, uint16_t default_port,
                                  std::vector<ServiceAddress>* out);

// Whether a --host value names one host without a port, the form the client has always taken:
// it then goes to the connection as it is.
bool IsSingleHost(const std::string& list);

}  // namespace client
