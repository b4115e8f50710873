#include "platform/system_text.h"

#include "platform/platform.h"

std::string SystemErrorText(uint32_t code) {
  constexpr size_t kBufferSize = 256;
  std::string text = platform::RawErrorText(code);
  if (text.size() >= kBufferSize) return {};
  while (!text.empty()) {
    unsigned char last = static_cast<unsigned char>(text.back());
    if (last > ' ' && last != '.') break;
    text.pop_back();
  }
  return text;
}
