#pragma once
// English texts for the result codes that a service answer carries.
#include <cstdint>
#include <string>

namespace client {

std::string StoreResultText(int32_t code);
std::string EnvelopeResultText(int32_t code);

}  // namespace client
