#pragma once
// Contract of the data store library QK.dll: four entry points, each answering a result code.
// qk_Initialize opens the store of a type (as QK.ini beside the library configures it) and
// closes any store opened before; qk_Finalize closes it; reads and writes address its bytes.
// Buffers stay the caller's: a read fills `length` bytes of it, a write takes them before it
// returns; neither keeps the pointer. The library serialises its calls: any thread may call
// it (the service does from two threads in turn).
#include <cstdint>

#include "abi/binding.h"
#include "platform/callconv.h"

namespace qk_api {

inline constexpr char kLibraryName[] = "QK.dll";

using InitializeProc = int32_t(ORL_STDCALL*)(uint32_t store_type);
using FinalizeProc = int32_t(ORL_STDCALL*)();
using ReadDataProc = int32_t(ORL_STDCALL*)(void* buffer, uint32_t offset, uint32_t length);
using WriteDataProc = int32_t(ORL_STDCALL*)(const void* buffer, uint32_t offset, uint32_t length);

inline constexpr char kInitializeEntry[] = "qk_Initialize";
inline constexpr char kFinalizeEntry[] = "qk_Finalize";
inline constexpr char kReadDataEntry[] = "qk_ReadData";
inline constexpr char kWriteDataEntry[] = "qk_WriteData";

// The library's result codes; 252 and 255 are the binding's (abi/binding.h).
enum Code : int32_t {
  kOk = 0,
  kAbsent = 1,       // the store's file is missing and may not be made, or was removed
  kOutOfBounds = 2,  // offset + length beyond the configured size
  kUnknownType = 3,  // no store configured for the type
  kReadFailed = 5,
  kWriteFailed = 6,
  kNotInitialised = 7,
  kInternal = 254,  // a settings value that makes no sense, or no memory
};

}  // namespace qk_api
