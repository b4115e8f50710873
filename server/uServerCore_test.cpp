// The queue, the connection manager and the worker over a scripted stand-in of the transport
// library, which lies with this test in a folder of its own. No envelope library is there,
// so every message decodes to the binding's code 252.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "server/uConnectionManager.h"
#include "server/uRequestQueue.h"
#include "server/uSecurityManager.h"
#include "server/uSettings.h"
#include "transport/testdata/tpkt_standin.h"
#include "transport/uCrossLib.h"
#include "transport/uTPKTServer.h"

namespace {

using namespace std::chrono_literals;

class ServerCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A reference of the test's own keeps the stand-in (and its state) loaded throughout.
    library_ = LoadLib("srv_ZOVA_TPKT_Transport.dll");
    state_ = reinterpret_cast<StandInStateProc>(GetLibSymbol(library_, "StandInGetState"))();
    *state_ = StandInState{};
    CheckConnectionsPeriodMs = 5000;
    KeepInactiveConnectionMs = 60000;
  }
  void TearDown() override { FreeLib(library_); }

  std::unique_ptr<TSecurityRequest> Record(TTPKTServer& server, int32_t client) {
    const uint8_t message[] = {1, 2, 3};
    return std::make_unique<TSecurityRequest>(&server, client, message, sizeof message);
  }

  platform::LibHandle library_ = nullptr;
  StandInState* state_ = nullptr;
};

TEST_F(ServerCoreTest, RecordNamesItsClientFromTheComponentsTable) {
  TTPKTServer server;
  server.SetActive(true);
  state_->connect(server.ServerHandle(), 4, "127.0.0.1:50000 and a long tail", 0x10003);
  auto known = Record(server, 4);
  EXPECT_EQ(known->Identity.ClientId, 4);
  EXPECT_EQ(known->Identity.Address, std::string("127.0.0.1:50000 and a long tail").substr(0, 20));
  EXPECT_EQ(known->Identity.Tag, 3);
  // Without an envelope library the decoding fails with the binding's code: no request data.
  EXPECT_EQ(known->DecodeResult, 252);
  EXPECT_EQ(known->Command, 0);
  EXPECT_EQ(known->DecodedData, nullptr);
  auto unknown = Record(server, 99);
  EXPECT_EQ(unknown->Identity.Address, "");
  EXPECT_EQ(unknown->Identity.Tag, 0);
}

TEST_F(ServerCoreTest, QueueHandsOutRecordsInOrderAndWakesAtOnce) {
  TTPKTServer server;
  TRequestQueue queue;
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(queue.Take(0), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms);
  for (int32_t id : {1, 2, 3}) queue.Append(Record(server, id));
  for (int32_t id : {1, 2, 3}) EXPECT_EQ(queue.Take(0)->Identity.ClientId, id);
  // An empty queue waits the whole time-out...
  started = std::chrono::steady_clock::now();
  EXPECT_EQ(queue.Take(300), nullptr);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 280ms);
  // ...but a record appended meanwhile comes out at once.
  std::thread producer([&] {
    std::this_thread::sleep_for(100ms);
    queue.Append(Record(server, 7));
  });
  started = std::chrono::steady_clock::now();
  auto record = queue.Take(5000);
  producer.join();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->Identity.ClientId, 7);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2000ms);
}

struct CountedRequest : TSecurityRequest {
  using TSecurityRequest::TSecurityRequest;
  ~CountedRequest() override { ++released; }
  static inline int released = 0;
};

TEST_F(ServerCoreTest, DestroyingAQueueReleasesWhatItHolds) {
  TTPKTServer server;
  CountedRequest::released = 0;
  {
    TRequestQueue queue;
    const uint8_t message[] = {0};
    for (int32_t id : {1, 2, 3}) queue.Append(std::make_unique<CountedRequest>(&server, id, message, 1));
  }
  EXPECT_EQ(CountedRequest::released, 3);
}

TEST_F(ServerCoreTest, QueueCountsWhatEachClientHasWaiting) {
  TTPKTServer first, second;
  TRequestQueue queue;
  for (int32_t id : {1, 2, 1, 1}) queue.Append(Record(first, id));
  queue.Append(Record(second, 1));  // the same id on another component is another client
  EXPECT_EQ(queue.Waiting(&first, 1), 3u);
  EXPECT_EQ(queue.Waiting(&first, 2), 1u);
  EXPECT_EQ(queue.Waiting(&second, 1), 1u);
  EXPECT_EQ(queue.Waiting(&first, 9), 0u);
  queue.Take(0);
  queue.Take(0);  // client 1's first and client 2's only record
  EXPECT_EQ(queue.Waiting(&first, 1), 2u);
  EXPECT_EQ(queue.Waiting(&first, 2), 0u);
  queue.Clear();
  EXPECT_EQ(queue.Waiting(&first, 1), 0u);
  EXPECT_EQ(queue.Waiting(&second, 1), 0u);
}

TEST_F(ServerCoreTest, ConnectionTableFollowsConnectsAndDisconnects) {
  TTPKTServer first, second;
  first.SetActive(true);
  second.SetActive(true);
  auto manager = std::make_unique<TConnectionManager>();
  manager->AddClient(&first, 1, "older", 0);
  manager->AddClient(&first, 1, "newer", 0);
  manager->AddClient(&second, 1, "other server", 0);
  manager->AddClient(&first, 2, "a very long address text that is cut", 70000);
  manager->RemoveClient(&first, 1);  // the oldest record of the client goes
  auto table = manager->Snapshot();
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[0].Address, "newer");
  EXPECT_EQ(table[1].Address, "other server");
  EXPECT_EQ(table[2].Address, "a very long address ");
  EXPECT_EQ(table[2].Tag, 70000);
  manager->RemoveClient(&second, 5);  // no such record: nothing happens
  EXPECT_EQ(manager->Snapshot().size(), 3u);
  // One component's clients are disconnected through it and forgotten.
  manager->DisconnectClients(&first);
  table = manager->Snapshot();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].Identity.Server, &second);
  EXPECT_EQ(state_->calls[kDisconnectEntry], 2);
  // Ending the manager disconnects the rest.
  manager.reset();
  EXPECT_EQ(state_->calls[kDisconnectEntry], 3);
}

TEST_F(ServerCoreTest, SweepAsksIdleClientsAgainUntilTheyGo) {
  TTPKTServer server;
  server.SetActive(true);
  KeepInactiveConnectionMs = 0;  // everybody is idle at every sweep
  CheckConnectionsPeriodMs = 20;
  auto manager = std::make_unique<TConnectionManager>();
  manager->AddClient(&server, 1, "a", 0);
  manager->AddClient(&server, 2, "b", 0);
  std::this_thread::sleep_for(400ms);
  auto table = manager->Snapshot();
  manager.reset();  // joins the thread: its calls are all counted now
  EXPECT_EQ(table.size(), 2u) << "a sweep forgets no record: the disconnect event does";
  // Several sweeps, each asking both clients; then the final disconnect of both.
  EXPECT_GE(state_->calls[kDisconnectEntry], 2 * 3 + 2);
}

TEST_F(ServerCoreTest, RecentlyActiveClientsAreNotSwept) {
  TTPKTServer server;
  server.SetActive(true);
  CheckConnectionsPeriodMs = 20;
  KeepInactiveConnectionMs = 60000;
  auto manager = std::make_unique<TConnectionManager>();
  manager->AddClient(&server, 1, "a", 0);
  ClientIdentity identity{&server, 1, "a", 0};
  manager->NoteActivity(identity);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(manager->Snapshot().size(), 1u);
  manager.reset();
  EXPECT_EQ(state_->calls[kDisconnectEntry], 1);  // only the final one
}

TEST_F(ServerCoreTest, WorkerThatCannotListenTakesItselfApart) {
  state_->result[kStartEntry] = -1;
  state_->error[kStartEntry] = 10048;
  try {
    TSecurityManager worker;
    FAIL() << "the worker started";
  } catch (const ETPKTServerError& error) {
    EXPECT_EQ(std::string(error.what()).rfind("Cannot start server. ", 0), 0u) << error.what();
    EXPECT_NE(std::string(error.what()).find("(10048)"), std::string::npos) << error.what();
  }
  EXPECT_EQ(ConnectionManagerUsers, 0);
  EXPECT_EQ(ConnectionManager, nullptr);
}

TEST_F(ServerCoreTest, WorkerDisconnectsItsClientsWhenItCloses) {
  auto worker = std::make_unique<TSecurityManager>();
  ASSERT_EQ(ConnectionManagerUsers, 1);
  const int32_t handle = state_->result[kStartEntry];  // the stand-in gives this handle
  state_->connect(handle, 1, "127.0.0.1", 0);
  state_->connect(handle, 2, "127.0.0.1", 0);
  const uint8_t garbage[] = {9, 9, 9};
  state_->data_proc(handle, 1, garbage, sizeof garbage);  // rejected: no answer
  ASSERT_EQ(ConnectionManager->Snapshot().size(), 2u);
  worker->Close();
  EXPECT_EQ(state_->calls[kDisconnectEntry], 2);
  EXPECT_EQ(state_->calls[kSendEntry], 0);
  EXPECT_EQ(state_->calls[kStopEntry], 1);
  worker.reset();
  EXPECT_EQ(ConnectionManagerUsers, 0);
  EXPECT_EQ(ConnectionManager, nullptr);
}

TEST_F(ServerCoreTest, AFailingStopIsRaisedAfterEverythingIsReleased) {
  auto worker = std::make_unique<TSecurityManager>();
  state_->result[kStopEntry] = -1;
  state_->error[kStopEntry] = 5;
  EXPECT_THROW(worker->Close(), ETPKTServerError);
  EXPECT_EQ(ConnectionManagerUsers, 0);
  EXPECT_EQ(ConnectionManager, nullptr);
}

}  // namespace
