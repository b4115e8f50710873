#pragma once
// What a stand-in log client library saw, read by the tests through StandIn_State.
#include <cstdint>

#include "platform/callconv.h"

struct StandInState {
  int32_t initialize_calls;
  int32_t finalize_calls;
  int32_t message_calls;
  int32_t timeout_ms;
  double last_time;
  char parameter[256];
  char app[256];
  char module[256];
  char prefix[256];
  char text[256];
};

using tStandIn_State = StandInState*(ORL_STDCALL*)();
