#include "platform/localtime.h"

#include <ctime>

namespace nuvani::platform {

LocalTime localTime(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto secs = time_point_cast<seconds>(t);
    if (secs > t) secs -= seconds(1);  // floor for times before the epoch
    std::time_t tt = system_clock::to_time_t(secs);
    std::tm tm{};
    ::localtime_r(&tt, &tm);
    return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     static_cast<int>(duration_cast<milliseconds>(t - secs).count())};
}

}  // namespace nuvani::platform
