// A transport library that lacks its last entry point, SendTo: the service must refuse to
// start with it, naming the entry point. None of these is ever called.
#include <cstdint>

#include "platform/callconv.h"

ORL_EXPORT int32_t ORL_STDCALL StartTPKTServer() { return -1; }
ORL_EXPORT int32_t ORL_STDCALL StopTPKTServer() { return -1; }
ORL_EXPORT int32_t ORL_STDCALL DisconnectClient() { return -1; }
ORL_EXPORT int32_t ORL_STDCALL SendToAll() { return -1; }
ORL_EXPORT int32_t ORL_STDCALL SendToClient() { return -1; }
