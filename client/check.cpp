/*
 * Makes one zero-length read through Client and turns its outcome into an exit code and a single
 * line of text. The time of the read goes into the line on success; on failure LikelyCause adds
 * advice chosen by the kind of failure. A clock warning from the client is worked into the same
 * line, either as the cause itself or as a trailing warning.
 */
#include "client/check.h"

#include <chrono>

#include "client/cli.h"
#include "protocol/layout.h"

namespace client {
namespace {

// What an operator should look at first, for each way the exchange fails.
const char* LikelyCause(const Outcome& outcome) {
  // Timeout and open failures both point at keys, but from opposite ends: a service that cannot
  // open the request stays silent, while an answer that arrives and does not open fails here.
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
      // A refusal by rights proves that the service itself works, so it must not be reported as a
      // failed library. store_result is consulted only for kService.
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

}  // namespace

CheckReport CheckService(const ClientSettings& settings, uint8_t data_type,
                         std::shared_ptr<vx::EnvelopeEngine> engine) {
  const std::string where = "ORL service at " + settings.host + ":" + std::to_string(settings.port);
  Client client(settings, std::move(engine));
  // A steady clock keeps the figure right when the system time is changed during the read.
  const auto begun = std::chrono::steady_clock::now();
  const Outcome outcome = client.Read(data_type, 0, 0);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - begun)
                      .count();
  // A clock far off goes into the one line: a monitoring system reads no other.
  const std::string& clock = client.ClockWarning();
  if (outcome.ok()) {
    return {kExitOk, where + " answered in " + std::to_string(ms) + " ms" +
                         (clock.empty() ? "" : "; warning: " + clock)};
  }
  // Only a request that could not be sealed counts as local; an error code from the service itself
  // still gives kExitNoAnswer.
  const int code = outcome.failure == Failure::kSeal ? kExitLocal : kExitNoAnswer;
  // An answer that does not open and is dated far off was refused for its time, not its keys.
  const bool clock_is_cause = !clock.empty() && outcome.failure == Failure::kOpen;
  // The clock text appears at most once. With kOpen it replaces the advice about keys; with
  // another failure, such as kTimeout, that advice stays and the clock follows as a warning.
  return {code, "check of " + settings.host + ":" + std::to_string(settings.port) +
                    " failed: " + outcome.message +
                    "; likely cause: " + (clock_is_cause ? clock : LikelyCause(outcome)) +
                    (clock.empty() || clock_is_cause ? "" : "; warning: " + clock)};
}

}  // namespace client
