#include "tests/e2e/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "client/envelope.h"
#include "protocol/layout.h"

namespace e2e {
namespace {

sockaddr_in Loopback(const std::string& address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  return a;
}

}  // namespace

RawClient::RawClient(const std::string& client_settings, uint16_t port, int32_t outer_type,
                     const std::string& local_address)
    : outer_type_(outer_type) {
  std::string error;
  engine_ = client::LoadEngine(client_settings, &error);
  if (!engine_) throw std::runtime_error(error);
  socket_ = socket(AF_INET, SOCK_STREAM, 0);
  // Local port 0 lets the system pick a free one; the local address matters because it is the peer
  // address the service sees.
  sockaddr_in local = Loopback(local_address, 0), remote = Loopback("127.0.0.1", port);
  int one = 1;
  // Small frames leave at once instead of waiting for earlier ones to be acknowledged.
  setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(socket_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    throw std::runtime_error("cannot connect from " + local_address);
  }
}

RawClient::~RawClient() { close(socket_); }

bool RawClient::SendBytes(const std::vector<uint8_t>& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a connection the
    // peer has closed a false result here instead of a SIGPIPE that ends the test program.
    ssize_t n = send(socket_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool RawClient::SendFrame(const std::vector<uint8_t>& payload) {
  // The length counts the header too, high byte first: a payload of 300 gives 304, sent as 1 and
  // 48. The field has 16 bits, so a payload may have at most 65531 bytes.
  const size_t total = payload.size() + 4;
  std::vector<uint8_t> frame = {3, 0, static_cast<uint8_t>(total >> 8),
                                static_cast<uint8_t>(total & 0xFF)};
  frame.insert(frame.end(), payload.begin(), payload.end());
  return SendBytes(frame);
}

bool RawClient::SendSealed(const std::vector<uint8_t>& plain) {
  std::vector<uint8_t> sealed;
  if (client::EnvelopeTransform(*engine_, outer_type_, client::kEncode, plain, &sealed) != 0) {
    return false;
  }
  return SendFrame(sealed);
}

Wait RawClient::Poll(int timeout_ms) {
  pollfd p{socket_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return Wait::kQuiet;
  uint8_t byte;
  // The peek leaves the byte in place for ReadExactly. A socket that is ready but yields nothing
  // has reached its end or failed, and both count as closed.
  return recv(socket_, &byte, 1, MSG_PEEK) > 0 ? Wait::kData : Wait::kClosed;
}

bool RawClient::ReadExactly(uint8_t* out, size_t size, int timeout_ms) {
  for (size_t got = 0; got < size;) {
    // The time-out applies to each wait, not to the whole read, so a frame that trickles in may
    // take longer than timeout_ms.
    if (Poll(timeout_ms) != Wait::kData) return false;
    ssize_t n = recv(socket_, out + got, size - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::vector<uint8_t>> RawClient::Answer(int timeout_ms) {
  uint8_t header[4];
  if (!ReadExactly(header, 4, timeout_ms)) return std::nullopt;
  const size_t total = (header[2] << 8) | header[3];
  // A total below 5 means no payload; refusing it here also keeps the subtraction below from
  // wrapping round.
  if (header[0] != 3 || total < 5) return std::nullopt;
  std::vector<uint8_t> sealed(total - 4), plain;
  if (!ReadExactly(sealed.data(), sealed.size(), timeout_ms)) return std::nullopt;
  if (client::EnvelopeTransform(*engine_, outer_type_, client::kDecode, sealed, &plain) != 0) {
    return std::nullopt;
  }
  return plain;
}

std::vector<uint8_t> Request(uint8_t command, uint8_t type, uint16_t offset, uint16_t length,
                             const std::vector<uint8_t>& data) {
  std::vector<uint8_t> bytes(layout::kHeaderSize);
  bytes[layout::kCommandAt] = command;
  bytes[layout::kDataEnvelopeTypeAt] = type;
  layout::PutU16(bytes.data() + layout::kOffsetAt, offset);
  // The length is written as given and never compared with the size of data, so a test can send a
  // header that contradicts its body.
  layout::PutU16(bytes.data() + layout::kLengthAt, length);
  bytes.insert(bytes.end(), data.begin(), data.end());
  return bytes;
}

}  // namespace e2e
