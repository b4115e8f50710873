#pragma once
// The administrator's tool: the settings check before a restart, the versions of a Windows
// folder's files. Kept apart from main() so tests drive it directly.
#include <ostream>
#include <string>
#include <vector>

namespace admin {

// Exit codes: 0 no problem (warnings allowed), 1 a problem, 2 a usage error.
inline constexpr int kExitOk = 0;
inline constexpr int kExitProblem = 1;
inline constexpr int kExitUsage = 2;

// The command line without the program name; returns the process exit code.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace admin
