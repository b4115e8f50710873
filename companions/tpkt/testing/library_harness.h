#pragma once
// The real transport library as the tests drive it: loaded from a folder of its own, next to
// a settings file that each test writes, with every callback recorded and checked.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "abi/tpkt.h"

namespace harness {

struct Entries {
  tpkt_api::StartTPKTServerProc start;
  tpkt_api::StopTPKTServerProc stop;
  tpkt_api::DisconnectClientProc disconnect;
  tpkt_api::SendToAllProc send_to_all;
  tpkt_api::SendToClientProc send_to_client;
  tpkt_api::SendToProc send_to;
  tpkt_api::ReleaseMessageProc release;  // optional in the contract; ours has it
};

// Loaded once per process; the settings are read again at every start.
const Entries& Library();
void WriteSettings(const std::string& text);

struct ClientLog {
  std::string address;
  int32_t tag = 0;
  std::vector<std::vector<uint8_t>> messages;
  size_t bytes = 0;
  bool disconnected = false;
  std::string reason;
  int32_t code = 0;
};

// Marks a call into the library: a callback that comes while it runs on this thread is a
// violation, since the library never calls back inline.
class LibraryCall {
 public:
  LibraryCall();
  ~LibraryCall();
};

// Receives the callbacks of one server at a time and checks the rules every callback must
// keep: one client's callbacks never overlap and come as connect, data..., disconnect;
// nothing comes after the server has stopped.
class Recorder {
 public:
  using DataHandler =
      std::function<void(int32_t server, int32_t client, const uint8_t* data, size_t size)>;

  // keep_messages false: only the byte count of each client is kept.
  explicit Recorder(DataHandler on_data = Echo, bool keep_messages = true);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // The server handle, or -1 with the library's error code in *error.
  int32_t Start(const std::string& options, int32_t port, uint32_t* error = nullptr);
  // Stops the server; from then on any callback is a violation.
  int32_t Stop();
  int32_t Handle() const { return handle_; }

  // Waits (bounded) until the condition holds over the clients so far, in connect order.
  using Logs = std::vector<const ClientLog*>;
  bool Wait(const std::function<bool(const Logs&)>& condition);
  bool WaitConnects(size_t count);
  std::vector<ClientLog> Clients();
  std::vector<int32_t> ClientIds();
  std::vector<std::string> Violations();
  // The notify callbacks so far: {client, value1, value2} each.
  using Notice = std::vector<int32_t>;
  std::vector<Notice> Notices();
  bool WaitNotices(size_t count);

  static void Echo(int32_t server, int32_t client, const uint8_t* data, size_t size);

  // For the library's callbacks.
  void OnConnect(int32_t client, const char* address, int32_t tag);
  void OnData(int32_t server, int32_t client, const uint8_t* data, size_t size);
  void OnDisconnect(int32_t client, const char* reason, int32_t code);
  void OnNotify(int32_t client, int32_t value1, int32_t value2);

 private:
  struct Entry {
    ClientLog log;
    bool busy = false;
  };
  // Checks the rules, marks the client busy and records the callback, under the lock.
  Entry* Enter(int32_t client, const char* what, const std::function<void(ClientLog&)>& record);
  void Leave(Entry* entry);
  void Violation(const std::string& text);

  DataHandler on_data_;
  const bool keep_messages_;
  int32_t handle_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int32_t, Entry> clients_;
  std::vector<int32_t> order_;
  std::vector<std::string> violations_;
  std::vector<Notice> notices_;
  bool stopped_ = false;
};

}  // namespace harness
