#pragma once
// TPKT framing (RFC 1006, the header as abi/tpkt_frame.h defines it): the client's own framer;
// the transport's (companions/tpkt/framing.h, ::tpkt) reads in place.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "abi/tpkt_frame.h"

namespace client::tpkt {

using tpkt_frame::kHeaderSize;
using tpkt_frame::kMaxPayload;
using tpkt_frame::kVersion;

bool IsValidPayloadSize(size_t size);
// The header of a frame carrying size payload bytes; size must be valid.
void PutHeader(uint8_t* header, size_t size);
// Appends the whole frame to out; false (out unchanged) when the payload size is invalid.
bool AppendFrame(std::span<const uint8_t> payload, std::vector<uint8_t>* out);

// Cuts a received byte stream into payloads, however the stream was split into chunks.
class Deframer {
 public:
  enum class Status { kFrame, kNeedMore, kBadHeader };

  void Feed(const uint8_t* data, size_t size);
  // kFrame: *payload shows the next payload, valid until the next Feed or Next.
  // kBadHeader is final: the stream cannot be resynchronised.
  Status Next(std::span<const uint8_t>* payload);
  size_t Buffered() const { return buffer_.size() - start_; }
  void Reset();

 private:
  std::vector<uint8_t> buffer_;
  size_t start_ = 0;  // first byte not yet handed out
  bool bad_ = false;
};

}  // namespace client::tpkt
