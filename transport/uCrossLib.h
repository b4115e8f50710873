#pragma once
// Run-time binding of dynamic libraries and the counting-semaphore operations of the
// connection manager.
#include <cstdint>
#include <string>

#include "platform/platform.h"

uint32_t LastSystemError();
// Loads by name; a bare name that the system does not find is tried beside the executable.
// Raises Exception "Can not load library \"name\"".
platform::LibHandle LoadLib(const std::string& name);
void FreeLib(platform::LibHandle lib);
// Raises Exception "Unable to locate symbol \"name\"".
void* GetLibSymbol(platform::LibHandle lib, const std::string& name);

platform::SemHandle SemaphoreCreate(int32_t initial);
void SemaphoreRelease(platform::SemHandle sem);
bool SemaphoreWait(platform::SemHandle sem, uint32_t timeout_ms);
void SemaphoreClose(platform::SemHandle sem);
