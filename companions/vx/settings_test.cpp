#include <gtest/gtest.h>

#include <filesystem>

#include "companions/vx/settings.h"
#include "companions/vx/testing/vx_test_support.h"

namespace vx {
namespace {

// 128 hex digits, so 64 bytes: enough to pass as public key text without being anyone's real key.
// It must stay above kKeys, which is built from it during start-up.
const std::string kPeer(128, 'a');
// The two lines that make a section complete. Tests that expect a line number count on there being
// exactly two.
const std::string kKeys = "OwnKey=own.key\nPeerKey=" + kPeer + "\n";

struct Parsed {
  std::vector<TypeRule> rules;
  std::vector<std::string> problems;
};

// The path only supplies the folder for relative names, so neither conf nor the key file has to
// exist.
Parsed Parse(const std::string& content) {
  Parsed parsed;
  ParseSettings(content, (std::filesystem::path("conf") / "VX.ini").string(), &parsed.rules,
                &parsed.problems);
  return parsed;
}

// The second section sets only its window, to 30. Its scheme and cache size must be the built-in
// box and 16384, not the first section's signed and 64, which shows that values pass down from
// [Defaults] and not from one section to the next.
TEST(SettingsTest, SectionsInheritTheDefaultsAndNameFilesFromTheSettingsFolder) {
  const Parsed ok = Parse("; made by hand\n[Defaults]\n" + kKeys +
                          "Window=300\n\n[Type 0-255]\nScheme=signed\nReplayCache=64\n"
                          "[type 300]\nwindow = 30\n");
  ASSERT_TRUE(ok.problems.empty()) << ok.problems.front();
  ASSERT_EQ(ok.rules.size(), 2u);
  const TypeRule& data = ok.rules[0];
  EXPECT_EQ(data.first, 0);
  EXPECT_EQ(data.last, 255);
  EXPECT_EQ(data.scheme, Scheme::kSigned);
  EXPECT_EQ(data.window_s, 300u);
  EXPECT_EQ(data.replay_cache, 64u);
  EXPECT_EQ(data.own_key_file, (std::filesystem::path("conf") / "own.key").string());
  EXPECT_EQ(data.peer_key, kPeer);
  const TypeRule& single = ok.rules[1];
  EXPECT_EQ(single.first, 300);
  EXPECT_EQ(single.last, 300);
  EXPECT_EQ(single.scheme, Scheme::kBox);
  EXPECT_EQ(single.window_s, 30u);
  EXPECT_EQ(single.replay_cache, 16384u);
}

// The byte order mark would otherwise become part of the first section name, and a carriage return
// part of each value, such as the key file's name.
TEST(SettingsTest, WindowsLineEndsAndAByteOrderMarkReadTheSame) {
  const std::string unix_text = "[Defaults]\n" + kKeys + "[Type 1-2]\nScheme = signed \n";
  std::string windows_text = "\xEF\xBB\xBF";
  for (char c : unix_text) windows_text += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const Parsed a = Parse(unix_text), b = Parse(windows_text);
  ASSERT_TRUE(a.problems.empty() && b.problems.empty());
  ASSERT_EQ(b.rules.size(), 1u);
  EXPECT_EQ(b.rules[0].scheme, Scheme::kSigned);
  EXPECT_EQ(b.rules[0].last, 2);
  EXPECT_EQ(b.rules[0].peer_key, a.rules[0].peer_key);
  EXPECT_EQ(b.rules[0].own_key_file, a.rules[0].own_key_file);
}

// Requiring exactly one problem also proves that a fault does not set off follow-up messages about
// the same section.
TEST(SettingsTest, ReportsEachFaultWithItsLine) {
  struct Case {
    std::string content;
    const char* problem;  // a part of the one problem expected
  };
  const Case cases[] = {
      {"OwnKey=a\n[Type 1]\n" + kKeys, "line 1: a value outside any section"},
      {"[Type 1]\n" + kKeys + "Colour=blue\n", "line 4: unknown name \"Colour\""},
      {"[Type 1]\n" + kKeys + "ownkey=b\n", "line 4: OwnKey given twice"},
      {"[Type 1]\n" + kKeys + "just words\n", "line 4: expected Name=value"},
      {"[Type 1\n" + kKeys, "line 1: a section name must end with ]"},
      {"[Keys]\n" + kKeys, "unknown section [Keys]"},
      {"[Defaults]\n[Defaults]\n[Type 1]\n" + kKeys, "line 2: a second [Defaults] section"},
      {"[Type 9-3]\n" + kKeys, "[Type 9-3] is not a type number"},
      {"[Type -1]\n" + kKeys, "[Type -1] is not a type number"},
      {"[Type 2147483648]\n" + kKeys, "is not a type number"},
      {"[Type x]\n" + kKeys, "[Type x] is not a type number"},
      {"[Type 1]\nPeerKey=" + kPeer + "\n", "no OwnKey"},
      {"[Type 1]\nOwnKey=a\n", "exactly one of PeerKey and PeerKeyFile"},
      {"[Type 1]\n" + kKeys + "PeerKeyFile=p\n", "exactly one of PeerKey and PeerKeyFile"},
      {"[Type 1]\nOwnKey=a\nPeerKey=abc\n", "PeerKey is not a public key"},
      {"[Type 1]\n" + kKeys + "Scheme=rot13\n", "Scheme must be box or signed"},
      {"[Type 1]\n" + kKeys + "Window=0\n", "Window must be"},
      {"[Type 1]\n" + kKeys + "Window=86401\n", "Window must be"},
      {"[Type 1]\n" + kKeys + "ReplayCache=15\n", "ReplayCache must be"},
      {"[Type 1-10]\n" + kKeys + "[Type 10-20]\n" + kKeys, "[Type 10-20] of"},
      {"[Type 0-131072]\n" + kKeys, "131073 types configured"},
  };
  for (const Case& c : cases) {
    const Parsed p = Parse(c.content);
    // Must stop the test here, since the next check reads the first problem.
    ASSERT_EQ(p.problems.size(), 1u) << c.content;
    EXPECT_NE(p.problems[0].find(c.problem), std::string::npos)
        << p.problems[0] << "\nexpected: " << c.problem;
  }
}

// [Type y] counts once, for its range. Its absent keys are not reported as well, or the sum would
// be seven.
TEST(SettingsTest, ReportsEveryFaultNotOnlyTheFirst) {
  const Parsed p = Parse("[Type 1]\nScheme=x\nWindow=-5\n[Type y]\n");
  EXPECT_EQ(p.problems.size(), 5u);  // scheme, window, own key, peer key, range
}

TEST(SettingsTest, AFileWithoutTypesIsAFault) {
  platform::testing::ScratchFolder folder;
  // The elements must all be std::string for the braced list to have one type. The last text has
  // complete defaults, yet defaults alone configure nothing.
  for (const std::string& content :
       {std::string(), std::string("; nothing\n"), "[Defaults]\n" + kKeys}) {
    // Fresh for each text, as problems are appended and the count must be one each time.
    std::vector<TypeRule> rules;
    std::vector<std::string> problems;
    test::WriteFile(folder.File("VX.ini"), content);
    ReadSettings(folder.File("VX.ini"), &rules, &problems);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("no envelope type is configured"), std::string::npos);
  }
}

TEST(SettingsTest, AMissingFileIsAFault) {
  std::vector<TypeRule> rules;
  std::vector<std::string> problems;
  platform::testing::ScratchFolder folder;
  ReadSettings(folder.File("VX.ini"), &rules, &problems);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("cannot open"), std::string::npos);
}

// The service reads VX.ini through a link beside its program; the key tool wrote the file's
// key names relative to where it really is.
TEST(SettingsTest, NamesInAFileReachedThroughALinkAreRelativeToTheFileItself) {
  platform::testing::ScratchFolder folder;
  std::filesystem::create_directories(folder.File("etc"));
  std::filesystem::create_directories(folder.File("program"));
  test::WriteFile(folder.File("etc/VX.ini"), "[Type 1]\n" + kKeys);
  std::error_code error;
  std::filesystem::create_symlink(folder.File("etc/VX.ini"), folder.File("program/VX.ini"), error);
  if (error) GTEST_SKIP() << "no symbolic links here: " << error.message();
  std::filesystem::create_symlink("../etc/VX.ini", folder.File("program/relative.ini"));
  const std::filesystem::path etc = std::filesystem::path(folder.File("etc"));
  const struct {
    std::string read_as, key_in;
  } cases[] = {
      {folder.File("etc/VX.ini"), (etc / "own.key").string()},
      {folder.File("program/VX.ini"), (etc / "own.key").string()},
      {folder.File("program/relative.ini"),
       (std::filesystem::path(folder.File("program")) / "../etc" / "own.key").string()},
  };
  for (const auto& c : cases) {
    std::vector<TypeRule> rules;
    std::vector<std::string> problems;
    ReadSettings(c.read_as, &rules, &problems);
    ASSERT_TRUE(problems.empty()) << c.read_as << ": " << problems.front();
    ASSERT_EQ(rules.size(), 1u) << c.read_as;
    EXPECT_EQ(std::filesystem::path(rules[0].own_key_file).lexically_normal(),
              std::filesystem::path(c.key_in).lexically_normal())
        << c.read_as;
  }
}

}  // namespace
}  // namespace vx
