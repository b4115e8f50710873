// A stand-in envelope library that shows what it was given: its output is the direction
// argument (4 bytes, little-endian) followed by the input, and its result is the type number,
// except that type 9 is always refused with 9. It counts its calls. Its notices are the lines
// standin_AddNotice gave it, taken as vxl_Notices takes them. OMIT_vxl_Data builds one that
// loads but lacks the entry point, OMIT_vxl_DataPeer and OMIT_vxl_Notices one without that
// optional one. The entry points are checked against the contract, calling convention included.
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "abi/vx.h"
#include "platform/callconv.h"

namespace {
int32_t calls = 0;
std::string notices;  // LF-separated
}  // namespace

#ifndef OMIT_vxl_Data
ORL_EXPORT int32_t ORL_STDCALL vxl_Data(int32_t Type, uint32_t Direction, const void* InData,
                                        uint32_t InLen, void* OutData, uint16_t* OutLen) {
  ++calls;
  if (Type == 9) return 9;
  const uint32_t size = InLen + 4;
  if (!OutData || *OutLen < size) {
    *OutLen = static_cast<uint16_t>(size);
    return 8;
  }
  uint8_t* out = static_cast<uint8_t*>(OutData);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(Direction >> (8 * i));
  if (InLen) std::memcpy(out + 4, InData, InLen);
  *OutLen = static_cast<uint16_t>(size);
  return Type;
}
static_assert(std::is_same_v<decltype(&vxl_Data), vx_api::DataProc>);
#endif

#ifndef OMIT_vxl_DataPeer
// The same, with the token given after the direction (4 bytes); an open answering 0 (of
// type 0) hands back the token 0x7E11.
ORL_EXPORT int32_t ORL_STDCALL vxl_DataPeer(int32_t Type, uint32_t Direction, uint32_t* Peer,
                                            const void* InData, uint32_t InLen, void* OutData,
                                            uint16_t* OutLen) {
  ++calls;
  if (Type == 9) return 9;
  const uint32_t size = InLen + 8;
  if (!OutData || *OutLen < size) {
    *OutLen = static_cast<uint16_t>(size);
    return 8;
  }
  uint8_t* out = static_cast<uint8_t*>(OutData);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(Direction >> (8 * i));
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(*Peer >> (8 * i));
  if (InLen) std::memcpy(out + 8, InData, InLen);
  *OutLen = static_cast<uint16_t>(size);
  if (Type == 0 && (Direction & 0xFF) == 0) *Peer = 0x7E11;
  return Type;
}
static_assert(std::is_same_v<decltype(&vxl_DataPeer), vx_api::DataPeerProc>);
#endif

#ifndef OMIT_vxl_Notices
ORL_EXPORT int32_t ORL_STDCALL vxl_Notices(void* OutData, uint16_t* OutLen) {
  if (!OutData || *OutLen < notices.size()) {
    *OutLen = static_cast<uint16_t>(notices.size());
    return notices.empty() ? 0 : 8;
  }
  if (!notices.empty()) std::memcpy(OutData, notices.data(), notices.size());
  *OutLen = static_cast<uint16_t>(notices.size());
  notices.clear();
  return 0;
}
static_assert(std::is_same_v<decltype(&vxl_Notices), vx_api::NoticesProc>);
#endif

ORL_EXPORT int32_t ORL_STDCALL standin_Calls() { return calls; }

ORL_EXPORT void ORL_STDCALL standin_AddNotice(const char* line) {
  notices += (notices.empty() ? "" : "\n") + std::string(line);
}
