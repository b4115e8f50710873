// Settings files rewritten by the key tool keep the owner and access list the administrator
// gave them; files that were not there are owner-only.
#include "companions/vx/owner_file.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "platform/testing/owner_only_check.h"
#include "platform/testing/scratch_folder.h"

namespace vx {
namespace {

// Gives the file a protected list, in the system's descriptor text.
bool GiveList(const std::string& path, const char* list) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(list, SDDL_REVISION_1, &sd, nullptr)) {
    return false;
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  const bool ok =
      GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) &&
      SetNamedSecurityInfoA(const_cast<char*>(path.c_str()), SE_FILE_OBJECT,
                            DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, dacl, nullptr) == ERROR_SUCCESS;
  LocalFree(sd);
  return ok;
}

TEST(OwnerFileTest, ARewriteKeepsTheAccessList) {
  platform::testing::ScratchFolder folder;
  const std::string file = folder.File("VX.ini");
  std::string error;
  // Everyone may read; the same with the local system account; the owner alone (as made).
  for (const char* list : {"D:P(A;;FA;;;OW)(A;;FR;;;WD)", "D:P(A;;FA;;;SY)(A;;FA;;;OW)(A;;FR;;;WD)",
                           static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(list ? list : "owner-only");
    DeleteFileA(file.c_str());
    ASSERT_TRUE(WriteOwnerOnlyFile(file, "old\n", &error)) << error;
    if (list) {
      ASSERT_TRUE(GiveList(file, list));
    }
    const std::string before = AccessOf(file);
    ASSERT_FALSE(before.empty());
    const bool shared = list != nullptr;
    ASSERT_EQ(before.find(";WD)") != std::string::npos, shared) << before;
    ASSERT_TRUE(ReplaceFileKeepingAccess(file, "new\n", &error)) << error;
    EXPECT_EQ(platform::testing::ReadWholeFile(file), "new\n");
    EXPECT_EQ(AccessOf(file), before);
    EXPECT_EQ(IsOwnerOnly(file), !shared) << AccessOf(file);
  }
  // The owner-only writer still closes it again, and a file that was not there is owner-only.
  ASSERT_TRUE(ReplaceOwnerOnlyFile(file, "again\n", &error)) << error;
  EXPECT_TRUE(IsOwnerOnly(file)) << AccessOf(file);
  ASSERT_TRUE(ReplaceFileKeepingAccess(folder.File("fresh.ini"), "x\n", &error)) << error;
  EXPECT_TRUE(IsOwnerOnly(folder.File("fresh.ini"))) << AccessOf(folder.File("fresh.ini"));
}

// Keys and settings get the one owner-only list of everything private the system makes: the
// service reads what the key tool writes, and any administrator may rotate it.
TEST(OwnerFileTest, NewFilesHaveTheOwnerOnlyListOfThePlatform) {
  platform::testing::ScratchFolder folder;
  std::string error;
  ASSERT_TRUE(WriteOwnerOnlyFile(folder.File("server.key"), "k\n", &error)) << error;
  ASSERT_TRUE(ReplaceOwnerOnlyFile(folder.File("VX.ini"), "s\n", &error)) << error;
  for (const char* name : {"server.key", "VX.ini"}) {
    const std::string path = folder.File(name);
    EXPECT_EQ(platform::testing::OwnerOnlyMismatch(path), "") << AccessOf(path);
    EXPECT_TRUE(IsOwnerOnly(path)) << AccessOf(path);
  }
}

}  // namespace
}  // namespace vx
