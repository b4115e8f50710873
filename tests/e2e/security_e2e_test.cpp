// What the service gives away, natively and under Wine: nothing to a client without the
// configured keys or of another class, no secret in any line it or its tools write, and no
// file that other local users may read.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "client/client.h"
#include "client/envelope.h"
#include "protocol/layout.h"
#include "server/uRequestProtocol.h"
#include "tests/e2e/deployment.h"
#include "tests/e2e/raw_client.h"
#include "tests/e2e/test_clients.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
constexpr uint8_t kBoxType = 1;
constexpr uint16_t kBlockAt = 512, kBlockSize = 32;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs a command; its standard output and error.
std::string Output(const std::string& command) {
  std::string text;
  if (FILE* pipe = popen((command + " 2>&1").c_str(), "r")) {
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
    pclose(pipe);
  }
  return text;
}

// The secret values of a private key file, and the first half of each: neither may show.
std::vector<std::string> Secrets(const std::string& key_file) {
  std::vector<std::string> secrets;
  std::istringstream lines(ReadAll(key_file));
  for (std::string line; std::getline(lines, line);) {
    const size_t equals = line.find('=');
    if (line.empty() || line[0] == '#' || line[0] == ';' || equals == std::string::npos) continue;
    const std::string value = line.substr(equals + 1, 64);
    secrets.push_back(value);
    secrets.push_back(value.substr(0, 32));
  }
  return secrets;
}

// A connection from the given loopback address; -1 when it could not be made.
int ConnectFrom(const std::string& address, uint16_t port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{}, remote{};
  local.sin_family = remote.sin_family = AF_INET;
  inet_pton(AF_INET, address.c_str(), &local.sin_addr);
  remote.sin_port = htons(port);
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// True when the peer has closed the connection (within the time allowed).
bool ClosedByPeer(int s, int timeout_ms) {
  pollfd p{s, POLLIN, 0};
  char byte;
  return poll(&p, 1, timeout_ms) > 0 && recv(s, &byte, 1, 0) <= 0;
}

class SecurityTest : public ::testing::TestWithParam<Platform> {
 protected:
  std::unique_ptr<Deployment> Deploy(const std::string& name) {
    return StartedDeployment(GetParam(), name);
  }
  client::Client Connect(const Deployment& d) { return ClientOf(d); }
};

TEST_P(SecurityTest, NoRequestOfAStrangerOrOfAnotherClassIsCarriedOutOrAnswered) {
  auto d = Deploy("strangers");
  auto valid = Connect(*d);
  const std::vector<uint8_t> original(kBlockSize, 0x5A);
  ASSERT_TRUE(valid.Write(kBoxType, kBlockAt, original).ok());
  struct Case {
    const char* who;
    std::string settings, address;
    int32_t outer_type;
  } cases[] = {
      {"a client with keys of its own", StrangerSettings(d->Folder() + "/stranger"), "127.0.0.1",
       5000},
      {"class 0 with class 1's type", d->ClientSettings(), "127.0.0.1", 5001},
      {"class 1 with class 0's type", d->ClientSettings(), "127.0.0.2", 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    RawClient raw(c.settings, d->Port(), c.outer_type, c.address);
    std::vector<uint8_t> data;
    ASSERT_EQ(client::EnvelopeTransform(raw.Engine(), kBoxType, client::kEncode,
                                        std::vector<uint8_t>(kBlockSize, 0xA5), &data),
              0);
    ASSERT_TRUE(raw.SendSealed(Request(1, kBoxType, kBlockAt, data.size(), data)));
    ASSERT_TRUE(raw.SendSealed(Request(0, kBoxType, kBlockAt, kBlockSize)));
    ASSERT_TRUE(raw.SendSealed(Request(0, kBoxType, 0, 0)));
    EXPECT_EQ(raw.Poll(1000), Wait::kQuiet) << "the service answered";
  }
  auto read = valid.Read(kBoxType, kBlockAt, kBlockSize);
  ASSERT_TRUE(read.ok()) << read.message;
  EXPECT_EQ(read.data, original);
  const auto lines = d->LogLines();
  const auto refused = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("Bad Request: Decode Request Error: ", 0) == 0;
  });
  EXPECT_EQ(refused, 9);  // three requests of each of the three, each refused at its envelope
}

TEST_P(SecurityTest, NoSecretAppearsInTheLogTheConsoleOrTheToolsMessages) {
  auto d = Deploy("secrets");
  std::vector<std::string> secrets = Secrets(d->ServerFile("server.key"));
  const auto client_secrets = Secrets(d->Folder() + "/client/client.key");
  secrets.insert(secrets.end(), client_secrets.begin(), client_secrets.end());
  ASSERT_EQ(secrets.size(), 8u);
  auto c = Connect(*d);
  ASSERT_TRUE(c.Write(kBoxType, 0, std::vector<uint8_t>(16, 1)).ok());
  RawClient raw(d->ClientSettings(), d->Port(), 5001);  // refused, and logged
  ASSERT_TRUE(raw.SendSealed(Request(0, kBoxType, 0, 0)));
  ASSERT_TRUE(d->WaitForLogLine(
      "Bad Request: Decode Request Error: \xcd\xe5\xef\xf0\xe0\xe2\xe8\xeb\xfc\xed\xe0\xff "
      "\xf6\xe8\xf4\xf0\xee\xe2\xe0\xff \xef\xee\xe4\xef\xe8\xf1\xfc.($ 9)",
      10000));
  EXPECT_EQ(d->Stop(), 0);

  // The tools, given broken key files: a digit changed, and a line cut short.
  const std::string bin = Platform{AvailablePlatforms()[0]}.bin_dir;
  std::vector<std::string> outputs = {d->Console()};
  for (const std::string& line : d->LogLines()) outputs.push_back(line);
  const std::string client_key = d->Folder() + "/client/client.key";
  const std::string intact = ReadAll(client_key);
  for (const auto& broken : {std::string("g"), std::string("\n")}) {
    std::string text = intact;
    text[text.find("X25519=") + 20] = broken[0];
    fs::permissions(client_key, fs::perms::owner_write, fs::perm_options::add);
    std::ofstream(client_key, std::ios::binary | std::ios::trunc) << text;
    outputs.push_back(Output(bin + "/vx-keygen check " + d->ClientSettings()));
    outputs.push_back(Output(bin + "/vx-keygen public " + client_key));
    outputs.push_back(Output(bin + "/orl-client read --offset 0 --length 1 --settings " +
                             d->ClientSettings() + " --port " + std::to_string(d->Port())));
    EXPECT_NE(outputs.back(), "") << "the client said nothing about its broken key";
  }
  for (const std::string& output : outputs) {
    for (const std::string& secret : secrets) {
      EXPECT_EQ(output.find(secret), std::string::npos) << "a secret in: " << output;
    }
  }
}

TEST_P(SecurityTest, TheAllowListAndTheConnectionLimitHoldUnderAFlood) {
  Deployment d(GetParam(), "flood");
  constexpr int kLimit = 40;
  std::ofstream(d.ServerFile("srv_ZOVA_TPKT_Transport.ini"), std::ios::binary | std::ios::trunc)
      << "[Transport]\r\nMaxConnections=" << kLimit
      << "\r\nMaxConnectionsPerAddress=1000\r\nAllow=127.0.0.1\r\n";
  std::string why;
  ASSERT_TRUE(d.Start(&why)) << why;
  std::vector<int> allowed, foreign;
  for (int round = 0; round < 300; ++round) {
    allowed.push_back(ConnectFrom("127.0.0.1", d.Port()));
    if (round % 3 == 0) foreign.push_back(ConnectFrom("127.0.0.3", d.Port()));
  }
  int kept = 0, refused = 0;
  for (int s : foreign) refused += s < 0 || ClosedByPeer(s, 5000);
  for (int s : allowed) kept += s >= 0 && !ClosedByPeer(s, 100);
  EXPECT_EQ(refused, static_cast<int>(foreign.size())) << "an address off the list stayed";
  EXPECT_EQ(kept, kLimit) << "connections kept beyond the limit, or fewer than it";
  for (int s : allowed) close(s);
  for (int s : foreign) close(s);
  // Once the flood is gone, a client of the list is served again.
  client::Client c = ClientOf(d);
  bool served = false;
  for (int attempt = 0; attempt < 50 && !served; ++attempt) {
    served = c.Read(kBoxType, 0, 16).ok();
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(served);
  EXPECT_EQ(d.Stop(), 0);
}

// A flood of refusals leaves the first lines of each address, then one count of the rest.
TEST_P(SecurityTest, RefusalsLeaveTheirFirstLinesAndThenOneCountPerAddress) {
  Deployment d(GetParam(), "refusals");
  std::ofstream(d.ServerFile("srv_ZOVA_TPKT_Transport.ini"), std::ios::binary | std::ios::trunc)
      << "[Transport]\r\nAllow=127.0.0.1\r\n";
  std::string why;
  ASSERT_TRUE(d.Start(&why)) << why;
  constexpr int kRefused = 25, kLogged = 20;
  RawClient raw(d.ClientSettings(), d.Port(), layout::kOuterEnvelopeBase);
  for (int i = 0; i < kRefused; ++i) ASSERT_TRUE(raw.SendSealed(Request(2, kBoxType, 0, 0)));
  ASSERT_TRUE(raw.SendSealed(Request(0, kBoxType, 0, 0)));
  ASSERT_TRUE(raw.Answer(10000));  // so every refusal before it has been judged
  for (int i = 0; i < kRefused; ++i) {
    const int s = ConnectFrom("127.0.0.3", d.Port());
    EXPECT_TRUE(s < 0 || ClosedByPeer(s, 5000)) << "an address off the list stayed";
    if (s >= 0) close(s);
  }
  // The windows are still running: the counts are written at the stop.
  EXPECT_EQ(d.Stop(), 0);
  const auto lines = d.LogLines();
  auto count = [&](const std::string& line) {
    return std::count(lines.begin(), lines.end(), line);
  };
  const std::string more = std::to_string(kRefused - kLogged) + " more in the last 10 s not logged";
  EXPECT_EQ(count(std::string("Bad Request: ") + kUnknownCommandText + "2"), kLogged);
  EXPECT_EQ(count("Bad Requests from 127.0.0.1: " + more), 1);
  EXPECT_EQ(count("Connection from 127.0.0.3 refused: address not allowed"), kLogged);
  EXPECT_EQ(count("Connections from 127.0.0.3 refused: " + more), 1);
  // The statistics line at stop counts every refusal, those logged and those summed up.
  auto stats = LastStatistics(lines);
  EXPECT_EQ(stats["bad_requests"], std::to_string(kRefused));
  EXPECT_EQ(stats["connections_refused"], std::to_string(kRefused));
  EXPECT_EQ(stats["reads_ok"], "1");
}

// POSIX modes: on Windows who may read the files follows the folder's access list.
TEST_P(SecurityTest, FilesTheServiceMakesAreForItsOwnerOnly) {
  if (GetParam().windows) GTEST_SKIP() << "file modes are the native build's";
  const mode_t before = umask(022);  // the usual default, which would leave files readable
  auto d = Deploy("modes");
  auto c = Connect(*d);
  ASSERT_TRUE(c.Write(kBoxType, 0, std::vector<uint8_t>(16, 1)).ok());
  EXPECT_EQ(d->Stop(), 0);
  // Natively the registration fails, but the list file is written first.
  Output("cd " + d->Folder() + " && ./ORL install -L[One,Two]");
  umask(before);
  std::vector<std::string> made = {
      "QK.dat", "QK.dat.jnl", "server.key", "client/client.key", "PreinstalledServices.lst",
      "Logs"};
  for (const auto& entry : fs::recursive_directory_iterator(d->ServerFile("Logs"))) {
    made.push_back(fs::relative(entry.path(), d->Folder()).string());
  }
  ASSERT_GT(made.size(), 7u) << "no log folder or file";
  for (const std::string& name : made) {
    struct stat s {};
    ASSERT_EQ(stat(d->ServerFile(name).c_str(), &s), 0) << name;
    EXPECT_EQ(s.st_mode & 077, 0u) << name << " is open to other users: " << std::oct << s.st_mode;
  }
}

INSTANTIATE_TEST_SUITE_P(Platforms, SecurityTest, ::testing::ValuesIn(AvailablePlatforms()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace e2e
