// The service killed hard in the middle of a write storm of 64 clients, natively and under
// Wine: after a restart every block holds the last write its client saw acknowledged or the
// one that client had in flight, whole. Each client owns blocks of its own, so the check does
// not depend on how the service orders or groups the writes of different clients.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <ios>
#include <memory>
#include <string>
#include <vector>

#include "client/client.h"
#include "tests/e2e/deployment.h"
#include "tests/e2e/test_clients.h"

namespace e2e {
namespace {

constexpr uint8_t kBoxType = 1;
constexpr int kAnswerMs = 10000;
// 64 clients with two blocks each fill the 64 KiB store.
constexpr uint32_t kWriters = 64, kBlocksEach = 2, kBlocks = kWriters * kBlocksEach;
constexpr size_t kSize = 512;
static_assert(kBlocks * kSize == 64 * 1024, "the writers' blocks fill the store");
constexpr uint32_t kStormMs = 2000;

class StormTest : public ::testing::TestWithParam<Platform> {};

TEST_P(StormTest, AKillDuringA64ClientWriteStormKeepsEveryAcknowledgedWriteWhole) {
  Deployment d(GetParam(), "storm");
  // All the writers come from one address: the transport's cap per address must let them in
  // (the [Tags] line keeps the deployment's classes).
  std::ofstream(d.ServerFile("srv_ZOVA_TPKT_Transport.ini"), std::ios::binary | std::ios::trunc)
      << "[Tags]\r\n127.0.0.2=1\r\n[Transport]\r\nMaxConnectionsPerAddress=" << kWriters + 16
      << "\r\n";
  std::string why;
  ASSERT_TRUE(d.Start(&why)) << why << "\n" << d.Console();
  // Killed once every writer has been writing for the storm's time, whatever the count: the
  // kill must come in the middle of it.
  const WriteStorm storm = RunWriteStormAndKill(
      [&] { return ClientOf(d, kAnswerMs); }, kBoxType, kWriters, kBlocksEach, kSize,
      kWriters * kBlocksEach * 999, [&] { d.WaitExit(0); }, kStormMs);  // SIGKILL
  for (uint32_t w = 0; w < kWriters; ++w) {
    ASSERT_GT(storm.acknowledged[w * kBlocksEach], 0u) << "writer " << w << " never got going";
  }

  ASSERT_TRUE(d.Start(&why)) << why << "\n" << d.Console();
  // After a crash the envelope library refuses what was made up to the reserve of its state
  // file, a few seconds: a request made within it is never answered, so ask again.
  client::Client probe = ClientOf(d, 1000);
  for (int attempt = 0; attempt < 15 && !probe.Read(kBoxType, 0, 1).ok(); ++attempt) {
  }
  client::Client reader = ClientOf(d, kAnswerMs);
  uint32_t newer_found = 0;
  for (uint32_t w = 0; w < kWriters; ++w) {
    uint32_t in_flight = 0;
    for (uint32_t b = w * kBlocksEach; b < (w + 1) * kBlocksEach; ++b) {
      SCOPED_TRACE(testing::Message() << "block " << b);
      const auto read = reader.Read(kBoxType, static_cast<uint16_t>(b * kSize), kSize);
      ASSERT_TRUE(read.ok()) << read.message;
      const uint32_t acked = storm.acknowledged[b];
      const bool last = read.data == (acked == 0 ? std::vector<uint8_t>(kSize, 0)
                                                 : BlockContent(b, acked, kSize));
      const bool newer = read.data == BlockContent(b, acked + 1, kSize);
      // Never older than acknowledged, never a mix of two writes.
      EXPECT_TRUE(last || newer) << "acknowledged version " << acked;
      in_flight += newer;
    }
    // A client waits for each answer: at most one of its writes was in flight at the kill.
    EXPECT_LE(in_flight, 1u) << "writer " << w;
    newer_found += in_flight;
  }
  std::cout << storm.total << " writes acknowledged before the kill; " << newer_found
            << " blocks hold the write in flight\n";
  EXPECT_EQ(d.Stop(), 0) << d.Console();
}

INSTANTIATE_TEST_SUITE_P(Platforms, StormTest, ::testing::ValuesIn(AvailablePlatforms()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace e2e
