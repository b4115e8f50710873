// Upper case of Windows-1251 text, as a Russian Windows upper-cases its ANSI strings.
#include <array>

#include "platform/platform.h"

namespace platform {

namespace {

std::array<unsigned char, 256> UpperTable() {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = static_cast<unsigned char>(c);
  for (int c = 'a'; c <= 'z'; ++c) table[c] = static_cast<unsigned char>(c - 'a' + 'A');
  for (int c = 0xE0; c <= 0xFF; ++c) table[c] = static_cast<unsigned char>(c - 0x20);  // а..я
  // The letters of the other Cyrillic alphabets sit apart from their capitals.
  constexpr std::array<std::array<unsigned char, 2>, 15> kPairs{{{0x83, 0x81},
                                                                 {0x90, 0x80},
                                                                 {0x9A, 0x8A},
                                                                 {0x9C, 0x8C},
                                                                 {0x9D, 0x8D},
                                                                 {0x9E, 0x8E},
                                                                 {0x9F, 0x8F},
                                                                 {0xA2, 0xA1},
                                                                 {0xB3, 0xB2},
                                                                 {0xB4, 0xA5},
                                                                 {0xB8, 0xA8},
                                                                 {0xBA, 0xAA},
                                                                 {0xBC, 0xA3},
                                                                 {0xBE, 0xBD},
                                                                 {0xBF, 0xAF}}};
  for (const auto& pair : kPairs) table[pair[0]] = pair[1];
  return table;
}

}  // namespace

std::string UpperCaseAnsi(const std::string& text) {
  static const std::array<unsigned char, 256> kUpper = UpperTable();
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(kUpper[static_cast<unsigned char>(c)]);
  return upper;
}

}  // namespace platform
