/*
 * Pins down the exact bytes of the requests, the acceptance and refusal of answers, and which
 * result codes have texts. Request tests compare against literal bytes, so a change of field
 * position or byte order shows up. Answer tests run from one table, where ParseAs brings both
 * answer kinds into a common form.
 */
#include "client/protocol.h"

#include <gtest/gtest.h>

#include "client/result_text.h"

namespace client {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(Protocol, ReadRequestIsTheHeaderAlone) {
  // Two different bytes in each 16-bit field reveal the byte order: 0x1234 must appear as 0x34,
  // 0x12.
  EXPECT_EQ(MakeReadRequest(7, 0x1234, 0x0FED), (Bytes{0, 7, 0x34, 0x12, 0xED, 0x0F}));
}

TEST(Protocol, WriteRequestCarriesTheSealedBlockAndItsSize) {
  // 300 is 0x012C, so Length needs both of its bytes: 0x2C, then 0x01.
  Bytes sealed(300, 0xAB);
  Bytes request = MakeWriteRequest(200, 0xFFFF, sealed);
  ASSERT_EQ(request.size(), 306u);
  EXPECT_EQ(Bytes(request.begin(), request.begin() + 6), (Bytes{1, 200, 0xFF, 0xFF, 0x2C, 0x01}));
  EXPECT_EQ(Bytes(request.begin() + 6, request.end()), sealed);
  // An empty block still gives a valid request, the header alone with Length 0.
  EXPECT_EQ(MakeWriteRequest(1, 5, {}), (Bytes{1, 1, 5, 0, 0, 0}));
}

enum Kind { kRead, kWrite };

// One row: the answer's bytes and either a piece of the expected complaint or the expected fields.
struct AnswerCase {
  const char* name;
  Kind kind;
  Bytes answer;
  const char* mistake;  // part of the expected complaint; empty when well formed
  uint16_t store_result, envelope_result;
  size_t data_size;
};

struct Parsed {
  std::string mistake;
  uint16_t store_result = 0, envelope_result = 0;
  size_t data_size = 0;
};

// A write answer has no data, so its data_size stays 0. Read answers are parsed as if data type 1
// had been requested, which is why the "other type" row, carrying type 2, must fail.
Parsed ParseAs(Kind kind, const Bytes& answer) {
  Parsed parsed;
  if (kind == kWrite) {
    WriteAnswer write;
    parsed.mistake = ParseWriteAnswer(answer, &write);
    parsed.store_result = write.store_result;
    parsed.envelope_result = write.envelope_result;
    return parsed;
  }
  ReadAnswer read;
  parsed.mistake = ParseReadAnswer(answer, 1, &read);
  parsed.store_result = read.store_result;
  parsed.envelope_result = read.envelope_result;
  parsed.data_size = read.sealed_data.size();
  // Checks that the data is a view that starts right behind the 8-byte header, and not a copy. An
  // empty span has no position worth comparing.
  if (!read.sealed_data.empty()) {
    EXPECT_EQ(read.sealed_data.data(), answer.data() + 8);
  }
  return parsed;
}

TEST(Protocol, Answers) {
  // The rows with a store or envelope error expect no complaint, since such answers are well
  // formed. The size rows lie just beside the valid sizes, such as 7 bytes for a read header of 8,
  // or 4 and 6 bytes for a write answer of 5.
  const AnswerCase cases[] = {
      {"block", kRead, {0, 1, 0, 0, 0, 0, 3, 0, 9, 8, 7}, "", 0, 0, 3},
      {"empty read", kRead, {0, 1, 0, 0, 0, 0, 0, 0}, "", 0, 0, 0},
      {"store error", kRead, {0, 1, 2, 0, 0, 0, 0, 0}, "", 2, 0, 0},
      {"envelope error", kRead, {0, 1, 0, 0, 8, 0, 0, 0}, "", 0, 8, 0},
      {"little-endian", kRead, {0, 1, 0x34, 0x12, 0xFE, 0x00, 0, 0}, "", 0x1234, 254, 0},
      {"empty", kRead, {}, "shorter than its 8-byte header", 0, 0, 0},
      {"short", kRead, {0, 1, 0, 0, 0, 0, 0}, "shorter than its 8-byte header", 0, 0, 0},
      {"write answer", kRead, {1, 0, 0, 0, 0, 0, 0, 0}, "command 1, expected 0", 0, 0, 0},
      {"other type", kRead, {0, 2, 0, 0, 0, 0, 0, 0}, "data envelope type 2, expected 1", 0, 0, 0},
      {"data missing", kRead, {0, 1, 0, 0, 0, 0, 4, 0, 1, 2, 3}, "announces 4 data bytes", 0, 0, 0},
      {"data left over", kRead, {0, 1, 0, 0, 0, 0, 0, 0, 1}, "announces 0 data bytes", 0, 0, 0},
      {"written", kWrite, {1, 0, 0, 0, 0}, "", 0, 0, 0},
      {"odd offsets", kWrite, {1, 0x02, 0x01, 0x09, 0x00}, "", 0x0102, 9, 0},
      {"write store error", kWrite, {1, 6, 0, 0, 0}, "", 6, 0, 0},
      {"short write", kWrite, {1, 0, 0, 0}, "write answer of 4 bytes, expected 5", 0, 0, 0},
      {"long write", kWrite, {1, 0, 0, 0, 0, 0}, "write answer of 6 bytes, expected 5", 0, 0, 0},
      {"read answer", kWrite, {0, 0, 0, 0, 0}, "command 0, expected 1", 0, 0, 0},
  };
  for (const AnswerCase& c : cases) {
    const Parsed parsed = ParseAs(c.kind, c.answer);
    // An empty string starts with its terminating zero, so this is true only for rows that expect
    // a complaint. The numbers in those rows are not compared.
    if (*c.mistake) {
      EXPECT_NE(parsed.mistake.find(c.mistake), std::string::npos)
          << c.name << ": " << parsed.mistake;
      continue;
    }
    EXPECT_EQ(parsed.mistake, "") << c.name;
    EXPECT_EQ(parsed.store_result, c.store_result) << c.name;
    EXPECT_EQ(parsed.envelope_result, c.envelope_result) << c.name;
    EXPECT_EQ(parsed.data_size, c.data_size) << c.name;
  }
}

TEST(ResultText, KnownCodesHaveTextsOthersAreUnknown) {
  for (int32_t code : {0, 1, 2, 3, 5, 6, 7, 10, 252, 254, 255}) {
    EXPECT_NE(StoreResultText(code), "unknown error") << code;
  }
  for (int32_t code : {0, 1, 8, 9, 252, 254, 255}) {
    EXPECT_NE(EnvelopeResultText(code), "unknown error") << code;
  }
  // Takes gaps between known codes, a value past a run of them and a negative one. Code 2 is known
  // for the store but not for the envelope, so the two tables must stay separate.
  for (int32_t code : {4, 11, 253, -1}) EXPECT_EQ(StoreResultText(code), "unknown error");
  EXPECT_EQ(StoreResultText(10), "access denied by the service's rights");
  for (int32_t code : {2, 253, -1}) EXPECT_EQ(EnvelopeResultText(code), "unknown error");
  // Failed reads and failed writes must stay distinguishable to the user.
  EXPECT_NE(StoreResultText(5), StoreResultText(6));
}

}  // namespace
}  // namespace client
