// The client against the service stand-in on the loopback address: the stand-in opens and
// makes its envelopes with an engine of its own, configured as the server side, so every
// request and answer is paired for real.
#include "client/client.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>

#include "client/cli.h"
#include "client/testing/key_folder.h"
#include "client/testing/service_stand_in.h"
#include "companions/vx/envelope_engine.h"

namespace client {
namespace {

using Bytes = std::vector<uint8_t>;
using Action = FrameServer::Action;
using testing::KeyFolder;
using testing::Mode;
using testing::ServiceStandIn;

// client.ini knows this data type; kDataType + 1 serves below as one it cannot seal.
constexpr uint8_t kDataType = 1;

// The size is the seed, so equal sizes give equal bytes on each run and a failure can be repeated.
Bytes RandomBlock(size_t size) {
  std::mt19937 random(static_cast<uint32_t>(size));
  Bytes block(size);
  for (auto& byte : block) byte = static_cast<uint8_t>(random());
  return block;
}

class ClientTest : public ::testing::Test {
 protected:
  ClientSettings Settings(uint32_t timeout_ms = 5000) const {
    ClientSettings settings;
    settings.port = service_.Port();
    settings.timeout_ms = timeout_ms;
    return settings;
  }
  int Cli(std::vector<std::string> args, const std::string& in, std::string* out,
          std::string* err) {
    args.insert(args.end(), {"--port", std::to_string(service_.Port())});
    std::istringstream input(in);
    std::ostringstream output, errors;
    const int code = RunCli(args, keys_.Path("client.ini"), input, output, errors);
    *out = output.str();
    *err = errors.str();
    return code;
  }

  KeyFolder keys_;
  std::shared_ptr<vx::EnvelopeEngine> engine_ = keys_.Engine("client.ini");
  ServiceStandIn service_{keys_.Engine("server.ini")};
};

// Each round writes at offset 100 and reads the same length back, up to a full block of 4096. The
// contents differ between rounds because RandomBlock seeds by size, so a write of 16 or 4096 bytes
// that had no effect would show as a mismatch.
TEST_F(ClientTest, WrittenBlocksReadBack) {
  Client client(Settings(), engine_);
  // An empty block too: the service writes nothing and answers 0 for the store and envelope.
  for (size_t size : {size_t{0}, size_t{1}, size_t{16}, size_t{4096}}) {
    const Bytes block = RandomBlock(size);
    Outcome written = client.Write(kDataType, 100, block);
    ASSERT_TRUE(written.ok()) << written.message;
    Outcome read = client.Read(kDataType, 100, static_cast<uint16_t>(size));
    ASSERT_TRUE(read.ok()) << read.message;
    EXPECT_EQ(read.data, block);
  }
  Outcome empty = client.Read(kDataType, 0, 0);
  EXPECT_TRUE(empty.ok()) << empty.message;
  EXPECT_TRUE(empty.data.empty());
  // Two frames for each of the four sizes and one for the last read: 4 * 2 + 1 = 9.
  EXPECT_EQ(service_.Frames(), 9u);  // one connection carried every request
}

TEST_F(ClientTest, ServiceCodesAreFailuresWithTheirNumbers) {
  Client client(Settings(), engine_);
  Outcome read = client.Read(kDataType, 65000, 4096);
  EXPECT_EQ(read.failure, Failure::kService);
  EXPECT_EQ(read.store_result, 2);
  EXPECT_NE(read.message.find("store result 2: read or write beyond"), std::string::npos)
      << read.message;
  Outcome write = client.Write(kDataType, 65530, RandomBlock(16));
  EXPECT_EQ(write.failure, Failure::kService);
  EXPECT_EQ(write.store_result, 2);
}

TEST_F(ClientTest, UnansweredRequestTimesOutAndTheNextOneReconnects) {
  // 300 ms keeps the wait for the missing answer short.
  Client client(Settings(300), engine_);
  service_.SetMode(Mode::kSilent);
  Outcome silent = client.Read(kDataType, 0, 16);
  EXPECT_EQ(silent.failure, Failure::kTimeout);
  EXPECT_NE(silent.message.find("no answer from 127.0.0.1:" + std::to_string(service_.Port()) +
                                " within 300 ms"),
            std::string::npos)
      << silent.message;
  // The request did arrive, so the time-out comes from the missing answer and not from a failed
  // send.
  EXPECT_EQ(service_.Frames(), 1u);
  service_.SetMode(Mode::kServe);
  // The same Client goes on with no call to Connect or Disconnect in between: recovery is left to
  // Exchange.
  Outcome next = client.Read(kDataType, 0, 16);
  EXPECT_TRUE(next.ok()) << next.message;
}

// The program's two lines after a time-out: the client's own, unchanged, then what to check.
TEST_F(ClientTest, ATimeOutIsFollowedByTheLikelyCauses) {
  service_.SetMode(Mode::kSilent);
  std::string out, err;
  EXPECT_EQ(Cli({"read", "--offset", "0", "--length", "16", "--timeout-ms", "300"}, "", &out, &err),
            kExitNoAnswer);
  // Compared in full, because the order of the two lines counts as well as their wording: the
  // first comes from Exchange, the second from kNoAnswerCauses.
  EXPECT_EQ(err, "orl-client: no answer from 127.0.0.1:" + std::to_string(service_.Port()) +
                     " within 300 ms (the service does not answer a request it cannot open or "
                     "rejects: check the envelope types and keys)\n"
                     "orl-client: likely causes: keys of another deployment (this client's key is "
                     "not a peer in the service's VX.ini, or the service's public key here is "
                     "another's), a wrong --outer-type or --type, or clocks further apart than "
                     "the envelope window (see the service's log for \"Bad Request\" lines)\n");
  EXPECT_EQ(out, "");
}

// As a template parameter the shift is part of the function itself, so each instance can serve as
// a Clock with no captured state.
template <int64_t kMs>
int64_t ShiftedClock() {
  return vx::EnvelopeEngine::SystemClock() + kMs;
}

// The stand-in's clock set apart from the client's: its answers carry its time, which the
// client compares with its own. The limits are the defaults: 5000 ms ahead, 120000 ms behind.
TEST_F(ClientTest, AnAnswerDatedFarFromTheClientsClockBringsAWarning) {
  // shift_ms repeats the template argument because the checks below need it as a number; the two
  // must agree. The first two cases lie on either side of 2500 ms, half the limit ahead.
  struct Case {
    const char* name;
    vx::EnvelopeEngine::Clock clock;
    int64_t shift_ms;
    Failure failure;
    bool warned;
  } const cases[] = {
      {"1 s ahead", ShiftedClock<1000>, 1000, Failure::kNone, false},
      {"4 s ahead: past half the limit, still opened", ShiftedClock<4000>, 4000, Failure::kNone,
       true},
      {"10 s ahead: the answer no longer opens", ShiftedClock<10000>, 10000, Failure::kOpen, true},
      {"3 s behind: well within the window", ShiftedClock<-3000>, -3000, Failure::kNone, false},
      // Its requests, 70 s ahead of it, are refused: no answer, nothing to tell the time by.
      {"70 s behind", ShiftedClock<-70000>, -70000, Failure::kTimeout, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = keys_.Engine("server.ini");
    engine->SetClock(c.clock);
    ServiceStandIn shifted(engine);
    ClientSettings settings = Settings(300);
    settings.port = shifted.Port();
    // An engine of its own: answers dated behind the newest one it opened would be late.
    Client client(settings, keys_.Engine("client.ini"));
    const Outcome outcome = client.Read(kDataType, 0, 16);
    EXPECT_EQ(outcome.failure, c.failure) << outcome.message;
    const std::string& warning = client.ClockWarning();
    // Fatal, because the text checks further down rely on the warning being there.
    ASSERT_EQ(!warning.empty(), c.warned) << warning;

    std::istringstream in;
    std::ostringstream out, errors;
    // Calls RunCli directly, since the Cli helper would append the port of service_. The read is
    // made a second time to see what the program prints for it.
    RunCli({"read", "--offset", "0", "--length", "16", "--timeout-ms", "300", "--port",
            std::to_string(shifted.Port())},
           keys_.Path("client.ini"), in, out, errors);
    const std::string err = errors.str();
    if (!c.warned) {
      // The case 70 s behind gets here with its time-out lines, so the text is searched for the
      // word and not compared with an empty string.
      EXPECT_EQ(err.find("warning"), std::string::npos) << err;
      continue;
    }
    // The difference, as the client saw it: the shift less the answer's way here.
    const std::string head = "orl-client: warning: the service's clock is ";
    // rfind with position 0 tests for a prefix: the warning has to be the first line.
    ASSERT_EQ(err.rfind(head, 0), 0u) << err;
    // stoll stops at the space after the digits, which leaves the number of milliseconds.
    const int64_t apart = std::stoll(err.substr(head.size()));
    // Travel time lowers the figure, so a shift of 4000 may show as 3998 but not as more; the
    // lower bound of half the shift tolerates just under 2000 ms of delay there.
    EXPECT_LE(apart, c.shift_ms);
    EXPECT_GT(apart, c.shift_ms / 2);
    // Rebuilt with the figure just parsed, since this run measures its own difference, not the one
    // the first client saw.
    const std::string line = head + std::to_string(apart) +
                             " ms ahead of this machine's; envelopes are refused beyond 120000 ms "
                             "behind or 5000 ms ahead: set both clocks right (NTP)\n";
    EXPECT_EQ(err.substr(0, line.size()), line);
    // Then the failure's own line, as without the warning; or nothing more.
    const std::string rest = err.substr(std::min(line.size(), err.size()));
    if (c.failure == Failure::kNone) {
      EXPECT_EQ(rest, "");
      EXPECT_EQ(out.str().size(), 16u);
    } else {
      // The first client's message can serve as the expected text because it holds no measured
      // value.
      EXPECT_EQ(rest, "orl-client: " + outcome.message + "\n");
      EXPECT_EQ(out.str(), "");
    }
  }
}

TEST_F(ClientTest, BrokenAnswersAreReportedAsSuch) {
  struct Case {
    Mode mode;
    uint16_t length;
    Failure failure;
    const char* text;
  };
  // The modes spoil the answer at different depths: the outer envelope, the parsed answer, the
  // connection, then the block's size, one byte less or more than asked. The last case shows that
  // a read of length 0 still opens a block that comes anyway, and refuses its one byte.
  const Case cases[] = {
      {Mode::kPlainAnswer, 16, Failure::kOpen, "cannot open the answer (envelope type 5000)"},
      {Mode::kShortAnswer, 16, Failure::kBadAnswer, "malformed answer: read answer of 3 bytes"},
      {Mode::kClose, 16, Failure::kTransport, "closed the connection"},
      {Mode::kShortBlock, 16, Failure::kBadAnswer,
       "malformed answer: a block of 15 bytes for a read of 16"},
      {Mode::kLongBlock, 16, Failure::kBadAnswer,
       "malformed answer: a block of 17 bytes for a read of 16"},
      {Mode::kLongBlock, 0, Failure::kBadAnswer,
       "malformed answer: a block of 1 bytes for a read of 0"},
  };
  // One client serves the whole table, so the case after kClose also needs it to connect again.
  Client client(Settings(), engine_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    service_.SetMode(c.mode);
    Outcome outcome = client.Read(kDataType, 0, c.length);
    EXPECT_EQ(outcome.failure, c.failure);
    EXPECT_NE(outcome.message.find(c.text), std::string::npos) << outcome.message;
    // The stand-in's clock is the client's, and a plain answer's bytes are no time made.
    EXPECT_EQ(client.ClockWarning(), "");
    // The program hands out no data: exit code 2 and the one line.
    std::string out, err;
    // kOpen, kTransport and kBadAnswer share exit code 2 in ExitCodeOf, so one expectation fits
    // the table.
    EXPECT_EQ(Cli({"read", "--offset", "0", "--length", std::to_string(c.length)}, "", &out, &err),
              kExitNoAnswer);
    EXPECT_EQ(err.rfind("orl-client: ", 0), 0u) << err;
    EXPECT_NE(err.find(c.text), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(out, "");
  }
}

TEST_F(ClientTest, TypesThisSideDoesNotKnowFailBeforeSending) {
  ClientSettings settings = Settings();
  // Type 5001 is unknown to the client's engine, so the outer envelope of the request cannot be
  // made.
  settings.outer_type = layout::kOuterEnvelopeBase + 1;
  Client client(settings, engine_);
  Outcome outcome = client.Read(kDataType, 0, 16);
  EXPECT_EQ(outcome.failure, Failure::kSeal);
  EXPECT_NE(outcome.message.find("envelope type not supported (code 1)"), std::string::npos)
      << outcome.message;
  // Here the outer type is known and the data type is not: Write fails on the block before it
  // calls Exchange.
  Client ok_outer(Settings(), engine_);
  EXPECT_EQ(ok_outer.Write(kDataType + 1, 0, RandomBlock(4)).failure, Failure::kSeal);
  EXPECT_EQ(service_.Frames(), 0u);
}

// A refused connection in the words of each system the tests run on: Linux and Wine in
// English, Windows in English, Wine in Russian (the service's code page, 1251).
const char* const kRefusedTexts[] = {
    "Connection refused",
    "No connection could be made because the target machine actively refused it",
    "\xD1\xEE\xE5\xE4\xE8\xED\xE5\xED\xE8\xE5 \xEE\xF2\xE2\xE5\xF0\xE3\xED\xF3\xF2\xEE",
};

TEST(ClientConnect, RefusedConnectionIsAClearFailure) {
  KeyFolder keys;
  uint16_t port;
  {
    FrameServer closed([](std::span<const uint8_t>, Bytes*) { return Action::kSilent; });
    port = closed.Port();
  }
  ClientSettings settings;
  settings.port = port;
  Client client(settings, keys.Engine("client.ini"));
  Outcome outcome = client.Read(kDataType, 0, 16);
  EXPECT_EQ(outcome.failure, Failure::kConnect);
  // The system's text, without the full stop that Windows ends it with: the client's own
  // punctuation follows it.
  const std::string where = "cannot connect to 127.0.0.1:" + std::to_string(port) + ": ";
  std::set<std::string> refused;
  for (const char* text : kRefusedTexts) refused.insert(where + text);
  EXPECT_EQ(refused.count(outcome.message), 1u) << outcome.message;

  // Read to a file: it fails, says why in one line, and leaves no file to take for the block.
  const std::string out_path = keys.Path("block.bin");
  std::istringstream in;
  std::ostringstream out, err;
  const int code = RunCli({"read", "--offset", "0", "--length", "16", "--port",
                           std::to_string(port), "--out", out_path},
                          keys.Path("client.ini"), in, out, err);
  EXPECT_EQ(code, kExitNoAnswer);
  EXPECT_EQ(err.str(), "orl-client: " + outcome.message + "\n");
  EXPECT_EQ(out.str(), "");
  EXPECT_FALSE(std::ifstream(out_path).good()) << "a failed read made " << out_path;

  // A check's one line goes on after the text with its own punctuation, no stop doubled
  // before it.
  std::ostringstream check_out, check_err;
  EXPECT_NE(RunCli({"check", "--port", std::to_string(port)}, keys.Path("client.ini"), in,
                   check_out, check_err),
            kExitOk);
  EXPECT_NE(check_out.str().find(outcome.message + "; "), std::string::npos) << check_out.str();
}

TEST_F(ClientTest, CliWritesFromStdinAndReadsToStdoutOrFile) {
  // The largest block there is: one byte more and ReadBlock would refuse it.
  const Bytes block = RandomBlock(4096);
  const std::string raw(block.begin(), block.end());
  std::string out, err;
  ASSERT_EQ(Cli({"write", "--offset", "512"}, raw, &out, &err), kExitOk) << err;
  // A successful write prints nothing on either stream.
  EXPECT_EQ(out + err, "");
  ASSERT_EQ(Cli({"read", "--offset", "512", "--length", "4096"}, "", &out, &err), kExitOk) << err;
  // Equality with raw shows that the bytes pass through unchanged, with no line end added after
  // them.
  EXPECT_EQ(out, raw);
  const std::string file = keys_.Path("block.bin");
  ASSERT_EQ(Cli({"read", "--offset", "512", "--length", "16", "--out", file}, "", &out, &err),
            kExitOk)
      << err;
  std::ifstream saved(file, std::ios::binary);
  // The empty braces make the end-of-stream iterator, so the file is read whole and one longer
  // than 16 bytes would not match.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), raw.substr(0, 16));
}

TEST_F(ClientTest, CliExitCodesAndOneLineMessages) {
  struct Case {
    std::vector<std::string> args;
    std::string in;
    int exit_code;
    const char* text;
  };
  // The first case gets its error from the service; the others stop on this side, in ParseArgs,
  // LoadEngine, ReadBlock or the sealing of the block. A read does not know --in because ParseArgs
  // registers it for write alone, and of the 5000-byte input ReadBlock takes 4097, enough to
  // refuse it.
  const Case cases[] = {
      {{"read", "--offset", "65000", "--length", "4096"}, "", kExitServiceError, "store result 2"},
      {{"read", "--offset", "0"}, "", kExitLocal, "read needs --length"},
      {{"read", "--length", "1"}, "", kExitLocal, "read needs --offset"},
      {{"read", "--offset", "0", "--length", "4097"}, "", kExitLocal, "from 0 to 4096"},
      {{"read", "--offset", "-1", "--length", "1"}, "", kExitLocal, "--offset needs a whole"},
      {{"read", "--offset", "0", "--length", "1", "--in", "x"}, "", kExitLocal, "unknown option"},
      {{"write", "--offset", "0", "--type", "2"}, "abc", kExitLocal, "cannot make the block"},
      {{"write", "--offset", "0"},
       std::string(5000, 'x'),
       kExitLocal,
       "longer than the 4096 bytes"},
      {{"write", "--offset", "0", "--in", "/no/such/file"}, "", kExitLocal, "cannot open"},
      {{"erase", "--offset", "0"}, "", kExitLocal, "unknown command"},
      {{"write", "--offset", "0", "--settings", "/no/such.ini"},
       "",
       kExitLocal,
       "envelope settings /no/such.ini"},
  };
  for (const Case& c : cases) {
    std::string out, err;
    // Cli appends --port to each list. Both read and write accept it, so the mistake under test
    // remains the one reported.
    EXPECT_EQ(Cli(c.args, c.in, &out, &err), c.exit_code) << c.text;
    EXPECT_NE(err.find(c.text), std::string::npos) << err;
    EXPECT_EQ(err.rfind("orl-client: ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(out, "") << c.text;
  }
}

}  // namespace
}  // namespace client
