// A decoded request on its way to an answer: the acceptance rules, then, for an accepted one,
// the executor against the real store and envelope libraries, loaded from a folder of their
// own. The answer must have its layout's length and fields, a read must return what the
// writes before it wrote (a model of the store is kept beside it), and only a write whose
// data envelope the client made for it, untouched and not seen before, may change the store.
//
// Input: decode selector (below 0xF0: decoded), kind, then per kind:
//   0 the decoded request's bytes as they are
//   1 type, offset, length delta, mutation count, mutations (position, xor), block: a write
//     whose data the client sealed
//   2 offset: the last sealed write's data sent again
//   3 type, offset, length: a read
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <span>

#include "companions/vx/envelope_engine.h"
#include "fuzz/support.h"
#include "libs/uEnvelopeLib.h"
#include "libs/uStoreLib.h"
#include "protocol/layout.h"
#include "server/uRequestExecutor.h"
#include "server/uRequestProtocol.h"

namespace {

constexpr size_t kStoreSize = 65536;
constexpr uint16_t kOutOfBounds = 2, kNoRoom = 8, kUnsupported = 1;
constexpr size_t kBoxOverhead = 44, kSignedOverhead = 108;  // types 10 to 19 are signed

struct World {
  std::unique_ptr<vx::EnvelopeEngine> client;
  std::vector<uint8_t> store = std::vector<uint8_t>(kStoreSize, 0);  // what the store must hold
  std::vector<uint8_t> last_sealed;
  fuzz::MadeEnvelopes made;  // data envelopes the client sealed, not yet opened
  TRequestExecutor executor;
};

World& TheWorld() {
  static World* world = [] {
    const std::string& folder = fuzz::ScratchFolder();
    for (const char* library : {"QK.so", "VX.so"}) {
      std::filesystem::copy_file(std::string(FUZZ_LIBRARY_FOLDER "/") + library,
                                 folder + "/" + library,
                                 std::filesystem::copy_options::overwrite_existing);
    }
    fuzz::WriteFile(folder + "/QK.ini", "[Type2]\nPath=QK.dat\nSize=65536\nCreate=yes\n");
    const fuzz::Parties parties = fuzz::MakeParties(folder);
    SetEnvelopeLibraryNameForTests(folder + "/VX.dll");
    LoadEnvelopeLibrary();
    LoadStoreLibrary(folder + "/QK.dll");
    if (StoreInitialize(2) != 0) fuzz::Fail("the store did not open");
    auto* made = new World;
    made->client = fuzz::LoadEngine(parties.client_settings);
    return made;
  }();
  return *world;
}

bool Configured(uint8_t type) { return type <= 19; }

int32_t PickDecodeResult(uint8_t pick) {
  // The codes the library gives, and codes whose low 16 bits are 0 or not.
  static constexpr int32_t kCodes[] = {1, 8, 9, 254, 252, 255, 0x10000, 0x10009, -1, 0x7FFF0000};
  return pick < 0xF0 ? 0 : kCodes[(pick - 0xF0) % std::size(kCodes)];
}

std::vector<uint8_t> Header(uint8_t command, uint8_t type, uint16_t offset, uint16_t length) {
  std::vector<uint8_t> bytes(layout::kHeaderSize);
  bytes[layout::kCommandAt] = command;
  bytes[layout::kDataEnvelopeTypeAt] = type;
  layout::PutU16(bytes.data() + layout::kOffsetAt, offset);
  layout::PutU16(bytes.data() + layout::kLengthAt, length);
  return bytes;
}

// What the request must lead to, from the rules alone: the rejection's message begins so, or
// an empty text when it is accepted.
std::string ExpectedRejection(int32_t decode_result, const std::vector<uint8_t>& request) {
  if (static_cast<uint16_t>(decode_result) != 0) return "Decode Request Error: ";
  const size_t size = request.size();
  const uint8_t command = size ? request[0] : 0;
  if (command == layout::kCommandRead) return size == 6 ? "" : "Size of ReadQKRequest = ";
  if (command != layout::kCommandWrite) return kUnknownCommandText;
  if (size < 6) return "Size of WriteQKRequest = ";
  return layout::GetU16(request.data() + layout::kLengthAt) == size - 6
             ? ""
             : "Size of WriteData (in WriteQKRequest) = ";
}

// The block a write carries, when the client sealed it and nothing changed it since.
struct SealedBlock {
  std::vector<uint8_t> block;
};

void CheckRead(const std::vector<uint8_t>& request, std::span<const uint8_t> answer) {
  const uint8_t type = request[1];
  const uint16_t offset = layout::GetU16(&request[layout::kOffsetAt]);
  const uint16_t length = layout::GetU16(&request[layout::kLengthAt]);
  fuzz::Check(answer.size() >= layout::kReadAnswerHeaderSize, "a read answer without its header");
  const uint16_t store = layout::GetU16(&answer[layout::kReadStoreResultAt]);
  const uint16_t envelope = layout::GetU16(&answer[layout::kReadEnvelopeResultAt]);
  const uint16_t data_length = layout::GetU16(&answer[layout::kReadDataLengthAt]);
  fuzz::Check(answer.size() == layout::kReadAnswerHeaderSize + data_length,
              "a read answer's length differs from its DataLength");
  fuzz::Check(answer[0] == 0 && answer[1] == type, "a read answer's command or type changed");
  fuzz::Check(data_length <= layout::kReadDataCapacity, "a read answer beyond its capacity");
  if (store != 0 || envelope != 0 || length == 0) {
    fuzz::Check(data_length == 0, "a failed or empty read carries data");
  }
  const bool beyond = length > layout::kBlockSize || size_t{offset} + length > kStoreSize;
  const uint16_t want_store = length == 0 ? 0 : beyond ? kOutOfBounds : 0;
  fuzz::Check(store == want_store, "a read's store result differs from the store's bounds");
  if (length == 0 || store != 0) {
    fuzz::Check(envelope == 0, "a read that read nothing was enciphered");
    return;
  }
  fuzz::Check(envelope == (Configured(type) ? 0 : kUnsupported), "a read's envelope result");
  if (envelope != 0) return;
  std::vector<uint8_t> plain;
  const std::vector<uint8_t> sealed(answer.begin() + layout::kReadAnswerHeaderSize, answer.end());
  fuzz::Check(fuzz::Transform(*TheWorld().client, type, 0, sealed, &plain) == 0,
              "the client cannot open a read's data");
  World& world = TheWorld();
  fuzz::Check(plain.size() == length &&
                  std::equal(plain.begin(), plain.end(), world.store.begin() + offset),
              "a read returned other bytes than were written");
}

void CheckWrite(const std::vector<uint8_t>& request, const std::optional<SealedBlock>& sealed,
                std::span<const uint8_t> answer) {
  const uint16_t offset = layout::GetU16(&request[layout::kOffsetAt]);
  const uint16_t length = layout::GetU16(&request[layout::kLengthAt]);
  fuzz::Check(answer.size() == layout::kWriteAnswerSize && answer[0] == 1,
              "a write answer of another length or command");
  const uint16_t store = layout::GetU16(&answer[layout::kWriteStoreResultAt]);
  const uint16_t envelope = layout::GetU16(&answer[layout::kWriteEnvelopeResultAt]);
  if (length == 0 || envelope != 0) fuzz::Check(store == 0, "a write not deciphered was stored");
  if (length == 0) {
    fuzz::Check(envelope == 0, "an empty write was deciphered");
    return;
  }
  World& world = TheWorld();
  const uint8_t type = request[layout::kDataEnvelopeTypeAt];
  const uint8_t* data = request.data() + layout::kHeaderSize;
  if (!sealed) {
    if (envelope != 0) return;
    // Only data that the client sealed in an earlier input, and that never opened, may open.
    fuzz::Check(world.made.Take(type, data, length),
                "data the client did not seal for this type, or sealed before, was accepted");
    const size_t size = length - (type >= 10 ? kSignedOverhead : kBoxOverhead);
    fuzz::Check(store == (offset + size > kStoreSize ? kOutOfBounds : 0), "a write's store result");
    // Its block is not known here: what the store now holds there becomes the model's.
    if (store == 0 && StoreReadData(world.store.data() + offset, offset, size) != 0) {
      fuzz::Fail("the store cannot be read back");
    }
    return;
  }
  const std::vector<uint8_t>& block = sealed->block;
  if (block.size() > layout::kBlockSize) {
    fuzz::Check(envelope == kNoRoom, "a block beyond 4096 bytes was not refused as too long");
    return;
  }
  fuzz::Check(envelope == 0, "a sealed block did not open");
  world.made.Take(type, data, length);
  const bool beyond = offset + block.size() > kStoreSize;
  fuzz::Check(store == (beyond ? kOutOfBounds : 0), "a write's store result");
  if (store == 0) std::copy(block.begin(), block.end(), world.store.begin() + offset);
}

struct Request {
  std::vector<uint8_t> bytes;
  std::optional<SealedBlock> sealed;
  std::vector<uint8_t> sealed_data;  // kept for a replay once the write was carried out
};

Request Unsealed(std::vector<uint8_t> bytes, const std::vector<uint8_t>& data = {}) {
  Request request;
  request.bytes = std::move(bytes);
  request.bytes.insert(request.bytes.end(), data.begin(), data.end());
  return request;
}

Request SealedWrite(fuzz::Input& input) {
  const uint8_t type = input.U8();
  const uint16_t offset = input.U16();
  const auto delta = static_cast<int8_t>(input.U8());
  std::vector<std::pair<uint16_t, uint8_t>> changes(input.U8() % 4);
  for (auto& change : changes) change = {input.U16(), input.U8()};
  const std::vector<uint8_t> block = input.Rest();
  std::vector<uint8_t> data;
  if (fuzz::Transform(*TheWorld().client, type, 1, block, &data) == 0) {
    TheWorld().made.Add(type, data);
  } else {
    data = block;
  }
  const std::vector<uint8_t> original = data;
  for (const auto& [at, flip] : changes) {
    if (!data.empty()) data[at % data.size()] ^= flip;
  }
  const auto length = static_cast<uint16_t>(data.size() + delta);
  Request request = Unsealed(Header(1, type, offset, length), data);
  if (Configured(type) && data == original) {
    request.sealed = SealedBlock{block};
    request.sealed_data = data;
  }
  return request;
}

Request Replay(fuzz::Input& input) {
  const std::vector<uint8_t>& data = TheWorld().last_sealed;
  const uint8_t type = input.U8();
  const uint16_t offset = input.U16();
  return Unsealed(Header(1, type, offset, static_cast<uint16_t>(data.size())), data);
}

Request Build(fuzz::Input& input) {
  switch (input.U8() % 4) {
    case 0: return Unsealed(input.Rest());
    case 1: return SealedWrite(input);
    case 2: return Replay(input);
    default: {
      const uint8_t type = input.U8();
      const uint16_t offset = input.U16();
      return Unsealed(Header(0, type, offset, input.U16()));
    }
  }
}

}  // namespace

// The libraries are set up before the first input, so a failing set-up is not taken for a
// finding of some input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  TheWorld();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const int32_t decode_result = PickDecodeResult(input.U8());
  const Request request = Build(input);
  if (request.bytes.size() > 0xFFFF) return 0;  // the envelope library describes no more
  const auto decoded_length = static_cast<uint16_t>(request.bytes.size());
  const uint8_t command = decoded_length ? request.bytes[0] : 0;
  // Exactly as long as the decoded request, as the service holds it: an overread shows.
  const auto decoded = std::make_unique<uint8_t[]>(decoded_length);
  std::copy(request.bytes.begin(), request.bytes.end(), decoded.get());
  const std::optional<std::string> rejection =
      RequestRejection(decode_result, decoded_length, command, decoded.get());
  const std::string expected = ExpectedRejection(decode_result, request.bytes);
  if (!expected.empty()) {
    fuzz::Check(rejection && rejection->rfind(expected, 0) == 0,
                "a request was accepted, or rejected for another reason");
    return 0;
  }
  fuzz::Check(!rejection, "a valid request was rejected");
  World& world = TheWorld();
  const std::span<const uint8_t> answer = world.executor.Carry(decoded.get(), nullptr).Answer;
  if (command == layout::kCommandRead) {
    CheckRead(request.bytes, answer);
  } else {
    CheckWrite(request.bytes, request.sealed, answer);
    if (request.sealed) world.last_sealed = request.sealed_data;
  }
  return 0;
}
