#pragma once
// What the portable units of the platform ask of the backend of the system they run on.
// Not part of the platform interface: only platform/ includes it.
#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace platform::backend {

bool DirectoryExists(const std::string& path);
bool MakeDirectory(const std::string& path);  // one level; false when it does not exist afterwards
// Opens a file for writing from its start, emptied, creating it if missing; on POSIX the file
// is its owner's alone, also one that was there before.
FileHandle CreateOrReplace(const std::string& path);

// Starts delivering the system's console events to DispatchConsoleEvent, for the rest of the
// process's life: with no handler in the list the event then gets the system's default action.
bool StartConsoleEvents();

}  // namespace platform::backend

namespace platform {

// Runs the registered console handlers, the last added first, until one takes the event;
// false when none did, so the system's default action applies.
bool DispatchConsoleEvent(uint32_t event);

}  // namespace platform
