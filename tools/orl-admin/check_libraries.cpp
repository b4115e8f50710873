// The transport library's settings and VX.ini, read by the libraries' own parsers: the
// transport's tells which lines it leaves aside, the envelope library's names every fault.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "companions/tpkt/settings.h"
#include "companions/vx/owner_file.h"
#include "companions/vx/replay_state.h"
#include "companions/vx/rule_set.h"
#include "platform/platform.h"
#include "platform/profile_lines.h"
#include "tools/orl-admin/check.h"

namespace admin {
namespace {

constexpr char kTransportSettings[] = "srv_ZOVA_TPKT_Transport.ini";

// The header line of a [Type ...] section of VX.ini, 0 when not found.
int SectionLine(const std::string& path, const std::string& title) {
  for (const platform::ProfileLine& line : platform::ProfileFileLines(path)) {
    if (line.header && platform::SameProfileName(line.section, title)) return line.line;
  }
  return 0;
}

}  // namespace

void FolderCheck::CheckTransportSettings() {
  const std::string path = folder_ + kTransportSettings;
  std::ifstream in(path, std::ios::binary);
  if (!in) return;  // the file is optional: every default holds
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<tpkt::IgnoredLine> ignored;
  tpkt::ParseSettings(text, &ignored);
  for (const tpkt::IgnoredLine& line : ignored) {
    // A line before any section has none to name; one without "=" is shown as written.
    std::string where = line.section.empty() ? "" : "[" + line.section + "]";
    const bool assignment = line.reason.rfind("no =", 0) != 0;
    if (!line.key.empty()) {
      where += (where.empty() ? "" : " ") + line.key + (assignment ? "=" + line.value : "");
    }
    Add(false, kTransportSettings, line.line, where, line.reason);
  }
}

void FolderCheck::CheckEnvelopeSettings() {
  const std::string path = folder_ + "VX.ini";
  if (!platform::FileExists(path)) {
    Add(true, "VX.ini", 0, "", "not found: the envelope library does not load without it");
    return;
  }
  // As the library reads it at the start: every section's keys must be usable.
  std::vector<std::string> problems;
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::unique_ptr<vx::RuleSet> set = vx::ReadRuleSet(path, true, now, &problems);
  const std::string at_line = path + ", line ";
  for (const std::string& problem : problems) {
    // "<path>, line N: what", "[Type ...] of <path>: what", or a sentence of its own.
    if (problem.rfind(at_line, 0) == 0) {
      const size_t colon = problem.find(": ", at_line.size());
      const int line = std::atoi(problem.c_str() + at_line.size());
      Add(true, "VX.ini", line, "",
          colon == std::string::npos ? problem : problem.substr(colon + 2));
      continue;
    }
    const std::string of = "] of " + path + ": ";
    const size_t found = problem.find(of);
    if (problem.front() == '[' && found != std::string::npos) {
      const std::string title = problem.substr(1, found - 1);
      Add(true, "VX.ini", SectionLine(path, title), "[" + title + "]",
          problem.substr(found + of.size()));
      continue;
    }
    Add(true, "VX.ini", 0, "", problem);
  }
  if (!set) return;
  // The key files: the service's account must read them (it owns the records it writes
  // beside VX.ini), and nobody else may.
  std::string record = vx::InForcePathFor(path);
  if (!platform::FileExists(record)) record = vx::StatePathFor(path);
  for (const vx::TypeRule& rule : set->rules) {
    const int line = SectionLine(path, rule.where.substr(1, rule.where.find("] of ") - 1));
    const std::string title = rule.where.substr(0, rule.where.find("] of ") + 1);
    for (const std::string* key : {&rule.own_key_file, &rule.peer_key_file, &rule.peer_key2_file}) {
      if (key->empty() || !platform::FileExists(*key)) continue;
      std::string account;
      if (!vx::OwnerOfMayRead(record, *key, &account)) {
        Add(true, "VX.ini", line, title,
            "the service's account " + account + " may not read \"" + Shown(*key) + "\" (" +
                vx::AccessOf(*key) + ")");
      }
      if (key == &rule.own_key_file && vx::OthersMayRead(*key)) {
        Add(false, "VX.ini", line, title,
            "the private key file \"" + Shown(*key) + "\" is readable by others (" +
                vx::AccessOf(*key) + "): keep it to its owner");
      }
    }
  }
}

}  // namespace admin
