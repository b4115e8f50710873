// The open-file limit and the connections it allows (POSIX only: Windows has no such limit
// for sockets). Each case runs in a child process, since a lowered hard limit cannot be
// raised again without privileges.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "companions/tpkt/os.h"

namespace {

// Runs body in a child whose open-file limit is soft/hard; true when body returned true.
template <class Body>
bool InChild(rlim_t soft, rlim_t hard, Body body) {
  pid_t child = fork();
  if (child == 0) {
    rlimit limit{soft, hard};
    _exit(setrlimit(RLIMIT_NOFILE, &limit) == 0 && body() ? 0 : 1);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

rlim_t SoftLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

TEST(OpenFiles, TheSoftLimitIsRaisedToFitTheConnections) {
  EXPECT_TRUE(InChild(
      256, 8192, [] { return tpkt::os::FitOpenFiles(4096) == 4096 && SoftLimit() >= 4096 + 128; }));
}

TEST(OpenFiles, ConnectionsAreLoweredToWhatTheHardLimitLeaves) {
  EXPECT_TRUE(InChild(300, 300, [] { return tpkt::os::FitOpenFiles(4096) == 300 - 128; }));
  EXPECT_TRUE(InChild(64, 64, [] { return tpkt::os::FitOpenFiles(4096) == 1; }));
  EXPECT_TRUE(InChild(300, 300, [] { return tpkt::os::FitOpenFiles(100) == 100; }));
}

}  // namespace
