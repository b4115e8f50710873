// Faults around the running service, natively and under Wine: the process killed during a
// write storm, the log server going away and coming back, the store's medium taken away, a
// client that leaves in the middle of its answer, and companion libraries that lack an entry
// point at start. (Missing libraries, a taken port and a missing settings file are in
// service_e2e_test.cpp.)
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "client/client.h"
#include "client/envelope.h"
#include "client/tpkt.h"
#include "companions/tracelink/testing/syslog_server.h"
#include "protocol/layout.h"
#include "tests/e2e/deployment.h"
#include "tests/e2e/raw_client.h"
#include "tests/e2e/test_clients.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr uint8_t kBoxType = 1;
constexpr int kAnswerMs = 10000;

class FaultTest : public ::testing::TestWithParam<Platform> {
 protected:
  std::unique_ptr<Deployment> Deploy(const std::string& name,
                                     const std::map<std::string, std::string>& ini = {}) {
    return StartedDeployment(GetParam(), name, ini);
  }
  client::Client Connect(const Deployment& d) { return ClientOf(d, kAnswerMs); }
  RawClient Raw(const Deployment& d) {
    return RawClient(d.ClientSettings(), d.Port(), layout::kOuterEnvelopeBase);
  }
  // The platform's build of a library, by its path under the bin folder without extension.
  std::string Built(const Deployment& d, const std::string& stem) const {
    return GetParam().bin_dir + "/" + d.LibraryFile(stem);
  }
  std::string ModuleName() const { return GetParam().windows ? "ORL.exe" : "ORL"; }
};

TEST_P(FaultTest, AKillDuringAWriteStormLosesNoAcknowledgedWriteAndTearsNoBlock) {
  auto d = Deploy("kill");
  constexpr uint32_t kWriters = 4, kBlocksEach = 32, kBlocks = kWriters * kBlocksEach;
  constexpr size_t kSize = 256;
  const WriteStorm storm =
      RunWriteStormAndKill([&] { return Connect(*d); }, kBoxType, kWriters, kBlocksEach, kSize, 300,
                           [&] { d->WaitExit(0); });  // SIGKILL, in the middle of the storm
  ASSERT_GE(storm.total, 300u) << "the storm never got going";

  std::string why;
  ASSERT_TRUE(d->Start(&why)) << why;
  // After a crash the envelope library refuses what was made up to the reserve of its state
  // file, a few seconds: a request made within it is never answered, so ask again.
  client::Client probe = ClientOf(*d, 1000);
  for (int attempt = 0; attempt < 15 && !probe.Read(kBoxType, 0, 1).ok(); ++attempt) {
  }
  client::Client c = Connect(*d);
  for (uint32_t b = 0; b < kBlocks; ++b) {
    SCOPED_TRACE(testing::Message() << "block " << b);
    auto read = c.Read(kBoxType, static_cast<uint16_t>(b * kSize), kSize);
    ASSERT_TRUE(read.ok()) << read.message;
    const uint32_t acked = storm.acknowledged[b];
    // The last acknowledged version, or the one in flight when the kill came; nothing torn.
    const bool last = acked == 0 ? read.data == std::vector<uint8_t>(kSize, 0)
                                 : read.data == BlockContent(b, acked, kSize);
    EXPECT_TRUE(last || read.data == BlockContent(b, acked + 1, kSize));
  }
}

// Runs under the syslog fixture (a test entry of its own), which owns the rsyslogd.
TEST_P(FaultTest, NoLogLineIsLostWhileTheLogServerStopsAndStartsAgain) {
  if (!std::getenv("ORL_SYSLOG_TCP")) GTEST_SKIP() << "needs the syslog fixture";
  SyslogServer server;
  ASSERT_TRUE(server.Reachable());
  // The log client library keeps one object for the life of the process on purpose; once
  // it is unloaded at the end, a leak checker in the service can no longer see it is held.
  const char* asan = std::getenv("ASAN_OPTIONS");
  setenv("ASAN_OPTIONS", ((asan ? std::string(asan) + ":" : "") + "detect_leaks=0").c_str(), 1);
  // The start is seen in the log file: the server is away until the service runs.
  ASSERT_TRUE(server.Stop());
  // Nor of all addresses together: the bound is raised above the test's few hundred lines.
  auto d = Deploy("logserver",
                  {{"Debug." + ModuleName(), server.Tcp()}, {"Log.RefusalLines", "100000"}});
  ASSERT_TRUE(server.Start());
  // Only the first refusals of an address in a while are logged: the refusals come from so
  // many addresses that none of them has more than that in the whole test.
  constexpr int kAddresses = 64;
  std::vector<std::unique_ptr<RawClient>> raws;
  for (int a = 1; a <= kAddresses; ++a) {
    raws.push_back(std::make_unique<RawClient>(d->ClientSettings(), d->Port(),
                                               layout::kOuterEnvelopeBase,
                                               "127.0.1." + std::to_string(a)));
  }
  // Each refused read of its own size leaves a line that no other one has.
  auto line = [](int size) {
    return "Bad Request: Size of ReadQKRequest = " + std::to_string(size) + ". Must be = 6";
  };
  auto raw = [&](int size) -> RawClient& { return *raws[size % kAddresses]; };
  auto refused = [&](int size) {
    ASSERT_TRUE(
        raw(size).SendSealed(Request(0, kBoxType, 0, 0, std::vector<uint8_t>(size - 6, 0))));
  };
  // Once a client's request is answered, every line of its requests before it was logged.
  auto answered = [&](RawClient& client) {
    ASSERT_TRUE(client.SendSealed(Request(0, kBoxType, 0, 0)));
    ASSERT_TRUE(client.Answer(kAnswerMs));
  };
  auto all_answered = [&] {
    for (auto& client : raws) ASSERT_TRUE(client->SendSealed(Request(0, kBoxType, 0, 0)));
    for (auto& client : raws) ASSERT_TRUE(client->Answer(kAnswerMs));
  };
  all_answered();  // each has sent its first message: none is closed for sending nothing
  // The log client reconnects in the background: lines reach the server again within a while.
  int size = 7;
  for (const auto limit = Clock::now() + std::chrono::seconds(60);
       Clock::now() < limit && server.Received().find(line(size - 1) + "\n") == std::string::npos;
       ++size) {
    refused(size);
    answered(raw(size));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_LT(size, 1000) << "the log server never got a line";
  const int first = size;
  constexpr int kPerPhase = 100;
  // The clients' lines are logged in no fixed order: each one is looked for.
  auto all_received = [&](int from, int to) {
    const std::string received = server.Received();
    for (int s = from; s < to; ++s) {
      if (received.find(line(s) + "\n") == std::string::npos) return false;
    }
    return true;
  };
  for (const bool stop : {true, false}) {
    const int phase = size;
    for (const int end = size + kPerPhase; size < end; ++size) refused(size);
    all_answered();
    // Syslog over TCP has no acknowledgement: a line the kernel took but the server had not
    // read when it went down is gone for both sides. The stop therefore comes once the server
    // has what it was sent; what this test proves is that every line after it is filed.
    for (const auto limit = Clock::now() + std::chrono::seconds(10);
         stop && Clock::now() < limit && !all_received(phase, size);) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(stop ? server.Stop() : server.Start());
  }
  for (const int end = size + kPerPhase; size < end; ++size) refused(size);
  all_answered();
  EXPECT_EQ(d->Stop(), 0) << d->Console();
  asan ? setenv("ASAN_OPTIONS", asan, 1) : unsetenv("ASAN_OPTIONS");

  const std::string received = server.Received();
  const auto lines = d->LogLines();
  int in_server = 0, in_file = 0;
  for (int s = 7; s < size; ++s) {
    const bool served = received.find(line(s) + "\n") != std::string::npos;
    const bool filed = std::find(lines.begin(), lines.end(), line(s)) != lines.end();
    EXPECT_TRUE(served || filed) << "lost: " << line(s);
    in_server += served;
    in_file += filed;
  }
  EXPECT_GT(in_file, 0) << "nothing went to the file while the server was down";
  EXPECT_GE(in_server, kPerPhase) << "the log server got no lines";
  std::printf("log lines %d, at the log server %d, in the file %d (from size %d on)\n", size - 7,
              in_server, in_file, first);
}

TEST_P(FaultTest, AStoreMediumTakenAwayAnswersTheStoresCodeAndComesBack) {
  auto d = Deploy("medium");
  client::Client c = Connect(*d);
  ASSERT_TRUE(c.Write(kBoxType, 100, BlockContent(1, 1, 64)).ok());
  const std::string store = d->ServerFile("QK.dat"), away = store + ".away";
  fs::rename(store, away);
  constexpr uint16_t kAbsent = 1;
  auto written = c.Write(kBoxType, 100, BlockContent(1, 2, 64));
  EXPECT_EQ(written.store_result, kAbsent) << written.message;
  auto read = c.Read(kBoxType, 100, 64);
  EXPECT_EQ(read.store_result, kAbsent) << read.message;
  fs::rename(away, store);
  read = c.Read(kBoxType, 100, 64);
  ASSERT_TRUE(read.ok()) << read.message;
  EXPECT_EQ(read.data, BlockContent(1, 1, 64)) << "the refused write changed the block";
  EXPECT_TRUE(c.Write(kBoxType, 100, BlockContent(1, 3, 64)).ok());
  EXPECT_EQ(c.Read(kBoxType, 100, 64).data, BlockContent(1, 3, 64));
}

TEST_P(FaultTest, ClientsLeavingInTheMiddleOfTheirAnswersHarmNoOne) {
  // Without the statistics line at stop, the log holds no line but the start's and the stop's.
  auto d = Deploy("leaving", {{"Log.StatisticsPeriodMin", "0"}});
  for (int round = 0; round < 10; ++round) {
    RawClient raw = Raw(*d);
    // More answers than the sockets' buffers hold: the service is still sending when it goes.
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(raw.SendSealed(Request(0, kBoxType, 0, 4096)));
    ASSERT_EQ(raw.Poll(kAnswerMs), Wait::kData);
  }  // each closes with most of its answers unread
  client::Client c = Connect(*d);
  ASSERT_TRUE(c.Write(kBoxType, 0, BlockContent(2, 1, 4096)).ok());
  auto read = c.Read(kBoxType, 0, 4096);
  ASSERT_TRUE(read.ok()) << read.message;
  EXPECT_EQ(read.data, BlockContent(2, 1, 4096));
  EXPECT_EQ(d->Stop(), 0);
  EXPECT_EQ(d->LogLines(),
            (std::vector<std::string>{"START Security Server. ", "STOP Security Server: "}));
}

// A companion library that lacks an entry point: the start names it, and the run ends cleanly.
TEST_P(FaultTest, ALibraryLackingAnEntryPointFailsTheStartNamingIt) {
  struct Case {
    const char* library;   // the library replaced
    const char* stand_in;  // by this build's stand-in without one entry point
    const char* entry;
    bool windows;  // whether the Windows build has the stand-in
  } cases[] = {
      {"QK", "storelib_nowrite/QK", "qk_WriteData", true},
      {"VX", "vx_standin_nosym", "vxl_Data", true},
      {"srv_ZOVA_TPKT_Transport", "e2e-transport-lacking/srv_ZOVA_TPKT_Transport", "SendTo", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library);
    if (GetParam().windows && !c.windows) continue;
    Deployment d(GetParam(), std::string("lacking-") + c.library);
    fs::copy_file(Built(d, c.stand_in), d.ServerFile(d.LibraryFile(c.library)),
                  fs::copy_options::overwrite_existing);
    std::string why;
    EXPECT_FALSE(d.Start(&why));
    EXPECT_EQ(why, std::string("Error start Security Server: Unable to locate symbol \"") +
                       c.entry + "\"");
    EXPECT_TRUE(d.WaitForLogLine("STOP Security Server: ", kAnswerMs));
    EXPECT_EQ(d.WaitExit(30000), 1);
    EXPECT_NE(d.Console().find("Running as application - OK\r\nStop as application - OK\r\n"),
              std::string::npos)
        << d.Console();
  }
}

// With a log server configured, a log client library that is missing or lacks an entry point
// leaves a log to the file alone, and nothing reports it.
TEST_P(FaultTest, AMissingOrIncompleteLogClientLeavesTheLogToTheFile) {
  const std::function<void(Deployment&)> breaks[] = {
      [](Deployment& d) { fs::remove(d.ServerFile(d.LibraryFile("TraceLink"))); },
      [this](Deployment& d) {
        // The log tests' stand-in, built beside the bin folder.
        fs::copy_file(Built(d, "../logtest/TraceLinkNoMessage"),
                      d.ServerFile(d.LibraryFile("TraceLink")),
                      fs::copy_options::overwrite_existing);
      },
  };
  for (const auto& breakIt : breaks) {
    Deployment d(
        GetParam(), "logclient",
        {{"Debug." + ModuleName(), "tcp://127.0.0.1:9"}, {"Log.StatisticsPeriodMin", "0"}});
    breakIt(d);
    std::string why;
    ASSERT_TRUE(d.Start(&why)) << why;
    EXPECT_EQ(d.Stop(), 0);
    EXPECT_EQ(d.LogLines(),
              (std::vector<std::string>{"START Security Server. ", "STOP Security Server: "}));
    EXPECT_EQ(d.Console().find("TraceLink"), std::string::npos) << d.Console();
  }
}

INSTANTIATE_TEST_SUITE_P(Platforms, FaultTest, ::testing::ValuesIn(AvailablePlatforms()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace e2e
