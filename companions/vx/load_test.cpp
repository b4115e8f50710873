/*
 * Checks what an engine does with settings or key files it cannot use. The first test expects the
 * strict and the tolerant loader to refuse a settings file that is unusable as a whole. The
 * fixture then has key files for a client and a server and rewrites only the server's settings, so
 * that type 1 varies while type 2 stays good. Envelopes made by client_ and opened by the server
 * show which types still work.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "companions/vx/key_file.h"
#include "companions/vx/testing/vx_test_support.h"

namespace vx {
namespace {

constexpr uint32_t kOpen = 0, kMake = 1;

TEST(EngineLoadTest, UnusableSettingsFilesLoadNothing) {
  platform::testing::ScratchFolder folder;
  const std::string path = folder.File("VX.ini");
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: the file is missing
  };
  // The garbage has an explicit length because it begins with a zero byte, at which a plain C
  // string would end and repeat the "empty" case.
  const Case cases[] = {
      {"missing", std::nullopt},
      {"empty", ""},
      {"binary garbage", std::string("\x00\xff\x13\x37[\x01", 6)},
      {"comments only", "; nothing here\n"},
      {"syntax error", "[Type 1\nOwnKey=a\n"},
  };
  for (const Case& c : cases) {
    // Clears what the case before wrote; with no file there, remove returns false and does not
    // throw.
    std::filesystem::remove(path);
    if (c.content) test::WriteFile(path, *c.content);
    std::string strict_error, tolerant_error;
    EXPECT_FALSE(EnvelopeEngine::FromSettingsFile(path, &strict_error)) << c.name;
    EXPECT_FALSE(EnvelopeEngine::FromSettingsFileTolerant(path, &tolerant_error)) << c.name;
    EXPECT_NE(strict_error.find(path), std::string::npos) << c.name << ": " << strict_error;
    EXPECT_EQ(strict_error, tolerant_error) << c.name;
  }
}

// Type 1 of the server's settings gets faulty key material, type 2 keeps good keys.
class KeyFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    parties_ = test::MakeParties(folder_, "1-2");
    std::string error;
    auto client_pair = ReadKeyFile(parties_.client_key, &error);
    ASSERT_TRUE(client_pair) << error;
    client_public_ = PublicKeyText(client_pair->Public());
    auto server_pair = ReadKeyFile(parties_.server_key, &error);
    ASSERT_TRUE(server_pair) << error;
    server_public_ = PublicKeyText(server_pair->Public());
    client_ = test::LoadEngine(parties_.client_settings);
    ASSERT_TRUE(client_);
  }

  // faulty_section needs no final newline, as the text after it starts with one. Type 2 is the
  // same on each call.
  void WriteServerSettings(const std::string& faulty_section) {
    test::WriteFile(parties_.server_settings,
                    "[Type 1]\n" + faulty_section +
                        "\n[Type 2]\nOwnKey=server.key\nPeerKey=" + client_public_ + "\n");
  }

  // Declared first and so destroyed last, after the engine in client_.
  platform::testing::ScratchFolder folder_;
  test::Parties parties_;
  std::string client_public_, server_public_;
  std::unique_ptr<EnvelopeEngine> client_;
};

TEST_F(KeyFaultTest, OnlyTheTypesOfUnusableKeysAnswerInternalError) {
  // The leading newline lets it follow an OwnKey value directly.
  const std::string peer = "\nPeerKey=" + client_public_;
  struct Case {
    const char* name;
    const char* file;  // written into the folder when content is given
    std::optional<std::string> content;
    std::string section;
  };
  // An empty file name goes with absent content, where nothing is written. The short key has 8
  // digits in place of 64, and the half file holds a well-formed X25519 line but no Ed25519 line.
  const Case cases[] = {
      {"own key file missing", "", std::nullopt, "OwnKey=missing.key" + peer},
      {"own key file empty", "empty.key", "", "OwnKey=empty.key" + peer},
      {"own key file garbage", "bad.key", std::string("\x01\x02zz\n", 5), "OwnKey=bad.key" + peer},
      {"own key file cut short", "short.key", "X25519=00112233\nEd25519=00\n",
       "OwnKey=short.key" + peer},
      {"own key file lacking Ed25519", "half.key", "X25519=" + std::string(64, '1') + "\n",
       "OwnKey=half.key" + peer},
      {"peer key file missing", "", std::nullopt, "OwnKey=server.key\nPeerKeyFile=none.pub"},
      {"peer key file garbage", "peer.pub", "not a key\n",
       "OwnKey=server.key\nPeerKeyFile=peer.pub"},
      {"peer key of small order", "", std::nullopt,
       "OwnKey=server.key\nPeerKey=" + std::string(128, '0')},
      {"peer key is the own key", "", std::nullopt, "OwnKey=server.key\nPeerKey=" + server_public_},
  };
  const std::vector<uint8_t> plain(16, 0x42);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.content) test::WriteFile(folder_.File(c.file), *c.content);
    WriteServerSettings(c.section);
    std::string error;
    EXPECT_FALSE(EnvelopeEngine::FromSettingsFile(parties_.server_settings, &error));
    EXPECT_NE(error.find("[Type 1]"), std::string::npos) << error;
    EXPECT_EQ(error.find("[Type 2]"), std::string::npos) << error;
    auto server = EnvelopeEngine::FromSettingsFileTolerant(parties_.server_settings, &error);
    ASSERT_TRUE(server) << error;
    uint8_t out[256];
    // Capacity on the way in, bytes written on the way out, which is how the open call for type 2
    // uses it.
    uint16_t length = sizeof out;
    EXPECT_EQ(server->Data(1, kMake, plain.data(), 16, out, &length), kInternalError);
    // The input is no envelope and there is no output buffer, yet the broken key must decide the
    // answer.
    EXPECT_EQ(server->Data(1, kOpen, plain.data(), 16, nullptr, &length), kInternalError);
    // Type 3 is in neither section, so it must be told apart from a type whose keys failed.
    EXPECT_EQ(server->Data(3, kMake, plain.data(), 16, out, &length), kUnsupportedType);
    ASSERT_EQ(client_->Data(2, kMake, plain.data(), 16, out, &length), kOk);
    uint8_t opened[16];
    uint16_t opened_length = sizeof opened;
    EXPECT_EQ(server->Data(2, kOpen, out, length, opened, &opened_length), kOk);
    length = sizeof out;
  }
}

TEST_F(KeyFaultTest, APeerKeyFileWorksLikeAnInlineKey) {
  test::WriteFile(folder_.File("client.pub"), "# the client\n" + client_public_ + "\n");
  WriteServerSettings("OwnKey=server.key\nPeerKeyFile=client.pub");
  auto server = test::LoadEngine(parties_.server_settings);
  ASSERT_TRUE(server);
  const std::vector<uint8_t> plain(16, 0x42);
  uint8_t out[256], opened[16];
  uint16_t length = sizeof out, opened_length = sizeof opened;
  ASSERT_EQ(client_->Data(1, kMake, plain.data(), 16, out, &length), kOk);
  EXPECT_EQ(server->Data(1, kOpen, out, length, opened, &opened_length), kOk);
  // Building the vector from opened_length checks the length as well as the bytes.
  EXPECT_EQ(std::vector<uint8_t>(opened, opened + opened_length), plain);
}

}  // namespace
}  // namespace vx
