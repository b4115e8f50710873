#include "server/uRequestExecutor.h"

#include "libs/uEnvelopeLib.h"
#include "libs/uStoreLib.h"
#include "server/uStatistics.h"

TExecution TRequestExecutor::Carry(const uint8_t* request, const TClassRights* rights,
                                   uint32_t peer, const TStoreGate& may_store) {
  TExecution done;
  const uint8_t type = request[layout::kDataEnvelopeTypeAt];
  done.Offset = layout::GetU16(request + layout::kOffsetAt);
  const uint16_t length = layout::GetU16(request + layout::kLengthAt);
  if (request[layout::kCommandAt] == layout::kCommandRead) {
    done.Access = TAccess::kRead;
    done.Length = length;
    Read(type, rights, peer, done);
  } else {
    done.Access = TAccess::kWrite;
    Write(type, request + layout::kHeaderSize, length, rights, may_store, done);
  }
  return done;
}

void TRequestExecutor::Read(uint8_t type, const TClassRights* rights, uint32_t peer,
                            TExecution& done) {
  uint16_t envelope_result = 0, data_length = 0;
  const uint16_t length = done.Length;
  if (rights && !rights->Allows(TAccess::kRead, done.Offset, length)) {
    done.Denied = true;
    done.StoreResult = layout::kAccessDenied;
  } else if (length > layout::kBlockSize) {
    // More than one block: refused as out of bounds rather than overrunning the block.
    done.StoreResult = qk_api::kOutOfBounds;
  } else if (length != 0) {
    done.Stored = true;
    done.StoreResult = static_cast<uint16_t>(StoreReadData(BlockBuffer, done.Offset, length));
    if (done.StoreResult == 0) {
      done.Block = {BlockBuffer, length};
      data_length = layout::kReadDataCapacity;
      envelope_result = static_cast<uint16_t>(
          EnvelopeDataPeer(type, vx_api::kEncodeForPeerIfKnown, &peer, BlockBuffer, length,
                           AnswerBuffer + layout::kReadAnswerHeaderSize, &data_length));
      if (envelope_result != 0) data_length = 0;
    }
  }
  AnswerBuffer[layout::kCommandAt] = layout::kCommandRead;
  AnswerBuffer[layout::kDataEnvelopeTypeAt] = type;
  layout::PutU16(AnswerBuffer + layout::kReadStoreResultAt, done.StoreResult);
  layout::PutU16(AnswerBuffer + layout::kReadEnvelopeResultAt, envelope_result);
  layout::PutU16(AnswerBuffer + layout::kReadDataLengthAt, data_length);
  done.Answer = {AnswerBuffer, layout::kReadAnswerHeaderSize + data_length};
}

void TRequestExecutor::Write(uint8_t type, const uint8_t* data, uint16_t length,
                             const TClassRights* rights, const TStoreGate& may_store,
                             TExecution& done) {
  uint16_t envelope_result = 0;
  if (length != 0) {
    uint16_t block_length = layout::kBlockSize;
    envelope_result = static_cast<uint16_t>(
        EnvelopeData(type, vx_api::kDecode, data, length, BlockBuffer, &block_length));
    if (envelope_result == 0) {
      done.Length = block_length;
      if (rights && !rights->Allows(TAccess::kWrite, done.Offset, block_length)) {
        done.Denied = true;
        done.StoreResult = layout::kAccessDenied;
      } else {
        done.Block = {BlockBuffer, block_length};
        if (may_store && !may_store(done)) {
          done.Withheld = true;
          return;  // no answer is built: none may go out
        }
        done.Stored = true;
        done.StoreResult =
            static_cast<uint16_t>(StoreWriteData(BlockBuffer, done.Offset, block_length));
        // Each write reaches the medium on its own: one flush.
        Statistics().Count(TCount::kFlushes);
      }
    }
  } else if (rights && !rights->Allows(TAccess::kWrite, done.Offset, 0)) {
    done.Denied = true;
    done.StoreResult = layout::kAccessDenied;
  }
  AnswerBuffer[layout::kCommandAt] = layout::kCommandWrite;
  layout::PutU16(AnswerBuffer + layout::kWriteStoreResultAt, done.StoreResult);
  layout::PutU16(AnswerBuffer + layout::kWriteEnvelopeResultAt, envelope_result);
  done.Answer = {AnswerBuffer, layout::kWriteAnswerSize};
}
