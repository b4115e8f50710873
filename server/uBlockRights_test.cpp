#include "server/uBlockRights.h"

#include <gtest/gtest.h>

#include "platform/exception.h"
#include "platform/platform.h"
#include "platform/testing/scratch_folder.h"
#include "server/uSettings.h"

namespace {

using Range = TClassRights::Range;

// The [Rights] and [Audit] sections as a start reads them; the reason a start fails, or
// empty when it does not.
std::string StartFailure(const std::string& sections) {
  platform::testing::ScratchFolder folder;
  const std::string path = folder.File("ORL.ini");
  // EXPECT and not ASSERT, because the bare return inside ASSERT does not compile in a function
  // that returns a string.
  EXPECT_TRUE(platform::WriteWholeFile(path, "[Server]\r\nLocalPort=35001\r\n" + sections));
  try {
    ReadSettingsFrom(path);
  } catch (const Exception& error) {
    return error.what();
  }
  return {};
}

TEST(RightsSettings, ValuesThatMakeNoSenseFailTheStartNamingTheKey) {
  const struct {
    const char* rights;
    const char* failure;
  } cases[] = {
      {"Class1=read 0-4095; write 4096-8191", ""},
      {"class7 = READ 0-99 , 200-299 ;write 200-299", ""},
      {"Class65535=none", ""},
      {"Class0=write 65535", ""},
      {"Class1=read 200-100", "[Rights] Class1: range 200-100 is reversed"},
      {"Class1=read 0-65536", "[Rights] Class1: offset 65536 is beyond 65535"},
      {"Class1=read 0-99999999999",
       "[Rights] Class1: \"0-99999999999\" is not a byte range "
       "(first-last, decimal)"},
      {"Class1=read 0-", "[Rights] Class1: \"0-\" is not a byte range (first-last, decimal)"},
      {"Class1=read 0-9,", "[Rights] Class1: \"\" is not a byte range (first-last, decimal)"},
      {"Class1=read 0x10-0x20",
       "[Rights] Class1: \"0x10-0x20\" is not a byte range "
       "(first-last, decimal)"},
      {"Class1=read -5-9", "[Rights] Class1: \"-5-9\" is not a byte range (first-last, decimal)"},
      {"Class1=rd 0-9", "[Rights] Class1: unknown word \"rd\" (read, write or none)"},
      {"Class1=read 0-9;", "[Rights] Class1: unknown word \"\" (read, write or none)"},
      {"Class1=read", "[Rights] Class1: read without a byte range"},
      {"Class1=read 0-9; read 20-29", "[Rights] Class1: read named twice"},
      {"Class1=", "[Rights] Class1: no right named (\"none\" for none)"},
      {"Class1=none; read 0-9", "[Rights] Class1: unknown word \"none\" (read, write or none)"},
      {"Klass1=read 0-9", "[Rights] Klass1: not a client class (Class0 to Class65535)"},
      {"Class=read 0-9", "[Rights] Class: not a client class (Class0 to Class65535)"},
      {"Class01=read 0-9", "[Rights] Class01: not a client class (Class0 to Class65535)"},
      {"Class65536=read 0-9", "[Rights] Class65536: not a client class (Class0 to Class65535)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rights);
    EXPECT_EQ(StartFailure(std::string("[Rights]\r\n") + c.rights + "\r\n"), c.failure);
  }
  const struct {
    const char* audit;
    const char* failure;
    bool writes, reads;
  } switches[] = {
      {"", "", false, false},
      {"Writes=yes", "", true, false},
      {"Writes=no\r\nReads=YES", "", false, true},
      {"Writes=1\r\nReads=true", "", true, true},
      {"Writes=\r\nReads=", "", false, false},  // empty is the default, no
      {"Writes=maybe", "[Audit] Writes: \"maybe\" is not yes or no", false, false},
  };
  for (const auto& c : switches) {
    SCOPED_TRACE(c.audit);
    EXPECT_EQ(StartFailure(std::string("[Audit]\r\n") + c.audit + "\r\n"), c.failure);
    if (*c.failure) continue;
    EXPECT_EQ(AuditWrites, c.writes);
    EXPECT_EQ(AuditReads, c.reads);
  }
}

TEST(RightsSettings, EachReadReplacesTheRightsAndANewStartWithoutThemLiftsThem) {
  // This start leaves rights for class 3 and the write audit switched on, so that the second one,
  // with neither section, can show that both are reset.
  EXPECT_EQ(StartFailure("[Rights]\r\nClass3=read 0-9\r\n[Audit]\r\nWrites=yes\r\n"), "");
  ASSERT_NE(BlockRights.Of(3), nullptr);
  EXPECT_EQ(BlockRights.Of(2), nullptr) << "a class without a key keeps every right";
  EXPECT_TRUE(AuditWrites);
  EXPECT_EQ(StartFailure(""), "");
  EXPECT_TRUE(BlockRights.Empty());
  EXPECT_FALSE(AuditWrites);
}

TEST(ClassRights, RangesAreMergedAndOrdered) {
  // Sorted by start these are 0-99, 7-7, 100-149, 120-130 and 300-399. The first four collapse
  // into 0-149: 7 lies inside, 100 directly follows 99, and 120-130 must not shorten the end at
  // 149.
  const TClassRights rights = TClassRights::Parse("write 300-399, 0-99, 100-149, 120-130, 7");
  const auto& ranges = rights.Ranges(TAccess::kWrite);
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0].first, 0u);
  EXPECT_EQ(ranges[0].last, 149u);
  EXPECT_EQ(ranges[1].first, 300u);
  EXPECT_EQ(ranges[1].last, 399u);
  EXPECT_TRUE(rights.Ranges(TAccess::kRead).empty());
}

TEST(ClassRights, ARequestIsAllowedOnlyWhollyInsideARange) {
  // Reading ends right where writing begins, so mixing up the two kinds shows in the rows around
  // 4096. The row at 8100 asks for bytes 8100 to 10099: both ends are writable, but 8192 to 9999
  // are not.
  const TClassRights rights = TClassRights::Parse("read 0-4095; write 4096-8191, 10000-10099");
  const struct {
    TAccess access;
    uint16_t offset;
    uint32_t length;
    bool allowed;
    const char* what;
  } cases[] = {
      {TAccess::kRead, 0, 4096, true, "the whole range"},
      {TAccess::kRead, 4095, 1, true, "its last byte"},
      {TAccess::kRead, 4095, 2, false, "crossing its end"},
      {TAccess::kRead, 4096, 16, false, "outside it"},
      {TAccess::kRead, 100, 0, true, "empty, inside"},
      {TAccess::kRead, 5000, 0, false, "empty, outside"},
      {TAccess::kWrite, 4096, 4096, true, "the whole write range"},
      {TAccess::kWrite, 4000, 200, false, "crossing its start"},
      {TAccess::kWrite, 8100, 2000, false, "across a gap between ranges"},
      {TAccess::kWrite, 10000, 100, true, "the second range"},
      {TAccess::kWrite, 0, 16, false, "only readable"},
      {TAccess::kRead, 65535, 65535, false, "beyond the last offset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(rights.Allows(c.access, c.offset, c.length), c.allowed);
  }
  // With no ranges even an empty request is refused, since its offset has to lie in some range.
  const TClassRights none = TClassRights::Parse("none");
  EXPECT_FALSE(none.Allows(TAccess::kRead, 0, 1));
  EXPECT_FALSE(none.Allows(TAccess::kWrite, 0, 0));
  // Length 1 at 65535 ends at 65535 and fits; length 2 ends at 65536, which must not wrap to 0 in
  // 16 bits.
  const TClassRights full = TClassRights::Parse("read 0-65535; write 0-65535");
  EXPECT_TRUE(full.Allows(TAccess::kRead, 65535, 1));
  EXPECT_FALSE(full.Allows(TAccess::kRead, 65535, 2));
}

TEST(ClassRights, TheDenialLine) {
  EXPECT_EQ(AccessDeniedLine(1, TAccess::kWrite, 4000, 200, "127.0.0.2"),
            "Access denied: class 1 write 4000+200 from 127.0.0.2");
}

}  // namespace
