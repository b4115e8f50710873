// ORL.ini and QK.ini, read by the service's own readers (server/uSettings, uBlockRights, the
// store library's settings); the layout only says where each value stands.
#include <algorithm>
#include <cctype>
#include <filesystem>

#include "companions/qk/codes.h"
#include "companions/qk/replicated_settings.h"
#include "companions/qk/settings.h"
#include "platform/platform.h"
#include "platform/setting_values.h"
#include "server/uBlockRights.h"
#include "server/uSettings.h"
#include "tools/orl-admin/check.h"
#include "tools/orl-admin/ini_layout.h"

namespace admin {
namespace {

using platform::ProfileLine;
using platform::SameProfileName;

struct KnownKey {
  const char* section;
  const char* key;
};

// Read by the service but not numbers: the integer keys come from IntegerSettings().
const KnownKey kOtherKeys[] = {{"Server", "LocalIP"}, {"Audit", "Writes"}, {"Audit", "Reads"}};
// Sections whose every key is taken: [Rights] is judged key by key, [Debug] names the log
// server of each program by its file name.
const char* const kOpenSections[] = {"Rights", "Debug"};

struct RemovedKey {
  const char* section;
  const char* key;
  const char* instead;
};
const RemovedKey kRemovedKeys[] = {
    {"Client", "MaxWaitingRequests",
     "removed, the service ignores it: the requests waiting are bounded for all clients "
     "together by MaxQueuedRequests and MaxQueuedKB"},
};

bool IsKnownSection(const std::string& section) {
  for (const TIntegerSetting& s : IntegerSettings()) {
    if (SameProfileName(section, s.Section)) return true;
  }
  for (const KnownKey& k : kOtherKeys) {
    if (SameProfileName(section, k.section)) return true;
  }
  return std::any_of(std::begin(kOpenSections), std::end(kOpenSections),
                     [&](const char* open) { return SameProfileName(section, open); });
}

// Null when the service reads the key; else why it does not.
std::string UnreadKey(const ProfileLine& line) {
  for (const char* open : kOpenSections) {
    if (SameProfileName(line.section, open)) return {};
  }
  for (const TIntegerSetting& s : IntegerSettings()) {
    if (SameProfileName(line.section, s.Section) && SameProfileName(line.key, s.Key)) return {};
  }
  for (const KnownKey& k : kOtherKeys) {
    if (SameProfileName(line.section, k.section) && SameProfileName(line.key, k.key)) return {};
  }
  for (const RemovedKey& k : kRemovedKeys) {
    if (SameProfileName(line.section, k.section) && SameProfileName(line.key, k.key)) {
      return k.instead;
    }
  }
  return "unknown key: the service ignores it";
}

// The variables the start sets, put back after the check's reading: a later check (the tests
// run many) starts from the defaults again.
class KeptIntegers {
 public:
  KeptIntegers() {
    for (const TIntegerSetting& s : IntegerSettings()) values_.push_back(s.Current());
  }
  ~KeptIntegers() {
    size_t i = 0;
    for (const TIntegerSetting& s : IntegerSettings()) {
      const uint32_t value = values_[i++];
      std::visit([value](auto* v) { *v = static_cast<std::remove_pointer_t<decltype(v)>>(value); },
                 s.Variable);
    }
  }
  uint32_t Before(size_t i) const { return values_[i]; }

 private:
  std::vector<uint32_t> values_;
};

std::string RightsReason(const std::string& message, const std::string& key) {
  const std::string prefix = "[Rights] " + key + ": ";
  return message.rfind(prefix, 0) == 0 ? message.substr(prefix.size()) : message;
}

}  // namespace

void FolderCheck::CheckServiceSettings() {
  const std::string path = folder_ + "ORL.ini";
  if (!platform::FileExists(path)) {
    Add(true, "ORL.ini", 0, "", "not found: the service does not start without it");
    return;
  }
  service_settings_read_ = true;
  const IniLayout layout(path);
  for (const IniLayout::Aside& aside : layout.Unread()) {
    Add(false, "ORL.ini", aside.line.line, Where(aside.line), aside.why);
  }
  for (const ProfileLine& line : layout.Taken()) {
    if (line.header && !IsKnownSection(line.section)) {
      Add(false, "ORL.ini", line.line, Where(line), "unknown section: the service ignores it");
    } else if (!line.header && IsKnownSection(line.section)) {
      const std::string why = UnreadKey(line);
      if (!why.empty()) Add(false, "ORL.ini", line.line, Where(line), why);
    }
  }

  const KeptIntegers kept;
  const size_t before = findings_.size();
  std::string start_error;
  try {
    ReadSettingsFrom(path);
  } catch (const std::exception& error) {
    start_error = error.what();
  }
  const std::vector<TIntegerSetting>& integers = IntegerSettings();
  for (size_t i = 0; i < integers.size(); ++i) {
    const TIntegerSetting& s = integers[i];
    const ProfileLine* line = layout.Find(s.Section, s.Key);
    if (SameProfileName(s.Section, "QK") && SameProfileName(s.Key, "Type")) {
      store_type_ = s.Current();
      store_type_line_ = line ? line->line : 0;
    }
    if (!line) continue;
    const std::string raw = platform::ProfileString(path, s.Section, s.Key, "");
    const auto parsed = ParseSettingInteger(raw);
    const std::string kept_default = std::to_string(kept.Before(i));
    if (!parsed) {
      Add(false, "ORL.ini", line->line, Where(*line),
          (raw.empty() ? std::string("empty") : "\"" + raw + "\" is not a number") +
              ": the service keeps " + kept_default);
      continue;
    }
    const uint32_t taken = s.Current();
    if (s.Bits() < 32 && static_cast<uint32_t>(*parsed) != taken) {
      const uint32_t top = (uint32_t{1} << s.Bits()) - 1;
      Add(false, "ORL.ini", line->line, Where(*line),
          std::to_string(*parsed) + " is beyond 0 to " + std::to_string(top) +
              ": cut silently to " + std::to_string(s.Bits()) + " bits, the service takes " +
              std::to_string(taken));
    }
    if (taken < s.Minimum) {
      Add(true, "ORL.ini", line->line, Where(*line),
          "the service takes " + std::to_string(taken) + ", below " + std::to_string(s.Minimum) +
              ", the least it can use");
    }
  }

  for (const std::string& key : platform::ProfileKeys(path, "Rights")) {
    const std::string value = platform::ProfileString(path, "Rights", key, "");
    try {
      TBlockRights::Parse({{key, value}});
    } catch (const std::exception& error) {
      const ProfileLine* line = layout.Find("Rights", key);
      Add(true, "ORL.ini", line ? line->line : 0, "[Rights] " + key + "=" + value,
          RightsReason(error.what(), key) + ": the start fails");
    }
  }
  for (const char* key : {"Writes", "Reads"}) {
    const std::string value = platform::ProfileString(path, "Audit", key, "");
    if (platform::ParseSwitch(value, false)) continue;
    const ProfileLine* line = layout.Find("Audit", key);
    Add(true, "ORL.ini", line ? line->line : 0, std::string("[Audit] ") + key + "=" + value,
        "\"" + value + "\" is not yes or no: the start fails");
  }
  // Whatever else the start refuses, should a reader learn a refusal the lines above miss.
  const bool named = std::any_of(findings_.begin() + static_cast<std::ptrdiff_t>(before),
                                 findings_.end(), [](const Finding& f) { return f.problem; });
  if (!start_error.empty() && !named) Add(true, "ORL.ini", 0, "", start_error);
}

void FolderCheck::CheckStoreSettings() {
  const std::string path = folder_ + "QK.ini";
  const std::string type_where = "[QK] Type=" + std::to_string(store_type_);
  if (!platform::FileExists(path)) {
    if (store_type_ != 2 && service_settings_read_) {
      Add(true, "ORL.ini", store_type_line_, type_where,
          "no QK.ini beside the store library, which then knows type 2 only: the store does "
          "not open");
    }
    return;
  }
  const IniLayout layout(path);
  for (const IniLayout::Aside& aside : layout.Unread()) {
    Add(false, "QK.ini", aside.line.line, Where(aside.line), aside.why);
  }
  bool configured = false;
  for (const ProfileLine& line : layout.Taken()) {
    const std::string& section = line.section;
    const std::string digits = section.size() > 4 ? section.substr(4) : "";
    const bool typed =
        SameProfileName(section.substr(0, 4), "Type") && !digits.empty() && digits.size() <= 9 &&
        std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); });
    if (!line.header) {
      // The file store's keys and the replicated store's.
      bool known = false;
      for (const char* key : {"Path", "Size", "Create", "Connection", "Table", "QueryTimeout"}) {
        known = known || SameProfileName(line.key, key);
      }
      if (typed && !known) {
        Add(false, "QK.ini", line.line, Where(line), "unknown key: the store library ignores it");
      }
      continue;
    }
    if (!typed) {
      Add(false, "QK.ini", line.line, Where(line),
          "not a [Type<n>] section: the store library ignores it");
      continue;
    }
    // The section as the library reads it for its type ("Type" + the number, without zeros
    // in front, which it never asks for).
    const unsigned long type = std::stoul(digits);
    if (std::to_string(type) != digits) {
      Add(false, "QK.ini", line.line, Where(line),
          "the library looks for [Type" + std::to_string(type) + "]: this section is ignored");
      continue;
    }
    const bool in_use = type == store_type_;
    configured = configured || in_use;
    const std::string tail = in_use ? ": the store does not open" : " (not the type ORL.ini uses)";
    qk::StoreSettings settings;
    qk::SettingsFault fault;
    const int32_t code =
        qk::ReadStoreSettings(folder_, static_cast<uint32_t>(type), &settings, &fault);
    // A section with Connection is kept in a replicated database (the library's own choice).
    qk::ReplicatedSettings replicated;
    qk::SettingsFault replicated_fault;
    const int32_t replicated_code = qk::ReadReplicatedSettings(folder_, static_cast<uint32_t>(type),
                                                               &replicated, &replicated_fault);
    if (replicated_code != qk::kUnknownType) {
      const ProfileLine* at =
          layout.Find(section, code != qk::kUnknownType ? "Path" : "Connection");
      if (code != qk::kUnknownType) {
        Add(in_use, "QK.ini", at ? at->line : line.line, at ? Where(*at) : Where(line),
            "both Path and Connection: the store library answers 254" + tail);
      } else if (replicated_code != qk::kOk) {
        at = layout.Find(section, replicated_fault.key);
        Add(in_use, "QK.ini", at ? at->line : line.line, at ? Where(*at) : Where(line),
            replicated_fault.reason + tail);
      }
      continue;
    }
    if (code == qk::kUnknownType) {
      Add(in_use, "QK.ini", line.line, Where(line), "no Path: the type is unknown" + tail);
    } else if (code != qk::kOk) {
      const ProfileLine* at = layout.Find(section, fault.key);
      Add(in_use, "QK.ini", at ? at->line : line.line, at ? Where(*at) : Where(line),
          fault.reason + tail);
    } else if (in_use && !settings.create) {
      std::error_code error;
      if (!std::filesystem::exists(settings.path, error)) {
        const ProfileLine* at = layout.Find(section, "Path");
        Add(true, "QK.ini", at ? at->line : line.line, at ? Where(*at) : Where(line),
            "\"" + settings.path + "\" does not exist and Create is no" + tail);
      }
    }
  }
  if (!configured && service_settings_read_) {
    Add(true, "ORL.ini", store_type_line_, type_where,
        "QK.ini has no [Type" + std::to_string(store_type_) + "] section: the store does not open");
  }
}

}  // namespace admin
