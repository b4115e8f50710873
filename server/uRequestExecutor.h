#pragma once
// Carries out an accepted request against the data store and envelope libraries and builds
// its answer in buffers the caller gives, so that each request of a batch keeps its own.
#include <cstdint>
#include <span>

#include "protocol/layout.h"
#include "server/uBlockRights.h"

// Where one request's block and answer live, for as long as its caller keeps them.
struct TResultBuffers {
  uint8_t Block[layout::kBlockSize];
  uint8_t Answer[layout::kAnswerBufferSize];
};

// What a request led to. The spans point into the TResultBuffers it was carried out with.
struct TExecution {
  TAccess Access = TAccess::kRead;
  uint16_t Offset = 0;
  uint16_t Length = 0;  // plain bytes asked to read, or to write once the envelope was opened
  uint16_t StoreResult = 0;
  bool Denied = false;             // refused by the class's rights, before the store
  bool Stored = false;             // the store was called: what the audit records
  bool Withheld = false;           // kept from the store, or unrecorded: no answer may go out
  bool Pending = false;            // prepared: the store call and the answer are still to come
  uint8_t Type = 0;                // of the data envelope
  uint16_t EnvelopeResult = 0;     // of the data envelope
  std::span<const uint8_t> Block;  // the plain bytes read or written, when the store took part
  std::span<const uint8_t> Answer;
};

class TRequestExecutor {
 public:
  // `request` has passed validation; the result lives in the executor's own buffers until the
  // next call. Within the rights of the client's class; null rights allow everything. A write
  // is judged by the length of its opened block, which only the envelope gives. peer: the
  // library's token for the client key that opened the request; a read's data envelope is made
  // for that key where its type has it, else as without one.
  TExecution Carry(const uint8_t* request, const TClassRights* rights, uint32_t peer = 0);

  // The same in steps, into buffers of the caller's: Prepare does all that comes before the
  // store (a write's block opened, the rights judged) and leaves the execution Pending when
  // the store is to be called, else with its answer made; Store then calls the store (a write
  // deferred when asked: qk_WriteDeferred) and makes the answer.
  static TExecution Prepare(const uint8_t* request, const TClassRights* rights,
                            TResultBuffers& into);
  static void Store(TExecution& done, uint32_t peer, bool defer, TResultBuffers& into);
  // Answers a stored request with a store failure after all, without data (a failed commit).
  static void Fail(TExecution& done, uint16_t code, TResultBuffers& into);

  // The executor's own buffers, which Carry uses.
  TResultBuffers& Buffers() { return buffers_; }

 private:
  static void ReadAnswer(TExecution& done, uint16_t data_length, TResultBuffers& into);
  static void WriteAnswer(TExecution& done, TResultBuffers& into);

  TResultBuffers buffers_;
};
