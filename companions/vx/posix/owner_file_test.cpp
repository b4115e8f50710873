// Which modes of a key file count as its owner's alone: any bit for the group or for others
// makes a file readable, writable or runnable by someone else.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "companions/vx/owner_file.h"
#include "platform/testing/scratch_folder.h"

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
