#include "binding/uLibraryLoader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "binding/testing/loader_probe.h"
#include "platform/testing/scratch_folder.h"

namespace {

constexpr char kProbe[] = "loader_probe.dll";
constexpr char kProbeFolder[] = "loader_sub";  // holds a second copy, see CMakeLists.txt
using ProbeAnswer = loader_probe::AnswerProc;

std::string ExecutableFolder() { return platform::FolderPart(platform::ExecutablePath()); }

// The raising load's message, or "loaded"; the null-answering load must agree with it.
std::string LoadError(const std::string& name) {
  platform::LibHandle quiet = TryLoadLib(name);
  if (quiet) FreeLib(quiet);
  try {
    FreeLib(LoadLib(name));
  } catch (const Exception& e) {
    EXPECT_EQ(quiet, nullptr) << name;
    return e.Message();
  }
  EXPECT_NE(quiet, nullptr) << name;
  return "loaded";
}

// Every test runs in a working folder of its own, away from the executable's folder, so that
// only the loader's own fallback can find a library there.
class LibraryLoader : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::current_path(folder_.Prefix()); }
  void TearDown() override { std::filesystem::current_path(saved_); }

 private:
  std::filesystem::path saved_ = std::filesystem::current_path();
  platform::testing::ScratchFolder folder_;
};

TEST_F(LibraryLoader, BareNameLoadsFromTheExecutablesFolder) {
  for (auto load : {&LoadLib, &TryLoadLib}) {
    platform::LibHandle lib = load(kProbe);
    ASSERT_NE(lib, nullptr);
    auto answer = GetLibEntry<ProbeAnswer>(lib, "LoaderProbeAnswer");
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(platform::FolderPart(platform::ModulePath(reinterpret_cast<const void*>(answer))),
              ExecutableFolder());
    FreeLib(lib);
  }
}

TEST_F(LibraryLoader, LibrarySuffixInAnyCase) {
  platform::LibHandle lib = LoadLib("loader_probe.DLL");
  EXPECT_NE(GetLibSymbol(lib, "LoaderProbeAnswer"), nullptr);
  FreeLib(lib);
}

TEST_F(LibraryLoader, FailedNameWithAFolderIsQuotedUnchanged) {
  const std::string name = std::string("no_such_folder") + platform::PathSeparator() + kProbe;
  EXPECT_EQ(LoadError(name), "Can not load library \"" + name + "\"");
}

TEST_F(LibraryLoader, NameWithAFolderIsNotRetriedBesideTheExecutable) {
  const std::string name = std::string(kProbeFolder) + platform::PathSeparator() + kProbe;
  ASSERT_EQ(LoadError(ExecutableFolder() + name), "loaded");  // a retry there would succeed
  if (platform::LibHandle found = platform::LoadDynamicLibrary(name)) {
    // Windows looks for a relative name in the program's folder by itself.
    platform::FreeLibrary(found);
    GTEST_SKIP() << "the system's own search reaches the executable's folder";
  }
  EXPECT_EQ(LoadError(name), "Can not load library \"" + name + "\"");
}

TEST_F(LibraryLoader, DrivePartCountsAsAFolder) {
  if (!platform::IsPathDelimiter(':')) GTEST_SKIP() << "this system has no drive letters";
  const std::string name = std::string("D:") + kProbe;
  EXPECT_EQ(LoadError(name), "Can not load library \"" + name + "\"");
}

TEST_F(LibraryLoader, MissingLibraryIsQuotedUnchanged) {
  EXPECT_EQ(LoadError("no_such_library.dll"), "Can not load library \"no_such_library.dll\"");
}

TEST_F(LibraryLoader, SymbolsAreFoundByTheirExactName) {
  platform::LibHandle lib = LoadLib(kProbe);
  EXPECT_NE(GetLibSymbol(lib, "LoaderProbeAnswer"), nullptr);
  EXPECT_NE(FindLibEntry<ProbeAnswer>(lib, "LoaderProbeAnswer"), nullptr);
  for (const std::string name : {"loaderprobeanswer", "NoSuchEntry", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(FindLibEntry<ProbeAnswer>(lib, name.c_str()), nullptr);
    try {
      GetLibEntry<ProbeAnswer>(lib, name.c_str());
      ADD_FAILURE() << "found";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), "Unable to locate symbol \"" + name + "\"");
    }
  }
  FreeLib(lib);
}

TEST(LibraryLoaderErrors, LastSystemErrorIsTheCallingThreads) {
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

}  // namespace
