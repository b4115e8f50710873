#pragma once
// What the envelope ids need to know of the process.
#include <cstdint>

namespace vx {

// Changes in a child made by fork, so that the child draws an id prefix of its own.
uint32_t ForkGeneration();

}  // namespace vx
