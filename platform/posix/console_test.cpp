// Console events from signals, the standard output line and argv as the arguments.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/platform.h"
#include "platform/testing/scratch_folder.h"

namespace {

struct Seen {
  uint32_t event;
  std::thread::id thread;
};

// Guards taken and declined, which the handlers fill on the event thread while the tests read
// them.
std::mutex seen_lock;
std::condition_variable seen_changed;
std::vector<Seen> taken;
std::vector<uint32_t> declined;

bool Take(uint32_t event) {
  std::lock_guard<std::mutex> guard(seen_lock);
  taken.push_back({event, std::this_thread::get_id()});
  seen_changed.notify_all();
  return true;
}

// Returning false passes the event on to the next handler. Nobody is notified, as the tests wait
// for Take.
bool Decline(uint32_t event) {
  std::lock_guard<std::mutex> guard(seen_lock);
  declined.push_back(event);
  return false;
}

// Waits, within a generous bound, until the handler has taken `count` events.
bool WaitTaken(size_t count) {
  std::unique_lock<std::mutex> guard(seen_lock);
  // The condition is tested under the lock before any sleep, so an event that arrived before the
  // call is not missed.
  return seen_changed.wait_for(guard, std::chrono::seconds(30),
                               [count] { return taken.size() >= count; });
}

TEST(ConsoleEvents, SignalsArriveAsEventsOnAThreadOfTheirOwn) {
  // The lists are shared by the tests of this process, so each test that counts events starts by
  // emptying them.
  taken.clear();
  ASSERT_TRUE(platform::SetConsoleHandler(Take, true));
  const std::pair<int, uint32_t> cases[] = {{SIGINT, 0}, {SIGQUIT, 1}, {SIGHUP, 2}, {SIGTERM, 6}};
  size_t count = 0;
  for (const auto& [signal_number, event] : cases) {
    SCOPED_TRACE(signal_number);
    ASSERT_EQ(::kill(::getpid(), signal_number), 0);
    // Waiting for each event before the next signal is sent keeps taken.back() the one that
    // belongs to this case.
    ASSERT_TRUE(WaitTaken(++count));
    std::lock_guard<std::mutex> guard(seen_lock);
    EXPECT_EQ(taken.back().event, event);
    EXPECT_NE(taken.back().thread, std::this_thread::get_id());
  }
  EXPECT_TRUE(platform::SetConsoleHandler(Take, false));
  EXPECT_FALSE(platform::SetConsoleHandler(Take, false));  // no longer in the list
}

TEST(ConsoleEvents, TheLastAddedIsAskedFirst) {
  taken.clear();
  declined.clear();
  ASSERT_TRUE(platform::SetConsoleHandler(Take, true));
  ASSERT_TRUE(platform::SetConsoleHandler(Decline, true));
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  // Decline is asked before Take, so once Take has recorded the event, declined is filled too and
  // needs no wait of its own.
  ASSERT_TRUE(WaitTaken(1));
  EXPECT_TRUE(platform::SetConsoleHandler(Decline, false));
  EXPECT_TRUE(platform::SetConsoleHandler(Take, false));
  std::lock_guard<std::mutex> guard(seen_lock);
  EXPECT_EQ(declined, std::vector<uint32_t>{6});
  EXPECT_EQ(taken.size(), 1u);
}

bool TakeOnce(uint32_t event) {
  // The handler removes itself while it is being called, so SetConsoleHandler has to work from
  // inside a handler.
  platform::SetConsoleHandler(TakeOnce, false);
  return Take(event);
}

TEST(ConsoleEventsDeathTest, SecondEventAfterTheHandlerLeftEndsTheProcess) {
  // The threadsafe style starts the test program afresh for the child; a plain fork would carry
  // over only the calling thread, not one that delivers events.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The first SIGINT is taken, the second finds no handler and gets the signal's default action.
  // Exit code 2 would mean that the first event never arrived, 3 that the process outlived the
  // second.
  EXPECT_EXIT(
      {
        platform::SetConsoleHandler(TakeOnce, true);
        ::raise(SIGINT);
        if (!WaitTaken(1)) std::_Exit(2);
        ::raise(SIGINT);
        std::this_thread::sleep_for(std::chrono::seconds(30));
        std::_Exit(3);
      },
      ::testing::KilledBySignal(SIGINT), "");
}

TEST(ConsoleEvents, NoHandlerIsRefused) {
  EXPECT_FALSE(platform::SetConsoleHandler(nullptr, true));
}

// Runs `body` with standard output going to `fd`.
template <typename Body>
void WithStdout(int fd, Body body) {
  // Text still buffered in stdout must go out first, or it would end up in fd.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fd, STDOUT_FILENO);
  body();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
}

TEST(WriteStdoutLine, TextThenCrLf) {
  platform::testing::ScratchFolder folder;
  const std::string path = folder.File("out.txt");
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  WithStdout(file, [] {
    platform::WriteStdoutLine("first");
    platform::WriteStdoutLine("");
  });
  ::close(file);
  EXPECT_EQ(platform::testing::ReadWholeFile(path), "first\r\n\r\n");
}

TEST(WriteStdoutLine, FailureRaises) {
  // Writing to a descriptor opened for reading fails at once, which makes the error certain
  // without a full disk or a closed pipe.
  const int read_only = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(read_only, 0);
  WithStdout(read_only, [] { EXPECT_THROW(platform::WriteStdoutLine("lost"), Exception); });
  ::close(read_only);
}

TEST(CommandLineArguments, ArgvAsGiven) {
  std::string words[] = {"prog", "a b", "\"q\"", ""};
  char* argv[] = {words[0].data(), words[1].data(), words[2].data(), words[3].data()};
  // Only the program name is dropped; blanks, quotes and the empty last argument come through
  // untouched.
  EXPECT_EQ(platform::CommandLineArguments(4, argv),
            (std::vector<std::string>{"a b", "\"q\"", ""}));
  EXPECT_TRUE(platform::CommandLineArguments(0, nullptr).empty());
}

}  // namespace
