// A stand-in log client library. Its parameter scripts its answer per line:
//   "accept"    every line taken (a true with garbage in the upper bytes)
//   "high-only" only the upper bytes set, which counts as false
//   anything else: every line refused
// OMIT_<entry> builds a variant that lacks that entry point. Each entry point present is checked
// against the contract, calling convention included.
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>

#include "abi/tracelink.h"
#include "log/testing/uLogClientStandIn.h"

namespace {

StandInState state;
std::mutex state_lock;
uint32_t answer = 0;

void Copy(char (&to)[256], const char* from) {
  std::strncpy(to, from ? from : "", sizeof to - 1);
  to[sizeof to - 1] = 0;
}

}  // namespace

ORL_EXPORT StandInState* ORL_STDCALL StandIn_State() { return &state; }

#ifndef OMIT_DLL_Initialize
ORL_EXPORT uint32_t ORL_STDCALL DLL_Initialize(const char* parameter, int32_t timeout_ms) {
  std::lock_guard<std::mutex> guard(state_lock);
  state = StandInState{};
  state.initialize_calls = 1;
  state.timeout_ms = timeout_ms;
  Copy(state.parameter, parameter);
  const std::string script = parameter ? parameter : "";
  answer = script == "accept" ? 0xFFFFFF01u : script == "high-only" ? 0xFFFFFF00u : 0u;
  return 1;
}
static_assert(std::is_same_v<decltype(&DLL_Initialize), tracelink_api::InitializeProc>);
#endif

#ifndef OMIT_DLL_Finalize
ORL_EXPORT void ORL_STDCALL DLL_Finalize() {
  std::lock_guard<std::mutex> guard(state_lock);
  ++state.finalize_calls;
}
static_assert(std::is_same_v<decltype(&DLL_Finalize), tracelink_api::FinalizeProc>);
#endif

#ifndef OMIT_DLL_MessageToLogServer
ORL_EXPORT uint32_t ORL_STDCALL DLL_MessageToLogServer(double time, const char* app,
                                                       const char* module, const char* prefix,
                                                       const char* text) {
  std::lock_guard<std::mutex> guard(state_lock);
  ++state.message_calls;
  state.last_time = time;
  Copy(state.app, app);
  Copy(state.module, module);
  Copy(state.prefix, prefix);
  Copy(state.text, text);
  return answer;
}
static_assert(
    std::is_same_v<decltype(&DLL_MessageToLogServer), tracelink_api::MessageToLogServerProc>);
#endif
