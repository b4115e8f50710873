/*
 * Builds a syslog message in the RFC 5424 layout from one log line. FormatSyslogMessage joins the
 * timestamp, the header fields, the structured data and the text; header fields are reduced to
 * printable ASCII, while parameter values and text are converted from Windows-1251 to UTF-8. A
 * line's own time is a local OLE day count and gets the zone offset added, and a zero time is
 * replaced by the clock in UTC. Both kinds are printed by DateAndTime from whole days since 1970
 * and milliseconds of the day.
 */
#include "companions/tracelink/syslog_message.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace tracelink {

namespace {

// Windows-1251 0x80..0xBF; 0xC0..0xFF are U+0410..U+044F in order.
constexpr std::array<uint16_t, 64> kUpperHalf{
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409,
    0x2039, 0x040A, 0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0xFFFD, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0,
    0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB,
    0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6,
    0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457};

constexpr int64_t kOleEpochDays = -25569;  // 1899-12-30 counted from 1970-01-01
constexpr int64_t kMsPerDay = 86400000;
constexpr double kFirstOleDay = 25569.0;   // 1970-01-01
constexpr double kLastOleDay = 2958466.0;  // 10000-01-01

struct Civil {
  int64_t year;
  unsigned month, day;
};

// Proleptic Gregorian calendar, days counted from 1970-01-01 (both directions).
Civil CivilFromDays(int64_t days) {
  // Moves day 0 to 1 March of year 0. Years that start in March have the leap day at their end, so
  // month lengths follow one pattern.
  days += 719468;
  // An era is 400 years, or 146097 days. Subtracting 146096 first makes the division round down
  // for negative days.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned day_of_era = static_cast<unsigned>(days - era * 146097);
  const unsigned year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Months are counted from March, 153 days to every five. For 1970-01-01 day_of_year is 306, so
  // mp is 10, the day 1 and the month 1.
  const unsigned mp = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year.
  return {static_cast<int64_t>(year_of_era) + era * 400 + (month <= 2), month, day};
}

// "YYYY-MM-DDTHH:MM:SS.mmm" of a day count and the milliseconds into that day.
std::string DateAndTime(int64_t days, int64_t ms_of_day) {
  const Civil date = CivilFromDays(days);
  char text[40];
  std::snprintf(
      text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lld",
      static_cast<long long>(date.year), date.month, date.day,
      static_cast<long long>(ms_of_day / 3600000), static_cast<long long>(ms_of_day / 60000 % 60),
      static_cast<long long>(ms_of_day / 1000 % 60), static_cast<long long>(ms_of_day % 1000));
  return text;
}

std::string UtcTimestamp(std::chrono::system_clock::time_point now) {
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Rounds down before 1970 as well: -1 ms gives day -1 and 86399999 ms into it.
  const int64_t days = (ms >= 0 ? ms : ms - kMsPerDay + 1) / kMsPerDay;
  return DateAndTime(days, ms - days * kMsPerDay) + "Z";
}

// The local time's offset from UTC in minutes, as the system's time zone rules place it.
bool LocalOffsetMinutes(int64_t days, int64_t ms_of_day, int& offset) {
  const Civil date = CivilFromDays(days);
  std::tm local{};
  local.tm_year = static_cast<int>(date.year - 1900);
  local.tm_mon = static_cast<int>(date.month) - 1;
  local.tm_mday = static_cast<int>(date.day);
  local.tm_hour = static_cast<int>(ms_of_day / 3600000);
  local.tm_min = static_cast<int>(ms_of_day / 60000 % 60);
  local.tm_sec = static_cast<int>(ms_of_day / 1000 % 60);
  // Leaves it to mktime to decide whether summer time applies on that date.
  local.tm_isdst = -1;
  const std::time_t utc = std::mktime(&local);
  if (utc == static_cast<std::time_t>(-1)) return false;
  const int64_t as_if_utc = days * 86400 + ms_of_day / 1000;
  // The local clock reading taken as UTC, less the true UTC, is the offset: 12:00 local at 09:00
  // UTC gives 10800 seconds, so 180 minutes.
  const int64_t seconds = as_if_utc - static_cast<int64_t>(utc);
  if (seconds <= -86400 || seconds >= 86400) return false;
  // Rounds to the nearest minute on either side of zero, as the zone is written without seconds.
  offset = static_cast<int>((seconds >= 0 ? seconds + 30 : seconds - 30) / 60);
  return true;
}

void AppendUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    // Two bytes hold up to 11 bits: U+0410 becomes D0 90.
    out += static_cast<char>(0xC0 | code >> 6);
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    // Three bytes are enough because the codes come from 16-bit table entries or the Cyrillic
    // range: U+20AC becomes E2 82 AC.
    out += static_cast<char>(0xE0 | code >> 12);
    out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// A PARAM-VALUE: '"', '\' and ']' escaped.
std::string ParamValue(const std::string& text) {
  std::string out;
  for (char c : Cp1251ToUtf8(text)) {
    // Escaping after the conversion works because the bytes of a multi-byte UTF-8 character are
    // all 0x80 or above and cannot equal one of these three.
    if (c == '"' || c == '\\' || c == ']') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string SyslogTimestamp(double ole_time, std::chrono::system_clock::time_point now) {
  if (ole_time == 0.0) return UtcTimestamp(now);
  // Written as a negation so that NaN also gives "-". The upper bound is where years would need
  // five digits.
  if (!(ole_time >= kFirstOleDay && ole_time < kLastOleDay)) return "-";
  int64_t days = static_cast<int64_t>(std::floor(ole_time));
  int64_t ms_of_day = std::llround((ole_time - static_cast<double>(days)) * kMsPerDay);
  // Rounding can fill up the day: a fraction of 0.999999999 gives 86400000 ms, which becomes
  // midnight of the next day.
  if (ms_of_day >= kMsPerDay) {
    ++days;
    ms_of_day -= kMsPerDay;
  }
  // From here days count from 1970: 25570.5 has become day 1 and 43200000 ms, noon on 1970-01-02.
  days += kOleEpochDays;
  int offset = 0;
  if (!LocalOffsetMinutes(days, ms_of_day, offset)) return "-";
  char zone[16];
  // The sign is printed separately, so -210 minutes comes out as -03:30 without a second minus.
  const int size = offset < 0 ? -offset : offset;
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset < 0 ? '-' : '+', size / 60, size % 60);
  return DateAndTime(days, ms_of_day) + zone;
}

std::string Cp1251ToUtf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    AppendUtf8(out, c < 0x80 ? c : c < 0xC0 ? kUpperHalf[c - 0x80] : 0x0410u + (c - 0xC0));
  }
  return out;
}

std::string HeaderField(const std::string& text, size_t max_size) {
  std::string out = text.substr(0, max_size);
  for (char& c : out) {
    // Spaces separate header fields and so must not appear inside one. Bytes from 0x80 up are
    // negative or above 126, depending on whether char is signed, and are replaced either way.
    if (c < 33 || c > 126) c = '_';
  }
  // "-" is the syslog mark for a missing value; an empty field would shift those after it.
  return out.empty() ? "-" : out;
}

std::string FormatSyslogMessage(const LogLine& line, const Origin& origin,
                                std::chrono::system_clock::time_point now) {
  // The byte order mark tells the receiver that the text after it is UTF-8.
  static const std::string kBom = "\xEF\xBB\xBF";
  // 14 is facility 1 times 8 plus severity 6, a user-level informational message; the 1 after it
  // is the protocol version.
  return "<14>1 " + SyslogTimestamp(line.ole_time, now) + " " + HeaderField(origin.host_name, 255) +
         " " + HeaderField(line.app, 48) + " " + std::to_string(origin.process_id) + " " +
         HeaderField(line.prefix, 32) + " [orl@32473 app=\"" + ParamValue(line.app) +
         "\" module=\"" + ParamValue(line.module) + "\" prefix=\"" + ParamValue(line.prefix) +
         "\"] " + kBom + Cp1251ToUtf8(line.text);
}

std::string OctetCountedFrame(const std::string& message) {
  // The count is in bytes and leaves out the space: "hello" becomes "5 hello". The receiver finds
  // the end by it, so the message may contain line breaks.
  return std::to_string(message.size()) + " " + message;
}

}  // namespace tracelink
