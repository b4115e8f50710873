/*
 * Loads shared libraries through the dl functions, translating Windows library names on the way.
 */
#include <dlfcn.h>
#include <strings.h>

#include "platform/platform.h"

namespace platform {

namespace {

// The system's own code names its libraries as on Windows.
std::string SharedObjectName(const std::string& name) {
  constexpr size_t kSuffix = 4;
  // The ending is matched without case: "codec.DLL" becomes "codec.so", other names pass
  // unchanged.
  if (name.size() >= kSuffix && ::strcasecmp(name.c_str() + name.size() - kSuffix, ".dll") == 0) {
    return name.substr(0, name.size() - kSuffix) + ".so";
  }
  return name;
}

}  // namespace

LibHandle LoadDynamicLibrary(const std::string& name) {
  // RTLD_NOW makes a library with unresolved functions fail here, not at a later call.
  return ::dlopen(SharedObjectName(name).c_str(), RTLD_NOW | RTLD_LOCAL);
}

void FreeLibrary(LibHandle lib) {
  if (lib) ::dlclose(lib);
}

void* GetProcAddress(LibHandle lib, const char* name) {
  if (!lib) return nullptr;
  return ::dlsym(lib, name);
}

}  // namespace platform
