// Freshness of envelopes against the running service, natively and under Wine: a withheld
// write delivered late, also one made a moment before its resend, a captured write replayed
// after a restart (also one whose replay state was lost), a replay state the service cannot
// write, and a key holder's flood dated as far ahead as the service accepts. Each request that
// must fail gets no answer and
// leaves its refusal line; the blocks keep what the honest client wrote last.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "client/client.h"
#include "client/envelope.h"
#include "client/protocol.h"
#include "companions/vx/envelope_engine.h"
#include "companions/vx/replay_state.h"
#include "protocol/layout.h"
#include "tests/e2e/deployment.h"
#include "tests/e2e/raw_client.h"
#include "tests/e2e/test_clients.h"

namespace e2e {
namespace {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;
constexpr uint8_t kBoxType = 1;
constexpr int32_t kOuterType = layout::kOuterEnvelopeBase;  // class 0, from 127.0.0.1
constexpr uint16_t kBlockAt = 1024, kBlockSize = 64;
constexpr int64_t kLateMs = 2000;  // the deployment's VX.ini leaves LateMs at its default

// A client whose clock runs this far ahead of the service's (the engine takes a plain function).
template <int64_t kAheadMs>
int64_t AheadClock() {
  return vx::EnvelopeEngine::SystemClock() + kAheadMs;
}

Bytes Sealed(vx::EnvelopeEngine& engine, int32_t type, const Bytes& plain) {
  Bytes sealed;
  EXPECT_EQ(client::EnvelopeTransform(engine, type, client::kEncode, plain, &sealed), 0);
  return sealed;
}

// A write request in its outer envelope, made as the client makes it, to be sent later.
Bytes WriteEnvelope(vx::EnvelopeEngine& engine, uint16_t offset, const Bytes& block) {
  return Sealed(engine, kOuterType,
                client::MakeWriteRequest(kBoxType, offset, Sealed(engine, kBoxType, block)));
}

// True when the envelope, sent on a connection of its own, is answered as a good write.
bool WriteAnswered(const Deployment& d, const Bytes& envelope, int timeout_ms) {
  RawClient raw(d.ClientSettings(), d.Port(), kOuterType);
  if (!raw.SendFrame(envelope)) return false;
  const auto answer = raw.Answer(timeout_ms);
  client::WriteAnswer parsed;
  return answer && client::ParseWriteAnswer(*answer, &parsed).empty() && parsed.store_result == 0 &&
         parsed.envelope_result == 0;
}

// Sends the envelope on a connection of its own; true when nothing came back in time.
bool Unanswered(const Deployment& d, const Bytes& envelope) {
  RawClient raw(d.ClientSettings(), d.Port(), kOuterType);
  return raw.SendFrame(envelope) && raw.Poll(2000) == Wait::kQuiet;
}

// The service's lines for outer envelopes it refused to open: the library's code 9.
size_t Refusals(const Deployment& d) {
  const auto lines = d.LogLines();
  return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    constexpr char kHead[] = "Bad Request: Decode Request Error: ", kTail[] = "($ 9)";
    return line.rfind(kHead, 0) == 0 && line.size() >= sizeof kTail &&
           line.compare(line.size() - (sizeof kTail - 1), sizeof kTail - 1, kTail) == 0;
  });
}

// The log is written as the worker goes: waits for the count to reach `wanted`.
size_t RefusalsReaching(const Deployment& d, size_t wanted) {
  const auto deadline = Steady::now() + milliseconds(10000);
  size_t count = Refusals(d);
  while (count < wanted && Steady::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(50));
    count = Refusals(d);
  }
  return count;
}

// A read of the block; after a crash the first requests may fall within the state's
// reserve and go unanswered, so it asks a few times.
client::Outcome ReadBlock(client::Client& c) {
  client::Outcome read = c.Read(kBoxType, kBlockAt, kBlockSize);
  for (int attempt = 0; attempt < 15 && read.failure == client::Failure::kTimeout; ++attempt) {
    read = c.Read(kBoxType, kBlockAt, kBlockSize);
  }
  return read;
}

// The first log line from the envelope library that starts with `head` and ends with `tail`,
// waiting for it at most timeout_ms; empty when none came.
std::string LibraryLine(const Deployment& d, const std::string& head, const std::string& tail,
                        int timeout_ms) {
  const std::string prefix = "Envelope library: " + head;
  const auto deadline = Steady::now() + milliseconds(timeout_ms);
  do {
    for (const std::string& line : d.LogLines()) {
      if (line.rfind(prefix, 0) == 0 && line.size() >= prefix.size() + tail.size() &&
          line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
        return line;
      }
    }
    std::this_thread::sleep_for(milliseconds(50));
  } while (Steady::now() < deadline);
  return "";
}

// What a replay after a restart must not bring back: a write made with the client's clock 4 s
// ahead, answered and captured, then overwritten by a newer one from the same client (kept
// for reading the block back).
struct CapturedWrite {
  Bytes captured, newer;
  std::unique_ptr<client::Client> client;
};
void CaptureThenOverwrite(const Deployment& d, uint8_t first_fill, CapturedWrite* out) {
  std::string error;
  auto engine = client::LoadEngine(d.ClientSettings(), &error);
  ASSERT_TRUE(engine) << error;
  engine->SetClock(AheadClock<4000>);
  out->captured = WriteEnvelope(*engine, kBlockAt, Bytes(kBlockSize, first_fill));
  ASSERT_TRUE(WriteAnswered(d, out->captured, 10000));
  client::ClientSettings settings;
  settings.port = d.Port();
  settings.timeout_ms = 3000;
  out->client = std::make_unique<client::Client>(settings, engine);
  out->newer = Bytes(kBlockSize, static_cast<uint8_t>(first_fill + 1));
  auto written = out->client->Write(kBoxType, kBlockAt, out->newer);
  ASSERT_TRUE(written.ok()) << written.message;
}

class FreshnessTest : public ::testing::TestWithParam<Platform> {};

TEST_P(FreshnessTest, AWithheldWriteDeliveredLateIsRefusedAndTheNewerDataStays) {
  auto d = StartedDeployment(GetParam(), "withheld");
  std::string error;
  auto engine = client::LoadEngine(d->ClientSettings(), &error);
  ASSERT_TRUE(engine) << error;
  const Bytes first(kBlockSize, 0x11), newer(kBlockSize, 0x22);
  const Bytes withheld = WriteEnvelope(*engine, kBlockAt, first);
  client::Client c = ClientOf(*d);
  auto resent = c.Write(kBoxType, kBlockAt, first);  // the client's resend after its time-out
  ASSERT_TRUE(resent.ok()) << resent.message;
  std::this_thread::sleep_for(milliseconds(kLateMs + 500));
  auto written = c.Write(kBoxType, kBlockAt, newer);
  ASSERT_TRUE(written.ok()) << written.message;
  // Made the same way and delivered at once, an envelope opens: only the delay refuses.
  ASSERT_TRUE(WriteAnswered(*d, WriteEnvelope(*engine, kBlockAt, newer), 10000));

  const size_t before = Refusals(*d);
  EXPECT_TRUE(Unanswered(*d, withheld)) << "the withheld write was answered";
  EXPECT_EQ(RefusalsReaching(*d, before + 1), before + 1);
  auto read = c.Read(kBoxType, kBlockAt, kBlockSize);
  ASSERT_TRUE(read.ok()) << read.message;
  EXPECT_EQ(read.data, newer);
}

// The same block written again a moment after the capture, the capture delivered a little
// over LateMs after it was made: refused by its delay however close the gap, and the newer
// data stays. The cases share one deployment, each its own block, their times overlapping.
TEST_P(FreshnessTest, AWithheldWriteBarelyAheadOfItsResendIsRefusedWhenDeliveredLate) {
  auto d = StartedDeployment(GetParam(), "withheld-gap");
  std::string error;
  auto engine = client::LoadEngine(d->ClientSettings(), &error);
  ASSERT_TRUE(engine) << error;
  struct Case {
    int64_t gap_ms;  // from the capture to the resend
    uint16_t offset;
  } const cases[] = {{100, 2048}, {1500, 2112}, {1900, 2176}};
  constexpr int64_t kDeliveredAfterMs = kLateMs + 1000;
  const Bytes first(kBlockSize, 0x55), newer(kBlockSize, 0x66);
  client::Client c = ClientOf(*d);
  auto connected = c.Connect();  // before the clock starts: a slow connect widens no gap
  ASSERT_TRUE(connected.ok()) << connected.message;
  std::vector<Bytes> captured;
  const auto made = Steady::now();
  for (const Case& k : cases) captured.push_back(WriteEnvelope(*engine, k.offset, first));
  for (const Case& k : cases) {
    std::this_thread::sleep_until(made + milliseconds(k.gap_ms));
    auto resent = c.Write(kBoxType, k.offset, newer);
    ASSERT_TRUE(resent.ok()) << k.gap_ms << ": " << resent.message;
  }
  std::this_thread::sleep_until(made + milliseconds(kDeliveredAfterMs));
  const size_t before = Refusals(*d);
  std::vector<std::unique_ptr<RawClient>> raws;
  for (const Bytes& envelope : captured) {
    raws.push_back(std::make_unique<RawClient>(d->ClientSettings(), d->Port(), kOuterType));
    ASSERT_TRUE(raws.back()->SendFrame(envelope));
  }
  for (size_t i = 0; i < raws.size(); ++i) {
    EXPECT_EQ(raws[i]->Poll(2000), Wait::kQuiet) << cases[i].gap_ms << ": answered";
  }
  EXPECT_EQ(RefusalsReaching(*d, before + raws.size()), before + raws.size());
  for (const Case& k : cases) {
    auto read = c.Read(kBoxType, k.offset, kBlockSize);
    ASSERT_TRUE(read.ok()) << k.gap_ms << ": " << read.message;
    EXPECT_EQ(read.data, newer) << k.gap_ms;
  }
}

TEST_P(FreshnessTest, AWriteOfAClockAheadReplayedAfterARestartIsRefused) {
  struct Case {
    const char* name;
    bool clean;  // a stop by the interrupt event; otherwise killed
  } const cases[] = {{"clean stop", true}, {"kill", false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto d = StartedDeployment(GetParam(), k.clean ? "replay-stop" : "replay-kill");
    CapturedWrite w;
    ASSERT_NO_FATAL_FAILURE(CaptureThenOverwrite(*d, 0x33, &w));
    int64_t captured_made = 0;
    ASSERT_TRUE(vx::EnvelopeEngine::TimeMade(w.captured, &captured_made));
    std::string error;

    if (k.clean) {
      ASSERT_EQ(d->Stop(), 0);
    } else {
      d->WaitExit(0);
    }
    // What the next start restores must cover the captured write, however long it takes:
    // refusing what was made before the load alone would let it in after a quick restart.
    vx::ReplayState state;
    ASSERT_EQ(vx::ReadStateFile(d->ServerFile("VX.state"), &state, &error), vx::StateRead::kRead)
        << error;
    EXPECT_EQ(state.clean, k.clean);
    const int64_t restored =
        std::max(state.CommonFloor(),
                 state.newest_ms.count(kOuterType) ? state.newest_ms.at(kOuterType) : INT64_MIN);
    EXPECT_GE(restored, captured_made);

    const auto stopped = Steady::now();
    std::string why;
    ASSERT_TRUE(d->Start(&why)) << why;
    const auto restart_ms =
        std::chrono::duration_cast<milliseconds>(Steady::now() - stopped).count();
    if (restart_ms >= 4000) {
      std::printf("note: the restart took %lld ms, longer than the client's clock is ahead\n",
                  static_cast<long long>(restart_ms));
    }
    const size_t before = Refusals(*d);
    EXPECT_TRUE(Unanswered(*d, w.captured)) << "the replay was answered";
    EXPECT_EQ(RefusalsReaching(*d, before + 1), before + 1);
    w.client->Disconnect();
    auto read = ReadBlock(*w.client);
    ASSERT_TRUE(read.ok()) << read.message;
    EXPECT_EQ(read.data, w.newer);
  }
}

// The replay state lost between two runs (junk in its place): the next start refuses all that
// the run before could have opened, its clients' clocks ahead included, and says why.
TEST_P(FreshnessTest, AWriteOfAClockAheadReplayedAfterTheStateIsLostIsRefused) {
  auto d = StartedDeployment(GetParam(), "replay-lost");
  CapturedWrite w;
  ASSERT_NO_FATAL_FAILURE(CaptureThenOverwrite(*d, 0x55, &w));
  ASSERT_EQ(d->Stop(), 0);
  std::ofstream(d->ServerFile("VX.state"), std::ios::binary | std::ios::trunc) << "junk\n";

  std::string why;
  ASSERT_TRUE(d->Start(&why)) << why;
  EXPECT_NE(LibraryLine(*d, "",
                        "VX.state: its checksum does not match: the file is cut short or "
                        "changed; envelopes made up to 5000 ms after the library loaded "
                        "are refused",
                        5000),
            "")
      << "no line says why the start refuses";
  const size_t before = Refusals(*d);
  EXPECT_TRUE(Unanswered(*d, w.captured)) << "the replay was answered";
  EXPECT_EQ(RefusalsReaching(*d, before + 1), before + 1);
  w.client->Disconnect();
  auto read = ReadBlock(*w.client);  // refused while made within 5 s of the start
  ASSERT_TRUE(read.ok()) << read.message;
  EXPECT_EQ(read.data, w.newer);
  EXPECT_EQ(d->Stop(), 0);
}

// A replay state the service stops being able to write (a folder put in its place, which
// neither root nor LocalSystem can replace with a file): one log line says so, another once it
// can again, instead of nothing but refusals that look like a key problem.
TEST_P(FreshnessTest, AStateThatCannotBeWrittenIsLogged) {
  auto d = StartedDeployment(GetParam(), "state-unwritable");
  // The service asks the library for its notices at start: that loads it, before any request.
  EXPECT_TRUE(std::filesystem::exists(d->ServerFile("VX.state")));
  EXPECT_TRUE(std::filesystem::exists(d->ServerFile("VX.inforce")));
  client::Client c = ClientOf(*d, 1500);
  const Bytes block(kBlockSize, 0x77);
  ASSERT_TRUE(c.Write(kBoxType, kBlockAt, block).ok());
  const std::string state = d->ServerFile("VX.state");
  std::filesystem::remove(state);
  std::filesystem::create_directory(state);
  std::ofstream(state + "/keep") << "x";
  std::string failing;
  for (int attempt = 0; attempt < 10 && failing.empty(); ++attempt) {
    c.Read(kBoxType, kBlockAt, kBlockSize);  // answered or not: it makes the library write
    failing =
        LibraryLine(*d, "replay state cannot be written: ",
                    "; envelopes made after the reserve on disk are refused until it can be", 500);
  }
  EXPECT_NE(failing, "") << "no line says the state cannot be written";
  EXPECT_NE(failing.find("VX.state"), std::string::npos) << failing;
  std::filesystem::remove_all(state);
  client::Outcome read = ReadBlock(c);
  ASSERT_TRUE(read.ok()) << read.message;
  EXPECT_EQ(read.data, block);
  // The library writes once a second while envelopes open: a few more requests make it.
  std::string again;
  for (int attempt = 0; attempt < 10 && again.empty(); ++attempt) {
    c.Read(kBoxType, kBlockAt, kBlockSize);
    again = LibraryLine(*d, "replay state written again: ", "VX.state", 500);
  }
  EXPECT_NE(again, "") << "no line says the state is written again";
  const auto lines = d->LogLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), failing), 1) << "said once while it lasted";
  EXPECT_EQ(d->Stop(), 0);
}

TEST_P(FreshnessTest, AFloodDatedAheadLeavesHonestRequestsAnswered) {
  auto d = StartedDeployment(GetParam(), "ahead-flood");
  // Within the quarter of ReplayCache (16384) kept for envelopes dated ahead: each one opens.
  constexpr int kConnections = 4, kEach = 750;
  const auto deadline = Steady::now() + std::chrono::seconds(60);
  std::atomic<int> flood_answered{0}, floods_done{0};
  std::vector<std::thread> flood;
  for (int f = 0; f < kConnections; ++f) {
    flood.emplace_back([&] {
      RawClient raw(d->ClientSettings(), d->Port(), kOuterType);
      raw.Engine().SetClock(AheadClock<4900>);
      std::atomic<bool> sent{false};
      // Answers are read while sending, so the flood is never held back by its own answers.
      std::thread reader([&] {
        int got = 0;
        while (got < kEach && Steady::now() < deadline) {
          if (raw.Answer(2000)) {
            ++got;
          } else if (sent) {
            break;
          }
        }
        flood_answered += got;
      });
      for (int i = 0; i < kEach && Steady::now() < deadline; ++i) {
        if (!raw.SendSealed(Request(layout::kCommandRead, kBoxType, 0, 16))) break;
      }
      sent = true;
      reader.join();
      ++floods_done;
    });
  }
  // The honest client writes and reads back throughout, with the system clock.
  client::Client honest = ClientOf(*d, 10000);
  int during = 0, failed = 0;
  for (uint8_t round = 1; floods_done < kConnections && Steady::now() < deadline; ++round) {
    const Bytes block(kBlockSize, round);
    auto written = honest.Write(kBoxType, kBlockAt, block);
    auto read = honest.Read(kBoxType, kBlockAt, kBlockSize);
    if (written.ok() && read.ok() && read.data == block) {
      ++during;
    } else {
      ++failed;
      ADD_FAILURE() << "during the flood: " << written.message << " / " << read.message;
    }
  }
  for (auto& t : flood) t.join();
  EXPECT_GT(during, 0) << "the flood was over before the honest client's first request";
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(flood_answered.load(), kConnections * kEach) << "the flood did not reach the service";
  for (uint8_t round = 1; round <= 20; ++round) {
    const Bytes block(kBlockSize, static_cast<uint8_t>(0x80 + round));
    auto written = honest.Write(kBoxType, kBlockAt, block);
    ASSERT_TRUE(written.ok()) << "after the flood: " << written.message;
    auto read = honest.Read(kBoxType, kBlockAt, kBlockSize);
    ASSERT_TRUE(read.ok()) << "after the flood: " << read.message;
    EXPECT_EQ(read.data, block);
  }
  EXPECT_EQ(d->Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Platforms, FreshnessTest, ::testing::ValuesIn(AvailablePlatforms()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace e2e
