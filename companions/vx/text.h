#pragma once
// Line-oriented text helpers shared by the key and settings file readers. They work on views,
// so no copies of a file's content (which may hold secrets) are left behind.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vx::text {

inline std::string_view Trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Lines without their end-of-line characters; a UTF-8 byte order mark at the start is skipped.
inline std::vector<std::string_view> Lines(std::string_view s) {
  if (s.substr(0, 3) == "\xEF\xBB\xBF") s.remove_prefix(3);
  std::vector<std::string_view> lines;
  while (!s.empty()) {
    const size_t end = s.find('\n');
    lines.push_back(s.substr(0, end));
    s.remove_prefix(end == std::string_view::npos ? s.size() : end + 1);
  }
  return lines;
}

inline bool IsCommentOrBlank(std::string_view line) {
  line = Trim(line);
  return line.empty() || line.front() == '#' || line.front() == ';';
}

inline bool EqualsNoCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// "Name = value" split at the first '='; false when the line has none.
inline bool SplitAssignment(std::string_view line, std::string_view* name,
                            std::string_view* value) {
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  *name = Trim(line.substr(0, eq));
  *value = Trim(line.substr(eq + 1));
  return true;
}

// The 64-bit FNV-1a digest: how the library's own state files tell a whole file from a cut
// or changed one. Not a defence against anyone who may write them.
inline uint64_t Fnv1a(std::string_view bytes) {
  uint64_t hash = 0xcbf29ce484222325u;
  for (unsigned char c : bytes) hash = (hash ^ c) * 0x100000001b3u;
  return hash;
}

// 16 lower-case hex digits.
inline std::string Hex64(uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// The whole text as one number of that base; false for anything else.
template <typename Number>
bool ParseNumber(std::string_view text, Number* value, int base = 10) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value, base);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// A line "name value" of the library's state files: the name, and all after its first space.
inline std::pair<std::string_view, std::string_view> NameAndValue(std::string_view line) {
  const size_t space = line.find(' ');
  return {line.substr(0, space), space == line.npos ? "" : line.substr(space + 1)};
}

}  // namespace vx::text
