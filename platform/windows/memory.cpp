#include "platform/memory.h"

#include <malloc.h>

namespace nuvani::platform {

// HeapCompact on the C runtime's heap: its free blocks' pages are given back on request.
void ReleaseFreeMemory() { (void)::_heapmin(); }

}  // namespace nuvani::platform
