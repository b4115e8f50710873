// flush-rate: how many 4 KiB writes per second this file system makes durable, one at a time,
// each followed by a flush to the medium. It writes through the store library's own file
// layer (the same write and flush calls its journal makes), into a preallocated file that it
// overwrites in turn, as the journal does: this is the ceiling of the store's durable writes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "client/arg_parser.h"
#include "companions/qk/os.h"
#include "platform/platform.h"
#include "tools/orl-load/load.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kBlock = 4096;
constexpr uint64_t kFileSize = uint64_t{1} << 20;  // the journal's size

constexpr const char* kUsage =
    "usage: flush-rate [--folder DIR (.)] [--duration-ms N (3000)]\n"
    "Writes 4 KiB and flushes it to the medium, again and again for N ms, in a scratch file\n"
    "in DIR, and prints the rate and the latency of one write with its flush.\n";

// The file made and filled with real data, so that the writes measured only overwrite.
bool Prepare(qk::os::File& file, const std::string& path) {
  const std::vector<uint8_t> zeros(kFileSize);
  return file.Open(path, true) == qk::os::File::Opened::kYes && file.Resize(0) &&
         file.WriteAt(0, zeros.data(), zeros.size()) && file.Flush();
}

// The durable writes made in duration_ms; none after a failure.
load::Report Measure(qk::os::File& file, uint32_t duration_ms) {
  std::vector<uint8_t> block(kBlock, 0x5A);
  load::Report report;
  std::vector<uint32_t>& latency_us = report.latency_us;
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + std::chrono::milliseconds(duration_ms);
  for (uint64_t i = 0;; ++i) {
    const Clock::time_point begin = Clock::now();
    if (begin >= end) break;
    block[0] = static_cast<uint8_t>(i);
    if (!file.WriteAt((i * kBlock) % kFileSize, block.data(), kBlock) || !file.Flush()) {
      return {};
    }
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begin);
    latency_us.push_back(static_cast<uint32_t>(took.count()));
  }
  report.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  report.completed = latency_us.size();
  std::sort(latency_us.begin(), latency_us.end());
  return report;
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder = ".";
  uint32_t duration_ms = 3000;
  bool help = false;
  client::ArgParser parser;
  parser.Text("--folder", &folder);
  parser.Number("--duration-ms", 1, 3600000, &duration_ms);
  parser.Flag("--help", &help);
  const std::string mistake = parser.Parse(platform::CommandLineArguments(argc, argv));
  if (auto done = client::HelpOrMistake("flush-rate", help, mistake, kUsage)) return *done;
  const std::string path = (fs::path(folder) / "flush-rate.tmp").string();
  load::Report report;
  {
    qk::os::File file;
    if (Prepare(file, path)) report = Measure(file, duration_ms);
  }
  std::error_code ignored;
  fs::remove(path, ignored);
  if (report.completed == 0) {
    std::cerr << "flush-rate: cannot write and flush " << path << "\n";
    return 1;
  }
  std::printf("flush-rate: %llu durable 4 KiB writes in %.3f s\n",
              static_cast<unsigned long long>(report.completed), report.seconds);
  std::printf("writes/s: %.0f\n", report.RequestsPerSecond());
  std::printf("latency ms: p50 %.3f  p99 %.3f  p99.9 %.3f\n", report.PercentileMs(0.5),
              report.PercentileMs(0.99), report.PercentileMs(0.999));
  return 0;
}
