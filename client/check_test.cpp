// orl-client check against the service stand-in: the one line and exit code of each way a
// monitoring system can find the service, in the form monitoring plugins give.
#include "client/check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "client/cli.h"
#include "client/frame_server.h"
#include "client/testing/check_line.h"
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

CheckRun Check(const KeyFolder& keys, uint16_t port, std::vector<std::string> options = {}) {
  std::istringstream in;
  std::ostringstream out, err;
  std::vector<std::string> args = {"check", "--port", std::to_string(port), "--timeout-ms", "300"};
  args.insert(args.end(), options.begin(), options.end());
  const int code = RunCli(args, keys.Path("client.ini"), in, out, err);
  return {code, out.str(), err.str()};
}

using testing::CheckLine;

// The line taken apart; not parsed when an answered line's text says another time than the
// performance data graphs.
CheckLine Parse(const std::string& output) {
  CheckLine line = testing::ParseCheckLine(output);
  if (line.parsed && !line.perf.empty() &&
      line.text.find(" answered in " + line.ms + " ms") == std::string::npos &&
      line.text.find(" failed: ") == std::string::npos) {
    line.parsed = false;
  }
  return line;
}

// Counts line ends, so a message without its final newline gives 0 and fails a check for one line.
size_t Lines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

TEST(CheckTest, MillisecondsHaveTwoDecimals) {
  const struct {
    int64_t us;
    const char* text;
  } cases[] = {{0, "0.00"},   {4, "0.00"},      {5, "0.01"},        {310, "0.31"},
               {999, "1.00"}, {12345, "12.35"}, {100000, "100.00"}, {1500004, "1500.00"}};
  for (const auto& c : cases) EXPECT_EQ(Milliseconds(c.us), c.text) << c.us;
}

// Each status of an answering service, with its exit code and its performance data.
TEST(CheckTest, AnAnswerIsOkWarningOrCriticalByItsTime) {
  struct Case {
    const char* name;
    Mode mode;
    uint32_t delay_ms;
    std::vector<std::string> options;
    int code;
    const char* status;
    const char* says;  // after "127.0.0.1:<port>" or "check of 127.0.0.1:<port>"
    const char* warn;
    const char* crit;
  };
  const Case cases[] = {
      {"in time",
       Mode::kServe,
       0,
       {"--warn-ms", "60000", "--crit-ms", "60000"},
       kStatusOk,
       "OK",
       " answered in ",
       "60000",
       "60000"},
      {"slower than --warn-ms",
       Mode::kServe,
       30,
       {"--warn-ms", "10", "--crit-ms", "60000"},
       kStatusWarning,
       "WARNING",
       " ms, more than --warn-ms 10",
       "10",
       "60000"},
      {"slower than --crit-ms",
       Mode::kServe,
       30,
       {"--warn-ms", "5", "--crit-ms", "10"},
       kStatusCritical,
       "CRITICAL",
       " ms, more than --crit-ms 10",
       "5",
       "10"},
      // The defaults, 100 and 1000 ms, shown in the performance data.
      {"slower than the default --warn-ms",
       Mode::kServe,
       150,
       {},
       kStatusWarning,
       "WARNING",
       " ms, more than --warn-ms 100",
       "100",
       "1000"},
      {"a store error",
       Mode::kStoreError,
       0,
       {"--warn-ms", "60000", "--crit-ms", "60000"},
       kStatusCritical,
       "CRITICAL",
       " failed: the service answered store result 2: read or write beyond",
       "60000",
       "60000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyFolder keys;
    ServiceStandIn service(keys.Engine("server.ini"));
    service.SetMode(c.mode);
    service.SetDelayMs(c.delay_ms);
    const CheckRun run = Check(keys, service.Port(), c.options);
    EXPECT_EQ(run.code, c.code) << run.out;
    EXPECT_EQ(run.err, "");
    const CheckLine line = Parse(run.out);
    ASSERT_TRUE(line.parsed) << run.out;
    EXPECT_EQ(line.status, c.status);
    const std::string where = "127.0.0.1:" + std::to_string(service.Port());
    EXPECT_TRUE(line.text.rfind(where, 0) == 0 || line.text.rfind("check of " + where, 0) == 0)
        << line.text;
    EXPECT_NE(line.text.find(c.says), std::string::npos) << line.text;
    ASSERT_NE(line.perf, "") << run.out;
    EXPECT_GE(std::stod(line.ms), c.delay_ms);
    EXPECT_EQ(line.warn, c.warn);
    EXPECT_EQ(line.crit, c.crit);
    EXPECT_EQ(service.Frames(), 1u);  // one exchange, nothing more
  }
}

TEST(CheckTest, EachFailureIsCriticalWithItsLikelyCause) {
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
      FrameServer closed([](std::span<const uint8_t>, std::vector<uint8_t>*) {
        return FrameServer::Action::kSilent;
      });
      port = closed.Port();
    }
    const CheckRun run = Check(keys, port);
    EXPECT_EQ(run.code, kStatusCritical);
    EXPECT_EQ(run.err, "");
    const CheckLine line = Parse(run.out);
    ASSERT_TRUE(line.parsed) << run.out;
    EXPECT_EQ(line.status, "CRITICAL");
    EXPECT_EQ(line.text.rfind("check of 127.0.0.1:" + std::to_string(port) + " failed: ", 0), 0u)
        << line.text;
    EXPECT_NE(line.text.find(c.what), std::string::npos) << line.text;
    EXPECT_NE(line.text.find(c.cause), std::string::npos) << line.text;
    EXPECT_EQ(line.perf, "") << "no answer, no time to graph: " << run.out;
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
  struct Case {
    const char* name;
    vx::EnvelopeEngine::Clock clock;
    int code;
    const char* says;
  } const cases[] = {
      {"4 s ahead: answered", ShiftedClock<4000>, kStatusWarning,
       " ms; warning: the service's clock is "},
      {"10 s ahead: the answer does not open", ShiftedClock<10000>, kStatusCritical,
       "failed: cannot open the answer (envelope type 5000): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyFolder keys;
    auto engine = keys.Engine("server.ini");
    engine->SetClock(c.clock);
    ServiceStandIn service(engine);
    const CheckRun run = Check(keys, service.Port(), {"--warn-ms", "60000", "--crit-ms", "60000"});
    EXPECT_EQ(run.code, c.code) << run.out;
    EXPECT_EQ(run.err, "");
    const std::string& line = run.out;
    EXPECT_TRUE(Parse(line).parsed) << line;
    EXPECT_EQ(Parse(line).perf.empty(), c.code != kStatusWarning) << line;
    EXPECT_EQ(line.rfind(c.code == kStatusWarning ? "ORL WARNING - " : "ORL CRITICAL - ", 0), 0u)
        << line;
    EXPECT_NE(line.find(c.says), std::string::npos) << line;
    EXPECT_NE(line.find(" ms ahead of this machine's; envelopes are refused beyond"),
              std::string::npos)
        << line;
    if (c.code != kStatusWarning) {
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
  EXPECT_NE(out.str().find("--warn-ms N "), std::string::npos);
  for (const char* option : {"--offset", "--length", "--in", "--out"}) {
    std::ostringstream line, errors;
    EXPECT_EQ(RunCli({"check", option, "0"}, "", in, line, errors), kStatusUnknown) << option;
    EXPECT_EQ(line.str(), std::string("ORL UNKNOWN - check: unknown option \"") + option +
                              "\" (see orl-client --help)\n");
    EXPECT_EQ(errors.str(), "");
  }
}

// What keeps the check from being made at all is UNKNOWN, on standard output too.
TEST(CheckTest, ACheckThatCannotBeMadeIsUnknown) {
  KeyFolder keys;
  const struct {
    const char* name;
    std::vector<std::string> options;
    const char* line;  // its start
  } cases[] = {
      {"thresholds crossed",
       {"--warn-ms", "500", "--crit-ms", "100"},
       "ORL UNKNOWN - check: --warn-ms 500 is above --crit-ms 100 (see orl-client --help)\n"},
      {"threshold out of range", {"--crit-ms", "-1"}, "ORL UNKNOWN - check: --crit-ms"},
      {"settings unreadable",
       {"--settings", keys.Path("missing.ini")},
       "ORL UNKNOWN - envelope settings "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CheckRun run = Check(keys, 1, c.options);
    EXPECT_EQ(run.code, kStatusUnknown);
    EXPECT_EQ(run.out.rfind(c.line, 0), 0u) << run.out;
    EXPECT_EQ(Lines(run.out), 1u) << run.out;
    EXPECT_EQ(run.err, "");
  }
}

}  // namespace
}  // namespace client
