/*
 * Writes and parses the fixed header ahead of an envelope's ciphertext; neither direction checks
 * length, so callers must supply kHeaderSize bytes.
 */
#include "companions/vx/envelope_format.h"

#include <cstring>

namespace vx::format {

void WriteHeader(const Header& header, uint8_t* at) {
  at[0] = kVersion;
  at[1] = static_cast<uint8_t>(header.scheme);
  at[2] = at[3] = 0;
  const uint64_t made = static_cast<uint64_t>(header.made_ms);
  // Lowest byte first on any host: 0x0102 becomes 02 01, then six zeros.
  for (size_t i = 0; i < 8; ++i) at[kTimeAt + i] = static_cast<uint8_t>(made >> (8 * i));
  std::memcpy(at + kIdAt, header.id.data(), header.id.size());
}

bool ReadHeader(const uint8_t* at, Scheme expected, Header* header) {
  if (at[0] != kVersion || at[1] != static_cast<uint8_t>(expected) || at[2] != 0 || at[3] != 0) {
    return false;
  }
  uint64_t made = 0;
  // Widened before shifting: a byte promotes only to int, too narrow for shifts up to 56.
  for (size_t i = 0; i < 8; ++i) made |= uint64_t{at[kTimeAt + i]} << (8 * i);
  header->scheme = expected;
  header->made_ms = static_cast<int64_t>(made);
  std::memcpy(header->id.data(), at + kIdAt, header->id.size());
  return true;
}

}  // namespace vx::format
