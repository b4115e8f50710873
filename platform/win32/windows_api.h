#pragma once
// The Windows headers for the backend, without the A/W macros that would rename the
// platform's own functions of the same names.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#undef LoadLibrary
#undef CreateSemaphore
