#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/testing/scratch_folder.h"

namespace {

// Windows matches names without case in the whole ANSI code page; Wine's profile functions
// fold only the Latin letters, so this case is checked here and not in the shared table.
TEST(ProfileString, CyrillicNamesMatchWithoutCase) {
  platform::testing::ScratchFolder folder;
  const std::string file = folder.File("cyrillic.ini");
  ASSERT_TRUE(
      platform::WriteWholeFile(file, "[\xD1\xE5\xF0\xE2\xE5\xF0]\r\n\xEA\xEB\xFE\xF7=1\r\n"));
  EXPECT_EQ(platform::ProfileString(file, "\xD1\xC5\xD0\xC2\xC5\xD0", "\xCA\xCB\xDE\xD7", "-"),
            "1");
}

}  // namespace
