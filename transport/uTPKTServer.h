#pragma once
// TTPKTServer: the object face of the transport library srv_ZOVA_TPKT_Transport.dll. It binds
// the library once per process, runs one library server per active instance, turns the
// library's callbacks into the instance's events and keeps a table of the connected clients.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "abi/tpkt.h"
#include "platform/exception.h"
#include "platform/platform.h"
#include "platform/thread.h"

class TTPKTServer;

class ETPKTServerError : public Exception {
 public:
  using Exception::Exception;
};

struct TTPKTClientInfo {
  static constexpr size_t kAddressLength = tpkt_api::kAddressLength;

  int32_t ClientId = -1;  // -1 in a GetClientInfo result: not in the table
  std::string Address;    // at most kAddressLength characters
  uint16_t Tag = 0;
  uint32_t LastActivity = 0;  // tick count at connection and after each data event
};

// A method reference: assigned or cleared at any time from any thread. A raise takes its own
// reference to the handler, so clearing it while a library thread runs it is safe.
template <class Signature>
class TEvent {
 public:
  using Handler = std::function<Signature>;

  TEvent& operator=(Handler handler) {
    auto next = handler ? std::make_shared<const Handler>(std::move(handler)) : nullptr;
    TMutexLock lock(mutex_);
    handler_.swap(next);
    return *this;
  }
  TEvent& operator=(std::nullptr_t) { return *this = Handler(); }
  explicit operator bool() const { return Current() != nullptr; }

  // Skipped when unassigned.
  template <class... Args>
  void operator()(Args&&... args) const {
    if (auto handler = Current()) (*handler)(std::forward<Args>(args)...);
  }

 private:
  std::shared_ptr<const Handler> Current() const {
    TMutexLock lock(mutex_);
    return handler_;
  }

  mutable TMutex mutex_;
  std::shared_ptr<const Handler> handler_ GUARDED_BY(mutex_);
};

using TTPKTConnectEvent =
    TEvent<void(TTPKTServer* sender, int32_t client_id, const std::string& address, int32_t tag)>;
using TTPKTDisconnectEvent =
    TEvent<void(TTPKTServer* sender, int32_t client_id, const std::string& text, int32_t value)>;
using TTPKTDataEvent =
    TEvent<void(TTPKTServer* sender, int32_t client_id, const void* data, int32_t size)>;
using TTPKTNotifyEvent =
    TEvent<void(TTPKTServer* sender, int32_t client_id, int32_t value1, int32_t value2)>;

// The operation whose library call failed, as an OnError event's kind carries it.
enum class TTPKTErrorKind : uint8_t { kStart = 0, kStop = 1, kDisconnect = 2, kSend = 4 };

using TTPKTErrorEvent =
    TEvent<void(TTPKTServer* sender, uint8_t kind, const std::string& message, int32_t& code)>;

class TTPKTServer {
 public:
  // Binds the library; raises the binding's Exception when it or an entry point is missing.
  TTPKTServer();
  // Stops the library server if active and frees the client table; no OnDisconnect.
  virtual ~TTPKTServer();
  TTPKTServer(const TTPKTServer&) = delete;
  TTPKTServer& operator=(const TTPKTServer&) = delete;

  bool Active() const { return active_.load(std::memory_order_acquire); }
  int32_t Port() const { return port_; }
  const std::string& LocalAddress() const { return local_address_; }
  bool NoTPKT() const { return no_tpkt_; }
  const std::string& Layer() const { return layer_; }
  int32_t ServerHandle() const { return handle_.load(std::memory_order_acquire); }

  // True starts the library server (and stays false if it failed), false stops it.
  void SetActive(bool active);
  // Each raises "Cannot change property while server is active." for a real change while
  // active; an unchanged value is never an error.
  void SetPort(int32_t port);
  void SetLocalAddress(const std::string& address);  // unchanged: equal but for ASCII case
  void SetNoTPKT(bool no_tpkt);
  void SetLayer(const std::string& layer);  // stored upper-cased

  // False without a library call while inactive, and when the library refused.
  bool DisconnectClient(int32_t client_id);
  bool SendToClient(int32_t client_id, const void* data, int32_t size);
  // A message of the client handed to OnData gets no answer: the library may read the client
  // on at once. False while inactive, with a library that lacks the entry point (it keeps
  // today's slower pace), and when the client is gone; never an error event.
  bool ReleaseMessage(int32_t client_id);
  // Whether the bound library has the optional entry point behind ReleaseMessage.
  static bool ReleasesMessages();
  // The oldest record of the client, or only Info.ClientId = -1.
  void GetClientInfo(int32_t client_id, TTPKTClientInfo& info);

  // Clears all five events.
  void ClearEvents();

  TTPKTConnectEvent OnConnect;
  TTPKTDisconnectEvent OnDisconnect;
  TTPKTDataEvent OnData;
  TTPKTNotifyEvent OnClientNotify;
  TTPKTErrorEvent OnError;

  // The process-wide binding, for diagnostics: the module (null while unbound) and the
  // number of live instances.
  static platform::LibHandle LibraryModule();
  static int32_t LibraryUsers();

 private:
  bool Start();
  void Stop();
  std::string OptionsText() const;
  template <class T>
  void Change(T& field, T value, bool unchanged);
  // Reads the library's error code of a refused call and reports it; false then.
  bool Accepted(int32_t result, TTPKTErrorKind kind, const char* what, int32_t client_id);
  // Raises ETPKTServerError "<message> <system text>(<code>)" unless OnError clears the code.
  void ReportError(TTPKTErrorKind kind, const std::string& message, int32_t code);
  void WaitForCallbacks();

  // The library's callbacks and their handlers.
  template <class Handler>
  static void Dispatch(int32_t handle, Handler&& handler);
  static void ORL_STDCALL NotifyProc(int32_t handle, int32_t client, int32_t value1,
                                     int32_t value2);
  static void ORL_STDCALL DataProc(int32_t handle, int32_t client, const void* data, int32_t size);
  static void ORL_STDCALL ConnectProc(int32_t handle, int32_t client, const char* address,
                                      int32_t tag);
  static void ORL_STDCALL DisconnectProc(int32_t handle, int32_t client, const char* text,
                                         int32_t value);
  void HandleConnect(int32_t client, const char* address, int32_t tag);
  void HandleDisconnect(int32_t client, const char* text, int32_t value);
  void HandleData(int32_t client, const void* data, int32_t size);
  // The oldest record of the client or null.
  TTPKTClientInfo* FindClient(int32_t client_id) REQUIRES(clients_lock_);

  std::atomic<int32_t> handle_{-1};
  // By client id, read on every request. An id comes back only after the library forgot
  // it, which may be before its disconnect event ran here: the records of an id, oldest first.
  std::unordered_map<int32_t, std::vector<TTPKTClientInfo>> clients_ GUARDED_BY(clients_lock_);
  TCriticalSection clients_lock_;
  // Read by the threads that send and disconnect while the owner stops the server.
  std::atomic<bool> active_{false};
  int32_t port_ = 0;
  std::string local_address_;
  bool no_tpkt_ = false;
  std::string layer_;
  // Callbacks that have found this instance and not yet left it (under the registry lock, which
  // lives in the source file where the analysis cannot name it from here): destruction waits
  // for them.
  int32_t callbacks_running_ = 0;
};
