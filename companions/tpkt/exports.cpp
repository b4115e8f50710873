// The entry points: handles of the running servers and the error code of every failure.
#include <map>
#include <memory>
#include <new>
#include <type_traits>

#include "abi/tpkt.h"
#include "companions/tpkt/os.h"
#include "companions/tpkt/server.h"
#include "platform/mutex.h"

namespace {

using tpkt::Server;

// Every send looks its server up: readers share the lock.
TSharedMutex registry_mutex;
std::map<int32_t, std::shared_ptr<Server>> servers GUARDED_BY(registry_mutex);
int32_t last_handle GUARDED_BY(registry_mutex) = 0;

int32_t ReserveHandle() {
  TWriterLock lock(registry_mutex);
  do {
    last_handle = last_handle == INT32_MAX ? 1 : last_handle + 1;
  } while (servers.count(last_handle));
  return last_handle;
}

std::shared_ptr<Server> Find(int32_t handle, std::error_code& error) {
  TReaderLock lock(registry_mutex);
  auto found = servers.find(handle);
  if (found != servers.end()) return found->second;
  error = asio::error::bad_descriptor;
  return nullptr;
}

// Runs an entry point; any failure leaves its code for GetLastError. The code is set last,
// once every object of the call is gone, so that nothing overwrites it.
template <class Body>
int32_t Run(Body&& body) {
  std::error_code error;
  int32_t result = -1;
  try {
    result = body(error);
  } catch (const std::system_error& failure) {
    error = failure.code();
  } catch (const std::bad_alloc&) {
    error = asio::error::no_memory;
  }
  // An error outweighs the body's own result, so a body may set one and still return 0.
  if (error) result = -1;
  if (result == -1) tpkt::os::SetLastErrorCode(error.value());
  return result;
}

int32_t Start(const char* options_text, int32_t port, const tpkt::Callbacks& callbacks,
              std::error_code& error) {
  tpkt::Options options;
  if (!options_text || port < 0 || port > 0xFFFF) error = asio::error::invalid_argument;
  if (!error) error = tpkt::ParseOptions(options_text, &options);
  if (error) return -1;
  int32_t handle = ReserveHandle();
  auto server = std::make_shared<Server>(handle, callbacks, std::move(options),
                                         tpkt::LoadSettings(tpkt::SettingsPath()));
  error = server->Start(static_cast<uint16_t>(port));
  if (error) return -1;
  TWriterLock lock(registry_mutex);
  servers.emplace(handle, std::move(server));
  return handle;
}

int32_t Stop(int32_t handle, std::error_code& error) {
  std::shared_ptr<Server> server;
  {
    TWriterLock lock(registry_mutex);
    auto found = servers.find(handle);
    if (found == servers.end()) {
      error = asio::error::bad_descriptor;
    } else if (found->second->OnOwnThread()) {
      error = asio::error::in_progress;  // from its own callback: waiting could never end
    } else {
      server = std::move(found->second);
      servers.erase(found);
    }
  }
  if (!server) return -1;
  server->Stop();
  return 0;
}

// A null address is passed on as no filter at all, while a text, even an empty one, is passed on
// as a filter.
int32_t SendToEach(int32_t handle, const char* address, const void* data, int32_t size,
                   std::error_code& error) {
  std::shared_ptr<Server> server = Find(handle, error);
  if (server) error = server->CheckMessage(data, size);
  if (error) return -1;
  std::string wanted = address ? address : "";
  return server->SendToEach(address ? &wanted : nullptr, data, static_cast<size_t>(size));
}

}  // namespace

ORL_EXPORT int32_t ORL_STDCALL StartTPKTServer(const char* options, int32_t port,
                                               tpkt_api::NotifyProc notify, tpkt_api::DataProc data,
                                               tpkt_api::ConnectProc connect,
                                               tpkt_api::DisconnectProc disconnect) {
  return Run([&](std::error_code& error) {
    return Start(options, port, {notify, data, connect, disconnect}, error);
  });
}

ORL_EXPORT int32_t ORL_STDCALL StopTPKTServer(int32_t server) {
  return Run([&](std::error_code& error) { return Stop(server, error); });
}

ORL_EXPORT int32_t ORL_STDCALL DisconnectClient(int32_t server, int32_t client) {
  return Run([&](std::error_code& error) {
    if (auto found = Find(server, error)) error = found->Disconnect(client);
    // Counts only when no error was set; otherwise Run makes it -1.
    return 0;
  });
}

ORL_EXPORT int32_t ORL_STDCALL SendToClient(int32_t server, int32_t client, const void* data,
                                            int32_t size) {
  return Run([&](std::error_code& error) {
    std::shared_ptr<Server> found = Find(server, error);
    // A missing server has already set the error, so the send below is skipped and the null
    // pointer is not used.
    if (found) error = found->CheckMessage(data, size);
    if (!error) error = found->Send(client, data, static_cast<size_t>(size));
    return 0;
  });
}

ORL_EXPORT int32_t ORL_STDCALL SendToAll(int32_t server, const void* data, int32_t size) {
  return Run(
      [&](std::error_code& error) { return SendToEach(server, nullptr, data, size, error); });
}

ORL_EXPORT int32_t ORL_STDCALL SendTo(int32_t server, const char* address, const void* data,
                                      int32_t size) {
  return Run([&](std::error_code& error) {
    // Null becomes an empty text here, because SendToEach would take null as a message for every
    // client.
    int32_t taken = SendToEach(server, address ? address : "", data, size, error);
    // Reaching no client is a failure for a named address, whereas SendToAll returns the 0 as a
    // plain result.
    if (taken == 0) error = asio::error::not_connected;
    return taken;
  });
}

ORL_EXPORT int32_t ORL_STDCALL ReleaseMessage(int32_t server, int32_t client) {
  return Run([&](std::error_code& error) {
    if (auto found = Find(server, error)) error = found->Release(client);
    return 0;
  });
}

// The exports as abi/tpkt.h types them, calling convention included.
static_assert(std::is_same_v<decltype(&StartTPKTServer), tpkt_api::StartTPKTServerProc>);
static_assert(std::is_same_v<decltype(&StopTPKTServer), tpkt_api::StopTPKTServerProc>);
static_assert(std::is_same_v<decltype(&DisconnectClient), tpkt_api::DisconnectClientProc>);
static_assert(std::is_same_v<decltype(&SendToClient), tpkt_api::SendToClientProc>);
static_assert(std::is_same_v<decltype(&SendToAll), tpkt_api::SendToAllProc>);
static_assert(std::is_same_v<decltype(&SendTo), tpkt_api::SendToProc>);
static_assert(std::is_same_v<decltype(&ReleaseMessage), tpkt_api::ReleaseMessageProc>);
