#include "companions/qk/settings.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "companions/qk/codes.h"
#include "companions/qk/os.h"
#include "platform/platform.h"
#include "platform/setting_values.h"

namespace qk {

namespace {

constexpr uint64_t kDefaultSize = 65536;
constexpr uint64_t kMaximumSize = 0xFFFFFFFF;  // offsets and lengths are 32 bits wide

std::optional<uint64_t> ParseSize(const std::string& text) {
  // Ten digits are enough for 4294967295 and keep stoull from overflowing: 9999999999 passes here
  // and is turned down by the range check below.
  if (text.empty() || text.size() > 10 ||
      !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return std::nullopt;
  }
  const uint64_t size = std::stoull(text);
  if (size == 0 || size > kMaximumSize) return std::nullopt;
  return size;
}

}  // namespace

int32_t ReadStoreSettings(const std::string& library_folder, uint32_t type, StoreSettings* out,
                          SettingsFault* fault) {
  const std::string file = library_folder + "QK.ini";
  if (!platform::FileExists(file)) {
    if (type != 2) return kUnknownType;
    *out = {library_folder + "QK.dat", kDefaultSize, true};
    return kOk;
  }
  const std::string section = "Type" + std::to_string(type);
  const std::string path = platform::ProfileString(file, section, "Path", "");
  if (path.empty()) return kUnknownType;
  const std::string size_text =
      platform::ProfileString(file, section, "Size", std::to_string(kDefaultSize));
  const std::string create_text = platform::ProfileString(file, section, "Create", "");
  const auto size = ParseSize(size_text);
  const auto create = platform::ParseSwitch(create_text, true);
  if (!size || !create) {
    if (fault && !size) {
      *fault = {"Size", "\"" + size_text + "\" is not a number of bytes from 1 to 4294967295"};
    } else if (fault) {
      *fault = {"Create", "\"" + create_text + "\" is not yes or no"};
    }
    return kInternal;
  }
  *out = {os::IsAbsolutePath(path) ? path : library_folder + path, *size, *create};
  return kOk;
}

}  // namespace qk
