#pragma once
// The one line of orl-client check, taken apart for tests:
// "ORL <STATUS> - <text>[ | time=<ms>ms;<warn>;<crit>]" and its line end (LF, or CR LF).
#include <string>

namespace client::testing {

struct CheckLine {
  bool parsed = false;  // the whole output is one such line
  std::string status, text;
  std::string perf;            // "time=...;...;...", or empty
  std::string ms, warn, crit;  // the parts of the performance data
};

CheckLine ParseCheckLine(const std::string& output);

}  // namespace client::testing
