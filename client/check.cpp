#include "client/check.h"

#include <chrono>

#include "abi/qk.h"
#include "protocol/layout.h"

namespace client {
namespace {

// What an operator should look at first, for each way the exchange fails.
const char* LikelyCause(const Outcome& outcome) {
  switch (outcome.failure) {
    case Failure::kConnect:
      return "the service is not running, or not on this host and port (or a firewall drops "
             "the connection)";
    case Failure::kTimeout:
      return "the service could not open the request: check this client's keys and envelope "
             "types (--outer-type, --type) against the service's, the clocks of both machines, "
             "and a firewall between them";
    case Failure::kTransport:
      return "the service refused this client: its address is not on the transport's allow-list, "
             "or the connection limits are reached";
    case Failure::kOpen:
      return "the answer does not open with this client's keys: they do not match the service's";
    case Failure::kBadAnswer:
      return "the program on that port is not this service, or not a version of it that this "
             "client knows";
    case Failure::kService:
      if (outcome.store_result == qk_api::kNotLeader) {
        return "no service named leads its group: see the services' logs, and name every "
               "service of the group";
      }
      if (outcome.store_result == layout::kAccessDenied) {
        return "the service runs, but [Rights] of its ORL.ini do not let this client's class "
               "read byte 0: give the class that checks \"read 0\"";
      }
      return "the service runs, but its store or envelope library failed: see the service's log";
    case Failure::kSeal: return "this client cannot make its request: check its envelope settings";
    case Failure::kNone: break;
  }
  return "";
}

const char* StatusWord(int status) {
  switch (status) {
    case kStatusOk: return "OK";
    case kStatusWarning: return "WARNING";
    case kStatusCritical: return "CRITICAL";
    default: return "UNKNOWN";
  }
}

std::string StatusLine(int status, const std::string& text) {
  return std::string("ORL ") + StatusWord(status) + " - " + text;
}

}  // namespace

std::string UnknownLine(const std::string& text) { return StatusLine(kStatusUnknown, text); }

std::string Milliseconds(int64_t us) {
  const int64_t hundredths = (us + 5) / 10;
  const int64_t fraction = hundredths % 100;
  return std::to_string(hundredths / 100) + (fraction < 10 ? ".0" : ".") + std::to_string(fraction);
}

CheckReport CheckService(const ClientSettings& settings, uint8_t data_type,
                         std::shared_ptr<vx::EnvelopeEngine> engine,
                         const CheckThresholds& thresholds) {
  std::string where;
  for (const ServiceAddress& address : settings.Addresses()) {
    // Two appends: GCC 12 at -O3 warns of an overlapping copy in "," + std::string.
    if (!where.empty()) where += ',';
    where += address.Shown();
  }
  Client client(settings, std::move(engine));
  const auto begun = std::chrono::steady_clock::now();
  const Outcome outcome = client.Read(data_type, 0, 0);
  const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::steady_clock::now() - begun)
                         .count();
  const std::string time = Milliseconds(us);
  // Graphed by the monitoring system: only where the service's answer came in that time.
  const std::string perf = " | time=" + time + "ms;" + std::to_string(thresholds.warn_ms) + ";" +
                           std::to_string(thresholds.crit_ms);
  // A clock far off goes into the one line: a monitoring system reads no other.
  const std::string& clock = client.ClockWarning();
  const std::string clock_note = clock.empty() ? "" : "; warning: " + clock;
  if (outcome.ok()) {
    int status = clock.empty() ? kStatusOk : kStatusWarning;
    std::string slow;
    if (us > int64_t{thresholds.crit_ms} * 1000) {
      status = kStatusCritical;
      slow = ", more than --crit-ms " + std::to_string(thresholds.crit_ms);
    } else if (us > int64_t{thresholds.warn_ms} * 1000) {
      status = kStatusWarning;
      slow = ", more than --warn-ms " + std::to_string(thresholds.warn_ms);
    }
    return {status, StatusLine(status, client.AnsweredBy() + " answered in " + time + " ms" + slow +
                                           clock_note) +
                        perf};
  }
  const int status = outcome.failure == Failure::kSeal ? kStatusUnknown : kStatusCritical;
  // An answer that does not open and is dated far off was refused for its time, not its keys.
  const bool clock_is_cause = !clock.empty() && outcome.failure == Failure::kOpen;
  return {status, StatusLine(status, "check of " + where + " failed: " + outcome.message +
                                         "; likely cause: " +
                                         (clock_is_cause ? clock : LikelyCause(outcome)) +
                                         (clock_is_cause ? "" : clock_note)) +
                      (outcome.failure == Failure::kService ? perf : "")};
}

}  // namespace client
