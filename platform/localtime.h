// The local wall-clock time, broken into its parts.
#pragma once

#include <chrono>

namespace nuvani::platform {

struct LocalTime {
    int Year = 0;
    int Month = 0;  // 1-12
    int Day = 0;    // 1-31
    int Hour = 0;
    int Minute = 0;
    int Second = 0;
    int Millisecond = 0;
};

LocalTime localTime(std::chrono::system_clock::time_point t);

}  // namespace nuvani::platform
