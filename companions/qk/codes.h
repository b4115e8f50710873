#pragma once
// The library's result codes, as its contract (abi/qk.h) names them, under the library's own
// namespace.
#include "abi/qk.h"

namespace qk {

using enum qk_api::Code;

}  // namespace qk
