#pragma once
// A running process's resident memory and open handles, as /proc shows them.
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace soak {

struct ProcessFigures {
  uint64_t rss_kb = 0;
  int fds = -1;  // -1: not readable
};

ProcessFigures Measure(pid_t pid);
// What the process's handles are, by kind ("socket", "anon_inode:[eventpoll]", a file's
// path...), with their counts: "socket x12, /dev/null x1".
std::string DescribeHandles(pid_t pid);
// The newest descendant of this process whose command name is `name`; -1 if none.
pid_t FindDescendant(const std::string& name);

}  // namespace soak
