// Handing the allocator's free memory back to the operating system. A C runtime keeps the free
// blocks of its largest need so far, so a process that once carried a burst stays that large
// until told otherwise. Safe from any thread; it may take some milliseconds (it walks the heap and
// holds its locks meanwhile), so callers keep it off threads that must answer at once.
#pragma once

namespace nuvani::platform {

void ReleaseFreeMemory();

}  // namespace nuvani::platform
