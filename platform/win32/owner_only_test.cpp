// What the platform creates on Windows gets the owner-only access list at creation, read back
// from the file system; what was there before keeps its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "platform/platform.h"
#include "platform/testing/owner_only_check.h"
#include "platform/testing/scratch_folder.h"

namespace {

using platform::testing::OwnerOnlyMismatch;
using platform::testing::ScratchFolder;

// A file made without security attributes: its list comes from the folder.
void MakePlainFile(const std::string& path) {
  HANDLE file = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
  ::CloseHandle(file);
}

bool OpenAndClose(const std::string& path) {
  const platform::FileHandle file = platform::OpenOrCreateShareRead(path);
  platform::CloseFile(file);
  return file != platform::kNoFile;
}

// The list as built, before any file system sees it: what Wine cannot show on a file.
TEST(OwnerOnly, TheListGrantsExactlyTheOwnerTheSystemAndAdministrators) {
  platform::win32::OwnerOnlySecurity security;
  ASSERT_NE(security.Attributes(), nullptr);
  EXPECT_FALSE(security.Attributes()->bInheritHandle);
  EXPECT_EQ(
      platform::testing::DescriptorMismatch(security.Attributes()->lpSecurityDescriptor, true), "");
  const auto accounts = platform::win32::OwnerOnlyAccounts();
  EXPECT_GE(accounts.size(), 2u);  // the owner may be the local system account itself
  EXPECT_LE(accounts.size(), 3u);
  for (const WELL_KNOWN_SID_TYPE type : {WinLocalSystemSid, WinBuiltinAdministratorsSid}) {
    platform::win32::Sid sid(SECURITY_MAX_SID_SIZE);
    DWORD size = SECURITY_MAX_SID_SIZE;
    ASSERT_TRUE(::CreateWellKnownSid(type, nullptr, sid.data(), &size));
    sid.resize(size);
    EXPECT_EQ(std::count(accounts.begin(), accounts.end(), sid), 1) << type;
  }
}

TEST(OwnerOnly, EveryFileAndFolderThePlatformMakesHasTheList) {
  ScratchFolder folder;
  struct Case {
    const char* made;
    std::function<bool(const std::string&)> make;
  };
  const Case cases[] = {
      {"Logs\\2024\\05", [](const std::string& path) { return platform::ForceDirectories(path); }},
      {"list.lst", [](const std::string& path) { return platform::WriteWholeFile(path, "a\r\n"); }},
      {"log.txt", OpenAndClose},
  };
  for (const Case& c : cases) {
    const std::string path = folder.File(c.made);
    ASSERT_TRUE(c.make(path)) << path;
    EXPECT_EQ(OwnerOnlyMismatch(path), "") << path;
  }
  // Every missing parent was made too, each with the list of its own.
  EXPECT_EQ(OwnerOnlyMismatch(folder.File("Logs")), "");
  EXPECT_EQ(OwnerOnlyMismatch(folder.File("Logs\\2024")), "");
}

TEST(OwnerOnly, WhatExistedKeepsItsList) {
  ScratchFolder folder;
  const std::string plain = folder.File("plain.txt");
  MakePlainFile(plain);
  // The check tells the inherited list from the owner-only one.
  ASSERT_NE(OwnerOnlyMismatch(plain), "");
  ASSERT_TRUE(platform::WriteWholeFile(plain, "replaced"));
  EXPECT_NE(OwnerOnlyMismatch(plain), "");
  ASSERT_TRUE(OpenAndClose(plain));
  EXPECT_NE(OwnerOnlyMismatch(plain), "");
  const std::string existing = folder.File("existing");
  ASSERT_TRUE(::CreateDirectoryA(existing.c_str(), nullptr));
  ASSERT_TRUE(platform::ForceDirectories(existing));
  EXPECT_NE(OwnerOnlyMismatch(existing), "");
}

}  // namespace
