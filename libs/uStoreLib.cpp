#include "libs/uStoreLib.h"

#include <exception>

#include "platform/callconv.h"
#include "transport/uCrossLib.h"

namespace {

using TInitialize = int32_t(ORL_STDCALL*)(uint32_t store_type);
using TFinalize = int32_t(ORL_STDCALL*)();
using TReadData = int32_t(ORL_STDCALL*)(void* buffer, uint32_t offset, uint32_t length);
using TWriteData = int32_t(ORL_STDCALL*)(const void* buffer, uint32_t offset, uint32_t length);

// Changed only by the thread that starts and stops the server, so it needs no lock.
struct TStoreBinding {
  platform::LibHandle Handle = nullptr;
  TInitialize Initialize = nullptr;
  TFinalize Finalize = nullptr;
  TReadData ReadData = nullptr;
  TWriteData WriteData = nullptr;
};
TStoreBinding Binding;

constexpr int32_t kCannotBind = 252;
constexpr int32_t kNotBound = 255;

template <class TEntry>
TEntry Lookup(const char* name) {
  return reinterpret_cast<TEntry>(GetLibSymbol(Binding.Handle, name));
}

// Both the guard and the entry point: a missing address answers 255 without a new attempt.
template <class TEntry, class... TArgs>
int32_t Guarded(TEntry TStoreBinding::*entry, TArgs... args) {
  const int32_t code = CheckStoreLibrary();
  if (code != 0) return code;
  if (!(Binding.*entry)) return kNotBound;
  return (Binding.*entry)(args...);
}

}  // namespace

void LoadStoreLibrary(const std::string& Name) {
  if (Binding.Handle) return;
  Binding.Handle = LoadLib(Name);
  // Each address is kept as soon as it is found: a later missing one leaves these bound.
  Binding.Initialize = Lookup<TInitialize>("qk_Initialize");
  Binding.Finalize = Lookup<TFinalize>("qk_Finalize");
  Binding.ReadData = Lookup<TReadData>("qk_ReadData");
  Binding.WriteData = Lookup<TWriteData>("qk_WriteData");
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
  return TryLoadStoreLibrary("QK.dll") ? 0 : kCannotBind;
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
