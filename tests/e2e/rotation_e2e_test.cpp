// A client's key changed while the service runs, natively and under Wine: the key tool's
// rotate, clients of both keys served meanwhile, faulty settings ignored, the old key refused
// once retire returns, and check telling which settings are in force; settings the service
// cannot read refused with their cause. And natively, the service run as an account of its
// own, as the Linux package runs it, with the tool as root.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "client/envelope.h"
#include "companions/vx/key_file.h"
#include "companions/vx/owner_file.h"
#include "companions/vx/rule_set.h"
#include "tests/e2e/deployment.h"
#include "tests/e2e/test_clients.h"
#include "tools/vx-keygen/in_force.h"
#include "tools/vx-keygen/keygen.h"

namespace e2e {
namespace {

using vx::AccessOf;

constexpr uint8_t kBoxType = 1;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the key tool inside the test process, not as a child. Normal output comes first and errors
// after it, so callers can search one text for either.
std::string Keygen(const std::vector<std::string>& args, int* code) {
  std::ostringstream out, err;
  *code = vx::keygen::Run(args, out, err);
  return out.str() + err.str();
}

client::Client ClientWith(const Deployment& d, const std::string& settings, uint32_t timeout_ms) {
  std::string error;
  auto engine = client::LoadEngine(settings, &error);
  // Throws because gtest's ASSERT macros work only in functions that return nothing.
  if (!engine) throw std::runtime_error(error);
  client::ClientSettings options;
  options.port = d.Port();
  options.timeout_ms = timeout_ms;
  return client::Client(options, engine);
}

// The content depends on offset and version, so a new version tells a fresh write from what an
// earlier round left in the block.
bool WriteAndReadBack(client::Client& c, uint16_t offset, uint8_t version) {
  const std::vector<uint8_t> block = BlockContent(offset, version, 16);
  if (!c.Write(kBoxType, offset, block).ok()) return false;
  const client::Outcome read = c.Read(kBoxType, offset, 16);
  return read.ok() && read.data == block;
}

// Waits at most 30 s (the service under Wine is slow to take its first look) for `done`.
bool Eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The time is looked at only between tries, so a slow `done` can run past the limit by one call.
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

// The key tool run while `client` keeps making requests: the library looks at its files only
// on a request's way. *code: the tool's exit code; the requests' failures are not counted.
std::string KeygenWhileServed(const std::vector<std::string>& args, int* code, client::Client& c,
                              uint16_t offset) {
  auto run = std::async(std::launch::async, [&] { return Keygen(args, code); });
  for (uint8_t version = 100;
       run.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready; ++version) {
    WriteAndReadBack(c, offset, version);
  }
  return run.get();
}

std::string IdOfKeyFile(const std::string& path) {
  std::string error;
  auto pair = vx::ReadKeyFile(path, &error);
  if (!pair) throw std::runtime_error(error);
  return vx::KeyId(pair->Public());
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

  // Under Wine the service is slow to take its first look: a longer wait than the default.
  const std::string rotated = KeygenWhileServed(
      {"rotate", "--wait", "60", vx, d->Folder() + "/client/new.key", new_settings}, &code,
      old_client, 0);
  ASSERT_EQ(code, 0) << rotated;
  // Confirmed in force: the new key is served at once.
  client::Client new_client = ClientWith(*d, new_settings, 2000);
  EXPECT_TRUE(WriteAndReadBack(new_client, 64, 1));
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
  const std::string retired = KeygenWhileServed(
      {"retire", "--wait", "60", vx, vx::KeyId(old_pair->Public())}, &code, new_client, 64);
  ASSERT_EQ(code, 0) << retired;
  // Retire returned: the old key is refused from the first request on.
  client::Client old_again = ClientWith(*d, d->ClientSettings(), 1000);
  const client::Outcome refused_old = old_again.Read(kBoxType, 0, 16);
  EXPECT_EQ(refused_old.failure, client::Failure::kTimeout) << refused_old.message;
  EXPECT_FALSE(WriteAndReadBack(old_again, 128, 7));
  EXPECT_TRUE(WriteAndReadBack(new_client, 64, 6));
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

// The account the service runs as in this test, made when missing (as orl-setup.sh makes
// "orl"); false with why when it cannot be.
bool ServiceAccount(uid_t* uid, gid_t* gid, std::string* why) {
  const char* const kName = "orl-e2e";
  if (!getpwnam(kName)) {
    const std::string made = std::string("useradd --system --user-group --no-create-home ") +
                             "--shell /usr/sbin/nologin --comment 'ORL end-to-end tests' " + kName +
                             " >/dev/null 2>&1";
    // Another test run may have made it meanwhile: only its absence afterwards counts.
    if (std::system(made.c_str()) != 0 && !getpwnam(kName)) {
      *why = "cannot make the account " + std::string(kName) + " with useradd";
      return false;
    }
  }
  const passwd* account = getpwnam(kName);
  if (!account) {
    *why = "the account " + std::string(kName) + " is not known after useradd";
    return false;
  }
  *uid = account->pw_uid;
  *gid = account->pw_gid;
  return true;
}

std::string ModeLine(uid_t uid, gid_t gid, mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return "owner " + std::to_string(uid) + " group " + std::to_string(gid) + " mode " + text;
}

// The Linux package's way: the service as its own account, VX.ini given to it as the admin
// guide says, and the key tool run as root. A rewrite keeps the file readable to the service,
// and no rotate or retire reports success before the running service uses the change.
TEST(ServiceAccountTest, RotateAndRetireAsRootReachAServiceOfItsOwnAccount) {
  if (geteuid() != 0) GTEST_SKIP() << "the test runs the service as another account: needs root";
  uid_t uid = 0;
  gid_t gid = 0;
  std::string why;
  if (!ServiceAccount(&uid, &gid, &why)) GTEST_SKIP() << why;
  Deployment d(AvailablePlatforms().front(), "account");
  ASSERT_TRUE(d.RunAs(uid, gid, &why)) << why;
  const std::string vx = d.ServerFile("VX.ini"), client_dir = d.Folder() + "/client/";
  // chown orl: VX.ini, as after vx-keygen settings (mode 0600).
  ASSERT_EQ(AccessOf(vx), ModeLine(uid, gid, 0600));
  ASSERT_TRUE(d.Start(&why)) << why << "\n" << d.Console();
  client::Client old_client = ClientWith(d, d.ClientSettings(), 2000);
  ASSERT_TRUE(WriteAndReadBack(old_client, 0, 1));
  int code = 0;
  std::string checked = Keygen({"check", "--wait", "30", vx}, &code);
  EXPECT_EQ(code, 0) << checked;
  EXPECT_NE(checked.find(vx + ": OK\n"), std::string::npos) << checked;

  const std::string rotated = KeygenWhileServed(
      {"rotate", vx, client_dir + "new.key", client_dir + "new-client.ini"}, &code, old_client, 0);
  ASSERT_EQ(code, 0) << rotated;
  EXPECT_EQ(AccessOf(vx), ModeLine(uid, gid, 0600)) << "rotate gave VX.ini away";
  client::Client new_client = ClientWith(d, client_dir + "new-client.ini", 2000);
  EXPECT_TRUE(WriteAndReadBack(new_client, 64, 1));
  EXPECT_TRUE(WriteAndReadBack(old_client, 0, 2));

  // Read-only to the service, by its group.
  ASSERT_EQ(chown(vx.c_str(), 0, gid), 0);
  ASSERT_EQ(chmod(vx.c_str(), 0640), 0);
  const std::string old_id = IdOfKeyFile(d.Folder() + "/client/client.key");
  const std::string retired = KeygenWhileServed({"retire", vx, old_id}, &code, new_client, 64);
  ASSERT_EQ(code, 0) << retired;
  EXPECT_NE(retired.find("in force: the service refuses the key " + old_id), std::string::npos)
      << retired;
  EXPECT_EQ(AccessOf(vx), ModeLine(0, gid, 0640)) << "retire gave VX.ini away";
  // Refused from the first request after retire returned, and again many requests later.
  client::Client old_again = ClientWith(d, d.ClientSettings(), 2000);
  for (int i = 0; i < 3; ++i) {
    const client::Outcome refused = old_again.Read(kBoxType, 0, 16);
    EXPECT_EQ(refused.failure, client::Failure::kTimeout) << i << ": " << refused.message;
    EXPECT_TRUE(WriteAndReadBack(new_client, 64, static_cast<uint8_t>(10 + i)));
  }
  checked = Keygen({"check", vx}, &code);
  EXPECT_EQ(code, 0) << checked;

  // The next rotation keeps root:orl 0640 too, and the service reads it by its group.
  const std::string again = KeygenWhileServed(
      {"rotate", vx, client_dir + "newer.key", client_dir + "newer.ini"}, &code, new_client, 64);
  ASSERT_EQ(code, 0) << again;
  EXPECT_EQ(AccessOf(vx), ModeLine(0, gid, 0640)) << "rotate gave VX.ini away";
  client::Client newer_client = ClientWith(d, client_dir + "newer.ini", 2000);
  EXPECT_TRUE(WriteAndReadBack(newer_client, 192, 1));

  // A VX.ini the service may not read (root's, 0600): retire's change is refused, retire says
  // so and fails, and the key it could not retire is indeed still served.
  ASSERT_EQ(chown(vx.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(vx.c_str(), 0600), 0);
  const std::string new_id = IdOfKeyFile(client_dir + "new.key");
  const std::string unread =
      KeygenWhileServed({"retire", "--wait", "5", vx, new_id}, &code, newer_client, 192);
  EXPECT_EQ(code, vx::keygen::kNotInForce) << unread;
  EXPECT_NE(
      unread.find("vx-keygen: not in force: the key " + new_id + " may still be accepted: " + vx +
                  " is not readable by \"orl-e2e\", the "
                  "account the service runs as"),
      std::string::npos)
      << unread;
  EXPECT_NE(unread.find("the running service refused " + vx), std::string::npos) << unread;
  EXPECT_EQ(unread.find("in force: the service refuses"), std::string::npos) << unread;
  EXPECT_TRUE(WriteAndReadBack(new_client, 64, 20));
  checked = Keygen({"check", "--wait", "1", vx}, &code);
  EXPECT_EQ(code, vx::keygen::kNotInForce) << checked;
  EXPECT_NE(checked.find(vx + ": usable, but not in force\n"), std::string::npos) << checked;
  EXPECT_EQ(checked.find(": OK"), std::string::npos) << checked;
  EXPECT_TRUE(d.Running());
}

INSTANTIATE_TEST_SUITE_P(Platforms, RotationTest, ::testing::ValuesIn(AvailablePlatforms()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace e2e
