#pragma once
// The one way the system loads a dynamic library and finds its entry points: every binding of
// a companion library (store, envelope, transport, log client) and every test that binds one.
#include <cstdint>
#include <string>

#include "platform/exception.h"
#include "platform/platform.h"

// Loads by name; a bare name that the system does not find is tried beside the executable.
// Null when neither loads.
platform::LibHandle TryLoadLib(const std::string& name);
// TryLoadLib that raises Exception "Can not load library \"name\"" instead of answering null.
platform::LibHandle LoadLib(const std::string& name);
void FreeLib(platform::LibHandle lib);
// Raises Exception "Unable to locate symbol \"name\"".
void* GetLibSymbol(platform::LibHandle lib, const std::string& name);

// An entry point as the function type its contract (abi/) gives it: null when missing, or
// raising as GetLibSymbol.
template <class Proc>
Proc FindLibEntry(platform::LibHandle lib, const char* name) {
  return reinterpret_cast<Proc>(platform::GetProcAddress(lib, name));
}
template <class Proc>
Proc GetLibEntry(platform::LibHandle lib, const char* name) {
  return reinterpret_cast<Proc>(GetLibSymbol(lib, name));
}

// The error code the last failed entry point left (GetLastError; errno on POSIX).
uint32_t LastSystemError();
