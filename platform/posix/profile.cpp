// Profile strings read the way the Windows profile functions read them, so that one settings
// file means the same on both systems.
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "platform/profile_lines.h"

namespace platform {

namespace {

constexpr size_t kBufferSize = 2048;  // the callers' buffer: at most 2047 characters come back

std::string_view Trim(std::string_view text) { return TrimProfileText(text); }

bool SameName(std::string_view a, std::string_view b) { return SameProfileName(a, b); }

// A value as it comes out of the callers' buffer: one pair of enclosing quotes removed, cut to
// the buffer; a closing quote that the cut removes takes one more character with it.
std::string CopyEntry(std::string_view value) {
  value = value.substr(0, value.find('\0'));
  const bool quoted = value.size() > 1 && (value.front() == '"' || value.front() == '\'') &&
                      value.back() == value.front();
  if (quoted) value.remove_prefix(1);
  std::string copy(value.substr(0, kBufferSize - 1));
  if (quoted && value.size() <= kBufferSize) copy.pop_back();
  return copy;
}

// Calls visit with each trimmed, non-empty line of the first section of that name (lines before
// the first header form a nameless section) until it returns true.
template <typename Visit>
void ForEachLineOfSection(std::string_view content, std::string_view section, Visit visit) {
  bool in_section = section.empty();
  size_t next = 0;
  while (next < content.size()) {
    const size_t end = std::min(content.find_first_of("\r\n", next), content.size());
    std::string_view line = Trim(content.substr(next, end - next));
    next = std::min(content.find_first_not_of("\r\n", end), content.size());
    if (line.empty()) continue;
    const size_t close = line.rfind(']');
    if (line.front() == '[' && close != std::string_view::npos) {
      if (in_section) return;
      in_section = SameName(Trim(line.substr(1, close - 1)), section);
      continue;
    }
    if (in_section && visit(line)) return;
  }
}

// Only the first section of the name is searched, and its first line with the key counts; a
// key line without "=" has no value.
std::optional<std::string_view> FindValue(std::string_view content, std::string_view section,
                                          std::string_view key) {
  std::optional<std::string_view> value;
  ForEachLineOfSection(content, section, [&](std::string_view line) {
    const size_t equals = line.find('=');
    if (!SameName(Trim(line.substr(0, equals)), key)) return false;
    if (equals != std::string_view::npos) value = Trim(line.substr(equals + 1));
    return true;
  });
  return value;
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
  if (content.compare(0, kUtf8Mark.size(), kUtf8Mark) == 0) content.erase(0, kUtf8Mark.size());
  return content;
}

// The names of the keys of the first section named so, each once.
std::vector<std::string> FindKeys(std::string_view content, std::string_view section) {
  std::vector<std::string> keys;
  ForEachLineOfSection(content, section, [&](std::string_view line) {
    // Windows lists no comment as a key, though a comment's name may be looked up.
    if (line.front() == ';') return false;
    const std::string_view key = Trim(line.substr(0, line.find('=')));
    if (key.empty()) return false;
    bool known = false;
    for (const std::string& seen : keys) known = known || SameName(seen, key);
    if (!known) keys.emplace_back(key);
    return false;
  });
  return keys;
}

}  // namespace

std::vector<std::string> ProfileKeys(const std::string& file, const std::string& section) {
  const std::optional<std::string> content = ReadWholeFile(file);
  if (!content) return {};
  return FindKeys(*content, Trim(section));
}

std::string ProfileString(const std::string& file, const std::string& section,
                          const std::string& key, const std::string& default_value) {
  std::string_view fallback = default_value;
  while (!fallback.empty() && fallback.back() == ' ') fallback.remove_suffix(1);
  const std::string_view wanted_key = Trim(key);
  if (wanted_key.empty()) return {};
  const std::optional<std::string> content = ReadWholeFile(file);
  if (!content) return CopyEntry(fallback);
  const std::optional<std::string_view> value = FindValue(*content, Trim(section), wanted_key);
  return CopyEntry(value ? *value : fallback);
}

}  // namespace platform
