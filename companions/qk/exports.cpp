// The entry points of QK.dll. The service calls them from two threads in turn; the lock also
// keeps any other caller from entering twice at once.
#include <exception>
#include <memory>
#include <type_traits>

#include "abi/qk.h"
#include "companions/qk/block_store.h"
#include "companions/qk/codes.h"
#include "companions/qk/file_layer.h"
#include "companions/qk/notices.h"
#include "companions/qk/replicated_settings.h"
#include "companions/qk/replicated_store.h"
#include "companions/qk/settings.h"
#include "companions/qk/store.h"
#include "platform/mutex.h"
#include "platform/platform.h"

namespace {

TMutex Lock;  // every entry point runs under it (Guard)
std::unique_ptr<qk::BlockStore> Store GUARDED_BY(Lock);
// Store when it is of the replicated kind, whose failures are told through qk_Notices.
qk::ReplicatedStore* Replicated GUARDED_BY(Lock) = nullptr;
uint32_t ReplicatedType GUARDED_BY(Lock) = 0;
qk::ReplicatedSettings ReplicatedOpened GUARDED_BY(Lock);
qk::Notices Told GUARDED_BY(Lock);

// Any address inside this library names its file.
const char kInsideLibrary = 0;

std::string LibraryFolder() { return platform::FolderPart(platform::ModulePath(&kInsideLibrary)); }

// No exception may leave the library.
template <class Body>
int32_t Guard(Body body) {
  try {
    TMutexLock hold(Lock);
    return body();
  } catch (const std::exception&) {
    return qk::kInternal;
  }
}

std::string Section(uint32_t type) { return "[Type" + std::to_string(type) + "]"; }

// The failures of the replicated store so far, told at most once every 10 s (Notices).
void TakeFailures(uint64_t now_ms) REQUIRES(Lock) {
  if (!Replicated) return;
  const qk::ReplicatedStore::Failures failures = Replicated->TakeFailures();
  Told.Failed(failures.count, failures.last, now_ms);
}

void Close() REQUIRES(Lock) {
  Replicated = nullptr;
  Store.reset();
}

// The kind of store the settings of a type configure, opened: a section with Connection is
// kept in a replicated database, one with Path in a file; one with both makes no sense.
int32_t OpenStore(const std::string& folder, uint32_t type) REQUIRES(Lock) {
  qk::StoreSettings file_settings;
  qk::SettingsFault fault;
  const int32_t file = qk::ReadStoreSettings(folder, type, &file_settings, &fault);
  qk::ReplicatedSettings replicated_settings;
  qk::SettingsFault replicated_fault;
  const int32_t replicated =
      qk::ReadReplicatedSettings(folder, type, &replicated_settings, &replicated_fault);
  if (file != qk::kUnknownType && replicated != qk::kUnknownType) {
    Close();
    Told.Add(Section(type) + " has both Path and Connection: every call answers 254");
    return qk::kInternal;
  }
  if (replicated == qk::kInternal) {
    Close();
    Told.Add(Section(type) + " " + replicated_fault.key + ": " + replicated_fault.reason +
             ": every call answers 254");
    return qk::kInternal;
  }
  if (replicated == qk::kOk) {
    // The same type and settings again (after a failed commit): started afresh without a new
    // open, which would need the database at this moment and, during a failover, would leave
    // the service without a store until a restart.
    if (Replicated && ReplicatedType == type && ReplicatedOpened == replicated_settings) {
      Replicated->Restart();
      return qk::kOk;
    }
    Close();
    auto store = std::make_unique<qk::ReplicatedStore>();
    if (const int32_t code = store->Open(replicated_settings)) {
      const std::string last = store->TakeFailures().last;
      Told.Add("the store of " + Section(type) + " cannot be opened (code " + std::to_string(code) +
               ")" + (last.empty() ? "" : ": " + last));
      return code;
    }
    Replicated = store.get();
    ReplicatedType = type;
    ReplicatedOpened = replicated_settings;
    Store = std::move(store);
    return qk::kOk;
  }
  Close();
  if (file != qk::kOk) return file;
  auto store = std::make_unique<qk::FileStore>(qk::SystemFiles());
  if (const int32_t code = store->Open(file_settings)) return code;
  Store = std::move(store);
  return qk::kOk;
}

int32_t Initialize(uint32_t type) REQUIRES(Lock) {
  // What the store before failed is told first.
  TakeFailures(platform::MonotonicMs());
  return OpenStore(LibraryFolder(), type);
}

}  // namespace

ORL_EXPORT int32_t ORL_STDCALL qk_Initialize(uint32_t type) {
  return Guard([&]() REQUIRES(Lock) -> int32_t { return Initialize(type); });
}

ORL_EXPORT int32_t ORL_STDCALL qk_Finalize() {
  return Guard([]() REQUIRES(Lock) -> int32_t {
    if (!Store) return qk::kNotInitialised;
    TakeFailures(platform::MonotonicMs());
    Close();
    return qk::kOk;
  });
}

ORL_EXPORT int32_t ORL_STDCALL qk_ReadData(void* buffer, uint32_t offset, uint32_t length) {
  return Guard([&]() REQUIRES(Lock) -> int32_t {
    if (!Store) return qk::kNotInitialised;
    if (!buffer && length) return qk::kInternal;
    return Store->Read(buffer, offset, length);
  });
}

ORL_EXPORT int32_t ORL_STDCALL qk_WriteData(const void* buffer, uint32_t offset, uint32_t length) {
  return Guard([&]() REQUIRES(Lock) -> int32_t {
    if (!Store) return qk::kNotInitialised;
    if (!buffer && length) return qk::kInternal;
    return Store->Write(buffer, offset, length);
  });
}

ORL_EXPORT int32_t ORL_STDCALL qk_WriteDeferred(const void* buffer, uint32_t offset,
                                                uint32_t length) {
  return Guard([&]() REQUIRES(Lock) -> int32_t {
    if (!Store) return qk::kNotInitialised;
    if (!buffer && length) return qk::kInternal;
    return Store->WriteDeferred(buffer, offset, length);
  });
}

ORL_EXPORT int32_t ORL_STDCALL qk_Commit() {
  return Guard([]() REQUIRES(Lock) -> int32_t {
    if (!Store) return qk::kNotInitialised;
    return Store->Commit();
  });
}

ORL_EXPORT int32_t ORL_STDCALL qk_Notices(void* out_data, uint16_t* out_len) {
  return Guard([&]() REQUIRES(Lock) -> int32_t {
    const uint64_t now = platform::MonotonicMs();
    TakeFailures(now);
    Told.Due(now);
    return Told.Take(out_data, out_len);
  });
}

// The exports as abi/qk.h types them, calling convention included.
static_assert(std::is_same_v<decltype(&qk_Initialize), qk_api::InitializeProc>);
static_assert(std::is_same_v<decltype(&qk_Finalize), qk_api::FinalizeProc>);
static_assert(std::is_same_v<decltype(&qk_ReadData), qk_api::ReadDataProc>);
static_assert(std::is_same_v<decltype(&qk_WriteData), qk_api::WriteDataProc>);
static_assert(std::is_same_v<decltype(&qk_WriteDeferred), qk_api::WriteDeferredProc>);
static_assert(std::is_same_v<decltype(&qk_Commit), qk_api::CommitProc>);
static_assert(std::is_same_v<decltype(&qk_Notices), qk_api::NoticesProc>);
