// Console output and console events. The events come from signals: SIGINT is the interrupt
// key, SIGQUIT the break key, SIGHUP the closed console, SIGTERM the shutdown. As on Windows
// the handlers run on a thread of their own, never inside the signal handler.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>
#include <utility>

#include "platform/backend.h"
#include "platform/platform.h"
#include "platform/system_text.h"

namespace platform {

namespace {

constexpr std::array<std::pair<int, uint32_t>, 4> kSignalEvents{{{SIGINT, kConsoleInterrupt},
                                                                 {SIGQUIT, kConsoleBreak},
                                                                 {SIGHUP, kConsoleClose},
                                                                 {SIGTERM, kConsoleShutdown}}};

int event_pipe[2] = {-1, -1};

void OnSignal(int signal_number) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal_number);
  // The write end does not block: a flood of signals loses signals, never hangs the process.
  [[maybe_unused]] const ssize_t written = ::write(event_pipe[1], &byte, 1);
  errno = saved;
}

uint32_t EventOf(int signal_number) {
  for (const auto& [number, event] : kSignalEvents) {
    if (number == signal_number) return event;
  }
  return 0;
}

// No handler took the event: the signal's own default action ends the process.
void DefaultAction(int signal_number) {
  ::signal(signal_number, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal_number);
}

void DeliverEvents() {
  while (true) {
    unsigned char byte = 0;
    const ssize_t got = ::read(event_pipe[0], &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got != 1) return;
    if (!DispatchConsoleEvent(EventOf(byte))) DefaultAction(byte);
  }
}

}  // namespace

void WriteStdoutLine(const std::string& text) {
  const std::string line = text + "\r\n";
  if (!WriteAll(STDOUT_FILENO, line.data(), line.size())) {
    const uint32_t code = LastError();
    throw Exception("Can not write to standard output: " + SystemErrorText(code));
  }
}

namespace backend {

bool StartConsoleEvents() {
  if (::pipe2(event_pipe, O_CLOEXEC) != 0) return false;
  ::fcntl(event_pipe[1], F_SETFL, O_NONBLOCK);
  std::thread(DeliverEvents).detach();
  struct sigaction action {};
  action.sa_handler = OnSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const auto& [number, event] : kSignalEvents) ::sigaction(number, &action, nullptr);
  return true;
}

}  // namespace backend

void DetachConsole() {
  // The terminal is let go: standard streams that refer to it now refer to nothing.
  const int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (nothing < 0) return;
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::isatty(fd)) ::dup2(nothing, fd);
  }
  ::close(nothing);
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  if (argc < 1 || !argv) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace platform
