#pragma once
// The install command's list option: "-L", one opening delimiter, comma-separated names, one
// closing delimiter, e.g. -L[Svc1,Svc2].
#include <optional>
#include <string>
#include <vector>

// The names the option argument carries, or nothing when it carries no list (no "-L" in it,
// or nothing between the delimiter positions). The cut is by position only: the 4th to the
// last-but-one character, wherever "-L" stands.
std::optional<std::vector<std::string>> PreinstalledServiceNames(const std::string& argument);

// Comma text: names separated by commas or blanks (characters up to the space); blanks
// around a comma belong to it; a leading, doubled or trailing comma yields an empty name; a
// name in double quotes keeps its commas and blanks ("" inside stands for one quote).
std::vector<std::string> SplitCommaText(const std::string& text);
