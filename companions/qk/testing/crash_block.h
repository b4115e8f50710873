#pragma once
// The blocks of the crash test: write number n puts its own 4 KiB block, made from n alone,
// at the block position that n picks, so that any block read back names the write it came
// from, or shows that it is torn.
#include <cstdint>
#include <optional>
#include <vector>

namespace qktest {

constexpr uint32_t kCrashBlockSize = 4096;
constexpr uint32_t kCrashBlocks = 16;

uint32_t CrashBlockIndex(uint64_t write_number);
std::vector<uint8_t> CrashBlock(uint64_t write_number);
// The write a block came from: 0 for a block never written (all zeros), nothing for a block
// that is not wholly one write's.
std::optional<uint64_t> CrashBlockWrite(const std::vector<uint8_t>& block);

}  // namespace qktest
