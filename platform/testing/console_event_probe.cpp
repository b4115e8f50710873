// A console program for console_events_test.sh: takes the first interrupt with a handler that
// removes itself, then waits for the second one to end it the system's way.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace {

std::atomic<bool> taken{false};
std::thread::id main_thread;

bool OnEvent(uint32_t event) {
  platform::SetConsoleHandler(OnEvent, false);
  const bool own_thread = std::this_thread::get_id() != main_thread;
  platform::WriteStdoutLine("event " + std::to_string(event) +
                            (own_thread ? " on its own thread" : " on the main thread"));
  taken = true;
  return true;
}

// Waits at most a minute, so that a probe that misses its event still ends.
bool WaitFor(const std::atomic<bool>& flag) {
  for (int i = 0; i < 600 && !flag; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return flag;
}

}  // namespace

int main() {
  main_thread = std::this_thread::get_id();
  if (!platform::SetConsoleHandler(OnEvent, true)) {
    platform::WriteStdoutLine("no handler");
    return 1;
  }
  platform::WriteStdoutLine("ready");
  if (!WaitFor(taken)) {
    platform::WriteStdoutLine("no event");
    return 1;
  }
  platform::WriteStdoutLine("waiting");
  const std::atomic<bool> never{false};
  WaitFor(never);
  platform::WriteStdoutLine("survived");
  return 0;
}
