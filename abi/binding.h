#pragma once
// Result codes that the service's bindings of the store and envelope libraries answer in
// place of the library, beside the library's own codes (which never use these two).
#include <cstdint>

namespace binding_api {

// The library cannot be loaded.
inline constexpr int32_t kLibraryMissing = 252;
// The library is loaded but lacks the entry point.
inline constexpr int32_t kEntryMissing = 255;

}  // namespace binding_api
