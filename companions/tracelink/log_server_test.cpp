// The connection to the log server against listeners of the test's own.
#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>

#include <chrono>
#include <thread>
#include <vector>

#include "companions/tracelink/log_server.h"

namespace {

using namespace tracelink;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kTimeout(500);

Endpoint TcpTo(const tcp::acceptor& acceptor) {
  return Endpoint{true, "127.0.0.1", acceptor.local_endpoint().port()};
}

// A listener whose queue is full: the system drops further connection requests unanswered,
// as from a server that vanished from the network.
class SilentServer {
 public:
  SilentServer() : acceptor_(io_) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen(0);
    for (int i = 0; i < 8 && !full_; ++i) Fill();
  }
  bool Full() const { return full_; }
  Endpoint Where() const { return TcpTo(acceptor_); }

 private:
  void Fill() {
    auto& client = clients_.emplace_back(io_);
    bool done = false;
    client.async_connect(acceptor_.local_endpoint(), [&](const std::error_code&) { done = true; });
    io_.restart();
    io_.run_for(std::chrono::milliseconds(200));
    full_ = !done;
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<tcp::socket> clients_;
  bool full_ = false;
};

TEST(LogServerClient, AnUnansweringServerCostsTheCallerNoWait) {
  SilentServer server;
  ASSERT_TRUE(server.Full());
  LogServerClient client(server.Where(), kTimeout);
  EXPECT_FALSE(client.Connected());
  constexpr int kLines = 100;
  const auto start = Clock::now();
  for (int i = 0; i < kLines; ++i) EXPECT_FALSE(client.Deliver("line"));
  // Not a speed figure: one wait for the server per line would take 50 s.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
}

TEST(LogServerClient, TakesFramedLinesAndNoticesAServerThatLeft) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket peer(io);
  std::thread accepting([&] { acceptor.accept(peer); });
  LogServerClient client(TcpTo(acceptor), kTimeout);
  accepting.join();
  ASSERT_TRUE(client.Connected());
  ASSERT_TRUE(client.Deliver("hello"));
  std::string frame(7, '\0');
  asio::read(peer, asio::buffer(frame));
  EXPECT_EQ(frame, "5 hello");
  peer.close();
  acceptor.close();
  // The end of the connection is seen before anything is sent, so no line is lost into it.
  EXPECT_FALSE(client.Deliver("after"));
  EXPECT_FALSE(client.Connected());
}

TEST(LogServerClient, RefusesEveryLineWhenNothingListens) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const Endpoint gone = TcpTo(acceptor);
  acceptor.close();
  LogServerClient client(gone, kTimeout);
  EXPECT_FALSE(client.Connected());
  EXPECT_FALSE(client.Deliver("nobody"));
}

}  // namespace
