// Date-time values: OLE Automation dates and the pattern language of the file and line names.
#include <array>
#include <cctype>
#include <cstdio>

#include "platform/platform.h"

namespace platform {

namespace {

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
  // January and February count as months of the year before, so that a leap day falls at the end
  // of the counted year and shifts no month after it.
  year -= month <= 2;
  // Rounds down for negative years too: -1 becomes -400 and era -1, which keeps year_of_era within
  // 0 to 399.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned year_of_era = static_cast<unsigned>(year - era * 400);
  // Counted from March, five months in a row take 153 days: 1 March gives day 0 and 1 April (153 +
  // 2) / 5 = 31.
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // For 1970-01-01 this is 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(day_of_era) - 719468;
}

constexpr int64_t kOleEpochDays = -25569;  // 1899-12-30 counted from 1970-01-01
constexpr size_t kMaxFormatted = 256;

struct Field {
  const char* token;
  int DateTime::*value;
  int width;
};

// Tokens are in upper case because StartsWithToken raises only the pattern's letters. MM is the
// month wherever it stands; minutes are NN.
constexpr std::array<Field, 7> kFields{{{"YYYY", &DateTime::year, 4},
                                        {"ZZZ", &DateTime::millisecond, 3},
                                        {"MM", &DateTime::month, 2},
                                        {"DD", &DateTime::day, 2},
                                        {"HH", &DateTime::hour, 2},
                                        {"NN", &DateTime::minute, 2},
                                        {"SS", &DateTime::second, 2}}};

bool StartsWithToken(const std::string& text, size_t at, const char* token) {
  for (size_t i = 0; token[i]; ++i) {
    if (at + i >= text.size()) return false;
    if (std::toupper(static_cast<unsigned char>(text[at + i])) != token[i]) return false;
  }
  return true;
}

std::string Padded(int value, int width) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%0*d", width, value);
  return buffer;
}

}  // namespace

double ToOleDate(const DateTime& t) {
  const int64_t days =
      DaysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) -
      kOleEpochDays;
  // Noon on 1970-01-01 gives 25569.5; six in the morning of 1899-12-29 is day -1 and gives -1.25.
  const double time_of_day =
      (((t.hour * 60.0 + t.minute) * 60.0 + t.second) * 1000.0 + t.millisecond) / 86400000.0;
  // Before the epoch the whole days count backwards while the time of day still counts forward.
  return days >= 0 ? static_cast<double>(days) + time_of_day
                   : static_cast<double>(days) - time_of_day;
}

double LocalNowOle() { return ToOleDate(LocalNow()); }

std::string FormatDateTime(const std::string& pattern, const DateTime& t) {
  std::string out;
  size_t i = 0;
  while (i < pattern.size() && out.size() < kMaxFormatted) {
    const char c = pattern[i];
    if (c == '"' || c == '\'') {
      const size_t close = pattern.find(c, i + 1);
      // Without a closing quote end is the pattern's size, so i passes it by one and the loop
      // ends.
      const size_t end = close == std::string::npos ? pattern.size() : close;
      out.append(pattern, i + 1, end - i - 1);
      i = end + 1;
      continue;
    }
    bool matched = false;
    for (const Field& field : kFields) {
      if (StartsWithToken(pattern, i, field.token)) {
        out += Padded(t.*field.value, field.width);
        i += std::char_traits<char>::length(field.token);
        matched = true;
        break;
      }
    }
    // An incomplete token such as YYY therefore comes out as it stands.
    if (!matched) out += pattern[i++];
  }
  // The loop checks the length only between steps, so a long quoted piece can overshoot the limit.
  if (out.size() > kMaxFormatted) out.resize(kMaxFormatted);
  return out;
}

}  // namespace platform
