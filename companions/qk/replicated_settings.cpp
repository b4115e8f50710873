#include "companions/qk/replicated_settings.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "companions/qk/codes.h"
#include "platform/platform.h"
#include "platform/setting_values.h"

namespace qk {

namespace {

constexpr uint64_t kDefaultSize = 65536;
constexpr uint64_t kMaximumSize = 0xFFFFFFFF;  // offsets and lengths are 32 bits wide

// A whole number of at most ten digits from minimum to maximum.
std::optional<uint64_t> ParseNumber(const std::string& text, uint64_t minimum, uint64_t maximum) {
  if (text.empty() || text.size() > 10 ||
      !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return std::nullopt;
  }
  const uint64_t value = std::stoull(text);
  if (value < minimum || value > maximum) return std::nullopt;
  return value;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The network time-outs of the database's client library, without which a call to a machine
// that vanished waits for the system's own TCP time-outs (minutes): those missing, by name.
std::string MissingNetworkTimeouts(const std::string& connection) {
  const std::string text = Lower(connection);
  std::string missing;
  for (const char* key : {"connect_timeout", "tcp_user_timeout", "keepalives_idle"}) {
    if (text.find(std::string(key) + "=") != std::string::npos) continue;
    missing += (missing.empty() ? "" : ", ") + std::string(key);
  }
  return missing;
}

bool IsIdentifier(const std::string& part) {
  if (part.empty() || part.size() > 63 || std::isdigit(static_cast<unsigned char>(part[0]))) {
    return false;
  }
  return std::all_of(part.begin(), part.end(),
                     [](unsigned char c) { return c < 0x80 && (std::isalnum(c) || c == '_'); });
}

}  // namespace

std::string QuotedTableName(const std::string& table) {
  const size_t dot = table.find('.');
  if (dot == std::string::npos) return IsIdentifier(table) ? "\"" + table + "\"" : "";
  const std::string schema = table.substr(0, dot);
  const std::string name = table.substr(dot + 1);
  if (!IsIdentifier(schema) || !IsIdentifier(name)) return "";
  return "\"" + schema + "\".\"" + name + "\"";
}

int32_t ReadReplicatedSettings(const std::string& library_folder, uint32_t type,
                               ReplicatedSettings* out, SettingsFault* fault) {
  const std::string file = library_folder + "QK.ini";
  if (!platform::FileExists(file)) return kUnknownType;
  const std::string section = "Type" + std::to_string(type);
  const std::string connection = platform::ProfileString(file, section, "Connection", "");
  if (connection.empty()) return kUnknownType;
  const std::string table = platform::ProfileString(file, section, "Table", "blocks");
  const std::string size_text =
      platform::ProfileString(file, section, "Size", std::to_string(kDefaultSize));
  const std::string create_text = platform::ProfileString(file, section, "Create", "");
  const std::string query_text = platform::ProfileString(file, section, "QueryTimeout", "10");
  const auto size = ParseNumber(size_text, 1, kMaximumSize);
  const auto create = platform::ParseSwitch(create_text, false);
  const auto query = ParseNumber(query_text, 1, 600);
  const std::string missing = MissingNetworkTimeouts(connection);
  SettingsFault found;
  if (!size) {
    found = {"Size", "\"" + size_text + "\" is not a number of bytes from 1 to 4294967295"};
  } else if (!create) {
    found = {"Create", "\"" + create_text + "\" is not yes or no"};
  } else if (!query) {
    found = {"QueryTimeout", "\"" + query_text + "\" is not a number of seconds from 1 to 600"};
  } else if (QuotedTableName(table).empty()) {
    found = {"Table", "\"" + table + "\" is not [schema.]name of letters, digits and _"};
  } else if (!missing.empty()) {
    found = {"Connection", "lacks " + missing +
                               " (without them a vanished database machine holds a call for "
                               "minutes)"};
  } else {
    *out = {connection, table, *size, *create, static_cast<uint32_t>(*query)};
    return kOk;
  }
  if (fault) *fault = found;
  return kInternal;
}

}  // namespace qk
