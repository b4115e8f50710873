// The whole service, started from a folder of its own (natively, and under Wine for the
// Windows build), driven over real TCP on loopback by the client library.
// This unit compares Russian log texts: it is compiled to Windows-1251.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <thread>

#include "client/client.h"
#include "client/envelope.h"
#include "client/protocol.h"
#include "protocol/layout.h"
#include "server/uRequestProtocol.h"
#include "tests/e2e/deployment.h"
#include "tests/e2e/raw_client.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
// The number serves twice: as the type byte of a request and as the envelope type given to
// EnvelopeTransform when a test seals or opens a block itself.
constexpr uint8_t kBoxType = 1, kSignedType = 11;

// The i >> 8 term shifts each run of 256 bytes by one, since i * 7 alone repeats after 256 bytes.
// With seed 3, byte 0 is 3, byte 1 is 10 and byte 256 is 4, so data read from a place 256 bytes
// off does not match.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return bytes;
}

// Sealed requests, each in its TPKT frame, end to end: what a pipelining client sends at once.
std::vector<uint8_t> Frames(vx::EnvelopeEngine& engine,
                            const std::vector<std::vector<uint8_t>>& requests) {
  std::vector<uint8_t> bytes;
  for (const auto& request : requests) {
    std::vector<uint8_t> sealed;
    // EXPECT, because the fatal ASSERT macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_EQ(client::EnvelopeTransform(engine, layout::kOuterEnvelopeBase, client::kEncode,
                                        request, &sealed),
              0);
    // The length in the frame's header counts the header's own 4 bytes, high byte first: 300
    // sealed bytes give 304, sent as 3, 0, 1, 48. It has 16 bits, so a sealed request may have at
    // most 65531 bytes.
    const size_t total = sealed.size() + 4;
    bytes.insert(bytes.end(),
                 {3, 0, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total & 0xFF)});
    bytes.insert(bytes.end(), sealed.begin(), sealed.end());
  }
  return bytes;
}

// Sends on a thread of its own: the service may answer before it has read everything, and a
// client that reads nothing meanwhile would only test the socket buffers.
class Sender {
 public:
  // The bytes move into the thread's closure, but raw is held by reference and must outlive the
  // Sender. The closure also keeps this, so a Sender has to stay where it was built.
  Sender(RawClient& raw, std::vector<uint8_t> bytes)
      : thread_([&raw, bytes = std::move(bytes), this] { sent_ = raw.SendBytes(bytes); }) {}
  // Joins before it reads sent_, which makes the thread's write to it visible here. Call it once
  // at most: joining a second time throws.
  bool Sent() {
    thread_.join();
    return sent_;
  }
  ~Sender() {
    // Reached with a running thread when a test leaves before Sent(); destroying a joinable
    // std::thread would end the whole test process.
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Declared before thread_, because members are initialised in this order: the thread may set
  // sent_ as soon as it exists, and a later initialisation to false would race with that.
  bool sent_ = false;
  std::thread thread_;
};

class ServiceTest : public ::testing::TestWithParam<Platform> {
 protected:
  std::unique_ptr<Deployment> Deploy(const std::string& name,
                                     const std::map<std::string, std::string>& ini = {}) {
    auto d = std::make_unique<Deployment>(GetParam(), name, ini);
    std::string why;
    // A failed start is recorded, with the console's text, but does not end the test: the caller
    // still gets the deployment.
    if (!d->Start(&why)) ADD_FAILURE() << why << "\n" << d->Console();
    return d;
  }
  client::Client Connect(const Deployment& d) {
    std::string error;
    auto engine = client::LoadEngine(d.ClientSettings(), &error);
    EXPECT_TRUE(engine) << error;
    client::ClientSettings settings;
    settings.port = d.Port();
    return client::Client(settings, engine);
  }
  // tag: the client's class; its envelopes are of type tag + 5000.
  RawClient Raw(const Deployment& d, int32_t tag = 0, const std::string& local = "127.0.0.1") {
    // The local address decides the class on the service's side and the tag decides it on the
    // client's. The two have to agree for a request to be decoded.
    return RawClient(d.ClientSettings(), d.Port(), layout::kOuterEnvelopeBase + tag, local);
  }
};

TEST_P(ServiceTest, WritesAndReadsBlocksBackWithBothSchemes) {
  auto d = Deploy("blocks");
  auto c = Connect(*d);
  struct Block {
    uint16_t offset, length;
  };
  for (uint8_t type : {kBoxType, kSignedType}) {
    // The edges of the 64 KiB store: 65535 is its last byte, and 61440 + 4096 = 65536 ends exactly
    // at its end.
    for (Block b :
         {Block{0, 1}, Block{1, 16}, Block{100, 4096}, Block{65535, 1}, Block{61440, 4096}}) {
      SCOPED_TRACE(testing::Message()
                   << "type " << int{type} << " offset " << b.offset << " length " << b.length);
      // The type is part of the seed, so the second scheme cannot pass on what the first one left
      // at the same offset: at offset 100 the seeds are 101 and 111.
      auto data = Pattern(b.length, static_cast<uint8_t>(b.offset + type));
      auto written = c.Write(type, b.offset, data);
      ASSERT_TRUE(written.ok()) << written.message;
      auto read = c.Read(type, b.offset, b.length);
      ASSERT_TRUE(read.ok()) << read.message;
      EXPECT_EQ(read.data, data);
    }
  }
}

TEST_P(ServiceTest, EmptyBlocksAndBlocksBeyondTheStore) {
  auto d = Deploy("bounds");
  // The raw client gives the answer's bytes as they are, so that the whole layout can be compared
  // and not just the parsed fields.
  RawClient raw = Raw(*d);
  // A read of length 0 gets the 8-byte answer with all fields 0; the store is not read.
  ASSERT_TRUE(raw.SendSealed(Request(0, kBoxType, 65535, 0)));
  auto answer = raw.Answer(5000);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (std::vector<uint8_t>{0, kBoxType, 0, 0, 0, 0, 0, 0}));
  // A write of length 0: the 5-byte answer with both codes 0.
  ASSERT_TRUE(raw.SendSealed(Request(1, kBoxType, 10, 0)));
  answer = raw.Answer(5000);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (std::vector<uint8_t>{1, 0, 0, 0, 0}));
  // Across the store's end (64 KiB): the store's out-of-bounds code, nothing written.
  auto c = Connect(*d);
  // 65000 + 1000 = 66000, which is 464 bytes past the end. The start is inside the store, so a
  // check of the offset alone would let this through.
  auto across = c.Write(kBoxType, 65000, Pattern(1000, 3));
  EXPECT_EQ(across.store_result, 2) << across.message;
  auto read_across = c.Read(kBoxType, 65000, 1000);
  EXPECT_EQ(read_across.store_result, 2);
  // More than one block: refused with the out-of-bounds code instead of overrunning.
  auto too_long = c.Read(kBoxType, 0, 5000);
  EXPECT_EQ(too_long.store_result, 2);
  EXPECT_TRUE(too_long.data.empty());
  // The refusal wrote nothing: the block before the end is still zero.
  auto untouched = c.Read(kBoxType, 65000, 536);
  ASSERT_TRUE(untouched.ok()) << untouched.message;
  EXPECT_EQ(untouched.data, std::vector<uint8_t>(536, 0));
}

TEST_P(ServiceTest, EveryRejectionIsLoggedAndGetsNoAnswer) {
  auto d = Deploy("rejections");
  RawClient raw = Raw(*d);
  struct Case {
    std::vector<uint8_t> request;
    std::string line;
  } cases[] = {
      {Request(0, kBoxType, 0, 1, {0}), "Bad Request: Size of ReadQKRequest = 7. Must be = 6"},
      {{1, kBoxType, 0, 0, 0}, "Bad Request: Size of WriteQKRequest = 5. Must be >= 6"},
      {Request(1, kBoxType, 0, 12, Pattern(10, 1)),
       "Bad Request: Size of WriteData (in WriteQKRequest) = 10. Must be = 12"},
      {Request(2, kBoxType, 0, 0), std::string("Bad Request: ") + kUnknownCommandText + "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_TRUE(raw.SendSealed(c.request));
    EXPECT_TRUE(d->WaitForLogLine(c.line, 10000));
    EXPECT_FALSE(raw.Answer(300)) << "a rejected request was answered";
  }
  // A message that fails its outer decoding.
  std::vector<uint8_t> sealed;
  ASSERT_EQ(client::EnvelopeTransform(raw.Engine(), layout::kOuterEnvelopeBase, client::kEncode,
                                      Request(0, kBoxType, 0, 1), &sealed),
            0);
  sealed[sealed.size() / 2] ^= 0x01;
  ASSERT_TRUE(raw.SendFrame(sealed));
  EXPECT_TRUE(d->WaitForLogLine(
      "Bad Request: Decode Request Error: Неправильная цифровая подпись.($ 9)", 10000));
  EXPECT_FALSE(raw.Answer(300));
  // The connection still serves valid requests.
  ASSERT_TRUE(raw.SendSealed(Request(0, kBoxType, 0, 0)));
  EXPECT_TRUE(raw.Answer(5000));
}

// A client whose envelopes are refused for a while (as just after a crash) is not held back
// behind them: a read after a hundred refused ones on the same connection, far more than the
// transport lets wait unanswered (MaxUnanswered, 64), is answered.
TEST_P(ServiceTest, AReadBehindAHundredRefusedEnvelopesIsAnswered) {
  auto d = Deploy("behindRefusals");
  RawClient raw = Raw(*d);
  std::vector<uint8_t> refused = Frames(raw.Engine(), {Request(0, kBoxType, 0, 16)});
  refused[refused.size() / 2] ^= 0x01;  // the signature no longer holds
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 100; ++i) bytes.insert(bytes.end(), refused.begin(), refused.end());
  const std::vector<uint8_t> read = Frames(raw.Engine(), {Request(0, kBoxType, 0, 16)});
  bytes.insert(bytes.end(), read.begin(), read.end());
  ASSERT_TRUE(raw.SendBytes(bytes));
  // Without the refused ones given back, the transport reads one more a second: 36 s here.
  auto answer = raw.Answer(20000);
  ASSERT_TRUE(answer) << "the read behind the refused envelopes was not answered";
  client::ReadAnswer parsed;
  ASSERT_EQ(client::ParseReadAnswer(*answer, kBoxType, &parsed), "");
  EXPECT_EQ(parsed.store_result, 0);
  EXPECT_EQ(raw.Poll(300), Wait::kQuiet) << "a refused envelope was answered";
  EXPECT_TRUE(d->WaitForLogLine(
      "Bad Request: Decode Request Error: Неправильная цифровая подпись.($ 9)", 10000));
}

TEST_P(ServiceTest, EachClassIsAnsweredInItsOwnOuterEnvelope) {
  auto d = Deploy("classes");
  // 127.0.0.2 is class 1 in the transport's settings: its requests and answers are type 5001.
  RawClient first = Raw(*d, 0, "127.0.0.1");
  RawClient second = Raw(*d, 1, "127.0.0.2");
  ASSERT_TRUE(first.SendSealed(Request(0, kBoxType, 0, 0)));
  // A write here and a read on the other connection: an answer's first byte repeats the command,
  // so answers sent to the wrong client would be noticed.
  ASSERT_TRUE(second.SendSealed(Request(1, kBoxType, 0, 0)));
  auto a = first.Answer(5000);
  auto b = second.Answer(5000);
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)[0], 0);
  EXPECT_EQ((*b)[0], 1);
  // Sealed for the other class, a request is refused at its outer decoding.
  RawClient wrong = Raw(*d, 1, "127.0.0.1");
  ASSERT_TRUE(wrong.SendSealed(Request(0, kBoxType, 0, 0)));
  EXPECT_FALSE(wrong.Answer(500));
  EXPECT_TRUE(d->WaitForLogLine(
      "Bad Request: Decode Request Error: Неправильная цифровая подпись.($ 9)", 10000));
}

TEST_P(ServiceTest, IdleClientsAreDisconnectedAndActiveOnesKept) {
  auto d = Deploy("idle", {{"Client.CheckConnectionsPeriodMs", "200"},
                           {"Client.KeepInactiveConnectionMs", "1500"}});
  RawClient idle = Raw(*d), active = Raw(*d), noisy = Raw(*d);
  const auto start = std::chrono::steady_clock::now();
  bool idle_closed = false;
  int reads = 0;
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(4000)) {
    ASSERT_TRUE(active.SendSealed(Request(0, kBoxType, 0, 0)));
    ASSERT_TRUE(active.Answer(5000)) << "the active client lost its connection";
    ++reads;
    // Undecodable messages do not count as activity.
    noisy.SendFrame({1, 2, 3, 4, 5, 6, 7, 8});
    if (!idle_closed && idle.Poll(1) == Wait::kClosed) {
      idle_closed = true;
      const auto after = std::chrono::steady_clock::now() - start;
      EXPECT_GE(after, std::chrono::milliseconds(1400));
      EXPECT_LE(after, std::chrono::milliseconds(3000));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(idle_closed);
  EXPECT_EQ(noisy.Poll(1000), Wait::kClosed);
  // The statistics line at stop counts the two closed for their idleness, not the active one.
  EXPECT_EQ(d->Stop(), 0);
  auto stats = LastStatistics(d->LogLines());
  EXPECT_EQ(stats["connections_timed_out"], "2");
  EXPECT_EQ(stats["connections_opened"], "3");
  EXPECT_EQ(stats["connections_open"], "0");
  EXPECT_EQ(stats["reads_ok"], std::to_string(reads));
}

TEST_P(ServiceTest, QueuedWritesAreDrainedAtStopWithoutAnswers) {
  // Also with a transport thread waiting for room in the queue when the stop comes.
  const std::pair<const char*, std::map<std::string, std::string>> bounds[] = {
      {"drain", {}}, {"drainAtTheBound", {{"Client.MaxQueuedRequests", "2"}}}};
  for (const auto& [name, ini] : bounds) {
    SCOPED_TRACE(name);
    // The worker is held in its first write until the stop has come (companions/qk/testing/
    // held_store.cpp): the stop always finds writes queued, however fast the machine.
    Deployment d(GetParam(), name, ini);
    const std::string store = d.ServerFile(d.LibraryFile("QK"));
    const std::string hold = d.ServerFile("QK.hold"), held = d.ServerFile("QK.held");
    fs::rename(store, d.ServerFile(d.LibraryFile("QKinner")));
    fs::copy_file(GetParam().bin_dir + "/qk-held/" + d.LibraryFile("QK"), store);
    std::string why;
    ASSERT_TRUE(d.Start(&why)) << why;
    std::ofstream(hold) << "hold\n";
    RawClient raw = Raw(d);
    constexpr uint16_t kWrites = 4096, kSize = 16;  // the whole 64 KiB store
    std::vector<std::vector<uint8_t>> requests;
    for (uint16_t i = 0; i < kWrites; ++i) {
      std::vector<uint8_t> block(kSize, static_cast<uint8_t>(i % 255 + 1)), sealed;
      ASSERT_EQ(client::EnvelopeTransform(raw.Engine(), kBoxType, client::kEncode, block, &sealed),
                0);
      requests.push_back(
          Request(1, kBoxType, i * kSize, static_cast<uint16_t>(sealed.size()), sealed));
    }
    size_t answers = 0;
    {
      // The service stops reading while its worker is held: the rest waits in the socket.
      Sender sender(raw, Frames(raw.Engine(), requests));
      [&] {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!fs::exists(held) && std::chrono::steady_clock::now() < limit) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(fs::exists(held)) << "no write reached the store";
        d.Interrupt();
        // Its clients are cut off once the stop has begun; only then is the worker let go.
        for (Wait w; (w = raw.Poll(30000)) != Wait::kClosed;) {
          ASSERT_EQ(w, Wait::kData) << "the stop did not close the connection";
          ASSERT_TRUE(raw.Answer(1000));
          ++answers;
        }
      }();
      fs::remove(hold);
      // Also ends a send that the service no longer reads.
      EXPECT_EQ(HasFailure() ? d.Stop() : d.WaitExit(30000), 0);
    }
    if (HasFailure()) return;
    // Read the store back with a new run of the service.
    ASSERT_TRUE(d.Start(&why)) << why;
    auto c = Connect(d);
    size_t written = 0;
    bool gap = false;
    for (uint16_t i = 0; i < kWrites; i += 256) {
      auto read = c.Read(kBoxType, i * kSize, 256 * kSize);
      ASSERT_TRUE(read.ok()) << read.message;
      for (uint16_t j = 0; j < 256; ++j) {
        const uint8_t* block = read.data.data() + j * kSize;
        const uint8_t expected = static_cast<uint8_t>((i + j) % 255 + 1);
        const bool present =
            std::all_of(block, block + kSize, [&](uint8_t b) { return b == expected; });
        const bool empty = std::all_of(block, block + kSize, [](uint8_t b) { return b == 0; });
        ASSERT_TRUE(present || empty) << "torn block " << i + j;
        if (present && gap) ADD_FAILURE() << "write " << i + j << " done after a lost one";
        gap |= empty;
        written += present;
      }
    }
    // Writes are carried out in order; every answered one is there, and the ones drained after
    // the stop are there too, unanswered.
    EXPECT_GE(written, answers);
    EXPECT_GT(written, answers) << "nothing was drained: the stop came after the last write";
  }
}

TEST_P(ServiceTest, AThousandReadsInOneSendAreAllAnsweredInOrder) {
  auto d = Deploy("pipelinedReads");
  const std::vector<uint8_t> store = Pattern(65536, 11);
  {
    auto c = Connect(*d);
    for (size_t at = 0; at < store.size(); at += layout::kBlockSize) {
      const std::vector<uint8_t> block(store.begin() + at, store.begin() + at + layout::kBlockSize);
      auto written = c.Write(kBoxType, static_cast<uint16_t>(at), block);
      ASSERT_TRUE(written.ok()) << written.message;
    }
  }
  // Each read names itself by its offset and length.
  struct Read {
    uint16_t offset, length;
  };
  std::vector<Read> reads;
  std::vector<std::vector<uint8_t>> requests;
  for (uint16_t i = 0; i < 1000; ++i) {
    // The product is computed as int and does not wrap: request 999 gives 60939 % 60000 = 939,
    // with length 200. Offsets stay below 60000 and lengths at or below 200, so every read ends
    // inside the store.
    reads.push_back({static_cast<uint16_t>(i * 61 % 60000), static_cast<uint16_t>(1 + i % 200)});
    requests.push_back(Request(0, kBoxType, reads.back().offset, reads.back().length));
  }
  RawClient raw = Raw(*d);
  // All requests are sealed before the thread starts. From then on it only sends, while this
  // thread receives on the same connection.
  Sender sender(raw, Frames(raw.Engine(), requests));
  // A fatal assertion returns from the lambda only, so the lines after it still run: they stop the
  // service after a failure, without which joining the sender could wait forever.
  [&] {
    for (size_t i = 0; i < reads.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "read " << i);
      auto answer = raw.Answer(30000);
      ASSERT_TRUE(answer) << "no answer";
      client::ReadAnswer parsed;
      ASSERT_EQ(client::ParseReadAnswer(*answer, kBoxType, &parsed), "");
      ASSERT_EQ(parsed.store_result, 0);
      ASSERT_EQ(parsed.envelope_result, 0);
      std::vector<uint8_t> block;
      // Only the outer envelope is gone by now; the block itself is still sealed in its own type.
      ASSERT_EQ(client::EnvelopeTransform(raw.Engine(), kBoxType, client::kDecode,
                                          parsed.sealed_data, &block),
                0);
      const auto from = store.begin() + reads[i].offset;
      // Compared with the request of the same index, so an answer out of turn shows up as the
      // wrong content or length.
      ASSERT_EQ(block, std::vector<uint8_t>(from, from + reads[i].length));
    }
  }();
  if (HasFailure()) d->Stop();  // ends a send that nobody reads for any more
  EXPECT_TRUE(sender.Sent());
  EXPECT_EQ(raw.Poll(300), Wait::kQuiet) << "more answers than requests";
}

TEST_P(ServiceTest, PipelinedWritesAllApplyAndAreAllAnswered) {
  // Also with the transport held back at the queue's byte bound every few requests.
  const std::pair<const char*, std::map<std::string, std::string>> bounds[] = {
      {"pipelinedWrites", {}}, {"pipelinedWritesAtTheBound", {{"Client.MaxQueuedKB", "1"}}}};
  for (const auto& [name, ini] : bounds) {
    SCOPED_TRACE(name);
    auto d = Deploy(name, ini);
    RawClient raw = Raw(*d);
    // 1000 * 64 = 64000 bytes, so the writes do not overlap and all fit the store.
    constexpr uint16_t kWrites = 1000, kSize = 64;
    std::vector<std::vector<uint8_t>> requests;
    for (uint16_t i = 0; i < kWrites; ++i) {
      std::vector<uint8_t> sealed;
      ASSERT_EQ(client::EnvelopeTransform(raw.Engine(), kBoxType, client::kEncode,
                                          Pattern(kSize, static_cast<uint8_t>(i)), &sealed),
                0);
      requests.push_back(
          Request(1, kBoxType, i * kSize, static_cast<uint16_t>(sealed.size()), sealed));
    }
    Sender sender(raw, Frames(raw.Engine(), requests));
    [&] {
      for (uint16_t i = 0; i < kWrites; ++i) {
        SCOPED_TRACE(testing::Message() << "write " << i);
        auto answer = raw.Answer(30000);
        ASSERT_TRUE(answer) << "no answer";
        // A write's answer does not say which write it belongs to, so this loop checks number and
        // success; the content is checked by reading back.
        ASSERT_EQ(*answer, (std::vector<uint8_t>{1, 0, 0, 0, 0}));
      }
    }();
    if (HasFailure()) {
      // Ends a send that is still blocked; the Sender's destructor then joins its thread on the
      // return.
      d->Stop();
      return;
    }
    EXPECT_TRUE(sender.Sent());
    auto c = Connect(*d);
    for (uint16_t i = 0; i < kWrites; i += 50) {
      auto read = c.Read(kBoxType, i * kSize, 50 * kSize);
      ASSERT_TRUE(read.ok()) << read.message;
      for (uint16_t j = 0; j < 50; ++j) {
        const auto from = read.data.begin() + j * kSize;
        // The seed wraps at 256 just as it did for the write: write 300 has seed 44.
        EXPECT_EQ(std::vector<uint8_t>(from, from + kSize),
                  Pattern(kSize, static_cast<uint8_t>(i + j)))
            << "write " << i + j;
      }
    }
  }
}

TEST_P(ServiceTest, StopDisconnectsConnectedClients) {
  auto d = Deploy("stop");
  // One client has exchanged a request and the other has sent nothing; both have to be
  // disconnected.
  RawClient a = Raw(*d), b = Raw(*d);
  ASSERT_TRUE(a.SendSealed(Request(0, kBoxType, 0, 0)));
  ASSERT_TRUE(a.Answer(5000));
  EXPECT_EQ(d->Stop(), 0);
  while (a.Poll(5000) == Wait::kData) a.Answer(100);
  EXPECT_EQ(a.Poll(5000), Wait::kClosed);
  EXPECT_EQ(b.Poll(5000), Wait::kClosed);
  auto lines = d->LogLines();
  // Fatal, because front() and back() are undefined on an empty vector; two lines at least, so
  // that start and stop are not the same one.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(), "START Security Server. ");
  EXPECT_EQ(lines.back(), "STOP Security Server: ");
  EXPECT_NE(d->Console().find("Stop as application - OK"), std::string::npos);
}

// Each start failure leaves its reason and the stop line, and the process ends cleanly.
TEST_P(ServiceTest, StartFailuresAreLoggedAndCleanedUp) {
  // breakIt damages the folder after it was set up and before the start. The reason is compared in
  // two parts because a path may stand between them; an empty reason_ends means that reason_begins
  // is the whole text.
  struct Failure {
    const char* name;
    std::function<void(Deployment&)> breakIt;
    std::string reason_begins, reason_ends;
  };
  const std::string kError = "Error start Security Server: ";
  const Failure failures[] = {
      {"noSettings", [](Deployment& d) { fs::remove(d.ServerFile("ORL.ini")); }, kError + "File \"",
       "ORL.ini\" not found."},
      {"noStore", [](Deployment& d) { fs::remove(d.ServerFile(d.LibraryFile("QK"))); },
       kError + "Can not load library \"QK.dll\"", ""},
      {"storeType",
       [](Deployment& d) {
         std::ofstream(d.ServerFile("ORL.ini"), std::ios::app) << "[QK]\r\nType=9\r\n";
       },
       kError + "Ошибка инициализации QK.dll: Неверный идентификатор хранилища данных (файл, ключ "
                "и т.д.)",
       ""},
      {"noEnvelope", [](Deployment& d) { fs::remove(d.ServerFile(d.LibraryFile("VX"))); },
       kError + "Can not load library \"VX.dll\"", ""},
      {"noTransport",
       [](Deployment& d) { fs::remove(d.ServerFile(d.LibraryFile("srv_ZOVA_TPKT_Transport"))); },
       kError + "Can not load library \"srv_ZOVA_TPKT_Transport.dll\"", ""},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    // Built directly and not through Deploy, which would record the expected failure to start as a
    // failure of the test.
    Deployment d(GetParam(), f.name);
    f.breakIt(d);
    std::string why;
    EXPECT_FALSE(d.Start(&why));
    // rfind with position 0 can match only at the beginning, which makes it a test for a prefix.
    EXPECT_EQ(why.rfind(f.reason_begins, 0), 0u) << why;
    // The size is checked first: with a shorter text the subtraction would wrap and compare would
    // throw.
    EXPECT_TRUE(
        why.size() >= f.reason_ends.size() &&
        why.compare(why.size() - f.reason_ends.size(), f.reason_ends.size(), f.reason_ends) == 0)
        << why;
    if (f.reason_ends.empty()) {
      EXPECT_EQ(why, f.reason_begins);
    }
    EXPECT_TRUE(d.WaitForLogLine("STOP Security Server: ", 10000));
    EXPECT_EQ(d.WaitExit(30000), 1);  // a run whose server did not start
    const std::string console = d.Console();
    EXPECT_NE(console.find("Running as application - OK\r\nStop as application - OK\r\n"),
              std::string::npos)
        << console;
  }
}

TEST_P(ServiceTest, PortInUseFailsTheStartAndFreesTheStore) {
  // Has to stay alive during the second start, because it keeps the port occupied.
  auto holder = Deploy("holder");
  Deployment second(GetParam(), "second", {{"Server.LocalPort", std::to_string(holder->Port())}});
  std::string why;
  EXPECT_FALSE(second.Start(&why));
  EXPECT_EQ(why.rfind("Error start Security Server: Cannot start server. ", 0), 0u) << why;
  EXPECT_EQ(why.back(), ')');
  EXPECT_TRUE(second.WaitForLogLine("STOP Security Server: ", 10000));
  EXPECT_EQ(second.WaitExit(30000), 1);
}

TEST_P(ServiceTest, ARestartReadsTheSettingsAgainAndKeepsTheStore) {
  auto d = Deploy("restart");
  {
    auto c = Connect(*d);
    ASSERT_TRUE(c.Write(kBoxType, 500, Pattern(64, 9)).ok());
  }
  EXPECT_EQ(d->Stop(), 0);
  std::string why;
  // The same Deployment is started again, so the second run finds the store that the first one
  // left.
  ASSERT_TRUE(d->Start(&why)) << why;
  auto c = Connect(*d);
  auto read = c.Read(kBoxType, 500, 64);
  ASSERT_TRUE(read.ok()) << read.message;
  EXPECT_EQ(read.data, Pattern(64, 9));
}

// Runs every test of the suite once for each available platform. The names become part of the test
// names, so they must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Platforms, ServiceTest, ::testing::ValuesIn(AvailablePlatforms()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace e2e
