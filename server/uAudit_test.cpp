/*
 * Checks the audit digest, the record's text, the file's place and what Record does with a
 * request. The fixture builds executions over its own data_ and collects offers in a vector
 * instead of sending them to a log server. Files go to a scratch folder, so a test can compare
 * what was written with what was offered.
 */
#include "server/uAudit.h"

#include <gtest/gtest.h>

#include <vector>

#include "log/uLog.h"
#include "platform/platform.h"
#include "platform/testing/scratch_folder.h"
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
  // Single-digit parts and 21 milliseconds show the zero padding: 9:05:04 and 21 must come out as
  // 09:05:04.021.
  entry.time = {2024, 3, 7, 9, 5, 4, 21};
  entry.access = TAccess::kWrite;
  entry.address = "127.0.0.2";
  entry.tag = 1;
  entry.offset = 4096;
  entry.length = 256;
  entry.store_result = 0;
  entry.digest = "0123456789abcdef";
  EXPECT_EQ(AuditRecord(entry),
            "2024-03-07 09:05:04.021 write address=127.0.0.2 class=1 offset=4096 length=256 "
            "result=0 sha256=0123456789abcdef");
  entry.access = TAccess::kRead;
  entry.store_result = 2;
  // The stamp takes 23 characters and a space follows, so the access name starts at 24.
  EXPECT_EQ(AuditRecord(entry).substr(24, 5), "read ");
  EXPECT_NE(AuditRecord(entry).find(" result=2 "), std::string::npos);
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
    // The block is only a view, so the text is kept in the fixture; an execution is good until the
    // next call of Done replaces it.
    data_ = data;
    TExecution done;
    done.access = access;
    done.offset = 100;
    done.length = static_cast<uint16_t>(data_.size());
    done.stored = stored;
    done.block = Bytes(data_);
    return done;
  }
  // The name for the present hour, so two calls can differ when the hour turns between them.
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

}  // namespace
