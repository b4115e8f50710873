#include "server/uStatistics.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "protocol/layout.h"
#include "server/uRequestExecutor.h"
#include "server/uSettings.h"

namespace {

using Counts = TTimeHistogram::Counts;

// Every time lies in a place whose upper end is at most 1/16 above it.
TEST(StatisticsTest, ATimesPlaceIsWithinOneSixteenthOfIt) {
  std::vector<uint64_t> times;
  for (uint64_t us = 0; us < 70000; ++us) times.push_back(us);
  for (int power = 17; power < 32; ++power) {
    for (int64_t d = -3; d <= 3; ++d) times.push_back((uint64_t{1} << power) + d);
  }
  size_t last_place = 0;
  for (uint64_t us : times) {
    const size_t place = TTimeHistogram::PlaceOf(us);
    ASSERT_LT(place, TTimeHistogram::kPlaces) << us;
    ASSERT_GE(place, last_place) << us;  // places keep the order of times
    last_place = place;
    const uint64_t upper = TTimeHistogram::UpperOf(place);
    ASSERT_GE(upper, us);
    ASSERT_LE((upper - us) * 16, us) << us;
    if (place > 0) {
      ASSERT_LT(TTimeHistogram::UpperOf(place - 1), us) << us;
    }
  }
  // Beyond the last place's range: the last place, never past the array.
  EXPECT_EQ(TTimeHistogram::PlaceOf(uint64_t{1} << 40), TTimeHistogram::kPlaces - 1);
  EXPECT_EQ(TTimeHistogram::UpperOf(TTimeHistogram::kPlaces - 1), 4294967295u);
}

TEST(StatisticsTest, PercentilesAreTheUpperEndsOfTheirPlaces) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> times;  // time in µs, how many
    uint64_t p50, p99;
  } const cases[] = {
      {"none", {}, 0, 0},
      {"one", {{7, 1}}, 7, 7},
      {"99 fast, 1 slow", {{10, 99}, {5000, 1}}, 10, 10},
      // 5000 µs lies in 4864-5119.
      {"98 fast, 2 slow", {{10, 98}, {5000, 2}}, 10, 5119},
      {"half and half", {{3, 50}, {12, 50}}, 3, 12},
      {"just over half", {{3, 49}, {12, 51}}, 12, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TTimeHistogram histogram;
    for (auto [us, n] : c.times) {
      for (uint64_t i = 0; i < n; ++i) histogram.Add(us);
    }
    const Counts counts = histogram.Take();
    EXPECT_EQ(TTimeHistogram::Percentile(counts, 50), c.p50);
    EXPECT_EQ(TTimeHistogram::Percentile(counts, 99), c.p99);
    // Taken: the next period begins empty.
    EXPECT_EQ(TTimeHistogram::Percentile(histogram.Take(), 50), 0u);
  }
}

// An execution as the executor leaves it: its answer with the given results.
TExecution Done(TAccess access, uint16_t store_result, uint16_t envelope_result = 0,
                bool denied = false, bool withheld = false) {
  static uint8_t answers[16][layout::kReadAnswerHeaderSize];
  static size_t next = 0;
  uint8_t* answer = answers[next++ % 16];
  TExecution done;
  done.Access = access;
  done.StoreResult = store_result;
  done.Denied = denied;
  done.Withheld = withheld;
  const bool read = access == TAccess::kRead;
  layout::PutU16(answer + (read ? layout::kReadStoreResultAt : layout::kWriteStoreResultAt),
                 store_result);
  layout::PutU16(answer + (read ? layout::kReadEnvelopeResultAt : layout::kWriteEnvelopeResultAt),
                 envelope_result);
  done.Answer = {answer, read ? layout::kReadAnswerHeaderSize : layout::kWriteAnswerSize};
  return done;
}

TEST(StatisticsTest, TheLineCountsEachKindOnceAndBeginsAgain) {
  TStatistics statistics;
  for (int i = 0; i < 3; ++i) statistics.CountRequest(Done(TAccess::kRead, 0));
  statistics.CountRequest(Done(TAccess::kRead, layout::kAccessDenied, 0, true));
  statistics.CountRequest(Done(TAccess::kRead, 2));      // the store's error
  statistics.CountRequest(Done(TAccess::kRead, 0, 13));  // the envelope's error
  for (int i = 0; i < 2; ++i) statistics.CountRequest(Done(TAccess::kWrite, 0));
  for (int i = 0; i < 4; ++i) {
    statistics.CountRequest(Done(TAccess::kWrite, layout::kAccessDenied, 0, true));
  }
  statistics.CountRequest(Done(TAccess::kWrite, 5));
  // Left unanswered for its record: an audit failure, counted there.
  statistics.CountRequest(Done(TAccess::kWrite, 0, 0, false, true));
  statistics.Count(TCount::kAuditFailures);
  for (int i = 0; i < 6; ++i) statistics.Count(TCount::kBadRequests);
  for (int i = 0; i < 3; ++i) statistics.ConnectionOpened();
  statistics.ConnectionClosed();
  for (int i = 0; i < 7; ++i) statistics.Count(TCount::kConnectionsRefused);
  statistics.Count(TCount::kConnectionsTimedOut);
  for (size_t length : {3u, 9u, 5u}) statistics.NoteQueueLength(length);
  for (int i = 0; i < 5; ++i) statistics.Answered(std::chrono::microseconds(12));
  statistics.Answered(std::chrono::milliseconds(5));
  for (int i = 0; i < 2; ++i) statistics.Count(TCount::kFlushes);
  EXPECT_EQ(statistics.TakeLine(900000),
            "Statistics: period_s=900 reads_ok=3 reads_denied=1 reads_failed=2 writes_ok=2 "
            "writes_denied=4 writes_failed=1 bad_requests=6 audit_failures=1 connections_open=2 "
            "connections_opened=3 connections_refused=7 connections_timed_out=1 queue_max=9 "
            "answered=6 p50_us=12 p99_us=5119 flushes=2");
  // The open connections are no count of the period: they stay.
  EXPECT_EQ(statistics.TakeLine(1499),
            "Statistics: period_s=1 reads_ok=0 reads_denied=0 reads_failed=0 writes_ok=0 "
            "writes_denied=0 writes_failed=0 bad_requests=0 audit_failures=0 connections_open=2 "
            "connections_opened=0 connections_refused=0 connections_timed_out=0 queue_max=0 "
            "answered=0 p50_us=0 p99_us=0 flushes=0");
}

// Counted from several threads while lines are taken: every count is in exactly one line.
TEST(StatisticsTest, CountsFromManyThreadsAreNeitherLostNorTwice) {
  TStatistics statistics;
  constexpr int kThreads = 4, kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&statistics] {
      for (int i = 0; i < kEach; ++i) {
        statistics.Count(TCount::kBadRequests);
        statistics.Answered(std::chrono::microseconds(i % 100));
        statistics.NoteQueueLength(static_cast<size_t>(i));
      }
    });
  }
  auto number = [](const std::string& line, const std::string& key) {
    const size_t at = line.find(" " + key + "=");
    return std::stoull(line.substr(at + key.size() + 2));
  };
  uint64_t bad = 0, answered = 0, queue_max = 0;
  for (int round = 0; round < 50; ++round) {
    const std::string line = statistics.TakeLine(1000);
    bad += number(line, "bad_requests");
    answered += number(line, "answered");
    queue_max = std::max<uint64_t>(queue_max, number(line, "queue_max"));
  }
  for (std::thread& thread : threads) thread.join();
  const std::string last = statistics.TakeLine(1000);
  bad += number(last, "bad_requests");
  answered += number(last, "answered");
  queue_max = std::max<uint64_t>(queue_max, number(last, "queue_max"));
  EXPECT_EQ(bad, uint64_t{kThreads} * kEach);
  EXPECT_EQ(answered, uint64_t{kThreads} * kEach);
  EXPECT_EQ(queue_max, uint64_t{kEach} - 1);
}

TEST(StatisticsTest, TheLineComesEveryPeriodAndAtStopButNeverWhenOff) {
  constexpr uint64_t kStart = 5000, kMinute = 60000;
  {
    SCOPED_TRACE("the default period");
    TStatistics statistics;
    TStatisticsSchedule schedule(kDefaultStatisticsPeriodMin, kStart);
    EXPECT_EQ(kDefaultStatisticsPeriodMin, 15u);
    EXPECT_FALSE(schedule.Due(statistics, kStart + 15 * kMinute - 1));
    statistics.Count(TCount::kBadRequests);
    const auto first = schedule.Due(statistics, kStart + 15 * kMinute);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->rfind("Statistics: period_s=900 ", 0), 0u) << *first;
    EXPECT_NE(first->find(" bad_requests=1 "), std::string::npos) << *first;
    // The next period begins at the line: a late line does not shorten the next.
    EXPECT_FALSE(schedule.Due(statistics, kStart + 30 * kMinute - 1));
    const auto late = schedule.Due(statistics, kStart + 31 * kMinute);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->rfind("Statistics: period_s=960 ", 0), 0u) << *late;
    EXPECT_NE(late->find(" bad_requests=0 "), std::string::npos) << *late;
    EXPECT_FALSE(schedule.Due(statistics, kStart + 46 * kMinute - 1));
    const auto stop = schedule.AtStop(statistics, kStart + 31 * kMinute + 42000);
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->rfind("Statistics: period_s=42 ", 0), 0u) << *stop;
  }
  {
    SCOPED_TRACE("off");
    TStatistics statistics;
    TStatisticsSchedule schedule(0, kStart);
    for (uint64_t at : {kStart, kStart + kMinute, kStart + 100000 * kMinute}) {
      EXPECT_FALSE(schedule.Due(statistics, at)) << at;
    }
    EXPECT_FALSE(schedule.AtStop(statistics, kStart + kMinute));
  }
}

}  // namespace
