#pragma once
// The audit trail: one record for every write (and, when asked, every read) that reached the
// store, in an hourly file beside the log and at the log server. A record is on the medium
// before the answer it accounts for goes out.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/platform.h"
#include "server/uBlockRights.h"

class tFlushedTimeSeparatedFileLog;
struct ClientIdentity;
struct TExecution;

// The message id of audit records at the log server.
inline constexpr char kAuditMessageId[] = "AUDIT";

// The first 8 bytes of the SHA-256 of the data, as 16 lower-case hex digits.
std::string ShortSha256(std::span<const uint8_t> data);

struct TAuditEntry {
  platform::DateTime time{};
  TAccess access = TAccess::kWrite;
  std::string address;
  uint16_t tag = 0;
  uint16_t offset = 0;
  uint16_t length = 0;
  uint16_t store_result = 0;
  std::string digest;  // ShortSha256 of the bytes written or read
};

// "YYYY-MM-DD HH:NN:SS.ZZZ write address=A class=C offset=O length=L result=R sha256=D"
std::string AuditRecord(const TAuditEntry& entry);

class TAuditTrail {
 public:
  // Hands one record to the log server; its answer does not count.
  using Offer = std::function<void(const std::string& record)>;

  // Into files of the name pattern (see AuditNamePattern), and by default to the process
  // log's server.
  TAuditTrail(const std::string& name_pattern, bool writes, bool reads, Offer offer = {});
  ~TAuditTrail();
  TAuditTrail(const TAuditTrail&) = delete;
  TAuditTrail& operator=(const TAuditTrail&) = delete;

  bool Wants(TAccess access) const { return access == TAccess::kWrite ? writes_ : reads_; }
  // Records a request that reached the store; true when there is nothing to record or the
  // record is on the medium. On false the answer must not go out: nobody may learn of a write
  // that the trail does not hold.
  bool Record(const ClientIdentity& identity, const TExecution& done);

 private:
  const bool writes_, reads_;
  const Offer offer_;
  std::unique_ptr<tFlushedTimeSeparatedFileLog> file_;
};

// The trail the settings ask for, beside the process log; none when they ask for nothing.
std::unique_ptr<TAuditTrail> ConfiguredAuditTrail();
