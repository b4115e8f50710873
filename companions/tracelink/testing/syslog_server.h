#pragma once
// The rsyslogd that syslog_fixture.py runs for the tests, reached through its control port.
// Kept apart from the test units: the socket headers must not meet the platform interface,
// whose names the Windows headers redefine as macros.
#include <chrono>
#include <memory>
#include <string>

class SyslogServer {
 public:
  static constexpr auto kArrivalLimit = std::chrono::seconds(15);

  SyslogServer();
  ~SyslogServer();

  bool Reachable() const;
  std::string Tcp() const;  // the LogServerParameter for each transport
  std::string Udp() const;

  bool Stop();   // returns once the server has ended
  bool Start();  // returns once it listens again on the same ports

  // Everything the server has written so far, one line per message.
  std::string Received();
  // The received line that holds the marker, waiting a bounded time; "" if none came.
  std::string LineWith(const std::string& marker);

 private:
  struct Control;
  std::unique_ptr<Control> control_;
};

// The host name as the library puts it into every message.
std::string LocalHostName();
