/*
 * Builds and recognises test blocks that depend on a write number and nothing else. The number
 * fills the first eight bytes and seeds a chain of mixed words for the rest; recognition reads it
 * back, rebuilds the block and compares every byte.
 */
#include "companions/qk/testing/crash_block.h"

#include <algorithm>

namespace qktest {

namespace {

// splitmix64: every bit of the result depends on every bit of the input.
uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

uint32_t CrashBlockIndex(uint64_t write_number) {
  return static_cast<uint32_t>(Mix(write_number) % kCrashBlocks);
}

std::vector<uint8_t> CrashBlock(uint64_t write_number) {
  std::vector<uint8_t> block(kCrashBlockSize);
  // Low byte first: write 258 starts with 2, 1 and six zeros.
  for (uint32_t i = 0; i < 8; ++i) block[i] = static_cast<uint8_t>(write_number >> (8 * i));
  uint64_t state = write_number;
  for (uint32_t i = 8; i < kCrashBlockSize; i += 8) {
    state = Mix(state);
    for (uint32_t j = 0; j < 8; ++j) block[i + j] = static_cast<uint8_t>(state >> (8 * j));
  }
  return block;
}

std::optional<uint64_t> CrashBlockWrite(const std::vector<uint8_t>& block) {
  if (std::all_of(block.begin(), block.end(), [](uint8_t b) { return b == 0; })) return 0;
  uint64_t write_number = 0;
  for (uint32_t i = 0; i < 8; ++i) write_number |= uint64_t{block[i]} << (8 * i);
  // Zero already stands for a block never written, so no real write may carry it.
  if (write_number == 0 || block != CrashBlock(write_number)) return std::nullopt;
  return write_number;
}

}  // namespace qktest
