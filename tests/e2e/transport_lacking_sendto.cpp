// A transport library that lacks its last entry point, SendTo: the service must refuse to
// start with it, naming the entry point. None of these is ever called; each is checked against
// the contract, calling convention included.
#include <cstdint>
#include <type_traits>

#include "abi/tpkt.h"
#include "platform/callconv.h"

ORL_EXPORT int32_t ORL_STDCALL StartTPKTServer(const char*, int32_t, tpkt_api::NotifyProc,
                                               tpkt_api::DataProc, tpkt_api::ConnectProc,
                                               tpkt_api::DisconnectProc) {
  return -1;
}
ORL_EXPORT int32_t ORL_STDCALL StopTPKTServer(int32_t) { return -1; }
ORL_EXPORT int32_t ORL_STDCALL DisconnectClient(int32_t, int32_t) { return -1; }
ORL_EXPORT int32_t ORL_STDCALL SendToAll(int32_t, const void*, int32_t) { return -1; }
ORL_EXPORT int32_t ORL_STDCALL SendToClient(int32_t, int32_t, const void*, int32_t) { return -1; }

static_assert(std::is_same_v<decltype(&StartTPKTServer), tpkt_api::StartTPKTServerProc>);
static_assert(std::is_same_v<decltype(&StopTPKTServer), tpkt_api::StopTPKTServerProc>);
static_assert(std::is_same_v<decltype(&DisconnectClient), tpkt_api::DisconnectClientProc>);
static_assert(std::is_same_v<decltype(&SendToAll), tpkt_api::SendToAllProc>);
static_assert(std::is_same_v<decltype(&SendToClient), tpkt_api::SendToClientProc>);
