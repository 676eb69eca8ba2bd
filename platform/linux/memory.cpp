#include "platform/memory.h"

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer malloc is the sanitizer's, which keeps its own free lists; GCC ships no
// header for this call.
extern "C" void __sanitizer_purge_allocator();
#endif

namespace nuvani::platform {

void ReleaseFreeMemory() {
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_purge_allocator();
#else
    // Unlike the automatic trim at free(), which only gives back the top of the main heap, this
    // returns free pages anywhere in every arena.
    ::malloc_trim(0);
#endif
}

}  // namespace nuvani::platform
