#pragma once
// Carries out an accepted request against the data store and envelope libraries and builds
// its answer in a fixed buffer: the worker's block and answer buffers, reused every time.
#include <cstdint>
#include <functional>
#include <span>

#include "protocol/layout.h"
#include "server/uBlockRights.h"

// What a request led to. The spans stay valid until the next call.
struct TExecution {
  TAccess Access = TAccess::kRead;
  uint16_t Offset = 0;
  uint16_t Length = 0;  // plain bytes asked to read, or to write once the envelope was opened
  uint16_t StoreResult = 0;
  bool Denied = false;             // refused by the class's rights, before the store
  bool Stored = false;             // the store was called: what the audit records
  bool Withheld = false;           // kept from the store, or unrecorded: no answer may go out
  std::span<const uint8_t> Block;  // the plain bytes read or written, when the store took part
  std::span<const uint8_t> Answer;
};

// Asked with the opened block of a write just before it would go to the store; false keeps it
// from the store and leaves the request withheld, without an answer.
using TStoreGate = std::function<bool(const TExecution& write)>;

class TRequestExecutor {
 public:
  // `request` has passed validation; the result stays valid until the next call. Within the
  // rights of the client's class; null rights allow everything. A write is judged by the
  // length of its opened block, which only the envelope gives. peer: the library's token for
  // the client key that opened the request; a read's data envelope is made for that key where
  // its type has it, else as without one.
  TExecution Carry(const uint8_t* request, const TClassRights* rights, uint32_t peer = 0,
                   const TStoreGate& may_store = {});

 private:
  void Read(uint8_t type, const TClassRights* rights, uint32_t peer, TExecution& done);
  void Write(uint8_t type, const uint8_t* data, uint16_t length, const TClassRights* rights,
             const TStoreGate& may_store, TExecution& done);

  uint8_t BlockBuffer[layout::kBlockSize];
  uint8_t AnswerBuffer[layout::kAnswerBufferSize];
};
