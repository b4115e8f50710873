#include "tests/envelope/vx_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>

#include "tools/vx-keygen/keygen.h"

namespace vx::test {

TempFolder::TempFolder() {
  static std::atomic<int> serial{0};
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  path_ = std::filesystem::temp_directory_path() /
          ("vx-test-" + std::to_string(stamp) + "-" + std::to_string(serial++));
  std::filesystem::create_directories(path_);
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << content;
  ASSERT_TRUE(file.good()) << path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

Parties MakeParties(const TempFolder& folder, const std::string& types, const std::string& prefix,
                    uint32_t window_s) {
  Parties p{folder.Path(prefix + "server.ini"), folder.Path(prefix + "client.ini"),
            folder.Path(prefix + "server.key"), folder.Path(prefix + "client.key")};
  keygen::PairPlan plan{p.server_key,      p.client_key, p.server_settings,
                        p.client_settings, {},           window_s};
  std::string error;
  EXPECT_TRUE(keygen::ParseTypeSpecs(types, &plan.types, &error)) << error;
  EXPECT_TRUE(keygen::WriteSettingsPair(plan, &error)) << error;
  return p;
}

std::unique_ptr<EnvelopeEngine> LoadEngine(const std::string& settings) {
  std::string error;
  auto engine = EnvelopeEngine::FromSettingsFile(settings, &error);
  EXPECT_TRUE(engine) << error;
  return engine;
}

TwoParties::TwoParties(const std::string& types)
    : files_(MakeParties(folder_, types)),
      server_(LoadEngine(files_.server_settings)),
      client_(LoadEngine(files_.client_settings)) {}

}  // namespace vx::test
