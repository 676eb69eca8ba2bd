// Windows test programs write their output unbuffered. The C runtime buffers a redirected
// standard output in full, so a program that crashes under Wine would take everything it had
// printed with it, and a crash inside a test would look like a program that never started.
#include <cstdio>

namespace {
const int kUnbuffered = [] {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    return 0;
}();
}  // namespace
