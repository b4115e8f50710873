#include "server/uAudit.h"

#include <gcrypt.h>

#include <cstdio>
#include <mutex>

#include "log/uLog.h"
#include "log/uLogWriters.h"
#include "server/uClientIdentity.h"
#include "server/uRefusalLog.h"
#include "server/uRequestExecutor.h"
#include "server/uSettings.h"
#include "server/uStatistics.h"

std::string ShortSha256(std::span<const uint8_t> data) {
  static std::once_flag checked;
  // Sets libgcrypt up if the envelope library has not; its choices stand if it has.
  std::call_once(checked, [] { gcry_check_version(nullptr); });
  uint8_t digest[32];
  gcry_md_hash_buffer(GCRY_MD_SHA256, digest, data.data(), data.size());
  char text[17];
  for (int i = 0; i < 8; ++i) std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
  return std::string(text, 16);
}

std::string AuditRecord(const TAuditEntry& e) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d", e.Time.year,
                e.Time.month, e.Time.day, e.Time.hour, e.Time.minute, e.Time.second,
                e.Time.millisecond);
  const std::string result = e.Intent ? "" : " result=" + std::to_string(e.StoreResult);
  return std::string(stamp) + " " + (e.Intent ? "intent" : AccessName(e.Access)) +
         " address=" + e.Address + " class=" + std::to_string(e.Tag) +
         " offset=" + std::to_string(e.Offset) + " length=" + std::to_string(e.Length) + result +
         " sha256=" + e.Digest;
}

namespace {

TAuditEntry EntryOf(const ClientIdentity& identity, const TExecution& done, bool intent) {
  TAuditEntry entry;
  entry.Time = platform::LocalNow();
  entry.Access = done.Access;
  entry.Address = identity.Address;
  entry.Tag = identity.Tag;
  entry.Offset = done.Offset;
  entry.Length = done.Length;
  entry.StoreResult = done.StoreResult;
  entry.Digest = ShortSha256(done.Block);
  entry.Intent = intent;
  return entry;
}

}  // namespace

TAuditTrail::TAuditTrail(const std::string& name_pattern, bool writes, bool reads, Offer offer,
                         tLogFiles* files)
    : writes_(writes),
      reads_(reads),
      offer_(offer ? std::move(offer) : Offer([](const std::string& record) {
        OfferToLogServer(record, kAuditMessageId);
      })),
      file_(std::make_unique<tFlushedTimeSeparatedFileLog>(name_pattern)) {
  if (files) file_->UseFiles(*files);
}

TAuditTrail::~TAuditTrail() = default;

bool TAuditTrail::Intend(const ClientIdentity& identity, const TExecution& write) {
  if (!Wants(TAccess::kWrite)) return true;
  return Put(identity, AuditRecord(EntryOf(identity, write, true)));
}

bool TAuditTrail::Record(const ClientIdentity& identity, const TExecution& done) {
  if (!done.Stored || !Wants(done.Access)) return true;
  return Put(identity, AuditRecord(EntryOf(identity, done, false)));
}

bool TAuditTrail::Put(const ClientIdentity& identity, const std::string& record) {
  bool written = false;
  try {
    written = file_->WriteText(record);
  } catch (const std::exception&) {
  }
  if (!written) {
    Statistics().Count(TCount::kAuditFailures);
    AuditFailureLog().Refused(identity.Address, "Audit record not written, no answer: " + record);
    return false;
  }
  offer_(record);
  return true;
}

TExecution CarryAudited(TRequestExecutor& executor, TAuditTrail* trail,
                        const ClientIdentity& identity, const uint8_t* request,
                        const TClassRights* rights, uint32_t peer) {
  if (!trail) return executor.Carry(request, rights, peer);
  TExecution done = executor.Carry(request, rights, peer, [&](const TExecution& write) {
    return trail->Intend(identity, write);
  });
  if (!done.Withheld && !trail->Record(identity, done)) done.Withheld = true;
  return done;
}

std::unique_ptr<TAuditTrail> ConfiguredAuditTrail() {
  if (!AuditWrites && !AuditReads) return nullptr;
  const std::string executable = platform::ExecutablePath();
  const std::string module =
      ModuleFileName.empty() ? platform::FileNamePart(executable) : ModuleFileName;
  return std::make_unique<TAuditTrail>(AuditNamePattern(platform::FolderPart(executable), module),
                                       AuditWrites, AuditReads);
}
