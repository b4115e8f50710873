#pragma once
// One log line as an RFC 5424 syslog message:
//   <14>1 TIMESTAMP HOSTNAME APP-NAME PROCID MSGID [orl@32473 app="…" module="…" prefix="…"] BOM
//   text
// facility user, severity informational (the log has no levels); APP-NAME = the application's
// file name, MSGID = the prefix ("-" when none); the structured data carries all three names
// exactly, and MSG the text, both converted from Windows-1251 to UTF-8.
#include <chrono>
#include <cstdint>
#include <string>

namespace tracelink {

struct LogLine {
  double ole_time;  // local time as an OLE Automation date; 0.0 = stamp it now
  std::string app, module, prefix, text;  // Windows-1251
};

struct Origin {
  std::string host_name;
  uint32_t process_id;
};

std::string FormatSyslogMessage(const LogLine& line, const Origin& origin,
                                std::chrono::system_clock::time_point now);

// RFC 3339 with the local offset for an OLE date, "-" for one outside 1970..9999 or not local
// time the system can place; "now" in UTC ("Z") for 0.0.
std::string SyslogTimestamp(double ole_time, std::chrono::system_clock::time_point now);

std::string Cp1251ToUtf8(const std::string& text);
// A header field: printable US-ASCII only (others become '_'), at most max_size, "-" if empty.
std::string HeaderField(const std::string& text, size_t max_size);

// RFC 6587 octet counting: "<length> <message>".
std::string OctetCountedFrame(const std::string& message);

}  // namespace tracelink
