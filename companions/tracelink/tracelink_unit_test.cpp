// The parts of the log client library that need no log server.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "companions/tracelink/endpoint.h"
#include "companions/tracelink/syslog_message.h"
#include "platform/platform.h"

namespace {

using namespace tracelink;
using std::chrono::system_clock;

// One parameter string and what parsing it must give. When valid is false the remaining fields are
// only fillers and are not compared.
struct EndpointCase {
  const char* parameter;
  bool valid;
  bool stream;
  const char* host;
  uint16_t port;
};

class EndpointParsing : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(EndpointParsing, AcceptsOnlyAWholeServerAddress) {
  const EndpointCase c = GetParam();
  const std::optional<Endpoint> endpoint = ParseEndpoint(c.parameter);
  ASSERT_EQ(endpoint.has_value(), c.valid) << c.parameter;
  // A refused parameter leaves the optional empty, so the fields below must not be read.
  if (!c.valid) return;
  EXPECT_EQ(endpoint->stream, c.stream);
  EXPECT_EQ(endpoint->host, c.host);
  EXPECT_EQ(endpoint->port, c.port);
}

// Accepted are blanks around the address, a scheme in capitals, a closing slash and an IPv6
// address in brackets, which are dropped from the host. Refused are a missing or unknown scheme,
// an empty host, and ports that are missing, not wholly digits or outside 1 to 65535. The 20-digit
// port would overflow a 64-bit integer. An IPv6 address without brackets is refused too, as its
// own colons look like the one before the port.
INSTANTIATE_TEST_SUITE_P(
    Parameters, EndpointParsing,
    ::testing::Values(EndpointCase{"tcp://127.0.0.1:6514", true, true, "127.0.0.1", 6514},
                      EndpointCase{"udp://127.0.0.1:514", true, false, "127.0.0.1", 514},
                      EndpointCase{"  TCP://logs.example:601/ ", true, true, "logs.example", 601},
                      EndpointCase{"udp://[::1]:514", true, false, "::1", 514},
                      EndpointCase{"", false, false, "", 0},
                      EndpointCase{"127.0.0.1:514", false, false, "", 0},
                      EndpointCase{"http://127.0.0.1:80", false, false, "", 0},
                      EndpointCase{"tcp://127.0.0.1", false, false, "", 0},
                      EndpointCase{"tcp://:514", false, false, "", 0},
                      EndpointCase{"tcp://127.0.0.1:0", false, false, "", 0},
                      EndpointCase{"tcp://127.0.0.1:65536", false, false, "", 0},
                      EndpointCase{"tcp://127.0.0.1:99999999999999999999", false, false, "", 0},
                      EndpointCase{"tcp://127.0.0.1:5x4", false, false, "", 0},
                      EndpointCase{"tcp://::1:514", false, false, "", 0},
                      EndpointCase{"udp://[::1]514", false, false, "", 0},
                      EndpointCase{"udp://[::1:514", false, false, "", 0}));

TEST(Cp1251, BecomesUtf8) {
  EXPECT_EQ(Cp1251ToUtf8("plain ASCII"), "plain ASCII");
  // The last two letters lie outside the block C0 to FF that holds the rest of the Russian
  // alphabet, so they need a mapping of their own.
  EXPECT_EQ(Cp1251ToUtf8("\xCE\xF8\xE8\xE1\xEA\xE0 \xB8\xA8"), "Ошибка ёЁ");
  // 98 has no character in Windows-1251 and becomes U+FFFD, the three bytes EF BF BD.
  EXPECT_EQ(Cp1251ToUtf8("\x88\xB9\x98"), "€№\xEF\xBF\xBD");
  EXPECT_EQ(Cp1251ToUtf8("\xC0\xFF"), "Ая");
}

TEST(HeaderFields, ArePrintableAsciiWithinTheirLength) {
  EXPECT_EQ(HeaderField("", 48), "-");
  EXPECT_EQ(HeaderField("ORL.exe", 48), "ORL.exe");
  // The blank, the control byte and the byte above 7F are each replaced by one underscore, so the
  // length stays the same.
  EXPECT_EQ(HeaderField("my app\x01\xC0", 48), "my_app__");
  EXPECT_EQ(HeaderField(std::string(40, 'p'), 32), std::string(32, 'p'));
}

system_clock::time_point At(int64_t seconds_since_1970, int ms) {
  return system_clock::time_point(std::chrono::seconds(seconds_since_1970) +
                                  std::chrono::milliseconds(ms));
}

// With 0.0 the time comes from the second argument, so a fixed clock value gives the same full
// stamp in every time zone.
TEST(Timestamp, ZeroMeansNowInUtc) {
  // 2024-05-01 12:34:56.789 UTC
  EXPECT_EQ(SyslogTimestamp(0.0, At(1714566896, 789)), "2024-05-01T12:34:56.789Z");
}

// Checks only the shape, such as "+03:00", because the offset itself depends on the machine's time
// zone. The size is tested first, which keeps the indexes in range.
bool IsOffset(const std::string& zone) {
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && std::isdigit(zone[1]) &&
         std::isdigit(zone[2]) && zone[3] == ':' && std::isdigit(zone[4]) && std::isdigit(zone[5]);
}

TEST(Timestamp, AnOleDateKeepsItsLocalTimeWithTheLocalOffset) {
  const double ole = platform::ToOleDate(platform::DateTime{2024, 5, 1, 14, 5, 7, 250});
  const std::string stamp = SyslogTimestamp(ole, system_clock::now());
  // 23 characters of date and time with milliseconds plus 6 of offset.
  ASSERT_EQ(stamp.size(), 29u) << stamp;
  EXPECT_EQ(stamp.substr(0, 23), "2024-05-01T14:05:07.250");
  EXPECT_TRUE(IsOffset(stamp.substr(23))) << stamp;
}

// An OLE date is a count of days in a double, where a millisecond is about 1.2e-8. Rounding this
// value up to whole seconds would carry it into 2025-01-01.
TEST(Timestamp, AnOleDateJustBeforeMidnightDoesNotRoundIntoAWrongDay) {
  const double ole = platform::ToOleDate(platform::DateTime{2024, 12, 31, 23, 59, 59, 999});
  EXPECT_EQ(SyslogTimestamp(ole, system_clock::now()).substr(0, 23), "2024-12-31T23:59:59.999");
}

class UnplaceableDate : public ::testing::TestWithParam<double> {};

TEST_P(UnplaceableDate, GivesTheNilValue) {
  EXPECT_EQ(SyslogTimestamp(GetParam(), system_clock::now()), "-");
}

// OLE dates count days from 1899-12-30, so -1.0 and 100.0 fall before 1970, while 1e12 is far
// beyond the year 9999. NaN compares false with every bound, so it needs a range check that fails
// on false.
INSTANTIATE_TEST_SUITE_P(Dates, UnplaceableDate,
                         ::testing::Values(-1.0, 100.0, 1e12, std::nan(""),
                                           std::numeric_limits<double>::infinity()));

TEST(Message, CarriesEveryFieldInItsPlace) {
  // The module name holds the three characters that structured data must escape with a backslash:
  // quote, closing bracket and backslash. The byte C0 in the prefix becomes an underscore in the
  // header but a real letter in the structured data.
  const LogLine line{0.0, "ORL.exe", "ORL\"]\\.exe", "Q\xC0", "\xCF\xF0\xE8\xE2\xE5\xF2 text"};
  const std::string message = FormatSyslogMessage(line, {"host", 4242}, At(1714566896, 5));
  EXPECT_EQ(message,
            "<14>1 2024-05-01T12:34:56.005Z host ORL.exe 4242 Q_ [orl@32473 app=\"ORL.exe\" "
            "module=\"ORL\\\"\\]\\\\.exe\" prefix=\"QА\"] \xEF\xBB\xBFПривет text");
}

// Empty header fields turn into "-", while the structured data keeps them as empty strings. The
// byte order mark is there even without text.
TEST(Message, WithoutPrefixOrNamesUsesNilValues) {
  const std::string message = FormatSyslogMessage({0.0, "", "", "", ""}, {"", 1}, At(0, 0));
  EXPECT_EQ(message,
            "<14>1 1970-01-01T00:00:00.000Z - - 1 - [orl@32473 app=\"\" module=\"\" "
            "prefix=\"\"] \xEF\xBB\xBF");
}

TEST(Framing, CountsOctets) {
  EXPECT_EQ(OctetCountedFrame("hello"), "5 hello");
  EXPECT_EQ(OctetCountedFrame(""), "0 ");
  // The letter takes two bytes in UTF-8, so the length counts bytes and not characters.
  EXPECT_EQ(OctetCountedFrame("Ж"), "2 Ж");
}

}  // namespace
