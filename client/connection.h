#pragma once
// One TCP connection that carries TPKT frames, with a time limit on every operation.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace client {

enum class IoStatus { kOk, kTimedOut, kClosed, kFailed };

struct IoResult {
  IoStatus status = IoStatus::kOk;
  std::string text;  // what went wrong, one line; empty on kOk
  bool ok() const { return status == IoStatus::kOk; }
};

class Connection {
 public:
  Connection();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // shown names the address in the messages; empty: host:port.
  IoResult Connect(const std::string& host, uint16_t port, uint32_t timeout_ms,
                   const std::string& shown = "");
  // Sends one frame; the payload size must be valid for TPKT.
  IoResult Send(std::span<const uint8_t> payload, uint32_t timeout_ms);
  // Waits for the next frame; *payload gets its bytes.
  IoResult Receive(std::vector<uint8_t>* payload, uint32_t timeout_ms);
  // A connection that timed out or failed is closed: what it carried is out of step.
  bool IsOpen() const;
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace client
