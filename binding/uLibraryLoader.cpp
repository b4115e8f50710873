/*
 * Loads libraries and looks up symbols through the platform layer, turning its null answers into
 * exceptions in LoadLib and GetLibSymbol.
 */
#include "binding/uLibraryLoader.h"

platform::LibHandle TryLoadLib(const std::string& name) {
  platform::LibHandle lib = platform::LoadDynamicLibrary(name);
  // A name with a folder part keeps its meaning and gets no second try. FolderPart keeps its
  // trailing separator, so the name is appended directly.
  if (!lib && platform::FolderPart(name).empty()) {
    lib = platform::LoadDynamicLibrary(platform::FolderPart(platform::ExecutablePath()) + name);
  }
  return lib;
}

platform::LibHandle LoadLib(const std::string& name) {
  platform::LibHandle lib = TryLoadLib(name);
  if (!lib) throw Exception("Can not load library \"" + name + "\"");
  return lib;
}

void FreeLib(platform::LibHandle lib) { platform::FreeLibrary(lib); }

void* GetLibSymbol(platform::LibHandle lib, const std::string& name) {
  void* address = platform::GetProcAddress(lib, name.c_str());
  if (!address) throw Exception("Unable to locate symbol \"" + name + "\"");
  return address;
}

uint32_t LastSystemError() { return platform::LastError(); }
