#pragma once
// The key tool run in-process, as its tests call it: exit code and both outputs.
#include <sstream>
#include <string>
#include <vector>

#include "tools/vx-keygen/keygen.h"

namespace vx::keygen::test {

struct Outcome {
  int code;
  std::string out, err;
};

inline Outcome Keygen(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int code = keygen::Run(args, out, err);
  return {code, out.str(), err.str()};
}

}  // namespace vx::keygen::test
