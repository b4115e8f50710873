// The library's notices: taken once, whole lines, bounded however many are said.
#include "companions/vx/notices.h"

#include <gtest/gtest.h>

#include "abi/vx.h"

namespace vx {
namespace {

std::string Taken(Notices& notices, uint16_t capacity, int32_t* code) {
  std::string out(capacity, '\0');
  uint16_t length = capacity;
  *code = notices.Take(out.data(), &length);
  out.resize(*code == vx_api::kOk ? length : 0);
  return out;
}

TEST(NoticesTest, SizedThenTakenInWholeLines) {
  Notices notices;
  uint16_t length = 77;
  EXPECT_EQ(notices.Take(nullptr, &length), vx_api::kOk);  // none pending
  EXPECT_EQ(length, 0);
  EXPECT_EQ(notices.Take(nullptr, nullptr), vx_api::kInternalError);
  notices.Add("first\nbroken\rline");
  notices.Add("second");
  notices.Add(std::string(500, 'z'));
  const size_t all = 17 + 1 + 6 + 1 + Notices::kMaxLineBytes;
  length = 0;
  EXPECT_EQ(notices.Take(nullptr, &length), vx_api::kNoRoom);
  EXPECT_EQ(length, all);
  int32_t code = 0;
  EXPECT_EQ(Taken(notices, 10, &code), "");  // not even the first line fits
  EXPECT_EQ(code, vx_api::kNoRoom);
  EXPECT_EQ(Taken(notices, 30, &code), "first broken line\nsecond");
  EXPECT_EQ(code, vx_api::kOk);
  EXPECT_EQ(Taken(notices, 1000, &code), std::string(Notices::kMaxLineBytes, 'z'));
  EXPECT_EQ(Taken(notices, 1000, &code), "");
  EXPECT_EQ(code, vx_api::kOk);
}

TEST(NoticesTest, ManyAreCountedInOneLine) {
  Notices notices;
  for (int i = 0; i < 100; ++i) notices.Add("notice " + std::to_string(i));
  std::vector<uint8_t> text;
  ASSERT_EQ(vx_api::TwoPass([&](void* out, uint16_t* length) { return notices.Take(out, length); },
                            &text),
            vx_api::kOk);
  const std::string all(text.begin(), text.end());
  std::string expected;
  for (size_t i = 0; i < Notices::kMaxLines; ++i) expected += "notice " + std::to_string(i) + "\n";
  EXPECT_EQ(all, expected + std::to_string(100 - Notices::kMaxLines) + " more notices left out");
  notices.Add("after");
  int32_t code = 0;
  EXPECT_EQ(Taken(notices, 100, &code), "after");  // the count went with the lines
}

}  // namespace
}  // namespace vx
