#include "server/uRefusalLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace {

std::string Summary(const std::string& who, uint64_t unlogged) {
  return who + ": " + std::to_string(unlogged) + " more";
}

// A limiter on a clock the test moves, writing into a list the test reads.
class RefusalLogTest : public ::testing::Test {
 protected:
  explicit RefusalLogTest(TRefusalLimits limits = {})
      : log_(
            &Summary, [this] { return now_; },
            [this](const std::string& line) { lines_.push_back(line); }, limits) {}
  std::vector<std::string> Take() { return std::exchange(lines_, {}); }
  // `count` refusals from the address, lines "<address> #<first + i>".
  void Refuse(const std::string& address, int count, int first = 0) {
    for (int i = 0; i < count; ++i) log_.Refused(address, Line(address, first + i));
  }
  static std::string Line(const std::string& address, int i) {
    return address + " #" + std::to_string(i);
  }
  static std::vector<std::string> Lines(const std::string& address, int count, int first = 0) {
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i) lines.push_back(Line(address, first + i));
    return lines;
  }

  uint64_t now_ = 1000;
  std::vector<std::string> lines_;
  TRefusalLog log_;
};

// The bound of each address alone, past the bounds of all addresses together.
class ManyAddressesTest : public RefusalLogTest {
 protected:
  ManyAddressesTest() : RefusalLogTest({UINT32_MAX, UINT32_MAX}) {}
};

enum class Trigger { kFlush, kNextRefusal };

// Runs one scenario for both ways a window can be closed: by Flush, or by the next refusal from
// the same address.
class WindowEnd : public RefusalLogTest, public ::testing::WithParamInterface<Trigger> {};

TEST_P(WindowEnd, TheFirstLinesAreExactAndTheRestOneSummaryOnceTheWindowHasEnded) {
  // The refusals fall at 1000, 1300 and so on up to 8200, all inside the window that the first one
  // opened. Twenty are written and five only counted.
  for (int i = 0; i < 25; ++i, now_ += 300) log_.Refused("10.0.0.1", Line("10.0.0.1", i));
  EXPECT_EQ(Take(), Lines("10.0.0.1", 20));
  // A window runs from its first refusal, not its last, so one millisecond before that end the
  // count must still be held back.
  now_ = 1000 + TRefusalLog::kWindowMs - 1;
  log_.Flush();
  EXPECT_TRUE(Take().empty()) << "summed up before the window ended";
  now_ += 1;
  std::vector<std::string> expected = {"10.0.0.1: 5 more"};
  // In the second case the refusal itself must write the old window's summary before its own line,
  // so both cases expect the same two lines in the same order.
  if (GetParam() == Trigger::kFlush) {
    log_.Flush();
    Refuse("10.0.0.1", 1, 100);
  } else {
    Refuse("10.0.0.1", 1, 100);
  }
  expected.push_back(Line("10.0.0.1", 100));
  EXPECT_EQ(Take(), expected);
  // The refusal after the end opened a window of its own, with its own lines.
  Refuse("10.0.0.1", 20, 101);
  // Line #100 already used one of the new window's 20 lines, so #101 to #119 are written and #120
  // is counted.
  EXPECT_EQ(Take(), Lines("10.0.0.1", 19, 101));
  now_ += TRefusalLog::kWindowMs;
  log_.Flush();
  // A second Flush must find nothing left, as the list below holds the summary once.
  log_.Flush();
  EXPECT_EQ(Take(), std::vector<std::string>{"10.0.0.1: 1 more"});
}

INSTANTIATE_TEST_SUITE_P(Triggers, WindowEnd,
                         ::testing::Values(Trigger::kFlush, Trigger::kNextRefusal));

TEST_F(RefusalLogTest, EachAddressHasItsOwnLinesAndItsOwnWindow) {
  Refuse("10.0.0.1", 30);
  // The first window opened at 1000 and the other two open at 6000, so at 11000 the first is over
  // while the others run until 16000.
  now_ += 5000;
  Refuse("10.0.0.2", 21);
  Refuse("10.0.0.3", 2);
  std::vector<std::string> expected = Lines("10.0.0.1", 20);
  for (const auto& more : {Lines("10.0.0.2", 20), Lines("10.0.0.3", 2)}) {
    expected.insert(expected.end(), more.begin(), more.end());
  }
  EXPECT_EQ(Take(), expected);
  now_ += 5000;  // the first address's window has ended, the second's has not
  log_.Flush();
  EXPECT_EQ(Take(), std::vector<std::string>{"10.0.0.1: 10 more"});
  // The second address has used its 20 lines, so this refusal raises its count from 1 to 2 without
  // a line. The third address never passed its limit and gets no summary at all.
  Refuse("10.0.0.2", 1);
  EXPECT_TRUE(Take().empty());
  now_ += 5000;
  log_.Flush();
  EXPECT_EQ(Take(), std::vector<std::string>{"10.0.0.2: 2 more"});
}

TEST_F(ManyAddressesTest, AddressesBeyondTheBoundShareOneWindow) {
  for (size_t a = 0; a < TRefusalLog::kMaxAddresses; ++a) Refuse("a" + std::to_string(a), 1);
  EXPECT_EQ(Take().size(), TRefusalLog::kMaxAddresses);
  for (int a = 0; a < 30; ++a) Refuse("b" + std::to_string(a), 1);
  std::vector<std::string> expected;
  for (int a = 0; a < 20; ++a) expected.push_back(Line("b" + std::to_string(a), 0));
  EXPECT_EQ(Take(), expected);
  Refuse("a7", 1, 1);  // still tracked, with lines left
  EXPECT_EQ(Take(), Lines("a7", 1, 1));
  now_ += TRefusalLog::kWindowMs;
  log_.Flush();
  EXPECT_EQ(Take(), std::vector<std::string>{"other addresses: 10 more"});
  // The windows have ended: a new address is tracked again.
  Refuse("b29", 21);
  EXPECT_EQ(Take(), Lines("b29", 20));
  now_ += TRefusalLog::kWindowMs;
  log_.Flush();
  EXPECT_EQ(Take(), std::vector<std::string>{"b29: 1 more"});
}

TEST_F(ManyAddressesTest, FlushAllAtStopSumsUpRunningWindowsWithoutOpeningNewLines) {
  Refuse("10.0.0.1", 22);
  for (size_t a = 1; a < TRefusalLog::kMaxAddresses; ++a) Refuse("a" + std::to_string(a), 1);
  Refuse("other", 23);
  Take();
  now_ += 100;
  log_.FlushAll();
  EXPECT_EQ(Take(), (std::vector<std::string>{"10.0.0.1: 2 more", "other addresses: 3 more"}));
  log_.FlushAll();
  EXPECT_TRUE(Take().empty()) << "a count written twice";
  Refuse("10.0.0.1", 1);
  EXPECT_TRUE(Take().empty()) << "the window's lines were used already";
  now_ += TRefusalLog::kWindowMs;
  log_.Flush();
  EXPECT_EQ(Take(), std::vector<std::string>{"10.0.0.1: 1 more"});
}

// Every refusal is in exactly one line: its own, its address's summary or the summary of the
// summaries beyond the shared bound. Gives the refusals the lines account for.
uint64_t Accounted(const std::vector<std::string>& lines, size_t* summaries = nullptr) {
  uint64_t total = 0;
  for (const std::string& line : lines) {
    const size_t more = line.rfind(": ");
    if (more == std::string::npos || line.find(" #") != std::string::npos) {
      ++total;
    } else {
      total += std::stoull(line.substr(more + 2));
      if (summaries) ++*summaries;
    }
  }
  return total;
}

TEST_F(RefusalLogTest, AllAddressesTogetherHaveOneBoundOfLinesAndOfSummaries) {
  const TRefusalLimits bound;
  constexpr int kAddresses = 200, kEach = 30;
  for (int round = 0; round < kEach; ++round) {
    for (int a = 0; a < kAddresses; ++a) Refuse("10.0." + std::to_string(a) + ".1", 1, round);
  }
  std::vector<std::string> first = Take();
  // The first rounds of refusals, in the order they came, up to the shared bound.
  std::vector<std::string> expected;
  for (int i = 0; expected.size() < bound.lines; ++i) {
    expected.push_back(Line("10.0." + std::to_string(i % kAddresses) + ".1", i / kAddresses));
  }
  EXPECT_EQ(first, expected);
  now_ += TRefusalLog::kWindowMs;
  log_.Flush();
  std::vector<std::string> summed = Take();
  ASSERT_EQ(summed.size(), bound.summaries);
  // The summaries beyond the bound follow in one line when the shared window ends.
  now_ += TRefusalLog::kWindowMs;
  log_.Flush();
  const std::vector<std::string> folded = Take();
  ASSERT_EQ(folded.size(), 1u);
  summed.push_back(folded[0]);
  // The addresses whose summaries fit, each with every refusal it had no line for.
  for (uint32_t a = 0; a < bound.summaries; ++a) {
    const std::string address = "10.0." + std::to_string(a) + ".1";
    const auto own =
        static_cast<uint64_t>(std::count_if(first.begin(), first.end(), [&](const std::string& l) {
          return l.rfind(address + " #", 0) == 0;
        }));
    EXPECT_EQ(summed[a], Summary(address, kEach - own));
  }
  EXPECT_TRUE(summed.back().rfind(
                  std::to_string(kAddresses - bound.summaries) + " more addresses: ", 0) == 0)
      << summed.back();
  EXPECT_EQ(Accounted(first) + Accounted(summed), uint64_t{kAddresses} * kEach);
  // A new shared window: its own lines again.
  Refuse("10.0.0.1", 1, 100);
  EXPECT_EQ(Take(), Lines("10.0.0.1", 1, 100));
}

TEST_F(RefusalLogTest, TheSharedBoundHoldsUnderAFloodThatGoesOnAndEveryRefusalIsCounted) {
  const TRefusalLimits bound;
  constexpr int kAddresses = 300;
  uint64_t refused = 0;
  std::vector<std::string> all;
  // 60 s of refusals from every address, 4 per second each; the writes of each 10 s counted.
  for (int tick = 0; tick < 240; ++tick, now_ += 250) {
    for (int a = 0; a < kAddresses; ++a, ++refused) Refuse("b" + std::to_string(a), 1, tick);
    log_.Flush();
    if (tick % 40 == 39) {
      std::vector<std::string> window = Take();
      size_t summaries = 0;
      Accounted(window, &summaries);
      EXPECT_LE(window.size() - summaries, bound.lines);
      EXPECT_LE(summaries, bound.summaries + 1u);
      all.insert(all.end(), window.begin(), window.end());
    }
  }
  log_.FlushAll();
  const std::vector<std::string> last = Take();
  all.insert(all.end(), last.begin(), last.end());
  EXPECT_EQ(Accounted(all), refused);
  EXPECT_LT(all.size(), 6 * (bound.lines + bound.summaries + 1u) + bound.summaries + 2u);
}

TEST_F(RefusalLogTest, NewLimitsHoldFromTheNextRefusalOn) {
  log_.SetLimits({30, 1});
  for (int a = 0; a < 3; ++a) Refuse("d" + std::to_string(a), 20);
  EXPECT_EQ(Take().size(), 30u);
  log_.SetLimits({45, 1});
  Refuse("d2", 20, 20);
  EXPECT_EQ(Take(), Lines("d2", 15, 20));
  now_ += TRefusalLog::kWindowMs;
  log_.Flush();
  // d0 had every line: one summary within the bound, d2's in the line of those beyond it.
  EXPECT_EQ(Take(), std::vector<std::string>{Summary("d1", 10)});
  now_ += TRefusalLog::kWindowMs;
  log_.Flush();
  EXPECT_EQ(Take(), std::vector<std::string>{Summary("1 more address", 25)});
}

TEST_F(RefusalLogTest, OneMoreAddressIsNamedSo) {
  // Fill the summaries' bound with addresses of their own, then one more.
  const TRefusalLimits bound;
  for (uint32_t a = 0; a <= bound.summaries; ++a) Refuse("c" + std::to_string(a), 21);
  Take();
  log_.FlushAll();
  const std::vector<std::string> lines = Take();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), Summary("1 more address", 21));
}

// Every summary beyond the shared bound: each address is named once in the line of them.
class NoSummariesTest : public RefusalLogTest {
 protected:
  NoSummariesTest() : RefusalLogTest({UINT32_MAX, 0}) {}
};

TEST_F(NoSummariesTest, AnAddressSummedUpTwiceInOneSharedWindowCountsOnce) {
  Refuse("10.0.0.1", 21);
  now_ += TRefusalLog::kWindowMs;
  log_.Flush();  // its summary is the first beyond the bound of a new shared window
  Refuse("10.0.0.1", 21);
  Refuse("10.0.0.2", 22);
  Take();
  log_.FlushAll();  // at stop, the running windows go into the same line
  EXPECT_EQ(Take(), std::vector<std::string>{Summary("2 more addresses", 4)});
}

TEST_F(RefusalLogTest, CountsFromManyThreadsAddUp) {
  constexpr int kThreads = 6, kEach = 500;
  std::mutex written_lock;
  uint64_t written = 0, summed = 0;
  // The clock stands still, so no window ends: the Flush calls in the threads must not renew an
  // allowance, and the counts come out at FlushAll.
  TRefusalLog log(
      &Summary, [] { return uint64_t{0}; },
      [&](const std::string& line) {
        // The writer guards its totals itself and does not rely on the limiter to call it from one
        // thread at a time.
        std::lock_guard<std::mutex> guard(written_lock);
        const size_t colon = line.find(": ");
        if (colon == std::string::npos) {
          ++written;
        } else {
          summed += std::stoull(line.substr(colon + 2));
        }
      });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each of the three addresses gets 1000 of the 3000 refusals, coming from all six threads.
        log.Refused("10.0.0." + std::to_string((t + i) % 3), "line");
        if (i % 50 == 0) log.Flush();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  log.FlushAll();
  // Twenty lines for each of three addresses make 60 written, which leaves 2940 for the summaries.
  EXPECT_EQ(written, 3 * TRefusalLog::kLinesPerWindow);
  EXPECT_EQ(written + summed, uint64_t{kThreads * kEach});
}

struct NoticeCase {
  int32_t value1;
  uint32_t value2;
  bool refusal;
  const char* address;
  const char* line;  // null: ignored
};

class Notice : public ::testing::TestWithParam<NoticeCase> {};

TEST_P(Notice, IsTranslatedToItsLine) {
  const NoticeCase& c = GetParam();
  const auto notice = TranslateTransportNotice(c.value1, static_cast<int32_t>(c.value2));
  if (!c.line) {
    // The streamed text is evaluated only when the check fails, so an empty notice is not
    // dereferenced.
    EXPECT_FALSE(notice.has_value()) << notice->line;
    return;
  }
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->refusal, c.refusal);
  EXPECT_EQ(notice->address, c.address);
  EXPECT_EQ(notice->line, c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Notices, Notice,
    ::testing::Values(
        NoticeCase{1, 0x7F000001, true, "127.0.0.1",
                   "Connection from 127.0.0.1 refused: connection limit reached"},
        NoticeCase{2, 0xC0A80A05, true, "192.168.10.5",
                   "Connection from 192.168.10.5 refused: address not allowed"},
        NoticeCase{3, 0xFF00FE01, true, "255.0.254.1",
                   "Connection from 255.0.254.1 refused: too many connections from this address"},
        NoticeCase{3, 0, true, "0.0.0.0",
                   "Connection from 0.0.0.0 refused: too many connections from this address"},
        NoticeCase{4, 1000, false, "",
                   "Transport: MaxConnections lowered to 1000 to fit the open-file limit"},
        NoticeCase{0, 0x7F000001, false, "", nullptr},
        NoticeCase{5, 0x7F000001, false, "", nullptr},
        NoticeCase{-1, 0x7F000001, false, "", nullptr}));

TEST(TransportNotice, RefusalsAreLimitedThePlainNoticeIsNotAndNothingRaises) {
  std::vector<std::string> lines;
  uint64_t now = 0;
  auto write = [&](const std::string& line) { lines.push_back(line); };
  TRefusalLog refusals(
      &Summary, [&] { return now; }, write);
  // Of these 22 refusals 20 are written at once and 2 wait for the summary, so the plain notices
  // start at lines[20].
  for (int i = 0; i < 22; ++i) ReportTransportNotice(1, 0x7F000002, refusals, write);
  for (int i = 0; i < 22; ++i) ReportTransportNotice(4, 64, refusals, write);
  // A value with no translation must add no line, which the total of 43 below confirms.
  ReportTransportNotice(9, 0x7F000002, refusals, write);
  now += TRefusalLog::kWindowMs;
  refusals.Flush();
  ASSERT_EQ(lines.size(), 20u + 22u + 1u);
  EXPECT_EQ(lines[0], "Connection from 127.0.0.2 refused: connection limit reached");
  EXPECT_EQ(lines[20], "Transport: MaxConnections lowered to 64 to fit the open-file limit");
  EXPECT_EQ(lines.back(), "127.0.0.2: 2 more");

  // Both the limiter's writer and the direct one throw, so the refusal and the plain notice each
  // have to keep the exception from the caller.
  TRefusalLog failing(
      &Summary, [&] { return now; },
      [](const std::string&) { throw std::runtime_error("no log"); });
  EXPECT_NO_THROW(ReportTransportNotice(
      3, 1, failing, [](const std::string&) { throw std::runtime_error("no log"); }));
  EXPECT_NO_THROW(ReportTransportNotice(
      4, 1, failing, [](const std::string&) { throw std::runtime_error("no log"); }));
}

TEST(RefusalSummaries, HaveTheirFixedTexts) {
  struct Case {
    TRefusalLog::SummaryText summary;
    const char* who;
    const char* text;
  } cases[] = {
      {&BadRequestSummary, "127.0.0.1",
       "Bad Requests from 127.0.0.1: 7 more in the last 10 s not logged"},
      {&BadRequestSummary, TRefusalLog::kOtherAddresses,
       "Bad Requests from other addresses: 7 more in the last 10 s not logged"},
      {&ConnectionRefusalSummary, "10.1.2.3",
       "Connections from 10.1.2.3 refused: 7 more in the last 10 s not logged"},
      {&ConnectionRefusalSummary, TRefusalLog::kOtherAddresses,
       "Connections from other addresses refused: 7 more in the last 10 s not logged"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.summary(c.who, 7), c.text);
}

}  // namespace
