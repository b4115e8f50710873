/*
 * Drives two envelope engines with matching keys, a client and a server, through their single Data
 * call, and checks result codes, reported lengths and the memory around the buffers. Tests mostly
 * go through Call, which fences the buffers; TwoPass asks for the size first and then does the
 * work, and Made uses it to produce an envelope for a test to open, alter or replay. The engines
 * keep state within a test: a successful opening uses an envelope up, while sizing, a short buffer
 * or a refusal does not, so the order of calls matters. Tests about time put both engines on one
 * settable clock.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>

#include "companions/vx/crypto.h"
#include "companions/vx/envelope_format.h"
#include "companions/vx/key_file.h"
#include "companions/vx/testing/vx_test_support.h"

namespace vx {
namespace {

constexpr uint32_t kOpen = 0, kMake = 1;
// These must agree with the type list given to the fixture: 5000 and 5001 fall in a range with no
// scheme named, which means box, 7 falls in the signed range, and 6 is in no range.
constexpr int32_t kBox = 5000, kOtherBox = 5001, kSigned = 7, kUnconfigured = 6;
constexpr uint8_t kGuard = 0xA5;
// Must stay even: the length cell starts this many bytes into an array aligned for uint16_t, so an
// odd fence would misalign it.
constexpr size_t kFence = 32;

// `length` is the cell as the call left it, whatever the code: the size needed after "too small",
// the entry value after other failures.
struct Result {
  int32_t code;
  uint16_t length;
  std::vector<uint8_t> out;  // the bytes written, on success
};

// Calls Data with `capacity` bytes of output (none: a null output) fenced by guard bytes, and
// the length cell between guard bytes too. Checks what the contract promises: nothing written
// outside the output and the cell, no output unless the call succeeded, and the cell left
// alone by every failure but "too small".
Result Call(EnvelopeEngine& engine, int32_t type, uint32_t direction,
            const std::vector<uint8_t>& in, std::optional<uint16_t> capacity,
            uint16_t cell_on_entry = 0) {
  const size_t room = capacity.value_or(0);
  std::vector<uint8_t> area(kFence + room + kFence, kGuard);
  alignas(uint16_t) uint8_t cell_area[2 * kFence + 2];
  std::memset(cell_area, kGuard, sizeof cell_area);
  uint16_t* cell = reinterpret_cast<uint16_t*>(cell_area + kFence);
  *cell = capacity ? *capacity : cell_on_entry;
  // The entry value is the capacity if there is one, otherwise cell_on_entry, which lets a sizing
  // call prove that its cell was left alone.
  const uint16_t before = *cell;
  // A capacity of 0 still passes a real pointer, unlike no capacity at all. The difference matters
  // for empty data, where 0 bytes of room are enough to succeed but a null output only asks for
  // the size.
  const int32_t code = engine.Data(type, direction, in.data(), uint32_t(in.size()),
                                   capacity ? area.data() + kFence : nullptr, cell);
  const uint16_t length = *cell;
  for (size_t i = 0; i < sizeof cell_area; ++i) {
    if (i != kFence && i != kFence + 1) {
      EXPECT_EQ(cell_area[i], kGuard) << "length cell fence " << i;
    }
  }
  EXPECT_TRUE(code != kOk || length <= room) << length << " written into " << room;
  // Capped at the room so that a wrong length, already reported above, cannot take the loop or the
  // copy below past the area. On failure it is 0, so the whole area must still hold guard bytes.
  const size_t written = code == kOk ? std::min<size_t>(length, room) : 0;
  // Counted rather than checked byte by byte, so an overrun gives one message instead of
  // thousands.
  size_t touched = 0;  // bytes changed outside what the call may write
  for (size_t i = 0; i < area.size(); ++i) {
    if ((i < kFence || i >= kFence + written) && area[i] != kGuard) ++touched;
  }
  EXPECT_EQ(touched, 0u) << room << " bytes of room, " << written << " written, code " << code;
  if (code != kOk && code != kNoRoom) {
    EXPECT_EQ(length, before) << "code " << code;
  }
  return {code, length, {area.begin() + kFence, area.begin() + kFence + written}};
}

// Gives 1, 8, 15 and so on modulo 256. As 7 is odd, the values repeat only after 256 bytes, so
// shifted or swapped data shows up in a comparison.
std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(i * 7 + 1);
  return bytes;
}

// The two-pass call, which every caller of the library uses.
Result TwoPass(EnvelopeEngine& engine, int32_t type, uint32_t direction,
               const std::vector<uint8_t>& in) {
  // For 16 plain bytes and a box type, this call reports 60 and the second gets exactly 60 bytes
  // of room. A code other than "too small" is final and is returned as it is.
  const Result sizing = Call(engine, type, direction, in, std::nullopt);
  if (sizing.code != kNoRoom) return sizing;
  return Call(engine, type, direction, in, sizing.length);
}

std::vector<uint8_t> Made(EnvelopeEngine& engine, int32_t type, const std::vector<uint8_t>& plain) {
  const Result made = TwoPass(engine, type, kMake, plain);
  EXPECT_EQ(made.code, kOk);
  return made.out;
}

// Global because FakeNow is a plain function with no state of its own. It keeps its value from
// test to test, so a test that installs FakeNow must set it first.
std::atomic<int64_t> fake_now_ms{0};
int64_t FakeNow() { return fake_now_ms.load(); }

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(parties_.loaded()); }

  // Declared before the two pointers below, which are initialised from it and borrow its engines;
  // members are initialised in order of declaration.
  test::TwoParties parties_{"5000-5001,7-8:signed,100"};
  EnvelopeEngine* server_ = parties_.server();
  EnvelopeEngine* client_ = parties_.client();
};

TEST_F(EngineTest, TheOverheadIsTheDocumentedLayout) {
  EXPECT_EQ(format::Overhead(Scheme::kBox), 44u);
  // The box overhead plus the 64 bytes of an Ed25519 signature: 44 + 64 = 108.
  EXPECT_EQ(format::Overhead(Scheme::kSigned), 108u);
}

TEST_F(EngineTest, EnvelopesOfBothSchemesRoundTripBothWays) {
  struct Scheme_ {
    int32_t type;
    size_t overhead;
  };
  for (const Scheme_ s : {Scheme_{kBox, format::Overhead(Scheme::kBox)},
                          Scheme_{kSigned, format::Overhead(Scheme::kSigned)}}) {
    for (size_t size : {0, 1, 16, 4096, 8184}) {
      for (auto [maker, opener] : {std::pair{client_, server_}, std::pair{server_, client_}}) {
        SCOPED_TRACE("type " + std::to_string(s.type) + ", " + std::to_string(size) + " bytes");
        const std::vector<uint8_t> plain = Pattern(size);
        const Result sizing = Call(*maker, s.type, kMake, plain, std::nullopt);
        ASSERT_EQ(sizing.code, kNoRoom);
        ASSERT_EQ(sizing.length, size + s.overhead);
        const Result made = Call(*maker, s.type, kMake, plain, sizing.length);
        ASSERT_EQ(made.code, kOk);
        ASSERT_EQ(made.length, size + s.overhead);
        // Sizing must not count as opening, or the real call that follows would be refused as a
        // replay. For size 0 it still answers "too small", because the output is null.
        const Result opening = Call(*opener, s.type, kOpen, made.out, std::nullopt);
        ASSERT_EQ(opening.code, kNoRoom);
        ASSERT_EQ(opening.length, size);
        const Result opened = Call(*opener, s.type, kOpen, made.out, uint16_t(size));
        ASSERT_EQ(opened.code, kOk);
        EXPECT_EQ(opened.out, plain);
      }
    }
  }
}

TEST_F(EngineTest, SizingIsExact) {
  const std::vector<uint8_t> plain = Pattern(100);
  for (int32_t type : {kBox, kSigned}) {
    const std::vector<uint8_t> envelope = Made(*client_, type, plain);
    struct Step {
      EnvelopeEngine* engine;
      uint32_t direction;
      const std::vector<uint8_t>* in;
      size_t needed;
    };
    for (const Step& step : {Step{client_, kMake, &plain, envelope.size()},
                             Step{server_, kOpen, &envelope, plain.size()}}) {
      // For the box type and 100 plain bytes, making is tried with 0 and 143 bytes of room and
      // opening with 0 and 99: one byte short must fail like none at all.
      for (uint16_t capacity : {uint16_t(0), uint16_t(step.needed - 1)}) {
        const Result small = Call(*step.engine, type, step.direction, *step.in, capacity);
        EXPECT_EQ(small.code, kNoRoom);
        EXPECT_EQ(small.length, step.needed);
      }
      // The success must report the bytes written, not the 65535 offered. For opening it also
      // shows that the two short attempts did not use the envelope up.
      const Result roomy = Call(*step.engine, type, step.direction, *step.in, 65535);
      EXPECT_EQ(roomy.code, kOk);
      EXPECT_EQ(roomy.length, step.needed);
    }
  }
}

TEST_F(EngineTest, EveryFlippedBitIsRefusedAndTheOriginalStillOpens) {
  for (int32_t type : {kBox, kSigned}) {
    const std::vector<uint8_t> plain = Pattern(16);
    const std::vector<uint8_t> envelope = Made(*client_, type, plain);
    // Covers header, ciphertext, tag and, for the signed type, signature: 60 bytes or 480 bits for
    // box, 124 bytes or 992 bits for signed.
    for (size_t bit = 0; bit < envelope.size() * 8; ++bit) {
      std::vector<uint8_t> flipped = envelope;
      flipped[bit / 8] ^= uint8_t(1 << (bit % 8));
      ASSERT_EQ(Call(*server_, type, kOpen, flipped, 16).code, kBadEnvelope)
          << "type " << type << ", bit " << bit;
    }
    // Many refused copies carried the same id as the original, so this fails if a refusal records
    // an id.
    EXPECT_EQ(Call(*server_, type, kOpen, envelope, 16).out, plain);
  }
}

TEST_F(EngineTest, BadEnvelopesAreRefusedWithoutOutput) {
  platform::testing::ScratchFolder other_folder;
  const test::Parties strangers = test::MakeParties(other_folder, "5000-5001,7-8:signed,100");
  // Loaded from the server's side, so that it stands where the real opener would and differs only
  // in its keys. The signature test below loads the client's side instead, because there the
  // stranger makes envelopes.
  auto stranger = test::LoadEngine(strangers.server_settings);
  ASSERT_TRUE(stranger);
  const std::vector<uint8_t> plain = Pattern(16);
  const std::vector<uint8_t> box = Made(*client_, kBox, plain);
  const std::vector<uint8_t> signed_ = Made(*client_, kSigned, plain);
  const auto cut = [](std::vector<uint8_t> v, size_t size) {
    v.resize(size);
    return v;
  };
  const auto longer = [](std::vector<uint8_t> v) {
    v.push_back(0);
    return v;
  };
  struct Case {
    const char* name;
    EnvelopeEngine* opener;
    int32_t type;
    std::vector<uint8_t> input;
  };
  const Case cases[] = {
      {"empty", server_, kBox, {}},
      {"header only", server_, kBox, cut(box, format::kHeaderSize)},
      {"one byte short of the overhead", server_, kBox, cut(box, 43)},
      {"truncated by one", server_, kBox, cut(box, box.size() - 1)},
      {"signed, truncated by one", server_, kSigned, cut(signed_, signed_.size() - 1)},
      {"extended by one", server_, kBox, longer(box)},
      {"signed, extended by one", server_, kSigned, longer(signed_)},
      {"opened as another type", server_, kOtherBox, box},
      {"opened as a type of the other scheme", server_, kSigned, box},
      {"signed, opened as a box type", server_, kBox, signed_},
      {"opened by a party with other keys", stranger.get(), kBox, box},
      {"signed, opened by a party with other keys", stranger.get(), kSigned, signed_},
      {"reflected back to its maker", client_, kBox, box},
      {"signed, reflected back to its maker", client_, kSigned, signed_},
      {"larger than any envelope", server_, kBox, std::vector<uint8_t>(65536, 1)},
  };
  for (const Case& c : cases) {
    // The largest possible room is offered, so that a lack of space cannot be what stops the call.
    EXPECT_EQ(Call(*c.opener, c.type, kOpen, c.input, 65535).code, kBadEnvelope) << c.name;
  }
  // None of that used up the envelopes.
  EXPECT_EQ(Call(*server_, kBox, kOpen, box, 16).out, plain);
  EXPECT_EQ(Call(*server_, kSigned, kOpen, signed_, 16).out, plain);
}

// The cipher's tag is checked before the signature: an envelope made without the type's keys
// costs no signature check, and one that passes the tag but not the signature is refused
// without its id reaching the replay cache, so the genuine envelope still opens.
TEST_F(EngineTest, SignaturesAreCheckedOnlyBehindAGoodTag) {
  platform::testing::ScratchFolder other_folder;
  const test::Parties strangers = test::MakeParties(other_folder, "5000-5001,7-8:signed,100");
  auto stranger = test::LoadEngine(strangers.client_settings);
  ASSERT_TRUE(stranger);
  const auto other_signer = crypto::Ed25519Signer::FromSecret(crypto::Key{7, 7, 7});
  ASSERT_TRUE(other_signer);
  constexpr size_t kPlain = 16;
  // The signature comes last and covers all before it: 16 + 28 + 16 = 60, so bytes 0 to 59 are
  // signed and byte 59 is the end of the tag.
  const size_t signature_at = kPlain + format::kHeaderSize + crypto::kTagSize;
  const auto flipped = [](std::vector<uint8_t> v, size_t at) {
    v[at] ^= 0x10;
    return v;
  };
  // Replaces only the signature, leaving header, ciphertext and tag as the client made them. The
  // tag therefore passes and the refusal has to come from the signature check.
  const auto signed_by_another = [&](std::vector<uint8_t> v) {
    EXPECT_TRUE(other_signer->Sign({v.data(), signature_at}, v.data() + signature_at));
    return v;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> genuine;  // what the input is changed from; still opens afterwards
    std::vector<uint8_t> input;
    uint64_t signature_checks;
  };
  std::vector<Case> cases;
  // Each case gets a genuine envelope of its own, since the second loop opens them all and each
  // opens only once.
  const auto add = [&](const char* name, auto change, uint64_t checks) {
    const std::vector<uint8_t> genuine = Made(*client_, kSigned, Pattern(kPlain));
    cases.push_back({name, genuine, change(genuine), checks});
  };
  add(
      "made with other keys", [&](auto) { return Made(*stranger, kSigned, Pattern(kPlain)); }, 0);
  add(
      "header byte flipped", [&](auto v) { return flipped(v, format::kIdAt); }, 0);
  add(
      "ciphertext byte flipped", [&](auto v) { return flipped(v, format::kHeaderSize); }, 0);
  add(
      "tag byte flipped", [&](auto v) { return flipped(v, signature_at - 1); }, 0);
  // The tag does not cover the signature, so a change there gets past the cipher and costs one
  // check.
  add(
      "signature byte flipped", [&](auto v) { return flipped(v, signature_at + 40); }, 1);
  add("signed with another key", signed_by_another, 1);
  for (const Case& c : cases) {
    // The counter spans the whole process and is never reset here, so only the difference over one
    // call means anything.
    const uint64_t before = crypto::Ed25519Verifier::ChecksMade();
    EXPECT_EQ(Call(*server_, kSigned, kOpen, c.input, kPlain).code, kBadEnvelope) << c.name;
    EXPECT_EQ(crypto::Ed25519Verifier::ChecksMade() - before, c.signature_checks) << c.name;
  }
  for (const Case& c : cases) {
    const uint64_t before = crypto::Ed25519Verifier::ChecksMade();
    EXPECT_EQ(Call(*server_, kSigned, kOpen, c.genuine, kPlain).out, Pattern(kPlain)) << c.name;
    EXPECT_EQ(crypto::Ed25519Verifier::ChecksMade() - before, 1u) << c.name;
  }
}

TEST_F(EngineTest, AnEnvelopeOpensOnce) {
  for (int32_t type : {kBox, kSigned}) {
    const std::vector<uint8_t> envelope = Made(*client_, type, Pattern(16));
    EXPECT_EQ(Call(*server_, type, kOpen, envelope, 16).code, kOk);
    EXPECT_EQ(Call(*server_, type, kOpen, envelope, 16).code, kBadEnvelope);
  }
}

TEST_F(EngineTest, OnlyEnvelopesMadeWithinTheWindowOpen) {
  struct Case {
    int64_t age_ms;  // how long before the opener's now the envelope was made
    int32_t code;
  };
  // Past and future have different limits. An envelope 119 s old opens and one 121 s old does not;
  // one from 5000 ms ahead still opens, 5001 ms ahead does not.
  const Case cases[] = {{121000, kBadEnvelope}, {119000, kOk},         {0, kOk},
                        {-5000, kOk},           {-5001, kBadEnvelope}, {-121000, kBadEnvelope}};
  fake_now_ms = EnvelopeEngine::SystemClock();
  server_->SetClock(FakeNow);
  client_->SetClock(FakeNow);
  const int64_t now = fake_now_ms;
  for (const Case& c : cases) {
    // The maker stamps the envelope with the shifted time, then the clock returns to `now` for the
    // opener; an age of -5000 means it was made at now + 5000.
    fake_now_ms = now - c.age_ms;
    const std::vector<uint8_t> envelope = Made(*client_, kBox, Pattern(16));
    fake_now_ms = now;
    // On success this uses the envelope up, yet the sizing call after it is still expected to
    // answer "too small" rather than refuse.
    EXPECT_EQ(Call(*server_, kBox, kOpen, envelope, 16).code, c.code) << "age " << c.age_ms;
    // Sizing looks at the time too, though not at the replay cache.
    EXPECT_EQ(Call(*server_, kBox, kOpen, envelope, std::nullopt).code,
              c.code == kOk ? kNoRoom : kBadEnvelope)
        << "sizing, age " << c.age_ms;
  }
}

TEST_F(EngineTest, NothingMadeBeforeTheSetStartOpens) {
  fake_now_ms = EnvelopeEngine::SystemClock();
  server_->SetClock(FakeNow);
  client_->SetClock(FakeNow);
  const std::vector<uint8_t> before = Made(*client_, kBox, Pattern(16));
  fake_now_ms += 1;
  const std::vector<uint8_t> at_start = Made(*client_, kSigned, Pattern(16));
  // The bound is inclusive: the envelope made in this very millisecond opens, the one made 1 ms
  // earlier does not. Both are far inside the time window, so only the bound can refuse.
  server_->RefuseMadeBefore(fake_now_ms);
  EXPECT_EQ(Call(*server_, kBox, kOpen, before, 16).code, kBadEnvelope);
  EXPECT_EQ(Call(*server_, kSigned, kOpen, at_start, 16).code, kOk);
}

TEST_F(EngineTest, EdgeCallsGiveCleanCodes) {
  const std::vector<uint8_t> none;
  uint16_t length = 100;
  uint8_t out[200];
  // Null input with size 0 is just an empty envelope and is refused as such; null with a size of 5
  // below is a caller's error and gets the internal code.
  EXPECT_EQ(server_->Data(kBox, kOpen, nullptr, 0, out, &length), kBadEnvelope);
  EXPECT_EQ(server_->Data(kBox, kOpen, nullptr, 0, nullptr, &length), kBadEnvelope);
  EXPECT_EQ(server_->Data(kBox, kOpen, nullptr, 5, out, &length), kInternalError);
  EXPECT_EQ(server_->Data(kBox, kMake, out, 5, out + 100, nullptr), kInternalError);
  // None of the calls so far may touch the length, and the next one needs it as its capacity of
  // 100.
  EXPECT_EQ(length, 100);
  // An empty block is a valid envelope; the plain data pointer may then be null.
  ASSERT_EQ(client_->Data(kBox, kMake, nullptr, 0, out, &length), kOk);
  std::vector<uint8_t> envelope(out, out + length);
  EXPECT_EQ(Call(*server_, kBox, kOpen, envelope, 0).code, kOk);
  EXPECT_EQ(Call(*client_, kUnconfigured, kMake, none, 100).code, kUnsupportedType);
  EXPECT_EQ(Call(*client_, -1, kOpen, none, 100).code, kUnsupportedType);
  EXPECT_EQ(Call(*client_, kUnconfigured, kOpen, none, std::nullopt, 77).length, 77);
}

TEST_F(EngineTest, OutputBeyondSixteenBitsIsNoRoomWithTheLengthLeftAlone) {
  // 65535 - 44 = 65491 plain bytes fill the 16-bit length exactly. One more would need 65536,
  // which the cell cannot express, so it keeps its 1234.
  const size_t largest = 65535 - format::Overhead(Scheme::kBox);
  const Result fits = TwoPass(*client_, kBox, kMake, Pattern(largest));
  EXPECT_EQ(fits.code, kOk);
  EXPECT_EQ(fits.length, 65535);
  const Result over = Call(*client_, kBox, kMake, Pattern(largest + 1), std::nullopt, 1234);
  EXPECT_EQ(over.code, kNoRoom);
  EXPECT_EQ(over.length, 1234);
  EXPECT_EQ(Call(*server_, kBox, kOpen, fits.out, 65535).out, Pattern(largest));
}

TEST_F(EngineTest, OnlyTheLowEightBitsOfTheDirectionCount) {
  const std::vector<uint8_t> plain = Pattern(16);
  // The low byte of 0xFFFFFF01 is 1, which makes; that of 0x100 below is 0, which opens.
  const Result made = TwoPass(*client_, kBox, 0xFFFFFF01u, plain);
  ASSERT_EQ(made.code, kOk);
  EXPECT_EQ(Call(*server_, kBox, 0x100u, made.out, 16).out, plain);
}

TEST_F(EngineTest, OverlappingBuffersWork) {
  const std::vector<uint8_t> plain = Pattern(64);
  std::vector<uint8_t> buffer(200);
  std::copy(plain.begin(), plain.end(), buffer.begin());
  uint16_t length = 200;
  // Output starts exactly on the input: 64 plain bytes become 108 in place, so writing the header
  // too early would destroy data not yet read.
  ASSERT_EQ(client_->Data(kBox, kMake, buffer.data(), 64, buffer.data(), &length), kOk);
  const uint16_t made = length;
  // Here the output starts 10 bytes into the envelope being read. `length` still holds 108 and
  // serves as the capacity, and 10 + 108 stays within the 200-byte buffer.
  ASSERT_EQ(server_->Data(kBox, kOpen, buffer.data(), made, buffer.data() + 10, &length), kOk);
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 10, buffer.begin() + 10 + length), plain);
}

}  // namespace
}  // namespace vx
