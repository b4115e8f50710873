// flush-rate: how many 4 KiB writes per second this file system makes durable, one at a time,
// each followed by a flush to the medium. It writes through the store library's own file
// layer (the same write and flush calls its journal makes), into a preallocated file that it
// overwrites in turn, as the journal does: this is the ceiling of the store's durable writes
// made one by one. Then the ceiling of writes that share a flush: N journal records (a 24-byte
// head and a 4 KiB block, one call each) written one after the other, then one flush, for each
// N of --batches.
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
constexpr size_t kRecordHead = 24;                 // a journal record's head before its block
constexpr uint64_t kRecordsInFile = kFileSize / (kRecordHead + kBlock);

constexpr const char* kUsage =
    "usage: flush-rate [--folder DIR (.)] [--duration-ms N (3000)] [--batches N,N,...]\n"
    "                  [--batch-ms N (--duration-ms)]\n"
    "Writes 4 KiB and flushes it to the medium, again and again for N ms, in a scratch file\n"
    "in DIR, and prints the rate and the latency of one write with its flush. With --batches\n"
    "(at most 1024 each), then for each count that many journal records of 24 + 4096 bytes\n"
    "and one flush, again and again for --batch-ms: the writes per second and the latency of\n"
    "one batch with its flush.\n";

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

// Batches of `records` journal records, each batch flushed once, for duration_ms: completed
// counts the records, latency_us is of whole batches; none after a failure.
load::Report MeasureBatches(qk::os::File& file, uint32_t records, uint32_t duration_ms) {
  std::vector<uint8_t> head(kRecordHead, 0xA5), block(kBlock, 0x5A);
  load::Report report;
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + std::chrono::milliseconds(duration_ms);
  uint64_t next = 0;
  for (;;) {
    const Clock::time_point begin = Clock::now();
    if (begin >= end) break;
    for (uint32_t r = 0; r < records; ++r, ++next) {
      head[0] = static_cast<uint8_t>(next);
      const uint64_t at = (next % kRecordsInFile) * (kRecordHead + kBlock);
      if (!file.WriteAt(at, head.data(), head.size(), block.data(), block.size())) return {};
    }
    if (!file.Flush()) return {};
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begin);
    report.latency_us.push_back(static_cast<uint32_t>(took.count()));
  }
  report.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  report.completed = uint64_t{records} * report.latency_us.size();
  std::sort(report.latency_us.begin(), report.latency_us.end());
  return report;
}

// "1,4,16" as counts of 1 to 1024; false on anything else.
bool ParseCounts(const std::string& text, std::vector<uint32_t>* counts) {
  size_t from = 0;
  while (from <= text.size()) {
    const size_t comma = std::min(text.find(',', from), text.size());
    const std::string item = text.substr(from, comma - from);
    if (item.empty() || item.size() > 4 ||
        item.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    const auto n = static_cast<uint32_t>(std::stoul(item));
    if (n < 1 || n > 1024) return false;
    counts->push_back(n);
    from = comma + 1;
  }
  return !counts->empty();
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder = ".";
  uint32_t duration_ms = 3000, batch_ms = 0;
  std::string batches;
  bool help = false;
  client::ArgParser parser;
  parser.Text("--folder", &folder);
  parser.Number("--duration-ms", 1, 3600000, &duration_ms);
  parser.Text("--batches", &batches);
  parser.Number("--batch-ms", 1, 3600000, &batch_ms);
  parser.Flag("--help", &help);
  std::string mistake = parser.Parse(platform::CommandLineArguments(argc, argv));
  std::vector<uint32_t> counts;
  if (mistake.empty() && parser.Seen("--batches") && !ParseCounts(batches, &counts)) {
    mistake = "--batches takes counts from 1 to 1024 separated by commas, not \"" + batches + "\"";
  }
  if (auto done = client::HelpOrMistake("flush-rate", help, mistake, kUsage)) return *done;
  if (batch_ms == 0) batch_ms = duration_ms;
  const std::string path = (fs::path(folder) / "flush-rate.tmp").string();
  load::Report report;
  std::vector<load::Report> batched;
  {
    qk::os::File file;
    if (Prepare(file, path)) {
      report = Measure(file, duration_ms);
      for (uint32_t n : counts) {
        if (report.completed == 0) break;
        batched.push_back(MeasureBatches(file, n, batch_ms));
        if (batched.back().completed == 0) report = {};
      }
    }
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
  for (size_t i = 0; i < counts.size(); ++i) {
    const load::Report& b = batched[i];
    std::printf(
        "batch %u: writes/s %.0f  flushes/s %.0f  latency ms: p50 %.3f  p99 %.3f  "
        "p99.9 %.3f\n",
        counts[i], b.RequestsPerSecond(), b.latency_us.size() / b.seconds, b.PercentileMs(0.5),
        b.PercentileMs(0.99), b.PercentileMs(0.999));
  }
  return 0;
}
