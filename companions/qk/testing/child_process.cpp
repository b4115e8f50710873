#include "companions/qk/testing/child_process.h"

namespace qktest {

bool ChildProcess::ReadLine(std::string* line) {
  while (true) {
    const size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      *line = pending_.substr(0, end);
      if (!line->empty() && line->back() == '\r') line->pop_back();
      pending_.erase(0, end + 1);
      return true;
    }
    if (ended_ || !Fill()) {
      ended_ = true;
      return false;  // a last line without its end was cut by the kill: not a whole report
    }
  }
}

}  // namespace qktest
