#pragma once
// Which store a type number means, from QK.ini beside the library:
//   [Type2]
//   Path=QK.dat      ; a relative path is taken beside the library
//   Size=65536       ; bytes, 1 to 4294967295
//   Create=yes       ; make the file when it is missing
// Without a QK.ini the library knows type 2 only: a 64 KiB QK.dat beside it.
#include <cstdint>
#include <string>

namespace qk {

struct StoreSettings {
  std::string path;
  uint64_t size = 0;
  bool create = false;
};

// The key of a value that makes no sense, and why; for the settings check.
struct SettingsFault {
  std::string key;
  std::string reason;
};

// kOk, kUnknownType for a type without a Path, kInternal for a value that makes no sense (its
// key and why in *fault, when given).
int32_t ReadStoreSettings(const std::string& library_folder, uint32_t type, StoreSettings* out,
                          SettingsFault* fault = nullptr);

}  // namespace qk
