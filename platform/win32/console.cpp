/*
 * Connects the process to its console: writes lines to standard output, passes console control
 * events on to DispatchConsoleEvent, and gives out the command line's words without the program
 * name.
 */
#include "platform/backend.h"
#include "platform/platform.h"
#include "platform/system_text.h"
#include "platform/win32/windows_api.h"

namespace platform {

namespace {

BOOL WINAPI ConsoleEventTrampoline(DWORD event) {
  return DispatchConsoleEvent(event) ? TRUE : FALSE;
}

}  // namespace

std::string UpperCaseAnsi(const std::string& text) {
  std::string upper = text;
  // Converts in place and by length, so a NUL inside the text does not end the conversion early.
  if (!upper.empty()) ::CharUpperBuffA(upper.data(), static_cast<DWORD>(upper.size()));
  return upper;
}

void WriteStdoutLine(const std::string& text) {
  const std::string line = text + "\r\n";
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE ||
      !WriteAll(reinterpret_cast<FileHandle>(out), line.data(), line.size())) {
    // Read before the message is built, since later system calls may replace the thread's last
    // error.
    const uint32_t code = LastError();
    throw Exception("Can not write to standard output: " + SystemErrorText(code));
  }
}

namespace backend {

bool StartConsoleEvents() { return ::SetConsoleCtrlHandler(ConsoleEventTrampoline, TRUE); }

}  // namespace backend

void DetachConsole() { ::FreeConsole(); }

std::vector<std::string> CommandLineArguments(int, char**) {
  std::vector<std::string> words = SplitCommandLine(::GetCommandLineA());
  // The first word names the program; erasing from an empty list would be undefined behaviour.
  if (!words.empty()) words.erase(words.begin());
  return words;
}

}  // namespace platform
