// Kills a writer process at random moments of a write storm, made of single writes or of
// batches (deferred writes and a commit), and checks, after each kill, through a fresh
// initialisation, that every block is wholly one write's, that no acknowledged write was lost,
// and that the store is as some prefix of the writes left it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <iterator>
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
// The writes of a round go one by one (0) or in batches of this many, in turn.
constexpr uint64_t kBatches[] = {0, 4, 16, 64};
constexpr uint64_t kWritesPerRun = 100000;  // a bound for a writer the test fails to kill

struct WriterRun {
  uint64_t last_acknowledged = 0;  // 0: none
  bool failed = false;
};

// One writer from write number `first` on, killed after a random number of acknowledgements
// and a random pause; the lines still in the pipe after the kill are acknowledgements too.
WriterRun RunAndKill(const qktest::PrivateLibrary& library, uint64_t first, uint64_t batch,
                     std::mt19937& random) {
  const std::string writer = platform::FolderPart(platform::ExecutablePath()) + QK_CRASH_WRITER;
  qktest::ChildProcess child(writer, {library.Library(), std::to_string(first),
                                      std::to_string(kWritesPerRun), std::to_string(batch)});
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
    const uint64_t batch = kBatches[round % std::size(kBatches)];
    SCOPED_TRACE(testing::Message()
                 << "round " << round << ", writes from " << next << ", batches of " << batch);
    const WriterRun run = RunAndKill(library, next, batch, random);
    ASSERT_FALSE(run.failed);
    acknowledged += run.last_acknowledged + 1 - next;
    // The writes that may have been under way when the kill came: the rest of a batch.
    const uint64_t last_possible = run.last_acknowledged + std::max<uint64_t>(batch, 1);

    ASSERT_EQ(StoreInitialize(2), 0);
    std::vector<uint64_t> found(kCrashBlocks);
    for (uint32_t b = 0; b < kCrashBlocks; ++b) {
      std::vector<uint8_t> block(kCrashBlockSize);
      ASSERT_EQ(StoreReadData(block.data(), b * kCrashBlockSize, kCrashBlockSize), 0);
      const std::optional<uint64_t> write = qktest::CrashBlockWrite(block);
      ASSERT_TRUE(write.has_value()) << "block " << b << " is torn";
      found[b] = *write;
    }
    ASSERT_EQ(StoreFinalize(), 0);
    // The store after every acknowledged write, then after each one under way in turn.
    std::vector<uint64_t> expected = holds;
    for (uint64_t n = next; n <= run.last_acknowledged; ++n)
      expected[qktest::CrashBlockIndex(n)] = n;
    bool matched = expected == found;
    for (uint64_t n = run.last_acknowledged + 1; !matched && n <= last_possible; ++n) {
      expected[qktest::CrashBlockIndex(n)] = n;
      matched = expected == found;
      if (matched) landed_unacknowledged += n - run.last_acknowledged;
    }
    EXPECT_TRUE(matched) << "the store is not as any prefix of the writes left it: "
                         << testing::PrintToString(found) << " after acknowledged write "
                         << run.last_acknowledged;
    holds = found;
    next = last_possible + 1;
  }
  EXPECT_GT(acknowledged, 0u);
  std::cout << kRounds << " kills, " << acknowledged << " acknowledged writes, "
            << landed_unacknowledged << " unacknowledged writes found whole\n";
}

}  // namespace
