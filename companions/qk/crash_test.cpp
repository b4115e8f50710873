// Kills a writer process at random moments of a write storm and checks, after each kill,
// through a fresh initialisation, that every block is wholly one write's and that no
// acknowledged write was lost.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <random>
#include <thread>

#include "companions/qk/testing/child_process.h"
#include "companions/qk/testing/crash_block.h"
#include "companions/qk/testing/private_library.h"
#include "libs/uStoreLib.h"
#include "platform/platform.h"

namespace {

using qktest::kCrashBlocks;
using qktest::kCrashBlockSize;

constexpr int kRounds = 100;
constexpr uint64_t kWritesPerRun = 100000;  // a bound for a writer the test fails to kill

struct WriterRun {
  uint64_t last_acknowledged = 0;  // 0: none
  bool failed = false;
};

// One writer from write number `first` on, killed after a random number of acknowledgements
// and a random pause; the lines still in the pipe after the kill are acknowledgements too.
WriterRun RunAndKill(const qktest::PrivateLibrary& library, uint64_t first, std::mt19937& random) {
  const std::string writer = platform::FolderPart(platform::ExecutablePath()) + QK_CRASH_WRITER;
  qktest::ChildProcess child(
      writer, {library.Library(), std::to_string(first), std::to_string(kWritesPerRun)});
  WriterRun run;
  run.last_acknowledged = first - 1;
  if (!child.Started()) {
    ADD_FAILURE() << "cannot start " << writer;
    run.failed = true;
    return run;
  }
  // Mostly soon, sometimes after the journal has had to start again from its beginning
  // (about 250 blocks), so that kills also land around the store's flush.
  const bool long_run = std::uniform_int_distribution<int>(0, 4)(random) == 0;
  const int kill_after = std::uniform_int_distribution<int>(0, long_run ? 700 : 150)(random);
  const auto pause = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random));
  bool killed = false;
  std::string line;
  for (int lines = 0; child.ReadLine(&line); ++lines) {
    if (line != "ACK " + std::to_string(run.last_acknowledged + 1)) {
      ADD_FAILURE() << "writer said: " << line;
      run.failed = true;
    }
    ++run.last_acknowledged;
    if (!killed && lines >= kill_after) {
      std::this_thread::sleep_for(pause);
      child.Kill();
      killed = true;
    }
  }
  if (!killed) child.Kill();  // it ended before the moment came (for example during start)
  child.Wait();
  return run;
}

TEST(QkCrash, EveryBlockIsWhollyOldOrNewAndNoAcknowledgedWriteIsLost) {
  qktest::PrivateLibrary library("qk-crash");
  library.Clean();
  library.WriteSettings("[Type2]\r\nPath=crash.dat\r\nSize=" +
                        std::to_string(kCrashBlocks * kCrashBlockSize) + "\r\nCreate=yes\r\n");
  const unsigned seed = std::random_device()();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  LoadStoreLibrary(library.Library());

  std::vector<uint64_t> holds(kCrashBlocks, 0);  // the write each block held after the last kill
  uint64_t next = 1, acknowledged = 0, landed_unacknowledged = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round << ", writes from " << next);
    const WriterRun run = RunAndKill(library, next, random);
    ASSERT_FALSE(run.failed);
    acknowledged += run.last_acknowledged + 1 - next;
    std::vector<uint64_t> expected = holds;
    for (uint64_t n = next; n <= run.last_acknowledged; ++n)
      expected[qktest::CrashBlockIndex(n)] = n;
    // The one write that may have been under way when the kill came.
    const uint64_t in_flight = run.last_acknowledged + 1;

    ASSERT_EQ(StoreInitialize(2), 0);
    for (uint32_t b = 0; b < kCrashBlocks; ++b) {
      std::vector<uint8_t> block(kCrashBlockSize);
      ASSERT_EQ(StoreReadData(block.data(), b * kCrashBlockSize, kCrashBlockSize), 0);
      const std::optional<uint64_t> write = qktest::CrashBlockWrite(block);
      ASSERT_TRUE(write.has_value()) << "block " << b << " is torn";
      const bool new_one = *write == in_flight && qktest::CrashBlockIndex(in_flight) == b;
      EXPECT_TRUE(*write == expected[b] || new_one)
          << "block " << b << " holds write " << *write << ", expected " << expected[b];
      landed_unacknowledged += new_one;
      holds[b] = *write;
    }
    ASSERT_EQ(StoreFinalize(), 0);
    next = in_flight + 1;
  }
  EXPECT_GT(acknowledged, 0u);
  std::cout << kRounds << " kills, " << acknowledged << " acknowledged writes, "
            << landed_unacknowledged << " unacknowledged writes found whole\n";
}

}  // namespace
