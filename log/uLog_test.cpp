#include "log/uLog.h"

#include <gtest/gtest.h>

#include <utility>

#include "log/testing/uLogTestSupport.h"

namespace {

using namespace logtest;

// The process-wide log lives beside this test; a stand-in TraceLink.dll lies there too.
class ProcessLogTest : public ::testing::Test {
 protected:
  void SetUp() override { Clean(); }
  void TearDown() override { Clean(); }

  static fs::path Logs() {
    return fs::path(platform::FolderPart(platform::ExecutablePath())) / "Logs";
  }
  static fs::path Ini() { return fs::path(OwnIniFile(platform::ExecutablePath())); }
  static std::string ModuleName() { return platform::FileNamePart(platform::ExecutablePath()); }
  static void WriteIni(const std::string& content) {
    std::ofstream(Ini(), std::ios::binary) << content;
  }
  // The log is closed before its folder goes, so that no log of one test lives on into the next.
  // The error_code overloads report a failed removal in ignored instead of throwing.
  static void Clean() {
    CloseLog();
    std::error_code ignored;
    fs::remove_all(Logs(), ignored);
    fs::remove(Ini(), ignored);
  }

  StandIn standin_{"TraceLink.dll"};
};

// What the close handler below writes, once; it stays registered for the later tests.
std::string HeldBack;
void WriteHeldBack() {
  // The exchange empties HeldBack before WriteLog runs, so a later close finds nothing to write.
  if (!HeldBack.empty()) WriteLog(std::exchange(HeldBack, {}));
}

TEST_F(ProcessLogTest, CloseLogHasTheHandlersWriteBeforeTheLogGoes) {
  AtLogClose(&WriteHeldBack);
  OpenLog();
  WriteLog("line");
  HeldBack = "held back";
  CloseLog();
  const std::vector<std::string> lines = SplitLines(ReadAllBelow(Logs()));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].substr(13), "held back");
  HeldBack = "without a log";
  CloseLog();
  EXPECT_EQ(HeldBack, "without a log") << "a handler called without a log";
}

TEST_F(ProcessLogTest, NamesComeFromTheExecutable) {
  OpenLog();
  EXPECT_EQ(AppFileName, ModuleName());
  EXPECT_EQ(ModuleFileName, ModuleName());
}

// Without the .ini, its section or its key the library is never bound.
class WithoutServerSetting : public ProcessLogTest,
                             public ::testing::WithParamInterface<const char*> {};

TEST_P(WithoutServerSetting, LinesGoToTheHourlyFile) {
  const std::string ini = GetParam();
  // The module name and value are appended to the parameter: "[Other]\r\n" puts the right key
  // under the wrong section, while "[Debug]\r\nx" puts an x in front of the name and so makes it
  // another key.
  if (ini != "none") WriteIni(ini + ModuleName() + "=accept\r\n");
  OpenLog();
  WriteLog("first");
  WriteLog("second");
  CloseLog();
  const std::vector<std::string> lines = SplitLines(ReadAllBelow(Logs()));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(13), "first");
  EXPECT_EQ(lines[1].substr(13), "second");
  EXPECT_EQ(standin_.state().initialize_calls, 0);
}

INSTANTIATE_TEST_SUITE_P(Settings, WithoutServerSetting,
                         ::testing::Values("none", "[Other]\r\n", "[Debug]\r\nx"));

TEST_F(ProcessLogTest, ServerSettingBindsTheLibraryBesideTheExecutable) {
  // A section in lower case and blanks around the equals sign must still match, and the value
  // arrives without its leading blank.
  WriteIni("[debug]\r\n" + ModuleName() + " = accept\r\n");
  OpenLog();
  WriteLog("to the server");
  CloseLog();
  EXPECT_STREQ(standin_.state().parameter, "accept");
  EXPECT_EQ(standin_.state().message_calls, 1);
  EXPECT_STREQ(standin_.state().text, "to the server");
  EXPECT_STREQ(standin_.state().module, ModuleName().c_str());
  EXPECT_EQ(standin_.state().finalize_calls, 1);
  EXPECT_FALSE(fs::exists(Logs())) << "a server that takes every line leaves no folder";
}

TEST_F(ProcessLogTest, WriteLogWithoutALogDoesNothing) {
  WriteLog("before");
  OpenLog();
  CloseLog();
  CloseLog();
  WriteLog("after");
  EXPECT_FALSE(fs::exists(Logs()));
}

TEST_F(ProcessLogTest, SecondOpenLogChangesNothing) {
  OpenLog();
  WriteIni("[Debug]\r\n" + ModuleName() + "=accept\r\n");
  OpenLog();
  WriteLog("still to the file");
  EXPECT_EQ(standin_.state().initialize_calls, 0) << "settings read again";
  // Read while the log is still open: a line has to be in the file once WriteLog returns.
  EXPECT_EQ(SplitLines(ReadAllBelow(Logs())).size(), 1u);
  CloseLog();
  OpenLog();  // a new log reads them
  WriteLog("now to the server");
  EXPECT_STREQ(standin_.state().text, "now to the server");
}

}  // namespace
