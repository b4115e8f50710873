// The queue, the connection manager and the worker over a scripted stand-in of the transport
// library, which lies with this test in a folder of its own. No envelope library is there,
// so every message decodes to the binding's code 252.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "binding/uLibraryLoader.h"
#include "libs/uEnvelopeLib.h"
#include "log/uLog.h"
#include "protocol/layout.h"
#include "platform/testing/scratch_folder.h"
#include "server/uAudit.h"
#include "server/uBlockRights.h"
#include "server/uConnectionManager.h"
#include "server/uRefusalLog.h"
#include "server/uRequestExecutor.h"
#include "server/uRequestQueue.h"
#include "server/uSecurityManager.h"
#include "server/uSettings.h"
#include "transport/testing/tpkt_standin.h"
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
    return ReceiveRequest(&server, client, message, sizeof message);
  }
  // A record holding decoded data of this size.
  std::unique_ptr<TSecurityRequest> Sized(TTPKTServer& server, int32_t client, uint16_t size) {
    auto record = Record(server, client);
    record->DecodedLength = size;
    record->DecodedData = std::make_unique<uint8_t[]>(size);
    return record;
  }

  platform::LibHandle library_ = nullptr;
  StandInState* state_ = nullptr;
};

TEST_F(ServerCoreTest, RecordNamesItsClientFromTheComponentsTable) {
  TTPKTServer server;
  server.SetActive(true);
  const std::string longer = "127.0.0.1:50000 and a long tail" + std::string(40, 'x');
  state_->connect(server.ServerHandle(), 4, longer.c_str(), 0x10003);
  auto known = Record(server, 4);
  EXPECT_EQ(known->Identity.ClientId, 4);
  EXPECT_EQ(known->Identity.Address, longer.substr(0, ClientIdentity::kAddressLength));
  EXPECT_EQ(known->Identity.Tag, 3);
  // Without an envelope library the decoding fails with the binding's code: no request data.
  EXPECT_EQ(known->DecodeResult, 252);
  EXPECT_EQ(known->Command, 0);
  EXPECT_EQ(known->DecodedData, nullptr);
  auto unknown = Record(server, 99);
  EXPECT_EQ(unknown->Identity.Address, "");
  EXPECT_EQ(unknown->Identity.Tag, 0);
}

// Every address form the transport gives stays whole from the client table through the
// request's identity to the refusal lines and the audit record: two IPv6 clients that share
// a long prefix are never logged as one.
TEST_F(ServerCoreTest, AddressesStayWholeThroughIdentityRefusalsAndAudit) {
  const std::vector<std::string> addresses = {
      "255.255.255.255",
      "2001:db8:1234:5678::1",
      "2001:db8:1234:5678::2",
      "2001:0db8:85a3:1234:5678:8a2e:0370:7334",
      "::ffff:192.168.100.200",
      // The longest text an IPv6 address has: INET6_ADDRSTRLEN less its terminator.
      "0000:0000:0000:0000:0000:ffff:255.255.255.255",
  };
  TTPKTServer server;
  server.SetActive(true);
  uint64_t now = 0;
  std::vector<std::string> lines;
  TRefusalLog refusals(
      &AccessDeniedSummary, [&now] { return now; },
      [&lines](const std::string& line) { lines.push_back(line); });
  platform::testing::ScratchFolder folder;
  std::vector<std::string> records;
  TAuditTrail trail(AuditNamePattern(folder.Prefix(), "ORL"), true, false,
                    [&records](const std::string& record) { records.push_back(record); });
  const uint8_t block[] = {1, 2, 3};
  int32_t client = 10;
  // One more refusal from each than an address's window writes, all in one window.
  const uint32_t each = TRefusalLog::kLinesPerWindow + 1;
  std::vector<std::string> denied;
  for (const std::string& address : addresses) {
    SCOPED_TRACE(address);
    state_->connect(server.ServerHandle(), ++client, address.c_str(), 0x10001);
    TTPKTClientInfo info;
    server.GetClientInfo(client, info);
    EXPECT_EQ(info.Address, address);
    const ClientIdentity identity = Record(server, client)->Identity;
    EXPECT_EQ(identity.Address, address);

    denied.push_back(AccessDeniedLine(1, TAccess::kWrite, 0, 16, identity.Address));
    EXPECT_NE(denied.back().find(address), std::string::npos) << denied.back();
    for (uint32_t i = 0; i < each; ++i) refusals.Refused(identity.Address, denied.back());

    TExecution done;
    done.Access = TAccess::kWrite;
    done.Length = sizeof block;
    done.Stored = true;
    done.Block = block;
    records.clear();
    ASSERT_TRUE(trail.Record(identity, done));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].find(" address=" + address + " class=1 "), std::string::npos)
        << records[0];
  }
  now += TRefusalLog::kWindowMs;
  refusals.Flush();
  // Each address's refusals are in its own lines and its own summary, named whole.
  for (size_t a = 0; a < addresses.size(); ++a) {
    SCOPED_TRACE(addresses[a]);
    const auto logged = static_cast<uint32_t>(std::count(lines.begin(), lines.end(), denied[a]));
    EXPECT_LE(logged, TRefusalLog::kLinesPerWindow);
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(), AccessDeniedSummary(addresses[a], each - logged)),
        1);
  }
}

TEST_F(ServerCoreTest, QueueHandsOutRecordsInOrderAndWakesAtOnce) {
  TTPKTServer server;
  TRequestQueue queue(100, UINT64_MAX);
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
  CountedRequest(TTPKTServer* server, int32_t client) {
    Identity.Server = server;
    Identity.ClientId = client;
  }
  ~CountedRequest() override { ++released; }
  static inline int released = 0;
};

TEST_F(ServerCoreTest, DestroyingAQueueReleasesWhatItHolds) {
  TTPKTServer server;
  CountedRequest::released = 0;
  {
    TRequestQueue queue(100, UINT64_MAX);
    for (int32_t id : {1, 2, 3}) queue.Append(std::make_unique<CountedRequest>(&server, id));
  }
  EXPECT_EQ(CountedRequest::released, 3);
}

// Appends from threads of their own, as the transport's I/O threads do. Whatever the test
// finds, nothing is left waiting at its end.
class Appender {
 public:
  explicit Appender(TRequestQueue& queue) : queue_(queue) {}
  ~Appender() {
    queue_.StopWaiting();
    for (auto& done : done_) done.wait();
  }
  // Whether the Append came back within the time.
  bool Append(std::unique_ptr<TSecurityRequest> request, std::chrono::milliseconds within) {
    done_.push_back(std::async(std::launch::async, [this, r = std::move(request)]() mutable {
      queue_.Append(std::move(r));
    }));
    return Returned(done_.size() - 1, within);
  }
  bool Returned(size_t append, std::chrono::milliseconds within) {
    return done_[append].wait_for(within) == std::future_status::ready;
  }

 private:
  TRequestQueue& queue_;
  std::vector<std::future<void>> done_;
};

// Long enough for a wrongly passing Append to have come back; a wait this long proves nothing
// about speed.
constexpr auto kStillWaiting = 200ms;
constexpr auto kComesBack = 10s;

TEST_F(ServerCoreTest, QueueWaitsAtItsBoundInCountAndInBytes) {
  TTPKTServer server;
  const uint64_t cost = TRequestQueue::Cost(*Sized(server, 0, 100));
  struct Case {
    const char* name;
    size_t max_records;
    uint64_t max_bytes;
  } cases[] = {
      {"count", 3, UINT64_MAX},
      {"bytes", 1000, 3 * cost},
      {"bytesWithoutAWholeRecordLeft", 1000, 4 * cost - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TRequestQueue queue(c.max_records, c.max_bytes);
    Appender appender(queue);
    for (int32_t id : {1, 2, 3}) EXPECT_TRUE(appender.Append(Sized(server, id, 100), kComesBack));
    EXPECT_FALSE(appender.Append(Sized(server, 4, 100), kStillWaiting));
    auto first = queue.Take(0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->Identity.ClientId, 1);
    EXPECT_TRUE(appender.Returned(3, kComesBack)) << "a Take made room";
    for (int32_t id : {2, 3, 4}) {
      auto record = queue.Take(0);
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(record->Identity.ClientId, id);
    }
  }
}

TEST_F(ServerCoreTest, QueueTakesAnyRecordWhenEmptyAndNoneAfterStopWaiting) {
  TTPKTServer server;
  TRequestQueue queue(1, 10);
  Appender appender(queue);
  EXPECT_TRUE(appender.Append(Sized(server, 1, 1000), kComesBack)) << "larger than the bound";
  EXPECT_FALSE(appender.Append(Record(server, 2), kStillWaiting));
  queue.StopWaiting();
  EXPECT_TRUE(appender.Returned(1, kComesBack));
  EXPECT_TRUE(appender.Append(Record(server, 3), kComesBack)) << "no wait after StopWaiting";
  // Everything let in is still handed out, in order.
  for (int32_t id : {1, 2, 3}) {
    auto record = queue.Take(0);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->Identity.ClientId, id);
  }
}

TEST_F(ServerCoreTest, RemovingAClientDropsOnlyItsRecordsAndMakesRoom) {
  TTPKTServer first, second;
  const uint64_t cost = TRequestQueue::Cost(*Record(first, 0));
  // The records dropped give back their place in whichever bound holds the queue.
  const struct {
    const char* name;
    size_t max_records;
    uint64_t max_bytes;
  } bounds[] = {{"count", 5, UINT64_MAX}, {"bytes", 1000, 5 * cost}};
  for (const auto& bound : bounds) {
    SCOPED_TRACE(bound.name);
    TRequestQueue queue(bound.max_records, bound.max_bytes);
    Appender appender(queue);
    for (int32_t id : {1, 2, 1, 1}) queue.Append(Record(first, id));
    queue.Append(Record(second, 1));  // the same id on another component is another client
    EXPECT_FALSE(appender.Append(Record(first, 3), kStillWaiting));
    EXPECT_EQ(queue.Remove(&first, 1), 3u);
    EXPECT_TRUE(appender.Returned(0, kComesBack));
    EXPECT_EQ(queue.Remove(&first, 9), 0u);
    // Room for two more, and then the bound holds again.
    EXPECT_TRUE(appender.Append(Record(first, 4), kComesBack));
    EXPECT_TRUE(appender.Append(Record(first, 5), kComesBack));
    EXPECT_FALSE(appender.Append(Record(first, 6), kStillWaiting));
    for (auto [server, id] : {std::pair{&first, 2}, std::pair{&second, 1}, std::pair{&first, 3},
                              std::pair{&first, 4}, std::pair{&first, 5}}) {
      auto record = queue.Take(0);
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(record->Identity.Server, server);
      EXPECT_EQ(record->Identity.ClientId, id);
    }
    EXPECT_TRUE(appender.Returned(3, kComesBack)) << "the takes made room";
    auto last = queue.Take(0);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->Identity.ClientId, 6);
    EXPECT_EQ(queue.Take(0), nullptr);
  }
}

// A batch is what is there at once, in order and within its bounds; the first record goes
// whatever its size, and a batch waits only for its first record.
TEST_F(ServerCoreTest, ABatchTakesWhatIsReadyWithinItsBounds) {
  TTPKTServer server;
  const uint64_t cost = TRequestQueue::Cost(*Sized(server, 0, 100));
  struct Case {
    const char* name;
    size_t max_records;
    uint64_t max_bytes;
    std::vector<size_t> batches;  // the sizes of the batches that take the 5 records
  } cases[] = {
      {"all", 64, UINT64_MAX, {5}},
      {"count", 2, UINT64_MAX, {2, 2, 1}},
      {"bytes", 64, 3 * cost, {3, 2}},
      {"bytesBelowOneRecord", 64, cost - 1, {1, 1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TRequestQueue queue(100, UINT64_MAX);
    for (int32_t id = 1; id <= 5; ++id) queue.Append(Sized(server, id, 100));
    std::vector<std::unique_ptr<TSecurityRequest>> batch;
    int32_t next = 1;
    for (size_t size : c.batches) {
      batch.clear();
      const auto started = std::chrono::steady_clock::now();
      EXPECT_EQ(queue.TakeBatch(5000, c.max_records, c.max_bytes, batch), size);
      EXPECT_LT(std::chrono::steady_clock::now() - started, 2000ms) << "waited for company";
      ASSERT_EQ(batch.size(), size);
      for (const auto& record : batch) EXPECT_EQ(record->Identity.ClientId, next++);
    }
    batch.clear();
    EXPECT_EQ(queue.TakeBatch(0, c.max_records, c.max_bytes, batch), 0u);
    EXPECT_TRUE(batch.empty());
  }
}

TEST_F(ServerCoreTest, QueueTellsOnceWhenItIsEmptyAfterAFlood) {
  TTPKTServer server;
  TRequestQueue queue(10000, UINT64_MAX);
  struct Case {
    const char* name;
    size_t records;
    uint16_t size;
    bool flood;
  } cases[] = {
      {"few", TRequestQueue::kFloodRecords, 0, false},
      {"many", TRequestQueue::kFloodRecords + 1, 0, true},
      {"large", 20, 60000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t i = 0; i < c.records; ++i) queue.Append(Sized(server, 1, c.size));
    bool over = true;
    for (size_t i = 0; i + 1 < c.records; ++i) {
      ASSERT_NE(queue.Take(0, &over), nullptr);
      EXPECT_FALSE(over) << "not empty yet";
    }
    ASSERT_NE(queue.Take(0, &over), nullptr);
    EXPECT_EQ(over, c.flood);
    EXPECT_EQ(queue.Take(0, &over), nullptr);
    EXPECT_FALSE(over) << "told once";
  }
}

TEST_F(ServerCoreTest, ARecordThatFailsToOpenKeepsNoBuffer) {
  // The echo stand-in sizes every message and then refuses it with the type as its code.
  SetEnvelopeLibraryNameForTests(platform::FolderPart(platform::ExecutablePath()) + ".." +
                                 platform::PathSeparator() + ECHO_FILE_NAME);
  TTPKTServer server;
  const std::vector<uint8_t> message(4000, 7);
  auto record = ReceiveRequest(&server, 1, message.data(), static_cast<int32_t>(message.size()));
  FreeEnvelopeLibrary();
  SetEnvelopeLibraryNameForTests("VX.dll");
  EXPECT_EQ(record->DecodeResult, layout::kOuterEnvelopeBase);
  EXPECT_EQ(record->DecodedData, nullptr);
  EXPECT_EQ(TRequestQueue::Cost(*record), TRequestQueue::Cost(*Record(server, 1)));
}

TEST_F(ServerCoreTest, APooledRecordComesBackClearedWithItsRoom) {
  TTPKTServer server;
  TRequestPool pool(4);
  auto record = Sized(server, 5, 300);
  record->RoomSize = 300;
  record->Identity.Address = "127.0.0.1:5000";
  record->Identity.Tag = 9;
  record->Command = 2;
  record->DecodeResult = 7;
  record->Peer = 11;
  const TSecurityRequest* place = record.get();
  const uint8_t* room = record->DecodedData.get();
  std::vector<std::unique_ptr<TSecurityRequest>> done;
  done.push_back(std::move(record));
  const auto put_at = std::chrono::steady_clock::now();
  pool.Put(done);
  EXPECT_TRUE(done.empty());
  auto again = pool.Get();
  EXPECT_EQ(again.get(), place);
  EXPECT_EQ(again->Identity.Server, nullptr);
  EXPECT_EQ(again->Identity.ClientId, 0);
  EXPECT_EQ(again->Identity.Address, "");
  EXPECT_EQ(again->Identity.Tag, 0);
  EXPECT_EQ(again->DecodedLength, 0);
  EXPECT_EQ(again->DecodedData, nullptr);
  EXPECT_EQ(again->Command, 0);
  EXPECT_EQ(again->DecodeResult, 0);
  EXPECT_EQ(again->Peer, 0u);
  EXPECT_EQ(again->Room.get(), room);
  EXPECT_EQ(again->RoomSize, 300u);
  EXPECT_GE(again->Arrived, put_at);
  EXPECT_NE(pool.Get().get(), nullptr) << "an empty pool makes a record";
}

TEST_F(ServerCoreTest, ThePoolKeepsAtMostItsCapacityAndNoLargeRoom) {
  TTPKTServer server;
  CountedRequest::released = 0;
  {
    TRequestPool pool(2);
    std::vector<std::unique_ptr<TSecurityRequest>> done;
    for (int32_t id : {1, 2, 3, 4}) done.push_back(std::make_unique<CountedRequest>(&server, id));
    done[0]->Room = std::make_unique<uint8_t[]>(TRequestPool::kMaxRoom + 1);
    done[0]->RoomSize = TRequestPool::kMaxRoom + 1;
    pool.Put(done);
    EXPECT_EQ(CountedRequest::released, 2) << "those beyond the capacity are freed";
    EXPECT_EQ(pool.Size(), 2u);
    auto second = pool.Get();
    auto first = pool.Get();
    EXPECT_EQ(first->Room, nullptr) << "a room past the bound is not kept";
    EXPECT_EQ(first->RoomSize, 0u);
    EXPECT_EQ(pool.Size(), 0u);
  }
  EXPECT_EQ(CountedRequest::released, 4);
}

TEST_F(ServerCoreTest, AnOpenTakesThePooledRoomWhenItIsLargeEnough) {
  // The echo stand-in sizes every message and then refuses it: the room is placed, and kept.
  SetEnvelopeLibraryNameForTests(platform::FolderPart(platform::ExecutablePath()) + ".." +
                                 platform::PathSeparator() + ECHO_FILE_NAME);
  TTPKTServer server;
  const std::vector<uint8_t> message(4000, 7);
  struct Case {
    uint32_t room;
    bool kept;
  };
  for (const Case& c : {Case{8000, true}, Case{16, false}, Case{0, false}}) {
    TRequestPool pool(1);
    std::vector<std::unique_ptr<TSecurityRequest>> done;
    done.push_back(std::make_unique<TSecurityRequest>());
    if (c.room > 0) done[0]->Room = std::make_unique<uint8_t[]>(c.room);
    done[0]->RoomSize = c.room;
    const uint8_t* room = done[0]->Room.get();
    pool.Put(done);
    auto record =
        ReceiveRequest(&server, 1, message.data(), static_cast<int32_t>(message.size()), &pool);
    EXPECT_EQ(record->DecodedData, nullptr) << c.room;
    ASSERT_NE(record->Room, nullptr) << c.room;
    EXPECT_EQ(record->Room.get() == room, c.kept) << c.room;
    EXPECT_GE(record->RoomSize, c.kept ? c.room : 4000u - 64u) << c.room;
    EXPECT_EQ(TRequestQueue::Cost(*record), TRequestQueue::Cost(*Record(server, 1)));
  }
  FreeEnvelopeLibrary();
  SetEnvelopeLibraryNameForTests("VX.dll");
}

TEST_F(ServerCoreTest, ConnectionTableFollowsConnectsAndDisconnects) {
  TTPKTServer first, second;
  first.SetActive(true);
  second.SetActive(true);
  auto manager = std::make_unique<TConnectionManager>();
  manager->AddClient(&first, 1, "older", 0);
  manager->AddClient(&first, 1, "newer", 0);
  manager->AddClient(&second, 1, "other server", 0);
  const std::string long_text = "a very long address text that is cut" + std::string(20, '.');
  manager->AddClient(&first, 2, long_text, 70000);
  manager->RemoveClient(&first, 1);  // the oldest record of the client goes
  auto table = manager->Snapshot();
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[0].Address, "newer");
  EXPECT_EQ(table[1].Address, "other server");
  EXPECT_EQ(table[2].Address, long_text.substr(0, ClientIdentity::kAddressLength));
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

// A refused request gets no answer: the worker gives its place back to the transport at once,
// for the client it came from.
TEST_F(ServerCoreTest, WorkerReleasesTheRequestsItRefuses) {
  const auto releases =
      reinterpret_cast<StandInGetReleasesProc>(GetLibSymbol(library_, "StandInGetReleases"));
  StandInReleases seen;
  releases(&seen, 1);
  auto worker = std::make_unique<TSecurityManager>();
  const int32_t handle = state_->result[kStartEntry];
  state_->connect(handle, 1, "127.0.0.1", 0);
  state_->connect(handle, 2, "127.0.0.1", 0);
  const uint8_t garbage[] = {9, 9, 9};
  for (int32_t client : {1, 2, 2}) state_->data_proc(handle, client, garbage, sizeof garbage);
  const auto limit = std::chrono::steady_clock::now() + kComesBack;
  for (releases(&seen, 0); seen.count < 3 && std::chrono::steady_clock::now() < limit;
       releases(&seen, 0)) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(seen.count, 3);
  EXPECT_EQ(seen.handle, handle);
  EXPECT_EQ(seen.client, 2);
  worker->Close();
  releases(&seen, 0);
  EXPECT_EQ(seen.count, 3);
  EXPECT_EQ(state_->calls[kSendEntry], 0);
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
