#pragma once
// What the store library has to tell its caller that the result codes cannot say, kept until
// the caller takes it through qk_Notices (abi/qk.h). The failures of a running store's calls
// are said at most once every kRepeatMs, with how many there were since and the last one's
// message, so a database that is down for an hour gives a line every 10 s, not one per call.
// Bounded: past kMaxLines pending, further lines are only counted.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qk {

class Notices {
 public:
  static constexpr size_t kMaxLines = 32;
  static constexpr size_t kMaxLineBytes = 400;
  static constexpr uint64_t kRepeatMs = 10000;

  // One line at once, whatever was said before (a store that cannot be opened, bad settings):
  // line breaks, tabs and runs of blanks become one blank, and it is cut at kMaxLineBytes.
  void Add(std::string_view line);
  // count failed calls, the last with this message; said now when nothing was said of them
  // for kRepeatMs, else kept for Due.
  void Failed(uint32_t count, const std::string& last, uint64_t now_ms);
  // Says the failures kept once kRepeatMs is over.
  void Due(uint64_t now_ms);

  // qk_Notices: see abi/qk.h. The caller serialises the calls.
  int32_t Take(void* out, uint16_t* out_len);

 private:
  void Say(uint64_t now_ms);

  uint64_t count_ = 0;  // failures not said yet
  std::string last_;
  bool said_ = false;  // said_ms_ holds a time
  uint64_t said_ms_ = 0;
  std::vector<std::string> lines_;
  uint64_t left_out_ = 0;
};

}  // namespace qk
