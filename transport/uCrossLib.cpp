#include "transport/uCrossLib.h"

#include <algorithm>

uint32_t LastSystemError() { return platform::LastError(); }

platform::LibHandle LoadLib(const std::string& name) {
  platform::LibHandle lib = platform::LoadLibrary(name);
  if (!lib && platform::FolderPart(name).empty()) {
    lib = platform::LoadLibrary(platform::FolderPart(platform::ExecutablePath()) + name);
  }
  if (!lib) throw Exception("Can not load library \"" + name + "\"");
  return lib;
}

void FreeLib(platform::LibHandle lib) { platform::FreeLibrary(lib); }

void* GetLibSymbol(platform::LibHandle lib, const std::string& name) {
  void* address = platform::GetProcAddress(lib, name.c_str());
  if (!address) throw Exception("Unable to locate symbol \"" + name + "\"");
  return address;
}

platform::SemHandle SemaphoreCreate(int32_t initial) {
  return platform::CreateSemaphore(initial, INT32_MAX);
}

void SemaphoreRelease(platform::SemHandle sem) { platform::ReleaseSemaphore(sem); }

bool SemaphoreWait(platform::SemHandle sem, uint32_t timeout_ms) {
  return platform::WaitSemaphore(sem, timeout_ms);
}

void SemaphoreClose(platform::SemHandle sem) { platform::CloseSemaphore(sem); }
