// The entry points of QK.dll. The service calls them from two threads in turn; the lock also
// keeps any other caller from entering twice at once.
#include <exception>
#include <memory>
#include <type_traits>

#include "abi/qk.h"
#include "companions/qk/block_store.h"
#include "companions/qk/codes.h"
#include "companions/qk/file_layer.h"
#include "companions/qk/settings.h"
#include "companions/qk/store.h"
#include "platform/mutex.h"
#include "platform/platform.h"

namespace {

TMutex Lock;  // every entry point runs under it (Guard)
std::unique_ptr<qk::BlockStore> Store GUARDED_BY(Lock);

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

// The kind of store the settings of a type configure, opened.
int32_t OpenStore(const qk::StoreSettings& settings, std::unique_ptr<qk::BlockStore>* out) {
  auto store = std::make_unique<qk::FileStore>(qk::SystemFiles());
  if (const int32_t code = store->Open(settings)) return code;
  *out = std::move(store);
  return qk::kOk;
}

int32_t Initialize(uint32_t type) REQUIRES(Lock) {
  Store.reset();
  qk::StoreSettings settings;
  if (const int32_t code = qk::ReadStoreSettings(LibraryFolder(), type, &settings)) return code;
  return OpenStore(settings, &Store);
}

}  // namespace

ORL_EXPORT int32_t ORL_STDCALL qk_Initialize(uint32_t type) {
  return Guard([&]() REQUIRES(Lock) -> int32_t { return Initialize(type); });
}

ORL_EXPORT int32_t ORL_STDCALL qk_Finalize() {
  return Guard([]() REQUIRES(Lock) -> int32_t {
    if (!Store) return qk::kNotInitialised;
    Store.reset();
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

// The exports as abi/qk.h types them, calling convention included.
static_assert(std::is_same_v<decltype(&qk_Initialize), qk_api::InitializeProc>);
static_assert(std::is_same_v<decltype(&qk_Finalize), qk_api::FinalizeProc>);
static_assert(std::is_same_v<decltype(&qk_ReadData), qk_api::ReadDataProc>);
static_assert(std::is_same_v<decltype(&qk_WriteData), qk_api::WriteDataProc>);
static_assert(std::is_same_v<decltype(&qk_WriteDeferred), qk_api::WriteDeferredProc>);
static_assert(std::is_same_v<decltype(&qk_Commit), qk_api::CommitProc>);
