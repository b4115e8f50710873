// The key lists of sections, one table for both systems: under Wine the real Windows function
// gives them, natively our own reader does.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/testing/scratch_folder.h"

namespace {

struct KeysCase {
  const char* name;
  std::string content;
  std::string section;
  std::vector<std::string> expected;
};

TEST(ProfileKeys, ListsTheKeysOfTheFirstSectionOfTheName) {
  const KeysCase cases[] = {
      {"in file order, blanks removed",
       "[R]\r\n Class2 = a\r\nClass1=b\r\n",
       "r",
       {"Class2", "Class1"}},
      {"a name given twice listed once", "[R]\r\nClass1=a\r\nCLASS1=b\r\n", "R", {"Class1"}},
      {"other sections left out", "[A]\r\nX=1\r\n[R]\r\nY=2\r\n[B]\r\nZ=3\r\n", "R", {"Y"}},
      {"comments left out", "[R]\r\n;Old=1\r\nNew=2\r\n", "R", {"New"}},
      {"a missing section has none", "[A]\r\nX=1\r\n", "R", {}},
      {"an empty section has none", "[R]\r\n[A]\r\nX=1\r\n", "R", {}},
  };
  platform::testing::ScratchFolder folder;
  int number = 0;
  for (const KeysCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A file per case: the Windows profile functions keep recently read files cached.
    const std::string file = folder.File("keys" + std::to_string(++number) + ".ini");
    ASSERT_TRUE(platform::WriteWholeFile(file, c.content));
    EXPECT_EQ(platform::ProfileKeys(file, c.section), c.expected);
  }
  EXPECT_TRUE(platform::ProfileKeys(folder.File("absent.ini"), "R").empty());
}

TEST(FlushFile, FlushesWhatWasWrittenAndRefusesNoFile) {
  platform::testing::ScratchFolder folder;
  const platform::FileHandle file = platform::OpenOrCreateShareRead(folder.File("f.log"));
  ASSERT_NE(file, platform::kNoFile);
  ASSERT_TRUE(platform::WriteAll(file, "line\r\n", 6));
  EXPECT_TRUE(platform::FlushFile(file));
  platform::CloseFile(file);
  EXPECT_EQ(platform::testing::ReadWholeFile(folder.File("f.log")), "line\r\n");
  EXPECT_FALSE(platform::FlushFile(platform::kNoFile));
}

}  // namespace
