#pragma once
// Acceptance rules for a decoded request. A rejected request is logged with a line that
// begins "Bad Request: " and gets no answer.
#include <optional>
#include <string>

class TSecurityRequest;

// The reason a request is refused, or none when it is accepted.
std::optional<std::string> RequestRejection(const TSecurityRequest& request);

// Checks the request and logs the rejection; true when the request is accepted.
bool ValidateRequest(const TSecurityRequest& request);
