// Where each key of a settings file stands: the line numbers for every kind of line end, and
// the lines found read back through ProfileString (under Wine the real Windows function), so
// that the layout shown is the one the readers take.
#include "platform/profile_lines.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/platform.h"
#include "platform/testing/scratch_folder.h"

namespace {

using platform::ProfileLine;

TEST(ProfileLines, NumbersLinesOfEveryEndAndSkipsBlanksAndComments) {
  const std::string content =
      "\xEF\xBB\xBF[A]\r\nx=1\r\r\n; comment\ny = 2 \r[ B ]\nz\n\n  w =\"q\"  \r\n";
  const std::vector<ProfileLine> lines = platform::ProfileLines(content);
  struct Expected {
    int line;
    const char* section;
    const char* key;
    const char* value;
    bool header;
  };
  const Expected expected[] = {{1, "A", "", "", true},    {2, "A", "x", "1", false},
                               {5, "A", "y", "2", false}, {6, "B", "", "", true},
                               {7, "B", "z", "", false},  {9, "B", "w", "\"q\"", false}};
  ASSERT_EQ(lines.size(), std::size(expected));
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i].line, expected[i].line);
    EXPECT_EQ(lines[i].section, expected[i].section);
    EXPECT_EQ(lines[i].key, expected[i].key);
    EXPECT_EQ(lines[i].value, expected[i].value);
    EXPECT_EQ(lines[i].header, expected[i].header);
  }
}

TEST(ProfileLines, TheKeysFoundAreTheOnesTheReaderGives) {
  platform::testing::ScratchFolder folder;
  const std::string path = folder.File("lines.ini");
  std::ofstream(path, std::ios::binary)
      << "top=0\r\n[Server]\r\n LocalPort = 35000 \r\n;LocalIP=1.2.3.4\r\n[Client]\r\n"
         "Period=5000\r\n\r\n[ Rights ]\r\nClass1=read 0-9; write 10-19\r\nClass2=none\r\n";
  const std::vector<ProfileLine> lines = platform::ProfileFileLines(path);
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0].line, 1);
  EXPECT_EQ(lines[0].section, "");
  EXPECT_EQ(lines[7].line, 10);
  for (const ProfileLine& line : lines) {
    if (line.header || line.section.empty()) continue;
    SCOPED_TRACE(line.key);
    EXPECT_EQ(platform::ProfileString(path, line.section, line.key, "-"), line.value);
  }
  EXPECT_EQ(platform::ProfileString(path, "Server", "LocalIP", "-"), "-");
  EXPECT_TRUE(platform::ProfileFileLines(folder.File("missing.ini")).empty());
}

}  // namespace
