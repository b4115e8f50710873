#pragma once
// The library's result codes, as the service's table names them.
#include <cstdint>

namespace qk {

enum Code : int32_t {
  kOk = 0,
  kAbsent = 1,       // the store's file is missing and may not be made, or was removed
  kOutOfBounds = 2,  // offset + length beyond the configured size
  kUnknownType = 3,  // no store configured for the type
  kReadFailed = 5,
  kWriteFailed = 6,
  kNotInitialised = 7,
  kInternal = 254,  // a settings value that makes no sense, or no memory
};

}  // namespace qk
