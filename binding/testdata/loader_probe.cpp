// A library for the loader tests: one entry point, in the outside libraries' convention.
#include "platform/callconv.h"

ORL_EXPORT int ORL_STDCALL LoaderProbeAnswer() { return 42; }
