// A client's key changed while the service runs, natively and under Wine: the key tool's
// rotate, clients of both keys served meanwhile, faulty settings ignored, the old key refused
// after retire, and check telling which settings are in force; settings the service cannot
// read refused with their cause.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "client/envelope.h"
#include "companions/vx/key_file.h"
#include "companions/vx/rule_set.h"
#include "tests/e2e/deployment.h"
#include "tests/e2e/test_clients.h"
#include "tools/vx-keygen/keygen.h"

namespace e2e {
namespace {

constexpr uint8_t kBoxType = 1;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Keygen(const std::vector<std::string>& args, int* code) {
  std::ostringstream out, err;
  *code = vx::keygen::Run(args, out, err);
  return out.str() + err.str();
}

client::Client ClientWith(const Deployment& d, const std::string& settings, uint32_t timeout_ms) {
  std::string error;
  auto engine = client::LoadEngine(settings, &error);
  if (!engine) throw std::runtime_error(error);
  client::ClientSettings options;
  options.port = d.Port();
  options.timeout_ms = timeout_ms;
  return client::Client(options, engine);
}

bool WriteAndReadBack(client::Client& c, uint16_t offset, uint8_t version) {
  const std::vector<uint8_t> block = BlockContent(offset, version, 16);
  if (!c.Write(kBoxType, offset, block).ok()) return false;
  const client::Outcome read = c.Read(kBoxType, offset, 16);
  return read.ok() && read.data == block;
}

// Waits at most 30 s (the service under Wine is slow to take its first look) for `done`.
bool Eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

class RotationTest : public ::testing::TestWithParam<Platform> {};

TEST_P(RotationTest, ClientsMoveToANewKeyWhileTheServiceRuns) {
  auto d = StartedDeployment(GetParam(), "rotation");
  const std::string vx = d->ServerFile("VX.ini");
  const std::string new_settings = d->Folder() + "/client/new-client.ini";
  const std::string in_force = vx::InForcePathFor(vx);
  client::Client old_client = ClientWith(*d, d->ClientSettings(), 2000);
  ASSERT_TRUE(WriteAndReadBack(old_client, 0, 1));
  int code = 0;
  EXPECT_NE(Keygen({"check", vx}, &code).find("in force: the envelope library uses these"),
            std::string::npos);

  const std::string rotated =
      Keygen({"rotate", vx, d->Folder() + "/client/new.key", new_settings}, &code);
  ASSERT_EQ(code, 0) << rotated;
  client::Client new_client = ClientWith(*d, new_settings, 2000);
  EXPECT_TRUE(Eventually([&] { return WriteAndReadBack(new_client, 64, 1); }));
  // Both keys, turn by turn.
  for (uint8_t round = 2; round < 5; ++round) {
    EXPECT_TRUE(WriteAndReadBack(old_client, 0, round)) << int(round);
    EXPECT_TRUE(WriteAndReadBack(new_client, 64, round)) << int(round);
  }
  // Both keys at once, each client on its kept connection as fast as it is answered: every
  // answer, and every read's data, is made for the key of the client that asked.
  {
    constexpr int kEach = 2000;  // requests per client, a write and its read back at a time
    int unopened[2] = {}, other[2] = {};
    std::thread clients[2];
    for (int k = 0; k < 2; ++k) {
      clients[k] = std::thread([&, k] {
        client::Client& c = k ? new_client : old_client;
        const uint16_t offset = k ? 192 : 256;
        for (int i = 0; i < kEach / 2; ++i) {
          const std::vector<uint8_t> block = BlockContent(offset, uint32_t(i + 10), 16);
          const client::Outcome written = c.Write(kBoxType, offset, block);
          const client::Outcome read = c.Read(kBoxType, offset, 16);
          for (const client::Outcome* o : {&written, &read}) {
            if (o->failure == client::Failure::kOpen) {
              ++unopened[k];
            } else if (!o->ok()) {
              ++other[k];
            }
          }
          if (read.ok() && read.data != block) ++other[k];
        }
      });
    }
    for (std::thread& t : clients) t.join();
    for (int k = 0; k < 2; ++k) {
      EXPECT_EQ(unopened[k], 0) << (k ? "new" : "old") << " key: answers it could not open";
      EXPECT_EQ(other[k], 0) << (k ? "new" : "old") << " key: other failures";
    }
  }
  const std::string checked = Keygen({"check", vx}, &code);
  EXPECT_NE(checked.find("in force: the envelope library uses these"), std::string::npos)
      << checked;

  // A faulty change is refused; both keys keep working.
  const std::string good = ReadAll(vx);
  {
    std::ofstream file(vx, std::ios::binary | std::ios::app);
    file << "\n[Type 7000\n";
  }
  // The library looks at its files on the calling path: requests keep coming meanwhile.
  EXPECT_TRUE(Eventually([&] {
    return WriteAndReadBack(old_client, 0, 5) &&
           ReadAll(in_force).find("\nrefused ") != std::string::npos;
  })) << ReadAll(in_force);
  EXPECT_TRUE(WriteAndReadBack(old_client, 0, 5));
  EXPECT_TRUE(WriteAndReadBack(new_client, 64, 5));
  const std::string refused = Keygen({"check", vx}, &code);
  EXPECT_EQ(code, 1);
  EXPECT_NE(refused.find("warning: the envelope library refused these settings"), std::string::npos)
      << refused;
  {
    std::ofstream file(vx, std::ios::binary | std::ios::trunc);
    file << good;
  }

  std::string error;
  auto old_pair = vx::ReadKeyFile(d->Folder() + "/client/client.key", &error);
  ASSERT_TRUE(old_pair) << error;
  const std::string retired = Keygen({"retire", vx, vx::KeyId(old_pair->Public())}, &code);
  ASSERT_EQ(code, 0) << retired;
  client::Client old_again = ClientWith(*d, d->ClientSettings(), 1000);
  EXPECT_TRUE(Eventually([&] { return !WriteAndReadBack(old_again, 128, 7); }));
  EXPECT_TRUE(WriteAndReadBack(new_client, 64, 6));
  const client::Outcome refused_old = old_again.Read(kBoxType, 0, 16);
  EXPECT_EQ(refused_old.failure, client::Failure::kTimeout) << refused_old.message;
  EXPECT_TRUE(Eventually([&] {
    return WriteAndReadBack(new_client, 64, 7) &&
           Keygen({"check", vx}, &code).find("in force: the envelope library uses these") !=
               std::string::npos;
  }));
  EXPECT_TRUE(d->Running());
}

// The first log line from the envelope library that holds every one of `parts`, waiting.
bool LibraryLineWith(const Deployment& d, const std::vector<std::string>& parts) {
  return Eventually([&] {
    for (const std::string& line : d.LogLines()) {
      bool all = line.rfind("Envelope library: ", 0) == 0;
      for (const std::string& part : parts) all = all && line.find(part) != std::string::npos;
      if (all) return true;
    }
    return false;
  });
}

// VX.ini made unreadable to the service (a folder in its place: root and LocalSystem cannot
// read it either) is a refused change, with the cause in VX.inforce and in a log line, seen
// without any request; readable again, it is taken.
TEST_P(RotationTest, SettingsThatCannotBeReadAreRefusedWithTheCause) {
  auto d = StartedDeployment(GetParam(), "unreadable");
  const std::string vx = d->ServerFile("VX.ini");
  client::Client c = ClientWith(*d, d->ClientSettings(), 2000);
  ASSERT_TRUE(WriteAndReadBack(c, 0, 1));
  const std::string good = ReadAll(vx);
  std::filesystem::remove(vx);
  std::filesystem::create_directory(vx);
  EXPECT_TRUE(LibraryLineWith(
      *d, {" read again and refused, the rules in force stay: ", "VX.ini: cannot be read: "}));
  vx::InForce record;
  std::string error;
  ASSERT_TRUE(vx::ParseInForce(ReadAll(vx::InForcePathFor(vx)), &record, &error)) << error;
  EXPECT_TRUE(record.refused);
  ASSERT_FALSE(record.problems.empty());
  EXPECT_NE(record.problems[0].find("VX.ini: cannot be read: "), std::string::npos)
      << record.problems[0];
  EXPECT_TRUE(WriteAndReadBack(c, 0, 2)) << "the rules in force stay";

  std::filesystem::remove(vx);
  std::ofstream(vx, std::ios::binary) << good;
  EXPECT_TRUE(LibraryLineWith(*d, {"VX.ini read again and taken"}));
  ASSERT_TRUE(vx::ParseInForce(ReadAll(vx::InForcePathFor(vx)), &record, &error)) << error;
  EXPECT_FALSE(record.refused);
  EXPECT_TRUE(WriteAndReadBack(c, 0, 3));
}

INSTANTIATE_TEST_SUITE_P(Platforms, RotationTest, ::testing::ValuesIn(AvailablePlatforms()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace e2e
