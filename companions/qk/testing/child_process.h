#pragma once
// A program the test starts, reads the standard output of, and kills the way a crash would
// (child_process_posix.cpp: SIGKILL; child_process_win32.cpp: TerminateProcess).
#include <cstdint>
#include <string>
#include <vector>

namespace qktest {

class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const;
  // The next line of its output, without the line end; false once the output has ended.
  bool ReadLine(std::string* line);
  // Ends it at once, wherever it is.
  void Kill();
  // Waits for its end (after Kill or at the end of its output); its exit code.
  int Wait();

 private:
  bool Fill();

  std::string pending_;
  bool ended_ = false;
  intptr_t process_ = -1;
  intptr_t output_ = -1;
  int exit_code_ = -1;
  bool waited_ = false;
};

}  // namespace qktest
