// A stand-in data store library: it answers what the test set and remembers the arguments it
// was given. OMIT_<entry> builds it without that entry point.
#include "libs/store_test/uStoreStandIn.h"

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
#endif

#ifndef OMIT_qk_Finalize
ORL_EXPORT int32_t ORL_STDCALL qk_Finalize() { return Record(kFinalize, nullptr, 0, 0); }
#endif

#ifndef OMIT_qk_ReadData
ORL_EXPORT int32_t ORL_STDCALL qk_ReadData(void* buffer, uint32_t offset, uint32_t length) {
  return Record(kReadData, buffer, offset, length);
}
#endif

#ifndef OMIT_qk_WriteData
ORL_EXPORT int32_t ORL_STDCALL qk_WriteData(const void* buffer, uint32_t offset, uint32_t length) {
  return Record(kWriteData, buffer, offset, length);
}
#endif
