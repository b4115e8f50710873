#include "platform/profile_lines.h"

#include <fstream>
#include <iterator>

#include "platform/platform.h"

namespace platform {

namespace {

bool IsBlank(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return (u >= 0x09 && u <= 0x0d) || u == 0x1a || u == ' ';
}

}  // namespace

std::string_view TrimProfileText(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

bool SameProfileName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && UpperCaseAnsi(std::string(a)) == UpperCaseAnsi(std::string(b));
}

std::vector<ProfileLine> ProfileLines(std::string_view content) {
  constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
  if (content.substr(0, kUtf8Mark.size()) == kUtf8Mark) content.remove_prefix(kUtf8Mark.size());
  std::vector<ProfileLine> lines;
  std::string section;
  int number = 0;
  for (size_t next = 0; next < content.size();) {
    const size_t end = std::min(content.find_first_of("\r\n", next), content.size());
    const std::string_view line = TrimProfileText(content.substr(next, end - next));
    ++number;
    next = end;
    if (next < content.size()) next += content.compare(next, 2, "\r\n") == 0 ? 2 : 1;
    if (line.empty() || line.front() == ';') continue;
    ProfileLine entry;
    entry.line = number;
    const size_t close = line.rfind(']');
    if (line.front() == '[' && close != std::string_view::npos) {
      section = std::string(TrimProfileText(line.substr(1, close - 1)));
      entry.header = true;
    } else {
      const size_t equals = line.find('=');
      entry.key = std::string(TrimProfileText(line.substr(0, equals)));
      if (equals != std::string_view::npos)
        entry.value = std::string(TrimProfileText(line.substr(equals + 1)));
    }
    entry.section = section;
    lines.push_back(std::move(entry));
  }
  return lines;
}

std::vector<ProfileLine> ProfileFileLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return ProfileLines(content);
}

}  // namespace platform
