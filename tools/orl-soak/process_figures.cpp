/*
 * Reads what Linux shows under /proc about another process: the memory and open handles of one
 * pid, a readable tally of those handles, and the pid itself, found by command name among the
 * caller's descendants. Nothing is kept between calls, so each result is a fresh look. The search
 * has to come first, as the other two functions need its pid.
 */
#include "tools/orl-soak/process_figures.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace soak {

namespace fs = std::filesystem;

ProcessFigures Measure(pid_t pid) {
  ProcessFigures figures;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // stoull skips the blanks after the label and stops at the unit: "VmRSS:   5120 kB" gives
    // 5120.
    if (line.rfind("VmRSS:", 0) == 0) figures.rss_kb = std::stoull(line.substr(6));
  }
  std::error_code error;
  fs::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd", error);
  // fds stays -1 here, which keeps an unreadable folder apart from a process with no open handles.
  if (error) return figures;
  figures.fds = 0;
  for (const auto& entry : fds) {
    (void)entry;
    ++figures.fds;
  }
  return figures;
}

std::string DescribeHandles(pid_t pid) {
  std::map<std::string, int> kinds;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::string target = fs::read_symlink(entry.path(), error).string();
    // Each socket link carries its own inode number, as in "socket:[4711]"; without it all sockets
    // count as one kind.
    if (target.rfind("socket:", 0) == 0) target = "socket";
    ++kinds[target];
  }
  std::string text;
  for (const auto& [kind, count] : kinds) {
    text += (text.empty() ? "" : ", ") + kind + " x" + std::to_string(count);
  }
  return text;
}

namespace {

struct Stat {
  pid_t parent = 0;
  std::string name;
};

// "pid (name) state ppid ...": the name may hold blanks and parentheses, so it ends at the
// last ')'.
bool ReadStat(pid_t pid, Stat* stat) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  stat->name = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  rest >> state >> stat->parent;
  return static_cast<bool>(rest);
}

}  // namespace

pid_t FindDescendant(const std::string& name) {
  std::map<pid_t, Stat> processes;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string id = entry.path().filename().string();
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    Stat stat;
    if (ReadStat(std::stoi(id), &stat)) processes[std::stoi(id)] = stat;
  }
  const pid_t self = getpid();
  pid_t found = -1;
  for (const auto& [pid, stat] : processes) {
    // The kernel cuts this name to 15 characters, so a longer `name` matches nothing.
    if (stat.name != name) continue;
    // Bounded walk up the parents: process trees are shallow.
    pid_t up = stat.parent;
    for (int depth = 0; depth < 16 && up > 1 && up != self; ++depth) {
      auto parent = processes.find(up);
      up = parent == processes.end() ? 0 : parent->second.parent;
    }
    // Of several matches the highest pid wins.
    if (up == self) found = std::max(found, pid);
  }
  return found;
}

}  // namespace soak
