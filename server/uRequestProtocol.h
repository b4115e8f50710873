#pragma once
// Acceptance rules for a decoded request. A rejected request is logged with a line that
// begins "Bad Request: " (limited per client address) and gets no answer.
#include <cstdint>
#include <optional>
#include <string>

struct TSecurityRequest;

// The rejection of a command other than read or write, followed by its number. The misspelling
// is the text administrators' log filters already match: it stays as it is.
inline constexpr char kUnknownCommandText[] = "Unkown command: ";

// The reason a request is refused, or none when it is accepted; judged from the outcome of
// its outer decoding. decoded_data is null when decoding produced no data.
std::optional<std::string> RequestRejection(int32_t decode_result, uint16_t decoded_length,
                                            uint8_t command, const uint8_t* decoded_data);

// Checks the request and logs the rejection; true when the request is accepted.
bool ValidateRequest(const TSecurityRequest& request);
