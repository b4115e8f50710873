/*
 * Creates what two communicating sides need for a test: a key pair for each and settings that
 * refer to each other. KeyFolder puts these files into a temporary folder and deletes it at the
 * end. Failures become exceptions, so a test stops at its setup.
 */
#include "client/testing/key_folder.h"

#include <fstream>
#include <random>
#include <stdexcept>

#include "client/envelope.h"
#include "companions/vx/envelope_engine.h"
#include "companions/vx/key_file.h"
#include "companions/vx/owner_file.h"
#include "protocol/layout.h"

namespace client::testing {
namespace {

namespace fs = std::filesystem;

void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  // Flushing here brings out write errors that the destructor would swallow; a failed open is
  // caught too.
  if (!file.flush()) throw std::runtime_error("cannot write " + path.string());
}

void WriteKeyFile(const fs::path& path, const vx::KeyPair& pair) {
  std::string error;
  if (!vx::WriteOwnerOnlyFile(path.string(), pair.FileText(), &error)) {
    throw std::runtime_error(error);
  }
}

// Names the side's own key file without a folder, but quotes the peer's public key in the text
// itself.
std::string Settings(const char* own_key, const vx::KeyPair& peer) {
  return "[Defaults]\nOwnKey=" + std::string(own_key) +
         "\nPeerKey=" + vx::PublicKeyText(peer.Public()) + "\n[Type 1]\n[Type " +
         std::to_string(layout::kOuterEnvelopeBase) + "]\n";
}

}  // namespace

void WriteKeyMaterial(const fs::path& folder) {
  auto server = vx::KeyPair::Generate();
  auto client = vx::KeyPair::Generate();
  if (!server || !client) throw std::runtime_error("cannot generate key pairs");
  WriteKeyFile(folder / "server.key", *server);
  WriteKeyFile(folder / "client.key", *client);
  // The keys are crossed: each side gets the other's public key, never its private one.
  WriteFile(folder / "server.ini", Settings("server.key", *client));
  WriteFile(folder / "client.ini", Settings("client.key", *server));
}

std::shared_ptr<vx::EnvelopeEngine> LoadTestEngine(const std::string& settings_path) {
  std::string error;
  std::shared_ptr<vx::EnvelopeEngine> engine = LoadEngine(settings_path, &error);
  if (!engine) throw std::runtime_error(error);
  return engine;
}

KeyFolder::KeyFolder()
    : dir_(fs::temp_directory_path() /
           ("orl-client-test-" + std::to_string(std::random_device()()))) {
  fs::create_directories(dir_);
  WriteKeyMaterial(dir_);
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
KeyFolder::~KeyFolder() {
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

}  // namespace client::testing
