// The store and its journal, made by the store, are the service's alone on Windows too: the
// owner-only access list, read back from the file system.
#include <gtest/gtest.h>

#include "companions/qk/codes.h"
#include "companions/qk/store.h"
#include "platform/testing/owner_only_check.h"
#include "platform/testing/scratch_folder.h"

namespace {

using platform::testing::OwnerOnlyMismatch;

TEST(StoreFiles, AMadeStoreAndItsJournalHaveTheOwnerOnlyList) {
  platform::testing::ScratchFolder folder;
  const std::string path = folder.File("QK.dat");
  {
    qk::FileStore store(qk::SystemFiles());
    ASSERT_EQ(store.Open({path, 16 * 4096, true}), qk::kOk);
  }
  EXPECT_EQ(OwnerOnlyMismatch(path), "");
  EXPECT_EQ(OwnerOnlyMismatch(path + ".jnl"), "");
}

}  // namespace
