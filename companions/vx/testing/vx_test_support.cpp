#include "companions/vx/testing/vx_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "tools/vx-keygen/keygen.h"

namespace vx::test {

// The assertion returns only from this helper, so the calling test carries on after a failed
// write.
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << content;
  ASSERT_TRUE(file.good()) << path;
}

Parties MakeParties(const platform::testing::ScratchFolder& folder, const std::string& types,
                    const std::string& prefix, uint32_t window_s) {
  Parties p{folder.File(prefix + "server.ini"), folder.File(prefix + "client.ini"),
            folder.File(prefix + "server.key"), folder.File(prefix + "client.key")};
  // Filled by position: keys come before settings here, the reverse of Parties. The empty braces
  // are the types, parsed below before the pair is written.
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

// Members are initialised in declaration order: the folder, then the files in it, then the engines
// that read them.
TwoParties::TwoParties(const std::string& types)
    : files_(MakeParties(folder_, types)),
      server_(LoadEngine(files_.server_settings)),
      client_(LoadEngine(files_.client_settings)) {}

std::vector<std::string> NoticesOf(EnvelopeEngine& engine) {
  std::vector<uint8_t> text;
  EXPECT_EQ(
      vx_api::TwoPass([&](void* out, uint16_t* length) { return engine.TakeNotices(out, length); },
                      &text),
      kOk);
  // Separated, not ended: a line break at the end would show as an empty last line.
  std::vector<std::string> lines;
  const std::string all(text.begin(), text.end());
  for (size_t at = 0; !all.empty() && at <= all.size();) {
    const size_t end = std::min(all.find('\n', at), all.size());
    lines.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

}  // namespace vx::test
