#include "companions/tpkt/framing.h"

#include <cstring>

namespace tpkt {

namespace {
using tpkt_frame::kReserved;
using tpkt_frame::kVersion;
// Most messages are small; a buffer grows to the largest frame only for the connection
// that sends one.
constexpr size_t kInitialBuffer = 16 * 1024;
}  // namespace

HeaderStatus CheckHeader(const uint8_t* header, size_t* frame_size) {
  if (header[0] != kVersion) return HeaderStatus::kBadVersion;
  if (header[1] != kReserved) return HeaderStatus::kBadReserved;
  size_t size = size_t{header[2]} << 8 | header[3];
  if (size <= kHeaderSize) return HeaderStatus::kBadLength;
  *frame_size = size;
  return HeaderStatus::kOk;
}

void PutHeader(uint8_t* header, size_t payload_size) {
  size_t size = payload_size + kHeaderSize;
  header[0] = kVersion;
  header[1] = kReserved;
  header[2] = static_cast<uint8_t>(size >> 8);
  header[3] = static_cast<uint8_t>(size);
}

FrameReader::FrameReader(bool raw) : raw_(raw), buffer_(kInitialBuffer) {}

FrameReader::Span FrameReader::Space() {
  size_t frame = 0;
  if (end_ - start_ < kHeaderSize ||
      CheckHeader(buffer_.data() + start_, &frame) != HeaderStatus::kOk) {
    frame = 0;
  }
  // Bytes move to the front only when the tail is full or the current frame would run past the
  // end.
  if (end_ == buffer_.size() || start_ + frame > buffer_.size()) Compact(frame);
  return {buffer_.data() + end_, buffer_.size() - end_};
}

bool FrameReader::HasMessage() const {
  if (raw_ || end_ - start_ < kHeaderSize) return false;
  size_t frame = 0;
  if (CheckHeader(buffer_.data() + start_, &frame) != HeaderStatus::kOk) return true;
  return end_ - start_ >= frame;
}

void FrameReader::Compact(size_t capacity) {
  std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
  end_ -= start_;
  start_ = 0;
  if (capacity > buffer_.size()) buffer_.resize(capacity);
}

std::vector<uint8_t> Unsent(const uint8_t* header, size_t header_size, const void* payload,
                            size_t size, size_t sent) {
  std::vector<uint8_t> message(header_size + size - sent);
  uint8_t* out = message.data();
  // With a 4-byte header and sent = 6, the header is gone and copying starts at payload byte 2.
  if (sent < header_size) {
    std::memcpy(out, header + sent, header_size - sent);
    out += header_size - sent;
    sent = 0;
  } else {
    sent -= header_size;
  }
  std::memcpy(out, static_cast<const uint8_t*>(payload) + sent, size - sent);
  return message;
}

}  // namespace tpkt
