#include "server/uRequestExecutor.h"

#include "libs/uEnvelopeLib.h"
#include "libs/uStoreLib.h"
#include "server/uStatistics.h"

TExecution TRequestExecutor::Carry(const uint8_t* request, const TClassRights* rights,
                                   uint32_t peer) {
  TExecution done = Prepare(request, rights, buffers_);
  if (done.Pending) Store(done, peer, false, buffers_);
  return done;
}

TExecution TRequestExecutor::Prepare(const uint8_t* request, const TClassRights* rights,
                                     TResultBuffers& into) {
  TExecution done;
  done.Type = request[layout::kDataEnvelopeTypeAt];
  done.Offset = layout::GetU16(request + layout::kOffsetAt);
  const uint16_t length = layout::GetU16(request + layout::kLengthAt);
  if (request[layout::kCommandAt] == layout::kCommandRead) {
    done.Access = TAccess::kRead;
    done.Length = length;
    if (rights && !rights->Allows(TAccess::kRead, done.Offset, length)) {
      done.Denied = true;
      done.StoreResult = layout::kAccessDenied;
    } else if (length > layout::kBlockSize) {
      // More than one block: refused as out of bounds rather than overrunning the block.
      done.StoreResult = qk_api::kOutOfBounds;
    } else if (length != 0) {
      done.Pending = true;
      return done;
    }
    ReadAnswer(done, 0, into);
    return done;
  }
  done.Access = TAccess::kWrite;
  if (length != 0) {
    uint16_t block_length = layout::kBlockSize;
    done.EnvelopeResult = static_cast<uint16_t>(EnvelopeData(done.Type, vx_api::kDecode,
                                                             request + layout::kHeaderSize, length,
                                                             into.Block, &block_length));
    if (done.EnvelopeResult == 0) {
      done.Length = block_length;
      if (rights && !rights->Allows(TAccess::kWrite, done.Offset, block_length)) {
        done.Denied = true;
        done.StoreResult = layout::kAccessDenied;
      } else {
        done.Block = {into.Block, block_length};
        done.Pending = true;
        return done;
      }
    }
  } else if (rights && !rights->Allows(TAccess::kWrite, done.Offset, 0)) {
    done.Denied = true;
    done.StoreResult = layout::kAccessDenied;
  }
  WriteAnswer(done, into);
  return done;
}

void TRequestExecutor::Store(TExecution& done, uint32_t peer, bool defer, TResultBuffers& into) {
  done.Pending = false;
  done.Stored = true;
  if (done.Access == TAccess::kWrite) {
    const uint16_t length = static_cast<uint16_t>(done.Block.size());
    done.StoreResult =
        static_cast<uint16_t>(defer ? StoreWriteDeferred(into.Block, done.Offset, length)
                                    : StoreWriteData(into.Block, done.Offset, length));
    // A write of its own reaches the medium with a flush of its own; deferred ones with the
    // batch's commit.
    if (!defer) Statistics().Count(TCount::kFlushes);
    WriteAnswer(done, into);
    return;
  }
  uint16_t data_length = 0;
  done.StoreResult = static_cast<uint16_t>(StoreReadData(into.Block, done.Offset, done.Length));
  if (done.StoreResult == 0) {
    done.Block = {into.Block, done.Length};
    data_length = layout::kReadDataCapacity;
    done.EnvelopeResult = static_cast<uint16_t>(
        EnvelopeDataPeer(done.Type, vx_api::kEncodeForPeerIfKnown, &peer, into.Block, done.Length,
                         into.Answer + layout::kReadAnswerHeaderSize, &data_length));
    if (done.EnvelopeResult != 0) data_length = 0;
  }
  ReadAnswer(done, data_length, into);
}

void TRequestExecutor::Fail(TExecution& done, uint16_t code, TResultBuffers& into) {
  done.StoreResult = code;
  done.EnvelopeResult = 0;
  if (done.Access == TAccess::kWrite) return WriteAnswer(done, into);
  done.Block = {};  // as for a read the store refused: nothing was read
  ReadAnswer(done, 0, into);
}

void TRequestExecutor::ReadAnswer(TExecution& done, uint16_t data_length, TResultBuffers& into) {
  into.Answer[layout::kCommandAt] = layout::kCommandRead;
  into.Answer[layout::kDataEnvelopeTypeAt] = done.Type;
  layout::PutU16(into.Answer + layout::kReadStoreResultAt, done.StoreResult);
  layout::PutU16(into.Answer + layout::kReadEnvelopeResultAt, done.EnvelopeResult);
  layout::PutU16(into.Answer + layout::kReadDataLengthAt, data_length);
  done.Answer = {into.Answer, layout::kReadAnswerHeaderSize + data_length};
}

void TRequestExecutor::WriteAnswer(TExecution& done, TResultBuffers& into) {
  into.Answer[layout::kCommandAt] = layout::kCommandWrite;
  layout::PutU16(into.Answer + layout::kWriteStoreResultAt, done.StoreResult);
  layout::PutU16(into.Answer + layout::kWriteEnvelopeResultAt, done.EnvelopeResult);
  done.Answer = {into.Answer, layout::kWriteAnswerSize};
}
