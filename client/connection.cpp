#include "client/connection.h"

#include <array>
#include <asio.hpp>
#include <chrono>

#include "client/tpkt.h"
#include "platform/system_text.h"

namespace client {
namespace {

using Clock = std::chrono::steady_clock;

IoResult Failed(IoStatus status, std::string text) { return {status, std::move(text)}; }

// The system's text of an error without the full stop that Windows ends it with: the client's
// lines go on after it with punctuation of their own ("...: <text>; likely cause: ...").
std::string SystemText(const asio::error_code& ec) {
  std::string text = TrimmedErrorText(ec.message());
  return text.empty() ? ec.message() : text;
}

// Rounds down to whole milliseconds and gives 0 once the deadline has passed, so the unsigned
// result cannot wrap to a huge wait.
uint32_t MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<uint32_t>(left.count()) : 0;
}

}  // namespace

struct Connection::Impl {
  asio::io_context io;
  asio::ip::tcp::socket socket{io};
  tpkt::Deframer deframer;
  std::array<uint8_t, 65536> chunk;

  // Runs the started operation for at most timeout_ms. When time is up the socket is closed,
  // which cancels the operation; its handler still runs before this returns.
  bool RunFor(uint32_t timeout_ms) {
    // A context that ran out of work stays stopped, and without the restart the next run would
    // return at once.
    io.restart();
    io.run_for(std::chrono::milliseconds(timeout_ms));
    // Stopped here means that no work is left, so the handler has run and its results are set.
    if (io.stopped()) return true;
    Close();
    // The handlers write to locals of the calling method by reference, so they must finish before
    // this returns.
    io.run();
    return false;
  }

  void Close() {
    asio::error_code ignored;
    socket.close(ignored);
    deframer.Reset();
  }

  // A failed operation leaves the stream out of step, so the connection is given up.
  IoResult Fail(IoStatus status, std::string text) {
    Close();
    return Failed(status, std::move(text));
  }

  IoResult ReadSome(uint32_t timeout_ms) {
    asio::error_code ec = asio::error::would_block;
    size_t got = 0;
    socket.async_read_some(asio::buffer(chunk), [&](const asio::error_code& e, size_t n) {
      ec = e;
      got = n;
    });
    if (!RunFor(timeout_ms)) return Failed(IoStatus::kTimedOut, "no answer in time");
    if (ec == asio::error::eof || ec == asio::error::connection_reset) {
      return Fail(IoStatus::kClosed, "the peer closed the connection");
    }
    if (ec) return Fail(IoStatus::kFailed, "receive failed: " + SystemText(ec));
    deframer.Feed(chunk.data(), got);
    return {};
  }
};

Connection::Connection() : impl_(std::make_unique<Impl>()) {}
Connection::~Connection() = default;

bool Connection::IsOpen() const { return impl_->socket.is_open(); }
void Connection::Close() { impl_->Close(); }

IoResult Connection::Connect(const std::string& host, uint16_t port, uint32_t timeout_ms,
                             const std::string& shown) {
  impl_->Close();
  const std::string where = shown.empty() ? host + ":" + std::to_string(port) : shown;
  asio::error_code ec;
  asio::ip::tcp::resolver resolver(impl_->io);
  auto endpoints = resolver.resolve(host, std::to_string(port), ec);
  if (ec) return Failed(IoStatus::kFailed, "cannot resolve " + host + ": " + SystemText(ec));
  ec = asio::error::would_block;
  asio::async_connect(impl_->socket, endpoints,
                      [&](const asio::error_code& e, const asio::ip::tcp::endpoint&) { ec = e; });
  if (!impl_->RunFor(timeout_ms)) {
    return Failed(IoStatus::kTimedOut, "cannot connect to " + where + ": no response within " +
                                           std::to_string(timeout_ms) + " ms");
  }
  if (ec)
    return impl_->Fail(IoStatus::kFailed, "cannot connect to " + where + ": " + SystemText(ec));
  // Each request is one small write that waits for its answer: never hold it back.
  impl_->socket.set_option(asio::ip::tcp::no_delay(true), ec);
  return {};
}

IoResult Connection::Send(std::span<const uint8_t> payload, uint32_t timeout_ms) {
  if (!IsOpen()) return Failed(IoStatus::kClosed, "not connected");
  std::array<uint8_t, tpkt::kHeaderSize> header;
  tpkt::PutHeader(header.data(), payload.size());
  const std::array<asio::const_buffer, 2> frame = {asio::buffer(header),
                                                   asio::buffer(payload.data(), payload.size())};
  asio::error_code ec = asio::error::would_block;
  asio::async_write(impl_->socket, frame, [&](const asio::error_code& e, size_t) { ec = e; });
  if (!impl_->RunFor(timeout_ms)) return Failed(IoStatus::kTimedOut, "send timed out");
  if (ec) return impl_->Fail(IoStatus::kFailed, "send failed: " + SystemText(ec));
  return {};
}

IoResult Connection::Receive(std::vector<uint8_t>* payload, uint32_t timeout_ms) {
  if (!IsOpen()) return Failed(IoStatus::kClosed, "not connected");
  // One deadline spans all the reads: with 1000 ms, a first chunk that arrives after 300 ms leaves
  // about 700 ms for the rest.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    std::span<const uint8_t> frame;
    // Asks the deframer before the socket, because one chunk may hold several frames; a frame
    // already buffered is returned without any wait.
    switch (impl_->deframer.Next(&frame)) {
      case tpkt::Deframer::Status::kFrame: payload->assign(frame.begin(), frame.end()); return {};
      case tpkt::Deframer::Status::kBadHeader:
        return impl_->Fail(IoStatus::kFailed, "the peer sent a malformed TPKT header");
      case tpkt::Deframer::Status::kNeedMore: break;
    }
    IoResult read = impl_->ReadSome(MsLeft(deadline));
    if (!read.ok()) return read;
  }
}

}  // namespace client
