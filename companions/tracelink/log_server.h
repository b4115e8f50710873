#pragma once
// The library's one connection to the log server, shared by every calling thread.
// A line is either taken by the server at once or refused at once: while the server is away,
// lines are refused without waiting (the caller writes them elsewhere) and a background
// thread reconnects, waiting longer after each failed attempt.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "companions/tracelink/endpoint.h"
#include "companions/tracelink/transport.h"

namespace tracelink {

struct Backoff {
  std::chrono::milliseconds first{100};
  std::chrono::milliseconds longest{5000};
};

class LogServerClient {
 public:
  // Starts connecting; waits at most the time-out for the first attempt.
  LogServerClient(const Endpoint& endpoint, std::chrono::milliseconds timeout,
                  Backoff backoff = {});
  // Ends the reconnecting thread and the connection.
  ~LogServerClient();
  LogServerClient(const LogServerClient&) = delete;
  LogServerClient& operator=(const LogServerClient&) = delete;

  bool Connected();
  // True when the server took the message. Several threads may call it at once; each waits
  // at most the time-out for the others.
  bool Deliver(const std::string& message);

 private:
  void Reconnect();
  bool WaitUntilDisconnected();              // false when stopping
  bool SleepUnlessStopping(std::chrono::milliseconds delay);
  void Install(std::unique_ptr<Transport> transport);
  void ReportAttempt();

  const Endpoint endpoint_;
  const std::chrono::milliseconds timeout_;
  const Backoff backoff_;

  std::timed_mutex send_lock_;             // guards transport_; taken before state_lock_
  std::unique_ptr<Transport> transport_;   // none while disconnected

  std::mutex state_lock_;
  std::condition_variable changed_;
  bool connected_ = false;
  bool attempted_ = false;
  bool stopping_ = false;

  std::thread reconnecting_;
};

}  // namespace tracelink
