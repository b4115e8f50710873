#pragma once
// The requests a client sends and the answers it gets, inside the outer envelope.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace client {

std::vector<uint8_t> MakeReadRequest(uint8_t data_type, uint16_t offset, uint16_t length);
// sealed_block: the block already wrapped in the data envelope of data_type; its size goes
// into Length, so it must fit 16 bits.
std::vector<uint8_t> MakeWriteRequest(uint8_t data_type, uint16_t offset,
                                      std::span<const uint8_t> sealed_block);

struct ReadAnswer {
  uint16_t store_result = 0;
  uint16_t envelope_result = 0;
  std::span<const uint8_t> sealed_data;  // the block in its data envelope, inside the answer
};
struct WriteAnswer {
  uint16_t store_result = 0;
  uint16_t envelope_result = 0;
};

// Each returns an empty text when the answer is well formed for the request that was made,
// otherwise what is wrong with it.
std::string ParseReadAnswer(std::span<const uint8_t> answer, uint8_t data_type, ReadAnswer* out);
std::string ParseWriteAnswer(std::span<const uint8_t> answer, WriteAnswer* out);

}  // namespace client
