/*
 * Cuts the name list out of the install option by position and splits it as comma text.
 * PreinstalledServiceNames checks the option and passes the cut to SplitCommaText. That walks the
 * text with one position, which ReadQuoted and ReadPlain move past what they consume.
 */
#include "service/preinstalled_services.h"

namespace {

constexpr char kDelimiter = ',';
constexpr char kQuote = '"';

// Through unsigned char, bytes from 0x80 up stay above the space; as a signed char they would be
// negative and count as blanks.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

size_t SkipBlanks(const std::string& text, size_t pos) {
  while (pos < text.size() && IsBlank(text[pos])) ++pos;
  return pos;
}

// A quoted name from the opening quote at `pos`; an unclosed quote runs to the end.
std::string ReadQuoted(const std::string& text, size_t& pos) {
  std::string name;
  for (++pos; pos < text.size(); ++pos) {
    if (text[pos] != kQuote) {
      name += text[pos];
    } else if (pos + 1 < text.size() && text[pos + 1] == kQuote) {
      name += kQuote;
      ++pos;
    } else {
      ++pos;
      break;
    }
  }
  return name;
}

std::string ReadPlain(const std::string& text, size_t& pos) {
  const size_t start = pos;
  while (pos < text.size() && static_cast<unsigned char>(text[pos]) > ' ' &&
         text[pos] != kDelimiter)
    ++pos;
  return text.substr(start, pos - start);
}

}  // namespace

std::vector<std::string> SplitCommaText(const std::string& raw) {
  const std::string text = raw.substr(0, raw.find('\0'));  // C text ends at its NUL
  std::vector<std::string> names;
  size_t pos = SkipBlanks(text, 0);
  while (pos < text.size()) {
    // At a comma ReadPlain returns an empty name without moving, and the step below consumes the
    // comma: "a,,b" gives "a", "", "b".
    names.push_back(text[pos] == kQuote ? ReadQuoted(text, pos) : ReadPlain(text, pos));
    pos = SkipBlanks(text, pos);
    if (pos < text.size() && text[pos] == kDelimiter) {
      // The loop ends after a final comma, so its empty name is added here.
      if (pos + 1 == text.size()) names.emplace_back();
      pos = SkipBlanks(text, pos + 1);
    }
  }
  return names;
}

std::optional<std::vector<std::string>> PreinstalledServiceNames(const std::string& argument) {
  constexpr size_t kHead = 3;  // "-L" and the opening delimiter
  // "-L[]" has 4 characters and carries nothing; "-L[a]" has 5, and one is cut from index 3.
  if (argument.find("-L") == std::string::npos || argument.size() <= kHead + 1) return {};
  return SplitCommaText(argument.substr(kHead, argument.size() - kHead - 1));
}
