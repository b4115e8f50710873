#pragma once
// Calling convention of the outside libraries' entry points and callbacks: the Windows system
// libraries' (stdcall) on 32-bit Windows, the native one elsewhere.
#if defined(_WIN32) && defined(__i386__)
#define ORL_STDCALL __attribute__((stdcall))
#else
#define ORL_STDCALL
#endif

// Marks an entry point that a companion library exports (the .def file does it on Windows).
#if defined(_WIN32)
#define ORL_EXPORT extern "C"
#else
#define ORL_EXPORT extern "C" __attribute__((visibility("default")))
#endif
