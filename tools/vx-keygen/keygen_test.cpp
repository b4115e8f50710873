#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "companions/vx/key_file.h"
#include "companions/vx/owner_file.h"
#include "companions/vx/replay_state.h"
#include "companions/vx/rule_set.h"
#include "companions/vx/testing/vx_test_support.h"
#include "tools/vx-keygen/keygen.h"
#include "tools/vx-keygen/testing/keygen_run.h"

namespace vx {
namespace {

using keygen::test::Keygen;
using keygen::test::Outcome;

// The secret lines of a key file, which no output may ever quote.
std::vector<std::string> Secrets(const std::string& key_file) {
  // Takes what follows the first equals sign of each line. The count of 2 guards the tests that
  // use this: if the file format changed and no line matched, searching for nothing would pass
  // unnoticed.
  std::vector<std::string> secrets;
  std::istringstream lines(platform::testing::ReadWholeFile(key_file));
  for (std::string line; std::getline(lines, line);) {
    if (line.find('=') != std::string::npos) secrets.push_back(line.substr(line.find('=') + 1));
  }
  EXPECT_EQ(secrets.size(), 2u);
  return secrets;
}

// Both streams are searched, since an error message could quote a key as well. An empty secret
// would be found in any text and so fail the test.
void ExpectNoSecret(const Outcome& o, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    EXPECT_EQ(o.out.find(secret), std::string::npos);
    EXPECT_EQ(o.err.find(secret), std::string::npos);
  }
}

TEST(KeygenTest, NewMakesAnOwnerOnlyKeyFileAndPrintsOnlyItsPublicKey) {
  platform::testing::ScratchFolder folder;
  const std::string key = folder.File("a.key");
  const Outcome made = Keygen({"new", key});
  ASSERT_EQ(made.code, 0) << made.err;
  EXPECT_TRUE(IsOwnerOnly(key));
  std::string error;
  auto pair = ReadKeyFile(key, &error);
  ASSERT_TRUE(pair) << error;
  // The expected text is rebuilt from the key file itself, so this shows that the printed key
  // belongs to the saved pair and that nothing else was printed.
  EXPECT_EQ(made.out, PublicKeyText(pair->Public()) + "\n");
  const Outcome shown = Keygen({"public", key});
  EXPECT_EQ(shown.code, 0);
  EXPECT_EQ(shown.out, made.out);
  const std::vector<std::string> secrets = Secrets(key);
  ExpectNoSecret(made, secrets);
  ExpectNoSecret(shown, secrets);
}

// A missing file must also give false, so a caller cannot take true for a file that is not there.
TEST(KeygenTest, AnOrdinaryFileIsNotOwnerOnly) {
  platform::testing::ScratchFolder folder;
  test::WriteFile(folder.File("plain.txt"), "x");
  EXPECT_FALSE(IsOwnerOnly(folder.File("plain.txt")));
  EXPECT_FALSE(IsOwnerOnly(folder.File("missing.txt")));
}

TEST(KeygenTest, NewNeverReplacesAKeyFile) {
  platform::testing::ScratchFolder folder;
  const std::string key = folder.File("a.key");
  ASSERT_EQ(Keygen({"new", key}).code, 0);
  // The whole content is compared afterwards, because an exit code of 1 alone would not show that
  // the first key survived.
  const std::string before = platform::testing::ReadWholeFile(key);
  const Outcome again = Keygen({"new", key});
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(again.err.find("cannot create"), std::string::npos) << again.err;
  EXPECT_EQ(platform::testing::ReadWholeFile(key), before);
}

TEST(KeygenTest, SettingsMakesAWorkingPairAndCheckAcceptsBoth) {
  platform::testing::ScratchFolder folder;
  ASSERT_EQ(Keygen({"new", folder.File("s.key")}).code, 0);  // an existing key is kept
  const std::string existing = platform::testing::ReadWholeFile(folder.File("s.key"));
  const Outcome made =
      Keygen({"settings", folder.File("s.key"), folder.File("c.key"), folder.File("VX.ini"),
              folder.File("client.ini"), "5000-5999,7:signed", "300"});
  ASSERT_EQ(made.code, 0) << made.err;
  EXPECT_EQ(platform::testing::ReadWholeFile(folder.File("s.key")), existing);
  EXPECT_TRUE(IsOwnerOnly(folder.File("c.key")));
  const std::string written = platform::testing::ReadWholeFile(folder.File("VX.ini"));
  // The limits left at their defaults are shown commented, for the administrator.
  for (const char* line : {"\nWindow=300\n", "\n;AheadMs=5000\n", "\n;LateMs=2000\n"}) {
    EXPECT_NE(written.find(line), std::string::npos) << line << written;
  }
  auto server = test::LoadEngine(folder.File("VX.ini"));
  auto client = test::LoadEngine(folder.File("client.ini"));
  ASSERT_TRUE(server && client);
  for (int32_t type : {5000, 5999, 7}) {
    const uint8_t plain[3] = {1, 2, 3};
    uint8_t envelope[200], opened[3];
    uint16_t length = sizeof envelope, opened_length = sizeof opened;
    ASSERT_EQ(client->Data(type, 1, plain, 3, envelope, &length), 0);
    EXPECT_EQ(server->Data(type, 0, envelope, length, opened, &opened_length), 0) << type;
    EXPECT_EQ(length, type == 7 ? 3 + 108 : 3 + 44);
  }
  uint16_t length = 200;
  uint8_t out[200];
  EXPECT_EQ(server->Data(8, 1, out, 3, out, &length), kUnsupportedType);
  for (const char* settings : {"VX.ini", "client.ini"}) {
    // No service follows these: the file alone is checked.
    const Outcome checked = Keygen({"check", "--no-wait", folder.File(settings)});
    EXPECT_EQ(checked.code, 0) << checked.err;
    EXPECT_NE(checked.out.find("types 5000 to 5999, box, window 300 s"), std::string::npos)
        << checked.out;
    EXPECT_NE(checked.out.find("types 7 to 7, signed"), std::string::npos) << checked.out;
    EXPECT_NE(checked.out.find(": OK"), std::string::npos);
    ExpectNoSecret(checked, Secrets(folder.File("s.key")));
    ExpectNoSecret(checked, Secrets(folder.File("c.key")));
  }
}

// Settings name key files and peers: made owner-only even where the umask would leave them
// open to everyone; a file rewritten keeps the access it had, as the service's account may
// have to read it.
TEST(KeygenTest, NewSettingsFilesAreOwnerOnlyAndRewrittenOnesKeepTheirAccess) {
  platform::testing::ScratchFolder folder;
  const std::string server = folder.File("VX.ini"), client = folder.File("orl-client.ini");
  test::WriteFile(client, "; an earlier file, open to everyone\n");
  std::filesystem::permissions(client, std::filesystem::perms::all);
  const std::string client_access = AccessOf(client);
  ASSERT_FALSE(client_access.empty());
  ASSERT_FALSE(IsOwnerOnly(client));
  const auto before = umask(0);
  const Outcome made = Keygen(
      {"settings", folder.File("server.key"), folder.File("client.key"), server, client, "5000"});
  umask(before);
  ASSERT_EQ(made.code, 0) << made.err;
  for (const std::string& file : {server, folder.File("server.key"), folder.File("client.key")}) {
    EXPECT_TRUE(IsOwnerOnly(file)) << file;
  }
  EXPECT_EQ(AccessOf(client), client_access);
  EXPECT_TRUE(test::LoadEngine(client));

  // Given to the service by its group, as the admin guide says, it stays so through every
  // command that rewrites it; the keys they make are owner-only whatever the umask.
  std::filesystem::permissions(server, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_write |
                                           std::filesystem::perms::group_read);
  const std::string server_access = AccessOf(server);
  std::string old_id;
  {
    std::string error;
    auto pair = ReadKeyFile(folder.File("client.key"), &error);
    ASSERT_TRUE(pair) << error;
    old_id = KeyId(pair->Public());
  }
  const auto open_umask = umask(0);
  const Outcome rotated = Keygen(
      {"rotate", "--no-wait", server, folder.File("new.key"), folder.File("new-client.ini")});
  umask(open_umask);
  ASSERT_EQ(rotated.code, 0) << rotated.err;
  EXPECT_EQ(AccessOf(server), server_access);
  EXPECT_TRUE(IsOwnerOnly(folder.File("new.key")));
  EXPECT_TRUE(IsOwnerOnly(folder.File("new-client.ini")));
  const Outcome retired = Keygen({"retire", "--no-wait", server, old_id});
  ASSERT_EQ(retired.code, 0) << retired.err;
  EXPECT_EQ(AccessOf(server), server_access);
  EXPECT_TRUE(Keygen({"check", "--no-wait", server}).code == 0);
}

// What check says of the state file beside VX.ini, which the library reads at load.
TEST(KeygenTest, CheckReportsTheReplayStateBesideVxIni) {
  platform::testing::ScratchFolder folder;
  const std::string settings = folder.File("VX.ini"), state = folder.File("VX.state");
  ASSERT_EQ(Keygen({"settings", folder.File("s.key"), folder.File("c.key"), settings,
                    folder.File("client.ini"), "5000-5001"})
                .code,
            0);
  ReplayState written;
  written.floor_ms = 1718000000000;
  written.reserve_ms = 1718000003000;
  written.clean = true;
  written.newest_ms = {{5000, 1718000000950}, {5001, 1718000000100}};
  const std::string valid = StateText(written);
  std::string cut = valid;
  cut.resize(cut.size() - 5);
  struct Case {
    const char* name;
    const std::string* content;  // null: no state file
    std::string says;
    bool ran_before = false;  // a library left VX.inforce beside the settings
  } const cases[] = {
      {"missing", nullptr,
       "warning: " + state +
           " is missing; the library will refuse envelopes made before it loads (clients whose "
           "clocks lag are refused until theirs pass that time)\n"},
      {"missing after a run", nullptr,
       "warning: " + state +
           " is missing; the library will refuse envelopes made up to AheadMs after it loads "
           "(every client is refused for that long after its start)\n",
       true},
      {"cut short", &cut,
       "warning: " + state +
           ": its checksum does not match: the file is cut short or changed; the library will "
           "refuse envelopes made up to AheadMs after it loads (every client is refused for "
           "that long after its start)\n"},
      {"valid", &valid, state + ": replay floors of 2 types, written at a clean stop\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(state);
    std::filesystem::remove(folder.File("VX.inforce"));
    if (c.content) test::WriteFile(state, *c.content);
    if (c.ran_before) test::WriteFile(folder.File("VX.inforce"), "");
    const Outcome checked = Keygen({"check", "--no-wait", settings});
    EXPECT_EQ(checked.code, 0) << checked.err;
    EXPECT_NE(checked.out.find(c.says), std::string::npos) << checked.out;
    EXPECT_EQ(checked.out.find("warning:") == std::string::npos, c.content == &valid)
        << checked.out;
    EXPECT_NE(checked.out.find(settings + ": OK\n"), std::string::npos) << checked.out;
  }
  // The client's settings have no state file: nothing is said of one.
  const Outcome client = Keygen({"check", folder.File("client.ini")});
  EXPECT_EQ(client.code, 0) << client.err;
  EXPECT_EQ(client.out.find("VX.state"), std::string::npos) << client.out;
}

TEST(KeygenTest, CheckSaysWhatIsWrong) {
  platform::testing::ScratchFolder folder;
  test::WriteFile(folder.File("VX.ini"),
                  "[Type 1]\nOwnKey=gone.key\nPeerKey=" + std::string(128, 'a') + "\nWindow=0\n");
  const Outcome bad = Keygen({"check", folder.File("VX.ini")});
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("line 1: [Type 1]: Window must be"), std::string::npos) << bad.err;
  // The same section without the bad Window, so loading gets as far as the key file. The peer key
  // of 128 hex digits is well formed, which leaves the missing gone.key as the thing to report.
  test::WriteFile(folder.File("VX.ini"),
                  "[Type 1]\nOwnKey=gone.key\nPeerKey=" + std::string(128, 'a') + "\n");
  const Outcome missing = Keygen({"check", folder.File("VX.ini")});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("cannot open"), std::string::npos) << missing.err;
  EXPECT_NE(missing.err.find("gone.key"), std::string::npos) << missing.err;
}

TEST(KeygenTest, BadCommandLinesAreRefused) {
  platform::testing::ScratchFolder folder;
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* says;
  };
  const std::string s = folder.File("s.key"), c = folder.File("c.key");
  const std::string a = folder.File("a.ini"), b = folder.File("b.ini");
  const Case cases[] = {
      {{}, 2, "usage:"},
      {{"make", s}, 2, "usage:"},
      {{"new"}, 2, "usage:"},
      {{"new", s, c}, 2, "usage:"},
      {{"settings", s, c, a, b, "1-x"}, 1, "\"1-x\" is not N or N-M"},
      {{"settings", s, c, a, b, "1,"}, 1, "\"\" is not N or N-M"},
      {{"settings", s, c, a, b, "5-1"}, 1, "\"5-1\" is not"},
      {{"settings", s, c, a, b, "1:sealed"}, 1, "\"1:sealed\" is not"},
      {{"settings", s, c, a, b, "1", "0"}, 1, "WINDOW must be"},
      {{"settings", s, c, a, b, "1", "86401"}, 1, "WINDOW must be"},
      {{"public", folder.File("none.key")}, 1, "cannot open"},
      {{"check", a, "--wait"}, 2, "--wait needs a number of seconds"},
      {{"check", "--wait", "soon", a}, 2, "--wait needs a number of seconds"},
      {{"retire", "--wait", "3601", a, "k"}, 2, "--wait needs a number of seconds"},
      {{"check", "--wait", "5", "--no-wait", a}, 2, "usage:"},
      {{"new", "--no-wait", s}, 2, "usage:"},
      {{"settings", "--wait", "1", s, c, a, b, "1"}, 2, "usage:"},
  };
  for (const Case& k : cases) {
    const Outcome o = Keygen(k.args);
    EXPECT_EQ(o.code, k.code) << o.err;
    EXPECT_NE(o.err.find(k.says), std::string::npos) << o.err;
  }
}

}  // namespace
}  // namespace vx
