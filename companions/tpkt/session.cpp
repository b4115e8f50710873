#include "companions/tpkt/session.h"

#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <cstring>

#include "companions/tpkt/os.h"
#include "companions/tpkt/server.h"

namespace tpkt {

namespace {

const char* ReasonFor(HeaderStatus status) {
  switch (status) {
    case HeaderStatus::kBadVersion: return tpkt_api::kReasonBadVersion;
    case HeaderStatus::kBadReserved: return tpkt_api::kReasonBadReserved;
    default: return tpkt_api::kReasonBadLength;
  }
}

// A paused client whose messages get no answer for this long is read one more message: a
// service that does not release the requests it refuses must not stall their client for good.
constexpr std::chrono::milliseconds kStall{1000};

}  // namespace

Session::Session(Server& server, Identity identity, asio::ip::tcp::socket socket)
    : server_(server),
      identity_(std::move(identity)),
      lane_(*socket.get_executor().target<asio::io_context::executor_type>()),
      socket_(std::move(socket)),
      reader_(server.GetOptions().raw),
      raw_(server.GetOptions().raw),
      timer_(lane_) {}

void Session::Begin() {
  asio::post(lane_, [self = shared_from_this()] { self->Connect(); });
}

void Session::Connect() {
  connected_at_ = Clock::now();
  if (auto connect = server_.GetCallbacks().connect) {
    connect(server_.Handle(), identity_.client, identity_.address.c_str(), identity_.tag);
  }
  if (closing_.load(std::memory_order_acquire)) return;
  ArmAt(connected_at_ + std::chrono::milliseconds(server_.GetSettings().first_message_timeout_ms));
  Read();
}

void Session::Close(const char* reason, int code) {
  closing_.store(true, std::memory_order_release);
  asio::post(lane_, [self = shared_from_this(), reason, code] { self->Finish(reason, code); });
}

void Session::Read() {
  FrameReader::Span space = reader_.Space();
  socket_.async_read_some(asio::buffer(space.data, space.size),
                          [self = shared_from_this()](std::error_code error, size_t received) {
                            self->OnRead(error, received);
                          });
}

void Session::OnRead(std::error_code error, size_t received) {
  if (finished_) return;
  if (error == asio::error::eof) return Finish(tpkt_api::kReasonClosedByPeer, 0);
  if (error) return Finish(tpkt_api::kReasonConnectionLost, error.value());
  Pump(received);
}

void Session::Pump(size_t received) {
  // Messages after a requested disconnect are not handed out any more.
  auto open = [this] { return !closing_.load(std::memory_order_acquire); };
  // A raw chunk is one message already read: it is handed out whole.
  auto go = [&] { return open() && (raw_ || !Saturated()); };
  for (;;) {
    bool delivered = false;
    HeaderStatus status = reader_.Consume(
        received,
        [&](const uint8_t* data, size_t size) {
          delivered = true;
          Deliver(data, size);
        },
        go);
    received = 0;
    if (status != HeaderStatus::kOk) return Finish(ReasonFor(status), 0);
    if (!open()) return;
    if (delivered) {
      delivered_any_ = true;
      partial_ = false;
    }
    // Paused, the client's deadlines stand still: the wait is ours, not its.
    if (PauseWhenSaturated()) {
      paused_at_ = Clock::now();
      return ArmAt(paused_at_ + kStall);
    }
    // Answers may have come while the loop stopped: go on with what is buffered.
    if (!reader_.HasMessage()) break;
  }
  if (reader_.Partial() && !partial_) {
    partial_ = true;
    partial_since_ = Clock::now();
  }
  if (partial_) {
    ArmAt(partial_since_ + std::chrono::milliseconds(server_.GetSettings().message_timeout_ms));
  }
  Read();
}

bool Session::SaturatedLocked() const {
  const Settings& settings = server_.GetSettings();
  return unanswered_ >= settings.max_unanswered || queued_bytes_ >= settings.send_queue_limit / 2;
}

bool Session::Saturated() {
  TMutexLock lock(send_mutex_);
  return SaturatedLocked();
}

bool Session::PauseWhenSaturated() {
  TMutexLock lock(send_mutex_);
  if (!SaturatedLocked()) return false;
  paused_ = true;
  stall_due_ = Clock::now() + kStall;
  return true;
}

bool Session::UnpauseLocked() {
  if (!paused_ || closed_ || SaturatedLocked()) return false;
  paused_ = false;
  return true;
}

void Session::Resume() {
  if (finished_ || closing_.load(std::memory_order_acquire)) return;
  const Clock::duration waited = Clock::now() - paused_at_;
  connected_at_ += waited;
  partial_since_ += waited;
  Pump(0);
}

void Session::ArmAt(Clock::time_point due) {
  // A later deadline waits for the timer already set, which then sets the next one.
  if (finished_ || due >= timer_due_) return;
  timer_due_ = due;
  timer_.expires_at(due);
  timer_.async_wait([self = shared_from_this()](std::error_code error) { self->OnTimer(error); });
}

void Session::OnTimer(std::error_code error) {
  // Aborted: set again earlier, or finished.
  if (finished_ || error == asio::error::operation_aborted) return;
  timer_due_ = Clock::time_point::max();
  const Clock::time_point now = Clock::now();
  bool paused = false, resume = false;
  Clock::time_point stall_due;
  {
    TMutexLock lock(send_mutex_);
    paused = paused_;
    stall_due = stall_due_;
    if (paused && now >= stall_due) {
      if (unanswered_ > 0) Answered();
      resume = UnpauseLocked();
      stall_due_ = stall_due = now + kStall;
    }
  }
  if (resume) return Resume();
  if (paused) return ArmAt(stall_due);
  const Settings& settings = server_.GetSettings();
  if (!delivered_any_) {
    auto due = connected_at_ + std::chrono::milliseconds(settings.first_message_timeout_ms);
    if (now >= due) return Finish(tpkt_api::kReasonFirstMessageTimeout, 0);
    ArmAt(due);
  }
  if (partial_) {
    auto due = partial_since_ + std::chrono::milliseconds(settings.message_timeout_ms);
    if (now >= due) return Finish(tpkt_api::kReasonMessageTimeout, 0);
    ArmAt(due);
  }
}

void Session::Deliver(const uint8_t* data, size_t size) {
  {
    TMutexLock lock(send_mutex_);
    ++unanswered_;
    server_.Awaiting().fetch_add(1, std::memory_order_relaxed);
  }
  if (auto deliver = server_.GetCallbacks().data) {
    deliver(server_.Handle(), identity_.client, data, static_cast<int32_t>(size));
  }
}

std::error_code Session::Send(const void* data, size_t size) {
  uint8_t header[kHeaderSize];
  const size_t header_size = raw_ ? 0 : kHeaderSize;
  if (header_size) PutHeader(header, size);
  const size_t total = header_size + size;
  bool direct = false, start = false, full = false, resume = false;
  {
    TMutexLock lock(send_mutex_);
    if (closed_) return asio::error::not_connected;
    if (unanswered_ > 0) Answered();
    // Not writing, the lane leaves the socket alone and nothing waits: this thread takes the
    // write turn and sends at once, as long as no other message of the server waits for an
    // answer. Otherwise the caller has more to answer, and the lanes write in parallel what
    // a single caller would write one after the other. After a requested close nothing more
    // goes out: the message waits for Finish, which drops it.
    direct = !writing_ && !closing_.load(std::memory_order_acquire) &&
             server_.Awaiting().load(std::memory_order_relaxed) == 0;
    // A message always fits an empty queue, so the bound holds for any configured limit.
    full = !direct && queued_bytes_ > 0 &&
           queued_bytes_ + total > server_.GetSettings().send_queue_limit;
    if (!full) {
      queued_bytes_ += total;
      if (direct) {
        sending_ = true;
      } else {
        queued_.push_back(Unsent(header, header_size, data, size, 0));
      }
      start = !writing_;
      writing_ = true;
    }
    resume = UnpauseLocked();
  }
  // Never inline: this may run inside one of the client's own callbacks.
  if (resume) asio::post(lane_, [self = shared_from_this()] { self->Resume(); });
  if (full) {
    Close(tpkt_api::kReasonSendQueueFull, asio::error::no_buffer_space);
    return asio::error::no_buffer_space;
  }
  if (direct) return SendDirect(header, header_size, data, size);
  // Inline on the client's own lane (from its callbacks): the answer leaves at once.
  if (start) asio::dispatch(lane_, [self = shared_from_this()] { self->StartWrite(); });
  return {};
}

std::error_code Session::Release() {
  bool resume = false;
  {
    TMutexLock lock(send_mutex_);
    if (closed_) return asio::error::not_connected;
    const Clock::time_point now = Clock::now();
    if (now - release_second_ >= std::chrono::seconds(1)) {
      release_second_ = now;
      releases_ = 0;
    }
    // Beyond the budget the place stays taken, as for a service that does not release: an
    // honest client refused for a while is within it, a refusal flood is held to it.
    if (releases_ >= kReleasesPerSecond) return {};
    ++releases_;
    if (unanswered_ > 0) Answered();
    resume = UnpauseLocked();
  }
  // Never inline: this may run inside one of the client's own callbacks.
  if (resume) asio::post(lane_, [self = shared_from_this()] { self->Resume(); });
  return {};
}

std::error_code Session::SendDirect(const uint8_t* header, size_t header_size, const void* data,
                                    size_t size) {
  // Outside the lock, so that the lane goes on reading meanwhile; Finish waits for sending_
  // before it closes the socket, whose descriptor could otherwise be another's by now.
  std::error_code lost;
  const size_t total = header_size + size;
  const size_t sent = os::SendNow(socket_.native_handle(), header, header_size, data, size, lost);
  bool rest = false, resume = false;
  {
    TMutexLock lock(send_mutex_);
    sending_ = false;
    if (closed_) {
      sent_.notify_all();
      return {};
    }
    queued_bytes_ -= lost ? total : sent;
    // What the socket did not take goes before the answers queued meanwhile.
    if (!lost && sent < total) {
      queued_.insert(queued_.begin(), Unsent(header, header_size, data, size, sent));
    }
    rest = !lost && !queued_.empty();
    if (!rest) writing_ = false;
    resume = UnpauseLocked();
  }
  if (resume) asio::post(lane_, [self = shared_from_this()] { self->Resume(); });
  // As if the lane had failed to write it: the message counts as taken.
  if (lost) Close(tpkt_api::kReasonConnectionLost, lost.value());
  if (rest) asio::post(lane_, [self = shared_from_this()] { self->StartWrite(); });
  return {};
}

void Session::StartWrite() {
  // Most answers fit the socket's buffer: written at once, with no completion to wait for.
  while (!finished_ && TakeQueued()) {
    std::error_code error;
    size_t written = socket_.write_some(gather_, error);
    if (error == asio::error::would_block || error == asio::error::try_again) {
      error = {};
      written = 0;
    }
    // Through Close: this may run inside one of the client's own callbacks.
    if (error) return Close(tpkt_api::kReasonConnectionLost, error.value());
    if (written < in_flight_bytes_) return WriteRest(written);
    Written();
  }
}

bool Session::TakeQueued() {
  {
    TMutexLock lock(send_mutex_);
    if (queued_.empty()) {
      writing_ = false;
      return false;
    }
    in_flight_.swap(queued_);
  }
  gather_.clear();
  in_flight_bytes_ = 0;
  for (const auto& message : in_flight_) {
    gather_.push_back(asio::buffer(message));
    in_flight_bytes_ += message.size();
  }
  return true;
}

void Session::WriteRest(size_t written) {
  // Drop what went out already; the socket takes the rest when it has room.
  auto first = gather_.begin();
  while (written >= first->size()) written -= (first++)->size();
  *first += written;
  gather_.erase(gather_.begin(), first);
  asio::async_write(socket_, gather_, [self = shared_from_this()](std::error_code error, size_t) {
    if (self->finished_) return;
    if (error) return self->Finish(tpkt_api::kReasonConnectionLost, error.value());
    self->Written();
    self->StartWrite();
  });
}

void Session::Written() {
  bool resume = false;
  {
    TMutexLock lock(send_mutex_);
    queued_bytes_ -= in_flight_bytes_;
    resume = UnpauseLocked();
  }
  in_flight_.clear();
  if (resume) asio::post(lane_, [self = shared_from_this()] { self->Resume(); });
}

void Session::Answered() {
  --unanswered_;
  server_.Awaiting().fetch_sub(1, std::memory_order_relaxed);
}

void Session::Finish(const char* reason, int code) {
  if (finished_) return;
  finished_ = true;
  {
    TMutexLock lock(send_mutex_);
    closed_ = true;
    server_.Awaiting().fetch_sub(unanswered_, std::memory_order_relaxed);
    unanswered_ = 0;
    queued_.clear();
    // A send from another thread takes no longer than one non-blocking call.
    while (sending_) lock.Wait(sent_);
  }
  std::error_code ignored;
  socket_.close(ignored);
  timer_.cancel();
  // Unknown from here on: calls for the client fail from its disconnect callback onwards.
  server_.Forget(identity_.client);
  if (auto disconnect = server_.GetCallbacks().disconnect) {
    disconnect(server_.Handle(), identity_.client, reason, code);
  }
}

}  // namespace tpkt
