/*
 * Checks the verdict and the exact wording of RequestRejection by calling it directly, without a
 * request record or a log. The table varies size, command and data with a decode result of 0; the
 * two tests after it hold a good header fixed and vary the decode result.
 */
#include "server/uRequestProtocol.h"

#include <gtest/gtest.h>

#include <vector>

#include "libs/uEnvelopeLib.h"

namespace {

struct ValidationCase {
  const char* name;
  int32_t decode_result;
  std::vector<uint8_t> decoded;  // empty with has_data false: decoding produced no data
  bool has_data;
  const char* rejection;  // null: accepted; texts after the envelope text are checked whole
};

// Builds a six-byte header ending in the length, low byte first, followed by `extra` filler bytes.
// The claimed length and the real one are independent: Header(1, 12, 10) claims 12 data bytes but
// carries 10, in 16 bytes overall.
std::vector<uint8_t> Header(uint8_t command, uint16_t length, size_t extra = 0) {
  std::vector<uint8_t> bytes = {command,
                                1,
                                0x10,
                                0x00,
                                static_cast<uint8_t>(length & 0xFF),
                                static_cast<uint8_t>(length >> 8)};
  bytes.resize(bytes.size() + extra, 0xAB);
  return bytes;
}

class Validation : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(Validation, AcceptsOrRejectsWithItsMessage) {
  const ValidationCase& c = GetParam();
  static const uint8_t kNoBytes[1] = {};  // decoded, but to zero bytes: a valid address
  // An empty vector may return a null pointer from data(), which would be taken for no data, so
  // that case gets an address of its own.
  const uint8_t* data = !c.has_data ? nullptr : c.decoded.empty() ? kNoBytes : c.decoded.data();
  // Zero bytes have no command byte and leave the command at 0, which is why "emptyDecoded"
  // expects the message for a read.
  const uint8_t command = c.decoded.empty() ? 0 : c.decoded[0];
  auto rejection =
      RequestRejection(c.decode_result, static_cast<uint16_t>(c.decoded.size()), command, data);
  if (!c.rejection) {
    EXPECT_FALSE(rejection.has_value()) << *rejection;
  } else {
    ASSERT_TRUE(rejection.has_value());
    EXPECT_EQ(*rejection, c.rejection);
  }
}

// "read" claims 4096 bytes and passes, since a read's length field is the amount asked for and is
// not compared with the message size. "commandTwoShort" shows that an unknown command is reported
// before any size is looked at.
INSTANTIATE_TEST_SUITE_P(
    Cases, Validation,
    ::testing::Values(
        ValidationCase{"read", 0, Header(0, 4096), true, nullptr},
        ValidationCase{"readLengthZero", 0, Header(0, 0), true, nullptr},
        ValidationCase{"readSeven", 0, Header(0, 1, 1), true,
                       "Size of ReadQKRequest = 7. Must be = 6"},
        ValidationCase{
            "readFive", 0, {0, 1, 0, 0, 0}, true, "Size of ReadQKRequest = 5. Must be = 6"},
        ValidationCase{"writeEmpty", 0, Header(1, 0), true, nullptr},
        ValidationCase{"write", 0, Header(1, 10, 10), true, nullptr},
        ValidationCase{
            "writeFive", 0, {1, 1, 0, 0, 0}, true, "Size of WriteQKRequest = 5. Must be >= 6"},
        ValidationCase{"writeLengthMismatch", 0, Header(1, 12, 10), true,
                       "Size of WriteData (in WriteQKRequest) = 10. Must be = 12"},
        ValidationCase{"commandTwo", 0, Header(2, 0), true, "Unkown command: 2"},
        ValidationCase{"commandTwoShort", 0, {2}, true, "Unkown command: 2"},
        ValidationCase{"command255", 0, Header(255, 0, 3), true, "Unkown command: 255"},
        ValidationCase{"emptyDecoded", 0, {}, true, "Size of ReadQKRequest = 0. Must be = 6"},
        ValidationCase{"noData", 0, {}, false, "Decoded request holds no data"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Validation, DecodeFailureNamesTheCodeInTwoHexPlaces) {
  // Two places are the minimum, filled with a space: 1 gives "($ 1)", while 0x1234 keeps all four
  // digits. -1 is cut to its low 16 bits and shows as FFFF.
  struct {
    int32_t code;
    const char* shown;
  } cases[] = {{9, "($ 9)"},   {1, "($ 1)"},        {252, "($FC)"},
               {255, "($FF)"}, {0x1234, "($1234)"}, {-1, "($FFFF)"}};
  for (const auto& c : cases) {
    // The size and command checks are skipped: the header here would pass them.
    auto header = Header(0, 0);
    auto rejection = RequestRejection(c.code, 6, 0, header.data());
    ASSERT_TRUE(rejection.has_value()) << c.code;
    EXPECT_EQ(*rejection, "Decode Request Error: " +
                              EnvelopeErrorText(static_cast<uint16_t>(c.code)) + c.shown);
  }
}

TEST(Validation, OnlyTheLowSixteenBitsOfTheDecodeResultCount) {
  auto header = Header(0, 0);
  // 0x10000 has only zeros in its low 16 bits, so it counts as success and the valid header is
  // accepted.
  EXPECT_FALSE(RequestRejection(0x10000, 6, 0, header.data()).has_value());
}

}  // namespace
