// orl-client check against the service stand-in: the one line and exit code of each way a
// monitoring system can find the service.
#include "client/check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "client/cli.h"
#include "client/frame_server.h"
#include "client/testing/key_folder.h"
#include "client/testing/service_stand_in.h"
#include "companions/vx/envelope_engine.h"

namespace client {
namespace {

using testing::KeyFolder;
using testing::Mode;
using testing::ServiceStandIn;

// What one run left behind. The streams are kept apart because success must write only to out and
// failure only to err.
struct CheckRun {
  int code;
  std::string out, err;
};

// Goes through RunCli rather than CheckService, so option parsing and the choice of stream are
// tested too. The 300 ms limit keeps the silent case short and is the number its expected message
// quotes.
CheckRun Check(const KeyFolder& keys, uint16_t port) {
  std::istringstream in;
  std::ostringstream out, err;
  const int code = RunCli({"check", "--port", std::to_string(port), "--timeout-ms", "300"},
                          keys.Path("client.ini"), in, out, err);
  return {code, out.str(), err.str()};
}

// "ORL service at 127.0.0.1:<port> answered in <whole number> ms", one line.
bool IsAnsweredLine(const std::string& text, uint16_t port) {
  const std::string head = "ORL service at 127.0.0.1:" + std::to_string(port) + " answered in ";
  if (text.rfind(head, 0) != 0) return false;
  const std::string rest = text.substr(head.size());
  const size_t digits = rest.find_first_not_of("0123456789");
  // No digits gives 0 and nothing after them gives npos, which must be ruled out before substr, as
  // that would throw. For "12 ms\n" digits is 2 and the remainder matches; a clock warning after
  // "ms" would not.
  return digits > 0 && digits != std::string::npos && rest.substr(digits) == " ms\n";
}

// Counts line ends, so a message without its final newline gives 0 and fails a check for one line.
size_t Lines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

TEST(CheckTest, AnAnsweringServicePrintsItsTimeOnOneLine) {
  KeyFolder keys;
  ServiceStandIn service(keys.Engine("server.ini"));
  const CheckRun run = Check(keys, service.Port());
  EXPECT_EQ(run.code, kExitOk) << run.err;
  EXPECT_TRUE(IsAnsweredLine(run.out, service.Port())) << run.out;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(service.Frames(), 1u);  // one exchange, nothing more
}

TEST(CheckTest, EachFailureGivesExitCodeTwoAndItsLikelyCause) {
  struct Case {
    const char* name;
    Mode mode;  // of a stand-in that serves; kServe with no stand-in: nothing listens
    bool listening;
    const char* what;
    const char* cause;
  };
  const Case cases[] = {
      {"nothing listens", Mode::kServe, false, "cannot connect to 127.0.0.1:",
       "likely cause: the service is not running, or not on this host and port"},
      {"no answer", Mode::kSilent, true, "within 300 ms",
       "likely cause: the service could not open the request: check this client's keys"},
      {"closed", Mode::kClose, true, "closed the connection",
       "likely cause: the service refused this client: its address is not on the transport's "
       "allow-list"},
      {"not an answer of the service", Mode::kPlainAnswer, true, "cannot open the answer",
       "likely cause: the answer does not open with this client's keys"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyFolder keys;
    uint16_t port = 0;
    std::unique_ptr<ServiceStandIn> service;
    if (c.listening) {
      service = std::make_unique<ServiceStandIn>(keys.Engine("server.ini"));
      service->SetMode(c.mode);
      port = service->Port();
    } else {
      // Serves only to obtain a port number: the server is destroyed at the end of this block,
      // before the check connects, so its handler has nothing to answer.
      FrameServer closed([](std::span<const uint8_t>, std::vector<uint8_t>*) {
        return FrameServer::Action::kSilent;
      });
      port = closed.Port();
    }
    const CheckRun run = Check(keys, port);
    EXPECT_EQ(run.code, kExitNoAnswer);
    EXPECT_EQ(run.out, "");
    // rfind with position 0 can match only at the very start, so a result of 0 means that the line
    // begins with this text.
    EXPECT_EQ(
        run.err.rfind("orl-client: check of 127.0.0.1:" + std::to_string(port) + " failed: ", 0),
        0u)
        << run.err;
    EXPECT_NE(run.err.find(c.what), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.cause), std::string::npos) << run.err;
    EXPECT_EQ(Lines(run.err), 1u) << run.err;
  }
}

// The shift is a template argument, so each instance is a plain function without captures that can
// stand in the table as a clock. A positive kMs puts the engine ahead of this machine.
template <int64_t kMs>
int64_t ShiftedClock() {
  return vx::EnvelopeEngine::SystemClock() + kMs;
}

// A stand-in whose clock runs ahead: its answers tell the client so, within the one line.
TEST(CheckTest, AServiceClockFarOffIsToldInTheOneLine) {
  // The two rows lie on either side of the clock difference that envelopes tolerate: at 4000 ms
  // the answer still opens and only a warning is added, at 10000 ms it is refused and the check
  // fails.
  struct Case {
    const char* name;
    vx::EnvelopeEngine::Clock clock;
    int code;
    const char* says;
  } const cases[] = {
      {"4 s ahead: answered", ShiftedClock<4000>, kExitOk, " ms; warning: the service's clock is "},
      {"10 s ahead: the answer does not open", ShiftedClock<10000>, kExitNoAnswer,
       "failed: cannot open the answer (envelope type 5000): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyFolder keys;
    auto engine = keys.Engine("server.ini");
    engine->SetClock(c.clock);
    ServiceStandIn service(engine);
    const CheckRun run = Check(keys, service.Port());
    EXPECT_EQ(run.code, c.code) << run.err;
    const std::string& line = c.code == kExitOk ? run.out : run.err;
    // Both streams are joined for the count, which also shows that the warning did not go to the
    // other stream as a second line.
    EXPECT_EQ(Lines(run.out + run.err), 1u) << run.out << run.err;
    EXPECT_NE(line.find(c.says), std::string::npos) << line;
    EXPECT_NE(line.find(" ms ahead of this machine's; envelopes are refused beyond"),
              std::string::npos)
        << line;
    // The refusal is a kOpen failure, whose usual advice blames the keys. Finding the clock as the
    // cause and no mention of "keys" proves that CheckService replaced that advice.
    if (c.code != kExitOk) {
      EXPECT_NE(line.find("; likely cause: the service's clock is "), std::string::npos) << line;
      EXPECT_EQ(line.find("keys"), std::string::npos) << "the keys are right: " << line;
    }
  }
}

TEST(CheckTest, TheUsageListsItAndItTakesNoBlockOptions) {
  std::istringstream in;
  std::ostringstream out, err;
  EXPECT_EQ(RunCli({"--help"}, "", in, out, err), kExitOk);
  EXPECT_NE(out.str().find("orl-client check [options]\n"), std::string::npos);
  for (const char* option : {"--offset", "--length", "--in", "--out"}) {
    std::ostringstream no_out, errors;
    EXPECT_EQ(RunCli({"check", option, "0"}, "", in, no_out, errors), kExitLocal) << option;
    EXPECT_NE(errors.str().find("unknown option"), std::string::npos) << errors.str();
  }
}

}  // namespace
}  // namespace client
