// orl-admin of each build on a real deployment's folder (the Windows tool under Wine): a good
// folder passes; a fault it names is one the service's start refuses too. And the version
// resources of the Windows build's files, read by both builds of the tool.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "orl_version.h"
#include "tests/e2e/deployment.h"

namespace e2e {
namespace {

struct Result {
  int code = -1;
  std::string output;  // standard output and error, CR LF as LF
};

// orl-admin of `tool` run in `folder` with the arguments.
Result Admin(const Platform& tool, const std::string& folder, const std::string& args) {
  std::string command = "cd '" + folder + "' && ";
  if (tool.windows) command += "'" + tool.wine_run + "' '" + tool.wine_prefix + "' ";
  // Into a file, not a pipe: a Wine server keeps a pipe open after the program has ended.
  const std::string output = folder + "/admin-output.txt";
  command += "'" + tool.bin_dir + (tool.windows ? "/orl-admin.exe'" : "/orl-admin'") + " " + args +
             " > '" + output + "' 2>&1";
  Result result;
  const int status = std::system(command.c_str());
  result.code = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(output, std::ios::binary);
  for (char c : std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}) {
    if (c != '\r') result.output += c;
  }
  return result;
}

class AdminTest : public ::testing::TestWithParam<Platform> {};

TEST_P(AdminTest, AGoodFolderPassesAndAFaultNamedIsOneTheStartRefuses) {
  Deployment good(GetParam(), "admin-good");
  const Result passed = Admin(GetParam(), good.Folder(), "check .");
  EXPECT_EQ(passed.code, 0) << passed.output;
  EXPECT_EQ(passed.output, ".: OK\n");

  Deployment bad(GetParam(), "admin-bad", {{"Rights.Class1", "read 9-1"}});
  const Result refused = Admin(GetParam(), bad.Folder(), "check .");
  EXPECT_EQ(refused.code, 1) << refused.output;
  EXPECT_EQ(refused.output,
            "ORL.ini:2: error: [Rights] Class1=read 9-1: range 9-1 is reversed: the start fails\n"
            ".: 1 problem, 0 warnings\n");
  std::string why;
  EXPECT_FALSE(bad.Start(&why));
  bool logged = false;
  for (const std::string& line : bad.LogLines()) {
    logged = logged || line.find("[Rights] Class1: range 9-1 is reversed") != std::string::npos;
  }
  EXPECT_TRUE(logged) << bad.Console();
}

// The service's account is the owner of the records the envelope library writes beside VX.ini:
// a private key only root may read is named, as the start under that account would fail.
TEST_P(AdminTest, AKeyTheServicesAccountMayNotReadIsAnError) {
  if (GetParam().windows) GTEST_SKIP() << "the service runs as the local system account";
  if (::geteuid() != 0) GTEST_SKIP() << "only root gives a file to another account";
  Deployment d(GetParam(), "admin-owner");
  const std::string record = d.ServerFile("VX.state");
  std::ofstream(record, std::ios::binary).put('\n');
  ASSERT_EQ(::chown(record.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(d.ServerFile("server.key").c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(d.ServerFile("server.key").c_str(), 0600), 0);
  const Result refused = Admin(GetParam(), d.Folder(), "check .");
  EXPECT_EQ(refused.code, 1) << refused.output;
  EXPECT_NE(refused.output.find(": error: [Type 0-9]: the service's account "), std::string::npos)
      << refused.output;
  EXPECT_NE(refused.output.find(" may not read \"server.key\" (owner 0 group 0 mode 0600)"),
            std::string::npos)
      << refused.output;
}

TEST_P(AdminTest, ReadsTheVersionOfEveryFileOfAWindowsFolder) {
  const std::vector<Platform> platforms = AvailablePlatforms();
  const Platform* windows = nullptr;
  for (const Platform& p : platforms) windows = p.windows ? &p : windows;
  if (!windows) GTEST_SKIP() << "no Windows build given";
  Deployment d(*windows, "admin-versions");
  const Result listed = Admin(GetParam(), d.Folder(), "version .");
  EXPECT_EQ(listed.code, 0) << listed.output;
  const std::string version = ORL_PRODUCT_VERSION;
  const std::string fixed = version + ".0";
  const auto line = [&](const std::string& file, const std::string& description) {
    return file + ": file version " + fixed + ", product version " + fixed + " (ORL Service " +
           version + "), \"" + description + "\"\n";
  };
  EXPECT_EQ(listed.output, line("ORL.exe", "ORL Service") +
                               line("QK.dll", "ORL data store library") +
                               line("TraceLink.dll", "ORL log client library") +
                               line("VX.dll", "ORL envelope library") +
                               line("srv_ZOVA_TPKT_Transport.dll", "ORL transport library"));
}

INSTANTIATE_TEST_SUITE_P(Platforms, AdminTest, ::testing::ValuesIn(AvailablePlatforms()),
                         [](const ::testing::TestParamInfo<Platform>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace e2e
