// A stand-in data store library: it answers what the test set and remembers the arguments it
// was given. OMIT_<entry> builds it without that entry point. Each entry point present is checked
// against the contract, calling convention included.
#include "libs/testing/uStoreStandIn.h"

#include <type_traits>

#include "abi/qk.h"
#include "platform/callconv.h"

namespace {
TStoreStandInState State{};

int32_t Record(TStoreEntry entry, const void* buffer, uint32_t offset, uint32_t length) {
  ++State.Calls[entry];
  State.LastBuffer = buffer;
  State.LastOffset = offset;
  State.LastLength = length;
  return State.Result;
}
}  // namespace

ORL_EXPORT TStoreStandInState* ORL_STDCALL StandIn_State() { return &State; }

#ifndef OMIT_qk_Initialize
ORL_EXPORT int32_t ORL_STDCALL qk_Initialize(uint32_t store_type) {
  State.LastType = store_type;
  return Record(kInitialize, nullptr, 0, 0);
}
static_assert(std::is_same_v<decltype(&qk_Initialize), qk_api::InitializeProc>);
#endif

#ifndef OMIT_qk_Finalize
ORL_EXPORT int32_t ORL_STDCALL qk_Finalize() { return Record(kFinalize, nullptr, 0, 0); }
static_assert(std::is_same_v<decltype(&qk_Finalize), qk_api::FinalizeProc>);
#endif

#ifndef OMIT_qk_ReadData
ORL_EXPORT int32_t ORL_STDCALL qk_ReadData(void* buffer, uint32_t offset, uint32_t length) {
  return Record(kReadData, buffer, offset, length);
}
static_assert(std::is_same_v<decltype(&qk_ReadData), qk_api::ReadDataProc>);
#endif

#ifndef OMIT_qk_WriteData
ORL_EXPORT int32_t ORL_STDCALL qk_WriteData(const void* buffer, uint32_t offset, uint32_t length) {
  return Record(kWriteData, buffer, offset, length);
}
static_assert(std::is_same_v<decltype(&qk_WriteData), qk_api::WriteDataProc>);
#endif
