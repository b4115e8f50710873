/*
 * Socket helpers for tests: Send and Receive loop over partial transfers until the whole buffer
 * has moved, and ReceiveFrame uses Receive to read back what Frame builds.
 */
#include "companions/tpkt/testing/test_net.h"

#include <algorithm>

namespace testnet {

bool Socket::Send(const void* data, size_t size) {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    long sent = SendSome(next, size);
    if (sent <= 0) return false;
    next += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

bool Socket::Receive(void* data, size_t size) {
  char* next = static_cast<char*>(data);
  while (size > 0) {
    long got = ReceiveSome(next, size);
    if (got <= 0) return false;
    next += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

bool Socket::WaitClosed() {
  char sink[4096];
  for (;;) {
    long got = ReceiveSome(sink, sizeof sink);
    if (got == 0) return true;
    // A reset counts as closed too; another error does not.
    if (got < 0) return LastWasReset();
  }
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = other.handle_;
    // Ownership of the handle has moved, so other must no longer refer to it.
    other.handle_ = -1;
  }
  return *this;
}

uint16_t FreePort() {
  Listener listener;
  return listener.Port();
}

std::vector<uint8_t> Frame(const std::vector<uint8_t>& payload) {
  // The length counts the 4 header bytes and goes high byte first: 300 bytes of payload give 304,
  // stored as 1 and 48. It has 16 bits, so the payload may have at most 65531 bytes.
  const size_t size = payload.size() + 4;
  std::vector<uint8_t> frame(size);
  frame[0] = 3;
  frame[2] = static_cast<uint8_t>(size >> 8);
  frame[3] = static_cast<uint8_t>(size);
  std::copy(payload.begin(), payload.end(), frame.begin() + 4);
  return frame;
}

bool ReceiveFrame(Socket& socket, std::vector<uint8_t>* payload) {
  uint8_t header[4];
  if (!socket.Receive(header, sizeof header) || header[0] != 3 || header[1] != 0) return false;
  size_t size = size_t{header[2]} << 8 | header[3];
  // Refuses an empty payload and keeps size - 4 from wrapping below zero.
  if (size < 5) return false;
  payload->resize(size - 4);
  return socket.Receive(payload->data(), payload->size());
}

}  // namespace testnet
