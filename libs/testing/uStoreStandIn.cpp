// A stand-in data store library: it answers what the test set and remembers the arguments it
// was given. OMIT_<entry> builds it without that entry point. Each entry point present is checked
// against the contract, calling convention included.
#include "libs/testing/uStoreStandIn.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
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

bool Kept(uint32_t offset, uint32_t length) {
  return State.Keeps != 0 && State.Result == 0 && offset <= sizeof State.Kept &&
         length <= sizeof State.Kept - offset;
}

[[maybe_unused]] int32_t Write(TStoreEntry entry, const void* buffer, uint32_t offset,
                               uint32_t length) {
  if (Kept(offset, length)) std::memcpy(State.Kept + offset, buffer, length);
  return Record(entry, buffer, offset, length);
}

// Long past any test's own limits: a test that fails to let go does not hang its caller.
[[maybe_unused]] constexpr auto kLongestHold = std::chrono::seconds(60);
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
  if (Kept(offset, length)) std::memcpy(buffer, State.Kept + offset, length);
  return Record(kReadData, buffer, offset, length);
}
static_assert(std::is_same_v<decltype(&qk_ReadData), qk_api::ReadDataProc>);
#endif

#ifndef OMIT_qk_WriteData
ORL_EXPORT int32_t ORL_STDCALL qk_WriteData(const void* buffer, uint32_t offset, uint32_t length) {
  return Write(kWriteData, buffer, offset, length);
}
static_assert(std::is_same_v<decltype(&qk_WriteData), qk_api::WriteDataProc>);
#endif

#ifndef OMIT_qk_WriteDeferred
ORL_EXPORT int32_t ORL_STDCALL qk_WriteDeferred(const void* buffer, uint32_t offset,
                                                uint32_t length) {
  return Write(kWriteDeferred, buffer, offset, length);
}
static_assert(std::is_same_v<decltype(&qk_WriteDeferred), qk_api::WriteDeferredProc>);
#endif

#ifndef OMIT_qk_Commit
ORL_EXPORT int32_t ORL_STDCALL qk_Commit() {
  ++State.Calls[kCommit];
  const int32_t entered = std::atomic_ref(State.CommitsEntered).fetch_add(1) + 1;
  if (State.HoldsCommits != 0) {
    const auto until = std::chrono::steady_clock::now() + kLongestHold;
    while (std::atomic_ref(State.CommitsAllowed).load() < entered &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return State.CommitResult;
}
static_assert(std::is_same_v<decltype(&qk_Commit), qk_api::CommitProc>);
#endif

#ifndef OMIT_qk_Notices
ORL_EXPORT int32_t ORL_STDCALL qk_Notices(void* out_data, uint16_t* out_len) {
  const size_t size = strnlen(State.Notices, sizeof State.Notices);
  if (size == 0) {
    *out_len = 0;
    return qk_api::kOk;
  }
  if (!out_data || *out_len < size) {
    *out_len = static_cast<uint16_t>(size);
    return qk_api::kNoRoom;
  }
  std::memcpy(out_data, State.Notices, size);
  *out_len = static_cast<uint16_t>(size);
  State.Notices[0] = 0;
  return qk_api::kOk;
}
static_assert(std::is_same_v<decltype(&qk_Notices), qk_api::NoticesProc>);
#endif
