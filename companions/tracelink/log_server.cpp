#include "companions/tracelink/log_server.h"

#include <algorithm>

namespace tracelink {

LogServerClient::LogServerClient(const Endpoint& endpoint, std::chrono::milliseconds timeout,
                                 Backoff backoff)
    : endpoint_(endpoint), timeout_(timeout), backoff_(backoff) {
  reconnecting_ = std::thread([this] { Reconnect(); });
  std::unique_lock<std::mutex> lock(state_lock_);
  changed_.wait_for(lock, timeout_, [this] { return attempted_; });
}

LogServerClient::~LogServerClient() {
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  reconnecting_.join();
}

bool LogServerClient::Connected() {
  std::lock_guard<std::mutex> lock(state_lock_);
  return connected_;
}

bool LogServerClient::Deliver(const std::string& message) {
  std::unique_lock<std::timed_mutex> sending(send_lock_, timeout_);
  if (!sending.owns_lock() || !transport_) return false;
  if (transport_->Deliver(message)) return true;
  transport_.reset();
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    connected_ = false;
  }
  changed_.notify_all();
  return false;
}

void LogServerClient::Reconnect() {
  std::chrono::milliseconds delay = backoff_.first;
  while (WaitUntilDisconnected()) {
    std::unique_ptr<Transport> transport = MakeTransport(endpoint_, timeout_);
    const bool opened = transport->Open();
    if (opened) Install(std::move(transport));
    ReportAttempt();
    if (opened) {
      delay = backoff_.first;
    } else if (SleepUnlessStopping(delay)) {
      delay = std::min(delay * 2, backoff_.longest);
    }
  }
}

bool LogServerClient::WaitUntilDisconnected() {
  std::unique_lock<std::mutex> lock(state_lock_);
  changed_.wait(lock, [this] { return stopping_ || !connected_; });
  return !stopping_;
}

bool LogServerClient::SleepUnlessStopping(std::chrono::milliseconds delay) {
  std::unique_lock<std::mutex> lock(state_lock_);
  return !changed_.wait_for(lock, delay, [this] { return stopping_; });
}

void LogServerClient::Install(std::unique_ptr<Transport> transport) {
  std::lock_guard<std::timed_mutex> sending(send_lock_);
  transport_ = std::move(transport);
  std::lock_guard<std::mutex> lock(state_lock_);
  connected_ = true;
}

void LogServerClient::ReportAttempt() {
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    attempted_ = true;
  }
  changed_.notify_all();
}

}  // namespace tracelink
