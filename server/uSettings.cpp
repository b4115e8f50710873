#include "server/uSettings.h"

#include <cctype>
#include <type_traits>

#include "platform/platform.h"
#include "platform/setting_values.h"

std::string LocalIP = "0.0.0.0";
uint16_t LocalPort = 35000;
uint16_t CheckConnectionsPeriodMs = 5000;
uint16_t KeepInactiveConnectionMs = 60000;
uint8_t StoreType = 2;
uint32_t MaxQueuedRequests = 4096;
uint32_t MaxQueuedKB = 32768;
uint32_t RefusalLines = 100;
uint32_t StatisticsPeriodMin = kDefaultStatisticsPeriodMin;
TBlockRights BlockRights;
bool AuditWrites = false;
bool AuditReads = false;

namespace {

// Up to eight hex digits, taken as a 32-bit pattern.
std::optional<int32_t> ParseHex(const std::string& digits) {
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  uint32_t value = 0;
  for (char c : digits) {
    const int d = platform::HexDigit(c);
    if (d < 0) return std::nullopt;
    value = (value << 4) | static_cast<uint32_t>(d);
  }
  return static_cast<int32_t>(value);
}

std::optional<int32_t> ParseDecimal(const std::string& text) {
  size_t i = 0;
  bool negative = false;
  // Either sign is stepped over, but only '-' sets the flag.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    value = value * 10 + (text[i] - '0');
    // The limit is one above INT32_MAX so that the digits of -2147483648 pass. Testing inside the
    // loop also keeps a long text from overflowing the 64-bit value.
    if (value > int64_t{INT32_MAX} + 1) return std::nullopt;
  }
  if (negative) value = -value;
  // Turns away 2147483648 when it had no minus sign.
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

void ReadInteger(const std::string& path, const TIntegerSetting& setting) {
  auto value = ParseSettingInteger(platform::ProfileString(path, setting.Section, setting.Key, ""));
  // Values are cut to the variable's width without a range check, as documented.
  if (!value) return;
  std::visit(
      [&](auto* variable) {
        *variable =
            static_cast<std::remove_pointer_t<decltype(variable)>>(static_cast<uint32_t>(*value));
      },
      setting.Variable);
}

// Off unless the key says otherwise.
bool ReadSwitch(const std::string& path, const char* section, const char* key) {
  const std::string value = platform::ProfileString(path, section, key, "");
  if (const auto on = platform::ParseSwitch(value, false)) return *on;
  throw Exception(std::string("[") + section + "] " + key + ": \"" + value + "\" is not yes or no");
}

}  // namespace

unsigned TIntegerSetting::Bits() const {
  return std::visit([](auto* variable) { return unsigned{sizeof *variable * 8}; }, Variable);
}

uint32_t TIntegerSetting::Current() const {
  return std::visit([](auto* variable) { return uint32_t{*variable}; }, Variable);
}

const std::vector<TIntegerSetting>& IntegerSettings() {
  static const std::vector<TIntegerSetting> settings = {
      {"Server", "LocalPort", &LocalPort, 1},
      {"Client", "CheckConnectionsPeriodMs", &CheckConnectionsPeriodMs, 1},
      {"Client", "KeepInactiveConnectionMs", &KeepInactiveConnectionMs, 1},
      {"QK", "Type", &StoreType, 0},
      {"Client", "MaxQueuedRequests", &MaxQueuedRequests, 0},
      {"Client", "MaxQueuedKB", &MaxQueuedKB, 0},
      {"Log", "RefusalLines", &RefusalLines, 0},
      {"Log", "StatisticsPeriodMin", &StatisticsPeriodMin, 0},
  };
  return settings;
}

std::optional<int32_t> ParseSettingInteger(const std::string& text) {
  // A bare "0x" is too short for this branch and falls to ParseDecimal, which gives no value at
  // the 'x'.
  if (text.size() >= 3 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    return ParseHex(text.substr(2));
  }
  if (!text.empty() && text[0] == '$') return ParseHex(text.substr(1));
  return ParseDecimal(text);
}

std::string SettingsFilePath() {
  return platform::FolderPart(platform::ExecutablePath()) + "ORL.ini";
}

void ReadSettings() { ReadSettingsFrom(SettingsFilePath()); }

void ReadSettingsFrom(const std::string& path) {
  if (!platform::FileExists(path)) throw Exception("File \"" + path + "\" not found.");
  LocalIP = platform::ProfileString(path, "Server", "LocalIP", LocalIP);
  for (const TIntegerSetting& setting : IntegerSettings()) ReadInteger(path, setting);
  BlockRights = TBlockRights::Read(path);
  AuditWrites = ReadSwitch(path, "Audit", "Writes");
  AuditReads = ReadSwitch(path, "Audit", "Reads");
}
