#pragma once
// TPKT framing (RFC 1006, the header as abi/tpkt_frame.h defines it) of the transport library.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "abi/tpkt_frame.h"

namespace tpkt {

using tpkt_frame::kHeaderSize;
using tpkt_frame::kMaxFrame;
using tpkt_frame::kMaxPayload;

enum class HeaderStatus { kOk, kBadVersion, kBadReserved, kBadLength };

// Checks a whole header; on kOk *frame_size is the total length of the frame.
HeaderStatus CheckHeader(const uint8_t* header, size_t* frame_size);
void PutHeader(uint8_t* header, size_t payload_size);
// What is left of a message, its header (header_size bytes, 0 in raw mode) and then its
// payload, once the first `sent` bytes of it have gone out.
std::vector<uint8_t> Unsent(const uint8_t* header, size_t header_size, const void* payload,
                            size_t size, size_t sent);

// Receive buffer of one connection: the socket reads into Space(), Consume() hands out every
// complete message in place (no copy) and keeps a partial one for the next read. In raw mode
// each chunk read is one message.
class FrameReader {
 public:
  explicit FrameReader(bool raw);

  struct Span {
    uint8_t* data;
    size_t size;
  };
  // Room for the next read; a frame whose header has arrived always fits whole.
  Span Space();

  // `received` bytes have been written to Space(). Calls deliver(data, size) per message
  // while keep_going() is true; stops at the first bad header and returns its status.
  template <class Deliver, class KeepGoing>
  HeaderStatus Consume(size_t received, Deliver&& deliver, KeepGoing&& keep_going);

  // Whether Consume(0, ...) would hand out a message or report a bad header: what a
  // consumer that stopped early has left.
  bool HasMessage() const;
  // Whether part of a message has arrived and waits for the rest.
  bool Partial() const { return end_ > start_; }

 private:
  void Compact(size_t capacity);

  bool raw_;
  std::vector<uint8_t> buffer_;
  size_t start_ = 0;  // first byte not yet handed out
  size_t end_ = 0;    // end of the bytes received
};

template <class Deliver, class KeepGoing>
HeaderStatus FrameReader::Consume(size_t received, Deliver&& deliver, KeepGoing&& keep_going) {
  end_ += received;
  if (raw_) {
    if (end_ > 0 && keep_going()) deliver(buffer_.data(), end_);
    end_ = 0;
    return HeaderStatus::kOk;
  }
  while (end_ - start_ >= kHeaderSize && keep_going()) {
    size_t frame = 0;
    HeaderStatus status = CheckHeader(buffer_.data() + start_, &frame);
    if (status != HeaderStatus::kOk) return status;
    if (end_ - start_ < frame) break;
    deliver(buffer_.data() + start_ + kHeaderSize, frame - kHeaderSize);
    start_ += frame;
  }
  if (start_ == end_) start_ = end_ = 0;
  return HeaderStatus::kOk;
}

}  // namespace tpkt
