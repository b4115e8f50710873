#include "tools/vx-keygen/in_force.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "companions/vx/key_file.h"
#include "companions/vx/owner_file.h"
#include "companions/vx/text.h"

namespace vx::keygen {
namespace {

namespace fs = std::filesystem;

constexpr size_t kRecordLimit = 1 << 20;

// The types and peer keys the file configures now, as the record writes them, in type order.
std::vector<std::string> TypeLinesNow(const std::string& settings) {
  std::vector<TypeRule> rules;
  std::vector<std::string> problems, lines;
  ReadSettings(settings, &rules, &problems);
  if (!problems.empty()) return lines;
  for (const TypeRule& rule : rules) {
    std::vector<PublicKey> keys;
    std::string error;
    if (!PeerKeysOf(rule, &keys, &error)) keys.clear();
    lines.push_back(TypeLine(rule, keys));
  }
  return lines;
}

// "type F L ..." lines ordered by their first type, whatever order the file gives them in.
std::vector<std::string> ByType(std::vector<std::string> lines) {
  const auto first = [](const std::string& line) {
    int64_t number = 0;
    const size_t start = line.find(' ') + 1, end = line.find(' ', start);
    text::ParseNumber(std::string_view(line).substr(start, end - start), &number);
    return number;
  };
  std::stable_sort(lines.begin(), lines.end(),
                   [&](const std::string& a, const std::string& b) { return first(a) < first(b); });
  return lines;
}

// Written no earlier than the settings file last changed: the record may tell of this version.
bool RecordNewer(const std::string& record, const std::string& settings) {
  std::error_code a, b;
  const auto written = fs::last_write_time(record, a), changed = fs::last_write_time(settings, b);
  return !a && !b && written >= changed;
}

// A file that the settings name which the service's account (the record's owner) may not read.
void FindBlocked(Assessment* found) {
  std::vector<std::string> files{found->settings};
  std::vector<TypeRule> rules;
  std::vector<std::string> problems;
  ReadSettings(found->settings, &rules, &problems);
  for (const TypeRule& rule : rules) {
    for (const std::string* path :
         {&rule.own_key_file, &rule.peer_key_file, &rule.peer_key2_file}) {
      if (!path->empty() && std::find(files.begin(), files.end(), *path) == files.end()) {
        files.push_back(*path);
      }
    }
  }
  for (const std::string& file : files) {
    std::string account;
    if (!OwnerOfMayRead(found->record_path, file, &account)) {
      found->blocked = file;
      found->account = account;
      return;
    }
  }
}

int64_t Seconds(int64_t ms) { return (ms + 999) / 1000; }

std::string NotTaken(int64_t waited_ms) {
  std::string text = "not yet taken by the running service";
  if (waited_ms > 0) text += " within " + std::to_string(Seconds(waited_ms)) + " s";
  return text +
         " (no service runs, or it has not looked since the change: it looks at its settings "
         "about once a second)";
}

}  // namespace

bool FollowedByLibrary(const std::string& settings) {
  return text::EqualsNoCase(fs::path(settings).filename().string(), "VX.ini");
}

Assessment Assess(const std::string& settings) {
  Assessment found;
  found.settings = settings;
  found.record_path = InForcePathFor(settings);
  std::error_code ec;
  if (!fs::exists(found.record_path, ec)) {
    found.standing = Standing::kNoRecord;
    return found;
  }
  std::string text, error;
  if (!ReadSmallFile(found.record_path, kRecordLimit, &text, &error) ||
      !ParseInForce(text, &found.record, &error)) {
    found.standing = Standing::kBadRecord;
    found.detail = error;
    return found;
  }
  std::string content;
  const bool readable = ReadSmallFile(settings, kRecordLimit, &content, &error);
  const uint64_t now = readable ? Digest(content) : 0;
  const std::vector<std::string> lines = TypeLinesNow(settings);
  const InForce& record = found.record;
  if (readable && !lines.empty() && record.digest == now && ByType(record.types) == ByType(lines)) {
    found.standing = Standing::kInForce;
  } else if (record.refused && ((readable && record.refused_digest == now) ||
                                RecordNewer(found.record_path, settings))) {
    // A file the library could not read has no digest of its own: the time tells.
    found.standing = Standing::kRefused;
  } else {
    found.standing = Standing::kNotTaken;
  }
  if (found.standing != Standing::kInForce) FindBlocked(&found);
  return found;
}

Assessment AwaitInForce(const std::string& settings, int64_t wait_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    Assessment found = Assess(settings);
    // Refused by digest is final: the library reads the file again only once it changes.
    const bool settled =
        found.standing == Standing::kInForce ||
        (found.standing == Standing::kRefused && found.record.refused_digest != 0 && [&] {
          std::string content, error;
          return ReadSmallFile(settings, kRecordLimit, &content, &error) &&
                 Digest(content) == found.record.refused_digest;
        }());
    if (settled || std::chrono::steady_clock::now() >= until) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string TimeText(int64_t ms) {
  using namespace std::chrono;
  const sys_time<milliseconds> at{milliseconds(ms)};
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss<seconds> time{floor<seconds>(at - day)};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d UTC", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), int(time.hours().count()),
                int(time.minutes().count()), int(time.seconds().count()));
  return text;
}

std::string Cause(const Assessment& found, int64_t waited_ms) {
  std::string cause;
  if (!found.blocked.empty()) {
    cause = found.blocked + " is not readable by \"" + found.account +
            "\", the account the service runs as (the owner of " + found.record_path + "); ";
  }
  const InForce& record = found.record;
  switch (found.standing) {
    case Standing::kInForce: break;
    case Standing::kRefused:
      cause += "the running service refused " + found.settings + " at " +
               TimeText(record.refused_ms) + " and keeps the settings it read at " +
               TimeText(record.loaded_ms);
      for (size_t i = 0; i < record.problems.size(); ++i) {
        cause += (i == 0 ? ": " : "; ") + record.problems[i];
      }
      break;
    case Standing::kNotTaken:
      cause +=
          NotTaken(waited_ms) + "; it uses the settings it read at " + TimeText(record.loaded_ms);
      break;
    case Standing::kNoRecord:
      cause += found.record_path +
               " is missing: no running service has recorded here the settings it uses (it "
               "writes the record when it starts)";
      break;
    case Standing::kBadRecord: cause += found.record_path + ": " + found.detail; break;
  }
  return cause;
}

void DescribeForCheck(const Assessment& found, int64_t waited_ms, std::ostream& out) {
  const char* const kConfirm =
      "  (the record says what the library last wrote, not that it still runs: orl-client "
      "check shows that the service answers)\n";
  const InForce& record = found.record;
  switch (found.standing) {
    case Standing::kNoRecord:
      out << found.record_path
          << " is missing: no envelope library has recorded here the settings it uses (a "
          << "service that has not started since this version was installed, that has had no "
          << "request since it started, or that may not write beside VX.ini, writes none)\n";
      break;
    case Standing::kBadRecord:
      out << "warning: " << found.record_path << ": " << found.detail << "\n";
      break;
    case Standing::kInForce:
      out << "in force: the envelope library uses these settings, read at "
          << TimeText(record.loaded_ms) << "\n";
      for (const std::string& fault : record.faults) out << "  with the fault: " << fault << "\n";
      break;
    case Standing::kRefused:
      out << "warning: the envelope library refused these settings at "
          << TimeText(record.refused_ms) << " and keeps using those it read at "
          << TimeText(record.loaded_ms) << ":\n";
      for (const std::string& problem : record.problems) out << "  " << problem << "\n";
      break;
    case Standing::kNotTaken:
      out << "not in force: the envelope library uses the settings it read at "
          << TimeText(record.loaded_ms) << "; " << found.settings << " as it is now is "
          << NotTaken(waited_ms) << "\n";
      break;
  }
  if (!found.blocked.empty()) {
    out << "warning: " << found.blocked << " is not readable by \"" << found.account
        << "\", the account the service runs as (the owner of " << found.record_path << ")\n";
  }
  if (found.standing == Standing::kRefused || found.standing == Standing::kNotTaken) {
    for (const std::string& line : record.types) out << "  in force: " << line << "\n";
  }
  if (found.standing != Standing::kNoRecord && found.standing != Standing::kBadRecord) {
    out << kConfirm;
  }
}

}  // namespace vx::keygen
