// orl-client check against the real service, each build's client against its own service
// (the Windows pair under Wine): what a monitoring system sees while it runs and once it stops;
// and the service's statistics line after a known load.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>

#include "client/testing/check_line.h"
#include "protocol/layout.h"
#include "tests/e2e/deployment.h"
#include "tests/e2e/raw_client.h"
#include "tests/e2e/test_clients.h"

namespace e2e {
namespace {

struct Result {
  int code = -1;
  std::string output;  // standard output and error
};

Result Check(const Platform& platform, const Deployment& d, const std::string& options = "") {
  std::string command = "cd '" + d.Folder() + "' && ";
  if (platform.windows) command += "'" + platform.wine_run + "' '" + platform.wine_prefix + "' ";
  // Into a file, not a pipe: a Wine server that the client starts keeps its descriptors open
  // after the client has ended, and a pipe would not see its end until that server goes.
  const std::string output = d.Folder() + "/check-output.txt";
  command += "'" + platform.bin_dir + (platform.windows ? "/orl-client.exe'" : "/orl-client'") +
             " check --port " + std::to_string(d.Port()) +
             " --settings client/orl-client.ini --timeout-ms 5000 " + options + " > '" + output +
             "' 2>&1";
  Result result;
  const int status = std::system(command.c_str());
  result.code = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(output, std::ios::binary);
  result.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return result;
}

using client::testing::CheckLine;
using client::testing::ParseCheckLine;

class CheckTest : public ::testing::TestWithParam<Platform> {};

TEST_P(CheckTest, EachStatusOfTheRunningServiceAndOfOneStopped) {
  Deployment d(GetParam(), "check");
  std::string why;
  ASSERT_TRUE(d.Start(&why)) << why << "\n" << d.Console();
  const std::string where = "127.0.0.1:" + std::to_string(d.Port());
  // Thresholds that any exchange passes, or that none does: the status follows from them.
  const struct {
    const char* options;
    int code;
    const char* status;
    const char* says;  // after "<where> answered in <ms> ms"
    const char* thresholds;
  } cases[] = {
      {"--warn-ms 600000 --crit-ms 600000", 0, "OK", "", ";600000;600000"},
      {"--warn-ms 0 --crit-ms 600000", 1, "WARNING", ", more than --warn-ms 0", ";0;600000"},
      {"--warn-ms 0 --crit-ms 0", 2, "CRITICAL", ", more than --crit-ms 0", ";0;0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const Result up = Check(GetParam(), d, c.options);
    EXPECT_EQ(up.code, c.code) << up.output;
    const CheckLine line = ParseCheckLine(up.output);
    ASSERT_TRUE(line.parsed) << up.output;
    EXPECT_EQ(line.status, c.status);
    const std::string head = where + " answered in ";
    ASSERT_EQ(line.text.rfind(head, 0), 0u) << line.text;
    // The time in the text is the one graphed, with two decimals.
    const std::string ms = line.text.substr(head.size(), line.text.find(" ms") - head.size());
    EXPECT_EQ(line.text, head + ms + " ms" + c.says);
    EXPECT_EQ(line.perf, "time=" + ms + "ms" + c.thresholds);
  }
  const Result unknown = Check(GetParam(), d, "--settings client/missing.ini");
  EXPECT_EQ(unknown.code, 3) << unknown.output;
  EXPECT_EQ(ParseCheckLine(unknown.output).status, "UNKNOWN") << unknown.output;
  EXPECT_NE(unknown.output.find("envelope settings "), std::string::npos) << unknown.output;

  EXPECT_EQ(d.Stop(), 0);
  const Result down = Check(GetParam(), d);
  EXPECT_EQ(down.code, 2) << down.output;
  const CheckLine line = ParseCheckLine(down.output);
  ASSERT_TRUE(line.parsed) << down.output;
  EXPECT_EQ(line.status, "CRITICAL");
  EXPECT_EQ(line.text.rfind("check of " + where + " failed: cannot connect to ", 0), 0u)
      << down.output;
  EXPECT_NE(line.text.find("; likely cause: the service is not running"), std::string::npos)
      << down.output;
  EXPECT_EQ(line.perf, "") << "no answer, no time to graph";
}

// A monitoring class that [Rights] keeps from reading byte 0 is told so, not sent to the log.
TEST_P(CheckTest, ACheckTheRightsForbidNamesThem) {
  Deployment d(GetParam(), "checkrights", {{"Rights.Class0", "write 0-99"}});
  std::string why;
  ASSERT_TRUE(d.Start(&why)) << why << "\n" << d.Console();
  const Result denied = Check(GetParam(), d);
  EXPECT_EQ(denied.code, 2) << denied.output;
  const CheckLine line = ParseCheckLine(denied.output);
  ASSERT_TRUE(line.parsed) << denied.output;
  EXPECT_EQ(line.status, "CRITICAL");
  EXPECT_NE(line.text.find("access denied by the service's rights"), std::string::npos)
      << denied.output;
  EXPECT_NE(line.text.find("; likely cause: the service runs, but [Rights] of its ORL.ini"),
            std::string::npos)
      << denied.output;
  // The service answered: its time is graphed with the default thresholds.
  EXPECT_TRUE(line.perf.ends_with("ms;100;1000")) << denied.output;
  EXPECT_EQ(d.Stop(), 0);
}

// A known load, then the one statistics line that the stop writes counts each part of it.
TEST_P(CheckTest, TheStatisticsLineAtStopCountsTheLoad) {
  Deployment d(GetParam(), "statistics", {{"Rights.Class0", "read 0-65535; write 0-1023"}});
  std::string why;
  ASSERT_TRUE(d.Start(&why)) << why << "\n" << d.Console();
  constexpr uint8_t kBoxType = 1, kUnknownType = 50;
  client::Client c = ClientOf(d);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(c.Write(kBoxType, static_cast<uint16_t>(16 * i), BlockContent(1, i, 16)).ok());
  }
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(c.Read(kBoxType, 0, 16).ok());
  for (uint32_t i = 0; i < 2; ++i) {  // beyond the class's writes
    EXPECT_EQ(c.Write(kBoxType, 2000, BlockContent(2, i, 16)).store_result, layout::kAccessDenied);
  }
  EXPECT_EQ(c.Read(kBoxType, 65530, 16).store_result, layout::kAccessDenied);
  const client::Outcome failed = c.Read(kUnknownType, 0, 16);  // no envelope of that type
  EXPECT_NE(failed.envelope_result, 0) << failed.message;
  // Unknown commands, then a read whose answer tells that all were judged.
  RawClient raw(d.ClientSettings(), d.Port(), layout::kOuterEnvelopeBase);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(raw.SendSealed(Request(2, kBoxType, 0, 0)));
  ASSERT_TRUE(raw.SendSealed(Request(0, kBoxType, 0, 0)));
  ASSERT_TRUE(raw.Answer(10000));
  EXPECT_EQ(d.Stop(), 0);

  std::map<std::string, std::string> stats = LastStatistics(d.LogLines());
  const std::map<std::string, std::string> expected = {
      {"lines", "1"},
      {"reads_ok", "6"},
      {"reads_denied", "1"},
      {"reads_failed", "1"},
      {"writes_ok", "3"},
      {"writes_denied", "2"},
      {"writes_failed", "0"},
      {"bad_requests", "4"},
      {"audit_failures", "0"},
      {"connections_open", "0"},
      {"connections_opened", "2"},
      {"connections_refused", "0"},
      {"connections_timed_out", "0"},
      {"answered", "13"},
      {"flushes", "3"},
  };
  for (const auto& [key, value] : expected) EXPECT_EQ(stats[key], value) << key;
  // What depends on the machine: present, and in order.
  for (const char* key : {"period_s", "queue_max", "p50_us", "p99_us"}) {
    ASSERT_TRUE(stats.count(key)) << key;
    ASSERT_FALSE(stats[key].empty()) << key;
    EXPECT_EQ(stats[key].find_first_not_of("0123456789"), std::string::npos) << key;
  }
  EXPECT_GE(std::stoull(stats["queue_max"]), 1u);
  EXPECT_GE(std::stoull(stats["p50_us"]), 1u);
  EXPECT_GE(std::stoull(stats["p99_us"]), std::stoull(stats["p50_us"]));
  EXPECT_EQ(stats.size(), expected.size() + 4) << "a field more or less than documented";
}

INSTANTIATE_TEST_SUITE_P(Platforms, CheckTest, ::testing::ValuesIn(AvailablePlatforms()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace e2e
