// The component over the real transport library, beside this test, on loopback TCP.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "abi/tpkt.h"
#include "companions/tpkt/testing/test_net.h"
#include "platform/system_text.h"
#include "transport/uTPKTServer.h"

namespace {

// Starts a server on a port that a listener of the test already holds and expects the bind failure
// as the exception text, with the instance left inactive.
TEST(TPKTServerOverLibrary, PortInUseReportsTheBindError) {
  testnet::Listener taken;
  ASSERT_TRUE(taken.Valid());
  TTPKTServer server;
  server.SetLocalAddress("127.0.0.1");
  server.SetPort(taken.Port());
  const int code = testnet::AddressInUseCode();
  // Stays empty if nothing is raised, and the comparison below then fails.
  std::string raised;
  try {
    server.SetActive(true);
  } catch (const ETPKTServerError& error) {
    raised = error.Message();
  }
  EXPECT_EQ(raised, "Cannot start server. " + SystemErrorText(static_cast<uint32_t>(code)) + "(" +
                        std::to_string(code) + ")");
  EXPECT_FALSE(server.Active());
  EXPECT_EQ(server.ServerHandle(), -1);
}

TEST(TPKTServerOverLibrary, AnswersAndDisconnectsAClient) {
  // Guards connected and disconnect_text, which the handlers write while the test's thread waits
  // for them.
  std::mutex mutex;
  std::condition_variable changed;
  int32_t connected = -1;
  std::string disconnect_text;
  TTPKTServer server;
  server.OnConnect = [&](TTPKTServer*, int32_t id, const std::string&, int32_t) {
    std::lock_guard<std::mutex> lock(mutex);
    connected = id;
    changed.notify_all();
  };
  server.OnData = [&](TTPKTServer* sender, int32_t id, const void* data, int32_t size) {
    std::string answer(static_cast<const char*>(data), static_cast<size_t>(size));
    // The answer is the block reversed, abc to cba, so the client can tell it from a plain echo.
    answer.assign(answer.rbegin(), answer.rend());
    sender->SendToClient(id, answer.data(), size);
  };
  server.OnDisconnect = [&](TTPKTServer* sender, int32_t id, const std::string& text, int32_t) {
    TTPKTClientInfo info;
    // The event comes before the record is removed, so this lookup must still find the client; the
    // suffix carries the result to the final check.
    sender->GetClientInfo(id, info);
    std::lock_guard<std::mutex> lock(mutex);
    disconnect_text = text + (info.ClientId == id ? " (record still there)" : "");
    changed.notify_all();
  };
  server.SetLocalAddress("127.0.0.1");
  server.SetPort(testnet::FreePort());
  server.SetActive(true);

  testnet::Socket socket = testnet::Socket::Connect(static_cast<uint16_t>(server.Port()));
  ASSERT_TRUE(socket.Valid());
  ASSERT_TRUE(socket.Send(testnet::Frame({'a', 'b', 'c'})));
  std::vector<uint8_t> answer;
  ASSERT_TRUE(testnet::ReceiveFrame(socket, &answer));
  EXPECT_EQ(answer, (std::vector<uint8_t>{'c', 'b', 'a'}));

  std::unique_lock<std::mutex> lock(mutex);
  // The predicate is tested before waiting, so a connect event that came earlier is not missed.
  ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return connected != -1; }));
  const int32_t id = connected;
  // Released before the disconnect, because OnDisconnect needs the same mutex to store its text.
  lock.unlock();
  TTPKTClientInfo info;
  server.GetClientInfo(id, info);
  EXPECT_EQ(info.Address, "127.0.0.1");
  EXPECT_TRUE(server.DisconnectClient(id));
  EXPECT_TRUE(socket.WaitClosed());
  lock.lock();
  ASSERT_TRUE(
      changed.wait_for(lock, std::chrono::seconds(30), [&] { return !disconnect_text.empty(); }));
  EXPECT_EQ(disconnect_text, std::string(tpkt_api::kReasonDisconnected) + " (record still there)");
  lock.unlock();
  // The stop waits for the callback still under way, which removes the record last.
  server.SetActive(false);
  // The disconnect removed the client's only record, so the lookup now yields just the id -1.
  server.GetClientInfo(id, info);
  EXPECT_EQ(info.ClientId, -1);
}

}  // namespace
