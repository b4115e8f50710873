/*
 * Checks the capital-letter conversion byte by byte against a table built here, the trimming of
 * system messages on fixed texts and on the system's own, and the last error by setting and
 * reading it back. The fixed texts go straight to the trimming function, so they do not depend on
 * the system's language.
 */
#include <gtest/gtest.h>

#include <array>

#include "platform/platform.h"
#include "platform/system_text.h"

namespace {

// The Windows-1251 letters and their capitals. Windows tests run with the Russian ANSI code
// page (scripts/wine-run sets it), as the service does.
std::array<int, 256> ExpectedUpper() {
  std::array<int, 256> upper{};
  // Each byte starts as its own capital; the steps below change only the lower-case letters.
  for (int c = 0; c < 256; ++c) upper[c] = c;
  for (int c = 'a'; c <= 'z'; ++c) upper[c] = c - 32;
  // The main Cyrillic block lies 32 below its small letters, as in ASCII: 0xE0 becomes 0xC0 and
  // 0xFF becomes 0xDF.
  for (int c = 0xE0; c <= 0xFF; ++c) upper[c] = c - 32;
  // Letters outside the two regular ranges, whose distance to the capital varies: 0xB8 to 0xA8 is
  // 16, 0xBF to 0xAF too, but 0xBE to 0xBD is 1.
  const std::pair<int, int> others[] = {{0x83, 0x81}, {0x90, 0x80}, {0x9A, 0x8A}, {0x9C, 0x8C},
                                        {0x9D, 0x8D}, {0x9E, 0x8E}, {0x9F, 0x8F}, {0xA2, 0xA1},
                                        {0xB3, 0xB2}, {0xB4, 0xA5}, {0xB8, 0xA8}, {0xBA, 0xAA},
                                        {0xBC, 0xA3}, {0xBE, 0xBD}, {0xBF, 0xAF}};
  for (const auto& [lower, capital] : others) upper[lower] = capital;
  return upper;
}

TEST(UpperCaseAnsi, EveryByteOfWindows1251) {
  std::string all;
  // Starts at 1 and leaves the zero byte out, so byte c stands at index c - 1 in the result.
  for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
  const std::string upper = platform::UpperCaseAnsi(all);
  ASSERT_EQ(upper.size(), all.size());
  const std::array<int, 256> expected = ExpectedUpper();
  for (int c = 1; c < 256; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(static_cast<unsigned char>(upper[c - 1]), expected[c]);
  }
}

TEST(UpperCaseAnsi, CommandWords) {
  EXPECT_EQ(platform::UpperCaseAnsi("install"), "INSTALL");
  EXPECT_EQ(platform::UpperCaseAnsi("Run"), "RUN");
  EXPECT_EQ(platform::UpperCaseAnsi("/?"), "/?");
  EXPECT_EQ(platform::UpperCaseAnsi(""), "");
}

TEST(SystemErrorText, TrailingBlanksStopsAndControlsGo) {
  struct Case {
    std::string raw, expected;
  };
  // Only the end is trimmed, in any mix of the characters: dots, blanks and a tab go together,
  // while stops inside the text stay. The length is judged before trimming, with 255 the longest
  // text kept.
  const Case cases[] = {
      {"File not found.\r\n", "File not found"},
      {"Ends with dots. . .\t ", "Ends with dots"},
      {"Inner. stops. stay", "Inner. stops. stay"},
      {" .\r\n", ""},
      {"", ""},
      {std::string(255, 'a'), std::string(255, 'a')},
      {std::string(256, 'a'), ""},  // does not fit the system's buffer with its zero
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(TrimmedErrorText(c.raw), c.expected);
  }
}

TEST(SystemErrorText, TheSystemsOwnTexts) {
  // Code 2 is "file not found" on Windows and ENOENT on POSIX; both systems have a text.
  const std::string raw = platform::RawErrorText(2);
  const std::string text = SystemErrorText(2);
  ASSERT_FALSE(text.empty());
  // The trimmed text must be the beginning of the raw one, which holds in any system language.
  EXPECT_EQ(raw.rfind(text, 0), 0u);
  EXPECT_EQ(TrimmedErrorText(raw), text);
  // A code without a message gives empty text.
  EXPECT_EQ(SystemErrorText(0x2FFFFFFF), "");
  EXPECT_NE(platform::RawErrorText(platform::NotSupportedError()), "");
}

TEST(LastError, IsTheCallingThreadsOwn) {
  platform::SetLastError(1234);
  EXPECT_EQ(platform::LastError(), 1234u);
}

}  // namespace
