// The replicated store against a real cluster (scripts/pg-cluster.sh, started by the test
// command): its bytes, its batches, its answers when the database is gone, and no
// acknowledged write lost when the primary is killed during a write storm.
#include "companions/qk/replicated_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "companions/qk/codes.h"
#include "companions/qk/odbc_session.h"
#include "platform/platform.h"
#include "platform/testing/scratch_folder.h"

namespace qk {
namespace {

constexpr char kTimeouts[] =
    "connect_timeout=2 keepalives_idle=2 keepalives_interval=1 keepalives_count=3 "
    "tcp_user_timeout=3000";

// DIR/cluster.env of the running cluster, empty when there is none.
std::map<std::string, std::string> Cluster() {
  std::map<std::string, std::string> values;
  const char* dir = std::getenv("ORL_PG_CLUSTER");
  if (!dir) return values;
  std::ifstream in(std::string(dir) + "/cluster.env");
  std::string line;
  while (std::getline(in, line)) {
    const size_t equals = line.find('=');
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return values;
}

std::string ConnectionTo(const std::string& ports, const std::string& database,
                         const std::string& user) {
  std::string hosts = "127.0.0.1";
  for (char c : ports) {
    if (c == ',') hosts += ",127.0.0.1";
  }
  return "Driver={PostgreSQL Unicode};Database=" + database + ";UID=" + user +
         ";pqopt={host=" + hosts + " port=" + ports + " target_session_attrs=read-write " +
         kTimeouts + "};ConnSettings=SET synchronous_commit TO on;";
}

class ReplicatedStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_ = Cluster();
    if (cluster_.empty()) {
      GTEST_SKIP() << "no database cluster: ORL_PG_CLUSTER names none (scripts/pg-cluster.sh "
                      "start DIR makes one; scripts/setup.sh installs what it needs)";
    }
    connection_ = ConnectionTo(cluster_["PG_PORTS"], cluster_["PG_DATABASE"], cluster_["PG_USER"]);
    // A table of each test's own, made afresh.
    table_ = std::string("t_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    odbc::Session admin;
    ASSERT_TRUE(admin.Connect(connection_, 10)) << admin.LastFailure().message;
    const std::string drop = "DROP TABLE IF EXISTS \"" + table_ + "\"";
    int64_t rows = 0;
    ASSERT_TRUE(admin.Execute(drop.c_str(), {}, &rows, false)) << admin.LastFailure().message;
  }

  ReplicatedSettings Settings(uint64_t size) const {
    ReplicatedSettings settings;
    settings.connection = connection_;
    settings.table = table_;
    settings.size = size;
    settings.create = true;
    return settings;
  }

  std::unique_ptr<ReplicatedStore> OpenStore(uint64_t size) {
    auto store = std::make_unique<ReplicatedStore>();
    const int32_t code = store->Open(Settings(size));
    EXPECT_EQ(code, kOk) << store->TakeFailures().last;
    return code == kOk ? std::move(store) : nullptr;
  }

  std::map<std::string, std::string> cluster_;
  std::string connection_;
  std::string table_;
};

std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return bytes;
}

TEST_F(ReplicatedStoreTest, ReadsBackEveryWriteOfAnyPlaceAndLength) {
  // Five blocks and a part of one: the store's last block is not whole.
  constexpr uint32_t kSize = 5 * 4096 + 1000;
  auto store = OpenStore(kSize);
  ASSERT_TRUE(store);
  std::vector<uint8_t> model(kSize, 0);
  std::vector<uint8_t> all(kSize);
  ASSERT_EQ(store->Read(all.data(), 0, kSize), kOk);
  EXPECT_EQ(all, model) << "a new store reads as zeros";

  struct Case {
    uint32_t offset, length;
  } cases[] = {
      {0, 1},           {4095, 1},    {4096, 4096},         {100, 200},
      {4000, 200},      {4090, 8200}, {0, kSize},           {kSize - 1, 1},
      {5 * 4096, 1000}, {12000, 3},   {3 * 4096 - 7, 4110}, {1, kSize - 2},
  };
  uint32_t seed = 1;
  for (const Case& c : cases) {
    const auto bytes = Pattern(c.length, seed++);
    const bool deferred = seed % 2 == 0;
    ASSERT_EQ(deferred ? store->WriteDeferred(bytes.data(), c.offset, c.length)
                       : store->Write(bytes.data(), c.offset, c.length),
              kOk)
        << c.offset << "+" << c.length << ": " << store->TakeFailures().last;
    if (deferred) {
      ASSERT_EQ(store->Commit(), kOk);
    }
    std::copy(bytes.begin(), bytes.end(), model.begin() + c.offset);
    std::vector<uint8_t> part(c.length);
    ASSERT_EQ(store->Read(part.data(), c.offset, c.length), kOk);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), bytes.begin())) << c.offset << "+" << c.length;
    ASSERT_EQ(store->Read(all.data(), 0, kSize), kOk);
    ASSERT_EQ(all, model) << "after " << c.offset << "+" << c.length;
  }
  // Another connection sees the same bytes.
  auto other = OpenStore(kSize);
  ASSERT_TRUE(other);
  ASSERT_EQ(other->Read(all.data(), 0, kSize), kOk);
  EXPECT_EQ(all, model);

  uint8_t byte = 0;
  EXPECT_EQ(store->Read(&byte, kSize, 1), kOutOfBounds);
  EXPECT_EQ(store->Write(&byte, kSize - 1, 2), kOutOfBounds);
  EXPECT_EQ(store->WriteDeferred(&byte, 0xFFFFFFFFu, 1), kOutOfBounds);
  EXPECT_EQ(store->Read(&byte, 0, 0), kOk);
  EXPECT_EQ(store->Write(&byte, kSize, 0), kOk);
}

TEST_F(ReplicatedStoreTest, TwoWritersOfOneBlockKeepEachOthersBytes) {
  auto first = OpenStore(4096);
  auto second = OpenStore(4096);
  ASSERT_TRUE(first && second);
  // Interleaved single bytes from two connections at once: a write built from a read of the
  // block would put back the other's old bytes.
  std::atomic<bool> failed{false};
  auto writer = [&failed](ReplicatedStore* store, uint32_t start) {
    for (uint32_t i = start; i < 4096; i += 2 * 8) {
      const uint8_t value = static_cast<uint8_t>(i % 251 + 1);
      if (store->Write(&value, i, 1) != kOk) failed = true;
    }
  };
  std::thread a(writer, first.get(), 0);
  std::thread b(writer, second.get(), 8);
  a.join();
  b.join();
  ASSERT_FALSE(failed);
  std::vector<uint8_t> block(4096);
  ASSERT_EQ(first->Read(block.data(), 0, 4096), kOk);
  for (uint32_t i = 0; i < 4096; ++i) {
    const uint8_t expected = i % 8 == 0 ? static_cast<uint8_t>(i % 251 + 1) : 0;
    ASSERT_EQ(block[i], expected) << "byte " << i;
  }
}

TEST_F(ReplicatedStoreTest, ABatchIsSeenByItsOwnReadsAndByOthersOnlyAfterItsCommit) {
  auto store = OpenStore(3 * 4096);
  auto other = OpenStore(3 * 4096);
  ASSERT_TRUE(store && other);
  const auto a = Pattern(5000, 7);
  const auto b = Pattern(300, 8);
  ASSERT_EQ(store->WriteDeferred(a.data(), 10, 5000), kOk);
  ASSERT_EQ(store->WriteDeferred(b.data(), 4000, 300), kOk);
  std::vector<uint8_t> seen(300);
  ASSERT_EQ(store->Read(seen.data(), 4000, 300), kOk);
  EXPECT_EQ(seen, b) << "a deferred write is seen by later reads at once";
  ASSERT_EQ(other->Read(seen.data(), 4000, 300), kOk);
  EXPECT_EQ(seen, std::vector<uint8_t>(300, 0)) << "another connection sees no uncommitted write";
  ASSERT_EQ(store->Commit(), kOk);
  ASSERT_EQ(other->Read(seen.data(), 4000, 300), kOk);
  EXPECT_EQ(seen, b);
  std::vector<uint8_t> first(10);
  ASSERT_EQ(other->Read(first.data(), 10, 10), kOk);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), a.begin()));
  EXPECT_EQ(store->Commit(), kOk) << "a commit without deferred writes has nothing to do";
}

TEST_F(ReplicatedStoreTest, ABatchNotCommittedIsGoneAfterTheConnectionIs) {
  const auto bytes = Pattern(4096, 9);
  {
    auto store = OpenStore(2 * 4096);
    ASSERT_TRUE(store);
    ASSERT_EQ(store->WriteDeferred(bytes.data(), 2048, 4096), kOk);
  }  // closed without a commit
  auto store = OpenStore(2 * 4096);
  ASSERT_TRUE(store);
  std::vector<uint8_t> seen(2 * 4096);
  ASSERT_EQ(store->Read(seen.data(), 0, 2 * 4096), kOk);
  EXPECT_EQ(seen, std::vector<uint8_t>(2 * 4096, 0));
}

// Ends the store's connections from the database's side, as a restart of the server would.
void EndConnectionsOf(const std::string& connection) {
  odbc::Session admin;
  ASSERT_TRUE(admin.Connect(connection, 10)) << admin.LastFailure().message;
  int64_t ended = 0;
  ASSERT_TRUE(admin.QueryInteger(
      "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE usename = "
      "current_user AND pid <> pg_backend_pid() AND backend_type = 'client backend'",
      {}, &ended))
      << admin.LastFailure().message;
  ASSERT_GE(ended, 1);
}

TEST_F(ReplicatedStoreTest, ALostConnectionFailsOneCallAndTheNextConnectsAgain) {
  auto store = OpenStore(4096);
  ASSERT_TRUE(store);
  const auto bytes = Pattern(100, 3);
  ASSERT_EQ(store->Write(bytes.data(), 0, 100), kOk);
  EndConnectionsOf(connection_);
  std::vector<uint8_t> seen(100);
  EXPECT_EQ(store->Read(seen.data(), 0, 100), kReadFailed);
  const ReplicatedStore::Failures failures = store->TakeFailures();
  EXPECT_EQ(failures.count, 1u);
  EXPECT_NE(failures.last.find("SQLSTATE"), std::string::npos) << failures.last;
  ASSERT_EQ(store->Read(seen.data(), 0, 100), kOk) << store->TakeFailures().last;
  EXPECT_EQ(seen, bytes);

  EndConnectionsOf(connection_);
  EXPECT_EQ(store->Write(bytes.data(), 200, 100), kWriteFailed);
  EXPECT_EQ(store->Write(bytes.data(), 200, 100), kOk);
  EXPECT_EQ(store->TakeFailures().count, 1u);
  EXPECT_EQ(store->TakeFailures().count, 0u) << "taking the failures starts the count again";
}

TEST_F(ReplicatedStoreTest, ABatchCutByALostConnectionFailsEveryCallUntilOpenedAgain) {
  auto store = OpenStore(4096);
  ASSERT_TRUE(store);
  const auto bytes = Pattern(100, 4);
  ASSERT_EQ(store->WriteDeferred(bytes.data(), 0, 100), kOk);
  EndConnectionsOf(connection_);
  EXPECT_EQ(store->WriteDeferred(bytes.data(), 100, 100), kWriteFailed);
  std::vector<uint8_t> seen(100);
  // Its earlier deferred write is gone with the transaction: reads may not pretend otherwise.
  EXPECT_EQ(store->Read(seen.data(), 0, 100), kReadFailed);
  EXPECT_EQ(store->Commit(), kWriteFailed);
  EXPECT_EQ(store->Write(bytes.data(), 0, 100), kWriteFailed);
  auto again = OpenStore(4096);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->Read(seen.data(), 0, 100), kOk);
  EXPECT_EQ(seen, std::vector<uint8_t>(100, 0));
}

// A batch whose first write fails has taken nothing: the store goes on, and the next batch
// connects again. Restarted after a cut batch, every call works again, the batch gone.
TEST_F(ReplicatedStoreTest, OnlyACutBatchWithWritesTakenFailsTheStoreAndARestartEndsThat) {
  auto store = OpenStore(4096);
  ASSERT_TRUE(store);
  const auto bytes = Pattern(100, 5);
  ASSERT_EQ(store->Write(bytes.data(), 0, 100), kOk);
  EndConnectionsOf(connection_);
  EXPECT_EQ(store->WriteDeferred(bytes.data(), 100, 100), kWriteFailed);
  ASSERT_EQ(store->WriteDeferred(bytes.data(), 200, 100), kOk) << store->TakeFailures().last;
  ASSERT_EQ(store->Commit(), kOk);
  std::vector<uint8_t> seen(300);
  ASSERT_EQ(store->Read(seen.data(), 0, 300), kOk);
  std::vector<uint8_t> expected(300, 0);
  std::copy(bytes.begin(), bytes.end(), expected.begin());
  std::copy(bytes.begin(), bytes.end(), expected.begin() + 200);
  EXPECT_EQ(seen, expected);

  ASSERT_EQ(store->WriteDeferred(bytes.data(), 300, 100), kOk);
  EndConnectionsOf(connection_);
  EXPECT_EQ(store->Commit(), kWriteFailed);
  EXPECT_EQ(store->Read(seen.data(), 0, 300), kReadFailed) << "failed until opened again";
  store->Restart();
  std::vector<uint8_t> after(400);
  ASSERT_EQ(store->Read(after.data(), 0, 400), kOk) << store->TakeFailures().last;
  expected.resize(400, 0);
  EXPECT_EQ(after, expected) << "the cut batch is gone";
  EXPECT_EQ(store->Write(bytes.data(), 300, 100), kOk);
}

TEST_F(ReplicatedStoreTest, AnUnreachableDatabaseIsAnAbsentStore) {
  ReplicatedSettings settings = Settings(4096);
  // Loopback ports where nothing listens.
  settings.connection = ConnectionTo("15499", cluster_["PG_DATABASE"], cluster_["PG_USER"]);
  ReplicatedStore store;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(store.Open(settings), kAbsent);
  const auto took = std::chrono::steady_clock::now() - started;
  const ReplicatedStore::Failures failures = store.TakeFailures();
  EXPECT_EQ(failures.count, 1u);
  EXPECT_FALSE(failures.last.empty());
  std::printf("unreachable database: Open answered in %.0f ms (%s)\n",
              std::chrono::duration<double, std::milli>(took).count(), failures.last.c_str());
  uint8_t byte = 0;
  EXPECT_EQ(store.Read(&byte, 0, 1), kNotInitialised);

  ReplicatedSettings missing = Settings(4096);
  missing.create = false;
  EXPECT_EQ(ReplicatedStore().Open(missing), kAbsent) << "no table, and none may be made";
  missing.table = "no table";
  EXPECT_EQ(ReplicatedStore().Open(missing), kInternal);
}

TEST_F(ReplicatedStoreTest, MissingRowsAreMadeOnlyWhenAllowed) {
  ASSERT_TRUE(OpenStore(4096));
  ReplicatedSettings larger = Settings(3 * 4096);
  larger.create = false;
  ReplicatedStore refused;
  EXPECT_EQ(refused.Open(larger), kAbsent);
  EXPECT_NE(refused.TakeFailures().last.find("1 of the store's 3 blocks"), std::string::npos);
  auto store = OpenStore(3 * 4096);
  ASSERT_TRUE(store);
  std::vector<uint8_t> seen(3 * 4096, 1);
  ASSERT_EQ(store->Read(seen.data(), 0, 3 * 4096), kOk);
  EXPECT_EQ(seen, std::vector<uint8_t>(3 * 4096, 0));
}

// Runs an action of the cluster's script and waits (bounded) until its file in the cluster's
// folder is there or gone: the Windows build's start of the script does not wait for it.
bool ClusterAction(const char* command, const std::string& dir, const std::string& action,
                   const std::string& file, bool present) {
  // Its file tells the outcome, not its status: the Windows build's start does not wait.
  (void)std::system((std::string(command) + " " + action + " " + dir).c_str());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (platform::FileExists(dir + "/" + file) != present) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST_F(ReplicatedStoreTest, ACommitTheStandbyNeverConfirmsFailsAtTheQueryTimeout) {
  const char* command = std::getenv("ORL_PG_CLUSTER_COMMAND");
  if (!command) GTEST_SKIP() << "ORL_PG_CLUSTER_COMMAND names no way to stop the standby";
  const std::string dir = std::getenv("ORL_PG_CLUSTER");
  ReplicatedSettings settings = Settings(4096);
  settings.query_timeout = 1;
  ReplicatedStore store;
  ASSERT_EQ(store.Open(settings), kOk);
  const auto bytes = Pattern(100, 5);
  ASSERT_EQ(store.Write(bytes.data(), 0, 100), kOk);
  // The standby's node stays up and healthy to the monitor: no failover ends the wait.
  ASSERT_TRUE(ClusterAction(command, dir, "freeze-standby", "frozen", true));
  const auto started = std::chrono::steady_clock::now();
  const int32_t lone = store.Write(bytes.data(), 100, 100);
  const double lone_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  const std::string lone_failure = store.TakeFailures().last;
  ASSERT_EQ(store.Open(settings), kOk);
  const int32_t deferred = store.WriteDeferred(bytes.data(), 200, 100);
  const int32_t commit = store.Commit();
  const std::string commit_failure = store.TakeFailures().last;
  ASSERT_TRUE(ClusterAction(command, dir, "thaw-standby", "frozen", false));
  EXPECT_EQ(lone, kWriteFailed) << "a write the standby never confirmed was acknowledged";
  EXPECT_NE(lone_failure.find("HYT00"), std::string::npos) << lone_failure;
  EXPECT_EQ(deferred, kOk) << "a write inside a transaction does not wait for the standby";
  EXPECT_EQ(commit, kWriteFailed) << "a commit the standby never confirmed was acknowledged";
  EXPECT_NE(commit_failure.find("HYT00"), std::string::npos) << commit_failure;
  std::printf("standby not confirming: a lone write failed after %.0f ms (%s)\n", lone_ms,
              lone_failure.c_str());
  ReplicatedStore again;
  ASSERT_EQ(again.Open(settings), kOk);
  EXPECT_EQ(again.Write(bytes.data(), 300, 100), kOk) << again.TakeFailures().last;
}

// A writer of the storm: places of its own, each recorded once the store acknowledged it (a
// lone write when it answered kOk, a batch when its commit did).
struct Writer {
  static constexpr uint32_t kSlot = 100;  // bytes per write: parts of blocks, some across two
  static constexpr uint32_t kBatch = 4;

  uint32_t first = 0, end = 0;  // its slots
  uint32_t next = 0;
  std::vector<bool> acknowledged;
  uint32_t failures = 0;
  std::atomic<uint32_t> after{0};  // acknowledged after its first failure
  // Its first acknowledged write after that.
  std::chrono::steady_clock::time_point back_at{};

  // Writes until told to stop or out of slots; settings open a store again after a failure.
  void Run(const ReplicatedSettings& settings, const std::atomic<bool>& stop) {
    acknowledged.assign(end - first, false);
    auto store = std::make_unique<ReplicatedStore>();
    if (store->Open(settings) != kOk) return;
    for (next = first; next + kBatch <= end && !stop;) {
      const bool batch = (next / kBatch) % 2 == 1;
      const uint32_t count = batch ? kBatch : 1;
      bool ok = true;
      for (uint32_t i = next; i < next + count && ok; ++i) {
        const auto bytes = Pattern(kSlot, i + 1);
        ok = (batch ? store->WriteDeferred(bytes.data(), i * kSlot, kSlot)
                    : store->Write(bytes.data(), i * kSlot, kSlot)) == kOk;
      }
      if (ok && batch) ok = store->Commit() == kOk;
      if (!ok) {
        ++failures;
        // A failed batch leaves the store failed until it is opened again, as the worker does;
        // the next writes go elsewhere, and these stay undetermined.
        store = std::make_unique<ReplicatedStore>();
        while (store->Open(settings) != kOk && !stop) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      } else {
        for (uint32_t i = next; i < next + count; ++i) acknowledged[i - first] = true;
        if (failures > 0) {
          if (after == 0) back_at = std::chrono::steady_clock::now();
          after += count;
        }
      }
      next += count;
    }
  }
};

TEST_F(ReplicatedStoreTest, NoAcknowledgedWriteIsLostWhenThePrimaryIsKilled) {
  const char* command = std::getenv("ORL_PG_CLUSTER_COMMAND");
  if (!command) GTEST_SKIP() << "ORL_PG_CLUSTER_COMMAND names no way to kill the primary";
  const std::string dir = std::getenv("ORL_PG_CLUSTER");
  constexpr uint32_t kWriters = 16;
  constexpr uint32_t kPerWriter = 2500;
  constexpr uint32_t kAfter = 100;  // writes each writer has acknowledged after the failover
  const uint64_t size = uint64_t{Writer::kSlot} * kWriters * kPerWriter;
  ASSERT_TRUE(OpenStore(size));
  const std::string marker = dir + "/killed";
  std::remove(marker.c_str());

  std::atomic<bool> stop{false};
  std::vector<Writer> writers(kWriters);
  std::vector<std::thread> threads;
  for (uint32_t w = 0; w < kWriters; ++w) {
    writers[w].first = w * kPerWriter;
    writers[w].end = (w + 1) * kPerWriter;
    threads.emplace_back([&, w] { writers[w].Run(Settings(size), stop); });
  }
  // The storm runs for a moment before the kill.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto kill_time = std::chrono::steady_clock::now();
  // The writes tell whether the cluster came back, whatever the script's status.
  (void)std::system((std::string(command) + " kill-primary " + dir).c_str());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto all_back = [&] {
    for (const Writer& writer : writers) {
      if (writer.after < kAfter) return false;
    }
    return true;
  };
  while (!all_back() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop = true;
  for (auto& thread : threads) thread.join();
  // The script names the node it killed (the Windows build's start of it does not wait).
  ASSERT_TRUE(platform::FileExists(marker)) << "the primary was not killed";
  ASSERT_TRUE(all_back()) << "the writers did not all write again after the failover in time";

  auto check = OpenStore(size);
  ASSERT_TRUE(check);
  std::vector<uint8_t> all(size);
  ASSERT_EQ(check->Read(all.data(), 0, static_cast<uint32_t>(size)), kOk);
  uint32_t lost = 0, acked = 0, undetermined_present = 0, failures = 0;
  double first_back = 1e9, last_back = 0;
  for (const Writer& writer : writers) {
    failures += writer.failures;
    const double back_ms =
        std::chrono::duration<double, std::milli>(writer.back_at - kill_time).count();
    first_back = std::min(first_back, back_ms);
    last_back = std::max(last_back, back_ms);
    for (uint32_t i = writer.first; i < writer.next; ++i) {
      const auto bytes = Pattern(Writer::kSlot, i + 1);
      const auto place = all.begin() + uint64_t{i} * Writer::kSlot;
      const bool present = std::equal(bytes.begin(), bytes.end(), place);
      const bool zero = std::all_of(place, place + Writer::kSlot, [](uint8_t b) { return b == 0; });
      if (writer.acknowledged[i - writer.first]) {
        ++acked;
        if (!present) ++lost;
      } else {
        EXPECT_TRUE(present || zero) << "slot " << i << " holds bytes never written there";
        if (present) ++undetermined_present;
      }
    }
  }
  std::printf(
      "failover under %u writers: %u writes acknowledged, %u lost, %u calls failed, %u "
      "unacknowledged writes present after all; writers writing again %.0f to %.0f ms "
      "after the kill\n",
      kWriters, acked, lost, failures, undetermined_present, first_back, last_back);
  EXPECT_EQ(lost, 0u);
}

// Settings of the kind, from QK.ini.
TEST(ReplicatedSettingsTest, ReadsTheTypesOfTheKindAndRefusesValuesThatMakeNoSense) {
  const std::string good =
      "Connection=Driver={PostgreSQL Unicode};pqopt={connect_timeout=2 keepalives_idle=2 "
      "tcp_user_timeout=3000}\r\n";
  struct Case {
    const char* name;
    std::string section;
    int32_t code;
  } cases[] = {
      {"complete", good + "Table=s.blocks_2\r\nSize=8192\r\nCreate=yes\r\nQueryTimeout=7\r\n", kOk},
      {"defaults", good, kOk},
      {"no connection: another kind", "Path=QK.dat\r\n", kUnknownType},
      {"no network time-outs", "Connection=Driver={PostgreSQL Unicode};Database=orl\r\n",
       kInternal},
      {"no tcp_user_timeout",
       "Connection=Driver={PostgreSQL Unicode};pqopt={connect_timeout=2 keepalives_idle=2}\r\n",
       kInternal},
      {"table with a quote", good + "Table=blocks\";drop\r\n", kInternal},
      {"table of three parts", good + "Table=a.b.c\r\n", kInternal},
      {"table starting with a digit", good + "Table=1blocks\r\n", kInternal},
      {"size zero", good + "Size=0\r\n", kInternal},
      {"size beyond 32 bits", good + "Size=4294967296\r\n", kInternal},
      {"create not a switch", good + "Create=maybe\r\n", kInternal},
      {"query time-out zero", good + "QueryTimeout=0\r\n", kInternal},
      {"query time-out too long", good + "QueryTimeout=601\r\n", kInternal},
  };
  platform::testing::ScratchFolder folder;
  for (const Case& c : cases) {
    ASSERT_TRUE(platform::WriteWholeFile(folder.File("QK.ini"), "[Type4]\r\n" + c.section));
    ReplicatedSettings settings;
    EXPECT_EQ(ReadReplicatedSettings(folder.Prefix(), 4, &settings), c.code) << c.name;
    EXPECT_EQ(ReadReplicatedSettings(folder.Prefix(), 5, &settings), kUnknownType) << c.name;
  }
  ASSERT_TRUE(platform::WriteWholeFile(folder.File("QK.ini"), "[Type4]\r\n" + cases[0].section));
  ReplicatedSettings settings;
  ASSERT_EQ(ReadReplicatedSettings(folder.Prefix(), 4, &settings), kOk);
  EXPECT_EQ(settings.table, "s.blocks_2");
  EXPECT_EQ(settings.size, 8192u);
  EXPECT_TRUE(settings.create);
  EXPECT_EQ(settings.query_timeout, 7u);
  EXPECT_EQ(settings.connection.find("Driver={PostgreSQL Unicode};pqopt={"), 0u);
  ASSERT_TRUE(platform::WriteWholeFile(folder.File("QK.ini"), "[Type4]\r\n" + good));
  ASSERT_EQ(ReadReplicatedSettings(folder.Prefix(), 4, &settings), kOk);
  EXPECT_EQ(settings.table, "blocks");
  EXPECT_EQ(settings.size, 65536u);
  EXPECT_FALSE(settings.create);
  EXPECT_EQ(settings.query_timeout, 10u);
}

TEST(ReplicatedSettingsTest, QuotesOnlyIdentifiers) {
  EXPECT_EQ(QuotedTableName("blocks"), "\"blocks\"");
  EXPECT_EQ(QuotedTableName("orl.Blocks_2"), "\"orl\".\"Blocks_2\"");
  for (const char* bad : {"", ".", "a.", ".a", "a b", "a\"b", "a;b", "1a", "a-b", "\xC0x",
                          "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}) {
    EXPECT_EQ(QuotedTableName(bad), "") << bad;
  }
}

}  // namespace
}  // namespace qk
