// A peer's key changed while the engine runs: two peer keys per section, the settings followed
// without a restart, faulty new settings refused, replays refused across a swap. The engine's
// clock is the test's, so "a second later" is exact.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "companions/vx/key_file.h"
#include "companions/vx/rule_set.h"
#include "companions/vx/settings.h"
#include "companions/vx/text.h"
#include "companions/vx/testing/vx_test_support.h"
#include "tools/vx-keygen/keygen.h"

namespace vx {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kOpen = 0, kMake = 1;
constexpr int32_t kType = 5001;

// Atomic because CallersDuringSwapsAllSucceed moves the clock while its worker threads call
// engines that read it.
std::atomic<int64_t> fake_now_ms{0};
int64_t FakeNow() { return fake_now_ms.load(); }

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Makes an envelope around eight bytes of 0x42. Data takes the buffer's size in length and leaves
// the envelope's length there, so the vector is cut down to what was written.
std::vector<uint8_t> Make(EnvelopeEngine& engine, int32_t type = kType) {
  const std::vector<uint8_t> plain(8, 0x42);
  std::vector<uint8_t> envelope(256);
  uint16_t length = uint16_t(envelope.size());
  EXPECT_EQ(engine.Data(type, kMake, plain.data(), 8, envelope.data(), &length), kOk);
  envelope.resize(length);
  return envelope;
}

// Hands back the engine's own code, so a test can ask for a refusal as well as for success. The
// opened bytes are dropped.
int32_t Open(EnvelopeEngine& engine, const std::vector<uint8_t>& envelope, int32_t type = kType) {
  uint8_t plain[64];
  uint16_t length = sizeof plain;
  return engine.Data(type, kOpen, envelope.data(), uint32_t(envelope.size()), plain, &length);
}

// Opens as the service does, keeping the token of the key that opened it.
int32_t OpenBy(EnvelopeEngine& engine, const std::vector<uint8_t>& envelope, uint32_t* token) {
  uint8_t plain[64];
  uint16_t length = sizeof plain;
  return engine.Data(kType, kOpen, token, envelope.data(), uint32_t(envelope.size()), plain,
                     &length);
}

// Makes for the key the token names; an empty envelope when the make fails with *code.
std::vector<uint8_t> MakeFor(EnvelopeEngine& engine, uint32_t token, int32_t* code,
                             uint32_t direction = kMake) {
  const std::vector<uint8_t> plain(8, 0x24);
  std::vector<uint8_t> envelope(256);
  uint16_t length = uint16_t(envelope.size());
  *code = engine.Data(kType, direction, &token, plain.data(), 8, envelope.data(), &length);
  envelope.resize(*code == kOk ? length : 0);
  return envelope;
}

// A request of the client and the server's answer to it, each opened by the other side.
bool Exchange(EnvelopeEngine& client, EnvelopeEngine& server, int32_t type = kType) {
  return Open(server, Make(client, type), type) == kOk &&
         Open(client, Make(server, type), type) == kOk;
}

class RotationTest : public ::testing::Test {
 protected:
  // The order matters: the old client's settings are read before they are copied with another
  // OwnKey, and the server's file is written before it is loaded. The two clients differ only in
  // their own key, and the server starts out knowing the old one alone.
  void SetUp() override {
    parties_ = test::MakeParties(folder_, "1,5000-5009");
    std::string error;
    ASSERT_TRUE(keygen::CreateKeyFile(folder_.File("new.key"), &new_public_, &error)) << error;
    auto old_pair = ReadKeyFile(parties_.client_key, &error);
    ASSERT_TRUE(old_pair) << error;
    old_public_ = PublicKeyText(old_pair->Public());
    const std::string client = ReadAll(parties_.client_settings);
    const size_t own = client.find("OwnKey=client.key");
    ASSERT_NE(own, std::string::npos) << client;
    // "OwnKey=client.key" is 17 characters long, so own + 17 resumes right behind it and the rest
    // of the client's settings is kept as it was.
    test::WriteFile(folder_.File("new-client.ini"),
                    client.substr(0, own) + "OwnKey=new.key" + client.substr(own + 17));
    // Starting from the system time keeps times taken before SetClock puts FakeNow in place close
    // to those taken after it.
    fake_now_ms = EnvelopeEngine::SystemClock();
    old_client_ = Load(parties_.client_settings);
    new_client_ = Load(folder_.File("new-client.ini"));
    WriteServer({old_public_});
    server_ = Load(parties_.server_settings);
    ASSERT_TRUE(server_ && old_client_ && new_client_);
    // From here on the server takes up changed settings by itself and records the outcome in
    // VX.inforce, which the tests read back.
    server_->FollowSettings(InForcePath());
  }

  // A failed load gives null, which SetUp checks for all three engines at once.
  static std::unique_ptr<EnvelopeEngine> Load(const std::string& settings) {
    auto engine = test::LoadEngine(settings);
    if (engine) engine->SetClock(FakeNow);
    return engine;
  }

  std::string InForcePath() const { return folder_.File("VX.inforce"); }

  // The server's settings with these peer keys, then `extra` lines in [Defaults]. Each write
  // has a time of its own, as a file system with coarse times might not give it.
  void WriteServer(const std::vector<std::string>& peers, const std::string& extra = "") {
    std::string text = "[Defaults]\nOwnKey=server.key\nPeerKey=" + peers[0] + "\n";
    if (peers.size() > 1) text += "PeerKey2=" + peers[1] + "\n";
    // The separate section for type 1 gives FaultyNewSettingsChangeNothing a type to check that
    // most of its faulty texts no longer name.
    WriteSettings(text + extra + "[Type 1]\n[Type 5000-5009]\n");
  }
  void WriteSettings(const std::string& text) {
    test::WriteFile(parties_.server_settings, text);
    // Shared by all tests of the process, so the third write is stamped 3 s ahead of the clock. A
    // FileStamp compares only path, existence, time and size, so a rewrite of equal length shows
    // by its time alone.
    static int writes = 0;
    fs::last_write_time(parties_.server_settings,
                        fs::file_time_type::clock::now() + std::chrono::seconds(++writes));
  }

  // Lets the engine's next call look at the files.
  void ASecondLater() { fake_now_ms += 1001; }

  // Declared before the engines and so destroyed after them: the folder outlives the engines that
  // use its files.
  platform::testing::ScratchFolder folder_;
  test::Parties parties_;
  std::string old_public_, new_public_;
  std::unique_ptr<EnvelopeEngine> server_, old_client_, new_client_;
};

// Walks through one whole key change: the old key alone, then both, then the new key alone, with
// an exchange at each stage.
TEST_F(RotationTest, BothKeysOpenDuringTheChangeAndTheOldIsRefusedOnceRemoved) {
  EXPECT_TRUE(Exchange(*old_client_, *server_));
  EXPECT_EQ(Open(*server_, Make(*new_client_)), kBadEnvelope);

  WriteServer({old_public_, new_public_});
  ASecondLater();
  // Clients of either key, one after the other: each answer is made for the key that asked.
  for (int round = 0; round < 3; ++round) {
    EXPECT_TRUE(Exchange(*old_client_, *server_)) << round;
    EXPECT_TRUE(Exchange(*new_client_, *server_)) << round;
  }
  // Made while the old key was still accepted, but opened after it is gone: the rules in force at
  // opening decide, not those at making.
  const std::vector<uint8_t> old_late = Make(*old_client_);

  WriteServer({new_public_});
  ASecondLater();
  EXPECT_EQ(Open(*server_, old_late), kBadEnvelope);
  EXPECT_EQ(Open(*server_, Make(*old_client_)), kBadEnvelope);
  EXPECT_TRUE(Exchange(*new_client_, *server_));

  InForce record;
  std::string error;
  ASSERT_TRUE(ParseInForce(ReadAll(InForcePath()), &record, &error)) << error;
  EXPECT_FALSE(record.refused);
  // Matching the file as it now stands shows that the last write is the one in force.
  EXPECT_EQ(record.digest, Digest(ReadAll(parties_.server_settings)));
  PublicKey fresh;
  ASSERT_TRUE(ParsePublicKeyText(new_public_, &fresh));
  // The last type line is that of 5000-5009, behind type 1. It holds a single key id, so the old
  // key has left the record too.
  EXPECT_EQ(record.types.back(), "type 5000 5009 peers " + KeyId(fresh));
}

TEST_F(RotationTest, EachAnswerIsMadeForTheKeyThatOpenedItsRequest) {
  WriteServer({old_public_, new_public_});
  ASecondLater();
  // Requests of both keys opened in this order, as kept connections deliver them; their
  // answers made afterwards, last first, each for its request's token.
  struct Pending {
    EnvelopeEngine* client;
    uint32_t token;
  };
  std::vector<Pending> pending;
  uint32_t tokens[2] = {};
  for (int key : {0, 1, 1, 0, 0, 1, 0, 1}) {
    EnvelopeEngine* client = key ? new_client_.get() : old_client_.get();
    uint32_t token = 0xDEADBEEF;
    ASSERT_EQ(OpenBy(*server_, Make(*client), &token), kOk);
    if (!tokens[key]) tokens[key] = token;
    EXPECT_EQ(token, tokens[key]) << "one key, one token";
    pending.push_back({client, token});
  }
  EXPECT_NE(tokens[0], tokens[1]);
  EXPECT_NE(tokens[0], 0u);
  for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
    int32_t code = 0;
    const std::vector<uint8_t> answer = MakeFor(*server_, it->token, &code);
    ASSERT_EQ(code, kOk);
    EXPECT_EQ(Open(*it->client, answer), kOk) << "answer " << (pending.rend() - it - 1);
  }
  // Without a token the answer is made for the key opened last, the new one here: what the
  // tokens are for.
  EXPECT_EQ(Open(*old_client_, Make(*server_)), kBadEnvelope);
  // A refused open leaves the token as it was.
  uint32_t untouched = 77;
  EXPECT_EQ(OpenBy(*server_, Make(*server_), &untouched), kBadEnvelope);
  EXPECT_EQ(untouched, 77u);

  // The keys listed the other way round: a token names a key, not a place in the list.
  WriteServer({new_public_, old_public_});
  ASecondLater();
  for (int key : {0, 1}) {
    int32_t code = 0;
    const std::vector<uint8_t> answer = MakeFor(*server_, tokens[key], &code);
    ASSERT_EQ(code, kOk);
    EXPECT_EQ(Open(key ? *new_client_ : *old_client_, answer), kOk) << key;
  }
  // The old key retired between a request and its answer: no answer rather than one for the
  // other key, unless the caller asks for the key only where the type has it.
  WriteServer({new_public_});
  ASecondLater();
  int32_t code = 0;
  EXPECT_TRUE(MakeFor(*server_, tokens[0], &code).empty());
  EXPECT_EQ(code, kInternalError);
  const std::vector<uint8_t> anyway =
      MakeFor(*server_, tokens[0], &code, vx_api::kEncodeForPeerIfKnown);
  ASSERT_EQ(code, kOk);
  EXPECT_EQ(Open(*new_client_, anyway), kOk);
  EXPECT_EQ(Open(*new_client_, MakeFor(*server_, tokens[1], &code)), kOk);
  uint32_t token = 0;
  EXPECT_EQ(OpenBy(*server_, Make(*new_client_), &token), kOk);
  EXPECT_EQ(token, tokens[1]);
}

// Each text must be refused whole: the rules loaded earlier stay in force, the new key is not
// accepted even where the text names it, and the record keeps the old digest beside that of the
// refused text.
TEST_F(RotationTest, FaultyNewSettingsChangeNothing) {
  // Read before the loop overwrites the file, since this digest must still be the one in force
  // after every case.
  const std::string good = ReadAll(parties_.server_settings);
  const std::string keys = "[Defaults]\nOwnKey=server.key\nPeerKey=" + old_public_ + "\n";
  struct Case {
    const char* name;
    std::string text;
    const char* problem;  // in the in-force record
  };
  // The first three texts already fail while they are read and parsed. The last three parse
  // without a problem and are refused only once their keys are put to use. Only the first recorded
  // problem is compared, so a text must not raise another one ahead of the expected one.
  const Case cases[] = {
      {"empty", "", "no [Type ...] section"},
      {"a syntax error", keys + "[Type 5000-5009\n", "must end with ]"},
      {"a second key that is no key", keys + "PeerKey2=00zz\n[Type 5000-5009]\n",
       "PeerKey2 is not a public key"},
      {"a second key file missing", keys + "PeerKeyFile2=none.pub\n[Type 5000-5009]\n", "none.pub"},
      {"the own key file missing",
       "[Type 5000-5009]\nOwnKey=gone.key\nPeerKey=" + old_public_ + "\nPeerKey2=" + new_public_ +
           "\n",
       "gone.key"},
      {"the second key the same as the first", keys + "PeerKey2=" + old_public_ + "\n[Type 1]\n",
       "the same key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSettings(c.text);
    ASecondLater();
    EXPECT_TRUE(Exchange(*old_client_, *server_));
    EXPECT_EQ(Open(*server_, Make(*new_client_)), kBadEnvelope);
    EXPECT_TRUE(Exchange(*old_client_, *server_, 1)) << "type 1 is still configured";
    InForce record;
    std::string error;
    ASSERT_TRUE(ParseInForce(ReadAll(InForcePath()), &record, &error)) << error;
    EXPECT_TRUE(record.refused);
    EXPECT_EQ(record.refused_digest, Digest(c.text));
    EXPECT_EQ(record.digest, Digest(good));
    ASSERT_FALSE(record.problems.empty());
    EXPECT_NE(record.problems.front().find(c.problem), std::string::npos)
        << record.problems.front();
  }
  // Corrected, it is taken up.
  WriteServer({old_public_, new_public_});
  // No restart lies between the last refusal and this check, so a refused text must not stop the
  // engine from looking again.
  ASecondLater();
  EXPECT_TRUE(Exchange(*new_client_, *server_));
}

// In the second half only peer.pub changes and the settings file is left alone, so the swap
// depends on the stamps covering the key files that the rules name.
TEST_F(RotationTest, AChangedKeyFileIsTakenUpToo) {
  test::WriteFile(folder_.File("peer.pub"), old_public_ + "\n");
  WriteSettings("[Defaults]\nOwnKey=server.key\nPeerKeyFile=peer.pub\n[Type 5000-5009]\n");
  ASecondLater();
  EXPECT_TRUE(Exchange(*old_client_, *server_));
  // The added comment line makes the file longer, so its stamp changes even if the file system
  // gives both writes the same time.
  test::WriteFile(folder_.File("peer.pub"), "# the new key\n" + new_public_ + "\n");
  ASecondLater();
  EXPECT_TRUE(Exchange(*new_client_, *server_));
  EXPECT_EQ(Open(*server_, Make(*old_client_)), kBadEnvelope);
}

using test::NoticesOf;

// A change that leaves the time and size as they were is still seen: the same settings given
// another mode, or another file of the same content put in their place. Taken, it is said.
TEST_F(RotationTest, AChangeOfModeOrFileIsSeenWithoutATimeOrSizeChange) {
  const std::string path = parties_.server_settings;
  const auto same_time = [&path](const std::string& other) {
    fs::last_write_time(other, fs::last_write_time(path));
  };
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"mode", [&] { fs::permissions(path, fs::perms::owner_write, fs::perm_options::remove); }},
      {"mode back", [&] { fs::permissions(path, fs::perms::owner_write, fs::perm_options::add); }},
      {"another file of the same content",
       [&] {
         fs::copy_file(path, path + ".copy");
         same_time(path + ".copy");
         fs::rename(path + ".copy", path);
       }},
  };
  EXPECT_TRUE(NoticesOf(*server_).empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t size = fs::file_size(path);
    const auto modified = fs::last_write_time(path);
    c.change();
    ASSERT_EQ(fs::file_size(path), size);
    ASSERT_EQ(fs::last_write_time(path), modified);
    ASecondLater();
    EXPECT_EQ(NoticesOf(*server_),
              std::vector<std::string>{"settings " + path + " read again and taken"});
    InForce record;
    std::string error;
    ASSERT_TRUE(ParseInForce(ReadAll(InForcePath()), &record, &error)) << error;
    EXPECT_EQ(record.loaded_ms, fake_now_ms.load());
    ASecondLater();
    EXPECT_TRUE(NoticesOf(*server_).empty()) << "nothing changed since";
  }
}

// A settings or key file the library cannot read (here a folder in its place, which no one
// reads, root included) is a refused change with its cause, first in the record and in one
// notice; the file readable again is taken.
TEST_F(RotationTest, AFileThatCannotBeReadIsARefusedChangeWithItsCause) {
  test::WriteFile(folder_.File("peer.pub"), old_public_ + "\n");
  WriteSettings(
      "[Defaults]\nOwnKey=server.key\nPeerKeyFile=peer.pub\n[Type 1]\n[Type 5000-5009]\n");
  ASecondLater();
  ASSERT_TRUE(Exchange(*old_client_, *server_));
  ASSERT_EQ(NoticesOf(*server_).size(), 1u);
  for (const std::string& path : {parties_.server_settings, folder_.File("peer.pub")}) {
    SCOPED_TRACE(path);
    const std::string content = ReadAll(path);
    fs::remove(path);
    fs::create_directory(path);
    ASecondLater();
    EXPECT_TRUE(Exchange(*old_client_, *server_)) << "the rules in force stay";
    InForce record;
    std::string error;
    ASSERT_TRUE(ParseInForce(ReadAll(InForcePath()), &record, &error)) << error;
    EXPECT_TRUE(record.refused);
    ASSERT_FALSE(record.problems.empty());
    const std::string cause = path + ": cannot be read: ";
    EXPECT_EQ(record.problems[0].rfind(cause, 0), 0u) << record.problems[0];
    EXPECT_GT(record.problems[0].size(), cause.size()) << "the reason is given";
    const std::vector<std::string> notices = NoticesOf(*server_);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].rfind(
                  "settings " + parties_.server_settings +
                      " read again and refused, the rules in force stay: " + record.problems[0],
                  0),
              0u)
        << notices[0];

    fs::remove(path);
    test::WriteFile(path, content);
    ASecondLater();
    EXPECT_EQ(NoticesOf(*server_), std::vector<std::string>{"settings " + parties_.server_settings +
                                                            " read again and taken"});
    ASSERT_TRUE(ParseInForce(ReadAll(InForcePath()), &record, &error)) << error;
    EXPECT_FALSE(record.refused);
    EXPECT_TRUE(Exchange(*old_client_, *server_));
  }
}

TEST_F(RotationTest, ReplaysStayRefusedAcrossASwap) {
  StateRead found;
  std::string detail;
  // Loaded long enough ago: with its record written already, a start without a state refuses
  // what is made up to AheadMs (5 s) after the load.
  ASSERT_TRUE(server_->KeepStateIn(StatePathFor(parties_.server_settings), fake_now_ms - 6000,
                                   &found, &detail))
      << detail;
  const std::vector<uint8_t> opened = Make(*old_client_);
  ASSERT_EQ(Open(*server_, opened), kOk);
  fake_now_ms += 3000;
  const std::vector<uint8_t> withheld = Make(*old_client_);
  fake_now_ms += 3000;
  ASSERT_EQ(Open(*server_, Make(*old_client_)), kOk);

  struct Step {
    const char* name;
    std::vector<std::string> peers;
    std::string extra;
    int64_t before_ms;  // an exchange this much later, under the rules before the step
  };
  const Step steps[] = {
      {"the new key added", {old_public_, new_public_}, "", 0},
      // 125 s on, the old window has let the first envelope's id go; the new rules would
      // take it again.
      {"a wider window and tolerance",
       {old_public_, new_public_},
       "Window=600\nLateMs=600000\n",
       125000},
      {"the tolerance and the window narrowed", {old_public_}, "Window=60\nLateMs=0\n", 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    fake_now_ms += step.before_ms;
    ASSERT_TRUE(Exchange(*old_client_, *server_));
    WriteServer(step.peers, step.extra);
    ASecondLater();
    ASSERT_TRUE(Exchange(*old_client_, *server_));
    EXPECT_EQ(Open(*server_, opened), kBadEnvelope);
    EXPECT_EQ(Open(*server_, withheld), kBadEnvelope);
  }
  // And across a restart after the swaps.
  const std::vector<uint8_t> last = Make(*old_client_);
  ASSERT_EQ(Open(*server_, last), kOk);
  server_.reset();
  auto restarted = Load(parties_.server_settings);
  ASSERT_TRUE(
      restarted->KeepStateIn(StatePathFor(parties_.server_settings), fake_now_ms, &found, &detail))
      << detail;
  EXPECT_EQ(found, StateRead::kRead) << detail;
  EXPECT_EQ(Open(*restarted, last), kBadEnvelope);
}

// Six threads make and open envelopes while the main thread changes the settings eight times, and
// no call may fail because a swap is under way. The workers only count failures, and the main
// thread checks the count after joining them.
TEST_F(RotationTest, CallersDuringSwapsAllSucceed) {
  constexpr int kThreads = 6, kSwaps = 8, kMaxRounds = 4000;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0}, rounds{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      EnvelopeEngine& client = t % 2 ? *old_client_ : *new_client_;
      const std::vector<uint8_t> plain(40, uint8_t(t));
      for (int i = 0; i < kMaxRounds && !done.load(); ++i) {
        // A type per thread: the clock jumps, and an envelope of another thread made before a
        // jump could be refused as delivered late. The new key opens only under some sets.
        const bool old_key = t % 2 == 1;
        const int32_t type = 5000 + t;
        uint8_t envelope[256], opened[64];
        uint16_t length = sizeof envelope, opened_length = sizeof opened;
        if (client.Data(type, kMake, plain.data(), 40, envelope, &length) != kOk) ++failures;
        const int32_t code = server_->Data(type, kOpen, envelope, length, opened, &opened_length);
        // Both sets of settings name the old key, so its envelopes must always open. For the new
        // key kBadEnvelope is a proper answer while only the old one is in force, but other codes
        // still count as failures.
        if (old_key ? code != kOk : code != kOk && code != kBadEnvelope) ++failures;
        // Data left the first envelope's length here, so it is set back to the buffer's size
        // before the next one is made.
        length = sizeof envelope;
        if (server_->Data(type, kMake, plain.data(), 40, envelope, &length) != kOk) ++failures;
        ++rounds;
      }
    });
  }
  for (int swap = 0; swap < kSwaps; ++swap) {
    // Even swaps bring the new key in and odd ones take it out, so the last, number 7, leaves the
    // old key alone.
    if (swap % 2) {
      WriteServer({old_public_});
    } else {
      WriteServer({old_public_, new_public_});
    }
    const int before = rounds.load();
    // Lets the workers finish about 50 more rounds between one swap and the next. The limit of
    // 2000 sleeps keeps the loop from hanging once they have used up kMaxRounds.
    for (int wait = 0; wait < 2000 && rounds.load() < before + 50; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Moved only now, with the new file long written, so that a worker's next call is what finds
    // the change, in the midst of the others.
    fake_now_ms += 1001;
  }
  // Must come before the joins, or the threads would run on until kMaxRounds.
  done = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

struct SettingsCase {
  const char* name;
  std::string text;
  const char* problem;  // null: none
};

// Tests the text alone through ParseSettings, without an engine: key files such as k and n.pub are
// only named and need not exist.
TEST(SecondPeerKeyTest, StandsBesideTheFirst) {
  const std::string a(128, 'a'), b(128, 'b');
  const SettingsCase cases[] = {
      {"beside the first in [Defaults]",
       "[Defaults]\nOwnKey=k\nPeerKey=" + a + "\nPeerKey2=" + b + "\n[Type 1]\n", nullptr},
      {"beside the first in the section", "[Type 1]\nOwnKey=k\nPeerKey=" + a + "\nPeerKey2=" + b,
       nullptr},
      {"a file beside an inline key", "[Type 1]\nOwnKey=k\nPeerKey=" + a + "\nPeerKeyFile2=n.pub",
       nullptr},
      {"in a section that takes the first from [Defaults]",
       "[Defaults]\nOwnKey=k\nPeerKey=" + a + "\n[Type 1]\nPeerKey2=" + b,
       "go in the section that gives PeerKey"},
      {"both forms", "[Type 1]\nOwnKey=k\nPeerKey=" + a + "\nPeerKey2=" + b + "\nPeerKeyFile2=n",
       "at most one of PeerKey2 and PeerKeyFile2"},
      {"not a key", "[Type 1]\nOwnKey=k\nPeerKey=" + a + "\nPeerKey2=" + a.substr(1),
       "PeerKey2 is not a public key"},
  };
  for (const SettingsCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TypeRule> rules;
    std::vector<std::string> problems;
    ParseSettings(c.text, "VX.ini", &rules, &problems);
    if (!c.problem) {
      ASSERT_TRUE(problems.empty()) << problems.front();
      ASSERT_EQ(rules.size(), 1u);
      EXPECT_EQ(rules[0].peer_key, a);
      // The second key arrives either inline or as a file. VX.ini has no folder part, so FullPath
      // leaves "n.pub" as it is.
      EXPECT_TRUE(rules[0].peer_key2 == b || rules[0].peer_key2_file == "n.pub");
    } else {
      // Exactly one problem: a faulty second key must not set off further complaints about the
      // same section.
      ASSERT_EQ(problems.size(), 1u);
      EXPECT_NE(problems[0].find(c.problem), std::string::npos) << problems[0];
    }
  }
  // A second key in [Defaults] does not join a section with a peer of its own.
  std::vector<TypeRule> rules;
  std::vector<std::string> problems;
  ParseSettings("[Defaults]\nOwnKey=k\nPeerKey=" + a + "\nPeerKey2=" + b +
                    "\n[Type 1]\nPeerKey=" + b + "\n[Type 2]\n",
                "VX.ini", &rules, &problems);
  ASSERT_TRUE(problems.empty());
  ASSERT_EQ(rules.size(), 2u);
  // Type 1 names a peer of its own, so the second key of [Defaults] stays out of it. Type 2 names
  // none and takes both keys from there.
  EXPECT_EQ(rules[0].peer_key2, "");
  EXPECT_EQ(rules[1].peer_key2, b);
}

}  // namespace
}  // namespace vx
