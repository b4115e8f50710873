// orl-load's sessions and figures against the service stand-in and a raw echo, in-process.
#include "tools/orl-load/load.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "client/frame_server.h"
#include "client/testing/key_folder.h"
#include "client/testing/service_stand_in.h"
#include "tools/orl-load/raw_frames.h"

namespace load {
namespace {

using client::FrameServer;

client::ClientSettings At(uint16_t port) {
  client::ClientSettings settings;
  settings.port = port;
  return settings;
}

// EXPECT_EQ does not end the test, so a session that failed to connect is reported but still
// returned to the caller.
template <typename Make>
std::vector<std::unique_ptr<Session>> Connected(size_t count, Make make) {
  std::vector<std::unique_ptr<Session>> sessions;
  for (size_t i = 0; i < count; ++i) {
    sessions.push_back(make());
    EXPECT_EQ(sessions.back()->Connect(), "");
  }
  return sessions;
}

Plan Requests(std::vector<Op> ops, uint32_t requests) {
  Plan plan;
  plan.ops = std::move(ops);
  // A 4 KiB block at 61440 ends at 65536, exactly the end of a 64 KiB store, so all three offsets
  // suit every operation.
  plan.offsets = {0, 4096, 61440};
  plan.requests = requests;
  return plan;
}

// Three sessions sharing one engine send 20 requests each, five rounds of the four-operation mix,
// hence the 60 expected below.
TEST(Load, EveryMixRunsAgainstTheStandIn) {
  client::testing::KeyFolder keys;
  client::testing::ServiceStandIn service(keys.Engine("server.ini"));
  auto engine = keys.Engine("client.ini");
  const std::vector<Op> mix = {Op::kRead16, Op::kWrite16, Op::kRead4k, Op::kWrite4k};
  auto sessions = Connected(3, [&] { return MakeEnvelopedSession(At(service.Port()), engine, 1); });
  Report report = RunLoad(sessions, Requests(mix, 20));
  EXPECT_EQ(report.failures, 0u) << report.first_failure;
  EXPECT_EQ(report.completed, 60u);
  // Equal to the completed requests, so neither connecting nor a repeated request added a frame.
  EXPECT_EQ(service.Frames(), 60u);
  EXPECT_TRUE(std::is_sorted(report.latency_us.begin(), report.latency_us.end()));
  EXPECT_GT(report.RequestsPerSecond(), 0);
}

// Client i starts at address i, and one that is refused moves on to the next.
TEST(Load, SessionsSpreadOverTheAddressesAndMoveOn) {
  client::testing::KeyFolder keys;
  client::testing::ServiceStandIn first(keys.Engine("server.ini")),
      second(keys.Engine("server.ini"));
  auto engine = keys.Engine("client.ini");
  uint16_t refused;
  {
    FrameServer closed([](std::span<const uint8_t>, std::vector<uint8_t>*) {
      return FrameServer::Action::kSilent;
    });
    refused = closed.Port();
  }
  struct Case {
    std::vector<uint16_t> ports;
    uint64_t first_frames, second_frames;
  } const cases[] = {
      {{first.Port(), second.Port()}, 40, 40},
      {{refused, second.Port()}, 0, 80},
  };
  for (const Case& c : cases) {
    const uint64_t first_before = first.Frames(), second_before = second.Frames();
    size_t made = 0;
    auto sessions = Connected(4, [&] {
      client::ClientSettings settings;
      for (uint16_t port : c.ports) settings.addresses.push_back({"127.0.0.1", port, false});
      settings.first_address = made++;
      return MakeEnvelopedSession(settings, engine, 1);
    });
    Report report = RunLoad(sessions, Requests({Op::kRead16, Op::kWrite16}, 20));
    EXPECT_EQ(report.failures, 0u) << report.first_failure;
    EXPECT_EQ(first.Frames() - first_before, c.first_frames);
    EXPECT_EQ(second.Frames() - second_before, c.second_frames);
  }
}

TEST(Load, RawSessionsAgainstTheEcho) {
  // Answers by payload size alone: the size of a raw read or write request gets the matching
  // answer size, and anything else closes the connection.
  FrameServer echo([](std::span<const uint8_t> in, std::vector<uint8_t>* reply) {
    auto size = raw_frames::AnswerPayload(in.size());
    if (!size) return FrameServer::Action::kClose;
    reply->resize(*size);
    return FrameServer::Action::kAnswer;
  });
  // Run occupies its thread until Stop, so the test must call Stop before join or it would wait on
  // a server still running.
  std::thread serving([&] { echo.Run(60000, 120000); });
  auto sessions = Connected(2, [&] { return MakeRawSession(At(echo.Port())); });
  Report report = RunLoad(sessions, Requests({Op::kRead4k, Op::kWrite4k}, 25));
  EXPECT_EQ(report.failures, 0u) << report.first_failure;
  EXPECT_EQ(report.completed, 50u);
  // The session refuses this operation before it touches the connection, so the echo never sees
  // it.
  EXPECT_EQ(sessions[0]->Do(Op::kRead16, 0), "raw mode has 4 KiB reads and writes only");
  echo.Stop();
  serving.join();
}

TEST(Load, ASessionStopsAtItsFirstFailure) {
  client::testing::KeyFolder keys;
  client::testing::ServiceStandIn service(keys.Engine("server.ini"));
  auto engine = keys.Engine("client.ini");
  auto sessions = Connected(2, [&] { return MakeEnvelopedSession(At(service.Port()), engine, 1); });
  Plan plan = Requests({Op::kRead4k}, 10);
  // A 4096-byte read from 65000 would end at 69096, beyond 65536, so each session's first request
  // fails.
  plan.offsets = {65000};  // past the end of the 64 KiB store
  Report report = RunLoad(sessions, plan);
  // One failure per session: each gives up after its first request, where going on would have made
  // 20 failures and 20 frames.
  EXPECT_EQ(report.failures, 2u);
  EXPECT_EQ(report.completed, 0u);
  EXPECT_NE(report.first_failure.find("store result 2"), std::string::npos) << report.first_failure;
  EXPECT_EQ(service.Frames(), 2u);
}

// Sessions on many threads whose answers all opened through one replay cache were refused
// once an answer opened behind that cache's capacity of others: its floor had passed it. Each
// session has its own engine, so each cache sees only its session's answers, one at a time and
// in order.
TEST(Load, SessionsOpenTheirAnswersThroughEnginesOfTheirOwn) {
  client::testing::KeyFolder keys;
  const std::string settings = keys.Path("client.ini");
  // A small cache for the answers' type, the file's last section: 48 ids before its floor rises,
  // more than one session's answers in a millisecond, fewer than eight sessions'.
  std::ofstream(settings, std::ios::binary | std::ios::app) << "ReplayCache=64\n";
  client::testing::ServiceStandIn service(keys.Engine("server.ini"));
  auto sessions = Connected(8, [&] {
    std::string error;
    auto session = MakeEnvelopedSession(At(service.Port()), settings, 1, &error);
    EXPECT_NE(session, nullptr) << error;
    return session;
  });
  Report report = RunLoad(sessions, Requests({Op::kRead16}, 1500));
  EXPECT_EQ(report.failures, 0u) << report.first_failure;
  EXPECT_EQ(report.completed, 8u * 1500);
}

TEST(Load, PercentilesAreNearestRank) {
  Report report;
  // One hundred samples of 1 to 100 ms, already in order as PercentileMs needs, so rank and
  // milliseconds are the same number. For 0.999 the rank is ceil(99.9), which is 100.
  for (uint32_t us = 1000; us <= 100000; us += 1000) report.latency_us.push_back(us);
  EXPECT_DOUBLE_EQ(report.PercentileMs(0.5), 50.0);
  EXPECT_DOUBLE_EQ(report.PercentileMs(0.99), 99.0);
  EXPECT_DOUBLE_EQ(report.PercentileMs(0.999), 100.0);
  EXPECT_DOUBLE_EQ(report.PercentileMs(0.0), 1.0);
  EXPECT_DOUBLE_EQ(Report().PercentileMs(0.5), 0.0);
}

}  // namespace
}  // namespace load
