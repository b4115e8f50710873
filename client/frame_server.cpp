/*
 * Serves TPKT clients on the one thread that calls Run. Accept starts a Session for each
 * connection; a Session reads a chunk, passes each whole frame to the handler, writes the
 * collected answers in one go and then reads again. Run ends when the context is stopped by the
 * idle watch, by Stop or by an answer that asks for it, or when its time is up. Shutdown then
 * closes everything and drains the handlers.
 */
#include "client/frame_server.h"

#include <array>
#include <asio.hpp>
#include <atomic>
#include <chrono>

#include "client/tpkt.h"

namespace client {
namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

// What the connections of one server share. Only the server's thread touches it, except
// `frames`, which others may read.
struct Shared {
  explicit Shared(FrameServer::Handler h) : handler(std::move(h)) {}
  FrameServer::Handler handler;
  asio::io_context io;
  std::atomic<uint64_t> frames{0};
  // Renewed by a new connection and by received bytes, not by answers sent.
  Clock::time_point last_activity;
};

// A session lives as long as one of its handlers holds the shared pointer; the server keeps only
// weak ones. It has a single read or write pending at a time, so the buffers are not changed while
// asio uses them.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Shared& shared) : socket_(std::move(socket)), shared_(shared) {}

  void Read() {
    socket_.async_read_some(asio::buffer(chunk_),
                            [self = shared_from_this()](const asio::error_code& ec, size_t n) {
                              // On an error nothing new is started, so the last shared pointer
                              // goes and the session is freed.
                              if (!ec) self->Received(n);
                            });
  }

  void Close() {
    asio::error_code ignored;
    socket_.close(ignored);
  }

 private:
  void Received(size_t n) {
    shared_.last_activity = Clock::now();
    deframer_.Feed(chunk_.data(), n);
    // Answers already collected from the same chunk are discarded with the connection.
    if (!Answer()) return Close();
    if (out_.empty()) return Read();
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this()](const asio::error_code& ec, size_t) {
                        self->out_.clear();
                        // Tested before ec, so Run ends even if the client left before the answer
                        // was written.
                        if (self->stop_after_write_) return self->shared_.io.stop();
                        if (!ec) self->Read();
                      });
  }

  // Answers every whole frame received; false when the client is to be dropped.
  bool Answer() {
    std::span<const uint8_t> payload;
    for (;;) {
      switch (deframer_.Next(&payload)) {
        case tpkt::Deframer::Status::kNeedMore: return true;
        case tpkt::Deframer::Status::kBadHeader: return false;
        case tpkt::Deframer::Status::kFrame: break;
      }
      // Counted before the handler runs, so frames that get no answer are included.
      ++shared_.frames;
      reply_.clear();
      const FrameServer::Action action = shared_.handler(payload, &reply_);
      if (action == FrameServer::Action::kClose) return false;
      if (action == FrameServer::Action::kSilent) continue;
      if (!tpkt::AppendFrame(reply_, &out_)) return false;
      // The loop still handles the remaining frames of the chunk; the stop comes after their
      // answers are written as well.
      if (action == FrameServer::Action::kAnswerAndStop) stop_after_write_ = true;
    }
  }

  tcp::socket socket_;
  Shared& shared_;
  bool stop_after_write_ = false;
  tpkt::Deframer deframer_;
  std::array<uint8_t, 65536> chunk_;
  std::vector<uint8_t> out_, reply_;
};

}  // namespace

// As a base, Shared is built before the acceptor and the timer that need its io, and destroyed
// after them.
struct FrameServer::Impl : Shared {
  explicit Impl(Handler h) : Shared(std::move(h)) {}

  void Accept() {
    acceptor.async_accept([this](const asio::error_code& ec, tcp::socket socket) {
      // Closing the acceptor ends the chain of accepts here.
      if (ec) return;
      last_activity = Clock::now();
      auto session = std::make_shared<Session>(std::move(socket), *this);
      std::erase_if(sessions, [](const std::weak_ptr<Session>& s) { return s.expired(); });
      sessions.push_back(session);
      session->Read();
      Accept();
    });
  }

  // Checks once per idle period rather than re-arming a timer for every frame.
  void WatchIdle() {
    if (stopping) return;
    // With a limit of 500 ms and activity at 300 ms, the timer that fires at 500 is set again for
    // 800.
    const auto quiet_until = last_activity + idle_limit;
    if (Clock::now() >= quiet_until) return io.stop();
    idle_timer.expires_at(quiet_until);
    idle_timer.async_wait([this](const asio::error_code& ec) {
      if (!ec) WatchIdle();
    });
  }

  void Shutdown() {
    stopping = true;  // a timer that expired just now must not arm itself again
    asio::error_code ignored;
    acceptor.close(ignored);
    idle_timer.cancel();
    for (auto& weak : sessions) {
      if (auto session = weak.lock()) session->Close();
    }
    io.restart();
    io.run();  // lets the cancelled operations finish, which frees the sessions
  }

  // Listening starts with construction, so clients may connect before Run is called; they are
  // accepted once it runs.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  const uint16_t port = acceptor.local_endpoint().port();  // read by other threads too
  asio::steady_timer idle_timer{io};
  std::chrono::milliseconds idle_limit{0};
  bool stopping = false;
  std::vector<std::weak_ptr<Session>> sessions;
};

FrameServer::FrameServer(Handler handler) : impl_(std::make_unique<Impl>(std::move(handler))) {}
FrameServer::~FrameServer() = default;

uint16_t FrameServer::Port() const { return impl_->port; }
uint64_t FrameServer::Frames() const { return impl_->frames; }
void FrameServer::Stop() { impl_->io.stop(); }

void FrameServer::Run(uint32_t idle_ms, uint32_t max_ms) {
  impl_->idle_limit = std::chrono::milliseconds(idle_ms);
  // Must precede WatchIdle, which would otherwise measure the quiet time from the clock's epoch.
  impl_->last_activity = Clock::now();
  impl_->Accept();
  impl_->WatchIdle();
  // The context is not restarted first, so a Stop that came before Run makes this return at once.
  impl_->io.run_for(std::chrono::milliseconds(max_ms));
  impl_->Shutdown();
}

}  // namespace client
