#pragma once
// Values of the settings files that more than one reader takes: the same text means the same
// thing in ORL.ini, QK.ini and the key files.
#include <cstddef>
#include <optional>
#include <string_view>

namespace platform {

// The value of one hex digit, either case; -1 for any other character.
constexpr int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A yes/no value: "yes", "true", "1" or "no", "false", "0", in any case. An empty value is
// the key's default, as if the key were not there (`AuditWrites=` is no, `Create=` yes): none
// for any other text, which its reader refuses.
constexpr std::optional<bool> ParseSwitch(std::string_view text, bool default_value) {
  if (text.empty()) return default_value;
  auto is = [text](std::string_view word) {
    if (text.size() != word.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
      const char c =
          text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
      if (c != word[i]) return false;
    }
    return true;
  };
  if (is("yes") || is("true") || is("1")) return true;
  if (is("no") || is("false") || is("0")) return false;
  return std::nullopt;
}

}  // namespace platform
