#include "companions/tracelink/log_server.h"

#include <algorithm>

namespace tracelink {

namespace {

// A server that just went away is tried again soon; one that stays away ever less often.
constexpr std::chrono::milliseconds kFirstRetry(100);
constexpr std::chrono::milliseconds kLongestRetry(5000);

}  // namespace

LogServerClient::LogServerClient(const Endpoint& endpoint, std::chrono::milliseconds timeout)
    : endpoint_(endpoint), timeout_(timeout) {
  reconnecting_ = std::thread([this] { Reconnect(); });
  TMutexLock lock(state_lock_);
  const auto until = std::chrono::steady_clock::now() + timeout_;
  while (!attempted_ && lock.WaitUntil(changed_, until) == std::cv_status::no_timeout) {
  }
}

LogServerClient::~LogServerClient() {
  {
    TMutexLock lock(state_lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  reconnecting_.join();
}

bool LogServerClient::Connected() {
  TMutexLock lock(state_lock_);
  return transport_ != nullptr;
}

bool LogServerClient::Deliver(const std::string& message) {
  Transport* transport = TakeTurn();
  if (!transport) return false;
  bool delivered = false;
  try {
    delivered = transport->Deliver(message);
  } catch (...) {
    // A send that failed in any way ends the connection like any other failure.
  }
  EndTurn(delivered);
  return delivered;
}

Transport* LogServerClient::TakeTurn() {
  TMutexLock lock(state_lock_);
  const auto until = std::chrono::steady_clock::now() + timeout_;
  while (sending_ && transport_ && lock.WaitUntil(changed_, until) == std::cv_status::no_timeout) {
  }
  // No transport, or the turn still taken when the time ran out.
  if (sending_ || !transport_) return nullptr;
  sending_ = true;
  return transport_.get();
}

void LogServerClient::EndTurn(bool delivered) {
  {
    TMutexLock lock(state_lock_);
    sending_ = false;
    if (!delivered) transport_.reset();
  }
  changed_.notify_all();
}

void LogServerClient::Reconnect() {
  std::chrono::milliseconds delay = kFirstRetry;
  while (WaitUntilDisconnected()) {
    // Created and opened without the lock, so senders are refused immediately during a slow
    // attempt.
    std::unique_ptr<Transport> transport = MakeTransport(endpoint_, timeout_);
    const bool opened = transport->Open();
    if (opened) Install(std::move(transport));
    // Comes after Install, so a constructor woken by it already finds the transport in place.
    ReportAttempt();
    if (opened) {
      delay = kFirstRetry;
    } else if (SleepUnlessStopping(delay)) {
      // Failed attempts wait 100, 200, 400, 800, 1600, 3200 and then 5000 ms; a success starts
      // again at 100.
      delay = std::min(delay * 2, kLongestRetry);
    }
  }
}

bool LogServerClient::WaitUntilDisconnected() {
  TMutexLock lock(state_lock_);
  while (!stopping_ && transport_) lock.Wait(changed_);
  return !stopping_;
}

bool LogServerClient::SleepUnlessStopping(std::chrono::milliseconds delay) {
  TMutexLock lock(state_lock_);
  const auto until = std::chrono::steady_clock::now() + delay;
  while (!stopping_ && lock.WaitUntil(changed_, until) == std::cv_status::no_timeout) {
  }
  return !stopping_;
}

void LogServerClient::Install(std::unique_ptr<Transport> transport) {
  TMutexLock lock(state_lock_);
  while (sending_) lock.Wait(changed_);
  transport_ = std::move(transport);
}

void LogServerClient::ReportAttempt() {
  {
    TMutexLock lock(state_lock_);
    attempted_ = true;
  }
  changed_.notify_all();
}

}  // namespace tracelink
