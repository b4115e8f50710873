#pragma once
// Where the sections and keys of a settings file stand, line by line, by the rules the profile
// functions read it with (platform.h): for the settings check, which shows an administrator
// where a value is. The values themselves are read by ProfileString, as the programs read them.
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct ProfileLine {
  int line = 0;         // from 1; CR LF, LF and a lone CR each end a line
  std::string section;  // the section it stands in, trimmed ("" before the first header)
  std::string key;      // trimmed; empty for a header
  std::string value;    // trimmed, as written (quotes kept)
  bool header = false;
};

// Every header and key line of the content, in order; blank lines and comments (";") left
// out. A UTF-8 mark at the start is skipped, as the readers skip it.
std::vector<ProfileLine> ProfileLines(std::string_view content);
// The same of a file; none when it cannot be read.
std::vector<ProfileLine> ProfileFileLines(const std::string& path);
// Blanks as the profile functions take them off a name or value: the ASCII controls 9 to 13,
// 26 and the space.
std::string_view TrimProfileText(std::string_view text);
// Names as the profile functions match them: without case.
bool SameProfileName(std::string_view a, std::string_view b);

}  // namespace platform
