#include <malloc.h>

#include "platform/platform.h"
#include "platform/win32/windows_api.h"

namespace platform {

void ReturnFreeMemory() {
  ::_heapmin();  // the C runtime's heap, where malloc and new allocate
  ::HeapCompact(::GetProcessHeap(), 0);
}

}  // namespace platform
