// Envelope speed: makes and opens envelopes of a few sizes with both schemes, in one thread,
// and prints how many per second. Keys and settings are made afresh in a temporary folder.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "companions/vx/envelope_engine.h"
#include "tools/vx-keygen/keygen.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Case {
  const char* scheme;
  int32_t type;
  size_t size;
  int count;  // at most a replay cache's default capacity, so opening never tightens
};

double PerSecond(int count, Clock::duration elapsed) {
  return count / std::chrono::duration<double>(elapsed).count();
}

bool Measure(vx::EnvelopeEngine& maker, vx::EnvelopeEngine& opener, const Case& c) {
  const std::vector<uint8_t> plain(c.size, 0x5A);
  constexpr size_t kMostOverhead = 108;  // a signed envelope's header, tag and signature
  std::vector<std::vector<uint8_t>> envelopes(c.count,
                                              std::vector<uint8_t>(c.size + kMostOverhead));
  const auto made_at = Clock::now();
  for (auto& envelope : envelopes) {
    uint16_t length = static_cast<uint16_t>(envelope.size());
    if (maker.Data(c.type, 1, plain.data(), uint32_t(c.size), envelope.data(), &length) != 0) {
      return false;
    }
    envelope.resize(length);
  }
  const auto opened_at = Clock::now();
  std::vector<uint8_t> out(c.size);
  for (const auto& envelope : envelopes) {
    uint16_t length = static_cast<uint16_t>(out.size());
    if (opener.Data(c.type, 0, envelope.data(), uint32_t(envelope.size()), out.data(),
                    &length) != 0) {
      return false;
    }
  }
  const auto done_at = Clock::now();
  std::printf("%-7s %6zu %12.0f %12.0f\n", c.scheme, c.size,
              PerSecond(c.count, opened_at - made_at), PerSecond(c.count, done_at - opened_at));
  return true;
}

}  // namespace

int main() {
  const fs::path folder = fs::temp_directory_path() / ("vx-bench-" + std::to_string(
      Clock::now().time_since_epoch().count()));
  fs::create_directories(folder);
  const auto at = [&](const char* name) { return (folder / name).string(); };
  vx::keygen::PairPlan plan{at("a.key"), at("b.key"), at("a.ini"), at("b.ini"), {}, 120};
  std::string error;
  bool ok = vx::keygen::ParseTypeSpecs("1-3,11-13:signed", &plan.types, &error) &&
            vx::keygen::WriteSettingsPair(plan, &error);
  auto maker = ok ? vx::EnvelopeEngine::FromSettingsFile(plan.server_settings, &error) : nullptr;
  auto opener = maker ? vx::EnvelopeEngine::FromSettingsFile(plan.client_settings, &error) : nullptr;
  const Case cases[] = {{"box", 1, 16, 10000},    {"box", 2, 4096, 10000},
                        {"box", 3, 8192, 10000},  {"signed", 11, 16, 2000},
                        {"signed", 12, 4096, 2000}, {"signed", 13, 8192, 2000}};
  std::printf("%-7s %6s %12s %12s\n", "scheme", "bytes", "encodes/s", "decodes/s");
  for (const Case& c : cases) ok = ok && opener && Measure(*maker, *opener, c);
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  if (!ok) std::fprintf(stderr, "vx-bench: %s\n", error.empty() ? "an envelope call failed" : error.c_str());
  return ok ? 0 : 1;
}
