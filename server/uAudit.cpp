#include "server/uAudit.h"

#include <gcrypt.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "log/uLog.h"
#include "log/uLogWriters.h"
#include "platform/platform.h"
#include "server/uClientIdentity.h"
#include "server/uRefusalLog.h"
#include "libs/uStoreLib.h"
#include "server/uRequestExecutor.h"
#include "server/uSettings.h"
#include "server/uStatistics.h"

std::string ShortSha256(std::span<const uint8_t> data) {
  static std::once_flag checked;
  // Sets libgcrypt up if the envelope library has not; its choices stand if it has.
  std::call_once(checked, [] { gcry_check_version(nullptr); });
  uint8_t digest[32];
  gcry_md_hash_buffer(GCRY_MD_SHA256, digest, data.data(), data.size());
  // Eight bytes at two digits each, plus a NUL. Each snprintf writes two digits and a NUL, which
  // the next pair overwrites.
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

// Defined here because destroying the unique_ptr needs the complete file log type, which the
// header only declares.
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
      Statistics().Count(TCount::kAuditFailures);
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
    Statistics().Count(TCount::kAuditFailures);
    AuditFailureLog().Refused(identity.Address, "Audit record not written, no answer: " + record);
    return false;
  }
  offer_(record);
  return true;
}

namespace {

// The items the trail gets: all, or the live ones that `which` picks.
template <class Which>
std::span<const TAuditTrail::TItem> ItemsOf(std::span<TBatchItem> items, Which which,
                                            std::vector<TAuditTrail::TItem>& into) {
  into.clear();
  for (const TBatchItem& item : items) {
    if (item.Live && which(item.Done)) into.push_back({item.Identity, &item.Done});
  }
  return into;
}

bool IsPendingWrite(const TExecution& done) {
  return done.Pending && done.Access == TAccess::kWrite;
}

constexpr uint64_t kCommitFailureLineMs = 10000;

// A failed flush leaves the store library failing every call until it is opened again, whose
// replay of the journal settles what reached the medium; the service then goes on with that.
// A store that vanished (absent) is not made again here: as before, only a restart does. One
// line for a failure, at most one per 10 s; the failures between count in the next line.
void ReopenAfterFailedCommit(int32_t code, size_t writes) {
  static std::optional<uint64_t> last_line_ms;
  static uint64_t unlogged = 0;
  const int32_t reopened = code == qk_api::kWriteFailed ? StoreInitialize(StoreType) : code;
  const uint64_t now = platform::MonotonicMs();
  if (last_line_ms && now - *last_line_ms < kCommitFailureLineMs) {
    ++unlogged;
    return;
  }
  std::string line = "Store commit failed: " + StoreErrorText(code) + ", " +
                     std::to_string(writes) + " writes not acknowledged; ";
  line += code == qk_api::kWriteFailed ? "store opened again: " + StoreErrorText(reopened)
                                       : "store not opened again";
  if (unlogged > 0) line += " (" + std::to_string(unlogged) + " more failed commits before)";
  WriteLog(line);
  last_line_ms = now;
  unlogged = 0;
}

void StoreAndCommit(std::span<TBatchItem> items, bool defer) {
  size_t first_write = items.size();  // the first deferred write the store took
  for (size_t i = 0; i < items.size(); ++i) {
    TBatchItem& item = items[i];
    if (!item.Live || !item.Done.Pending) continue;
    TRequestExecutor::Store(item.Done, item.Peer, defer, *item.Buffers);
    if (defer && item.Done.Access == TAccess::kWrite && item.Done.StoreResult == 0 &&
        first_write == items.size()) {
      first_write = i;
    }
  }
  if (first_write == items.size()) return;
  const int32_t code = StoreCommit();
  Statistics().Count(TCount::kFlushes);
  if (code == 0) return;
  // Every write the store took is undetermined on the medium now: none is acknowledged. A read
  // after the first of them may have seen one of them, which is as uncertain. A read before saw
  // only what earlier commits put on the medium and keeps its answer.
  size_t writes = 0;
  for (size_t i = first_write; i < items.size(); ++i) {
    TBatchItem& item = items[i];
    if (!item.Live || !item.Done.Stored || item.Done.StoreResult != 0) continue;
    const bool write = item.Done.Access == TAccess::kWrite;
    writes += write ? 1 : 0;
    const uint16_t failure = write ? static_cast<uint16_t>(code) : uint16_t{qk_api::kReadFailed};
    TRequestExecutor::Fail(item.Done, failure, *item.Buffers);
  }
  ReopenAfterFailedCommit(code, writes);
}

}  // namespace

void CarryBatch(std::span<TBatchItem> items, TAuditTrail* trail, bool defer) {
  for (TBatchItem& item : items) {
    if (item.Live) item.Done = TRequestExecutor::Prepare(item.Request, item.Rights, *item.Buffers);
  }
  // Kept from batch to batch: a batch allocates no list of its own.
  thread_local std::vector<TAuditTrail::TItem> records;
  if (trail && trail->Wants(TAccess::kWrite)) {
    bool written = false;
    try {
      written = trail->IntendAll(ItemsOf(items, IsPendingWrite, records));
    } catch (const std::exception&) {
    }
    // None of these reaches the store: their intents may not be on the medium.
    for (TBatchItem& item : items) {
      if (!written && item.Live && IsPendingWrite(item.Done)) {
        item.Done.Pending = false;
        item.Done.Withheld = true;
      }
    }
  }
  StoreAndCommit(items, defer);
  if (!trail) return;
  bool written = false;
  try {
    written = trail->RecordAll(ItemsOf(
        items, [](const TExecution& done) { return !done.Withheld; }, records));
  } catch (const std::exception&) {
  }
  // Nobody may learn of a request that the trail does not hold.
  for (TBatchItem& item : items) {
    if (!written && item.Live && item.Done.Stored && trail->Wants(item.Done.Access)) {
      item.Done.Withheld = true;
    }
  }
}

TExecution CarryAudited(TRequestExecutor& executor, TAuditTrail* trail,
                        const ClientIdentity& identity, const uint8_t* request,
                        const TClassRights* rights, uint32_t peer) {
  TBatchItem item;
  item.Identity = &identity;
  item.Request = request;
  item.Peer = peer;
  item.Rights = rights;
  item.Buffers = &executor.Buffers();
  item.Live = true;
  CarryBatch({&item, 1}, trail, false);
  return item.Done;
}

std::unique_ptr<TAuditTrail> ConfiguredAuditTrail() {
  if (!AuditWrites && !AuditReads) return nullptr;
  const std::string executable = platform::ExecutablePath();
  // A module name from the settings wins over the executable's file name; the folder is the
  // executable's in both cases.
  const std::string module =
      ModuleFileName.empty() ? platform::FileNamePart(executable) : ModuleFileName;
  return std::make_unique<TAuditTrail>(AuditNamePattern(platform::FolderPart(executable), module),
                                       AuditWrites, AuditReads);
}
