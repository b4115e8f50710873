// QK itself, bound the way the service binds it, from a private copy with its own settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "companions/qk/testing/batch_calls.h"
#include "companions/qk/testing/private_library.h"
#include "libs/uStoreLib.h"
#include "platform/testing/scratch_folder.h"

namespace {

namespace fs = std::filesystem;

// Drives the library through its Store calls and checks the codes they answer, the bytes read back
// and the files left on disk. SetUp leaves the library loaded, finalised and its folder cleaned,
// so a test writes its settings, if it needs them, before StoreInitialize. An initialisation opens
// the store of one type, and later reads and writes go to that store until the next initialisation
// or finalisation. The one private library copy is shared by the tests, so files left by one test
// must be cleared before the next.
constexpr uint32_t kDefaultSize = 65536;

// The i / 251 term keeps the pattern from repeating every 256 bytes, so data landing 256 bytes off
// is noticed: with seed 1, byte 0 is 1 but byte 256 is 2.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
  return bytes;
}

std::vector<uint8_t> ReadAll(uint32_t size) {
  std::vector<uint8_t> bytes(size);
  EXPECT_EQ(StoreReadData(bytes.data(), 0, size), 0);
  return bytes;
}

class QkLibrary : public ::testing::Test {
 protected:
  static qktest::PrivateLibrary& Private() {
    static qktest::PrivateLibrary library("qk-library");
    return library;
  }
  void SetUp() override {
    LoadStoreLibrary(Private().Library());
    // Finalising comes before cleaning because an open store holds its files, and on Windows they
    // could not be deleted. The code is ignored: 7 is the normal answer when nothing was open.
    StoreFinalize();
    Private().Clean();
  }
  void TearDown() override { StoreFinalize(); }

  static void Settings(const std::string& text) { Private().WriteSettings(text); }
  static std::string File(const std::string& name) { return Private().File(name); }
};

TEST_F(QkLibrary, AnswersNotInitialisedBeforeInitialiseAndAfterFinalise) {
  uint8_t byte = 0;
  // The second round shows that finalising leads back to exactly the state before the first
  // initialisation.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(StoreReadData(&byte, 0, 1), 7);
    EXPECT_EQ(StoreWriteData(&byte, 0, 1), 7);
    EXPECT_EQ(StoreFinalize(), 7);
    ASSERT_EQ(StoreInitialize(2), 0);
    EXPECT_EQ(StoreFinalize(), 0);
  }
}

TEST_F(QkLibrary, WithoutSettingsType2IsA64KiBFileBesideTheLibrary) {
  for (uint32_t type : {0u, 1u, 3u, 255u, 256u, 0xFFFFFFFFu}) EXPECT_EQ(StoreInitialize(type), 3);
  uint8_t byte = 0;
  EXPECT_EQ(StoreReadData(&byte, 0, 1), 7);  // a failed initialisation leaves none
  ASSERT_EQ(StoreInitialize(2), 0);
  EXPECT_EQ(fs::file_size(File("QK.dat")), kDefaultSize);
  EXPECT_EQ(ReadAll(kDefaultSize), std::vector<uint8_t>(kDefaultSize));
}

// An access is accepted when offset + length is at most 65536, even with length 0: 65536+0 passes,
// 65537+0 does not. The sum must not wrap at 32 bits, where 0xFFFFFFFF + 1 would come out as 0.
TEST_F(QkLibrary, BoundsOfEveryReadAndWrite) {
  const struct {
    uint32_t offset, length;
    int32_t code;
  } cases[] = {
      {0, 0, 0},        {0, 1, 0},          {0, 4096, 0},       {4095, 4097, 0},
      {61440, 4096, 0}, {65535, 1, 0},      {65536, 0, 0},      {0, 65536, 0},
      {65536, 1, 2},    {65535, 2, 2},      {61441, 4096, 2},   {0, 65537, 2},
      {65537, 0, 2},    {0xFFFFFFFF, 1, 2}, {1, 0xFFFFFFFF, 2}, {0xFFFFFFFF, 0xFFFFFFFF, 2},
  };
  ASSERT_EQ(StoreInitialize(2), 0);
  std::vector<uint8_t> model(kDefaultSize);
  uint8_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length);
    // Huge lengths get a buffer of only 65537 bytes while the call is still given the full length,
    // so the library must refuse before it touches the data.
    const size_t buffer_size = std::min<size_t>(c.length, kDefaultSize + 1);
    const std::vector<uint8_t> data = Pattern(buffer_size, seed++);
    EXPECT_EQ(StoreWriteData(data.data(), c.offset, c.length), c.code);
    if (c.code == 0) std::copy(data.begin(), data.end(), model.begin() + c.offset);
    EXPECT_EQ(ReadAll(kDefaultSize), model);  // a refused write wrote nothing
    // A read fills exactly its length and nothing behind it.
    std::vector<uint8_t> read(buffer_size + 16, 0xEE);
    EXPECT_EQ(StoreReadData(read.data(), c.offset, c.length), c.code);
    if (c.code == 0) {
      EXPECT_TRUE(std::equal(data.begin(), data.end(), read.begin()));
    }
    // After a refused read the check starts at byte 0: the whole buffer must be untouched, not
    // just the 16 bytes behind it.
    EXPECT_TRUE(std::all_of(read.begin() + (c.code == 0 ? buffer_size : 0), read.end(),
                            [](uint8_t b) { return b == 0xEE; }));
  }
}

TEST_F(QkLibrary, WritesOutliveFinalisingAndUnloading) {
  ASSERT_EQ(StoreInitialize(2), 0);
  const std::vector<uint8_t> first = Pattern(4096, 3), second = Pattern(100, 9);
  ASSERT_EQ(StoreWriteData(first.data(), 8192, 4096), 0);
  ASSERT_EQ(StoreFinalize(), 0);
  ASSERT_EQ(StoreInitialize(2), 0);
  ASSERT_EQ(StoreWriteData(second.data(), 8192, 100), 0);
  FreeStoreLibrary();  // no finalisation: the library's unloading must let go of the files
  LoadStoreLibrary(Private().Library());
  // Opening a store takes it exclusively, so this answers 0 only if the unloaded library released
  // its files.
  ASSERT_EQ(StoreInitialize(2), 0);
  std::vector<uint8_t> expected = first;
  // The later write covers only the first 100 bytes; the other 3996 must still come from the first
  // one.
  std::copy(second.begin(), second.end(), expected.begin());
  std::vector<uint8_t> read(4096);
  EXPECT_EQ(StoreReadData(read.data(), 8192, 4096), 0);
  EXPECT_EQ(read, expected);
}

TEST_F(QkLibrary, InitialisingAgainReopensTheStore) {
  const std::vector<uint8_t> data = Pattern(10, 5);
  ASSERT_EQ(StoreInitialize(2), 0);
  ASSERT_EQ(StoreWriteData(data.data(), 0, 10), 0);
  // No finalisation in between: the call itself has to release the open store before opening it
  // again.
  ASSERT_EQ(StoreInitialize(2), 0);
  std::vector<uint8_t> read(10);
  EXPECT_EQ(StoreReadData(read.data(), 0, 10), 0);
  EXPECT_EQ(read, data);
}

TEST_F(QkLibrary, SettingsChooseTheStoreOfEachType) {
  platform::testing::ScratchFolder scratch;
  const std::string seven = "[Type7]\r\nPath=" + scratch.File("seven.dat") + "\r\n";
  // A relative path is resolved beside the library, while the absolute one of type 7 is used as it
  // stands. Type 7 gives neither Size nor Create and so shows their defaults: 65536 bytes, made
  // when missing.
  Settings("[Type5]\r\nPath=five.dat\r\nSize=100\r\nCreate=yes\r\n" + seven);
  EXPECT_EQ(StoreInitialize(2), 3);  // a settings file names every type there is
  ASSERT_EQ(StoreInitialize(5), 0);
  EXPECT_EQ(fs::file_size(File("five.dat")), 100u);
  uint8_t byte = 1;
  EXPECT_EQ(StoreWriteData(&byte, 99, 1), 0);
  EXPECT_EQ(StoreWriteData(&byte, 100, 1), 2);
  ASSERT_EQ(StoreInitialize(7), 0);
  EXPECT_EQ(fs::file_size(scratch.File("seven.dat")), kDefaultSize);
  EXPECT_FALSE(fs::exists(File("QK.dat")));
}

TEST_F(QkLibrary, SettingsThatMakeNoSenseAreAnInternalError) {
  for (const char* value :
       {"Size=0", "Size=abc", "Size=4294967296", "Size=-1", "Size=12k", "Create=maybe"}) {
    Settings(std::string("[Type2]\r\nPath=QK.dat\r\n") + value + "\r\n");
    EXPECT_EQ(StoreInitialize(2), 254) << value;
    EXPECT_FALSE(fs::exists(File("QK.dat"))) << value;
  }
  Settings("[Type2]\r\nPath=QK.dat\r\nSize=4294967295\r\nCreate=No\r\n");
  EXPECT_EQ(StoreInitialize(2), 1);
  // An empty value is the default, as in ORL.ini: the store is made.
  Settings("[Type2]\r\nPath=QK.dat\r\nSize=64\r\nCreate=\r\n");
  EXPECT_EQ(StoreInitialize(2), 0);
  EXPECT_EQ(fs::file_size(File("QK.dat")), 64u);
}

TEST_F(QkLibrary, AMissingStoreThatMayNotBeMadeIsAbsent) {
  Settings("[Type2]\r\nPath=QK.dat\r\nCreate=no\r\n");
  EXPECT_EQ(StoreInitialize(2), 1);
  EXPECT_FALSE(fs::exists(File("QK.dat")));
  // Create makes a missing file but not a missing folder.
  Settings("[Type2]\r\nPath=no-such-folder/QK.dat\r\nCreate=yes\r\n");
  EXPECT_EQ(StoreInitialize(2), 1);
}

TEST_F(QkLibrary, AShorterFileKeepsItsBytesAndGrowsToTheSize) {
  const std::vector<uint8_t> start = Pattern(100, 4);
  std::ofstream(File("QK.dat"), std::ios::binary)
      .write(reinterpret_cast<const char*>(start.data()), 100);
  // Create=no forbids only making a missing file; an existing one may still grow, here by 3996
  // zero bytes.
  Settings("[Type2]\r\nPath=QK.dat\r\nSize=4096\r\nCreate=no\r\n");
  ASSERT_EQ(StoreInitialize(2), 0);
  std::vector<uint8_t> expected(4096);
  std::copy(start.begin(), start.end(), expected.begin());
  EXPECT_EQ(ReadAll(4096), expected);
  EXPECT_EQ(fs::file_size(File("QK.dat")), 4096u);
}

TEST_F(QkLibrary, AStoreDeletedWhileOpenAnswersCodesAndNeverLosesAWriteSilently) {
  ASSERT_EQ(StoreInitialize(2), 0);
  uint8_t block[4096] = {1};
  ASSERT_EQ(StoreWriteData(block, 0, 4096), 0);
  std::error_code error;
  if (fs::remove(File("QK.dat"), error)) {
    // Reads come from memory and look at the file only now and then (every 10 ms): they
    // notice within that time, far shorter than the test's bound.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int32_t read = 0;
    while (read == 0 && std::chrono::steady_clock::now() < until) {
      read = StoreReadData(block, 0, 4096);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(read == 1 || read == 5) << read;
    // A write on its own looks at the store's file every time.
    const int32_t write = StoreWriteData(block, 0, 4096);
    EXPECT_TRUE(write == 1 || write == 6) << write;
    StoreFinalize();
    Settings("[Type2]\r\nPath=QK.dat\r\nCreate=no\r\n");
    EXPECT_EQ(StoreInitialize(2), 1);
  } else {
    // Windows keeps a file in use from being deleted: the store goes on working.
    EXPECT_EQ(StoreReadData(block, 0, 4096), 0);
    EXPECT_EQ(StoreWriteData(block, 0, 4096), 0);
  }
}

TEST_F(QkLibrary, DeferredWritesAreReadAtOnceAndKeptOnceCommitted) {
  const qktest::BatchCalls batch(Private().Library());
  EXPECT_EQ(batch.WriteDeferred("x", 0, 1), 7);
  EXPECT_EQ(batch.Commit(), 7);
  ASSERT_EQ(StoreInitialize(2), 0);
  std::vector<uint8_t> model(kDefaultSize);
  const struct {
    uint32_t offset, length;
    int32_t code;
  } writes[] = {{0, 4096, 0}, {2048, 4096, 0}, {65535, 1, 0}, {65535, 2, 2}, {100, 0, 0}};
  uint8_t seed = 1;
  for (const auto& w : writes) {
    const std::vector<uint8_t> data = Pattern(w.length, seed++);
    EXPECT_EQ(batch.WriteDeferred(data.data(), w.offset, w.length), w.code);
    if (w.code == 0) std::copy(data.begin(), data.end(), model.begin() + w.offset);
    EXPECT_EQ(ReadAll(kDefaultSize), model);
  }
  // One on its own in the middle of a batch commits those before it as well.
  const std::vector<uint8_t> single = Pattern(10, 77);
  EXPECT_EQ(StoreWriteData(single.data(), 3000, 10), 0);
  std::copy(single.begin(), single.end(), model.begin() + 3000);
  const std::vector<uint8_t> last = Pattern(4096, 99);
  EXPECT_EQ(batch.WriteDeferred(last.data(), 61440, 4096), 0);
  std::copy(last.begin(), last.end(), model.begin() + 61440);
  EXPECT_EQ(batch.Commit(), 0);
  EXPECT_EQ(batch.Commit(), 0);  // nothing since: nothing to do
  ASSERT_EQ(StoreInitialize(2), 0);
  EXPECT_EQ(ReadAll(kDefaultSize), model);

  std::error_code error;
  const std::vector<uint8_t> lost = Pattern(4096, 5);
  ASSERT_EQ(batch.WriteDeferred(lost.data(), 0, 4096), 0);
  if (fs::remove(File("QK.dat"), error)) {
    // The commit finds the store gone before any flush: the batch is dropped, and the store
    // answers "absent" as for a write on its own; a new one is made only at the next opening.
    EXPECT_EQ(batch.Commit(), 1);
    uint8_t byte = 0;
    EXPECT_EQ(StoreReadData(&byte, 0, 1), 1);
    EXPECT_EQ(StoreWriteData(&byte, 0, 1), 1);
    EXPECT_EQ(batch.WriteDeferred(&byte, 0, 1), 1);
    EXPECT_EQ(batch.Commit(), 0);  // nothing was taken since
    ASSERT_EQ(StoreInitialize(2), 0);
    EXPECT_EQ(ReadAll(kDefaultSize), std::vector<uint8_t>(kDefaultSize)) << "a new store";
    EXPECT_EQ(StoreWriteData(&byte, 0, 1), 0);
    EXPECT_EQ(StoreReadData(&byte, 0, 1), 0);
  } else {
    EXPECT_EQ(batch.Commit(), 0);
  }
  EXPECT_EQ(StoreFinalize(), 0);
}

TEST_F(QkLibrary, AcceptsCallsFromDifferentThreadsInTurn) {
  const std::vector<uint8_t> data = Pattern(4096, 8);
  std::vector<uint8_t> read(4096);
  // Each thread is joined before the next starts, so calls never overlap; what is tested is that
  // an open store is not tied to the thread that initialised it.
  std::thread([] { EXPECT_EQ(StoreInitialize(2), 0); }).join();
  std::thread([&] { EXPECT_EQ(StoreWriteData(data.data(), 4096, 4096), 0); }).join();
  std::thread([&] { EXPECT_EQ(StoreReadData(read.data(), 4096, 4096), 0); }).join();
  EXPECT_EQ(read, data);
  EXPECT_EQ(StoreFinalize(), 0);
}

}  // namespace

// A type whose database cannot be reached is an absent store, and the library says why in the
// database's words through its notices; settings that make no sense say so too. None of them
// leaves a file behind.
TEST_F(QkLibrary, ReplicatedTypesThatCannotBeOpenedAnswerTheirCodeAndANotice) {
  // Port 1 on loopback: nothing listens, the connection is refused at once.
  const std::string unreachable =
      "Connection=Driver={PostgreSQL Unicode};Database=orl;UID=orl;pqopt={host=127.0.0.1 port=1 "
      "connect_timeout=2 keepalives_idle=2 tcp_user_timeout=3000}\r\n";
  struct Case {
    std::string settings;
    int32_t code;
    std::string notice_start;
  };
  for (const Case& c : {
           Case{"[Type4]\r\n" + unreachable, 1, "the store of [Type4] cannot be opened (code 1): "},
           Case{"[Type4]\r\nPath=QK.dat\r\n" + unreachable, 254,
                "[Type4] has both Path and Connection: every call answers 254"},
           Case{"[Type4]\r\nTable=no-such name\r\n" + unreachable, 254,
                "[Type4] Table: \"no-such name\" is not [schema.]name of letters, digits and _: "
                "every call answers 254"},
           Case{"[Type4]\r\nConnection=Driver={PostgreSQL Unicode};Database=orl;pqopt={"
                "connect_timeout=2}\r\n",
                254,
                "[Type4] Connection: lacks tcp_user_timeout, keepalives_idle (without them a "
                "vanished database machine holds a call for minutes): every call answers 254"},
       }) {
    SCOPED_TRACE(c.settings);
    Settings(c.settings);
    EXPECT_EQ(StoreInitialize(4), c.code);
    const std::vector<std::string> notices = StoreNotices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].rfind(c.notice_start, 0), 0u) << notices[0];
    if (c.code == 1) {
      // The driver's or the database's own text follows.
      EXPECT_GT(notices[0].size(), c.notice_start.size()) << notices[0];
    }
    EXPECT_TRUE(StoreNotices().empty()) << "told once";
    uint8_t byte = 0;
    EXPECT_EQ(StoreReadData(&byte, 0, 1), 7);
    EXPECT_FALSE(fs::exists(File("QK.dat")));
  }
}

// A file store has nothing to tell, and a type of it is opened as before.
TEST_F(QkLibrary, AFileStoreTellsNothing) {
  Settings("[Type2]\r\nPath=QK.dat\r\nSize=64\r\n");
  ASSERT_EQ(StoreInitialize(2), 0);
  EXPECT_EQ(StoreWriteData("abc", 61, 3), 0);
  EXPECT_EQ(StoreWriteData("abcd", 61, 4), 2);
  EXPECT_TRUE(StoreNotices().empty());
}
