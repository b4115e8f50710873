// Envelope speed: makes and opens envelopes of a few sizes with both schemes, in one thread,
// and prints how many per second: first into buffers made once and used again, as the
// service's worker does (the figure its bounds are drawn from), then each into a buffer of its
// own, allocated on the way, which costs a 4 KiB envelope several times its cipher's work in
// allocation and cold memory. Then what refusing a forged envelope costs, the figure that
// decides how much CPU a stranger without keys can burn. Keys and settings are made afresh in
// a temporary folder.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "companions/vx/envelope_engine.h"
#include "tools/vx-keygen/keygen.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Envelopes = std::vector<std::vector<uint8_t>>;

constexpr size_t kMostOverhead = 108;  // a signed envelope's header, tag and signature
constexpr size_t kTagAndSignature = 16 + 64;

struct Case {
  const char* scheme;
  int32_t type;
  size_t size;
  int count;  // at most a replay cache's default capacity, so opening never tightens
};

double PerSecond(int count, Clock::duration elapsed) {
  return count / std::chrono::duration<double>(elapsed).count();
}

bool MakeEnvelopes(vx::EnvelopeEngine& maker, const Case& c, Envelopes* envelopes) {
  const std::vector<uint8_t> plain(c.size, 0x5A);
  envelopes->assign(c.count, std::vector<uint8_t>(c.size + kMostOverhead));
  for (auto& envelope : *envelopes) {
    uint16_t length = static_cast<uint16_t>(envelope.size());
    if (maker.Data(c.type, 1, plain.data(), uint32_t(c.size), envelope.data(), &length) != 0) {
      return false;
    }
    envelope.resize(length);
  }
  return true;
}

// Envelopes made into a ring of kRing buffers allocated once, then opened from it into one
// buffer, ring after ring: the ring stays in the cache, as a worker's buffers do. Each is
// opened once, as the replay cache wants.
constexpr int kRing = 64;

// print: false for a warm-up run, whose figures are not shown.
bool MeasureReused(vx::EnvelopeEngine& maker, vx::EnvelopeEngine& opener, const Case& c,
                   bool print = true) {
  const std::vector<uint8_t> plain(c.size, 0x5A);
  std::vector<uint8_t> ring(kRing * (c.size + kMostOverhead));
  std::vector<uint16_t> lengths(kRing);
  std::vector<uint8_t> out(c.size);
  Clock::duration making{}, opening{};
  for (int done = 0; done < c.count; done += kRing) {
    const int round = std::min(kRing, c.count - done);
    const auto made_at = Clock::now();
    for (int i = 0; i < round; ++i) {
      lengths[i] = static_cast<uint16_t>(c.size + kMostOverhead);
      if (maker.Data(c.type, 1, plain.data(), uint32_t(c.size),
                     ring.data() + i * (c.size + kMostOverhead), &lengths[i]) != 0) {
        return false;
      }
    }
    const auto opened_at = Clock::now();
    for (int i = 0; i < round; ++i) {
      uint16_t length = static_cast<uint16_t>(out.size());
      if (opener.Data(c.type, 0, ring.data() + i * (c.size + kMostOverhead), lengths[i], out.data(),
                      &length) != 0) {
        return false;
      }
    }
    const auto done_at = Clock::now();
    making += opened_at - made_at;
    opening += done_at - opened_at;
  }
  if (print) {
    std::printf("%-7s %6zu %12.0f %12.0f\n", c.scheme, c.size, PerSecond(c.count, making),
                PerSecond(c.count, opening));
  }
  return true;
}

bool Measure(vx::EnvelopeEngine& maker, vx::EnvelopeEngine& opener, const Case& c) {
  Envelopes envelopes;
  const auto made_at = Clock::now();
  if (!MakeEnvelopes(maker, c, &envelopes)) return false;
  const auto opened_at = Clock::now();
  std::vector<uint8_t> out(c.size);
  for (const auto& envelope : envelopes) {
    uint16_t length = static_cast<uint16_t>(out.size());
    if (opener.Data(c.type, 0, envelope.data(), uint32_t(envelope.size()), out.data(), &length) !=
        0) {
      return false;
    }
  }
  const auto done_at = Clock::now();
  std::printf("%-7s %6zu %12.0f %12.0f\n", c.scheme, c.size,
              PerSecond(c.count, opened_at - made_at), PerSecond(c.count, done_at - opened_at));
  return true;
}

// Opens each envelope, which must be refused (9), timing each call on its own: the median
// in microseconds.
bool MedianRefusal(vx::EnvelopeEngine& opener, int32_t type, size_t size,
                   const Envelopes& envelopes, double* median_us) {
  std::vector<uint8_t> out(size);
  std::vector<double> us;
  us.reserve(envelopes.size());
  for (const auto& envelope : envelopes) {
    uint16_t length = static_cast<uint16_t>(out.size());
    const auto start = Clock::now();
    const int32_t code =
        opener.Data(type, 0, envelope.data(), uint32_t(envelope.size()), out.data(), &length);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (code != 9) return false;
  }
  std::nth_element(us.begin(), us.begin() + us.size() / 2, us.end());
  *median_us = us[us.size() / 2];
  return true;
}

// A stranger's envelopes (well formed, in time, made with other keys: the tag fails), and
// for the signed scheme genuine envelopes with one signature byte changed (the tag holds,
// the signature fails), which only a holder of the type's keys can make.
bool MeasureRefusals(vx::EnvelopeEngine& maker, vx::EnvelopeEngine& stranger,
                     vx::EnvelopeEngine& opener, const Case& c) {
  Envelopes forged, bad_signature;
  double forged_us = 0, bad_signature_us = 0;
  if (!MakeEnvelopes(stranger, c, &forged) ||
      !MedianRefusal(opener, c.type, c.size, forged, &forged_us)) {
    return false;
  }
  if (std::string_view(c.scheme) == "signed") {
    if (!MakeEnvelopes(maker, c, &bad_signature)) return false;
    for (auto& envelope : bad_signature) envelope[envelope.size() - kTagAndSignature + 20] ^= 1;
    if (!MedianRefusal(opener, c.type, c.size, bad_signature, &bad_signature_us)) return false;
    std::printf("%-7s %6zu %14.1f %14.1f\n", c.scheme, c.size, forged_us, bad_signature_us);
  } else {
    std::printf("%-7s %6zu %14.1f %14s\n", c.scheme, c.size, forged_us, "-");
  }
  return true;
}

}  // namespace

int main() {
  const fs::path folder = fs::temp_directory_path() /
                          ("vx-bench-" + std::to_string(Clock::now().time_since_epoch().count()));
  fs::create_directories(folder);
  const auto at = [&](const char* name) { return (folder / name).string(); };
  vx::keygen::PairPlan plan{at("a.key"), at("b.key"), at("a.ini"), at("b.ini"), {}, 120};
  vx::keygen::PairPlan strangers{at("c.key"), at("d.key"), at("c.ini"), at("d.ini"), {}, 120};
  std::string error;
  bool ok = vx::keygen::ParseTypeSpecs("1-3,11-13:signed", &plan.types, &error) &&
            vx::keygen::WriteSettingsPair(plan, &error);
  strangers.types = plan.types;
  ok = ok && vx::keygen::WriteSettingsPair(strangers, &error);
  auto maker = ok ? vx::EnvelopeEngine::FromSettingsFile(plan.server_settings, &error) : nullptr;
  auto opener =
      maker ? vx::EnvelopeEngine::FromSettingsFile(plan.client_settings, &error) : nullptr;
  auto stranger =
      opener ? vx::EnvelopeEngine::FromSettingsFile(strangers.server_settings, &error) : nullptr;
  // An opener of its own for the reused buffers: each pass starts with an empty replay cache.
  auto reused_opener =
      stranger ? vx::EnvelopeEngine::FromSettingsFile(plan.client_settings, &error) : nullptr;
  auto warm_up_opener =
      reused_opener ? vx::EnvelopeEngine::FromSettingsFile(plan.client_settings, &error) : nullptr;
  ok = ok && warm_up_opener;
  const Case cases[] = {{"box", 1, 16, 10000},      {"box", 2, 4096, 10000},
                        {"box", 3, 8192, 10000},    {"signed", 11, 16, 2000},
                        {"signed", 12, 4096, 2000}, {"signed", 13, 8192, 2000}};
  const char* const kHeads = "%-7s %6s %12s %12s\n";
  // The first envelopes of a process pay for its caches and the processor's clock: not counted.
  ok = ok && MeasureReused(*maker, *warm_up_opener, {"box", 2, 4096, 2000}, false);
  std::printf("envelopes into reused buffers\n");
  std::printf(kHeads, "scheme", "bytes", "encodes/s", "decodes/s");
  for (const Case& c : cases) ok = ok && MeasureReused(*maker, *reused_opener, c);
  std::printf("\nenvelopes into freshly allocated buffers\n");
  std::printf(kHeads, "scheme", "bytes", "encodes/s", "decodes/s");
  for (const Case& c : cases) ok = ok && Measure(*maker, *opener, c);
  std::printf("\nrefusals, median us per open\n%-7s %6s %14s %14s\n", "scheme", "bytes",
              "other keys", "bad signature");
  for (const Case& c : cases) ok = ok && MeasureRefusals(*maker, *stranger, *opener, c);
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  if (!ok)
    std::fprintf(stderr, "vx-bench: %s\n",
                 error.empty() ? "an envelope call failed" : error.c_str());
  return ok ? 0 : 1;
}
