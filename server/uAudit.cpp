#include "server/uAudit.h"

#include <gcrypt.h>

#include <cstdio>
#include <mutex>
#include <vector>

#include "log/uLog.h"
#include "log/uLogWriters.h"
#include "server/uClientIdentity.h"
#include "server/uRefusalLog.h"
#include "server/uRequestExecutor.h"
#include "server/uSettings.h"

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

bool TAuditTrail::IntendAll(std::span<const TItem> writes) { return PutAll(writes, true); }

bool TAuditTrail::RecordAll(std::span<const TItem> done) { return PutAll(done, false); }

bool TAuditTrail::PutAll(std::span<const TItem> items, bool intents) {
  std::vector<std::string> records;
  std::vector<const ClientIdentity*> whose;
  for (const TItem& item : items) {
    const TExecution& done = *item.Done;
    const bool wanted = intents ? Wants(TAccess::kWrite) : done.Stored && Wants(done.Access);
    if (!wanted) continue;
    records.push_back(AuditRecord(EntryOf(*item.Identity, done, intents)));
    whose.push_back(item.Identity);
  }
  if (records.empty()) return true;
  bool written = false;
  try {
    written = file_->WriteTexts(records);
  } catch (const std::exception&) {
  }
  for (size_t i = 0; i < records.size(); ++i) {
    if (!written) {
      AuditFailureLog().Refused(whose[i]->Address,
                                "Audit record not written, no answer: " + records[i]);
    } else {
      offer_(records[i]);
    }
  }
  return written;
}

bool TAuditTrail::Put(const ClientIdentity& identity, const std::string& record) {
  bool written = false;
  try {
    written = file_->WriteText(record);
  } catch (const std::exception&) {
  }
  if (!written) {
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
