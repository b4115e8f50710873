#include "client/service_address.h"

#include <algorithm>
#include <charconv>

namespace client {
namespace {

bool ParsePort(const std::string& text, uint16_t* port) {
  int value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value < 1 || value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

bool ParseOne(const std::string& item, uint16_t default_port, ServiceAddress* address) {
  address->port = default_port;
  if (!item.empty() && item[0] == '[') {
    const size_t close = item.find(']');
    if (close == std::string::npos || close == 1) return false;
    address->host = item.substr(1, close - 1);
    address->bracketed = true;
    const std::string rest = item.substr(close + 1);
    if (rest.empty()) return true;
    return rest[0] == ':' && ParsePort(rest.substr(1), &address->port);
  }
  if (item.empty() || item.find_first_of("[]") != std::string::npos) return false;
  const size_t colons = static_cast<size_t>(std::count(item.begin(), item.end(), ':'));
  if (colons != 1) {
    address->host = item;
    return true;
  }
  const size_t colon = item.find(':');
  address->host = item.substr(0, colon);
  return !address->host.empty() && ParsePort(item.substr(colon + 1), &address->port);
}

}  // namespace

std::string ServiceAddress::Shown() const {
  // Appends only: GCC 12 at -O3 warns of an overlapping copy in ":" + std::string.
  std::string shown = bracketed ? "[" + host + "]" : host;
  shown += ':';
  shown += std::to_string(port);
  return shown;
}

bool IsSingleHost(const std::string& list) {
  return list.find_first_of(",[") == std::string::npos &&
         std::count(list.begin(), list.end(), ':') != 1;
}

std::string ParseServiceAddresses(const std::string& list, uint16_t default_port,
                                  std::vector<ServiceAddress>* out) {
  out->clear();
  size_t at = 0;
  for (;;) {
    const size_t comma = list.find(',', at);
    const std::string item = list.substr(at, comma == std::string::npos ? comma : comma - at);
    ServiceAddress address;
    if (!ParseOne(item, default_port, &address)) {
      out->clear();
      return "--host: \"" + item +
             "\" is not an address: give HOST, HOST:PORT or [IPv6]:PORT, separated by commas";
    }
    out->push_back(std::move(address));
    if (comma == std::string::npos) return {};
    at = comma + 1;
  }
}

}  // namespace client
