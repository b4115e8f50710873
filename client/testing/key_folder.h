#pragma once
// A folder of fresh key material for tests: a server key pair and a client key pair, and each
// side's envelope settings (server.ini, client.ini) for the data type 1 and the outer type
// 5000, each naming its own key file and quoting the other side's public key.
#include <filesystem>
#include <memory>
#include <string>

namespace vx {
class EnvelopeEngine;
}

namespace client::testing {

// Writes the four files into folder (which must exist); throws std::runtime_error on failure.
void WriteKeyMaterial(const std::filesystem::path& folder);

// An engine from one of the settings files; throws std::runtime_error on failure.
std::shared_ptr<vx::EnvelopeEngine> LoadTestEngine(const std::string& settings_path);

// A temporary folder holding the key material, removed again by the destructor.
class KeyFolder {
 public:
  KeyFolder();
  ~KeyFolder();
  KeyFolder(const KeyFolder&) = delete;
  KeyFolder& operator=(const KeyFolder&) = delete;

  std::string Path(const char* name) const { return (dir_ / name).string(); }
  std::shared_ptr<vx::EnvelopeEngine> Engine(const char* settings) const {
    return LoadTestEngine(Path(settings));
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace client::testing
