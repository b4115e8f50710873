// A stand-in envelope library whose envelopes are the data itself, of every type: a message
// opens to the request it carries and an answer is made as it is, so that the worker's tests
// read what it answered. It sizes first, as the contract does.
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "abi/vx.h"
#include "platform/callconv.h"

ORL_EXPORT int32_t ORL_STDCALL vxl_Data(int32_t, uint32_t, const void* InData, uint32_t InLen,
                                        void* OutData, uint16_t* OutLen) {
  if (InLen > UINT16_MAX) return vx_api::kInternalError;
  if (!OutData || *OutLen < InLen) {
    *OutLen = static_cast<uint16_t>(InLen);
    return vx_api::kNoRoom;
  }
  if (InLen) std::memcpy(OutData, InData, InLen);
  *OutLen = static_cast<uint16_t>(InLen);
  return vx_api::kOk;
}
static_assert(std::is_same_v<decltype(&vxl_Data), vx_api::DataProc>);
