#include "server/uAudit.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "binding/uLibraryLoader.h"
#include "libs/testing/uStoreStandIn.h"
#include "libs/uEnvelopeLib.h"
#include "libs/uStoreLib.h"
#include "log/testing/uLogMedium.h"
#include "log/uLog.h"
#include "platform/platform.h"
#include "platform/testing/scratch_folder.h"
#include "protocol/layout.h"
#include "server/uClientIdentity.h"
#include "server/uRequestExecutor.h"

namespace {

// The span only views the text, so the string must outlive its use; a temporary lasts until the
// end of the full expression, which covers a direct call.
std::span<const uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(Audit, TheDigestIsTheFirstEightBytesOfTheSha256) {
  EXPECT_EQ(ShortSha256(Bytes("abc")), "ba7816bf8f01cfea");
  // Empty input is valid and has a fixed digest of its own.
  EXPECT_EQ(ShortSha256({}), "e3b0c44298fc1c14");
}

TEST(Audit, TheRecordFormat) {
  TAuditEntry entry;
  entry.Time = {2024, 3, 7, 9, 5, 4, 21};
  entry.Access = TAccess::kWrite;
  entry.Address = "127.0.0.2";
  entry.Tag = 1;
  entry.Offset = 4096;
  entry.Length = 256;
  entry.StoreResult = 0;
  entry.Digest = "0123456789abcdef";
  EXPECT_EQ(AuditRecord(entry),
            "2024-03-07 09:05:04.021 write address=127.0.0.2 class=1 offset=4096 length=256 "
            "result=0 sha256=0123456789abcdef");
  entry.Access = TAccess::kRead;
  entry.StoreResult = 2;
  EXPECT_EQ(AuditRecord(entry).substr(24, 5), "read ");
  EXPECT_NE(AuditRecord(entry).find(" result=2 "), std::string::npos);
  // An intent has no result yet; the fields the documented grep reads are the same.
  entry.Access = TAccess::kWrite;
  entry.Intent = true;
  EXPECT_EQ(AuditRecord(entry),
            "2024-03-07 09:05:04.021 intent address=127.0.0.2 class=1 offset=4096 length=256 "
            "sha256=0123456789abcdef");
}

TEST(Audit, TheFileIsBesideTheLogsInTheSameHourlyFolders) {
  const platform::DateTime t{2024, 3, 7, 9, 5, 4, 21};
  const std::string sep(1, platform::PathSeparator());
  const std::string folder = sep + "srv" + sep;
  // The date names the folder and the hour starts the file name; minutes and smaller parts leave
  // no trace, so a whole hour shares one file.
  EXPECT_EQ(platform::FormatDateTime(AuditNamePattern(folder, "ORL.exe"), t),
            folder + "Logs" + sep + "2024_03_07" + sep + "09_ORL.exe.audit.log");
  EXPECT_EQ(platform::FolderPart(platform::FormatDateTime(AuditNamePattern(folder, "ORL"), t)),
            platform::FolderPart(platform::FormatDateTime(LogNamePattern(folder, "ORL"), t)));
}

class AuditTrailTest : public ::testing::Test {
 protected:
  TExecution Done(TAccess access, bool stored, const std::string& data) {
    data_ = data;
    TExecution done;
    done.Access = access;
    done.Offset = 100;
    done.Length = static_cast<uint16_t>(data_.size());
    done.Stored = stored;
    done.Block = Bytes(data_);
    return done;
  }
  std::string FileNow() const {
    return platform::FormatDateTime(AuditNamePattern(folder_.Prefix(), "ORL"),
                                    platform::LocalNow());
  }

  platform::testing::ScratchFolder folder_;
  std::string data_;
  std::vector<std::string> offered_;
  // The address and the final 1 are what the records must show as address and class.
  ClientIdentity client_{nullptr, 7, "127.0.0.2", 1};
};

TEST_F(AuditTrailTest, RecordsWhatReachedTheStoreOfTheKindsAskedForAndOffersIt) {
  // Writes are on and reads off, so only the first of the three requests below leaves a record;
  // the others still return true, since nothing stands against their answers.
  TAuditTrail trail(AuditNamePattern(folder_.Prefix(), "ORL"), true, false,
                    [this](const std::string& record) { offered_.push_back(record); });
  // Taken before recording, so that the file is still known if the hour turns during the test.
  const std::string before = FileNow();
  EXPECT_TRUE(trail.Record(client_, Done(TAccess::kWrite, true, "abc")));
  EXPECT_TRUE(trail.Record(client_, Done(TAccess::kWrite, false, "not stored")));
  EXPECT_TRUE(trail.Record(client_, Done(TAccess::kRead, true, "reads not asked for")));
  ASSERT_EQ(offered_.size(), 1u);
  const std::string& record = offered_[0];
  // The time is the real clock's and cannot be foreseen, so the comparison starts after its 23
  // characters.
  EXPECT_EQ(record.substr(23),
            " write address=127.0.0.2 class=1 offset=100 length=3 result=0 "
            "sha256=ba7816bf8f01cfea");
  // The hour may have turned meanwhile: the record is in one of the two files.
  std::string files = platform::testing::ReadWholeFile(before);
  if (FileNow() != before) files += platform::testing::ReadWholeFile(FileNow());
  EXPECT_EQ(files, record + "\r\n");
}

TEST_F(AuditTrailTest, ARecordThatCannotBeWrittenWithholdsTheAnswer) {
  // A file where the folder of the hourly files must go.
  ASSERT_TRUE(platform::WriteWholeFile(folder_.File("Logs"), "in the way"));
  // Both kinds are on, so the stored read below needs a record, and the blocked folder is what
  // makes it fail.
  TAuditTrail trail(AuditNamePattern(folder_.Prefix(), "ORL"), true, true,
                    [this](const std::string& record) { offered_.push_back(record); });
  EXPECT_FALSE(trail.Record(client_, Done(TAccess::kRead, true, "abc")));
  EXPECT_TRUE(offered_.empty()) << "the log server must not learn of an unrecorded request";
}

// A batch's records go in one flush each: all its intents, then all its outcomes, in the order
// given; a medium that fails takes none of them and the log server learns of none.
TEST_F(AuditTrailTest, ABatchsRecordsGoInOneFlushEachInOrder) {
  logtest::LogMedium medium;
  int flushes = 0;
  medium.after_flush = [&flushes] { ++flushes; };
  TAuditTrail trail(
      AuditNamePattern(folder_.Prefix(), "ORL"), true, true,
      [this](const std::string& record) { offered_.push_back(record); }, &medium);
  const std::string one = "one", two = "two!", three = "three";
  TExecution w1 = Done(TAccess::kWrite, true, one), w2 = Done(TAccess::kWrite, true, two);
  w1.Block = Bytes(one);
  w2.Block = Bytes(two);
  TExecution read = Done(TAccess::kRead, true, three), refused = Done(TAccess::kWrite, false, "");
  read.Block = Bytes(three);
  const ClientIdentity other{nullptr, 8, "127.0.0.3", 2};
  const TAuditTrail::TItem intents[] = {{&client_, &w1}, {&other, &w2}};
  ASSERT_TRUE(trail.IntendAll(intents));
  EXPECT_EQ(flushes, 1);
  const TAuditTrail::TItem outcomes[] = {
      {&client_, &w1}, {&other, &read}, {&client_, &refused}, {&other, &w2}};
  ASSERT_TRUE(trail.RecordAll(outcomes));
  EXPECT_EQ(flushes, 2);
  const std::vector<std::string> kinds = {" intent address=127.0.0.2 class=1 offset=100 length=3 ",
                                          " intent address=127.0.0.3 class=2 offset=100 length=4 ",
                                          " write address=127.0.0.2 class=1 offset=100 length=3 ",
                                          " read address=127.0.0.3 class=2 offset=100 length=5 ",
                                          " write address=127.0.0.3 class=2 offset=100 length=4 "};
  ASSERT_EQ(offered_.size(), kinds.size());
  std::string lines;
  for (size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(offered_[i].substr(23, kinds[i].size()), kinds[i]) << i;
    lines += offered_[i] + "\r\n";
  }
  EXPECT_EQ(medium.OnMedium(), lines);
  offered_.clear();
  medium.fault = logtest::LogMedium::Fault::kWrite;
  EXPECT_FALSE(trail.RecordAll(outcomes));
  EXPECT_FALSE(trail.IntendAll(intents));
  EXPECT_EQ(flushes, 2);
  EXPECT_TRUE(offered_.empty()) << "the log server must not learn of unrecorded requests";
  EXPECT_EQ(medium.OnMedium(), lines);
}

// The worker's carrying out of one request under the trail, over the real executor with the
// stand-in store and the echo envelope stand-in (type 0 opens to the direction's 4 bytes and
// then the data), the trail writing through a medium that keeps unflushed bytes apart.
class AuditedCarryTest : public ::testing::Test {
 protected:
  static std::string Bin() { return platform::FolderPart(platform::ExecutablePath()); }
  void SetUp() override {
    SetEnvelopeLibraryNameForTests(Bin() + ECHO_FILE_NAME);
    const std::string store = Bin() + "storelib_full" + platform::PathSeparator() + "QK.dll";
    LoadStoreLibrary(store);
    store_library_ = LoadLib(store);
    using StateProc = TStoreStandInState*(ORL_STDCALL*)();
    store_ = reinterpret_cast<StateProc>(GetLibSymbol(store_library_, "StandIn_State"))();
    *store_ = TStoreStandInState{};
    // What a power cut at each flush would leave, and how far the store had got by then.
    medium_.after_flush = [this] { flushes_.push_back({medium_.OnMedium(), StoreCalls()}); };
  }
  void TearDown() override {
    FreeLib(store_library_);
    FreeStoreLibrary();
    FreeEnvelopeLibrary();
    SetEnvelopeLibraryNameForTests("VX.dll");
  }

  int32_t StoreCalls() const { return store_->Calls[kWriteData] + store_->Calls[kReadData]; }
  TAuditTrail Trail(bool writes, bool reads) {
    return TAuditTrail(
        AuditNamePattern(folder_.Prefix(), "ORL"), writes, reads,
        [this](const std::string& record) { offered_.push_back(record); }, &medium_);
  }
  TExecution Carry(TAuditTrail* trail, uint8_t command, const std::string& data) {
    request_.assign(layout::kHeaderSize, 0);
    request_[layout::kCommandAt] = command;
    layout::PutU16(request_.data() + layout::kOffsetAt, 100);
    layout::PutU16(request_.data() + layout::kLengthAt, static_cast<uint16_t>(data.size()));
    request_.insert(request_.end(), data.begin(), data.end());
    return CarryAudited(executor_, trail, client_, request_.data(), nullptr);
  }
  // The record the trail makes of the write of `data` through the echo stand-in.
  std::string Expected(const char* kind, const std::string& data) {
    const std::string block = std::string(4, '\0') + data;
    const std::string result = std::string(kind) == "intent" ? "" : " result=0";
    return std::string(" ") + kind +
           " address=127.0.0.2 class=1 offset=100 length=" + std::to_string(block.size()) + result +
           " sha256=" + ShortSha256(Bytes(block));
  }
  // The records on the medium without their time stamps.
  static std::vector<std::string> Tails(const std::string& medium) {
    std::vector<std::string> tails;
    for (size_t at = 0, end; (end = medium.find("\r\n", at)) != std::string::npos; at = end + 2)
      tails.push_back(medium.substr(at + 23, end - at - 23));
    return tails;
  }

  struct Flush {
    std::string medium;
    int32_t store_calls;
  };

  platform::testing::ScratchFolder folder_;
  logtest::LogMedium medium_;
  std::vector<Flush> flushes_;
  std::vector<std::string> offered_;
  ClientIdentity client_{nullptr, 7, "127.0.0.2", 1};
  TRequestExecutor executor_;
  std::vector<uint8_t> request_;
  platform::LibHandle store_library_ = nullptr;
  TStoreStandInState* store_ = nullptr;
};

TEST_F(AuditedCarryTest, AWriteReachesTheStoreOnlyAfterItsIntentAndIsAnsweredAfterItsOutcome) {
  TAuditTrail trail = Trail(true, false);
  const TExecution done = Carry(&trail, layout::kCommandWrite, "abc");
  EXPECT_FALSE(done.Withheld);
  EXPECT_EQ(store_->Calls[kWriteData], 1);
  ASSERT_EQ(flushes_.size(), 2u);
  EXPECT_EQ(flushes_[0].store_calls, 0) << "the intent must be on the medium first";
  EXPECT_EQ(Tails(flushes_[0].medium), std::vector<std::string>{Expected("intent", "abc")});
  EXPECT_EQ(flushes_[1].store_calls, 1);
  // Whatever the answer tells is on the medium by then.
  const std::vector<std::string> both = {Expected("intent", "abc"), Expected("write", "abc")};
  EXPECT_EQ(Tails(medium_.OnMedium()), both);
  std::string offered;
  for (const std::string& record : offered_) offered += record + "\r\n";
  EXPECT_EQ(Tails(offered), both) << "the log server gets both, in order";
}

TEST_F(AuditedCarryTest, AMediumThatFailsKeepsTheWriteFromTheStoreAndTheAnswerBack) {
  using Fault = logtest::LogMedium::Fault;
  for (const Fault fault : {Fault::kOpen, Fault::kWrite}) {
    SCOPED_TRACE(fault == Fault::kOpen ? "read-only" : "full");
    TAuditTrail trail = Trail(true, true);
    medium_.fault = fault;
    const TExecution done = Carry(&trail, layout::kCommandWrite, "abc");
    EXPECT_TRUE(done.Withheld);
    EXPECT_FALSE(done.Stored);
    EXPECT_EQ(store_->Calls[kWriteData], 0);
    EXPECT_EQ(medium_.OnMedium(), "");
    EXPECT_TRUE(offered_.empty()) << "the log server must not learn of an unrecorded request";
  }
}

TEST_F(AuditedCarryTest, AnOutcomeThatCannotBeWrittenWithholdsTheAnswerAndLeavesTheIntent) {
  TAuditTrail trail = Trail(true, false);
  // Full once the intent is on the medium.
  medium_.after_flush = [this] { medium_.fault = logtest::LogMedium::Fault::kWrite; };
  const TExecution done = Carry(&trail, layout::kCommandWrite, "abc");
  EXPECT_TRUE(done.Withheld);
  EXPECT_EQ(store_->Calls[kWriteData], 1);
  EXPECT_EQ(Tails(medium_.OnMedium()), std::vector<std::string>{Expected("intent", "abc")});
}

TEST_F(AuditedCarryTest, AReadIsRecordedAfterTheStoreAndAnsweredOnlyOnceTheRecordIsOnTheMedium) {
  TAuditTrail trail = Trail(false, true);
  const TExecution read = Carry(&trail, layout::kCommandRead, std::string(3, '\0'));
  EXPECT_FALSE(read.Withheld);
  EXPECT_EQ(store_->Calls[kReadData], 1);
  ASSERT_EQ(flushes_.size(), 1u);
  EXPECT_EQ(flushes_[0].store_calls, 1);
  EXPECT_EQ(medium_.OnMedium().substr(23, 5), " read");
  // Writes not asked for: carried out and answered without a record.
  const TExecution write = Carry(&trail, layout::kCommandWrite, "abc");
  EXPECT_FALSE(write.Withheld);
  EXPECT_EQ(store_->Calls[kWriteData], 1);
  EXPECT_EQ(flushes_.size(), 1u);
  medium_.fault = logtest::LogMedium::Fault::kOpen;
  EXPECT_TRUE(Carry(&trail, layout::kCommandRead, std::string(3, '\0')).Withheld);
}

// A batch over a store that defers its writes: every intent in one flush before the store is
// called, the store's writes then one commit, and every outcome in one flush after the commit,
// so that whatever an answer tells is on the medium before any answer goes out.
TEST_F(AuditedCarryTest, ABatchsIntentsPrecedeTheStoreAndItsOutcomesFollowTheCommit) {
  FreeLib(store_library_);
  FreeStoreLibrary();
  const std::string store = Bin() + "storelib_deferring" + platform::PathSeparator() + "QK.dll";
  LoadStoreLibrary(store);
  store_library_ = LoadLib(store);
  using StateProc = TStoreStandInState*(ORL_STDCALL*)();
  store_ = reinterpret_cast<StateProc>(GetLibSymbol(store_library_, "StandIn_State"))();
  *store_ = TStoreStandInState{};
  std::vector<std::vector<int32_t>> calls;  // deferred writes, reads and commits at each flush
  medium_.after_flush = [this, &calls] {
    calls.push_back(
        {store_->Calls[kWriteDeferred], store_->Calls[kReadData], store_->Calls[kCommit]});
  };
  TAuditTrail trail = Trail(true, true);
  std::vector<std::vector<uint8_t>> requests;
  auto request = [&](uint8_t command, const std::string& data) {
    std::vector<uint8_t> bytes(layout::kHeaderSize, 0);
    bytes[layout::kCommandAt] = command;
    layout::PutU16(bytes.data() + layout::kOffsetAt, 100);
    layout::PutU16(bytes.data() + layout::kLengthAt, static_cast<uint16_t>(data.size()));
    bytes.insert(bytes.end(), data.begin(), data.end());
    requests.push_back(bytes);
  };
  request(layout::kCommandWrite, "abc");
  request(layout::kCommandRead, std::string(3, '\0'));
  request(layout::kCommandWrite, "de");
  std::vector<TResultBuffers> buffers(requests.size());
  std::vector<TBatchItem> items(requests.size());
  for (size_t i = 0; i < items.size(); ++i) {
    items[i].Identity = &client_;
    items[i].Request = requests[i].data();
    items[i].Buffers = &buffers[i];
    items[i].Live = true;
  }
  CarryBatch(items, &trail, true);
  for (const TBatchItem& item : items) EXPECT_FALSE(item.Done.Withheld);
  EXPECT_EQ(store_->Calls[kWriteData], 0);
  const std::vector<std::vector<int32_t>> expected = {{0, 0, 0}, {2, 1, 1}};
  EXPECT_EQ(calls, expected) << "intents before the store, outcomes after its one commit";
  const std::vector<std::string> tails = Tails(medium_.OnMedium());
  ASSERT_EQ(tails.size(), 5u);
  EXPECT_EQ(tails[0], Expected("intent", "abc"));
  EXPECT_EQ(tails[1], Expected("intent", "de"));
  EXPECT_EQ(tails[2], Expected("write", "abc"));
  EXPECT_EQ(tails[3].substr(0, 6), " read ");
  EXPECT_EQ(tails[4], Expected("write", "de"));
}

}  // namespace
