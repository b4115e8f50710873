#pragma once
// Small text helpers of the library's options and settings (ASCII rules only).
#include <string>
#include <vector>

namespace tpkt {

std::string Trim(const std::string& text);
bool EqualsNoCase(const std::string& a, const std::string& b);
bool StartsWithNoCase(const std::string& text, const std::string& prefix);
// Always at least one item; "a,,b" gives "a", "", "b".
std::vector<std::string> Split(const std::string& text, char separator);

}  // namespace tpkt
