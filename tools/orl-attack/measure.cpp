/*
 * Runs two background observers and sums log sizes. One thread repeats write, read back and
 * compare through a client, keeping timings and failures; the other polls a process's resident
 * memory and keeps the maximum. Both start in their constructors and run until a stop flag is set,
 * and their results are handed out after the join.
 */
#include "tools/orl-attack/measure.h"

#include <algorithm>
#include <filesystem>

#include "tools/orl-soak/process_figures.h"

namespace attack {

namespace {
using Clock = std::chrono::steady_clock;
constexpr uint8_t kDataType = 1;
constexpr uint64_t kMostRounds = 10000000;
}  // namespace

LegitimateClient::LegitimateClient(const std::function<client::Client()>& make, uint16_t offset)
    : client_(make()), offset_(offset), thread_([this] { Run(); }) {}

LegitimateClient::~LegitimateClient() { Stop(); }

LegitFigures LegitimateClient::Stop() {
  stop_ = true;
  // The join must come before the return, since figures_ has no lock and the thread writes to it.
  // A second call finds nothing to join and returns the same figures.
  if (thread_.joinable()) thread_.join();
  return figures_;
}

void LegitimateClient::Count(const client::Outcome& outcome, Clock::time_point began) {
  if (outcome.ok()) {
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began);
    figures_.latency_us.push_back(static_cast<uint32_t>(took.count()));
    return;
  }
  ++(outcome.failure == client::Failure::kTimeout ? figures_.timeouts : figures_.errors);
  if (figures_.first_trouble.empty()) figures_.first_trouble = outcome.message;
}

void LegitimateClient::Run() {
  std::vector<uint8_t> block(layout::kBlockSize);
  for (uint64_t round = 0; round < kMostRounds && !stop_; ++round) {
    // Byte 0 is 0, then 31, then 62 in successive rounds, so a read that returns the previous
    // round's block is noticed.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(round * 31 + i);
    Clock::time_point began = Clock::now();
    const client::Outcome wrote = client_.Write(kDataType, offset_, block);
    Count(wrote, began);
    if (!wrote.ok() || stop_) continue;
    began = Clock::now();
    const client::Outcome read =
        client_.Read(kDataType, offset_, static_cast<uint16_t>(block.size()));
    Count(read, began);
    if (read.ok() && read.data != block) {
      ++figures_.errors;
      if (figures_.first_trouble.empty()) figures_.first_trouble = "read back other bytes";
    }
  }
}

MemoryWatch::MemoryWatch(pid_t pid)
    : thread_([this, pid] {
        while (!stop_) {
          // Only this thread writes peak_kb_, so a separate load and store lose no update.
          peak_kb_ = std::max<uint64_t>(peak_kb_, soak::Measure(pid).rss_kb);
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }) {}

MemoryWatch::~MemoryWatch() { StopKb(); }

uint64_t MemoryWatch::StopKb() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  return peak_kb_;
}

uint64_t LogBytes(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code error;
  uint64_t bytes = 0;
  // A missing Logs folder sets error, which skips the loop and gives 0.
  for (fs::recursive_directory_iterator it(folder + "/Logs", error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_regular_file(error)) bytes += it->file_size(error);
  }
  return bytes;
}

}  // namespace attack
