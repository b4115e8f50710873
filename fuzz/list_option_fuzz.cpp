// The install command's list option on any argument. No "-L" or too short an argument carries
// no list; otherwise the names are those of the comma text between the delimiter positions.
// Names hold no NUL, and written back as quoted comma text they read back the same.
#include <string>

#include "fuzz/support.h"
#include "service/preinstalled_services.h"

namespace {

std::string Quoted(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    if (!text.empty()) text += ',';
    text += '"';
    for (char c : name) text += c == '"' ? std::string("\"\"") : std::string(1, c);
    text += '"';
  }
  return text;
}

void CheckNames(const std::string& text, const std::vector<std::string>& names) {
  fuzz::Check(names.size() <= text.size() + 1, "more names than the text has characters");
  for (const std::string& name : names) {
    fuzz::Check(name.find('\0') == std::string::npos, "a name holds a NUL");
  }
  fuzz::Check(SplitCommaText(Quoted(names)) == names, "names written back read differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string argument(reinterpret_cast<const char*>(data), size);
  const auto names = PreinstalledServiceNames(argument);
  if (argument.find("-L") == std::string::npos || argument.size() <= 4) {
    fuzz::Check(!names, "a list without \"-L\" or without room for names");
  } else {
    fuzz::Check(names.has_value(), "a list option gave no list");
    const std::string inner = argument.substr(3, argument.size() - 4);
    fuzz::Check(*names == SplitCommaText(inner), "the list is not the text between its delimiters");
    CheckNames(inner, *names);
  }
  CheckNames(argument, SplitCommaText(argument));
  return 0;
}
