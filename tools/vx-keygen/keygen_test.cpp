#include <gtest/gtest.h>

#include <sstream>

#include "companions/vx/key_file.h"
#include "companions/vx/owner_file.h"
#include "companions/vx/testing/vx_test_support.h"
#include "tools/vx-keygen/keygen.h"

namespace vx {
namespace {

struct Outcome {
  int code;
  std::string out, err;
};

Outcome Keygen(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int code = keygen::Run(args, out, err);
  return {code, out.str(), err.str()};
}

// The secret lines of a key file, which no output may ever quote.
std::vector<std::string> Secrets(const std::string& key_file) {
  std::vector<std::string> secrets;
  std::istringstream lines(platform::testing::ReadWholeFile(key_file));
  for (std::string line; std::getline(lines, line);) {
    if (line.find('=') != std::string::npos) secrets.push_back(line.substr(line.find('=') + 1));
  }
  EXPECT_EQ(secrets.size(), 2u);
  return secrets;
}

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
  EXPECT_EQ(made.out, PublicKeyText(pair->Public()) + "\n");
  const Outcome shown = Keygen({"public", key});
  EXPECT_EQ(shown.code, 0);
  EXPECT_EQ(shown.out, made.out);
  const std::vector<std::string> secrets = Secrets(key);
  ExpectNoSecret(made, secrets);
  ExpectNoSecret(shown, secrets);
}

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
  EXPECT_NE(platform::testing::ReadWholeFile(folder.File("VX.ini")).find("Window=300"),
            std::string::npos);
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
    const Outcome checked = Keygen({"check", folder.File(settings)});
    EXPECT_EQ(checked.code, 0) << checked.err;
    EXPECT_NE(checked.out.find("types 5000 to 5999, box, window 300 s"), std::string::npos)
        << checked.out;
    EXPECT_NE(checked.out.find("types 7 to 7, signed"), std::string::npos) << checked.out;
    EXPECT_NE(checked.out.find(": OK"), std::string::npos);
    ExpectNoSecret(checked, Secrets(folder.File("s.key")));
    ExpectNoSecret(checked, Secrets(folder.File("c.key")));
  }
}

TEST(KeygenTest, CheckSaysWhatIsWrong) {
  platform::testing::ScratchFolder folder;
  test::WriteFile(folder.File("VX.ini"),
                  "[Type 1]\nOwnKey=gone.key\nPeerKey=" + std::string(128, 'a') + "\nWindow=0\n");
  const Outcome bad = Keygen({"check", folder.File("VX.ini")});
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("line 1: [Type 1]: Window must be"), std::string::npos) << bad.err;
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
  };
  for (const Case& k : cases) {
    const Outcome o = Keygen(k.args);
    EXPECT_EQ(o.code, k.code) << o.err;
    EXPECT_NE(o.err.find(k.says), std::string::npos) << o.err;
  }
}

}  // namespace
}  // namespace vx
