/*
 * Loads a dynamic library, looks up its symbols and frees it; the last two accept a null handle,
 * so the result of a failed load may be passed to them.
 */
#include "platform/platform.h"
#include "platform/win32/windows_api.h"

namespace platform {

LibHandle LoadDynamicLibrary(const std::string& name) { return ::LoadLibraryA(name.c_str()); }

void FreeLibrary(LibHandle lib) {
  if (lib) ::FreeLibrary(static_cast<HMODULE>(lib));
}

void* GetProcAddress(LibHandle lib, const char* name) {
  if (!lib) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(lib), name));
}

}  // namespace platform
