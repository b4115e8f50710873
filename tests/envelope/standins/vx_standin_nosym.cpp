// A stand-in envelope library without vxl_Data: it loads, but its entry point cannot be found.
#include <cstdint>

#include "platform/callconv.h"

ORL_EXPORT int32_t ORL_STDCALL vxl_Other() { return 0; }
