// One table of profile-string cases for both systems: under Wine the real Windows function
// answers them, natively our own reader does, and both must give the same texts.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/testing/scratch_folder.h"

namespace {

// One file content and one lookup in it. The section and key are the names as asked for, which may
// differ from the file's in case or in the blanks around them.
struct ProfileCase {
  const char* name;
  std::string content;
  std::string section;
  std::string key;
  // Differs from the expected text wherever the key should be found, so a failed lookup cannot
  // pass for a successful one: an empty value is told from an absent key by "dflt" against "".
  std::string default_value;
  std::string expected;
};

// Longer than the 2047 characters a result may have: the case that uses it expects the first 2047
// and loses the other 953.
const std::string kLong(3000, 'x');

// Blanks go before quotes do, and only one matching outer pair of quotes goes. So "  Key \t=   two
// words \t " gives "two words", a quoted " q " keeps its inner blanks, and a value that opens with
// a double quote and ends with a single one stays whole.
std::vector<ProfileCase> Cases() {
  return {
      {"section and key match without case", "[Server]\r\nLocalPort=5000\r\n", "sERVER",
       "LOCALPORT", "-", "5000"},
      {"Cyrillic names in the same case",
       "[\xD1\xE5\xF0\xE2\xE5\xF0]\r\n\xEA\xEB\xFE\xF7=\xE4\xE0\r\n", "\xD1\xE5\xF0\xE2\xE5\xF0",
       "\xEA\xEB\xFE\xF7", "-", "\xE4\xE0"},
      {"names asked with blanks around them", "[S]\r\nKey=v\r\n", " S ", "\tKey ", "-", "v"},
      {"blanks around name and value removed", "[S]\r\n  Key \t=   two words \t \r\n", "S", "Key",
       "-", "two words"},
      {"blanks inside the header removed", "[ S ]\r\nKey=v\r\n", "S", "Key", "-", "v"},
      {"value keeps later equal signs", "[S]\r\nKey=a=b\r\n", "S", "Key", "-", "a=b"},
      {"double quotes removed, inner blanks kept", "[S]\r\nKey=\" q \"\r\n", "S", "Key", "-",
       " q "},
      {"single quotes removed", "[S]\r\nKey='q'\r\n", "S", "Key", "-", "q"},
      {"unpaired quotes kept", "[S]\r\nKey=\"q'\r\n", "S", "Key", "-", "\"q'"},
      {"a lone quote kept", "[S]\r\nKey=\"\r\n", "S", "Key", "-", "\""},
      {"quotes inside kept", "[S]\r\nKey=a\"b\"\r\n", "S", "Key", "-", "a\"b\""},
      {"empty quotes give empty text", "[S]\r\nKey=\"\"\r\n", "S", "Key", "-", ""},
      {"empty value is not the default", "[S]\r\nKey=\r\n", "S", "Key", "dflt", ""},
      {"absent key gives the default", "[S]\r\nOther=1\r\n", "S", "Key", "dflt", "dflt"},
      {"key without equal sign gives the default", "[S]\r\nKey\r\n", "S", "Key", "dflt", "dflt"},
      {"missing section gives the default", "[S]\r\nKey=v\r\n", "T", "Key", "dflt", "dflt"},
      {"trailing blanks of the default removed", "[S]\r\n", "S", "Key", "dflt  ", "dflt"},
      {"a commented key is not the key", "[S]\r\n;Key=old\r\nKey=new\r\n", "S", "Key", "-", "new"},
      {"a comment alone gives the default", "[S]\r\n; Key=old\r\n", "S", "Key", "dflt", "dflt"},
      {"other sections do not leak", "[A]\r\nKey=a\r\n[B]\r\nKey=b\r\n[C]\r\nKey=c\r\n", "B", "Key",
       "-", "b"},
      {"a key before every header belongs to none", "Key=top\r\n[S]\r\n", "S", "Key", "dflt",
       "dflt"},
      {"first of duplicate keys wins", "[S]\r\nKey=first\r\nKey=second\r\n", "S", "Key", "-",
       "first"},
      {"first of duplicate sections wins", "[S]\r\nKey=1\r\n[s]\r\nKey=2\r\n", "S", "Key", "-",
       "1"},
      {"bare line feeds end lines", "[S]\nKey=v\nNext=w\n", "S", "Next", "-", "w"},
      {"last line without line end", "[S]\r\nKey=v", "S", "Key", "-", "v"},
      {"long value cut at 2047 characters", "[S]\r\nKey=" + kLong + "\r\n", "S", "Key", "-",
       kLong.substr(0, 2047)},
      {"empty file gives the default", "", "S", "Key", "dflt", "dflt"},
  };
}

// Each case gets its own file, numbered from case1.ini, in one folder that goes when the test
// ends.
TEST(ProfileString, FollowsTheWindowsRules) {
  platform::testing::ScratchFolder folder;
  int number = 0;
  for (const ProfileCase& c : Cases()) {
    // The cases share the same assertion lines, so a failure needs the case's name to be traced
    // back to its row.
    SCOPED_TRACE(c.name);
    // A file per case: the Windows profile functions keep recently read files cached.
    const std::string file = folder.File("case" + std::to_string(++number) + ".ini");
    // Stops the test when the file cannot be written: the cases that expect the default would
    // otherwise pass without their content being read.
    ASSERT_TRUE(platform::WriteWholeFile(file, c.content));
    // A mismatch is recorded and the loop goes on, so one run shows each case that differs.
    EXPECT_EQ(platform::ProfileString(file, c.section, c.key, c.default_value), c.expected);
  }
}

// The folder exists but the file does not; the lookup must answer as it does for an absent key.
TEST(ProfileString, MissingFileGivesTheDefault) {
  platform::testing::ScratchFolder folder;
  EXPECT_EQ(platform::ProfileString(folder.File("absent.ini"), "S", "Key", "dflt"), "dflt");
}

}  // namespace
