/*
 * Splits a command line into words at blanks and control characters, where quotes hold blanks
 * together but are themselves dropped, even in the middle of a word.
 */
#include "platform/platform.h"

namespace platform {

namespace {

bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

}  // namespace

std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (true) {
    // Blanks and empty quote pairs before a word are skipped: "" alone makes no word.
    while (true) {
      while (i < line.size() && IsBlank(line[i])) ++i;
      // At the end of the line i equals its size, which compare accepts; it finds no pair and
      // leaves the loop.
      if (line.compare(i, 2, "\"\"") != 0) break;
      i += 2;
    }
    if (i >= line.size()) return words;
    std::string word;
    while (i < line.size() && !IsBlank(line[i])) {
      if (line[i] == '"') {
        const size_t close = line.find('"', i + 1);
        const size_t end = close == std::string::npos ? line.size() : close;
        word.append(line, i + 1, end - i - 1);
        i = end == line.size() ? end : end + 1;
      } else {
        word += line[i++];
      }
    }
    words.push_back(std::move(word));
  }
}

}  // namespace platform
