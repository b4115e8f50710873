#pragma once
// The audit trail: records of every write (and, when asked, every read) that reached the store,
// in an hourly file beside the log and at the log server. A write's intent record is on the
// medium before the write reaches the store, and its outcome record before the answer goes out;
// a read's one record before its answer.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/platform.h"
#include "server/uBlockRights.h"
#include "server/uRequestExecutor.h"

class tFlushedTimeSeparatedFileLog;
class tLogFiles;
struct ClientIdentity;

// The message id of audit records at the log server.
inline constexpr char kAuditMessageId[] = "AUDIT";

// The first 8 bytes of the SHA-256 of the data, as 16 lower-case hex digits.
std::string ShortSha256(std::span<const uint8_t> data);

struct TAuditEntry {
  platform::DateTime Time{};
  TAccess Access = TAccess::kWrite;
  std::string Address;
  uint16_t Tag = 0;
  uint16_t Offset = 0;
  uint16_t Length = 0;
  uint16_t StoreResult = 0;
  std::string Digest;   // ShortSha256 of the bytes written or read
  bool Intent = false;  // made before the write reaches the store: it has no result yet
};

// "YYYY-MM-DD HH:NN:SS.ZZZ write address=A class=C offset=O length=L result=R sha256=D", or
// for an intent "YYYY-MM-DD HH:NN:SS.ZZZ intent address=A class=C offset=O length=L sha256=D"
std::string AuditRecord(const TAuditEntry& entry);

class TAuditTrail {
 public:
  // Hands one record to the log server; its answer does not count.
  using Offer = std::function<void(const std::string& record)>;

  // Into files of the name pattern (see AuditNamePattern), through the system's files unless
  // given others, and by default to the process log's server.
  TAuditTrail(const std::string& name_pattern, bool writes, bool reads, Offer offer = {},
              tLogFiles* files = nullptr);
  ~TAuditTrail();
  TAuditTrail(const TAuditTrail&) = delete;
  TAuditTrail& operator=(const TAuditTrail&) = delete;

  bool Wants(TAccess access) const { return access == TAccess::kWrite ? writes_ : reads_; }
  // The intent record of a write about to reach the store; true when writes are not recorded
  // or the record is on the medium. On false the write must not reach the store.
  bool Intend(const ClientIdentity& identity, const TExecution& write);
  // The outcome record of a write that reached the store, or the record of a read; true when
  // there is nothing to record or the record is on the medium. On false the answer must not
  // go out: nobody may learn of a write that the trail does not hold.
  bool Record(const ClientIdentity& identity, const TExecution& done);

  // The same for the requests of a batch at once: the records of those that have one (all
  // intents, or all outcomes, in the order given) in one write and flush of the file. True when
  // there was nothing to record or every record is on the medium; on false each is logged as
  // not written, and none of the requests may go on.
  struct TItem {
    const ClientIdentity* Identity;
    const TExecution* Done;
  };
  bool IntendAll(std::span<const TItem> writes);
  bool RecordAll(std::span<const TItem> done);

 private:
  bool PutAll(std::span<const TItem> items, bool intents);
  // The record on the medium, then at the log server; on failure logged, and false.
  bool Put(const ClientIdentity& identity, const std::string& record);

  const bool writes_, reads_;
  const Offer offer_;
  std::unique_ptr<tFlushedTimeSeparatedFileLog> file_;
};

// One request of a batch: what names it, and where its result goes. Live: accepted by
// validation and, once carried out, answerable unless Done.Withheld.
struct TBatchItem {
  const ClientIdentity* Identity = nullptr;
  const uint8_t* Request = nullptr;  // the opened request, past validation
  uint32_t Peer = 0;                 // as TRequestExecutor::Carry takes it
  const TClassRights* Rights = nullptr;
  TResultBuffers* Buffers = nullptr;
  TExecution Done;
  bool Live = false;
};

// Carries out the live requests of a batch in arrival order under the trail (none: nothing is
// recorded), up to the moment their answers may go out: all writes' intents in one flush, then
// the store (writes deferred and one commit at the end when `defer`: a read sees the writes
// before it), then all outcomes in one flush. A write reaches the store only once its intent is
// on the medium; a request whose record cannot be written is withheld: its answer must not go
// out. After a failed commit every write the store took answers the commit's failure, and every
// read after the first of them the store's read failure, since what it read may be lost.
void CarryBatch(std::span<TBatchItem> items, TAuditTrail* trail, bool defer);

// A batch of one, its write flushed by the store itself, in the executor's own buffers.
TExecution CarryAudited(TRequestExecutor& executor, TAuditTrail* trail,
                        const ClientIdentity& identity, const uint8_t* request,
                        const TClassRights* rights, uint32_t peer = 0);

// The trail the settings ask for, beside the process log; none when they ask for nothing.
std::unique_ptr<TAuditTrail> ConfiguredAuditTrail();
