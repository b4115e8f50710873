#include "companions/vx/process.h"

namespace vx {

uint32_t ForkGeneration() { return 0; }  // Windows processes are never forked

}  // namespace vx
