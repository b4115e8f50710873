#include "client/tpkt.h"

namespace client::tpkt {

bool IsValidPayloadSize(size_t size) { return size >= 1 && size <= kMaxPayload; }

void PutHeader(uint8_t* header, size_t size) {
  const size_t total = size + kHeaderSize;
  header[0] = kVersion;
  header[1] = tpkt_frame::kReserved;
  header[2] = static_cast<uint8_t>(total >> 8);
  header[3] = static_cast<uint8_t>(total & 0xFF);
}

bool AppendFrame(std::span<const uint8_t> payload, std::vector<uint8_t>* out) {
  if (!IsValidPayloadSize(payload.size())) return false;
  const size_t at = out->size();
  out->resize(at + kHeaderSize);
  PutHeader(out->data() + at, payload.size());
  out->insert(out->end(), payload.begin(), payload.end());
  return true;
}

void Deframer::Feed(const uint8_t* data, size_t size) {
  // Drop what was handed out before growing, so the buffer stays about one frame long.
  if (start_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), data, data + size);
}

Deframer::Status Deframer::Next(std::span<const uint8_t>* payload) {
  if (bad_) return Status::kBadHeader;
  if (Buffered() < kHeaderSize) return Status::kNeedMore;
  const uint8_t* header = buffer_.data() + start_;
  const size_t total = (size_t{header[2]} << 8) | header[3];
  if (header[0] != kVersion || header[1] != tpkt_frame::kReserved || total < kHeaderSize + 1) {
    bad_ = true;
    return Status::kBadHeader;
  }
  if (Buffered() < total) return Status::kNeedMore;
  *payload = std::span<const uint8_t>(header + kHeaderSize, total - kHeaderSize);
  start_ += total;
  return Status::kFrame;
}

void Deframer::Reset() {
  buffer_.clear();
  start_ = 0;
  bad_ = false;
}

}  // namespace client::tpkt
