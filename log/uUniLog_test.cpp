#include "log/uUniLog.h"

#include <gtest/gtest.h>

#include <thread>

#include "log/testing/uLogTestSupport.h"
#include "log/uLog.h"

namespace {

using namespace logtest;

// The stand-in beside the test, under the name the log binds by default.
const char kStandIn[] = "TraceLink.dll";

std::string PatternIn(const ScratchFolder& folder) {
  return LogNamePattern(folder.Prefix(), "unilog");
}

TEST(UniLog, EmptyParameterNeverBindsTheLibrary) {
  StandIn standin(kStandIn);
  ScratchFolder folder;
  {
    tUniLog log(PatternIn(folder), "");
    ASSERT_TRUE(log.WriteLine("to the file"));
  }
  EXPECT_EQ(standin.state().initialize_calls, 0);
  EXPECT_EQ(standin.state().message_calls, 0);
  EXPECT_EQ(standin.state().finalize_calls, 0);
  EXPECT_NE(ReadAllBelow(folder.path()).find(" to the file\r\n"), std::string::npos);
}

TEST(UniLog, BindsWithTheParameterAndFinalizesOnce) {
  StandIn standin(kStandIn);
  ScratchFolder folder;
  {
    tUniLog log(PatternIn(folder), "accept");
    EXPECT_EQ(standin.state().initialize_calls, 1);
    EXPECT_STREQ(standin.state().parameter, "accept");
    EXPECT_EQ(standin.state().timeout_ms, 500);
    EXPECT_EQ(standin.state().finalize_calls, 0);
  }
  EXPECT_EQ(standin.state().finalize_calls, 1);
}

// A library that cannot be bound leaves a file-only log; none of its entries is called.
class UnboundLibrary : public ::testing::TestWithParam<const char*> {};

TEST_P(UnboundLibrary, GivesAFileOnlyLogSilently) {
  StandIn standin(GetParam());
  ScratchFolder folder;
  {
    tUniLog log(PatternIn(folder), "accept", GetParam());
    ASSERT_TRUE(log.WriteLine("first"));
    ASSERT_TRUE(log.WriteTextTo("second", "P"));
  }
  // The second line has a prefix and may go to a file of its own, so all files below the folder
  // are read together.
  const std::vector<std::string> lines = SplitLines(ReadAllBelow(folder.path()));
  ASSERT_EQ(lines.size(), 2u);
  // With no library under this name there are no calls to count.
  if (std::string(GetParam()) != "NoSuchLibrary.dll") {
    EXPECT_EQ(standin.state().initialize_calls, 0);
    EXPECT_EQ(standin.state().message_calls, 0);
    EXPECT_EQ(standin.state().finalize_calls, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Libraries, UnboundLibrary,
                         ::testing::Values("NoSuchLibrary.dll", "TraceLinkNoInitialize.dll",
                                           "TraceLinkNoFinalize.dll", "TraceLinkNoMessage.dll"));

struct OfferCase {
  Op op;
  const char* prefix;
  bool timed;  // a current date and time, or 0.0 for a line without stamp
};

class Offer : public ::testing::TestWithParam<OfferCase> {};

TEST_P(Offer, ALineTheServerTakesCreatesNoFileNorFolder) {
  const OfferCase c = GetParam();
  StandIn standin(kStandIn);
  ScratchFolder folder;
  // OfferToServer reads these two globals at every call, so distinct values here show that each
  // lands in its own argument.
  AppFileName = "app.exe";
  ModuleFileName = "module.dll";
  const fs::path logs = folder.path() / "Logs";
  // The stamp is taken somewhere inside Write, so it is checked against the clock read before and
  // after.
  const double before = platform::LocalNowOle();
  {
    tUniLog log(PatternIn(folder), "accept");
    EXPECT_TRUE(Write(log, c.op, "taken", c.prefix));
  }
  const double after = platform::LocalNowOle();
  const StandInState& seen = standin.state();
  EXPECT_FALSE(fs::exists(logs));
  EXPECT_EQ(seen.message_calls, 1);
  EXPECT_STREQ(seen.app, "app.exe");
  EXPECT_STREQ(seen.module, "module.dll");
  EXPECT_STREQ(seen.prefix, c.prefix);
  EXPECT_STREQ(seen.text, "taken");
  if (c.timed) {
    EXPECT_GE(seen.last_time, before);
    EXPECT_LE(seen.last_time, after);
  } else {
    EXPECT_EQ(seen.last_time, 0.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Slots, Offer,
                         ::testing::Values(OfferCase{Op::Line, "", true},
                                           OfferCase{Op::LineTo, "P", true},
                                           OfferCase{Op::Text, "", false},
                                           OfferCase{Op::TextTo, "Q", false}));

// Only the low byte of the answer counts.
struct AnswerCase {
  // Passed to the log as its parameter. "high-only" is an answer with bits set only above the low
  // byte: 0x100, for example, is non-zero but has a low byte of 0 and so counts as a refusal.
  const char* script;
  bool to_file;
};

class Answer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(Answer, ARefusedLineGoesToTheFileAndTheNextIsOfferedAgain) {
  const AnswerCase c = GetParam();
  StandIn standin(kStandIn);
  ScratchFolder folder;
  {
    tUniLog log(PatternIn(folder), c.script);
    EXPECT_TRUE(log.WriteLine("one"));
    EXPECT_TRUE(log.WriteLineTo("two", "P"));
  }
  EXPECT_EQ(standin.state().message_calls, 2);
  const std::string files = ReadAllBelow(folder.path());
  // Both writes return true either way, so only the file content tells who took the lines.
  EXPECT_EQ(SplitLines(files).size(), c.to_file ? 2u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Answers, Answer,
                         ::testing::Values(AnswerCase{"accept", false}, AnswerCase{"refuse", true},
                                           AnswerCase{"high-only", true}));

TEST(UniLog, ConcurrentLinesAreAllOfferedAndWrittenWhole) {
  StandIn standin(kStandIn);
  ScratchFolder folder;
  constexpr int kThreads = 6, kLines = 150;
  {
    // Refusing everything sends each line through both routes, the server and then the file, from
    // six threads at once.
    tUniLog log(PatternIn(folder), "refuse");
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&log, t] {
        for (int i = 0; i < kLines; ++i)
          log.WriteText("t" + std::to_string(t) + "." + std::to_string(i));
      });
    }
    for (auto& writer : writers) writer.join();
  }
  EXPECT_EQ(standin.state().message_calls, kThreads * kLines);
  const std::vector<std::string> lines = SplitLines(ReadAllBelow(folder.path()));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  // WriteText adds no stamp, so a whole line begins with its own t; a line torn by another thread
  // could begin elsewhere.
  for (const auto& line : lines) EXPECT_EQ(line[0], 't') << line;
}

// A line that neither the server nor the file takes is counted; the first line written after
// it says how many went. The file's path taken by a folder makes its writes fail, also as root.
struct LostCase {
  Op op;
  const char* prefix;
  const char* script;  // the log server's answer: none, or refusing every line
};

class LostLines : public ::testing::TestWithParam<LostCase> {};

TEST_P(LostLines, AreCountedAndReportedBeforeTheNextLineWritten) {
  const LostCase c = GetParam();
  StandIn standin(kStandIn);
  ScratchFolder folder;
  const fs::path file = PrefixedFileName((folder.path() / "fixed.log").string(), c.prefix);
  const fs::path kept = file.string() + ".kept";
  const bool stamped = c.op == Op::Line || c.op == Op::LineTo;
  {
    // The quotes make the whole path literal, so that letters in the folder's name such as MM are
    // not replaced by the month and the file name stays the same when the hour changes.
    tUniLog log("\"" + folder.Prefix() + "fixed.log\"", c.script);
    ASSERT_TRUE(Write(log, c.op, "before", c.prefix));
    // The file is moved aside, not deleted, so that "before" is still in it when it returns and
    // the order of all lines can be checked.
    fs::rename(file, kept);
    fs::create_directory(file);
    // lost_ goes 1, 2, 3: the second line takes the 1, fails to report it and puts back 2, and the
    // third puts back 3.
    for (const char* text : {"lost 1", "lost 2", "lost 3"}) {
      EXPECT_FALSE(Write(log, c.op, text, c.prefix)) << text;
    }
    fs::remove(file);
    fs::rename(kept, file);
    EXPECT_TRUE(Write(log, c.op, "after", c.prefix));
    EXPECT_TRUE(Write(log, c.op, "next", c.prefix));
  }
  std::vector<std::string> lines = SplitLines(ReadWholeFile(file));
  for (auto& line : lines) {
    // The report of lost lines is written with the stamp setting of the line it precedes, so it
    // loses the same 13 characters here.
    if (stamped) {
      EXPECT_TRUE(StartsWithStamp(line)) << line;
      line = line.substr(13);
    }
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"before", "Log: 3 lines lost", "after", "next"}));
  // While lines are lost, a line offers its count first and goes no further when that fails:
  // "before", "lost 1", two counts, then the count of 3 with "after", and "next".
  const int offered = std::string(c.script).empty() ? 0 : 1 + 1 + 2 + 2 + 1;
  EXPECT_EQ(standin.state().message_calls, offered);
}

// An empty script leaves the server out, "refuse" keeps it in; stamped and unstamped writes are
// each tried both ways.
INSTANTIATE_TEST_SUITE_P(Ops, LostLines,
                         ::testing::Values(LostCase{Op::Line, "", ""},
                                           LostCase{Op::LineTo, "P", "refuse"},
                                           LostCase{Op::Text, "", "refuse"},
                                           LostCase{Op::TextTo, "Q", ""}));

}  // namespace
