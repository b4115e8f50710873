#include "companions/qk/notices.h"

#include <cstring>

#include "companions/qk/codes.h"

namespace qk {

void Notices::Add(std::string_view text) {
  // One line of single blanks: a database's message comes in several, indented.
  std::string line;
  for (const char c : text) {
    const bool blank = c == '\n' || c == '\r' || c == '\t' || c == ' ';
    if (blank && (line.empty() || line.back() == ' ')) continue;
    line += blank ? ' ' : c;
    if (line.size() == kMaxLineBytes) break;
  }
  if (!line.empty() && line.back() == ' ') line.pop_back();
  if (lines_.size() < kMaxLines) {
    lines_.push_back(std::move(line));
  } else {
    ++left_out_;
  }
}

void Notices::Failed(uint32_t count, const std::string& last, uint64_t now_ms) {
  if (count == 0) return;
  count_ += count;
  last_ = last;
  Due(now_ms);
}

void Notices::Due(uint64_t now_ms) {
  if (count_ && (!said_ || now_ms - said_ms_ >= kRepeatMs)) Say(now_ms);
}

void Notices::Say(uint64_t now_ms) {
  Add(std::to_string(count_) + (count_ == 1 ? " failure" : " failures") +
      " since the last notice; last: " + last_);
  count_ = 0;
  said_ = true;
  said_ms_ = now_ms;
}

int32_t Notices::Take(void* out, uint16_t* out_len) {
  if (!out_len) return kInternal;
  uint16_t capacity;
  std::memcpy(&capacity, out_len, sizeof capacity);  // may be unaligned
  const auto set_length = [out_len](size_t size) {
    const uint16_t length = static_cast<uint16_t>(size);
    std::memcpy(out_len, &length, sizeof length);
  };
  std::vector<std::string> all = lines_;
  if (left_out_) all.push_back(std::to_string(left_out_) + " more notices left out");
  if (all.empty()) {
    set_length(0);
    return kOk;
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
    return kNoRoom;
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
  return kOk;
}

}  // namespace qk
