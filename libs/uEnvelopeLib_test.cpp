// The envelope library binding, driven through stand-in libraries and the real library.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "binding/uLibraryLoader.h"
#include "libs/uEnvelopeLib.h"
#include "platform/platform.h"
#include "companions/vx/testing/vx_test_support.h"

namespace {

// vx_api::TwoPass over the guarded call, as a caller wanting the whole output would use it.
int32_t TwoPassOverTheGuardedCall(int32_t type, uint32_t direction, const void* in, uint32_t in_len,
                                  std::vector<uint8_t>* out) {
  return vx_api::TwoPass(
      [&](void* out_data, uint16_t* out_len) {
        return EnvelopeData(type, direction, in, in_len, out_data, out_len);
      },
      out);
}

namespace fs = std::filesystem;

constexpr char kEcho[] = "vx_standin_echo.dll";
constexpr char kNoSymbol[] = "vx_standin_nosym.dll";
constexpr char kDataOnly[] = "vx_standin_dataonly.dll";  // without vxl_DataPeer
constexpr char kNoNotices[] = "vx_standin_nonotices.dll";

// No separator is added here, so FolderPart has to return the folder with its trailing one.
std::string BinFile(const std::string& name) {
  return platform::FolderPart(platform::ExecutablePath()) + name;
}

// "VX.dll" in the folder: a copy of a built library under the name the binding loads.
std::string PlaceAsVx(const platform::testing::ScratchFolder& folder,
                      const std::string& built_file) {
  // The copy keeps the built file's own extension, while the returned path ends in .dll, the form
  // of name the binding is given.
  fs::copy_file(BinFile(built_file),
                folder.path() / ("VX" + fs::path(built_file).extension().string()));
  return folder.File("VX.dll");
}

// An empty result means that the load raised nothing, either because it worked or because a
// library was loaded already.
std::string LoadMessage() {
  try {
    LoadEnvelopeLibrary();
  } catch (const Exception& e) {
    return e.Message();
  }
  return "";
}

class BindingTest : public ::testing::Test {
 protected:
  // The binding is process-wide, so a library left loaded would serve the next test whatever name
  // that test sets.
  void TearDown() override {
    FreeEnvelopeLibrary();
    SetEnvelopeLibraryNameForTests("VX.dll");
  }

  // The echo stand-in's call count, read from the same loaded module.
  static int32_t EchoCalls() {
    // Loading a module that is already in the process adds a reference to it, so this sees the
    // counter that the binding's calls raise, and FreeLib gives back just this reference.
    platform::LibHandle lib = LoadLib(kEcho);
    using Calls = int32_t(ORL_STDCALL*)();
    const int32_t calls = reinterpret_cast<Calls>(GetLibSymbol(lib, "standin_Calls"))();
    FreeLib(lib);
    return calls;
  }

  // Gives the echo stand-in a notice to tell.
  static void EchoNotice(const char* line) {
    platform::LibHandle lib = LoadLib(kEcho);
    using Add = void(ORL_STDCALL*)(const char*);
    reinterpret_cast<Add>(GetLibSymbol(lib, "standin_AddNotice"))(line);
    FreeLib(lib);
  }

  uint8_t out_[64] = {};
  // In: the room in out_; out: the size produced or needed. Tests set it back to 64 before a call
  // that follows a successful one.
  uint16_t length_ = sizeof out_;
};

TEST_F(BindingTest, NoticesAreTakenOnceLineByLine) {
  EXPECT_TRUE(EnvelopeNotices().empty());  // not bound: nothing to ask
  SetEnvelopeLibraryNameForTests(kEcho);
  ASSERT_EQ(CheckEnvelopeLibrary(), 0);
  EXPECT_TRUE(EnvelopeNotices().empty());
  EchoNotice("the first");
  EchoNotice(std::string(300, 'x').c_str());
  EXPECT_EQ(EnvelopeNotices(), (std::vector<std::string>{"the first", std::string(300, 'x')}));
  EXPECT_TRUE(EnvelopeNotices().empty());
  EXPECT_EQ(EnvelopeData(3, 1, "a", 1, out_, &length_), 3);
}

TEST_F(BindingTest, ALibraryWithoutNoticesIsBoundAsBefore) {
  SetEnvelopeLibraryNameForTests(kNoNotices);
  EXPECT_EQ(LoadMessage(), "");
  EXPECT_TRUE(EnvelopeNotices().empty());
  EXPECT_EQ(EnvelopeData(6, 1, "ab", 2, out_, &length_), 6);
  EXPECT_EQ(length_, 6);
}

TEST_F(BindingTest, AnAbsentLibraryAnswers252OnEveryCallAndIsTriedAgain) {
  platform::testing::ScratchFolder folder;
  const std::string name = folder.File("VX.dll");
  SetEnvelopeLibraryNameForTests(name);
  EXPECT_EQ(EnvelopeData(5, 1, "ab", 2, out_, &length_), 252);
  EXPECT_EQ(EnvelopeData(5, 1, "ab", 2, out_, &length_), 252);
  EXPECT_EQ(CheckEnvelopeLibrary(), 252);
  EXPECT_FALSE(TryLoadEnvelopeLibrary());
  EXPECT_EQ(LoadMessage(), "Can not load library \"" + name + "\"");
  // The guard returns before any library code runs, so the length is still 64.
  EXPECT_EQ(length_, sizeof out_);
  // With the file now in place the same call succeeds, which shows that the earlier failures were
  // not remembered. The echo library answers with the type, here 5.
  PlaceAsVx(folder, ECHO_FILE_NAME);
  EXPECT_EQ(EnvelopeData(5, 1, "ab", 2, out_, &length_), 5);
}

TEST_F(BindingTest, ALibraryWithoutTheEntryPointIsHalfBoundUntilFreed) {
  SetEnvelopeLibraryNameForTests(kNoSymbol);
  // The exception comes after the handle was stored, so the next call answers 255 and not 252.
  EXPECT_EQ(LoadMessage(), "Unable to locate symbol \"vxl_Data\"");
  EXPECT_EQ(EnvelopeData(5, 1, "ab", 2, out_, &length_), 255);
  // The check looks at the handle alone, so a half-bound library counts as loaded.
  EXPECT_EQ(CheckEnvelopeLibrary(), 0);
  EXPECT_EQ(LoadMessage(), "");  // loaded already: nothing is tried
  EXPECT_EQ(EnvelopeData(5, 1, "ab", 2, out_, &length_), 255);
  FreeEnvelopeLibrary();
  EXPECT_EQ(EnvelopeData(5, 1, "ab", 2, out_, &length_), 252);  // the attempt fails on the look-up
  EXPECT_EQ(EnvelopeData(5, 1, "ab", 2, out_, &length_), 255);
  EXPECT_EQ(EnvelopeData(5, 1, "ab", 2, out_, &length_), 255);
}

TEST_F(BindingTest, TheGuardedCallPassesItsArgumentsAndResultUnchanged) {
  SetEnvelopeLibraryNameForTests(kEcho);
  // Unusual and extreme types show that the binding neither filters nor narrows the value.
  for (int32_t type : {77, -5, INT32_MAX, INT32_MIN}) {
    length_ = sizeof out_;
    EXPECT_EQ(EnvelopeData(type, 0xABCDEF01u, "xyz", 3, out_, &length_), type);
    ASSERT_EQ(length_, 7);
    // The echo writes the direction as four little-endian bytes, 01 EF CD AB, and then the three
    // input bytes, seven in all.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out_), 7), "\x01\xEF\xCD\xABxyz");
  }
  // A null output buffer asks for the size: answer 8, with 4 + 3 = 7 in the length.
  EXPECT_EQ(EnvelopeData(0, 1, "xyz", 3, nullptr, &length_), 8);
  EXPECT_EQ(length_, 7);
}

TEST_F(BindingTest, TheTwoPassCallSizesFirstAndStopsOnAnyOtherAnswer) {
  SetEnvelopeLibraryNameForTests(kEcho);
  struct Case {
    int32_t type;
    int32_t code;
    int calls;
    std::string out;
  };
  const Case cases[] = {{0, 0, 2, std::string("\x01\0\0\0abc", 7)},
                        {9, 9, 1, ""},     // refused at sizing: no second call
                        {12, 12, 2, ""}};  // the second call's answer is final
  for (const Case& c : cases) {
    std::vector<uint8_t> out(5, 0xEE);
    const int32_t before = EchoCalls();
    EXPECT_EQ(TwoPassOverTheGuardedCall(c.type, 1, "abc", 3, &out), c.code);
    EXPECT_EQ(EchoCalls() - before, c.calls) << c.type;
    EXPECT_EQ(std::string(out.begin(), out.end()), c.out) << c.type;
  }
}

TEST_F(BindingTest, AOnePassCallIntoTooSmallABufferAnswersTheNeededSize) {
  SetEnvelopeLibraryNameForTests(kEcho);
  uint16_t length = 6;
  EXPECT_EQ(EnvelopeData(0, 1, "abc", 3, out_, &length), 8);
  EXPECT_EQ(length, 7);
  length = 7;
  EXPECT_EQ(EnvelopeData(0, 1, "abc", 3, out_, &length), 0);
  EXPECT_EQ(length, 7);
}

TEST_F(BindingTest, AfterFreeingTheNextCallLoadsTheLibraryAgain) {
  SetEnvelopeLibraryNameForTests(kEcho);
  EXPECT_EQ(EnvelopeData(3, 1, "a", 1, out_, &length_), 3);
  FreeEnvelopeLibrary();
  FreeEnvelopeLibrary();  // unbound: nothing happens
  length_ = sizeof out_;
  EXPECT_EQ(EnvelopeData(4, 1, "a", 1, out_, &length_), 4);
}

// The optional entry point passes the token both ways; a library without it is called as
// vxl_Data is, its opens giving the token 0 and its makes the contract's direction.
TEST_F(BindingTest, ThePeerTokenPassesThroughTheOptionalEntryPointOrIsZeroWithoutIt) {
  struct Case {
    const char* library;
    int32_t type;
    uint32_t direction, token;
    int32_t code;
    std::string out;
    uint32_t token_after;
  };
  const Case cases[] = {
      {kEcho, 0, 0, 0x11223344, 0,
       std::string("\0\0\0\0\x44\x33\x22\x11"
                   "ab",
                   10),
       0x7E11},
      {kEcho, 0, 1, 0x7E11, 0,
       std::string("\x01\0\0\0\x11\x7E\0\0"
                   "ab",
                   10),
       0x7E11},
      {kEcho, 0, 2, 0x7E11, 0,
       std::string("\x02\0\0\0\x11\x7E\0\0"
                   "ab",
                   10),
       0x7E11},
      {kEcho, 9, 0, 5, 9, "", 5},
      {kDataOnly, 0, 0, 0x11223344, 0,
       std::string("\0\0\0\0"
                   "ab",
                   6),
       0},
      {kDataOnly, 0, 1, 0x7E11, 0,
       std::string("\x01\0\0\0"
                   "ab",
                   6),
       0x7E11},
      {kDataOnly, 0, 2, 0x7E11, 0,
       std::string("\x01\0\0\0"
                   "ab",
                   6),
       0x7E11},
      {kDataOnly, 9, 0, 5, 9, "", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.library) + " type " + std::to_string(c.type) + " direction " +
                 std::to_string(c.direction));
    SetEnvelopeLibraryNameForTests(c.library);
    uint32_t token = c.token;
    length_ = sizeof out_;
    EXPECT_EQ(EnvelopeDataPeer(c.type, c.direction, &token, "ab", 2, out_, &length_), c.code);
    EXPECT_EQ(token, c.token_after);
    if (c.code == 0) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out_), length_), c.out);
    }
    FreeEnvelopeLibrary();
  }
  // Without vxl_Data the library is half-bound, whatever else it has.
  SetEnvelopeLibraryNameForTests(kNoSymbol);
  uint32_t token = 3;
  EXPECT_EQ(EnvelopeDataPeer(0, 0, &token, "ab", 2, out_, &length_), 252);
  EXPECT_EQ(EnvelopeDataPeer(0, 0, &token, "ab", 2, out_, &length_), 255);
  EXPECT_EQ(token, 3u);
}

// FakeNow is a plain function and can capture nothing, so the time it reports lives outside the
// test.
std::atomic<int64_t> fake_now_ms{0};
int64_t FakeNow() { return fake_now_ms.load(); }

// The real envelope library, copied with its settings into a folder of its own.
TEST_F(BindingTest, TheRealLibraryOpensTheClientsEnvelopesAndAnswers) {
  platform::testing::ScratchFolder folder;
  const vx::test::Parties parties = vx::test::MakeParties(folder, "5000-5999,0-255:signed");
  fs::rename(parties.server_settings, folder.path() / "VX.ini");
  SetEnvelopeLibraryNameForTests(PlaceAsVx(folder, VX_FILE_NAME));
  auto client = vx::test::LoadEngine(parties.client_settings);
  ASSERT_TRUE(client);
  const std::vector<uint8_t> request = {0, 7, 1, 0, 16, 0};
  fake_now_ms = vx::EnvelopeEngine::SystemClock() - 1000;
  client->SetClock(FakeNow);
  std::vector<uint8_t> stale;
  ASSERT_EQ(client->Data(5003, 1, request.data(), 6, out_, &length_), 0);  // before the load
  stale.assign(out_, out_ + length_);
  ASSERT_EQ(CheckEnvelopeLibrary(), 0);
  client->SetClock(vx::EnvelopeEngine::SystemClock);
  length_ = sizeof out_;
  ASSERT_EQ(client->Data(5003, 1, request.data(), 6, out_, &length_), 0);
  const std::vector<uint8_t> fresh(out_, out_ + length_);
  std::vector<uint8_t> decoded;
  EXPECT_EQ(TwoPassOverTheGuardedCall(5003, 0, fresh.data(), uint32_t(fresh.size()), &decoded), 0);
  EXPECT_EQ(decoded, request);
  EXPECT_EQ(TwoPassOverTheGuardedCall(5003, 0, fresh.data(), uint32_t(fresh.size()), &decoded), 9);
  EXPECT_EQ(TwoPassOverTheGuardedCall(5003, 0, stale.data(), uint32_t(stale.size()), &decoded), 9);
  std::vector<uint8_t> answer;
  ASSERT_EQ(TwoPassOverTheGuardedCall(7, 1, request.data(), 6, &answer), 0);
  length_ = sizeof out_;
  EXPECT_EQ(client->Data(7, 0, answer.data(), uint16_t(answer.size()), out_, &length_), 0);
  EXPECT_EQ(std::vector<uint8_t>(out_, out_ + length_), request);
  EXPECT_EQ(TwoPassOverTheGuardedCall(6000, 1, request.data(), 6, &answer), 1);
  // Through vxl_DataPeer: the token of the client's key, and an answer made for it; a token
  // of no key of the type makes nothing.
  length_ = sizeof out_;
  ASSERT_EQ(client->Data(5003, 1, request.data(), 6, out_, &length_), 0);
  uint32_t token = 0;
  uint8_t opened[64];
  uint16_t opened_length = sizeof opened;
  ASSERT_EQ(EnvelopeDataPeer(5003, 0, &token, out_, length_, opened, &opened_length), 0);
  EXPECT_NE(token, 0u);
  length_ = sizeof out_;
  ASSERT_EQ(EnvelopeDataPeer(5003, 1, &token, request.data(), 6, out_, &length_), 0);
  opened_length = sizeof opened;
  EXPECT_EQ(client->Data(5003, 0, out_, length_, opened, &opened_length), 0);
  uint32_t stranger = token + 1;
  length_ = sizeof out_;
  EXPECT_EQ(EnvelopeDataPeer(5003, 1, &stranger, request.data(), 6, out_, &length_), 254);
  // An empty block: the two-pass call must not turn the second call into another sizing call.
  length_ = sizeof out_;
  ASSERT_EQ(client->Data(5003, 1, nullptr, 0, out_, &length_), 0);
  decoded.assign(3, 0xEE);
  EXPECT_EQ(TwoPassOverTheGuardedCall(5003, 0, out_, length_, &decoded), 0);
  EXPECT_TRUE(decoded.empty());
}

// The service asks for the notices right after binding: that loads the settings and the state,
// so that the files beside them are there from the start, and says nothing on a first start.
TEST_F(BindingTest, AskingTheRealLibraryForNoticesLoadsIt) {
  platform::testing::ScratchFolder folder;
  const vx::test::Parties parties = vx::test::MakeParties(folder, "5000-5009");
  fs::rename(parties.server_settings, folder.path() / "VX.ini");
  SetEnvelopeLibraryNameForTests(PlaceAsVx(folder, VX_FILE_NAME));
  ASSERT_EQ(CheckEnvelopeLibrary(), 0);
  EXPECT_FALSE(fs::exists(folder.File("VX.state")));
  EXPECT_TRUE(EnvelopeNotices().empty());
  EXPECT_TRUE(fs::exists(folder.File("VX.state")));
  EXPECT_TRUE(fs::exists(folder.File("VX.inforce")));
}

TEST_F(BindingTest, TheRealLibraryWithoutUsableSettingsAnswers254) {
  struct Case {
    const char* name;
    std::optional<std::string> settings;  // none: no VX.ini
    int32_t unconfigured;                 // the answer for a type the file does not name
  };
  const Case cases[] = {
      {"no VX.ini", std::nullopt, 254},
      {"empty VX.ini", "", 254},
      {"garbage VX.ini", std::string("\x7f\x00\x01[", 4), 254},
      {"its key file missing", "[Type 5000]\nOwnKey=none.key\nPeerKey=" + std::string(128, 'a'), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::ScratchFolder folder;
    if (c.settings) vx::test::WriteFile(folder.File("VX.ini"), *c.settings);
    SetEnvelopeLibraryNameForTests(PlaceAsVx(folder, VX_FILE_NAME));
    // Asked first, the notices load the settings and say why they answer 254.
    ASSERT_EQ(CheckEnvelopeLibrary(), 0);
    const std::vector<std::string> notices = EnvelopeNotices();
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(
        notices[0].rfind(c.unconfigured == 254 ? "settings cannot be used, every call answers 254: "
                                               : "a type cannot be used, it answers 254: ",
                         0),
        0u)
        << notices[0];
    EXPECT_TRUE(EnvelopeNotices().empty());
    uint8_t in[50] = {1};
    for (uint32_t direction : {0u, 1u}) {
      length_ = sizeof out_;
      EXPECT_EQ(EnvelopeData(5000, direction, in, sizeof in, out_, &length_), 254);
      EXPECT_EQ(EnvelopeData(5000, direction, in, sizeof in, nullptr, &length_), 254);
      EXPECT_EQ(EnvelopeData(6000, direction, in, sizeof in, out_, &length_), c.unconfigured);
      EXPECT_EQ(length_, sizeof out_);
    }
    FreeEnvelopeLibrary();
  }
}

}  // namespace
