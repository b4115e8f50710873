#pragma once
// The library's own settings file, beside the library with the extension ".ini":
//
//   [Transport]
//   MaxConnections=4096        ; further connections are refused at accept (lowered on POSIX
//                              ; when the open-file limit cannot be raised to fit it)
//   MaxConnectionsPerAddress=32 ; connections from one address; further ones are refused
//   MaxUnanswered=64           ; messages of a client handed out and neither answered nor
//                              ; released (ReleaseMessage: refused, no answer comes): its
//                              ; reading pauses there until one is (one more message is read
//                              ; after a second without either, for a service that does not
//                              ; release what it refuses)
//   FirstMessageTimeoutMs=10000 ; a connection without a complete message by then is closed
//   MessageTimeoutMs=10000     ; a message begun and not completed by then closes it
//   SendQueueKB=1024           ; unsent data per client before it is disconnected; reading
//                              ; pauses while half of it is waiting
//   IoThreads=4                ; default: one per processor, 2 to 8
//   KeepAliveSeconds=60        ; idle time before the first keep-alive probe
//   KeepAliveIntervalSeconds=10
//   Allow=127.0.0.*,10.0.0.5   ; only these addresses are accepted; empty: every address
//   [Tags]
//   127.0.0.2=1                ; the connect tag of a client, by address
//   10.1.*=7                   ; a trailing * matches every address that begins so
//
// The longest matching pattern gives the tag; no match gives 0. A missing file, section or
// key, or a value that is not a number in range, gives the default.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tpkt {

class AddressPattern {
 public:
  explicit AddressPattern(const std::string& text);
  bool Matches(const std::string& address) const;
  size_t Length() const { return text_.size(); }

 private:
  std::string text_;
  bool prefix_ = false;
};

int DefaultIoThreads();

struct Settings {
  int max_connections = 4096;
  int max_per_address = 32;
  int max_unanswered = 64;
  int first_message_timeout_ms = 10000;
  int message_timeout_ms = 10000;
  size_t send_queue_limit = 1024 * 1024;
  int io_threads = DefaultIoThreads();
  int keepalive_idle_s = 60;
  int keepalive_interval_s = 10;
  std::vector<AddressPattern> allow;
  std::vector<std::pair<AddressPattern, int32_t>> tags;

  bool Allowed(const std::string& address) const;
  int32_t TagFor(const std::string& address) const;
};

// A line the parser leaves aside, and why: the default stands where it would have set a value.
// For the settings check; the library itself says nothing of them.
struct IgnoredLine {
  int line = 0;  // from 1
  std::string section, key, value;
  std::string reason;
};

Settings ParseSettings(const std::string& text, std::vector<IgnoredLine>* ignored = nullptr);
Settings LoadSettings(const std::string& path);
// The settings file of the library that holds this code.
std::string SettingsPath();

}  // namespace tpkt
