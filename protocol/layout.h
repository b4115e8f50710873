#pragma once
// Byte layout of the decoded requests and of the answers that the service and its clients
// exchange inside the outer envelope. All 16-bit fields are little-endian and may stand at
// odd offsets, so they are read and written byte by byte.
#include <cstddef>
#include <cstdint>

namespace layout {

constexpr int32_t kOuterEnvelopeBase = 5000;  // outer envelope type = client's tag + this

constexpr uint8_t kCommandRead = 0;
constexpr uint8_t kCommandWrite = 1;

// Request header, common to both requests.
constexpr size_t kHeaderSize = 6;
constexpr size_t kCommandAt = 0, kDataEnvelopeTypeAt = 1, kOffsetAt = 2, kLengthAt = 4;

// Read answer: header, then DataLength bytes of enciphered block.
constexpr size_t kReadAnswerHeaderSize = 8;
constexpr size_t kReadStoreResultAt = 2, kReadEnvelopeResultAt = 4, kReadDataLengthAt = 6;
// Write answer: always 5 bytes.
constexpr size_t kWriteAnswerSize = 5;
constexpr size_t kWriteStoreResultAt = 1, kWriteEnvelopeResultAt = 3;
// The store result of a request that the client's class may not make: the service's own,
// since no store code uses it.
constexpr uint16_t kAccessDenied = 10;

constexpr size_t kBlockSize = 4096;         // largest plain block between store and envelope
constexpr size_t kAnswerBufferSize = 8192;  // largest read answer before the outer envelope
constexpr size_t kReadDataCapacity = kAnswerBufferSize - kReadAnswerHeaderSize;

inline uint16_t GetU16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | (at[1] << 8)); }
inline void PutU16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value & 0xFF);
  at[1] = static_cast<uint8_t>(value >> 8);
}

}  // namespace layout
