/*
 * Tests path splitting, folder creation and file writing against the real file system. Paths are
 * written with a neutral separator and converted by Native, so the same cases hold on each system.
 * Tests that create something do so under a ScratchFolder of their own and read the result back by
 * other means than the functions under test.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/platform.h"
#include "platform/testing/scratch_folder.h"

namespace {

using platform::testing::ReadWholeFile;
using platform::testing::ScratchFolder;

// '|' stands for the separator of the system the test runs on.
std::string Native(std::string path) {
  for (char& c : path) {
    if (c == '|') c = platform::PathSeparator();
  }
  return path;
}

TEST(Paths, FolderAndFileNameParts) {
  struct Case {
    std::string path, folder, file;
  };
  // The delimiter stays with the folder, so folder plus file name gives the path again; a path
  // without a delimiter is all file name.
  const Case cases[] = {
      {"dir|sub|name.ext", "dir|sub|", "name.ext"},
      {"name.ext", "", "name.ext"},
      {"|name", "|", "name"},
      {"dir|", "dir|", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(platform::FolderPart(Native(c.path)), Native(c.folder));
    EXPECT_EQ(platform::FileNamePart(Native(c.path)), Native(c.file));
  }
}

TEST(Paths, DriveCountsAsFolderWhereTheSystemHasDrives) {
  const bool drives = platform::IsPathDelimiter(':');
  EXPECT_EQ(platform::FolderPart("D:lib.dll"), drives ? "D:" : "");
  EXPECT_EQ(platform::FileNamePart("D:lib.dll"), drives ? "lib.dll" : "D:lib.dll");
  EXPECT_TRUE(platform::IsPathDelimiter(platform::PathSeparator()));
  EXPECT_FALSE(platform::IsPathDelimiter('.'));
}

// Its address lies in the test program itself, which gives ModulePath a module whose file is
// known.
void MarkerFunction() {}

TEST(Paths, ExecutableAndModulePaths) {
  const std::string exe = platform::ExecutablePath();
  EXPECT_TRUE(platform::FileExists(exe)) << exe;
  // rfind with position 0 tests for a prefix, so an ending such as ".exe" is accepted.
  EXPECT_EQ(platform::FileNamePart(exe).rfind("platform_test", 0), 0u) << exe;
  EXPECT_EQ(platform::ModulePath(reinterpret_cast<const void*>(&MarkerFunction)), exe);
}

TEST(Paths, FileExistsOnlyForFiles) {
  ScratchFolder folder;
  ASSERT_TRUE(platform::WriteWholeFile(folder.File("f.txt"), "x"));
  EXPECT_TRUE(platform::FileExists(folder.File("f.txt")));
  EXPECT_FALSE(platform::FileExists(folder.File("missing.txt")));
  EXPECT_FALSE(platform::FileExists(folder.Prefix()));
}

TEST(Paths, ForceDirectoriesCreatesEveryMissingLevel) {
  ScratchFolder folder;
  const std::string deep = folder.Prefix() + Native("a|b|c");
  EXPECT_TRUE(platform::ForceDirectories(deep));
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_TRUE(platform::ForceDirectories(deep + platform::PathSeparator()));  // exists: fine
  // Here "a" already exists and only "d" is missing; the trailing separator must not count as
  // another, nameless level.
  EXPECT_TRUE(platform::ForceDirectories(folder.Prefix() + Native("a|d|")));
  EXPECT_TRUE(std::filesystem::is_directory(folder.Prefix() + Native("a|d")));
}

TEST(Paths, ForceDirectoriesFailsBelowAFileAndForNothing) {
  ScratchFolder folder;
  ASSERT_TRUE(platform::WriteWholeFile(folder.File("plain"), "x"));
  // The parent "plain" exists but is no folder, so the recursion fails there and "sub" is not
  // attempted.
  EXPECT_FALSE(platform::ForceDirectories(folder.Prefix() + Native("plain|sub")));
  EXPECT_FALSE(platform::ForceDirectories(""));
}

TEST(Files, WriteWholeFileReplacesTheContent) {
  ScratchFolder folder;
  const std::string file = folder.File("whole.txt");
  // The length is given because the text holds a zero byte, where a plain literal would end: 12
  // letters and blanks, CR, LF, zero and "x" make 16.
  ASSERT_TRUE(platform::WriteWholeFile(file, std::string("long content\r\n\0x", 16)));
  EXPECT_EQ(ReadWholeFile(file), std::string("long content\r\n\0x", 16));
  // The new content is shorter on purpose: without truncation the tail of the old one would
  // remain.
  ASSERT_TRUE(platform::WriteWholeFile(file, "short"));
  EXPECT_EQ(ReadWholeFile(file), "short");
  EXPECT_FALSE(platform::WriteWholeFile(folder.Prefix() + Native("no|such|file"), "x"));
}

TEST(Files, SharedForReadingNotForWriting) {
  ScratchFolder folder;
  const std::string file = folder.File("shared.log");
  platform::FileHandle writer = platform::OpenOrCreateShareRead(file);
  ASSERT_NE(writer, platform::kNoFile);
  ASSERT_TRUE(platform::SeekToEnd(writer));
  ASSERT_TRUE(platform::WriteAll(writer, "first\r\n", 7));
  EXPECT_EQ(ReadWholeFile(file), "first\r\n");  // a reader gets in while the writer holds the file

  // The lock belongs to the open file, not the process, so even a second open from this same
  // process is refused.
  const platform::FileHandle second = platform::OpenOrCreateShareRead(file);
  EXPECT_EQ(second, platform::kNoFile);
  EXPECT_NE(platform::LastError(), 0u);
  // Closing kNoFile must do nothing, so callers need not test the handle first.
  platform::CloseFile(second);
  platform::CloseFile(writer);

  writer = platform::OpenOrCreateShareRead(file);  // opened unchanged, appended at the end
  ASSERT_NE(writer, platform::kNoFile);
  // A reopened file starts at position 0; without this seek "second" would overwrite "first".
  ASSERT_TRUE(platform::SeekToEnd(writer));
  ASSERT_TRUE(platform::WriteAll(writer, "second\r\n", 8));
  platform::CloseFile(writer);
  EXPECT_EQ(ReadWholeFile(file), "first\r\nsecond\r\n");
}

TEST(Files, OpenFailsInAMissingFolder) {
  ScratchFolder folder;
  EXPECT_EQ(platform::OpenOrCreateShareRead(folder.Prefix() + Native("none|x.log")),
            platform::kNoFile);
}

}  // namespace
