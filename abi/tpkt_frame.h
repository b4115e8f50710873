#pragma once
// The TPKT frame (RFC 1006) on the service's TCP streams: a 4-byte header, version 3, a
// reserved 0 and the big-endian total length including the header, in front of every message.
// The client's framer and the transport library's both build and check headers from these.
#include <cstddef>
#include <cstdint>

namespace tpkt_frame {

inline constexpr size_t kHeaderSize = 4;
inline constexpr uint8_t kVersion = 3;
inline constexpr uint8_t kReserved = 0;
inline constexpr size_t kMaxFrame = 0xFFFF;
inline constexpr size_t kMaxPayload = kMaxFrame - kHeaderSize;  // 65531

}  // namespace tpkt_frame
