#pragma once
// The byte layout of an envelope. All numbers are little-endian.
//
//   offset  size  field
//   0       1     version, 1
//   1       1     scheme: 1 box, 2 signed (must match the type's configured scheme)
//   2       2     reserved, 0
//   4       8     time made: milliseconds since 1970-01-01 UTC, signed
//   12      16    id: random; also the salt of this envelope's own cipher key
//   28      n     the data, enciphered with ChaCha20-Poly1305 (header = associated data)
//   28+n    16    Poly1305 tag
//   44+n    64    signed only: Ed25519 signature of the sender over bytes 0 to 44+n
//
// The envelope's length is the data's length plus the scheme's overhead, so a decode is sized
// from the input length and the header alone.
#include <cstddef>
#include <cstdint>

#include "companions/vx/crypto.h"
#include "companions/vx/replay_cache.h"
#include "companions/vx/scheme.h"

namespace vx::format {

constexpr uint8_t kVersion = 1;
constexpr size_t kHeaderSize = 28;
constexpr size_t kTimeAt = 4, kIdAt = 12;
constexpr size_t kMaxEnvelope = 65535;  // what a 16-bit length can describe

constexpr size_t Overhead(Scheme scheme) {
  return kHeaderSize + crypto::kTagSize + InfoOf(scheme).trailer_bytes;
}

struct Header {
  Scheme scheme = Scheme::kBox;
  int64_t made_ms = 0;
  EnvelopeId id{};
};

void WriteHeader(const Header& header, uint8_t* at);
// False when the bytes are not a header of this version with the expected scheme.
bool ReadHeader(const uint8_t* at, Scheme expected, Header* header);

}  // namespace vx::format
