// The yes/no and hex digit rules that ORL.ini, QK.ini and the key files share.
#include "platform/setting_values.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SettingValues, YesAndNoInEveryReaderAlike) {
  struct Case {
    const char* text;
    bool default_value;
    std::optional<bool> expected;
  } const cases[] = {
      {"yes", false, true}, {"YES", false, true}, {"True", false, true},  {"1", false, true},
      {"no", true, false},  {"No", true, false},  {"FALSE", true, false}, {"0", true, false},
      {"", false, false},   {"", true, true},     {"maybe", false, {}},   {"y", true, {}},
      {"yes ", false, {}},  {"10", false, {}},    {"nO\xC4", true, {}},   {"\xDD\xF1", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\", default " + (c.default_value ? "yes" : "no"));
    EXPECT_EQ(platform::ParseSwitch(c.text, c.default_value), c.expected);
  }
}

TEST(SettingValues, HexDigitsOfEitherCase) {
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    int expected = -1;
    if (c >= '0' && c <= '9') expected = c - '0';
    if (c >= 'a' && c <= 'f') expected = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') expected = c - 'A' + 10;
    EXPECT_EQ(platform::HexDigit(ch), expected) << c;
  }
}

}  // namespace
