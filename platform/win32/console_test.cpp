// The standard output line goes through the process's standard handle.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/testing/scratch_folder.h"
#include "platform/win32/windows_api.h"

namespace {

// Runs `body` with the standard output handle replaced by `handle`.
template <typename Body>
void WithStdout(HANDLE handle, Body body) {
  // The standard handle belongs to the whole process, so it is put back after the body; otherwise
  // later output would go to a handle the test has closed.
  HANDLE saved = ::GetStdHandle(STD_OUTPUT_HANDLE);
  ::SetStdHandle(STD_OUTPUT_HANDLE, handle);
  body();
  ::SetStdHandle(STD_OUTPUT_HANDLE, saved);
}

TEST(WriteStdoutLine, TextThenCrLf) {
  platform::testing::ScratchFolder folder;
  const std::string path = folder.File("out.txt");
  HANDLE file = ::CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  WithStdout(file, [] {
    platform::WriteStdoutLine("first");
    // An empty text still gives a line end, so the file holds 5 + 2 + 2 = 9 bytes.
    platform::WriteStdoutLine("");
  });
  ::CloseHandle(file);
  EXPECT_EQ(platform::testing::ReadWholeFile(path), "first\r\n\r\n");
}

TEST(WriteStdoutLine, FailureRaises) {
  // A null handle is refused before a write is tried; the read-only handle below passes that check
  // and fails inside WriteAll, so both ways into the exception are covered.
  WithStdout(nullptr, [] { EXPECT_THROW(platform::WriteStdoutLine("lost"), Exception); });
  platform::testing::ScratchFolder folder;
  const std::string path = folder.File("read-only.txt");
  // The file has to exist beforehand, because OPEN_EXISTING does not create one.
  ASSERT_TRUE(platform::WriteWholeFile(path, ""));
  HANDLE read_only = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(read_only, INVALID_HANDLE_VALUE);
  WithStdout(read_only, [] { EXPECT_THROW(platform::WriteStdoutLine("lost"), Exception); });
  ::CloseHandle(read_only);
}

}  // namespace
