/*
 * Gives the process's own id as an unsigned 32-bit number.
 */
#include <unistd.h>

#include "companions/tracelink/os.h"

namespace tracelink::os {

uint32_t ProcessId() { return static_cast<uint32_t>(getpid()); }

}  // namespace tracelink::os
