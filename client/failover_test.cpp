// A client that knows several services: the --host list, and which failure moves a request on
// to the next address, against service stand-ins and ports that refuse on the loopback address.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "abi/qk.h"
#include "client/check.h"
#include "client/cli.h"
#include "client/client.h"
#include "client/service_address.h"
#include "client/testing/key_folder.h"
#include "client/testing/service_stand_in.h"

namespace client {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::KeyFolder;
using testing::Mode;
using testing::ServiceStandIn;

constexpr uint8_t kDataType = 1;
constexpr char kNotLeaderText[] =
    "the service answered store result 9: this service does not lead its group: try another";

TEST(ServiceAddressTest, ListsParseAndMistakesAreNamed) {
  struct Case {
    const char* list;
    bool single;
    std::vector<std::string> shown;  // empty: a mistake
  } const cases[] = {
      {"10.0.0.2", true, {"10.0.0.2:35000"}},
      {"::1", true, {"::1:35000"}},
      {"host.example", true, {"host.example:35000"}},
      {"10.0.0.2:36000", false, {"10.0.0.2:36000"}},
      {"[::1]", false, {"[::1]:35000"}},
      {"[::1]:36000", false, {"[::1]:36000"}},
      {"10.0.0.2,10.0.0.3:1,[fe80::1]:65535,::2",
       false,
       {"10.0.0.2:35000", "10.0.0.3:1", "[fe80::1]:65535", "::2:35000"}},
      {"", true, {}},
      {"a,", false, {}},
      {",a", false, {}},
      {"a,,b", false, {}},
      {"a:0", false, {}},
      {"a:65536", false, {}},
      {"a:x", false, {}},
      {":1", false, {}},
      {"[::1", false, {}},
      {"[]:1", false, {}},
      {"[::1]x", false, {}},
      {"[::1]:", false, {}},
      {"a]:1", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(IsSingleHost(c.list), c.single);
    std::vector<ServiceAddress> addresses;
    const std::string mistake = ParseServiceAddresses(c.list, 35000, &addresses);
    std::vector<std::string> shown;
    for (const ServiceAddress& a : addresses) shown.push_back(a.Shown());
    EXPECT_EQ(shown, c.shown);
    if (c.shown.empty()) {
      EXPECT_NE(mistake.find("is not an address: give HOST, HOST:PORT or [IPv6]:PORT"),
                std::string::npos)
          << mistake;
    } else {
      EXPECT_EQ(mistake, "");
    }
  }
}

// What stands at each address of a case.
enum class At { kRefused, kServe, kSilent, kNotLeader, kClose };

class FailoverTest : public ::testing::Test {
 protected:
  // A port that refuses: a server's, closed again.
  static uint16_t RefusingPort() {
    FrameServer closed(
        [](std::span<const uint8_t>, Bytes*) { return FrameServer::Action::kSilent; });
    return closed.Port();
  }

  void SetUp() override {
    refused_port_ = RefusingPort();
    Client probe(Settings({refused_port_}), engine_);
    const std::string head = "cannot connect to 127.0.0.1:" + std::to_string(refused_port_) + ": ";
    const std::string message = probe.Read(kDataType, 0, 0).message;
    ASSERT_EQ(message.rfind(head, 0), 0u) << message;
    refused_text_ = message.substr(head.size());
  }

  // The stand-ins and ports of a case, in its order.
  std::vector<uint16_t> Stand(const std::vector<At>& layout) {
    std::vector<uint16_t> ports;
    for (At at : layout) {
      if (at == At::kRefused) {
        services_.push_back(nullptr);
        ports.push_back(refused_port_);
        continue;
      }
      services_.push_back(std::make_unique<ServiceStandIn>(keys_.Engine("server.ini")));
      const Mode mode = at == At::kSilent      ? Mode::kSilent
                        : at == At::kNotLeader ? Mode::kNotLeader
                        : at == At::kClose     ? Mode::kClose
                                               : Mode::kServe;
      services_.back()->SetMode(mode);
      ports.push_back(services_.back()->Port());
    }
    return ports;
  }

  static ClientSettings Settings(const std::vector<uint16_t>& ports, uint32_t attempts = 0) {
    ClientSettings settings;
    settings.timeout_ms = 300;
    settings.attempts = attempts;
    for (uint16_t port : ports) settings.addresses.push_back({"127.0.0.1", port, false});
    return settings;
  }

  static std::string Where(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

  KeyFolder keys_;
  std::shared_ptr<vx::EnvelopeEngine> engine_ = keys_.Engine("client.ini");
  std::vector<std::unique_ptr<ServiceStandIn>> services_;
  uint16_t refused_port_ = 0;
  std::string refused_text_;
};

TEST_F(FailoverTest, EachFailureMovesOnOrStopsByItsKind) {
  // In a message, {N} stands for the address at index N, {refused} for the system's text.
  struct Case {
    const char* name;
    std::vector<At> layout;
    bool write;
    uint32_t attempts;
    Failure failure;
    std::vector<uint64_t> frames;  // requests each address received (0 where it refuses)
    std::string message;           // of a failure
  } const cases[] = {
      {"refused, then a read answered",
       {At::kRefused, At::kServe},
       false,
       0,
       Failure::kNone,
       {0, 1},
       ""},
      {"refused, then a write answered",
       {At::kRefused, At::kServe},
       true,
       0,
       Failure::kNone,
       {0, 1},
       ""},
      {"a read timed out goes on", {At::kSilent, At::kServe}, false, 0, Failure::kNone, {1, 1}, ""},
      {"a write timed out after sending is not sent again",
       {At::kSilent, At::kServe},
       true,
       0,
       Failure::kTimeout,
       {1, 0},
       "no answer from {0} within 300 ms (the service does not answer a request it cannot open "
       "or rejects: check the envelope types and keys)"},
      {"a read whose connection is lost goes on",
       {At::kClose, At::kServe},
       false,
       0,
       Failure::kNone,
       {1, 1},
       ""},
      {"a write whose connection is lost is not sent again",
       {At::kClose, At::kServe},
       true,
       0,
       Failure::kTransport,
       {1, 0},
       "connection to {0}: the peer closed the connection"},
      {"not the leader: a write goes on",
       {At::kNotLeader, At::kServe},
       true,
       0,
       Failure::kNone,
       {1, 1},
       ""},
      {"not the leader: a read goes on",
       {At::kNotLeader, At::kServe},
       false,
       0,
       Failure::kNone,
       {1, 1},
       ""},
      {"none leads",
       {At::kNotLeader, At::kNotLeader},
       true,
       0,
       Failure::kService,
       {1, 1},
       std::string("{0}: ") + kNotLeaderText + "; {1}: " + kNotLeaderText},
      {"the bound stops before the third",
       {At::kRefused, At::kRefused, At::kServe},
       false,
       2,
       Failure::kConnect,
       {0, 0, 0},
       "cannot connect to {0}: {refused}; {1}: {refused}"},
      {"one attempt tries only the first",
       {At::kNotLeader, At::kServe},
       false,
       1,
       Failure::kService,
       {1, 0},
       std::string("{0}: ") + kNotLeaderText},
      {"more attempts than addresses go round again",
       {At::kNotLeader, At::kRefused},
       false,
       3,
       Failure::kService,
       {2, 0},
       std::string("{0}: ") + kNotLeaderText +
           "; cannot connect to {1}: {refused}; {0}: " + kNotLeaderText},
      {"a time-out, then refused, names both",
       {At::kSilent, At::kRefused},
       false,
       0,
       Failure::kConnect,
       {1, 0},
       "no answer from {0} within 300 ms (the service does not answer a request it cannot open "
       "or rejects: check the envelope types and keys); cannot connect to {1}: {refused}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    services_.clear();
    const std::vector<uint16_t> ports = Stand(c.layout);
    Client client(Settings(ports, c.attempts), engine_);
    const Bytes block = {1, 2, 3, 4};
    const Outcome outcome =
        c.write ? client.Write(kDataType, 40, block) : client.Read(kDataType, 0, 16);
    EXPECT_EQ(outcome.failure, c.failure) << outcome.message;
    std::string expected = c.message;
    for (size_t i = 0; i < ports.size(); ++i) {
      const std::string mark = "{" + std::to_string(i) + "}";
      for (size_t at; (at = expected.find(mark)) != std::string::npos;) {
        expected.replace(at, mark.size(), Where(ports[i]));
      }
    }
    for (size_t at; (at = expected.find("{refused}")) != std::string::npos;) {
      expected.replace(at, 9, refused_text_);
    }
    EXPECT_EQ(outcome.message, expected);
    for (size_t i = 0; i < ports.size(); ++i) {
      EXPECT_EQ(services_[i] ? services_[i]->Frames() : uint64_t{0}, c.frames[i])
          << "address " << i;
    }
    if (c.failure == Failure::kService) {
      EXPECT_EQ(outcome.store_result, qk_api::kNotLeader);
    }
    if (c.write && outcome.ok()) {
      // The write landed where it was answered: read back from that service alone.
      const size_t answered = c.frames.size() - 1;
      Client back(Settings({ports[answered]}), engine_);
      EXPECT_EQ(back.Read(kDataType, 40, 4).data, block);
    }
  }
}

TEST_F(FailoverTest, AClientKeepsToTheServiceThatLastAnswered) {
  const std::vector<uint16_t> ports = Stand({At::kNotLeader, At::kServe});
  Client client(Settings(ports), engine_);
  ASSERT_TRUE(client.Read(kDataType, 0, 16).ok());
  EXPECT_EQ(client.AnsweredBy(), Where(ports[1]));
  ASSERT_TRUE(client.Write(kDataType, 0, Bytes{7}).ok());
  ASSERT_TRUE(client.Read(kDataType, 0, 1).ok());
  EXPECT_EQ(services_[0]->Frames(), 1u);
  EXPECT_EQ(services_[1]->Frames(), 3u);
  // The one after it leads no more: the client goes round to the first, which now leads.
  services_[0]->SetMode(Mode::kServe);
  services_[1]->SetMode(Mode::kNotLeader);
  ASSERT_TRUE(client.Read(kDataType, 0, 1).ok());
  EXPECT_EQ(client.AnsweredBy(), Where(ports[0]));
}

struct CliRun {
  int code;
  std::string out, err;
};

class FailoverCliTest : public FailoverTest {
 protected:
  CliRun Cli(std::vector<std::string> args, const std::string& in = "") {
    std::istringstream input(in);
    std::ostringstream out, err;
    const int code = RunCli(args, keys_.Path("client.ini"), input, out, err);
    return {code, out.str(), err.str()};
  }
  static std::string List(const std::vector<uint16_t>& ports) {
    std::string list;
    for (uint16_t port : ports) list += (list.empty() ? "" : ",") + Where(port);
    return list;
  }
};

TEST_F(FailoverCliTest, TheProgramTakesAListAndNamesEveryTry) {
  std::vector<uint16_t> ports = Stand({At::kRefused, At::kServe});
  CliRun write = Cli({"write", "--offset", "8", "--host", List(ports)}, "abcd");
  EXPECT_EQ(write.code, kExitOk) << write.err;
  EXPECT_EQ(write.out + write.err, "");
  // The port of an address without its own comes from --port.
  CliRun read = Cli({"read", "--offset", "8", "--length", "4", "--host",
                     Where(ports[0]) + ",127.0.0.1", "--port", std::to_string(ports[1])});
  EXPECT_EQ(read.code, kExitOk) << read.err;
  EXPECT_EQ(read.out, "abcd");

  CliRun refused = Cli({"read", "--offset", "0", "--length", "4", "--host",
                        List({ports[0], ports[0]}), "--timeout-ms", "300"});
  EXPECT_EQ(refused.code, kExitNoAnswer);
  EXPECT_EQ(refused.err, "orl-client: cannot connect to " + Where(ports[0]) + ": " + refused_text_ +
                             "; " + Where(ports[0]) + ": " + refused_text_ + "\n");

  services_.clear();
  ports = Stand({At::kNotLeader, At::kNotLeader});
  CliRun none = Cli({"write", "--offset", "0", "--host", List(ports)}, "x");
  EXPECT_EQ(none.code, kExitServiceError);
  EXPECT_EQ(none.err, "orl-client: " + Where(ports[0]) + ": " + kNotLeaderText + "; " +
                          Where(ports[1]) + ": " + kNotLeaderText + "\n");

  const struct {
    std::vector<std::string> args;
    const char* err;
  } mistakes[] = {
      {{"read", "--offset", "0", "--length", "1", "--host", "a,,b"},
       "orl-client: read: --host: \"\" is not an address: give HOST, HOST:PORT or [IPv6]:PORT, "
       "separated by commas (see orl-client --help)\n"},
      {{"write", "--offset", "0", "--host", "a:70000"},
       "orl-client: write: --host: \"a:70000\" is not an address: give HOST, HOST:PORT or "
       "[IPv6]:PORT, separated by commas (see orl-client --help)\n"},
      {{"read", "--offset", "0", "--length", "1", "--attempts", "0"},
       "orl-client: read: --attempts needs a whole number from 1 to 1000, not \"0\" (see "
       "orl-client --help)\n"},
  };
  for (const auto& m : mistakes) {
    CliRun run = Cli(m.args);
    EXPECT_EQ(run.code, kExitLocal);
    EXPECT_EQ(run.err, m.err);
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(FailoverCliTest, ACheckSaysWhichServiceAnswered) {
  const std::vector<uint16_t> ports = Stand({At::kRefused, At::kNotLeader, At::kServe});
  CliRun ok = Cli({"check", "--host", List(ports), "--timeout-ms", "300", "--warn-ms", "100000",
                   "--crit-ms", "100000"});
  EXPECT_EQ(ok.code, kStatusOk) << ok.out;
  EXPECT_EQ(ok.out.rfind("ORL OK - " + Where(ports[2]) + " answered in ", 0), 0u) << ok.out;
  EXPECT_NE(ok.out.find(" | time="), std::string::npos) << ok.out;

  CliRun none = Cli({"check", "--host", List({ports[0], ports[1]}), "--timeout-ms", "300"});
  EXPECT_EQ(none.code, kStatusCritical);
  EXPECT_EQ(none.out.rfind("ORL CRITICAL - check of " + List({ports[0], ports[1]}) +
                               " failed: cannot connect to " + Where(ports[0]) + ": " +
                               refused_text_ + "; " + Where(ports[1]) + ": " + kNotLeaderText +
                               "; likely cause: no service named leads its group: see the "
                               "services' logs, and name every service of the group | time=",
                           0),
            0u)
      << none.out;
}

}  // namespace
}  // namespace client
