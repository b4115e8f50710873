#pragma once
// Contract of the data store library QK.dll: four entry points and an optional pair, each
// answering a result code.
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

// Optional, found by look-up; a library has both or neither. A deferred write changes the
// store as qk_WriteData does (later reads see it) but leaves the flush to qk_Commit, which puts
// every deferred write since the last commit on the medium before it answers kOk: a caller
// acknowledges a batch of writes only after its commit. A failed commit (kWriteFailed) leaves
// those writes undetermined on the medium; the library then answers every call but
// qk_Finalize and qk_Initialize with a failure until it is initialised again. A commit that
// finds the store gone (kAbsent) drops those writes, as a write on its own is refused then.
using WriteDeferredProc = int32_t(ORL_STDCALL*)(const void* buffer, uint32_t offset,
                                                uint32_t length);
using CommitProc = int32_t(ORL_STDCALL*)();

inline constexpr char kWriteDeferredEntry[] = "qk_WriteDeferred";
inline constexpr char kCommitEntry[] = "qk_Commit";

// Optional, found by look-up: what the library has to tell that its result codes cannot say
// (a database's own message of a failure), for the caller's log; a library without it has
// nothing to tell. Two-pass: *out_len is the capacity on entry; a null out_data sizes,
// answering kNoRoom and the size of every pending line, or kOk and *out_len 0 when none is
// pending; a real call answers kOk with the whole LF-separated lines that fit, taken, and
// keeps the rest. The library rate-limits what it says, so a caller may ask as often as it
// likes.
using NoticesProc = int32_t(ORL_STDCALL*)(void* out_data, uint16_t* out_len);

inline constexpr char kNoticesEntry[] = "qk_Notices";

// The library's result codes; 252 and 255 are the binding's (abi/binding.h).
enum Code : int32_t {
  kOk = 0,
  kAbsent = 1,       // the store's file is missing and may not be made, or was removed
  kOutOfBounds = 2,  // offset + length beyond the configured size
  kUnknownType = 3,  // no store configured for the type
  kReadFailed = 5,
  kWriteFailed = 6,
  kNotInitialised = 7,
  kNoRoom = 8,      // qk_Notices only: no buffer or one too small, the size is in *out_len
  kInternal = 254,  // a settings value that makes no sense, or no memory
  kNotLeader = 9,   // another service of the group leads: nothing was done, try another
};

}  // namespace qk_api
