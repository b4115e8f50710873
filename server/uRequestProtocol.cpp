#include "server/uRequestProtocol.h"

#include <cstdio>

#include "libs/uEnvelopeLib.h"
#include "protocol/layout.h"
#include "server/uRefusalLog.h"
#include "server/uRequestQueue.h"
#include "server/uStatistics.h"

namespace {

template <typename... Args>
std::string Format(const char* format, Args... args) {
  char text[256];
  // Longer text is cut to 255 characters and still ends in a null.
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

std::string DecodeError(int32_t code) {
  const unsigned code16 = static_cast<uint16_t>(code);
  // %2X pads with a space, not a zero: 9 shows as "($ 9)" and -1, cut to 16 bits, as "($FFFF)".
  return "Decode Request Error: " + EnvelopeErrorText(code16) + Format("($%2X)", code16);
}

}  // namespace

std::optional<std::string> RequestRejection(int32_t decode_result, uint16_t decoded_length,
                                            uint8_t command, const uint8_t* decoded_data) {
  if (static_cast<uint16_t>(decode_result) != 0) return DecodeError(decode_result);
  // The library may answer the sizing call itself with success and no data: nothing to run.
  if (!decoded_data) return std::string("Decoded request holds no data");
  const int length = decoded_length;
  const int header = static_cast<int>(layout::kHeaderSize);
  switch (command) {
    case layout::kCommandRead:
      if (length != header)
        return Format("Size of ReadQKRequest = %d. Must be = %d", length, header);
      return std::nullopt;
    case layout::kCommandWrite: {
      if (length < header) {
        return Format("Size of WriteQKRequest = %d. Must be >= %d", length, header);
      }
      const int data_length = layout::GetU16(decoded_data + layout::kLengthAt);
      if (data_length != length - header) {
        return Format("Size of WriteData (in WriteQKRequest) = %d. Must be = %d", length - header,
                      data_length);
      }
      return std::nullopt;
    }
    default: return Format("%s%d", kUnknownCommandText, int{command});
  }
}

bool ValidateRequest(const TSecurityRequest& request) {
  auto rejection = RequestRejection(request.DecodeResult, request.DecodedLength, request.Command,
                                    request.DecodedData.get());
  if (!rejection) return true;
  Statistics().Count(TCount::kBadRequests);
  BadRequestLog().Refused(request.Identity.Address, "Bad Request: " + *rejection);
  return false;
}
