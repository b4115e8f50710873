#pragma once
// Contract of the envelope library VX.dll: one entry point, vxl_Data, that makes an envelope
// from plain data or opens one, for a type number that VX.ini beside the library configures.
// The caller owns both buffers; the library writes only the first *OutLen bytes of OutData
// and keeps neither pointer. *OutLen is the capacity on entry; on kOk the bytes written, on
// kNoRoom the bytes needed. A null OutData only sizes: it answers kNoRoom or a fault. Any
// number of threads may call it at once.
#include <cstdint>
#include <vector>

#include "abi/binding.h"
#include "platform/callconv.h"

namespace vx_api {

inline constexpr char kLibraryName[] = "VX.dll";

using DataProc = int32_t(ORL_STDCALL*)(int32_t type, uint32_t direction, const void* in_data,
                                       uint32_t in_len, void* out_data, uint16_t* out_len);

inline constexpr char kDataEntry[] = "vxl_Data";

// Optional: what the library has to tell that no result code can say (its replay state not
// kept, a change of its settings refused), as text lines separated by LF, each taken once.
// Two-pass like vxl_Data (TwoPass below): a null OutData sizes, answering kNoRoom and the size
// of every pending line, or kOk and *OutLen 0 when none is pending; a real call answers kOk
// with the whole lines that fit and keeps the rest. The first call loads the library's
// settings, as the first vxl_Data would. A library without it has nothing to tell.
using NoticesProc = int32_t(ORL_STDCALL*)(void* out_data, uint16_t* out_len);

inline constexpr char kNoticesEntry[] = "vxl_Notices";

// Directions: the library looks at the low 8 bits only, 0 opens and any other value makes.
inline constexpr uint32_t kDecode = 0;  // in: an envelope, out: the data
inline constexpr uint32_t kEncode = 1;  // in: the data, out: an envelope

// Our own optional entry point beside the contract's, for a type with two peer keys (a key
// rotation): vxl_Data with the peer named. On an open that answers kOk, *peer receives a token
// naming the peer key that opened the envelope (never 0; from the key itself, so the same
// across a change of settings); otherwise it is left as it was. On a make, *peer names the key
// to seal for: 0 makes as vxl_Data does, a token the type no longer has fails with
// kInternalError rather than seal for another key, unless the direction is
// kEncodeForPeerIfKnown, which then makes as with 0. A null peer makes the call vxl_Data's. A
// library without it is called through vxl_Data, with no token (0) from its opens.
using DataPeerProc = int32_t(ORL_STDCALL*)(int32_t type, uint32_t direction, uint32_t* peer,
                                           const void* in_data, uint32_t in_len, void* out_data,
                                           uint16_t* out_len);

inline constexpr char kDataPeerEntry[] = "vxl_DataPeer";

// A make for *peer's key where the type has it, else as with 0: for a type whose keys need
// not be those that opened the request (the data envelope of a read answer).
inline constexpr uint32_t kEncodeForPeerIfKnown = 2;

// The library's result codes; 252 and 255 are the binding's (abi/binding.h).
enum Code : int32_t {
  kOk = 0,
  kUnsupportedType = 1,  // the type number is not configured
  kNoRoom = 8,           // no output buffer or too small: the size needed is in *out_len
  kBadEnvelope = 9,      // tampered, wrong key or type, too old or new, or opened before
  kInternalError = 254,  // the type's key material is unusable, or a bad call
};

// The two-pass call, for output of unknown size, over anything called like vxl_Data with the
// input already bound: data(out, &out_len). A sizing call first; on kNoRoom, place(size) gives
// a buffer of exactly the size it named and the real call goes there. An empty output is an
// output like any other: the real call then gets a place that is not null, as a null one would
// only size again, and answers kOk with *length 0, as the service does. *length is passed to
// the sizing call as it is.
template <typename Data, typename Place>
int32_t TwoPass(Data&& data, Place&& place, uint16_t* length) {
  int32_t code = data(nullptr, length);
  if (code != kNoRoom) return code;
  uint8_t* out = place(*length);
  uint8_t empty = 0;
  return data(out ? out : &empty, length);
}

// TwoPass into a vector: *out holds the output on kOk and is empty otherwise.
template <typename Data>
int32_t TwoPass(Data&& data, std::vector<uint8_t>* out) {
  out->clear();
  uint16_t length = 0;
  const int32_t code = TwoPass(
      data,
      [out](uint16_t size) {
        out->resize(size);
        return out->data();
      },
      &length);
  out->resize(code == kOk ? length : 0);
  return code;
}

}  // namespace vx_api
