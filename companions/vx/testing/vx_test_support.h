#pragma once
// Shared set-up of the envelope tests: two parties ("server" and "client") with fresh key pairs
// and matching settings files.
#include <memory>
#include <string>
#include <vector>

#include "companions/vx/envelope_engine.h"
#include "platform/testing/scratch_folder.h"

namespace vx::test {

void WriteFile(const std::string& path, const std::string& content);

// Keys <prefix>server.key and <prefix>client.key and settings <prefix>server.ini and
// <prefix>client.ini in the folder, configuring `types` (vx-keygen's TYPES syntax).
struct Parties {
  std::string server_settings, client_settings, server_key, client_key;
};
Parties MakeParties(const platform::testing::ScratchFolder& folder, const std::string& types,
                    const std::string& prefix = "", uint32_t window_s = 120);

// Loads strictly; fails the calling test with the reasons when it cannot.
std::unique_ptr<EnvelopeEngine> LoadEngine(const std::string& settings);

// The engine's pending notices, one line each, taken as the service takes them.
std::vector<std::string> NoticesOf(EnvelopeEngine& engine);

// Both parties in a folder of their own, with their engines loaded.
class TwoParties {
 public:
  explicit TwoParties(const std::string& types);
  bool loaded() const { return server_ && client_; }
  EnvelopeEngine* server() { return server_.get(); }
  EnvelopeEngine* client() { return client_.get(); }
  const Parties& files() const { return files_; }

 private:
  platform::testing::ScratchFolder folder_;
  Parties files_;
  std::unique_ptr<EnvelopeEngine> server_, client_;
};

}  // namespace vx::test
