#include "server/uSettings.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/platform.h"
#include "platform/testing/scratch_folder.h"

namespace {

struct Defaults {
  Defaults() {
    LocalIP = "0.0.0.0";
    LocalPort = 35000;
    CheckConnectionsPeriodMs = 5000;
    KeepInactiveConnectionMs = 60000;
    StoreType = 2;
    MaxQueuedRequests = 4096;
    MaxQueuedKB = 32768;
    RefusalLines = 100;
    StatisticsPeriodMin = kDefaultStatisticsPeriodMin;
  }
};

// Binary mode keeps the line ends as each case spells them, "\r\n" or "\n". The temporary stream
// closes at the end of its statement, so the file is complete before the path is returned.
std::string WriteIni(const platform::testing::ScratchFolder& folder, const std::string& content) {
  const std::string path = folder.File("ORL.ini");
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

struct SettingsCase {
  const char* name;
  const char* ini;
  const char* ip;
  uint16_t port, period, idle;
  uint8_t type;
  uint32_t queued = 4096, queued_kb = 32768;
  uint32_t refusal_lines = 100;
  uint32_t statistics_min = 15;
};

class SettingsTable : public ::testing::TestWithParam<SettingsCase> {
 protected:
  platform::testing::ScratchFolder scratch_;
};

TEST_P(SettingsTable, ReadsValuesAsDocumented) {
  const SettingsCase& c = GetParam();
  Defaults reset;
  ReadSettingsFrom(WriteIni(scratch_, c.ini));
  EXPECT_EQ(LocalIP, c.ip);
  EXPECT_EQ(LocalPort, c.port);
  EXPECT_EQ(CheckConnectionsPeriodMs, c.period);
  EXPECT_EQ(KeepInactiveConnectionMs, c.idle);
  EXPECT_EQ(StoreType, c.type);
  EXPECT_EQ(MaxQueuedRequests, c.queued);
  EXPECT_EQ(MaxQueuedKB, c.queued_kb);
  EXPECT_EQ(RefusalLines, c.refusal_lines);
  EXPECT_EQ(StatisticsPeriodMin, c.statistics_min);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsTable,
    ::testing::Values(
        SettingsCase{"empty", "", "0.0.0.0", 35000, 5000, 60000, 2},
        SettingsCase{"all",
                     "[Server]\r\nLocalIP=127.0.0.2\r\nLocalPort=4000\r\n[Client]\r\n"
                     "CheckConnectionsPeriodMs=100\r\nKeepInactiveConnectionMs=200\r\n"
                     "MaxQueuedRequests=5\r\nMaxQueuedKB=6\r\n[QK]\r\nType=7\r\n",
                     "127.0.0.2", 4000, 100, 200, 7, 5, 6},
        // The queue's bounds are 32 bits wide.
        SettingsCase{"queueWide", "[Client]\nMaxQueuedRequests=0x10000\nMaxQueuedKB=-1\n",
                     "0.0.0.0", 35000, 5000, 60000, 2, 65536, 4294967295u},
        SettingsCase{"refusalLines", "[Log]\nRefusalLines=5000\n", "0.0.0.0", 35000, 5000, 60000, 2,
                     4096, 32768, 5000},
        SettingsCase{"statisticsOff", "[Log]\nStatisticsPeriodMin=0\n", "0.0.0.0", 35000, 5000,
                     60000, 2, 4096, 32768, 100, 0},
        SettingsCase{"statisticsHourly", "[Log]\nStatisticsPeriodMin=60\n", "0.0.0.0", 35000, 5000,
                     60000, 2, 4096, 32768, 100, 60},
        SettingsCase{"statisticsInvalid", "[Log]\nStatisticsPeriodMin=soon\n", "0.0.0.0", 35000,
                     5000, 60000, 2},
        SettingsCase{"queueInvalid", "[Client]\nMaxQueuedRequests=many\nMaxQueuedKB=\n", "0.0.0.0",
                     35000, 5000, 60000, 2},
        SettingsCase{"hex0x", "[Server]\nLocalPort=0x1F90\n", "0.0.0.0", 8080, 5000, 60000, 2},
        SettingsCase{"hexX", "[Server]\nLocalPort=0X1f\n", "0.0.0.0", 31, 5000, 60000, 2},
        SettingsCase{"hexDollar", "[Server]\nLocalPort=$1F90\n", "0.0.0.0", 8080, 5000, 60000, 2},
        SettingsCase{"hexDollarLower", "[QK]\nType=$0a\n", "0.0.0.0", 35000, 5000, 60000, 10},
        SettingsCase{"cut16", "[Server]\nLocalPort=70000\n", "0.0.0.0", 4464, 5000, 60000, 2},
        SettingsCase{"minusOne", "[Server]\nLocalPort=-1\n", "0.0.0.0", 65535, 5000, 60000, 2},
        SettingsCase{"idleCut", "[Client]\nKeepInactiveConnectionMs=100000\n", "0.0.0.0", 35000,
                     5000, 34464, 2},
        SettingsCase{"typeCut", "[QK]\nType=258\n", "0.0.0.0", 35000, 5000, 60000, 2},
        SettingsCase{"typeHexFull", "[QK]\nType=0xFFFFFF05\n", "0.0.0.0", 35000, 5000, 60000, 5},
        SettingsCase{"letters", "[Server]\nLocalPort=abc\n", "0.0.0.0", 35000, 5000, 60000, 2},
        SettingsCase{"fraction", "[Server]\nLocalPort=1.5\n", "0.0.0.0", 35000, 5000, 60000, 2},
        SettingsCase{"emptyPort", "[Server]\nLocalPort=\n", "0.0.0.0", 35000, 5000, 60000, 2},
        SettingsCase{"overflow", "[Server]\nLocalPort=2147483648\n", "0.0.0.0", 35000, 5000, 60000,
                     2},
        SettingsCase{"maxInt", "[Server]\nLocalPort=2147483647\n", "0.0.0.0", 65535, 5000, 60000,
                     2},
        SettingsCase{"hexTooLong", "[Server]\nLocalPort=0x100000000\n", "0.0.0.0", 35000, 5000,
                     60000, 2},
        SettingsCase{"bareDollar", "[Server]\nLocalPort=$\n", "0.0.0.0", 35000, 5000, 60000, 2},
        SettingsCase{"bare0x", "[Server]\nLocalPort=0x\n", "0.0.0.0", 35000, 5000, 60000, 2},
        SettingsCase{"emptyIp", "[Server]\nLocalIP=\n", "", 35000, 5000, 60000, 2},
        SettingsCase{"lowerSection", "[server]\nlocalport=1234\n", "0.0.0.0", 1234, 5000, 60000, 2},
        SettingsCase{"quotedIp", "[Server]\nLocalIP = \"127.0.0.3\" \n", "127.0.0.3", 35000, 5000,
                     60000, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Set apart from the defaults first, so that a value put back to its default shows.
TEST(Settings, AnInvalidValueLeavesTheVariableAsItWas) {
  platform::testing::ScratchFolder scratch;
  // In turn: no digits, a letter outside hexadecimal, a sign or a space after the prefix, nine
  // digits, and the bad letter again after "0x".
  for (const char* text : {"$", "$1G90", "$-1F90", "$+1F90", "$ 1F90", "$123456789", "0x1G90"}) {
    SCOPED_TRACE(text);
    // Reset on each round, so no text sees what an earlier one left behind.
    Defaults reset;
    LocalPort = 8080;
    ReadSettingsFrom(WriteIni(scratch, std::string("[Server]\nLocalPort=") + text + "\n"));
    EXPECT_EQ(LocalPort, 8080);
  }
}

TEST(Settings, MissingFileRaisesWithFullPathAndKeepsValues) {
  Defaults reset;
  platform::testing::ScratchFolder scratch;
  // Nothing is written to this path, so the read must fail on the missing file.
  const std::string path = scratch.File("ORL.ini");
  try {
    ReadSettingsFrom(path);
    // Reached only if the read returns normally; it records the failure and leaves the test.
    FAIL() << "no error raised";
  } catch (const Exception& error) {
    EXPECT_EQ(error.Message(), "File \"" + path + "\" not found.");
  }
  // The error came before any assignment, so the port still has the value from the reset.
  EXPECT_EQ(LocalPort, 35000);
}

// Compares the path only; no file is opened here.
TEST(Settings, ReadsTheFileBesideTheExecutable) {
  EXPECT_EQ(SettingsFilePath(), platform::FolderPart(platform::ExecutablePath()) + "ORL.ini");
}

}  // namespace
