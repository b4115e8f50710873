// The INI reader on any file content, section, key and default. What comes back is at most
// 2047 characters without a NUL, a piece of the file or of the default, and a piece of one
// line when it comes from the file.
//
// Input: section length, section, key length, key, default length (16 bits), default, content.
#include <string>

#include "fuzz/support.h"
#include "platform/platform.h"

namespace {

std::string Text(fuzz::Input& input, size_t length) {
  const std::vector<uint8_t> bytes = input.Take(length);
  return std::string(bytes.begin(), bytes.end());
}

bool Contains(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const std::string section = Text(input, input.U8());
  const std::string key = Text(input, input.U8());
  const std::string fallback = Text(input, input.U16());
  const std::string content = Text(input, input.Left());
  static const std::string file = fuzz::ScratchFolder() + "/fuzz.ini";
  fuzz::WriteFile(file, content);

  const std::string value = platform::ProfileString(file, section, key, fallback);
  fuzz::Check(value.size() <= 2047, "a value longer than 2047 characters");
  fuzz::Check(value.find('\0') == std::string::npos, "a value holds a NUL");
  const std::string cut_fallback = fallback.substr(0, fallback.find('\0'));
  const bool from_file = Contains(content, value), from_default = Contains(cut_fallback, value);
  fuzz::Check(from_file || from_default, "a value that is neither in the file nor the default");
  if (value.find_first_of("\r\n") != std::string::npos) {
    fuzz::Check(from_default, "a value from the file spans lines");
  }
  if (key.find_first_not_of(" \t\r\n\v\f\x1a") == std::string::npos) {
    fuzz::Check(value.empty(), "a blank key found a value");
  }
  // Reading twice gives the same: nothing is kept between reads.
  fuzz::Check(platform::ProfileString(file, section, key, fallback) == value,
              "the same read gave another value");
  return 0;
}
