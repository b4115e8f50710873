/*
 * Gives the current process's id, already 32 bits on Windows.
 */
#include <windows.h>

#include "companions/tracelink/os.h"

namespace tracelink::os {

uint32_t ProcessId() { return GetCurrentProcessId(); }

}  // namespace tracelink::os
