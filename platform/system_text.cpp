/*
 * Fetches the system's message for a code and trims it from the end.
 */
#include "platform/system_text.h"

#include "platform/platform.h"

std::string SystemErrorText(uint32_t code) {
  return TrimmedErrorText(platform::RawErrorText(code));
}

std::string TrimmedErrorText(std::string text) {
  constexpr size_t kBufferSize = 256;  // the text and its terminating zero must fit
  if (text.size() >= kBufferSize) return {};
  while (!text.empty()) {
    // Unsigned, so that bytes from 0x80 up count as letters and not as negative values below the
    // blank.
    unsigned char last = static_cast<unsigned char>(text.back());
    if (last > ' ' && last != '.') break;
    text.pop_back();
  }
  return text;
}
