// The service on a store type kept in the replicated test cluster (scripts/pg-cluster.sh,
// started by the test command), natively and under Wine: writes and reads through a client,
// then the database's primary killed during a 16-client write storm. Once the orchestrator has
// promoted the standby, every acknowledged write is there, the service answers again without
// a restart, and its log says what the database said, in the store library's words.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ios>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "tests/e2e/deployment.h"
#include "tests/e2e/test_clients.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint8_t kBoxType = 1;
constexpr int kAnswerMs = 10000;
constexpr uint32_t kWriters = 16, kBlocksEach = 2, kBlocks = kWriters * kBlocksEach;
constexpr size_t kSize = 512;
constexpr uint32_t kStormMs = 1500;

// DIR/cluster.env of the running cluster, empty when there is none.
std::map<std::string, std::string> Cluster() {
  std::map<std::string, std::string> values;
  const char* dir = std::getenv("ORL_PG_CLUSTER");
  if (!dir) return values;
  std::ifstream in(std::string(dir) + "/cluster.env");
  for (std::string line; std::getline(in, line);) {
    const size_t equals = line.find('=');
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return values;
}

// The connection string of the guide: every node, the one that takes writes, every time-out.
std::string Connection(const std::map<std::string, std::string>& cluster) {
  const std::string& ports = cluster.at("PG_PORTS");
  std::string hosts = "127.0.0.1";
  for (char c : ports) {
    if (c == ',') hosts += ",127.0.0.1";
  }
  return "Driver={PostgreSQL Unicode};Database=" + cluster.at("PG_DATABASE") +
         ";UID=" + cluster.at("PG_USER") + ";pqopt={host=" + hosts + " port=" + ports +
         " target_session_attrs=read-write connect_timeout=2 keepalives_idle=2 "
         "keepalives_interval=1 keepalives_count=3 tcp_user_timeout=3000};"
         "ConnSettings=SET synchronous_commit TO on;";
}

// The cluster script's action, its output given to `then` (a shell pipe) or dropped; true
// when the whole succeeded.
bool RunCluster(const std::string& action, const std::string& then = ">/dev/null") {
  const std::string command = std::string(std::getenv("ORL_PG_CLUSTER_SCRIPT")) + " " + action +
                              " " + std::getenv("ORL_PG_CLUSTER") + " 2>/dev/null " + then;
  return std::system(command.c_str()) == 0;
}

class ReplicatedTest : public ::testing::TestWithParam<Platform> {};

TEST_P(ReplicatedTest, APrimaryKilledDuringAWriteStormLosesNoAcknowledgedWrite) {
  const auto cluster = Cluster();
  if (cluster.empty() || !std::getenv("ORL_PG_CLUSTER_SCRIPT")) {
    GTEST_SKIP() << "no database cluster: ORL_PG_CLUSTER names none";
  }
  // Both nodes up, whatever an earlier test killed: once the failover that its kill began is
  // over (a node started again before that comes back into a cluster still deciding).
  bool settled = false;
  for (int wait = 0; wait < 60 && !settled; ++wait) {
    settled = RunCluster("status", "| grep -Eq '\\| *(wait_)?primary *\\| *(wait_)?primary *$'");
    if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(settled) << "the cluster has no primary";
  ASSERT_TRUE(RunCluster("rejoin")) << "the cluster does not have its two nodes";

  Deployment d(GetParam(), "replicated");
  // A table of this run's own: the cluster outlives no test run, but the test may run twice.
  const std::string table = "e2e_" + GetParam().name + "_" + std::to_string(getpid());
  std::ofstream(d.ServerFile("QK.ini"), std::ios::binary | std::ios::trunc)
      << "[Type2]\r\nConnection=" << Connection(cluster) << "\r\nTable=" << table
      << "\r\nSize=65536\r\nCreate=yes\r\nQueryTimeout=5\r\n";
  // All the writers come from one address (the [Tags] line keeps the deployment's classes).
  std::ofstream(d.ServerFile("srv_ZOVA_TPKT_Transport.ini"), std::ios::binary | std::ios::trunc)
      << "[Tags]\r\n127.0.0.2=1\r\n[Transport]\r\nMaxConnectionsPerAddress=" << kWriters + 16
      << "\r\n";
  std::string why;
  ASSERT_TRUE(d.Start(&why)) << why << "\n" << d.Console();

  // Writes and reads of any place, through the database.
  {
    client::Client c = ClientOf(d, kAnswerMs);
    const std::vector<uint8_t> across = BlockContent(7, 1, 4000);  // over two rows
    auto wrote = c.Write(kBoxType, 20000, across);                 // beside the storm's blocks
    ASSERT_TRUE(wrote.ok()) << wrote.message << "\n" << d.Console();
    const std::vector<uint8_t> small = {0xAB, 0xCD, 0xEF};
    wrote = c.Write(kBoxType, 20478, small);
    ASSERT_TRUE(wrote.ok()) << wrote.message;
    auto read = c.Read(kBoxType, 20000, 4000);
    ASSERT_TRUE(read.ok()) << read.message;
    std::vector<uint8_t> expected = across;
    expected[478] = 0xAB, expected[479] = 0xCD, expected[480] = 0xEF;
    EXPECT_EQ(read.data, expected);
  }

  Clock::time_point killed;
  const WriteStorm storm = RunWriteStormAndKill([&] { return ClientOf(d, kAnswerMs); }, kBoxType,
                                                kWriters, kBlocksEach, kSize, kBlocks * 999,
                                                [&] {
                                                  killed = Clock::now();
                                                  ASSERT_TRUE(RunCluster("kill-primary"));
                                                },
                                                kStormMs);
  for (uint32_t w = 0; w < kWriters; ++w) {
    ASSERT_GT(storm.acknowledged[w * kBlocksEach], 0u) << "writer " << w << " never got going";
  }

  // The same service, without a restart, once the standby is promoted.
  client::Client c = ClientOf(d, kAnswerMs);
  const std::vector<uint8_t> probe = {1, 2, 3};
  bool answered = false;
  const auto limit = killed + std::chrono::seconds(60);
  while (!answered && Clock::now() < limit) {
    answered = c.Write(kBoxType, 60000, probe).ok();
    if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(answered) << "no write answered within 60 s of the kill";
  std::printf("%s: %u writes acknowledged before the kill; first write answered %.1f s after it\n",
              GetParam().name.c_str(), storm.total,
              std::chrono::duration<double>(Clock::now() - killed).count());
  uint32_t in_flight = 0;
  for (uint32_t b = 0; b < kBlocks; ++b) {
    SCOPED_TRACE(testing::Message() << "block " << b);
    auto read = c.Read(kBoxType, static_cast<uint16_t>(b * kSize), kSize);
    ASSERT_TRUE(read.ok()) << read.message;
    const uint32_t acked = storm.acknowledged[b];
    // The last acknowledged version, or the one in flight when the kill came; nothing torn.
    const bool last = read.data == BlockContent(b, acked, kSize);
    in_flight += !last;
    EXPECT_TRUE(last || read.data == BlockContent(b, acked + 1, kSize));
  }
  std::printf("%s: %u of %u blocks hold the write in flight at the kill\n", GetParam().name.c_str(),
              in_flight, kBlocks);

  // The library's notice of the failures, as the worker writes it.
  bool told = false;
  for (int wait = 0; wait < 40 && !told; ++wait) {
    for (const std::string& line : d.LogLines()) {
      told = told || (line.rfind("Store library: ", 0) == 0 &&
                      line.find(" since the last notice; last: ") != std::string::npos);
    }
    if (!told) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(told) << "no \"Store library: \" line in the log";
  EXPECT_EQ(d.Stop(), 0) << d.Console();
  EXPECT_TRUE(RunCluster("rejoin")) << "the killed node did not come back";
}

INSTANTIATE_TEST_SUITE_P(Platforms, ReplicatedTest, ::testing::ValuesIn(AvailablePlatforms()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace e2e
