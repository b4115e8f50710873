// Stand-in for the security server in the service host's test programs, steered through
// files beside the executable, so a test can hold the run loop in a chosen state also when
// the service manager started the process:
//   double.fail-start   present: the start reports failure, in the step whose number the
//                       file holds (empty: the start names no step)
//   double.hold-start   present: the start waits until it is removed
//   double.hold-stop    present: the stop waits until it is removed
// Each call appends to double.events: "start", then "started" or "start-failed"; "stop",
// then "stopped". Holds are bounded so that a broken test cannot leave a process behind.
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "server/uSecurityServer.h"

namespace {

std::string Beside(const std::string& name) {
  return platform::FolderPart(platform::ExecutablePath()) + name;
}

void Record(const std::string& event) {
  const platform::FileHandle file = platform::OpenOrCreateShareRead(Beside("double.events"));
  if (file == platform::kNoFile) return;
  const std::string line = event + "\n";
  if (platform::SeekToEnd(file)) platform::WriteAll(file, line.data(), line.size());
  platform::CloseFile(file);
}

void HoldWhile(const std::string& name) {
  for (int step = 0; step < 3000 && platform::FileExists(Beside(name)); ++step)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace

bool StartSecurityServer(StartStep& failed) {
  Record("start");
  HoldWhile("double.hold-start");
  const bool started = !platform::FileExists(Beside("double.fail-start"));
  if (!started) {
    uint32_t step = 0;
    std::ifstream(Beside("double.fail-start")) >> step;
    if (step != 0) failed = static_cast<StartStep>(step);
  }
  Record(started ? "started" : "start-failed");
  return started;
}

void StopSecurityServer() {
  Record("stop");
  HoldWhile("double.hold-stop");
  Record("stopped");
}
