/*
 * Turns a log server address into an Endpoint, reading from left to right and giving up at the
 * first part that does not fit. Scheme cuts the protocol off the string, the remainder is split
 * into host and port, and Port checks the number. The host only has to be non-empty; whether it
 * can be resolved is not looked at here.
 */
#include "companions/tracelink/endpoint.h"

#include <algorithm>
#include <cctype>

namespace tracelink {

namespace {

std::string Trimmed(const std::string& text) {
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  const auto first = std::find_if_not(text.begin(), text.end(), blank);
  const auto last = std::find_if_not(text.rbegin(), text.rend(), blank).base();
  // For blank text first is the end and last the beginning, so the test avoids building a string
  // from a reversed range.
  return first < last ? std::string(first, last) : std::string();
}

// True for TCP, false for UDP, none for anything else. The scheme is removed from rest as soon as
// "://" is found, even when it is unknown.
std::optional<bool> Scheme(std::string& rest) {
  const size_t colon = rest.find("://");
  if (colon == std::string::npos) return std::nullopt;
  std::string scheme = rest.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  rest.erase(0, colon + 3);
  if (scheme == "tcp") return true;
  if (scheme == "udp") return false;
  return std::nullopt;
}

std::optional<uint16_t> Port(const std::string& digits) {
  // Five digits at most also keeps stoul from overflowing.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  if (!std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return std::nullopt;
  }
  const unsigned long value = std::stoul(digits);
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

}  // namespace

std::optional<Endpoint> ParseEndpoint(const std::string& parameter) {
  std::string rest = Trimmed(parameter);
  const std::optional<bool> stream = Scheme(rest);
  if (!stream) return std::nullopt;
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  std::string host;
  size_t port_at;
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    // In "[::1]:514" close is 4, so the host is "::1" and the port starts at 6. When the bracket
    // ends the text, compare sees an empty piece and the address is refused.
    if (close == std::string::npos || rest.compare(close + 1, 1, ":") != 0) return std::nullopt;
    host = rest.substr(1, close - 1);
    port_at = close + 2;
  } else {
    const size_t colon = rest.rfind(':');
    // A second colon outside brackets means a bare IPv6 address, where host and port cannot be
    // told apart.
    if (colon == std::string::npos || rest.find(':') != colon) return std::nullopt;
    host = rest.substr(0, colon);
    port_at = colon + 1;
  }
  const std::optional<uint16_t> port = Port(rest.substr(port_at));
  if (host.empty() || !port) return std::nullopt;
  return Endpoint{*stream, host, *port};
}

}  // namespace tracelink
