#include "transport/uTPKTServer.h"

#include <algorithm>
#include <condition_variable>

#include "binding/uLibraryLoader.h"
#include "platform/system_text.h"

namespace {

// The process-wide binding: loaded with the first instance, released with the last. Only
// the thread that creates and destroys instances changes it.
struct TransportBinding {
  platform::LibHandle module = nullptr;
  tpkt_api::StartTPKTServerProc start = nullptr;
  tpkt_api::StopTPKTServerProc stop = nullptr;
  tpkt_api::DisconnectClientProc disconnect_client = nullptr;
  tpkt_api::SendToAllProc send_to_all = nullptr;
  tpkt_api::SendToClientProc send_to_client = nullptr;
  tpkt_api::SendToProc send_to = nullptr;
  tpkt_api::ReleaseMessageProc release_message = nullptr;  // optional: null when missing
};
TransportBinding binding;
int32_t binding_users = 0;

template <class Entry>
void Lookup(Entry& entry, const char* name) {
  entry = GetLibEntry<Entry>(binding.module, name);
}

void UnloadTransport() {
  FreeLib(binding.module);
  // Clears the pointers together with the module, so nothing keeps an address inside the freed
  // library.
  binding = TransportBinding{};
}

void LoadTransport() {
  binding.module = LoadLib(tpkt_api::kLibraryName);
  try {
    Lookup(binding.start, tpkt_api::kStartTPKTServerEntry);
    Lookup(binding.stop, tpkt_api::kStopTPKTServerEntry);
    Lookup(binding.disconnect_client, tpkt_api::kDisconnectClientEntry);
    Lookup(binding.send_to_all, tpkt_api::kSendToAllEntry);
    Lookup(binding.send_to_client, tpkt_api::kSendToClientEntry);
    Lookup(binding.send_to, tpkt_api::kSendToEntry);
    binding.release_message =
        FindLibEntry<tpkt_api::ReleaseMessageProc>(binding.module, tpkt_api::kReleaseMessageEntry);
  } catch (...) {
    UnloadTransport();
    throw;
  }
}

void BindTransport() {
  if (++binding_users == 1 || !binding.module) {
    try {
      LoadTransport();
    } catch (...) {
      // Gives the count back, so that a later constructor starts from the old number of users and
      // tries the load again.
      --binding_users;
      throw;
    }
  }
}

void UnbindTransport() {
  if (--binding_users == 0 && binding.module) UnloadTransport();
}

// Only A to Z is folded, by adding 32 ('A' 65 becomes 'a' 97); other bytes must match exactly. The
// sizes are compared first because std::equal reads as many bytes of b as a has.
bool SameAsciiText(const std::string& a, const std::string& b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

// The instance whose callback runs on this thread, so that a handler may destroy its own
// instance without waiting for itself.
thread_local const TTPKTServer* dispatching = nullptr;

}  // namespace

// Every live instance in creation order: the library's callbacks carry only the server
// handle, and this maps it back.
struct TTPKTServerRegistry {
  TCriticalSection lock;
  std::condition_variable_any callback_left;  // also: a start has returned its handle
  std::vector<TTPKTServer*> instances GUARDED_BY(lock);
  // Starts whose handle is not known yet: the library may call back before its start
  // returns, and such a callback waits for the handle instead of being lost.
  int32_t starting GUARDED_BY(lock) = 0;

  static TTPKTServerRegistry& Get() {
    static TTPKTServerRegistry registry;
    return registry;
  }
};

TTPKTServer::TTPKTServer() {
  BindTransport();
  try {
    TTPKTServerRegistry& registry = TTPKTServerRegistry::Get();
    TCriticalSectionLock guard(registry.lock);
    registry.instances.push_back(this);
  } catch (...) {
    UnbindTransport();
    throw;
  }
}

TTPKTServer::~TTPKTServer() {
  {
    TTPKTServerRegistry& registry = TTPKTServerRegistry::Get();
    TCriticalSectionLock guard(registry.lock);
    auto& list = registry.instances;
    list.erase(std::find(list.begin(), list.end(), this));
  }
  // A destructor cannot raise: a failed stop has gone to OnError, and there it ends.
  try {
    SetActive(false);
  } catch (const Exception&) {
  }
  WaitForCallbacks();
  {
    TCriticalSectionLock guard(clients_lock_);
    clients_.clear();
  }
  UnbindTransport();
}

platform::LibHandle TTPKTServer::LibraryModule() { return binding.module; }
int32_t TTPKTServer::LibraryUsers() { return binding_users; }

void TTPKTServer::SetActive(bool active) {
  if (active == Active()) return;
  if (active) {
    active_ = Start();
    return;
  }
  // Cleared before the library call, so new sends are refused during the stop, and a stop that
  // raises still leaves the instance inactive.
  active_ = false;
  Stop();
}

std::string TTPKTServer::OptionsText() const {
  std::string text = local_address_;
  if (no_tpkt_) text += ",NOTPKT=YES";
  if (!layer_.empty()) text += ",LAYER=" + layer_;
  return text;
}

bool TTPKTServer::Start() {
  const std::string options = OptionsText();
  TTPKTServerRegistry& registry = TTPKTServerRegistry::Get();
  {
    TCriticalSectionLock guard(registry.lock);
    ++registry.starting;
  }
  const int32_t handle =
      binding.start(options.c_str(), port_, NotifyProc, DataProc, ConnectProc, DisconnectProc);
  const int32_t code = handle == -1 ? static_cast<int32_t>(LastSystemError()) : 0;
  {
    TCriticalSectionLock guard(registry.lock);
    handle_.store(handle, std::memory_order_release);
    --registry.starting;
  }
  registry.callback_left.notify_all();
  if (handle != -1) return true;
  ReportError(TTPKTErrorKind::kStart, "Cannot start server.", code);
  return false;
}

void TTPKTServer::Stop() {
  const int32_t result = binding.stop(ServerHandle());
  const int32_t code = result == -1 ? static_cast<int32_t>(LastSystemError()) : 0;
  // Cleared only after the stop has returned, so callbacks made during it can still be matched,
  // but before the report, which may raise.
  handle_.store(-1, std::memory_order_release);
  if (result == -1) ReportError(TTPKTErrorKind::kStop, "Stop server error.", code);
}

// Tests for an unchanged value before the active state, so repeating the current setting is
// accepted on a running server.
template <class T>
void TTPKTServer::Change(T& field, T value, bool unchanged) {
  if (unchanged) return;
  if (Active()) throw ETPKTServerError("Cannot change property while server is active.");
  field = std::move(value);
}

void TTPKTServer::SetPort(int32_t port) { Change(port_, port, port == port_); }

void TTPKTServer::SetLocalAddress(const std::string& address) {
  Change(local_address_, address, SameAsciiText(address, local_address_));
}

void TTPKTServer::SetNoTPKT(bool no_tpkt) { Change(no_tpkt_, no_tpkt, no_tpkt == no_tpkt_); }

void TTPKTServer::SetLayer(const std::string& layer) {
  std::string upper = platform::UpperCaseAnsi(layer);
  Change(layer_, upper, upper == layer_);
}

// Turns the library's -1 into an error report. False comes back only if OnError sets the code to
// 0; otherwise ReportError raises.
bool TTPKTServer::Accepted(int32_t result, TTPKTErrorKind kind, const char* what,
                           int32_t client_id) {
  if (result != -1) return true;
  const int32_t code = static_cast<int32_t>(LastSystemError());
  ReportError(kind, std::string(what) + " (" + std::to_string(client_id) + ").", code);
  return false;
}

// True means that the library took the request; the record stays until HandleDisconnect removes
// it.
bool TTPKTServer::DisconnectClient(int32_t client_id) {
  if (!Active()) return false;
  return Accepted(binding.disconnect_client(ServerHandle(), client_id), TTPKTErrorKind::kDisconnect,
                  "Disconnect client error", client_id);
}

bool TTPKTServer::SendToClient(int32_t client_id, const void* data, int32_t size) {
  if (!Active()) return false;
  return Accepted(binding.send_to_client(ServerHandle(), client_id, data, size),
                  TTPKTErrorKind::kSend, "Send data to client error", client_id);
}

bool TTPKTServer::ReleaseMessage(int32_t client_id) {
  if (!Active() || !binding.release_message) return false;
  // A refusal means the client is gone: nothing is left to free, and nothing to report.
  return binding.release_message(ServerHandle(), client_id) == 0;
}

bool TTPKTServer::ReleasesMessages() { return binding.release_message != nullptr; }

// If the library gives 10048 and OnError changes it to 10061, the exception carries the system
// text of 10061 and ends in (10061). A code of 0 becomes -1 beforehand, because 0 after the event
// means that the handler has dealt with the error.
void TTPKTServer::ReportError(TTPKTErrorKind kind, const std::string& message, int32_t code) {
  if (code == 0) code = -1;
  OnError(this, static_cast<uint8_t>(kind), message, code);
  if (code == 0) return;
  throw ETPKTServerError(message + " " + SystemErrorText(static_cast<uint32_t>(code)) + "(" +
                         std::to_string(code) + ")");
}

void TTPKTServer::GetClientInfo(int32_t client_id, TTPKTClientInfo& info) {
  info.ClientId = -1;
  TCriticalSectionLock guard(clients_lock_);
  if (const TTPKTClientInfo* found = FindClient(client_id)) info = *found;
}

TTPKTClientInfo* TTPKTServer::FindClient(int32_t client_id) {
  auto found = clients_.find(client_id);
  // Taking front() relies on no list being empty: HandleDisconnect removes an id together with its
  // last record.
  return found == clients_.end() ? nullptr : &found->second.front();
}

void TTPKTServer::ClearEvents() {
  OnConnect = nullptr;
  OnDisconnect = nullptr;
  OnData = nullptr;
  OnClientNotify = nullptr;
  OnError = nullptr;
}

void TTPKTServer::WaitForCallbacks() {
  TTPKTServerRegistry& registry = TTPKTServerRegistry::Get();
  const int32_t own = dispatching == this ? 1 : 0;
  TCriticalSectionLock lock(registry.lock);
  while (callbacks_running_ > own) lock.Wait(registry.callback_left);
}

template <class Handler>
void TTPKTServer::Dispatch(int32_t handle, Handler&& handler) {
  if (handle == -1) return;  // no library server runs under -1
  TTPKTServerRegistry& registry = TTPKTServerRegistry::Get();
  TTPKTServer* instance = nullptr;
  {
    TCriticalSectionLock lock(registry.lock);
    for (;;) {
      auto& list = registry.instances;
      auto match = std::find_if(list.begin(), list.end(),
                                [&](TTPKTServer* c) { return c->ServerHandle() == handle; });
      if (match != list.end()) instance = *match;
      if (instance != nullptr || registry.starting == 0) break;
      lock.Wait(registry.callback_left);
    }
    if (instance) ++instance->callbacks_running_;
  }
  if (!instance) return;
  const TTPKTServer* outer = dispatching;
  dispatching = instance;
  // Nothing may leave a callback into the library.
  try {
    handler(*instance);
  } catch (...) {
  }
  dispatching = outer;
  TCriticalSectionLock guard(registry.lock);
  --instance->callbacks_running_;
  registry.callback_left.notify_all();
}

void ORL_STDCALL TTPKTServer::ConnectProc(int32_t handle, int32_t client, const char* address,
                                          int32_t tag) {
  Dispatch(handle, [&](TTPKTServer& s) { s.HandleConnect(client, address ? address : "", tag); });
}

void ORL_STDCALL TTPKTServer::DisconnectProc(int32_t handle, int32_t client, const char* text,
                                             int32_t value) {
  Dispatch(handle, [&](TTPKTServer& s) { s.HandleDisconnect(client, text ? text : "", value); });
}

void ORL_STDCALL TTPKTServer::DataProc(int32_t handle, int32_t client, const void* data,
                                       int32_t size) {
  Dispatch(handle, [&](TTPKTServer& s) { s.HandleData(client, data, size); });
}

void ORL_STDCALL TTPKTServer::NotifyProc(int32_t handle, int32_t client, int32_t value1,
                                         int32_t value2) {
  Dispatch(handle, [&](TTPKTServer& s) {
    try {
      s.OnClientNotify(&s, client, value1, value2);
    } catch (...) {
    }
  });
}

void TTPKTServer::HandleConnect(int32_t client, const char* address, int32_t tag) {
  const std::string whole = address;
  TTPKTClientInfo record;
  record.ClientId = client;
  record.Address = whole.substr(0, TTPKTClientInfo::kAddressLength);
  record.Tag = static_cast<uint16_t>(tag);
  record.LastActivity = platform::TickCount();
  {
    TCriticalSectionLock guard(clients_lock_);
    clients_[client].push_back(std::move(record));
  }
  try {
    OnConnect(this, client, whole, tag);
  } catch (...) {
  }
}

void TTPKTServer::HandleDisconnect(int32_t client, const char* text, int32_t value) {
  try {
    OnDisconnect(this, client, std::string(text), value);
  } catch (...) {
  }
  TCriticalSectionLock guard(clients_lock_);
  auto found = clients_.find(client);
  if (found == clients_.end()) return;
  std::vector<TTPKTClientInfo>& records = found->second;
  records.erase(records.begin());
  if (records.empty()) clients_.erase(found);
}

void TTPKTServer::HandleData(int32_t client, const void* data, int32_t size) {
  try {
    OnData(this, client, data, size);
  } catch (...) {
    return;  // the client's activity is then not refreshed
  }
  TCriticalSectionLock guard(clients_lock_);
  if (TTPKTClientInfo* found = FindClient(client)) found->LastActivity = platform::TickCount();
}
