// The library's notices: failures said at most once per kRepeatMs with their count,
// lines taken once, two-pass.
#include "companions/qk/notices.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "companions/qk/codes.h"

namespace qk {
namespace {

std::vector<std::string> TakeAll(Notices& notices) {
  uint16_t length = 0;
  const int32_t sized = notices.Take(nullptr, &length);
  if (sized == kOk) {
    EXPECT_EQ(length, 0u);
    return {};
  }
  EXPECT_EQ(sized, kNoRoom);
  std::string text(length, '\0');
  EXPECT_EQ(notices.Take(text.data(), &length), kOk);
  text.resize(length);
  std::vector<std::string> lines;
  for (size_t at = 0; at <= text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

TEST(QkNotices, FailuresOfAKindAreSaidAtOnceThenAtMostOncePerRepeatWithTheirCount) {
  Notices notices;
  const uint64_t t0 = 1000000;
  notices.Failed(1, "SQLSTATE 08S01: gone", t0);
  EXPECT_EQ(TakeAll(notices), std::vector<std::string>{
                                  "1 failure since the last notice; last: SQLSTATE 08S01: gone"});
  // Within the repeat time: counted, not said.
  notices.Failed(3, "SQLSTATE 08001: refused", t0 + 10);
  notices.Failed(2, "SQLSTATE 08001: refused again", t0 + Notices::kRepeatMs - 1);
  notices.Due(t0 + Notices::kRepeatMs - 1);
  notices.Add("a line of its own");
  EXPECT_EQ(TakeAll(notices), std::vector<std::string>{"a line of its own"});
  // Once it is over, Due says what was kept, and the count starts again.
  notices.Due(t0 + Notices::kRepeatMs);
  EXPECT_EQ(TakeAll(notices),
            std::vector<std::string>{
                "5 failures since the last notice; last: SQLSTATE 08001: refused again"});
  notices.Due(t0 + 5 * Notices::kRepeatMs);
  EXPECT_TRUE(TakeAll(notices).empty()) << "nothing new, nothing said";
  notices.Failed(0, "", t0 + 6 * Notices::kRepeatMs);
  EXPECT_TRUE(TakeAll(notices).empty()) << "no failure, nothing said";
  notices.Failed(2, "refused \n\tIs it running? ", t0 + 6 * Notices::kRepeatMs);
  EXPECT_EQ(
      TakeAll(notices),
      std::vector<std::string>{"2 failures since the last notice; last: refused Is it running?"});
}

TEST(QkNotices, LinesThatDoNotFitStayAndTooManyAreCounted) {
  Notices notices;
  for (size_t i = 0; i < Notices::kMaxLines + 3; ++i) notices.Add("line " + std::to_string(i));
  notices.Add(std::string(1000, 'x'));
  uint16_t length = 7;  // "line 0" and its separator fit, "line 1" does not
  char out[16] = {};
  ASSERT_EQ(notices.Take(out, &length), kOk);
  EXPECT_EQ(std::string(out, length), "line 0");
  length = 3;  // too small for the next line: sized
  EXPECT_EQ(notices.Take(out, &length), kNoRoom);
  const std::vector<std::string> rest = TakeAll(notices);
  ASSERT_EQ(rest.size(), Notices::kMaxLines);
  EXPECT_EQ(rest.front(), "line 1");
  EXPECT_EQ(rest.back(), "4 more notices left out");
  EXPECT_EQ(notices.Take(out, nullptr), kInternal);
}

}  // namespace
}  // namespace qk
