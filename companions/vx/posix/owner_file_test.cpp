// Settings files rewritten by the key tool keep the owner, group and mode the administrator
// gave them; keys and files that were not there are owner-only.
#include "companions/vx/owner_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/testing/scratch_folder.h"

namespace vx {
namespace {

std::string Read(const std::string& path) { return platform::testing::ReadWholeFile(path); }

TEST(OwnerFileTest, ARewriteKeepsOwnerGroupAndMode) {
  platform::testing::ScratchFolder folder;
  const std::string file = folder.File("VX.ini");
  // Another owner and group only root may give; a user gives its own with another mode.
  const bool root = ::geteuid() == 0;
  const uid_t owner = root ? 4711 : ::geteuid();
  const gid_t group = root ? 4712 : ::getegid();
  for (const mode_t mode : {0640, 0604, 0660, 0600, 0444}) {
    SCOPED_TRACE(mode);
    std::string error;
    ::unlink(file.c_str());
    ASSERT_TRUE(WriteOwnerOnlyFile(file, "old\n", &error)) << error;
    ASSERT_EQ(::chown(file.c_str(), owner, group), 0);
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    const std::string before = AccessOf(file);
    ASSERT_TRUE(ReplaceFileKeepingAccess(file, "new\n", &error)) << error;
    EXPECT_EQ(Read(file), "new\n");
    EXPECT_EQ(AccessOf(file), before);
  }
  // Owner-only when there was none, whatever the umask.
  const mode_t umask_before = ::umask(0);
  std::string error;
  ASSERT_TRUE(ReplaceFileKeepingAccess(folder.File("fresh.ini"), "x\n", &error)) << error;
  ::umask(umask_before);
  EXPECT_TRUE(IsOwnerOnly(folder.File("fresh.ini")));
  EXPECT_FALSE(std::filesystem::exists(folder.File("fresh.ini.new")));
}

TEST(OwnerFileTest, TheServiceAccountsReadingIsToldByOwnerGroupAndMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to other accounts needs root";
  platform::testing::ScratchFolder folder;
  const std::string record = folder.File("VX.inforce"), file = folder.File("VX.ini");
  std::string error;
  ASSERT_TRUE(WriteOwnerOnlyFile(record, "r\n", &error)) << error;
  ASSERT_TRUE(WriteOwnerOnlyFile(file, "s\n", &error)) << error;
  // The record's owner: an account without a name, in no group but its own number's.
  ASSERT_EQ(::chown(record.c_str(), 4711, 4711), 0);
  struct Case {
    uid_t owner;
    gid_t group;
    mode_t mode;
    bool readable;
  } const cases[] = {
      {0, 0, 0600, false}, {4711, 0, 0600, true}, {4711, 0, 0200, false},
      {0, 0, 0644, true},  {0, 0, 0640, false},   {4711, 0, 0044, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.owner << ":" << c.group << " " << std::oct << c.mode);
    ASSERT_EQ(::chown(file.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    std::string account;
    EXPECT_EQ(OwnerOfMayRead(record, file, &account), c.readable);
    EXPECT_EQ(account, "4711");
  }
  // Root reads everything.
  ASSERT_EQ(::chown(record.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);
  std::string account;
  EXPECT_TRUE(OwnerOfMayRead(record, file, &account));
  EXPECT_EQ(account, "root");
}

}  // namespace
}  // namespace vx

// Which modes of a key file count as its owner's alone: any bit for the group or for others
// makes a file readable, writable or runnable by someone else.
namespace {

TEST(OwnerOnlyFile, AnyBitForTheGroupOrOthersMakesAFileNotOwnerOnly) {
  platform::testing::ScratchFolder folder;
  const std::string path = folder.File("k.key");
  std::string error;
  ASSERT_TRUE(vx::WriteOwnerOnlyFile(path, "X25519=\n", &error)) << error;
  EXPECT_TRUE(vx::IsOwnerOnly(path)) << "as written";
  const struct {
    mode_t mode;
    bool owner_only;
  } cases[] = {
      {0600, true},  {0400, true},         {0200, true},  {0700, true},  {0000, true},
      {0640, false}, {0620, false},        {0610, false}, {0604, false}, {0602, false},
      {0601, false}, {0644, false},        {0660, false}, {0606, false}, {0607, false},
      {0670, false}, {0400 | 0004, false},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    EXPECT_EQ(vx::IsOwnerOnly(path), c.owner_only) << "mode " << std::oct << c.mode;
  }
  EXPECT_FALSE(vx::IsOwnerOnly(folder.File("missing.key")));
}

}  // namespace
