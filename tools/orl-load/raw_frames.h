#pragma once
// Frame sizes of the raw mode of orl-load and of tpkt-echo-min, whole frames with their
// TPKT header: about what a 4 KiB read and a 4 KiB write put on the wire, without envelopes,
// so that the two measure the cost of the network path alone.
#include <cstddef>
#include <optional>

#include "client/tpkt.h"

namespace raw_frames {

constexpr size_t kReadRequest = 14, kReadAnswer = 4100;
constexpr size_t kWriteRequest = 4106, kWriteAnswer = 13;

constexpr size_t Payload(size_t frame) { return frame - client::tpkt::kHeaderSize; }

// The answer payload's size for a request payload's size; none for a size raw mode never sends.
inline std::optional<size_t> AnswerPayload(size_t request_payload) {
  if (request_payload == Payload(kReadRequest)) return Payload(kReadAnswer);
  if (request_payload == Payload(kWriteRequest)) return Payload(kWriteAnswer);
  return std::nullopt;
}

}  // namespace raw_frames
