/*
 * Starts a program with its standard output on a pipe, then reads, kills and reaps it with POSIX
 * calls. A failed start leaves the process at -1, which the destructor takes as nothing to kill or
 * reap.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "companions/qk/testing/child_process.h"

extern char** environ;

namespace qktest {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments) {
  int pipe_ends[2];
  // Close-on-exec keeps both ends out of the child, while the dup2 copy on its standard output
  // stays open. The parent closes its own write end after the spawn, or reading would never reach
  // the end of the output.
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return;
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_ends[1]);
  if (failed) {
    ::close(pipe_ends[0]);
    return;
  }
  process_ = pid;
  output_ = pipe_ends[0];
}

ChildProcess::~ChildProcess() {
  if (process_ != -1 && !waited_) {
    Kill();
    Wait();
  }
  if (output_ != -1) ::close(static_cast<int>(output_));
}

bool ChildProcess::Started() const { return process_ != -1; }

bool ChildProcess::Fill() {
  char buffer[4096];
  while (true) {
    const ssize_t size = ::read(static_cast<int>(output_), buffer, sizeof buffer);
    if (size < 0 && errno == EINTR) continue;
    if (size <= 0) return false;
    pending_.append(buffer, static_cast<size_t>(size));
    return true;
  }
}

void ChildProcess::Kill() { ::kill(static_cast<pid_t>(process_), SIGKILL); }

int ChildProcess::Wait() {
  if (waited_) return exit_code_;
  int status = 0;
  while (::waitpid(static_cast<pid_t>(process_), &status, 0) < 0 && errno == EINTR) {
  }
  waited_ = true;
  // A child ended by a signal gives 128 plus the signal's number: SIGKILL is 9, so Kill leads to
  // 137.
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return exit_code_;
}

}  // namespace qktest
