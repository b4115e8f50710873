// Freshness of envelopes: late delivery, replay across a restart, and floods dated ahead,
// against the engine with a clock the test sets.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "companions/vx/replay_state.h"
#include "companions/vx/rule_set.h"
#include "companions/vx/testing/vx_test_support.h"

namespace vx {
namespace {

constexpr uint32_t kOpen = 0, kMake = 1;
constexpr int32_t kType = 1;

int64_t fake_now_ms = 0;
int64_t FakeNow() { return fake_now_ms; }

std::vector<uint8_t> MakeAt(EnvelopeEngine& engine, int64_t at_ms) {
  fake_now_ms = at_ms;
  const std::vector<uint8_t> plain(8, 0x42);
  std::vector<uint8_t> envelope(256);
  uint16_t length = uint16_t(envelope.size());
  EXPECT_EQ(engine.Data(kType, kMake, plain.data(), 8, envelope.data(), &length), kOk);
  envelope.resize(length);
  return envelope;
}

int32_t OpenAt(EnvelopeEngine& engine, const std::vector<uint8_t>& envelope, int64_t at_ms) {
  fake_now_ms = at_ms;
  uint8_t plain[64];
  uint16_t length = sizeof plain;
  return engine.Data(kType, kOpen, envelope.data(), uint32_t(envelope.size()), plain, &length);
}

using test::NoticesOf;

// Makes the path a folder that holds a file: no file can be renamed over it, and it cannot be
// removed as a file, whoever the test runs as.
void MakeUnwritable(const std::string& path) {
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  test::WriteFile(path + "/keep", "x");
}

class FreshnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    parties_ = test::MakeParties(folder_, "1");
    test::WriteFile(parties_.server_settings,
                    ReadAll(parties_.server_settings) + "ReplayCache=64\n");
    client_ = test::LoadEngine(parties_.client_settings);
    ASSERT_TRUE(client_);
    client_->SetClock(FakeNow);
    server_ = Server();
  }
  std::unique_ptr<EnvelopeEngine> Server() {
    auto server = test::LoadEngine(parties_.server_settings);
    if (server) server->SetClock(FakeNow);
    return server;
  }
  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::string StatePath() const { return StatePathFor(parties_.server_settings); }

  platform::testing::ScratchFolder folder_;
  test::Parties parties_;
  std::unique_ptr<EnvelopeEngine> client_, server_;
  const int64_t t_ = EnvelopeEngine::SystemClock();
};

// Each case makes envelopes at the times given (offsets from t, in the client's clock), then
// opens them in the order given at the server's times, so each is delivered `opened - made`
// after it was made; the codes must be those given.
TEST_F(FreshnessTest, LateDeliveryBehindANewerEnvelopeIsRefused) {
  struct Step {
    int64_t made, opened;
    int32_t code;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;  // opened in this order
  };
  const Case cases[] = {
      {"withheld write delivered 5 s after the resend",
       {{5000, 5001, kOk}, {5100, 5101, kOk}, {0, 10000, kBadEnvelope}}},
      {"withheld by less than the tolerance still opens", {{1900, 1901, kOk}, {0, 2000, kOk}}},
      {"two senders sharing a key, clocks 1.5 s apart", {{1500, 1501, kOk}, {0, 1600, kOk}}},
      {"two senders sharing a key, clocks 2.5 s apart",
       {{2500, 2501, kOk}, {0, 2600, kBadEnvelope}}},
      {"dated ahead cannot push the mark past the receiver's clock",
       {{4900, 0, kOk}, {-1000, 100, kOk}}},
      {"dated more than 5 s ahead", {{5001, 0, kBadEnvelope}}},
      {"a lagging sender alone", {{-100000, 0, kOk}, {-99000, 1000, kOk}}},
      // Withheld, the same block written again G later and sent at once, the capture
      // delivered D after it was made: the delay refuses it, however small G.
      {"withheld, G 0.1 s, D 20 s", {{100, 101, kOk}, {0, 20000, kBadEnvelope}}},
      {"withheld, G 1.5 s, D 40 s", {{1500, 1501, kOk}, {0, 40000, kBadEnvelope}}},
      {"withheld, G 1.9 s, D 60 s", {{1900, 1901, kOk}, {0, 60000, kBadEnvelope}}},
      {"withheld, G 0.1 s, D 3 s", {{100, 101, kOk}, {0, 3000, kBadEnvelope}}},
      {"withheld, G 0.1 s, D just over the tolerance", {{100, 101, kOk}, {0, 2001, kBadEnvelope}}},
      {"reordered, G 0.1 s, D the tolerance", {{100, 101, kOk}, {0, 2000, kOk}}},
      {"made after the newest, D 20 s", {{100, 101, kOk}, {200, 20200, kOk}}},
      {"withheld from a sender 3 s ahead, D 17 s", {{3100, 1, kOk}, {3000, 17000, kBadEnvelope}}},
      {"reordered by a sender 3 s ahead", {{3100, 1, kOk}, {3000, 100, kOk}}},
      // The price of judging by arrival: a sender whose clock runs behind by more than the
      // tolerance has its reordered envelopes refused, never those in order.
      {"reordered by a sender 99 s behind", {{-99000, 1000, kOk}, {-99500, 1100, kBadEnvelope}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = Server();
    ASSERT_TRUE(server);
    std::vector<std::vector<uint8_t>> made;
    for (const Step& step : c.steps) made.push_back(MakeAt(*client_, t_ + step.made));
    for (size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(OpenAt(*server, made[i], t_ + c.steps[i].opened), c.steps[i].code) << "step " << i;
    }
  }
}

TEST_F(FreshnessTest, AFloodDatedAheadLocksNobodyOut) {
  // Four times the cache, dated as far ahead as allowed, within half a second.
  std::vector<std::vector<uint8_t>> flood;
  for (int i = 0; i < 256; ++i) flood.push_back(MakeAt(*client_, t_ + 4900 + i));
  int opened = 0;
  for (size_t i = 0; i < flood.size(); ++i) {
    opened += OpenAt(*server_, flood[i], t_ + int64_t(i) * 2) == kOk;
  }
  EXPECT_LT(opened, 64);  // the ring for envelopes dated ahead refuses once full
  for (int64_t at = 600; at < 3000; at += 100) {
    EXPECT_EQ(OpenAt(*server_, MakeAt(*client_, t_ + at), t_ + at + 1), kOk) << at;
  }
  // Every envelope of the flood that opened stays refused.
  for (const auto& envelope : flood) EXPECT_EQ(OpenAt(*server_, envelope, t_ + 3000), kBadEnvelope);
}

TEST_F(FreshnessTest, AFullCacheForgetsByArrivalWithoutRefusingTheCurrentClock) {
  std::vector<std::vector<uint8_t>> sent;
  for (int i = 0; i < 200; ++i) sent.push_back(MakeAt(*client_, t_ + i));
  for (int i = 0; i < 200; ++i) EXPECT_EQ(OpenAt(*server_, sent[i], t_ + i + 1), kOk) << i;
  for (int i = 0; i < 200; ++i) EXPECT_EQ(OpenAt(*server_, sent[i], t_ + 201), kBadEnvelope) << i;
  EXPECT_EQ(OpenAt(*server_, MakeAt(*client_, t_ + 200), t_ + 201), kOk);
}

TEST_F(FreshnessTest, AReplayAfterARestartIsRefusedWithAClientClockAhead) {
  StateRead found;
  std::string detail;
  ASSERT_TRUE(server_->KeepStateIn(StatePath(), t_, &found, &detail)) << detail;
  EXPECT_EQ(found, StateRead::kMissing) << detail;
  const int64_t ahead = 4000;
  const std::vector<uint8_t> captured = MakeAt(*client_, t_ + 1000 + ahead);
  EXPECT_EQ(OpenAt(*server_, captured, t_ + 1000), kOk);
  server_.reset();  // a clean stop writes the exact marks
  std::vector<uint8_t> opened_last;
  for (bool crashed : {false, true}) {
    SCOPED_TRACE(crashed ? "after a crash" : "after a clean stop");
    auto server = Server();
    ASSERT_TRUE(server->KeepStateIn(StatePath(), t_ + 1600, &found, &detail)) << detail;
    EXPECT_EQ(found, StateRead::kRead) << detail;
    EXPECT_EQ(OpenAt(*server, captured, t_ + 1600), kBadEnvelope);
    // Opened after the last write of the running library, so missing from its marks: the
    // reserve still refuses it after a crash.
    if (crashed) {
      EXPECT_EQ(OpenAt(*server, opened_last, t_ + 3700), kBadEnvelope);
    }
    const int64_t at = crashed ? 20000 : 3700;
    opened_last = MakeAt(*client_, t_ + at + ahead);
    EXPECT_EQ(OpenAt(*server, opened_last, t_ + at), kOk);
    // A crash leaves the state as the running library last wrote it: keep that copy.
    std::filesystem::copy_file(StatePath(), StatePath() + ".running",
                               std::filesystem::copy_options::overwrite_existing);
    server.reset();
    std::filesystem::rename(StatePath() + ".running", StatePath());
  }
}

TEST_F(FreshnessTest, AMissingOrDamagedStateFallsBackToTheLoadTime) {
  const std::vector<uint8_t> lagging = MakeAt(*client_, t_ - 100000);
  struct Case {
    const char* name;
    std::optional<std::string> content;
    StateRead found;
  };
  ReplayState valid;
  valid.floor_ms = t_ - 200000;
  valid.clean = true;
  const std::string text = StateText(valid);
  std::string changed = text;
  char& digit = changed[changed.find("floor ") + 6];
  digit = digit == '9' ? '8' : char(digit + 1);
  const Case cases[] = {
      {"missing", std::nullopt, StateRead::kMissing},
      {"cut short", text.substr(0, text.size() - 5), StateRead::kDamaged},
      {"a digit changed", changed, StateRead::kDamaged},
      {"another version", "ORL-VX replay state 2" + text.substr(text.find('\n')),
       StateRead::kDamaged},
      {"valid", text, StateRead::kRead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(StatePath());
    if (c.content) test::WriteFile(StatePath(), *c.content);
    auto server = Server();
    StateRead found;
    std::string detail;
    ASSERT_TRUE(server->KeepStateIn(StatePath(), t_, &found, &detail)) << detail;
    EXPECT_EQ(found, c.found) << detail;
    EXPECT_EQ(OpenAt(*server, lagging, t_), c.found == StateRead::kRead ? kOk : kBadEnvelope);
  }
}

// Without a state to restore, the process before may have opened anything its clients dated
// up to AheadMs (5 s) ahead: all of that stays refused, and so, for about 5 s, are honest
// requests. Only a first start, with no record of the settings in force beside them either,
// refuses no more than what was made before the load.
TEST_F(FreshnessTest, AWriteOfAClockAheadStaysRefusedWhenTheStateIsLost) {
  const std::string not_restored =
      "; envelopes made up to 5000 ms after the library loaded are refused";
  struct Case {
    const char* name;
    std::optional<std::string> state;  // none: missing
    bool ran_before;                   // an in-force record beside the settings
    std::string notice;                // empty: none
  };
  const Case cases[] = {
      {"junk", std::string("junk\n"), true,
       StatePath() + ": its checksum does not match: the file is cut short or changed" +
           not_restored},
      {"junk, never followed", std::string("junk\n"), false,
       StatePath() + ": its checksum does not match: the file is cut short or changed" +
           not_restored},
      {"deleted", std::nullopt, true, StatePath() + " is missing" + not_restored},
      {"a first start", std::nullopt, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(StatePath());
    std::filesystem::remove(InForcePathFor(parties_.server_settings));
    auto before = Server();
    fake_now_ms = t_;
    StateRead found;
    std::string detail;
    ASSERT_TRUE(before->KeepStateIn(StatePath(), t_, &found, &detail)) << detail;
    if (c.ran_before) before->FollowSettings(InForcePathFor(parties_.server_settings));
    const std::vector<uint8_t> captured = MakeAt(*client_, t_ + 1000 + 4000);
    ASSERT_EQ(OpenAt(*before, captured, t_ + 1000), kOk);
    before.reset();
    std::filesystem::remove(StatePath());
    if (c.state) test::WriteFile(StatePath(), *c.state);

    const int64_t load = t_ + 1600;
    auto server = Server();
    ASSERT_TRUE(server->KeepStateIn(StatePath(), load, &found, &detail)) << detail;
    EXPECT_EQ(found, c.state ? StateRead::kDamaged : StateRead::kMissing);
    const bool refused = !c.notice.empty();
    EXPECT_EQ(NoticesOf(*server),
              refused ? std::vector<std::string>{c.notice} : std::vector<std::string>{});
    if (!refused) {
      EXPECT_EQ(OpenAt(*server, MakeAt(*client_, load + 100), load + 100), kOk);
      continue;
    }
    EXPECT_EQ(OpenAt(*server, captured, load + 100), kBadEnvelope);
    // What honest clients pay: refused while made within AheadMs of the load.
    EXPECT_EQ(OpenAt(*server, MakeAt(*client_, load + 4999), load + 4999), kBadEnvelope);
    EXPECT_EQ(OpenAt(*server, MakeAt(*client_, load + 5000), load + 5000), kOk);
  }
}

// A state that cannot be written at the start: the whole run keeps none, says so at once and
// every hour, and refuses what the run before may have opened.
TEST_F(FreshnessTest, AStateThatCannotBeKeptIsSaidAtTheStartAndHourly) {
  MakeUnwritable(StatePath());
  fake_now_ms = t_;
  StateRead found;
  std::string detail;
  EXPECT_FALSE(server_->KeepStateIn(StatePath(), t_, &found, &detail)) << detail;
  EXPECT_EQ(found, StateRead::kDamaged) << detail;
  const std::vector<std::string> notices = NoticesOf(*server_);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_NE(notices[0].find("envelopes made up to 5000 ms after the library loaded are refused"),
            std::string::npos)
      << notices[0];
  const std::string unkept = notices[1];
  EXPECT_EQ(unkept.rfind("no replay state is kept: cannot replace \"" + StatePath() + "\"", 0), 0u)
      << unkept;
  EXPECT_NE(unkept.find("; every start refuses envelopes made up to 5000 ms after the library "
                        "loaded"),
            std::string::npos)
      << unkept;
  EXPECT_EQ(OpenAt(*server_, MakeAt(*client_, t_ + 4000), t_ + 10), kBadEnvelope);
  EXPECT_EQ(OpenAt(*server_, MakeAt(*client_, t_ + 6000), t_ + 6000), kOk);
  struct Step {
    int64_t at_ms;
    bool said;
  };
  const Step hours[] = {{t_ + 3599000, false},
                        {t_ + 3600000, true},
                        {t_ + 3601000, false},
                        {t_ + 7199000, false},
                        {t_ + 7200000, true}};
  for (const Step& step : hours) {
    fake_now_ms = step.at_ms;
    EXPECT_EQ(NoticesOf(*server_),
              step.said ? std::vector<std::string>{unkept} : std::vector<std::string>{})
        << step.at_ms - t_;
  }
}

// A medium that stops taking the state while running: every envelope past the reserve is
// refused, and that is said once, and once more when the medium takes it again.
TEST_F(FreshnessTest, AStateThatStopsBeingWrittenIsSaidOnceEachWay) {
  fake_now_ms = t_;
  StateRead found;
  std::string detail;
  ASSERT_TRUE(server_->KeepStateIn(StatePath(), t_, &found, &detail)) << detail;
  EXPECT_TRUE(NoticesOf(*server_).empty());  // a first start
  ASSERT_EQ(OpenAt(*server_, MakeAt(*client_, t_ + 100), t_ + 100), kOk);
  MakeUnwritable(StatePath());
  // Opened while the reserve covers them; then, each second, a write that fails.
  for (int64_t at = 1200; at <= 8000; at += 400) {
    const int32_t code = OpenAt(*server_, MakeAt(*client_, t_ + at), t_ + at);
    EXPECT_EQ(code, at <= 2000 ? kOk : kBadEnvelope) << at;  // the reserve written at t
  }
  const std::vector<std::string> failing = NoticesOf(*server_);
  ASSERT_EQ(failing.size(), 1u);
  EXPECT_EQ(failing[0].rfind("replay state cannot be written: cannot replace \"" + StatePath(), 0),
            0u)
      << failing[0];
  EXPECT_NE(
      failing[0].find("; envelopes made after the reserve on disk are refused until it can be"),
      std::string::npos)
      << failing[0];
  std::filesystem::remove_all(StatePath());
  EXPECT_EQ(OpenAt(*server_, MakeAt(*client_, t_ + 9500), t_ + 9500), kOk);
  EXPECT_EQ(NoticesOf(*server_),
            std::vector<std::string>{"replay state written again: " + StatePath()});
  EXPECT_EQ(OpenAt(*server_, MakeAt(*client_, t_ + 11000), t_ + 11000), kOk);
  EXPECT_TRUE(NoticesOf(*server_).empty());
}

TEST(ReplayStateTest, TheTextRoundTrips) {
  ReplayState state;
  state.floor_ms = -5;
  state.reserve_ms = 1718000003000;
  state.newest_ms = {{0, 1}, {5000, 1718000000950}, {2147483647, INT64_MAX}};
  ReplayState read;
  std::string error;
  ASSERT_TRUE(ParseState(StateText(state), &read, &error)) << error;
  EXPECT_EQ(read.floor_ms, state.floor_ms);
  EXPECT_EQ(read.reserve_ms, state.reserve_ms);
  EXPECT_FALSE(read.clean);
  EXPECT_EQ(read.newest_ms, state.newest_ms);
}

// A package keeps VX.ini in a folder the service may not write, and links the state file's
// name to one it may: the state is written where the link leads, and the link stays.
TEST(ReplayStateTest, AStateFileLinkedElsewhereIsWrittenWhereTheLinkLeads) {
  platform::testing::ScratchFolder folder;
  const std::filesystem::path settings = folder.path() / "conf" / "VX.ini";
  const std::filesystem::path writable = folder.path() / "state" / "VX.state";
  std::filesystem::create_directories(settings.parent_path());
  std::filesystem::create_directories(writable.parent_path());
  const std::filesystem::path link = settings.parent_path() / "VX.state";
  std::error_code error;
  std::filesystem::create_symlink(writable, link, error);
  if (error) GTEST_SKIP() << "no symbolic links here: " << error.message();
  ASSERT_EQ(StatePathFor(settings.string()), writable.string());

  ReplayState state;
  state.floor_ms = 42;
  std::string detail;
  ASSERT_TRUE(WriteStateFile(StatePathFor(settings.string()), state, &detail)) << detail;
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  ReplayState read;
  ASSERT_EQ(ReadStateFile(link.string(), &read, &detail), StateRead::kRead) << detail;
  EXPECT_EQ(read.floor_ms, 42);
  // Without a link the file is simply beside the settings.
  EXPECT_EQ(StatePathFor((folder.path() / "VX.ini").string()),
            (folder.path() / "VX.state").string());
}

}  // namespace
}  // namespace vx
