// The client against a small service stand-in on the loopback address: the stand-in opens and
// makes its envelopes with an engine of its own, configured as the server side, so every
// request and answer is paired for real.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "client/cli.h"
#include "client/client.h"
#include "client/envelope.h"
#include "client/frame_server.h"
#include "companions/vx/envelope_engine.h"
#include "companions/vx/key_file.h"
#include "server/uRequestLayout.h"

namespace client {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Action = FrameServer::Action;

constexpr uint8_t kDataType = 1;
constexpr int32_t kOuterType = layout::kOuterEnvelopeBase;

void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A server key pair and a client key pair, and each side's settings naming the other's key.
class KeyFolder {
 public:
  KeyFolder() : dir_(fs::temp_directory_path() / ("orl-client-test-" + RandomName())) {
    fs::create_directories(dir_);
    auto server = vx::KeyPair::Generate();
    auto client = vx::KeyPair::Generate();
    EXPECT_TRUE(server && client);
    WriteFile(dir_ / "server.key", server->FileText());
    WriteFile(dir_ / "client.key", client->FileText());
    WriteSettings("server.ini", "server.key", *client);
    WriteSettings("client.ini", "client.key", *server);
  }
  ~KeyFolder() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string Path(const char* name) const { return (dir_ / name).string(); }

  std::shared_ptr<vx::EnvelopeEngine> Engine(const char* settings) const {
    std::string error;
    std::shared_ptr<vx::EnvelopeEngine> engine =
        vx::EnvelopeEngine::FromSettingsFile(Path(settings), &error);
    EXPECT_TRUE(engine) << error;
    return engine;
  }

 private:
  static std::string RandomName() { return std::to_string(std::random_device()()); }

  void WriteSettings(const char* name, const char* own_key, const vx::KeyPair& peer) {
    WriteFile(dir_ / name, "[Defaults]\nOwnKey=" + std::string(own_key) +
                               "\nPeerKey=" + vx::PublicKeyText(peer.Public()) +
                               "\n[Type " + std::to_string(kDataType) + "]\n[Type " +
                               std::to_string(kOuterType) + "]\n");
  }

  fs::path dir_;
};

// What the stand-in does with the next requests.
enum class Mode { kServe, kSilent, kPlainAnswer, kShortAnswer, kClose };

// Answers as the service does, over a 64 KiB store in memory, unless told otherwise.
class ServiceStandIn {
 public:
  explicit ServiceStandIn(std::shared_ptr<vx::EnvelopeEngine> engine)
      : engine_(std::move(engine)), store_(65536),
        server_([this](std::span<const uint8_t> in, Bytes* out) { return Handle(in, out); }),
        thread_([this] { server_.Run(60000, 120000); }) {}
  ~ServiceStandIn() {
    server_.Stop();
    thread_.join();
  }

  uint16_t Port() const { return server_.Port(); }
  uint64_t Frames() const { return server_.Frames(); }
  void SetMode(Mode mode) { mode_ = mode; }

 private:
  Action Handle(std::span<const uint8_t> in, Bytes* reply) {
    const Mode mode = mode_;
    if (mode == Mode::kClose) return Action::kClose;
    Bytes request;
    if (EnvelopeTransform(*engine_, kOuterType, kDecode, in, &request) != 0) return Action::kSilent;
    if (mode == Mode::kSilent || request.size() < layout::kHeaderSize) return Action::kSilent;
    Bytes answer = request[0] == layout::kCommandRead ? Read(request) : Write(request);
    if (mode == Mode::kShortAnswer) answer.resize(3);
    if (mode == Mode::kPlainAnswer) {
      *reply = answer;
      return Action::kAnswer;
    }
    EXPECT_EQ(EnvelopeTransform(*engine_, kOuterType, kEncode, answer, reply), 0);
    return Action::kAnswer;
  }

  bool InStore(size_t offset, size_t length) const { return offset + length <= store_.size(); }

  Bytes Read(const Bytes& request) {
    const uint16_t offset = layout::GetU16(&request[layout::kOffsetAt]);
    const uint16_t length = layout::GetU16(&request[layout::kLengthAt]);
    Bytes answer(layout::kReadAnswerHeaderSize);
    answer[layout::kDataEnvelopeTypeAt] = request[layout::kDataEnvelopeTypeAt];
    if (length == 0) return answer;
    if (!InStore(offset, length)) {
      layout::PutU16(&answer[layout::kReadStoreResultAt], 2);
      return answer;
    }
    Bytes sealed;
    const int32_t code = EnvelopeTransform(
        *engine_, request[layout::kDataEnvelopeTypeAt], kEncode,
        std::span(store_).subspan(offset, length), &sealed);
    layout::PutU16(&answer[layout::kReadEnvelopeResultAt], static_cast<uint16_t>(code));
    layout::PutU16(&answer[layout::kReadDataLengthAt], static_cast<uint16_t>(sealed.size()));
    answer.insert(answer.end(), sealed.begin(), sealed.end());
    return answer;
  }

  Bytes Write(const Bytes& request) {
    Bytes answer(layout::kWriteAnswerSize);
    answer[layout::kCommandAt] = layout::kCommandWrite;
    Bytes block;
    const int32_t code =
        EnvelopeTransform(*engine_, request[layout::kDataEnvelopeTypeAt], kDecode,
                          std::span(request).subspan(layout::kHeaderSize), &block);
    layout::PutU16(&answer[layout::kWriteEnvelopeResultAt], static_cast<uint16_t>(code));
    const uint16_t offset = layout::GetU16(&request[layout::kOffsetAt]);
    if (code == 0 && !InStore(offset, block.size())) {
      layout::PutU16(&answer[layout::kWriteStoreResultAt], 2);
    } else if (code == 0) {
      std::copy(block.begin(), block.end(), store_.begin() + offset);
    }
    return answer;
  }

  std::shared_ptr<vx::EnvelopeEngine> engine_;
  Bytes store_;
  std::atomic<Mode> mode_{Mode::kServe};
  FrameServer server_;
  std::thread thread_;
};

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

TEST_F(ClientTest, WrittenBlocksReadBack) {
  Client client(Settings(), engine_);
  for (size_t size : {size_t{1}, size_t{16}, size_t{4096}}) {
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
  EXPECT_EQ(service_.Frames(), 7u);  // one connection carried every request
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
  Client client(Settings(300), engine_);
  service_.SetMode(Mode::kSilent);
  Outcome silent = client.Read(kDataType, 0, 16);
  EXPECT_EQ(silent.failure, Failure::kTimeout);
  EXPECT_NE(silent.message.find("no answer from 127.0.0.1:" + std::to_string(service_.Port()) +
                                " within 300 ms"),
            std::string::npos)
      << silent.message;
  EXPECT_EQ(service_.Frames(), 1u);
  service_.SetMode(Mode::kServe);
  Outcome next = client.Read(kDataType, 0, 16);
  EXPECT_TRUE(next.ok()) << next.message;
}

TEST_F(ClientTest, BrokenAnswersAreReportedAsSuch) {
  struct Case {
    Mode mode;
    Failure failure;
    const char* text;
  };
  const Case cases[] = {
      {Mode::kPlainAnswer, Failure::kOpen, "cannot open the answer (envelope type 5000)"},
      {Mode::kShortAnswer, Failure::kBadAnswer, "malformed answer: read answer of 3 bytes"},
      {Mode::kClose, Failure::kTransport, "closed the connection"},
  };
  Client client(Settings(), engine_);
  for (const Case& c : cases) {
    service_.SetMode(c.mode);
    Outcome outcome = client.Read(kDataType, 0, 16);
    EXPECT_EQ(outcome.failure, c.failure) << c.text;
    EXPECT_NE(outcome.message.find(c.text), std::string::npos) << outcome.message;
  }
}

TEST_F(ClientTest, TypesThisSideDoesNotKnowFailBeforeSending) {
  ClientSettings settings = Settings();
  settings.outer_type = kOuterType + 1;
  Client client(settings, engine_);
  Outcome outcome = client.Read(kDataType, 0, 16);
  EXPECT_EQ(outcome.failure, Failure::kSeal);
  EXPECT_NE(outcome.message.find("envelope type not supported (code 1)"), std::string::npos)
      << outcome.message;
  Client ok_outer(Settings(), engine_);
  EXPECT_EQ(ok_outer.Write(kDataType + 1, 0, RandomBlock(4)).failure, Failure::kSeal);
  EXPECT_EQ(service_.Frames(), 0u);
}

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
  EXPECT_EQ(outcome.message.rfind("cannot connect to 127.0.0.1:" + std::to_string(port) + ": ", 0),
            0u)
      << outcome.message;

  std::istringstream in;
  std::ostringstream out, err;
  const int code = RunCli({"read", "--offset", "0", "--length", "16", "--port",
                           std::to_string(port)},
                          keys.Path("client.ini"), in, out, err);
  EXPECT_EQ(code, kExitNoAnswer);
  const std::string line = err.str();
  EXPECT_EQ(line.rfind("orl-client: cannot connect to 127.0.0.1:", 0), 0u) << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  EXPECT_EQ(out.str(), "");
}

TEST_F(ClientTest, CliWritesFromStdinAndReadsToStdoutOrFile) {
  const Bytes block = RandomBlock(4096);
  const std::string raw(block.begin(), block.end());
  std::string out, err;
  ASSERT_EQ(Cli({"write", "--offset", "512"}, raw, &out, &err), kExitOk) << err;
  EXPECT_EQ(out + err, "");
  ASSERT_EQ(Cli({"read", "--offset", "512", "--length", "4096"}, "", &out, &err), kExitOk) << err;
  EXPECT_EQ(out, raw);
  const std::string file = keys_.Path("block.bin");
  ASSERT_EQ(Cli({"read", "--offset", "512", "--length", "16", "--out", file}, "", &out, &err),
            kExitOk)
      << err;
  std::ifstream saved(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), raw.substr(0, 16));
}

TEST_F(ClientTest, CliExitCodesAndOneLineMessages) {
  struct Case {
    std::vector<std::string> args;
    std::string in;
    int exit_code;
    const char* text;
  };
  const Case cases[] = {
      {{"read", "--offset", "65000", "--length", "4096"}, "", kExitServiceError, "store result 2"},
      {{"read", "--offset", "0"}, "", kExitLocal, "read needs --length"},
      {{"read", "--length", "1"}, "", kExitLocal, "read needs --offset"},
      {{"read", "--offset", "0", "--length", "4097"}, "", kExitLocal, "from 0 to 4096"},
      {{"read", "--offset", "-1", "--length", "1"}, "", kExitLocal, "--offset needs a whole"},
      {{"read", "--offset", "0", "--length", "1", "--in", "x"}, "", kExitLocal, "unknown option"},
      {{"write", "--offset", "0", "--type", "2"}, "abc", kExitLocal, "cannot make the block"},
      {{"write", "--offset", "0"}, std::string(4097, 'x'), kExitLocal, "at most 4096"},
      {{"write", "--offset", "0", "--in", "/no/such/file"}, "", kExitLocal, "cannot open"},
      {{"erase", "--offset", "0"}, "", kExitLocal, "unknown command"},
      {{"write", "--offset", "0", "--settings", "/no/such.ini"}, "", kExitLocal,
       "envelope settings /no/such.ini"},
  };
  for (const Case& c : cases) {
    std::string out, err;
    EXPECT_EQ(Cli(c.args, c.in, &out, &err), c.exit_code) << c.text;
    EXPECT_NE(err.find(c.text), std::string::npos) << err;
    EXPECT_EQ(err.rfind("orl-client: ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(out, "") << c.text;
  }
}

}  // namespace
}  // namespace client
