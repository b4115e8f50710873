#pragma once
// Call contract of the log client library: the three entry points the log binds by name.
// Booleans cross the boundary as 32-bit values; only their low byte counts.
#include <cstdint>

#include "platform/callconv.h"

inline constexpr const char* kLogClientLibrary = "TraceLink.dll";
// Handed to DLL_Initialize: how long the library may wait for the log server, in ms.
inline constexpr int32_t kLogServerTimeoutMs = 500;

using tDLL_Initialize = uint32_t(ORL_STDCALL*)(const char* log_server_parameter,
                                               int32_t timeout_ms);
// time: OLE Automation date in local time, or 0.0 for a line without time stamp.
using tDLL_MessageToLogServer = uint32_t(ORL_STDCALL*)(double time, const char* app_file_name,
                                                       const char* module_file_name,
                                                       const char* prefix, const char* text);
using tDLL_Finalize = void(ORL_STDCALL*)();

inline bool LogClientTrue(uint32_t result) { return (result & 0xFFu) != 0; }
