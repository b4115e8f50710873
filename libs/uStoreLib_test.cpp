// The store binding, bound for real: stand-in libraries by path, and the bare name "QK.dll"
// only when a test puts a library beside the test program. This unit is compiled to
// Windows-1251, so its Russian texts are the bytes the binding must give.
#include "libs/uStoreLib.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "binding/uLibraryLoader.h"
#include "libs/testing/uStoreStandIn.h"
#include "platform/testing/scratch_folder.h"

namespace {

namespace fs = std::filesystem;

std::string TestFolder() { return platform::FolderPart(platform::ExecutablePath()); }

// TestFolder ends in a separator, which has to go before FolderPart can step up a level:
// "bin/test/" becomes "bin/test", and its folder part is "bin/".
std::string BinFolder() {
  std::string folder = TestFolder();
  folder.pop_back();
  return platform::FolderPart(folder);
}

std::string LibraryIn(const std::string& folder) { return folder + "QK.dll"; }

std::string StandIn(const std::string& name) {
  return LibraryIn(BinFolder() + name + platform::PathSeparator());
}

// The file behind a ".dll" name: the platform loads "QK.so" for it where that is the form.
fs::path BuiltFile(const std::string& dll_name) {
  fs::path path(dll_name);
  // The ".so" name is returned unchecked, so when neither form was built, the copy in
  // PlaceBesideTest raises and the test fails there.
  return fs::exists(path) ? path : path.replace_extension(".so");
}

// The bare name "QK.dll" finds this copy beside the test program.
void PlaceBesideTest(const std::string& library) {
  fs::path from = BuiltFile(library);
  const fs::path to = TestFolder() + "QK" + from.extension().string();
  fs::remove(to);  // MinGW's copy_file cannot overwrite
  fs::copy_file(from, to);
}

// Removing a file that does not exist is no error, so this can run whether or not a test placed
// anything. The library must be unloaded first, because Windows refuses to delete a loaded DLL.
void RemoveBesideTest() {
  for (const char* name : {"QK.dll", "QK.so", "QK.ini"}) fs::remove(TestFolder() + name);
}

// The state of a stand-in, reached through a handle of its own on the same module.
class StandInView {
 public:
  // Clears the record on construction, so counts and results left by earlier calls are gone. Build
  // the view before the calls that are to be counted.
  explicit StandInView(const std::string& library) : lib_(LoadLib(library)) {
    using TStateProc = TStoreStandInState*(ORL_STDCALL*)();
    state_ = reinterpret_cast<TStateProc>(GetLibSymbol(lib_, "StandIn_State"))();
    *state_ = TStoreStandInState{};
  }
  // Gives back only the view's own handle; a binding to the same module keeps it loaded until
  // FreeStoreLibrary.
  ~StandInView() { FreeLib(lib_); }
  StandInView(const StandInView&) = delete;
  StandInView& operator=(const StandInView&) = delete;
  TStoreStandInState* operator->() const { return state_; }

 private:
  platform::LibHandle lib_;
  TStoreStandInState* state_;
};

uint8_t Buffer[16];

struct GuardedCall {
  const char* name;
  TStoreEntry entry;
  int32_t (*call)();
};
const GuardedCall kCalls[] = {
    {"StoreInitialize", kInitialize, [] { return StoreInitialize(2); }},
    {"StoreFinalize", kFinalize, [] { return StoreFinalize(); }},
    {"StoreReadData", kReadData, [] { return StoreReadData(Buffer, 1, 2); }},
    {"StoreWriteData", kWriteData, [] { return StoreWriteData(Buffer, 1, 2); }},
};

void ExpectEveryCall(int32_t code) {
  for (const GuardedCall& c : kCalls) EXPECT_EQ(c.call(), code) << c.name;
}

// Catches only the loader's Exception, so another type escapes and fails the test; the fallback
// text equals none of the messages expected here.
std::string LoadError(const std::string& library) {
  try {
    LoadStoreLibrary(library);
  } catch (const Exception& error) {
    return error.Message();
  }
  return "no exception";
}

// The binding is shared by the whole process, so each test starts and ends unbound and with no
// library beside the program. Freeing comes before removing, since a file still loaded could not
// be deleted on Windows.
class StoreBinding : public ::testing::Test {
 protected:
  void SetUp() override {
    FreeStoreLibrary();
    RemoveBesideTest();
  }
  void TearDown() override { SetUp(); }
};

TEST(StoreErrorText, GivesTheTextOfEachCode) {
  const struct {
    int32_t code;
    const char* text;
  } cases[] = {
      {0, "Нет ошибок"},
      {1, "Отсутствует хранилище данных (файл, ключ и т.д.)"},
      {2, "Выход за границы файла при чтении или записи"},
      {3, "Неверный идентификатор хранилища данных (файл, ключ и т.д.)"},
      {5, "Ошибка чтения ключа"},
      {6, "Ошибка записи ключа"},
      {7, "Библиотека QK.dll не инициализирована"},
      {252, "Не найдена библиотека QK.DLL"},
      {254, "Внутренняя ошибка в библиотеке QK.dll"},
      {255, "В библиотеке QK.DLL не найдена требуемая функция"},
  };
  for (const auto& c : cases) EXPECT_EQ(StoreErrorText(c.code), c.text) << c.code;
}

TEST(StoreErrorText, AnyOtherCodeIsUnknownInWindows1251) {
  // Spelled out as bytes, one per character, so this check does not depend on the character set
  // this unit is compiled to.
  const std::string unknown =
      "\xCD\xE5\xE8\xE7\xE2\xE5\xF1\xF2\xED\xE0\xFF\x20\xEE\xF8\xE8\xE1\xEA\xE0\x2E";
  // The values sit in the gaps and at the edges of the known codes, such as 4 between 3 and 5 and
  // 253 between 252 and 254, with negative codes and both ends of the range.
  for (int32_t code : {4, 8, 10, 251, 253, 256, -1, INT32_MIN, INT32_MAX}) {
    EXPECT_EQ(StoreErrorText(code), unknown) << code;
  }
}

// Shows that a failed load is not remembered: after three answers of 252 the same call succeeds as
// soon as a library is there, with no explicit load in between.
TEST_F(StoreBinding, AbsentLibraryAnswers252AtEveryCallAndIsTriedAgainEachTime) {
  for (const GuardedCall& c : kCalls) {
    EXPECT_EQ(c.call(), 252) << c.name;
    EXPECT_EQ(c.call(), 252) << c.name;
    EXPECT_EQ(CheckStoreLibrary(), 252);
    PlaceBesideTest(StandIn("storelib_full"));
    {
      StandInView library(LibraryIn(TestFolder()));
      library->Result = 41;
      EXPECT_EQ(c.call(), 41) << c.name;
      EXPECT_EQ(library->Calls[c.entry], 1) << c.name;
      // The binding lets go here and the view at the end of the block, so the file is unloaded
      // before RemoveBesideTest deletes it.
      FreeStoreLibrary();
    }
    RemoveBesideTest();
  }
}

TEST_F(StoreBinding, AbsentPathRaisesWithTheNameAndStaysUnbound) {
  const std::string absent = StandIn("storelib_absent");
  EXPECT_EQ(LoadError(absent), "Can not load library \"" + absent + "\"");
  EXPECT_FALSE(TryLoadStoreLibrary(absent));
  // The failed load by path left no handle, so each call goes on to try the bare name, finds
  // nothing and answers 252.
  ExpectEveryCall(252);
}

TEST_F(StoreBinding, BoundCallsPassArgumentsAndResultsUnchanged) {
  const std::string full = StandIn("storelib_full");
  LoadStoreLibrary(full);
  StandInView library(full);
  for (uint32_t type : {0u, 2u, 255u}) {
    // Preset to a value that is none of the types tried, so a call that never arrives cannot pass
    // on an old value.
    library->LastType = 0xA5A5A5A5;
    EXPECT_EQ(StoreInitialize(type), 0);
    EXPECT_EQ(library->LastType, type);
  }
  for (int32_t result : {-1, 1, 7, 300, INT32_MIN}) {
    library->Result = result;
    ExpectEveryCall(result);
  }
  // Result still holds INT32_MIN from the last round of the loop above, hence the expected answer
  // here and for the write below.
  EXPECT_EQ(StoreReadData(Buffer + 3, 0xFFFF, 4096), INT32_MIN);
  EXPECT_EQ(library->LastBuffer, Buffer + 3);
  EXPECT_EQ(library->LastOffset, 0xFFFFu);
  EXPECT_EQ(library->LastLength, 4096u);
  EXPECT_EQ(StoreWriteData(Buffer + 5, 7, 0), INT32_MIN);
  EXPECT_EQ(library->LastBuffer, Buffer + 5);
  EXPECT_EQ(library->LastOffset, 7u);
  EXPECT_EQ(library->LastLength, 0u);
}

TEST_F(StoreBinding, LoadingWhileBoundChangesNothing) {
  const std::string full = StandIn("storelib_full");
  LoadStoreLibrary(full);
  StandInView library(full);
  EXPECT_NO_THROW(LoadStoreLibrary(StandIn("storelib_nowrite")));
  EXPECT_NO_THROW(LoadStoreLibrary(StandIn("storelib_absent")));
  // True although the path does not exist: with a handle set, LoadStoreLibrary returns before it
  // looks at the name.
  EXPECT_TRUE(TryLoadStoreLibrary(StandIn("storelib_absent")));
  // The nowrite variant would answer 255 here, so 0 shows that the first library is still the
  // bound one.
  EXPECT_EQ(StoreWriteData(Buffer, 0, 1), 0);
  EXPECT_EQ(library->Calls[kWriteData], 1);
}

// Entry points are looked up in the order Initialize, Finalize, ReadData, WriteData, and the first
// missing one ends the search. Without qk_Finalize only Initialize is bound, and both data calls
// answer 255 because they were never looked up.
TEST_F(StoreBinding, MissingEntryPointLeavesThoseFoundBeforeItBoundUntilFreed) {
  const struct {
    const char* folder;
    const char* missing;
    bool bound[4];  // in the order of kCalls
  } cases[] = {
      {"storelib_nowrite", "qk_WriteData", {true, true, true, false}},
      {"storelib_nofinalize", "qk_Finalize", {true, false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string partial = StandIn(c.folder);
    EXPECT_EQ(LoadError(partial), std::string("Unable to locate symbol \"") + c.missing + "\"");
    {
      StandInView library(partial);
      library->Result = 33;
      // A library beside the test would be found if the binding tried again; it must not.
      PlaceBesideTest(StandIn("storelib_full"));
      // The handle was stored before the entry point lookup raised, so the library counts as bound
      // although loading it failed.
      EXPECT_EQ(CheckStoreLibrary(), 0);
      EXPECT_TRUE(TryLoadStoreLibrary(StandIn("storelib_full")));
      for (int round = 0; round < 2; ++round) {
        for (const GuardedCall& call : kCalls) {
          EXPECT_EQ(call.call(), c.bound[call.entry] ? 33 : 255) << call.name;
          // A bound entry has been reached once after round 0 and twice after round 1; a missing
          // one stays at 0, as the guard answers in its place.
          EXPECT_EQ(library->Calls[call.entry], c.bound[call.entry] ? round + 1 : 0) << call.name;
        }
      }
      FreeStoreLibrary();
    }
    // Unbound again: the bare name finds nothing (no module of that name stays loaded).
    RemoveBesideTest();
    ExpectEveryCall(252);
    // The load fails again yet leaves the handle and the first entry points set, which is why the
    // next line gets through. It answers 0, not 33, because the module was unloaded in between.
    EXPECT_FALSE(TryLoadStoreLibrary(partial));
    EXPECT_EQ(StoreInitialize(2), 0);
    EXPECT_EQ(StoreWriteData(Buffer, 0, 1), 255);
    FreeStoreLibrary();
  }
}

TEST_F(StoreBinding, ReadAfterFreeLoadsTheLibraryAgainButDoesNotInitialiseIt) {
  platform::testing::ScratchFolder scratch;
  PlaceBesideTest(LibraryIn(BinFolder()));
  std::ofstream(TestFolder() + "QK.ini", std::ios::binary)
      << "[Type2]\r\nPath=" << scratch.File("store.dat") << "\r\nSize=4096\r\n";
  const uint8_t written[4] = {1, 2, 3, 4};
  uint8_t read[4] = {};
  ASSERT_EQ(StoreInitialize(2), 0);
  ASSERT_EQ(StoreWriteData(written, 100, 4), 0);
  FreeStoreLibrary();
  // The read binds the library again by itself, but the guard only loads and never initialises, so
  // the library's own answer 7 comes back.
  EXPECT_EQ(StoreReadData(read, 100, 4), 7);
  ASSERT_EQ(StoreInitialize(2), 0);
  EXPECT_EQ(StoreReadData(read, 100, 4), 0);
  // The bytes written before the library was freed are read back, so they were kept in the store
  // and not in the unloaded module.
  EXPECT_EQ(std::memcmp(read, written, 4), 0);
  EXPECT_EQ(StoreFinalize(), 0);
}

// The deferred pair is bound only whole: a library with both passes the calls through, one
// with four entry points or half the pair keeps the one-by-one path, and the pair answers 255.
TEST_F(StoreBinding, DeferredWriteAndCommitAreBoundOnlyAsAPair) {
  struct Case {
    const char* folder;
    bool pair;
  };
  for (const Case c : {Case{"storelib_full", false}, Case{"storelib_nocommit", false},
                       Case{"storelib_deferring", true}}) {
    SCOPED_TRACE(c.folder);
    const std::string library = StandIn(c.folder);
    StandInView state(library);
    LoadStoreLibrary(library);
    EXPECT_EQ(StoreDefersWrites(), c.pair);
    state->Result = 6;
    state->CommitResult = 5;
    EXPECT_EQ(StoreWriteDeferred(Buffer + 2, 9, 3), c.pair ? 6 : 255);
    EXPECT_EQ(StoreCommit(), c.pair ? 5 : 255);
    EXPECT_EQ(state->Calls[kWriteDeferred], c.pair ? 1 : 0);
    EXPECT_EQ(state->Calls[kCommit], c.pair ? 1 : 0);
    if (c.pair) {
      EXPECT_EQ(state->LastBuffer, Buffer + 2);
      EXPECT_EQ(state->LastOffset, 9u);
      EXPECT_EQ(state->LastLength, 3u);
    }
    EXPECT_EQ(state->Calls[kWriteData], 0);  // never taken for the deferred write
    FreeStoreLibrary();
    EXPECT_FALSE(StoreDefersWrites());
  }
}

}  // namespace

// Notices are asked only of a library that has qk_Notices, and each line is taken once; one
// without it, or none bound, has nothing to tell.
TEST_F(StoreBinding, NoticesAreTakenLineByLineOnlyFromALibraryThatHasThem) {
  EXPECT_TRUE(StoreNotices().empty());  // not bound: nothing to ask, nothing loaded
  struct Case {
    const char* folder;
    std::vector<std::string> told;
  };
  for (const Case& c : {Case{"storelib_full", {}}, Case{"storelib_deferring", {}},
                        Case{"storelib_notices", {"the first", "", "the third: SQLSTATE 08001"}}}) {
    SCOPED_TRACE(c.folder);
    const std::string library = StandIn(c.folder);
    StandInView state(library);
    LoadStoreLibrary(library);
    std::snprintf(state->Notices, sizeof state->Notices, "%s",
                  "the first\n\nthe third: SQLSTATE 08001");
    EXPECT_EQ(StoreNotices(), c.told);
    EXPECT_TRUE(StoreNotices().empty()) << "taken once";
    FreeStoreLibrary();
  }
}
