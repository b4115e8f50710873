// The log client library against a real rsyslogd, run by syslog_fixture.py, which names its
// ports in the environment and stops or starts it on request.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "abi/tracelink.h"
#include "binding/uLibraryLoader.h"
#include "companions/tracelink/os.h"
#include "companions/tracelink/testing/syslog_server.h"
#include "log/testing/uLogTestSupport.h"
#include "log/uLog.h"
#include "log/uUniLog.h"
#include "platform/platform.h"

namespace {

using Clock = std::chrono::steady_clock;
// Bounds the polling in ReconnectsWhenTheServerIsBack; that loop ends as soon as a line is taken,
// so the full time is spent only on a failure.
constexpr auto kReconnectLimit = std::chrono::seconds(30);

// The random number keeps a marker from matching lines of other tests, because the server's output
// is searched as a whole. The generator is static, so it is seeded once and successive calls
// continue one sequence.
std::string Unique(const std::string& what) {
  static std::mt19937 random{std::random_device{}()};
  return what + "-" + std::to_string(random());
}

// The library bound directly, for what tUniLog does not show: the answer per line.
class TraceLink {
 public:
  // Looks for the library in the folder of the test executable. Initialization runs only when all
  // three entries were found, so Connected() is false both for a library that did not bind and for
  // one that could not connect; Bound() helps tell the two apart.
  explicit TraceLink(const std::string& parameter) {
    using namespace tracelink_api;
    lib_ = TryLoadLib(platform::FolderPart(platform::ExecutablePath()) + kLibraryName);
    if (!lib_) return;
    initialize_ = FindLibEntry<InitializeProc>(lib_, kInitializeEntry);
    message_ = FindLibEntry<MessageToLogServerProc>(lib_, kMessageToLogServerEntry);
    finalize_ = FindLibEntry<FinalizeProc>(lib_, kFinalizeEntry);
    if (initialize_ && message_ && finalize_) {
      connected_ = IsTrue(initialize_(parameter.c_str(), kServerTimeoutMs));
    }
  }
  // Finalizing must come before FreeLib, since finalize_ points into the library's code. It also
  // runs when initialize_ answered false.
  ~TraceLink() {
    if (finalize_) finalize_();
    if (lib_) FreeLib(lib_);
  }
  bool Bound() const { return message_ != nullptr; }
  bool Connected() const { return connected_; }
  // Does not look at connected_, so a test can go on sending after a failed start and watch the
  // library reconnect. Without a bound entry the answer is false.
  bool Send(double time, const std::string& prefix, const std::string& text) {
    return message_ && tracelink_api::IsTrue(
                           message_(time, "app.exe", "module.dll", prefix.c_str(), text.c_str()));
  }

 private:
  platform::LibHandle lib_ = nullptr;
  tracelink_api::InitializeProc initialize_ = nullptr;
  tracelink_api::MessageToLogServerProc message_ = nullptr;
  tracelink_api::FinalizeProc finalize_ = nullptr;
  bool connected_ = false;
};

std::string PatternIn(const platform::testing::ScratchFolder& folder) {
  return LogNamePattern(folder.Prefix(), "svc.exe");
}

// Cuts at the first six bars at most and leaves the rest in the last field, so a bar inside the
// message text does not split it. A complete line gives seven fields: host, application, process
// id, prefix, time, structured data, text. A line with fewer bars gives fewer fields, so callers
// check for seven before indexing.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (int i = 0; i < 6; ++i) {
    const size_t bar = line.find('|', start);
    if (bar == std::string::npos) break;
    fields.push_back(line.substr(start, bar - start));
    start = bar + 1;
  }
  fields.push_back(line.substr(start));
  return fields;
}

class Syslog : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running. Some tests end with the server
  // stopped, so each one asks for a start first. The byte C0 in the module name is a Cyrillic
  // letter in Windows-1251, which makes the conversion visible in the structured data.
  void SetUp() override {
    ASSERT_TRUE(server_.Reachable()) << "run through syslog_fixture.py";
    AppFileName = "svc.exe";
    ModuleFileName = "module\xC0.dll";
    ASSERT_TRUE(server_.Start());
  }
  SyslogServer server_;
};

class Transports : public Syslog, public ::testing::WithParamInterface<bool> {
 protected:
  std::string Parameter() { return GetParam() ? server_.Tcp() : server_.Udp(); }
};

TEST_P(Transports, LinesArriveWithApplicationModulePrefixAndText) {
  platform::testing::ScratchFolder folder;
  const std::string marker = Unique("line");
  {
    tUniLog log(PatternIn(folder), Parameter());
    // The escaped bytes are the Windows-1251 form of the word that is expected below in UTF-8.
    ASSERT_TRUE(log.WriteLineTo(marker + " \xCF\xF0\xE8\xE2\xE5\xF2", "Pfx"));
  }
  const std::vector<std::string> fields = Fields(server_.LineWith(marker));
  ASSERT_EQ(fields.size(), 7u);
  EXPECT_EQ(fields[0], LocalHostName());
  EXPECT_EQ(fields[1], "svc.exe");
  EXPECT_EQ(fields[2], std::to_string(tracelink::os::ProcessId()));
  EXPECT_EQ(fields[3], "Pfx");
  EXPECT_EQ(fields[5], "[orl@32473 app=\"svc.exe\" module=\"moduleА.dll\" prefix=\"Pfx\"]");
  EXPECT_EQ(fields[6], "\xEF\xBB\xBF" + marker + " Привет");
  EXPECT_EQ(logtest::ReadAllBelow(folder.path()), "")
      << "a line the server took is not in the file";
}

INSTANTIATE_TEST_SUITE_P(TcpAndUdp, Transports, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Tcp" : "Udp"; });

TEST_F(Syslog, TheServerGetsTheTimeOfTheLine) {
  TraceLink link(server_.Tcp());
  ASSERT_TRUE(link.Connected());
  const std::string marker = Unique("dated");
  ASSERT_TRUE(link.Send(platform::ToOleDate({2024, 5, 1, 14, 5, 7, 250}), "", marker));
  const std::vector<std::string> fields = Fields(server_.LineWith(marker));
  ASSERT_EQ(fields.size(), 7u);
  // The 22 characters end at the hundredths of a second. The last digit of the milliseconds and
  // the zone offset, which depends on the machine, are left out.
  EXPECT_EQ(fields[4].substr(0, 22), "2024-05-01T14:05:07.25") << fields[4];
  EXPECT_EQ(fields[3], "-");
}

TEST_F(Syslog, ALostConnectionSendsTheNextLinesToTheFile) {
  platform::testing::ScratchFolder folder;
  tUniLog log(PatternIn(folder), server_.Tcp());
  const std::string before = Unique("before");
  ASSERT_TRUE(log.WriteLine(before));
  // Waiting for this line proves that the connection worked before the stop, so its absence from
  // the file below means the server took it.
  ASSERT_NE(server_.LineWith(before), "");
  ASSERT_TRUE(server_.Stop());
  const std::string after = Unique("after");
  ASSERT_TRUE(log.WriteLine(after));
  ASSERT_TRUE(log.WriteText(after + "-text"));
  const std::string files = logtest::ReadAllBelow(folder.path());
  EXPECT_EQ(files.find(before), std::string::npos);
  // The line end directly after the marker keeps this search from matching the line with "-text",
  // which is looked for separately.
  EXPECT_NE(files.find(" " + after + "\r\n"), std::string::npos);
  EXPECT_NE(files.find(after + "-text\r\n"), std::string::npos);
}

TEST_F(Syslog, WithTheServerDownLinesGoToTheFileWithoutStalling) {
  ASSERT_TRUE(server_.Stop());
  platform::testing::ScratchFolder folder;
  tUniLog log(PatternIn(folder), server_.Tcp());
  constexpr int kLines = 100;
  const auto start = Clock::now();
  for (int i = 0; i < kLines; ++i) ASSERT_TRUE(log.WriteLine("down " + std::to_string(i)));
  const auto spent = Clock::now() - start;
  // Not a speed figure: a refused line must not wait for the server.
  EXPECT_LT(spent, std::chrono::seconds(1));
  const std::string files = logtest::ReadAllBelow(folder.path());
  // One line end for each call shows that no line was lost or written twice: 100 calls, 100 line
  // ends.
  EXPECT_EQ(std::count(files.begin(), files.end(), '\n'), kLines);
}

TEST_F(Syslog, ReconnectsWhenTheServerIsBack) {
  ASSERT_TRUE(server_.Stop());
  TraceLink link(server_.Tcp());
  ASSERT_TRUE(link.Bound());
  EXPECT_FALSE(link.Connected());
  EXPECT_FALSE(link.Send(0.0, "", "refused"));
  ASSERT_TRUE(server_.Start());
  const std::string marker = Unique("back");
  bool taken = false;
  // Tries every 50 ms, since it is the sends themselves that show when the library has connected
  // again. A refused try returns false and is repeated with the same marker.
  for (const auto deadline = Clock::now() + kReconnectLimit; !taken && Clock::now() < deadline;) {
    taken = link.Send(0.0, "", marker);
    if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(taken);
  EXPECT_NE(server_.LineWith(marker), "");
}

TEST_F(Syslog, ConcurrentLinesAllArrive) {
  // All threads share this one link, so their calls overlap inside the library.
  TraceLink link(server_.Tcp());
  ASSERT_TRUE(link.Connected());
  const std::string marker = Unique("together");
  constexpr int kThreads = 4, kLines = 50;
  std::vector<std::thread> senders;
  std::atomic<int> taken{0};
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        // t * kLines + i gives each line its own number: thread 3 at i = 49 sends 199, the last of
        // 200. The counter is atomic because all four threads add to it.
        taken += link.Send(0.0, "", marker + " " + std::to_string(t * kLines + i)) ? 1 : 0;
      }
    });
  }
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(taken.load(), kThreads * kLines);
  const std::string last = marker + " ";
  int seen = 0;
  // Being taken by the library does not mean being written by the server yet, hence the polling.
  // Received() returns the whole output each time, so the count restarts from zero on every round.
  for (const auto deadline = Clock::now() + SyslogServer::kArrivalLimit;
       seen < kThreads * kLines && Clock::now() < deadline;
       std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    const std::string all = server_.Received();
    seen = 0;
    for (size_t at = all.find(last); at != std::string::npos; at = all.find(last, at + 1)) ++seen;
  }
  EXPECT_EQ(seen, kThreads * kLines) << "every framed line parsed as one message";
}

}  // namespace
