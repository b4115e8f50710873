// The real transport library over loopback TCP, driven by plain blocking sockets.
#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <thread>

#include "binding/uLibraryLoader.h"
#include "companions/tpkt/session.h"
#include "companions/tpkt/testing/test_net.h"
#include "companions/tpkt/testing/library_harness.h"

namespace {

using harness::ClientLog;
using harness::Library;
using harness::Recorder;
using testnet::Frame;
using testnet::Socket;

// The bytes rise by 7 modulo 256, so lost, shifted or swapped pieces show up in a comparison:
// Payload(3, 1) is 1, 8, 15. The pattern repeats only after 256 bytes.
std::vector<uint8_t> Payload(size_t size, uint8_t seed) {
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(seed + i * 7);
  return data;
}

// EXPECT is used because a fatal ASSERT needs a function that returns void. After a failed read
// the caller still gets a vector, and its own comparison runs as well.
std::vector<uint8_t> ReceiveFrame(Socket& socket) {
  std::vector<uint8_t> payload;
  EXPECT_TRUE(testnet::ReceiveFrame(socket, &payload));
  return payload;
}

// Settings and a free port are prepared before each test, but the server starts only when the test
// asks for it. A test that needs other settings therefore writes them before it calls
// StartServer(). TearDown() stops a server that is still running and then requires that the
// recorder noted no violations.
class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness::WriteSettings("[Transport]\nIoThreads=4\n");
    port_ = testnet::FreePort();
  }

  void TearDown() override {
    // No recorder means that the test started no server through the fixture, or that it stopped
    // the server, made its checks and dropped the recorder itself.
    if (!recorder_) return;
    if (recorder_->Handle() != -1) {
      EXPECT_EQ(recorder_->Stop(), 0);
    }
    // Read after Stop(), so that callbacks which came during the shutdown are judged too.
    EXPECT_EQ(recorder_->Violations(), std::vector<std::string>{});
  }

  // With the default handler the tests expect every message back unchanged, so they can compare
  // what they receive with what they sent.
  void StartServer(const std::string& options = "127.0.0.1",
                   Recorder::DataHandler on_data = Recorder::Echo, bool keep = true) {
    recorder_ = std::make_unique<Recorder>(std::move(on_data), keep);
    uint32_t error = 0;
    ASSERT_NE(recorder_->Start(options, port_, &error), -1) << "error " << error;
  }

  // Returns as soon as the TCP connection stands, which may be before the library has reported the
  // client. Tests that need the id or a fixed order of clients use ConnectReported() instead.
  Socket Connect(const std::string& source = "") {
    Socket socket = Socket::Connect(port_, source);
    EXPECT_TRUE(socket.Valid());
    return socket;
  }

  // Connects and waits until the library has reported the client; returns its id.
  int32_t ConnectReported(Socket* socket, const std::string& source = "") {
    // Counted before connecting, so that the new client is found at this index: with 2 clients
    // known, the wait is for 3 and the id is ids[2]. This works only while no other connection is
    // being made at the same time.
    size_t before = recorder_->ClientIds().size();
    *socket = Connect(source);
    EXPECT_TRUE(recorder_->WaitConnects(before + 1));
    std::vector<int32_t> ids = recorder_->ClientIds();
    return ids.size() > before ? ids[before] : -1;
  }

  // The index follows the order in which clients were reported. The size is tested first because
  // the log of that client may not exist yet.
  bool WaitDisconnected(size_t index) {
    return recorder_->Wait([index](const Recorder::Logs& logs) {
      return logs.size() > index && logs[index]->disconnected;
    });
  }

  uint16_t port_ = 0;
  std::unique_ptr<Recorder> recorder_;
};

TEST_F(LibraryTest, FrameSplitIntoSegmentsArrivesWhole) {
  StartServer();
  Socket socket = Connect();
  const std::vector<uint8_t> payload = Payload(300, 1);
  const std::vector<uint8_t> frame = Frame(payload);
  // The frame has 304 bytes. Steps of 1 and 3 cut through the 4-byte header itself, 7 cuts the
  // payload into many pieces, and 150 sends 150, 150 and a last piece of 4.
  for (size_t step : {size_t{1}, size_t{3}, size_t{7}, size_t{150}}) {
    for (size_t at = 0; at < frame.size(); at += step) {
      ASSERT_TRUE(socket.Send(frame.data() + at, std::min(step, frame.size() - at)));
      // A pause between pieces, so that they travel as segments of their own.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_EQ(ReceiveFrame(socket), payload) << "pieces of " << step;
  }
  ASSERT_TRUE(recorder_->WaitConnects(1));
  // One message for each of the four step sizes: a piece handed out as a message of its own would
  // raise the count.
  EXPECT_EQ(recorder_->Clients()[0].messages.size(), 4u);
}

TEST_F(LibraryTest, ManyFramesInOneSegmentArriveInOrder) {
  StartServer();
  Socket socket = Connect();
  std::vector<std::vector<uint8_t>> payloads;
  std::vector<uint8_t> stream;
  for (size_t i = 0; i < 200; ++i) {
    // Sizes lie between 1 and 97 in mixed order, so that frame boundaries fall at irregular
    // places: i = 7 gives 1 + 91 = 92, and i = 8 gives 1 + 104 % 97 = 8.
    payloads.push_back(Payload(1 + i * 13 % 97, static_cast<uint8_t>(i)));
    std::vector<uint8_t> frame = Frame(payloads.back());
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  ASSERT_TRUE(socket.Send(stream));
  for (const auto& payload : payloads) ASSERT_EQ(ReceiveFrame(socket), payload);
  EXPECT_EQ(recorder_->Clients()[0].messages, payloads);
}

TEST_F(LibraryTest, LargestFrameBothWaysAndOneByteMoreRefused) {
  StartServer();
  Socket socket = Connect();
  // This is kMaxPayload: with the header the frame is 65535 bytes, the largest number the two
  // length bytes can hold.
  const std::vector<uint8_t> payload = Payload(65531, 9);
  ASSERT_TRUE(socket.Send(Frame(payload)));
  EXPECT_EQ(ReceiveFrame(socket), payload);

  // The echo has come back, so the client is known by now and at(0) finds it.
  int32_t client = recorder_->ClientIds().at(0);
  std::vector<uint8_t> too_big(65532);
  // One byte more would make a frame of 65536, which the length field cannot express. The error
  // code is read right after the refused call, before another call can replace it.
  EXPECT_EQ(Library().send_to_client(recorder_->Handle(), client, too_big.data(), 65532), -1);
  EXPECT_EQ(LastSystemError(), uint32_t(asio::error::message_size));
  // An empty message is refused as well, with a different code. This matches CheckHeader(), which
  // does not accept a frame without payload.
  EXPECT_EQ(Library().send_to_client(recorder_->Handle(), client, too_big.data(), 0), -1);
  EXPECT_EQ(LastSystemError(), uint32_t(asio::error::invalid_argument));
}

struct BadHeader {
  std::vector<uint8_t> bytes;
  const char* reason;
};

TEST_F(LibraryTest, BadHeaderClosesOnlyThatClient) {
  // Each case breaks one rule of CheckHeader(): the version, the reserved byte, or a length that
  // leaves no payload. The last one sends nothing after its header, so the refusal must come from
  // the four header bytes alone and not wait for more.
  const BadHeader cases[] = {
      {{2, 0, 0, 8, 1, 2, 3, 4}, tpkt_api::kReasonBadVersion},
      {{3, 1, 0, 8, 1, 2, 3, 4}, tpkt_api::kReasonBadReserved},
      {{3, 0, 0, 4, 1, 2, 3, 4}, tpkt_api::kReasonBadLength},
      {{3, 0, 0, 0}, tpkt_api::kReasonBadLength},
  };
  StartServer();
  Socket good;
  ConnectReported(&good);
  // The good client was reported first and has index 0, so the bad ones count from 1.
  size_t index = 1;
  for (const BadHeader& bad : cases) {
    Socket socket;
    ConnectReported(&socket);
    // A good frame first: what came before the bad header is still delivered.
    std::vector<uint8_t> stream = Frame({42});
    stream.insert(stream.end(), bad.bytes.begin(), bad.bytes.end());
    ASSERT_TRUE(socket.Send(stream));
    EXPECT_EQ(ReceiveFrame(socket), std::vector<uint8_t>{42});
    EXPECT_TRUE(socket.WaitClosed());
    // The peer can see its socket close before the disconnect is logged, so the reason is read
    // only after this wait.
    ASSERT_TRUE(WaitDisconnected(index));
    EXPECT_EQ(recorder_->Clients()[index].reason, bad.reason);
    ++index;

    // The index has already moved on, so the good client's first payload here has seed 2 and each
    // round sends different bytes. An answer left over from an earlier round would not match.
    const std::vector<uint8_t> payload = Payload(20, static_cast<uint8_t>(index));
    ASSERT_TRUE(good.Send(Frame(payload)));
    EXPECT_EQ(ReceiveFrame(good), payload) << bad.reason;
  }
  EXPECT_FALSE(recorder_->Clients()[0].disconnected);
}

TEST_F(LibraryTest, ThousandClientsAtOnceGetTheirOwnAnswers) {
  constexpr size_t kClients = 1000;
  // All the clients connect from the same address, so the limit per address has to let in all 1000
  // of them.
  harness::WriteSettings("[Transport]\nIoThreads=4\nMaxConnectionsPerAddress=1000\n");
  // Both ends of every connection live in this process and take a descriptor each, which makes
  // 2000; the other 200 are for everything else that is open.
  testnet::RaiseDescriptorLimit(2 * kClients + 200);
  StartServer();
  std::vector<Socket> sockets;
  for (size_t i = 0; i < kClients; ++i) {
    sockets.push_back(Connect());
    ASSERT_TRUE(sockets.back().Valid()) << i;
  }
  ASSERT_TRUE(recorder_->WaitConnects(kClients));
  for (size_t i = 0; i < kClients; ++i) {
    // The index is spread over two bytes because one would repeat after 256 clients. Client 999
    // sends 3 and 231, as 3 * 256 + 231 = 999.
    std::vector<uint8_t> payload{static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    ASSERT_TRUE(sockets[i].Send(Frame(payload)));
  }
  // Answers are read only after every request has gone out, so all clients have one pending at the
  // same time. A mix-up between connections would give a client another one's index.
  for (size_t i = 0; i < kClients; ++i) {
    std::vector<uint8_t> payload{static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    ASSERT_EQ(ReceiveFrame(sockets[i]), payload) << i;
  }
}

// A client that sends requests and does not read the answers is paused, not cut off: the
// server stops reading it, and everything flows once it reads.
TEST_F(LibraryTest, ClientThatStopsReadingIsPausedNotDisconnected) {
  harness::WriteSettings("[Transport]\nSendQueueKB=256\n");
  // The answers come to 120 MB, against a send queue of 256 KB.
  constexpr size_t kAnswer = 60000, kRequests = 2000;
  StartServer("127.0.0.1", [](int32_t server, int32_t client, const uint8_t* data, size_t) {
    // The answer is filled with the first byte of its request, which lets the reading loop below
    // check the order.
    std::vector<uint8_t> answer(kAnswer, data[0]);
    harness::LibraryCall call;
    Library().send_to_client(server, client, answer.data(), kAnswer);
  });
  Socket socket;
  ConnectReported(&socket);
  std::vector<uint8_t> stream;
  for (size_t i = 0; i < kRequests; ++i) {
    // A request is 7 bytes with its header, so all 2000 together are only 14,000 bytes. It is the
    // answers that fill up the connection.
    std::vector<uint8_t> frame = Frame({static_cast<uint8_t>(i), 0, 0});
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  ASSERT_TRUE(socket.Send(stream));
  // The answers outgrow the socket buffers of both ends many times over.
  auto delivered = [&] { return recorder_->Clients().at(0).messages.size(); };
  size_t seen = 0;
  // Polls until the count is unchanged after a pause of 100 ms, for about two seconds at most. A
  // count that holds still is the sign that the server has stopped reading this client.
  for (int i = 0; i < 20 && delivered() != seen; ++i) {
    seen = delivered();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_LT(seen, kRequests);
  EXPECT_FALSE(recorder_->Clients().at(0).disconnected);
  for (size_t i = 0; i < kRequests; ++i) {
    std::vector<uint8_t> answer = ReceiveFrame(socket);
    ASSERT_EQ(answer.size(), kAnswer) << i;
    // The first byte is the request number modulo 256, so request 256 carries 0 again. A lost or
    // swapped answer breaks the sequence.
    ASSERT_EQ(answer[0], static_cast<uint8_t>(i)) << i;
  }
  // Once everything has been read, each request has been delivered exactly once: the pause neither
  // dropped nor repeated any.
  EXPECT_EQ(delivered(), kRequests);
}

// What no flow control can hold back: a server that sends far more than it was asked for.
TEST_F(LibraryTest, ClientThatOverflowsItsSendQueueIsDisconnected) {
  // 64 KB has room for one frame of 60,004 bytes but not for two.
  harness::WriteSettings("[Transport]\nSendQueueKB=64\n");
  std::atomic<size_t> accepted{0};
  std::atomic<uint32_t> refusal{0};
  StartServer("127.0.0.1", [&](int32_t server, int32_t client, const uint8_t*, size_t) {
    std::vector<uint8_t> answer(60000);
    harness::LibraryCall call;
    // Bounded: far more than any socket buffers hold.
    for (int i = 0; i < 2000; ++i) {
      if (Library().send_to_client(server, client, answer.data(), 60000) != 0) {
        // Saved at once, since the code belongs to the last call that failed. The return then ends
        // the loop at the first refusal.
        refusal = LastSystemError();
        return;
      }
      accepted += answer.size();
    }
  });
  Socket socket;
  ConnectReported(&socket);
  // A small receive buffer lets this end absorb little, so the server's queue fills up sooner.
  socket.SetReceiveBuffer(4096);
  // This single request sets off up to 2000 answers, and the client reads none of them.
  ASSERT_TRUE(socket.Send(Frame(Payload(14, 0))));
  ASSERT_TRUE(WaitDisconnected(0));
  ClientLog log = recorder_->Clients()[0];
  EXPECT_EQ(log.reason, tpkt_api::kReasonSendQueueFull);
  EXPECT_EQ(log.code, asio::error::no_buffer_space);
  EXPECT_EQ(refusal, uint32_t(asio::error::no_buffer_space));
  // The queue was held at its bound: what was taken is the 64 KiB plus what the socket
  // buffers of both ends absorbed, nowhere near the 120 MB offered.
  EXPECT_LT(accepted.load(), size_t{64} << 20);
}

// A message larger than the whole send queue goes out when nothing else waits in the queue,
// also while other messages of the server wait for their answers (which sends it through the
// queue, not at once): only what would pass the bound behind queued data cuts a client off.
TEST_F(LibraryTest, AMessageLargerThanTheQueueFitsAnEmptyQueue) {
  harness::WriteSettings("[Transport]\nSendQueueKB=16\n");
  StartServer("127.0.0.1", [](int32_t server, int32_t client, const uint8_t* data, size_t) {
    if (data[0] != 2) return;  // the first waits for its answer throughout
    std::vector<uint8_t> answer(60000, 0x5A);
    harness::LibraryCall call;
    Library().send_to_client(server, client, answer.data(), 60000);
  });
  Socket socket;
  ConnectReported(&socket);
  ASSERT_TRUE(socket.Send(Frame({1})));
  ASSERT_TRUE(recorder_->Wait(
      [](const Recorder::Logs& logs) { return !logs.empty() && logs[0]->messages.size() == 1; }));
  ASSERT_TRUE(socket.Send(Frame({2})));
  EXPECT_EQ(ReceiveFrame(socket), std::vector<uint8_t>(60000, 0x5A));
  EXPECT_FALSE(recorder_->Clients().at(0).disconnected);
}

// A client paused because its answers pile up is not read, so a message it had begun is not
// late for that: its time-out stands still while it waits, and runs on once it is read again.
TEST_F(LibraryTest, AMessageBegunBeforeAPauseIsNotLateForThePause) {
  // Long enough for a loaded machine to read the rest of its answers after the pause.
  constexpr int kTimeoutMs = 3000;
  // A loopback socket takes megabytes before anything waits in the queue: a queue of 32 MiB,
  // paused at 16, and 24 MB for the client to read.
  harness::WriteSettings(
      "[Transport]\nSendQueueKB=32768\nMessageTimeoutMs=" + std::to_string(kTimeoutMs) + "\n");
  StartServer();
  Socket socket;
  const int32_t client = ConnectReported(&socket);
  // A whole message (echoed: read and handed out) and the start of the next in one send.
  const std::vector<uint8_t> begun = Frame(Payload(40, 3));
  std::vector<uint8_t> stream = Frame({1});
  stream.insert(stream.end(), begun.begin(), begun.begin() + 10);
  ASSERT_TRUE(socket.Send(stream));
  EXPECT_EQ(ReceiveFrame(socket), std::vector<uint8_t>{1});
  // More than half the send queue for a client that reads none of it: paused at its next
  // read, which brings a little more of the message begun.
  constexpr int kAnswers = 400;
  const std::vector<uint8_t> unasked(60000, 0x33);
  {
    harness::LibraryCall call;
    for (int i = 0; i < kAnswers; ++i) {
      ASSERT_EQ(Library().send_to_client(recorder_->Handle(), client, unasked.data(), 60000), 0);
    }
  }
  ASSERT_TRUE(socket.Send(begun.data() + 10, 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(kTimeoutMs * 3 / 2));
  EXPECT_FALSE(recorder_->Clients().at(0).disconnected) << "closed while paused";
  for (int i = 0; i < kAnswers; ++i) ASSERT_EQ(ReceiveFrame(socket), unasked) << i;
  // Read again, with most of its time left: the rest comes well within it.
  std::this_thread::sleep_for(std::chrono::milliseconds(kTimeoutMs / 5));
  ASSERT_TRUE(socket.Send(begun.data() + 20, begun.size() - 20));
  EXPECT_EQ(ReceiveFrame(socket), Payload(40, 3));
  EXPECT_FALSE(recorder_->Clients().at(0).disconnected);
}

// Messages that get no answer from the handler, answered later from another thread.
class HeldMessages {
 public:
  // Notes only which server and client the latest message came from. That is enough for a test
  // with one client, which takes the message bytes from the recorder.
  Recorder::DataHandler Handler() {
    return [this](int32_t server, int32_t client, const uint8_t*, size_t) {
      std::lock_guard<std::mutex> lock(mutex_);
      server_ = server;
      client_ = client;
    };
  }
  // Answers the message of that index (as recorded) with its own bytes.
  void Answer(const std::vector<uint8_t>& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    Library().send_to_client(server_, client_, message.data(),
                             static_cast<int32_t>(message.size()));
  }

 private:
  // Guards the two ids, which the data callback writes while the test's own thread reads them in
  // Answer().
  std::mutex mutex_;
  // They stay -1 until the first message arrives, so Answer() has to come after a delivery.
  int32_t server_ = -1, client_ = -1;
};

TEST_F(LibraryTest, PipelinedMessagesPauseAtTheLimitAndAllAreAnsweredInOrder) {
  harness::WriteSettings("[Transport]\nMaxUnanswered=4\n");
  HeldMessages held;
  StartServer("127.0.0.1", held.Handler());
  Socket socket;
  ConnectReported(&socket);
  constexpr size_t kMessages = 50;
  std::vector<std::vector<uint8_t>> payloads;
  std::vector<uint8_t> stream;
  for (size_t i = 0; i < kMessages; ++i) {
    // Sizes cycle from 1 to 9 and the seed changes with every message, so neighbours differ in
    // both length and content.
    payloads.push_back(Payload(1 + i % 9, static_cast<uint8_t>(i)));
    std::vector<uint8_t> frame = Frame(payloads.back());
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  ASSERT_TRUE(socket.Send(stream));
  auto delivered = [&](size_t count) {
    return recorder_->Wait([&](const Recorder::Logs& logs) {
      return !logs.empty() && logs[0]->messages.size() >= count;
    });
  };
  ASSERT_TRUE(delivered(4));
  // Well within the stall time: nothing more is handed out while four wait for answers.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The wait above is also satisfied by more than four, so the exact number is checked here.
  EXPECT_EQ(recorder_->Clients()[0].messages.size(), 4u);
  for (size_t i = 0; i < kMessages; ++i) {
    // Messages 0 to 3 are there already and pass at once. By i = 4 those four have been answered,
    // so the fifth must now arrive; if answers did not free places under the limit, this wait
    // would fail.
    ASSERT_TRUE(delivered(i + 1)) << i;
    held.Answer(recorder_->Clients()[0].messages[i]);
  }
  for (const auto& payload : payloads) ASSERT_EQ(ReceiveFrame(socket), payload);
  EXPECT_EQ(recorder_->Clients()[0].messages, payloads);
  EXPECT_FALSE(recorder_->Clients()[0].disconnected);
}

// Refused requests get no answer: their client is slowed, not stalled for good.
TEST_F(LibraryTest, MessagesWithoutAnswersDoNotStallTheClientForGood) {
  harness::WriteSettings("[Transport]\nMaxUnanswered=2\n");
  // Four messages meet a limit of 2 and a handler that never answers. The last two can arrive only
  // if the library gives up waiting for answers by itself.
  StartServer("127.0.0.1", [](int32_t, int32_t, const uint8_t*, size_t) {});
  Socket socket;
  ConnectReported(&socket);
  std::vector<uint8_t> stream;
  for (uint8_t i = 0; i < 4; ++i) {
    std::vector<uint8_t> frame = Frame({i});
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  ASSERT_TRUE(socket.Send(stream));
  ASSERT_TRUE(recorder_->Wait(
      [](const Recorder::Logs& logs) { return !logs.empty() && logs[0]->messages.size() == 4; }));
  EXPECT_FALSE(recorder_->Clients()[0].disconnected);
}

// A service that releases the messages it refuses: far more than MaxUnanswered refused ones
// hold back nothing, and the message after them is answered at once, not one stall time per
// refusal later (98 seconds here, three times the receive's time limit).
TEST_F(LibraryTest, ReleasedMessagesFreeTheirPlacesAtOnce) {
  harness::WriteSettings("[Transport]\nMaxUnanswered=2\n");
  std::atomic<int> failed_releases{0};
  StartServer("127.0.0.1", [&](int32_t server, int32_t client, const uint8_t* data, size_t size) {
    if (data[0] != 0) return Recorder::Echo(server, client, data, size);
    // From within the callback, as an answer may be sent.
    harness::LibraryCall call;
    if (Library().release(server, client) != 0) ++failed_releases;
  });
  Socket socket;
  const int32_t client = ConnectReported(&socket);
  constexpr size_t kRefused = 100;
  std::vector<uint8_t> stream;
  for (size_t i = 0; i < kRefused; ++i) {
    std::vector<uint8_t> frame = Frame({0, static_cast<uint8_t>(i)});
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  const std::vector<uint8_t> valid{1, 2, 3};
  const std::vector<uint8_t> frame = Frame(valid);
  stream.insert(stream.end(), frame.begin(), frame.end());
  ASSERT_TRUE(socket.Send(stream));
  EXPECT_EQ(ReceiveFrame(socket), valid);
  const ClientLog log = recorder_->Clients().at(0);
  ASSERT_EQ(log.messages.size(), kRefused + 1);
  EXPECT_EQ(log.messages.back(), valid);
  EXPECT_EQ(failed_releases.load(), 0);
  EXPECT_FALSE(log.disconnected);
  // Nothing is handed out any more: a release more than there are gives nothing back, and
  // the client's next message is still answered.
  {
    harness::LibraryCall call;
    EXPECT_EQ(Library().release(recorder_->Handle(), client), 0);
    EXPECT_EQ(Library().release(recorder_->Handle(), client + 1000), -1);
    EXPECT_EQ(LastSystemError(), uint32_t(asio::error::not_connected));
    EXPECT_EQ(Library().release(987654, client), -1);
    EXPECT_EQ(LastSystemError(), uint32_t(asio::error::bad_descriptor));
  }
  ASSERT_TRUE(socket.Send(Frame({4})));
  EXPECT_EQ(ReceiveFrame(socket), std::vector<uint8_t>{4});
}

// Releases free places only up to a budget a second: a flood of refused messages from one
// client is read no faster than that, however fast the service refuses them, and is still read
// to its end, the message after it answered.
TEST_F(LibraryTest, ReleasesBeyondTheirBudgetHoldAFloodBack) {
  harness::WriteSettings("[Transport]\nMaxUnanswered=2\n");
  StartServer("127.0.0.1", [&](int32_t server, int32_t client, const uint8_t* data, size_t size) {
    if (data[0] != 0) return Recorder::Echo(server, client, data, size);
    harness::LibraryCall call;
    Library().release(server, client);
  });
  Socket socket;
  ConnectReported(&socket);
  // More than two budgets: the last of them waits for the third second.
  const size_t refused = 2 * tpkt::Session::kReleasesPerSecond + 50;
  std::vector<uint8_t> stream;
  for (size_t i = 0; i < refused; ++i) {
    std::vector<uint8_t> frame = Frame({0, static_cast<uint8_t>(i)});
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  const std::vector<uint8_t> valid{1, 2, 3};
  const std::vector<uint8_t> frame = Frame(valid);
  stream.insert(stream.end(), frame.begin(), frame.end());
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(socket.Send(stream));
  EXPECT_EQ(ReceiveFrame(socket), valid);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(1500))
      << "the flood was read past its budget";
  EXPECT_EQ(recorder_->Clients().at(0).messages.size(), refused + 1);
}

TEST_F(LibraryTest, SilentAndUnfinishedConnectionsAreClosedAtTheirDeadlines) {
  struct Case {
    std::vector<uint8_t> bytes;  // sent after connecting
    // The disconnect's reason when the first-message deadline is the short one, and when the
    // message deadline is; none: stays connected.
    const char* first_short;
    const char* message_short;
  };
  std::vector<uint8_t> whole = Frame({7});
  std::vector<uint8_t> whole_then_part = whole;
  whole_then_part.insert(whole_then_part.end(), {3, 0});
  const Case cases[] = {
      {{}, tpkt_api::kReasonFirstMessageTimeout, nullptr},
      // A first message begun and not completed: whichever deadline comes first.
      {{3, 0}, tpkt_api::kReasonFirstMessageTimeout, tpkt_api::kReasonMessageTimeout},
      {whole_then_part, nullptr, tpkt_api::kReasonMessageTimeout},
      {whole, nullptr, nullptr},
  };
  // One deadline short and the other far off, each way round: each connection is closed by
  // the deadlines that concern it and no other.
  constexpr int kShortMs = 300, kLongMs = 30000;
  for (const bool first_short : {true, false}) {
    SCOPED_TRACE(first_short ? "FirstMessageTimeoutMs short" : "MessageTimeoutMs short");
    harness::WriteSettings(
        "[Transport]\nFirstMessageTimeoutMs=" + std::to_string(first_short ? kShortMs : kLongMs) +
        "\nMessageTimeoutMs=" + std::to_string(first_short ? kLongMs : kShortMs) + "\n");
    port_ = testnet::FreePort();
    StartServer();
    std::vector<Socket> sockets;
    for (const Case& c : cases) {
      sockets.emplace_back();
      ConnectReported(&sockets.back());
      if (!c.bytes.empty()) {
        ASSERT_TRUE(sockets.back().Send(c.bytes));
      }
    }
    auto reason = [&](size_t i) {
      return first_short ? cases[i].first_short : cases[i].message_short;
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
      if (reason(i)) {
        ASSERT_TRUE(WaitDisconnected(i)) << i;
      }
    }
    // Well past the short deadline, far from the long one.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * kShortMs));
    std::vector<ClientLog> logs = recorder_->Clients();
    for (size_t i = 0; i < std::size(cases); ++i) {
      EXPECT_EQ(logs[i].disconnected, reason(i) != nullptr) << i;
      if (reason(i)) {
        EXPECT_EQ(logs[i].reason, reason(i)) << i;
      }
    }
    EXPECT_EQ(recorder_->Stop(), 0);
    EXPECT_EQ(recorder_->Violations(), std::vector<std::string>{});
    recorder_.reset();
  }
}

TEST_F(LibraryTest, ConnectionsPerAddressAreCappedAndFreedAgain) {
  harness::WriteSettings("[Transport]\nMaxConnectionsPerAddress=2\n");
  StartServer();
  Socket first, second;
  ConnectReported(&first, "127.0.0.5");
  ConnectReported(&second, "127.0.0.5");
  // The TCP connection itself succeeds and is closed by the server afterwards. ConnectReported()
  // would wait here for a report that does not come.
  Socket over_cap = Connect("127.0.0.5");
  EXPECT_TRUE(over_cap.WaitClosed());
  ASSERT_TRUE(recorder_->WaitNotices(1));
  // The address is given as a number with its first part in the highest byte: 0x7F000005 is
  // 127.0.0.5.
  EXPECT_EQ(recorder_->Notices()[0],
            (Recorder::Notice{-1, tpkt_api::kNoticeRefusedPerAddress, 0x7F000005}));
  // Another address has a count of its own, so a third open connection is accepted here.
  Socket other;
  ConnectReported(&other, "127.0.0.6");
  first.Close();
  // The place is free only when the server has noticed the close. Without this wait the next
  // connection could arrive while the old one still counts, and be refused.
  ASSERT_TRUE(WaitDisconnected(0));
  Socket again;
  ConnectReported(&again, "127.0.0.5");
  // The four are first, second, other and again; the refused connection has no log.
  EXPECT_EQ(recorder_->Clients().size(), 4u);
  EXPECT_EQ(recorder_->Notices().size(), 1u);
}

TEST_F(LibraryTest, StopWhileFiftyClientsSendReturnsWithNothingAfter) {
  constexpr size_t kClients = 50;
  harness::WriteSettings("[Transport]\nIoThreads=4\nMaxConnectionsPerAddress=50\n");
  StartServer("127.0.0.1", Recorder::Echo, false);
  std::vector<std::thread> senders;
  std::atomic<size_t> connected{0};
  for (size_t i = 0; i < kClients; ++i) {
    // The index is captured by value, because the loop changes it while the threads are running.
    senders.emplace_back([&, i] {
      Socket socket = Socket::Connect(port_);
      if (!socket.Valid()) return;
      ++connected;
      const std::vector<uint8_t> frame = Frame(Payload(100, static_cast<uint8_t>(i)));
      std::vector<uint8_t> answer;
      // The count is only an upper bound. A thread normally leaves when the stop closes its
      // connection and a send or receive fails.
      for (int n = 0; n < 1000000; ++n) {
        if (!socket.Send(frame) || !testnet::ReceiveFrame(socket, &answer)) return;
      }
    });
  }
  // Waits until data has come from all 50 clients, so that the stop happens while every one of
  // them is active.
  ASSERT_TRUE(recorder_->Wait([&](const Recorder::Logs& logs) {
    return logs.size() == kClients &&
           std::all_of(logs.begin(), logs.end(), [](auto* log) { return log->bytes > 0; });
  }));
  ASSERT_EQ(recorder_->Stop(), 0);
  // Every disconnect has come by the time Stop returns.
  for (const ClientLog& log : recorder_->Clients()) {
    EXPECT_TRUE(log.disconnected);
    EXPECT_EQ(log.reason, tpkt_api::kReasonServerStopped);
  }
  // The senders end by themselves once their connections are gone, so joining them has to come
  // after Stop().
  for (std::thread& sender : senders) sender.join();
  EXPECT_EQ(connected.load(), kClients);
  EXPECT_EQ(recorder_->Violations(), std::vector<std::string>{});
  // The stop and the violations have been checked above; without a recorder TearDown() returns at
  // once and does not repeat them.
  recorder_.reset();
}

TEST_F(LibraryTest, DisconnectClientCallsBackLaterOnALibraryThread) {
  // From inside a data callback and from a thread of the test: never inline.
  StartServer("127.0.0.1", [](int32_t server, int32_t client, const uint8_t* data, size_t) {
    // Only a message that starts with 1 triggers the call, and only the first client sends one.
    // The second client is disconnected from the test's thread below.
    if (data[0] != 1) return;
    harness::LibraryCall call;
    EXPECT_EQ(Library().disconnect(server, client), 0);
  });
  Socket first, second;
  ConnectReported(&first);
  int32_t second_id = ConnectReported(&second);
  ASSERT_TRUE(first.Send(Frame({1})));
  EXPECT_TRUE(first.WaitClosed());
  {
    harness::LibraryCall call;
    EXPECT_EQ(Library().disconnect(recorder_->Handle(), second_id), 0);
  }
  EXPECT_TRUE(second.WaitClosed());
  for (size_t i : {0u, 1u}) {
    ASSERT_TRUE(WaitDisconnected(i));
    EXPECT_EQ(recorder_->Clients()[i].reason, tpkt_api::kReasonDisconnected);
  }
  // Once its disconnect has been reported, the id no longer names a connected client, so a second
  // request fails instead of succeeding silently.
  EXPECT_EQ(Library().disconnect(recorder_->Handle(), second_id), -1);
  EXPECT_EQ(LastSystemError(), uint32_t(asio::error::not_connected));
}

// Answers are written from the sender's thread while nothing waits; a connection closed
// meanwhile must not pass them on to the next client, which may get the same descriptor.
TEST_F(LibraryTest, AnswersSentWhileTheClientIsClosedReachNoOtherClient) {
  StartServer();
  // Whether the sends and the disconnect overlap depends on timing, so the attempt is repeated.
  for (int round = 0; round < 30; ++round) {
    Socket first;
    const int32_t first_id = ConnectReported(&first);
    std::atomic<bool> refused{false};
    std::thread sender([&] {
      // Stray messages consist of 0xAA, while the second client expects an answer that starts with
      // 0xB0. Any stray bytes on its connection would spoil the comparison.
      const std::vector<uint8_t> stray(1000, 0xAA);
      harness::LibraryCall call;
      // Bounded: the library refuses once the client is gone.
      for (int i = 0; i < 20000 && !refused; ++i) {
        refused = Library().send_to_client(recorder_->Handle(), first_id, stray.data(),
                                           static_cast<int32_t>(stray.size())) != 0;
      }
    });
    {
      harness::LibraryCall call;
      EXPECT_EQ(Library().disconnect(recorder_->Handle(), first_id), 0);
    }
    first.Close();
    Socket second;
    ConnectReported(&second);
    // The round number makes each request unique, so an answer from an earlier round cannot pass
    // for this one.
    ASSERT_TRUE(second.Send(Frame({0xB0, static_cast<uint8_t>(round)})));
    EXPECT_EQ(ReceiveFrame(second), (std::vector<uint8_t>{0xB0, static_cast<uint8_t>(round)}))
        << "round " << round;
    // Joined only after the second client has its answer, so the sender may still be running while
    // that client connects and is served.
    sender.join();
  }
}

TEST_F(LibraryTest, PeerCloseIsReportedOnce) {
  StartServer();
  Socket socket;
  ConnectReported(&socket);
  socket.Close();
  ASSERT_TRUE(WaitDisconnected(0));
  EXPECT_EQ(recorder_->Clients()[0].reason, tpkt_api::kReasonClosedByPeer);
}

// Answers to a peer that reset the connection fail inside the data callback; the
// disconnect must still come afterwards, not within it.
TEST_F(LibraryTest, PeerResetWhileAnsweredIsReportedAfterTheCallback) {
  StartServer("127.0.0.1", [](int32_t server, int32_t client, const uint8_t*, size_t) {
    std::vector<uint8_t> answer(60000);
    harness::LibraryCall call;
    // Up to 6 MB are offered, which gives the reset a chance to arrive while answers are still
    // being sent. The first failed send ends the loop.
    for (int i = 0; i < 100; ++i) {
      if (Library().send_to_client(server, client, answer.data(), 60000) != 0) return;
    }
  });
  constexpr size_t kClients = 20;
  for (size_t i = 0; i < kClients; ++i) {
    Socket socket;
    ConnectReported(&socket);
    ASSERT_TRUE(socket.Send(Frame({1})));
    socket.Reset();
  }
  ASSERT_TRUE(recorder_->Wait([](const Recorder::Logs& logs) {
    return logs.size() == kClients &&
           std::all_of(logs.begin(), logs.end(), [](auto* log) { return log->disconnected; });
  }));
}

TEST_F(LibraryTest, RawModeDeliversChunksAndSendsUnframed) {
  StartServer("127.0.0.1,NOTPKT=YES");
  Socket socket = Connect();
  const std::vector<uint8_t> data = Payload(5000, 3);
  ASSERT_TRUE(socket.Send(data));
  std::vector<uint8_t> echoed(data.size());
  ASSERT_TRUE(socket.Receive(echoed.data(), echoed.size()));
  EXPECT_EQ(echoed, data);
  std::vector<uint8_t> joined;
  const ClientLog log = recorder_->Clients().at(0);
  // TCP may cut the 5000 bytes anywhere, so neither the number nor the size of the chunks can be
  // predicted. Only the joined bytes are compared.
  for (const auto& chunk : log.messages) {
    joined.insert(joined.end(), chunk.begin(), chunk.end());
  }
  EXPECT_EQ(joined, data);
}

// A server on the IPv6 loopback: the client's address comes in its IPv6 text, and its
// messages are answered as over IPv4.
TEST_F(LibraryTest, Ipv6ClientIsReportedByItsAddressAndAnswered) {
  {
    // Not every machine has an IPv6 loopback.
    asio::io_context probe;
    asio::ip::tcp::acceptor acceptor(probe);
    asio::error_code error;
    acceptor.open(asio::ip::tcp::v6(), error);
    if (!error) acceptor.bind({asio::ip::address_v6::loopback(), 0}, error);
    if (error) GTEST_SKIP() << "no IPv6 loopback here: " << error.message();
  }
  StartServer("::1");
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  asio::error_code error;
  socket.connect({asio::ip::address_v6::loopback(), port_}, error);
  ASSERT_FALSE(error) << error.message();
  ASSERT_TRUE(recorder_->WaitConnects(1));
  EXPECT_EQ(recorder_->Clients()[0].address, "::1");
  const std::vector<uint8_t> payload = Payload(40, 3), frame = testnet::Frame(payload);
  asio::write(socket, asio::buffer(frame), error);
  ASSERT_FALSE(error) << error.message();
  std::vector<uint8_t> answer(frame.size());
  asio::read(socket, asio::buffer(answer), error);
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(answer, frame);
}

TEST_F(LibraryTest, SendToAllAndSendToByAddress) {
  StartServer("127.0.0.1", [](int32_t, int32_t, const uint8_t*, size_t) {});
  Socket a, b, c;
  ConnectReported(&a, "127.0.0.1");
  ConnectReported(&b, "127.0.0.2");
  ConnectReported(&c, "127.0.0.2");
  // The two messages differ in length and seed, so they cannot be taken for each other.
  const std::vector<uint8_t> to_two = Payload(10, 1), to_all = Payload(11, 2);
  int32_t handle = recorder_->Handle();
  // The result is the number of clients the message went to: two at this address, and three for
  // the call to all.
  EXPECT_EQ(Library().send_to(handle, "127.0.0.2", to_two.data(), 10), 2);
  EXPECT_EQ(Library().send_to_all(handle, to_all.data(), 11), 3);
  // With no client at the address the result is -1 and not 0, and the error code tells why.
  EXPECT_EQ(Library().send_to(handle, "10.9.9.9", to_two.data(), 10), -1);
  EXPECT_EQ(LastSystemError(), uint32_t(asio::error::not_connected));
  EXPECT_EQ(ReceiveFrame(b), to_two);
  EXPECT_EQ(ReceiveFrame(c), to_two);
  EXPECT_EQ(ReceiveFrame(a), to_all);
  EXPECT_EQ(ReceiveFrame(b), to_all);
  EXPECT_EQ(ReceiveFrame(c), to_all);
}

TEST_F(LibraryTest, TagsComeFromTheSettingsFile) {
  harness::WriteSettings("[Tags]\n127.0.0.2=5\n127.0.0.*=3\n127.0.0.4=-7\n");
  StartServer();
  struct Case {
    const char* source;
    int32_t tag;
  };
  const Case cases[] = {{"127.0.0.2", 5}, {"127.0.0.3", 3}, {"127.0.0.4", -7}};
  std::vector<Socket> sockets;
  for (const Case& c : cases) {
    sockets.emplace_back();
    ConnectReported(&sockets.back(), c.source);
  }
  std::vector<ClientLog> logs = recorder_->Clients();
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(logs[i].address, cases[i].source);
    EXPECT_EQ(logs[i].tag, cases[i].tag);
  }
}

TEST_F(LibraryTest, AllowListAndConnectionLimitRefuseAtAccept) {
  // The two settings are tested in turn: first an address that is not on the list, then an allowed
  // one when both places are taken.
  harness::WriteSettings("[Transport]\nAllow=127.0.0.2, 127.0.0.3\nMaxConnections=2\n");
  StartServer();
  Socket refused = Connect("127.0.0.1");
  EXPECT_TRUE(refused.WaitClosed());
  Socket first, second;
  ConnectReported(&first, "127.0.0.2");
  ConnectReported(&second, "127.0.0.3");
  Socket over_limit = Connect("127.0.0.2");
  EXPECT_TRUE(over_limit.WaitClosed());
  std::vector<ClientLog> logs = recorder_->Clients();
  // Refused connections leave notices but no client logs, so only the two accepted ones appear.
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].address, "127.0.0.2");
  EXPECT_EQ(logs[1].address, "127.0.0.3");
  ASSERT_TRUE(recorder_->WaitNotices(2));
  EXPECT_EQ(recorder_->Notices(),
            (std::vector<Recorder::Notice>{{-1, tpkt_api::kNoticeRefusedNotAllowed, 0x7F000001},
                                           {-1, tpkt_api::kNoticeRefusedAtLimit, 0x7F000002}}));
}

// The port is an int so that a case can pass 65536, one more than a 16-bit port can hold.
struct BadStart {
  std::string options;
  int port;
  int error;
};

TEST_F(LibraryTest, StartFailuresLeaveTheirErrorCode) {
  // Listens for the whole test, so the first case finds its port in use.
  testnet::Listener taken;
  // The middle cases reach the separate errors of ParseOptions(): an unsupported layer, a bad
  // value and an unknown key. It takes the address as plain text, so "not-an-address" can be
  // refused only after parsing.
  const BadStart cases[] = {
      {"127.0.0.1", taken.Port(), testnet::AddressInUseCode()},
      {"127.0.0.1,LAYER=SSL", port_, asio::error::no_protocol_option},
      {"127.0.0.1,NOTPKT=MAYBE", port_, asio::error::invalid_argument},
      {"127.0.0.1,COLOUR=RED", port_, asio::error::invalid_argument},
      {"not-an-address", port_, asio::error::invalid_argument},
      {"127.0.0.1", 65536, asio::error::invalid_argument},
  };
  for (const BadStart& bad : cases) {
    // Each case has a recorder of its own, and recorder_ stays empty, so TearDown() has nothing to
    // do.
    Recorder recorder;
    uint32_t error = 0;
    EXPECT_EQ(recorder.Start(bad.options, bad.port, &error), -1) << bad.options;
    EXPECT_EQ(error, uint32_t(bad.error)) << bad.options;
  }
}

TEST_F(LibraryTest, StopFromOwnCallbackIsRefused) {
  std::atomic<int32_t> result{0};
  std::atomic<uint32_t> error{0};
  std::atomic<bool> done{false};
  StartServer("127.0.0.1", [&](int32_t server, int32_t, const uint8_t*, size_t) {
    harness::LibraryCall call;
    result = Library().stop(server);
    error = LastSystemError();
    // Set last, so that the test reads the result and the error code only after both have been
    // stored.
    done = true;
  });
  Socket socket = Connect();
  ASSERT_TRUE(socket.Send(Frame({1})));
  // The recorder is told when the callback has returned.
  ASSERT_TRUE(recorder_->Wait([&](const Recorder::Logs&) { return done.load(); }));
  // The refusal leaves the server running; TearDown() stops it from the test's thread, where a
  // stop is allowed.
  EXPECT_EQ(result.load(), -1);
  EXPECT_EQ(error.load(), uint32_t(asio::error::in_progress));
}

TEST_F(LibraryTest, UnknownHandleIsRefused) {
  uint8_t byte = 0;
  // No server is started in this test, so the handle used below belongs to none. Sending and
  // stopping must both fail with the same code.
  const tpkt_api::SendToClientProc send = Library().send_to_client;
  EXPECT_EQ(send(987654, 1, &byte, 1), -1);
  EXPECT_EQ(LastSystemError(), uint32_t(asio::error::bad_descriptor));
  EXPECT_EQ(Library().stop(987654), -1);
  EXPECT_EQ(LastSystemError(), uint32_t(asio::error::bad_descriptor));
}

}  // namespace
