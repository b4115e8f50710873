#pragma once
// The counting-semaphore operations of the connection manager. Libraries are loaded by
// binding/uLibraryLoader.h.
#include <cstdint>

#include "platform/platform.h"

platform::SemHandle SemaphoreCreate(int32_t initial);
void SemaphoreRelease(platform::SemHandle sem);
bool SemaphoreWait(platform::SemHandle sem, uint32_t timeout_ms);
void SemaphoreClose(platform::SemHandle sem);
