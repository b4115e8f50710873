// A client's key changed with the key tool: rotate, the clients of both keys served, retire;
// and what check says about the settings in force.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include "companions/vx/key_file.h"
#include "companions/vx/owner_file.h"
#include "companions/vx/rule_set.h"
#include "companions/vx/testing/vx_test_support.h"
#include "tools/vx-keygen/in_force.h"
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

TEST_F(RotateTest, RotateServesBothKeysAndRetireRemovesTheOld) {
  const std::string old_id = IdOf(File("client.key"));
  // No library follows this VX.ini: the change is written, but nothing confirms it.
  const Outcome rotated =
      Keygen({"rotate", "--wait", "0", Vx(), File("new.key"), File("new-client.ini")});
  ASSERT_EQ(rotated.code, keygen::kNotInForce) << rotated.err;
  EXPECT_TRUE(Has(rotated.err,
                  "vx-keygen: not in force: the new key may not be accepted yet; "
                  "give it to no client until vx-keygen check " +
                      Vx() + " says it is in force: " + InForcePathFor(Vx()) + " is missing"))
      << rotated.err;
  EXPECT_FALSE(Has(rotated.out, "next:")) << rotated.out;
  const std::string new_id = IdOf(File("new.key"));
  EXPECT_TRUE(IsOwnerOnly(File("new.key")));
  EXPECT_TRUE(Has(rotated.out, "types 0-9, 10, 5000-5009")) << rotated.out;
  {
    auto server = test::LoadEngine(Vx());
    auto old_client = test::LoadEngine(File("client.ini"));
    auto new_client = test::LoadEngine(File("new-client.ini"));
    ASSERT_TRUE(server && old_client && new_client);
    EXPECT_TRUE(Exchange(*old_client, *server, {5000, 10, 3}));
    EXPECT_TRUE(Exchange(*new_client, *server, {5009, 10, 0}));
    EXPECT_TRUE(Exchange(*old_client, *server, {5001}));
  }
  const Outcome checked = Keygen({"check", "--no-wait", Vx()});
  EXPECT_EQ(checked.code, 0) << checked.err;
  EXPECT_TRUE(Has(checked.out, "peer keys " + old_id + " and " + new_id + " (PeerKey2)"))
      << checked.out;
  const Outcome again = Keygen({"rotate", Vx(), File("newer.key"), File("newer.ini")});
  EXPECT_EQ(again.code, 1);
  EXPECT_TRUE(Has(again.err, "two peer keys already")) << again.err;
  EXPECT_FALSE(fs::exists(File("newer.key")));

  const Outcome retired = Keygen({"retire", "--no-wait", Vx(), old_id});
  ASSERT_EQ(retired.code, 0) << retired.err;
  EXPECT_TRUE(Has(retired.out, "not confirmed: --no-wait")) << retired.out;
  auto server = test::LoadEngine(Vx());
  auto old_client = test::LoadEngine(File("client.ini"));
  auto new_client = test::LoadEngine(File("new-client.ini"));
  ASSERT_TRUE(server && old_client && new_client);
  EXPECT_FALSE(Exchange(*old_client, *server, {5000}));
  EXPECT_TRUE(Exchange(*new_client, *server, {5000, 10}));
  EXPECT_TRUE(Has(Keygen({"check", "--no-wait", Vx()}).out, "peer key " + new_id + "\n"));

  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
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
  test::WriteFile(Vx(), platform::testing::ReadWholeFile(Vx()) +
                            "\n[Type 6000]\nPeerKey=" + PublicKeyText(other->Public()) + "\n");
  const Outcome unnamed = Keygen({"rotate", Vx(), File("new.key"), File("new.ini")});
  EXPECT_EQ(unnamed.code, 1);
  EXPECT_TRUE(Has(unnamed.err, IdOf(File("client.key")))) << unnamed.err;
  EXPECT_TRUE(Has(unnamed.err, KeyId(other->Public()))) << unnamed.err;
  const Outcome named = Keygen({"rotate", "--no-wait", Vx(), File("new.key"), File("new.ini"),
                                PublicKeyText(other->Public())});
  ASSERT_EQ(named.code, 0) << named.err;
  std::vector<TypeRule> rules;
  std::vector<std::string> problems;
  ReadSettings(Vx(), &rules, &problems);
  ASSERT_TRUE(problems.empty());
  for (const TypeRule& rule : rules) {
    EXPECT_EQ(rule.peer_key2.empty(), rule.first != 6000) << rule.where;
  }
}

// The library's clock in the test below, moved by hand so that no real waiting is needed.
std::atomic<int64_t> fake_now_ms{0};
int64_t FakeNow() { return fake_now_ms.load(); }

// The key tool run while requests reach the library, which looks at its files only then.
Outcome WhileServed(EnvelopeEngine& library, const std::vector<std::string>& args) {
  auto run = std::async(std::launch::async, [&] { return Keygen(args); });
  for (int i = 0;
       i < 2000 && run.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready; ++i) {
    fake_now_ms += 1001;
    uint16_t length = 0;
    library.Data(5000, kMake, nullptr, 0, nullptr, &length);
  }
  return run.get();
}

// What the record beside VX.ini names, and the file's digest.
std::pair<uint64_t, uint64_t> RecordAndFile(const std::string& vx) {
  InForce record;
  std::string error;
  EXPECT_TRUE(ParseInForce(platform::testing::ReadWholeFile(InForcePathFor(vx)), &record, &error))
      << error;
  return {record.digest, Digest(platform::testing::ReadWholeFile(vx))};
}

TEST_F(RotateTest, RotateAndRetireReturnOnlyOnceTheLibraryUsesTheChange) {
  const std::string old_id = IdOf(File("client.key"));
  fake_now_ms = EnvelopeEngine::SystemClock();
  auto library = test::LoadEngine(Vx());
  ASSERT_TRUE(library);
  library->SetClock(FakeNow);
  library->FollowSettings(InForcePathFor(Vx()));

  const Outcome rotated =
      WhileServed(*library, {"rotate", Vx(), File("new.key"), File("new-client.ini")});
  ASSERT_EQ(rotated.code, 0) << rotated.err;
  EXPECT_TRUE(Has(rotated.out,
                  "in force: the service accepts the old key and the new (the "
                  "running service read " +
                      Vx() + " at "))
      << rotated.out;
  EXPECT_TRUE(Has(rotated.out, "vx-keygen retire " + Vx() + " " + old_id)) << rotated.out;
  const auto [record, file] = RecordAndFile(Vx());
  EXPECT_EQ(record, file);

  // Without requests the library does not look: retire says the old key may still work.
  const Outcome unseen = Keygen({"retire", "--wait", "1", Vx(), old_id});
  EXPECT_EQ(unseen.code, keygen::kNotInForce);
  EXPECT_TRUE(Has(unseen.err, "vx-keygen: not in force: the key " + old_id +
                                  " may still be accepted: not yet taken by the running service "
                                  "within 1 s"))
      << unseen.err;
  const Outcome pending = Keygen({"check", "--wait", "0", Vx()});
  EXPECT_EQ(pending.code, keygen::kNotInForce);
  EXPECT_TRUE(Has(pending.out, "not in force: the envelope library uses the settings it read at"))
      << pending.out;
  EXPECT_TRUE(Has(pending.out, Vx() + ": usable, but not in force\n")) << pending.out;
  EXPECT_FALSE(Has(pending.out, ": OK")) << pending.out;
  const Outcome taken = WhileServed(*library, {"check", "--wait", "30", Vx()});
  EXPECT_EQ(taken.code, 0) << taken.out;
  EXPECT_TRUE(Has(taken.out, Vx() + ": OK\n")) << taken.out;
  const auto [after, now] = RecordAndFile(Vx());
  EXPECT_EQ(after, now);
}

// A library that cannot read the file refuses the change and records why; the tool names it.
TEST_F(RotateTest, ARefusedChangeIsNotReportedAsDone) {
  const std::string old_id = IdOf(File("client.key"));
  ASSERT_EQ(Keygen({"rotate", "--no-wait", Vx(), File("new.key"), File("new-client.ini")}).code, 0);
  InForce record;
  record.digest = Digest(platform::testing::ReadWholeFile(Vx()));
  record.loaded_ms = EnvelopeEngine::SystemClock();
  record.types = {"type 0 9 peers " + old_id, "type 10 10 peers " + old_id,
                  "type 5000 5009 peers " + old_id};
  const std::string problem = "cannot open \"" + Vx() + "\": Permission denied";
  test::WriteFile(InForcePathFor(Vx()), InForceText(record));
  std::atomic<bool> stop{false};
  // Stands for a service whose account lost the right to read VX.ini: it refuses each change.
  std::thread refusing([&] {
    uint64_t seen = record.digest;
    while (!stop) {
      const uint64_t now = Digest(platform::testing::ReadWholeFile(Vx()));
      if (now != seen) {
        seen = now;
        record.refused = true;
        record.refused_ms = EnvelopeEngine::SystemClock();
        record.refused_digest = now;
        record.problems = {problem};
        test::WriteFile(InForcePathFor(Vx()), InForceText(record));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const Outcome retired = Keygen({"retire", "--wait", "30", Vx(), old_id});
  const Outcome checked = Keygen({"check", Vx()});
  stop = true;
  refusing.join();
  EXPECT_EQ(retired.code, keygen::kNotInForce);
  EXPECT_TRUE(Has(retired.err, "vx-keygen: not in force: the key " + old_id +
                                   " may still be accepted: the running service refused " + Vx() +
                                   " at "))
      << retired.err;
  EXPECT_TRUE(Has(retired.err, ": " + problem + "\n")) << retired.err;
  EXPECT_EQ(checked.code, keygen::kNotInForce);
  EXPECT_TRUE(Has(checked.out, "warning: the envelope library refused these settings"))
      << checked.out;
  EXPECT_TRUE(Has(checked.out, "  " + problem + "\n")) << checked.out;
  EXPECT_TRUE(Has(checked.out, "  in force: type 5000 5009 peers " + old_id + "\n")) << checked.out;
}

TEST_F(RotateTest, CheckSaysWhetherTheLibraryUsesTheSettings) {
  const Outcome unrecorded = Keygen({"check", "--wait", "0", Vx()});
  EXPECT_EQ(unrecorded.code, keygen::kNotInForce);
  EXPECT_TRUE(Has(unrecorded.out, "VX.inforce is missing"));
  fake_now_ms = EnvelopeEngine::SystemClock();
  auto library = test::LoadEngine(Vx());
  ASSERT_TRUE(library);
  library->SetClock(FakeNow);
  library->FollowSettings(InForcePathFor(Vx()));
  const auto look = [&] {
    fake_now_ms += 1001;
    uint16_t length = 0;
    library->Data(5000, kMake, nullptr, 0, nullptr, &length);
  };
  const auto bump = [&] {
    static int writes = 0;
    fs::last_write_time(Vx(), fs::file_time_type::clock::now() + std::chrono::seconds(++writes));
  };
  EXPECT_TRUE(Has(Keygen({"check", Vx()}).out, "in force: the envelope library uses these"));

  ASSERT_EQ(Keygen({"rotate", "--no-wait", Vx(), File("new.key"), File("new-client.ini")}).code, 0);
  bump();
  const Outcome before = Keygen({"check", "--wait", "0", Vx()});
  EXPECT_TRUE(Has(before.out, "not in force")) << before.out;
  look();
  const Outcome after = Keygen({"check", Vx()});
  EXPECT_TRUE(Has(after.out, "in force: the envelope library uses these")) << after.out;

  const std::string good = platform::testing::ReadWholeFile(Vx());
  test::WriteFile(Vx(), good + "[Type 99]\nPeerKey2=nokey\n");
  bump();
  look();
  const Outcome refused = Keygen({"check", Vx()});
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(Has(refused.out, "warning: the envelope library refused these settings"))
      << refused.out;
  EXPECT_TRUE(Has(refused.out, "PeerKey2 and PeerKeyFile2 go in the section")) << refused.out;
  EXPECT_TRUE(Has(refused.out, "in force: type 5000 5009 peers " + IdOf(File("client.key")) + " " +
                                   IdOf(File("new.key"))))
      << refused.out;
}

}  // namespace
}  // namespace vx
