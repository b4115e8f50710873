#include "companions/tpkt/settings.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <thread>

#include "companions/tpkt/os.h"
#include "companions/tpkt/text.h"

namespace tpkt {

namespace {

struct Limit {
  const char* key;
  long long low, high;
  void (*store)(Settings&, long long);
};

// The bounds keep each narrowing cast exact: the largest SendQueueKB, 262144, becomes 268435456
// bytes, which fits a 32-bit size_t too.
const Limit kLimits[] = {
    {"MaxConnections", 1, 100000, [](Settings& s, long long n) { s.max_connections = int(n); }},
    {"MaxConnectionsPerAddress", 1, 100000,
     [](Settings& s, long long n) { s.max_per_address = int(n); }},
    {"MaxUnanswered", 1, 65536, [](Settings& s, long long n) { s.max_unanswered = int(n); }},
    {"FirstMessageTimeoutMs", 100, 3600000,
     [](Settings& s, long long n) { s.first_message_timeout_ms = int(n); }},
    {"MessageTimeoutMs", 100, 3600000,
     [](Settings& s, long long n) { s.message_timeout_ms = int(n); }},
    {"SendQueueKB", 4, 256 * 1024,
     [](Settings& s, long long n) { s.send_queue_limit = size_t(n) * 1024; }},
    {"IoThreads", 1, 64, [](Settings& s, long long n) { s.io_threads = int(n); }},
    {"KeepAliveSeconds", 1, 7200, [](Settings& s, long long n) { s.keepalive_idle_s = int(n); }},
    {"KeepAliveIntervalSeconds", 1, 600,
     [](Settings& s, long long n) { s.keepalive_interval_s = int(n); }},
};

// The whole value must be a number: "10x" stops early, and "+10" or an empty value fails in
// from_chars. *out may have changed even when the result is false, so use it only after true.
bool ReadNumber(const std::string& value, long long low, long long high, long long* out) {
  const char* end = value.data() + value.size();
  auto [stop, error] = std::from_chars(value.data(), end, *out);
  return error == std::errc{} && stop == end && *out >= low && *out <= high;
}

// Each returns why the line is left aside, or nothing when it is taken.
std::string ApplyTransport(Settings& s, const std::string& key, const std::string& value) {
  if (EqualsNoCase(key, "Allow")) {
    for (const std::string& item : Split(value, ',')) {
      if (!Trim(item).empty()) s.allow.emplace_back(Trim(item));
    }
    return {};
  }
  long long number = 0;
  for (const Limit& limit : kLimits) {
    if (!EqualsNoCase(key, limit.key)) continue;
    if (!ReadNumber(value, limit.low, limit.high, &number)) {
      return "not a whole number from " + std::to_string(limit.low) + " to " +
             std::to_string(limit.high) + ": the default stays";
    }
    limit.store(s, number);
    return {};
  }
  return "unknown key: ignored";
}

std::string ApplyTag(Settings& s, const std::string& key, const std::string& value) {
  long long tag = 0;
  if (key.empty()) return "no address before =: ignored";
  if (!ReadNumber(value, INT32_MIN, INT32_MAX, &tag)) {
    return "the tag is not a whole number of 32 bits: ignored";
  }
  s.tags.emplace_back(AddressPattern(key), static_cast<int32_t>(tag));
  return {};
}

}  // namespace

int DefaultIoThreads() {
  // Sending on loopback does the receiver's work too, so the lanes spread it; past a few
  // lanes, more only add threads.
  return std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 2, 8);
}

AddressPattern::AddressPattern(const std::string& text) : text_(text) {
  // The star is dropped, so Length counts only the characters that must match: 5 for "10.1.*".
  if (!text_.empty() && text_.back() == '*') {
    text_.pop_back();
    prefix_ = true;
  }
}

bool AddressPattern::Matches(const std::string& address) const {
  return prefix_ ? StartsWithNoCase(address, text_) : EqualsNoCase(address, text_);
}

bool Settings::Allowed(const std::string& address) const {
  if (allow.empty()) return true;
  for (const AddressPattern& pattern : allow) {
    if (pattern.Matches(address)) return true;
  }
  return false;
}

int32_t Settings::TagFor(const std::string& address) const {
  const std::pair<AddressPattern, int32_t>* best = nullptr;
  for (const auto& rule : tags) {
    if (rule.first.Matches(address) && (!best || rule.first.Length() > best->first.Length())) {
      best = &rule;
    }
  }
  return best ? best->second : 0;
}

Settings ParseSettings(const std::string& text, std::vector<IgnoredLine>* ignored) {
  Settings settings;
  std::string section;
  int number = 0;
  const auto aside = [&](const std::string& key, const std::string& value, std::string reason) {
    if (ignored && !reason.empty()) {
      ignored->push_back({number, section, key, value, std::move(reason)});
    }
  };
  for (const std::string& raw_line : Split(text, '\n')) {
    ++number;
    std::string line = Trim(raw_line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = Trim(line.substr(1, line.size() - 2));
      if (!EqualsNoCase(section, "Transport") && !EqualsNoCase(section, "Tags")) {
        aside("", "", "unknown section: its keys are ignored");
      }
      continue;
    }
    size_t equals = line.find('=');
    if (equals == std::string::npos) {
      aside(line, "", "no =: ignored");
      continue;
    }
    std::string value = Trim(line.substr(equals + 1));
    value = Trim(value.substr(0, value.find(';')));
    std::string key = Trim(line.substr(0, equals));
    if (section.empty()) aside(key, value, "outside [Transport] and [Tags]: ignored");
    if (EqualsNoCase(section, "Transport")) aside(key, value, ApplyTransport(settings, key, value));
    if (EqualsNoCase(section, "Tags")) aside(key, value, ApplyTag(settings, key, value));
  }
  return settings;
}

Settings LoadSettings(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return {};
  std::ostringstream text;
  text << file.rdbuf();
  return ParseSettings(text.str());
}

std::string SettingsPath() {
  std::string path = os::ModuleFile();
  size_t dot = path.find_last_of('.');
  size_t folder = path.find_last_of("/\\");
  // A dot inside a folder name is no extension: /opt/v1.2/lib gives /opt/v1.2/lib.ini.
  if (dot != std::string::npos && (folder == std::string::npos || dot > folder)) {
    path.erase(dot);
  }
  return path + ".ini";
}

}  // namespace tpkt
