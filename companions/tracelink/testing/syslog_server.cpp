/*
 * Controls the syslog server of the tests over a loopback TCP connection, with the ports taken
 * from the environment. Each command is one line answered by one line; "received" is followed by
 * as many bytes as its answer announces. All commands share one socket and one reply buffer, so
 * they must run one after another, each reading its answer to the end. The connection is made
 * once, in the constructor, and has to exist before any command.
 */
#include "companions/tracelink/testing/syslog_server.h"

#include <asio/connect.hpp>
#include <asio/ip/host_name.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include <cstdlib>
#include <thread>

namespace {

// getenv gives null for an unset variable, from which a std::string must not be built.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

struct SyslogServer::Control {
  asio::io_context io;
  // Declared after io because it is built on it and must be destroyed before it.
  asio::ip::tcp::socket socket{io};
  asio::streambuf reply;

  std::string Command(const std::string& command) {
    asio::write(socket, asio::buffer(command + "\n"));
    // May read past the line end; length counts only up to and including it, so "ok\n" gives 3 and
    // a line of 2 characters. The surplus stays in reply for Received().
    const size_t length = asio::read_until(socket, reply, '\n');
    std::string line(asio::buffers_begin(reply.data()),
                     asio::buffers_begin(reply.data()) + static_cast<std::ptrdiff_t>(length) - 1);
    reply.consume(length);
    return line;
  }
};

SyslogServer::SyslogServer() : control_(std::make_unique<Control>()) {
  std::error_code error;
  asio::ip::tcp::resolver resolver(control_->io);
  const auto addresses = resolver.resolve("127.0.0.1", Env("ORL_SYSLOG_CONTROL"), error);
  if (!error) asio::connect(control_->socket, addresses, error);
}

SyslogServer::~SyslogServer() = default;

bool SyslogServer::Reachable() const { return control_->socket.is_open(); }
std::string SyslogServer::Tcp() const { return "tcp://127.0.0.1:" + Env("ORL_SYSLOG_TCP"); }
std::string SyslogServer::Udp() const { return "udp://127.0.0.1:" + Env("ORL_SYSLOG_UDP"); }
bool SyslogServer::Stop() { return control_->Command("stop") == "ok"; }
bool SyslogServer::Start() { return control_->Command("start") == "ok"; }

std::string SyslogServer::Received() {
  const size_t size = std::stoul(control_->Command("received"));
  std::string data(size, '\0');
  // If 200 of 1000 bytes came along with the size line, they are taken from reply and only the
  // other 800 are read from the socket.
  const size_t buffered = std::min(size, control_->reply.size());
  asio::buffer_copy(asio::buffer(data), control_->reply.data(), buffered);
  control_->reply.consume(buffered);
  asio::read(control_->socket, asio::buffer(data.data() + buffered, size - buffered));
  return data;
}

std::string SyslogServer::LineWith(const std::string& marker) {
  using Clock = std::chrono::steady_clock;
  for (const auto deadline = Clock::now() + kArrivalLimit; Clock::now() < deadline;
       std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    const std::string all = Received();
    const size_t at = all.find(marker);
    if (at == std::string::npos) continue;
    // In "a\nb X\n" the marker X is at 4 and the line end before it at 1, so characters 2 to 4, "b
    // X", are returned.
    const size_t newline = all.rfind('\n', at);
    const size_t start = newline == std::string::npos ? 0 : newline + 1;
    return all.substr(start, all.find('\n', at) - start);
  }
  return "";
}

std::string LocalHostName() {
  std::error_code error;
  std::string name = asio::ip::host_name(error);
  return error ? std::string() : name;
}
