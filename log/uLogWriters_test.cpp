#include "log/uLogWriters.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "log/testing/uLogMedium.h"
#include "log/testing/uLogTestSupport.h"
#include "log/uLog.h"
#include "platform/platform.h"

namespace {

using namespace logtest;

// "HH:NN:SS.ZZZ" is 12 characters, and the blank after it makes 13.
constexpr size_t kStampSize = 13;
// The documented line limit, line end included, written out rather than taken from the code.
constexpr size_t kLimit = 8191;

// ---- composing a line -------------------------------------------------------------------

struct LineCase {
  size_t text_size;
  bool stamped;
};

class LineSize : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineSize, KeepsItsLineEndAndFitsTheLimit) {
  const LineCase c = GetParam();
  std::string text(c.text_size, 'x');
  // Varies the text at every 97th place, so a line that kept the wrong part of it would not
  // compare equal.
  for (size_t i = 0; i < text.size(); i += 97) text[i] = static_cast<char>('a' + i % 26);
  const std::string line = ComposeLogLine(text, c.stamped);

  const size_t head = c.stamped ? kStampSize : 0;
  // The text gets what the stamp and the line end leave. For 20000 bytes with a stamp that is 8191
  // - 13 - 2 = 8176, which makes a line of exactly 8191.
  const size_t kept = std::min(c.text_size, kLimit - head - 2);
  ASSERT_EQ(line.size(), head + kept + 2);
  EXPECT_LE(line.size(), kLimit);
  EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
  EXPECT_EQ(line.substr(head, kept), text.substr(0, kept));
  EXPECT_EQ(StartsWithStamp(line), c.stamped);
}

// The sizes sit on both sides of each limit: with a stamp 8176 bytes just fit and 8177 lose one,
// without a stamp the same happens at 8189 and 8190.
INSTANTIATE_TEST_SUITE_P(Sizes, LineSize,
                         ::testing::Values(LineCase{0, true}, LineCase{1, true},
                                           LineCase{kLimit - kStampSize - 2, true},
                                           LineCase{kLimit - kStampSize - 1, true},
                                           LineCase{20000, true}, LineCase{0, false},
                                           LineCase{kLimit - 2, false}, LineCase{kLimit - 1, false},
                                           LineCase{kLimit, false}));

// Only a millisecond below 10 shows whether the stamp keeps all three digits, so the test
// waits for one; the clock must not move between the readings around the line.
TEST(LineStamp, IsTheLocalTimeWithThreeDigitMilliseconds) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < give_up) {
    const platform::DateTime before = platform::LocalNow();
    const std::string line = ComposeLogLine("x", true);
    const std::string stamp = platform::FormatDateTime("HH:NN:SS.ZZZ ", before);
    // The same stamp before and after the line means that the line, composed in between, must
    // carry it too. If the clock moved on, the round is thrown away.
    if (before.millisecond >= 10 ||
        platform::FormatDateTime("HH:NN:SS.ZZZ ", platform::LocalNow()) != stamp) {
      continue;
    }
    EXPECT_EQ(line, stamp + "x\r\n");
    // Characters 8 to 10 are the point and the first two millisecond digits, both zero below 10; a
    // stamp without padding would show the digit itself here.
    EXPECT_EQ(line.substr(8, 3), ".00") << line;
    return;
  }
  // Some clocks may never show such a millisecond, which says nothing about the stamp, so the test
  // is skipped and not failed.
  GTEST_SKIP() << "the clock showed no millisecond below 10 for 5 s";
}

TEST(FileLog, EmptyTextGivesStampBlankAndLineEnd) {
  ScratchFolder folder;
  const auto file = folder.path() / "a.log";
  tFileLog log(file.string());
  ASSERT_TRUE(log.WriteLine(""));
  const std::string content = ReadWholeFile(file);
  // 13 bytes of stamp and 2 of line end.
  EXPECT_EQ(content.size(), 15u);
  EXPECT_TRUE(StartsWithStamp(content));
  EXPECT_EQ(content.substr(13), "\r\n");
}

TEST(FileLog, OversizedLineDoesNotRunIntoTheNext) {
  ScratchFolder folder;
  const auto file = folder.path() / "long.log";
  tFileLog log(file.string());
  ASSERT_TRUE(log.WriteLine(std::string(20000, 'L')));
  ASSERT_TRUE(log.WriteText("next"));
  const std::vector<std::string> lines = SplitLines(ReadWholeFile(file));
  ASSERT_EQ(lines.size(), 2u);
  // The full line has 8191 bytes, and SplitLines takes off the 2 of the line end.
  EXPECT_EQ(lines[0].size(), 8189u);
  EXPECT_EQ(lines[1], "next");
}

// ---- the four write operations -----------------------------------------------------------

struct OpCase {
  // One write operation and what it must do. The prefix reaches only the two operations that take
  // one; Write ignores it for the others.
  Op op;
  const char* prefix;
  bool stamped;
  const char* file;  // where the line lands, beside "base.log"
};

class FileLogOps : public ::testing::TestWithParam<OpCase> {};

TEST_P(FileLogOps, WriteWhereAndHowTheSlotSays) {
  const OpCase c = GetParam();
  ScratchFolder folder;
  tFileLog log((folder.path() / "base.log").string());
  ASSERT_TRUE(Write(log, c.op, "hello", c.prefix));
  // The second write shows that a line is appended and does not replace the first.
  ASSERT_TRUE(Write(log, c.op, "again", c.prefix));
  const std::vector<std::string> lines = SplitLines(ReadWholeFile(folder.path() / c.file));
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& [line, text] : {std::pair{lines[0], "hello"}, std::pair{lines[1], "again"}}) {
    EXPECT_EQ(StartsWithStamp(line), c.stamped) << line;
    EXPECT_EQ(line.substr(c.stamped ? kStampSize : 0), text);
  }
  // The bytes of all files below the folder add up to those of the expected one, so no line was
  // also written elsewhere.
  EXPECT_EQ(ReadAllBelow(folder.path()).size(), ReadWholeFile(folder.path() / c.file).size())
      << "no other file was written";
}

INSTANTIATE_TEST_SUITE_P(Slots, FileLogOps,
                         ::testing::Values(OpCase{Op::Line, "", true, "base.log"},
                                           OpCase{Op::LineTo, "P", true, "P_base.log"},
                                           OpCase{Op::LineTo, "", true, "base.log"},
                                           OpCase{Op::Text, "", false, "base.log"},
                                           OpCase{Op::TextTo, "Q", false, "Q_base.log"}));

TEST(FileLog, EmptyNameFailsEveryWriteAndCreatesNothing) {
  ScratchFolder folder;
  const auto saved = fs::current_path();
  // The prefix "P" with an empty name would give the relative name "P_", which would land in the
  // working folder. Moving that into the scratch folder makes such a file visible to the check at
  // the end.
  fs::current_path(folder.path());  // a prefix alone must not name a file here
  tFileLog log("");
  for (Op op : {Op::Line, Op::LineTo, Op::Text, Op::TextTo}) {
    EXPECT_FALSE(Write(log, op, "lost", "P"));
  }
  // Restored before the scratch folder goes, since the process should not be left standing in a
  // folder about to be deleted.
  fs::current_path(saved);
  EXPECT_TRUE(fs::is_empty(folder.path()));
}

// ---- hourly file names ---------------------------------------------------------------------

struct NameCase {
  const char* prefix;
  const char* file;
};

class HourlyName : public ::testing::TestWithParam<NameCase> {};

TEST_P(HourlyName, FollowsThePatternBesideTheExecutable) {
  const NameCase c = GetParam();
  const char sep = platform::PathSeparator();
  const std::string exe_folder = std::string("Svc") + sep;
  // Single-digit month and day show that the name pads them to two digits. Minutes, seconds and
  // milliseconds are set too but must not appear in the name.
  const platform::DateTime at{2024, 5, 1, 14, 5, 7, 250};
  const std::string name = platform::FormatDateTime(LogNamePattern(exe_folder, "svc.exe"), at);
  EXPECT_EQ(PrefixedFileName(name, c.prefix),
            exe_folder + "Logs" + sep + "2024_05_01" + sep + c.file);
}

INSTANTIATE_TEST_SUITE_P(Prefixes, HourlyName,
                         ::testing::Values(NameCase{"", "14_svc.exe.log"},
                                           NameCase{"X", "X_14_svc.exe.log"}));

TEST(TimeSeparatedFileLog, WritesIntoTheFolderOfTheDayAndTheFileOfTheHour) {
  ScratchFolder folder;
  const std::string pattern = LogNamePattern(folder.Prefix(), "t");
  tTimeSeparatedFileLog log(pattern);
  const std::string before = platform::FormatDateTime(pattern, platform::LocalNow());
  ASSERT_TRUE(log.WriteLineTo("line", "P"));
  const std::string after = platform::FormatDateTime(pattern, platform::LocalNow());
  // The hour may turn between the two readings.
  const std::string content =
      ReadWholeFile(PrefixedFileName(before, "P")) +
      (after != before ? ReadWholeFile(PrefixedFileName(after, "P")) : std::string());
  EXPECT_EQ(SplitLines(content).size(), 1u);
  // The blank before the text is the end of the stamp, so this also shows that the line was
  // stamped.
  EXPECT_NE(content.find(" line\r\n"), std::string::npos);
}

TEST(TimeSeparatedFileLog, UncreatableFolderFailsEveryWriteWithoutRaising) {
  ScratchFolder folder;
  const auto blocker = folder.path() / "file";
  std::ofstream(blocker) << "a file where a folder should be";
  // The path needs a folder where a regular file already stands, so creating it fails whatever
  // rights the test runs with.
  tTimeSeparatedFileLog log(LogNamePattern(blocker.string() + platform::PathSeparator(), "t"));
  for (Op op : {Op::Line, Op::LineTo, Op::Text, Op::TextTo}) {
    bool result = true;
    EXPECT_NO_THROW(result = Write(log, op, "lost", "P"));
    EXPECT_FALSE(result);
  }
  // The empty name is how GetFileName reports the failure, and it is what makes Append return
  // false.
  EXPECT_EQ(log.GetFileName(), "");
}

TEST(FlushedTimeSeparatedFileLog, EachLineIsOnTheMediumWhenItsWriteReturnsAndOnlyThenTrue) {
  ScratchFolder folder;
  const std::string pattern = LogNamePattern(folder.Prefix(), "t");
  LogMedium medium;
  tTimeSeparatedFileLog plain(pattern);
  tFlushedTimeSeparatedFileLog flushed(pattern);
  plain.UseFiles(medium);
  flushed.UseFiles(medium);
  // In a file of its own, which the flushed log's flush does not touch.
  ASSERT_TRUE(plain.WriteTextTo("left to the cache", "P"));
  EXPECT_EQ(medium.OnMedium(), "") << "the plain log flushed";
  ASSERT_TRUE(flushed.WriteText("flushed"));
  EXPECT_EQ(medium.OnMedium(), "flushed\r\n");
  for (const LogMedium::Fault fault : {LogMedium::Fault::kOpen, LogMedium::Fault::kWrite}) {
    medium.fault = fault;
    EXPECT_FALSE(flushed.WriteText("lost"));
  }
  EXPECT_EQ(medium.OnMedium(), "flushed\r\n");
}

TEST(TimeSeparatedFileLog, NameWithoutFolderRaisesAndLeavesTheLock) {
  // The whole pattern is quoted, so it formats to "plain.log", which has no folder part, and
  // GetFileName raises while Append holds the lock.
  tTimeSeparatedFileLog log("\"plain.log\"");
  EXPECT_THROW(log.WriteLine("x"), Exception);
  // Another thread gets the lock: it was left when the exception passed.
  bool raised = false;
  // It has to be a second thread: the one that raised could enter the lock again even if it still
  // held it. A lock left held would make the join below hang.
  std::thread other([&] {
    try {
      log.WriteLine("y");
    } catch (const Exception&) {
      raised = true;
    }
  });
  other.join();
  // Read only after the join, so the flag needs no lock of its own.
  EXPECT_TRUE(raised);
}

// ---- sharing ----------------------------------------------------------------------------

TEST(FileLog, AReaderCanOpenTheLogWhileItIsWritten) {
  ScratchFolder folder;
  const auto file = folder.path() / "shared.log";
  tFileLog log(file.string());
  ASSERT_TRUE(log.WriteText("one"));
  std::ifstream reader(file, std::ios::binary);
  ASSERT_TRUE(reader.is_open());
  // Written while the reader has the file open, so the writer must be able to open it again beside
  // a reader.
  ASSERT_TRUE(log.WriteText("two"));
  // Nothing was read before the second write, so the reader gets both lines from the start of the
  // file.
  const std::string seen((std::istreambuf_iterator<char>(reader)),
                         std::istreambuf_iterator<char>());
  EXPECT_EQ(seen, "one\r\ntwo\r\n");
}

TEST(FileLog, LinesFromManyThreadsStayWhole) {
  ScratchFolder folder;
  const auto file = folder.path() / "threads.log";
  tFileLog log(file.string());
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes t while the threads are
    // already running.
    writers.emplace_back([&log, t] {
      for (int i = 0; i < kLines; ++i) {
        log.WriteText("thread " + std::to_string(t) + " line " + std::to_string(i) + " end");
      }
    });
  }
  for (auto& writer : writers) writer.join();
  const std::vector<std::string> lines = SplitLines(ReadWholeFile(file));
  // 8 threads with 200 lines each give 1600 lines; fewer would mean that one write overwrote
  // another at the same end of file.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  // Only the start and end of each line are checked, since the order in which the threads get the
  // lock is not fixed.
  for (const auto& line : lines) {
    EXPECT_EQ(line.rfind("thread ", 0), 0u) << line;
    EXPECT_EQ(line.substr(line.size() - 4), " end") << line;
  }
}

}  // namespace
