#pragma once
// Plain blocking loopback sockets for the tests and the benchmark of the transport library,
// independent of the library's own I/O code. Every receive waits a bounded time, so a test
// that goes wrong fails instead of hanging.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testnet {

class Socket {
 public:
  Socket() = default;
  explicit Socket(intptr_t handle) : handle_(handle) {}
  Socket(Socket&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
  Socket& operator=(Socket&& other) noexcept;
  ~Socket() { Close(); }

  // To 127.0.0.1:port, from the given local address when there is one; invalid on failure.
  static Socket Connect(uint16_t port, const std::string& source = "");

  bool Valid() const { return handle_ != -1; }
  bool Send(const void* data, size_t size);
  bool Send(const std::vector<uint8_t>& data) { return Send(data.data(), data.size()); }
  // Exactly size bytes; false when the connection ended or the time limit passed first.
  bool Receive(void* data, size_t size);
  // True once the peer has closed the connection (end of stream or reset); what arrives
  // before that is dropped.
  bool WaitClosed();
  void SetReceiveBuffer(int bytes);
  void Close();
  // Closes with a reset instead of the orderly end of stream.
  void Reset();

 private:
  // One send or receive call of the system: bytes moved, 0 at the end of the stream, <0 on
  // failure.
  long SendSome(const char* data, size_t size);
  long ReceiveSome(char* data, size_t size);
  // Whether the last failure was the peer resetting the connection.
  static bool LastWasReset();

  intptr_t handle_ = -1;
};

// A listening socket on 127.0.0.1.
class Listener {
 public:
  explicit Listener(uint16_t port = 0);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  bool Valid() const { return handle_ != -1; }
  uint16_t Port() const { return port_; }
  Socket Accept();  // waits without a limit; invalid once the listener is closed
  void Close();

 private:
  intptr_t handle_ = -1;
  uint16_t port_ = 0;
};

// A port that was free a moment ago.
uint16_t FreePort();
// The system's code for "address already in use".
int AddressInUseCode();
// So that one process can hold many sockets at once.
void RaiseDescriptorLimit(size_t wanted);

// TPKT frames as a peer writes and reads them.
std::vector<uint8_t> Frame(const std::vector<uint8_t>& payload);
bool ReceiveFrame(Socket& socket, std::vector<uint8_t>* payload);

}  // namespace testnet
