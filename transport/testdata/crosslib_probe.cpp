// A library for the binding tests: one entry point, in the outside libraries' convention.
#include "platform/callconv.h"

ORL_EXPORT int ORL_STDCALL CrossLibProbeAnswer() { return 42; }
