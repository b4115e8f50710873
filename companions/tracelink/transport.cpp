#include "companions/tracelink/transport.h"

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/write.hpp>

#include "companions/tracelink/syslog_message.h"

namespace tracelink {

namespace {

template <typename Protocol>
typename Protocol::resolver::results_type Resolve(asio::io_context& io, const Endpoint& endpoint,
                                                  std::error_code& error) {
  typename Protocol::resolver resolver(io);
  // The port is always a number; only a host name (not an address) asks the name service.
  return resolver.resolve(endpoint.host, std::to_string(endpoint.port),
                          Protocol::resolver::numeric_service, error);
}

class TcpTransport : public Transport {
 public:
  TcpTransport(const Endpoint& endpoint, std::chrono::milliseconds timeout)
      : endpoint_(endpoint), timeout_(timeout) {}

  bool Open() override {
    std::error_code error;
    const auto addresses = Resolve<asio::ip::tcp>(io_, endpoint_, error);
    if (error) return false;
    asio::async_connect(socket_, addresses,
                        [&](const std::error_code& result, const auto&) { error = result; });
    if (!RunWithinTimeout() || error) return false;
    socket_.non_blocking(true, error);
    socket_.set_option(asio::ip::tcp::no_delay(true), error);
    return !error;
  }

  bool Deliver(const std::string& message) override {
    if (PeerGone()) return false;
    const std::string frame = OctetCountedFrame(message);
    // Most lines fit the socket's buffer at once; only a rest waits, bounded by the time-out.
    std::error_code error;
    const size_t sent = socket_.send(asio::buffer(frame), 0, error);
    if (!error && sent == frame.size()) return true;
    if (error && error != asio::error::would_block) {
      Close();
      return false;
    }
    asio::async_write(socket_, asio::buffer(frame.data() + sent, frame.size() - sent),
                      [&](const std::error_code& result, size_t) { error = result; });
    if (RunWithinTimeout() && !error) return true;
    Close();
    return false;
  }

 private:
  // Runs the pending operation to its end, or closes the socket when the time is up.
  bool RunWithinTimeout() {
    io_.restart();
    io_.run_for(timeout_);
    if (io_.stopped()) return true;
    Close();
    io_.restart();
    io_.run();  // the cancelled handler still has to run before its captures go away
    return false;
  }

  // A syslog server never sends: anything readable is the end of the connection or an error.
  // Seen here, a server that went away costs no line.
  bool PeerGone() {
    if (!socket_.is_open()) return true;
    char byte;
    std::error_code error;
    socket_.receive(asio::buffer(&byte, 1), asio::socket_base::message_peek, error);
    if (error == asio::error::would_block) return false;
    if (!error) return false;
    Close();
    return true;
  }

  void Close() {
    std::error_code ignored;
    socket_.close(ignored);
  }

  Endpoint endpoint_;
  std::chrono::milliseconds timeout_;
  asio::io_context io_{1};
  asio::ip::tcp::socket socket_{io_};
};

class UdpTransport : public Transport {
 public:
  explicit UdpTransport(const Endpoint& endpoint) : endpoint_(endpoint) {}

  bool Open() override {
    std::error_code error;
    const auto addresses = Resolve<asio::ip::udp>(io_, endpoint_, error);
    if (error || addresses.empty()) return false;
    socket_.open(addresses.begin()->endpoint().protocol(), error);
    if (!error) socket_.connect(addresses.begin()->endpoint(), error);
    return !error;
  }

  // Connected, so an earlier "port unreachable" answer shows up here as an error.
  bool Deliver(const std::string& message) override {
    std::error_code error;
    socket_.send(asio::buffer(message), 0, error);
    return !error;
  }

 private:
  Endpoint endpoint_;
  asio::io_context io_{1};
  asio::ip::udp::socket socket_{io_};
};

}  // namespace

std::unique_ptr<Transport> MakeTransport(const Endpoint& endpoint,
                                         std::chrono::milliseconds timeout) {
  if (endpoint.stream) return std::make_unique<TcpTransport>(endpoint, timeout);
  return std::make_unique<UdpTransport>(endpoint);
}

}  // namespace tracelink
