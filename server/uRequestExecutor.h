#pragma once
// Carries out an accepted request against the data store and envelope libraries and builds
// its answer in a fixed buffer: the worker's block and answer buffers, reused every time.
#include <cstdint>
#include <span>

#include "protocol/layout.h"

class TRequestExecutor {
 public:
  // `request` has passed validation. The answer stays valid until the next call.
  std::span<const uint8_t> Execute(const uint8_t* request);

 private:
  std::span<const uint8_t> Read(uint8_t type, uint16_t offset, uint16_t length);
  std::span<const uint8_t> Write(uint8_t type, uint16_t offset, const uint8_t* data,
                                 uint16_t length);

  uint8_t BlockBuffer[layout::kBlockSize];
  uint8_t AnswerBuffer[layout::kAnswerBufferSize];
};
