#pragma once
#include <cstdint>
#include <string>

#include "transport/uTPKTServer.h"  // the transport contract's address length

class TTPKTServer;

// Names one client of one server component; copied by value.
struct ClientIdentity {
  static constexpr size_t kAddressLength = tpkt_api::kAddressLength;

  TTPKTServer* Server = nullptr;  // not owned
  int32_t ClientId = 0;
  std::string Address;  // at most kAddressLength characters
  uint16_t Tag = 0;
};

inline std::string CutAddress(const std::string& address) {
  return address.substr(0, ClientIdentity::kAddressLength);
}
