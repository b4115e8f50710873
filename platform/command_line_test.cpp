/*
 * Holds SplitCommandLine to a table of lines and their expected words, and compares
 * CommandLineArguments with the command line this test process was itself started with.
 */
#include <gtest/gtest.h>

#include "platform/platform.h"

namespace {

using Words = std::vector<std::string>;

TEST(SplitCommandLine, WindowsRules) {
  struct Case {
    std::string line;
    Words words;
  };
  // Quotes only change the meaning of blanks: p a"b c"d gives ab cd as one word, and a backslash
  // is an ordinary character.
  const Case cases[] = {
      {"prog.exe install", {"prog.exe", "install"}},
      {"  prog.exe\t run   -S  ", {"prog.exe", "run", "-S"}},
      {"\"C:\\Program Files\\svc.exe\" run", {"C:\\Program Files\\svc.exe", "run"}},
      {"p install -L\"Svc 1,Svc 2\"", {"p", "install", "-LSvc 1,Svc 2"}},
      {"p a\"b c\"d", {"p", "ab cd"}},
      {"p \"\" x", {"p", "x"}},  // an empty pair makes no word
      {"p \"\"\"\"x", {"p", "x"}},
      {"p \"open quote", {"p", "open quote"}},
      {"p back\\slash\\", {"p", "back\\slash\\"}},
      {"p \xC7\xE0\xEF\xF3\xF1\xEA",
       {"p", "\xC7\xE0\xEF\xF3\xF1\xEA"}},  // bytes above 127 are no blanks
      {"p a\x01"
       "b",
       {"p", "a", "b"}},  // control characters separate
      {"", {}},
      {"   ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(platform::SplitCommandLine(c.line), c.words);
  }
}

TEST(CommandLineArguments, LeaveOutTheProgramName) {
  std::vector<std::string> args = ::testing::internal::GetArgvs();
  std::vector<char*> argv;
  // argv points into the strings of args, which therefore must stay unchanged while it is used.
  for (std::string& arg : args) argv.push_back(arg.data());
  const Words words = platform::CommandLineArguments(static_cast<int>(argv.size()), argv.data());
  EXPECT_EQ(words, Words(args.begin() + 1, args.end()));
}

}  // namespace
