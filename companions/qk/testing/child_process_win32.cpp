/*
 * Starts a program with its standard output on a pipe, then reads, kills and waits for it with
 * Win32 calls. The process handle stays open after the wait, so that the destructor is the one
 * place that closes it.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "companions/qk/testing/child_process.h"

namespace qktest {

namespace {

HANDLE AsHandle(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// Each part is quoted so that a path or argument with spaces reaches the child as one. The parts
// are copied as they are, so they must hold no quotes of their own.
std::string CommandLine(const std::string& program, const std::vector<std::string>& arguments) {
  std::string line = "\"" + program + "\"";
  for (const std::string& argument : arguments) line += " \"" + argument + "\"";
  return line;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments) {
  // Makes both pipe ends inheritable, which the child needs for the write end; the read end is
  // taken out again right after, so that the child gets no copy of it.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &inheritable, 0)) return;
  ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end;
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION info{};
  std::string line = CommandLine(program, arguments);
  const bool started = ::CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, nullptr, &startup, &info);
  ::CloseHandle(write_end);
  if (!started) {
    ::CloseHandle(read_end);
    return;
  }
  ::CloseHandle(info.hThread);
  process_ = reinterpret_cast<intptr_t>(info.hProcess);
  output_ = reinterpret_cast<intptr_t>(read_end);
}

ChildProcess::~ChildProcess() {
  if (process_ != -1 && !waited_) {
    Kill();
    Wait();
  }
  if (process_ != -1) ::CloseHandle(AsHandle(process_));
  if (output_ != -1) ::CloseHandle(AsHandle(output_));
}

bool ChildProcess::Started() const { return process_ != -1; }

bool ChildProcess::Fill() {
  char buffer[4096];
  DWORD size = 0;
  // Once no write end is open any more, ReadFile fails with a broken pipe, which is the normal end
  // of the output.
  if (!::ReadFile(AsHandle(output_), buffer, sizeof buffer, &size, nullptr) || size == 0) {
    return false;
  }
  pending_.append(buffer, size);
  return true;
}

// 137 is what the POSIX version reports after SIGKILL (128 + 9), so a test sees one exit code on
// both platforms.
void ChildProcess::Kill() { ::TerminateProcess(AsHandle(process_), 137); }

int ChildProcess::Wait() {
  if (waited_) return exit_code_;
  ::WaitForSingleObject(AsHandle(process_), INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(AsHandle(process_), &code);
  waited_ = true;
  exit_code_ = static_cast<int>(code);
  return exit_code_;
}

}  // namespace qktest
