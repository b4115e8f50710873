// The journal's CRC-32: the values zlib gives, however the bytes are split and aligned.
#include "companions/qk/crc32.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

uint32_t Of(const void* data, size_t size) {
  qk::Crc32 crc;
  crc.Add(data, size);
  return crc.Value();
}

// 31 is odd, so the bytes take all 256 values before repeating: 7, 38, 69 and so on. Swapped or
// skipped neighbours therefore change the input.
std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + 7);
  return bytes;
}

TEST(QkCrc32, KnownValues) {
  const struct {
    std::string bytes;
    uint32_t crc;
  } cases[] = {
      {"", 0},
      {"a", 0xE8B7BE43},
      {"123456789", 0xCBF43926},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339},
      {std::string(8, '\xFF'), 0x2144DF1C},
      {std::string(4096, '\0'), 0xC71C0011},
  };
  // Inputs under 8 bytes use only the bytewise tail, the 8-byte one takes a single wide step, and
  // "123456789" needs both.
  for (const auto& c : cases) {
    EXPECT_EQ(Of(c.bytes.data(), c.bytes.size()), c.crc) << c.bytes.size() << " bytes";
  }
  const std::vector<uint8_t> block = Pattern(4096);
  EXPECT_EQ(Of(block.data(), block.size()), 0x5D1C4EE3u);
}

TEST(QkCrc32, AnySplitAndAlignmentGivesTheSameValue) {
  const std::vector<uint8_t> bytes = Pattern(4096 + 64);
  // Starts 0 to 8 cover every alignment within eight bytes. The furthest read ends at 8 + 4151 =
  // 4159, inside the 4160 bytes.
  for (size_t start = 0; start < 9; ++start) {
    for (size_t size : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{63},
                        size_t{4096}, size_t{4096 + 55}}) {
      const uint32_t whole = Of(bytes.data() + start, size);
      // The + 1 keeps the step above zero for sizes under 5. Size 9 steps by 2 and is cut at 0, 2,
      // 4, 6 and 8, so empty first parts are covered too.
      for (size_t cut = 0; cut <= size; cut += size / 5 + 1) {
        qk::Crc32 split;
        split.Add(bytes.data() + start, cut);
        split.Add(bytes.data() + start + cut, size - cut);
        EXPECT_EQ(split.Value(), whole) << start << "+" << size << " cut at " << cut;
      }
    }
  }
  // The eight-byte steps against a byte at a time.
  uint32_t state = 0xFFFFFFFF;
  // This works bit by bit without the tables, so a wrong table entry cannot affect both sides
  // alike.
  for (uint8_t byte : bytes) {
    state ^= byte;
    for (int bit = 0; bit < 8; ++bit) state = (state & 1) ? 0xEDB88320 ^ (state >> 1) : state >> 1;
  }
  EXPECT_EQ(Of(bytes.data(), bytes.size()), ~state);
}

}  // namespace
