// Block rights per client class and the audit trail of writes, natively and under Wine: each
// class is served inside its ranges and answered code 10 outside them, every acknowledged
// write has its audit records, also after a kill in the middle of a write storm, and no write
// reaches the store while the audit medium cannot take its record.
#include <gtest/gtest.h>

#include <gcrypt.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "client/client.h"
#include "client/envelope.h"
#include "protocol/layout.h"
#include "tests/e2e/deployment.h"
#include "tests/e2e/raw_client.h"
#include "tests/e2e/test_clients.h"

namespace e2e {
namespace {

constexpr uint8_t kBoxType = 1;
constexpr uint16_t kDenied = 10;
constexpr int kAnswerMs = 10000;

std::string Digest16(const std::vector<uint8_t>& data) {
  // This call initialises libgcrypt, which has to happen before the first hash.
  gcry_check_version(nullptr);
  uint8_t digest[32];
  gcry_md_hash_buffer(GCRY_MD_SHA256, digest, data.data(), data.size());
  char text[17];
  // Eight digest bytes give 16 hex digits. Each call also writes a terminating zero that the next
  // one overwrites; the last lands in text[16].
  for (int i = 0; i < 8; ++i) std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
  return text;
}

// The audit record's fields after its time stamp, as the service writes them; `kind` is
// "write", "read", or "intent" (before a write reaches the store: no result yet).
std::string RecordTail(const char* kind, const std::string& address, int tag, uint16_t offset,
                       size_t length, const std::vector<uint8_t>& data) {
  const bool intent = std::string(kind) == "intent";
  return std::string(kind) + " address=" + address + " class=" + std::to_string(tag) +
         " offset=" + std::to_string(offset) + " length=" + std::to_string(length) +
         (intent ? "" : " result=0") + " sha256=" + Digest16(data);
}

// 10 characters of date, a space, 12 of time and a space make 24.
constexpr size_t kRecordStamp = 24;  // "YYYY-MM-DD HH:NN:SS.ZZZ "

// In file order.
std::vector<std::string> OrderedTails(const Deployment& d) {
  std::vector<std::string> tails;
  for (const std::string& record : d.AuditLines()) {
    if (record.size() > kRecordStamp) tails.push_back(record.substr(kRecordStamp));
  }
  return tails;
}

std::multiset<std::string> RecordTails(const Deployment& d) {
  const std::vector<std::string> tails = OrderedTails(d);
  return {tails.begin(), tails.end()};
}

// One class's client: requests from the class's address in its outer envelope.
class ClassClient {
 public:
  ClassClient(const Deployment& d, int tag)
      : address_("127.0.0." + std::to_string(tag + 1)),
        raw_(d.ClientSettings(), d.Port(), layout::kOuterEnvelopeBase + tag, address_) {}
  const std::string& Address() const { return address_; }

  // The store result of the write; 0xFFFF when no answer came.
  uint16_t Write(uint16_t offset, const std::vector<uint8_t>& plain, int answer_ms = kAnswerMs) {
    std::vector<uint8_t> sealed;
    EXPECT_EQ(client::EnvelopeTransform(raw_.Engine(), kBoxType, client::kEncode, plain, &sealed),
              0);
    EXPECT_TRUE(raw_.SendSealed(Request(layout::kCommandWrite, kBoxType, offset,
                                        static_cast<uint16_t>(sealed.size()), sealed)));
    const auto answer = raw_.Answer(answer_ms);
    if (!answer || answer->size() != layout::kWriteAnswerSize) return 0xFFFF;
    return layout::GetU16(answer->data() + layout::kWriteStoreResultAt);
  }
  // The store result of the read, and its plain block in *data.
  uint16_t Read(uint16_t offset, uint16_t length, std::vector<uint8_t>* data) {
    EXPECT_TRUE(raw_.SendSealed(Request(layout::kCommandRead, kBoxType, offset, length)));
    const auto answer = raw_.Answer(kAnswerMs);
    if (!answer || answer->size() < layout::kReadAnswerHeaderSize) return 0xFFFF;
    const uint16_t result = layout::GetU16(answer->data() + layout::kReadStoreResultAt);
    data->clear();
    if (answer->size() > layout::kReadAnswerHeaderSize) {
      const std::span<const uint8_t> sealed(answer->data() + layout::kReadAnswerHeaderSize,
                                            answer->size() - layout::kReadAnswerHeaderSize);
      EXPECT_EQ(client::EnvelopeTransform(raw_.Engine(), kBoxType, client::kDecode, sealed, data),
                0);
    }
    return result;
  }

 private:
  // Must stay declared before raw_, whose initialiser reads it: members are built in order of
  // declaration.
  std::string address_;
  RawClient raw_;
};

class RightsAuditTest : public ::testing::TestWithParam<Platform> {};

TEST_P(RightsAuditTest, EachClassIsServedInsideItsRangesAndDeniedOutsideThem) {
  // Class 0 comes from 127.0.0.1, class 1 from 127.0.0.2 (the deployment's tags).
  auto d = StartedDeployment(GetParam(), "rights",
                             {{"Rights.Class0", "read 0-8191; write 0-4095"},
                              {"Rights.Class1", "read 4096-8191; write 4096-6143,8000-8191"},
                              {"Audit.Writes", "yes"},
                              {"Audit.Reads", "yes"}});
  ClassClient classes[] = {ClassClient(*d, 0), ClassClient(*d, 1)};
  const struct {
    int tag;
    bool write;
    uint16_t offset, length;
    bool allowed;
    const char* what;
  } cases[] = {
      {0, true, 0, 256, true, "class 0 writes its range"},
      {0, true, 3900, 196, true, "class 0 writes up to its range's last byte"},
      {0, true, 3900, 197, false, "class 0 writes across its range's end"},
      {0, true, 4096, 16, false, "class 0 writes beyond its range"},
      {0, false, 8000, 192, true, "class 0 reads up to its range's last byte"},
      {0, false, 8100, 100, false, "class 0 reads across its range's end"},
      {1, true, 4096, 256, true, "class 1 writes its first range"},
      {1, true, 8000, 100, true, "class 1 writes its second range"},
      {1, true, 6100, 100, false, "class 1 writes across the gap between its ranges"},
      {1, true, 0, 16, false, "class 1 writes outside its ranges"},
      {1, false, 4096, 256, true, "class 1 reads its range"},
      {1, false, 4000, 200, false, "class 1 reads across its range's start"},
      {1, false, 0, 16, false, "class 1 reads outside its range"},
  };
  std::multiset<std::string> expected;
  std::vector<std::string> denials;
  uint32_t version = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClassClient& client = classes[c.tag];
    const std::vector<uint8_t> data = BlockContent(c.offset, ++version, c.length);
    std::vector<uint8_t> read;
    const uint16_t result =
        c.write ? client.Write(c.offset, data) : client.Read(c.offset, c.length, &read);
    EXPECT_EQ(result, c.allowed ? 0 : kDenied);
    const char* access = c.write ? "write" : "read";
    if (c.allowed) {
      const std::vector<uint8_t>& bytes = c.write ? data : read;
      expected.insert(RecordTail(access, client.Address(), c.tag, c.offset, c.length, bytes));
      if (c.write)
        expected.insert(RecordTail("intent", client.Address(), c.tag, c.offset, c.length, data));
    } else {
      EXPECT_TRUE(read.empty());
      denials.push_back("Access denied: class " + std::to_string(c.tag) + " " + access + " " +
                        std::to_string(c.offset) + "+" + std::to_string(c.length) + " from " +
                        client.Address());
    }
  }
  // Denied writes left the store as it was: class 0 reads what is there.
  const struct {
    uint16_t offset;
    uint32_t version;  // of the last write allowed there
  } written[] = {{4096, 7}, {0, 1}};
  for (const auto& w : written) {
    std::vector<uint8_t> bytes;
    ASSERT_EQ(classes[0].Read(w.offset, 16, &bytes), 0);
    const std::vector<uint8_t> content = BlockContent(w.offset, w.version, 16);
    EXPECT_EQ(bytes, content) << "at " << w.offset;
    expected.insert(RecordTail("read", "127.0.0.1", 0, w.offset, 16, bytes));
  }

  // The client names the code.
  client::Client c = ClientOf(*d);
  const client::Outcome denied = c.Write(kBoxType, 5000, std::vector<uint8_t>(8, 1));
  EXPECT_EQ(denied.store_result, kDenied);
  EXPECT_NE(denied.message.find("access denied by the service's rights"), std::string::npos)
      << denied.message;
  denials.push_back("Access denied: class 0 write 5000+8 from 127.0.0.1");

  EXPECT_EQ(d->Stop(), 0) << d->Console();
  EXPECT_EQ(RecordTails(*d), expected);
  const auto lines = d->LogLines();
  for (const std::string& line : denials) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
  }
}

TEST_P(RightsAuditTest, TheDocumentedCommandVerifiesABlockAgainstItsLastRecord) {
  auto d = StartedDeployment(GetParam(), "verify", {{"Audit.Writes", "yes"}});
  client::Client c = ClientOf(*d);
  // Two versions go to the same block, so a digest of the first write cannot pass for the last.
  ASSERT_TRUE(c.Write(kBoxType, 300, BlockContent(3, 1, 40)).ok());
  ASSERT_TRUE(c.Write(kBoxType, 300, BlockContent(3, 2, 40)).ok());
  // The first platform's client program is used whichever platform the service runs on.
  const std::string bin = AvailablePlatforms()[0].bin_dir;
  const std::string read = bin + "/orl-client read --offset 300 --length 40 --port " +
                           std::to_string(d->Port()) + " --settings " + d->ClientSettings();
  std::string record;
  for (const std::string& line : d->AuditLines()) {
    // The last match wins, which is the latest write. The closing space keeps a length such as 400
    // from matching.
    if (line.find(" offset=300 length=40 ") != std::string::npos) record = line;
  }
  ASSERT_NE(record, "");
  // The first 16 hex digits are kept, the same cut as in Digest16. The client must print nothing
  // but the block's bytes to standard output, or the digest changes.
  const std::string command = read + " | sha256sum | cut -c1-16";
  std::string digest;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char text[64] = {};
    if (std::fgets(text, sizeof text, pipe)) digest = text;
    pclose(pipe);
  }
  while (!digest.empty() && (digest.back() == '\n' || digest.back() == ' ')) digest.pop_back();
  // The digest is the record's last 16 characters; the check above that a record was found keeps
  // this subtraction from wrapping.
  EXPECT_EQ(record.substr(record.size() - 16), digest);
  // Compared with the known content too, so the record and the command cannot merely agree on the
  // wrong bytes.
  EXPECT_EQ(digest, Digest16(BlockContent(3, 2, 40)));
}

TEST_P(RightsAuditTest, EveryAcknowledgedWriteHasItsRecordAfterAKillDuringAWriteStorm) {
  auto d = StartedDeployment(GetParam(), "auditkill", {{"Audit.Writes", "yes"}});
  constexpr uint32_t kWriters = 4, kBlocksEach = 16, kBlocks = kWriters * kBlocksEach;
  constexpr size_t kSize = 256;
  const WriteStorm storm = RunWriteStormAndKill(
      [&] { return ClientOf(*d, kAnswerMs); }, kBoxType, kWriters, kBlocksEach, kSize, 200,
      [&] { d->WaitExit(0); });  // SIGKILL, in the middle of the storm
  ASSERT_GE(storm.total, 200u) << "the storm never got going";

  const std::vector<std::string> ordered = OrderedTails(*d);
  const std::multiset<std::string> tails(ordered.begin(), ordered.end());
  uint32_t checked = 0;
  for (uint32_t b = 0; b < kBlocks; ++b) {
    const uint16_t offset = static_cast<uint16_t>(b * kSize);
    for (uint32_t version = 1; version <= storm.acknowledged[b]; ++version, ++checked) {
      const std::vector<uint8_t> data = BlockContent(b, version, kSize);
      for (const char* kind : {"intent", "write"}) {
        EXPECT_EQ(tails.count(RecordTail(kind, "127.0.0.1", 0, offset, kSize, data)), 1u)
            << kind << " of block " << b << " version " << version;
      }
    }
  }
  EXPECT_EQ(checked, storm.total);
  // The one worker writes a batch's intents as one run, then its outcomes in the same order.
  size_t outcomes = 0;
  std::vector<std::string> intents;  // the run of intents before the outcomes being read
  size_t next = 0;                   // the place in it of the intent the next outcome answers
  bool in_outcomes = false;
  for (const std::string& record : ordered) {
    if (record.rfind("intent ", 0) == 0) {
      if (in_outcomes) {  // the next batch
        intents.clear();
        next = 0;
        in_outcomes = false;
      }
      intents.push_back(record);
      continue;
    }
    if (record.rfind("write ", 0) != 0) continue;
    in_outcomes = true;
    ++outcomes;
    const std::string intent = "intent" + record.substr(5, record.find(" result=") - 5) +
                               record.substr(record.find(" sha256="));
    EXPECT_TRUE(next < intents.size() && intents[next] == intent) << record;
    ++next;
  }
  // At most the writes in flight at the kill have records and no acknowledgement, and may have
  // their intent only.
  EXPECT_LE(outcomes, checked + kWriters);
  EXPECT_LE(ordered.size() - outcomes, outcomes + kWriters);
}

// The hourly audit file the service writes at `when` (local time, as the service's name).
std::string AuditFileAt(const Deployment& d, bool windows, std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char name[64];
  std::strftime(name, sizeof name, "%Y_%m_%d/%H_", &local);
  return d.ServerFile(std::string("Logs/") + name + (windows ? "ORL.exe" : "ORL") + ".audit.log");
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The audit medium failing in a way that holds for root too: this hour's file (and the next
// hour's, should the hour turn) made a folder, so that it cannot be opened, or a link to
// /dev/full, so that every write to it fails for lack of space. Put back as it was at the end.
class BrokenAuditMedium {
 public:
  BrokenAuditMedium(const Deployment& d, bool windows, bool full) {
    namespace fs = std::filesystem;
    const std::time_t now = std::time(nullptr);
    for (const std::time_t when : {now, now + 3600}) {
      const std::string path = AuditFileAt(d, windows, when);
      if (!saved_.empty() && saved_.back().first == path) continue;
      saved_.emplace_back(path, fs::exists(path) ? ReadText(path) : std::string());
      fs::create_directories(fs::path(path).parent_path());
      fs::remove(path);
      if (full) {
        fs::create_symlink("/dev/full", path);
      } else {
        fs::create_directory(path);
      }
    }
  }
  ~BrokenAuditMedium() {
    for (const auto& [path, content] : saved_) {
      std::filesystem::remove(path);
      if (!content.empty()) std::ofstream(path, std::ios::binary) << content;
    }
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_P(RightsAuditTest, NoWriteReachesTheStoreWhileTheAuditMediumCannotTakeItsRecord) {
  // Reads are not recorded: they are answered throughout and show what the block holds.
  auto d = StartedDeployment(GetParam(), "auditfail", {{"Audit.Writes", "yes"}});
  ClassClient client(*d, 0);
  constexpr uint16_t kOffset = 512, kLength = 64;
  const auto content = [](uint32_t version) { return BlockContent(8, version, kLength); };
  const auto tail = [&](const char* kind, uint32_t version) {
    return RecordTail(kind, client.Address(), 0, kOffset, kLength, content(version));
  };
  ASSERT_EQ(client.Write(kOffset, content(1)), 0);
  std::vector<std::string> expected = {tail("intent", 1), tail("write", 1)};
  uint32_t version = 1;
  const struct {
    bool full;
    const char* what;
  } faults[] = {{false, "the audit file cannot be opened"}, {true, "the audit medium is full"}};
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.what);
    const uint32_t kept = version;
    {
      BrokenAuditMedium broken(*d, GetParam().windows, fault.full);
      // The answer comes within milliseconds when it comes at all.
      EXPECT_EQ(client.Write(kOffset, content(++version), 3000), 0xFFFF) << "answered";
      std::vector<uint8_t> block;
      ASSERT_EQ(client.Read(kOffset, kLength, &block), 0);
      EXPECT_EQ(block, content(kept)) << "the unrecorded write reached the store";
      const std::string line = "Audit record not written, no answer: ";
      const std::string intent = tail("intent", version);
      bool logged = false;
      for (const std::string& l : d->LogLines()) {
        logged |= l.rfind(line, 0) == 0 && l.size() > intent.size() &&
                  l.compare(l.size() - intent.size(), intent.size(), intent) == 0;
      }
      EXPECT_TRUE(logged) << line << "... " << intent;
    }
    // The medium is back: the next write is answered, carried out and recorded again.
    EXPECT_EQ(client.Write(kOffset, content(++version)), 0);
    std::vector<uint8_t> block;
    ASSERT_EQ(client.Read(kOffset, kLength, &block), 0);
    EXPECT_EQ(block, content(version));
    expected.push_back(tail("intent", version));
    expected.push_back(tail("write", version));
  }
  EXPECT_EQ(d->Stop(), 0) << d->Console();
  EXPECT_EQ(OrderedTails(*d), expected);
  // The unrecorded writes count as audit failures alone: neither answered nor flushed.
  auto stats = LastStatistics(d->LogLines());
  EXPECT_EQ(stats["audit_failures"], "2");
  EXPECT_EQ(stats["writes_ok"], "3");
  EXPECT_EQ(stats["flushes"], "3");
  EXPECT_EQ(stats["reads_ok"], "4");
}

// A service on the IPv6 loopback: an IPv6 client is served and recorded by its address.
TEST_P(RightsAuditTest, AnIpv6ClientIsServedAndRecordedByItsAddress) {
  auto d =
      StartedDeployment(GetParam(), "ipv6", {{"Audit.Writes", "yes"}, {"Server.LocalIP", "::1"}});
  std::string error;
  auto engine = client::LoadEngine(d->ClientSettings(), &error);
  ASSERT_TRUE(engine) << error;
  client::ClientSettings settings;
  settings.host = "::1";
  settings.port = d->Port();
  settings.timeout_ms = kAnswerMs;
  client::Client c(settings, engine);
  const std::vector<uint8_t> block = BlockContent(6, 1, 64);
  const client::Outcome wrote = c.Write(kBoxType, 512, block);
  ASSERT_TRUE(wrote.ok()) << wrote.message;
  const std::multiset<std::string> tails = RecordTails(*d);
  EXPECT_EQ(tails.count(RecordTail("write", "::1", 0, 512, block.size(), block)), 1u)
      << (tails.empty() ? "no record" : *tails.begin());
}

INSTANTIATE_TEST_SUITE_P(Platforms, RightsAuditTest, ::testing::ValuesIn(AvailablePlatforms()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace e2e
