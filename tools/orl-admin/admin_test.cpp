// orl-admin check against a table of broken service folders, each a good folder with one
// fault put in: the line that names it and the exit code; the good folder itself passes.
#include "tools/orl-admin/admin.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "orl_version.h"
#include "platform/platform.h"
#include "platform/testing/scratch_folder.h"
#include "tools/vx-keygen/keygen.h"

namespace admin {
namespace {

namespace fs = std::filesystem;
using platform::testing::ReadWholeFile;
using platform::testing::ScratchFolder;

constexpr char kOrlIni[] =
    "[Server]\r\nLocalIP=127.0.0.1\r\nLocalPort=35000\r\n"                             // 1-3
    "[Client]\r\nCheckConnectionsPeriodMs=5000\r\nKeepInactiveConnectionMs=60000\r\n"  // 4-6
    "[QK]\r\nType=2\r\n"                                                               // 7-8
    "[Rights]\r\nClass1=read 0-4095; write 4096-8191\r\n"                              // 9-10
    "[Audit]\r\nWrites=yes\r\n";                                                       // 11-12
constexpr char kQkIni[] = "[Type2]\r\nPath=QK.dat\r\nSize=65536\r\nCreate=yes\r\n";
// A connection string of the replicated store with every time-out it asks for.
#define CONNECTION                                                                           \
  "Driver={PostgreSQL Unicode};Database=orl;pqopt={host=127.0.0.1 port=1 connect_timeout=2 " \
  "keepalives_idle=2 tcp_user_timeout=3000}"
constexpr char kTransportIni[] = "[Transport]\r\nMaxConnections=100\r\n[Tags]\r\n127.0.0.2=1\r\n";

struct Outcome {
  int code;
  std::string out, err;
};

Outcome Admin(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int code = Run(args, out, err);
  return {code, out.str(), err.str()};
}

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A folder as a demo installation has it: every settings file, the keys, no store yet.
class GoodFolder {
 public:
  GoodFolder() {
    Write(File("ORL.ini"), kOrlIni);
    Write(File("QK.ini"), kQkIni);
    Write(File("srv_ZOVA_TPKT_Transport.ini"), kTransportIni);
    fs::create_directories(scratch_.path() / "client");
    vx::keygen::PairPlan plan;
    plan.server_key = File("server.key");
    plan.client_key = scratch_.Prefix() + "client" + platform::PathSeparator() + "client.key";
    plan.server_settings = File("VX.ini");
    plan.client_settings =
        scratch_.Prefix() + "client" + platform::PathSeparator() + "orl-client.ini";
    std::string error;
    EXPECT_TRUE(vx::keygen::ParseTypeSpecs("0-9,5000-5009", &plan.types, &error)) << error;
    EXPECT_TRUE(vx::keygen::WriteSettingsPair(plan, &error)) << error;
  }
  std::string File(const std::string& name) const { return scratch_.File(name); }
  std::string Folder() const { return scratch_.path().string(); }

 private:
  ScratchFolder scratch_;
};

// The line of `text` in `file` (from 1), for the lines of VX.ini that the key tool writes.
int LineOf(const std::string& file, const std::string& text) {
  std::istringstream in(ReadWholeFile(file));
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line.rfind(text, 0) == 0) return number;
  }
  return 0;
}

TEST(AdminCheck, AGoodFolderPasses) {
  GoodFolder good;
  const Outcome done = Admin({"check", good.Folder()});
  EXPECT_EQ(done.code, kExitOk) << done.out << done.err;
  EXPECT_EQ(done.out, good.Folder() + ": OK\n");
  EXPECT_EQ(done.err, "");
}

// A replicated type with each of its keys is as good as a file one: the check does not reach
// for the database.
TEST(AdminCheck, AGoodReplicatedTypePasses) {
  GoodFolder good;
  Write(good.File("QK.ini"), "[Type2]\r\nConnection=" CONNECTION
                             "\r\nTable=orl.blocks\r\nSize=65536\r\nCreate=no\r\n"
                             "QueryTimeout=5\r\n");
  const Outcome done = Admin({"check", good.Folder()});
  EXPECT_EQ(done.code, kExitOk) << done.out << done.err;
  EXPECT_EQ(done.out, good.Folder() + ": OK\n");
}

struct BrokenCase {
  const char* name;
  const char* file;
  const char* from;  // the text replaced; null: the file removed
  const char* to;
  int code;
  const char* line;  // a line of the output, whole; "VX.ini:@" stands for the header line of
                     // VX.ini's first [Type ...] section
};

const BrokenCase kBroken[] = {
    {"port above 65535", "ORL.ini", "LocalPort=35000", "LocalPort=70000", kExitOk,
     "ORL.ini:3: warning: [Server] LocalPort=70000: 70000 is beyond 0 to 65535: cut silently to "
     "16 bits, the service takes 4464"},
    {"port cut to 0", "ORL.ini", "LocalPort=35000", "LocalPort=65536", kExitProblem,
     "ORL.ini:3: error: [Server] LocalPort=65536: the service takes 0, below 1, the least it can "
     "use"},
    {"port not a number", "ORL.ini", "LocalPort=35000", "LocalPort=35k", kExitOk,
     "ORL.ini:3: warning: [Server] LocalPort=35k: \"35k\" is not a number: the service keeps "
     "35000"},
    {"port negative", "ORL.ini", "LocalPort=35000", "LocalPort=-1", kExitOk,
     "ORL.ini:3: warning: [Server] LocalPort=-1: -1 is beyond 0 to 65535: cut silently to 16 "
     "bits, the service takes 65535"},
    {"idle time zero", "ORL.ini", "KeepInactiveConnectionMs=60000", "KeepInactiveConnectionMs=0",
     kExitProblem,
     "ORL.ini:6: error: [Client] KeepInactiveConnectionMs=0: the service takes 0, below 1, the "
     "least it can use"},
    {"store type above 255", "ORL.ini", "Type=2", "Type=258", kExitOk,
     "ORL.ini:8: warning: [QK] Type=258: 258 is beyond 0 to 255: cut silently to 8 bits, the "
     "service takes 2"},
    {"unknown key", "ORL.ini", "[QK]", "LocalPrt=1\r\n[QK]", kExitOk,
     "ORL.ini:7: warning: [Client] LocalPrt=1: unknown key: the service ignores it"},
    {"removed key", "ORL.ini", "[QK]", "MaxWaitingRequests=64\r\n[QK]", kExitOk,
     "ORL.ini:7: warning: [Client] MaxWaitingRequests=64: removed, the service ignores it: the "
     "requests waiting are bounded for all clients together by MaxQueuedRequests and "
     "MaxQueuedKB"},
    {"unknown section", "ORL.ini", "[QK]", "[Sever]\r\nLocalPort=1\r\n[QK]", kExitOk,
     "ORL.ini:7: warning: [Sever]: unknown section: the service ignores it"},
    {"key given twice", "ORL.ini", "LocalPort=35000", "LocalPort=35000\r\nLocalPort=36000", kExitOk,
     "ORL.ini:4: warning: [Server] LocalPort=36000: given again: line 3 counts"},
    {"section given twice", "ORL.ini", "[QK]", "[Server]\r\nLocalPort=1\r\n[QK]", kExitOk,
     "ORL.ini:7: warning: [Server]: a second [Server] section: only the first, at line 1, is "
     "read"},
    {"reversed rights range", "ORL.ini", "read 0-4095; write 4096-8191", "read 200-100",
     kExitProblem,
     "ORL.ini:10: error: [Rights] Class1=read 200-100: range 200-100 is reversed: the start "
     "fails"},
    {"rights of no class", "ORL.ini", "Class1=", "Class01=", kExitProblem,
     "ORL.ini:10: error: [Rights] Class01=read 0-4095; write 4096-8191: not a client class "
     "(Class0 to Class65535): the start fails"},
    {"rights beyond the store", "ORL.ini", "write 4096-8191", "write 4096-70000", kExitProblem,
     "ORL.ini:10: error: [Rights] Class1=read 0-4095; write 4096-70000: offset 70000 is beyond "
     "65535: the start fails"},
    {"audit neither yes nor no", "ORL.ini", "Writes=yes", "Writes=maybe", kExitProblem,
     "ORL.ini:12: error: [Audit] Writes=maybe: \"maybe\" is not yes or no: the start fails"},
    {"no ORL.ini", "ORL.ini", nullptr, nullptr, kExitProblem,
     "ORL.ini: error: not found: the service does not start without it"},
    {"store size not a number", "QK.ini", "Size=65536", "Size=64k", kExitProblem,
     "QK.ini:3: error: [Type2] Size=64k: \"64k\" is not a number of bytes from 1 to 4294967295: "
     "the store does not open"},
    {"store size zero", "QK.ini", "Size=65536", "Size=0", kExitProblem,
     "QK.ini:3: error: [Type2] Size=0: \"0\" is not a number of bytes from 1 to 4294967295: the "
     "store does not open"},
    {"store create neither yes nor no", "QK.ini", "Create=yes", "Create=perhaps", kExitProblem,
     "QK.ini:4: error: [Type2] Create=perhaps: \"perhaps\" is not yes or no: the store does not "
     "open"},
    {"store without a path", "QK.ini", "Path=QK.dat", "File=QK.dat", kExitProblem,
     "QK.ini:1: error: [Type2]: no Path: the type is unknown: the store does not open"},
    {"store type without a section", "ORL.ini", "Type=2", "Type=3", kExitProblem,
     "ORL.ini:8: error: [QK] Type=3: QK.ini has no [Type3] section: the store does not open"},
    {"unknown store key", "QK.ini", "Create=yes", "Create=yes\r\nJournal=no", kExitOk,
     "QK.ini:5: warning: [Type2] Journal=no: unknown key: the store library ignores it"},
    {"other store type broken", "QK.ini", "Create=yes", "Create=yes\r\n[Type7]\r\nSize=x", kExitOk,
     "QK.ini:5: warning: [Type7]: no Path: the type is unknown (not the type ORL.ini uses)"},
    {"transport limit out of range", "srv_ZOVA_TPKT_Transport.ini", "MaxConnections=100",
     "MaxConnections=0", kExitOk,
     "srv_ZOVA_TPKT_Transport.ini:2: warning: [Transport] MaxConnections=0: not a whole number "
     "from 1 to 100000: the default stays"},
    {"transport unknown key", "srv_ZOVA_TPKT_Transport.ini", "MaxConnections=100",
     "MaxConnection=100", kExitOk,
     "srv_ZOVA_TPKT_Transport.ini:2: warning: [Transport] MaxConnection=100: unknown key: "
     "ignored"},
    {"transport tag not a number", "srv_ZOVA_TPKT_Transport.ini", "127.0.0.2=1", "127.0.0.2=one",
     kExitOk,
     "srv_ZOVA_TPKT_Transport.ini:4: warning: [Tags] 127.0.0.2=one: the tag is not a whole "
     "number of 32 bits: ignored"},
    {"transport unknown section", "srv_ZOVA_TPKT_Transport.ini", "[Tags]", "[Tag]", kExitOk,
     "srv_ZOVA_TPKT_Transport.ini:3: warning: [Tag]: unknown section: its keys are ignored"},
    {"transport line without =", "srv_ZOVA_TPKT_Transport.ini", "MaxConnections=100",
     "MaxConnections 100", kExitOk,
     "srv_ZOVA_TPKT_Transport.ini:2: warning: [Transport] MaxConnections 100: no =: ignored"},
    {"transport key outside a section", "srv_ZOVA_TPKT_Transport.ini", "[Transport]",
     "IoThreads=4\r\n[Transport]", kExitOk,
     "srv_ZOVA_TPKT_Transport.ini:1: warning: IoThreads=4: outside [Transport] and [Tags]: "
     "ignored"},
    // The replicated store's keys, read by its own reader.
    {"store with both Path and Connection", "QK.ini", "Path=QK.dat",
     "Path=QK.dat\r\nConnection=" CONNECTION, kExitProblem,
     "QK.ini:2: error: [Type2] Path=QK.dat: both Path and Connection: the store library answers "
     "254: the store does not open"},
    {"replicated store without time-outs", "QK.ini", "Path=QK.dat",
     "Connection=Driver={PostgreSQL Unicode};Database=orl;pqopt={connect_timeout=2}", kExitProblem,
     "QK.ini:2: error: [Type2] Connection=Driver={PostgreSQL Unicode};Database=orl;pqopt={"
     "connect_timeout=2}: lacks tcp_user_timeout, keepalives_idle (without them a vanished "
     "database machine holds a call for minutes): the store does not open"},
    {"replicated query time-out out of range", "QK.ini", "Path=QK.dat",
     "Connection=" CONNECTION "\r\nQueryTimeout=601", kExitProblem,
     "QK.ini:3: error: [Type2] QueryTimeout=601: \"601\" is not a number of seconds from 1 to "
     "600: the store does not open"},
    {"replicated table not a name", "QK.ini", "Path=QK.dat",
     "Connection=" CONNECTION "\r\nTable=blocks;drop", kExitProblem,
     "QK.ini:3: error: [Type2] Table=blocks;drop: \"blocks;drop\" is not [schema.]name of "
     "letters, digits and _: the store does not open"},
    {"other replicated type without time-outs", "QK.ini", "Create=yes",
     "Create=yes\r\n[Type7]\r\nConnection=Driver={PostgreSQL Unicode}\r\nTable=blocks", kExitOk,
     "QK.ini:6: warning: [Type7] Connection=Driver={PostgreSQL Unicode}: lacks connect_timeout, "
     "tcp_user_timeout, keepalives_idle (without them a vanished database machine holds a call "
     "for minutes) (not the type ORL.ini uses)"},
    {"replicated store unknown key", "QK.ini", "Path=QK.dat",
     "Connection=" CONNECTION "\r\nJournal=no", kExitOk,
     "QK.ini:3: warning: [Type2] Journal=no: unknown key: the store library ignores it"},
    {"no VX.ini", "VX.ini", nullptr, nullptr, kExitProblem,
     "VX.ini: error: not found: the envelope library does not load without it"},
    {"envelope unknown name", "VX.ini", "[Defaults]", "[Defaults]\nColour=blue", kExitProblem,
     "VX.ini:3: error: unknown name \"Colour\""},
    {"no key file", "server.key", nullptr, nullptr, kExitProblem, "VX.ini:@: error: [Type 0-9]: "},
};

class Broken : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(Broken, NamesTheFileLineAndKey) {
  const BrokenCase& c = GetParam();
  GoodFolder folder;
  const std::string file = folder.File(c.file);
  if (c.from) {
    std::string text = ReadWholeFile(file);
    const size_t at = text.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.from;
    Write(file, text.replace(at, std::string(c.from).size(), c.to));
  } else {
    fs::remove(file);
  }
  std::string expected = c.line;
  const std::string marker = "VX.ini:@";
  if (expected.rfind(marker, 0) == 0) {
    expected = "VX.ini:" + std::to_string(LineOf(folder.File("VX.ini"), "[Type 0-9]")) +
               expected.substr(marker.size());
  }
  const Outcome done = Admin({"check", folder.Folder()});
  EXPECT_EQ(done.code, c.code) << done.out;
  std::istringstream lines(done.out);
  bool found = false;
  for (std::string line; std::getline(lines, line);) {
    // An expectation that ends in ": " stands for the start of its line.
    found = found || line == expected || (expected.back() == ' ' && line.rfind(expected, 0) == 0);
  }
  EXPECT_TRUE(found) << "no line \"" << expected << "\" in:\n" << done.out;
  const std::string last = done.out.substr(done.out.rfind('\n', done.out.size() - 2) + 1);
  EXPECT_EQ(last.rfind(folder.Folder() + (c.code == kExitOk ? ": OK (" : ": "), 0), 0u) << last;
}

INSTANTIATE_TEST_SUITE_P(Folders, Broken, ::testing::ValuesIn(kBroken),
                         [](const ::testing::TestParamInfo<BrokenCase>& info) {
                           std::string name = info.param.name;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

// Found by different readers, shown in the order of the file's lines.
TEST(AdminCheck, FindingsComeInTheOrderOfTheLines) {
  GoodFolder folder;
  std::string text = kOrlIni;
  text.replace(text.find("LocalPort=35000"), 15, "LocalPort=70000\r\nPort=1");
  Write(folder.File("ORL.ini"), text);
  const Outcome done = Admin({"check", folder.Folder()});
  EXPECT_EQ(done.code, kExitOk);
  EXPECT_EQ(done.out,
            "ORL.ini:3: warning: [Server] LocalPort=70000: 70000 is beyond 0 to 65535: cut "
            "silently to 16 bits, the service takes 4464\n"
            "ORL.ini:4: warning: [Server] Port=1: unknown key: the service ignores it\n" +
                folder.Folder() + ": OK (2 warnings)\n");
}

// Where the system keeps a mode: a private key that every account may read.
TEST(AdminCheck, APrivateKeyReadableByOthersIsNamed) {
  if (platform::PathSeparator() != '/') GTEST_SKIP() << "no mode bits on Windows";
  GoodFolder folder;
  fs::permissions(folder.File("server.key"), fs::perms::others_read, fs::perm_options::add);
  const Outcome done = Admin({"check", folder.Folder()});
  EXPECT_EQ(done.code, kExitOk) << done.out;
  EXPECT_NE(done.out.find(": warning: [Type 0-9]: the private key file \"server.key\" is "
                          "readable by others ("),
            std::string::npos)
      << done.out;
}

TEST(AdminCheck, UsageAndVersion) {
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  const Case cases[] = {{{}, kExitUsage},
                        {{"check"}, kExitUsage},
                        {{"check", "a", "b"}, kExitUsage},
                        {{"chek", "a"}, kExitUsage},
                        {{"version"}, kExitUsage}};
  for (const Case& c : cases) {
    const Outcome done = Admin(c.args);
    EXPECT_EQ(done.code, c.code);
    EXPECT_EQ(done.err.rfind("usage: orl-admin check FOLDER\n", 0), 0u) << done.err;
    EXPECT_EQ(done.out, "");
  }
  const Outcome version = Admin({"--version"});
  EXPECT_EQ(version.code, kExitOk);
  EXPECT_EQ(version.out, "orl-admin (ORL Service) " ORL_PRODUCT_VERSION "\n");
  ScratchFolder empty;
  const Outcome missing = Admin({"check", empty.File("nothing")});
  EXPECT_EQ(missing.code, kExitProblem);
  EXPECT_EQ(missing.err, "orl-admin: \"" + empty.File("nothing") + "\" is not a folder\n");
  const Outcome no_images = Admin({"version", empty.path().string()});
  EXPECT_EQ(no_images.code, kExitProblem);
  EXPECT_EQ(no_images.err,
            "orl-admin: \"" + empty.path().string() + "\" holds no .exe or .dll file\n");
}

}  // namespace
}  // namespace admin
