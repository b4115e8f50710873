// The component against a scripted stand-in of the transport library, which lies with this
// test in a folder of its own.
#include "transport/uTPKTServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "binding/uLibraryLoader.h"
#include "platform/system_text.h"
#include "transport/testing/tpkt_standin.h"

// Whether the stand-in beside this test has the optional entry point ReleaseMessage; the
// same tests run against one without it.
#ifndef ORL_STANDIN_RELEASES
#define ORL_STANDIN_RELEASES 1
#endif

namespace {

constexpr bool kStandInReleases = ORL_STANDIN_RELEASES != 0;

// Asks the bound module for its state, so at least one instance must be alive. The pointer leads
// into the library and is good only while that stays loaded.
StandInState* StandIn() {
  auto get = reinterpret_cast<StandInStateProc>(
      GetLibSymbol(TTPKTServer::LibraryModule(), "StandInGetState"));
  return get();
}

// Builds the text ReportError raises: message, space, system text, then the code in brackets, such
// as (10048) or (-1).
std::string Suffixed(const std::string& message, int32_t code) {
  return message + " " + SystemErrorText(static_cast<uint32_t>(code)) + "(" + std::to_string(code) +
         ")";
}

class TPKTServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Created first because StandIn finds the state through the module that this instance binds.
    server_ = std::make_unique<TTPKTServer>();
    // A reference of the test's own, so that the stand-in outlives the instances.
    own_reference_ = LoadLib("srv_ZOVA_TPKT_Transport.dll");
    state_ = StandIn();
    *state_ = StandInState{};
  }
  void TearDown() override {
    // The instance goes first, since its destructor may still call the library; the test's own
    // reference is given up after it.
    server_.reset();
    FreeLib(own_reference_);
  }

  void Activate() {
    server_->SetActive(true);
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(server_->Active());
  }

  // The library's callbacks as the stand-in would make them, with the current handle.
  void Connect(int32_t client, const char* address, int32_t tag = 0) {
    // The callback runs on the test's own thread, so its events and table changes are complete
    // when this returns.
    state_->connect(server_->ServerHandle(), client, address, tag);
  }
  void Disconnect(int32_t client, const char* text = "bye", int32_t value = 0) {
    state_->disconnect(server_->ServerHandle(), client, text, value);
  }
  void Data(int32_t client, const void* data, int32_t size) {
    state_->data_proc(server_->ServerHandle(), client, data, size);
  }
  TTPKTClientInfo Info(int32_t client) {
    // Starts from a fresh record, so a missing client shows as ClientId -1 with the other fields
    // at their defaults.
    TTPKTClientInfo info;
    server_->GetClientInfo(client, info);
    return info;
  }

  std::unique_ptr<TTPKTServer> server_;
  platform::LibHandle own_reference_ = nullptr;
  StandInState* state_ = nullptr;
};

// Catches only the component's own error type; another exception goes on to the test framework.
// The fallback text makes a comparison fail when nothing was raised.
std::string RaisedMessage(const std::function<void()>& action) {
  try {
    action();
  } catch (const ETPKTServerError& error) {
    return error.Message();
  }
  return "(nothing raised)";
}

const char* const kActiveChange = "Cannot change property while server is active.";

// For one property: set_first gives a starting value, set_same one that the setter treats as
// equal, set_other a real change, and value reads the result as text.
struct PropertyCase {
  const char* name;
  std::function<void(TTPKTServer&)> set_first, set_same, set_other;
  std::function<std::string(const TTPKTServer&)> value;
};

TEST_F(TPKTServerTest, PropertiesChangeOnlyWhileInactive) {
  const PropertyCase cases[] = {
      {"Port", [](TTPKTServer& s) { s.SetPort(102); }, [](TTPKTServer& s) { s.SetPort(102); },
       [](TTPKTServer& s) { s.SetPort(103); },
       [](const TTPKTServer& s) { return std::to_string(s.Port()); }},
      {"LocalAddress", [](TTPKTServer& s) { s.SetLocalAddress("Host.A"); },
       [](TTPKTServer& s) { s.SetLocalAddress("hOST.a"); },
       [](TTPKTServer& s) { s.SetLocalAddress("Host.B"); },
       [](const TTPKTServer& s) { return s.LocalAddress(); }},
      {"NoTPKT", [](TTPKTServer& s) { s.SetNoTPKT(true); },
       [](TTPKTServer& s) { s.SetNoTPKT(true); }, [](TTPKTServer& s) { s.SetNoTPKT(false); },
       [](const TTPKTServer& s) { return std::to_string(s.NoTPKT()); }},
      {"Layer", [](TTPKTServer& s) { s.SetLayer("x"); }, [](TTPKTServer& s) { s.SetLayer("X"); },
       [](TTPKTServer& s) { s.SetLayer("y"); }, [](const TTPKTServer& s) { return s.Layer(); }},
  };
  for (const PropertyCase& c : cases) {
    // A new instance for each case, so it starts inactive and with default properties.
    TTPKTServer server;
    c.set_first(server);
    const std::string first = c.value(server);
    server.SetActive(true);
    // Equal need not mean identical: hOST.a counts as Host.A, and layer x is compared as X.
    EXPECT_NO_THROW(c.set_same(server)) << c.name;
    EXPECT_EQ(RaisedMessage([&] { c.set_other(server); }), kActiveChange) << c.name;
    // The refused change must leave the old value in place.
    EXPECT_EQ(c.value(server), first) << c.name;
    server.SetActive(false);
    c.set_other(server);
    EXPECT_NE(c.value(server), first) << c.name;
  }
}

TEST_F(TPKTServerTest, LocalAddressIgnoresOnlyAsciiCase) {
  server_->SetLocalAddress("Host.Example");
  // Equal but for ASCII case, so the setter changes nothing and the first spelling stays.
  server_->SetLocalAddress("HOST.example");
  EXPECT_EQ(server_->LocalAddress(), "Host.Example");
  // Windows-1251 letters differ in case beyond ASCII: a change.
  server_->SetLocalAddress("\xEA");
  // The two bytes lie 32 apart like an ASCII pair, but only A to Z is folded, so the new one is
  // stored.
  server_->SetLocalAddress("\xCA");
  EXPECT_EQ(server_->LocalAddress(), "\xCA");
}

TEST_F(TPKTServerTest, LayerIsStoredUpperCased) {
  server_->SetLayer("tls\xEA");
  // Comparing with the same conversion leaves open what it makes of the byte 0xEA; the ASCII part
  // is checked separately below.
  EXPECT_EQ(server_->Layer(), platform::UpperCaseAnsi("tls\xEA"));
  EXPECT_EQ(server_->Layer().substr(0, 3), "TLS");
}

TEST_F(TPKTServerTest, OptionsTextAndPortGoToTheLibrary) {
  struct Case {
    const char* address;
    bool no_tpkt;
    const char* layer;
    const char* options;
  };
  // Covers each option alone, both together and none. Without an address the text begins with a
  // comma, and the layer arrives in upper case.
  const Case cases[] = {{"10.0.0.1", false, "", "10.0.0.1"},
                        {"", true, "", ",NOTPKT=YES"},
                        {"", false, "ssl", ",LAYER=SSL"},
                        {"1.2.3.4", true, "tls", "1.2.3.4,NOTPKT=YES,LAYER=TLS"},
                        {"", false, "", ""}};
  // All rounds share one instance, so every property is set again, including the empty ones that
  // clear what the round before left.
  for (const Case& c : cases) {
    server_->SetLocalAddress(c.address);
    server_->SetNoTPKT(c.no_tpkt);
    server_->SetLayer(c.layer);
    server_->SetPort(4321);
    server_->SetActive(true);
    EXPECT_STREQ(state_->options, c.options);
    EXPECT_EQ(state_->port, 4321);
    EXPECT_EQ(server_->ServerHandle(), 7);
    server_->SetActive(false);
    // The stop was given handle 7, although the instance itself has gone back to -1 by now.
    EXPECT_EQ(state_->handle, 7);
    EXPECT_EQ(server_->ServerHandle(), -1);
  }
  // One start and one stop for each of the five cases.
  EXPECT_EQ(state_->calls[kStartEntry], 5);
  EXPECT_EQ(state_->calls[kStopEntry], 5);
}

TEST_F(TPKTServerTest, SettingActiveToItsValueCallsNothing) {
  // The instance is already inactive, so this must not reach the library's stop.
  server_->SetActive(false);
  Activate();
  server_->SetActive(true);
  EXPECT_EQ(state_->calls[kStartEntry], 1);
  EXPECT_EQ(state_->calls[kStopEntry], 0);
}

struct FailureCase {
  const char* name;
  StandInEntry entry;
  uint8_t kind;
  const char* message;
  std::function<bool(TTPKTServer&)> action;  // the operation's result
};

// Every failing library call, through the one error path: raised without a handler, raised
// with the code a handler leaves, silent when the handler clears it; code 0 counts as -1.
TEST_F(TPKTServerTest, FailedLibraryCallsGoThroughTheErrorPath) {
  // The kinds 0, 1, 2 and 4 are the numeric values of TTPKTErrorKind. The 5 in the messages is the
  // client id that the actions pass.
  const FailureCase cases[] = {
      {"start", kStartEntry, 0, "Cannot start server.",
       [](TTPKTServer& s) {
         s.SetActive(true);
         return s.Active();
       }},
      {"stop", kStopEntry, 1, "Stop server error.",
       [](TTPKTServer& s) {
         // A stop has no result to return, so true is only a filler; the result check below leaves
         // this case out.
         s.SetActive(false);
         return true;
       }},
      {"disconnect", kDisconnectEntry, 2, "Disconnect client error (5).",
       [](TTPKTServer& s) { return s.DisconnectClient(5); }},
      {"send", kSendEntry, 4, "Send data to client error (5).",
       [](TTPKTServer& s) { return s.SendToClient(5, "ab", 2); }},
  };
  struct Handling {
    bool assigned;
    int32_t library_code, seen_code, new_code;
  };
  // In the last row the library's 0 reaches the handler as -1, the handler sets 0, and the failure
  // stays silent. The row before has no handler, so -1 ends up in the exception.
  const Handling handlings[] = {{false, 10048, 10048, 10048},
                                {true, 10048, 10048, 10061},
                                {true, 10054, 10054, 0},
                                {false, 0, -1, -1},
                                {true, 0, -1, 0}};
  for (const FailureCase& c : cases) {
    for (const Handling& h : handlings) {
      TTPKTServer server;
      *state_ = StandInState{};
      // Send, disconnect and stop reach the library only on an active server, while the start case
      // must begin inactive. The failure is scripted after this, so that this start succeeds.
      if (c.entry != kStartEntry) server.SetActive(true);
      state_->result[c.entry] = -1;
      state_->error[c.entry] = static_cast<uint32_t>(h.library_code);
      int calls = 0;
      if (h.assigned) {
        server.OnError = [&](TTPKTServer* sender, uint8_t kind, const std::string& message,
                             int32_t& code) {
          ++calls;
          EXPECT_EQ(sender, &server);
          EXPECT_EQ(kind, c.kind);
          EXPECT_EQ(message, c.message);
          EXPECT_EQ(code, h.seen_code);
          // The code is passed by reference, so ReportError goes on with the value left here.
          code = h.new_code;
        };
      }
      bool result = true;
      std::string raised = "";
      try {
        result = c.action(server);
      } catch (const ETPKTServerError& error) {
        raised = error.Message();
      }
      const std::string expected = h.new_code ? Suffixed(c.message, h.new_code) : "";
      EXPECT_EQ(raised, expected) << c.name << " code " << h.library_code;
      EXPECT_EQ(calls, h.assigned ? 1 : 0) << c.name;
      // The result is meaningful only if nothing was raised; after an exception the assignment
      // never took place and it is still true.
      if (!h.new_code && c.entry != kStopEntry) {
        EXPECT_FALSE(result) << c.name;
      }
      if (c.entry <= kStopEntry) {
        // A failed start or stop leaves the instance inactive with handle -1, whether or not the
        // error was raised.
        EXPECT_FALSE(server.Active()) << c.name;
        EXPECT_EQ(server.ServerHandle(), -1) << c.name;
      }
      state_->result[kStopEntry] = 0;
    }
  }
}

TEST_F(TPKTServerTest, InactiveInstanceNeitherSendsNorDisconnects) {
  int errors = 0;
  server_->OnError = [&](TTPKTServer*, uint8_t, const std::string&, int32_t&) { ++errors; };
  EXPECT_FALSE(server_->DisconnectClient(1));
  EXPECT_FALSE(server_->SendToClient(1, "x", 1));
  // Both calls return before reaching the library, and since nothing failed there, OnError stays
  // silent too.
  EXPECT_EQ(state_->calls[kDisconnectEntry] + state_->calls[kSendEntry], 0);
  EXPECT_EQ(errors, 0);
}

TEST_F(TPKTServerTest, SendAndDisconnectPassTheirArguments) {
  Activate();
  const char data[] = "hello";
  EXPECT_TRUE(server_->SendToClient(3, data, 5));
  EXPECT_EQ(state_->handle, 7);
  EXPECT_EQ(state_->client, 3);
  // Compares addresses, not contents: the caller's buffer is handed to the library without a copy.
  EXPECT_EQ(state_->data, data);
  EXPECT_EQ(state_->size, 5);
  EXPECT_TRUE(server_->DisconnectClient(4));
  EXPECT_EQ(state_->client, 4);
}

StandInReleases Releases() {
  auto get = reinterpret_cast<StandInGetReleasesProc>(
      GetLibSymbol(TTPKTServer::LibraryModule(), "StandInGetReleases"));
  StandInReleases releases;
  get(&releases, 0);
  return releases;
}

// With the optional entry point a release reaches the library with its handle and client;
// without it the component binds all the same and only declines. Neither raises or reports.
TEST_F(TPKTServerTest, ReleaseReachesTheLibraryOnlyWhenItHasTheEntryPoint) {
  int errors = 0;
  server_->OnError = [&](TTPKTServer*, uint8_t, const std::string&, int32_t&) { ++errors; };
  EXPECT_EQ(TTPKTServer::ReleasesMessages(), kStandInReleases);
  const int32_t before = Releases().count;
  EXPECT_FALSE(server_->ReleaseMessage(3));  // inactive: no library call
  EXPECT_EQ(Releases().count, before);
  Activate();
  EXPECT_EQ(server_->ReleaseMessage(3), kStandInReleases);
  EXPECT_EQ(Releases().count, before + (kStandInReleases ? 1 : 0));
  if (kStandInReleases) {
    EXPECT_EQ(Releases().handle, 7);
    EXPECT_EQ(Releases().client, 3);
  }
  // The client gone meanwhile: declined, and not an error.
  state_->result[kReleaseEntry] = -1;
  state_->error[kReleaseEntry] = 10057;
  EXPECT_FALSE(server_->ReleaseMessage(4));
  EXPECT_EQ(Releases().count, before + (kStandInReleases ? 2 : 0));
  EXPECT_EQ(errors, 0);
  // Nothing else was called for it.
  EXPECT_EQ(state_->calls[kSendEntry] + state_->calls[kDisconnectEntry], 0);
}

TEST_F(TPKTServerTest, ClientTableKeepsEveryRecordAndUsesTheOldest) {
  Activate();
  std::vector<std::string> events;
  server_->OnConnect = [&](TTPKTServer*, int32_t id, const std::string& address, int32_t tag) {
    events.push_back("connect " + std::to_string(id) + " " + address + " " + std::to_string(tag));
  };
  server_->OnDisconnect = [&](TTPKTServer*, int32_t id, const std::string& text, int32_t v) {
    events.push_back("disconnect " + std::to_string(id) + " " + text + " " + std::to_string(v));
  };
  const std::string long_address(TTPKTClientInfo::kAddressLength + 9, '9');
  Connect(5, "first", 0x12345);
  Connect(5, long_address.c_str(), -1);
  TTPKTClientInfo info = Info(5);
  EXPECT_EQ(info.Address, "first");
  EXPECT_EQ(info.Tag, 0x2345);
  Disconnect(5, "gone", 10054);
  info = Info(5);
  EXPECT_EQ(info.Address, long_address.substr(0, TTPKTClientInfo::kAddressLength));
  EXPECT_EQ(info.Tag, 0xFFFF);
  Disconnect(5);
  Disconnect(5);
  EXPECT_EQ(Info(5).ClientId, -1);
  EXPECT_EQ(events, (std::vector<std::string>{
                        "connect 5 first 74565", "connect 5 " + long_address + " -1",
                        "disconnect 5 gone 10054", "disconnect 5 bye 0", "disconnect 5 bye 0"}));
}

TEST_F(TPKTServerTest, MissingClientWritesOnlyTheId) {
  TTPKTClientInfo info;
  // The same id as the one asked for, so a lookup that failed to write -1 would show.
  info.ClientId = 9;
  info.Address = "kept";
  info.Tag = 3;
  info.LastActivity = 77;
  server_->GetClientInfo(9, info);
  EXPECT_EQ(info.ClientId, -1);
  EXPECT_EQ(info.Address, "kept");
  EXPECT_EQ(info.Tag, 3);
  EXPECT_EQ(info.LastActivity, 77u);
}

TEST_F(TPKTServerTest, DataRaisesOnDataThenRefreshesActivity) {
  Activate();
  std::vector<std::pair<int32_t, const void*>> seen;
  bool fail = false;
  server_->OnData = [&](TTPKTServer* sender, int32_t id, const void* data, int32_t size) {
    EXPECT_EQ(sender, server_.get());
    EXPECT_EQ(size, 3);
    seen.emplace_back(id, data);
    if (fail) throw std::runtime_error("handler failed");
  };
  const char block[] = "abc";
  Data(8, block, 3);  // no record: still raised
  Connect(8, "a");
  const uint32_t connected = Info(8).LastActivity;
  // The tick count must move on for a refresh to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // A handler that throws ends HandleData before the refresh, so the tick count must stay as it
  // was at the connection.
  fail = true;
  Data(8, block, 3);
  EXPECT_EQ(Info(8).LastActivity, connected);
  fail = false;
  Data(8, block, 3);
  EXPECT_NE(Info(8).LastActivity, connected);
  // The block that made the handler throw counts as well, because it is noted before the throw.
  EXPECT_EQ(seen.size(), 3u);
  // The pointers are compared, so the handler must have received the library's own block and not a
  // copy.
  for (const auto& event : seen) EXPECT_EQ(event, (std::pair<int32_t, const void*>{8, block}));
}

TEST_F(TPKTServerTest, UnassignedEventsAreSkippedAndHandlerExceptionsDropped) {
  Activate();
  const char block[] = "x";
  // The first round runs without handlers, the second with handlers that throw; the table must
  // come out the same.
  for (bool assigned : {false, true}) {
    if (assigned) {
      server_->OnConnect = [](TTPKTServer*, int32_t, const std::string&, int32_t) {
        throw std::runtime_error("connect");
      };
      server_->OnDisconnect = [](TTPKTServer*, int32_t, const std::string&, int32_t) {
        throw Exception("disconnect");
      };
      // An int is not derived from any exception class, so only a catch of everything stops it.
      server_->OnData = [](TTPKTServer*, int32_t, const void*, int32_t) { throw 42; };
      server_->OnClientNotify = [](TTPKTServer*, int32_t, int32_t, int32_t) {
        throw ETPKTServerError("notify");
      };
    }
    Connect(1, "a");
    // The record was added before OnConnect was raised, so the handler's exception cannot take it
    // away.
    EXPECT_EQ(Info(1).ClientId, 1);
    Data(1, block, 1);
    state_->notify(server_->ServerHandle(), 1, 2, 3);
    Disconnect(1);
    // The record is removed even though OnDisconnect threw in the second round.
    EXPECT_EQ(Info(1).ClientId, -1);
  }
}

TEST_F(TPKTServerTest, NotifyPassesBothValuesInOrder) {
  Activate();
  std::vector<int32_t> values;
  server_->OnClientNotify = [&](TTPKTServer*, int32_t id, int32_t a, int32_t b) {
    values = {id, a, b};
  };
  // Two different values, so an exchange of their order would show.
  state_->notify(server_->ServerHandle(), 4, -5, 6);
  EXPECT_EQ(values, (std::vector<int32_t>{4, -5, 6}));
}

TEST_F(TPKTServerTest, CallbacksOfOtherHandlesAreIgnored) {
  int events = 0;
  server_->OnConnect = [&](TTPKTServer*, int32_t, const std::string&, int32_t) { ++events; };
  // Fixes the instance's handle at 7, which makes 8 a handle that belongs to nobody.
  state_->result[kStartEntry] = 7;
  Activate();
  state_->connect(8, 1, "a", 0);
  // An inactive instance holds -1 itself, so Dispatch must turn this value away before searching
  // the registry.
  state_->connect(-1, 1, "a", 0);
  server_->SetActive(false);
  state_->connect(7, 1, "a", 0);  // the old handle, after the stop
  EXPECT_EQ(events, 0);
  EXPECT_EQ(Info(1).ClientId, -1);
}

TEST_F(TPKTServerTest, HandlersMayUseTheirInstance) {
  Activate();
  // Works because HandleData raises the event without holding the client table lock, which
  // GetClientInfo takes.
  server_->OnData = [&](TTPKTServer* sender, int32_t id, const void* data, int32_t size) {
    TTPKTClientInfo info;
    sender->GetClientInfo(id, info);
    EXPECT_EQ(info.Address, "peer");
    EXPECT_TRUE(sender->SendToClient(id, data, size));
    EXPECT_TRUE(sender->DisconnectClient(id));
  };
  Connect(2, "peer");
  Data(2, "q", 1);
  EXPECT_EQ(state_->calls[kSendEntry], 1);
  EXPECT_EQ(state_->calls[kDisconnectEntry], 1);
}

TEST_F(TPKTServerTest, DestroyingAnActiveInstanceStopsItWithoutDisconnectEvents) {
  Activate();
  int disconnects = 0;
  server_->OnDisconnect = [&](TTPKTServer*, int32_t, const std::string&, int32_t) {
    ++disconnects;
  };
  Connect(1, "a");
  Connect(2, "b");
  state_->result[kStopEntry] = -1;  // a failed stop does not raise out of the destructor
  server_.reset();
  // The state can still be read here because the fixture's own reference keeps the library loaded.
  EXPECT_EQ(state_->calls[kStopEntry], 1);
  EXPECT_EQ(state_->handle, 7);
  // Two clients were in the table; destruction drops their records without raising an event.
  EXPECT_EQ(disconnects, 0);
}

TEST(TPKTServerBinding, InstancesShareOneLoadOfTheLibrary) {
  // Written without the fixture, whose extra reference would keep the library loaded after the
  // last instance.
  auto first = std::make_unique<TTPKTServer>();
  const platform::LibHandle module = TTPKTServer::LibraryModule();
  ASSERT_NE(module, nullptr);
  // A mark in the library's own state: it lasts as long as the library stays loaded and is gone
  // after a real unload.
  StandIn()->marker = 1234;
  auto second = std::make_unique<TTPKTServer>();
  EXPECT_EQ(TTPKTServer::LibraryModule(), module);
  EXPECT_EQ(TTPKTServer::LibraryUsers(), 2);
  // One user remains, so the module and the mark must both survive.
  first.reset();
  EXPECT_EQ(TTPKTServer::LibraryModule(), module);
  EXPECT_EQ(StandIn()->marker, 1234);
  second.reset();
  EXPECT_EQ(TTPKTServer::LibraryModule(), nullptr);
  EXPECT_EQ(TTPKTServer::LibraryUsers(), 0);
  // Released for real: a new load starts from fresh library state.
  TTPKTServer third;
  EXPECT_EQ(StandIn()->marker, 0);
}

// A callback that has found its instance keeps it alive until it is done.
TEST(TPKTServerConcurrency, DestructionWaitsForARunningCallback) {
  auto server = std::make_unique<TTPKTServer>();
  StandInState* state = StandIn();
  *state = StandInState{};
  server->SetActive(true);
  server->SetActive(false);  // a stand-in that calls back after its stop, as a bad one might
  // These two flags order the threads: entered says that the handler is inside, release lets it go
  // on.
  std::atomic<bool> entered{false}, release{false};
  TTPKTServer* raw = server.get();
  std::string seen;
  raw->OnData = [&](TTPKTServer* sender, int32_t, const void*, int32_t) {
    entered = true;
    while (!release) std::this_thread::yield();
    // Reads the instance after the destruction has begun, which works only if the destructor is
    // waiting for this callback.
    seen = sender->LocalAddress();
  };
  // Set between the stop and the next start, since a running server refuses a changed address.
  raw->SetLocalAddress("still here");
  raw->SetActive(true);
  std::thread library([&] { state->data_proc(7, 1, "x", 1); });
  while (!entered) std::this_thread::yield();
  // Destruction gets a thread of its own because it blocks until the handler returns, and the
  // handler waits for the release set below.
  std::thread owner([&] { server.reset(); });
  // Give the destruction time to reach its wait; the handler then uses the instance.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release = true;
  library.join();
  owner.join();
  // Read only after both joins, so the plain string needs no lock.
  EXPECT_EQ(seen, "still here");
}

}  // namespace
