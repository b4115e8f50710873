// The envelope engine opening what a network client can send. Nothing but an envelope made by
// the peer for that very type opens, and it opens once; a failed open writes nothing and
// leaves the length alone unless it names the size needed.
//
// Input: mode, type, capacity, then per mode:
//   0 bytes opened as they are
//   1 open type, mutation count, mutations (position, xor), cut, plain data: the client makes
//     an envelope, the mutations and the cut change it, the server opens it
//   2 plain data: the server makes an envelope, the client opens it
#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>

#include "companions/vx/envelope_engine.h"
#include "fuzz/support.h"

namespace {

struct Parties {
  std::unique_ptr<vx::EnvelopeEngine> server, client;
  fuzz::MadeEnvelopes made;  // by the client, for the server
};

Parties& TheParties() {
  static Parties parties = [] {
    const fuzz::Parties files = fuzz::MakeParties(fuzz::ScratchFolder());
    Parties made;
    made.server = fuzz::LoadEngine(files.server_settings);
    made.client = fuzz::LoadEngine(files.client_settings);
    return made;
  }();
  return parties;
}

// Configured types, their neighbours and the extremes; any other number from the input.
int32_t PickType(fuzz::Input& input) {
  static constexpr int32_t kTypes[] = {
      0,    1,    9,    10,   11, 19,           20,        255,      4999,
      5000, 5001, 5009, 5010, -1, 65535 + 5000, INT32_MIN, INT32_MAX};
  const uint8_t pick = input.U8();
  return pick < std::size(kTypes) ? kTypes[pick] : input.I32();
}

bool Configured(int32_t type) {
  return (type >= 0 && type <= 19) || (type >= 5000 && type <= 5009);
}

constexpr uint16_t kNullOut = 0xFFFF;  // a capacity of all ones stands for a sizing call
constexpr uint8_t kFill = 0xA5;

struct Opened {
  int32_t code;
  std::vector<uint8_t> data;
};

// One call as the service makes it, with the checks that hold for any input.
Opened Open(vx::EnvelopeEngine& engine, int32_t type, const std::vector<uint8_t>& in,
            uint16_t capacity) {
  // One byte more than the capacity, which nothing may write: a null out only sizes.
  std::vector<uint8_t> out(capacity == kNullOut ? 0 : capacity + 1u, kFill);
  uint16_t length = capacity;
  const int32_t code = engine.Data(type, 0, in.data(), static_cast<uint32_t>(in.size()),
                                   capacity == kNullOut ? nullptr : out.data(), &length);
  fuzz::Check(out.empty() || out.back() == kFill, "an open wrote past the capacity");
  if (!out.empty()) out.pop_back();
  if (code == vx::kOk) {
    fuzz::Check(capacity != kNullOut, "a sizing call opened an envelope");
    fuzz::Check(length <= capacity, "the open wrote past the capacity");
    out.resize(length);
    return {code, out};
  }
  if (code == vx::kNoRoom) {
    fuzz::Check(capacity == kNullOut || length > capacity, "too small, yet the size fits");
  } else {
    fuzz::Check(length == capacity, "a failed open changed the length");
  }
  fuzz::Check(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == kFill; }),
              "a failed open wrote to the output");
  fuzz::Check(code == vx::kNoRoom || code == vx::kUnsupportedType || code == vx::kBadEnvelope ||
                  code == vx::kInternalError,
              "an open answered a code outside its table");
  return {code, {}};
}

// Opens as the service does: sized by the input's capacity, then again with room on 8.
Opened OpenFully(vx::EnvelopeEngine& engine, int32_t type, const std::vector<uint8_t>& in,
                 uint16_t capacity) {
  Opened first = Open(engine, type, in, capacity);
  if (first.code != vx::kNoRoom) return first;
  uint16_t needed = 0;
  engine.Data(type, 0, in.data(), static_cast<uint32_t>(in.size()), nullptr, &needed);
  return Open(engine, type, in, needed);
}

void OpenRaw(fuzz::Input& input, int32_t type, uint16_t capacity) {
  const std::vector<uint8_t> bytes = input.Rest();
  if (OpenFully(*TheParties().server, type, bytes, capacity).code != vx::kOk) return;
  fuzz::Check(TheParties().made.Take(type, bytes.data(), bytes.size()),
              "bytes that the client did not make for this type, or made once, opened");
}

void OpenTampered(fuzz::Input& input, int32_t type, uint16_t capacity) {
  const uint8_t open_pick = input.U8();
  const int32_t open_type = open_pick == 0xFF ? type : PickType(input);
  std::vector<std::pair<uint16_t, uint8_t>> changes(input.U8() % 8);
  for (auto& change : changes) change = {input.U16(), input.U8()};
  const uint8_t cut = input.U8();
  const std::vector<uint8_t> plain = input.Rest();

  std::vector<uint8_t> envelope;
  const int32_t made = fuzz::Transform(*TheParties().client, type, 1, plain, &envelope);
  if (made != vx::kOk) {
    fuzz::Check(!Configured(type) || plain.size() > 65535 - 108, "a configured type made nothing");
    return;
  }
  const std::vector<uint8_t> original = envelope;
  TheParties().made.Add(type, original);
  for (const auto& [at, flip] : changes) {
    if (!envelope.empty()) envelope[at % envelope.size()] ^= flip;
  }
  if (cut & 0x80) {
    envelope.resize(envelope.size() - std::min<size_t>(envelope.size(), cut & 0x7F));
  } else {
    envelope.insert(envelope.end(), cut, 0);
  }
  const bool intact = envelope == original && open_type == type;
  const Opened opened = OpenFully(*TheParties().server, open_type, envelope, capacity);
  if (!intact) {
    fuzz::Check(opened.code != vx::kOk, "a changed envelope or another type opened");
    return;
  }
  fuzz::Check(opened.code == vx::kOk, "an intact envelope did not open");
  TheParties().made.Take(type, envelope.data(), envelope.size());
  fuzz::Check(opened.data == plain, "an envelope opened to other data");
  fuzz::Check(OpenFully(*TheParties().server, type, envelope, capacity).code == vx::kBadEnvelope,
              "an envelope opened twice");
}

void MakeAndOpen(fuzz::Input& input, int32_t type) {
  const std::vector<uint8_t> plain = input.Rest();
  std::vector<uint8_t> envelope, opened;
  if (fuzz::Transform(*TheParties().server, type, 1, plain, &envelope) != vx::kOk) return;
  fuzz::Check(fuzz::Transform(*TheParties().server, type, 0, envelope, &opened) != vx::kOk,
              "an envelope opened at its maker");
  fuzz::Check(fuzz::Transform(*TheParties().client, type, 0, envelope, &opened) == vx::kOk &&
                  opened == plain,
              "the peer could not open what the server made");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const uint8_t mode = input.U8() % 3;
  const int32_t type = PickType(input);
  const uint16_t capacity = input.U16();
  switch (mode) {
    case 0: OpenRaw(input, type, capacity); break;
    case 1: OpenTampered(input, type, capacity); break;
    default: MakeAndOpen(input, type); break;
  }
  return 0;
}
