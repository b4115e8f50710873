/*
 * Tests date conversion, pattern formatting and the clocks through the platform interface. Fixed
 * dates are compared with known results, mostly in tables where SCOPED_TRACE names the failing
 * case. The current time and the tick counts differ from run to run, so those tests check ranges
 * and order instead.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/platform.h"

namespace {

using platform::DateTime;

TEST(DateTime, OleDatesOfKnownDays) {
  struct Case {
    DateTime t;
    double ole;
  };
  // Day 61 for 1900-03-01 shows that 1900 has no leap day: 2 for 1 January, plus 31, plus 28.
  const Case cases[] = {
      {{1899, 12, 30, 0, 0, 0, 0}, 0.0},
      {{1899, 12, 31, 0, 0, 0, 0}, 1.0},
      {{1900, 1, 1, 0, 0, 0, 0}, 2.0},
      {{1900, 3, 1, 0, 0, 0, 0}, 61.0},
      {{1970, 1, 1, 0, 0, 0, 0}, 25569.0},
      {{2000, 1, 1, 0, 0, 0, 0}, 36526.0},
      {{2000, 2, 29, 0, 0, 0, 0}, 36585.0},
      {{1899, 12, 30, 12, 0, 0, 0}, 0.5},
      {{2024, 5, 1, 14, 30, 0, 0}, 45413.0 + 14.5 / 24},
      {{2024, 5, 1, 0, 0, 0, 500}, 45413.0 + 0.5 / 86400},
      {{1899, 12, 29, 6, 0, 0, 0}, -1.25},  // before the epoch the time still counts forward
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ole);
    // The tolerance of 1e-9 days is about 0.09 ms, fine enough to notice one lost millisecond
    // (about 1.2e-8 days).
    EXPECT_NEAR(platform::ToOleDate(c.t), c.ole, 1e-9);
  }
}

TEST(DateTime, PatternLanguage) {
  const DateTime t{2024, 5, 1, 9, 5, 3, 7};
  struct Case {
    std::string pattern, expected;
  };
  // Fields are replaced in either letter case, but not inside single or double quotes, which are
  // dropped; a lone Y, M or D stays as it is.
  const Case cases[] = {
      {"\"D:\\Svc\\Logs\\\"YYYY\"_\"MM\"_\"DD\"\\\"HH\"_svc.exe.log\"",
       "D:\\Svc\\Logs\\2024_05_01\\09_svc.exe.log"},
      {"HH:NN:SS.ZZZ ", "09:05:03.007 "},
      {"yyyy-mm-dd hh.nn.ss.zzz", "2024-05-01 09.05.03.007"},
      {"'YYYY'\"MM\"", "YYYYMM"},
      {"\"unterminated YYYY", "unterminated YYYY"},
      {"Y M D", "Y M D"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(platform::FormatDateTime(c.pattern, t), c.expected);
  }
}

TEST(DateTime, OutputCutAt256Characters) {
  const DateTime t{2024, 5, 1, 9, 5, 3, 7};
  std::string pattern;
  for (int i = 0; i < 100; ++i) pattern += "YYYY";
  // 100 times four digits would be 400 characters; the limit holds for the result, whether it
  // comes from fields, plain text or quoted text.
  EXPECT_EQ(platform::FormatDateTime(pattern, t).size(), 256u);
  EXPECT_EQ(platform::FormatDateTime(std::string(300, 'x'), t), std::string(256, 'x'));
  EXPECT_EQ(platform::FormatDateTime("\"" + std::string(300, 'x') + "\"", t),
            std::string(256, 'x'));
}

TEST(DateTime, LocalNowIsAValidDate) {
  const DateTime now = platform::LocalNow();
  EXPECT_GE(now.year, 2020);
  EXPECT_TRUE(now.month >= 1 && now.month <= 12);
  EXPECT_TRUE(now.day >= 1 && now.day <= 31);
  EXPECT_TRUE(now.hour >= 0 && now.hour <= 23);
  EXPECT_TRUE(now.minute >= 0 && now.minute <= 59);
  EXPECT_TRUE(now.second >= 0 && now.second <= 60);
  EXPECT_TRUE(now.millisecond >= 0 && now.millisecond <= 999);
  EXPECT_GT(platform::LocalNowOle(), platform::ToOleDate({2020, 1, 1, 0, 0, 0, 0}));
}

TEST(Clock, TicksNeverGoBackAndDoAdvance) {
  const uint64_t first_ms = platform::MonotonicMs();
  const uint32_t first_tick = platform::TickCount();
  uint64_t last = first_ms;
  for (int i = 0; i < 10000; ++i) {
    const uint64_t now = platform::MonotonicMs();
    ASSERT_GE(now, last);
    last = now;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_GT(platform::MonotonicMs(), first_ms);
  // Unsigned subtraction survives a wrap: from 0xFFFFFFF0 to 0x2C is 60.
  const uint32_t elapsed = platform::TickCount() - first_tick;  // wraps like the system's
  EXPECT_GT(elapsed, 0u);
  EXPECT_LT(elapsed, 0x80000000u);
}

}  // namespace
