// A client's key changed with the key tool: rotate, the clients of both keys served, retire;
// and what check says about the settings in force.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <sstream>

#include "companions/vx/key_file.h"
#include "companions/vx/owner_file.h"
#include "companions/vx/rule_set.h"
#include "companions/vx/testing/vx_test_support.h"
#include "tools/vx-keygen/keygen.h"
#include "tools/vx-keygen/testing/keygen_run.h"

namespace vx {
namespace {

namespace fs = std::filesystem;

// The modes of EnvelopeEngine::Data: one opens an envelope, the other makes one.
constexpr uint32_t kOpen = 0, kMake = 1;

using keygen::test::Keygen;
using keygen::test::Outcome;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string IdOf(const std::string& key_file) {
  std::string error;
  auto pair = ReadKeyFile(key_file, &error);
  EXPECT_TRUE(pair) << error;
  // An unreadable file has already failed the test above; the empty id only lets the function
  // return.
  return pair ? KeyId(pair->Public()) : "";
}

// A request and its answer, for each type given.
bool Exchange(EnvelopeEngine& client, EnvelopeEngine& server, std::vector<int32_t> types) {
  for (int32_t type : types) {
    // Each type goes both ways, client to server and then back, and the first call that is not kOk
    // ends the exchange with false.
    for (auto [maker, opener] : {std::pair{&client, &server}, std::pair{&server, &client}}) {
      const uint8_t plain[5] = {1, 2, 3, 4, 5};
      uint8_t envelope[256], opened[16];
      // The lengths go in as the room in the buffers and come back as the bytes used, so they are
      // set afresh for each direction.
      uint16_t length = sizeof envelope, opened_length = sizeof opened;
      if (maker->Data(type, kMake, plain, 5, envelope, &length) != kOk ||
          opener->Data(type, kOpen, envelope, length, opened, &opened_length) != kOk) {
        return false;
      }
    }
  }
  return true;
}

// Starts each test from a matching pair made by the key tool itself: VX.ini for the service and
// client.ini for its client, with three type rules, of which type 10 is signed.
class RotateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const Outcome made = Keygen({"settings", File("server.key"), File("client.key"), Vx(),
                                 File("client.ini"), "0-9,10:signed,5000-5009"});
    ASSERT_EQ(made.code, 0) << made.err;
  }
  std::string File(const std::string& name) const { return folder_.File(name); }
  std::string Vx() const { return File("VX.ini"); }

  platform::testing::ScratchFolder folder_;
};

// Follows one key change from start to end; each stage works on the files that the stage before it
// left.
TEST_F(RotateTest, RotateServesBothKeysAndRetireRemovesTheOld) {
  // Read now because the id names the old key in the later commands and in the expected output.
  const std::string old_id = IdOf(File("client.key"));
  const Outcome rotated = Keygen({"rotate", Vx(), File("new.key"), File("new-client.ini")});
  ASSERT_EQ(rotated.code, 0) << rotated.err;
  const std::string new_id = IdOf(File("new.key"));
  EXPECT_TRUE(IsOwnerOnly(File("new.key")));
  EXPECT_TRUE(Has(rotated.out, "types 0-9, 10, 5000-5009")) << rotated.out;
  EXPECT_TRUE(Has(rotated.out, "vx-keygen retire " + Vx() + " " + old_id)) << rotated.out;
  {
    // The engines are loaded from the files after rotate, and this block ends before retire
    // changes them.
    auto server = test::LoadEngine(Vx());
    auto old_client = test::LoadEngine(File("client.ini"));
    auto new_client = test::LoadEngine(File("new-client.ini"));
    ASSERT_TRUE(server && old_client && new_client);
    EXPECT_TRUE(Exchange(*old_client, *server, {5000, 10, 3}));
    EXPECT_TRUE(Exchange(*new_client, *server, {5009, 10, 0}));
    // The old client again, after the new one has been served: accepting the new key must not shut
    // out the old.
    EXPECT_TRUE(Exchange(*old_client, *server, {5001}));
  }
  const Outcome checked = Keygen({"check", Vx()});
  EXPECT_EQ(checked.code, 0) << checked.err;
  EXPECT_TRUE(Has(checked.out, "peer keys " + old_id + " and " + new_id + " (PeerKey2)"))
      << checked.out;
  const Outcome again = Keygen({"rotate", Vx(), File("newer.key"), File("newer.ini")});
  EXPECT_EQ(again.code, 1);
  EXPECT_TRUE(Has(again.err, "two peer keys already")) << again.err;
  // The refusal has to come before the key file is made.
  EXPECT_FALSE(fs::exists(File("newer.key")));

  const Outcome retired = Keygen({"retire", Vx(), old_id});
  ASSERT_EQ(retired.code, 0) << retired.err;
  // Loaded anew, so that the server has the settings as retire left them.
  auto server = test::LoadEngine(Vx());
  auto old_client = test::LoadEngine(File("client.ini"));
  auto new_client = test::LoadEngine(File("new-client.ini"));
  ASSERT_TRUE(server && old_client && new_client);
  EXPECT_FALSE(Exchange(*old_client, *server, {5000}));
  EXPECT_TRUE(Exchange(*new_client, *server, {5000, 10}));
  // The line end right after the id shows that no second key is listed.
  EXPECT_TRUE(Has(Keygen({"check", Vx()}).out, "peer key " + new_id + "\n"));

  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  // These run on the settings after retire, where the new key is the only peer key: the old one is
  // no longer found, and the new one cannot be removed.
  const Case refusals[] = {
      {{"retire", Vx(), old_id}, "has the peer key"},
      {{"retire", Vx(), new_id}, "would leave none"},
      {{"rotate", Vx(), File("x.key"), File("x.ini"), std::string(16, '0')}, "has the peer key"},
      {{"rotate", Vx(), File("y.key"), Vx()}, "another file than"},
  };
  for (const Case& c : refusals) {
    const Outcome o = Keygen(c.args);
    EXPECT_EQ(o.code, 1) << c.args[0];
    EXPECT_TRUE(Has(o.err, c.says)) << o.err;
  }
}

TEST_F(RotateTest, WithSeveralClientsTheOldKeyMustBeNamed) {
  ASSERT_EQ(Keygen({"new", File("other.key")}).code, 0);
  std::string error, other_public;
  auto other = ReadKeyFile(File("other.key"), &error);
  ASSERT_TRUE(other) << error;
  // Type 6000 gets a second client's key, so the settings now hold two different peer keys and
  // rotate cannot choose by itself.
  test::WriteFile(Vx(), platform::testing::ReadWholeFile(Vx()) +
                            "\n[Type 6000]\nPeerKey=" + PublicKeyText(other->Public()) + "\n");
  const Outcome unnamed = Keygen({"rotate", Vx(), File("new.key"), File("new.ini")});
  EXPECT_EQ(unnamed.code, 1);
  // The refusal lists the ids of both clients, so the user can pick one.
  EXPECT_TRUE(Has(unnamed.err, IdOf(File("client.key")))) << unnamed.err;
  EXPECT_TRUE(Has(unnamed.err, KeyId(other->Public()))) << unnamed.err;
  // Here the old key is given as its full public key; the test above gives retire a key id, so
  // both forms are covered.
  const Outcome named =
      Keygen({"rotate", Vx(), File("new.key"), File("new.ini"), PublicKeyText(other->Public())});
  ASSERT_EQ(named.code, 0) << named.err;
  std::vector<TypeRule> rules;
  std::vector<std::string> problems;
  ReadSettings(Vx(), &rules, &problems);
  ASSERT_TRUE(problems.empty());
  for (const TypeRule& rule : rules) {
    // Only the section of the named client may get a second key: for type 0 both sides are true,
    // for type 6000 both are false.
    EXPECT_EQ(rule.peer_key2.empty(), rule.first != 6000) << rule.where;
  }
}

// The library's clock in the test below, moved by hand so that no real waiting is needed.
std::atomic<int64_t> fake_now_ms{0};
int64_t FakeNow() { return fake_now_ms.load(); }

TEST_F(RotateTest, CheckSaysWhetherTheLibraryUsesTheSettings) {
  EXPECT_TRUE(Has(Keygen({"check", Vx()}).out, "VX.inforce is missing"));
  // Starts at the real time, so later steps only move forward from there.
  fake_now_ms = EnvelopeEngine::SystemClock();
  auto library = test::LoadEngine(Vx());
  ASSERT_TRUE(library);
  library->SetClock(FakeNow);
  library->FollowSettings(InForcePathFor(Vx()));
  // Moves the clock on by just over a second and makes a call, which is what leads the library to
  // look at its settings again. The result of the call does not matter.
  const auto look = [&] {
    fake_now_ms += 1001;
    uint16_t length = 0;
    library->Data(5000, kMake, nullptr, 0, nullptr, &length);
  };
  // Gives the file a later time after each write, one second further every time, so that two quick
  // writes cannot share a time and go unnoticed.
  const auto bump = [&] {
    static int writes = 0;
    fs::last_write_time(Vx(), fs::file_time_type::clock::now() + std::chrono::seconds(++writes));
  };
  EXPECT_TRUE(Has(Keygen({"check", Vx()}).out, "in force: the envelope library uses these"));

  ASSERT_EQ(Keygen({"rotate", Vx(), File("new.key"), File("new-client.ini")}).code, 0);
  bump();
  // The file has changed but the library has had no call since, so it still uses the old set.
  const Outcome before = Keygen({"check", Vx()});
  EXPECT_TRUE(Has(before.out, "not in force")) << before.out;
  look();
  const Outcome after = Keygen({"check", Vx()});
  // The search needs the words after the colon, because "not in force:" contains "in force:" as
  // well.
  EXPECT_TRUE(Has(after.out, "in force: the envelope library uses these")) << after.out;

  const std::string good = platform::testing::ReadWholeFile(Vx());
  // A PeerKey2 without a PeerKey in its section makes the whole file unusable.
  test::WriteFile(Vx(), good + "[Type 99]\nPeerKey2=nokey\n");
  bump();
  look();
  const Outcome refused = Keygen({"check", Vx()});
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(Has(refused.out, "warning: the envelope library refused these settings"))
      << refused.out;
  EXPECT_TRUE(Has(refused.out, "PeerKey2 and PeerKeyFile2 go in the section")) << refused.out;
  // After the refusal the library keeps the last good set, the one from rotate with both keys.
  EXPECT_TRUE(Has(refused.out, "in force: type 5000 5009 peers " + IdOf(File("client.key")) + " " +
                                   IdOf(File("new.key"))))
      << refused.out;
}

}  // namespace
}  // namespace vx
