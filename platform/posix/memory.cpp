#include "platform/platform.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace platform {

void ReturnFreeMemory() {
#if defined(__GLIBC__)
  // glibc keeps freed blocks in its arenas and gives back only the top of the main one.
  ::malloc_trim(0);
#endif
}

}  // namespace platform
