/*
 * Adds up refused requests from log lines: a direct line counts one, and a summary line counts its
 * number only if the whole line has the expected form.
 */
#include "tools/orl-soak/log_counts.h"

#include <charconv>
#include <string_view>

namespace soak {
namespace {

// The n of a summary line; 0 for any other line.
uint64_t SummaryCount(std::string_view line) {
  constexpr std::string_view kStart = "Bad Requests from ",
                             kEnd = " more in the last 10 s not logged";
  if (line.substr(0, kStart.size()) != kStart) return 0;
  line.remove_prefix(kStart.size());
  // Looks for a colon followed by a blank, so the colons inside an IPv6 address such as ::1 do not
  // end it.
  const size_t colon = line.find(": ");
  if (colon == 0 || colon == std::string_view::npos) return 0;
  line.remove_prefix(colon + 2);
  uint64_t count = 0;
  const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), count);
  if (error != std::errc{} || end == line.data()) return 0;
  // The rest must match exactly; a longer or cut ending counts 0.
  return std::string_view(end, line.data() + line.size() - end) == kEnd ? count : 0;
}

}  // namespace

uint64_t LoggedBadRequests(const std::vector<std::string>& lines) {
  uint64_t count = 0;
  for (const std::string& line : lines) {
    count += line.rfind("Bad Request: ", 0) == 0 ? 1 : SummaryCount(line);
  }
  return count;
}

}  // namespace soak
