// One launch of the desktop's single-instance part, for the hand-over test: the first launch for
// an id prints "first" and waits (up to 30 s) for a later one to knock, then prints "shown"; a
// later launch prints "second" and knocks. Exit status 0 when its part went as it should.
#include <cstdio>

#include "shell/windows/instance.h"

int main(int argc, char** argv) {
    if (argc != 2) return 64;
    bool shown = false;
    auto inst = nuvani::shell::win::Instance::claim(argv[1], [&] {
        shown = true;
        ::PostQuitMessage(0);
    });
    if (!inst) {
        std::printf("error: %s\n", inst.error().text().c_str());
        return 2;
    }
    if (!*inst) {
        std::printf("second\n");
        return nuvani::shell::win::handOver(argv[1]) ? 0 : 1;
    }
    std::printf("first\n");
    std::fflush(stdout);
    ::SetTimer(nullptr, 0, 30000, nullptr);
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (msg.message == WM_TIMER) break;
        ::DispatchMessageW(&msg);
    }
    std::printf(shown ? "shown\n" : "nobody knocked\n");
    return shown ? 0 : 3;
}
