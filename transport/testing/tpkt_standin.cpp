#include "transport/testing/tpkt_standin.h"

#include <cstring>
#include <mutex>
#include <type_traits>

#include "platform/platform.h"

namespace {

StandInState state;

int32_t Answer(StandInEntry entry, int32_t handle) {
  ++state.calls[entry];
  state.handle = handle;
  // The error code is set only for -1: with result -1 and error 5 the caller finds 5 as its last
  // error, while a result of 0 leaves the last error alone.
  if (state.result[entry] == -1) platform::SetLastError(state.error[entry]);
  return state.result[entry];
}

}  // namespace

// Hands out the live state, not a copy, so changes by the test apply from the next call.
ORL_EXPORT StandInState* ORL_STDCALL StandInGetState() { return &state; }

ORL_EXPORT int32_t ORL_STDCALL StartTPKTServer(const char* options, int32_t port,
                                               tpkt_api::NotifyProc notify, tpkt_api::DataProc data,
                                               tpkt_api::ConnectProc connect,
                                               tpkt_api::DisconnectProc disconnect) {
  // Copies at most 255 bytes; the last byte keeps its initial zero and ends a longer text.
  std::strncpy(state.options, options, sizeof state.options - 1);
  state.port = port;
  state.notify = notify;
  state.data_proc = data;
  state.connect = connect;
  state.disconnect = disconnect;
  // Start takes no handle, so 0 is noted.
  return Answer(kStartEntry, 0);
}

ORL_EXPORT int32_t ORL_STDCALL StopTPKTServer(int32_t server) { return Answer(kStopEntry, server); }

ORL_EXPORT int32_t ORL_STDCALL DisconnectClient(int32_t server, int32_t client) {
  state.client = client;
  return Answer(kDisconnectEntry, server);
}

std::mutex send_lock;
StandInSends sends;

ORL_EXPORT void ORL_STDCALL StandInGetSends(StandInSends* out, int32_t reset) {
  std::lock_guard<std::mutex> hold(send_lock);
  *out = sends;
  if (reset) sends = StandInSends{};
}

ORL_EXPORT int32_t ORL_STDCALL SendToClient(int32_t server, int32_t client, const void* data,
                                            int32_t size) {
  {
    std::lock_guard<std::mutex> hold(send_lock);
    if (sends.count < StandInSends::kMost) {
      sends.client[sends.count] = client;
      sends.size[sends.count] = size;
      const int32_t kept = size < StandInSends::kBytes ? size : StandInSends::kBytes;
      if (kept > 0) std::memcpy(sends.data[sends.count], data, static_cast<size_t>(kept));
    }
    ++sends.count;
  }
  state.client = client;
  state.data = data;
  state.size = size;
  return Answer(kSendEntry, server);
}

ORL_EXPORT int32_t ORL_STDCALL SendToAll(int32_t server, const void*, int32_t) {
  return Answer(kSendToAllEntry, server);
}

ORL_EXPORT int32_t ORL_STDCALL SendTo(int32_t server, const char*, const void*, int32_t) {
  return Answer(kSendToEntry, server);
}

// The worker releases from its own thread while a test drives the other entry points: the
// releases are kept apart, under a lock of their own.
std::mutex release_lock;
StandInReleases releases;

ORL_EXPORT void ORL_STDCALL StandInGetReleases(StandInReleases* out, int32_t reset) {
  std::lock_guard<std::mutex> hold(release_lock);
  *out = releases;
  if (reset) releases = StandInReleases{};
}

#ifndef OMIT_ReleaseMessage
ORL_EXPORT int32_t ORL_STDCALL ReleaseMessage(int32_t server, int32_t client) {
  std::lock_guard<std::mutex> hold(release_lock);
  ++releases.count;
  releases.handle = server;
  releases.client = client;
  if (state.result[kReleaseEntry] == -1) platform::SetLastError(state.error[kReleaseEntry]);
  return state.result[kReleaseEntry];
}
static_assert(std::is_same_v<decltype(&ReleaseMessage), tpkt_api::ReleaseMessageProc>);
#endif

// The stand-in answers to the contract that the real library does.
static_assert(std::is_same_v<decltype(&StartTPKTServer), tpkt_api::StartTPKTServerProc>);
static_assert(std::is_same_v<decltype(&StopTPKTServer), tpkt_api::StopTPKTServerProc>);
static_assert(std::is_same_v<decltype(&DisconnectClient), tpkt_api::DisconnectClientProc>);
static_assert(std::is_same_v<decltype(&SendToClient), tpkt_api::SendToClientProc>);
static_assert(std::is_same_v<decltype(&SendToAll), tpkt_api::SendToAllProc>);
static_assert(std::is_same_v<decltype(&SendTo), tpkt_api::SendToProc>);
