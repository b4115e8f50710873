#pragma once
// Contract of the log client library TraceLink.dll: the three entry points the log binds by
// name. DLL_Initialize connects to the log server its parameter names (each call starts
// afresh); DLL_MessageToLogServer hands the server one line, true when it took it;
// DLL_Finalize drops the connection. Booleans cross the boundary as 32-bit values; only their low
// byte counts. Strings stay the caller's and are copied before a call returns. Every entry point
// may be called from any thread at once; a failure is only a false answer, never an
// exception.
#include <cstdint>

#include "platform/callconv.h"

namespace tracelink_api {

inline constexpr char kLibraryName[] = "TraceLink.dll";
// Handed to DLL_Initialize: how long the library may wait for the log server, in ms.
inline constexpr int32_t kServerTimeoutMs = 500;

using InitializeProc = uint32_t(ORL_STDCALL*)(const char* log_server_parameter, int32_t timeout_ms);
// time: OLE Automation date in local time, or 0.0 for a line without time stamp.
using MessageToLogServerProc = uint32_t(ORL_STDCALL*)(double time, const char* app_file_name,
                                                      const char* module_file_name,
                                                      const char* prefix, const char* text);
using FinalizeProc = void(ORL_STDCALL*)();

inline constexpr char kInitializeEntry[] = "DLL_Initialize";
inline constexpr char kMessageToLogServerEntry[] = "DLL_MessageToLogServer";
inline constexpr char kFinalizeEntry[] = "DLL_Finalize";

inline bool IsTrue(uint32_t result) { return (result & 0xFFu) != 0; }

}  // namespace tracelink_api
