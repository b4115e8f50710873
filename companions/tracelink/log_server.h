#pragma once
// The library's one connection to the log server, shared by every calling thread.
// A line is either taken by the server at once or refused at once: while the server is away,
// lines are refused without waiting (the caller writes them elsewhere) and a background
// thread reconnects, waiting longer after each failed attempt.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <string>
#include <thread>

#include "companions/tracelink/endpoint.h"
#include "companions/tracelink/transport.h"
#include "platform/mutex.h"

namespace tracelink {

class LogServerClient {
 public:
  // Starts connecting; waits at most the time-out for the first attempt.
  LogServerClient(const Endpoint& endpoint, std::chrono::milliseconds timeout);
  // Ends the reconnecting thread and the connection.
  ~LogServerClient();
  LogServerClient(const LogServerClient&) = delete;
  LogServerClient& operator=(const LogServerClient&) = delete;

  bool Connected();
  // True when the server took the message. Several threads may call it at once; each waits
  // at most the time-out for the others.
  bool Deliver(const std::string& message);

 private:
  // One sender at a time uses the transport; the others wait at most the time-out for it.
  Transport* TakeTurn();  // none when disconnected or not free in time
  void EndTurn(bool delivered);
  void Reconnect();
  bool WaitUntilDisconnected();  // false when stopping
  bool SleepUnlessStopping(std::chrono::milliseconds delay);
  void Install(std::unique_ptr<Transport> transport);
  void ReportAttempt();

  const Endpoint endpoint_;
  const std::chrono::milliseconds timeout_;

  TMutex state_lock_;
  std::condition_variable changed_;
  // None while disconnected. Replaced under state_lock_ when no one is sending; what it points
  // to is used outside the lock only by the one sender whose turn it is.
  std::unique_ptr<Transport> transport_ GUARDED_BY(state_lock_);
  bool sending_ GUARDED_BY(state_lock_) = false;
  bool attempted_ GUARDED_BY(state_lock_) = false;
  bool stopping_ GUARDED_BY(state_lock_) = false;

  std::thread reconnecting_;
};

}  // namespace tracelink
