#pragma once
// A small TPKT server on the loopback address for tools and tests: one thread serves every
// connection, and a handler decides, frame by frame, what to answer.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace client {

class FrameServer {
 public:
  enum class Action { kAnswer, kSilent, kClose, kAnswerAndStop };
  // Fills *reply (empty on entry) for kAnswer; kSilent sends nothing; kClose drops the client;
  // kAnswerAndStop answers and ends Run once the answer is written.
  using Handler =
      std::function<Action(std::span<const uint8_t> payload, std::vector<uint8_t>* reply)>;

  // Listens on 127.0.0.1 at once, on a free port.
  explicit FrameServer(Handler handler);
  ~FrameServer();
  FrameServer(const FrameServer&) = delete;
  FrameServer& operator=(const FrameServer&) = delete;

  uint16_t Port() const;
  // Serves on the calling thread until nothing has arrived for idle_ms, max_ms have passed
  // or Stop is called; then closes the listener and every connection.
  void Run(uint32_t idle_ms, uint32_t max_ms);
  void Stop();              // from any thread
  uint64_t Frames() const;  // frames received so far

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace client
