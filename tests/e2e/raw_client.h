#pragma once
// A test client that sends decoded requests of any form, sealed or not, from a chosen local
// address, and tells a closed connection from a quiet one without closing it itself.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vx {
class EnvelopeEngine;
}

namespace e2e {

enum class Wait { kData, kQuiet, kClosed };

class RawClient {
 public:
  RawClient(const std::string& client_settings, uint16_t port, int32_t outer_type,
            const std::string& local_address = "127.0.0.1");
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  vx::EnvelopeEngine& Engine() { return *engine_; }

  bool SendSealed(const std::vector<uint8_t>& plain);
  bool SendFrame(const std::vector<uint8_t>& payload);  // TPKT-framed, not sealed
  bool SendBytes(const std::vector<uint8_t>& bytes);    // as they are
  // The next answer, opened; nothing when none came in time or it did not open.
  std::optional<std::vector<uint8_t>> Answer(int timeout_ms);
  // Waits for the next frame without consuming a partial one.
  Wait Poll(int timeout_ms);

 private:
  bool ReadExactly(uint8_t* out, size_t size, int timeout_ms);

  int socket_ = -1;
  int32_t outer_type_;
  std::shared_ptr<vx::EnvelopeEngine> engine_;
};

// Request bytes of the protocol, with any header values.
std::vector<uint8_t> Request(uint8_t command, uint8_t type, uint16_t offset, uint16_t length,
                             const std::vector<uint8_t>& data = {});

}  // namespace e2e
