// orl-client check against the real service, each build's client against its own service
// (the Windows pair under Wine): what a monitoring system sees while it runs and once it stops.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "tests/e2e/deployment.h"

namespace e2e {
namespace {

struct Result {
  int code = -1;
  std::string output;  // standard output and error
};

Result Check(const Platform& platform, const Deployment& d) {
  std::string command = "cd '" + d.Folder() + "' && ";
  if (platform.windows) command += "'" + platform.wine_run + "' '" + platform.wine_prefix + "' ";
  // Into a file, not a pipe: a Wine server that the client starts keeps its descriptors open
  // after the client has ended, and a pipe would not see its end until that server goes.
  const std::string output = d.Folder() + "/check-output.txt";
  command += "'" + platform.bin_dir + (platform.windows ? "/orl-client.exe'" : "/orl-client'") +
             " check --port " + std::to_string(d.Port()) +
             " --settings client/orl-client.ini --timeout-ms 5000 > '" + output + "' 2>&1";
  Result result;
  const int status = std::system(command.c_str());
  result.code = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(output, std::ios::binary);
  result.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return result;
}

class CheckTest : public ::testing::TestWithParam<Platform> {};

TEST_P(CheckTest, AnswersWhileTheServiceRunsAndNamesTheCauseOnceItStopped) {
  Deployment d(GetParam(), "check");
  std::string why;
  ASSERT_TRUE(d.Start(&why)) << why << "\n" << d.Console();
  const std::string where = "127.0.0.1:" + std::to_string(d.Port());
  const Result up = Check(GetParam(), d);
  EXPECT_EQ(up.code, 0) << up.output;
  const std::string head = "ORL service at " + where + " answered in ";
  ASSERT_EQ(up.output.rfind(head, 0), 0u) << up.output;
  const std::string rest = up.output.substr(head.size());
  const size_t digits = rest.find_first_not_of("0123456789");
  EXPECT_TRUE(digits > 0 && digits != std::string::npos && rest.substr(digits) == " ms\n")
      << up.output;
  EXPECT_EQ(d.Stop(), 0);
  const Result down = Check(GetParam(), d);
  EXPECT_EQ(down.code, 2) << down.output;
  EXPECT_EQ(down.output.rfind("orl-client: check of " + where + " failed: cannot connect to ", 0),
            0u)
      << down.output;
  EXPECT_NE(down.output.find("; likely cause: the service is not running"), std::string::npos)
      << down.output;
  EXPECT_EQ(std::count(down.output.begin(), down.output.end(), '\n'), 1) << down.output;
}

// A monitoring class that [Rights] keeps from reading byte 0 is told so, not sent to the log.
TEST_P(CheckTest, ACheckTheRightsForbidNamesThem) {
  Deployment d(GetParam(), "checkrights", {{"Rights.Class0", "write 0-99"}});
  std::string why;
  ASSERT_TRUE(d.Start(&why)) << why << "\n" << d.Console();
  const Result denied = Check(GetParam(), d);
  EXPECT_EQ(denied.code, 2) << denied.output;
  EXPECT_NE(denied.output.find("access denied by the service's rights"), std::string::npos)
      << denied.output;
  EXPECT_NE(denied.output.find("; likely cause: the service runs, but [Rights] of its ORL.ini"),
            std::string::npos)
      << denied.output;
  EXPECT_EQ(std::count(denied.output.begin(), denied.output.end(), '\n'), 1) << denied.output;
  EXPECT_EQ(d.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Platforms, CheckTest, ::testing::ValuesIn(AvailablePlatforms()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace e2e
