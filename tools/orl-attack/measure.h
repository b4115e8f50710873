#pragma once
// What orl-attack measures beside the attacks: a legitimate client's latency, the service's
// peak resident memory, and its log's size.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"

namespace attack {

struct LegitFigures {
  std::vector<uint32_t> latency_us;  // of the requests answered
  int timeouts = 0;
  int errors = 0;  // any other failure, or a read that gave other bytes than written
  std::string first_trouble;
};

// Writes a 4 KiB block at `offset` and reads it back, over and over, on a thread of its own.
class LegitimateClient {
 public:
  // make: the client, connected on first use.
  LegitimateClient(const std::function<client::Client()>& make, uint16_t offset);
  ~LegitimateClient();
  LegitFigures Stop();

 private:
  void Run();
  void Count(const client::Outcome& outcome, std::chrono::steady_clock::time_point began);

  client::Client client_;
  uint16_t offset_;
  std::atomic<bool> stop_{false};
  LegitFigures figures_;
  std::thread thread_;
};

// The highest resident memory of a process, sampled every 20 ms until Stop().
class MemoryWatch {
 public:
  explicit MemoryWatch(pid_t pid);
  ~MemoryWatch();
  uint64_t StopKb();

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> peak_kb_{0};
  std::thread thread_;
};

// The bytes of every log file under folder/Logs.
uint64_t LogBytes(const std::string& folder);

}  // namespace attack
