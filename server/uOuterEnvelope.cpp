#include "server/uOuterEnvelope.h"

#include "libs/uEnvelopeLib.h"
#include "protocol/layout.h"
#include "server/uRequestQueue.h"

int32_t OuterEnvelopeType(uint16_t tag) { return int32_t{tag} + layout::kOuterEnvelopeBase; }

void OpenOuterEnvelope(TSecurityRequest& request, const void* data, int32_t size) {
  const int32_t type = OuterEnvelopeType(request.Identity.Tag);
  const uint32_t in_len = size > 0 ? static_cast<uint32_t>(size) : 0;
  request.DecodeResult = vx_api::TwoPass(
      [&](void* out, uint16_t* length) {
        return EnvelopeDataPeer(type, vx_api::kDecode, &request.Peer, data, in_len, out, length);
      },
      [&request](uint16_t needed) {
        // A record from the pool brings room of its own, often enough already.
        if (request.Room && request.RoomSize >= needed) {
          request.DecodedData = std::move(request.Room);
        } else {
          request.Room.reset();
          request.DecodedData = std::make_unique<uint8_t[]>(needed);
          request.RoomSize = needed;
        }
        return request.DecodedData.get();
      },
      &request.DecodedLength);
  // The size comes from the unauthenticated header: a refused record waits for its log line
  // with nothing more. No place made means the sizing call ended it: a 0 there is no request.
  if (request.DecodeResult != 0 || !request.DecodedData) {
    if (request.DecodedData) request.Room = std::move(request.DecodedData);
    return;
  }
  if (request.DecodedLength > 0) request.Command = request.DecodedData[0];
}

bool MakeOuterEnvelope(const TSecurityRequest& request, std::span<const uint8_t> answer,
                       std::vector<uint8_t>& out) {
  const int32_t type = OuterEnvelopeType(request.Identity.Tag);
  uint32_t peer = request.Peer;
  bool placed = false;
  uint16_t length = 0;
  const int32_t code = vx_api::TwoPass(
      [&](void* place, uint16_t* made) {
        return EnvelopeDataPeer(type, vx_api::kEncode, &peer, answer.data(),
                                static_cast<uint16_t>(answer.size()), place, made);
      },
      [&](uint16_t needed) {
        placed = true;
        out.resize(needed);  // never gives room back: the next answer reuses it
        return out.data();
      },
      &length);
  if (code != 0 || !placed) return false;  // no place made: the sizing call answered
  out.resize(length);
  return true;
}
