/*
 * Gives fuzz targets their common ground: a temporary folder, a cursor over the input bytes, and
 * keyed server and client engines. MakeParties writes the key and settings files, LoadEngine turns
 * one settings path into an engine, and Transform runs data through it. MadeEnvelopes keeps
 * process-wide bookkeeping out of the engines: what Add records, Take accepts once. A failed setup
 * step ends in Fail, which aborts.
 */
#include "fuzz/support.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "abi/vx.h"
#include "companions/vx/envelope_engine.h"
#include "platform/platform.h"
#include "tools/vx-keygen/keygen.h"

namespace fuzz {

namespace fs = std::filesystem;

void Fail(const std::string& what) {
  std::fprintf(stderr, "fuzz: invariant broken: %s\n", what.c_str());
  std::abort();
}

namespace {

struct Scratch {
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "orl-fuzz-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so the pattern must be a writable string.
    if (!mkdtemp(pattern.data())) Fail("cannot make a scratch folder");
    path = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    // The error_code overload reports failure without throwing, as an exception leaving a
    // destructor would end the process.
    fs::remove_all(path, ignored);
  }
  std::string path;
};

}  // namespace

const std::string& ScratchFolder() {
  static const Scratch scratch;
  return scratch.path;
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) Fail("cannot write " + path);
}

uint8_t Input::U8() { return at_ < size_ ? data_[at_++] : 0; }

uint16_t Input::U16() {
  // The low byte is read in its own statement because the operands of | have no fixed order. Bytes
  // 34 12 give 0x1234.
  const uint16_t low = U8();
  return static_cast<uint16_t>(low | U8() << 8);
}

int32_t Input::I32() {
  const uint32_t low = U16();
  // Widening to unsigned before the shift keeps a high half of 0x8000 or more from overflowing a
  // signed int.
  return static_cast<int32_t>(low | uint32_t{U16()} << 16);
}

std::vector<uint8_t> Input::Take(size_t count) {
  // at_ never passes size_, so the subtraction cannot wrap, and a huge count from the input
  // shrinks to what is left.
  count = std::min(count, size_ - at_);
  std::vector<uint8_t> bytes(data_ + at_, data_ + at_ + count);
  at_ += count;
  return bytes;
}

Parties MakeParties(const std::string& folder) {
  fs::create_directories(folder + "/client");
  vx::keygen::PairPlan plan;
  plan.server_key = folder + "/server.key";
  plan.client_key = folder + "/client/client.key";
  plan.server_settings = folder + "/VX.ini";
  plan.client_settings = folder + "/client/client.ini";
  std::string error;
  if (!vx::keygen::ParseTypeSpecs("0-9,10-19:signed,5000-5009", &plan.types, &error) ||
      !vx::keygen::WriteSettingsPair(plan, &error)) {
    Fail("cannot make the key folder: " + error);
  }
  return {plan.server_settings, plan.client_settings};
}

std::unique_ptr<vx::EnvelopeEngine> LoadEngine(const std::string& settings) {
  std::string error;
  auto engine = vx::EnvelopeEngine::FromSettingsFile(settings, &error);
  if (!engine) Fail("cannot load " + settings + ": " + error);
  return engine;
}

uint64_t MadeEnvelopes::Key(int32_t type, const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  return std::hash<std::string_view>()(bytes) * 31 + static_cast<uint32_t>(type);
}

void MadeEnvelopes::Add(int32_t type, const std::vector<uint8_t>& envelope) {
  // Beyond the replay window and any clock skew an envelope can no longer open.
  constexpr uint64_t kForgetMs = 150000;
  const auto now = static_cast<uint64_t>(platform::MonotonicMs());
  // Entries are in time order, so the first young one ends the loop. One made at 1000 stays at
  // 151000 and goes at 151001.
  while (!by_time_.empty() && by_time_.front().first + kForgetMs < now) {
    keys_.erase(by_time_.front().second);
    by_time_.pop_front();
  }
  const uint64_t key = Key(type, envelope.data(), envelope.size());
  keys_.insert(key);
  by_time_.emplace_back(now, key);
}

bool MadeEnvelopes::Take(int32_t type, const uint8_t* data, size_t size) {
  // Only the key goes; its by_time_ entry stays until Add ages it out.
  return keys_.erase(Key(type, data, size)) > 0;
}

int32_t Transform(vx::EnvelopeEngine& engine, int32_t type, uint32_t direction,
                  const std::vector<uint8_t>& in, std::vector<uint8_t>* out) {
  const auto in_len = static_cast<uint32_t>(in.size());
  return vx_api::TwoPass(
      [&](void* data, uint16_t* length) {
        return engine.Data(type, direction, in.data(), in_len, data, length);
      },
      out);
}

}  // namespace fuzz
