// The entry points of the log client library. Nothing passes out of them but their answers:
// every failure is a refused line.
#include <asio/ip/host_name.hpp>

#include <memory>
#include <type_traits>

#include "abi/tracelink.h"
#include "companions/tracelink/log_server.h"
#include "companions/tracelink/os.h"
#include "companions/tracelink/syslog_message.h"
#include "platform/mutex.h"

namespace {

std::string HostName() {
  std::error_code error;
  std::string name = asio::ip::host_name(error);
  return error ? std::string() : name;
}

// What one DLL_Initialize set up, until DLL_Finalize or the next DLL_Initialize.
struct Session {
  Session(const tracelink::Endpoint& endpoint, std::chrono::milliseconds timeout)
      : origin{HostName(), tracelink::os::ProcessId()}, client(endpoint, timeout) {}
  const tracelink::Origin origin;
  tracelink::LogServerClient client;
};

struct Library {
  TMutex lock;  // held only to swap or copy the session
  std::shared_ptr<Session> session GUARDED_BY(lock);
};

// Never destroyed: at process end the reconnecting thread may already be gone, and a
// destructor joining it would hang. DLL_Finalize ends it in order.
Library& TheLibrary() {
  static Library* library = new Library;
  return *library;
}

// Installs a session and hands back the one it replaces; a session ends with its last user.
std::shared_ptr<Session> Swap(std::shared_ptr<Session> session) {
  Library& library = TheLibrary();
  TMutexLock guard(library.lock);
  library.session.swap(session);
  return session;
}

std::shared_ptr<Session> Current() {
  Library& library = TheLibrary();
  TMutexLock guard(library.lock);
  return library.session;
}

std::string TextOf(const char* text) { return text ? text : ""; }

}  // namespace

ORL_EXPORT uint32_t ORL_STDCALL DLL_Initialize(const char* parameter, int32_t timeout_ms) {
  try {
    Swap(nullptr);  // a second initialisation starts afresh
    const auto endpoint = tracelink::ParseEndpoint(TextOf(parameter));
    if (!endpoint) return 0;
    const std::chrono::milliseconds timeout(timeout_ms > 0 ? timeout_ms
                                                           : tracelink_api::kServerTimeoutMs);
    auto session = std::make_shared<Session>(*endpoint, timeout);
    const bool connected = session->client.Connected();
    Swap(std::move(session));
    return connected ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

ORL_EXPORT uint32_t ORL_STDCALL DLL_MessageToLogServer(double time, const char* app,
                                                       const char* module, const char* prefix,
                                                       const char* text) {
  try {
    const std::shared_ptr<Session> session = Current();
    if (!session) return 0;
    const tracelink::LogLine line{time, TextOf(app), TextOf(module), TextOf(prefix), TextOf(text)};
    return session->client.Deliver(tracelink::FormatSyslogMessage(line, session->origin,
                                                                  std::chrono::system_clock::now()))
               ? 1
               : 0;
  } catch (...) {
    return 0;
  }
}

ORL_EXPORT void ORL_STDCALL DLL_Finalize() {
  try {
    Swap(nullptr);
  } catch (...) {
    // Nothing is reported from here.
  }
}

// The exports as abi/tracelink.h types them, calling convention included.
static_assert(std::is_same_v<decltype(&DLL_Initialize), tracelink_api::InitializeProc>);
static_assert(
    std::is_same_v<decltype(&DLL_MessageToLogServer), tracelink_api::MessageToLogServerProc>);
static_assert(std::is_same_v<decltype(&DLL_Finalize), tracelink_api::FinalizeProc>);
