#include "client/testing/check_line.h"

#include <cstddef>

namespace client::testing {
namespace {

bool AllDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// "time=<digits>.<2 digits>ms;<digits>;<digits>" into its three values.
bool ParsePerf(const std::string& perf, CheckLine* line) {
  const std::string head = "time=";
  if (perf.rfind(head, 0) != 0) return false;
  const size_t unit = perf.find("ms;");
  const size_t second = unit == std::string::npos ? unit : perf.find(';', unit + 3);
  if (second == std::string::npos) return false;
  line->ms = perf.substr(head.size(), unit - head.size());
  line->warn = perf.substr(unit + 3, second - unit - 3);
  line->crit = perf.substr(second + 1);
  const size_t dot = line->ms.find('.');
  return dot != std::string::npos && AllDigits(line->ms.substr(0, dot)) &&
         line->ms.size() == dot + 3 && AllDigits(line->ms.substr(dot + 1)) &&
         AllDigits(line->warn) && AllDigits(line->crit);
}

}  // namespace

CheckLine ParseCheckLine(const std::string& output) {
  CheckLine line;
  std::string text = output;
  if (text.empty() || text.back() != '\n') return line;
  text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.find_first_of("\r\n") != std::string::npos || text.rfind("ORL ", 0) != 0) return line;
  const size_t dash = text.find(" - ");
  if (dash == std::string::npos) return line;
  line.status = text.substr(4, dash - 4);
  if (line.status != "OK" && line.status != "WARNING" && line.status != "CRITICAL" &&
      line.status != "UNKNOWN") {
    return line;
  }
  line.text = text.substr(dash + 3);
  const size_t bar = line.text.find(" | ");
  if (bar != std::string::npos) {
    line.perf = line.text.substr(bar + 3);
    line.text.resize(bar);
    if (!ParsePerf(line.perf, &line)) return line;
  }
  line.parsed = line.text.find('|') == std::string::npos;
  return line;
}

}  // namespace client::testing
