// Prints how many lines per second the log server connection delivers to a local sink that
// reads and discards them. tracelink_bench [lines]
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "companions/tracelink/log_server.h"
#include "companions/tracelink/syslog_message.h"

namespace {

using namespace tracelink;

// Times the formatting together with the delivery, and counts as taken the lines for which Deliver
// returned true.
void Measure(const char* what, const Endpoint& endpoint, int lines) {
  LogServerClient client(endpoint, std::chrono::milliseconds(500));
  const LogLine line{0.0, "bench.exe", "bench.exe", "", std::string(100, 'x')};
  // The clock starts after the client's constructor, which may wait up to 500 ms for the first
  // connection attempt.
  const auto start = std::chrono::steady_clock::now();
  int taken = 0;
  for (int i = 0; i < lines; ++i) {
    taken +=
        client.Deliver(FormatSyslogMessage(line, {"host", 1}, std::chrono::system_clock::now()));
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%-28s %8d lines  %8d taken  %10.1f lines/s  %6.2f us/line\n", what, lines, taken,
              lines / seconds, seconds * 1e6 / lines);
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number; the lower bound of 1 keeps the divisions in
  // Measure from dividing by zero.
  const int lines = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20000;
  asio::io_context io;
  const auto loopback = asio::ip::make_address("127.0.0.1");

  asio::ip::tcp::acceptor acceptor(io, {loopback, 0});
  std::thread sink([&] {
    asio::ip::tcp::socket peer(io);
    acceptor.accept(peer);
    char buffer[65536];
    // Set by any read error, the end of the stream among them, which is what stops the sink.
    std::error_code end;
    while (!end) peer.read_some(asio::buffer(buffer), end);
  });
  Measure("TCP, octet-counted", {true, "127.0.0.1", acceptor.local_endpoint().port()}, lines);
  // Measure has destroyed its client by now, so the connection is closed and the sink's loop can
  // end; joining earlier would wait forever.
  sink.join();

  // Bound but not read from: the system drops datagrams that no longer fit its buffer, so taken
  // does not mean received here.
  asio::ip::udp::socket receiver(io, {loopback, 0});
  Measure("UDP, one datagram per line", {false, "127.0.0.1", receiver.local_endpoint().port()},
          lines);

  // Shows the cost of a refused line, provided no server listens on this port.
  Measure("TCP, nobody listening", {true, "127.0.0.1", 9}, lines);
  return 0;
}
