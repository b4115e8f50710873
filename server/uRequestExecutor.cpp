#include "server/uRequestExecutor.h"

#include "libs/uEnvelopeLib.h"
#include "libs/uStoreLib.h"

std::span<const uint8_t> TRequestExecutor::Execute(const uint8_t* request) {
  const uint8_t type = request[layout::kDataEnvelopeTypeAt];
  const uint16_t offset = layout::GetU16(request + layout::kOffsetAt);
  const uint16_t length = layout::GetU16(request + layout::kLengthAt);
  if (request[layout::kCommandAt] == layout::kCommandRead) return Read(type, offset, length);
  return Write(type, offset, request + layout::kHeaderSize, length);
}

std::span<const uint8_t> TRequestExecutor::Read(uint8_t type, uint16_t offset, uint16_t length) {
  uint16_t store_result = 0, envelope_result = 0, data_length = 0;
  if (length > layout::kBlockSize) {
    // More than one block: refused as out of bounds rather than overrunning the block.
    store_result = qk_api::kOutOfBounds;
  } else if (length != 0) {
    store_result = static_cast<uint16_t>(StoreReadData(BlockBuffer, offset, length));
    if (store_result == 0) {
      data_length = layout::kReadDataCapacity;
      envelope_result = static_cast<uint16_t>(
          EnvelopeData(type, vx_api::kEncode, BlockBuffer, length,
                       AnswerBuffer + layout::kReadAnswerHeaderSize, &data_length));
      if (envelope_result != 0) data_length = 0;
    }
  }
  AnswerBuffer[layout::kCommandAt] = layout::kCommandRead;
  AnswerBuffer[layout::kDataEnvelopeTypeAt] = type;
  layout::PutU16(AnswerBuffer + layout::kReadStoreResultAt, store_result);
  layout::PutU16(AnswerBuffer + layout::kReadEnvelopeResultAt, envelope_result);
  layout::PutU16(AnswerBuffer + layout::kReadDataLengthAt, data_length);
  return {AnswerBuffer, layout::kReadAnswerHeaderSize + data_length};
}

std::span<const uint8_t> TRequestExecutor::Write(uint8_t type, uint16_t offset, const uint8_t* data,
                                                 uint16_t length) {
  uint16_t store_result = 0, envelope_result = 0;
  if (length != 0) {
    uint16_t block_length = layout::kBlockSize;
    envelope_result = static_cast<uint16_t>(
        EnvelopeData(type, vx_api::kDecode, data, length, BlockBuffer, &block_length));
    if (envelope_result == 0) {
      store_result = static_cast<uint16_t>(StoreWriteData(BlockBuffer, offset, block_length));
    }
  }
  AnswerBuffer[layout::kCommandAt] = layout::kCommandWrite;
  layout::PutU16(AnswerBuffer + layout::kWriteStoreResultAt, store_result);
  layout::PutU16(AnswerBuffer + layout::kWriteEnvelopeResultAt, envelope_result);
  return {AnswerBuffer, layout::kWriteAnswerSize};
}
