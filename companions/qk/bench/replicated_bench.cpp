// Rates of the replicated store against a running cluster: 4 KiB lone writes, batches of
// writes made durable by one commit, and 4 KiB reads, from 1, 16 and 64 clients at once (a
// store each), beside the database's own rate for the same rows written straight through
// ODBC in the same run (whole rows by their key). Connecting is not counted.
// Usage: qk_replicated_bench "CONNECTION STRING" [SECONDS per figure, 3]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "companions/qk/codes.h"
#include "companions/qk/odbc_session.h"
#include "companions/qk/replicated_store.h"

namespace {

constexpr uint32_t kBlock = 4096;
constexpr uint32_t kBlocksPerClient = 16;
constexpr uint32_t kBatch = 16;

enum class Kind { kWrite, kBatch, kRead, kRaw, kRawRead };

// Operations per second (blocks written or read) of clients running kind for the time given;
// negative when a call failed.
double Rate(const std::string& connection, uint32_t clients, Kind kind, double seconds) {
  qk::ReplicatedSettings settings;
  settings.connection = connection;
  settings.table = "bench_blocks";
  settings.size = uint64_t{kBlock} * kBlocksPerClient * 64;
  settings.create = true;
  std::atomic<bool> stop{false}, failed{false}, go{false};
  std::atomic<uint32_t> ready{0};
  std::atomic<uint64_t> done{0};
  std::vector<std::thread> threads;
  for (uint32_t c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      qk::ReplicatedStore store;
      qk::odbc::Session raw;
      const bool straight = kind == Kind::kRaw || kind == Kind::kRawRead;
      if (straight ? !raw.Connect(connection, 10) : store.Open(settings) != qk::kOk) {
        failed = true;
        ++ready;
        return;
      }
      // The clock starts once every client is connected.
      ++ready;
      while (!go) std::this_thread::yield();
      std::vector<uint8_t> block(kBlock, static_cast<uint8_t>(c));
      std::mt19937 random(c);
      const uint32_t base = c * kBlocksPerClient;
      uint64_t count = 0;
      while (!stop && !failed) {
        const uint32_t at = base + random() % kBlocksPerClient;
        bool ok = true;
        if (kind == Kind::kWrite) {
          ok = store.Write(block.data(), at * kBlock, kBlock) == qk::kOk;
          count += 1;
        } else if (kind == Kind::kRead) {
          ok = store.Read(block.data(), at * kBlock, kBlock) == qk::kOk;
          count += 1;
        } else if (kind == Kind::kRawRead) {
          ok = raw.QueryBytes("SELECT data FROM bench_blocks WHERE block = ?",
                              {qk::odbc::Param::Integer(at)}, block.data(), kBlock);
          count += 1;
        } else if (kind == Kind::kBatch) {
          for (uint32_t i = 0; i < kBatch && ok; ++i) {
            ok = store.WriteDeferred(block.data(), (base + i) * kBlock, kBlock) == qk::kOk;
          }
          ok = ok && store.Commit() == qk::kOk;
          count += kBatch;
        } else {
          // The same rows replaced whole, one transaction of kBatch statements.
          int64_t rows = 0;
          ok = raw.SetAutocommit(false);
          for (uint32_t i = 0; i < kBatch && ok; ++i) {
            ok = raw.Execute("UPDATE bench_blocks SET data = ? WHERE block = ?",
                             {qk::odbc::Param::Bytes(block.data(), kBlock),
                              qk::odbc::Param::Integer(base + i)},
                             &rows) &&
                 rows == 1;
          }
          ok = ok && raw.EndTransaction(true) && raw.SetAutocommit(true);
          count += kBatch;
        }
        if (!ok) failed = true;
      }
      done += count;
    });
  }
  while (ready < clients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  go = true;
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& thread : threads) thread.join();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return failed ? -1 : static_cast<double>(done) / took.count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: qk_replicated_bench \"CONNECTION STRING\" [SECONDS]\n");
    return 2;
  }
  const std::string connection = argv[1];
  const double seconds = argc > 2 ? std::stod(argv[2]) : 3;
  // Makes the table and its rows once.
  if (Rate(connection, 1, Kind::kRead, 0.1) < 0) {
    std::fprintf(stderr, "the store cannot be opened\n");
    return 1;
  }
  std::printf(
      "clients | lone 4 KiB writes/s | blocks/s in batches of %u | database's own, "
      "same batches | 4 KiB reads/s\n",
      kBatch);
  for (uint32_t clients : {1u, 16u, 64u}) {
    const double write = Rate(connection, clients, Kind::kWrite, seconds);
    const double batch = Rate(connection, clients, Kind::kBatch, seconds);
    const double raw = Rate(connection, clients, Kind::kRaw, seconds);
    const double read = Rate(connection, clients, Kind::kRead, seconds);
    const double raw_read = Rate(connection, clients, Kind::kRawRead, seconds);
    std::printf("%7u | %19.0f | %25.0f | %29.0f | %13.0f | %23.0f\n", clients, write, batch, raw,
                read, raw_read);
    std::fflush(stdout);
  }
  return 0;
}
