#pragma once
// A stand-in for the service on the loopback address: it opens requests and makes answers as
// the service does, with an envelope engine configured as the server side, over a 64 KiB
// store in memory. A mode makes it misbehave on purpose.
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "client/frame_server.h"

namespace vx {
class EnvelopeEngine;
}

namespace client::testing {

// kShortBlock, kLongBlock: a read answer whose block opens to one byte fewer or more than was
// asked for. kStoreError: every read answered with the store's code for a block past its end.
// kNotLeader: every request answered as a service of a group that another leads, and none
// carried out.
enum class Mode {
  kServe,
  kSilent,
  kPlainAnswer,
  kShortAnswer,
  kClose,
  kShortBlock,
  kLongBlock,
  kStoreError,
  kNotLeader
};

class ServiceStandIn {
 public:
  // Serves on a thread of its own until destroyed, until idle for idle_ms, or (when
  // stop_after is not 0) once it has answered that many requests.
  explicit ServiceStandIn(std::shared_ptr<vx::EnvelopeEngine> engine, uint32_t idle_ms = 60000,
                          uint64_t stop_after = 0);
  ~ServiceStandIn();

  uint16_t Port() const { return server_.Port(); }
  uint64_t Frames() const { return server_.Frames(); }
  void SetMode(Mode mode) { mode_ = mode; }
  // Each answer goes out this long after its request came: a slow service.
  void SetDelayMs(uint32_t ms) { delay_ms_ = ms; }
  void WaitUntilStopped();

 private:
  using Bytes = std::vector<uint8_t>;
  FrameServer::Action Handle(std::span<const uint8_t> in, Bytes* reply);
  Bytes Read(const Bytes& request, Mode mode);
  Bytes Write(const Bytes& request);
  Bytes NotLeader(const Bytes& request);
  bool InStore(size_t offset, size_t length) const { return offset + length <= store_.size(); }

  std::shared_ptr<vx::EnvelopeEngine> engine_;
  Bytes store_;
  uint64_t stop_after_;
  uint64_t answered_ = 0;
  std::atomic<Mode> mode_{Mode::kServe};
  std::atomic<uint32_t> delay_ms_{0};
  FrameServer server_;
  std::thread thread_;
};

}  // namespace client::testing
