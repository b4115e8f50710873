#pragma once
// What the fuzzers share: a scratch folder of their own for the process's life, reading a
// fuzz input field by field, and the two parties of an envelope exchange with fresh keys.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace vx {
class EnvelopeEngine;
}

namespace fuzz {

// Stops the fuzzer with a message: a broken invariant is a finding, like a crash.
[[noreturn]] void Fail(const std::string& what);
inline void Check(bool holds, const char* what) {
  if (!holds) Fail(what);
}

// A folder under the temporary folder, made on first use and removed at exit.
const std::string& ScratchFolder();
void WriteFile(const std::string& path, const std::string& content);

// Reads an input front to back; past its end every field reads as zero and Rest() is empty.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t U8();
  uint16_t U16();  // little-endian
  int32_t I32();
  std::vector<uint8_t> Take(size_t count);  // at most what is left
  std::vector<uint8_t> Rest() { return Take(size_ - at_); }
  size_t Left() const { return size_ - at_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// A server and a client party with fresh keys in `folder`: the server's settings are
// <folder>/VX.ini, as the envelope library reads them beside itself. Types as the
// deployments have them: 0-9 box, 10-19 signed, 5000-5009 box.
struct Parties {
  std::string server_settings, client_settings;
};
Parties MakeParties(const std::string& folder);
std::unique_ptr<vx::EnvelopeEngine> LoadEngine(const std::string& settings);

// The envelopes that a party of this process made, by type and bytes. libFuzzer learns the
// bytes a fuzzer compares and puts them into later inputs, where such an envelope rightly
// opens once; only these may open from an input.
class MadeEnvelopes {
 public:
  void Add(int32_t type, const std::vector<uint8_t>& envelope);
  // True once for an envelope that was added, false for any other bytes.
  bool Take(int32_t type, const uint8_t* data, size_t size);

 private:
  static uint64_t Key(int32_t type, const uint8_t* data, size_t size);
  std::unordered_set<uint64_t> keys_;
  std::deque<std::pair<uint64_t, uint64_t>> by_time_;  // (ms made, key), oldest first
};

// vx_api::TwoPass over the engine.
int32_t Transform(vx::EnvelopeEngine& engine, int32_t type, uint32_t direction,
                  const std::vector<uint8_t>& in, std::vector<uint8_t>* out);

}  // namespace fuzz
