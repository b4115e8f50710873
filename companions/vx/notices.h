#pragma once
// What the envelope library has to tell the service that its result codes cannot say: lines
// kept until the service takes them through vxl_Notices (abi/vx.h), then gone. Bounded: past
// kMaxLines pending, further lines are only counted, and the count is said as one more line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mutex.h"

namespace vx {

class Notices {
 public:
  static constexpr size_t kMaxLines = 32;
  static constexpr size_t kMaxLineBytes = 400;

  // One line: line breaks become blanks, and it is cut at kMaxLineBytes.
  void Add(std::string_view line);

  // vxl_Notices: the pending lines, LF-separated. *out_len is the capacity on entry. With no
  // line pending: kOk and 0. A null out or one too small for the first line: kNoRoom and the
  // size of everything pending. Otherwise kOk with the whole lines that fit, which are taken;
  // the rest stays pending.
  int32_t Take(void* out, uint16_t* out_len);

 private:
  TMutex lock_;
  std::vector<std::string> lines_ GUARDED_BY(lock_);
  uint64_t left_out_ GUARDED_BY(lock_) = 0;
};

}  // namespace vx
