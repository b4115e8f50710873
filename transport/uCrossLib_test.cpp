#include "transport/uCrossLib.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "platform/testing.h"

namespace {

constexpr char kProbe[] = "crosslib_probe.dll";
constexpr char kProbeFolder[] = "crosslib_sub";  // holds a second copy, see CMakeLists.txt
using ProbeAnswer = int(ORL_STDCALL*)();

std::string ExecutableFolder() { return platform::FolderPart(platform::ExecutablePath()); }

std::string LoadError(const std::string& name) {
  try {
    FreeLib(LoadLib(name));
  } catch (const Exception& e) {
    return e.Message();
  }
  return "loaded";
}

// Every test runs in a working folder of its own, away from the executable's folder, so that
// only the binding's own fallback can find a library there.
class CrossLib : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::current_path(folder_.Prefix()); }
  void TearDown() override { std::filesystem::current_path(saved_); }

 private:
  std::filesystem::path saved_ = std::filesystem::current_path();
  platform::testing::ScratchFolder folder_;
};

TEST_F(CrossLib, BareNameLoadsFromTheExecutablesFolder) {
  platform::LibHandle lib = LoadLib(kProbe);
  ASSERT_NE(lib, nullptr);
  auto answer = reinterpret_cast<ProbeAnswer>(GetLibSymbol(lib, "CrossLibProbeAnswer"));
  EXPECT_EQ(answer(), 42);
  EXPECT_EQ(platform::FolderPart(platform::ModulePath(reinterpret_cast<const void*>(answer))),
            ExecutableFolder());
  FreeLib(lib);
}

TEST_F(CrossLib, LibrarySuffixInAnyCase) {
  platform::LibHandle lib = LoadLib("crosslib_probe.DLL");
  EXPECT_NE(GetLibSymbol(lib, "CrossLibProbeAnswer"), nullptr);
  FreeLib(lib);
}

TEST_F(CrossLib, FailedNameWithAFolderIsQuotedUnchanged) {
  const std::string name = std::string("no_such_folder") + platform::PathSeparator() + kProbe;
  EXPECT_EQ(LoadError(name), "Can not load library \"" + name + "\"");
}

TEST_F(CrossLib, NameWithAFolderIsNotRetriedBesideTheExecutable) {
  const std::string name = std::string(kProbeFolder) + platform::PathSeparator() + kProbe;
  ASSERT_EQ(LoadError(ExecutableFolder() + name), "loaded");  // a retry there would succeed
  if (platform::LibHandle found = platform::LoadLibrary(name)) {
    // Windows looks for a relative name in the program's folder by itself.
    platform::FreeLibrary(found);
    GTEST_SKIP() << "the system's own search reaches the executable's folder";
  }
  EXPECT_EQ(LoadError(name), "Can not load library \"" + name + "\"");
}

TEST_F(CrossLib, DrivePartCountsAsAFolder) {
  if (!platform::IsPathDelimiter(':')) GTEST_SKIP() << "this system has no drive letters";
  const std::string name = std::string("D:") + kProbe;
  EXPECT_EQ(LoadError(name), "Can not load library \"" + name + "\"");
}

TEST_F(CrossLib, MissingLibraryIsQuotedUnchanged) {
  EXPECT_EQ(LoadError("no_such_library.dll"), "Can not load library \"no_such_library.dll\"");
}

TEST_F(CrossLib, SymbolsAreFoundByTheirExactName) {
  platform::LibHandle lib = LoadLib(kProbe);
  EXPECT_NE(GetLibSymbol(lib, "CrossLibProbeAnswer"), nullptr);
  for (const std::string name : {"crosslibprobeanswer", "NoSuchEntry", ""}) {
    SCOPED_TRACE(name);
    try {
      GetLibSymbol(lib, name);
      ADD_FAILURE() << "found";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), "Unable to locate symbol \"" + name + "\"");
    }
  }
  FreeLib(lib);
}

TEST(CrossLibErrors, LastSystemErrorIsTheCallingThreads) {
  uint32_t other = 0;
  std::thread([&other] {
    platform::SetLastError(9);
    other = LastSystemError();
  }).join();
  EXPECT_EQ(other, 9u);
  // Starting and joining the thread are system calls too: set the code only now.
  platform::SetLastError(5);
  EXPECT_EQ(LastSystemError(), 5u);
}

TEST(CrossLibSemaphores, CountsAreTakenOneByOne) {
  platform::SemHandle empty = SemaphoreCreate(0);
  EXPECT_FALSE(SemaphoreWait(empty, 0));
  SemaphoreRelease(empty);
  EXPECT_TRUE(SemaphoreWait(empty, 0));
  EXPECT_FALSE(SemaphoreWait(empty, 0));
  SemaphoreClose(empty);

  platform::SemHandle two = SemaphoreCreate(2);
  EXPECT_TRUE(SemaphoreWait(two, 0));
  EXPECT_TRUE(SemaphoreWait(two, 0));
  EXPECT_FALSE(SemaphoreWait(two, 0));
  SemaphoreClose(two);
}

TEST(CrossLibSemaphores, ReleaseAtTheLargestCountIsHarmless) {
  platform::SemHandle full = SemaphoreCreate(INT32_MAX);
  ASSERT_NE(full, nullptr);
  SemaphoreRelease(full);
  EXPECT_TRUE(SemaphoreWait(full, 0));
  SemaphoreClose(full);
}

}  // namespace
