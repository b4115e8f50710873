#pragma once
// What the library asks the operating system directly (os_win32.cpp, os_posix.cpp).
#include <cstdint>

namespace tracelink::os {

uint32_t ProcessId();

}  // namespace tracelink::os
