#include "libs/uStoreLib.h"

#include <cstddef>
#include <exception>

#include "abi/qk.h"
#include "binding/uLibraryLoader.h"

namespace {

// Changed only by the thread that starts and stops the server, so it needs no lock.
struct TStoreBinding {
  platform::LibHandle Handle = nullptr;
  qk_api::InitializeProc Initialize = nullptr;
  qk_api::FinalizeProc Finalize = nullptr;
  qk_api::ReadDataProc ReadData = nullptr;
  qk_api::WriteDataProc WriteData = nullptr;
  qk_api::WriteDeferredProc WriteDeferred = nullptr;  // optional, with Commit or not at all
  qk_api::CommitProc Commit = nullptr;
  qk_api::NoticesProc Notices = nullptr;  // optional
};
TStoreBinding Binding;

// Both the guard and the entry point: a missing address answers 255 without a new attempt.
template <class TEntry, class... TArgs>
int32_t Guarded(TEntry TStoreBinding::*entry, TArgs... args) {
  const int32_t code = CheckStoreLibrary();
  if (code != 0) return code;
  if (!(Binding.*entry)) return binding_api::kEntryMissing;
  return (Binding.*entry)(args...);
}

}  // namespace

void LoadStoreLibrary(const std::string& Name) {
  if (Binding.Handle) return;
  Binding.Handle = LoadLib(Name);
  // Each address is kept as soon as it is found: a later missing one leaves these bound.
  const platform::LibHandle lib = Binding.Handle;
  Binding.Initialize = GetLibEntry<qk_api::InitializeProc>(lib, qk_api::kInitializeEntry);
  Binding.Finalize = GetLibEntry<qk_api::FinalizeProc>(lib, qk_api::kFinalizeEntry);
  Binding.ReadData = GetLibEntry<qk_api::ReadDataProc>(lib, qk_api::kReadDataEntry);
  Binding.WriteData = GetLibEntry<qk_api::WriteDataProc>(lib, qk_api::kWriteDataEntry);
  auto deferred = FindLibEntry<qk_api::WriteDeferredProc>(lib, qk_api::kWriteDeferredEntry);
  auto commit = FindLibEntry<qk_api::CommitProc>(lib, qk_api::kCommitEntry);
  Binding.Notices = FindLibEntry<qk_api::NoticesProc>(lib, qk_api::kNoticesEntry);
  // Deferred writes with no commit would never reach the medium; a commit alone has nothing
  // to flush.
  if (deferred && commit) {
    Binding.WriteDeferred = deferred;
    Binding.Commit = commit;
  }
}

bool TryLoadStoreLibrary(const std::string& Name) {
  try {
    LoadStoreLibrary(Name);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

int32_t CheckStoreLibrary() {
  if (Binding.Handle) return 0;
  return TryLoadStoreLibrary(qk_api::kLibraryName) ? 0 : binding_api::kLibraryMissing;
}

void FreeStoreLibrary() {
  if (!Binding.Handle) return;
  FreeLib(Binding.Handle);
  Binding = TStoreBinding{};
}

int32_t StoreInitialize(uint32_t StoreType) {
  return Guarded(&TStoreBinding::Initialize, StoreType);
}

int32_t StoreFinalize() { return Guarded(&TStoreBinding::Finalize); }

int32_t StoreReadData(void* Buffer, uint32_t Offset, uint32_t Length) {
  return Guarded(&TStoreBinding::ReadData, Buffer, Offset, Length);
}

int32_t StoreWriteData(const void* Buffer, uint32_t Offset, uint32_t Length) {
  return Guarded(&TStoreBinding::WriteData, Buffer, Offset, Length);
}

bool StoreDefersWrites() { return Binding.Commit != nullptr; }

int32_t StoreWriteDeferred(const void* Buffer, uint32_t Offset, uint32_t Length) {
  return Guarded(&TStoreBinding::WriteDeferred, Buffer, Offset, Length);
}

int32_t StoreCommit() { return Guarded(&TStoreBinding::Commit); }

std::vector<std::string> StoreNotices() {
  std::vector<std::string> lines;
  if (!Binding.Handle || !Binding.Notices) return lines;
  uint16_t length = 0;
  if (Binding.Notices(nullptr, &length) != qk_api::kNoRoom || length == 0) return lines;
  std::vector<char> text(length);
  if (Binding.Notices(text.data(), &length) != qk_api::kOk) return lines;
  text.resize(length);
  for (size_t at = 0; at < text.size();) {
    size_t end = at;
    while (end < text.size() && text[end] != '\n') ++end;
    lines.emplace_back(text.begin() + static_cast<std::ptrdiff_t>(at),
                       text.begin() + static_cast<std::ptrdiff_t>(end));
    at = end + 1;
  }
  return lines;
}
