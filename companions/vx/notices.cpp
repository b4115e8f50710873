#include "companions/vx/notices.h"

#include <cstring>

#include "abi/vx.h"

namespace vx {

void Notices::Add(std::string_view text) {
  std::string line(text.substr(0, kMaxLineBytes));
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  TMutexLock guard(lock_);
  if (lines_.size() < kMaxLines) {
    lines_.push_back(std::move(line));
  } else {
    ++left_out_;
  }
}

int32_t Notices::Take(void* out, uint16_t* out_len) {
  if (!out_len) return vx_api::kInternalError;
  uint16_t capacity;
  std::memcpy(&capacity, out_len, sizeof capacity);  // may be unaligned
  const auto set_length = [out_len](size_t size) {
    const uint16_t length = static_cast<uint16_t>(size);
    std::memcpy(out_len, &length, sizeof length);
  };
  TMutexLock guard(lock_);
  std::vector<std::string> all = lines_;
  if (left_out_) all.push_back(std::to_string(left_out_) + " more notices left out");
  if (all.empty()) {
    set_length(0);
    return vx_api::kOk;
  }
  size_t total = 0;
  for (const std::string& line : all) total += line.size() + 1;
  --total;  // separated, not ended
  size_t fit = 0, size = 0;
  while (out && fit < all.size() && size + (fit ? 1 : 0) + all[fit].size() <= capacity) {
    size += (fit ? 1 : 0) + all[fit].size();
    ++fit;
  }
  if (fit == 0) {
    set_length(total);
    return vx_api::kNoRoom;
  }
  auto* bytes = static_cast<uint8_t*>(out);
  for (size_t i = 0, at = 0; i < fit; ++i) {
    if (i) bytes[at++] = '\n';
    std::memcpy(bytes + at, all[i].data(), all[i].size());
    at += all[i].size();
  }
  if (fit == all.size()) {
    lines_.clear();
    left_out_ = 0;
  } else {
    lines_.erase(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(fit));
  }
  set_length(size);
  return vx_api::kOk;
}

}  // namespace vx
