#pragma once
// CRC-32 as zlib computes it (reflected polynomial 0xEDB88320), eight bytes per step with
// the tables of all eight byte positions: the journal checks every byte it writes and
// replays, and a byte per step was a visible part of each write.
#include <array>
#include <cstddef>
#include <cstdint>

namespace qk {

namespace crc32_detail {

using Tables = std::array<std::array<uint32_t, 256>, 8>;

// tables[k][b]: the CRC of byte b followed by k zero bytes.
constexpr Tables MakeTables() {
  Tables tables{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? 0xEDB88320 ^ (c >> 1) : c >> 1;
    tables[0][i] = c;
  }
  for (size_t k = 1; k < 8; ++k) {
    for (size_t i = 0; i < 256; ++i) {
      const uint32_t c = tables[k - 1][i];
      tables[k][i] = (c >> 8) ^ tables[0][c & 0xFF];
    }
  }
  return tables;
}

inline constexpr Tables kTables = MakeTables();

// Little-endian whatever the machine, so that the value never depends on it.
inline uint32_t Load32(const uint8_t* at) {
  return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

}  // namespace crc32_detail

class Crc32 {
 public:
  void Add(const void* data, size_t size) {
    const auto& t = crc32_detail::kTables;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    uint32_t state = state_;
    for (; size >= 8; bytes += 8, size -= 8) {
      const uint32_t low = state ^ crc32_detail::Load32(bytes);
      const uint32_t high = crc32_detail::Load32(bytes + 4);
      state = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^
              t[4][low >> 24] ^ t[3][high & 0xFF] ^ t[2][(high >> 8) & 0xFF] ^
              t[1][(high >> 16) & 0xFF] ^ t[0][high >> 24];
    }
    for (; size > 0; ++bytes, --size) state = t[0][(state ^ *bytes) & 0xFF] ^ (state >> 8);
    state_ = state;
  }
  uint32_t Value() const { return ~state_; }

 private:
  uint32_t state_ = 0xFFFFFFFF;
};

}  // namespace qk
