#pragma once
// How many refused requests the service's log accounts for. The log is rate-limited: per
// client address and 10 s window the first lines are written as they are, and the rest are
// counted in one summary line.
#include <cstdint>
#include <string>
#include <vector>

namespace soak {

// Each "Bad Request: " line counts one; each "Bad Requests from <address>: <n> more in the
// last 10 s not logged" line (the address may be "other addresses") counts n.
uint64_t LoggedBadRequests(const std::vector<std::string>& lines);

}  // namespace soak
