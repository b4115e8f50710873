#include "tools/orl-soak/log_counts.h"

#include <gtest/gtest.h>

#include "server/uRequestProtocol.h"

namespace soak {
namespace {

TEST(LoggedBadRequests, CountsLinesAndSummaries) {
  struct Case {
    std::string line;
    uint64_t counts;
  };
  const Case cases[] = {
      {std::string("Bad Request: ") + kUnknownCommandText + "2", 1},
      {"Bad Request: Decode Request Error: x($ 9)", 1},
      {"Bad Requests from 127.0.0.1: 480 more in the last 10 s not logged", 480},
      {"Bad Requests from other addresses: 7 more in the last 10 s not logged", 7},
      {"Bad Requests from 10.1.2.3: 0 more in the last 10 s not logged", 0},
      // Not ours: other texts, cut or altered summaries count nothing.
      {"Connections from 127.0.0.1 refused: 5 more in the last 10 s not logged", 0},
      {"Connection from 127.0.0.1 refused: too many connections from this address", 0},
      {"Bad Requests from 127.0.0.1: 480 more in the last 10 s", 0},
      {"Bad Requests from 127.0.0.1: 480 more in the last 10 s not logged!", 0},
      {"Bad Requests from 127.0.0.1: many more in the last 10 s not logged", 0},
      {"Bad Requests from : 3 more in the last 10 s not logged", 0},
      {"Bad Requests from 127.0.0.1: -3 more in the last 10 s not logged", 0},
      {" Bad Request: leading blank", 0},
      {"START Security Server. ", 0},
  };
  uint64_t all = 0;
  std::vector<std::string> lines;
  for (const Case& c : cases) {
    EXPECT_EQ(LoggedBadRequests({c.line}), c.counts) << c.line;
    lines.push_back(c.line);
    all += c.counts;
  }
  EXPECT_EQ(LoggedBadRequests(lines), all);
}

}  // namespace
}  // namespace soak
